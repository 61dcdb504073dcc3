// POSIX sockets with poll() waits.
#include "engine/remote/frame_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/remote/wire_frame.h"

namespace vorlek {

std::chrono::milliseconds TimeLeft(TSocketClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TSocketClock::now());
  // A deadline already passed gives 0, never a negative wait.
  return std::max(left, std::chrono::milliseconds(0));
}

TSocketWait WaitReadable(int socket, std::chrono::milliseconds timeout) {
  const auto deadline = TSocketClock::now() + timeout;
  for (;;) {
    pollfd descriptor{socket, POLLIN, 0};
    const auto left = TimeLeft(deadline).count();
    // poll takes an int of milliseconds, so the wait is capped at 2^30 ms.
    const int result = ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    // Any event counts as ready, hang-up and error included; the caller's next recv reports them.
    if (result > 0) return TSocketWait::Ready;
    if (result == 0) return TSocketWait::TimedOut;
    // An interrupted poll is retried with only the time left to the same deadline.
    if (errno != EINTR) return TSocketWait::Failed;
  }
}

bool PeerHasClosed(int socket) {
  pollfd descriptor{socket, POLLIN | POLLRDHUP, 0};
  int result = 0;
  do {
    // A zero time-out only looks at the socket's state, without waiting.
    result = ::poll(&descriptor, 1, 0);
  } while (result < 0 && errno == EINTR);
  // A failed poll is taken as a closed peer.
  if (result < 0) return true;
  if (result == 0) return false;
  // POLLRDHUP reports that the peer shut down its sending side, even while data is still unread.
  if ((descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  uint8_t byte = 0;
  // The byte is peeked, not taken, so data still waiting stays for the reader; 0 means an orderly
  // close, and EAGAIN means nothing is there yet.
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TStreamEnd WaitForStreamEnd(int socket, TSocketClock::time_point deadline) {
  uint8_t discarded[256];
  for (;;) {
    const TSocketWait wait = WaitReadable(socket, TimeLeft(deadline));
    if (wait == TSocketWait::TimedOut) return TStreamEnd::TimedOut;
    if (wait == TSocketWait::Failed) return TStreamEnd::Reset;
    // Anything the peer still sends is read and thrown away; only recv returning 0 means it
    // closed.
    const ssize_t got = ::recv(socket, discarded, sizeof discarded, MSG_DONTWAIT);
    if (got == 0) return TStreamEnd::Closed;
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return TStreamEnd::Reset;
  }
}

bool ReadFully(int socket, std::span<uint8_t> buffer, TSocketClock::time_point deadline) {
  size_t done = 0;
  // Bytes already there are taken without a wait: most of a frame has
  // arrived with its first byte, and a wait is a system call per piece.
  bool wait = false;
  while (done < buffer.size()) {
    if (wait && WaitReadable(socket, TimeLeft(deadline)) != TSocketWait::Ready) return false;
    const size_t piece = std::min<size_t>(buffer.size() - done, kFramePieceSize);
    const ssize_t got = ::recv(socket, buffer.data() + done, piece, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      wait = false;
    } else if (got == 0) {
      // The peer closed before the buffer was full.
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

TSocketWait TSocketReader::WaitReadable(int socket, std::chrono::milliseconds timeout) {
  // Held bytes, or an end already seen, are reported without a system call so the caller reads
  // them next.
  if (Buffered() || ended_) return TSocketWait::Ready;
  if (held_ == nullptr) held_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAheadBytes);
  const auto deadline = TSocketClock::now() + timeout;
  for (;;) {
    // A time-out of 0 on the socket would mean none: a wait with no time
    // left only takes what is there.
    const auto left = std::min(TimeLeft(deadline), std::chrono::milliseconds(int64_t{1} << 30));
    int flags = MSG_DONTWAIT;
    if (left.count() > 0) {
      flags = 0;
      // SO_RCVTIMEO is set again only when the wait differs from the last one set; 1500 ms gives
      // tv_sec 1 and tv_usec 500000.
      if (left != receive_timeout_) {
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(left.count() / 1000);
        limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000 * 1000);
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return TSocketWait::Failed;
        receive_timeout_ = left;
      }
    }
    // With time left the recv blocks for at most SO_RCVTIMEO; with none it only takes bytes
    // already there.
    const ssize_t got = ::recv(socket, held_.get(), kReadAheadBytes, flags);
    if (got > 0) {
      start_ = 0;
      end_ = static_cast<size_t>(got);
      return TSocketWait::Ready;
    }
    // A close or a failed read is recorded in ended_ and reported as ready, so the caller's read
    // meets the end instead of waiting again.
    if (got == 0) {
      ended_ = true;
      return TSocketWait::Ready;
    }
    if (errno == EINTR) continue;
    // EAGAIN after a blocking recv means the receive time-out ran out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TSocketWait::TimedOut;
    ended_ = true;
    return TSocketWait::Ready;
  }
}

bool TSocketReader::ReadFully(int socket, std::span<uint8_t> buffer, TSocketClock::time_point deadline) {
  // Held bytes are used first; if the stream has ended and they are not enough, the read fails.
  size_t done = std::min(buffer.size(), end_ - start_);
  if (done != 0) {
    std::memcpy(buffer.data(), held_.get() + start_, done);
    start_ += done;
  }
  if (done < buffer.size() && ended_) return false;
  bool wait = false;
  while (done < buffer.size()) {
    if (wait && vorlek::WaitReadable(socket, TimeLeft(deadline)) != TSocketWait::Ready) return false;
    const size_t wanted = buffer.size() - done;
    // Nothing is held here: every held byte was taken before the socket is
    // read again.
    const bool ahead = wanted < kReadAheadBytes;
    // Short reads go through the held buffer: with 10 bytes wanted and 100 received, 10 are copied
    // and start_ 10, end_ 100 keep 90 for the next call. Longer reads go straight into the
    // caller's buffer.
    if (ahead && held_ == nullptr) held_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAheadBytes);
    uint8_t* target = ahead ? held_.get() : buffer.data() + done;
    const ssize_t got =
        ::recv(socket, target, ahead ? kReadAheadBytes : std::min<size_t>(wanted, kFramePieceSize), MSG_DONTWAIT);
    if (got > 0) {
      size_t taken = static_cast<size_t>(got);
      if (ahead) {
        taken = std::min(taken, wanted);
        std::memcpy(buffer.data() + done, held_.get(), taken);
        start_ = taken;
        end_ = static_cast<size_t>(got);
      }
      done += taken;
      wait = false;
    } else if (got == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait = true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool SendFully(int socket, std::span<const uint8_t> bytes, TSocketClock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t piece = std::min<size_t>(bytes.size() - done, kFramePieceSize);
    // Never blocking in send: a peer that stops reading must not hold the
    // sender past the deadline.
    const ssize_t sent = ::send(socket, bytes.data() + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd descriptor{socket, POLLOUT, 0};
      // A full send buffer is waited on for the time left; a time-out or poll error fails the
      // send.
      const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(TimeLeft(deadline).count(), 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    // A send that returns 0 or fails any other way ends the send as failed.
    return false;
  }
  return true;
}

int ConnectTcp(const char* host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0 || found == nullptr) {
    // A failed name lookup is reported to the caller as EHOSTUNREACH.
    errno = EHOSTUNREACH;
    return -1;
  }
  int result = -1;
  // Each address found is tried in turn, each with the full time-out, until one connects.
  for (addrinfo* address = found; address != nullptr && result < 0; address = address->ai_next) {
    const int socket = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (socket < 0) continue;
    // Non-blocking while connecting, so the time-out holds.
    const int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int status = ::connect(socket, address->ai_addr, address->ai_addrlen);
    if (status < 0 && errno == EINPROGRESS) {
      pollfd descriptor{socket, POLLOUT, 0};
      // Only one descriptor is polled, so 1 means it became writable; SO_ERROR then tells whether
      // the connect worked.
      if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
        status = error == 0 ? 0 : -1;
        errno = error;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (status == 0) {
      ::fcntl(socket, F_SETFL, flags);
      const int on = 1;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      result = socket;
    } else {
      // errno is saved across close so the caller sees why the last address failed.
      const int saved = errno;
      ::close(socket);
      errno = saved;
    }
  }
  ::freeaddrinfo(found);
  // -1 when no address connected.
  return result;
}

int ListenTcp(const char* address, uint16_t port, int backlog) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // A null or empty address listens on every IPv4 interface; otherwise it must be a dotted IPv4
  // address.
  if (address == nullptr || *address == '\0') {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, address, &local.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 || ::listen(socket, backlog) < 0) {
    // errno is kept across close for the caller.
    const int saved = errno;
    ::close(socket);
    errno = saved;
    return -1;
  }
  return socket;
}

uint16_t LocalPort(int socket) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // 0 when the name can't be read or the family is neither IPv4 nor IPv6; after listening on port
  // 0 this gives the port the system chose.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) < 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return 0;
}

std::string PeerAddress(int socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // An empty text when the peer can't be read; another family also gives empty text.
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  return text;
}

void RefuseConnection(int socket, std::span<const uint8_t> reply) {
  // A hello is far smaller than this; a peer that sent more is not waiting
  // for an answer.
  constexpr int kMaxDrainPieces = 16;
  uint8_t discarded[4096];
  // Unread bytes are drained first, at most 16 pieces of 4096 bytes: closing with unread data
  // makes TCP send a reset, which can discard the reply.
  for (int piece = 0; piece < kMaxDrainPieces; ++piece)
    if (::recv(socket, discarded, sizeof discarded, MSG_DONTWAIT) <= 0) break;
  (void)::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket, SHUT_WR);
  ::close(socket);
}

}  // namespace vorlek
