/*
 * Keeps one engine component per process behind counted acquisitions and wraps the engine object
 * it builds. Property setters forward to that engine or store server and lock-file settings, and
 * each raises while the engine runs. SetActive starts the engine with those settings and then its
 * admin and main servers; stopping first deactivates every registered session, newest first.
 * Sessions register in a list under its own lock, whose first entry serves as the default, and
 * take the lowest free session number. VorlekEngine lazily makes the global engine and a session
 * named "Default", and registers ShutdownComponents to undo both at exit and give back the global
 * acquisition.
 */
#include "engine/components/engine_component.h"

#include <algorithm>
#include <cstdlib>

#include "engine/components/component_errors.h"
#include "engine/components/database_component.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/functions.h"
#include "engine/components/record_data_set.h"
#include "engine/components/session_component.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The instance and its count of outstanding acquisitions; one of them may
// be the global engine's (VorlekEngine), which only ShutdownComponents
// gives back.
std::mutex instance_lock;
// Shared by every acquisition: made by the first Acquire and deleted by the Release that brings
// the count to zero.
TVORLEKEngine* instance = nullptr;
int32_t instance_count = 0;
// Set while one of the counted acquisitions is the global engine's, so Release refuses to take the
// count below that one.
bool global_acquisition = false;

// An acquisition beyond the global one and one of the program's.
constexpr int32_t kMaxEngineAcquisitions = 2;

