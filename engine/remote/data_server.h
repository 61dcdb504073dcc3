#pragma once
// TDataServer: the database server an engine runs as. It owns its
// configuration (users, databases, rights, address patterns and settings, kept
// in the configuration file), its log and the log's sink, the session list of
// the main listener and that of the administration listener, the scheduled
// event runner, the two interval timers (dead-session sweep and scheduled
// event check), the server cipher key and both listeners, and serves each
// accepted connection on a thread of its own.
//
// Construction loads the configuration and starts both timers; the listeners
// start with StartAdminServer and StartMainServer. Destruction stops the
// timers and waits for every scheduled-event run, stops both listeners and
// waits for every connection thread, saves a changed configuration, and only
// then frees the sessions and the configuration.
//
// Locks: the session lists, the configuration and the thread registry each
// have their own. No application code (the log sink, the engine's server
// events) runs while a session or configuration lock is held: records made
// under them are queued by the log and delivered after release.
//
// TDataServer::InstallFactory plugs it into TDataEngine::SetServerFactory.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/thread_timer.h"
#include "engine/remote/connection_budget.h"
#include "engine/remote/connection_log.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/server_log.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/session_list.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {

class TConfiguration;
enum class TConfigLoadResult : uint8_t;
class TMainListener;
class TRequestTable;
class TScheduledEventRunner;

// Settings of the server beside its configuration.
struct TServerOptions {
  // What REQUEST_GETSERVERNAME and REQUEST_GETSERVERDESC answer; the name
  // is also the server that the logged engine errors name.
  std::string name = "VORSVC";
  std::string description = "VORLEK Database Server";
  // Empty address: every address of the machine.
  std::string main_address = "127.0.0.1";
  uint16_t main_port = 12005;  // 0: any free port (MainPort tells which)
  std::string admin_address = "127.0.0.1";
  uint16_t admin_port = 12006;  // 0: any free port (AdminPort tells which)
  bool encrypted_only = false;
  // What keys the connection cipher; empty: the engine's default password,
  // the one a client left at its default uses.
  std::string encryption_password{kDefaultRemoteEncryptionPassword};
  // The configuration file (".scf" is added unless the name ends with it;
  // empty: "vorsvc.scf" in the current directory) and the password that
  // keys it (empty: the built-in one).
  std::string config_file_name;
  std::string config_password;
  // The default administrator's password when the server starts without a
  // configuration; empty: the built-in one.
  std::string default_admin_password;
  // Where the log records go and where the log queries are answered;
  // nullptr: the engine's server log events.
  TLogSink* log_sink = nullptr;
  // Where each session's private folder is made; empty: the configured
  // TempDirectory (read as each session starts, so a change applies to the
  // sessions after it).
  std::string private_root;
  // Frame limits: before login, after login, and for replies.
  uint32_t max_login_frame_length = kDefaultMaxLoginFrameLength;
  uint32_t max_frame_length = kDefaultMaxFrameLength;
  uint32_t max_reply_length = kDefaultMaxFrameLength;
  // Connections that have not logged in yet, on each listener: at most so
  // many in all and so many from one address (see TConnectionBudget; when
  // all places are taken, the busiest address gives one up to a newcomer
  // from elsewhere). Each must have sent its whole first frame this soon
  // after it was accepted, and have logged in by login_timeout: a client
  // sends its hello and its login at once, so the limits are short, and
  // sockets that say nothing, trickle bytes or stop after the handshake
  // cannot hold places for long. The cap of one address still lets a burst
  // of clients behind it (a pool, a gateway) start together: a client told
  // the server is busy tries again after a pause. The administration
  // listener has places of its own, which nothing on the main port uses.
  uint32_t max_pending_handshakes = 256;
  uint32_t max_pending_handshakes_per_address = 32;
  uint32_t max_admin_pending = 32;
  uint32_t max_admin_pending_per_address = 8;
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds login_timeout{10000};
  // Connections refused for the caps above are logged at most this often
  // (a flood must not flood the log as well).
  std::chrono::milliseconds refusal_log_interval{1000};
  // Callback answers may nest requests this deep.
  uint32_t max_nesting_depth = 4;
  // A failed login is answered after this delay; the connection closes
  // after this many failures.
  std::chrono::milliseconds failed_login_delay{300};
  uint32_t max_failed_logins = 3;
  // How long a reconnection waits for its session to be let go by the
  // thread that still holds it (besides the connection time-out).
  std::chrono::milliseconds reconnect_poll_interval{200};
  // How long an administrator's disconnect or removal waits at most for the
  // session's thread to let it go (a thread in the middle of a long
  // request).
  std::chrono::milliseconds detach_wait{10000};
  // The dispatch table; nullptr: the main listener's (MainRequestTable).
  const TRequestTable* requests = nullptr;
};

