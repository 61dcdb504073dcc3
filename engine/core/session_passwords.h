#pragma once
// The table passwords a local session knows. A removed password is not
// freed but kept: tables opened with it may still hold its cipher context,
// and the same text added again takes it back with that context. The kept
// passwords are freed with the session (or by FreeKept).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/data_password.h"

namespace vorlek {

class TDataSession;

class TSessionPasswords {
 public:
  explicit TSessionPasswords(TDataSession& session);
  ~TSessionPasswords();
  TSessionPasswords(const TSessionPasswords&) = delete;
  TSessionPasswords& operator=(const TSessionPasswords&) = delete;

  // An empty text or one already known does nothing; a kept password of the
  // same text comes back, else a new one is keyed.
  void Add(std::string_view password);
  // The password moves to the kept list.
  void Remove(std::string_view password);
  void RemoveAll();
  // Frees the passwords (not the kept ones).
  void Clear();
  void FreeKept();

  // Exact, case-sensitive look-ups.
  TDataPassword* Find(std::string_view password) const;
  // The kept password of that text, removed from the kept list, or nullptr.
  std::unique_ptr<TDataPassword> TakeKept(std::string_view password);
  // The first password whose MatchesDigest accepts the 16 stored bytes.
  TDataPassword* FindByDigest(const uint8_t* stored) const;

  size_t Count() const { return passwords_.size(); }
  TDataPassword& At(size_t index) const { return *passwords_[index]; }
  size_t KeptCount() const { return kept_passwords_.size(); }

 private:
  TDataSession& session_;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> kept_passwords_;
};

}  // namespace vorlek
