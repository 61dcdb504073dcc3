#pragma once
// The client end of a server connection in the tests: a socket pair whose
// other end a TDataServer serves on its own thread (or a socket connected to
// a listener), and frames written and read one by one, so that a test can
// send exactly the bytes it means.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/wire_frame.h"

namespace vorlek::remote_test {

class TFrameClient {
 public:
  // Connects a socket pair to the server, which serves its end on a thread.
  explicit TFrameClient(TDataServer& server, TListenerKind kind = TListenerKind::Main) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    socket_ = ends[0];
    server_thread_ =
        std::thread([&server, end = ends[1], kind] { server.ServeConnection(end, "127.0.0.1", kind); });
  }
  // Takes over a socket connected to a listener (of this process or of
  // another).
  explicit TFrameClient(int connected_socket) : socket_(connected_socket) {}
  ~TFrameClient() {
    ::shutdown(socket_, SHUT_RDWR);
    if (server_thread_.joinable()) server_thread_.join();
    ::close(socket_);
  }
  TFrameClient(const TFrameClient&) = delete;
  TFrameClient& operator=(const TFrameClient&) = delete;

  int Socket() const { return socket_; }
  // After a successful handshake with encryption, later frames are
  // enciphered with the key of this password.
  void SetCipher(std::string_view password) {
    const TMD5Digest key = MD5DigestString(password);
    cipher_ = Engine().CryptoInit(key.data(), static_cast<uint32_t>(key.size()));
  }
  TCryptoContext* Cipher() { return encrypted_ ? cipher_.get() : nullptr; }
  void SetEncrypted(bool on) { encrypted_ = on; }

  // Sends one request frame.
  void Send(uint16_t code, const std::function<void(TFrameWriter&)>& put = {}, uint8_t compression = 0) {
    TFrameWriter writer;
    writer.Begin(code);
    if (put) put(writer);
    SendRaw(writer.Encode(Engine(), {.peer_version = kRemoteVersion, .wanted_level = compression,
                                     .cipher = Cipher()}));
  }
  // False when the server closed the connection before taking it all.
  bool SendRaw(std::span<const uint8_t> bytes) {
    return SendFully(socket_, bytes, TSocketClock::now() + std::chrono::seconds(5));
  }

  // The next frame from the server, or nothing when the connection closed
  // (or stayed silent for the wait).
  std::optional<TFrameReader> Receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (WaitReadable(socket_, wait) != TSocketWait::Ready) return std::nullopt;
    const auto deadline = TSocketClock::now() + std::chrono::seconds(10);
    uint8_t prefix[kFramePrefixSize];
    if (!ReadFully(socket_, prefix, deadline)) return std::nullopt;
    const uint32_t total = static_cast<uint32_t>(ReadInt32Value(prefix + kFrameTotalLengthOffset));
    if (total < kMinFrameLength || total > kDefaultMaxFrameLength) return std::nullopt;
    std::vector<uint8_t> frame(total);
    std::memcpy(frame.data(), prefix, kFramePrefixSize);
    if (!ReadFully(socket_, std::span<uint8_t>(frame).subspan(kFramePrefixSize), deadline)) return std::nullopt;
    last_frame_ = frame;
    TFrameReader reader;
    reader.Decode(Engine(), std::move(frame), Cipher(), kDefaultMaxFrameLength);
    return reader;
  }
  // The last frame as it came over the wire.
  const std::vector<uint8_t>& LastFrame() const { return last_frame_; }

  // True when the server closed the connection (end of stream).
  bool Closed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (WaitReadable(socket_, wait) != TSocketWait::Ready) return false;
    uint8_t byte;
    return ::recv(socket_, &byte, 1, MSG_PEEK) <= 0;
  }

  // Sends a request and returns the reply (fails the test without one).
  TFrameReader Call(uint16_t code, const std::function<void(TFrameWriter&)>& put = {}) {
    Send(code, put);
    std::optional<TFrameReader> reply = Receive();
    if (!reply) {
      ADD_FAILURE() << "no reply to request " << code;
      return TFrameReader{};
    }
    return std::move(*reply);
  }

  // The handshake; the session identifier.
  uint32_t Handshake(bool encrypted = false, int64_t version = kRemoteVersion) {
    TFrameReader reply = Call(REQUEST_CONNECTPARAMS, [&](TFrameWriter& writer) {
      writer.PutInt64(version);
      writer.PutBool(encrypted);
      writer.PutText(client_name);
      writer.PutUInt32(client_stamp);
    });
    EXPECT_EQ(reply.Code(), 0);
    if (reply.Code() != 0) return 0;
    encrypted_ = encrypted;
    return reply.NextUInt32();
  }

  // Sends the login block of the user and password; the reply.
  TFrameReader Login(std::string_view user, std::string_view password) {
    std::vector<uint8_t> block = LoginBlock(user, password);
    const TMD5Digest key = MD5DigestString(server_password);
    auto cipher = Engine().CryptoInit(key.data(), static_cast<uint32_t>(key.size()));
    Engine().EncryptBuffer(*cipher, block.data(), static_cast<uint32_t>(block.size()));
    return Call(REQUEST_LOGIN, [&](TFrameWriter& writer) {
      writer.PutUInt32(static_cast<uint32_t>(block.size()));
      writer.PutParam(block.data(), static_cast<uint32_t>(block.size()));
    });
  }

  static std::vector<uint8_t> LoginBlock(std::string_view user, std::string_view password) {
    std::vector<uint8_t> block;
    block.push_back(static_cast<uint8_t>(user.size()));
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(static_cast<uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    while (block.size() % 8 != 0) block.push_back(0);
    return block;
  }

  std::string client_name = "TESTHOST1234";
  uint32_t client_stamp = 0x5A5A1234;
  std::string server_password{kDefaultRemoteEncryptionPassword};

 private:
  int socket_ = -1;
  std::thread server_thread_;
  bool encrypted_ = false;
  std::unique_ptr<TCryptoContext> cipher_;
  std::vector<uint8_t> last_frame_;
};

// The engine error a call raises, or code 0 when it raises none.
inline TErrorCode ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVORLEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace vorlek::remote_test
