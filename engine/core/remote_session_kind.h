#pragma once
// A remote session: its passwords are kept by the server, its databases are
// found by name and opened and closed on the server, all through the
// session's link (session_kind.h).
#include "engine/core/session_kind.h"

namespace vorlek {

class TDataSession;
class TSessionDatabases;

class TRemoteSessionKind final : public TSessionKind {
 public:
  TRemoteSessionKind(TDataSession& session, TSessionDatabases& databases)
      : session_(session), databases_(databases) {}

  void CheckConnected() override;
  // A logged-in session tells its server (request 40).
  void ParamsChanged(const TSessionParams& params) override;
  // The server's session ends with a logout, not with a dropped connection
  // that the server would keep until its sweep.
  void EndSession() noexcept override;

  void AddPassword(std::string_view password) override;
  void RemovePassword(std::string_view password) override;
  void RemoveAllPasswords() override;

  // A database is opened on the server unless local_only.
  TDataDirectory& OpenDatabase(std::string_view database_name, std::string_view directory, bool local_only,
                               bool keep_tables_open) override;
  // Closed on the server unless local_only.
  void DatabaseClosed(const TDataDirectory& directory, bool local_only) override;

 private:
  TDataSession& session_;
  TSessionDatabases& databases_;
};

}  // namespace vorlek
