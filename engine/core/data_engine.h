#pragma once
// The engine object: the one TDataEngine of the process. It holds the settings
// the component layer pushes in, the sort locales, the application's hooks with
// their built-in fallbacks, the open-file lists, the sessions and, once
// started, the size limits and the bases of every byte-range lock region that
// all processes sharing a database must agree on.
//
// Settings are changed only while the engine is not active (the component
// layer enforces it); everything else may be called from any thread.
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/file_lists.h"
#include "engine/lib/blowfish.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/locale_string_list.h"
#include "engine/lib/md5.h"
#include "engine/lib/method_pointer.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TDataEngine;
class TDataSession;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

enum class TEngineType : uint8_t { Client = 0, Server = 1 };

// Table versions: the version byte of every table file header. Versions below
// the current one are older formats that only the upgrade reads.
inline constexpr uint8_t kCurrentTableVersion = 6;

inline constexpr std::string_view kDefaultEngineSignature = "GRCSVP_UQX";
inline constexpr std::string_view kDefaultLockFileName = "vorlek.lck";

// Size limits and lock-region bases by LargeFileSupport.
inline constexpr int64_t kMaxFileSizeSmall = 4'000'000'000;
inline constexpr int64_t kMaxFileSizeLarge = 128'000'000'000;
inline constexpr uint32_t kMaxRecordsSmall = 200'000'000;
inline constexpr uint32_t kMaxRecordsLarge = 1'000'000'000;
inline constexpr int64_t kLockBaseSmall = 4'294'967'295;              // 2^32 - 1
inline constexpr int64_t kLockBaseLarge = 9'223'372'036'854'775'807;  // 2^63 - 1

// Lock-region sizes (bytes of the lock file or of a data file).
inline constexpr int64_t kLockFileReaderAreaSize = 65535;
inline constexpr int64_t kTransactionAreaSize = 4096;  // one byte per table
inline constexpr int64_t kMaxLockedTables = 4096;
inline constexpr int64_t kTableReaderAreaSize = 65535;
inline constexpr int64_t kAllTableReaderAreasSize = kMaxLockedTables * kTableReaderAreaSize;
inline constexpr int64_t kSemaphoreCount = 1024;

// The custom-function table holds at most this many entries.
inline constexpr uint16_t kMaxCustomFunctions = 1023;

// A server log record as the application's log hooks receive it.
inline constexpr size_t kLogRecordSize = 416;
using TLogRecordImage = std::array<uint8_t, kLogRecordSize>;

// Full-text word splitting.
inline constexpr size_t kMaxTextIndexWordLength = 61;   // longer words are cut
inline constexpr uint32_t kMaxTextIndexWordCount = 65535;  // count-mode cap

// ---------------------------------------------------------------------------
// Small types of the engine's interfaces
// ---------------------------------------------------------------------------

using TSortTable = std::array<uint8_t, 256>;

// An opaque per-password cipher context. The built-in one is a keyed
// Blowfish-CBC context; an OnCryptoInit hook supplies a block of its own,
// which then only the block hooks understand.
class TCryptoContext {
 public:
  // The built-in cipher keyed with the bytes.
  TCryptoContext(const uint8_t* key, uint32_t key_length);
  // A context made by the application's OnCryptoInit hook.
  explicit TCryptoContext(std::vector<uint8_t> hook_block);

  TCryptoContext(const TCryptoContext&) = delete;
  TCryptoContext& operator=(const TCryptoContext&) = delete;

  bool IsBuiltIn() const { return blowfish_ != nullptr; }
  // The context size as the hooks report it (4184 for the built-in cipher).
  uint32_t Size() const;
  // What the block hooks receive as their context.
  void* Data();
  // The built-in cipher, or nullptr for a hook's block.
  TBlowfishContext* Blowfish() { return blowfish_.get(); }
  // A working copy with its own chain (a connection thread takes one each).
  std::unique_ptr<TCryptoContext> Clone() const;

 private:
  TCryptoContext() = default;
  std::unique_ptr<TBlowfishContext> blowfish_;
  std::vector<uint8_t> hook_block_;
};

// The declared type of a custom function's parameter.
struct TFunctionParamType {
  uint8_t data_type = 0;
  uint8_t subtype = 0;
};

