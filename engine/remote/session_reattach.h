#pragma once
// A reconnecting client put back on its session, for both listeners.
#include <cstdint>
#include <string_view>

namespace vorlek {

class TRequestContext;
class TServerSession;
class TSessionList;

// Reattaches the connection of context to the session session_id of
// sessions. A session still held by a dying connection is waited for, but
// not longer than a connection may wait for its next request. A logged-in
// session counts its user's connection again. nullptr when the handshake
// failed (the reply says so, with rejected_text as the log line).
TServerSession* ReattachSession(TRequestContext& context, TSessionList& sessions, uint32_t session_id,
                                std::string_view client_name, uint32_t client_stamp, bool encrypted,
                                int64_t version, std::string_view rejected_text);

}  // namespace vorlek
