// TQueryStatement in remote mode: every operation is one request to the
// server, which runs a twin of the statement in local mode. The requests go
// through the session's request link, the one the cursors use.
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

// Statement callbacks: their kinds and what the client answers.
constexpr uint16_t kCallbackStatementProgress = 2;
constexpr uint16_t kCallbackStatementQueryProgress = 3;
constexpr uint16_t kCallbackStatementSteppedProgress = 4;
constexpr uint16_t kCallbackStatementLog = 5;
constexpr uint16_t kCallbackStatementDataLoss = 6;

TRemoteCursorLink& LinkOf(TDataSession& session) {
  auto* link = dynamic_cast<TRemoteCursorLink*>(session.RemoteLink());
  if (link == nullptr) session.OwnerEngine().RaiseError(VORLEK_REMOTECONNECT, {.server = session.GetRemoteHost()});
  return *link;
}

// The session's request lock for one request.
class TRequestLock {
 public:
  explicit TRequestLock(TDataSession& session) : session_(session) { session_.Lock(); }
  ~TRequestLock() { session_.Unlock(); }
  TRequestLock(const TRequestLock&) = delete;
  TRequestLock& operator=(const TRequestLock&) = delete;

 private:
  TDataSession& session_;
};

}  // namespace

int64_t TQueryStatement::ServerVersion() const { return database_->Session().ServerVersion(); }

void TQueryStatement::PutRemoteParam(const void* data, uint32_t size) {
  LinkOf(database_->Session()).PutRequestParam(data, size);
}

void TQueryStatement::PutRemoteUInt32(uint32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, static_cast<int32_t>(value));
  PutRemoteParam(bytes, sizeof bytes);
}

std::vector<uint8_t> TQueryStatement::GetRemoteParam() { return LinkOf(database_->Session()).GetReplyParam(); }

std::vector<uint8_t> TQueryStatement::GetRemoteParamExact(uint32_t size) {
  std::vector<uint8_t> param = GetRemoteParam();
  if (param.size() != size) Engine().RaiseError(VORLEK_UNCOMPRESS);
  return param;
}

void TQueryStatement::RemoteCall(uint16_t code, const std::function<void()>& put, const std::function<void()>& read) {
  TDataSession& session = database_->Session();
  TRequestLock lock(session);
  session.CheckConnected();
  TRemoteCursorLink& link = LinkOf(session);
  link.SetRequestCode(code);
  link.BeginRequest();
  if (put) put();
  link.FinishRequest();
  SendAndReceive();
  link.RaiseReplyError();
  if (read) read();
}

void TQueryStatement::SendAndReceive() {
  TRemoteCursorLink& link = LinkOf(database_->Session());
  for (int attempt = 0;; ++attempt) {
    bool sent = false;
    TErrorCode result = 0;
    try {
      link.SendRequest();
      sent = true;
      result = link.ReceiveReply();
    } catch (const EEngineAbort&) {
      throw;
    } catch (...) {
      if (attempt > 0 || (sent && !link.LastRequestRepeatable())) throw;
      link.Reconnect();
      continue;
    }
    // A failing event handler is the caller's failure: nothing is repeated.
    while (result == VORLEK_REMOTECALLBACK) {
      if (!ServeRemoteCallback()) return;
      result = link.ReceiveReply();
    }
    return;
  }
}

bool TQueryStatement::ServeRemoteCallback() {
  TRemoteCursorLink& link = LinkOf(database_->Session());
  auto u16 = [&] { return ReadUInt16Value(GetRemoteParamExact(2).data()); };
  auto byte = [&] { return GetRemoteParamExact(1)[0]; };
  auto text = [&] {
    const std::vector<uint8_t> bytes = GetRemoteParam();
    return std::string(bytes.begin(), bytes.end());
  };
  // An answer is a request of its own, sent without waiting.
  auto answer = [&](std::initializer_list<uint8_t> bytes) {
    link.SetRequestCode(kRequestCallbackResponse);
    link.BeginRequest();
    for (uint8_t value : bytes) link.PutRequestParam(&value, 1);
    link.FinishRequest();
    link.SendRequest();
  };
  switch (u16()) {
    case kCallbackStatementProgress:
      DoProgress(u16());
      return true;
    case kCallbackStatementQueryProgress: {
      const uint16_t percent = u16();
      bool abort = byte() != 0;
      DoQueryProgress(percent, abort);
      answer({static_cast<uint8_t>(abort ? 1 : 0)});
      return true;
    }
    case kCallbackStatementSteppedProgress: {
      const std::string step = text();
      DoSteppedProgress(step, u16());
      return true;
    }
    case kCallbackStatementLog:
      DoLog(text());
      return true;
    case kCallbackStatementDataLoss: {
      const uint8_t cause = byte();
      const std::string context = text();
      bool continue_operation = byte() != 0;
      bool stop_asking = byte() != 0;
      DoDataLost(cause, context, continue_operation, stop_asking);
      answer({static_cast<uint8_t>(continue_operation ? 1 : 0), static_cast<uint8_t>(stop_asking ? 1 : 0)});
      return true;
    }
    default:
      return false;
  }
}