// One entry of the custom-function table, filled by the component layer when
// the engine starts: the name, the declared result type and parameters (the
// expression parser and verifier read them), and whatever else the component
// layer keeps with it.
struct TFunctionDefinition {
  std::string name;
  std::any payload;
  uint8_t result_type = 0;
  uint8_t result_subtype = 0;
  std::vector<TFunctionParamType> params{};
};
using TFunctionTable = std::vector<std::unique_ptr<TFunctionDefinition>>;

// One call of a custom function as the expression evaluator makes it.
struct TCustomFunctionCall {
  std::string_view name;            // upper-cased
  uint16_t param_count = 0;
  uint16_t result_type = 0;         // the expected result data type
  const uint8_t* param_record = nullptr;
  const void* param_fields = nullptr;  // the parameters' field descriptors (the evaluator's list)
};

// What the engine needs of the cursor a trigger, error event or server
// procedure runs on: the flag that tells the cursor it is inside a trigger.
// The cursor implements it.
class TTriggerCursor {
 public:
  virtual bool InTrigger() const = 0;
  virtual void SetInTrigger(bool in_trigger) = 0;

 protected:
  ~TTriggerCursor() = default;
};

// Trigger kinds and error-event kinds passed to the hooks.
enum class TTriggerKind : uint8_t {
  BeforeInsert = 0, AfterInsert = 1, BeforeUpdate = 2, AfterUpdate = 3, BeforeDelete = 4, AfterDelete = 5
};
enum class TErrorEventKind : uint8_t { Append = 0, Modify = 1, Delete = 3 };
// The error-event hook's answer.
enum class TDataAction : uint8_t { Fail = 0, Abort = 1, Retry = 2 };

// The settings a server engine's server is made with.
struct TServerSettings {
  std::string name;
  std::string description;
  std::string main_address;
  uint16_t main_port = 0;
  uint32_t main_thread_cache_size = 0;
  std::string admin_address;
  uint16_t admin_port = 0;
  uint32_t admin_thread_cache_size = 0;
  bool encrypted_only = false;
  std::string encryption_password;
  std::string config_file_name;
  std::string config_password;
};

// The database server a server engine owns. The remote subsystem implements it
// and installs a factory with TDataEngine::SetServerFactory; without one a
// server engine cannot start.
class TEngineServer {
 public:
  virtual ~TEngineServer() = default;
  virtual void StartAdminServer() = 0;
  virtual void StartMainServer() = 0;
};
using TServerFactory =
    std::function<std::unique_ptr<TEngineServer>(TDataEngine& engine, const TServerSettings& settings)>;

// The process-wide date, time and number formats are the record of
// engine/lib/conversions.h (CurrentFormatSettings / SetFormatSettings); the
// engine's format-settings lock guards saving and restoring them as a whole.

// ---------------------------------------------------------------------------
// Hooks: method pointers {code, data}; the data half is the application's.
// ---------------------------------------------------------------------------

// Fills context with the cipher context for the key.
using TCryptoInitHook = TMethod<void(const uint8_t* key, uint32_t key_length, std::vector<uint8_t>& context)>;
// Enciphers or deciphers one 8-byte block in place.
using TCryptoBlockHook = TMethod<void(void* context, uint8_t* block)>;
using TCryptoResetHook = TMethod<void(void* context)>;
using TCompressHook =
    TMethod<void(const uint8_t* input, uint32_t length, uint8_t level, std::vector<uint8_t>& output)>;
using TDecompressHook = TMethod<void(const uint8_t* input, uint32_t length, std::vector<uint8_t>& output)>;
using TTextIndexFilterHook = TMethod<void(std::string_view table_name, std::string_view field_name, std::string& text)>;
using TTextIndexTokenFilterHook = TMethod<void(std::string_view table_name, std::string_view field_name,
                                               std::string_view token, bool& include)>;
