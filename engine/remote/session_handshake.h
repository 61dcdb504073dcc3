#pragma once
// The handshake that puts a connection on a session, shared by both
// listeners: the client's hello, a new session or the one it reconnects to,
// and the answer. What each listener checks before it admits a client stays
// with the listener.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlek {

class TRequestContext;
class TServerSession;
class TSessionList;

// What a client says of itself when it connects or reconnects.
struct TClientHello {
  int64_t version = 0;
  bool encrypted = false;
  std::string client_name;
  uint32_t client_stamp = 0;
};

// Reads the hello of a connect request and notes it on the connection.
TClientHello ReadConnectHello(TRequestContext& context);
// Reads the hello of a reconnect request, which names the session to take
// back, and notes it on the connection.
TClientHello ReadReconnectHello(TRequestContext& context, uint32_t& session_id);

// False, with the handshake failed, when the client speaks another major
// version of the protocol.
bool AcceptsClientVersion(TRequestContext& context, int64_t version);

// Makes a new session of sessions for the connection.
TServerSession& AttachNewSession(TRequestContext& context, TSessionList& sessions, const TClientHello& hello);
// The answer to a connect request: the session's id, our version, our tag.
void WriteConnectAnswer(TRequestContext& context, const TServerSession& session);

// Reattaches the connection of context to the session session_id of
// sessions. A session still held by a dying connection is waited for, but
// not longer than a connection may wait for its next request. A logged-in
// session counts its user's connection again. nullptr when the handshake
// failed (the reply says so, with rejected_text as the log line).
TServerSession* ReattachSession(TRequestContext& context, TSessionList& sessions, uint32_t session_id,
                                const TClientHello& hello, std::string_view rejected_text);

}  // namespace vorlek
