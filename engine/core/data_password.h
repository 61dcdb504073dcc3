#pragma once
// A table password as the engine keeps it: the text, its MD5 digest and a
// cipher context keyed with that digest. The text itself is never written to
// a table: a table stores its password's digest enciphered with the password's
// own cipher, so the right password recognises itself (MatchesDigest) and a
// wrong one cannot produce the same 16 bytes.
//
// A session owns the TDataPassword objects it knows; an open table keeps a
// copy (Assign) that shares the session's cipher context instead of keying a
// second one. The copy never frees the shared context, which is why the
// session keeps removed passwords alive until it ends (its kept list).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/lib/md5.h"

namespace vorlek {

class TCryptoContext;
class TDataEngine;
class TDataSession;

inline constexpr size_t kPasswordDigestSize = kMD5DigestSize;  // 16 bytes

class TDataPassword {
 public:
  // The session whose engine keys and runs the cipher (a table's copy is
  // made with its directory's session too).
  explicit TDataPassword(TDataSession& session);
  // Frees the cipher context only when this object keyed it.
  ~TDataPassword();

  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  // Stores the text (at most 255 characters), its digest and a new cipher
  // context keyed with the digest, replacing the one this object owned.
  void SetPassword(std::string_view text);

  const std::string& Password() const { return password_; }
  const TMD5Digest& Digest() const { return digest_; }
  // nullptr until a password is set or assigned.
  TCryptoContext* CryptoContext() const { return context_; }
  // True when this object keyed its context (and will free it).
  bool OwnsCryptoContext() const { return owned_context_ != nullptr; }

  // Exact comparison: letter case matters in passwords.
  bool SameText(std::string_view text) const;

  // The 16 bytes a table stores for this password: its digest enciphered
  // with its own context.
  TMD5Digest EncryptedDigest() const;
  // True when the 16 stored bytes, deciphered with this password's context,
  // give this password's digest. Without a context: false.
  bool MatchesDigest(const uint8_t* stored) const;
  bool MatchesDigest(const TMD5Digest& stored) const { return MatchesDigest(stored.data()); }

  // Takes the other's text and digest and shares its cipher context without
  // owning it; a context this object had keyed itself is freed first.
  void Assign(const TDataPassword& other);

 private:
  TDataEngine& Engine() const;

  TDataSession* session_;
  std::string password_;
  TMD5Digest digest_{};
  std::unique_ptr<TCryptoContext> owned_context_;
  TCryptoContext* context_ = nullptr;  // owned_context_ or another password's
};

}  // namespace vorlek