// result empty (nullopt) means NULL.
using TCustomFunctionHook = TMethod<void(const TCustomFunctionCall& call, std::optional<std::vector<uint8_t>>& result)>;
// Fills the table with at most maximum entries.
using TFunctionsHook = TMethod<void(TFunctionTable& table, uint16_t maximum)>;
using TTriggerHook = TMethod<void(TTriggerKind kind, TTriggerCursor& cursor, void* record)>;
using TErrorEventHook = TMethod<void(TErrorEventKind kind, const std::exception& error, void* record,
                                     TTriggerCursor& cursor, TDataAction& action)>;
using TServerNotifyHook = TMethod<void()>;
using TServerLogEventHook = TMethod<void(const TLogRecordImage& record)>;
using TServerLogCountHook = TMethod<void(int32_t& count)>;
using TServerLogRecordHook = TMethod<void(int32_t number, TLogRecordImage& record)>;
using TServerConnectHook = TMethod<void(bool is_encrypted, std::string_view address, void*& user_data)>;
using TServerReconnectHook = TMethod<void(bool is_encrypted, std::string_view address, void* user_data)>;
using TServerLoginHook = TMethod<void(std::string_view user_name, void* user_data)>;
using TServerLogoutHook = TMethod<void(void*& user_data)>;
using TServerDisconnectHook = TMethod<void(void* user_data, std::string_view last_address)>;
using TServerScheduledEventHook = TMethod<void(std::string_view event_name, bool& completed)>;
// procedure_data (parameters and out values) is the server layer's own shape.
using TServerProcedureHook =
    TMethod<void(TTriggerCursor& cursor, std::string_view procedure_name, void* procedure_data)>;

// ---------------------------------------------------------------------------
// Locales
// ---------------------------------------------------------------------------

// One sort locale of the engine's list.
class TDataLocale {
 public:
  TDataLocale(TDataEngine& owner, uint32_t locale_id, std::string name, std::string abbreviation);

  TDataEngine& Owner() const { return *owner_; }
  uint32_t LocaleID() const { return locale_id_; }
  const std::string& Name() const { return name_; }
  const std::string& Abbreviation() const { return abbreviation_; }

  // Positions 0-30 hold their own byte values; position 31 + k holds the k-th
  // of the characters 31..255 in the locale's character order. Built on first
  // use, once.
  const TSortTable& GetSortTable();
  void GetSortTable(TSortTable& table) { table = GetSortTable(); }

 private:
  TDataEngine* owner_;
  uint32_t locale_id_;
  std::string name_;
  std::string abbreviation_;
  TSortTable sort_table_{};
  std::once_flag built_;
};

// ---------------------------------------------------------------------------
// The engine object
// ---------------------------------------------------------------------------

class TDataEngine {
 public:
  TDataEngine();
  ~TDataEngine();

  TDataEngine(const TDataEngine&) = delete;
  TDataEngine& operator=(const TDataEngine&) = delete;

  // ----- Errors: forwarded to the process's error reporter -----
  [[noreturn]] void RaiseError(TErrorCode code, const TErrorNames& names = {});
  TErrorCode SaveOSError();
  std::string BuildErrorMessage(TErrorCode code);

  // ----- Lifecycle -----
  // Fixes the limits and lock bases from LargeFileSupport, asks the
  // function-registration hook for the custom functions and, for a server
  // engine without a server yet, makes the server.
  void Start(std::string_view lock_file_name, const TServerSettings& server_settings = {});
  // Frees the functions, the server and every open disk and memory file (the
  // in-memory database is lost).
  void Stop();
  bool Active() const { return active_; }
  bool IsWindows95() const { return is_windows95_; }

  // ----- Settings -----
  TEngineType EngineType() const { return engine_type_; }
  void SetEngineType(TEngineType type) { engine_type_ = type; }
  bool IsServerEngine() const { return engine_type_ == TEngineType::Server; }
  bool LargeFileSupport() const { return large_file_support_; }
  void SetLargeFileSupport(bool on) { large_file_support_ = on; }
  const std::string& LockFileName() const { return lock_file_name_; }
  void SetLockFileName(std::string_view name);
  const std::string& EngineSignature() const { return engine_signature_; }
  // Stores the signature and its MD5 digest.
  void SetSignature(std::string_view signature);
  const std::array<uint8_t, 16>& SignatureDigest() const { return signature_digest_; }

