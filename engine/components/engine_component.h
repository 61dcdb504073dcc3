#pragma once
// TVORLEKEngine: the one component through which a program configures,
// starts and stops the engine core. It holds every engine-wide setting,
// forwards each to the engine core, keeps the registry of session
// components and relays the engine core's callbacks (cipher, compression,
// full-text filters, custom functions, triggers, error events, server
// events) to its events.
//
// Exactly one instance exists per process. Acquire makes it on first use and
// counts every further acquisition; Release counts down and the last one
// stops the engine and frees the sessions. The process's global instance
// (VorlekEngine) holds one count, so that a program may hold one more of its
// own; a third is refused.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The types the handlers below receive come with this header: a program
// that sets a trigger or a custom function needs no other include to use
// the record, session, database and parameters it is handed.
#include "engine/components/component.h"
#include "engine/components/database_component.h"
#include "engine/components/functions.h"
#include "engine/components/params.h"
#include "engine/components/record_data_set.h"
#include "engine/components/session_component.h"
#include "engine/components/variant.h"
#include "engine/core/data_engine.h"

namespace vorlek {

class TDataCursor;
class TDataDirectory;

inline constexpr std::string_view kEngineVersion = "4.22 Build 1";
inline constexpr std::string_view kDefaultEnginePassword = "marrowquint";

// Event shapes (after the sender, which is the engine component).
using TCryptoInitEvent = std::function<void(const uint8_t* key, int32_t key_length, std::vector<uint8_t>& context)>;
using TCryptoBlockEvent = std::function<void(void* context, uint8_t* block)>;
using TCryptoResetEvent = std::function<void(void* context)>;
using TCompressEvent =
    std::function<void(const uint8_t* input, int32_t length, uint8_t level, std::vector<uint8_t>& output)>;
using TDecompressEvent = std::function<void(const uint8_t* input, int32_t length, std::vector<uint8_t>& output)>;
using TTextIndexFilterEvent =
    std::function<void(const std::string& table_name, const std::string& field_name, std::string& text)>;
using TTextIndexTokenFilterEvent = std::function<void(const std::string& table_name, const std::string& field_name,
                                                      const std::string& token, bool& include)>;
using TTriggerEvent = std::function<void(TVORLEKSession& session, TVORLEKDatabase& database,
                                         const std::string& table_name, TVORLEKRecord& record)>;
using TRecordErrorEvent =
    std::function<void(TVORLEKSession& session, TVORLEKDatabase& database, const std::string& table_name,
                       TVORLEKRecord& record, const std::exception& error, TDataAction& action)>;
using TNotifyEvent = std::function<void()>;
using TServerLogEventEvent = std::function<void(const TLogRecordImage& record)>;
using TServerLogCountEvent = std::function<void(int32_t& count)>;
using TServerLogRecordEvent = std::function<void(int32_t number, TLogRecordImage& record)>;
using TServerConnectEvent = std::function<void(bool is_encrypted, const std::string& address, void*& user_data)>;
using TServerReconnectEvent = std::function<void(bool is_encrypted, const std::string& address, void* user_data)>;
using TServerLoginEvent = std::function<void(const std::string& user_name, void* user_data)>;
using TServerLogoutEvent = std::function<void(void*& user_data)>;
using TServerDisconnectEvent = std::function<void(void* user_data, const std::string& last_address)>;
using TServerScheduledEventEvent = std::function<void(const std::string& event_name, bool& completed)>;
// The procedure's parameters are the session's ProcedureParams: filled from
// the call before the event and sent back after it. The engine's procedure
// data is a TEngineParamValues, read and then replaced.
using TServerProcedureEvent = std::function<void(TVORLEKSession& session, const std::string& procedure_name)>;

class TVORLEKEngine : public TComponent {
 public:
  // The instance, made on first acquisition. "An engine component already
  // exists" when two acquisitions are outstanding.
  static TVORLEKEngine& Acquire();
  // One acquisition less; the last stops and frees the instance. A release
  // with no acquisition of the program's outstanding raises "The engine
  // component was released more often than acquired" (the global engine's
  // count is given back by ShutdownComponents alone).
  static void Release();
  // The instance, or nullptr.
  static TVORLEKEngine* Instance();

