// Table passwords: text, digest and the cipher context keyed with the digest.
#include "engine/core/data_password.h"

#include <algorithm>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

TDataPassword::TDataPassword(TDataSession& session) : session_(&session) {}

TDataPassword::~TDataPassword() = default;

TDataEngine& TDataPassword::Engine() const { return session_->OwnerEngine(); }

void TDataPassword::SetPassword(std::string_view text) {
  password_.assign(text.substr(0, kMaxShortStringLength));
  MD5DigestString(password_, digest_);
  // Keyed before anything is replaced, so a failing hook leaves the old
  // password whole.
  std::unique_ptr<TCryptoContext> context = Engine().CryptoInit(digest_.data(), kPasswordDigestSize);
  owned_context_ = std::move(context);
  context_ = owned_context_.get();
}

bool TDataPassword::SameText(std::string_view text) const { return password_ == text; }

TMD5Digest TDataPassword::EncryptedDigest() const {
  TMD5Digest stored = digest_;
  if (context_ != nullptr) Engine().EncryptBuffer(*context_, stored.data(), kPasswordDigestSize);
  return stored;
}

bool TDataPassword::MatchesDigest(const uint8_t* stored) const {
  if (context_ == nullptr) return false;
  TMD5Digest plain;
  std::copy(stored, stored + kPasswordDigestSize, plain.begin());
  Engine().DecryptBuffer(*context_, plain.data(), kPasswordDigestSize);
  return MD5DigestsEqual(plain, digest_);
}

void TDataPassword::Assign(const TDataPassword& other) {
  if (&other == this) return;
  password_ = other.password_;
  digest_ = other.digest_;
  // A context keyed here would otherwise be lost (or, were the pointer simply
  // overwritten, the borrowed one freed later in its place). When the other
  // borrows this object's own context, this object keeps owning it.
  if (other.context_ != owned_context_.get()) owned_context_.reset();
  context_ = other.context_;
}

}  // namespace vorlek
