#pragma once
// What the main listener asks of the server's accounts: the client address
// rules, the users with their logins and connection counts, the databases
// with each user's rights, and the procedures a user may run.
//
// The account records (TAccountUser, TAccountDatabase, TAccountProcedure)
// and the rules that answer from them (TAccountSet, AddressAllowed) are one,
// whoever holds them: the persistent server configuration keeps them in its
// file (configuration.h), TMemoryAccounts in memory (tests, and servers set
// up by the program). TServerAccounts is the question list both answer.
// Every operation may be called from any connection thread.
//
// Names of users, databases and procedures compare without regard to case
// (CompareNames) and every list is kept in name order; passwords compare
// exactly. Address and user patterns are server wildcards
// (MatchesServerPattern): "%" and "*" match any run, "_" one character, no
// escape, case-insensitive. The user entries of a database or procedure are
// tried in name order; the first that matches gives the rights.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/locale_services.h"
#include "engine/remote/database_rights.h"

namespace vorlek {

struct TNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNames(a, b) < 0; }
};
template <typename T>
using TNameMap = std::map<std::string, T, TNameLess>;

// The entry of a name, or nullptr.
template <typename T>
T* FindByName(TNameMap<T>& map, std::string_view name) {
  auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}
template <typename T>
const T* FindByName(const TNameMap<T>& map, std::string_view name) {
  auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}

inline constexpr uint16_t kDefaultUserMaxConnections = 100;
// A procedure user's right to run it.
inline constexpr uint32_t kRightRunProcedure = 1u << 0;

struct TAccountUser {
  std::string stored_text;  // only the configuration file carries it
  std::string Password;     // compared byte for byte; the in-memory accounts keep its MD5 digest
  std::string Description;
  bool Administrator = false;
  uint16_t MaxConnections = kDefaultUserMaxConnections;
  uint16_t connection_count = 0;  // memory only

  bool operator==(const TAccountUser&) const = default;
};

// The rights a user pattern holds on a database or procedure.
struct TAccountGrant {
  uint32_t Rights = 0;
  bool operator==(const TAccountGrant&) const = default;
};

struct TAccountDatabase {
  std::string Path;
  std::string Description;
  TNameMap<TAccountGrant> users;  // user pattern -> rights
  bool operator==(const TAccountDatabase&) const = default;
};

struct TAccountProcedure {
  std::string Description;  // not kept in the configuration file
  TNameMap<TAccountGrant> users;  // user pattern -> rights
  bool operator==(const TAccountProcedure&) const = default;
};

// True when the address matches an allowed pattern and no blocked one.
bool AddressAllowed(const std::vector<std::string>& allowed, const std::vector<std::string>& blocked,
                    std::string_view address);

// The users, databases and procedures of a server with the rules of logins,
// connection counts and rights. The holder guards it with its own lock.
struct TAccountSet {
  TNameMap<TAccountUser> users;
  TNameMap<TAccountDatabase> databases;
  TNameMap<TAccountProcedure> procedures;

  bool operator==(const TAccountSet&) const = default;

  const TAccountUser* FindUser(std::string_view name) const;
  TAccountUser* FindUser(std::string_view name);
  const TAccountDatabase* FindDatabase(std::string_view name) const;
  const TAccountProcedure* FindProcedure(std::string_view name) const;

  // True when the user exists and the password equals the stored one exactly.
  bool CheckLogin(std::string_view user, std::string_view password) const;
  bool IsAdministrator(std::string_view user) const;
  // Counts a connected login of the user when its MaxConnections allows one
  // more; false otherwise (or when the user is missing).
  bool AddUserConnection(std::string_view user);
  void RemoveUserConnection(std::string_view user);

  // Every right for an administrator; else the rights of the first user
  // entry whose pattern matches the user; 0 when none does or the database
  // is missing.
  TDatabaseRights DatabaseRights(std::string_view user, std::string_view database) const;
  // The database when it exists and the user may read it, else nullptr.
  const TAccountDatabase* ReadableDatabase(std::string_view user, std::string_view database) const;
  // With only_readable, only those the user may read.
  std::vector<std::string> DatabaseNames(std::string_view user, bool only_readable) const;
  // Whether the database has an entry matching the user (an administrator
  // always has one).
  bool HasDatabaseUser(std::string_view user, std::string_view database) const;

  bool ProcedureAllowed(std::string_view user, std::string_view procedure) const;
  std::vector<std::string> ProcedureNames(std::string_view user, bool only_allowed) const;
};

