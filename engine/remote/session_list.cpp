// The server's session list.
#include "engine/remote/session_list.h"

#include <algorithm>
#include <cctype>

#include "engine/remote/server_thread.h"

namespace vorlek {
namespace {

// Compares byte by byte through toupper on unsigned char, so only single-byte letters match across
// case. Names of different lengths never match.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Clear frees the sessions outside the lock.
TSessionList::~TSessionList() { Clear(); }

TServerSession& TSessionList::CreateAttached(TDataEngine& engine, std::string_view folder_prefix,
                                             TServerThread& thread, std::string_view address, bool encrypted,
                                             int64_t client_version, std::string_view client_name,
                                             uint32_t client_stamp) {
  std::lock_guard guard(lock_);
  // ids_ may give an id that is still in use, so it draws again until the id is free. connected_
  // counts sessions attached to a thread.
  uint32_t id = ids_.Next();
  while (sessions_.contains(id)) id = ids_.Next();
  auto session = std::make_unique<TServerSession>(engine, id, folder_prefix);
  session->SetClient(client_name, client_stamp);
  session->Attach(thread, address, encrypted, client_version);
  ++connected_;
  TServerSession& result = *session;
  sessions_.emplace(id, std::move(session));
  return result;
}

// The result is Missing for an unknown id, a different name (case ignored), a different stamp, a
// pending removal, or a session this thread already holds. It is Busy when another thread holds
// the session; that thread is asked to stop and the caller retries. Otherwise the result is
// Attached. session is left nullptr for every outcome except Attached.
TSessionList::TReattach TSessionList::Reattach(uint32_t id, std::string_view client_name, uint32_t client_stamp,
                                               TServerThread& thread, std::string_view address, bool encrypted,
                                               int64_t client_version, TServerSession*& session) {
  std::lock_guard guard(lock_);
  session = nullptr;
  auto found = sessions_.find(id);
  if (found == sessions_.end() || !SameNameIgnoringCase(found->second->ClientName(), client_name) ||
      found->second->ClientStamp() != client_stamp)
    return TReattach::Missing;
  TServerSession& candidate = *found->second;
  if (candidate.RemovalPending()) return TReattach::Missing;
  if (TServerThread* holder = candidate.AttachedThread()) {
    // The same thread would never detach while it waits on itself, so this gives Missing instead
    // of Busy.
    if (holder == &thread) return TReattach::Missing;
    holder->RequestStop();
    return TReattach::Busy;
  }
  candidate.Attach(thread, address, encrypted, client_version);
  ++connected_;
  session = &candidate;
  return TReattach::Attached;
}

// True when the caller should free the session through Remove: its removal is pending, or it is
// anonymous while free_detached_anonymous_ is set. connected_ drops only if the session was
// attached, so a second call does not count it twice.
bool TSessionList::Detach(TServerSession& session) {
  std::lock_guard guard(lock_);
  if (session.AttachedThread() != nullptr) {
    session.Detach();
    --connected_;
  }
  return session.RemovalPending() || (free_detached_anonymous_ && !session.LoggedIn());
}

std::unique_ptr<TServerSession> TSessionList::Remove(TServerSession& session) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(session.Id());
  // Null when the entry is already gone or belongs to another object, for example after
  // TakeDeadSessions or Clear took it. The caller owns the result and destroys it after this lock
  // is released.
  if (found == sessions_.end() || found->second.get() != &session) return nullptr;
  if (session.AttachedThread() != nullptr) {
    session.Detach();
    --connected_;
  }
  std::unique_ptr<TServerSession> taken = std::move(found->second);
  sessions_.erase(found);
  return taken;
}

// Takes no lock; every caller here already holds lock_. The stable sort keeps id order among
// sessions created at the same time.
std::vector<TServerSession*> TSessionList::InCreationOrder() {
  std::vector<TServerSession*> ordered;
  for (auto& [id, session] : sessions_) ordered.push_back(session.get());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TServerSession* a, const TServerSession* b) { return a->Created() < b->Created(); });
  return ordered;
}

