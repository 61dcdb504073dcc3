#pragma once
// The server's sessions, attached to a connection or waiting detached for
// their client to reconnect. One lock guards the list, the attachments and
// the connected count; the sessions' own work runs outside it, on the thread
// attached to each.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <chrono>

#include "engine/remote/handle_table.h"
#include "engine/remote/server_session.h"

namespace vorlek {

class TDataEngine;
class TServerThread;

class TSessionList {
 public:
  // free_detached_anonymous: a session that loses its connection before a
  // login is freed rather than kept for reconnection.
  explicit TSessionList(bool free_detached_anonymous = false) : free_detached_anonymous_(free_detached_anonymous) {}
  ~TSessionList();

  // A new session under a fresh random identifier, attached to the thread;
  // its private folder's name starts with folder_prefix.
  TServerSession& CreateAttached(TDataEngine& engine, std::string_view folder_prefix, TServerThread& thread,
                                 std::string_view address, bool encrypted, int64_t client_version,
                                 std::string_view client_name, uint32_t client_stamp);

  enum class TReattach : uint8_t { Attached, Busy, Missing };
  // Attaches the detached session of that identifier when its client name
  // (ignoring case) and stamp match. A matching session still attached to
  // another thread is Busy: that thread is asked to stop, and the caller
  // tries again later.
  TReattach Reattach(uint32_t id, std::string_view client_name, uint32_t client_stamp, TServerThread& thread,
                     std::string_view address, bool encrypted, int64_t client_version, TServerSession*& session);

  // Detaches the thread's session (nothing when it has none). True when the
  // session is to be freed now: an administrator removed it meanwhile (or,
  // for an administration session, it never logged in).
  bool Detach(TServerSession& session);
  // Takes the session out of the list; the caller frees it.
  std::unique_ptr<TServerSession> Remove(TServerSession& session);

  // The dead-session sweep: takes out every detached session idle for more
  // than expiration_seconds (0: no expiry) and, of the other detached ones
  // in creation order, all after the first max_dead. The caller frees them.
  std::vector<std::unique_ptr<TServerSession>> TakeDeadSessions(uint32_t max_dead, uint32_t expiration_seconds,
                                                                std::chrono::system_clock::time_point now);
  // Asks the thread attached to the session, if any, to end its connection;
  // false when there is no such session. attachment: the session's
  // attachment being ended (0 when it was detached).
  bool RequestDisconnect(uint32_t id, uint64_t& attachment);
  // Removes the session of that id: a detached one is taken out at once
  // (into taken); one whose thread is still serving is marked and its thread
  // asked to stop, and the thread frees it when its request has ended.
  // False when there is no such session.
  bool RemoveById(uint32_t id, std::unique_ptr<TServerSession>& taken);
  // Whether the session is in the list and attached to a thread.
  bool Contains(uint32_t id);
  bool IsAttached(uint32_t id);
  // Whether the session is still attached by that attachment (a client
  // that reconnected since makes a new one).
  bool IsAttachedAs(uint32_t id, uint64_t attachment);

  struct TSessionInfo {
    uint32_t id = 0;
    std::chrono::system_clock::time_point created;
    std::chrono::system_clock::time_point last_activity;
    std::string user_name;
    std::string current_address;
    bool encrypted = false;
    std::string last_address;
  };
  // The number-th session (1-based) in creation order; false out of range.
  bool GetSessionInfo(uint32_t number, TSessionInfo& info);

  // Sessions attached to a connection.
  uint32_t ConnectedCount();
  // Sessions attached to a connection and logged in: those MaxConnections
  // counts. A connection that has not logged in yet holds a place of its
  // listener's budget instead, so that such connections cannot take the
  // places of clients that log in.
  uint32_t LoggedInCount();
  // Sets the session's user, unless the session is not logged in yet and
  // max_logged_in sessions are; false then.
  bool LogIn(TServerSession& session, std::string_view user, uint32_t max_logged_in);
  size_t Count();
  // Visits every session under the list's lock (the visitor must not call
  // back into the list).
  template <class Visit>
  void ForEach(Visit visit) {
    std::lock_guard guard(lock_);
    for (auto& [id, session] : sessions_) visit(*session);
  }
  // Frees every session (server stop; no thread may be attached).
  void Clear();

 private:
  // The sessions in creation order (the map is keyed by random ids).
  std::vector<TServerSession*> InCreationOrder();
  uint32_t LoggedInCountLocked() const;

  std::mutex lock_;
  THandleGenerator ids_;
  std::map<uint32_t, std::unique_ptr<TServerSession>> sessions_;
  uint32_t connected_ = 0;
  bool free_detached_anonymous_ = false;
};

}  // namespace vorlek
