#pragma once
// A session: one client context of the engine with its settings for locking,
// flushing and progress reports, its table passwords and the databases it has
// opened. A session is local (it works on files through the engine) or remote
// (every operation becomes a request to a database server): what differs is
// its kind (session_kind.h), chosen by SetSessionType. The remote half
// lives behind TRemoteLink, which the remote subsystem implements; a remote
// session without a link cannot reach a server and says so (11280) instead of
// pretending to work.
//
// Sessions are made and freed by the engine (TDataEngine::CreateSession /
// FreeSession). The settings, password and database lists are used by the
// thread that owns the session; only remote requests are serialised (the
// request lock), because the keep-alive pings share the connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_password.h"
#include "engine/core/local_session_kind.h"
#include "engine/core/remote_session_kind.h"
#include "engine/core/session_databases.h"
#include "engine/core/session_passwords.h"
#include "engine/lib/method_pointer.h"
#include "engine/lib/safe_object.h"

namespace vorlek {

class TDataDirectory;
class TDataEngine;
class TDataSession;

enum class TSessionType : uint8_t { Local = 0, Remote = 1 };
enum class TLockProtocol : uint8_t { Pessimistic = 0, Optimistic = 1 };

inline constexpr std::string_view kDefaultRemoteAddress = "127.0.0.1";
inline constexpr uint16_t kDefaultRemotePort = 12005;
inline constexpr uint32_t kDefaultRemoteTimeout = 300;  // seconds
// The engine's default password: what a server keys its connection cipher
// with unless told otherwise, so a client left at its default can talk to it.
inline constexpr std::string_view kDefaultRemoteEncryptionPassword = "marrowquint";
inline constexpr uint8_t kDefaultLockRetryCount = 15;
inline constexpr uint16_t kDefaultLockWaitTime = 100;   // milliseconds
inline constexpr uint16_t kDefaultProgressSteps = 20;
// The request and reply buffers of a remote session shrink back to this size
// after every request.
inline constexpr size_t kRequestBufferSize = 65528;

// The settings a remote session sends to its server (request 40) whenever one
// of them changes while it is logged in.
struct TSessionParams {
  bool force_buffer_flush = false;
  bool strict_change_detection = false;
  uint8_t lock_retry_count = kDefaultLockRetryCount;
  uint16_t lock_wait_time = kDefaultLockWaitTime;
  TLockProtocol lock_protocol = TLockProtocol::Pessimistic;
  uint16_t progress_steps = kDefaultProgressSteps;
  bool operator==(const TSessionParams&) const = default;
};

// What the server answers when it opens a database (request 60).
struct TRemoteDatabase {
  uint32_t handle = 0;  // sent first in every later request on the database
  bool read_only = false;
};

// The connection of a remote session to its server: the request frame layer,
// the connection and the keep-alive. The remote subsystem implements it and
// hands one to the session with SetRemoteLink.
//
// The request operations below are called under the session's request lock
// and after Connect; each builds one request, executes it, raises the error
// the reply carries and decodes the reply.
class TRemoteLink {
 public:
  virtual ~TRemoteLink() = default;
  virtual bool Connected() const = 0;
  virtual bool LoggedIn() const = 0;
  // Connects (and logs in) when not connected; raises the remote layer's
  // connection errors.
  virtual void Connect(TDataSession& session) = 0;
  // Request 40 with the session's parameters.
  virtual void SendSessionParams(const TSessionParams& params) = 0;
  // Closes the connection and releases the request and reply buffers.
  virtual void CloseConnection() = 0;
  // Ends the session on the server, then closes the connection. A link
  // that keeps no session on a server only closes.
  virtual void Logout() { CloseConnection(); }

  // Requests 80, 90 and 100: the server keeps a remote session's passwords.
  virtual void AddPassword(std::string_view password) = 0;
  virtual void RemovePassword(std::string_view password) = 0;
  virtual void RemoveAllPasswords() = 0;
  // Request 60 with the database name and, to servers of version 41700 and
  // later, the keep-tables-open byte.
  virtual TRemoteDatabase OpenDatabase(std::string_view name, bool keep_tables_open) = 0;
  // The close sequence of a database the session no longer uses.
  virtual void CloseDatabase(uint32_t database_handle) = 0;
  // Request 50: the database's table names, in the server's order.
  virtual void GetTableNames(uint32_t database_handle, std::vector<std::string>& names) = 0;
  // Request 450: whether the database holds a table of that name.
  virtual bool TableExists(uint32_t database_handle, std::string_view name) = 0;
};

// The password request: asks the application for a password (it adds one to
// the session with AddPassword) and answers whether it supplied one.
using TPasswordCallback = TMethod<bool()>;
// The database server's check of a statement's rights: raises (11288) when
// the connected user lacks the right (a bit number 0..10) on the database.
using TRightsCheckCallback = TMethod<void(TDataDirectory& database, int32_t right)>;

class TDataSession : public TSafeObject {
 public:
  explicit TDataSession(TDataEngine& engine);
  // A remote session closes its connection. Then the databases are freed
  // (closing their tables, which may still write with a password's cipher),
  // and only after them the passwords.
  ~TDataSession() override;

