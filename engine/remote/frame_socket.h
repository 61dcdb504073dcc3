#pragma once
// Blocking TCP transfers with a readiness wait, for both ends of a remote
// connection. Results follow the socket layer: a wait is ready, timed out or
// failed; a transfer is whole or not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorlek {

enum class TSocketWait : uint8_t { Ready = 0, TimedOut = 1, Failed = 2 };

using TSocketClock = std::chrono::steady_clock;

// Waits until the socket has data (or end of stream) to read.
TSocketWait WaitReadable(int socket, std::chrono::milliseconds timeout);

// Reads exactly the buffer's size by the deadline; false on end of stream,
// an error or the deadline.
bool ReadFully(int socket, std::span<uint8_t> buffer, TSocketClock::time_point deadline);

// The bytes one end of a connection has read from its socket ahead of the
// frame it is taking. The wait for a frame is a blocking read bounded by the
// socket's receive time-out, and a small frame's prefix and body come in
// with that one read: a wait, a read of the prefix and a read of the body
// were a system call each, on both ends of every round trip. Whatever came
// after the frame (the next frame of a peer that sends before it is
// answered) waits here for the next read. Belongs to one blocking socket,
// whose receive time-out it sets: Reset whenever that socket is closed or
// replaced, since a new socket may get the same number.
class TSocketReader {
 public:
  // Reads at most this much ahead; a longer rest of a frame goes straight
  // into the frame.
  static constexpr size_t kReadAheadBytes = 16384;

  bool Buffered() const { return start_ < end_; }
  void Reset() {
    start_ = end_ = 0;
    ended_ = false;
    receive_timeout_ = std::chrono::milliseconds(-1);
  }
  // As WaitReadable, taking what arrives into the buffer: Ready at once
  // while bytes are held, and Ready at the end of the stream (the read that
  // follows fails).
  TSocketWait WaitReadable(int socket, std::chrono::milliseconds timeout);
  // As ReadFully: the held bytes first, then the socket's.
  bool ReadFully(int socket, std::span<uint8_t> buffer, TSocketClock::time_point deadline);

 private:
  std::unique_ptr<uint8_t[]> held_;
  size_t start_ = 0;
  size_t end_ = 0;
  // The peer ended the stream (or it failed) while the wait read.
  bool ended_ = false;
  // The receive time-out last set on the socket; negative: none set.
  std::chrono::milliseconds receive_timeout_{-1};
};

// Sends all bytes in pieces of at most 65536, never blocking past the
// deadline; false when the peer is gone or the deadline passed with bytes
// left.
bool SendFully(int socket, std::span<const uint8_t> bytes, TSocketClock::time_point deadline);

// Whether the peer has ended the stream or the connection has failed, seen
// without waiting and without consuming what is waiting to be read.
bool PeerHasClosed(int socket);

// How a stream ends: the peer closed it in order, the connection failed
// (reset), or the deadline came first.
enum class TStreamEnd : uint8_t { Closed = 0, Reset = 1, TimedOut = 2 };
// Waits by the deadline for the stream's end, discarding what arrives first.
TStreamEnd WaitForStreamEnd(int socket, TSocketClock::time_point deadline);

// Milliseconds from now to the deadline, at least 0.
std::chrono::milliseconds TimeLeft(TSocketClock::time_point deadline);

// Connects a TCP socket to host:port (a name or an address); -1 on failure
// with errno set.
int ConnectTcp(const char* host, uint16_t port, std::chrono::milliseconds timeout);
// A listening socket on address:port (port 0: any free port); -1 on failure.
int ListenTcp(const char* address, uint16_t port, int backlog);
// The port a socket is bound to.
uint16_t LocalPort(int socket);
// The peer's address as text ("127.0.0.1").
std::string PeerAddress(int socket);
// Answers a connection that is refused before its first request with a
// frame of the error code alone, if the socket takes it at once, and closes
// it. What the peer has sent already is read first, so the close does not
// reset the connection before the peer has read the answer.
void RefuseConnection(int socket, std::span<const uint8_t> reply);

}  // namespace vorlek
