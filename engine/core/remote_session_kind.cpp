// A remote session's requests to its server.
#include "engine/core/remote_session_kind.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/session_databases.h"

namespace vorlek {

void TRemoteSessionKind::CheckConnected() {
  TRemoteLink* link = session_.RemoteLink();
  // With no link there is no server to reach; the error names it by host name, or by address when
  // no host is set.
  if (link == nullptr) session_.OwnerEngine().RaiseError(VORLEK_REMOTECONNECT, {.server = session_.GetRemoteHost()});
  // A link that exists but has dropped is connected again before use.
  if (!link->Connected()) link->Connect(session_);
}

void TRemoteSessionKind::ParamsChanged(const TSessionParams& params) {
  // Before login nothing is sent.
  if (session_.LoggedIn()) session_.RemoteLink()->SendSessionParams(params);
}

void TRemoteSessionKind::EndSession() noexcept {
  TRemoteLink* link = session_.RemoteLink();
  if (link == nullptr) return;
  try {
    // Logout failures are swallowed, since EndSession is noexcept and runs from the session's
    // destructor.
    link->Logout();
  } catch (...) {
    // A destructor cannot report: the server's sweep ends what could not be
    // logged out.
  }
}

void TRemoteSessionKind::AddPassword(std::string_view password) {
  // Passwords go to the server through RemoteRequest, which hands the lambda the link; none is
  // kept in this object.
  session_.RemoteRequest([password](TRemoteLink& link) { link.AddPassword(password); });
}

void TRemoteSessionKind::RemovePassword(std::string_view password) {
  session_.RemoteRequest([password](TRemoteLink& link) { link.RemovePassword(password); });
}

void TRemoteSessionKind::RemoveAllPasswords() {
  session_.RemoteRequest([](TRemoteLink& link) { link.RemoveAllPasswords(); });
}

TDataDirectory& TRemoteSessionKind::OpenDatabase(std::string_view database_name, std::string_view /*directory*/,
                                                 bool local_only, bool keep_tables_open) {
  // A local_only database is found by name or made here, with no server handle; the directory
  // argument is not used on either path.
  if (local_only) {
    if (TDataDirectory* found = databases_.FindByName(database_name)) {
      found->AddReference();
      return *found;
    }
    return databases_.Append(std::make_unique<TDataDirectory>(session_, std::string_view(), database_name),
                             keep_tables_open);
  }
  // A database already listed is shared by adding a reference, so the server is asked only for
  // names not yet open; otherwise the new directory takes the server's handle and read-only flag.
  return session_.RemoteRequest([&](TRemoteLink& link) -> TDataDirectory& {
    if (TDataDirectory* found = databases_.FindByName(database_name)) {
      found->AddReference();
      return *found;
    }
    const TRemoteDatabase opened = link.OpenDatabase(database_name, keep_tables_open);
    auto remote = std::make_unique<TDataDirectory>(session_, std::string_view(), database_name);
    remote->SetRemoteHandle(opened.handle);
    remote->SetReadOnly(opened.read_only);
    return databases_.Append(std::move(remote), keep_tables_open);
  });
}

void TRemoteSessionKind::DatabaseClosed(const TDataDirectory& directory, bool local_only) {
  if (local_only) return;
  // The server closes the database by the handle it gave when the database was opened.
  const uint32_t handle = directory.RemoteHandle();
  session_.RemoteRequest([handle](TRemoteLink& link) { link.CloseDatabase(handle); });
}

}  // namespace vorlek
