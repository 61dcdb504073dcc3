// The statement handle of a remote session: the requests it sends (790 to
// 830) byte for byte, the replies it reads under the server's version,
// the callbacks it serves, the transaction state it mirrors, and when it
// sends a request again after the connection broke.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RaisedBy;
using TParams = std::vector<std::vector<uint8_t>>;

// Copies the characters as raw bytes, with no length prefix and no terminator, which is how SQL
// text and table names appear as request and reply parameters.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
// Four-byte image made by WriteInt32Value, the same writer the statement uses, so expected
// parameters match whatever byte order it produces.
std::vector<uint8_t> Int32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), value);
  return bytes;
}
// Two-byte image from WriteUInt16Value; descriptor counts and callback codes travel in this form.
std::vector<uint8_t> UInt16(uint16_t value) {
  std::vector<uint8_t> bytes(2);
  WriteUInt16Value(bytes.data(), value);
  return bytes;
}
// The double's eight bytes in the host's own layout; execution times come back in replies in this
// form.
std::vector<uint8_t> Double(double value) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &value, 8);
  return bytes;
}

// A server that answers each request with the replies queued for it, and
// can lose the connection once, before or after the request leaves.
class TScriptedLink final : public TRemoteLink, public TRemoteCursorLink {
 public:
  // One request as the statement built it: the code set by SetRequestCode and each PutRequestParam
  // call kept as its own byte vector, so parameters can be compared one by one.
  struct TRequest {
    uint16_t code = 0;
    TParams params;
  };
  // A nonzero code is what ReceiveReply returns and RaiseReplyError raises; params are handed out
  // front first by GetReplyParam.
  struct TReply {
    TErrorCode code = 0;
    TParams params;
  };

  // A request is recorded as soon as its code is set, even when its send then fails, while sent
  // holds only codes that got past SendRequest; comparing the two shows which requests left.
  std::vector<TRequest> requests;  // as built
  std::vector<uint16_t> sent;      // codes as sent
  // Replies are consumed one per ReceiveReply in queue order across all requests, so every reply a
  // call reads, callback replies included, must be queued before that call.
  std::deque<TReply> replies;
  int reconnects = 0;
  // Each flag fails only the next send or receive with VORLEK_REMOTECOMMLOST and clears itself
  // through std::exchange, so the retry that follows succeeds.
  bool fail_next_send = false;
  bool fail_next_receive = false;

  bool Connected() const override { return true; }
  bool LoggedIn() const override { return true; }
  void Connect(TDataSession&) override {}
  void SendSessionParams(const TSessionParams&) override {}
  void CloseConnection() override {}
  void AddPassword(std::string_view) override {}
  void RemovePassword(std::string_view) override {}
  void RemoveAllPasswords() override {}
  // Every database opens with remote handle 7, which is why the create-statement request carries
  // Int32(7).
  TRemoteDatabase OpenDatabase(std::string_view, bool) override { return {7, false}; }
  void CloseDatabase(uint32_t) override {}
  void GetTableNames(uint32_t, std::vector<std::string>&) override {}
  bool TableExists(uint32_t, std::string_view) override { return true; }

  // Each code opens a new TRequest and PutRequestParam appends to the latest one, so a request's
  // code must be set before its parameters.
  void SetRequestCode(uint16_t code) override { requests.push_back({code, {}}); }
  void BeginRequest() override {}
  void PutRequestParam(const void* data, uint32_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    requests.back().params.emplace_back(bytes, bytes + size);
  }
  void FinishRequest() override {}
  // The forced failure raises before the code reaches sent, modelling a request that never left.
  void SendRequest() override {
    if (std::exchange(fail_next_send, false)) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    sent.push_back(requests.back().code);
  }
  // A forced failure and an empty queue both raise VORLEK_REMOTECOMMLOST, so a reply nobody queued
  // shows up as a lost connection instead of a hang; a forced failure consumes no queued reply.
  TErrorCode ReceiveReply() override {
    if (std::exchange(fail_next_receive, false)) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    if (replies.empty()) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    current_ = std::move(replies.front());
    replies.pop_front();
    return current_.code;
  }
  // Raises only for a nonzero code, so after a successful reply this is a no-op.
  void RaiseReplyError() override {
    if (current_.code != 0) Engine().RaiseError(current_.code);
  }
  // Reading past the reply's last parameter raises VORLEK_UNCOMPRESS, so a reply queued too short
  // fails loudly rather than yielding empty bytes.
  std::vector<uint8_t> GetReplyParam() override {
    if (current_.params.empty()) Engine().RaiseError(VORLEK_UNCOMPRESS);
    std::vector<uint8_t> param = std::move(current_.params.front());
    current_.params.erase(current_.params.begin());
    return param;
  }
  std::span<const uint8_t> ReplyBytes() const override { return {}; }
  // Reconnect only counts; queued replies and flags stay, so a reply queued for a repeated request
  // is still there after it.
  void Reconnect() override { ++reconnects; }

