/*
 * Keeps the server's configuration in memory behind one recursive mutex and persists it through a
 * TConfigurationFile. Readers take TLock and return copies. Each edit runs as a lambda inside
 * Change, which snapshots the data, applies the lambda and, when it reports Done, saves through
 * SaveLocked; if the save throws, the snapshot and the modified flag are restored and the
 * exception is rethrown. LoadFromFile tries the file and then its backup, and remembers files that
 * exist but would not read, so the next save sets them aside before writing. Every TLock release
 * republishes the connection timeout into an atomic, which ConnectionTimeout reads without the
 * lock.
 */
#include "engine/remote/configuration.h"

#include <exception>
#include <utility>

#include "engine/lib/durable_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/path_utils.h"
#include "engine/remote/configuration_file.h"

namespace vorlek {

namespace {

constexpr std::string_view kConfigDefaultsText =
    "Configuration file corrupted or invalid, server starting using default settings";
// Ends with a space because the backup file name is appended after it when logged in LoadFromFile.
constexpr std::string_view kConfigPreviousCopyText =
    "Configuration file could not be loaded, server starting using its previous copy ";
constexpr std::string_view kConfigSaveFailedText = "Server could not save configuration file to disk - ";

// Keeps at most the first kMaxConfigTextLength characters: a 300-character text keeps 255, and a
// shorter one is returned whole. Every stored name, password, description and path passes through
// here.
std::string ShortText(std::string_view text) { return std::string(text.substr(0, kMaxConfigTextLength)); }

// Collects the keys in the map's own iteration order, reserving the full count up front.
template <typename T>
std::vector<std::string> NamesOf(const TNameMap<T>& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

// CompareNames returns 0 on a match, so either reserved name, in any letter case, is refused by
// AddDatabase as InvalidName.
bool IsReservedDatabaseName(std::string_view name) {
  return CompareNames(name, kMemoryDirectoryName) == 0 || CompareNames(name, kRemoteQueryDatabaseName) == 0;
}

// A non-empty path must name a directory that exists or can be made.
bool PreparePath(std::string_view path) { return path.empty() || ForceDirectories(ExpandFileName(path)); }

// Clips each address pattern on its own; the list keeps its length and order.
std::vector<std::string> ShortTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  result.reserve(texts.size());
  for (const std::string& text : texts) result.push_back(ShortText(text));
  return result;
}

// Only the description is clipped; every other schedule field is copied unchanged.
TEventSchedule ShortSchedule(const TEventSchedule& schedule) {
  TEventSchedule result = schedule;
  result.Description = ShortText(schedule.Description);
  return result;
}

// Entry-user lists of databases and procedures share their operations.
template <typename Owner>
TConfigResult AddEntryUser(Owner* owner, std::string_view user, uint32_t rights) {
  // A null owner means the caller's FindByName found no database or procedure, so that is reported
  // before the user name is even checked.
  if (owner == nullptr) return TConfigResult::OwnerNotFound;
  if (user.empty()) return TConfigResult::InvalidName;
  // try_emplace never overwrites an entry. The key is clipped first, so two user names that differ
  // only after character 255 collide and the second gets AlreadyExists.
  if (!owner->users.try_emplace(ShortText(user), TAccountGrant{rights}).second)
    return TConfigResult::AlreadyExists;
  return TConfigResult::Done;
}

template <typename Owner>
TConfigResult ModifyEntryUser(Owner* owner, std::string_view user, uint32_t rights) {
  if (owner == nullptr) return TConfigResult::OwnerNotFound;
  // Only the rights change; the entry's key stays as it was stored.
  TAccountGrant* entry = FindByName(owner->users, user);
  if (entry == nullptr) return TConfigResult::NotFound;
  entry->Rights = rights;
  return TConfigResult::Done;
}

template <typename Owner>
TConfigResult DeleteEntryUser(Owner* owner, std::string_view user) {
  if (owner == nullptr) return TConfigResult::OwnerNotFound;
  auto it = owner->users.find(user);
  if (it == owner->users.end()) return TConfigResult::NotFound;
  owner->users.erase(it);
  return TConfigResult::Done;
}

template <typename Owner>
TConfigResult GetEntryUser(Owner* owner, std::string_view user, uint32_t& rights) {
  // rights is written only on Done and is left untouched on both failure results.
  if (owner == nullptr) return TConfigResult::OwnerNotFound;
  const TAccountGrant* entry = FindByName(owner->users, user);
  if (entry == nullptr) return TConfigResult::NotFound;
  rights = entry->Rights;
  return TConfigResult::Done;
}

}  // namespace

// Settings keep their TConfigSettings defaults (every address allowed, timeout 300), and one
// administrator is added under kDefaultAdminName with the clipped password.
TConfigurationData DefaultConfiguration(std::string_view temp_directory, std::string_view admin_password) {
  TConfigurationData data;
  data.settings.TempDirectory = ShortText(temp_directory);
  TAccountUser admin;
  admin.stored_text = std::string(kDefaultAdminStoredText);
  admin.Password = ShortText(admin_password);
  admin.Description = std::string(kDefaultAdminDescription);
  admin.Administrator = true;
  data.users.emplace(std::string(kDefaultAdminName), std::move(admin));
  return data;
}

// The configuration lock, entered after a deferred log scope and left before
// it ends: what the holder logs reaches the log's sink only after release.
// Whatever the holder changed, the connection timeout read without the lock
// follows it before the lock is left.
class TConfiguration::TLock {
 public:
  // scope_ is declared before guard_, so the log scope opens before the mutex is taken and closes
  // only after it is released. This is the order the class comment relies on.
  explicit TLock(TConfiguration& configuration)
      : configuration_(configuration), scope_(configuration.log_), guard_(configuration.lock_) {}
  // The destructor body runs before the members are destroyed, so the store happens while the
  // mutex is still held and sees whatever the holder left in data_.
  ~TLock() {
    configuration_.connection_timeout_.store(configuration_.data_.settings.ConnectionTimeout,
                                             std::memory_order_relaxed);
  }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  TConfiguration& configuration_;
  TDeferredLogScope scope_;
  std::lock_guard<std::recursive_mutex> guard_;
};

// Members are initialized in declaration order, so temp_directory_ and default_admin_password_ are
// set before data_ uses them, and data_ is built before connection_timeout_ copies its timeout.
TConfiguration::TConfiguration(TDataEngine& engine, TServerLog& log, const TConfigurationOptions& options)
    : engine_(engine),
      log_(log),
      temp_directory_(options.temp_directory),
      default_admin_password_(options.default_admin_password),
      file_(std::make_unique<TConfigurationFile>(engine, options.file_name, options.password)),
      data_(DefaultConfiguration(temp_directory_, default_admin_password_)),
      connection_timeout_(data_.settings.ConnectionTimeout) {}

TConfiguration::~TConfiguration() = default;

// Copies the whole configuration before each change, so an edit costs time in proportion to the
// configuration's size. Only Done is ever followed by a save.
TConfigResult TConfiguration::Change(const std::function<TConfigResult(TConfigurationData&)>& change) {
  TLock lock(*this);
  TConfigurationData before = data_;
  const bool was_modified = modified_;
  const TConfigResult result = change(data_);
  // Nothing is restored on this path, so a lambda that returns anything but Done must leave the
  // data untouched. Every lambda in this file checks before it writes.
  if (result != TConfigResult::Done) return result;
  // Set before saving, because SaveLocked writes nothing while modified_ is false.
  modified_ = true;
  try {
    SaveLocked();
  } catch (...) {
    // Both the data and the flag go back, so memory matches the file that was last written
    // successfully.
    data_ = std::move(before);
    modified_ = was_modified;
    throw;
  }
  return result;
}

// ----- Addresses and logins ----------------------------------------------------

bool TConfiguration::CheckAddress(std::string_view address) {
  TLock lock(*this);
  // The address must match some allowed pattern and no blocked one; AddressAllowed does the
  // matching.
  return AddressAllowed(data_.settings.allowed_addresses, data_.settings.blocked_addresses, address);
}

bool TConfiguration::CheckLogin(std::string_view user, std::string_view password) {
  TLock lock(*this);
  return data_.CheckLogin(user, password);
}

bool TConfiguration::IsAdministrator(std::string_view user) {
  TLock lock(*this);
  return data_.IsAdministrator(user);
}

bool TConfiguration::AddUserConnection(std::string_view user) {
  TLock lock(*this);
  return data_.AddUserConnection(user);
}

void TConfiguration::RemoveUserConnection(std::string_view user) {
  TLock lock(*this);
  data_.RemoveUserConnection(user);
}

// Checks every user, not only the default administrator, against the built-in password constant.
bool TConfiguration::UsesBuiltInAdminPassword() {
  TLock lock(*this);
  for (const auto& entry : data_.users) {
    if (entry.second.Password == kDefaultAdminPassword) return true;
  }
  return false;
}

// ----- Users -------------------------------------------------------------------

std::vector<std::string> TConfiguration::GetUserNames() {
  TLock lock(*this);
  return NamesOf(data_.users);
}

// Returns a copy, so the caller holds nothing into data_ after the lock is left.
std::optional<TAccountUser> TConfiguration::GetUser(std::string_view name) {
  TLock lock(*this);
  const TAccountUser* entry = FindByName(data_.users, name);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

TConfigResult TConfiguration::AddUser(std::string_view name, std::string_view password, uint16_t max_connections,
                                      bool administrator, std::string_view description) {
  // The lambda captures the string_views by reference; this holds because Change calls it before
  // returning.
  return Change([&](TConfigurationData& data) {
    if (name.empty()) return TConfigResult::InvalidName;
    TAccountUser user;
    user.Password = ShortText(password);
    user.Description = ShortText(description);
    user.Administrator = administrator;
    user.MaxConnections = max_connections;
    if (!data.users.try_emplace(ShortText(name), std::move(user)).second) return TConfigResult::AlreadyExists;
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::ModifyUser(std::string_view name, std::string_view password,
                                         uint16_t max_connections, bool administrator,
                                         std::string_view description) {
  return Change([&](TConfigurationData& data) {
    // All four fields are replaced, so the password is reset even when a caller only means to edit
    // the description.
    TAccountUser* user = FindByName(data.users, name);
    if (user == nullptr) return TConfigResult::NotFound;
    user->Password = ShortText(password);
    user->Description = ShortText(description);
    user->Administrator = administrator;
    user->MaxConnections = max_connections;
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::SetUserPassword(std::string_view name, std::string_view password) {
  return Change([&](TConfigurationData& data) {
    TAccountUser* user = FindByName(data.users, name);
    if (user == nullptr) return TConfigResult::NotFound;
    user->Password = ShortText(password);
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::DeleteUser(std::string_view name) {
  return Change([&](TConfigurationData& data) {
    // Looks up the unclipped name; a name longer than the limit finds no entry unless the map's
    // compare says otherwise.
    auto it = data.users.find(name);
    if (it == data.users.end()) return TConfigResult::NotFound;
    data.users.erase(it);
    return TConfigResult::Done;
  });
}

// ----- Databases ---------------------------------------------------------------

std::vector<std::string> TConfiguration::GetDatabaseNames(std::string_view user, bool only_readable) {
  TLock lock(*this);
  return data_.DatabaseNames(user, only_readable);
}

std::optional<TAccountDatabase> TConfiguration::GetDatabase(std::string_view name) {
  TLock lock(*this);
  const TAccountDatabase* entry = FindByName(data_.databases, name);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

// Only readable databases give a path. The stored path is expanded at each call and never stored
// expanded.
std::optional<std::string> TConfiguration::GetDatabasePath(std::string_view user, std::string_view name) {
  TLock lock(*this);
  const TAccountDatabase* entry = data_.ReadableDatabase(user, name);
  if (entry == nullptr) return std::nullopt;
  return ExpandFileName(entry->Path);
}

uint32_t TConfiguration::GetDatabaseRights(std::string_view user, std::string_view name) {
  TLock lock(*this);
  return data_.DatabaseRights(user, name);
}

bool TConfiguration::HasDatabaseUser(std::string_view user, std::string_view database) {
  TLock lock(*this);
  return data_.HasDatabaseUser(user, database);
}

TConfigResult TConfiguration::AddDatabase(std::string_view name, std::string_view description,
                                          std::string_view path) {
  return Change([&](TConfigurationData& data) {
    // Checks run in this order (name, duplicate, path) so no directory is made for a request
    // already refused. A directory that PreparePath creates remains even if the save later throws
    // and the entry is rolled back.
    if (name.empty() || IsReservedDatabaseName(name)) return TConfigResult::InvalidName;
    if (FindByName(data.databases, name) != nullptr) return TConfigResult::AlreadyExists;
    if (!PreparePath(path)) return TConfigResult::BadPath;
    // operator[] inserts a default entry under the clipped name; its fields are filled in next.
    TAccountDatabase& database = data.databases[ShortText(name)];
    database.Description = ShortText(description);
    // Delimiters are normalized before clipping, so the 255-character limit counts the normalized
    // form.
    database.Path = ShortText(NormalizePathDelimiters(path));
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::ModifyDatabase(std::string_view name, std::string_view description,
                                             std::string_view path) {
  return Change([&](TConfigurationData& data) {
    TAccountDatabase* database = FindByName(data.databases, name);
    if (database == nullptr) return TConfigResult::NotFound;
    // An empty path passes PreparePath and is stored empty.
    if (!PreparePath(path)) return TConfigResult::BadPath;
    database->Description = ShortText(description);
    database->Path = ShortText(NormalizePathDelimiters(path));
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::DeleteDatabase(std::string_view name) {
  return Change([&](TConfigurationData& data) {
    auto it = data.databases.find(name);
    if (it == data.databases.end()) return TConfigResult::NotFound;
    data.databases.erase(it);
    return TConfigResult::Done;
  });
}

// nullopt tells a missing database apart from one with no user entries.
std::optional<std::vector<std::string>> TConfiguration::GetDatabaseUserNames(std::string_view database) {
  TLock lock(*this);
  const TAccountDatabase* entry = FindByName(data_.databases, database);
  if (entry == nullptr) return std::nullopt;
  return NamesOf(entry->users);
}

TConfigResult TConfiguration::GetDatabaseUser(std::string_view database, std::string_view user, uint32_t& rights) {
  TLock lock(*this);
  // A missing database reaches GetEntryUser as null and comes back as OwnerNotFound.
  return GetEntryUser(FindByName(data_.databases, database), user, rights);
}

TConfigResult TConfiguration::AddDatabaseUser(std::string_view database, std::string_view user, uint32_t rights) {
  return Change([&](TConfigurationData& data) { return AddEntryUser(FindByName(data.databases, database), user, rights); });
}

TConfigResult TConfiguration::ModifyDatabaseUser(std::string_view database, std::string_view user,
                                                 uint32_t rights) {
  return Change(
      [&](TConfigurationData& data) { return ModifyEntryUser(FindByName(data.databases, database), user, rights); });
}

TConfigResult TConfiguration::DeleteDatabaseUser(std::string_view database, std::string_view user) {
  return Change([&](TConfigurationData& data) { return DeleteEntryUser(FindByName(data.databases, database), user); });
}

// ----- Procedures --------------------------------------------------------------

std::vector<std::string> TConfiguration::GetProcedureNames(std::string_view user, bool only_allowed) {
  TLock lock(*this);
  return data_.ProcedureNames(user, only_allowed);
}

bool TConfiguration::ProcedureAllowed(std::string_view user, std::string_view procedure) {
  TLock lock(*this);
  return data_.ProcedureAllowed(user, procedure);
}

std::optional<std::string> TConfiguration::GetProcedure(std::string_view name) {
  TLock lock(*this);
  const TAccountProcedure* entry = FindByName(data_.procedures, name);
  if (entry == nullptr) return std::nullopt;
  // Only the description is returned, not the procedure's user entries.
  return entry->Description;
}

TConfigResult TConfiguration::AddProcedure(std::string_view name, std::string_view description) {
  return Change([&](TConfigurationData& data) {
    if (name.empty()) return TConfigResult::InvalidName;
    TAccountProcedure procedure;
    procedure.Description = ShortText(description);
    if (!data.procedures.try_emplace(ShortText(name), std::move(procedure)).second)
      return TConfigResult::AlreadyExists;
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::ModifyProcedure(std::string_view name, std::string_view description) {
  return Change([&](TConfigurationData& data) {
    TAccountProcedure* procedure = FindByName(data.procedures, name);
    if (procedure == nullptr) return TConfigResult::NotFound;
    procedure->Description = ShortText(description);
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::DeleteProcedure(std::string_view name) {
  return Change([&](TConfigurationData& data) {
    auto it = data.procedures.find(name);
    if (it == data.procedures.end()) return TConfigResult::NotFound;
    data.procedures.erase(it);
    return TConfigResult::Done;
  });
}

std::optional<std::vector<std::string>> TConfiguration::GetProcedureUserNames(std::string_view procedure) {
  TLock lock(*this);
  const TAccountProcedure* entry = FindByName(data_.procedures, procedure);
  if (entry == nullptr) return std::nullopt;
  return NamesOf(entry->users);
}

TConfigResult TConfiguration::GetProcedureUser(std::string_view procedure, std::string_view user,
                                               uint32_t& rights) {
  TLock lock(*this);
  return GetEntryUser(FindByName(data_.procedures, procedure), user, rights);
}

TConfigResult TConfiguration::AddProcedureUser(std::string_view procedure, std::string_view user,
                                               uint32_t rights) {
  return Change(
      [&](TConfigurationData& data) { return AddEntryUser(FindByName(data.procedures, procedure), user, rights); });
}

TConfigResult TConfiguration::ModifyProcedureUser(std::string_view procedure, std::string_view user,
                                                  uint32_t rights) {
  return Change(
      [&](TConfigurationData& data) { return ModifyEntryUser(FindByName(data.procedures, procedure), user, rights); });
}

TConfigResult TConfiguration::DeleteProcedureUser(std::string_view procedure, std::string_view user) {
  return Change([&](TConfigurationData& data) { return DeleteEntryUser(FindByName(data.procedures, procedure), user); });
}

// ----- Scheduled events --------------------------------------------------------

std::vector<std::string> TConfiguration::GetEventNames() {
  TLock lock(*this);
  return NamesOf(data_.events);
}

std::optional<TConfigEvent> TConfiguration::GetEvent(std::string_view name) {
  TLock lock(*this);
  const TConfigEvent* entry = FindByName(data_.events, name);
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

TConfigResult TConfiguration::AddEvent(std::string_view name, const TEventSchedule& schedule) {
  return Change([&](TConfigurationData& data) {
    if (name.empty()) return TConfigResult::InvalidName;
    TConfigEvent event;
    // Assigns only the TEventSchedule part, so a new event's other fields keep their defaults from
    // TConfigEvent.
    static_cast<TEventSchedule&>(event) = ShortSchedule(schedule);
    if (!data.events.try_emplace(ShortText(name), std::move(event)).second) return TConfigResult::AlreadyExists;
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::ModifyEvent(std::string_view name, const TEventSchedule& schedule) {
  return Change([&](TConfigurationData& data) {
    TConfigEvent* event = FindByName(data.events, name);
    if (event == nullptr) return TConfigResult::NotFound;
    // The same slice assignment leaves the fields outside TEventSchedule as they were.
    static_cast<TEventSchedule&>(*event) = ShortSchedule(schedule);
    return TConfigResult::Done;
  });
}

TConfigResult TConfiguration::DeleteEvent(std::string_view name) {
  return Change([&](TConfigurationData& data) {
    auto it = data.events.find(name);
    if (it == data.events.end()) return TConfigResult::NotFound;
    data.events.erase(it);
    return TConfigResult::Done;
  });
}

// Changes memory only: it does not go through Change, sets no modified flag and triggers no save.
// Clearing running keeps run_start for SetEventLastRun.
bool TConfiguration::SetEventRunning(std::string_view name, bool running, TDateTime now) {
  TLock lock(*this);
  TConfigEvent* event = FindByName(data_.events, name);
  if (event == nullptr) return false;
  event->running = running;
  if (running) event->run_start = EventRunStart(*event, now);
  return true;
}

// Test and mark happen under one lock. Of two threads calling with the same name, only the first
// finds running false and gets true.
bool TConfiguration::StartEventIfDue(std::string_view name, TDateTime now) {
  TLock lock(*this);
  TConfigEvent* event = FindByName(data_.events, name);
  if (event == nullptr || event->running || !IsEventDue(*event, now)) return false;
  event->running = true;
  event->run_start = EventRunStart(*event, now);
  return true;
}

TConfigResult TConfiguration::SetEventLastRun(std::string_view name) {
  return Change([&](TConfigurationData& data) {
    TConfigEvent* event = FindByName(data.events, name);
    if (event == nullptr) return TConfigResult::NotFound;
    // Copies the run start saved by StartEventIfDue or SetEventRunning, not the time of this call;
    // it is saved through Change.
    event->LastRun = event->run_start;
    return TConfigResult::Done;
  });
}

// ----- Settings ----------------------------------------------------------------

TConfigSettings TConfiguration::GetSettings() {
  TLock lock(*this);
  return data_.settings;
}

// A relaxed load is enough because the value is a single word refreshed by every TLock destructor;
// it can lag a change still in progress.
uint32_t TConfiguration::ConnectionTimeout() const { return connection_timeout_.load(std::memory_order_relaxed); }

void TConfiguration::ModifySettings(const TConfigSettings& settings) {
  (void)Change([&](TConfigurationData& data) {
    data.settings = settings;
    data.settings.TempDirectory = ShortText(settings.TempDirectory);
    data.settings.allowed_addresses = ShortTexts(settings.allowed_addresses);
    data.settings.blocked_addresses = ShortTexts(settings.blocked_addresses);
    // For example, a timeout of 0 or 30 is stored as 60, while 300 is kept.
    if (data.settings.ConnectionTimeout < kMinConnectionTimeout)
      data.settings.ConnectionTimeout = kMinConnectionTimeout;
    return TConfigResult::Done;
  });
}

// ----- The file ----------------------------------------------------------------

void TConfiguration::SetDefaults() {
  TLock lock(*this);
  // Replaces the data but leaves modified_ and loaded_ as they are.
  data_ = DefaultConfiguration(temp_directory_, default_admin_password_);
}

TConfigLoadResult TConfiguration::LoadFromFile() {
  TLock lock(*this);
  const std::string file_name = file_->FileName();
  const std::string backup_name = file_->BackupFileName();
  std::vector<std::string> unreadable;  // files that exist but did not load
  TConfigLoadResult result = TConfigLoadResult::NoFile;
  // The main file is tried first and the backup second; the loop stops at the first one that
  // reads.
  for (const std::string& name : {file_name, backup_name}) {
    TConfigurationData loaded;
    try {
      // A false return moves on without marking the name unreadable; only a thrown exception
      // records it.
      if (!file_->Read(name, loaded)) continue;
    } catch (const std::exception& error) {
      log_.Log(TLogCategory::Error, TLogEventType::ConfigurationFile,
               "Configuration file " + name + " could not be read [" + error.what() + "]");
      unreadable.push_back(name);
      continue;
    }
    // Applies the same lower bound as ModifySettings, so a file holding 10 loads as 60.
    if (loaded.settings.ConnectionTimeout < kMinConnectionTimeout)
      loaded.settings.ConnectionTimeout = kMinConnectionTimeout;
    data_ = std::move(loaded);
    // Example: if the main file throws and the backup reads, unreadable holds the main name and
    // the result is LoadedPreviousCopy.
    result = name == file_name ? TConfigLoadResult::Loaded : TConfigLoadResult::LoadedPreviousCopy;
    break;
  }
  // A bad file may be the only record of the configuration (or merely keyed
  // with a password mistyped at this start): it is kept as it is, and moved
  // out of the way only when a save would replace it (SaveLocked).
  unreadable_files_ = std::move(unreadable);
  // Defaults never holds when the switch starts; it is only produced inside the NoFile case, which
  // is why its case does nothing.
  switch (result) {
    case TConfigLoadResult::Loaded:
      modified_ = false;
      break;
    case TConfigLoadResult::LoadedPreviousCopy:
      log_.Log(TLogCategory::Error, TLogEventType::ConfigurationFile,
               std::string(kConfigPreviousCopyText) + backup_name);
      modified_ = true;  // the file itself is unreadable: the next save replaces it
      break;
    case TConfigLoadResult::NoFile:
      // NoFile with an unreadable file means something existed but nothing loaded (for instance
      // both threw), so the result becomes Defaults and the problem is logged.
      if (!unreadable_files_.empty()) {
        result = TConfigLoadResult::Defaults;
        log_.Log(TLogCategory::Error, TLogEventType::ConfigurationFile, kConfigDefaultsText);
      }
      // data_ is reset here because nothing in the loop replaced it. modified_ stays false, so
      // nothing is written until the first change.
      data_ = DefaultConfiguration(temp_directory_, default_admin_password_);
      modified_ = false;
      break;
    case TConfigLoadResult::Defaults:
      break;
  }
  // Set for every result, so SetConfigPassword rewrites the file after any load.
  loaded_ = true;
  return result;
}

void TConfiguration::SaveToFile() {
  TLock lock(*this);
  SaveLocked();
}

// The caller must hold the lock. When nothing changed, returns before touching the disk.
void TConfiguration::SaveLocked() {
  if (!modified_) return;
  try {
    // Files are set aside before the write, so a failure to set one aside stops the write.
    SetUnreadableFilesAside();
    file_->Write(data_);
  } catch (const std::exception& error) {
    log_.Log(TLogCategory::Error, TLogEventType::ConfigurationFile, std::string(kConfigSaveFailedText) + error.what());
    throw;
  }
  // Cleared only after a successful write; after a throw it stays true and the next save tries
  // again.
  modified_ = false;
}

void TConfiguration::SetUnreadableFilesAside() {
  // Set aside before the write, so that neither the write nor the previous
  // copy it keeps takes the place of a file that did not load.
  while (!unreadable_files_.empty()) {
    // The vector holds the main file before the backup, so popping from the back sets the backup
    // aside first. The name is copied because pop_back destroys the element.
    const std::string name = unreadable_files_.back();
    // A recorded file that is gone by now is dropped without a log record.
    if (RegularFileExists(name)) {
      const std::string aside = SetFileAside(name);
      // An empty name means the rename failed: the OS error is saved and a write error naming the
      // file is raised through the engine.
      if (aside.empty()) {
        engine_.SaveOSError();
        engine_.RaiseError(VORLEK_WRITEERR, {.table = name});
      }
      log_.Log(TLogCategory::Warning, TLogEventType::ConfigurationFile,
               "Configuration file " + name + " set aside as " + aside);
    }
    unreadable_files_.pop_back();
  }
}

bool TConfiguration::Modified() {
  TLock lock(*this);
  return modified_;
}

void TConfiguration::SetConfigPassword(std::string_view password) {
  TLock lock(*this);
  // Kept so the file object can go back to the old key if the rewrite throws.
  const std::string old_password = file_->Password();
  // Writes nothing when SetPassword reports false, or when no load has happened yet, because there
  // is no file content to rewrite.
  if (!file_->SetPassword(password) || !loaded_) return;
  // The file on disk is still keyed with the old password; write it under
  // the new one now, or the next start could not read it.
  const bool was_modified = modified_;
  // Forced true so SaveLocked writes even an unchanged configuration under the new key.
  modified_ = true;
  try {
    SaveLocked();
  } catch (...) {
    // Puts back the old key and the flag, so memory again matches the file, which is still keyed
    // the old way.
    file_->SetPassword(old_password);
    modified_ = was_modified;
    throw;
  }
}

bool TConfiguration::UsesBuiltInConfigPassword() {
  TLock lock(*this);
  return file_->UsesBuiltInPassword();
}

// Reads without the lock; file_ is set once in the constructor.
const std::string& TConfiguration::FileName() const { return file_->FileName(); }

// A full copy made under the lock, so it shows a consistent state even while other threads make
// changes.
TConfigurationData TConfiguration::Snapshot() {
  TLock lock(*this);
  return data_;
}

}  // namespace vorlek