class TServerAccounts {
 public:
  virtual ~TServerAccounts() = default;

  // True when the address matches an allowed pattern and no blocked one.
  virtual bool CheckAddress(std::string_view address) = 0;
  // When set, every login fails (11281).
  virtual bool DenyLogins() = 0;
  // Connected main-server sessions allowed at once.
  virtual uint32_t MaxConnections() = 0;
  // Seconds a connection waits for its next request.
  virtual uint32_t ConnectionTimeout() = 0;

  virtual bool CheckLogin(std::string_view user, std::string_view password) = 0;
  virtual bool IsAdministrator(std::string_view user) = 0;
  // Counts one more connected login of the user; false at the user's limit.
  virtual bool AddUserConnection(std::string_view user) = 0;
  virtual void RemoveUserConnection(std::string_view user) = 0;
  // False when the user is missing.
  virtual bool SetUserPassword(std::string_view user, std::string_view password) = 0;

  // Names in order; with only_readable, the databases the user may read.
  virtual std::vector<std::string> GetDatabaseNames(std::string_view user, bool only_readable) = 0;
  // The database's folder when the user may read it (administrator or the
  // read right), else false.
  virtual bool GetDatabasePath(std::string_view user, std::string_view database, std::string& path) = 0;
  // Administrator: every right; else the first matching user entry's rights;
  // 0 when the database or a match is missing.
  virtual TDatabaseRights GetDatabaseRights(std::string_view user, std::string_view database) = 0;
  // Whether the database has an entry matching the user (the rights request
  // tells "no rights" from "no entry").
  virtual bool HasDatabaseUser(std::string_view user, std::string_view database) = 0;
  virtual bool DatabaseExists(std::string_view database) = 0;

  virtual std::vector<std::string> GetProcedureNames(std::string_view user, bool only_allowed) = 0;
  virtual bool ProcedureAllowed(std::string_view user, std::string_view procedure) = 0;
};

class TMemoryAccounts final : public TServerAccounts {
 public:
  // Nothing is allowed until an address pattern is added; there is no
  // built-in user.
  TMemoryAccounts() = default;

  void AddAllowedAddress(std::string_view pattern);
  void AddBlockedAddress(std::string_view pattern);
  void SetDenyLogins(bool deny);
  void SetMaxConnections(uint32_t count);
  void SetConnectionTimeout(uint32_t seconds);
  // A user added again keeps its connection count; a limit above 65535 is
  // 65535, more connections than a user can hold.
  void AddUser(std::string_view name, std::string_view password, bool administrator, uint32_t max_connections = 100);
  // The name keeps the spelling last given.
  void AddDatabase(std::string_view name, std::string_view path);
  void SetDatabaseRights(std::string_view database, std::string_view user_pattern, TDatabaseRights rights);
  void AddProcedure(std::string_view name);
  void SetProcedureRights(std::string_view procedure, std::string_view user_pattern, TDatabaseRights rights);
  uint32_t UserConnections(std::string_view user);

  bool CheckAddress(std::string_view address) override;
  bool DenyLogins() override;
  uint32_t MaxConnections() override;
  uint32_t ConnectionTimeout() override;
  bool CheckLogin(std::string_view user, std::string_view password) override;
  bool IsAdministrator(std::string_view user) override;
  bool AddUserConnection(std::string_view user) override;
  void RemoveUserConnection(std::string_view user) override;
  bool SetUserPassword(std::string_view user, std::string_view password) override;
  std::vector<std::string> GetDatabaseNames(std::string_view user, bool only_readable) override;
  bool GetDatabasePath(std::string_view user, std::string_view database, std::string& path) override;
  TDatabaseRights GetDatabaseRights(std::string_view user, std::string_view database) override;
  bool HasDatabaseUser(std::string_view user, std::string_view database) override;
  bool DatabaseExists(std::string_view database) override;
  std::vector<std::string> GetProcedureNames(std::string_view user, bool only_allowed) override;
  bool ProcedureAllowed(std::string_view user, std::string_view procedure) override;

 private:
  std::mutex lock_;
  std::vector<std::string> allowed_addresses_;
  std::vector<std::string> blocked_addresses_;
  bool deny_logins_ = false;
  uint32_t max_connections_ = 100;
  // Asked at every request: read without the lock.
  std::atomic<uint32_t> connection_timeout_{300};
  TAccountSet accounts_;
};

}  // namespace vorlek
