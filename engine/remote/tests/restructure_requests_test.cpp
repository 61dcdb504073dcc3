// A restructure and an upgrade asked by a remote session of an in-process
// server on 127.0.0.1: the server does the work, the client's progress,
// data-loss, stepped-progress and log events follow it as callbacks, and the
// data-loss answers steer the server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "testing/engine_errors.h"
#include "testing/old_table_writer.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kCode = 2;

// Id is an integer and Code a string with size argument 10, with the secondary index ByCode on
// Code.
TTableDefinition PartsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeString, 0, 10)};
  definition.secondary_indexes = {MakeIndex("ByCode", {kCode})};
  return definition;
}

// Collects what each callback receives; go_on is the answer OnLoss gives to every data-loss
// question.
struct TEvents {
  std::vector<std::pair<TDataLossCause, std::string>> losses;
  std::vector<uint16_t> percents;
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  bool go_on = true;
};

// Records the cause and its text, answers with go_on and never asks to stop asking, so each loss
// is reported separately.
void OnLoss(void* data, TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking) {
  auto& events = *static_cast<TEvents*>(data);
  events.losses.emplace_back(cause, std::string(text));
  continue_operation = events.go_on;
  stop_asking = false;
}
// data is the TEvents registered alongside each callback.
void OnProgress(void* data, uint16_t percent) { static_cast<TEvents*>(data)->percents.push_back(percent); }
void OnStep(void* data, std::string_view step, uint16_t) { static_cast<TEvents*>(data)->steps.emplace_back(step); }
void OnLine(void* data, std::string_view line) { static_cast<TEvents*>(data)->lines.emplace_back(line); }

// The defaults give a plain connection; the suite also runs with encryption and compression level
// 6.
struct TWireSetup {
  bool encryption = false;
  uint8_t compression = 0;
};

class RestructureRequests : public ::testing::TestWithParam<TWireSetup> {
 protected:
  void SetUp() override {
    local_ = &Engine().CreateSession();
    TDataDirectory& directory = local_->OpenDatabase("setup", data_.Path(), false, false);
    directory.CloseTable(directory.CreateTable("Parts", false, Completed(PartsTable())), false, false, false, false);
    {
      TDataCursor cursor(directory);
      cursor.SetTableName("Parts");
      cursor.OpenCursor();
      // The codes are chosen so a conversion to integer loses "abc" and a unique index on Code
      // meets "12" twice.
      const std::vector<std::string> codes = {"12", "abc", "12", "7"};
      for (size_t i = 0; i < codes.size(); ++i) {
        std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
        cursor.InitRecord(record.data());
        const auto id = static_cast<int32_t>(i + 1);
        cursor.PutField(kId, record.data(), false, false, &id);
        cursor.PutField(kCode, record.data(), false, false, codes[i].c_str());
        cursor.AppendRecord(record.data());
      }
    }

    auto accounts = std::make_unique<TMemoryAccounts>();
    // Only the address the remote sessions connect from is allowed.
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddUser("reader", "pw", false);
    accounts->AddDatabase("works", data_.Directory());
    accounts->SetDatabaseRights("works", "alice", kAllDatabaseRights);
    accounts->SetDatabaseRights("works", "reader", RightBit(TDatabaseRight::Read));
    TServerOptions options;
    // Port 0 lets the server choose a port, which the remote sessions read back with MainPort.
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    // The server must be listening before any test opens a remote database.
    server_->StartMainServer();
  }

  // Remote sessions are freed before the server they talk to; the local setup session goes last.
  void TearDown() override {
    for (TDataSession* session : sessions_) Engine().FreeSession(session);
    server_.reset();
    Engine().FreeSession(local_);
  }