class TDataServer final : public TEngineServer {
 public:
  // accounts and log replace the configuration's accounts and the server
  // log as what the main listener asks and writes (tests); nullptr: the
  // server's own.
  TDataServer(TDataEngine& engine, TServerOptions options, std::unique_ptr<TServerAccounts> accounts = nullptr,
              std::unique_ptr<TConnectionLog> log = nullptr);
  ~TDataServer() override;

  // Installs a server factory on the engine: a server engine's Start makes
  // a TDataServer from its settings (and, when make_accounts is given, the
  // accounts it makes in place of the configuration's).
  static void InstallFactory(TDataEngine& engine,
                             std::function<std::unique_ptr<TServerAccounts>()> make_accounts = nullptr);

  // ----- Listeners -----
  // Each does nothing when its listener is already in that state. A failure
  // is logged ("Internal error starting server [...]") and goes no further:
  // MainServerRunning and AdminServerRunning tell whether a start worked.
  void StartMainServer() override;
  void StartAdminServer() override;
  // Stopping the main listener also ends its connections; their sessions
  // stay for their clients to reconnect.
  void StopMainServer();
  void StopAdminServer();
  bool MainServerRunning() const { return !stopped_.load(); }
  bool AdminServerRunning() const { return admin_running_.load(); }
  // The ports the listeners are bound to (once started).
  uint16_t MainPort() const;
  uint16_t AdminPort() const;

  // Stops the timers, the event runs, both listeners and every connection,
  // and frees the sessions (destruction does this).
  void Stop();
  // Ends every main connection; the sessions stay for their clients to
  // reconnect.
  void DisconnectAll();

  // ----- Connections -----
  // Serves one accepted connection on the calling thread until it ends.
  void ServeConnection(int socket, std::string address, TListenerKind kind = TListenerKind::Main);
  // The same on a new thread of the server's own, once the listener's
  // budget for connections not logged in yet gives it a place (see
  // TConnectionBudget); false, with the socket left to the caller, when it
  // does not.
  bool StartConnection(int socket, std::string address, TListenerKind kind = TListenerKind::Main);
  // The listener's places for connections that have not logged in yet.
  TConnectionBudget& Budget(TListenerKind kind) { return kind == TListenerKind::Admin ? *admin_budget_ : *main_budget_; }
  // Logs a connection refused for the listener's budget, at most once per
  // refusal_log_interval.
  void LogRefusedConnection(const std::string& address, TListenerKind kind);
  // Live connection threads of both listeners.
  size_t ConnectionCount();

  // ----- What the server holds -----
  TDataEngine& Engine() const { return *engine_; }
  const TServerOptions& Options() const { return options_; }
  TConfiguration& Configuration() const { return *configuration_; }
  // How the configuration was loaded at construction.
  TConfigLoadResult ConfigurationLoad() const { return configuration_load_; }
  TServerAccounts& Accounts() const { return *accounts_; }
  TConnectionLog& Log() const { return *connection_log_; }
  TServerLog& ServerLog() const { return *server_log_; }
  TSessionList& Sessions() { return sessions_; }
  TSessionList& AdminSessions() { return admin_sessions_; }
  const TRequestTable& Requests(TListenerKind kind = TListenerKind::Main) const;
  // Where a new session's private folder goes and how its name begins:
  // "<folder>/vorlek-session-<owner>-<process>-", the folder being
  // private_root or else the configured TempDirectory. The owner part is
  // drawn from the configuration file's path, so servers sharing a folder
  // tell their folders apart, and the process part lets a later run of this
  // server know the folders an earlier one left (RemoveLeftSessionFolders).
  std::string SessionFolderPrefix() const;
  // The server's cipher (keyed with the digest of the encryption password);
  // every connection works on a copy.
  const TCryptoContext& CipherKey() const { return *cipher_key_; }

