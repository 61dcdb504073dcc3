// The server object: settings, accounts, sessions, connections, listener.
#include "engine/remote/data_server.h"

#include <unistd.h>

#include <thread>

#include "engine/remote/main_listener.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/server_thread.h"

namespace vorlek {

TDataServer::TDataServer(TDataEngine& engine, TServerOptions options, std::unique_ptr<TServerAccounts> accounts,
                         std::unique_ptr<TConnectionLog> log)
    : engine_(&engine), options_(std::move(options)), accounts_(std::move(accounts)), log_(std::move(log)) {
  if (!accounts_) accounts_ = std::make_unique<TMemoryAccounts>();
  if (!log_) log_ = std::make_unique<TMemoryConnectionLog>();
  const TMD5Digest key = MD5DigestString(options_.encryption_password);
  cipher_key_ = engine.CryptoInit(key.data(), static_cast<uint32_t>(key.size()));
}

TDataServer::~TDataServer() { Stop(); }

void TDataServer::InstallFactory(TDataEngine& engine,
                                 std::function<std::unique_ptr<TServerAccounts>()> make_accounts) {
  engine.SetServerFactory([make_accounts](TDataEngine& server_engine, const TServerSettings& settings) {
    TServerOptions options;
    options.name = settings.name;
    options.description = settings.description;
    if (!settings.main_address.empty()) options.main_address = settings.main_address;
    if (settings.main_port != 0) options.main_port = settings.main_port;
    options.encrypted_only = settings.encrypted_only;
    options.encryption_password = settings.encryption_password;
    return std::make_unique<TDataServer>(server_engine, std::move(options),
                                         make_accounts ? make_accounts() : nullptr);
  });
}

void TDataServer::StartMainServer() {
  if (!listener_) listener_ = std::make_unique<TMainListener>(*this);
  stopping_ = false;
  listener_->Start(options_.main_address, options_.main_port);
}

const TRequestTable& TDataServer::Requests() const {
  return options_.requests != nullptr ? *options_.requests : MainRequestTable();
}

uint16_t TDataServer::MainPort() const { return listener_ ? listener_->Port() : 0; }

void TDataServer::Stop() {
  stopping_ = true;
  if (listener_) listener_->Stop();
  {
    std::unique_lock guard(threads_lock_);
    for (TServerThread* thread : threads_) thread->RequestStop();
    threads_changed_.wait(guard, [this] { return threads_.empty(); });
  }
  sessions_.Clear();
}

void TDataServer::DisconnectAll() {
  std::lock_guard guard(threads_lock_);
  for (TServerThread* thread : threads_) thread->RequestStop();
}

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

void TDataServer::ServeConnection(int socket, std::string address) {
  TServerThread thread(*this, socket, std::move(address));
  Register(thread);
  if (stopping_) thread.RequestStop();
  thread.Execute();
  Unregister(thread);
}

void TDataServer::StartConnection(int socket, std::string address, bool counted_as_pending) {
  auto thread = std::make_unique<TServerThread>(*this, socket, std::move(address));
  thread->SetPendingHandshakeCounted(counted_as_pending);
  Register(*thread);
  if (stopping_) thread->RequestStop();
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
}

bool TDataServer::EnterPendingHandshake() {
  uint32_t pending = pending_handshakes_.load();
  do {
    if (pending >= options_.max_pending_handshakes) return false;
  } while (!pending_handshakes_.compare_exchange_weak(pending, pending + 1));
  return true;
}

void TDataServer::LeavePendingHandshake() { pending_handshakes_.fetch_sub(1); }

}  // namespace vorlek