  const std::string& TableDataExtension() const { return table_data_extension_; }
  const std::string& TableIndexExtension() const { return table_index_extension_; }
  const std::string& TableBlobExtension() const { return table_blob_extension_; }
  const std::string& TableDataBackupExtension() const { return table_data_backup_extension_; }
  const std::string& TableIndexBackupExtension() const { return table_index_backup_extension_; }
  const std::string& TableBlobBackupExtension() const { return table_blob_backup_extension_; }
  const std::string& TableDataUpgradeExtension() const { return table_data_upgrade_extension_; }
  const std::string& TableIndexUpgradeExtension() const { return table_index_upgrade_extension_; }
  const std::string& TableBlobUpgradeExtension() const { return table_blob_upgrade_extension_; }
  const std::string& TableDataTempExtension() const { return table_data_temp_extension_; }
  const std::string& TableIndexTempExtension() const { return table_index_temp_extension_; }
  const std::string& TableBlobTempExtension() const { return table_blob_temp_extension_; }
  void SetTableDataExtension(std::string_view value);
  void SetTableIndexExtension(std::string_view value);
  void SetTableBlobExtension(std::string_view value);
  void SetTableDataBackupExtension(std::string_view value);
  void SetTableIndexBackupExtension(std::string_view value);
  void SetTableBlobBackupExtension(std::string_view value);
  void SetTableDataUpgradeExtension(std::string_view value);
  void SetTableIndexUpgradeExtension(std::string_view value);
  void SetTableBlobUpgradeExtension(std::string_view value);
  void SetTableDataTempExtension(std::string_view value);
  void SetTableIndexTempExtension(std::string_view value);
  void SetTableBlobTempExtension(std::string_view value);

  bool CreateTempTablesInDatabase() const { return create_temp_tables_in_database_; }
  void SetCreateTempTablesInDatabase(bool on) { create_temp_tables_in_database_ = on; }

  uint32_t MaxTableDataBufferSize() const { return max_table_data_buffer_size_; }
  uint32_t MaxTableDataBufferCount() const { return max_table_data_buffer_count_; }
  uint32_t MaxTableIndexBufferSize() const { return max_table_index_buffer_size_; }
  uint32_t MaxTableIndexBufferCount() const { return max_table_index_buffer_count_; }
  uint32_t MaxTableBlobBufferSize() const { return max_table_blob_buffer_size_; }
  uint32_t MaxTableBlobBufferCount() const { return max_table_blob_buffer_count_; }
  void SetMaxTableDataBufferSize(uint32_t value) { max_table_data_buffer_size_ = value; }
  void SetMaxTableDataBufferCount(uint32_t value) { max_table_data_buffer_count_ = value; }
  void SetMaxTableIndexBufferSize(uint32_t value) { max_table_index_buffer_size_ = value; }
  void SetMaxTableIndexBufferCount(uint32_t value) { max_table_index_buffer_count_ = value; }
  void SetMaxTableBlobBufferSize(uint32_t value) { max_table_blob_buffer_size_ = value; }
  void SetMaxTableBlobBufferCount(uint32_t value) { max_table_blob_buffer_count_ = value; }
  // Bytes of dirty units a table's transaction holds in memory as packed
  // disk images, its data and index file together (either may use up to
  // twice its own share where the other leaves room), beside a quarter of
  // them per file as cached buffers; past them the images go to a spill
  // file in the session's private directory.
  uint32_t MaxTransactionBufferSize() const { return max_transaction_buffer_size_; }
  void SetMaxTransactionBufferSize(uint32_t value) { max_transaction_buffer_size_ = value; }

  // A percentage 0..100; larger values are ignored.
  uint8_t TableFilterIndexThreshhold() const { return table_filter_index_threshhold_; }
  void SetTableFilterIndexThreshhold(uint8_t value);

