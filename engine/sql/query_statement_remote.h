#pragma once
// TRemoteStatement: the runner of a handle on a remote database. It holds
// none of the local state: each operation is one request on the session's
// link to a twin handle on the server, made with the runner and freed with
// it; the result of a SELECT is a cursor on the server's result, which the
// runner keeps open in a database made for it on this side.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/sql/statement_runner.h"

namespace vorlek {

class TDataDirectory;
class TQueryStatement;
class TRemoteCursorLink;

class TRemoteStatement final : public TStatementRunner {
 public:
  // Creates the twin (REQUEST_CREATESTMT).
  TRemoteStatement(TQueryStatement& statement, TStatementFacts& facts);
  // Closes the result cursor and frees the twin; a failure to reach the
  // server is let go (the server frees a session's statements with it).
  ~TRemoteStatement() override;
  TRemoteStatement(const TRemoteStatement&) = delete;
  TRemoteStatement& operator=(const TRemoteStatement&) = delete;

  void Prepare(std::string_view sql, int32_t first_line, int32_t first_column) override;
  void Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
               std::span<const uint8_t> param_record, const TParamValueHandles* blob_values, bool want_plan,
               std::string& plan_text) override;
  TDataCursor* ResultCursor() const override { return result_cursor_.get(); }
  void CopyResultTable(std::string_view database_name, std::string_view table_name, bool want_progress) override;
  uint32_t RemoteHandle() const override { return handle_; }

 private:
  // One request: put(link) adds the parameters after the statement's
  // handle, read(link) reads the reply; the session's request lock is held
  // throughout. repeatable: the request changes nothing on the server, so it
  // may be sent again after its reply was lost.
  template <class Put, class Read>
  void RemoteCall(uint16_t code, bool repeatable, Put&& put, Read&& read);
  TRemoteCursorLink& StatementLink() const;
  void SendAndReceive(TRemoteCursorLink& link, bool repeatable);
  // Serves callbacks until the reply to the request arrives; true when a
  // callback answer was sent (the built request is then gone from the link).
  bool ProcessCallbacks(TRemoteCursorLink& link, bool& answered);
  void Free() noexcept;
  void PutParams(TRemoteCursorLink& link, std::span<const TFieldDesc> param_descs,
                 std::span<const uint8_t> param_record, const TParamValueHandles* blob_values);
  void FollowTransaction(TRemoteCursorLink& link);
  void OpenResultCursor(TRemoteCursorLink& link);
  void FreeResultCursor() noexcept;
  int64_t ServerVersion() const;

  TQueryStatement& statement_;
  TStatementFacts& facts_;
  TDataDirectory& database_;
  uint32_t handle_ = 0;
  std::string result_database_name_;
  TDataDirectory* result_database_ = nullptr;
  std::unique_ptr<TDataCursor> result_cursor_;
};

}  // namespace vorlek
