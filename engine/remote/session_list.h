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

#include "engine/remote/handle_table.h"
#include "engine/remote/server_session.h"

namespace vorlek {

class TDataEngine;
class TServerThread;

class TSessionList {
 public:
  ~TSessionList();

  // A new session under a fresh random identifier, attached to the thread.
  TServerSession& CreateAttached(TDataEngine& engine, std::string_view private_root, TServerThread& thread,
                                 std::string_view address, bool encrypted, int64_t client_version,
                                 std::string_view client_name, uint32_t client_stamp);

  enum class TReattach : uint8_t { Attached, Busy, Missing };
  // Attaches the detached session of that identifier when its client name
  // (ignoring case) and stamp match. A matching session still attached to
  // another thread is Busy: that thread is asked to stop, and the caller
  // tries again later.
  TReattach Reattach(uint32_t id, std::string_view client_name, uint32_t client_stamp, TServerThread& thread,
                     std::string_view address, bool encrypted, int64_t client_version, TServerSession*& session);

  // Detaches the thread's session (nothing when it has none).
  void Detach(TServerSession& session);
  // Takes the session out of the list; the caller frees it.
  std::unique_ptr<TServerSession> Remove(TServerSession& session);

  // Sessions attached to a connection.
  uint32_t ConnectedCount();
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
  std::mutex lock_;
  THandleGenerator ids_;
  std::map<uint32_t, std::unique_ptr<TServerSession>> sessions_;
  uint32_t connected_ = 0;
};

}  // namespace vorlek