void TQueryStatement::RemoteCreate() {
  RemoteCall(
      kRequestCreateStatement, [&] { PutRemoteUInt32(database_->RemoteHandle()); },
      [&] { remote_handle_ = static_cast<uint32_t>(ReadInt32Value(GetRemoteParamExact(4).data())); });
}

void TQueryStatement::RemoteFree() noexcept {
  FreeRemoteResultCursor();
  if (remote_handle_ == 0) return;
  try {
    RemoteCall(kRequestFreeStatement, [&] { PutRemoteUInt32(remote_handle_); }, {});
  } catch (...) {
    // The server frees what its session holds when the session goes.
  }
  remote_handle_ = 0;
}

void TQueryStatement::FreeRemoteResultCursor() noexcept {
  // The result database may have freed the cursor already: only a live one
  // is deleted.
  if (remote_result_cursor_ != nullptr && TSafeObject::LookupAs<TDataCursor>(result_cursor_handle_) != nullptr) {
    try {
      delete remote_result_cursor_;
    } catch (...) {
    }
  }
  remote_result_cursor_ = nullptr;
  result_cursor_handle_ = kNoObjectHandle;
  if (remote_result_database_ != nullptr) {
    try {
      database_->Session().CloseDatabase(remote_result_database_, remote_result_local_only_);
    } catch (...) {
    }
    remote_result_database_ = nullptr;
  }
}

void TQueryStatement::RemotePrepare(std::string_view sql, int32_t first_line, int32_t first_column) {
  FreeRemoteResultCursor();
  first_line_ = first_line;
  first_column_ = first_column;
  RemoteCall(
      kRequestPrepareStatement,
      [&] {
        PutRemoteUInt32(remote_handle_);
        PutRemoteUInt32(static_cast<uint32_t>(sql.size()));
        PutRemoteParam(sql.data(), static_cast<uint32_t>(sql.size()));
        PutRemoteByte(request_live ? 1 : 0);
        PutRemoteUInt32(static_cast<uint32_t>(max_row_count_));
        if (ServerVersion() >= kStatementPositionVersion) {
          PutRemoteUInt32(static_cast<uint32_t>(first_line));
          PutRemoteUInt32(static_cast<uint32_t>(first_column));
        }
      },
      [&] {
        statement_kind_ = GetRemoteParamExact(1)[0];
        live_result_ = GetRemoteParamExact(1)[0] != 0;
        shared_result_cursor_ = GetRemoteParamExact(1)[0] != 0;
        select_star_ = GetRemoteParamExact(1)[0] != 0;
        if (ServerVersion() > kStatementValueVersion)
          param_count_ = static_cast<uint32_t>(ReadInt32Value(GetRemoteParamExact(4).data()));
        table_name_.clear();
        if (statement_kind_ == kStatementSelect) {
          OpenRemoteResultCursor();
        } else if (ServerVersion() >= kStatementTableNameVersion) {
          const std::vector<uint8_t> name = GetRemoteParam();
          table_name_.assign(name.begin(), name.begin() + std::min<size_t>(name.size(), kMaxShortStringLength));
        }
      });
}

void TQueryStatement::OpenRemoteResultCursor() {
  // A live result is a cursor on a table of a server database; a copied one
  // lives in an answer table that no database of the client names.
  remote_result_local_only_ = !live_result_;
  if (live_result_) {
    const std::vector<uint8_t> name = GetRemoteParam();
    remote_result_database_name_.assign(name.begin(),
                                        name.begin() + std::min<size_t>(name.size(), kMaxShortStringLength));
  } else {
    remote_result_database_name_ = std::string(kRemoteQueryDatabaseName);
  }
  remote_result_database_ =
      &database_->Session().OpenDatabase(remote_result_database_name_, "", remote_result_local_only_, false);
  auto* cursor = new TDataCursor(*remote_result_database_, true);
  remote_result_cursor_ = cursor;
  result_cursor_handle_ = cursor->Handle();
  cursor->ReadRemoteTableInfo();
  cursor->OpenCursor(true);
  if (live_result_ && !select_star_) cursor->ReadRemoteFieldDefs();
}