 private:
  TReply current_;
};

class RemoteStatement : public ::testing::Test {
 protected:
  // The session is made remote and given the scripted link before the database opens, so
  // OpenDatabase goes through the link and gets handle 7; the session owns the link and the
  // fixture keeps only a raw pointer to it.
  RemoteStatement() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TScriptedLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    session_.SetServerVersion(42200);
    database_ = &session_.OpenDatabase("Shop", "", false, false);
  }
  ~RemoteStatement() override { Engine().FreeSession(&session_); }

  // A statement whose twin on the server has handle 33.
  std::unique_ptr<TQueryStatement> NewStatement() {
    // The constructor sends its create request and reads the handle at once, so the reply must be
    // queued first; clearing requests and sent afterwards lets each test index its own requests
    // from zero.
    link_->replies.push_back({0, {Int32(33)}});
    auto statement = std::make_unique<TQueryStatement>(*database_);
    link_->requests.clear();
    link_->sent.clear();
    return statement;
  }

  // Prepares a statement of the kind that is not a SELECT.
  void PrepareNonSelect(TQueryStatement& statement, uint8_t kind, std::string_view sql) {
    // Reply fields as Prepare reads them: the statement kind, three one-byte zeros, a parameter
    // count of 0 and the table name, the same layout RequestsAndRepliesByteForByte uses with a
    // count of 1.
    link_->replies.push_back({0, {{kind}, {0}, {0}, {0}, Int32(0), Bytes("items")}});
    statement.Prepare(sql);
    link_->requests.clear();
    link_->sent.clear();
  }

  TDataSession& session_;
  TScriptedLink* link_ = nullptr;
  TDataDirectory* database_ = nullptr;
};

TEST_F(RemoteStatement, RequestsAndRepliesByteForByte) {
  link_->replies.push_back({0, {Int32(33)}});
  auto statement = std::make_unique<TQueryStatement>(*database_);
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, kRequestCreateStatement);
  EXPECT_EQ(link_->requests[0].params, (TParams{Int32(7)}));
  EXPECT_EQ(statement->RemoteHandle(), 33u);

  const std::string sql = "UPDATE items SET qty = :q";
  // The limit is stored before Prepare and travels in the prepare request as Int32(10).
  statement->SetMaxRowCount(10);
  link_->replies.push_back({0, {{kStatementUpdate}, {0}, {0}, {0}, Int32(1), Bytes("items")}});
  statement->Prepare(sql, 3, 5);
  EXPECT_EQ(link_->requests[1].code, kRequestPrepareStatement);
  EXPECT_EQ(link_->requests[1].params,
            (TParams{Int32(33), Int32(static_cast<int32_t>(sql.size())), Bytes(sql), {0}, Int32(10), Int32(3),
                     Int32(5)}));
  EXPECT_EQ(statement->StatementKind(), kStatementUpdate);
  EXPECT_EQ(statement->ParamCount(), 1u);
  EXPECT_EQ(statement->TableName(), "items");

  TFieldDesc desc;
  desc.type = kFieldTypeInteger;
  desc.physical_size = 4;
  desc.offset = 0;
  // Same slot layout as the local parameter records: a leading byte of 1, then the four bytes of
  // the value 0x2A.
  std::vector<uint8_t> record = {1, 0x2A, 0, 0, 0};
  // Reply fields in the order the assertions read them: execution time 0.25, rows affected 4, an
  // Int32 left unchecked, and the plan text.
  link_->replies.push_back({0, {Double(0.25), Int32(4), Int32(9), Bytes("Plan line")}});
  // A non-null dummy that is never dereferenced, showing that Execute sets result to nullptr for a
  // statement that is not a SELECT.
  TDataCursor* result = reinterpret_cast<TDataCursor*>(1);
  std::string plan;
  statement->Execute(result, std::span(&desc, 1), record, nullptr, true, plan);
  // The descriptor goes over the wire as its fixed-size image, so the expected parameter is built
  // with the same writer.
  std::vector<uint8_t> image(kFieldDescSize);
  WriteFieldDescImage(desc, image.data());
  EXPECT_EQ(link_->requests[2].code, kRequestExecuteStatement);
  // Handle, descriptor count, one image per descriptor, the record, then four flag bytes; with no
  // descriptors, as in the other requests here, neither images nor record are sent.
  EXPECT_EQ(link_->requests[2].params, (TParams{Int32(33), UInt16(1), image, record, {1}, {0}, {0}, {0}}));
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(statement->RowsAffected(), 4u);
  EXPECT_DOUBLE_EQ(statement->ExecutionTime(), 0.25);
  EXPECT_EQ(plan, "Plan line");

  // Destroying the statement sends a free request naming the server's handle.
  statement.reset();
  EXPECT_EQ(link_->requests.back().code, kRequestFreeStatement);
  EXPECT_EQ(link_->requests.back().params, (TParams{Int32(33)}));
}