  TDataEngine& OwnerEngine() const { return *engine_; }

  // ----- Settings: each setter stores only a value that differs; a remote
  // session that is logged in then sends its parameters again. -----
  uint16_t ProgressSteps() const { return params_.progress_steps; }
  void SetProgressSteps(uint16_t steps);
  bool ForceBufferFlush() const { return params_.force_buffer_flush; }
  void SetForceBufferFlush(bool on);
  bool StrictChangeDetection() const { return params_.strict_change_detection; }
  void SetStrictChangeDetection(bool on);
  uint8_t LockRetryCount() const { return params_.lock_retry_count; }
  void SetLockRetryCount(uint8_t count);
  uint16_t LockWaitTime() const { return params_.lock_wait_time; }
  void SetLockWaitTime(uint16_t milliseconds);
  TLockProtocol LockProtocol() const { return params_.lock_protocol; }
  void SetLockProtocol(TLockProtocol protocol);
  const TSessionParams& SessionParams() const { return params_; }

  // The table's autoinc counter as the session's last append left it; the
  // SQL layer reads it after an INSERT.
  int32_t LastAutoInc() const { return last_autoinc_; }
  void SetLastAutoInc(int32_t value) { last_autoinc_ = value; }

  // 100 div ProgressSteps, or 100 when ProgressSteps is 0: progress is
  // reported when the percentage has advanced by at least this much.
  uint16_t GetProgressStep() const;

  // The private directory with a trailing separator; without one set, the
  // current directory.
  std::string GetPrivateDirectory() const;
  // A value is trimmed and given a trailing separator; an empty (or blank)
  // value clears the setting.
  void SetPrivateDirectory(std::string_view directory);
  const std::string& PrivateDir() const { return private_dir_; }
  // The path of the memory database statements' answers start in while no
  // private directory is set: the current directory the first time it is
  // asked, so that a statement does not ask the system for it each time.
  const std::string& AnswerMemoryPath();

  // ----- Local or remote -----
  TSessionType SessionType() const { return session_type_; }
  bool IsRemote() const { return session_type_ == TSessionType::Remote; }
  // The remote settings below are ignored while the session is connected.
  // The one place the session's kind is chosen: it stays until the next
  // call that is not ignored.
  void SetSessionType(TSessionType type);
  bool RemoteEncryption() const { return remote_encryption_; }
  void SetRemoteEncryption(bool on);
  const std::string& RemoteEncryptionPassword() const { return remote_encryption_password_; }
  void SetRemoteEncryptionPassword(std::string_view password);

  const std::string& RemoteAddress() const { return remote_address_; }
  void SetRemoteAddress(std::string_view address);
  const std::string& RemoteHost() const { return remote_host_; }
  void SetRemoteHost(std::string_view host);
  uint16_t RemotePort() const { return remote_port_; }
  void SetRemotePort(uint16_t port) { remote_port_ = port; }
  uint32_t RemoteTimeout() const { return remote_timeout_; }
  void SetRemoteTimeout(uint32_t seconds) { remote_timeout_ = seconds; }
  uint8_t RemoteCompression() const { return remote_compression_; }
  void SetRemoteCompression(uint8_t level) { remote_compression_ = level; }
  // RemoteHost when set, else RemoteAddress (the server named in messages).
  std::string GetRemoteHost() const;
  // The server's version (such as 40600), set by the link when it connects.
  int64_t ServerVersion() const { return server_version_; }
  void SetServerVersion(int64_t version) { server_version_ = version; }

  // ----- The remote seam -----
  void SetRemoteLink(std::unique_ptr<TRemoteLink> link);
  TRemoteLink* RemoteLink() { return remote_link_.get(); }
  bool Connected() const;
  bool LoggedIn() const;
  // Before an operation that needs the server: a remote session connects when
  // it is not connected; without a link it raises 11280 with the server's
  // address. A local session needs nothing.
  void CheckConnected();
  // The request lock: every remote request runs between Lock and Unlock.
  void Lock() { request_lock_.lock(); }
  void Unlock() { request_lock_.unlock(); }
  // Runs one remote operation on the link: under the request lock (released
  // also when it raises), after connecting when needed.
  template <class Operation>
  decltype(auto) RemoteRequest(Operation&& operation) {
    std::lock_guard guard(request_lock_);
    CheckConnected();
    return operation(*remote_link_);
  }