// A period is added only when missing, so "dat" and ".dat" both give ".dat".
std::string WithLeadingPeriod(std::string_view value) {
  if (!value.empty() && value.front() == '.') return std::string(value);
  return "." + std::string(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// The counted instance
// ---------------------------------------------------------------------------

TVORLEKEngine& TVORLEKEngine::Acquire() {
  std::lock_guard guard(instance_lock);
  if (instance == nullptr) {
    // The first acquisition builds the engine under the lock, so concurrent callers share one
    // instance.
    instance = new TVORLEKEngine();
    instance_count = 1;
    return *instance;
  }
  // With the limit at 2, a third Acquire while the engine lives raises; the global engine plus one
  // program acquisition fills both.
  if (instance_count >= kMaxEngineAcquisitions) RaiseComponentError(SEngineAlreadyExists);
  ++instance_count;
  return *instance;
}

void TVORLEKEngine::Release() {
  TVORLEKEngine* last = nullptr;
  {
    std::lock_guard guard(instance_lock);
    // A release without its acquisition would free the engine that the
    // global one (and every component on it) still uses.
    if (instance == nullptr || instance_count <= (global_acquisition ? 1 : 0))
      RaiseComponentError(kEngineNotAcquiredText);
    // With a global acquisition the count goes 2 to 1 here, and a further Release finds 1 <= 1 and
    // raises. The last release detaches the instance under the lock but deletes it outside, since
    // the destructor takes the engine's own locks and calls into sessions.
    if (--instance_count == 0) {
      last = instance;
      instance = nullptr;
    }
  }
  delete last;
}

// Returns nullptr when nothing is acquired; the pointer is not counted, so a later Release may
// delete what it points to.
TVORLEKEngine* TVORLEKEngine::Instance() {
  std::lock_guard guard(instance_lock);
  return instance;
}

TVORLEKEngine::TVORLEKEngine()
    : TComponent(nullptr),
      engine_(std::make_unique<TDataEngine>()),
      functions_(std::make_unique<TVORLEKFunctions>(*engine_)) {
  // The engine is registered as the global one before Reset and the hooks run, and is unregistered
  // last in the destructor.
  SetGlobalEngine(engine_.get());
  Reset();
  InstallCoreHooks();
}

TVORLEKEngine::~TVORLEKEngine() {
  // Stopping deactivates every registered session before wrappers are freed and the remaining
  // sessions are detached.
  StopEngine();
  FreeWrappers();
  // The sessions still registered belong to the program (the default
  // session went before the engine): they are stopped already and only
  // forget the engine; the program frees them when it likes.
  std::vector<TVORLEKSession*> sessions;
  {
    std::lock_guard guard(sessions_lock_);
    // The list is swapped out under the lock, so EngineGone runs without holding it, and a session
    // that removes itself finds nothing to erase.
    sessions.swap(sessions_);
  }
  for (TVORLEKSession* session : sessions) session->EngineGone();
  DestroyComponents();
  SetGlobalEngine(nullptr);
}

// The constructor calls this before any setter. The buffer values go straight to the engine,
// bypassing the floors the setters apply, and each default already meets its floor: e.g. 32768
// against 8192 for the data buffer size.
void TVORLEKEngine::Reset() {
  engine_->SetEngineType(TEngineType::Client);
  engine_->SetSignature(kDefaultEngineSignature);
  engine_->SetLargeFileSupport(false);
  filter_record_counts_ = true;
  lock_file_name_ = std::string(kDefaultLockFileName);
  engine_->SetMaxTableDataBufferSize(32768);
  engine_->SetMaxTableDataBufferCount(8192);
  engine_->SetMaxTableIndexBufferSize(65536);
  engine_->SetMaxTableIndexBufferCount(8192);
  engine_->SetMaxTableBlobBufferSize(32768);
  engine_->SetMaxTableBlobBufferCount(8192);
  engine_->SetTableDataExtension(".dat");
  engine_->SetTableIndexExtension(".idx");
  engine_->SetTableBlobExtension(".blb");
  engine_->SetTableDataBackupExtension(".dbk");
  engine_->SetTableIndexBackupExtension(".ibk");
  engine_->SetTableBlobBackupExtension(".bbk");
  engine_->SetTableDataUpgradeExtension(".dup");
  engine_->SetTableIndexUpgradeExtension(".iup");
  engine_->SetTableBlobUpgradeExtension(".bup");
  engine_->SetTableDataTempExtension(".dat");
  engine_->SetTableIndexTempExtension(".idx");
  engine_->SetTableBlobTempExtension(".blb");
  engine_->SetCreateTempTablesInDatabase(false);
  engine_->SetTableFilterIndexThreshhold(1);
  engine_->SetTableReadLockWaitTime(3);
  engine_->SetTableWriteLockWaitTime(3);
  engine_->SetTableTransLockWaitTime(3);
  engine_->SetTableReadLockRetryCount(32768);
  engine_->SetTableWriteLockRetryCount(32768);
  engine_->SetTableTransLockRetryCount(32768);
  engine_->SetTableMaxReadLockCount(100);
  // Fields not assigned below, such as the main and admin addresses, keep the values
  // TServerSettings{} gives them.
  server_ = TServerSettings{};
  server_.name = "VORSVC";
  server_.description = "VORLEK Database Server";
  server_.main_port = 12005;
  server_.main_thread_cache_size = 10;
  server_.admin_port = 12006;
  server_.admin_thread_cache_size = 1;
  server_.encrypted_only = false;
  server_.encryption_password = std::string(kDefaultEnginePassword);
  server_.config_file_name = "vorsvc.scf";
  server_.config_password = std::string(kDefaultEnginePassword);
}

void TVORLEKEngine::CheckInactive() const {
  if (engine_->Active()) RaiseComponentError(SEngineActive);
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

void TVORLEKEngine::SetActive(bool active) {
  // Stopping from a handler the engine runs inside one of its calls waits
  // until the engine is out of it.
  if (!active && engine_->Active() && DeferWhileInEngine(this, [this] { SetActive(false); }, true)) return;
  // The lock makes start and stop exclusive; the state is checked again under it, so a second
  // identical call does nothing.
  std::lock_guard guard(activation_lock_);
  if (active == engine_->Active()) return;
  if (active) {
    // OnStartup runs while the engine is still inactive, so it can still change settings that
    // CheckInactive guards.
    if (OnStartup) OnStartup();
    // If Start throws, neither server is started; the admin server starts before the main one.
    engine_->Start(lock_file_name_, server_);
    engine_->StartAdminServer();
    engine_->StartMainServer();
  } else {
    StopEngine();
  }
}

void TVORLEKEngine::StopEngine() {
  std::lock_guard guard(activation_lock_);
  if (!engine_->Active()) return;
  std::vector<TVORLEKSession*> sessions;
  {
    std::lock_guard guard(sessions_lock_);
    // Sessions are copied under the list lock and stopped outside it, newest first, since a
    // stopping session may change the list.
    sessions = sessions_;
  }
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->SetActive(false);
  FreeWrappers();
  engine_->Stop();
  // OnShutdown runs only after a real stop; an engine that is already inactive returns above
  // without it.
  if (OnShutdown) OnShutdown();
}

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------

TEngineType TVORLEKEngine::EngineType() const { return engine_->EngineType(); }

void TVORLEKEngine::SetEngineType(TEngineType type) {
  CheckInactive();
  engine_->SetEngineType(type);
}

void TVORLEKEngine::SetEngineSignature(std::string_view signature) {
  CheckInactive();
  engine_->SetSignature(signature);
}

void TVORLEKEngine::SetLargeFileSupport(bool on) {
  CheckInactive();
  engine_->SetLargeFileSupport(on);
}

void TVORLEKEngine::SetFilterRecordCounts(bool on) {
  CheckInactive();
  filter_record_counts_ = on;
}

void TVORLEKEngine::SetLockFileName(std::string_view name) {
  CheckInactive();
  lock_file_name_ = std::string(name);
}

void TVORLEKEngine::SetMaxTableDataBufferSize(int32_t value) {
  CheckInactive();
  // Values below the floor are raised to it before the unsigned cast, so -1 and 4096 both store
  // 8192.
  engine_->SetMaxTableDataBufferSize(static_cast<uint32_t>(std::max(value, 8192)));
}
void TVORLEKEngine::SetMaxTableDataBufferCount(int32_t value) {
  CheckInactive();
  engine_->SetMaxTableDataBufferCount(static_cast<uint32_t>(std::max(value, 16)));
}
void TVORLEKEngine::SetMaxTableIndexBufferSize(int32_t value) {
  CheckInactive();
  engine_->SetMaxTableIndexBufferSize(static_cast<uint32_t>(std::max(value, 32768)));
}
void TVORLEKEngine::SetMaxTableIndexBufferCount(int32_t value) {
  CheckInactive();
  engine_->SetMaxTableIndexBufferCount(static_cast<uint32_t>(std::max(value, 8)));
}
void TVORLEKEngine::SetMaxTableBlobBufferSize(int32_t value) {
  CheckInactive();
  engine_->SetMaxTableBlobBufferSize(static_cast<uint32_t>(std::max(value, 8192)));
}
void TVORLEKEngine::SetMaxTableBlobBufferCount(int32_t value) {
  CheckInactive();
  engine_->SetMaxTableBlobBufferCount(static_cast<uint32_t>(std::max(value, 32)));
}

#define VORLEK_EXTENSION_SETTER(Name)                              \
  void TVORLEKEngine::Set##Name(std::string_view value) {          \
    CheckInactive();                                               \
    engine_->Set##Name(WithLeadingPeriod(value));                  \
  }
VORLEK_EXTENSION_SETTER(TableDataExtension)
VORLEK_EXTENSION_SETTER(TableIndexExtension)
VORLEK_EXTENSION_SETTER(TableBlobExtension)
VORLEK_EXTENSION_SETTER(TableDataBackupExtension)
VORLEK_EXTENSION_SETTER(TableIndexBackupExtension)
VORLEK_EXTENSION_SETTER(TableBlobBackupExtension)
VORLEK_EXTENSION_SETTER(TableDataUpgradeExtension)
VORLEK_EXTENSION_SETTER(TableIndexUpgradeExtension)
VORLEK_EXTENSION_SETTER(TableBlobUpgradeExtension)
VORLEK_EXTENSION_SETTER(TableDataTempExtension)
VORLEK_EXTENSION_SETTER(TableIndexTempExtension)
VORLEK_EXTENSION_SETTER(TableBlobTempExtension)
#undef VORLEK_EXTENSION_SETTER

void TVORLEKEngine::SetCreateTempTablesInDatabase(bool on) {
  CheckInactive();
  engine_->SetCreateTempTablesInDatabase(on);
}

void TVORLEKEngine::SetTableFilterIndexThreshhold(uint8_t value) {
  CheckInactive();
  engine_->SetTableFilterIndexThreshhold(value);  // above 100: ignored
}

void TVORLEKEngine::SetTableReadLockWaitTime(uint16_t value) {
  CheckInactive();
  engine_->SetTableReadLockWaitTime(value);
}
void TVORLEKEngine::SetTableWriteLockWaitTime(uint16_t value) {
  CheckInactive();
  engine_->SetTableWriteLockWaitTime(value);
}
void TVORLEKEngine::SetTableTransLockWaitTime(uint16_t value) {
  CheckInactive();
  engine_->SetTableTransLockWaitTime(value);
}
void TVORLEKEngine::SetTableReadLockRetryCount(uint16_t value) {
  CheckInactive();
  engine_->SetTableReadLockRetryCount(value);
}
void TVORLEKEngine::SetTableWriteLockRetryCount(uint16_t value) {
  CheckInactive();
  engine_->SetTableWriteLockRetryCount(value);
}
void TVORLEKEngine::SetTableTransLockRetryCount(uint16_t value) {
  CheckInactive();
  engine_->SetTableTransLockRetryCount(value);
}
void TVORLEKEngine::SetTableMaxReadLockCount(uint16_t value) {
  CheckInactive();
  engine_->SetTableMaxReadLockCount(value);  // 0: ignored
}

void TVORLEKEngine::SetServerName(std::string_view value) {
  CheckInactive();
  server_.name = std::string(value);
}
void TVORLEKEngine::SetServerDescription(std::string_view value) {
  CheckInactive();
  server_.description = std::string(value);
}
void TVORLEKEngine::SetServerMainAddress(std::string_view value) {
  CheckInactive();
  server_.main_address = std::string(value);
}
void TVORLEKEngine::SetServerMainPort(int32_t value) {
  CheckInactive();
  // The port is cut to 16 bits with no range check, so 70000 stores 4464.
  server_.main_port = static_cast<uint16_t>(value);
}
void TVORLEKEngine::SetServerMainThreadCacheSize(int32_t value) {
  CheckInactive();
  // Negative cache sizes store 0.
  server_.main_thread_cache_size = static_cast<uint32_t>(std::max(value, 0));
}
void TVORLEKEngine::SetServerAdminAddress(std::string_view value) {
  CheckInactive();
  server_.admin_address = std::string(value);
}
void TVORLEKEngine::SetServerAdminPort(int32_t value) {
  CheckInactive();
  server_.admin_port = static_cast<uint16_t>(value);
}
void TVORLEKEngine::SetServerAdminThreadCacheSize(int32_t value) {
  CheckInactive();
  server_.admin_thread_cache_size = static_cast<uint32_t>(std::max(value, 0));
}
void TVORLEKEngine::SetServerEncryptedOnly(bool on) {
  CheckInactive();
  server_.encrypted_only = on;
}
void TVORLEKEngine::SetServerEncryptionPassword(std::string_view value) {
  CheckInactive();
  server_.encryption_password = std::string(value);
}
void TVORLEKEngine::SetServerConfigFileName(std::string_view value) {
  CheckInactive();
  server_.config_file_name = std::string(value);
}
void TVORLEKEngine::SetServerConfigPassword(std::string_view value) {
  CheckInactive();
  server_.config_password = std::string(value);
}

// ---------------------------------------------------------------------------
// Session registry
// ---------------------------------------------------------------------------

void TVORLEKEngine::AddSession(TVORLEKSession* session) {
  std::lock_guard guard(sessions_lock_);
  // There is no duplicate check; a session added twice is listed twice until one RemoveSession,
  // which erases every copy.
  sessions_.push_back(session);
}

void TVORLEKEngine::RemoveSession(TVORLEKSession* session) {
  std::lock_guard guard(sessions_lock_);
  std::erase(sessions_, session);
}

TVORLEKSession* TVORLEKEngine::DefaultSession() {
  std::lock_guard guard(sessions_lock_);
  // The first session in the list serves as the default; nullptr when none is registered.
  return sessions_.empty() ? nullptr : sessions_.front();
}

TVORLEKSession* TVORLEKEngine::FindSession(std::string_view name) {
  std::lock_guard guard(sessions_lock_);
  // An empty name means the default, the first session; other names match through SameName.
  if (name.empty()) return sessions_.empty() ? nullptr : sessions_.front();
  for (TVORLEKSession* session : sessions_)
    if (SameName(session->SessionName(), name)) return session;
  return nullptr;
}

TVORLEKSession& TVORLEKEngine::GetSession(std::string_view name) {
  TVORLEKSession* session = FindSession(name);
  // Unlike FindSession, this raises instead of returning nullptr.
  if (session == nullptr) RaiseComponentError(SInvalidSessionName, name);
  return *session;
}

size_t TVORLEKEngine::SessionCount() {
  std::lock_guard guard(sessions_lock_);
  return sessions_.size();
}

TVORLEKSession* TVORLEKEngine::Session(size_t index) {
  std::lock_guard guard(sessions_lock_);
  return index < sessions_.size() ? sessions_[index] : nullptr;
}

// The lowest free number is reused before the list grows: with 0 and 2 taken the next is 1, then
// 3.
int32_t TVORLEKEngine::TakeSessionNumber() {
  std::lock_guard guard(numbers_lock_);
  for (size_t i = 0; i < session_numbers_.size(); ++i) {
    if (!session_numbers_[i]) {
      session_numbers_[i] = true;
      return static_cast<int32_t>(i);
    }
  }
  session_numbers_.push_back(true);
  return static_cast<int32_t>(session_numbers_.size() - 1);
}

void TVORLEKEngine::ReleaseSessionNumber(int32_t number) {
  std::lock_guard guard(numbers_lock_);
  // Numbers outside the list are ignored, and releasing a free number again changes nothing.
  if (number >= 0 && static_cast<size_t>(number) < session_numbers_.size()) session_numbers_[number] = false;
}

// ---------------------------------------------------------------------------
// The global engine and default session
// ---------------------------------------------------------------------------

namespace {

std::mutex global_lock;
// Stays true after shutdown, so atexit registers ShutdownComponents once however often the global
// engine is rebuilt.
bool global_made = false;
TVORLEKEngine* global_engine = nullptr;
TVORLEKSession* default_session = nullptr;

}  // namespace

TVORLEKEngine& VorlekEngine() {
  std::lock_guard guard(global_lock);
  if (global_engine == nullptr) {
    // global_acquisition is set only after Acquire returns, under instance_lock, marking that
    // count of one as the global engine's.
    global_engine = &TVORLEKEngine::Acquire();
    {
      std::lock_guard instance_guard(instance_lock);
      global_acquisition = true;
    }
    default_session = new TVORLEKSession(nullptr);
    default_session->SetSessionName("Default");
    if (!global_made) std::atexit(ShutdownComponents);
    global_made = true;
  }
  return *global_engine;
}

void ShutdownComponents() {
  // From inside an engine handler the whole shutdown is queued with no owner, so no destruction
  // drops it, and it counts as ending every dataset.
  if (DeferWhileInEngine(nullptr, &ShutdownComponents, true)) return;
  std::lock_guard guard(global_lock);
  // A second call, or one before any global engine exists, does nothing.
  if (global_engine == nullptr) return;
  // Sessions, and with them databases, servers and keep-alive threads, stop
  // while every object they use still exists.
  global_engine->SetActive(false);
  // The default session is deleted after the engine has deactivated it and before the global
  // acquisition is given back.
  delete default_session;
  default_session = nullptr;
  global_engine = nullptr;
  {
    std::lock_guard instance_guard(instance_lock);
    // This must be cleared before Release: with the count at 1 and the flag still set, Release
    // would find 1 <= 1 and raise.
    global_acquisition = false;
  }
  TVORLEKEngine::Release();
}

}  // namespace vorlek