TEST_F(RemoteStatement, OlderServersGetAndGiveLess) {
  // The statement is created under one version and prepared under an older one, so each call's
  // layout follows the version current at that call.
  session_.SetServerVersion(40800);
  auto statement = NewStatement();
  // Before 4.01 no table name, before 4.03 no parameter count.
  session_.SetServerVersion(40000);
  // Only the kind and the three zero bytes: neither parameter count nor table name is read at this
  // version.
  link_->replies.push_back({0, {{kStatementDelete}, {0}, {0}, {0}}});
  statement->Prepare("DELETE FROM items");
  EXPECT_EQ(link_->requests[0].params.size(), 5u);  // no line and column
  EXPECT_EQ(statement->TableName(), "");
  EXPECT_EQ(statement->ParamCount(), 0u);
  // Only two fields are queued; a third read would raise VORLEK_UNCOMPRESS from the link, so
  // success shows nothing more is read.
  link_->replies.push_back({0, {Double(0), Int32(2)}});
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, {}, {}, nullptr, true, plan);
  // No plan wish, and no plan in the reply.
  EXPECT_EQ(link_->requests[1].params, (TParams{Int32(33), UInt16(0), {0}, {0}, {0}}));
  EXPECT_EQ(statement->RowsAffected(), 2u);
}

// Handlers for the three event kinds that log to the object passed as their data; their answers
// (abort from 50 up, neither continue nor ask again on data loss) are what the callback responses
// must carry.
struct TEventLog {
  std::vector<std::string> lines;
  static void QueryProgress(void* data, uint16_t percent, bool& abort) {
    static_cast<TEventLog*>(data)->lines.push_back("query " + std::to_string(percent));
    abort = percent >= 50;
  }
  static void Progress(void* data, uint16_t percent) {
    static_cast<TEventLog*>(data)->lines.push_back("progress " + std::to_string(percent));
  }
  static void DataLost(void* data, uint8_t cause, std::string_view context, bool& continue_operation,
                       bool& stop_asking) {
    static_cast<TEventLog*>(data)->lines.push_back("lost " + std::to_string(cause) + " " + std::string(context));
    continue_operation = false;
    stop_asking = true;
  }
};

TEST_F(RemoteStatement, CallbacksAreServedAndAnswered) {
  auto statement = NewStatement();
  PrepareNonSelect(*statement, kStatementUpdate, "UPDATE items SET qty = 1");
  TEventLog log;
  statement->SetQueryProgressEvent({&TEventLog::QueryProgress, &log});
  statement->SetProgressEvent({&TEventLog::Progress, &log});
  statement->SetDataLostEvent({&TEventLog::DataLost, &log});
  // Three callback replies come before the final one; the statement serves each and then reads the
  // next reply from the queue.
  link_->replies.push_back({VORLEK_REMOTECALLBACK, {UInt16(kCallbackQueryProgress), UInt16(50), {0}}});
  link_->replies.push_back({VORLEK_REMOTECALLBACK, {UInt16(kCallbackProgress), UInt16(60)}});
  link_->replies.push_back({VORLEK_REMOTECALLBACK, {UInt16(kCallbackDataLoss), {3}, Bytes("qty"), {1}, {0}}});
  // Final reply with an empty plan parameter, since no plan was asked for.
  link_->replies.push_back({0, {Double(0), Int32(1), Int32(0), {}}});
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"query 50", "progress 60", "lost 3 qty"}));
  ASSERT_EQ(link_->requests.size(), 3u);
  // Only three requests for three callbacks: the execute itself plus two responses, so the plain
  // progress callback is answered by nobody.
  EXPECT_EQ(link_->requests[0].params, (TParams{Int32(33), UInt16(0), {0}, {1}, {1}, {0}}));
  EXPECT_EQ(link_->requests[1].code, kRequestCallbackResponse);
  // The abort the handler set at 50 is returned as the byte 1.
  EXPECT_EQ(link_->requests[1].params, (TParams{{1}}));
  EXPECT_EQ(link_->requests[2].code, kRequestCallbackResponse);
  // The data-loss answer: continue_operation false, then stop_asking true.
  EXPECT_EQ(link_->requests[2].params, (TParams{{0}, {1}}));
}