  ~TVORLEKEngine() override;

  TDataEngine& EngineCore() { return *engine_; }

  // ----- Properties -----
  bool Active() const { return engine_->Active(); }
  void SetActive(bool active);
  std::string_view EngineVersion() const { return kEngineVersion; }
  void SetEngineVersion(std::string_view) {}
  TEngineType EngineType() const;
  void SetEngineType(TEngineType type);
  const std::string& EngineSignature() const { return engine_->EngineSignature(); }
  void SetEngineSignature(std::string_view signature);
  bool LargeFileSupport() const { return engine_->LargeFileSupport(); }
  void SetLargeFileSupport(bool on);
  bool FilterRecordCounts() const { return filter_record_counts_; }
  void SetFilterRecordCounts(bool on);
  const std::string& LockFileName() const { return lock_file_name_; }
  void SetLockFileName(std::string_view name);

  uint32_t MaxTableDataBufferSize() const { return engine_->MaxTableDataBufferSize(); }
  void SetMaxTableDataBufferSize(int32_t value);
  uint32_t MaxTableDataBufferCount() const { return engine_->MaxTableDataBufferCount(); }
  void SetMaxTableDataBufferCount(int32_t value);
  uint32_t MaxTableIndexBufferSize() const { return engine_->MaxTableIndexBufferSize(); }
  void SetMaxTableIndexBufferSize(int32_t value);
  uint32_t MaxTableIndexBufferCount() const { return engine_->MaxTableIndexBufferCount(); }
  void SetMaxTableIndexBufferCount(int32_t value);
  uint32_t MaxTableBlobBufferSize() const { return engine_->MaxTableBlobBufferSize(); }
  void SetMaxTableBlobBufferSize(int32_t value);
  uint32_t MaxTableBlobBufferCount() const { return engine_->MaxTableBlobBufferCount(); }
  void SetMaxTableBlobBufferCount(int32_t value);

  const std::string& TableDataExtension() const { return engine_->TableDataExtension(); }
  void SetTableDataExtension(std::string_view value);
  const std::string& TableIndexExtension() const { return engine_->TableIndexExtension(); }
  void SetTableIndexExtension(std::string_view value);
  const std::string& TableBlobExtension() const { return engine_->TableBlobExtension(); }
  void SetTableBlobExtension(std::string_view value);
  const std::string& TableDataBackupExtension() const { return engine_->TableDataBackupExtension(); }
  void SetTableDataBackupExtension(std::string_view value);
  const std::string& TableIndexBackupExtension() const { return engine_->TableIndexBackupExtension(); }
  void SetTableIndexBackupExtension(std::string_view value);
  const std::string& TableBlobBackupExtension() const { return engine_->TableBlobBackupExtension(); }
  void SetTableBlobBackupExtension(std::string_view value);
  const std::string& TableDataUpgradeExtension() const { return engine_->TableDataUpgradeExtension(); }
  void SetTableDataUpgradeExtension(std::string_view value);
  const std::string& TableIndexUpgradeExtension() const { return engine_->TableIndexUpgradeExtension(); }
  void SetTableIndexUpgradeExtension(std::string_view value);
  const std::string& TableBlobUpgradeExtension() const { return engine_->TableBlobUpgradeExtension(); }
  void SetTableBlobUpgradeExtension(std::string_view value);
  const std::string& TableDataTempExtension() const { return engine_->TableDataTempExtension(); }
  void SetTableDataTempExtension(std::string_view value);
  const std::string& TableIndexTempExtension() const { return engine_->TableIndexTempExtension(); }
  void SetTableIndexTempExtension(std::string_view value);
  const std::string& TableBlobTempExtension() const { return engine_->TableBlobTempExtension(); }
  void SetTableBlobTempExtension(std::string_view value);

