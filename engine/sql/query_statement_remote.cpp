// TRemoteStatement: every operation is one request on the session's link to
// the statement's twin on the server, which runs the same operation with a
// local runner.
//
// Requests, each parameter a length and its bytes (all after the 4-byte
// handle: the database's for CREATE, else the twin statement's):
//   790 CREATESTMT   -> statement handle (4)
//   800 PREPARESTMT  SQL length (4); SQL text; RequestLive (1); MaxRowCount (4);
//                    first line (4) and column (4) to servers of 4.09 on
//                    -> kind (1); live (1); shared cursor (1); select star (1);
//                    parameter count (4) from servers after 4.03; then a
//                    SELECT's result cursor, or the target table's name
//                    (servers of 4.01 on)
//   810 EXECUTESTMT  parameter count (2); one 768-byte descriptor each; per
//                    parameter its slot (null byte and value), a BLOB's bytes
//                    as one more parameter; plan wish (1, servers of 4.11
//                    on); progress, data-loss and log wishes (1 each)
//                    -> execution time (8); rows affected (4); plan length
//                    (4) and text (servers of 4.11 on); a live result's
//                    current index number (1, servers of 4.23 on); a
//                    SELECT's cursor state; START TRANSACTION's table count (4) and
//                    names (servers of 4.06 on)
//   820 FREESTMT     -> nothing
//   830 SAVERESULT   database name; table name; progress wish (1)
//
// A lost connection is mended once by reconnecting; the request is sent
// again only when it had not left, or when it changes nothing on the
// server. A request that changes data and whose reply was lost raises
// 11276: the client cannot know whether the server ran it.
#include <cstring>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/core/field_desc_image.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/query_statement_remote.h"

namespace vorlek {

namespace {

constexpr int64_t kVersionParamCount = 40300;
constexpr int64_t kVersionTableName = 40100;
constexpr int64_t kVersionTransactionTables = 40600;
constexpr int64_t kVersionLineColumn = 40900;
constexpr int64_t kVersionPlan = 41100;
constexpr int64_t kVersionLiveResultIndex = 42300;

void PutUInt8(TRemoteCursorLink& link, uint8_t value) { link.PutRequestParam(&value, 1); }

void PutInt32(TRemoteCursorLink& link, int32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, value);
  link.PutRequestParam(bytes, sizeof bytes);
}

void PutText(TRemoteCursorLink& link, std::string_view text) {
  link.PutRequestParam(text.data(), static_cast<uint32_t>(text.size()));
}

// Reply parameters of a fixed width must have exactly that width.
std::vector<uint8_t> GetExact(TRemoteCursorLink& link, size_t size) {
  std::vector<uint8_t> param = link.GetReplyParam();
  if (param.size() != size) Engine().RaiseError(VORLEK_UNCOMPRESS);
  return param;
}

uint8_t GetUInt8(TRemoteCursorLink& link) { return GetExact(link, 1)[0]; }
uint16_t GetUInt16(TRemoteCursorLink& link) { return ReadUInt16Value(GetExact(link, 2).data()); }
int32_t GetInt32(TRemoteCursorLink& link) { return ReadInt32Value(GetExact(link, 4).data()); }

double GetDouble(TRemoteCursorLink& link) {
  const std::vector<uint8_t> bytes = GetExact(link, 8);
  double value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// A text item: the parameter's bytes, cut to the engine's short-string
// length.
std::string GetShortText(TRemoteCursorLink& link) {
  const std::vector<uint8_t> param = link.GetReplyParam();
  return std::string(param.begin(), param.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min<size_t>(param.size(), kMaxShortStringLength)));
}

bool ChangesNothing(uint8_t kind) { return kind == kStatementSelect; }

// A live result reads in the index the server made current for its ORDER
// BY (the primary one without): the result cursor takes it, as after naming
// it, so that its key searches and ranges build that index's keys, and the
// state that follows carries a bookmark of its size.
void TakeServerIndex(TDataCursor& cursor, uint8_t index_number) {
  if (index_number != kNaturalOrder && index_number != kNoIndexSelected && index_number > cursor.GetIndexCount())
    Engine().RaiseError(VORLEK_UNCOMPRESS);
  cursor.ClearRangeKeys();
  cursor.SetIndexNumber(index_number);
}

// The session's request lock for the length of one request.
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

int64_t TRemoteStatement::ServerVersion() const { return database_.Session().ServerVersion(); }

TRemoteCursorLink& TRemoteStatement::StatementLink() const {
  TDataSession& session = database_.Session();
  auto* link = dynamic_cast<TRemoteCursorLink*>(session.RemoteLink());
  if (link == nullptr) Engine().RaiseError(VORLEK_REMOTECONNECT, {.server = session.GetRemoteHost()});
  return *link;
}

template <class Put, class Read>
void TRemoteStatement::RemoteCall(uint16_t code, bool repeatable, Put&& put, Read&& read) {
  TDataSession& session = database_.Session();
  TRequestLock lock(session);
  session.CheckConnected();
  TRemoteCursorLink& link = StatementLink();
  link.SetRequestCode(code);
  link.BeginRequest();
  put(link);
  link.FinishRequest();
  SendAndReceive(link, repeatable);
  link.RaiseReplyError();
  read(link);
}

void TRemoteStatement::SendAndReceive(TRemoteCursorLink& link, bool repeatable) {
  for (int attempt = 0;; ++attempt) {
    try {
      link.SendRequest();
    } catch (const EVORLEKEngineError&) {
      // Nothing reached the server: the same request may go again.
      if (attempt > 0) throw;
      link.Reconnect();
      continue;
    }
    bool answered = false;
    try {
      ProcessCallbacks(link, answered);
      return;
    } catch (const EVORLEKEngineError& error) {
      // Only a lost connection is mended; an error of an event handler, or
      // of a callback's contents, goes to the caller as it is.
      if (error.ErrorCode() != VORLEK_REMOTECOMMLOST || attempt > 0) throw;
      link.Reconnect();
      if (!repeatable || answered) Engine().RaiseError(VORLEK_REMOTECOMMLOST, {.server = database_.Session().GetRemoteHost()});
    }
  }
}

bool TRemoteStatement::ProcessCallbacks(TRemoteCursorLink& link, bool& answered) {
  auto answer = [&](std::initializer_list<uint8_t> bytes) {
    link.SetRequestCode(kRequestCallbackResponse);
    link.BeginRequest();
    for (uint8_t byte : bytes) PutUInt8(link, byte);
    link.FinishRequest();
    answered = true;
    link.SendRequest();
  };
  for (;;) {
    if (link.ReceiveReply() != VORLEK_REMOTECALLBACK) return answered;
    const uint16_t kind = GetUInt16(link);
    switch (kind) {
      case kCallbackProgress:
        statement_.DoProgress(GetUInt16(link));
        break;
      case kCallbackQueryProgress: {
        const uint16_t percent = GetUInt16(link);
        bool abort = GetUInt8(link) != 0;
        statement_.DoQueryProgress(percent, abort);
        answer({static_cast<uint8_t>(abort ? 1 : 0)});
        break;
      }
      case kCallbackSteppedProgress: {
        const std::string step = GetShortText(link);
        statement_.DoSteppedProgress(step, GetUInt16(link));
        break;
      }
      case kCallbackLog:
        statement_.DoLog(GetShortText(link));
        break;
      case kCallbackDataLoss: {
        const uint8_t cause = GetUInt8(link);
        const std::string context = GetShortText(link);
        bool continue_operation = GetUInt8(link) != 0;
        bool stop_asking = GetUInt8(link) != 0;
        statement_.DoDataLost(cause, context, continue_operation, stop_asking);
        answer({static_cast<uint8_t>(continue_operation ? 1 : 0), static_cast<uint8_t>(stop_asking ? 1 : 0)});
        break;
      }
      default:
        // Kinds 0, 1 and above 6 end the wait.
        return answered;
    }
  }
}

TRemoteStatement::TRemoteStatement(TQueryStatement& statement, TStatementFacts& facts)
    : statement_(statement), facts_(facts), database_(statement.Database()) {
  RemoteCall(
      kRequestCreateStatement, true,
      [&](TRemoteCursorLink& link) { PutInt32(link, static_cast<int32_t>(database_.RemoteHandle())); },
      [&](TRemoteCursorLink& link) { handle_ = static_cast<uint32_t>(GetInt32(link)); });
}

TRemoteStatement::~TRemoteStatement() {
  if (handle_ != 0) Free();
}

void TRemoteStatement::Free() noexcept {
  FreeResultCursor();
  try {
    RemoteCall(
        kRequestFreeStatement, true, [&](TRemoteCursorLink& link) { PutInt32(link, static_cast<int32_t>(handle_)); },
        [](TRemoteCursorLink&) {});
  } catch (...) {
    // The server frees a session's statements when the session ends.
  }
  handle_ = 0;
}

void TRemoteStatement::Prepare(std::string_view sql, int32_t first_line, int32_t first_column) {
  RemoteCall(
      kRequestPrepareStatement, true,
      [&](TRemoteCursorLink& link) {
        PutInt32(link, static_cast<int32_t>(handle_));
        PutInt32(link, static_cast<int32_t>(sql.size()));
        PutText(link, sql);
        PutUInt8(link, statement_.request_live ? 1 : 0);
        PutInt32(link, statement_.MaxRowCount());
        if (ServerVersion() >= kVersionLineColumn) {
          PutInt32(link, first_line);
          PutInt32(link, first_column);
        }
      },
      [&](TRemoteCursorLink& link) {
        facts_.kind = GetUInt8(link);
        facts_.live_result = GetUInt8(link) != 0;
        facts_.shared_result_cursor = GetUInt8(link) != 0;
        facts_.select_star = GetUInt8(link) != 0;
        facts_.param_count = ServerVersion() > kVersionParamCount ? static_cast<uint32_t>(GetInt32(link)) : 0;
        facts_.table_name.clear();
        if (facts_.kind == kStatementSelect) {
          OpenResultCursor(link);
        } else {
          FreeResultCursor();
          if (ServerVersion() >= kVersionTableName) facts_.table_name = GetShortText(link);
        }
      });
}

void TRemoteStatement::OpenResultCursor(TRemoteCursorLink& link) {
  FreeResultCursor();
  result_database_name_ = facts_.live_result ? GetShortText(link) : std::string(kRemoteQueryDatabaseName);
  // The result's database is only a home for the cursor on this side: the
  // server's cursor is named by its handle, so nothing is opened there.
  TDataSession& session = database_.Session();
  result_database_ = &session.OpenDatabase(result_database_name_, "", true, false);
  try {
    // The server made the cursor with the statement: no twin is created.
    auto cursor = std::make_unique<TDataCursor>(*result_database_, true);
    cursor->ReadRemoteTableInfo();
    cursor->OpenCursor(true);
    if (facts_.live_result) {
      if (facts_.select_star)
        cursor->SetFieldOrigins();
      else
        cursor->ReadRemoteFieldDefs();
    }
    result_cursor_ = std::move(cursor);
  } catch (...) {
    FreeResultCursor();
    throw;
  }
}

void TRemoteStatement::FreeResultCursor() noexcept {
  if (result_cursor_ != nullptr) {
    try {
      result_cursor_->CloseCursor();
    } catch (...) {
    }
    result_cursor_.reset();
  }
  if (result_database_ != nullptr) {
    try {
      database_.Session().CloseDatabase(result_database_, true);
    } catch (...) {
    }
    result_database_ = nullptr;
  }
}

void TRemoteStatement::PutParams(TRemoteCursorLink& link, std::span<const TFieldDesc> param_descs,
                                      std::span<const uint8_t> param_record,
                                      const TParamValueHandles* blob_values) {
  if (param_descs.size() > kMaxStatementParams) statement_.RaiseExecError("Too many parameters");
  uint8_t count[2];
  WriteUInt16Value(count, static_cast<uint16_t>(param_descs.size()));
  link.PutRequestParam(count, sizeof count);
  std::vector<uint8_t> image(kFieldDescSize);
  for (const TFieldDesc& desc : param_descs) {
    WriteFieldDescImage(desc, image.data());
    link.PutRequestParam(image.data(), static_cast<uint32_t>(image.size()));
  }
  for (const TFieldDesc& desc : param_descs) {
    const size_t value_size = desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
    if (static_cast<size_t>(desc.offset) + 1 + value_size > param_record.size())
      statement_.RaiseExecError("Invalid parameter value");
    const uint8_t* slot = param_record.data() + desc.offset;
    link.PutRequestParam(slot, static_cast<uint32_t>(1 + value_size));
    if (desc.type != kFieldTypeBlob) continue;
    std::span<const uint8_t> bytes;
    if (slot[0] != 0) {
      const auto length = static_cast<uint32_t>(ReadInt32Value(slot + 1));
      bytes = blob_values != nullptr ? blob_values->Find(static_cast<uint32_t>(ReadInt32Value(slot + 5)))
                                     : std::span<const uint8_t>();
      if (length > bytes.size()) statement_.RaiseExecError("Invalid parameter value");
      bytes = bytes.first(length);
    }
    link.PutRequestParam(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
}

void TRemoteStatement::Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                                    std::span<const uint8_t> param_record, const TParamValueHandles* blob_values,
                                    bool want_plan, std::string& plan_text) {
  facts_.want_plan = want_plan;
  plan_text.clear();
  result_cursor = nullptr;
  RemoteCall(
      kRequestExecuteStatement, ChangesNothing(facts_.kind),
      [&](TRemoteCursorLink& link) {
        PutInt32(link, static_cast<int32_t>(handle_));
        PutParams(link, param_descs, param_record, blob_values);
        if (ServerVersion() >= kVersionPlan) PutUInt8(link, want_plan ? 1 : 0);
        PutUInt8(link, statement_.HasProgressEvent() ? 1 : 0);
        PutUInt8(link, statement_.HasDataLostEvent() ? 1 : 0);
        PutUInt8(link, statement_.HasLogEvent() ? 1 : 0);
      },
      [&](TRemoteCursorLink& link) {
        facts_.execution_time = GetDouble(link);
        facts_.rows_affected = static_cast<uint32_t>(GetInt32(link));
        if (ServerVersion() >= kVersionPlan) {
          const int32_t length = GetInt32(link);
          const std::vector<uint8_t> text = link.GetReplyParam();
          if (length < 0 || static_cast<size_t>(length) != text.size()) Engine().RaiseError(VORLEK_UNCOMPRESS);
          plan_text.assign(text.begin(), text.end());
        }
        if (facts_.kind == kStatementSelect && result_cursor_ != nullptr) {
          TDataCursor& cursor = *result_cursor_;
          cursor.FreeAllBlobs(true, true);
          cursor.DropFilter(nullptr, true);
          if (facts_.live_result && ServerVersion() >= kVersionLiveResultIndex) TakeServerIndex(cursor, GetUInt8(link));
          cursor.ReadRemoteCursorState();
          result_cursor = &cursor;
        }
        FollowTransaction(link);
      });
}

// The database object on this side follows the server's transaction state
// without a request of its own.
void TRemoteStatement::FollowTransaction(TRemoteCursorLink& link) {
  TDataDirectory& database = database_;
  switch (facts_.kind) {
    case kStatementStartTransaction: {
      std::vector<std::string> tables;
      if (ServerVersion() >= kVersionTransactionTables) {
        const int32_t count = GetInt32(link);
        if (count < 0 || count > 65535) Engine().RaiseError(VORLEK_UNCOMPRESS);
        for (int32_t i = 0; i < count; ++i) tables.push_back(GetShortText(link));
      }
      if (!database.InTransaction()) StartTransaction(database, tables, true);
      break;
    }
    case kStatementRollback:
      if (database.InTransaction()) RollbackTransaction(database, true);
      break;
    case kStatementCommit:
      if (database.InTransaction()) CommitTransaction(database, false, true, true);
      break;
    default:
      break;
  }
}

void TRemoteStatement::CopyResultTable(std::string_view database_name, std::string_view table_name,
                                       bool want_progress) {
  RemoteCall(
      kRequestSaveResult, false,
      [&](TRemoteCursorLink& link) {
        PutInt32(link, static_cast<int32_t>(handle_));
        PutText(link, database_name);
        PutText(link, table_name);
        PutUInt8(link, want_progress ? 1 : 0);
      },
      [](TRemoteCursorLink&) {});
}

}  // namespace vorlek
