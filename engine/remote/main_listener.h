#pragma once
// The main listener: accepts client connections on the server's main
// address and port and hands each to the server, which serves it on a
// thread of its own. A connection for which the listener's budget of
// connections not logged in yet has no place (TConnectionBudget) is
// answered at once with VORLEK_REMOTEMAXCONNECT and the busy cause, if it
// can take the answer, and closed; the refusals are logged, at most one
// entry a second. The administration listener is another TMainListener
// with a budget of its own.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/server_thread.h"

namespace vorlek {

class TDataServer;

class TMainListener {
 public:
  explicit TMainListener(TDataServer& server, TListenerKind kind = TListenerKind::Main);
  ~TMainListener();
  TMainListener(const TMainListener&) = delete;
  TMainListener& operator=(const TMainListener&) = delete;

  // Binds and starts accepting; raises the socket error's engine code when
  // the address cannot be bound.
  void Start(const std::string& address, uint16_t port);
  // Stops accepting (connections already accepted go on).
  void Stop();
  uint16_t Port() const { return port_; }

 private:
  void AcceptLoop();

  TDataServer* server_;
  TListenerKind kind_;
  int socket_ = -1;
  // The answer to a refused connection: a reply frame of the code alone.
  std::vector<uint8_t> refusal_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorlek
