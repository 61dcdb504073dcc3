#pragma once
// What the main listener asks of the server's accounts: the client address
// rules, the users with their logins and connection counts, the databases
// with each user's rights, and the procedures a user may run.
//
// TServerAccounts is the question list; TMemoryAccounts answers it from
// lists held in memory (tests, and servers set up by the program). The
// persistent server configuration answers the same questions from its file.
// Every operation may be called from any connection thread.
//
// Names of users, databases and procedures compare without regard to case;
// passwords compare exactly. Address and user patterns: "%" and "*" match
// any run, "_" one character, no escape, case-insensitive.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/md5.h"
#include "engine/remote/database_rights.h"

namespace vorlek {

// The server's wildcard match of addresses and user names.
bool ServerPatternMatches(std::string_view text, std::string_view pattern);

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
  struct TUser {
    TMD5Digest password_digest{};
    bool administrator = false;
    uint32_t max_connections = 100;
    uint32_t connections = 0;
  };
  struct TDatabase {
    std::string path;
    // User name patterns with their rights, tried in name order.
    std::map<std::string, TDatabaseRights> users;
  };
  struct TProcedure {
    std::map<std::string, TDatabaseRights> users;  // bit 0: may run
  };

  // Nothing is allowed until an address pattern is added; there is no
  // built-in user.
  TMemoryAccounts() = default;

  void AddAllowedAddress(std::string_view pattern);
  void AddBlockedAddress(std::string_view pattern);
  void SetDenyLogins(bool deny);
  void SetMaxConnections(uint32_t count);
  void SetConnectionTimeout(uint32_t seconds);
  void AddUser(std::string_view name, std::string_view password, bool administrator, uint32_t max_connections = 100);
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
  // Keys are upper-cased names: look-ups ignore case.
  TUser* FindUser(std::string_view name);
  TDatabase* FindDatabase(std::string_view name);
  const std::map<std::string, TDatabaseRights>::value_type* MatchUser(
      const std::map<std::string, TDatabaseRights>& users, std::string_view user) const;
  TDatabaseRights RightsLocked(std::string_view user, std::string_view database);

  std::recursive_mutex lock_;
  std::vector<std::string> allowed_addresses_;
  std::vector<std::string> blocked_addresses_;
  bool deny_logins_ = false;
  uint32_t max_connections_ = 100;
  uint32_t connection_timeout_ = 300;
  std::map<std::string, TUser> users_;
  std::map<std::string, TDatabase> databases_;
  std::map<std::string, std::string> database_names_;  // key -> name as given
  std::map<std::string, TProcedure> procedures_;
  std::map<std::string, std::string> procedure_names_;
};

}  // namespace vorlek
