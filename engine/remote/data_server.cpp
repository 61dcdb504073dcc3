// The server object: configuration, log, sessions, connections, listeners,
// timers.
#include "engine/remote/data_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/lib/os_services.h"
#include "engine/remote/configuration.h"
#include "engine/remote/configuration_accounts.h"
#include "engine/remote/configuration_file.h"
#include "engine/remote/admin_requests.h"
#include "engine/remote/main_listener.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/scheduled_event_runner.h"
#include "engine/remote/server_connection_log.h"

namespace vorlek {
namespace {

// Timer intervals are in milliseconds, the unit that the dead-session interval is also converted
// to below.
constexpr uint32_t kEventTimerInterval = 60000;  // the scheduled-event check, once a minute
constexpr uint32_t kMillisecondsPerSecond = 1000;
// AwaitDetached and DisconnectSession poll at this step. With the default detach_wait of 10000 ms,
// that is at most about 2000 checks per wait.
constexpr auto kDetachPoll = std::chrono::milliseconds(5);
// Each session folder name starts with this stem, then the owner digest, the process number and a
// dash. RemoveLeftSessionFolders parses names in that same shape.
constexpr std::string_view kSessionFolderStem = "vorlek-session-";

// The owner part of the session folders' names: a 32-bit FNV-1a digest of
// the configuration file's absolute path, in hexadecimal.
std::string SessionFolderOwner(const std::string& config_file_name) {
  std::error_code ignored;
  // Errors are ignored. lexically_normal makes spellings such as "dir/./x.scf" and "dir/x.scf"
  // give the same digest, so they get the same owner.
  const std::string path = std::filesystem::absolute(config_file_name, ignored).lexically_normal().string();
  uint32_t digest = 2166136261u;
  // The cast to uint8_t feeds each byte as 0..255, so bytes above 127 hash the same whether char
  // is signed or not.
  for (const char c : path) digest = (digest ^ static_cast<uint8_t>(c)) * 16777619u;
  char text[9];
  // "%08x" pads with zeros, so the owner is always exactly 8 hex characters. The ninth byte of
  // text holds the terminator.
  std::snprintf(text, sizeof text, "%08x", digest);
  return text;
}

// Whether a process of that number runs (or may: one of another user).
bool ProcessAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

}  // namespace

// The order of the steps matters. The log is built first so the configuration can log while
// loading. The configuration is built before the folder owner, accounts and event runner that read
// it. The timers are enabled last, because their callbacks use all of these.
TDataServer::TDataServer(TDataEngine& engine, TServerOptions options, std::unique_ptr<TServerAccounts> accounts,
                         std::unique_ptr<TConnectionLog> log)
    : engine_(&engine), options_(std::move(options)) {
  TLogSink* sink = options_.log_sink;
  if (sink == nullptr) {
    // The server then owns the sink. own_sink_ is declared before server_log_, so it is destroyed
    // after the log that writes to it.
    own_sink_ = std::make_unique<TEngineLogSink>(engine);
    sink = own_sink_.get();
  }
  server_log_ = std::make_unique<TServerLog>(*sink);
  // Without a log from the caller, connection records go into the server log.
  connection_log_ = log ? std::move(log) : std::make_unique<TServerConnectionLog>(*server_log_);
  main_budget_ = std::make_unique<TConnectionBudget>(TConnectionBudget::TLimits{
      .total = options_.max_pending_handshakes, .per_address = options_.max_pending_handshakes_per_address});
  admin_budget_ = std::make_unique<TConnectionBudget>(TConnectionBudget::TLimits{
      .total = options_.max_admin_pending, .per_address = options_.max_admin_pending_per_address});

  if (options_.encryption_password.empty())
    options_.encryption_password = std::string(kDefaultRemoteEncryptionPassword);
  const TMD5Digest key = MD5DigestString(options_.encryption_password);
  // The cipher is keyed with the MD5 digest of the password, not with the password text.
  cipher_key_ = engine.CryptoInit(key.data(), static_cast<uint32_t>(key.size()));

  TConfigurationOptions config_options;
  config_options.file_name = ConfigurationFileName(options_.config_file_name);
  config_options.password = options_.config_password;
  // An empty option keeps the default admin password of TConfigurationOptions.
  if (!options_.default_admin_password.empty())
    config_options.default_admin_password = options_.default_admin_password;
  configuration_ = std::make_unique<TConfiguration>(engine, *server_log_, config_options);
  // Construction continues whatever the load result is. The result is only kept for
  // ConfigurationLoad.
  configuration_load_ = configuration_->LoadFromFile();
  const std::string temp_directory = configuration_->GetSettings().TempDirectory;
  if (!temp_directory.empty()) {
    std::error_code ignored;  // a folder that cannot be made fails the first use of it
    std::filesystem::create_directories(temp_directory, ignored);
  }
  // Uses the configuration's resolved file name, so two servers reaching the same file by
  // different names still share one owner.
  session_folder_owner_ = SessionFolderOwner(configuration_->FileName());
  // Runs before any session exists. Folders of this process and of any live process are kept.
  RemoveLeftSessionFolders();
  accounts_ = accounts ? std::move(accounts) : std::make_unique<TConfigurationAccounts>(*configuration_);
  event_runner_ = std::make_unique<TScheduledEventRunner>(
      *configuration_, *server_log_,
      [this](std::string_view name, bool& completed) { engine_->DoServerScheduledEvent(name, completed); });

  // The setting is in seconds. For example, 30 s gives a 30000 ms timer interval.
  session_timer_.SetInterval(configuration_->GetSettings().DeadSessionInterval * kMillisecondsPerSecond);
  session_timer_.SetOnTimer([this](TThreadTimer&) { RemoveDeadSessions(); });
  session_timer_.SetEnabled(true);
  event_timer_.SetInterval(kEventTimerInterval);
  event_timer_.SetOnTimer([this](TThreadTimer&) { CheckScheduledEvents(); });
  event_timer_.SetEnabled(true);
}

TDataServer::~TDataServer() {
  // The server stops before saving, so no connection or event run changes the configuration while
  // it is written.
  Stop();
  try {
    configuration_->SaveToFile();
  } catch (const std::exception&) {
    // Logged by the configuration; a server going down cannot do more.
  }
  // Flushed last, so records from Stop and from the save reach the sink.
  server_log_->Flush();
}

void TDataServer::InstallFactory(TDataEngine& engine,
                                 std::function<std::unique_ptr<TServerAccounts>()> make_accounts) {
  // The lambda keeps its own copy of make_accounts and calls it once for each server it makes.
  engine.SetServerFactory([make_accounts](TDataEngine& server_engine, const TServerSettings& settings) {
    TServerOptions options;
    if (!settings.name.empty()) options.name = settings.name;
    if (!settings.description.empty()) options.description = settings.description;
    // An engine that names no address serves this machine only; a program
    // that wants every address says so (TServerOptions with "").
    if (!settings.main_address.empty()) options.main_address = settings.main_address;
    // A port or text the settings leave at 0 or empty keeps the TServerOptions default.
    if (settings.main_port != 0) options.main_port = settings.main_port;
    if (!settings.admin_address.empty()) options.admin_address = settings.admin_address;
    if (settings.admin_port != 0) options.admin_port = settings.admin_port;
    // These four are always taken from the settings. An empty encryption password becomes the
    // default one in the constructor.
    options.encrypted_only = settings.encrypted_only;
    options.encryption_password = settings.encryption_password;
    options.config_file_name = settings.config_file_name;
    options.config_password = settings.config_password;
    return std::make_unique<TDataServer>(server_engine, std::move(options),
                                         make_accounts ? make_accounts() : nullptr);
  });
}

// ---------------------------------------------------------------------------
// Listeners
// ---------------------------------------------------------------------------

std::string TDataServer::ListenerText(std::string_view verb, bool admin) const {
  const std::string& address = admin ? options_.admin_address : options_.main_address;
  const uint16_t port = admin ? options_.admin_port : options_.main_port;
  std::string text = std::string(verb) + (admin ? " admin server on " : " server on ");
  text += address.empty() ? "all addresses" : "address " + address;
  return text + " and port " + std::to_string(port);
}

// The application's code (the log sink, OnServerStart, OnServerStop) runs
// after the listener lock is released, so a handler may start or stop a
// listener itself.
void TDataServer::StartMainServer() {
  bool started = false;
  {
    // Declared before the guard, so it is destroyed after the guard. Records made under
    // listener_lock_ reach the sink only once the lock is free.
    TDeferredLogScope deferred(*server_log_);
    std::lock_guard guard(listener_lock_);
    // stopped_ is false while the listener runs, so a second start does nothing.
    if (!stopped_) return;
    try {
      Log(TLogCategory::Information, TLogEventType::ListenerStart, ListenerText("Starting", false));
      // The listener object is made once and reused on every later restart.
      if (!main_listener_) main_listener_ = std::make_unique<TMainListener>(*this, TListenerKind::Main);
      // Cleared before Start because Stop sets it. Otherwise every connection accepted after a
      // restart would be asked to stop as it registers.
      stopping_ = false;
      main_listener_->Start(options_.main_address, options_.main_port);
      // Written before stopped_ turns false. A GetUpTime that sees the listener running therefore
      // reads this start's time, since both atomics use sequentially consistent order.
      start_ticks_ = std::chrono::steady_clock::now().time_since_epoch().count();
      stopped_ = false;
      started = true;
    } catch (const std::exception& error) {
      Log(TLogCategory::Error, TLogEventType::ListenerStart,
          std::string("Internal error starting server [") + error.what() + "]");
    }
  }
  // If Start threw, stopped_ is still true and DoServerStart is not called.
  if (!started) return;
  try {
    engine_->DoServerStart();
  } catch (const std::exception& error) {
    Log(TLogCategory::Error, TLogEventType::ListenerStart,
        std::string("Internal error starting server [") + error.what() + "]");
  }
}

void TDataServer::StopMainServer() {
  bool stopped = false;
  {
    TDeferredLogScope deferred(*server_log_);
    std::lock_guard guard(listener_lock_);
    if (stopped_) return;
    try {
      Log(TLogCategory::Information, TLogEventType::ListenerStop, ListenerText("Stopping", false));
      // Set before the listener's Stop, so a Stop that throws still leaves the server marked
      // stopped and DoServerStop still runs.
      stopped_ = true;
      stopped = true;
      if (main_listener_) main_listener_->Stop();
      // This only asks the threads to end; it does not wait for them. Their sessions stay in
      // sessions_.
      StopConnections(TListenerKind::Main);
    } catch (const std::exception& error) {
      Log(TLogCategory::Error, TLogEventType::ListenerStop,
          std::string("Internal error stopping server [") + error.what() + "]");
    }
  }
  if (!stopped) return;
  try {
    engine_->DoServerStop();
  } catch (const std::exception& error) {
    Log(TLogCategory::Error, TLogEventType::ListenerStop,
        std::string("Internal error stopping server [") + error.what() + "]");
  }
}

void TDataServer::StartAdminServer() {
  TDeferredLogScope deferred(*server_log_);
  std::lock_guard guard(listener_lock_);
  if (admin_running_) return;
  try {
    Log(TLogCategory::Information, TLogEventType::ListenerStart, ListenerText("Starting", true));
    if (!admin_listener_) admin_listener_ = std::make_unique<TMainListener>(*this, TListenerKind::Admin);
    admin_listener_->Start(options_.admin_address, options_.admin_port);
    // Set only after Start returns, so a failed start leaves it false and a later call tries
    // again.
    admin_running_ = true;
  } catch (const std::exception& error) {
    Log(TLogCategory::Error, TLogEventType::ListenerStart,
        std::string("Internal error starting admin server [") + error.what() + "]");
  }
}

void TDataServer::StopAdminServer() {
  TDeferredLogScope deferred(*server_log_);
  std::lock_guard guard(listener_lock_);
  if (!admin_running_) return;
  try {
    Log(TLogCategory::Information, TLogEventType::ListenerStop, ListenerText("Stopping", true));
    // Set before Stop, so a Stop that throws still counts as stopped.
    admin_running_ = false;
    if (admin_listener_) admin_listener_->Stop();
    StopConnections(TListenerKind::Admin);
  } catch (const std::exception& error) {
    Log(TLogCategory::Error, TLogEventType::ListenerStop,
        std::string("Internal error stopping admin server [") + error.what() + "]");
  }
}

uint16_t TDataServer::MainPort() const {
  std::lock_guard guard(listener_lock_);
  // Gives 0 only before the first start attempt, because the listener object is kept after a stop.
  return main_listener_ ? main_listener_->Port() : 0;
}

uint16_t TDataServer::AdminPort() const {
  std::lock_guard guard(listener_lock_);
  return admin_listener_ ? admin_listener_->Port() : 0;
}

const TRequestTable& TDataServer::Requests(TListenerKind kind) const {
  if (kind == TListenerKind::Admin) return AdminRequestTable();
  // A custom table from the options replaces only the main table. The admin listener always uses
  // its own.
  return options_.requests != nullptr ? *options_.requests : MainRequestTable();
}

void TDataServer::StopTimers() {
  event_timer_.SetEnabled(false);
  session_timer_.SetEnabled(false);
}

void TDataServer::Stop() {
  // The timers go first so no sweep or event check starts while the server comes down.
  StopTimers();
  // Event runs use the configuration; they end before anything is freed.
  event_runner_->Stop();
  StopMainServer();
  StopAdminServer();
  // From here on, ServeConnection and StartConnection ask each newly registered thread to stop at
  // once.
  stopping_ = true;
  {
    // Listeners whose start failed half-way still go.
    std::lock_guard guard(listener_lock_);
    if (main_listener_) main_listener_->Stop();
    if (admin_listener_) admin_listener_->Stop();
  }
  // Sessions are cleared only after every connection thread has left the registry, because those
  // threads use the sessions.
  WaitForConnections();
  sessions_.Clear();
  admin_sessions_.Clear();
}

// ---------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------

void TDataServer::StopConnections(TListenerKind kind) {
  std::lock_guard guard(threads_lock_);
  for (TServerThread* thread : threads_)
    if (thread->Kind() == kind) thread->RequestStop();
}

void TDataServer::WaitForConnections() {
  std::unique_lock guard(threads_lock_);
  // Stop is requested again here because threads may have registered after the per-kind
  // StopConnections calls. The predicate is checked again on each notify from Unregister or a
  // detached thread's erase.
  for (TServerThread* thread : threads_) thread->RequestStop();
  threads_changed_.wait(guard, [this] { return threads_.empty(); });
}

// Admin connections are left running.
void TDataServer::DisconnectAll() { StopConnections(TListenerKind::Main); }

void TDataServer::Register(TServerThread& thread) {
  std::lock_guard guard(threads_lock_);
  threads_.insert(&thread);
}

void TDataServer::Unregister(TServerThread& thread) {
  std::lock_guard guard(threads_lock_);
  threads_.erase(&thread);
  threads_changed_.notify_all();
}

size_t TDataServer::ConnectionCount() {
  std::lock_guard guard(threads_lock_);
  return threads_.size();
}

void TDataServer::ServeConnection(int socket, std::string address, TListenerKind kind) {
  TServerThread thread(*this, socket, std::move(address), kind);
  // Registering before reading stopping_ leaves no gap. If Stop sets the flag later,
  // WaitForConnections finds this thread in the registry and stops it; if earlier, the check below
  // catches it.
  Register(thread);
  if (stopping_) thread.RequestStop();
  thread.Execute();
  Unregister(thread);
}

bool TDataServer::StartConnection(int socket, std::string address, TListenerKind kind) {
  // address is copied because the budget still needs it.
  auto thread = std::make_unique<TServerThread>(*this, socket, address, kind);
  if (!Budget(kind).Enter(*thread, address)) {
    // When refused, the thread object gives up the socket, so its destruction does not close a
    // socket that goes back to the caller.
    thread->ReleaseSocket();
    return false;
  }
  Register(*thread);
  if (stopping_) thread->RequestStop();
  // The detached thread owns the object. Nothing joins it: Stop waits on the registry instead.
  std::thread([this, owned = std::move(thread)]() mutable {
    owned->Execute();
    // Out of the list first, under its lock: nobody can reach the thread
    // object once it is about to go. The object itself touches nothing of
    // the server when it is freed, so Stop may return meanwhile.
    {
      std::lock_guard guard(threads_lock_);
      threads_.erase(owned.get());
      threads_changed_.notify_all();
    }
    owned.reset();
  }).detach();
  return true;
}

void TDataServer::LogRefusedConnection(const std::string& address, TListenerKind kind) {
  {
    // The lock guards only the timestamp; the write itself happens outside it.
    std::lock_guard guard(refusal_log_lock_);
    const auto now = std::chrono::steady_clock::now();
    // A default time_point means nothing has been logged yet, so the first refusal is always
    // written. For example, with 1000 ms and refusals at 0, 400 and 1200 ms, only 0 and 1200 are
    // logged. The others are dropped, not counted.
    if (last_refusal_log_ != std::chrono::steady_clock::time_point{} &&
        now - last_refusal_log_ < options_.refusal_log_interval)
      return;
    last_refusal_log_ = now;
  }
  TConnectionDetails details;
  details.address = address;
  details.server_version = kRemoteVersion;
  connection_log_->Write(TLogEntryKind::Warning,
                         kind == TListenerKind::Admin ? kAdminUnfinishedHandshakesRefusal
                                                      : kUnfinishedHandshakesRefusal,
                         details);
}

// ---------------------------------------------------------------------------
// Session folders
// ---------------------------------------------------------------------------

std::string TDataServer::SessionFolderRoot() const {
  // private_root takes priority. Otherwise TempDirectory is read fresh on each call, then the
  // system temp folder is used.
  std::string root = options_.private_root.empty() ? configuration_->GetSettings().TempDirectory : options_.private_root;
  if (root.empty()) {
    std::error_code ignored;
    // If that also fails, root stays empty and the prefix becomes relative to the current
    // directory.
    root = std::filesystem::temp_directory_path(ignored).string();
  }
  return root;
}

std::string TDataServer::SessionFolderPrefix() const {
  const std::string name = std::string(kSessionFolderStem) + session_folder_owner_ + "-" +
                           std::to_string(static_cast<long>(::getpid())) + "-";
  // For example, root "/tmp", owner "0badf00d" and process 4321 give
  // "/tmp/vorlek-session-0badf00d-4321-".
  return (std::filesystem::path(SessionFolderRoot()) / name).string();
}

void TDataServer::RemoveLeftSessionFolders() {
  // The trailing dash makes the process number start right after this prefix.
  const std::string own = std::string(kSessionFolderStem) + session_folder_owner_ + "-";
  std::error_code error;
  std::filesystem::directory_iterator entries(SessionFolderRoot(), error);
  if (error) return;  // no folder yet: nothing was left in it
  std::vector<std::filesystem::path> left;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Entries whose type cannot be read count as non-directories and are skipped.
    if (!name.starts_with(own) || !entry.is_directory(error)) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + own.size(), &end, 10);
    // Skips names with no digits after the prefix, or digits not followed by '-'. For example,
    // "...-4321-7" yields 4321.
    if (end == name.c_str() + own.size() || *end != '-') continue;
    // A folder stays while any process has that number, even an unrelated one.
    if (pid != static_cast<long>(::getpid()) && !ProcessAlive(pid)) left.push_back(entry.path());
  }
  // Removal happens after the scan so the directory is not changed while being iterated. Failures
  // are ignored, and the folder is tried again on a later run.
  for (const std::filesystem::path& folder : left) std::filesystem::remove_all(folder, error);
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

