#pragma once
// TRemoteSessionLink: the connection of a remote engine session to its
// database server. It implements the session's request seams (TRemoteLink,
// the cursor's TRemoteCursorLink, transactions and backup) over one TCP
// connection: the handshake, the login, reconnection after a lost
// connection, the request/reply cycle with its time-out and the server's
// callbacks, the keep-alive pings, and the trace records.
//
// InstallRemoteLink gives a session its link; a remote session then connects
// on its first request. Every request runs under the session's request lock
// (the keep-alive thread takes it too).
//
// Retry rule: after a lost connection the link reconnects (keeping the
// server-side session) and repeats a request only when the request was not
// wholly sent or changes nothing on the server; a changing request whose
// reply was lost may or may not have run, and raises 11276.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/backup.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/remote_trace.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {

class TCryptoContext;

// The callbacks of a remote session (the session component relays them).
using TRemoteLoginCallback = std::function<bool(std::string& user, std::string& password)>;
using TRemoteTimeoutCallback = std::function<void(bool& stay_connected)>;
using TRemoteProgressCallback = std::function<void(uint32_t bytes, uint16_t percent)>;
using TRemoteTraceCallback = std::function<void(const TTraceRecordImage& record)>;
using TRemoteReconnectCallback = std::function<void(bool& continue_reconnect, bool& stop_asking)>;
using TRemoteProcedureProgressCallback =
    std::function<void(std::string_view status, uint16_t percent, bool& continue_procedure)>;

// The stamp this client program sends in every handshake: random, the same
// for every session and thread of the process.
uint32_t ClientStamp();
// The computer name followed by the process id.
std::string ClientName();