  // Milliseconds and tries of the lock-file regions.
  uint16_t TableReadLockWaitTime() const { return table_read_lock_wait_time_; }
  uint16_t TableReadLockRetryCount() const { return table_read_lock_retry_count_; }
  uint16_t TableWriteLockWaitTime() const { return table_write_lock_wait_time_; }
  uint16_t TableWriteLockRetryCount() const { return table_write_lock_retry_count_; }
  uint16_t TableTransLockWaitTime() const { return table_trans_lock_wait_time_; }
  uint16_t TableTransLockRetryCount() const { return table_trans_lock_retry_count_; }
  // The record scan divides by it, so it is never 0 (0 is ignored).
  uint16_t TableMaxReadLockCount() const { return table_max_read_lock_count_; }
  void SetTableReadLockWaitTime(uint16_t value) { table_read_lock_wait_time_ = value; }
  void SetTableReadLockRetryCount(uint16_t value) { table_read_lock_retry_count_ = value; }
  void SetTableWriteLockWaitTime(uint16_t value) { table_write_lock_wait_time_ = value; }
  void SetTableWriteLockRetryCount(uint16_t value) { table_write_lock_retry_count_ = value; }
  void SetTableTransLockWaitTime(uint16_t value) { table_trans_lock_wait_time_ = value; }
  void SetTableTransLockRetryCount(uint16_t value) { table_trans_lock_retry_count_ = value; }
  void SetTableMaxReadLockCount(uint16_t value);

  // ----- Limits and lock-region bases -----
  // Fixed by Start from LargeFileSupport; before the first Start they hold the
  // values of LargeFileSupport off.
  int64_t MaxFileSize() const { return max_file_size_; }
  uint32_t MaxRecords() const { return max_records_; }
  // B: the last lockable byte of a lock file.
  int64_t LockFileBase() const { return lock_file_base_; }
  // D (T): the last lockable byte of a data file.
  int64_t DataFileBase() const { return data_file_base_; }
  // Lock file: reader slots of the lock-file read lock, B - 65535, 65535 bytes.
  int64_t LockFileReaderAreaStart() const { return lock_file_base_ - kLockFileReaderAreaSize; }
  // Lock file: one transaction byte per table, B - 65535 - 4096, 4096 bytes.
  int64_t TransactionAreaStart() const { return LockFileReaderAreaStart() - kTransactionAreaSize; }
  // Lock file: the transaction byte of table lock_id (1..4096).
  int64_t TransactionByteOffset(int32_t lock_id) const { return LockFileReaderAreaStart() - lock_id; }
  // Lock file: the 65535-byte reader area of table lock_id; they tile downward
  // from the transaction area.
  int64_t TableReaderAreaStart(int32_t lock_id) const {
    return TransactionAreaStart() - int64_t{lock_id} * kTableReaderAreaSize;
  }
  // Lock file: all 4096 table reader areas in one range.
  int64_t AllTableReaderAreasStart() const { return TransactionAreaStart() - kAllTableReaderAreasSize; }
  // Data file: one byte per record below D, MaxRecords bytes from D - MaxRecords
  // (the whole-table lock covers them all).
  int64_t RecordLockAreaStart() const { return data_file_base_ - int64_t{max_records_}; }
  int64_t RecordLockAreaSize() const { return max_records_; }
  // Data file: semaphore s (1..1024) is the byte SemaphoreBase() - s.
  int64_t SemaphoreBase() const { return data_file_base_ - int64_t{max_records_}; }

  // ----- Table versions -----
  static bool IsKnownTableVersion(uint8_t version);
  // "1.00" ... "4.00" for 0..6, empty otherwise.
  static std::string GetTableVersionText(uint8_t version);

  // ----- Locales -----
  // Rebuilds the list: "ANSI Standard" (id 0, "ANSI") first, then the
  // supported locales sorted by name.
  void BuildLocaleList();
  size_t LocaleCount() const { return locales_.size(); }
  TDataLocale& Locale(size_t index) { return *locales_[index]; }
  TDataLocale* FindLocale(uint32_t locale_id);
  bool IsValidLocaleID(uint32_t locale_id) const;
  bool LocaleNameExists(std::string_view name) const;
  // 0 when no locale has the name (case-insensitive).
  uint32_t GetLocaleID(std::string_view name) const;
  // The table of the locale, or of "ANSI Standard" when there is no such locale.
  void GetSortTable(uint32_t locale_id, TSortTable& table);

