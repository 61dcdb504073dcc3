#pragma once
// Connections that hold a server without serving a client, for the tests of
// the server's bounds: sockets from other loopback addresses that say
// nothing, trickle their hello or stop after it, reopened as soon as the
// server closes them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/wire_frame.h"

namespace vorlek::remote_test {

// The flood comes from this loopback address, the normal client from
// 127.0.0.1: the server tells them apart as it would two machines.
inline constexpr const char* kFloodAddress = "127.0.0.2";

// A socket connected to the port from the source address; -1 on failure.
inline int ConnectFrom(const char* source, uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

inline std::vector<uint8_t> HelloFrame() {
  TFrameWriter hello;
  hello.Begin(REQUEST_CONNECTPARAMS);
  hello.PutInt64(kRemoteVersion);
  hello.PutBool(false);
  hello.PutText("FLOOD");
  hello.PutUInt32(7);
  const std::span<const uint8_t> frame = hello.Encode(Engine(), {.peer_version = kRemoteVersion});
  return {frame.begin(), frame.end()};
}

// The result code of the server's first answer on the socket; -1 when the
// connection ended (or stayed silent) without one.
inline int32_t FirstAnswer(int socket, std::chrono::milliseconds wait) {
  if (WaitReadable(socket, wait) != TSocketWait::Ready) return -1;
  uint8_t header[kFrameHeaderSize];
  if (!ReadFully(socket, header, TSocketClock::now() + std::chrono::seconds(5))) return -1;
  return static_cast<uint16_t>(header[kFrameCodeOffset] | (header[kFrameCodeOffset + 1] << 8));
}

// Holds idle, slow and handshaken sockets open from one address (by default
// kFloodAddress) on a thread of its own: a socket the server closes is
// opened again at once; a slow one sends the next byte of a hello every
// trickle interval; a handshaken one sends its whole hello when it opens and
// then nothing more (it never logs in, and never reads the answer).
class TFlood {
 public:
  TFlood(uint16_t port, size_t idle, size_t slow, std::chrono::milliseconds trickle,
         const char* address = kFloodAddress, size_t handshaken = 0)
      : port_(port),
        address_(address),
        idle_(idle, -1),
        slow_(slow, -1),
        handshaken_(handshaken, -1),
        sent_(slow, 0),
        hello_(HelloFrame()),
        trickle_(trickle) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TFlood() {
    stop_ = true;
    thread_.join();
    for (const int socket : idle_) Close(socket);
    for (const int socket : slow_) Close(socket);
    for (const int socket : handshaken_) Close(socket);
  }
  // Every socket has been opened at least once.
  bool AllOpened() const { return all_opened_.load(); }
  size_t Reopened() const { return reopened_.load(); }

 private:
  static void Close(int socket) {
    if (socket >= 0) ::close(socket);
  }
  // Opens the socket again when the server has closed it; true when it did.
  bool Refresh(int& socket) {
    if (socket >= 0 && !PeerHasClosed(socket)) return false;
    if (socket >= 0) ++reopened_;
    Close(socket);
    socket = ConnectFrom(address_, port_);
    return true;
  }
  void Run() {
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      for (int& socket : idle_) Refresh(socket);
      for (int& socket : handshaken_)
        if (Refresh(socket) && socket >= 0)
          (void)::send(socket, hello_.data(), hello_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      const bool trickle_now = std::chrono::steady_clock::now() >= next_byte;
      for (size_t i = 0; i < slow_.size(); ++i) {
        if (Refresh(slow_[i])) sent_[i] = 0;
        if (trickle_now && slow_[i] >= 0 && sent_[i] < hello_.size() &&
            ::send(slow_[i], &hello_[sent_[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++sent_[i];
      }
      if (trickle_now) next_byte += trickle_;
      all_opened_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  uint16_t port_;
  const char* address_;
  std::vector<int> idle_;
  std::vector<int> slow_;
  std::vector<int> handshaken_;
  std::vector<size_t> sent_;
  std::vector<uint8_t> hello_;
  std::chrono::milliseconds trickle_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> all_opened_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace vorlek::remote_test