void TQueryStatement::PutRemoteParams(std::span<const TFieldDesc> param_descs, std::span<const uint8_t> param_record,
                                      const TParamValueHandles* blob_values) {
  if (param_descs.size() > kMaxStatementParams) RaiseExecError("Too many parameters");
  uint8_t count[2];
  WriteUInt16Value(count, static_cast<uint16_t>(param_descs.size()));
  PutRemoteParam(count, sizeof count);
  std::vector<uint8_t> image(kFieldDescSize);
  for (const TFieldDesc& desc : param_descs) {
    WriteFieldDescImage(desc, image.data());
    PutRemoteParam(image.data(), kFieldDescSize);
  }
  for (const TFieldDesc& desc : param_descs) {
    const bool blob = desc.type == kFieldTypeBlob;
    const uint32_t slot_size = blob ? kBlobParamSlotSize : desc.physical_size + 1u;
    if (static_cast<size_t>(desc.offset) + slot_size > param_record.size()) RaiseExecError("Invalid parameter value");
    const uint8_t* slot = param_record.data() + desc.offset;
    PutRemoteParam(slot, slot_size);
    if (blob) {
      std::span<const uint8_t> bytes;
      uint32_t length = 0;
      if (slot[0] != 0) {
        length = static_cast<uint32_t>(ReadInt32Value(slot + 1));
        bytes = blob_values != nullptr ? blob_values->Find(static_cast<uint32_t>(ReadInt32Value(slot + 5)))
                                       : std::span<const uint8_t>();
        if (length > bytes.size()) RaiseExecError("Invalid parameter value");
      }
      PutRemoteParam(bytes.data(), length);
    }
  }
}

void TQueryStatement::RemoteExecute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                                    std::span<const uint8_t> param_record, const TParamValueHandles* blob_values,
                                    bool want_plan, std::string& plan_text) {
  want_plan_ = want_plan;
  plan_text.clear();
  plan_text_.clear();
  std::vector<std::string> transaction_tables;
  bool transaction_list = false;
  RemoteCall(
      kRequestExecuteStatement,
      [&] {
        PutRemoteUInt32(remote_handle_);
        PutRemoteParams(param_descs, param_record, blob_values);
        if (ServerVersion() >= kStatementPlanVersion) PutRemoteByte(want_plan ? 1 : 0);
        PutRemoteByte(progress_ || query_progress_ || stepped_progress_ ? 1 : 0);
        PutRemoteByte(data_lost_ ? 1 : 0);
        PutRemoteByte(log_ ? 1 : 0);
      },
      [&] {
        execution_time_ = ReadDoubleValue(GetRemoteParamExact(8).data());
        rows_affected_ = static_cast<uint32_t>(ReadInt32Value(GetRemoteParamExact(4).data()));
        // The plan text is one item, sent to every client of 4.11 or later
        // (empty when not wished) and always read.
        if (ServerVersion() >= kStatementPlanVersion) {
          const std::vector<uint8_t> plan = GetRemoteParam();
          plan_text.assign(plan.begin(), plan.end());
        }
        if (statement_kind_ == kStatementSelect && remote_result_cursor_ != nullptr &&
            TSafeObject::LookupAs<TDataCursor>(result_cursor_handle_) != nullptr) {
          remote_result_cursor_->FreeAllBlobs(true, true);
          remote_result_cursor_->DropFilter(nullptr, true);
          remote_result_cursor_->ReadRemoteCursorState();
        }
        if (statement_kind_ == kStatementStartTransaction && ServerVersion() >= kStatementTransactionTablesVersion) {
          transaction_list = true;
          const uint32_t count = static_cast<uint32_t>(ReadInt32Value(GetRemoteParamExact(4).data()));
          if (count > kMaxStatementParams * 64) Engine().RaiseError(VORLEK_UNCOMPRESS);
          for (uint32_t i = 0; i < count; ++i) {
            const std::vector<uint8_t> name = GetRemoteParam();
            transaction_tables.emplace_back(name.begin(), name.end());
          }
        }
      });
  (void)transaction_list;
  result_cursor = statement_kind_ == kStatementSelect ? GetResultCursor() : nullptr;
  // The client's database object follows the server's transaction state, no
  // request sent.
  if (statement_kind_ == kStatementStartTransaction && !database_->InTransaction())
    StartTransaction(*database_, transaction_tables, true);
  else if (statement_kind_ == kStatementRollback && database_->InTransaction())
    RollbackTransaction(*database_, true);
  else if (statement_kind_ == kStatementCommit && database_->InTransaction())
    CommitTransaction(*database_, false, true, true);
}

}  // namespace vorlek
