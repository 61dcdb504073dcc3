// The client end of a remote session: connection, handshake, login,
// reconnection, the request/reply cycle, keep-alive and traces.
#include "engine/remote/remote_session_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/lib/os_services.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_codes.h"

namespace vorlek {
namespace {

constexpr uint32_t kMaxLoginTries = 3;
constexpr uint32_t kLoginBlockAlignment = 8;
constexpr uint16_t kFullPercent = 100;
// The pauses between handshakes of a reconnection the server closed: they
// double from the first to the last.
constexpr std::chrono::milliseconds kFirstReattachPause{5};
constexpr std::chrono::milliseconds kLastReattachPause{200};
// How long a new connection keeps trying while the server says it is busy
// (never longer than the session's RemoteTimeout).
constexpr std::chrono::seconds kBusyRetryLimit{10};

// A handshake the server turned away for want of a place just now, or a
// connection it closed before answering (which is what a busy listener does
// when its answer does not get through).
bool IsBusyRefusal(const EVORLEKEngineError& error) {
  return error.ErrorCode() == VORLEK_REMOTECOMMLOST ||
         (error.ErrorCode() == VORLEK_REMOTEUNKNOWN && error.Context().message == kBusyRefusalMessage);
}

// The session's request lock, held for a whole request (the keep-alive
// thread takes it too).
class TRequestLock {
 public:
  explicit TRequestLock(TDataSession& session) : session_(session) { session_.Lock(); }
  ~TRequestLock() { session_.Unlock(); }
  TRequestLock(const TRequestLock&) = delete;
  TRequestLock& operator=(const TRequestLock&) = delete;

