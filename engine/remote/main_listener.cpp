// The main listener's accept loop.
#include "engine/remote/main_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/data_engine.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

constexpr int kListenBacklog = 128;
// The accept loop looks at its stop flag this often.
constexpr int kAcceptPollMilliseconds = 50;

}  // namespace

TMainListener::TMainListener(TDataServer& server, TListenerKind kind) : server_(&server), kind_(kind) {}

TMainListener::~TMainListener() { Stop(); }

void TMainListener::Start(const std::string& address, uint16_t port) {
  if (socket_ >= 0) return;
  socket_ = ListenTcp(address.c_str(), port, kListenBacklog);
  if (socket_ < 0) server_->Engine().RaiseError(VORLEK_REMOTECONNECT, {.server = address});
  port_ = LocalPort(socket_);
  // The refusal names its cause in the message of an error context, which
  // clients that read only the code pass over: a client that reads it knows
  // to try again shortly, where a server at its MaxConnections is full.
  TFrameWriter refusal;
  refusal.Begin(VORLEK_REMOTEMAXCONNECT);
  TEngineErrorContext busy;
  busy.code = VORLEK_REMOTEMAXCONNECT;
  busy.message = std::string(kBusyRefusalMessage);
  WriteErrorContext(refusal, busy, kRemoteVersion);
  const std::span<const uint8_t> frame = refusal.Encode(server_->Engine(), {.peer_version = kRemoteVersion});
  refusal_.assign(frame.begin(), frame.end());
  stopping_ = false;
  thread_ = std::thread([this] { AcceptLoop(); });
}

void TMainListener::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

void TMainListener::AcceptLoop() {
  while (!stopping_) {
    pollfd descriptor{socket_, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, kAcceptPollMilliseconds);
    if (ready <= 0) continue;
    const int client = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (stopping_) {
      ::close(client);
      continue;
    }
    std::string address = PeerAddress(client);
    if (!server_->StartConnection(client, address, kind_)) {
      RefuseConnection(client, refusal_);
      server_->LogRefusedConnection(address, kind_);
    }
  }
}

}  // namespace vorlek
