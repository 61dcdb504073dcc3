// The statement handle in remote mode against a recording stand-in server:
// the requests it sends, the replies it reads, and the client's mirror of
// the server's transaction state.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/field_types.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

using cursor_test::Bytes;
using cursor_test::TRecordingLink;
using cursor_test::UInt32Bytes;

std::vector<uint8_t> Byte(uint8_t value) { return {value}; }

std::vector<uint8_t> DoubleBytes(double value) {
  std::vector<uint8_t> bytes(8);
  WriteDoubleValue(bytes.data(), value);
  return bytes;
}

class RemoteStatement : public ::testing::Test {
 protected:
  RemoteStatement() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    session_.SetServerVersion(42200);
    database_ = &session_.OpenDatabase("Sales", "", false, false);
  }
  ~RemoteStatement() override { Engine().FreeSession(&session_); }

  // A statement whose server twin has the handle 91.
  TQueryStatement* NewStatement() {
    link_->replies.push_back({UInt32Bytes(91)});
    return new TQueryStatement(*database_);
  }

  void QueuePrepareReply(uint8_t kind, std::string_view table) {
    link_->replies.push_back({Byte(kind), Byte(0), Byte(0), Byte(0), UInt32Bytes(0), Bytes(table)});
  }

  TDataSession& session_;
  TRecordingLink* link_ = nullptr;
  TDataDirectory* database_ = nullptr;
};

TEST_F(RemoteStatement, CreatePrepareExecuteAndFreeAreOneRequestEach) {
  TQueryStatement* statement = NewStatement();
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, kRequestCreateStatement);
  EXPECT_EQ(link_->requests[0].params[0], UInt32Bytes(7));
  EXPECT_EQ(statement->RemoteHandle(), 91u);

  QueuePrepareReply(kStatementInsert, "orders");
  const std::string sql = "INSERT INTO orders VALUES (1)";
  statement->Prepare(sql, 3, 5);
  const auto& prepare = link_->requests[1];
  EXPECT_EQ(prepare.code, kRequestPrepareStatement);
  ASSERT_EQ(prepare.params.size(), 7u);
  EXPECT_EQ(prepare.params[0], UInt32Bytes(91));
  EXPECT_EQ(prepare.params[1], UInt32Bytes(static_cast<uint32_t>(sql.size())));
  EXPECT_EQ(prepare.params[2], Bytes(sql));
  EXPECT_EQ(prepare.params[5], UInt32Bytes(3));
  EXPECT_EQ(prepare.params[6], UInt32Bytes(5));
  EXPECT_EQ(statement->StatementKind(), kStatementInsert);
  EXPECT_EQ(statement->TableName(), "orders");

  link_->replies.push_back({DoubleBytes(0.25), UInt32Bytes(1), Bytes("")});
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, {}, {}, nullptr, false, plan);
  const auto& execute = link_->requests[2];
  EXPECT_EQ(execute.code, kRequestExecuteStatement);
  ASSERT_EQ(execute.params.size(), 6u);
  EXPECT_EQ(execute.params[1], (std::vector<uint8_t>{0, 0}));  // no parameters
  EXPECT_EQ(execute.params[2], Byte(0));                       // no plan wished
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(statement->RowsAffected(), 1u);
  EXPECT_DOUBLE_EQ(statement->ExecutionTime(), 0.25);

  delete statement;
  EXPECT_EQ(link_->requests.back().code, kRequestFreeStatement);
  EXPECT_EQ(link_->requests.back().params[0], UInt32Bytes(91));
}

TEST_F(RemoteStatement, OlderServersGetNoPositionsAndSendNoPlan) {
  session_.SetServerVersion(40800);
  TQueryStatement* statement = NewStatement();
  QueuePrepareReply(kStatementDelete, "orders");
  statement->Prepare("DELETE FROM orders");
  EXPECT_EQ(link_->requests[1].params.size(), 5u);
  link_->replies.push_back({DoubleBytes(0), UInt32Bytes(4)});
  TDataCursor* result = nullptr;
  std::string plan = "stale";
  statement->Execute(result, {}, {}, nullptr, true, plan);
  EXPECT_EQ(link_->requests[2].params.size(), 5u);  // no plan flag
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(statement->RowsAffected(), 4u);
  delete statement;
}

TEST_F(RemoteStatement, ParametersTravelAsDescriptorsAndSlots) {
  TQueryStatement* statement = NewStatement();
  QueuePrepareReply(kStatementUpdate, "orders");
  statement->Prepare("UPDATE orders SET a = ?");
  TFieldDesc desc;
  desc.type = kFieldTypeInteger;
  desc.physical_size = 4;
  desc.offset = 0;
  const std::vector<uint8_t> record = {1, 42, 0, 0, 0};
  link_->replies.push_back({DoubleBytes(0), UInt32Bytes(1), Bytes("")});
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, std::span<const TFieldDesc>(&desc, 1), record, nullptr, false, plan);
  const auto& execute = link_->requests[2];
  ASSERT_EQ(execute.params.size(), 8u);
  EXPECT_EQ(execute.params[1], (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(execute.params[2].size(), kFieldDescSize);
  EXPECT_EQ(execute.params[3], record);
  // A slot that runs past the record is refused before anything is sent.
  const size_t sent = link_->requests.size();
  desc.offset = 3;
  EXPECT_THROW(statement->Execute(result, std::span<const TFieldDesc>(&desc, 1), record, nullptr, false, plan),
               EVORLEKEngineError);
  EXPECT_EQ(link_->requests.size(), sent + 1);  // built, never answered
  delete statement;
}

TEST_F(RemoteStatement, TheClientsTransactionStateFollowsTheServers) {
  TQueryStatement* statement = NewStatement();
  QueuePrepareReply(kStatementStartTransaction, "");
  statement->Prepare("START TRANSACTION");
  link_->replies.push_back({DoubleBytes(0), UInt32Bytes(0), Bytes(""), UInt32Bytes(0)});
  TDataCursor* result = nullptr;
  std::string plan;
  const size_t before = link_->requests.size();
  statement->Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_TRUE(database_->InTransaction());
  EXPECT_EQ(link_->requests.size(), before + 1);  // the mirror sends nothing
  QueuePrepareReply(kStatementRollback, "");
  statement->Prepare("ROLLBACK");
  link_->replies.push_back({DoubleBytes(0), UInt32Bytes(0), Bytes("")});
  statement->Execute(result, {}, {}, nullptr, false, plan);
  EXPECT_FALSE(database_->InTransaction());
  delete statement;
}

}  // namespace
}  // namespace vorlek