std::vector<std::unique_ptr<TServerSession>> TSessionList::TakeDeadSessions(
    uint32_t max_dead, uint32_t expiration_seconds, std::chrono::system_clock::time_point now) {
  std::lock_guard guard(lock_);
  // Expired sessions go first; of the rest the earliest max_dead stay. This
  // is what repeated passes that each remove the first offender come to.
  std::vector<TServerSession*> doomed;
  std::vector<TServerSession*> kept;
  for (TServerSession* session : InCreationOrder()) {
    if (session->AttachedThread() != nullptr || session->RemovalPending()) continue;
    // Idle time is counted in whole seconds, and expiration_seconds 0 turns expiry off.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - session->LastActivity()).count();
    if (expiration_seconds != 0 && idle > static_cast<int64_t>(expiration_seconds))
      doomed.push_back(session);
    else
      kept.push_back(session);
  }
  // With max_dead 2 and kept sessions A, B, C, D, oldest first, C and D are doomed. With max_dead
  // 0, every detached session is doomed.
  for (size_t i = max_dead; i < kept.size(); ++i) doomed.push_back(kept[i]);
  std::vector<std::unique_ptr<TServerSession>> taken;
  for (TServerSession* session : doomed) {
    // The lookup cannot fail: each doomed pointer came from this map under the same lock.
    auto found = sessions_.find(session->Id());
    taken.push_back(std::move(found->second));
    sessions_.erase(found);
  }
  return taken;
}

// attachment receives the holder's attachment, or 0 when no thread holds the session. The result
// is true whenever the id exists, even when nothing was stopped.
bool TSessionList::RequestDisconnect(uint32_t id, uint64_t& attachment) {
  std::lock_guard guard(lock_);
  attachment = 0;
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  if (TServerThread* holder = found->second->AttachedThread()) {
    attachment = found->second->Attachment();
    holder->RequestStop();
  }
  return true;
}

bool TSessionList::RemoveById(uint32_t id, std::unique_ptr<TServerSession>& taken) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  // An attached session is only marked. When its thread ends, Detach returns true and the thread
  // removes it, so taken stays empty even though the result is true.
  if (TServerThread* holder = found->second->AttachedThread()) {
    found->second->MarkRemovalPending();
    holder->RequestStop();
    return true;
  }
  taken = std::move(found->second);
  sessions_.erase(found);
  return true;
}

bool TSessionList::Contains(uint32_t id) {
  std::lock_guard guard(lock_);
  return sessions_.contains(id);
}

bool TSessionList::IsAttached(uint32_t id) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(id);
  return found != sessions_.end() && found->second->AttachedThread() != nullptr;
}

bool TSessionList::IsAttachedAs(uint32_t id, uint64_t attachment) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(id);
  // This lets a caller check that the session is still on the same attachment it saw earlier, such
  // as the one RequestDisconnect reported.
  return found != sessions_.end() && found->second->AttachedThread() != nullptr &&
         found->second->Attachment() == attachment;
}

bool TSessionList::GetSessionInfo(uint32_t number, TSessionInfo& info) {
  std::lock_guard guard(lock_);
  const std::vector<TServerSession*> ordered = InCreationOrder();
  if (number == 0 || number > ordered.size()) return false;
  const TServerSession& session = *ordered[number - 1];
  info = {.id = session.Id(),
          .created = session.Created(),
          .last_activity = session.LastActivity(),
          .user_name = session.UserName(),
          .current_address = session.CurrentAddress(),
          .encrypted = session.Encrypted(),
          .last_address = session.LastAddress()};
  return true;
}

uint32_t TSessionList::ConnectedCount() {
  std::lock_guard guard(lock_);
  return connected_;
}

uint32_t TSessionList::LoggedInCount() {
  std::lock_guard guard(lock_);
  return LoggedInCountLocked();
}

uint32_t TSessionList::LoggedInCountLocked() const {
  uint32_t count = 0;
  for (const auto& [id, session] : sessions_)
    if (session->AttachedThread() != nullptr && session->LoggedIn()) ++count;
  return count;
}

bool TSessionList::LogIn(TServerSession& session, std::string_view user, uint32_t max_logged_in) {
  std::lock_guard guard(lock_);
  // The limit applies only to a session not yet logged in, so renaming a logged-in one always
  // succeeds. Checking and setting under one lock means two logins at once cannot both take the
  // last place.
  if (!session.LoggedIn() && LoggedInCountLocked() >= max_logged_in) return false;
  session.SetUserName(user);
  return true;
}

size_t TSessionList::Count() {
  std::lock_guard guard(lock_);
  return sessions_.size();
}

void TSessionList::Clear() {
  std::map<uint32_t, std::unique_ptr<TServerSession>> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(sessions_);
    // Taking the map away empties the list, so no session remains attached.
    connected_ = 0;
  }
  // Freed outside the lock: a session closes its databases on the way.
  taken.clear();
}

}  // namespace vorlek
