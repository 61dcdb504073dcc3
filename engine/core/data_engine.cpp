// The engine object: construction, settings, start and stop with the limits
// and lock bases, table versions, custom functions, triggers, server hooks,
// sessions and temporary names. Locales and format settings are in
// data_engine_locales.cpp, cipher and compression in data_engine_hooks.cpp,
// full-text word splitting in text_index_words.cpp.
#include "engine/core/data_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "engine/core/file_lists.h"
#include "engine/core/session.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"

namespace vorlek {
namespace {

constexpr std::string_view kTableVersionTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};

// Temporary names carry at most this many leading digits of the thread id.
constexpr size_t kTempNameThreadDigits = 5;

std::string ShortString(std::string_view text) {
  return std::string(text.substr(0, kMaxShortStringLength));
}

// Keeps a cursor's in-trigger flag set for the life of the guard and puts it
// back afterwards, also when the hook raises: a flag left set would make the
// cursor believe it runs inside a trigger for good.
class TInTriggerScope {
 public:
  explicit TInTriggerScope(TTriggerCursor& cursor) : cursor_(cursor), was_set_(cursor.InTrigger()) {
    cursor_.SetInTrigger(true);
  }
  ~TInTriggerScope() {
    if (!was_set_) cursor_.SetInTrigger(false);
  }
  TInTriggerScope(const TInTriggerScope&) = delete;
  TInTriggerScope& operator=(const TInTriggerScope&) = delete;