  // ----- Format settings -----
  void LockFormatSettings();
  void UnlockFormatSettings();
  // Copy the process-wide formats into / out of a record (under the lock).
  void SaveFormatSettings(TFormatSettings& settings);
  void RestoreFormatSettings(const TFormatSettings& settings);
  // The formats of a locale without user overrides; id 0 gives the engine's
  // standard formats (ISO dates).
  void GetStandardFormatSettings(uint32_t locale_id, TFormatSettings& settings);

  // ----- Encryption -----
  // OnCryptoInit when set, else a Blowfish-CBC context keyed with the bytes.
  std::unique_ptr<TCryptoContext> CryptoInit(const uint8_t* key, uint32_t key_length);
  // Whole 8-byte blocks in order (the block hook or Blowfish-CBC); the last
  // length mod 8 bytes stay plain; then the chain is reset, so every buffer
  // starts a fresh chain and equal buffers encrypt equally.
  void EncryptBuffer(TCryptoContext& context, uint8_t* buffer, uint32_t length);
  void DecryptBuffer(TCryptoContext& context, uint8_t* buffer, uint32_t length);
  void SetOnCryptoInit(TCryptoInitHook hook) { on_crypto_init_ = hook; }
  void SetOnEncryptBlock(TCryptoBlockHook hook) { on_encrypt_block_ = hook; }
  void SetOnDecryptBlock(TCryptoBlockHook hook) { on_decrypt_block_ = hook; }
  void SetOnCryptoReset(TCryptoResetHook hook) { on_crypto_reset_ = hook; }

  // ----- Compression -----
  // OnCompress when set, else zlib at the level (1-9). Any failure: 15001.
  std::vector<uint8_t> CompressBuffer(const uint8_t* input, uint32_t length, int level);
  // OnDecompress when set, else zlib. Any failure: 15002; so is a result
  // longer than max_size (readers of outside data set one).
  std::vector<uint8_t> UncompressBuffer(const uint8_t* input, uint32_t length, size_t max_size = SIZE_MAX);
  void SetOnCompress(TCompressHook hook) { on_compress_ = hook; }
  void SetOnDecompress(TDecompressHook hook) { on_decompress_ = hook; }

  // ----- Full-text word splitting (text_index_words.cpp) -----
  // Appends the 22 default stop words to the list and fills both sets.
  void GetDefaultTextIndexParams(TLocaleStringList& stop_words, TCharSet& space_chars,
                                 TCharSet& include_chars);
  // Clears words and fills it. Indexing (count_mode false): one entry per word
  // occurrence in text order, object = 0-based position of its first byte.
  // Counting: one entry per distinct word (the list's Find decides), object =
  // occurrences, at most 65535. wildcard_mode keeps "*" inside words.
  void BuildTextIndexWords(std::string_view table_name, std::string_view field_name, std::string_view text,
                           TLocaleStringList& words, const TCharSet& space_chars,
                           const TCharSet& include_chars, bool count_mode, bool wildcard_mode);
  // The words indexing mode lists, in text order, without a list: each
  // appended to words and the offset of its end in words to ends (both
  // cleared first), so that a text costs no allocation once they have grown.
  void SplitTextIndexWords(std::string_view table_name, std::string_view field_name, std::string_view text,
                           const TCharSet& space_chars, const TCharSet& include_chars, bool wildcard_mode,
                           std::string& words, std::vector<uint32_t>& ends);
  // The text as OnTextIndexFilter changes it (kept in storage, which the
  // returned view then points into), or text itself when no hook is set.
  std::string_view DoTextIndexFilter(std::string_view table_name, std::string_view field_name,
                                     std::string_view text, std::string& storage);
  // True when the word is to be indexed: no hook, the hook says so, or the hook
  // raised (its exceptions are swallowed).
  bool DoTextIndexTokenFilter(std::string_view table_name, std::string_view field_name, std::string_view word);
  void SetOnTextIndexFilter(TTextIndexFilterHook hook) { on_text_index_filter_ = hook; }
  void SetOnTextIndexTokenFilter(TTextIndexTokenFilterHook hook) { on_text_index_token_filter_ = hook; }

