// The account rules of a server and its in-memory accounts.
#include "engine/remote/server_accounts.h"

#include <algorithm>
#include <limits>

#include "engine/lib/like_match.h"
#include "engine/lib/md5.h"

namespace vorlek {
namespace {

// The first entry, in name order, whose pattern matches the user.
const TAccountGrant* MatchingGrant(const TNameMap<TAccountGrant>& users, std::string_view user) {
  // Iteration follows the map's key order, which TNameLess makes case-insensitive name order. When
  // both "a%" and "adm%" match user "admin", "a%" wins because it sorts first, even though "adm%"
  // is narrower.
  for (const auto& [pattern, grant] : users)
    if (MatchesServerPattern(user, pattern)) return &grant;
  return nullptr;
}

// Puts the entry under the name as now spelt, keeping what it holds.
template <typename T>
T& RenamedEntry(TNameMap<T>& map, std::string_view name) {
  // The transparent comparator looks the string_view up without building a string, and the lookup
  // ignores case, so "Sales" finds an entry stored as "SALES".
  auto found = map.find(name);
  if (found == map.end()) return map[std::string(name)];
  // Extracting the node and rewriting its key keeps the mapped value (path, grants) without
  // copying it. The new key compares equal to the old one under CompareNames, so the node goes
  // back into the same place and cannot collide.
  auto node = map.extract(found);
  node.key() = std::string(name);
  return map.insert(std::move(node)).position->second;
}

// The rights of a user pattern on a database or procedure; nothing when the
// owner is missing.
template <typename Owner>
void SetGrant(TNameMap<Owner>& owners, std::string_view owner, std::string_view user_pattern,
              TDatabaseRights rights) {
  // The key is the pattern as given, but operator[] finds an existing key that differs only in
  // case, so the rights are replaced while the old spelling stays.
  if (Owner* found = FindByName(owners, owner)) found->users[std::string(user_pattern)].Rights = rights;
}

// What the in-memory accounts keep of a password: its digest, never the
// password itself (nothing asks them for it back).
std::string PasswordDigest(std::string_view password) {
  const TMD5Digest digest = MD5DigestString(password);
  // The raw digest bytes are stored, not hex text, so the stored Password may hold any byte
  // values, zero included.
  return std::string(digest.begin(), digest.end());
}

}  // namespace

bool AddressAllowed(const std::vector<std::string>& allowed, const std::vector<std::string>& blocked,
                    std::string_view address) {
  const auto matches = [&](const std::string& pattern) { return MatchesServerPattern(address, pattern); };
  return std::any_of(allowed.begin(), allowed.end(), matches) && std::none_of(blocked.begin(), blocked.end(), matches);
}

// ----- The account rules ---------------------------------------------------------

const TAccountUser* TAccountSet::FindUser(std::string_view name) const { return FindByName(users, name); }

// This non-const overload serves the connection counters and SetUserPassword, which write through
// the returned pointer.
TAccountUser* TAccountSet::FindUser(std::string_view name) { return FindByName(users, name); }

const TAccountDatabase* TAccountSet::FindDatabase(std::string_view name) const { return FindByName(databases, name); }

const TAccountProcedure* TAccountSet::FindProcedure(std::string_view name) const {
  return FindByName(procedures, name);
}

bool TAccountSet::CheckLogin(std::string_view user, std::string_view password) const {
  const TAccountUser* entry = FindUser(user);
  return entry != nullptr && entry->Password == password;
}

bool TAccountSet::IsAdministrator(std::string_view user) const {
  const TAccountUser* entry = FindUser(user);
  return entry != nullptr && entry->Administrator;
}

bool TAccountSet::AddUserConnection(std::string_view user) {
  TAccountUser* entry = FindUser(user);
  // The limit is checked before counting: with MaxConnections 2, the third call fails and the
  // count stays at 2. A MaxConnections of 0 refuses every login of that user.
  if (entry == nullptr || entry->connection_count >= entry->MaxConnections) return false;
  ++entry->connection_count;
  return true;
}

void TAccountSet::RemoveUserConnection(std::string_view user) {
  TAccountUser* entry = FindUser(user);
  // An extra remove, or one for an unknown user, does nothing, so the count never wraps below
  // zero.
  if (entry != nullptr && entry->connection_count > 0) --entry->connection_count;
}

TDatabaseRights TAccountSet::DatabaseRights(std::string_view user, std::string_view database) const {
  const TAccountDatabase* entry = FindDatabase(database);
  // The database is looked up before the administrator shortcut, so an administrator gets 0 on a
  // missing database.
  if (entry == nullptr) return 0;
  if (IsAdministrator(user)) return kAllDatabaseRights;
  const TAccountGrant* grant = MatchingGrant(entry->users, user);
  return grant != nullptr ? grant->Rights : 0;
}

const TAccountDatabase* TAccountSet::ReadableDatabase(std::string_view user, std::string_view database) const {
  const TAccountDatabase* entry = FindDatabase(database);
  // DatabaseRights looks the database up again. Read is the right that decides, and an
  // administrator always has it.
  if (entry == nullptr || !HasRight(DatabaseRights(user, database), TDatabaseRight::Read)) return nullptr;
  return entry;
}

std::vector<std::string> TAccountSet::DatabaseNames(std::string_view user, bool only_readable) const {
  std::vector<std::string> names;
  for (const auto& entry : databases)
    if (!only_readable || HasRight(DatabaseRights(user, entry.first), TDatabaseRight::Read))
      names.push_back(entry.first);
  return names;
}

bool TAccountSet::HasDatabaseUser(std::string_view user, std::string_view database) const {
  const TAccountDatabase* entry = FindDatabase(database);
  if (entry == nullptr) return false;
  // Unlike DatabaseRights, a matching entry counts here even when its rights are 0.
  return IsAdministrator(user) || MatchingGrant(entry->users, user) != nullptr;
}

bool TAccountSet::ProcedureAllowed(std::string_view user, std::string_view procedure) const {
  const TAccountProcedure* entry = FindProcedure(procedure);
  if (entry == nullptr) return false;
  if (IsAdministrator(user)) return true;
  const TAccountGrant* grant = MatchingGrant(entry->users, user);
  // Only the kRightRunProcedure bit of a procedure grant matters; other bits are ignored.
  return grant != nullptr && (grant->Rights & kRightRunProcedure) != 0;
}

std::vector<std::string> TAccountSet::ProcedureNames(std::string_view user, bool only_allowed) const {
  std::vector<std::string> names;
  for (const auto& entry : procedures)
    if (!only_allowed || ProcedureAllowed(user, entry.first)) names.push_back(entry.first);
  return names;
}

// ----- In-memory accounts --------------------------------------------------------

void TMemoryAccounts::AddAllowedAddress(std::string_view pattern) {
  std::lock_guard guard(lock_);
  // Patterns are appended without removing duplicates; their order does not matter, because
  // AddressAllowed only asks whether any pattern matches.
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
  // A relaxed atomic store without the lock is enough, because the timeout is a lone value with no
  // other state to keep in step.
  connection_timeout_.store(seconds, std::memory_order_relaxed);
}

void TMemoryAccounts::AddUser(std::string_view name, std::string_view password, bool administrator,
                              uint32_t max_connections) {
  std::lock_guard guard(lock_);
  // operator[] creates the user or reuses an existing one. A re-added user keeps its
  // connection_count and Description, while the password, flag and limit are overwritten.
  TAccountUser& user = accounts_.users[std::string(name)];
  user.Password = PasswordDigest(password);
  user.Administrator = administrator;
  user.MaxConnections =
      static_cast<uint16_t>(std::min<uint32_t>(max_connections, std::numeric_limits<uint16_t>::max()));
}

void TMemoryAccounts::AddDatabase(std::string_view name, std::string_view path) {
  std::lock_guard guard(lock_);
  // An existing database keeps its grants, the key takes the new spelling, and the path is
  // replaced.
  RenamedEntry(accounts_.databases, name).Path = std::string(path);
}

void TMemoryAccounts::SetDatabaseRights(std::string_view database, std::string_view user_pattern,
                                        TDatabaseRights rights) {
  std::lock_guard guard(lock_);
  // Nothing happens when the database has not been added, so AddDatabase must come first; the same
  // holds for AddProcedure before SetProcedureRights.
  SetGrant(accounts_.databases, database, user_pattern, rights);
}

void TMemoryAccounts::AddProcedure(std::string_view name) {
  std::lock_guard guard(lock_);
  // Only the name matters here; an existing procedure keeps its grants and Description.
  RenamedEntry(accounts_.procedures, name);
}

void TMemoryAccounts::SetProcedureRights(std::string_view procedure, std::string_view user_pattern,
                                         TDatabaseRights rights) {
  std::lock_guard guard(lock_);
  SetGrant(accounts_.procedures, procedure, user_pattern, rights);
}

uint32_t TMemoryAccounts::UserConnections(std::string_view user) {
  std::lock_guard guard(lock_);
  const TAccountUser* found = accounts_.FindUser(user);
  return found ? found->connection_count : 0;
}

bool TMemoryAccounts::CheckAddress(std::string_view address) {
  std::lock_guard guard(lock_);
  return AddressAllowed(allowed_addresses_, blocked_addresses_, address);
}

bool TMemoryAccounts::DenyLogins() {
  std::lock_guard guard(lock_);
  return deny_logins_;
}

uint32_t TMemoryAccounts::MaxConnections() {
  std::lock_guard guard(lock_);
  return max_connections_;
}

uint32_t TMemoryAccounts::ConnectionTimeout() { return connection_timeout_.load(std::memory_order_relaxed); }

bool TMemoryAccounts::CheckLogin(std::string_view user, std::string_view password) {
  std::lock_guard guard(lock_);
  // The given password is digested before comparing, because AddUser and SetUserPassword store
  // only digests.
  return accounts_.CheckLogin(user, PasswordDigest(password));
}

bool TMemoryAccounts::IsAdministrator(std::string_view user) {
  std::lock_guard guard(lock_);
  return accounts_.IsAdministrator(user);
}

bool TMemoryAccounts::AddUserConnection(std::string_view user) {
  std::lock_guard guard(lock_);
  return accounts_.AddUserConnection(user);
}

void TMemoryAccounts::RemoveUserConnection(std::string_view user) {
  std::lock_guard guard(lock_);
  accounts_.RemoveUserConnection(user);
}

bool TMemoryAccounts::SetUserPassword(std::string_view user, std::string_view password) {
  std::lock_guard guard(lock_);
  TAccountUser* found = accounts_.FindUser(user);
  if (found == nullptr) return false;
  // Only the digest changes; the connection count and administrator flag stay as they were.
  found->Password = PasswordDigest(password);
  return true;
}

std::vector<std::string> TMemoryAccounts::GetDatabaseNames(std::string_view user, bool only_readable) {
  std::lock_guard guard(lock_);
  return accounts_.DatabaseNames(user, only_readable);
}

bool TMemoryAccounts::GetDatabasePath(std::string_view user, std::string_view database, std::string& path) {
  std::lock_guard guard(lock_);
  const TAccountDatabase* found = accounts_.ReadableDatabase(user, database);
  if (found == nullptr) return false;
  // path is written only on success; on false it keeps whatever the caller put in it.
  path = found->Path;
  return true;
}

TDatabaseRights TMemoryAccounts::GetDatabaseRights(std::string_view user, std::string_view database) {
  std::lock_guard guard(lock_);
  return accounts_.DatabaseRights(user, database);
}

bool TMemoryAccounts::HasDatabaseUser(std::string_view user, std::string_view database) {
  std::lock_guard guard(lock_);
  return accounts_.HasDatabaseUser(user, database);
}

bool TMemoryAccounts::DatabaseExists(std::string_view database) {
  std::lock_guard guard(lock_);
  // This checks existence alone, with no rights check, unlike GetDatabasePath.
  return accounts_.FindDatabase(database) != nullptr;
}

std::vector<std::string> TMemoryAccounts::GetProcedureNames(std::string_view user, bool only_allowed) {
  std::lock_guard guard(lock_);
  return accounts_.ProcedureNames(user, only_allowed);
}

bool TMemoryAccounts::ProcedureAllowed(std::string_view user, std::string_view procedure) {
  std::lock_guard guard(lock_);
  return accounts_.ProcedureAllowed(user, procedure);
}

}  // namespace vorlek