 private:
  TTriggerCursor& cursor_;
  bool was_set_;
};

std::atomic<TDataEngine*> installed_engine{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TDataEngine::TDataEngine() : files_(std::make_unique<TFileLists>()) {
  SetSignature(kDefaultEngineSignature);
  // The limits are Start's to fix; until then they hold the values of the
  // default setting, so that nothing reads a zero limit.
  SetLimits();
  BuildLocaleList();
}

TDataEngine::~TDataEngine() {
  // The server goes before the sessions: its connection threads work on
  // sessions of this engine until it has stopped them.
  server_.reset();
  // Sessions go first: their databases still hold files of the lists that
  // Stop frees.
  FreeSessions();
  Stop();
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void TDataEngine::RaiseError(TErrorCode code, const TErrorNames& names) { EngineErrors().RaiseError(code, names); }

TErrorCode TDataEngine::SaveOSError() { return EngineErrors().SaveOSError(); }

std::string TDataEngine::BuildErrorMessage(TErrorCode code) { return EngineErrors().BuildErrorMessage(code); }

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

void TDataEngine::SetLimits() {
  if (large_file_support_) {
    max_file_size_ = kMaxFileSizeLarge;
    max_records_ = kMaxRecordsLarge;
    lock_file_base_ = kLockBaseLarge;
    data_file_base_ = kLockBaseLarge;
  } else {
    max_file_size_ = kMaxFileSizeSmall;
    max_records_ = kMaxRecordsSmall;
    lock_file_base_ = kLockBaseSmall;
    data_file_base_ = kLockBaseSmall;
  }
}

void TDataEngine::Start(std::string_view lock_file_name, const TServerSettings& server_settings) {
  is_windows95_ = vorlek::IsWindows95();
  SetLockFileName(lock_file_name);
  SetLimits();

  // A second Start without a Stop must not register every function twice.
  FreeFunctions();
  if (functions_hook_) {
    functions_hook_(functions_, kMaxCustomFunctions);
    std::erase(functions_, nullptr);
    if (functions_.size() > kMaxCustomFunctions) functions_.resize(kMaxCustomFunctions);
  }

  if (IsServerEngine() && !server_) {
    if (!server_factory_) {
      RaiseError(VORLEK_REMOTEUNKNOWN,
                 {.server = server_settings.main_address, .message = "no database server is available"});
    }
    server_ = server_factory_(*this, server_settings);
  }
  active_ = true;
}

void TDataEngine::Stop() {
  FreeFunctions();
  if (IsServerEngine()) server_.reset();
  files_->Clear();
  active_ = false;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TDataEngine::SetLockFileName(std::string_view name) { lock_file_name_ = ShortString(name); }

void TDataEngine::SetSignature(std::string_view signature) {
  engine_signature_ = ShortString(signature);
  signature_digest_ = MD5DigestString(engine_signature_);
}

void TDataEngine::SetTableDataExtension(std::string_view value) { table_data_extension_ = ShortString(value); }
void TDataEngine::SetTableIndexExtension(std::string_view value) { table_index_extension_ = ShortString(value); }
void TDataEngine::SetTableBlobExtension(std::string_view value) { table_blob_extension_ = ShortString(value); }
void TDataEngine::SetTableDataBackupExtension(std::string_view value) {
  table_data_backup_extension_ = ShortString(value);
}
void TDataEngine::SetTableIndexBackupExtension(std::string_view value) {
  table_index_backup_extension_ = ShortString(value);
}
void TDataEngine::SetTableBlobBackupExtension(std::string_view value) {
  table_blob_backup_extension_ = ShortString(value);
}
void TDataEngine::SetTableDataUpgradeExtension(std::string_view value) {
  table_data_upgrade_extension_ = ShortString(value);
}
void TDataEngine::SetTableIndexUpgradeExtension(std::string_view value) {
  table_index_upgrade_extension_ = ShortString(value);
}
void TDataEngine::SetTableBlobUpgradeExtension(std::string_view value) {
  table_blob_upgrade_extension_ = ShortString(value);
}
void TDataEngine::SetTableDataTempExtension(std::string_view value) {
  table_data_temp_extension_ = ShortString(value);
}
void TDataEngine::SetTableIndexTempExtension(std::string_view value) {
  table_index_temp_extension_ = ShortString(value);
}
void TDataEngine::SetTableBlobTempExtension(std::string_view value) {
  table_blob_temp_extension_ = ShortString(value);
}

void TDataEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  if (value <= 100) table_filter_index_threshhold_ = value;
}

void TDataEngine::SetTableMaxReadLockCount(uint16_t value) {
  if (value != 0) table_max_read_lock_count_ = value;
}

// ---------------------------------------------------------------------------
// Table versions
// ---------------------------------------------------------------------------

bool TDataEngine::IsKnownTableVersion(uint8_t version) { return version <= kCurrentTableVersion; }

std::string TDataEngine::GetTableVersionText(uint8_t version) {
  if (!IsKnownTableVersion(version)) return {};
  return std::string(kTableVersionTexts[version]);
}

// ---------------------------------------------------------------------------
// Custom functions, triggers and error events
// ---------------------------------------------------------------------------

void TDataEngine::DoCustomFunction(const TCustomFunctionCall& call, std::optional<std::vector<uint8_t>>& result) {
  result.reset();
  if (on_custom_function_) on_custom_function_(call, result);
}

const TFunctionDefinition* TDataEngine::FindFunction(std::string_view name) const {
  for (const auto& function : functions_) {
    if (CompareNames(function->name, name) == 0) return function.get();
  }
  return nullptr;
}

void TDataEngine::DoTrigger(TTriggerKind kind, TTriggerCursor& cursor, void* record) {
  if (!trigger_hook_) return;
  TInTriggerScope scope(cursor);
  trigger_hook_(kind, cursor, record);
}

void TDataEngine::DoErrorEvent(TErrorEventKind kind, const std::exception& error, void* record,
                               TTriggerCursor& cursor, TDataAction& action) {
  if (!error_event_hook_) return;
  TInTriggerScope scope(cursor);
  error_event_hook_(kind, error, record, cursor, action);
}

// ---------------------------------------------------------------------------
// Server hooks
// ---------------------------------------------------------------------------

void TDataEngine::DoServerStart() {
  if (IsServerEngine() && on_server_start_) on_server_start_();
}

void TDataEngine::DoServerStop() {
  if (IsServerEngine() && on_server_stop_) on_server_stop_();
}

void TDataEngine::DoServerLogEvent(const TLogRecordImage& record) {
  if (IsServerEngine() && on_server_log_event_) on_server_log_event_(record);
}

int32_t TDataEngine::DoServerLogCount() {
  int32_t count = 0;
  if (IsServerEngine() && on_server_log_count_) on_server_log_count_(count);
  return count;
}

void TDataEngine::DoServerLogRecord(int32_t number, TLogRecordImage& record) {
  record.fill(0);
  if (IsServerEngine() && on_server_log_record_) on_server_log_record_(number, record);
}

void TDataEngine::DoServerConnect(bool is_encrypted, std::string_view address, void*& user_data) {
  if (IsServerEngine() && on_server_connect_) on_server_connect_(is_encrypted, address, user_data);
}

void TDataEngine::DoServerReconnect(bool is_encrypted, std::string_view address, void* user_data) {
  if (IsServerEngine() && on_server_reconnect_) on_server_reconnect_(is_encrypted, address, user_data);
}

void TDataEngine::DoServerLogin(std::string_view user_name, void* user_data) {
  if (IsServerEngine() && on_server_login_) on_server_login_(user_name, user_data);
}

void TDataEngine::DoServerLogout(void*& user_data) {
  if (IsServerEngine() && on_server_logout_) on_server_logout_(user_data);
}

void TDataEngine::DoServerDisconnect(void* user_data, std::string_view last_address) {
  if (IsServerEngine() && on_server_disconnect_) on_server_disconnect_(user_data, last_address);
}

void TDataEngine::DoServerScheduledEvent(std::string_view event_name, bool& completed) {
  if (IsServerEngine() && on_server_scheduled_event_) on_server_scheduled_event_(event_name, completed);
}

void TDataEngine::DoServerProcedure(TTriggerCursor& cursor, std::string_view procedure_name,
                                    void* procedure_data) {
  if (!IsServerEngine() || !on_server_procedure_) return;
  TInTriggerScope scope(cursor);
  on_server_procedure_(cursor, procedure_name, procedure_data);
}

void TDataEngine::StartAdminServer() {
  if (IsServerEngine() && server_) server_->StartAdminServer();
}

void TDataEngine::StartMainServer() {
  if (IsServerEngine() && server_) server_->StartMainServer();
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

TDataSession& TDataEngine::CreateSession() {
  std::lock_guard guard(session_list_lock_);
  sessions_.push_back(std::make_unique<TDataSession>(*this));
  return *sessions_.back();
}

// A session dies outside the list's lock: a remote one logs out and waits
// for its server to end the connection, and that server may run in this
// process and free a session of its own meanwhile.
void TDataEngine::FreeSession(TDataSession* session) {
  std::unique_ptr<TDataSession> freed;
  {
    std::lock_guard guard(session_list_lock_);
    auto found = std::find_if(sessions_.begin(), sessions_.end(),
                              [session](const auto& entry) { return entry.get() == session; });
    if (found == sessions_.end()) return;
    freed = std::move(*found);
    sessions_.erase(found);
  }
}

void TDataEngine::FreeSessions() {
  // Freed from the last to the first, each leaving the list before it dies.
  for (;;) {
    std::unique_ptr<TDataSession> freed;
    {
      std::lock_guard guard(session_list_lock_);
      if (sessions_.empty()) return;
      freed = std::move(sessions_.back());
      sessions_.pop_back();
    }
  }
}

size_t TDataEngine::SessionCount() {
  std::lock_guard guard(session_list_lock_);
  return sessions_.size();
}

// ---------------------------------------------------------------------------
// Temporary file names
// ---------------------------------------------------------------------------

std::string TDataEngine::GetTempFileName(std::string_view directory, std::string_view suffix, bool in_memory) {
  // An empty directory (the in-memory database has no folder) gets no
  // separator: "/" alone would name the root folder.
  std::string prefix = TrimBlanks(directory).empty() ? std::string() : IncludeTrailingBackslash(directory);
  // The thread id read as a signed number, its absolute value taken in 64 bits.
  const int64_t thread_id = static_cast<int32_t>(GetThreadIdValue());
  prefix += std::to_string(thread_id < 0 ? -thread_id : thread_id).substr(0, kTempNameThreadDigits);
  for (uint64_t counter = 0;; ++counter) {
    std::string name = prefix + std::to_string(counter);
    name += suffix;
    if (!files_->FileExists(name, in_memory)) return name;
  }
}

// ---------------------------------------------------------------------------
// The process's engine
// ---------------------------------------------------------------------------

TDataEngine& Engine() {
  if (TDataEngine* engine = installed_engine.load(std::memory_order_acquire)) return *engine;
  // Made once and never destroyed: objects that other static objects free at
  // process exit may still reach it.
  static TDataEngine* const default_engine = new TDataEngine();
  return *default_engine;
}

void SetGlobalEngine(TDataEngine* engine) { installed_engine.store(engine, std::memory_order_release); }

}  // namespace vorlek
