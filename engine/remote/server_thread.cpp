// One connection of the main listener: the request loop, the gates, error
// replies and callbacks with nested requests.
#include "engine/remote/server_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/lib/os_services.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/server_session.h"
#include "engine/remote/session_list.h"

namespace vorlek {
namespace {

// Engine errors that are ordinary outcomes of a request, not faults worth a
// log entry.
bool IsOrdinaryOutcome(TErrorCode code) {
  return code == VORLEK_KEYVIOL || code == VORLEK_KEYORRECDELETED || code == VORLEK_NOCURRREC ||
         code == VORLEK_RECNOTFOUND;
}

// The text of an engine error for the server's log. Errors raised while
// serving leave the server unnamed (the client names the host it reached);
// in the server's own log the server is this one.
std::string LoggedErrorText(const EVORLEKEngineError& error, const std::string& server_name) {
  if (!error.Context().server.empty() || server_name.empty()) return error.what();
  TEngineErrorContext context = error.Context();
  context.server = server_name;
  return EVORLEKEngineError(context).what();
}

}  // namespace

TServerThread::TServerThread(TDataServer& server, int socket, std::string address, TListenerKind kind)
    : server_(&server), kind_(kind), socket_(socket), address_(std::move(address)) {
  cipher_ = server.CipherKey().Clone();
}

TServerThread::~TServerThread() {
  if (socket_ >= 0) ::close(socket_);
}

void TServerThread::RequestStop() {
  stopping_ = true;
  CloseSocket();
}

void TServerThread::CloseSocket() {
  // The descriptor stays allocated until the thread object goes, so another
  // thread that stops this one never closes a number reused meanwhile.
  if (!closed_.exchange(true) && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void TServerThread::SetClientHello(int64_t version, bool encrypted, std::string_view client_name,
                                   uint32_t client_stamp) {
  client_version_ = version;
  encrypted_ = encrypted;
  client_name_ = std::string(client_name.substr(0, kMaxWireTextLength));
  client_stamp_ = client_stamp;
}

bool TServerThread::CountFailedLogin() { return ++failed_logins_ >= server_->Options().max_failed_logins; }

TConnectionDetails TServerThread::Details() const {
  TConnectionDetails details;
  details.session = session_ ? session_->Id() : 0;
  details.thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  details.request_code = current_code_;
  details.user = session_ ? session_->UserName() : std::string();
  details.encrypted = encrypted_;
  details.address = address_;
  details.client_version = client_version_;
  details.server_version = kRemoteVersion;
  return details;
}

void TServerThread::Log(TLogEntryKind kind, std::string_view text) { server_->Log().Write(kind, text, Details()); }

uint32_t TServerThread::FrameLimit() const {
  const TServerOptions& options = server_->Options();
  return session_ != nullptr && session_->LoggedIn() ? options.max_frame_length : options.max_login_frame_length;
}

std::chrono::milliseconds TServerThread::Timeout() const {
  if (handshake_pending_) return server_->Options().handshake_timeout;
  return std::chrono::seconds(server_->Accounts().ConnectionTimeout());
}

TSocketClock::time_point TServerThread::UnauthenticatedDeadline() const {
  const TServerOptions& options = server_->Options();
  return started_ + (handshake_pending_ ? options.handshake_timeout : options.login_timeout);
}

TFrameCoding TServerThread::ReplyCoding() {
  TFrameCoding coding;
  coding.peer_version = client_version_;
  coding.wanted_level = reply_level_;
  coding.cipher = encrypted_ && !first_exchange_ ? cipher_.get() : nullptr;
  return coding;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

bool TServerThread::ReceiveFrameBytes(std::vector<uint8_t>& frame, TSocketClock::time_point deadline) {
  uint8_t prefix[kFramePrefixSize];
  if (!reader_.ReadFully(socket_, prefix, deadline)) return false;
  uint32_t total_length = 0;
  if (CheckFramePrefix(prefix, server_->Engine().SignatureDigest(), FrameLimit(), total_length) !=
      TFramePrefix::Good)
    return false;
  frame.assign(total_length, 0);
  std::memcpy(frame.data(), prefix, kFramePrefixSize);
  return reader_.ReadFully(socket_, std::span<uint8_t>(frame).subspan(kFramePrefixSize), deadline);
}

TServerThread::TReceive TServerThread::ReceiveRequest() {
  if (!SocketOpen() || stopping_) return TReceive::TimedOut;
  // Before the login one deadline, from the connection's start, covers the
  // wait and the whole frame. After it the time-out bounds the wait, then
  // the whole frame once its first byte is there: a client that trickles
  // bytes cannot hold the thread longer.
  const bool unauthenticated = !authenticated_;
  const std::chrono::milliseconds wait = unauthenticated ? TimeLeft(UnauthenticatedDeadline()) : Timeout();
  if (reader_.WaitReadable(socket_, wait) != TSocketWait::Ready) return TReceive::TimedOut;
  const TSocketClock::time_point deadline =
      unauthenticated ? UnauthenticatedDeadline() : TSocketClock::now() + Timeout();
  std::vector<uint8_t> frame;
  if (!ReceiveFrameBytes(frame, deadline)) return TReceive::BadFrame;
  TCryptoContext* cipher = encrypted_ && !first_exchange_ ? cipher_.get() : nullptr;
  try {
    request_.Decode(server_->Engine(), std::move(frame), cipher, FrameLimit());
  } catch (...) {
    // A frame that does not decode is treated like one that did not frame.
    return TReceive::BadFrame;
  }
  reply_level_ = request_.WantedLevel();
  return TReceive::Frame;
}

bool TServerThread::SendFrame(std::span<const uint8_t> frame) {
  if (!SocketOpen()) return false;
  const TSocketClock::time_point deadline = TSocketClock::now() + Timeout();
  if (SendFully(socket_, frame, deadline)) return true;
  // A client that has not taken a reply within the time-out is not reading
  // (it may be pipelining requests without end); its connection is closed
  // by the caller, and the log says why.
  if (!stopping_ && !PeerHasClosed(socket_)) Log(TLogEntryKind::Warning, kReplyNotTakenClosure);
  return false;
}

void TServerThread::SendReply() {
  bool sent = false;
  try {
    sent = SendFrame(reply_.Encode(server_->Engine(), ReplyCoding()));
  } catch (...) {
    sent = false;
  }
  if (!sent) CloseSocket();
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

void TServerThread::Execute() {
  while (!stopping_ && SocketOpen()) {
    const TReceive received = ReceiveRequest();
    if (received != TReceive::Frame) break;
    try {
      ProcessRequest();
    } catch (const std::exception& error) {
      Log(TLogEntryKind::Error, std::string("Internal error processing request [") + error.what() + "]");
    }
  }
  CloseSocket();
  Disconnect();
}

void TServerThread::ProcessRequest() {
  const uint16_t code = request_.Code();
  current_code_ = code;
  suppress_reply_ = false;
  reply_.Begin(0);
  const bool was_pending = handshake_pending_;
  Dispatch(code);
  if (!stopping_ && SocketOpen() && code != REQUEST_PING && !suppress_reply_) {
    SendReply();
    if (disconnect_requested_) CloseSocket();
  }
  // Frames after the handshake's reply may be enciphered.
  if (was_pending && !handshake_pending_) first_exchange_ = false;
  if (!authenticated_ && session_ != nullptr && session_->LoggedIn()) {
    authenticated_ = true;
    server_->Budget(kind_).Leave(*this);
  }
  reply_.Shrink();
}

void TServerThread::Dispatch(uint16_t code) {
  if (code == REQUEST_PING) return;
  const TRequestEntry* entry = server_->Requests(kind_).Find(code);
  const bool nested = nesting_depth_ > 0;
  bool allowed = entry != nullptr;
  if (allowed && nested)
    allowed = entry->gate == TRequestGate::LoggedIn && !IsReleasingRequest(code) &&
              nesting_depth_ <= server_->Options().max_nesting_depth;
  if (allowed) {
    switch (entry->gate) {
      case TRequestGate::None:
        allowed = session_ == nullptr;
        break;
      case TRequestGate::Attached:
        allowed = session_ != nullptr && session_->IsValid();
        break;
      case TRequestGate::LoggedIn:
        allowed = session_ != nullptr && session_->IsValid() && session_->LoggedIn();
        break;
    }
  }
  if (!allowed) {
    WriteUnknownRequestReply();
    return;
  }
  RunHandler(*entry, code);
}

void TServerThread::RunHandler(const TRequestEntry& entry, uint16_t code) {
  (void)code;
  error_logged_ = false;
  try {
    TRequestContext context(*this, request_, reply_);
    entry.handler(context);
    reply_.CheckBodyLimit(server_->Options().max_reply_length);
  } catch (const EVORLEKEngineError& error) {
    if (!IsOrdinaryOutcome(error.ErrorCode()) && !error_logged_)
      Log(TLogEntryKind::Error, "Engine error [" + LoggedErrorText(error, server_->Options().name) + "]");
    WriteErrorReply(error);
  } catch (const std::exception& error) {
    Log(TLogEntryKind::Error, std::string("Engine error [") + error.what() + "]");
    WriteErrorReply(error);
  }
}

void TServerThread::WriteUnknownRequestReply() {
  reply_.Begin(VORLEK_REMOTEINVREQUEST);
  WriteErrorContext(reply_, TEngineErrorContext{}, client_version_);
}

void TServerThread::WriteErrorReply(const std::exception& error) {
  TEngineErrorContext context;
  if (const auto* engine_error = dynamic_cast<const EVORLEKEngineError*>(&error)) {
    context = engine_error->Context();
  } else {
    context.code = VORLEK_REMOTEUNKNOWN;
    context.message = std::string(error.what()).substr(0, kMaxWireTextLength);
  }
  reply_.Begin(context.code);
  WriteErrorContext(reply_, context, client_version_);
}

void TServerThread::Disconnect() {
  server_->Budget(kind_).Leave(*this);
  if (session_ == nullptr) return;
  if (kind_ == TListenerKind::Admin) {
    Log(TLogEntryKind::Information, "Admin connection closed");
    if (session_->ConnectionCounted()) {
      server_->Accounts().RemoveUserConnection(session_->UserName());
      session_->SetConnectionCounted(false);
    }
    std::unique_ptr<TServerSession> freed = server_->AdminSessions().Detach(*session_)
                                                ? server_->AdminSessions().Remove(*session_)
                                                : nullptr;
    session_ = nullptr;
    return;
  }
  Log(TLogEntryKind::Information, "Connection closed");
  // A detached session holds no connection of its user; reconnecting counts
  // it again.
  if (session_->ConnectionCounted()) {
    server_->Accounts().RemoveUserConnection(session_->UserName());
    session_->SetConnectionCounted(false);
  }
  try {
    if (session_->UserName().empty())
      server_->Engine().DoServerLogout(session_->UserData());
    else
      server_->Engine().DoServerDisconnect(session_->UserData(), session_->LastAddress());
  } catch (...) {
    // The application's notification cannot keep a connection open.
  }
  // A session an administrator removed while this thread served it is freed
  // now that nothing runs on it any more.
  std::unique_ptr<TServerSession> freed =
      server_->Sessions().Detach(*session_) ? server_->Sessions().Remove(*session_) : nullptr;
  session_ = nullptr;
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

bool TServerThread::SendCallback(TCallbackKind kind, const TCallbackPut& put, const TCallbackRead* read) {
  if (stopping_ || !SocketOpen()) return false;
  TFrameWriter::TSaved saved_reply = reply_.Save();
  reply_.Begin(VORLEK_REMOTECALLBACK);
  reply_.PutUInt16(static_cast<uint16_t>(kind));
  if (put) put(reply_);
  bool sent = false;
  try {
    sent = SendFrame(reply_.Encode(server_->Engine(), ReplyCoding()));
  } catch (...) {
    sent = false;
  }
  if (!sent) {
    CloseSocket();
    reply_.Restore(std::move(saved_reply));
    return false;
  }
  bool answered = read == nullptr;
  if (read != nullptr) {
    // The outer request's frame is kept aside while nested requests use the
    // reader; moving keeps its bytes where they are.
    TFrameReader outer_request = std::move(request_);
    const uint16_t outer_code = current_code_;
    ++nesting_depth_;
    while (!stopping_ && SocketOpen()) {
      if (ReceiveRequest() != TReceive::Frame) {
        CloseSocket();
        break;
      }
      if (request_.Code() == REQUEST_CALLBACKRESPONSE) {
        try {
          (*read)(request_);
          answered = true;
        } catch (...) {
          answered = false;
        }
        break;
      }
      try {
        ProcessRequest();
      } catch (const std::exception& error) {
        Log(TLogEntryKind::Error, std::string("Internal error processing request [") + error.what() + "]");
      }
    }
    --nesting_depth_;
    request_ = std::move(outer_request);
    current_code_ = outer_code;
  }
  reply_.Restore(std::move(saved_reply));
  return answered;
}

}  // namespace vorlek
