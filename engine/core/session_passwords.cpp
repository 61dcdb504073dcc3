// The password list of a local session and its kept passwords.
#include "engine/core/session_passwords.h"

#include <algorithm>

namespace vorlek {
namespace {

using TPasswordList = std::vector<std::unique_ptr<TDataPassword>>;

// Scans in insertion order with SameText and returns the first match; both the active and the kept
// list are searched this way.
TPasswordList::const_iterator FindText(const TPasswordList& list, std::string_view text) {
  return std::find_if(list.begin(), list.end(), [text](const auto& entry) { return entry->SameText(text); });
}

}  // namespace

TSessionPasswords::TSessionPasswords(TDataSession& session) : session_(session) {}

TSessionPasswords::~TSessionPasswords() = default;

void TSessionPasswords::Add(std::string_view password) {
  // The duplicate check comes before TakeKept, so a kept entry of a text that is already active
  // stays kept rather than being pulled out beside it.
  if (password.empty() || Find(password) != nullptr) return;
  // Reusing the kept object keeps one object per text, which tables opened with it may still point
  // at.
  std::unique_ptr<TDataPassword> entry = TakeKept(password);
  if (!entry) {
    entry = std::make_unique<TDataPassword>(session_);
    entry->SetPassword(password);
  }
  passwords_.push_back(std::move(entry));
}

void TSessionPasswords::Remove(std::string_view password) {
  auto found = FindText(passwords_, password);
  if (found == passwords_.end()) return;
  // Ownership moves before erase: erase then only drops the emptied slot.
  kept_passwords_.push_back(std::move(passwords_[found - passwords_.begin()]));
  passwords_.erase(found);
}

void TSessionPasswords::RemoveAll() {
  // Every entry moves to the kept list; clear then drops the emptied slots.
  for (std::unique_ptr<TDataPassword>& entry : passwords_) kept_passwords_.push_back(std::move(entry));
  passwords_.clear();
}

// Unlike RemoveAll, the passwords are freed outright and the kept list is untouched.
void TSessionPasswords::Clear() { passwords_.clear(); }

void TSessionPasswords::FreeKept() { kept_passwords_.clear(); }

TDataPassword* TSessionPasswords::Find(std::string_view password) const {
  auto found = FindText(passwords_, password);
  return found == passwords_.end() ? nullptr : found->get();
}

std::unique_ptr<TDataPassword> TSessionPasswords::TakeKept(std::string_view password) {
  auto found = FindText(kept_passwords_, password);
  if (found == kept_passwords_.end()) return nullptr;
  std::unique_ptr<TDataPassword> entry = std::move(kept_passwords_[found - kept_passwords_.begin()]);
  kept_passwords_.erase(found);
  return entry;
}

// Only active passwords are tried, never kept ones; the earliest added match wins.
TDataPassword* TSessionPasswords::FindByDigest(const uint8_t* stored) const {
  for (const std::unique_ptr<TDataPassword>& entry : passwords_) {
    if (entry->MatchesDigest(stored)) return entry.get();
  }
  return nullptr;
}

}  // namespace vorlek