  // ----- Server sessions -----
  // True when the engine runs as the database server and this session is not
  // running a server event handler at the moment.
  bool IsServerSession() const;
  bool InEventHandler() const { return in_event_handler_; }
  // On a change: entering keeps a copy of the password callback, leaving puts
  // the copy back (a handler may replace the callback meanwhile).
  void SetInEventHandler(bool in_handler);
  // Installed by the server on each of its sessions; unset elsewhere.
  void SetRightsCheckCallback(TRightsCheckCallback callback) { rights_check_callback_ = callback; }
  TRightsCheckCallback RightsCheckCallback() const { return rights_check_callback_; }

  // ----- Passwords -----
  // Remote: the server keeps the list. Local: an empty text or one already
  // known does nothing; a removed password of the same text comes back from
  // the kept list (with its cipher context), else a new one is keyed.
  void AddPassword(std::string_view password);
  // The password moves to the kept list: tables opened with it may still
  // hold its cipher context.
  void RemovePassword(std::string_view password);
  void RemoveAllPasswords();
  // Exact, case-sensitive look-ups in the password list.
  bool HasPassword(std::string_view password) const { return FindPassword(password) != nullptr; }
  TDataPassword* FindPassword(std::string_view password) const { return passwords_.Find(password); }
  // The kept password of that text, removed from the kept list, or nullptr.
  std::unique_ptr<TDataPassword> TakeKeptPassword(std::string_view password) { return passwords_.TakeKept(password); }
  // The first password whose MatchesDigest accepts the 16 stored bytes.
  TDataPassword* FindPasswordByDigest(const uint8_t* stored) const { return passwords_.FindByDigest(stored); }
  void FreeKeptPasswords() { passwords_.FreeKept(); }
  size_t PasswordCount() const { return passwords_.Count(); }
  TDataPassword& Password(size_t index) const { return passwords_.At(index); }
  size_t KeptPasswordCount() const { return passwords_.KeptCount(); }
  // The password request of encrypted tables.
  void SetPasswordCallback(TPasswordCallback callback) { password_callback_ = callback; }
  TPasswordCallback PasswordCallback() const { return password_callback_; }
  // Asks the callback; false when none is set.
  bool DoPassword();

  // ----- Databases -----
  // The session's directory of the database, with a reference added. Local:
  // "Memory" (any case) is the in-memory database at the given directory, or
  // at none; any other name is the given directory, or the current one. A
  // directory already open at that place is shared. Remote: databases are
  // found by name; a new one is opened on the server unless local_only.
  TDataDirectory& OpenDatabase(std::string_view database_name, std::string_view directory, bool local_only,
                               bool keep_tables_open);
  // Releases one reference of a directory of this session; the last one
  // closes it on the server (remote, unless local_only) and frees it.
  // Directories that are not the session's, or not referenced, are left alone.
  void CloseDatabase(TDataDirectory* directory, bool local_only);
  // Frees every directory, last opened first.
  void FreeDirectories() { databases_.FreeAll(); }
  size_t DirectoryCount() const { return databases_.Count(); }
  TDataDirectory& Directory(size_t index) const { return databases_.At(index); }

 private:
  // After a parameter changed: a logged-in remote session tells its server.
  void ParamsChanged() { kind_->ParamsChanged(params_); }

  TDataEngine* engine_;
  std::string private_dir_;
  std::string answer_memory_path_;
  TSessionParams params_;
  int32_t last_autoinc_ = 0;
  TSessionType session_type_ = TSessionType::Local;
  bool remote_encryption_ = false;
  std::string remote_encryption_password_{kDefaultRemoteEncryptionPassword};
  std::string remote_address_{kDefaultRemoteAddress};
  std::string remote_host_;
  uint16_t remote_port_ = kDefaultRemotePort;
  uint32_t remote_timeout_ = kDefaultRemoteTimeout;
  uint8_t remote_compression_ = 0;
  int64_t server_version_ = 0;
  std::recursive_mutex request_lock_;
  std::unique_ptr<TRemoteLink> remote_link_;
  bool in_event_handler_ = false;
  TRightsCheckCallback rights_check_callback_;
  TPasswordCallback password_callback_;
  TPasswordCallback kept_password_callback_;
  TSessionPasswords passwords_{*this};
  // Declared after the passwords, so that even an unordered teardown frees
  // the databases first.
  TSessionDatabases databases_;
  TLocalSessionKind local_kind_{*this, passwords_, databases_};
  TRemoteSessionKind remote_kind_{*this, databases_};
  // The kind of session_type_.
  TSessionKind* kind_ = &local_kind_;
};

}  // namespace vorlek