  // ----- Reports -----
  // Whole seconds since the main listener started; -1 while it is stopped.
  int64_t GetUpTime() const;
  double GetMemoryUsage() const { return 0; }
  TDateTime GetUTCDateTime() const;
  uint32_t GetSessionCount();
  // Connected main sessions while the main listener runs, else 0.
  uint32_t GetConnectedSessionCount();
  bool CanAcceptConnection();
  bool GetSessionInfo(uint32_t number, TSessionList::TSessionInfo& info) { return sessions_.GetSessionInfo(number, info); }

  // ----- Log -----
  void Log(TLogCategory category, TLogEventType event_type, std::string_view message, const TLogDetails& details = {});
  int32_t GetLogCount();
  TLogRecord GetLogRecord(int32_t number);

  // ----- Session administration -----
  // Ends the connection of the main session of that id and waits (a
  // bounded time) until its thread has let it go; false when there is no
  // such session.
  bool DisconnectSession(uint32_t id);
  // Removes the main session of that id; one whose thread is serving a
  // request is freed when that request has ended.
  bool RemoveSession(uint32_t id);
  // The dead-session sweep (run by the session timer).
  void RemoveDeadSessions();
  // The same as at that moment (tests of the expiry).
  void RemoveDeadSessionsAt(std::chrono::system_clock::time_point now);
  // The scheduled-event check (run by the event timer).
  void CheckScheduledEvents();
  // The sweep's interval in seconds (MODIFYCONFIG).
  void SetDeadSessionInterval(uint16_t seconds);
  uint32_t SessionTimerInterval() const { return session_timer_.Interval(); }

 private:
  void Register(TServerThread& thread);
  void Unregister(TServerThread& thread);
  // Asks every connection thread of the kind to end.
  void StopConnections(TListenerKind kind);
  void WaitForConnections();
  void StopTimers();
  // Waits until the session is no longer attached (or gone), a bounded time.
  void AwaitDetached(uint32_t id);
  std::string ListenerText(std::string_view verb, bool admin) const;
  std::string SessionFolderRoot() const;
  // Removes from the session folder root the folders of this server's
  // earlier runs whose process is gone (after a kill, a crash).
  void RemoveLeftSessionFolders();

  TDataEngine* engine_;
  TServerOptions options_;
  std::unique_ptr<TLogSink> own_sink_;
  std::unique_ptr<TServerLog> server_log_;
  std::unique_ptr<TConnectionLog> connection_log_;
  std::unique_ptr<TConfiguration> configuration_;
  TConfigLoadResult configuration_load_{};
  std::unique_ptr<TServerAccounts> accounts_;
  std::unique_ptr<TScheduledEventRunner> event_runner_;
  std::unique_ptr<TCryptoContext> cipher_key_;
  std::string session_folder_owner_;
  // A session that loses its connection before a login is freed: nobody
  // can have work in it worth a reconnection.
  TSessionList sessions_{true};
  TSessionList admin_sessions_{true};
  mutable std::mutex listener_lock_;  // starts and stops of the listeners, their ports
  std::unique_ptr<TMainListener> main_listener_;
  std::unique_ptr<TMainListener> admin_listener_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> admin_running_{false};
  // When the main listener last started (steady clock ticks): read by the
  // administration threads while a start may write it.
  std::atomic<std::chrono::steady_clock::rep> start_ticks_{0};
  std::mutex threads_lock_;
  std::set<TServerThread*> threads_;
  std::condition_variable threads_changed_;
  std::unique_ptr<TConnectionBudget> main_budget_;
  std::unique_ptr<TConnectionBudget> admin_budget_;
  std::mutex refusal_log_lock_;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  std::atomic<bool> stopping_{false};
  TThreadTimer session_timer_;
  TThreadTimer event_timer_;
};

}  // namespace vorlek
