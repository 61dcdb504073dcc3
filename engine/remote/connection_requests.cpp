// The requests that set a connection up and take it down: handshake,
// reconnection, login and logout.
#include <chrono>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/lib/text_utils.h"
#include "engine/remote/data_server.h"
#include "engine/remote/login_block.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/session_handshake.h"

namespace vorlek {
namespace {


// Lengths are compared first, so names of different lengths are never equal. Each pair of
// characters is compared after toupper, so "Admin" and "ADMIN" match. The casts to unsigned char
// keep characters with the high bit set in the range toupper accepts.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The checks both handshakes make; false when the connection was refused.
bool PassesConnectionChecks(TRequestContext& context, bool encrypted, std::string_view prefix) {
  // The checks run in this order: encryption, server-wide count, then address. The refusal text is
  // the prefix plus the reason, for example "Re-connection rejected, address is blocked".
  TDataServer& server = context.Server();
  TServerAccounts& accounts = server.Accounts();
  if (server.Options().encrypted_only && !encrypted) {
    context.FailHandshake(VORLEK_REMOTEENCRYPTREQ, std::string(prefix) + ", encrypted connection required");
    return false;
  }
  // This counts logged-in sessions only. With MaxConnections 10 and 10 sessions logged in, the
  // next handshake is refused, even though unlogged connections are not counted here.
  if (server.Sessions().LoggedInCount() >= accounts.MaxConnections()) {
    context.FailHandshake(VORLEK_REMOTEMAXCONNECT, std::string(prefix) + ", max connections reached");
    return false;
  }
  if (!accounts.CheckAddress(context.Thread().ClientAddress())) {
    context.FailHandshake(VORLEK_REMOTEADDRESSBLOCK, std::string(prefix) + ", address is blocked");
    return false;
  }
  return true;
}

// The client version is checked before the connection checks. A new session is attached and the
// engine is told of the connection before "Connection accepted" is logged and the answer is
// written.
void HandleConnectParams(TRequestContext& context) {
  const TClientHello hello = ReadConnectHello(context);
  if (!AcceptsClientVersion(context, hello.version)) return;
  if (!PassesConnectionChecks(context, hello.encrypted, "Connection rejected")) return;
  TDataServer& server = context.Server();
  TServerSession& session = AttachNewSession(context, server.Sessions(), hello);
  server.Engine().DoServerConnect(hello.encrypted, context.Thread().ClientAddress(), session.UserData());
  context.LogInformation("Connection accepted");
  WriteConnectAnswer(context, session);
}

// Unlike a new connection, nothing is written here. A null session means ReattachSession has
// already refused the connection, and the handler stops.
void HandleReconnect(TRequestContext& context) {
  uint32_t session_id = 0;
  const TClientHello hello = ReadReconnectHello(context, session_id);
  if (!PassesConnectionChecks(context, hello.encrypted, "Re-connection rejected")) return;
  TDataServer& server = context.Server();
  TServerSession* session = ReattachSession(context, server.Sessions(), session_id, hello, "Re-connection rejected");
  if (session == nullptr) return;
  server.Engine().DoServerReconnect(hello.encrypted, context.Thread().ClientAddress(), session->UserData());
  context.LogInformation("Re-connection accepted");
}

// Refuses a login: the answer is delayed, and after the last allowed try the
// connection closes with the reply.
[[noreturn]] void RefuseLogin(TRequestContext& context, std::string_view user) {
  // Every failed try waits the configured delay, the first one too. When CountFailedLogin reports
  // the last allowed try, the disconnect is requested before the failure reply, so that reply is
  // the connection's last.
  TServerThread& thread = context.Thread();
  std::this_thread::sleep_for(context.Server().Options().failed_login_delay);
  if (thread.CountFailedLogin()) thread.RequestDisconnect();
  context.FailLogged(VORLEK_REMOTEINVLOGIN, {.user = user}, "Invalid login");
}

void HandleLogin(TRequestContext& context) {
  TLoginBlock login;
  // An unreadable login block counts as a failed try with no user name.
  if (!ReadLoginBlock(context, login)) RefuseLogin(context, {});
  const std::string& user = login.user;
  const std::string& password = login.password;

  TServerAccounts& accounts = context.Server().Accounts();
  TServerSession& session = context.Session();
  // Denied logins are answered before the password is checked, so they take no delay and no
  // failed-login count.
  if (accounts.DenyLogins()) context.FailLogged(VORLEK_REMOTENOLOGIN, {.user = user}, "Login denied");
  // An empty user name is refused without being passed to CheckLogin.
  if (user.empty() || !accounts.CheckLogin(user, password)) RefuseLogin(context, user);
  // A second login of the same user keeps its one counted connection; a
  // login as someone else gives the first user's connection back.
  if (session.ConnectionCounted() && !SameNameIgnoringCase(session.UserName(), user)) {
    accounts.RemoveUserConnection(session.UserName());
    session.SetConnectionCounted(false);
  }
  if (!session.ConnectionCounted()) {
    // When the user already holds as many connections as allowed, the login fails and the session
    // stays uncounted.
    if (!accounts.AddUserConnection(user))
      context.FailLogged(VORLEK_REMOTEMAXCONNECT, {.user = user},
                         "Connection rejected, max user connections reached");
    session.SetConnectionCounted(true);
  }
  // LogIn can still refuse if other sessions logged in after the handshake's check. The user's
  // count is given back first, so the per-user total does not grow with a login that never
  // happened.
  if (!context.Server().Sessions().LogIn(session, user, accounts.MaxConnections())) {
    accounts.RemoveUserConnection(user);
    session.SetConnectionCounted(false);
    context.FailLogged(VORLEK_REMOTEMAXCONNECT, {.user = user}, "Connection rejected, max connections reached");
  }
  context.Engine().DoServerLogin(user, session.UserData());
  context.LogInformation("Login");
}

// The logout is logged first, while the session still carries its user name. The user's counted
// connection is returned before the name is cleared, because RemoveUserConnection needs the name.
void HandleLogout(TRequestContext& context) {
  TServerThread& thread = context.Thread();
  TServerSession& session = context.Session();
  TDataServer& server = context.Server();
  context.LogInformation("Logout");
  if (session.ConnectionCounted()) {
    server.Accounts().RemoveUserConnection(session.UserName());
    session.SetConnectionCounted(false);
  }
  session.SetUserName({});
  try {
    server.Engine().DoServerLogout(session.UserData());
  } catch (...) {
    // The application's notification cannot stop a logout.
  }
  // The thread's pointer is cleared before the removed session is destroyed, so the thread never
  // holds a pointer to a freed session. The session reference is not used after the reset.
  std::unique_ptr<TServerSession> removed = server.Sessions().Remove(session);
  thread.SetSession(nullptr);
  removed.reset();
  context.SuppressReply();
  thread.CloseSocket();
}

}  // namespace

// The handshake requests need no session (gate None), and login needs an attached session. Logout
// uses the table's default gate.
void RegisterConnectionRequests(TRequestTable& table) {
  table.Register(REQUEST_CONNECTPARAMS, &HandleConnectParams, TRequestGate::None);
  table.Register(REQUEST_RECONNECT, &HandleReconnect, TRequestGate::None);
  table.Register(REQUEST_LOGIN, &HandleLogin, TRequestGate::Attached);
  table.Register(REQUEST_LOGOUT, &HandleLogout);
}

}  // namespace vorlek