class TRemoteSessionLink final : public TRemoteLink,
                                 public TRemoteCursorLink,
                                 public TRemoteTransactionLink,
                                 public TRemoteBackupLink {
 public:
  explicit TRemoteSessionLink(TDataSession& session);
  ~TRemoteSessionLink() override;

  // ----- Settings beside the session's own remote settings -----
  void SetRemoteUser(std::string_view user) { user_ = std::string(user.substr(0, 255)); }
  void SetRemotePassword(std::string_view password) { password_ = std::string(password.substr(0, 255)); }
  const std::string& RemoteUser() const { return user_; }
  void SetRemoteService(std::string_view service) { service_ = std::string(service); }
  // Keep-alive: on while logged in when set; the interval in seconds.
  void SetRemotePing(bool on);
  void SetRemotePingInterval(uint16_t seconds);
  void SetRemoteTrace(bool on) { trace_ = on; }
  // The largest reply frame accepted.
  void SetMaxReplyLength(uint32_t length) { max_reply_length_ = length; }

  void SetLoginCallback(TRemoteLoginCallback callback) { login_callback_ = std::move(callback); }
  void SetTimeoutCallback(TRemoteTimeoutCallback callback) { timeout_callback_ = std::move(callback); }
  void SetSendProgressCallback(TRemoteProgressCallback callback) { send_progress_ = std::move(callback); }
  void SetReceiveProgressCallback(TRemoteProgressCallback callback) { receive_progress_ = std::move(callback); }
  void SetTraceCallback(TRemoteTraceCallback callback) { trace_callback_ = std::move(callback); }
  void SetReconnectCallback(TRemoteReconnectCallback callback) { reconnect_callback_ = std::move(callback); }
  void SetProcedureProgressCallback(TRemoteProcedureProgressCallback callback) {
    procedure_progress_ = std::move(callback);
  }

  uint32_t SessionId() const { return session_id_; }

  // ----- TRemoteLink -----
  bool Connected() const override { return socket_ >= 0; }
  bool LoggedIn() const override { return logged_in_; }
  void Connect(TDataSession& session) override;
  void SendSessionParams(const TSessionParams& params) override;
  void CloseConnection() override;
  // Ends the server's session and closes the connection. The request has
  // no reply; the server ends the connection once the session is gone, and
  // the logout counts as delivered only then. A connection the server had
  // already dropped is first put back on the session, and a logout whose
  // connection failed is sent once more on a new one; when that fails too,
  // 11280 is raised (the connection is closed either way).
  void Logout() override;
  void AddPassword(std::string_view password) override;
  void RemovePassword(std::string_view password) override;
  void RemoveAllPasswords() override;
  TRemoteDatabase OpenDatabase(std::string_view name, bool keep_tables_open) override;
  void CloseDatabase(uint32_t database_handle) override;
  void GetTableNames(uint32_t database_handle, std::vector<std::string>& names) override;
  bool TableExists(uint32_t database_handle, std::string_view name) override;

  // ----- TRemoteCursorLink -----
  void SetRequestCode(uint16_t code) override;
  void BeginRequest() override;
  void PutRequestParam(const void* data, uint32_t size) override;
  void FinishRequest() override;
  void SendRequest() override;
  TErrorCode ReceiveReply() override;
  void RaiseReplyError() override;
  std::vector<uint8_t> GetReplyParam() override;
  std::span<const uint8_t> ReplyBytes() const override { return reply_.Bytes(); }
  void Reconnect() override { TryReconnect(); }
  bool LastRequestRepeatable() const override;

  // ----- TRemoteTransactionLink -----
  void StartTransaction(uint32_t database_handle, std::span<const std::string> tables, bool with_table_list) override;
  void CommitTransaction(uint32_t database_handle, bool end, bool flush) override;
  void RollbackTransaction(uint32_t database_handle) override;

  // ----- TRemoteBackupLink -----
  bool Backup(uint32_t database_handle, std::string_view backup_file_name, std::string_view description,
              uint8_t compression, std::span<const std::string> tables, bool progress_wanted,
              bool log_wanted) override;
  bool GetBackupInfo(uint32_t database_handle, std::string_view backup_file_name, TBackupInfo& info) override;
  bool Restore(uint32_t database_handle, std::string_view backup_file_name, std::span<const std::string> tables,
               bool progress_wanted, bool log_wanted) override;

  // ----- The session's own operations -----
  // Reconnects after a lost connection, asking the reconnect callback first;
  // a declined reconnection aborts silently (EEngineAbort).
  void TryReconnect();
  // Builds, sends and reads one request of this link: put writes the
  // parameters; the reply is left for the caller to read. Raises the reply's
  // error.
  void Execute(uint16_t code, const std::function<void(TFrameWriter&)>& put);
  // The current reply (after Execute or ReceiveReply).
  TFrameReader& Reply() { return reply_; }

 private:
  enum class TReceive : uint8_t { TimedOut = 0, Frame = 1, BadFrame = 2 };

  void OpenSocket(TTraceKind kind);
  void ExchangeHello(TFrameWriter& hello);
  void SendConnectParams();
  void SendReconnect();
  // A new connection put back on the server's session (REQUEST_RECONNECT);
  // raises when the server refuses it.
  void ReattachSession();
  // Opens a connection and sends its handshake (the reconnection's when
  // reconnect is set), again after a pause while the server is busy.
  void ShakeHands(TTraceKind kind, bool reconnect);
  // Sends the logout until the server has ended the connection (Logout).
  void DeliverLogout();
  void Login();
  // Sends the frame in writer; false when not all of it went out.
  bool SendFrame(TFrameWriter& writer);
  TReceive ReceiveFrame();
  // Sends the request frame; raises 11276 (connection closed) when it did
  // not go out whole.
  void SendRequestFrame(TFrameWriter& writer);
  // The reply loop: time-outs, bad frames, and the callbacks the session
  // answers itself (password, procedure progress).
  TErrorCode ReceiveReplyLoop();
  // A callback during a backup or restore: progress and log lines go to
  // the database's events.
  void DeliverDatabaseCallback();
  void AnswerCallback(uint8_t answer);
  [[noreturn]] void RaiseCommLost();
  [[noreturn]] void RaiseLinkError(TErrorCode code, std::string_view user = {});
  TFrameCoding RequestCoding();
  void Trace(TTraceKind kind, uint32_t elapsed, uint16_t code, uint32_t size);
  void ReportProgress(const TRemoteProgressCallback& callback, uint32_t done, uint32_t total, int& last_percent);
  void StartPing();
  void StopPing();
  void PingLoop();
  void SendPing();

  TDataSession* session_;
  int socket_ = -1;
  // What the socket gave ahead of the reply being taken; emptied with each
  // new socket.
  TSocketReader reader_;
  bool logged_in_ = false;
  bool first_exchange_ = false;
  bool reconnect_declined_ = false;
  uint32_t session_id_ = 0;
  std::unique_ptr<TCryptoContext> cipher_;
  std::string user_;
  std::string password_;
  std::string service_;
  bool trace_ = false;
  uint32_t max_reply_length_ = kDefaultMaxFrameLength;
  TFrameWriter request_;
  TFrameReader reply_;
  uint16_t request_code_ = 0;
  // The database whose backup or restore is running.
  uint32_t callback_database_ = 0;

  TRemoteLoginCallback login_callback_;
  TRemoteTimeoutCallback timeout_callback_;
  TRemoteProgressCallback send_progress_;
  TRemoteProgressCallback receive_progress_;
  TRemoteTraceCallback trace_callback_;
  TRemoteReconnectCallback reconnect_callback_;
  TRemoteProcedureProgressCallback procedure_progress_;

  // Keep-alive.
  bool ping_on_ = false;
  uint16_t ping_interval_ = 60;
  std::thread ping_thread_;
  std::mutex ping_lock_;
  std::condition_variable ping_wake_;
  bool ping_stop_ = false;
};

// Gives the session a link of its own (replacing any it had).
TRemoteSessionLink& InstallRemoteLink(TDataSession& session);

}  // namespace vorlek