  bool CreateTempTablesInDatabase() const { return engine_->CreateTempTablesInDatabase(); }
  void SetCreateTempTablesInDatabase(bool on);
  uint8_t TableFilterIndexThreshhold() const { return engine_->TableFilterIndexThreshhold(); }
  void SetTableFilterIndexThreshhold(uint8_t value);
  uint16_t TableReadLockWaitTime() const { return engine_->TableReadLockWaitTime(); }
  void SetTableReadLockWaitTime(uint16_t value);
  uint16_t TableWriteLockWaitTime() const { return engine_->TableWriteLockWaitTime(); }
  void SetTableWriteLockWaitTime(uint16_t value);
  uint16_t TableTransLockWaitTime() const { return engine_->TableTransLockWaitTime(); }
  void SetTableTransLockWaitTime(uint16_t value);
  uint16_t TableReadLockRetryCount() const { return engine_->TableReadLockRetryCount(); }
  void SetTableReadLockRetryCount(uint16_t value);
  uint16_t TableWriteLockRetryCount() const { return engine_->TableWriteLockRetryCount(); }
  void SetTableWriteLockRetryCount(uint16_t value);
  uint16_t TableTransLockRetryCount() const { return engine_->TableTransLockRetryCount(); }
  void SetTableTransLockRetryCount(uint16_t value);
  uint16_t TableMaxReadLockCount() const { return engine_->TableMaxReadLockCount(); }
  void SetTableMaxReadLockCount(uint16_t value);

  const std::string& ServerName() const { return server_.name; }
  void SetServerName(std::string_view value);
  const std::string& ServerDescription() const { return server_.description; }
  void SetServerDescription(std::string_view value);
  const std::string& ServerMainAddress() const { return server_.main_address; }
  void SetServerMainAddress(std::string_view value);
  int32_t ServerMainPort() const { return server_.main_port; }
  void SetServerMainPort(int32_t value);
  int32_t ServerMainThreadCacheSize() const { return static_cast<int32_t>(server_.main_thread_cache_size); }
  void SetServerMainThreadCacheSize(int32_t value);
  const std::string& ServerAdminAddress() const { return server_.admin_address; }
  void SetServerAdminAddress(std::string_view value);
  int32_t ServerAdminPort() const { return server_.admin_port; }
  void SetServerAdminPort(int32_t value);
  int32_t ServerAdminThreadCacheSize() const { return static_cast<int32_t>(server_.admin_thread_cache_size); }
  void SetServerAdminThreadCacheSize(int32_t value);
  bool ServerEncryptedOnly() const { return server_.encrypted_only; }
  void SetServerEncryptedOnly(bool on);
  const std::string& ServerEncryptionPassword() const { return server_.encryption_password; }
  void SetServerEncryptionPassword(std::string_view value);
  const std::string& ServerConfigFileName() const { return server_.config_file_name; }
  void SetServerConfigFileName(std::string_view value);
  const std::string& ServerConfigPassword() const { return server_.config_password; }
  void SetServerConfigPassword(std::string_view value);

  // ----- Events (the cipher, compression and full-text hooks of the engine
  // core are installed only while their event is assigned) -----
  void SetOnCryptoInit(TCryptoInitEvent event);
  void SetOnEncryptBlock(TCryptoBlockEvent event);
  void SetOnDecryptBlock(TCryptoBlockEvent event);
  void SetOnCryptoReset(TCryptoResetEvent event);
  void SetOnCompress(TCompressEvent event);
  void SetOnDecompress(TDecompressEvent event);
  void SetOnTextIndexFilter(TTextIndexFilterEvent event);
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent event);
  void SetOnCustomFunction(TCustomFunctionEvent event);

  TTriggerEvent BeforeInsertTrigger, AfterInsertTrigger, BeforeUpdateTrigger, AfterUpdateTrigger,
      BeforeDeleteTrigger, AfterDeleteTrigger;
  TRecordErrorEvent OnInsertError, OnUpdateError, OnDeleteError;
  TNotifyEvent OnServerStart, OnServerStop, OnStartup, OnShutdown;
  TServerLogEventEvent OnServerLogEvent;
  TServerLogCountEvent OnServerLogCount;
  TServerLogRecordEvent OnServerLogRecord;
  TServerConnectEvent OnServerConnect;
  TServerReconnectEvent OnServerReconnect;
  TServerLoginEvent OnServerLogin;
  TServerLogoutEvent OnServerLogout;
  TServerDisconnectEvent OnServerDisconnect;
  TServerScheduledEventEvent OnServerScheduledEvent;
  TServerProcedureEvent OnServerProcedure;