TEST_F(RemoteStatement, TheDatabaseFollowsTheServersTransaction) {
  auto start = NewStatement();
  PrepareNonSelect(*start, kStatementStartTransaction, "START TRANSACTION WITH items");
  // After the usual fields the reply carries an Int32 and the table name; from them the database
  // enters its transaction without any request of its own.
  link_->replies.push_back({0, {Double(0), Int32(0), Int32(0), {}, Int32(1), Bytes("items")}});
  TDataCursor* result = nullptr;
  std::string plan;
  start->Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_TRUE(database_->InTransaction());

  auto commit = NewStatement();
  PrepareNonSelect(*commit, kStatementCommit, "COMMIT");
  link_->replies.push_back({0, {Double(0), Int32(0), Int32(0), {}}});
  commit->Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_FALSE(database_->InTransaction());
  // Following the server sends nothing of its own.
  EXPECT_EQ(link_->sent, std::vector<uint16_t>{kRequestExecuteStatement});
}

TEST_F(RemoteStatement, ALostConnectionRepeatsOnlyWhatIsSafeToRepeat) {
  auto statement = NewStatement();
  PrepareNonSelect(*statement, kStatementUpdate, "UPDATE items SET qty = 1");
  TDataCursor* result = nullptr;
  std::string plan;

  // The request never left: it goes again after the reconnect.
  link_->fail_next_send = true;
  // Queued for the repeated request; the failed send consumed no reply.
  link_->replies.push_back({0, {Double(0), Int32(5), Int32(0), {}}});
  statement->Execute(result, {}, {}, nullptr, false, plan);
  // One reconnect, then the same request sent again and answered with 5 rows.
  EXPECT_EQ(link_->reconnects, 1);
  EXPECT_EQ(statement->RowsAffected(), 5u);

  // The UPDATE left and its reply was lost: the server may have run it, so
  // it is not sent twice.
  link_->sent.clear();
  // This time the request is in sent, so it counts as delivered before the failure.
  link_->fail_next_receive = true;
  // This reply stays unread because the UPDATE is not repeated; it is cleared below so it cannot
  // answer the next request.
  link_->replies.push_back({0, {Double(0), Int32(5), Int32(0), {}}});
  EXPECT_EQ(RaisedBy([&] { statement->Execute(result, {}, {}, nullptr, false, plan); }).code,
            VORLEK_REMOTECOMMLOST);
  EXPECT_EQ(link_->sent, std::vector<uint16_t>{kRequestExecuteStatement});
  // The link is still reconnected even though the request is not repeated.
  EXPECT_EQ(link_->reconnects, 2);
  link_->replies.clear();

  // A prepare changes nothing: its lost reply is asked for again.
  link_->fail_next_receive = true;
  // The first receive fails without consuming this reply; it answers the prepare sent again after
  // the reconnect.
  link_->replies.push_back({0, {{kStatementDelete}, {0}, {0}, {0}, Int32(0), Bytes("items")}});
  statement->Prepare("DELETE FROM items");
  EXPECT_EQ(statement->StatementKind(), kStatementDelete);

  // An event handler's own failure is not a lost connection.
  statement->SetQueryProgressEvent({[](void*, uint16_t, bool&) { Engine().RaiseError(VORLEK_SQLEXEC); }, nullptr});
  link_->replies.push_back({VORLEK_REMOTECALLBACK, {UInt16(kCallbackQueryProgress), UInt16(10), {0}}});
  // Count taken now so the check below shows that the handler's own error caused no reconnect.
  const int reconnects = link_->reconnects;
  EXPECT_EQ(RaisedBy([&] { statement->Execute(result, {}, {}, nullptr, false, plan); }).code, VORLEK_SQLEXEC);
  EXPECT_EQ(link_->reconnects, reconnects);
}

TEST_F(RemoteStatement, ServerErrorsAreRaised) {
  auto statement = NewStatement();
  // A reply code with no parameters reaches the caller as that same engine error.
  link_->replies.push_back({VORLEK_SQLPARSE, {}});
  EXPECT_EQ(RaisedBy([&] { statement->Prepare("SELEKT"); }).code, VORLEK_SQLPARSE);
}

}  // namespace
}  // namespace vorlek
