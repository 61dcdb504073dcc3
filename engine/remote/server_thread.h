#pragma once
// TServerThread: one connection of the main listener, served on one thread.
//
// The loop reads a request frame, decodes it, passes it through the gates
// (handshake first, then login; a request that comes too early gets the
// unknown-request reply 11308 and the connection stays open), runs its
// handler from the dispatch table and sends the reply. Callbacks to the
// client are sent in the middle of a request; while the thread waits for a
// callback's answer it serves the client's nested requests on the same
// thread, except the ones that would free what the outer request is using.
//
// Every length that comes from the network is checked before it is used:
// the frame length against the connection's limit (smaller until login), the
// body against the frame, each parameter against its destination. Until the
// handshake is done, the whole first frame must have come within the
// handshake time-out counted from the connection's start; after it, the
// connection time-out bounds the wait for the next request, then the whole
// frame, and each reply's sending: a client that does not read its replies
// holds its thread no longer than one that sends nothing. A connection that
// has not logged in within the login time-out of its start is closed: a
// finished handshake proves nothing, and until its login the connection
// holds a place of its listener's budget (TConnectionBudget), which it
// gives back at its login or its end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lib/engine_error.h"
#include "engine/remote/connection_log.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {

class TCryptoContext;
class TDataServer;
class TRequestTable;
class TServerSession;

// Which listener accepted a connection: the main one serves the engine's
// requests, the administration one the configuration and the server.
enum class TListenerKind : uint8_t { Main = 0, Admin = 1 };

class TServerThread {
 public:
  // Takes over the connected socket.
  TServerThread(TDataServer& server, int socket, std::string address, TListenerKind kind = TListenerKind::Main);
  ~TServerThread();
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // Serves the connection until it ends, then detaches the session.
  void Execute();
  // From any thread: ends the connection (the socket is shut down; the
  // thread notices at its next wait).
  void RequestStop();
  bool Stopping() const { return stopping_.load(); }
  bool SocketOpen() const { return socket_ >= 0 && !closed_.load(); }

  TDataServer& Server() const { return *server_; }
  TListenerKind Kind() const { return kind_; }
  TServerSession* Session() const { return session_; }
  int64_t ClientVersion() const { return client_version_; }
  bool Encrypted() const { return encrypted_; }
  const std::string& ClientAddress() const { return address_; }
  const std::string& ClientName() const { return client_name_; }
  uint32_t ClientStamp() const { return client_stamp_; }
  uint32_t NestingDepth() const { return nesting_depth_; }

  // ----- For the connection handlers -----
  void SetClientHello(int64_t version, bool encrypted, std::string_view client_name, uint32_t client_stamp);
  void SetSession(TServerSession* session) { session_ = session; }
  // The handshake is done: the frames after its reply may be enciphered.
  void HandshakeDone() { handshake_pending_ = false; }
  // Gives the socket back to the caller (a connection that is not served).
  int ReleaseSocket() { return std::exchange(socket_, -1); }
  // The thread's own copy of the server's cipher.
  TCryptoContext& Cipher() { return *cipher_; }
  // Counts a failed login; true when the connection has used up its tries.
  bool CountFailedLogin();
  void SuppressReply() { suppress_reply_ = true; }
  // The error about to be raised has been logged already.
  void SetErrorLogged() { error_logged_ = true; }
  void RequestDisconnect() { disconnect_requested_ = true; }
  // Closes the socket at once.
  void CloseSocket();
  TConnectionDetails Details() const;
  void Log(TLogEntryKind kind, std::string_view text);

  // ----- Callbacks (see TRequestContext) -----
  bool SendCallback(TCallbackKind kind, const TCallbackPut& put, const TCallbackRead* read);

 private:
  enum class TReceive : uint8_t { TimedOut = 0, Frame = 1, BadFrame = 2 };

  // Waits for the next frame (up to the connection time-out), then reads
  // the whole of it within the time-out and decodes it into request_.
  TReceive ReceiveRequest();
  bool ReceiveFrameBytes(std::vector<uint8_t>& frame, TSocketClock::time_point deadline);
  bool SendFrame(std::span<const uint8_t> frame);
  // One request: gates, handler, reply.
  void ProcessRequest();
  void Dispatch(uint16_t code);
  void RunHandler(const TRequestEntry& entry, uint16_t code);
  void WriteUnknownRequestReply();
  void WriteErrorReply(const std::exception& error);
  void SendReply();
  void Disconnect();
  uint32_t FrameLimit() const;
  std::chrono::milliseconds Timeout() const;
  // When the next frame must have come in whole, while the connection has
  // not logged in: the handshake time-out for the first frame, the login
  // time-out for the others, both counted from the connection's start.
  TSocketClock::time_point UnauthenticatedDeadline() const;
  TFrameCoding ReplyCoding();

  TDataServer* server_;
  TListenerKind kind_;
  int socket_;
  TSocketReader reader_;
  std::string address_;
  TSocketClock::time_point started_ = TSocketClock::now();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<TCryptoContext> cipher_;
  TServerSession* session_ = nullptr;
  bool handshake_pending_ = true;
  bool first_exchange_ = true;
  bool disconnect_requested_ = false;
  bool suppress_reply_ = false;
  bool error_logged_ = false;
  int64_t client_version_ = 0;
  bool encrypted_ = false;
  std::string client_name_;
  uint32_t client_stamp_ = 0;
  uint8_t reply_level_ = 0;
  uint32_t failed_logins_ = 0;
  uint32_t nesting_depth_ = 0;
  uint16_t current_code_ = 0;
  // Logged in (or reconnected to a logged-in session): the connection no
  // longer holds a place of its listener's budget, nor has to beat the
  // login deadline.
  bool authenticated_ = false;
  TFrameReader request_;
  TFrameWriter reply_;
};

}  // namespace vorlek
