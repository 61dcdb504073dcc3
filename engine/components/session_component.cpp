/*
 * Implements the session component. Activate creates an engine session, passes the stored settings
 * to it and, for a remote session, builds its link and logs in; Deactivate deletes or closes the
 * databases and frees the session. Setters store each value and pass it on at once while active;
 * the connection settings are refused while active, because they are read only at activation.
 * Names come either from the program or, with auto naming, from the component name plus a number
 * the engine hands out. OpenDatabase and CloseDatabase count uses and make or delete temporary
 * databases.
 */
#include "engine/components/session_component.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/components/component_errors.h"
#include "engine/components/database_component.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/engine_component.h"
#include "engine/components/params.h"
#include "engine/components/remote_link_factory.h"
#include "engine/lib/path_utils.h"

namespace vorlek {

namespace {

// Guards link_factory. Activate copies the factory under this lock, so a factory installed at the
// same moment cannot change the one being called.
std::mutex link_factory_lock;
// Empty: the engine's TCP link.
TRemoteLinkFactory link_factory;
// The first session gets 1. The number becomes the suffix of the engine session name, e.g. session
// "Main" with instance 3 becomes "Main_3".
std::atomic<uint32_t> next_instance_number{0};

// The other sessions the owner holds.
std::vector<TVORLEKSession*> SiblingSessions(const TComponent* owner, const TVORLEKSession* self) {
  std::vector<TVORLEKSession*> sessions;
  if (owner == nullptr) return sessions;
  for (size_t i = 0; i < owner->ComponentCount(); ++i) {
    auto* session = dynamic_cast<TVORLEKSession*>(owner->Component(i));
    if (session != nullptr && session != self) sessions.push_back(session);
  }
  return sessions;
}

}  // namespace

// Only sessions activated after this call use the new factory; an empty factory means the default
// TCP link.
void TVORLEKSession::SetRemoteLinkFactory(TRemoteLinkFactory factory) {
  std::lock_guard guard(link_factory_lock);
  link_factory = std::move(factory);
}

TVORLEKSession::TVORLEKSession(TComponent* owner)
    : TComponent(owner),
      procedure_params_(std::make_unique<TVORLEKParams>()),
      remote_encryption_password_(kDefaultEnginePassword),
      remote_address_(kDefaultRemoteAddress) {
  // An auto-named session must be alone among its owner's sessions, so a new sibling is refused
  // here; SetAutoSessionName enforces the same rule from the other side.
  for (TVORLEKSession* other : SiblingSessions(owner, this)) {
    // The base part leaves the owner's list again as the refusal unwinds.
    if (other->AutoSessionName()) RaiseComponentError(SAutoSessionExists);
  }
  engine_ = TVORLEKEngine::Instance();
  if (engine_ == nullptr) engine_ = &VorlekEngine();
  instance_number_ = ++next_instance_number;
  engine_->AddSession(this);
}

// A wrapper adopts a session that already exists. It is neither registered with the engine
// component nor numbered, and it takes its parameters and type from that session.
TVORLEKSession::TVORLEKSession(TWrapperTag, TDataSession& session)
    : TComponent(nullptr), procedure_params_(std::make_unique<TVORLEKParams>()) {
  engine_ = TVORLEKEngine::Instance();
  wrapper_ = true;
  handle_ = &session;
  params_ = session.SessionParams();
  session_type_ = session.SessionType();
}

std::unique_ptr<TVORLEKSession> TVORLEKSession::MakeWrapper(TDataSession& session) {
  return std::unique_ptr<TVORLEKSession>(new TVORLEKSession(TWrapperTag{}, session));
}

TVORLEKSession::~TVORLEKSession() {
  TCloseAtOnceScope at_once;
  // Errors from deactivation are swallowed because a destructor must not throw.
  try {
    SetActive(false);
  } catch (...) {
  }
  // Databases this session owns (its temporary ones) go while it is whole;
  // the others forget it.
  DestroyComponents();
  // The loop runs over a copy, so the list may change during the calls.
  for (TVORLEKDatabase* database : std::vector<TVORLEKDatabase*>(databases_)) database->SessionRemoved();
  // Wrappers never registered or took a number, so there is nothing to give back for them.
  if (!wrapper_ && engine_ != nullptr) {
    // A negative number means auto naming never took one.
    if (session_number_ >= 0) engine_->ReleaseSessionNumber(session_number_);
    engine_->RemoveSession(this);
  }
}

TVORLEKEngine& TVORLEKSession::EngineComponent() {
  if (engine_ == nullptr && !wrapper_) {
    // Used again after the engine it knew went: the next engine takes it.
    engine_ = TVORLEKEngine::Instance();
    if (engine_ == nullptr) engine_ = &VorlekEngine();
    engine_->AddSession(this);
    if (auto_session_name_) {
      // With auto naming on, the name is rebuilt from the number the new engine hands out.
      session_number_ = engine_->TakeSessionNumber();
      ApplyAutoSessionName();
    }
  }
  return *engine_;
}

void TVORLEKSession::EngineGone() {
  // The engine stopped every session before it goes; what is left to do is
  // to forget it. Temporary databases went with the deactivation.
  handle_ = nullptr;
  engine_ = nullptr;
}

std::string_view TVORLEKSession::EngineVersion() const { return kEngineVersion; }

void TVORLEKSession::CheckInactive() const {
  if (Active()) RaiseComponentError(SSessionActive);
}

// ---------------------------------------------------------------------------
// Activation
// ---------------------------------------------------------------------------

void TVORLEKSession::SetActive(bool active) {
  // A session that outlived its engine is inactive; stopping it needs none.
  if (!active && engine_ == nullptr) return;
  // A stop asked for inside an engine callback is deferred: when DeferWhileInEngine queues
  // SetActive(false), this call returns and the queued call does the work later.
  if (!active && Active() && DeferWhileInEngine(this, [this] { SetActive(false); }, true)) return;
  // The lock spans both the state check and the change, so two threads cannot both activate.
  std::lock_guard guard(EngineComponent().ActivationLock());
  if (active == Active()) return;
  if (active)
    Activate();
  else
    Deactivate();
}

void TVORLEKSession::Activate() {
  TVORLEKEngine& engine = EngineComponent();
  if (session_type_ == TSessionType::Remote && engine.EngineType() == TEngineType::Server)
    RaiseComponentError(SRemoteServerEngine);
  // The engine starts first. The name check comes after OnStartup, so the handler may still set
  // the name.
  engine.SetActive(true);
  if (OnStartup) OnStartup(*this);
  if (session_name_.empty()) RaiseComponentError(SSessionNameMissing);
  TVORLEKSession* default_session = engine.DefaultSession();
  // The engine's default session is activated before this one.
  if (default_session != nullptr && default_session != this) default_session->SetActive(true);

  // From here on, any failure frees the new session and clears handle_ before rethrowing.
  TDataSession& session = engine.EngineCore().CreateSession();
  try {
    engine_session_name_ = session_name_ + "_" + std::to_string(instance_number_);
    handle_ = &session;
    PassSettings();
    // The callback carries this; DoPasswordRelay casts it back to reach OnPassword.
    session.SetPasswordCallback(TPasswordCallback{&TVORLEKSession::DoPasswordRelay, this});
    if (session_type_ == TSessionType::Remote) {
      session.SetRemoteEncryption(remote_encryption_);
      session.SetRemoteEncryptionPassword(remote_encryption_password_);
      session.SetRemoteCompression(remote_compression_);
      session.SetRemoteHost(remote_host_);
      session.SetRemoteAddress(remote_address_);
      session.SetRemotePort(static_cast<uint16_t>(remote_port_));
      session.SetRemoteTimeout(remote_timeout_);
      session.SetSessionType(TSessionType::Remote);
      TRemoteLinkFactory factory;
      {
        std::lock_guard guard(link_factory_lock);
        factory = link_factory;
      }
      // With no factory installed, the engine's TCP link factory is used.
      if (!factory) factory = RemoteSessionLinkFactory();
      {
        const TRemoteLinkSettings settings{.service = remote_service_,
                                           .user = remote_user_,
                                           .password = remote_password_,
                                           .trace = remote_trace_,
                                           .ping = remote_ping_,
                                           .ping_interval = remote_ping_interval_};
        // The link takes the settings as they stand now; the setters for them refuse changes while
        // active.
        session.SetRemoteLink(factory(session, settings));
      }
      // Connects and logs in.
      session.RemoteRequest([&](TRemoteLink& link) { link.SendSessionParams(session.SessionParams()); });
    }
  } catch (...) {
    handle_ = nullptr;
    engine.EngineCore().FreeSession(&session);
    throw;
  }
}

// Called once per activation; after that, each setter passes its own value while active.
void TVORLEKSession::PassSettings() {
  TDataSession& session = *handle_;
  session.SetPrivateDirectory(private_dir_);
  session.SetStrictChangeDetection(params_.strict_change_detection);
  session.SetForceBufferFlush(params_.force_buffer_flush);
  session.SetLockRetryCount(params_.lock_retry_count);
  session.SetLockWaitTime(params_.lock_wait_time);
  session.SetLockProtocol(params_.lock_protocol);
  session.SetProgressSteps(params_.progress_steps);
}

void TVORLEKSession::Deactivate() {
  // A wrapper does not own its session, so it only forgets it.
  if (wrapper_) {
    handle_ = nullptr;
    return;
  }
  // Temporary databases go, the others close; last first.
  const std::vector<TVORLEKDatabase*> databases = databases_;
  for (auto it = databases.rbegin(); it != databases.rend(); ++it) {
    if ((*it)->Temporary())
      delete *it;
    else
      (*it)->SetConnected(false);
  }
  // handle_ is cleared before the session is freed.
  TDataSession* session = handle_;
  handle_ = nullptr;
  // Freeing a remote session logs it out on its server.
  EngineComponent().EngineCore().FreeSession(session);
  if (OnShutdown) OnShutdown(*this);
}

bool TVORLEKSession::DoPasswordRelay(void* data) {
  auto* self = static_cast<TVORLEKSession*>(data);
  // proceed starts false, so with no OnPassword handler the password request is declined.
  bool proceed = false;
  if (self->OnPassword) self->OnPassword(*self, proceed);
  return proceed;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TVORLEKSession::SetForceBufferFlush(bool on) {
  // The value is kept in params_ even while inactive; PassSettings hands it to the next session.
  params_.force_buffer_flush = on;
  if (Active()) handle_->SetForceBufferFlush(on);
}

void TVORLEKSession::SetLockRetryCount(uint8_t count) {
  params_.lock_retry_count = count;
  if (Active()) handle_->SetLockRetryCount(count);
}

void TVORLEKSession::SetLockWaitTime(uint16_t milliseconds) {
  params_.lock_wait_time = milliseconds;
  if (Active()) handle_->SetLockWaitTime(milliseconds);
}

void TVORLEKSession::SetLockProtocol(TLockProtocol protocol) {
  params_.lock_protocol = protocol;
  if (Active()) handle_->SetLockProtocol(protocol);
}

void TVORLEKSession::SetPrivateDir(std::string_view directory) {
  private_dir_ = std::string(directory);
  if (Active()) handle_->SetPrivateDirectory(directory);
}

void TVORLEKSession::SetProgressSteps(uint16_t steps) {
  // Values above 100 are ignored: e.g. 150 keeps the old step count.
  if (steps > 100) return;
  params_.progress_steps = steps;
  if (Active()) handle_->SetProgressSteps(steps);
}

void TVORLEKSession::SetStrictChangeDetection(bool on) {
  params_.strict_change_detection = on;
  if (Active()) handle_->SetStrictChangeDetection(on);
}

void TVORLEKSession::SetSessionType(TSessionType type) {
  // The connection settings are read only in Activate, so they may change only while inactive.
  CheckInactive();
  session_type_ = type;
}

void TVORLEKSession::SetRemoteEncryption(bool on) {
  CheckInactive();
  remote_encryption_ = on;
}

void TVORLEKSession::SetRemoteEncryptionPassword(std::string_view password) {
  CheckInactive();
  remote_encryption_password_ = std::string(password);
}

void TVORLEKSession::SetRemoteCompression(uint8_t level) {
  // Compression is passed to a live session at once, unlike the other remote settings.
  remote_compression_ = level;
  if (Active()) handle_->SetRemoteCompression(level);
}

void TVORLEKSession::SetRemoteHost(std::string_view host) {
  CheckInactive();
  remote_host_ = std::string(host);
}

void TVORLEKSession::SetRemoteAddress(std::string_view address) {
  CheckInactive();
  remote_address_ = std::string(address);
}

void TVORLEKSession::SetRemoteService(std::string_view service) {
  CheckInactive();
  remote_service_ = std::string(service);
}

void TVORLEKSession::SetRemotePort(int32_t port) {
  CheckInactive();
  remote_port_ = port;
}

void TVORLEKSession::SetRemoteUser(std::string_view user) {
  CheckInactive();
  remote_user_ = std::string(user);
}

void TVORLEKSession::SetRemotePassword(std::string_view password) {
  CheckInactive();
  remote_password_ = std::string(password);
}

void TVORLEKSession::SetRemoteTimeout(uint16_t seconds) {
  // Raised to at least 60: e.g. 30 becomes 60, while 90 stays 90.
  remote_timeout_ = std::max<uint16_t>(seconds, 60);
  if (Active()) handle_->SetRemoteTimeout(remote_timeout_);
}

// Raised to at least 30 and used only when the link is built at activation.
void TVORLEKSession::SetRemotePingInterval(uint16_t seconds) { remote_ping_interval_ = std::max<uint16_t>(seconds, 30); }

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

void TVORLEKSession::SetSessionName(std::string_view name) {
  // Setting the current name again returns before the auto-name check, so it never raises.
  if (name == session_name_) return;
  // While auto naming is on, only ApplyAutoSessionName may rename; it sets updating_auto_name_ for
  // that.
  if (auto_session_name_ && !updating_auto_name_) RaiseComponentError(SAutoSessionActive);
  CheckInactive();
  // Empty names skip the duplicate check, and so does a session that has no engine.
  if (!name.empty() && engine_ != nullptr) {
    TVORLEKSession* other = engine_->FindSession(name);
    if (other != nullptr && other != this) RaiseComponentError(SDuplicateSessionName, name);
  }
  session_name_ = std::string(name);
  // Databases of this session take the new name.
  for (TVORLEKDatabase* database : databases_) database->SessionRenamed(session_name_);
}

void TVORLEKSession::SetAutoSessionName(bool on) {
  if (on == auto_session_name_) return;
  CheckInactive();
  if (on) {
    if (!SiblingSessions(Owner(), this).empty()) RaiseComponentError(SAutoSessionExclusive);
    auto_session_name_ = true;
    // e.g. component "Session1" given number 0 becomes "Session1_1".
    session_number_ = EngineComponent().TakeSessionNumber();
    ApplyAutoSessionName();
  } else {
    auto_session_name_ = false;
    // The number goes back to the engine for reuse.
    if (engine_ != nullptr) engine_->ReleaseSessionNumber(session_number_);
    session_number_ = -1;
  }
}

void TVORLEKSession::ApplyAutoSessionName() {
  // The flag is reset on both the normal path and the error path, so a failed rename cannot leave
  // it set.
  updating_auto_name_ = true;
  try {
    SetSessionName(Name() + "_" + std::to_string(session_number_ + 1));
  } catch (...) {
    updating_auto_name_ = false;
    throw;
  }
  updating_auto_name_ = false;
  // The owner's databases follow the new name.
  if (Owner() != nullptr) {
    for (size_t i = 0; i < Owner()->ComponentCount(); ++i) {
      auto* database = dynamic_cast<TVORLEKDatabase*>(Owner()->Component(i));
      // Only disconnected databases follow the new name; connected ones keep theirs.
      if (database != nullptr && !database->Connected()) database->SetSessionName(session_name_);
    }
  }
}

void TVORLEKSession::SetName(std::string_view name) {
  TComponent::SetName(name);
  // The rename is skipped while active, because SetSessionName would raise there.
  if (auto_session_name_ && !Active()) ApplyAutoSessionName();
}

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

void TVORLEKSession::AddDatabase(TVORLEKDatabase* database) {
  // A database is listed only once.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TVORLEKSession::RemoveDatabase(TVORLEKDatabase* database) { std::erase(databases_, database); }

TVORLEKDatabase* TVORLEKSession::FindDatabase(std::string_view name) const {
  // Directory paths are compared after the delimiters are normalized and any trailing backslash is
  // dropped, so spelling differences in those do not matter; other names, memory directories
  // included, are compared with SameName.
  const bool as_path = IsDirectoryPath(name) && !IsMemoryDirectory(name);
  for (TVORLEKDatabase* database : databases_) {
    if (as_path) {
      if (ExcludeTrailingBackslash(NormalizePathDelimiters(database->DatabaseName())) ==
          ExcludeTrailingBackslash(NormalizePathDelimiters(name)))
        return database;
    } else if (SameName(database->DatabaseName(), name)) {
      return database;
    }
  }
  return nullptr;
}

TVORLEKDatabase& TVORLEKSession::OpenDatabase(std::string_view name) {
  SetActive(true);
  TVORLEKDatabase* database = FindDatabase(name);
  // An unknown name makes a temporary database owned by this session. Locally, only a real
  // directory path is set as its directory; remotely, the name becomes the remote database.
  if (database == nullptr) {
    auto made = std::make_unique<TVORLEKDatabase>(this);
    made->SetTemporary(true);
    made->SetDatabaseName(name);
    if (session_type_ == TSessionType::Local) {
      if (IsDirectoryPath(name) && !IsMemoryDirectory(name)) made->SetDirectory(name);
    } else {
      made->SetRemoteDatabase(name);
    }
    made->SetKeepConnection(keep_connections_);
    database = made.release();  // owned by this session
  }
  try {
    database->Open();
  } catch (...) {
    // A failed open deletes a temporary database only when nothing else uses it.
    if (database->Temporary() && database->UseCount() == 0) delete database;
    throw;
  }
  // The use is counted only after Open succeeds; each use must be matched by one CloseDatabase.
  database->AddUse();
  return *database;
}

void TVORLEKSession::CloseDatabase(TVORLEKDatabase& database) {
  database.ReleaseUse();
  // The database stays open while other uses remain or KeepConnection is set.
  if (database.UseCount() > 0 || database.KeepConnection()) return;
  if (database.Temporary())
    delete &database;
  else
    database.Close();
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

void TVORLEKSession::AddPassword(std::string_view password) {
  // Passwords go to the live session, so an inactive session raises.
  if (!Active()) RaiseComponentError(SSessionInactive);
  handle_->AddPassword(password);
}

void TVORLEKSession::RemovePassword(std::string_view password) {
  if (!Active()) RaiseComponentError(SSessionInactive);
  handle_->RemovePassword(password);
}

void TVORLEKSession::RemoveAllPasswords() {
  if (!Active()) RaiseComponentError(SSessionInactive);
  handle_->RemoveAllPasswords();
}

}  // namespace vorlek
