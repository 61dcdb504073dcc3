#pragma once
// TVORLEKSession: a program's handle on one engine session, local or remote.
// It keeps the session settings, makes the engine session when it becomes
// active, hands out database components by name (temporary ones on demand)
// and relays the engine session's password request to its event.
//
// A remote session reaches its server through the engine's TCP link, or the
// link of a factory the program installs (SetRemoteLinkFactory).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/component.h"
#include "engine/core/session.h"

namespace vorlek {

class TVORLEKDatabase;
class TVORLEKEngine;
class TVORLEKParams;
class TVORLEKSession;

using TSessionNotifyEvent = std::function<void(TVORLEKSession& session)>;
using TPasswordEvent = std::function<void(TVORLEKSession& session, bool& continue_asking)>;
using TRemoteLoginEvent =
    std::function<void(TVORLEKSession& session, std::string& user_name, std::string& password, bool& proceed)>;
using TRemoteTimeoutEvent = std::function<void(TVORLEKSession& session, bool& stay_connected)>;
using TRemoteProgressEvent = std::function<void(TVORLEKSession& session, int32_t bytes, uint16_t percent)>;
using TRemoteReconnectEvent = std::function<void(TVORLEKSession& session, bool& proceed, bool& stop_asking)>;
using TRemoteProcedureProgressEvent =
    std::function<void(TVORLEKSession& session, const std::string& status, uint16_t percent, bool& abort)>;

// What a remote link needs beyond the engine session's own settings.
struct TRemoteLinkSettings {
  std::string service;
  std::string user;
  std::string password;
  bool trace = false;
  bool ping = false;
  uint16_t ping_interval = 60;
};
// Makes the remote link of an engine session that is about to connect.
using TRemoteLinkFactory =
    std::function<std::unique_ptr<TRemoteLink>(TDataSession& session, const TRemoteLinkSettings& settings)>;

class TVORLEKSession : public TComponent {
 public:
  // Registers with the engine component. "This auto-session already exists"
  // when the owner holds an auto-named session already.
  explicit TVORLEKSession(TComponent* owner = nullptr);
  ~TVORLEKSession() override;

  // The wrapper of an engine session this component does not own (trigger
  // and procedure relays): active while the engine session lives, never
  // registered as a program's session.
  static std::unique_ptr<TVORLEKSession> MakeWrapper(TDataSession& session);
  bool IsWrapper() const { return wrapper_; }