 private:
  TDataSession& session_;
};

}  // namespace

uint32_t ClientStamp() {
  static const uint32_t stamp = [] {
    std::random_device source;
    uint32_t value = 0;
    while (value == 0) value = source();
    return value;
  }();
  return stamp;
}

std::string ClientName() { return GetComputerNameText() + std::to_string(GetProcessIdValue()); }

TRemoteSessionLink& InstallRemoteLink(TDataSession& session) {
  auto link = std::make_unique<TRemoteSessionLink>(session);
  TRemoteSessionLink& installed = *link;
  session.SetRemoteLink(std::move(link));
  return installed;
}

TRemoteSessionLink::TRemoteSessionLink(TDataSession& session) : session_(&session) {}

TRemoteSessionLink::~TRemoteSessionLink() {
  StopPing();
  if (socket_ >= 0) ::close(socket_);
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

[[noreturn]] void TRemoteSessionLink::RaiseLinkError(TErrorCode code, std::string_view user) {
  const std::string server = session_->GetRemoteHost();
  session_->OwnerEngine().RaiseError(code, {.server = server, .user = user});
}

[[noreturn]] void TRemoteSessionLink::RaiseCommLost() { RaiseLinkError(VORLEK_REMOTECOMMLOST); }

void TRemoteSessionLink::OpenSocket(TTraceKind kind) {
  const uint32_t start = GetTicks();
  const std::string host = session_->GetRemoteHost();
  const auto timeout = std::chrono::seconds(std::max<uint32_t>(session_->RemoteTimeout(), 1));
  socket_ = ConnectTcp(host.c_str(), session_->RemotePort(), timeout);
  reader_.Reset();
  if (socket_ < 0) RaiseLinkError(VORLEK_REMOTECONNECT);
  Trace(kind, TicksElapsed(start, GetTicks()), 0, 0);
  const TMD5Digest key = MD5DigestString(session_->RemoteEncryptionPassword());
  cipher_ = session_->OwnerEngine().CryptoInit(key.data(), static_cast<uint32_t>(key.size()));
}

void TRemoteSessionLink::Connect(TDataSession& session) {
  session_ = &session;
  if (Connected()) return;
  // A session the server still keeps is reconnected to, with its open
  // databases, cursors and statements.
  if (logged_in_ && session_id_ != 0) {
    TryReconnect();
    return;
  }
  reconnect_declined_ = false;
  session_id_ = 0;
  ShakeHands(TTraceKind::Connect, false);
  Login();
}

// Sends a handshake frame and takes its reply; a lost connection or a refusal
// closes the connection and raises.
void TRemoteSessionLink::ExchangeHello(TFrameWriter& hello) {
  hello.Encode(session_->OwnerEngine(), RequestCoding());
  if (!SendFrame(hello) || ReceiveFrame() != TReceive::Frame) {
    CloseConnection();
    RaiseCommLost();
  }
  if (reply_.Code() != 0) {
    const TErrorCode code = reply_.Code();
    // A refusal has no parameters, unless the server names its cause.
    std::string cause;
    if (!reply_.AtEnd()) {
      try {
        cause = ReadErrorContext(reply_, kRemoteVersion).message;
      } catch (const EVORLEKEngineError&) {
        // A cause that does not read leaves the code alone.
      }
    }
    CloseConnection();
    // The code alone would say the server is at its MaxConnections; a busy
    // server is not, and the error says what it is.
    if (code == VORLEK_REMOTEMAXCONNECT && cause == kBusyRefusalMessage)
      session_->OwnerEngine().RaiseError(VORLEK_REMOTEUNKNOWN,
                                         {.server = session_->GetRemoteHost(), .message = kBusyRefusalMessage});
    RaiseLinkError(code);
  }
}

void TRemoteSessionLink::SendConnectParams() {
  TFrameWriter hello;
  hello.Begin(REQUEST_CONNECTPARAMS);
  hello.PutInt64(kRemoteVersion);
  hello.PutBool(session_->RemoteEncryption());
  hello.PutText(ClientName());
  hello.PutUInt32(ClientStamp());
  ExchangeHello(hello);
  session_id_ = reply_.NextUInt32();
  session_->SetServerVersion(reply_.NextInt64());
  (void)reply_.NextText();  // the server's tag
}

void TRemoteSessionLink::SendReconnect() {
  TFrameWriter hello;
  hello.Begin(REQUEST_RECONNECT);
  hello.PutInt64(kRemoteVersion);
  hello.PutUInt32(session_id_);
  hello.PutBool(session_->RemoteEncryption());
  hello.PutText(ClientName());
  hello.PutUInt32(ClientStamp());
  ExchangeHello(hello);
}

void TRemoteSessionLink::TryReconnect() {
  if (reconnect_declined_) throw EEngineAbort();
  bool continue_reconnect = true;
  if (reconnect_callback_) {
    bool stop_asking = false;
    reconnect_callback_(continue_reconnect, stop_asking);
    if (!continue_reconnect) {
      reconnect_declined_ = stop_asking;
      throw EEngineAbort();
    }
  }
  reconnect_declined_ = false;
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  if (session_id_ == 0) {
    // Nothing to go back to: a fresh connection and login.
    const bool was_logged_in = logged_in_;
    logged_in_ = false;
    Connect(*session_);
    (void)was_logged_in;
    return;
  }
  ReattachSession();
}

// A listener with no place just now for another connection that has not
// logged in yet turns a new one away (with VORLEK_REMOTEMAXCONNECT and the
// busy cause when the answer gets through, else by closing it): a burst of
// clients from one program, or every client of a server at once after a
// dropped connection, meets it. Such a handshake is tried again after a
// growing pause, for a bounded time: a handshake runs nothing of the
// session, so repeating it is safe. A reconnection also waits out a server
// at its MaxConnections (its clients come back one by one), within the
// session's time-out. A server that cannot be reached at all, or that
// answers with any other refusal, ends the attempts at once.
void TRemoteSessionLink::ShakeHands(TTraceKind kind, bool reconnect) {
  const auto timeout = std::chrono::seconds(std::max<uint32_t>(session_->RemoteTimeout(), 1));
  const auto deadline = std::chrono::steady_clock::now() + (reconnect ? timeout : std::min(timeout, kBusyRetryLimit));
  std::chrono::milliseconds pause = kFirstReattachPause;
  for (;;) {
    if (socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
    OpenSocket(kind);
    first_exchange_ = true;
    try {
      if (reconnect)
        SendReconnect();
      else
        SendConnectParams();
      first_exchange_ = false;
      return;
    } catch (const EVORLEKEngineError& error) {
      first_exchange_ = false;
      const bool again = IsBusyRefusal(error) || (reconnect && error.ErrorCode() == VORLEK_REMOTEMAXCONNECT);
      if (!again || std::chrono::steady_clock::now() + pause >= deadline) throw;
    } catch (...) {
      first_exchange_ = false;
      throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLastReattachPause);
  }
}

void TRemoteSessionLink::ReattachSession() { ShakeHands(TTraceKind::Reconnect, true); }

void TRemoteSessionLink::Login() {
  std::string user = user_;
  std::string password = password_;
  bool use_settings = !user.empty() && !password.empty();
  for (uint32_t tries = 0;;) {
    if (!use_settings) {
      if (!login_callback_ || !login_callback_(user, password)) {
        CloseConnection();
        RaiseLinkError(VORLEK_REMOTEINVLOGIN, user);
      }
    }
    use_settings = false;
    std::vector<uint8_t> block;
    block.push_back(static_cast<uint8_t>(std::min<size_t>(user.size(), 255)));
    block.insert(block.end(), user.begin(), user.begin() + block[0]);
    const uint8_t password_length = static_cast<uint8_t>(std::min<size_t>(password.size(), 255));
    block.push_back(password_length);
    block.insert(block.end(), password.begin(), password.begin() + password_length);
    while (block.size() % kLoginBlockAlignment != 0) block.push_back(0);
    // The block is always enciphered, also on a plain connection.
    session_->OwnerEngine().EncryptBuffer(*cipher_, block.data(), static_cast<uint32_t>(block.size()));
    request_code_ = REQUEST_LOGIN;
    request_.Begin(REQUEST_LOGIN);
    request_.PutUInt32(static_cast<uint32_t>(block.size()));
    request_.PutParam(block.data(), static_cast<uint32_t>(block.size()));
    request_.Encode(session_->OwnerEngine(), RequestCoding());
    SendRequestFrame(request_);
    const TErrorCode result = ReceiveReplyLoop();
    if (result == 0) break;
    if (result == VORLEK_REMOTEINVLOGIN) {
      user.clear();
      password.clear();
      if (++tries < kMaxLoginTries) continue;
      CloseConnection();
      RaiseLinkError(VORLEK_REMOTEINVLOGIN, user_);
    }
    try {
      RaiseReplyError();
    } catch (...) {
      CloseConnection();
      throw;
    }
  }
  user_ = user;
  password_ = password;
  logged_in_ = true;
  StartPing();
}

void TRemoteSessionLink::Logout() {
  StopPing();
  std::exception_ptr failure;
  if (logged_in_ && session_id_ != 0) {
    try {
      DeliverLogout();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  logged_in_ = false;
  session_id_ = 0;
  CloseConnection();
  if (failure) std::rethrow_exception(failure);
}

// A logout written into a connection the server has already dropped would
// be lost without a sign, and the server would keep the session until its
// dead-session sweep.
void TRemoteSessionLink::DeliverLogout() {
  for (int attempt = 0;; ++attempt) {
    if (!Connected() || PeerHasClosed(socket_)) ReattachSession();
    TFrameWriter logout;
    logout.Begin(REQUEST_LOGOUT);
    logout.Encode(session_->OwnerEngine(), RequestCoding());
    const auto deadline =
        TSocketClock::now() + std::chrono::seconds(std::max<uint32_t>(session_->RemoteTimeout(), 1));
    // A server that keeps the connection past the time-out is still
    // working on it: the logout reached it.
    if (SendFrame(logout) && WaitForStreamEnd(socket_, deadline) != TStreamEnd::Reset) return;
    CloseConnection();
    if (attempt > 0) RaiseCommLost();
  }
}

void TRemoteSessionLink::CloseConnection() {
  if (socket_ < 0) return;
  const uint32_t start = GetTicks();
  ::shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
  socket_ = -1;
  Trace(TTraceKind::Disconnect, TicksElapsed(start, GetTicks()), 0, 0);
  request_.Shrink();
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

TFrameCoding TRemoteSessionLink::RequestCoding() {
  TFrameCoding coding;
  coding.peer_version = session_->ServerVersion();
  coding.wanted_level = std::min<uint8_t>(session_->RemoteCompression(), kMaxCompressionLevel);
  coding.cipher = session_->RemoteEncryption() && !first_exchange_ ? cipher_.get() : nullptr;
  return coding;
}

void TRemoteSessionLink::ReportProgress(const TRemoteProgressCallback& callback, uint32_t done, uint32_t total,
                                        int& last_percent) {
  if (!callback || total == 0) return;
  const int percent = static_cast<int>(uint64_t{done} * kFullPercent / total);
  const int step = session_->GetProgressStep();
  if (last_percent < 0 || percent - last_percent >= step || (percent == kFullPercent && last_percent != percent)) {
    last_percent = percent;
    callback(done, static_cast<uint16_t>(percent));
  }
}

bool TRemoteSessionLink::SendFrame(TFrameWriter& writer) {
  if (socket_ < 0) return false;
  const std::span<const uint8_t> frame = writer.Frame();
  const uint32_t start = GetTicks();
  const auto deadline = TSocketClock::now() + std::chrono::seconds(std::max<uint32_t>(session_->RemoteTimeout(), 1));
  int last_percent = -1;
  ReportProgress(send_progress_, 0, static_cast<uint32_t>(frame.size()), last_percent);
  size_t done = 0;
  while (done < frame.size()) {
    const size_t piece = std::min<size_t>(frame.size() - done, kFramePieceSize);
    if (!SendFully(socket_, frame.subspan(done, piece), deadline)) return false;
    done += piece;
    ReportProgress(send_progress_, static_cast<uint32_t>(done), static_cast<uint32_t>(frame.size()), last_percent);
  }
  Trace(TTraceKind::Request, TicksElapsed(start, GetTicks()), writer.Code(), static_cast<uint32_t>(frame.size()));
  return true;
}

TRemoteSessionLink::TReceive TRemoteSessionLink::ReceiveFrame() {
  if (socket_ < 0) return TReceive::BadFrame;
  const auto timeout = std::chrono::seconds(session_->RemoteTimeout());
  const TSocketWait wait = reader_.WaitReadable(socket_, timeout);
  if (wait == TSocketWait::TimedOut) return TReceive::TimedOut;
  if (wait == TSocketWait::Failed) return TReceive::BadFrame;
  const uint32_t start = GetTicks();
  // Once a frame has begun, the time-out bounds the whole of it.
  const auto deadline = TSocketClock::now() + timeout;
  uint8_t prefix[kFramePrefixSize];
  if (!reader_.ReadFully(socket_, prefix, deadline)) return TReceive::BadFrame;
  uint32_t total = 0;
  if (CheckFramePrefix(prefix, session_->OwnerEngine().SignatureDigest(), max_reply_length_, total) !=
      TFramePrefix::Good)
    return TReceive::BadFrame;
  std::vector<uint8_t> frame(total);
  std::memcpy(frame.data(), prefix, kFramePrefixSize);
  int last_percent = -1;
  size_t done = kFramePrefixSize;
  ReportProgress(receive_progress_, 0, total, last_percent);
  while (done < total) {
    const size_t piece = std::min<size_t>(total - done, kFramePieceSize);
    if (!reader_.ReadFully(socket_, std::span<uint8_t>(frame).subspan(done, piece), deadline))
      return TReceive::BadFrame;
    done += piece;
    ReportProgress(receive_progress_, static_cast<uint32_t>(done), total, last_percent);
  }
  TCryptoContext* cipher = session_->RemoteEncryption() && !first_exchange_ ? cipher_.get() : nullptr;
  try {
    reply_.Decode(session_->OwnerEngine(), std::move(frame), cipher, max_reply_length_);
  } catch (...) {
    return TReceive::BadFrame;
  }
  Trace(TTraceKind::Reply, TicksElapsed(start, GetTicks()), reply_.Code(), total);
  return TReceive::Frame;
}

void TRemoteSessionLink::SendRequestFrame(TFrameWriter& writer) {
  if (!SendFrame(writer)) {
    CloseConnection();
    RaiseCommLost();
  }
}

void TRemoteSessionLink::AnswerCallback(uint8_t answer) {
  TFrameWriter writer;
  writer.Begin(REQUEST_CALLBACKRESPONSE);
  writer.PutUInt8(answer);
  writer.Encode(session_->OwnerEngine(), RequestCoding());
  SendRequestFrame(writer);
}

TErrorCode TRemoteSessionLink::ReceiveReplyLoop() {
  for (;;) {
    switch (ReceiveFrame()) {
      case TReceive::TimedOut: {
        bool stay_connected = false;
        if (timeout_callback_) {
          timeout_callback_(stay_connected);
          if (stay_connected) continue;
          CloseConnection();
          throw EEngineAbort();
        }
        CloseConnection();
        RaiseCommLost();
      }
      case TReceive::BadFrame:
        CloseConnection();
        RaiseCommLost();
      case TReceive::Frame:
        break;
    }
    if (reply_.Code() != VORLEK_REMOTECALLBACK) return reply_.Code();
    const auto kind = static_cast<TCallbackKind>(reply_.NextUInt16());
    if (kind == TCallbackKind::Password) {
      AnswerCallback(session_->DoPassword() ? 1 : 0);
      continue;
    }
    if (kind == TCallbackKind::ProcedureProgress) {
      const std::string status = reply_.NextText();
      const uint16_t percent = reply_.NextUInt16();
      bool continue_procedure = reply_.NextBool();
      if (procedure_progress_) procedure_progress_(status, percent, continue_procedure);
      AnswerCallback(continue_procedure ? 1 : 0);
      continue;
    }
    // Every other kind goes to the caller, which reads the kind itself.
    reply_.Rewind();
    return VORLEK_REMOTECALLBACK;
  }
}

// ---------------------------------------------------------------------------
// TRemoteCursorLink
// ---------------------------------------------------------------------------

void TRemoteSessionLink::SetRequestCode(uint16_t code) {
  request_code_ = code;
  request_.SetCode(code);
}

void TRemoteSessionLink::BeginRequest() { request_.Begin(request_code_); }

void TRemoteSessionLink::PutRequestParam(const void* data, uint32_t size) { request_.PutParam(data, size); }

// The frame is encoded when it is sent: a reconnection may come between
// building and sending, and encoding twice would compress twice.
void TRemoteSessionLink::FinishRequest() {}

void TRemoteSessionLink::SendRequest() {
  if (!Connected()) RaiseCommLost();
  request_.Encode(session_->OwnerEngine(), RequestCoding());
  SendRequestFrame(request_);
}

TErrorCode TRemoteSessionLink::ReceiveReply() { return ReceiveReplyLoop(); }

bool TRemoteSessionLink::LastRequestRepeatable() const { return IsRepeatableRequest(request_code_); }

void TRemoteSessionLink::RaiseReplyError() {
  const TErrorCode code = reply_.Code();
  if (code == 0) return;
  // A callback frame carries an error context only where its kind says so
  // (a failed stream record): it is read from where the caller stopped.
  // Raised for any other callback, it reports a callback the caller could
  // not serve.
  if (code != VORLEK_REMOTECALLBACK) reply_.Rewind();
  const TEngineErrorContext context = ReadErrorContext(reply_, session_->ServerVersion());
  const std::string server = session_->GetRemoteHost();
  session_->OwnerEngine().RaiseError(code, {.server = server,
                                            .user = context.user,
                                            .database = context.database,
                                            .table = context.table,
                                            .field = context.field,
                                            .index = context.index,
                                            .message = context.message,
                                            .procedure = context.procedure,
                                            .event = context.event,
                                            .line = context.line,
                                            .column = context.column});
}

std::vector<uint8_t> TRemoteSessionLink::GetReplyParam() {
  const std::span<const uint8_t> param = reply_.NextParam();
  return {param.begin(), param.end()};
}

// ---------------------------------------------------------------------------
// The link's own requests
// ---------------------------------------------------------------------------

void TRemoteSessionLink::Execute(uint16_t code, const std::function<void(TFrameWriter&)>& put) {
  TRequestLock guard(*session_);
  if (!Connected()) Connect(*session_);
  request_code_ = code;
  request_.Begin(code);
  if (put) put(request_);
  for (int attempt = 0;; ++attempt) {
    bool sent = false;
    TErrorCode result = 0;
    try {
      SendRequest();
      sent = true;
      result = ReceiveReplyLoop();
    } catch (const EVORLEKEngineError& error) {
      // Repeat only what cannot have run twice: a request that did not go
      // out whole, or one that changes nothing.
      if (attempt > 0 || error.ErrorCode() != VORLEK_REMOTECOMMLOST || (sent && !IsRepeatableRequest(code))) throw;
      TryReconnect();
      continue;
    }
    // Callbacks of backup and restore: their progress and log lines go to
    // the database's events. Failures here are the caller's, not the
    // connection's: nothing is repeated.
    while (result == VORLEK_REMOTECALLBACK) {
      DeliverDatabaseCallback();
      result = ReceiveReplyLoop();
    }
    RaiseReplyError();
    return;
  }
}

void TRemoteSessionLink::DeliverDatabaseCallback() {
  const auto kind = static_cast<TCallbackKind>(reply_.NextUInt16());
  TDataDirectory* directory = nullptr;
  for (size_t i = 0; i < session_->DirectoryCount(); ++i)
    if (session_->Directory(i).RemoteHandle() == callback_database_) directory = &session_->Directory(i);
  if (kind == TCallbackKind::SteppedProgress) {
    const std::string step = reply_.NextText();
    const uint16_t percent = reply_.NextUInt16();
    if (directory != nullptr && directory->ProgressEvent()) directory->ProgressEvent()(step, percent);
  } else if (kind == TCallbackKind::Log) {
    const std::string text = reply_.NextText();
    if (directory != nullptr) directory->DoMessage(text);
  }
  // Other kinds have no business in these requests; kinds that wait get
  // the answer 0 (stop).
  else if (CallbackKindWaits(kind)) {
    AnswerCallback(0);
  }
}

void TRemoteSessionLink::SendSessionParams(const TSessionParams& params) {
  Execute(REQUEST_SESSIONPARAMS, [&](TFrameWriter& w) {
    w.PutBool(params.force_buffer_flush);
    w.PutBool(params.strict_change_detection);
    w.PutUInt8(params.lock_retry_count);
    w.PutUInt16(params.lock_wait_time);
    w.PutUInt8(static_cast<uint8_t>(params.lock_protocol));
    w.PutUInt16(params.progress_steps);
  });
}

void TRemoteSessionLink::AddPassword(std::string_view password) {
  Execute(REQUEST_ADDPASSWORD, [&](TFrameWriter& w) { w.PutText(password); });
}

void TRemoteSessionLink::RemovePassword(std::string_view password) {
  Execute(REQUEST_DELPASSWORD, [&](TFrameWriter& w) { w.PutText(password); });
}

void TRemoteSessionLink::RemoveAllPasswords() { Execute(REQUEST_DELALLPASSWORDS, {}); }

TRemoteDatabase TRemoteSessionLink::OpenDatabase(std::string_view name, bool keep_tables_open) {
  TRequestLock guard(*session_);
  Execute(REQUEST_OPENDATADIR, [&](TFrameWriter& w) {
    w.PutText(name);
    if (session_->ServerVersion() >= kVersionOpenFlag) w.PutBool(keep_tables_open);
  });
  TRemoteDatabase database;
  database.handle = reply_.NextUInt32();
  database.read_only = reply_.NextBool();
  return database;
}

void TRemoteSessionLink::CloseDatabase(uint32_t database_handle) {
  Execute(REQUEST_CLOSEDATADIR, [&](TFrameWriter& w) { w.PutUInt32(database_handle); });
}

void TRemoteSessionLink::GetTableNames(uint32_t database_handle, std::vector<std::string>& names) {
  TRequestLock guard(*session_);
  Execute(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(database_handle); });
  names.clear();
  const uint32_t count = reply_.NextUInt32();
  for (uint32_t i = 0; i < count && !reply_.AtEnd(); ++i) names.push_back(reply_.NextText());
}

bool TRemoteSessionLink::TableExists(uint32_t database_handle, std::string_view name) {
  TRequestLock guard(*session_);
  Execute(REQUEST_TABLEEXISTS, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    w.PutText(name);
  });
  return reply_.NextBool();
}

// ---------------------------------------------------------------------------
// Transactions, backup and restore
// ---------------------------------------------------------------------------

void TRemoteSessionLink::StartTransaction(uint32_t database_handle, std::span<const std::string> tables,
                                          bool with_table_list) {
  Execute(REQUEST_STARTTRANS, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    if (!with_table_list) return;
    w.PutUInt32(static_cast<uint32_t>(tables.size()));
    for (const std::string& table : tables) w.PutText(table);
  });
}

void TRemoteSessionLink::CommitTransaction(uint32_t database_handle, bool end, bool flush) {
  Execute(REQUEST_COMMITTRANS, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    w.PutBool(end);
    w.PutBool(flush);
  });
}

void TRemoteSessionLink::RollbackTransaction(uint32_t database_handle) {
  Execute(REQUEST_ROLLBACKTRANS, [&](TFrameWriter& w) { w.PutUInt32(database_handle); });
}

bool TRemoteSessionLink::Backup(uint32_t database_handle, std::string_view backup_file_name,
                                std::string_view description, uint8_t compression,
                                std::span<const std::string> tables, bool progress_wanted, bool log_wanted) {
  TRequestLock guard(*session_);
  callback_database_ = database_handle;
  Execute(REQUEST_BACKUP, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    w.PutText(backup_file_name);
    w.PutText(description);
    w.PutUInt8(compression);
    w.PutUInt32(static_cast<uint32_t>(tables.size()));
    for (const std::string& table : tables) w.PutText(table);
    w.PutBool(progress_wanted);
    w.PutBool(log_wanted);
  });
  return reply_.NextBool();
}

bool TRemoteSessionLink::GetBackupInfo(uint32_t database_handle, std::string_view backup_file_name,
                                       TBackupInfo& info) {
  TRequestLock guard(*session_);
  Execute(REQUEST_BACKUPINFO, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    w.PutText(backup_file_name);
  });
  const bool success = reply_.NextBool();
  info.description = reply_.NextText();
  info.backup_time = reply_.NextDouble();
  info.table_names.clear();
  const uint32_t count = reply_.NextUInt32();
  for (uint32_t i = 0; i < count && !reply_.AtEnd(); ++i) info.table_names.push_back(reply_.NextText());
  return success;
}

