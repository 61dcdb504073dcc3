#pragma once
// The database server's persistent configuration: which client addresses may
// connect, the connection settings, the server users, the served databases
// and server procedures with their users' rights, and the scheduled events.
//
// One lock guards all of it. Every change is written to the configuration
// file (configuration_file.h) before the operation returns; when the file
// cannot be written the change is undone and the operation raises, so what
// the server answers always matches what the next start will load.
//
// Names of users, databases, procedures and events compare without regard to
// case and every list is kept in name order. The user entries of a database
// or procedure are patterns (server wildcards: "%" or "*" any run, "_" one
// character), tried in name order. Every text is at most 255 characters;
// longer ones are cut where they are stored.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "engine/remote/database_rights.h"
#include "engine/remote/scheduled_event.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/server_log.h"

namespace vorlek {

class TConfigurationFile;

// Database rights: bit n of a 32-bit set.
inline constexpr uint32_t kRightRead = 1u << 0;
inline constexpr uint32_t kRightInsert = 1u << 1;
inline constexpr uint32_t kRightUpdate = 1u << 2;
inline constexpr uint32_t kRightDelete = 1u << 3;
inline constexpr uint32_t kRightCreate = 1u << 4;
inline constexpr uint32_t kRightAlter = 1u << 5;
inline constexpr uint32_t kRightDrop = 1u << 6;
inline constexpr uint32_t kRightRename = 1u << 7;
inline constexpr uint32_t kRightMaintain = 1u << 8;
inline constexpr uint32_t kRightBackup = 1u << 9;
inline constexpr uint32_t kRightRestore = 1u << 10;

inline constexpr size_t kMaxConfigTextLength = 255;

// The configuration every server starts from when it has no file. Peers rely
// on the administrator's built-in password; the server warns while it is in
// use.
inline constexpr std::string_view kDefaultAdminName = "Admin";
inline constexpr std::string_view kDefaultAdminStoredText = "Server Administrator";
inline constexpr std::string_view kDefaultAdminPassword = "Pelmora";
inline constexpr std::string_view kDefaultAdminDescription =
    "Default Administrator - For security reasons please remove after establishing existing users and "
    "administrators";
inline constexpr uint16_t kMinConnectionTimeout = 60;  // seconds

// Names that cannot be served databases: the in-memory database and the
// name the server gives its ad-hoc query database.
inline constexpr std::string_view kRemoteQueryDatabaseName = "Remote_Query";

struct TConfigSettings {
  bool DenyLogins = false;
  uint16_t MaxConnections = 100;
  uint16_t ConnectionTimeout = 300;
  uint16_t DeadSessionInterval = 30;
  uint16_t DeadSessionExpiration = 43200;
  uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::vector<std::string> allowed_addresses{"*"};
  std::vector<std::string> blocked_addresses{};

  bool operator==(const TConfigSettings&) const = default;
};

// Everything the file holds (and the few memory-only fields beside it): the
// accounts, whose rules answer the server's questions, the settings and the
// scheduled events.
struct TConfigurationData : TAccountSet {
  TConfigSettings settings;
  TNameMap<TConfigEvent> events;

  bool operator==(const TConfigurationData&) const = default;
};

// The default configuration: every address allowed, one administrator
// "Admin" with the given password (the built-in one unless a program chose
// another), the temporary directory as given.
TConfigurationData DefaultConfiguration(std::string_view temp_directory,
                                        std::string_view admin_password = kDefaultAdminPassword);

// Why a change was not made. The administration requests turn each into
// their error code.
enum class TConfigResult : uint8_t {
  Done,
  InvalidName,    // empty (or, for a database, "Memory" or "Remote_Query")
  NotFound,       // the named entry is missing
  OwnerNotFound,  // the database or procedure of a user entry is missing
  AlreadyExists,
  BadPath,        // a database directory that cannot be created
};

// How LoadFromFile ended.
enum class TConfigLoadResult : uint8_t {
  Loaded,              // from the file
  LoadedPreviousCopy,  // the file was unreadable; its previous copy was read
  NoFile,              // neither exists: defaults, nothing written until a change
  Defaults,            // what exists could not be read: defaults
};

struct TConfigurationOptions {
  std::string file_name;  // the ".scf" file; see ConfigurationFileName
  std::string password;   // keys the file; empty = the built-in one
  std::string temp_directory = GetTempDirectoryName();
  // The password of the default administrator.
  std::string default_admin_password = std::string(kDefaultAdminPassword);
};

class TConfiguration {
 public:
  // The engine supplies the cipher and compression; the log receives the
  // load and save records.
  TConfiguration(TDataEngine& engine, TServerLog& log, const TConfigurationOptions& options);
  ~TConfiguration();