int64_t TDataServer::GetUpTime() const {
  if (stopped_) return -1;
  // Rebuilds the time_point from the stored tick count.
  const std::chrono::steady_clock::time_point start{std::chrono::steady_clock::duration(start_ticks_.load())};
  // duration_cast truncates, so a start 90.7 s ago reports 90.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

TDateTime TDataServer::GetUTCDateTime() const { return NowUTC(); }

uint32_t TDataServer::GetSessionCount() { return static_cast<uint32_t>(sessions_.Count()); }

// Sessions survive a stop but are reported as 0 connected.
uint32_t TDataServer::GetConnectedSessionCount() { return stopped_ ? 0 : sessions_.ConnectedCount(); }

// The comparison is strict: with a maximum of 10 and 10 logged in, no more are accepted.
bool TDataServer::CanAcceptConnection() { return sessions_.LoggedInCount() < accounts_->MaxConnections(); }

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

void TDataServer::Log(TLogCategory category, TLogEventType event_type, std::string_view message,
                      const TLogDetails& details) {
  server_log_->Log(category, event_type, message, details);
}

int32_t TDataServer::GetLogCount() { return server_log_->GetLogCount(); }

TLogRecord TDataServer::GetLogRecord(int32_t number) { return server_log_->GetLogRecord(number); }

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

void TDataServer::AwaitDetached(uint32_t id) {
  const auto deadline = std::chrono::steady_clock::now() + options_.detach_wait;
  // Returns at the deadline even if the session is still attached; the caller is not told which
  // case happened.
  while (sessions_.IsAttached(id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kDetachPoll);
}

// Waits for the end of the connection that was asked to go, not for the
// session to be detached: its client may reconnect at once, and what the
// session's state is then is no reason to keep the administrator waiting.
bool TDataServer::DisconnectSession(uint32_t id) {
  uint64_t attachment = 0;
  // attachment identifies the connection that held the session at the request. It is 0 when none
  // did, so there is nothing to wait for.
  if (!sessions_.RequestDisconnect(id, attachment)) return false;
  const auto deadline = std::chrono::steady_clock::now() + options_.detach_wait;
  // IsAttachedAs ends the wait as soon as that connection lets go, even if a reconnection has
  // attached the session anew. The result is true even after a timeout.
  while (attachment != 0 && sessions_.IsAttachedAs(id, attachment) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kDetachPoll);
  return true;
}

bool TDataServer::RemoveSession(uint32_t id) {
  std::unique_ptr<TServerSession> taken;
  if (!sessions_.RemoveById(id, taken)) return false;
  // Freed outside the list's lock: a session closes its databases on the way.
  taken.reset();
  // Waits after the free, bounded by detach_wait, for a thread still holding the session.
  AwaitDetached(id);
  return true;
}

void TDataServer::RemoveDeadSessions() { RemoveDeadSessionsAt(std::chrono::system_clock::now()); }

void TDataServer::RemoveDeadSessionsAt(std::chrono::system_clock::time_point now) {
  // Copied once, so the whole sweep uses one consistent set of limits.
  const TConfigSettings settings = configuration_->GetSettings();
  // The list picks and removes the dead sessions under its own lock. They are freed here, outside
  // it.
  std::vector<std::unique_ptr<TServerSession>> dead =
      sessions_.TakeDeadSessions(settings.MaxDeadSessions, settings.DeadSessionExpiration, now);
  for (std::unique_ptr<TServerSession>& session : dead) {
    // Read before the reset, after which the session is gone.
    const uint32_t id = session->Id();
    const std::string user = session->UserName();
    const std::string address = session->LastAddress();
    try {
      // The application is notified with the session's user data while the session still exists.
      engine_->DoServerLogout(session->UserData());
    } catch (...) {
      // The application's notification cannot keep a dead session.
    }
    try {
      session.reset();
      // Logged after the free, so the record appears only for a session actually freed.
      Log(TLogCategory::Warning, TLogEventType::DeadSessionRemoved, "Dead session removed",
          {.session_id = id, .user_name = user, .client_address = address});
    } catch (const std::exception& error) {
      Log(TLogCategory::Error, TLogEventType::DeadSessionRemoved,
          std::string("Internal error removing dead session [") + error.what() + "]", {.session_id = id});
    }
  }
}

void TDataServer::CheckScheduledEvents() { event_runner_->CheckScheduledEvents(); }

void TDataServer::SetDeadSessionInterval(uint16_t seconds) {
  // Widened before multiplying. The largest value, 65535 s, gives 65,535,000 ms. Only the timer
  // changes here; the configured setting is not touched.
  session_timer_.SetInterval(static_cast<uint32_t>(seconds) * kMillisecondsPerSecond);
}

}  // namespace vorlek
