// The in-memory accounts of a server and the server's wildcard match.
#include "engine/remote/server_accounts.h"

#include <algorithm>
#include <cctype>

namespace vorlek {
namespace {

std::string Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

bool SameChar(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

}  // namespace

bool ServerPatternMatches(std::string_view text, std::string_view pattern) {
  // One backtracking point (the last any-run wildcard) keeps the match
  // linear in the product of the lengths, whatever the pattern holds.
  size_t t = 0, p = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == '_' || SameChar(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) ++p;
  return p == pattern.size();
}

void TMemoryAccounts::AddAllowedAddress(std::string_view pattern) {
  std::lock_guard guard(lock_);
  allowed_addresses_.emplace_back(pattern);
}

void TMemoryAccounts::AddBlockedAddress(std::string_view pattern) {
  std::lock_guard guard(lock_);
  blocked_addresses_.emplace_back(pattern);
}

void TMemoryAccounts::SetDenyLogins(bool deny) {
  std::lock_guard guard(lock_);
  deny_logins_ = deny;
}

void TMemoryAccounts::SetMaxConnections(uint32_t count) {
  std::lock_guard guard(lock_);
  max_connections_ = count;
}

void TMemoryAccounts::SetConnectionTimeout(uint32_t seconds) {
  std::lock_guard guard(lock_);
  connection_timeout_ = seconds;
}

void TMemoryAccounts::AddUser(std::string_view name, std::string_view password, bool administrator,
                              uint32_t max_connections) {
  std::lock_guard guard(lock_);
  TUser& user = users_[Key(name)];
  user.password_digest = MD5DigestString(password);
  user.administrator = administrator;
  user.max_connections = max_connections;
}

void TMemoryAccounts::AddDatabase(std::string_view name, std::string_view path) {
  std::lock_guard guard(lock_);
  databases_[Key(name)].path = std::string(path);
  database_names_[Key(name)] = std::string(name);
}

void TMemoryAccounts::SetDatabaseRights(std::string_view database, std::string_view user_pattern,
                                        TDatabaseRights rights) {
  std::lock_guard guard(lock_);
  if (TDatabase* found = FindDatabase(database)) found->users[Key(user_pattern)] = rights;
}

void TMemoryAccounts::AddProcedure(std::string_view name) {
  std::lock_guard guard(lock_);
  procedures_[Key(name)];
  procedure_names_[Key(name)] = std::string(name);
}

void TMemoryAccounts::SetProcedureRights(std::string_view procedure, std::string_view user_pattern,
                                         TDatabaseRights rights) {
  std::lock_guard guard(lock_);
  auto found = procedures_.find(Key(procedure));
  if (found != procedures_.end()) found->second.users[Key(user_pattern)] = rights;
}

uint32_t TMemoryAccounts::UserConnections(std::string_view user) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  return found ? found->connections : 0;
}

TMemoryAccounts::TUser* TMemoryAccounts::FindUser(std::string_view name) {
  auto found = users_.find(Key(name));
  return found == users_.end() ? nullptr : &found->second;
}

TMemoryAccounts::TDatabase* TMemoryAccounts::FindDatabase(std::string_view name) {
  auto found = databases_.find(Key(name));
  return found == databases_.end() ? nullptr : &found->second;
}

const std::map<std::string, TDatabaseRights>::value_type* TMemoryAccounts::MatchUser(
    const std::map<std::string, TDatabaseRights>& users, std::string_view user) const {
  for (const auto& entry : users)
    if (ServerPatternMatches(user, entry.first)) return &entry;
  return nullptr;
}

bool TMemoryAccounts::CheckAddress(std::string_view address) {
  std::lock_guard guard(lock_);
  const auto matches = [&](const std::string& pattern) { return ServerPatternMatches(address, pattern); };
  return std::any_of(allowed_addresses_.begin(), allowed_addresses_.end(), matches) &&
         std::none_of(blocked_addresses_.begin(), blocked_addresses_.end(), matches);
}

bool TMemoryAccounts::DenyLogins() {
  std::lock_guard guard(lock_);
  return deny_logins_;
}

uint32_t TMemoryAccounts::MaxConnections() {
  std::lock_guard guard(lock_);
  return max_connections_;
}

uint32_t TMemoryAccounts::ConnectionTimeout() {
  std::lock_guard guard(lock_);
  return connection_timeout_;
}

bool TMemoryAccounts::CheckLogin(std::string_view user, std::string_view password) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  return found != nullptr && MD5DigestsEqual(found->password_digest, MD5DigestString(password));
}

bool TMemoryAccounts::IsAdministrator(std::string_view user) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  return found != nullptr && found->administrator;
}

bool TMemoryAccounts::AddUserConnection(std::string_view user) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  if (found == nullptr || found->connections + 1 > found->max_connections) return false;
  ++found->connections;
  return true;
}

void TMemoryAccounts::RemoveUserConnection(std::string_view user) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  if (found != nullptr && found->connections > 0) --found->connections;
}

bool TMemoryAccounts::SetUserPassword(std::string_view user, std::string_view password) {
  std::lock_guard guard(lock_);
  TUser* found = FindUser(user);
  if (found == nullptr) return false;
  found->password_digest = MD5DigestString(password);
  return true;
}

TDatabaseRights TMemoryAccounts::RightsLocked(std::string_view user, std::string_view database) {
  TUser* found_user = FindUser(user);
  TDatabase* found = FindDatabase(database);
  if (found == nullptr) return 0;
  if (found_user != nullptr && found_user->administrator) return kAllDatabaseRights;
  const auto* entry = MatchUser(found->users, user);
  return entry ? entry->second : 0;
}

std::vector<std::string> TMemoryAccounts::GetDatabaseNames(std::string_view user, bool only_readable) {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& [key, name] : database_names_)
    if (!only_readable || HasRight(RightsLocked(user, key), TDatabaseRight::Read)) names.push_back(name);
  return names;
}

bool TMemoryAccounts::GetDatabasePath(std::string_view user, std::string_view database, std::string& path) {
  std::lock_guard guard(lock_);
  TDatabase* found = FindDatabase(database);
  if (found == nullptr || !HasRight(RightsLocked(user, database), TDatabaseRight::Read)) return false;
  path = found->path;
  return true;
}

TDatabaseRights TMemoryAccounts::GetDatabaseRights(std::string_view user, std::string_view database) {
  std::lock_guard guard(lock_);
  return RightsLocked(user, database);
}

bool TMemoryAccounts::HasDatabaseUser(std::string_view user, std::string_view database) {
  std::lock_guard guard(lock_);
  TDatabase* found = FindDatabase(database);
  if (found == nullptr) return false;
  if (IsAdministrator(user)) return true;
  return MatchUser(found->users, user) != nullptr;
}

bool TMemoryAccounts::DatabaseExists(std::string_view database) {
  std::lock_guard guard(lock_);
  return FindDatabase(database) != nullptr;
}

std::vector<std::string> TMemoryAccounts::GetProcedureNames(std::string_view user, bool only_allowed) {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  for (const auto& [key, name] : procedure_names_)
    if (!only_allowed || ProcedureAllowed(user, key)) names.push_back(name);
  return names;
}

bool TMemoryAccounts::ProcedureAllowed(std::string_view user, std::string_view procedure) {
  std::lock_guard guard(lock_);
  auto found = procedures_.find(Key(procedure));
  if (found == procedures_.end()) return false;
  if (IsAdministrator(user)) return true;
  const auto* entry = MatchUser(found->second.users, user);
  return entry != nullptr && (entry->second & 1) != 0;
}

}  // namespace vorlek