  // Each call makes a new remote session and records it for TearDown. The link gets its user and
  // password before the database is opened.
  TDataDirectory& RemoteDatabase(std::string_view user = "alice") {
    TDataSession& session = Engine().CreateSession();
    sessions_.push_back(&session);
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->MainPort());
    session.SetRemoteTimeout(30);
    session.SetRemoteEncryption(GetParam().encryption);
    session.SetRemoteEncryptionPassword("wire secret");
    session.SetRemoteCompression(GetParam().compression);
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser(user);
    link.SetRemotePassword("pw");
    return session.OpenDatabase("works", "", false, false);
  }

  // Returns the table as created, in alter form, so each test changes one part of it.
  TAlterTableDefinition Current() {
    TAlterTableDefinition definition;
    definition.fields = Completed(PartsTable()).fields;
    definition.secondary_indexes = PartsTable().secondary_indexes;
    return definition;
  }

  // Id -> Code as text, read through a fresh local session.
  std::map<int32_t, std::string> LocalRows(std::string_view table = "Parts") {
    TDataSession& session = Engine().CreateSession();
    std::map<int32_t, std::string> rows;
    {
      TDataCursor cursor(session.OpenDatabase("check", data_.Path(), false, false));
      cursor.SetTableName(table);
      cursor.OpenCursor();
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      std::vector<uint8_t> value(64, 0);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) {
        bool is_null = false;
        int32_t id = 0;
        cursor.GetField(kId, record.data(), is_null, &id);
        cursor.GetField(kCode, record.data(), is_null, value.data());
        // is_null here comes from the Code read, which overwrites the value left by the Id read.
        if (is_null)
          rows[id] = "NULL";
        else if (cursor.GetFieldDesc(kCode).type == kFieldTypeInteger)
          rows[id] = std::to_string(ReadInt32Value(value.data()));
        else
          rows[id] = reinterpret_cast<const char*>(value.data());
      }
    }
    Engine().FreeSession(&session);
    return rows;
  }

  testing::TTempFolder data_{"restructure_data"};
  testing::TTempFolder private_{"restructure_private"};
  TDataSession* local_ = nullptr;
  std::unique_ptr<TDataServer> server_;
  std::vector<TDataSession*> sessions_;
};

// The data-loss answer and the progress events set on this remote cursor are served as callbacks
// while the server runs the alter.
TEST_P(RestructureRequests, AConversionLossIsAskedOverTheWireAndTheProgressArrives) {
  TDataCursor cursor(RemoteDatabase());
  cursor.SetTableName("Parts");
  cursor.SetExclusive(true);
  TEvents events;
  cursor.SetDataLossEvent({&OnLoss, &events});
  cursor.SetProgressEvent({&OnProgress, &events});
  TAlterTableDefinition definition = Current();
  // Code becomes an integer and the index on it is dropped in the same alter.
  definition.fields[1] = MakeField(kCode, "Code", kFieldTypeInteger);
  definition.secondary_indexes.clear();
  cursor.AlterTable(definition);
  ASSERT_EQ(events.losses.size(), 1u);
  EXPECT_EQ(events.losses[0].first, TDataLossCause::FieldConversion);
  EXPECT_EQ(events.losses[0].second, "Code");
  ASSERT_FALSE(events.percents.empty());
  EXPECT_EQ(events.percents.back(), 100);
  // go_on is true, so the conversion proceeds: "12" and "7" become numbers, and "abc" becomes
  // null.
  EXPECT_EQ(LocalRows(), (std::map<int32_t, std::string>{{1, "12"}, {2, "NULL"}, {3, "12"}, {4, "7"}}));
}

// go_on is false, so the client's answer to the unique-index question stops the alter.
TEST_P(RestructureRequests, AStopAnsweredByTheClientLeavesTheTableAsItWas) {
  TDataCursor cursor(RemoteDatabase());
  cursor.SetTableName("Parts");
  cursor.SetExclusive(true);
  TEvents events;
  events.go_on = false;
  cursor.SetDataLossEvent({&OnLoss, &events});
  TAlterTableDefinition definition = Current();
  // A unique index on Code meets rows 1 and 3, which share "12".
  definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
  cursor.AlterTable(definition);
  EXPECT_EQ(events.losses.size(), 1u);
  EXPECT_EQ(LocalRows(), (std::map<int32_t, std::string>{{1, "12"}, {2, "abc"}, {3, "12"}, {4, "7"}}));
  // Without the wish the server asks nothing and the duplicate is left out.
  TDataCursor quiet(cursor.Directory());
  // This cursor reuses the same remote directory but registers no loss event; of the two rows with
  // "12", row 3 is the one dropped.
  quiet.SetTableName("Parts");
  quiet.SetExclusive(true);
  quiet.AlterTable(definition);
  EXPECT_EQ(LocalRows(), (std::map<int32_t, std::string>{{1, "12"}, {2, "abc"}, {4, "7"}}));
}