  // ----- Custom functions -----
  void SetOnCustomFunction(TCustomFunctionHook hook) { on_custom_function_ = hook; }
  // Clears result (NULL), then lets the hook fill it when one is set.
  void DoCustomFunction(const TCustomFunctionCall& call, std::optional<std::vector<uint8_t>>& result);
  // The registration hook Start asks for the function table.
  void SetFunctionsHook(TFunctionsHook hook) { functions_hook_ = hook; }
  // The entry whose name equals name case-insensitively, or nullptr.
  const TFunctionDefinition* FindFunction(std::string_view name) const;
  size_t FunctionCount() const { return functions_.size(); }
  void FreeFunctions() { functions_.clear(); }

  // ----- Triggers and error events -----
  // While the hook runs the cursor is flagged as inside a trigger; afterwards
  // (also when the hook raises) the flag goes back to clear unless it was
  // already set (a trigger inside a trigger keeps it).
  void SetTriggerHook(TTriggerHook hook) { trigger_hook_ = hook; }
  bool HasTriggerOrErrorHook() const { return static_cast<bool>(trigger_hook_) || static_cast<bool>(error_event_hook_); }
  void DoTrigger(TTriggerKind kind, TTriggerCursor& cursor, void* record);
  void SetErrorEventHook(TErrorEventHook hook) { error_event_hook_ = hook; }
  // action stays as given when no hook is set.
  void DoErrorEvent(TErrorEventKind kind, const std::exception& error, void* record, TTriggerCursor& cursor,
                    TDataAction& action);

