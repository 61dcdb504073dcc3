#pragma once
// What a session does differently as a local or a remote session. A session
// is local until its kind is set otherwise (TDataSession::SetSessionType),
// which may change it until the session connects; the session then calls
// the chosen kind and never asks which one it is. Both kinds live in the
// session (no allocation for the choice).
//
//   local (local_session_kind.h)    works on the session's own password list
//                                   and on database directories by place
//   remote (remote_session_kind.h)  every operation is a request to the
//                                   server through the session's link
#include <string_view>

namespace vorlek {

class TDataDirectory;
struct TSessionParams;

class TSessionKind {
 public:
  virtual ~TSessionKind() = default;

  // Before an operation that needs the server: connects when not connected
  // (11280 without a link). A local session needs nothing.
  virtual void CheckConnected() = 0;
  // After one of the session's parameters changed.
  virtual void ParamsChanged(const TSessionParams& params) = 0;
  // At the session's end, after its databases closed. Never raises.
  virtual void EndSession() noexcept = 0;

  virtual void AddPassword(std::string_view password) = 0;
  virtual void RemovePassword(std::string_view password) = 0;
  virtual void RemoveAllPasswords() = 0;

  // See TDataSession::OpenDatabase.
  virtual TDataDirectory& OpenDatabase(std::string_view database_name, std::string_view directory, bool local_only,
                                       bool keep_tables_open) = 0;
  // The last reference of the directory went and it left the session's
  // list; it is freed after this call, also when this call raises.
  virtual void DatabaseClosed(const TDataDirectory& directory, bool local_only) = 0;
};

}  // namespace vorlek