// The read-only user is refused both an alter and an upgrade with the same error, and the table
// keeps its four rows.
TEST_P(RestructureRequests, AUserWithoutTheRightChangesNothing) {
  TDataCursor alter(RemoteDatabase("reader"));
  alter.SetTableName("Parts");
  alter.SetExclusive(true);
  TAlterTableDefinition definition = Current();
  definition.fields.pop_back();
  definition.secondary_indexes.clear();
  EXPECT_EQ(testing::ErrorOf([&] { alter.AlterTable(definition); }), VORLEK_REMOTENOTAUTH);
  TDataCursor upgrade(alter.Directory());
  upgrade.SetTableName("Parts");
  upgrade.SetExclusive(true);
  EXPECT_EQ(testing::ErrorOf([&] { upgrade.UpgradeTable(true, true); }), VORLEK_REMOTENOTAUTH);
  EXPECT_EQ(LocalRows().size(), 4u);
}

TEST_P(RestructureRequests, AnOldTableIsUpgradedWithSteppedProgressAndLogLines) {
  vorlek::testing::TOldTable old;
  // A version-4 table with one default index is built by the test writer and written into the
  // served folder before the remote session opens it.
  old.version = 4;
  old.fields.resize(2);
  old.fields[0].name = "Id";
  old.fields[0].type = kFieldTypeInteger;
  old.fields[1].name = "Code";
  old.fields[1].type = kFieldTypeString;
  old.fields[1].size = 10;
  old.default_primary = true;
  old.indexes = {{}};
  for (int32_t id = 1; id <= 3; ++id) {
    vorlek::testing::TOldRecord record;
    record.record_id = id;
    record.values = {vorlek::testing::OldInt32(id), vorlek::testing::OldText("c" + std::to_string(id), 11)};
    old.records.push_back(record);
  }
  old.last_record_id = 3;
  const vorlek::testing::TOldTableFiles files = old.Build();
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(data_.Path() + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("Old.dat", files.data);
  write("Old.idx", files.index);

  TDataCursor cursor(RemoteDatabase());
  cursor.SetTableName("Old");
  cursor.SetExclusive(true);
  TEvents events;
  cursor.SetSteppedProgressEvent({&OnStep, &events});
  cursor.SetRepairLogEvent({&OnLine, &events});
  // The stepped progress and repair-log events arrive over the wire during the upgrade.
  cursor.UpgradeTable(true, true);
  EXPECT_FALSE(events.steps.empty());
  ASSERT_FALSE(events.lines.empty());
  EXPECT_NE(events.lines.front().find("Upgrade of table"), std::string::npos) << events.lines.front();
  EXPECT_EQ(LocalRows("Old"), (std::map<int32_t, std::string>{{1, "c1"}, {2, "c2"}, {3, "c3"}}));

  // A second upgrade finds nothing to do and says so in its log.
  events.lines.clear();
  // The same cursor is reused, so the second upgrade works on the table the first one produced.
  cursor.UpgradeTable(false, true);
  ASSERT_EQ(events.lines.size(), 1u);
  EXPECT_NE(events.lines[0].find("already at the highest table version"), std::string::npos) << events.lines[0];
}

// Each test runs once over a plain connection and once encrypted with compression 6; the name
// lambda gives the two instantiations readable names.
INSTANTIATE_TEST_SUITE_P(Wire, RestructureRequests,
                         ::testing::Values(TWireSetup{}, TWireSetup{.encryption = true, .compression = 6}),
                         [](const ::testing::TestParamInfo<TWireSetup>& info) {
                           return info.param.encryption ? std::string("EncryptedCompressed") : std::string("Plain");
                         });

}  // namespace
}  // namespace vorlek