  // ----- Server hooks: called only when the engine is a server engine -----
  void SetServerStartHook(TServerNotifyHook hook) { on_server_start_ = hook; }
  void SetServerStopHook(TServerNotifyHook hook) { on_server_stop_ = hook; }
  void SetServerLogEventHook(TServerLogEventHook hook) { on_server_log_event_ = hook; }
  void SetServerLogCountHook(TServerLogCountHook hook) { on_server_log_count_ = hook; }
  void SetServerLogRecordHook(TServerLogRecordHook hook) { on_server_log_record_ = hook; }
  void SetServerConnectHook(TServerConnectHook hook) { on_server_connect_ = hook; }
  void SetServerReconnectHook(TServerReconnectHook hook) { on_server_reconnect_ = hook; }
  void SetServerLoginHook(TServerLoginHook hook) { on_server_login_ = hook; }
  void SetServerLogoutHook(TServerLogoutHook hook) { on_server_logout_ = hook; }
  void SetServerDisconnectHook(TServerDisconnectHook hook) { on_server_disconnect_ = hook; }
  void SetServerScheduledEventHook(TServerScheduledEventHook hook) { on_server_scheduled_event_ = hook; }
  void SetServerProcedureHook(TServerProcedureHook hook) { on_server_procedure_ = hook; }
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TLogRecordImage& record);
  int32_t DoServerLogCount();  // 0 when no hook answers
  void DoServerLogRecord(int32_t number, TLogRecordImage& record);  // cleared first
  void DoServerConnect(bool is_encrypted, std::string_view address, void*& user_data);
  void DoServerReconnect(bool is_encrypted, std::string_view address, void* user_data);
  void DoServerLogin(std::string_view user_name, void* user_data);
  void DoServerLogout(void*& user_data);
  void DoServerDisconnect(void* user_data, std::string_view last_address);
  void DoServerScheduledEvent(std::string_view event_name, bool& completed);
  // The cursor is flagged as inside a trigger around the call.
  void DoServerProcedure(TTriggerCursor& cursor, std::string_view procedure_name, void* procedure_data);
  // Start the listeners of the server (server engine with a server only).
  void StartAdminServer();
  void StartMainServer();
  // Where the remote subsystem plugs its server in.
  void SetServerFactory(TServerFactory factory) { server_factory_ = std::move(factory); }
  TEngineServer* Server() { return server_.get(); }

  // ----- Sessions: the engine owns them -----
  TDataSession& CreateSession();
  // Frees the session when it is one of this engine's; otherwise nothing.
  void FreeSession(TDataSession* session);
  void FreeSessions();
  size_t SessionCount();

  // ----- Files -----
  TFileLists& Files() { return *files_; }
  // directory + "/" + the first five digits of |thread id| + counter + suffix,
  // for the first counter 0, 1, 2 ... whose name does not exist (on disk, or
  // among the memory files when in_memory).
  std::string GetTempFileName(std::string_view directory, std::string_view suffix, bool in_memory);

 private:
  void SetLimits();

  bool active_ = false;
  TEngineType engine_type_ = TEngineType::Client;
  bool is_windows95_ = false;
  std::recursive_mutex format_settings_lock_;
  std::unique_ptr<TEngineServer> server_;
  TServerFactory server_factory_;
  std::vector<std::unique_ptr<TDataLocale>> locales_;
  bool large_file_support_ = false;
  int64_t max_file_size_ = 0;
  uint32_t max_records_ = 0;
  std::string lock_file_name_{kDefaultLockFileName};
  int64_t lock_file_base_ = 0;
  int64_t data_file_base_ = 0;
  std::unique_ptr<TFileLists> files_;
  std::string engine_signature_;
  std::array<uint8_t, 16> signature_digest_{};
  std::string table_data_extension_{".dat"};
  std::string table_index_extension_{".idx"};
  std::string table_blob_extension_{".blb"};
  std::string table_data_backup_extension_{".dbk"};
  std::string table_index_backup_extension_{".ibk"};
  std::string table_blob_backup_extension_{".bbk"};
  std::string table_data_upgrade_extension_{".dup"};
  std::string table_index_upgrade_extension_{".iup"};
  std::string table_blob_upgrade_extension_{".bup"};
  std::string table_data_temp_extension_{".dat"};
  std::string table_index_temp_extension_{".idx"};
  std::string table_blob_temp_extension_{".blb"};
  bool create_temp_tables_in_database_ = false;
  uint32_t max_table_data_buffer_size_ = 32768;
  uint32_t max_table_data_buffer_count_ = 8192;
  uint32_t max_table_index_buffer_size_ = 65536;
  uint32_t max_table_index_buffer_count_ = 8192;
  uint32_t max_table_blob_buffer_size_ = 32768;
  uint32_t max_table_blob_buffer_count_ = 8192;
  uint32_t max_transaction_buffer_size_ = uint32_t{32} << 20;
  uint8_t table_filter_index_threshhold_ = 1;
  uint16_t table_read_lock_wait_time_ = 3;
  uint16_t table_read_lock_retry_count_ = 32768;
  uint16_t table_write_lock_wait_time_ = 3;
  uint16_t table_write_lock_retry_count_ = 32768;
  uint16_t table_trans_lock_wait_time_ = 3;
  uint16_t table_trans_lock_retry_count_ = 32768;
  uint16_t table_max_read_lock_count_ = 100;
  TFunctionTable functions_;
  TCryptoInitHook on_crypto_init_;
  TCryptoBlockHook on_encrypt_block_;
  TCryptoBlockHook on_decrypt_block_;
  TCryptoResetHook on_crypto_reset_;
  TCompressHook on_compress_;
  TDecompressHook on_decompress_;
  TTextIndexFilterHook on_text_index_filter_;
  TTextIndexTokenFilterHook on_text_index_token_filter_;
  TCustomFunctionHook on_custom_function_;
  TFunctionsHook functions_hook_;
  TTriggerHook trigger_hook_;
  TErrorEventHook error_event_hook_;
  TServerNotifyHook on_server_start_;
  TServerNotifyHook on_server_stop_;
  TServerLogEventHook on_server_log_event_;
  TServerLogCountHook on_server_log_count_;
  TServerLogRecordHook on_server_log_record_;
  TServerConnectHook on_server_connect_;
  TServerReconnectHook on_server_reconnect_;
  TServerLoginHook on_server_login_;
  TServerLogoutHook on_server_logout_;
  TServerDisconnectHook on_server_disconnect_;
  TServerScheduledEventHook on_server_scheduled_event_;
  TServerProcedureHook on_server_procedure_;
  std::recursive_mutex session_list_lock_;
  std::vector<std::unique_ptr<TDataSession>> sessions_;
};

// The process's engine: the one the component layer installed with
// SetGlobalEngine, else a default engine made on first use that lives as long
// as the process.
TDataEngine& Engine();
// The component layer installs the engine it owns; nullptr goes back to the
// default engine. The caller keeps the engine alive while it is installed.
void SetGlobalEngine(TDataEngine* engine);

}  // namespace vorlek
