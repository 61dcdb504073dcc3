#pragma once
// A local session: passwords are the session's own list, databases are
// directories found by their place (session_kind.h).
#include "engine/core/session_kind.h"

namespace vorlek {

class TDataSession;
class TSessionDatabases;
class TSessionPasswords;

class TLocalSessionKind final : public TSessionKind {
 public:
  TLocalSessionKind(TDataSession& session, TSessionPasswords& passwords, TSessionDatabases& databases)
      : session_(session), passwords_(passwords), databases_(databases) {}

  void CheckConnected() override {}
  void ParamsChanged(const TSessionParams&) override {}
  void EndSession() noexcept override {}

  void AddPassword(std::string_view password) override;
  void RemovePassword(std::string_view password) override;
  void RemoveAllPasswords() override;

  // "Memory" (any case) is the in-memory database at the given directory,
  // or at none; any other name is the given directory, or the current one.
  // A directory already open at that place is shared.
  TDataDirectory& OpenDatabase(std::string_view database_name, std::string_view directory, bool local_only,
                               bool keep_tables_open) override;
  void DatabaseClosed(const TDataDirectory&, bool) override {}

 private:
  TDataSession& session_;
  TSessionPasswords& passwords_;
  TSessionDatabases& databases_;
};

}  // namespace vorlek