  TConfiguration(const TConfiguration&) = delete;
  TConfiguration& operator=(const TConfiguration&) = delete;

  // ----- Addresses and logins -----
  // True when the address matches an allowed pattern and no blocked one.
  bool CheckAddress(std::string_view address);
  // True when the user exists and the password equals the stored one exactly.
  bool CheckLogin(std::string_view user, std::string_view password);
  bool IsAdministrator(std::string_view user);
  // Counts a connected login of the user when its MaxConnections allows one
  // more; false otherwise (or when the user is missing).
  bool AddUserConnection(std::string_view user);
  void RemoveUserConnection(std::string_view user);
  // True while a user still has the built-in administrator password.
  bool UsesBuiltInAdminPassword();

  // ----- Users -----
  std::vector<std::string> GetUserNames();
  std::optional<TAccountUser> GetUser(std::string_view name);
  [[nodiscard]] TConfigResult AddUser(std::string_view name, std::string_view password, uint16_t max_connections,
                                      bool administrator, std::string_view description);
  [[nodiscard]] TConfigResult ModifyUser(std::string_view name, std::string_view password,
                                         uint16_t max_connections, bool administrator,
                                         std::string_view description);
  [[nodiscard]] TConfigResult SetUserPassword(std::string_view name, std::string_view password);
  [[nodiscard]] TConfigResult DeleteUser(std::string_view name);

  // ----- Databases -----
  // With only_readable, only those the user may read.
  std::vector<std::string> GetDatabaseNames(std::string_view user, bool only_readable);
  std::optional<TAccountDatabase> GetDatabase(std::string_view name);
  // The full path, when the database exists and the user may read it.
  std::optional<std::string> GetDatabasePath(std::string_view user, std::string_view name);
  // Every right for an administrator; else the rights of the first user
  // entry whose pattern matches the user; 0 when none does.
  uint32_t GetDatabaseRights(std::string_view user, std::string_view name);
  // Whether the database has a user entry matching the user (always, for an
  // administrator).
  bool HasDatabaseUser(std::string_view user, std::string_view database);
  // A non-empty path's directory is created when missing.
  [[nodiscard]] TConfigResult AddDatabase(std::string_view name, std::string_view description,
                                          std::string_view path);
  [[nodiscard]] TConfigResult ModifyDatabase(std::string_view name, std::string_view description,
                                             std::string_view path);
  [[nodiscard]] TConfigResult DeleteDatabase(std::string_view name);
  std::optional<std::vector<std::string>> GetDatabaseUserNames(std::string_view database);
  [[nodiscard]] TConfigResult GetDatabaseUser(std::string_view database, std::string_view user, uint32_t& rights);
  [[nodiscard]] TConfigResult AddDatabaseUser(std::string_view database, std::string_view user, uint32_t rights);
  [[nodiscard]] TConfigResult ModifyDatabaseUser(std::string_view database, std::string_view user,
                                                 uint32_t rights);
  [[nodiscard]] TConfigResult DeleteDatabaseUser(std::string_view database, std::string_view user);