  // ----- Properties -----
  std::string_view EngineVersion() const;
  void SetEngineVersion(std::string_view) {}
  bool Active() const { return handle_ != nullptr; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool AutoSessionName() const { return auto_session_name_; }
  void SetAutoSessionName(bool on);
  bool ForceBufferFlush() const { return params_.force_buffer_flush; }
  void SetForceBufferFlush(bool on);
  bool KeepConnections() const { return keep_connections_; }
  void SetKeepConnections(bool on) { keep_connections_ = on; }
  uint8_t LockRetryCount() const { return params_.lock_retry_count; }
  void SetLockRetryCount(uint8_t count);
  uint16_t LockWaitTime() const { return params_.lock_wait_time; }
  void SetLockWaitTime(uint16_t milliseconds);
  TLockProtocol LockProtocol() const { return params_.lock_protocol; }
  void SetLockProtocol(TLockProtocol protocol);
  const std::string& PrivateDir() const { return private_dir_; }
  void SetPrivateDir(std::string_view directory);
  uint16_t ProgressSteps() const { return params_.progress_steps; }
  void SetProgressSteps(uint16_t steps);
  const std::string& SessionName() const { return session_name_; }
  void SetSessionName(std::string_view name);
  bool StrictChangeDetection() const { return params_.strict_change_detection; }
  void SetStrictChangeDetection(bool on);

  TSessionType SessionType() const { return session_type_; }
  void SetSessionType(TSessionType type);
  bool RemoteEncryption() const { return remote_encryption_; }
  void SetRemoteEncryption(bool on);
  const std::string& RemoteEncryptionPassword() const { return remote_encryption_password_; }
  void SetRemoteEncryptionPassword(std::string_view password);
  uint8_t RemoteCompression() const { return remote_compression_; }
  void SetRemoteCompression(uint8_t level);
  const std::string& RemoteHost() const { return remote_host_; }
  void SetRemoteHost(std::string_view host);
  const std::string& RemoteAddress() const { return remote_address_; }
  void SetRemoteAddress(std::string_view address);
  const std::string& RemoteService() const { return remote_service_; }
  void SetRemoteService(std::string_view service);
  int32_t RemotePort() const { return remote_port_; }
  void SetRemotePort(int32_t port);
  bool RemoteTrace() const { return remote_trace_; }
  void SetRemoteTrace(bool on) { remote_trace_ = on; }
  const std::string& RemoteUser() const { return remote_user_; }
  void SetRemoteUser(std::string_view user);
  const std::string& RemotePassword() const { return remote_password_; }
  void SetRemotePassword(std::string_view password);
  uint16_t RemoteTimeout() const { return remote_timeout_; }
  void SetRemoteTimeout(uint16_t seconds);
  bool RemotePing() const { return remote_ping_; }
  void SetRemotePing(bool on) { remote_ping_ = on; }
  uint16_t RemotePingInterval() const { return remote_ping_interval_; }
  void SetRemotePingInterval(uint16_t seconds);

  TPasswordEvent OnPassword;
  TSessionNotifyEvent OnStartup, OnShutdown;
  TRemoteLoginEvent OnRemoteLogin;
  TRemoteTimeoutEvent OnRemoteTimeout;
  TRemoteProgressEvent OnRemoteSendProgress, OnRemoteReceiveProgress;
  TRemoteReconnectEvent OnRemoteReconnect;
  TRemoteProcedureProgressEvent OnRemoteProcedureProgress;

  // The parameters of the server procedure running on this session (a
  // wrapper session of the procedure relay).
  TVORLEKParams& ProcedureParams() { return *procedure_params_; }

  // The engine session while active.
  TDataSession* Handle() const { return handle_; }
  // The name the engine session was made under: SessionName, "_" and a
  // number unique to this component.
  const std::string& EngineSessionName() const { return engine_session_name_; }

  // ----- Databases -----
  TVORLEKDatabase& OpenDatabase(std::string_view name);
  void CloseDatabase(TVORLEKDatabase& database);
  // A database component of this session by name: a directory path (not the
  // in-memory database) compares as a path, any other name ignoring case.
  TVORLEKDatabase* FindDatabase(std::string_view name) const;
  size_t DatabaseCount() const { return databases_.size(); }
  TVORLEKDatabase& Database(size_t index) const { return *databases_[index]; }
  void AddDatabase(TVORLEKDatabase* database);
  void RemoveDatabase(TVORLEKDatabase* database);

  // ----- Passwords ("Cannot perform this operation on an inactive session") -----
  void AddPassword(std::string_view password);
  void RemovePassword(std::string_view password);
  void RemoveAllPasswords();

  // From the engine component as it goes: the session is inactive and no
  // longer registered; a later use registers it with the next engine.
  void EngineGone();

  // The maker of remote links; nullptr restores the engine's TCP link.
  static void SetRemoteLinkFactory(TRemoteLinkFactory factory);

  // The component's name renames an auto-named session.
  void SetName(std::string_view name) override;

 private:
  struct TWrapperTag {};
  TVORLEKSession(TWrapperTag, TDataSession& session);
  void Activate();
  void Deactivate();
  void CheckInactive() const;
  void PassSettings();
  void ApplyAutoSessionName();
  // The engine this session is registered with; a session that outlived
  // its engine registers with the current one first.
  TVORLEKEngine& EngineComponent();
  static bool DoPasswordRelay(void* data);

  TVORLEKEngine* engine_ = nullptr;
  TDataSession* handle_ = nullptr;
  std::unique_ptr<TVORLEKParams> procedure_params_;
  bool wrapper_ = false;
  bool auto_session_name_ = false;
  bool updating_auto_name_ = false;
  bool keep_connections_ = true;
  TSessionParams params_;
  std::string private_dir_;
  std::string session_name_;
  std::string engine_session_name_;
  int32_t session_number_ = -1;
  uint32_t instance_number_ = 0;
  TSessionType session_type_ = TSessionType::Local;
  bool remote_encryption_ = false;
  std::string remote_encryption_password_;
  uint8_t remote_compression_ = 0;
  std::string remote_host_;
  std::string remote_address_;
  std::string remote_service_;
  int32_t remote_port_ = 12005;
  bool remote_trace_ = false;
  std::string remote_user_;
  std::string remote_password_;
  uint16_t remote_timeout_ = 300;
  bool remote_ping_ = false;
  uint16_t remote_ping_interval_ = 60;
  std::vector<TVORLEKDatabase*> databases_;
};

}  // namespace vorlek