bool TRemoteSessionLink::Restore(uint32_t database_handle, std::string_view backup_file_name,
                                 std::span<const std::string> tables, bool progress_wanted, bool log_wanted) {
  TRequestLock guard(*session_);
  callback_database_ = database_handle;
  Execute(REQUEST_RESTORE, [&](TFrameWriter& w) {
    w.PutUInt32(database_handle);
    w.PutText(backup_file_name);
    w.PutUInt32(static_cast<uint32_t>(tables.size()));
    for (const std::string& table : tables) w.PutText(table);
    w.PutBool(progress_wanted);
    w.PutBool(log_wanted);
  });
  return reply_.NextBool();
}

// ---------------------------------------------------------------------------
// Traces
// ---------------------------------------------------------------------------

void TRemoteSessionLink::Trace(TTraceKind kind, uint32_t elapsed, uint16_t code, uint32_t size) {
  if (!trace_ || !trace_callback_) return;
  TTraceRecord record;
  record.time = NowUTC();
  record.kind = kind;
  record.elapsed = elapsed;
  record.encryption = session_->RemoteEncryption();
  record.compression = session_->RemoteCompression();
  record.host = session_->RemoteHost();
  record.address = session_->RemoteAddress();
  record.port = session_->RemotePort();
  record.service = service_;
  record.user = user_;
  if (kind == TTraceKind::Request) {
    record.request_code = code;
    record.request_name = RequestCodeToName(code);
    record.request_size = size;
  } else if (kind == TTraceKind::Reply) {
    record.reply_code = code;
    record.reply_name = ErrorCodeToName(code);
    record.reply_size = size;
  }
  trace_callback_(WriteTraceRecord(record));
}

