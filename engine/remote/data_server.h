#pragma once
// TDataServer: the database server an engine runs as. It holds the server's
// settings, its accounts (users, databases, rights, addresses), its log, the
// session list, the server cipher key and the main listener, and serves each
// accepted connection on a thread of its own.
//
// TDataServer::InstallFactory plugs it into TDataEngine::SetServerFactory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <condition_variable>
#include <functional>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/connection_log.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/session_list.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {

class TMainListener;
class TRequestTable;
class TServerThread;

// Settings of the server beside its accounts.
struct TServerOptions {
  // What REQUEST_GETSERVERNAME and REQUEST_GETSERVERDESC answer.
  std::string name;
  std::string description;
  std::string main_address = "127.0.0.1";
  uint16_t main_port = 12005;  // 0: any free port (MainPort tells which)
  bool encrypted_only = false;
  std::string encryption_password;
  // Where each session's private folder is made; empty: the system's
  // temporary folder.
  std::string private_root;
  // Frame limits: before login, after login, and for replies.
  uint32_t max_login_frame_length = kDefaultMaxLoginFrameLength;
  uint32_t max_frame_length = kDefaultMaxFrameLength;
  uint32_t max_reply_length = kDefaultMaxFrameLength;
  // Connections that have not finished their handshake, and how long one
  // may take for it.
  uint32_t max_pending_handshakes = 32;
  uint32_t handshake_timeout_seconds = 30;
  // Callback answers may nest requests this deep.
  uint32_t max_nesting_depth = 4;
  // A failed login is answered after this delay; the connection closes
  // after this many failures.
  std::chrono::milliseconds failed_login_delay{300};
  uint32_t max_failed_logins = 3;
  // How long a reconnection waits for its session to be let go by the
  // thread that still holds it (besides the connection time-out).
  std::chrono::milliseconds reconnect_poll_interval{200};
  // The dispatch table; nullptr: the main listener's (MainRequestTable).
  const TRequestTable* requests = nullptr;
};

class TDataServer final : public TEngineServer {
 public:
  TDataServer(TDataEngine& engine, TServerOptions options, std::unique_ptr<TServerAccounts> accounts,
              std::unique_ptr<TConnectionLog> log = nullptr);
  // Stops the listener, ends every connection and frees the sessions.
  ~TDataServer() override;

  // Installs a server factory on the engine: a server engine's Start makes
  // a TDataServer from its settings and the accounts made by make_accounts.
  static void InstallFactory(TDataEngine& engine,
                             std::function<std::unique_ptr<TServerAccounts>()> make_accounts);

  // ----- TEngineServer -----
  void StartMainServer() override;
  // The administration listener is not part of this server object yet.
  void StartAdminServer() override {}

  void Stop();
  // Ends every connection; the sessions stay for their clients to reconnect.
  void DisconnectAll();
  // The port the main listener is bound to (after StartMainServer).
  uint16_t MainPort() const;

  // Serves one accepted connection on the calling thread until it ends.
  void ServeConnection(int socket, std::string address);
  // The same on a new thread of the server's own. counted_as_pending: the
  // listener has counted it among the unfinished handshakes.
  void StartConnection(int socket, std::string address, bool counted_as_pending = false);

  TDataEngine& Engine() const { return *engine_; }
  const TServerOptions& Options() const { return options_; }
  TServerAccounts& Accounts() const { return *accounts_; }
  TConnectionLog& Log() const { return *log_; }
  TSessionList& Sessions() { return sessions_; }
  const TRequestTable& Requests() const;
  // The server's cipher (keyed with the digest of the encryption password);
  // every connection works on a copy.
  const TCryptoContext& CipherKey() const { return *cipher_key_; }

  // Connections that have not finished the handshake.
  bool EnterPendingHandshake();
  void LeavePendingHandshake();
  // Live connection threads.
  size_t ConnectionCount();

 private:
  void Register(TServerThread& thread);
  void Unregister(TServerThread& thread);

  TDataEngine* engine_;
  TServerOptions options_;
  std::unique_ptr<TServerAccounts> accounts_;
  std::unique_ptr<TConnectionLog> log_;
  std::unique_ptr<TCryptoContext> cipher_key_;
  TSessionList sessions_;
  std::unique_ptr<TMainListener> listener_;
  std::mutex threads_lock_;
  std::set<TServerThread*> threads_;
  std::condition_variable threads_changed_;
  std::atomic<uint32_t> pending_handshakes_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace vorlek
