// The server's session list.
#include "engine/remote/session_list.h"

#include <algorithm>
#include <cctype>

#include "engine/remote/server_thread.h"

namespace vorlek {
namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

TSessionList::~TSessionList() { Clear(); }

TServerSession& TSessionList::CreateAttached(TDataEngine& engine, std::string_view private_root,
                                             TServerThread& thread, std::string_view address, bool encrypted,
                                             int64_t client_version, std::string_view client_name,
                                             uint32_t client_stamp) {
  std::lock_guard guard(lock_);
  uint32_t id = ids_.Next();
  while (sessions_.contains(id)) id = ids_.Next();
  auto session = std::make_unique<TServerSession>(engine, id, private_root);
  session->SetClient(client_name, client_stamp);
  session->Attach(thread, address, encrypted, client_version);
  ++connected_;
  TServerSession& result = *session;
  sessions_.emplace(id, std::move(session));
  return result;
}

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
  if (TServerThread* holder = candidate.AttachedThread()) {
    if (holder == &thread) return TReattach::Missing;
    holder->RequestStop();
    return TReattach::Busy;
  }
  candidate.Attach(thread, address, encrypted, client_version);
  ++connected_;
  session = &candidate;
  return TReattach::Attached;
}

void TSessionList::Detach(TServerSession& session) {
  std::lock_guard guard(lock_);
  if (session.AttachedThread() == nullptr) return;
  session.Detach();
  --connected_;
}

std::unique_ptr<TServerSession> TSessionList::Remove(TServerSession& session) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(session.Id());
  if (found == sessions_.end() || found->second.get() != &session) return nullptr;
  if (session.AttachedThread() != nullptr) {
    session.Detach();
    --connected_;
  }
  std::unique_ptr<TServerSession> taken = std::move(found->second);
  sessions_.erase(found);
  return taken;
}

uint32_t TSessionList::ConnectedCount() {
  std::lock_guard guard(lock_);
  return connected_;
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
    connected_ = 0;
  }
  // Freed outside the lock: a session closes its databases on the way.
  taken.clear();
}

}  // namespace vorlek