// ---------------------------------------------------------------------------
// Keep-alive
// ---------------------------------------------------------------------------

void TRemoteSessionLink::SetRemotePing(bool on) {
  if (on == ping_on_) return;
  ping_on_ = on;
  if (on)
    StartPing();
  else
    StopPing();
}

void TRemoteSessionLink::SetRemotePingInterval(uint16_t seconds) {
  ping_interval_ = seconds;
  if (ping_thread_.joinable()) {
    StopPing();
    StartPing();
  }
}

void TRemoteSessionLink::StartPing() {
  if (!ping_on_ || !logged_in_ || ping_thread_.joinable() || ping_interval_ == 0) return;
  {
    std::lock_guard guard(ping_lock_);
    ping_stop_ = false;
  }
  ping_thread_ = std::thread([this] { PingLoop(); });
}

void TRemoteSessionLink::StopPing() {
  if (!ping_thread_.joinable()) return;
  if (ping_thread_.get_id() == std::this_thread::get_id()) return;
  {
    std::lock_guard guard(ping_lock_);
    ping_stop_ = true;
  }
  ping_wake_.notify_all();
  ping_thread_.join();
}

void TRemoteSessionLink::PingLoop() {
  std::unique_lock guard(ping_lock_);
  for (;;) {
    if (ping_wake_.wait_for(guard, std::chrono::seconds(ping_interval_), [this] { return ping_stop_; })) return;
    guard.unlock();
    SendPing();
    guard.lock();
  }
}

void TRemoteSessionLink::SendPing() {
  // A request in progress holds the lock: the ping waits for it, so pings
  // never interleave with another frame.
  TRequestLock guard(*session_);
  try {
    if (!Connected()) TryReconnect();
    TFrameWriter ping;
    ping.Begin(REQUEST_PING);
    ping.Encode(session_->OwnerEngine(), RequestCoding());
    if (!SendFrame(ping)) {
      CloseConnection();
      TryReconnect();
      ping.Encode(session_->OwnerEngine(), RequestCoding());
      (void)SendFrame(ping);
    }
  } catch (...) {
    // A ping that cannot get through is left to the next request.
  }
}

}  // namespace vorlek
