/*
 * Reads a client's hello from a connect or reconnect request, checks its major version, and puts
 * the connection on a new session or on the one it names. The read functions take the request's
 * fields in wire order and note the hello on the serving thread. AttachNewSession or
 * ReattachSession then sets the thread's session and calls HandshakeDone, after which the thread's
 * frames following the reply may be enciphered. A failure is reported through
 * context.FailHandshake, and the caller learns of it by false or nullptr.
 */
#include "engine/remote/session_handshake.h"

#include <chrono>
#include <string>
#include <thread>

#include "engine/remote/data_server.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/request_context.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/session_list.h"

namespace vorlek {

// The fields are read in the order the client writes them: version, encrypted flag, client name,
// stamp.
TClientHello ReadConnectHello(TRequestContext& context) {
  TClientHello hello;
  hello.version = context.ReadInt64();
  hello.encrypted = context.ReadBool();
  hello.client_name = context.ReadText();
  hello.client_stamp = context.ReadUInt32();
  // The thread keeps the name cut to kMaxWireTextLength, while the returned hello keeps it as
  // read.
  context.Thread().SetClientHello(hello.version, hello.encrypted, hello.client_name, hello.client_stamp);
  return hello;
}

// Unlike the connect hello, the session id sits between the version and the encrypted flag.
TClientHello ReadReconnectHello(TRequestContext& context, uint32_t& session_id) {
  TClientHello hello;
  hello.version = context.ReadInt64();
  session_id = context.ReadUInt32();
  hello.encrypted = context.ReadBool();
  hello.client_name = context.ReadText();
  hello.client_stamp = context.ReadUInt32();
  context.Thread().SetClientHello(hello.version, hello.encrypted, hello.client_name, hello.client_stamp);
  return hello;
}

bool AcceptsClientVersion(TRequestContext& context, int64_t version) {
  // Integer division by kVersionScale drops the minor part, so two versions with the same quotient
  // pass whatever their remainders.
  if (version / kVersionScale == kRemoteMajorVersion) return true;
  context.FailHandshake(VORLEK_REMOTEVERSION, "Connection rejected, incorrect client version");
  return false;
}

// The list makes the session already attached to this thread and counts it as connected.
TServerSession& AttachNewSession(TRequestContext& context, TSessionList& sessions, const TClientHello& hello) {
  TServerThread& thread = context.Thread();
  TDataServer& server = context.Server();
  TServerSession& session =
      sessions.CreateAttached(server.Engine(), server.SessionFolderPrefix(), thread, thread.ClientAddress(),
                              hello.encrypted, hello.version, hello.client_name, hello.client_stamp);
  thread.SetSession(&session);
  thread.HandshakeDone();
  return session;
}

// The client reads these three fields in exactly this order.
void WriteConnectAnswer(TRequestContext& context, const TServerSession& session) {
  context.WriteUInt32(session.Id());
  context.WriteInt64(kRemoteVersion);
  context.WriteText(kHandshakeTag);
}

TServerSession* ReattachSession(TRequestContext& context, TSessionList& sessions, uint32_t session_id,
                                const TClientHello& hello, std::string_view rejected_text) {
  TServerThread& thread = context.Thread();
  TDataServer& server = context.Server();
  // This is the same accounts time-out, in seconds, that the thread uses to wait for a request
  // once the handshake is done.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(server.Accounts().ConnectionTimeout());
  TServerSession* session = nullptr;
  // Busy means another thread still holds the session and has just been asked to stop. The loop
  // sleeps for reconnect_poll_interval and asks again until that holder has detached or the
  // deadline passes. Missing ends the loop at once.
  for (;;) {
    // A connection dropped while it waited neither takes the session nor
    // stops the thread that holds it: that may be the client's own newer
    // connection, which would be lost for nothing.
    if (thread.Stopping()) {
      context.FailHandshake(VORLEK_REMOTECONNECT, std::string(rejected_text) + ", session not found");
      return nullptr;
    }
    const TSessionList::TReattach result = sessions.Reattach(session_id, hello.client_name, hello.client_stamp,
                                                             thread, thread.ClientAddress(), hello.encrypted,
                                                             hello.version, session);
    if (result == TSessionList::TReattach::Attached) break;
    if (result == TSessionList::TReattach::Missing || std::chrono::steady_clock::now() >= deadline) {
      context.FailHandshake(VORLEK_REMOTECONNECT, std::string(rejected_text) + ", session not found");
      return nullptr;
    }
    std::this_thread::sleep_for(server.Options().reconnect_poll_interval);
  }
  thread.SetSession(session);
  thread.HandshakeDone();
  // Only a logged-in session counts against its user's connection limit. The counted flag lets the
  // thread's Disconnect give the count back exactly once. On refusal the session stays set on this
  // thread, so that thread's Disconnect detaches it.
  if (session->LoggedIn()) {
    if (!server.Accounts().AddUserConnection(session->UserName())) {
      context.FailHandshake(VORLEK_REMOTEMAXCONNECT, "Connection rejected, max user connections reached");
      return nullptr;
    }
    session->SetConnectionCounted(true);
  }
  return session;
}

}  // namespace vorlek
