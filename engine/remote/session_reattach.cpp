/*
 * Puts a reconnecting connection back on its detached session by polling the session list until
 * the session attaches, turns out missing, the deadline passes, or this thread is told to stop. A
 * session still attached to another thread comes back as Busy. The loop then sleeps the server's
 * poll interval so that the other thread can detach, and tries again. Once attached, the session
 * is bound to this thread, and a logged-in session counts against its user's connection limit
 * again.
 */
#include "engine/remote/session_reattach.h"

#include <chrono>
#include <string>
#include <thread>

#include "engine/remote/data_server.h"
#include "engine/remote/request_context.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/session_list.h"

namespace vorlek {

TServerSession* ReattachSession(TRequestContext& context, TSessionList& sessions, uint32_t session_id,
                                std::string_view client_name, uint32_t client_stamp, bool encrypted,
                                int64_t version, std::string_view rejected_text) {
  TServerThread& thread = context.Thread();
  TDataServer& server = context.Server();
  // The wait is bounded by the accounts' connection timeout: with 30 seconds, Busy answers are
  // retried for at most 30 seconds after entry, and then the handshake fails.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(server.Accounts().ConnectionTimeout());
  TServerSession* session = nullptr;
  for (;;) {
    // A connection dropped while it waited neither takes the session nor
    // stops the thread that holds it: that may be the client's own newer
    // connection, which would be lost for nothing.
    if (thread.Stopping()) {
      context.FailHandshake(VORLEK_REMOTECONNECT, std::string(rejected_text) + ", session not found");
      return nullptr;
    }
    const TSessionList::TReattach result = sessions.Reattach(session_id, client_name, client_stamp,
                                                             thread, thread.ClientAddress(), encrypted, version,
                                                             session);
    if (result == TSessionList::TReattach::Attached) break;
    // Missing fails at once, and Busy fails only past the deadline; both send the same "session
    // not found" reply.
    if (result == TSessionList::TReattach::Missing || std::chrono::steady_clock::now() >= deadline) {
      context.FailHandshake(VORLEK_REMOTECONNECT, std::string(rejected_text) + ", session not found");
      return nullptr;
    }
    std::this_thread::sleep_for(server.Options().reconnect_poll_interval);
  }
  thread.SetSession(session);
  thread.HandshakeDone();
  // Only a logged-in session has a user to count. When the user's limit is reached, the session is
  // already set on this thread, but nullptr still goes back.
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