  // ----- Procedures -----
  std::vector<std::string> GetProcedureNames(std::string_view user, bool only_allowed);
  bool ProcedureAllowed(std::string_view user, std::string_view procedure);
  std::optional<std::string> GetProcedure(std::string_view name);  // its description
  [[nodiscard]] TConfigResult AddProcedure(std::string_view name, std::string_view description);
  [[nodiscard]] TConfigResult ModifyProcedure(std::string_view name, std::string_view description);
  [[nodiscard]] TConfigResult DeleteProcedure(std::string_view name);
  std::optional<std::vector<std::string>> GetProcedureUserNames(std::string_view procedure);
  [[nodiscard]] TConfigResult GetProcedureUser(std::string_view procedure, std::string_view user, uint32_t& rights);
  [[nodiscard]] TConfigResult AddProcedureUser(std::string_view procedure, std::string_view user, uint32_t rights);
  [[nodiscard]] TConfigResult ModifyProcedureUser(std::string_view procedure, std::string_view user,
                                                  uint32_t rights);
  [[nodiscard]] TConfigResult DeleteProcedureUser(std::string_view procedure, std::string_view user);

  // ----- Scheduled events -----
  std::vector<std::string> GetEventNames();
  std::optional<TConfigEvent> GetEvent(std::string_view name);
  [[nodiscard]] TConfigResult AddEvent(std::string_view name, const TEventSchedule& schedule);
  // LastRun and the running state stay.
  [[nodiscard]] TConfigResult ModifyEvent(std::string_view name, const TEventSchedule& schedule);
  [[nodiscard]] TConfigResult DeleteEvent(std::string_view name);
  // Memory only. Setting it also fixes the run start (EventRunStart of now).
  // False when the event is missing.
  bool SetEventRunning(std::string_view name, bool running, TDateTime now);
  // The scheduled-event check in one step under the lock: when the event
  // exists, is not running and is due at now, marks it running (with its run
  // start) and returns true. A run therefore never starts twice, however
  // late its thread gets going.
  bool StartEventIfDue(std::string_view name, TDateTime now);
  // LastRun := the run start; saved.
  [[nodiscard]] TConfigResult SetEventLastRun(std::string_view name);

  // ----- Settings -----
  TConfigSettings GetSettings();
  // The ConnectionTimeout of the settings without the lock: a server thread
  // asks it at every request.
  uint32_t ConnectionTimeout() const;
  // A ConnectionTimeout below 60 seconds is stored as 60.
  void ModifySettings(const TConfigSettings& settings);

  // ----- The file -----
  void SetDefaults();
  // Loads the file, else its previous copy, else takes the defaults. Logs
  // what happened. A file that exists but cannot be read is never
  // overwritten: the first save after the load sets it aside (renamed to
  // ".bad", ".bad1" ...) before it writes.
  TConfigLoadResult LoadFromFile();
  // Writes the file when the configuration differs from it. Raises
  // (VORLEK_WRITEERR naming the file) when it cannot, after logging "Server
  // could not save configuration file to disk - ".
  void SaveToFile();
  bool Modified();
  // An exact compare: a password that differs in letter case only is a new
  // key. After a load the file is written again under the new key at once.
  void SetConfigPassword(std::string_view password);
  bool UsesBuiltInConfigPassword();
  const std::string& FileName() const;

  // A copy of everything, for tests and the server's reports.
  TConfigurationData Snapshot();

 private:
  class TLock;
  // Runs change on the data under the lock; when it reports Done, saves, and
  // on a failed save puts everything back and raises.
  TConfigResult Change(const std::function<TConfigResult(TConfigurationData&)>& change);
  void SaveLocked();
  void SetUnreadableFilesAside();

  TDataEngine& engine_;
  TServerLog& log_;
  std::string temp_directory_;
  std::string default_admin_password_;
  std::recursive_mutex lock_;
  std::unique_ptr<TConfigurationFile> file_;
  TConfigurationData data_;
  bool modified_ = false;
  bool loaded_ = false;
  std::vector<std::string> unreadable_files_;  // found by the load, not yet set aside
  std::atomic<uint32_t> connection_timeout_;
};

}  // namespace vorlek