  // ----- Custom functions -----
  // The functions declared to the engine when it starts. Changing them
  // requires the engine to be inactive; assignment copies the collection.
  TVORLEKFunctions& Functions() { return *functions_; }
  void SetFunctions(const TVORLEKFunctions& source);

  // ----- Session registry -----
  // The first session added is the default session.
  void AddSession(TVORLEKSession* session);
  void RemoveSession(TVORLEKSession* session);
  // Empty name: the default session; else by SessionName ignoring case;
  // "Session name '%s' is not valid" when none.
  TVORLEKSession& GetSession(std::string_view name);
  TVORLEKSession* FindSession(std::string_view name);
  TVORLEKSession* DefaultSession();
  size_t SessionCount();
  TVORLEKSession* Session(size_t index);
  // Held while a session or the engine starts or stops.
  std::recursive_mutex& ActivationLock() { return activation_lock_; }
  // The lowest free session number, taken; Release gives it back.
  int32_t TakeSessionNumber();
  void ReleaseSessionNumber(int32_t number);

 private:
  TVORLEKEngine();
  void Reset();
  void CheckInactive() const;
  void StopEngine();
  void InstallCoreHooks();
  // Trigger, error-event and procedure wrappers.
  TVORLEKSession& WrapperSession(TDataSession& session);
  TVORLEKDatabase& WrapperDatabase(TDataDirectory& directory);
  TVORLEKRecord& WrapperRecord(TDataCursor& cursor);
  void RelayTrigger(TTriggerKind kind, TTriggerCursor& cursor, void* record);
  void RelayErrorEvent(TErrorEventKind kind, const std::exception& error, void* record, TTriggerCursor& cursor,
                       TDataAction& action);
  void FreeWrappers();

  std::unique_ptr<TDataEngine> engine_;
  std::unique_ptr<TVORLEKFunctions> functions_;
  bool filter_record_counts_ = true;
  std::string lock_file_name_;
  TServerSettings server_;
  TCryptoInitEvent on_crypto_init_;
  TCryptoBlockEvent on_encrypt_block_;
  TCryptoBlockEvent on_decrypt_block_;
  TCryptoResetEvent on_crypto_reset_;
  TCompressEvent on_compress_;
  TDecompressEvent on_decompress_;
  TTextIndexFilterEvent on_text_index_filter_;
  TTextIndexTokenFilterEvent on_text_index_token_filter_;
  TCustomFunctionEvent on_custom_function_;

  std::recursive_mutex sessions_lock_;
  std::vector<TVORLEKSession*> sessions_;
  // Starting and stopping, of the engine and of sessions, is one at a time:
  // two threads may open their first session at once.
  std::recursive_mutex activation_lock_;
  std::mutex numbers_lock_;
  std::vector<bool> session_numbers_;

  // Wrappers of the trigger relay, made once per engine session, directory
  // and cursor; the trigger runs on the thread of the engine operation.
  std::recursive_mutex wrappers_lock_;
  std::map<TDataSession*, std::unique_ptr<TVORLEKSession>> wrapper_sessions_;
  std::map<TDataDirectory*, std::unique_ptr<TVORLEKDatabase>> wrapper_databases_;
  std::map<TDataCursor*, std::unique_ptr<TVORLEKRecord>> wrapper_records_;
};

// ----- The process's engine and default session -----
// The global engine component, made with the session "Default" on first use.
TVORLEKEngine& VorlekEngine();
// Stops the global engine (sessions, server, keep-alive threads) and frees
// the default session and the engine. Runs at exit before static objects
// are destroyed; a program may call it earlier. Safe to call twice.
void ShutdownComponents();

}  // namespace vorlek
