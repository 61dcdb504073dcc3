// Restructuring: names change in place; other changes copy the records,
// reporting each loss, and a stop leaves the old files byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "testing/child_process.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/kept_journals.h"
#include "testing/temp_folder.h"

namespace vorlek::cursor_test {
namespace {

// Tests restructuring a four-record table: the fixture builds Parts with an integer Id, a Code
// string under a non-unique secondary index and a Memo BLOB; Alter runs AlterTable with OnLoss
// collecting each data loss; Rows reads the result back by RecordID. The fixture tests check what
// each kind of change reports and leaves on disk. The kill tests run the alter in a child process,
// stop it through the step hook of TTableReplacement or the progress event, and then check, in the
// parent, that the table is whole and that the next open of the folder clears what the child left.
constexpr uint16_t kId = 1;
constexpr uint16_t kCode = 2;
constexpr uint16_t kMemo = 3;

// Current() restates this same layout as an alter definition, so the two must change together.
TTableDefinition PartsTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kCode, "Code", kFieldTypeString, 0, 10),
                       MakeField(kMemo, "Memo", kFieldTypeBlob)};
  definition.secondary_indexes = {MakeIndex("ByCode", {kCode})};
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  return definition;
}

struct TLoss {
  TDataLossCause cause;
  std::string text;
  bool operator==(const TLoss&) const = default;
};
// go_on becomes continue_operation for every loss; the default stop_asking_after of 1000 is never
// reached by these four records.
struct TLossLog {
  std::vector<TLoss> losses;
  bool go_on = true;
  int stop_asking_after = 1000;
};
// stop_asking turns true once the log holds stop_asking_after entries: with 2, the first call sets
// false and the second true.
void OnLoss(void* data, TDataLossCause cause, std::string_view text, bool& continue_operation, bool& stop_asking) {
  auto& log = *static_cast<TLossLog*>(data);
  log.losses.push_back({cause, std::string(text)});
  continue_operation = log.go_on;
  stop_asking = static_cast<int>(log.losses.size()) >= log.stop_asking_after;
}

// Reads the whole file as a string so that tests can compare the files' bytes before and after an
// alter.
std::string FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Public: the kill test below drives a fixture of its own per round.
class TableAlterTest : public ::testing::Test {
 public:
  // The four records get Ids 1 to 4 and codes "12", "abc", "12", "7": records 1 and 3 share a
  // code, and "abc" is the one code that is not a number.
  TableAlterTest()
      : folder_("alter"), session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Parts", folder_.Path(), false, false)) {
    directory_.CloseTable(directory_.CreateTable("Parts", false, Completed(PartsTable())), false, false, false, false);
    auto cursor = Cursor();
    cursor->OpenCursor();
    const std::vector<std::string> codes = {"12", "abc", "12", "7"};
    for (size_t i = 0; i < codes.size(); ++i) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      const auto id = static_cast<int32_t>(i + 1);
      cursor->PutField(kId, record.data(), false, false, &id);
      cursor->PutField(kCode, record.data(), false, false, codes[i].c_str());
      // Memos of 100 to 103 bytes, so each record's BLOB size in Rows tells it apart.
      const std::string memo(100 + i, 'm');
      cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
      cursor->PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
      cursor->AppendRecord(record.data());
    }
  }
  // The session is freed in the body, before folder_ is destroyed with the members.
  ~TableAlterTest() override { Engine().FreeSession(&session_); }

  // Exclusive and not yet opened: callers either open it or hand it to Alter.
  std::unique_ptr<TDataCursor> Cursor() {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName("Parts");
    cursor->SetExclusive(true);
    return cursor;
  }

  // Built from Completed(PartsTable()) fields so that an unchanged definition matches the table as
  // stored; tests edit one element of it.
  TAlterTableDefinition Current() {
    TAlterTableDefinition definition;
    definition.fields = Completed(PartsTable()).fields;
    definition.secondary_indexes = PartsTable().secondary_indexes;
    definition.blob_block_size = 64;
    definition.index_page_size = 1024;
    return definition;
  }

  // Alters with the loss log as the data-loss handler.
  void Alter(const TAlterTableDefinition& definition, TLossLog& log) {
    auto cursor = Cursor();
    cursor->SetDataLossEvent({&OnLoss, &log});
    cursor->AlterTable(definition);
  }

  // RecordID -> field values as text (BLOBs by size).
  std::map<int32_t, std::vector<std::string>> Rows() {
    auto cursor = Cursor();
    cursor->OpenCursor();
    std::map<int32_t, std::vector<std::string>> rows;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      std::vector<std::string> values;
      for (uint16_t i = 1; i <= cursor->GetFieldCount(); ++i) {
        const TFieldDesc& field = cursor->GetFieldDesc(i);
        bool is_null = false;
        std::vector<uint8_t> value(600, 0);
        if (field.type == kFieldTypeBlob) {
          values.push_back(std::to_string(cursor->OpenBlob(i, record.data(), kBlobOpenRead)));
          cursor->FreeBlob(i, record.data());
          continue;
        }
        cursor->GetField(i, record.data(), is_null, value.data());
        if (is_null)
          values.push_back("NULL");
        else if (field.type == kFieldTypeInteger)
          values.push_back(std::to_string(ReadInt32Value(value.data())));
        else
          values.push_back(reinterpret_cast<const char*>(value.data()));
      }
      // Keyed by RecordID, so a test can ask whether a given original record survived, e.g.
      // rows.count(3).
      rows[GetRecordID(record.data())] = values;
    }
    return rows;
  }

  vorlek::testing::TTempFolder folder_;
  TDataSession& session_;
  TDataDirectory& directory_;
};

// Renaming a field and an index reports no loss and leaves no Parts.dbk backup, yet all four
// records remain.
TEST_F(TableAlterTest, NamesChangeInPlace) {
  TAlterTableDefinition definition = Current();
  definition.fields[1].name = "PartCode";
  definition.secondary_indexes[0].name = "ByPartCode";
  TLossLog log;
  Alter(definition, log);
  EXPECT_TRUE(log.losses.empty());
  auto cursor = Cursor();
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDesc(kCode).name, "PartCode");
  EXPECT_EQ(cursor->GetIndexDesc(1).name, "ByPartCode");
  cursor->CloseCursor();
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "Parts.dbk"));
  EXPECT_EQ(Rows().size(), 4u);
}

// Code becomes an integer: "12" and "7" convert, "abc" cannot, so record 2 keeps a null and one
// loss names the field. The index over Code is dropped with it; without no_backup, Parts.dbk is
// kept.
TEST_F(TableAlterTest, AConversionLossKeepsTheRecordWithTheDefault) {
  TAlterTableDefinition definition = Current();
  definition.fields[1] = MakeField(kCode, "Code", kFieldTypeInteger);
  definition.secondary_indexes.clear();
  TLossLog log;
  Alter(definition, log);
  EXPECT_EQ(log.losses, (std::vector<TLoss>{{TDataLossCause::FieldConversion, "Code"}}));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at(1), (std::vector<std::string>{"1", "12", "100"}));
  EXPECT_EQ(rows.at(2), (std::vector<std::string>{"2", "NULL", "101"}));
  EXPECT_TRUE(std::filesystem::exists(folder_.Path() + "Parts.dbk"));
  EXPECT_TRUE(Cursor()->RepairTable(true, false, false, false, false));
}

// Every record holds a Memo, but the handler asks to stop after its second report, so two entries
// are logged for four records. With no_backup set and no BLOB field left, neither Parts.dbk nor
// Parts.blb remains.
TEST_F(TableAlterTest, ADroppedFieldIsReportedUntilTheHandlerStopsAsking) {
  TAlterTableDefinition definition = Current();
  definition.fields.erase(definition.fields.begin() + 2);  // Memo
  definition.no_backup = true;
  TLossLog log;
  log.stop_asking_after = 2;
  Alter(definition, log);
  EXPECT_EQ(log.losses, (std::vector<TLoss>{{TDataLossCause::FieldDeletion, "Memo"},
                                            {TDataLossCause::FieldDeletion, "Memo"}}));
  EXPECT_EQ(Rows().at(4), (std::vector<std::string>{"4", "7"}));
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "Parts.dbk"));
  EXPECT_FALSE(std::filesystem::exists(folder_.Path() + "Parts.blb"));
}

// Records 1 and 3 both have code "12": record 3, the later one, is left out and the loss names the
// index.
TEST_F(TableAlterTest, AUniqueIndexOverDuplicatesLeavesTheLaterRecordOut) {
  TAlterTableDefinition definition = Current();
  definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
  TLossLog log;
  Alter(definition, log);
  EXPECT_EQ(log.losses, (std::vector<TLoss>{{TDataLossCause::KeyViolation, "UniqueCode"}}));
  const auto rows = Rows();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.count(3), 0u);
  EXPECT_TRUE(Cursor()->RepairTable(true, false, false, false, false));
}

// The handler refuses to go on at the first key violation; the three files must match their
// earlier bytes and the folder must hold nothing more than them.
TEST_F(TableAlterTest, AStopLeavesTheFilesByteIdentical) {
  std::map<std::string, std::string> before;
  for (const char* name : {"Parts.dat", "Parts.idx", "Parts.blb"}) before[name] = FileBytes(folder_.Path() + name);
  TAlterTableDefinition definition = Current();
  definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
  TLossLog log;
  log.go_on = false;
  Alter(definition, log);
  EXPECT_EQ(log.losses.size(), 1u);
  for (const auto& [name, bytes] : before) EXPECT_EQ(FileBytes(folder_.Path() + name), bytes) << name;
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path()))
    if (entry.path().extension() != ".lck" && !vorlek::testing::IsKeptJournal(entry.path()))
      entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Parts.blb", "Parts.dat", "Parts.idx"}));
}

// A restructure killed at every step of the swap: the next open finds the old
// table (four records) or the new one (three, the duplicate left out), whole.
TEST(TableAlterKillTest, AKillAtEveryStepLeavesTheOldOrTheNewTable) {
  // Each round kills the child one step later; an empty output means the alter ran through, so
  // every step has been tried. The bound of 20 ends the loop should the run never complete.
  for (size_t kill_at = 0;; ++kill_at) {
    SCOPED_TRACE("kill before step " + std::to_string(kill_at));
    // ::testing::Test leaves TestBody pure virtual, so the fixture needs a body to be built
    // outside TEST_F.
    struct TFixture : TableAlterTest {
      void TestBody() override {}
    };
    auto test = std::make_unique<TFixture>();
    const std::string path = test->folder_.Path();
    TAlterTableDefinition definition = test->Current();
    definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
    // Read before the child runs, as the reference for a kill that leaves the old table.
    const auto old_rows = test->Rows();
    const std::string output = vorlek::testing::RunInChild([&](vorlek::testing::TChildProcess&) {
      size_t step = 0;
      // step counts every swap step the hook sees; the one numbered kill_at kills the child.
      TTableReplacement::SetStepHook([&](std::string_view) {
        if (step++ == kill_at) raise(SIGKILL);
      });
      TLossLog log;
      test->Alter(definition, log);
    });
    // The parent reads through its own fixture after the child ended: four rows must equal the old
    // ones, three must lack record 3.
    const auto rows = test->Rows();
    EXPECT_TRUE(rows.size() == 4u || rows.size() == 3u) << rows.size();
    if (rows.size() == 4u) {
      EXPECT_EQ(rows, old_rows);
    }
    if (rows.size() == 3u) {
      EXPECT_EQ(rows.count(3), 0u);
    }
    EXPECT_TRUE(test->Cursor()->RepairTable(true, false, false, false, false));
    // Whichever table the next open finds, no replacement marker is left behind.
    EXPECT_FALSE(std::filesystem::exists(path + "Parts" + std::string(kTableReplacementExtension)));
    if (output.empty()) {
      EXPECT_EQ(rows.size(), 3u);
      break;  // the run went through: every step was tried
    }
    ASSERT_LT(kill_at, 20u);
  }
}

// The files of the folder (the lock file and the empty journals an open
// database keeps for its next commits left out), sorted.
std::vector<std::string> FolderFiles(const std::string& path) {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() == ".lck" || vorlek::testing::IsKeptJournal(entry.path())) continue;
    entries.push_back(entry.path().filename());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Another user's open of the folder: a session and a directory object of
// its own, so that the open of the directory runs again.
class TNextOpen {
 public:
  explicit TNextOpen(const std::string& path)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Again", path, false, false)) {}
  ~TNextOpen() { Engine().FreeSession(&session_); }
  TNextOpen(const TNextOpen&) = delete;
  TNextOpen& operator=(const TNextOpen&) = delete;

  std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    directory_.GetTableNames(names);
    return names;
  }

 private:
  TDataSession& session_;
  TDataDirectory& directory_;
};

// A restructure killed before its marker is in place leaves its temporary
// table (and a marker being written): the next open of the directory
// removes them, no listing shows them before, and the old table and a real
// table named like a temporary one stay.
TEST(TableAlterKillTest, AKilledRestructureLeavesNothingForTheNextOpen) {
  // The copy is stopped from the progress event; both other kills fall at the "write marker" step,
  // and the last one adds a half-written marker afterwards.
  enum class TKill { kDuringTheCopy, kBeforeTheMarker, kWhileTheMarkerIsWritten };
  for (TKill kill : {TKill::kDuringTheCopy, TKill::kBeforeTheMarker, TKill::kWhileTheMarkerIsWritten}) {
    SCOPED_TRACE("kill " + std::to_string(static_cast<int>(kill)));
    struct TFixture : TableAlterTest {
      void TestBody() override {}
    };
    auto test = std::make_unique<TFixture>();
    const std::string path = test->folder_.Path();
    // A real table whose name looks like a temporary one.
    test->directory_.CloseTable(test->directory_.CreateTable("424240", false, Completed(PartsTable())), false,
                                false, false, false);
    TAlterTableDefinition definition = test->Current();
    definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
    const auto old_rows = test->Rows();
    const std::vector<std::string> before = FolderFiles(path);

    const std::string output = vorlek::testing::RunInChild([&](vorlek::testing::TChildProcess&) {
      TTableReplacement::SetStepHook([](std::string_view step) {
        if (step == "write marker") raise(SIGKILL);
      });
      auto cursor = test->Cursor();
      TLossLog log;
      cursor->SetDataLossEvent({&OnLoss, &log});
      if (kill == TKill::kDuringTheCopy)
        cursor->SetProgressEvent({[](void*, uint16_t) { raise(SIGKILL); }, nullptr});
      cursor->AlterTable(definition);
    });
    // None of the three kills may let the alter finish.
    EXPECT_EQ(output, "the child ended abnormally\n");
    if (kill == TKill::kWhileTheMarkerIsWritten) {
      // What a kill inside the marker's write leaves: the first bytes only.
      std::ofstream(path + "Parts" + std::string(kTableReplacementTempExtension), std::ios::binary) << "VRPL";
    }
    std::vector<std::string> left = FolderFiles(path);
    // At least three files more than before: the killed alter's leftovers, which the next open
    // must remove.
    EXPECT_GT(left.size(), before.size() + 2) << ::testing::PrintToString(left);
    // The directory opened before the kill lists no temporary table.
    std::vector<std::string> names;
    test->directory_.GetTableNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"424240", "Parts"}));

    {
      // A second session opens the folder afresh, which runs the cleanup; its scope ends before
      // the old table is read back.
      TNextOpen next(path);
      EXPECT_EQ(next.TableNames(), (std::vector<std::string>{"424240", "Parts"}));
      EXPECT_EQ(FolderFiles(path), before);
    }
    EXPECT_EQ(test->Rows(), old_rows);
    EXPECT_TRUE(test->Cursor()->RepairTable(true, false, false, false, false));
    // The real table named like a temporary one must still open after the cleanup.
    auto real = std::make_unique<TDataCursor>(test->directory_);
    real->SetTableName("424240");
    EXPECT_NO_THROW(real->OpenCursor());
  }
}

// While a restructure runs in another process, stopped between the copy
// and its marker (its temporary table closed), the open of the directory by
// another user leaves its files alone and lists none of them; the
// restructure then finishes.
TEST(TableAlterKillTest, TheTemporaryTableOfARunningRestructureIsLeftAlone) {
  struct TFixture : TableAlterTest {
    void TestBody() override {}
  };
  auto test = std::make_unique<TFixture>();
  const std::string path = test->folder_.Path();
  TAlterTableDefinition definition = test->Current();
  definition.secondary_indexes[0] = MakeIndex("UniqueCode", {kCode}, true);
  const std::vector<std::string> before = FolderFiles(path);

  // The child pauses at the marker step: it signals the parent and waits until Go, so the parent
  // inspects a restructure that is still running.
  vorlek::testing::TChildProcess child([&](vorlek::testing::TChildProcess& self) {
    TTableReplacement::SetStepHook([&](std::string_view step) {
      if (step != "write marker") return;
      self.SignalParent();
      self.WaitForParent();
    });
    TLossLog log;
    test->Alter(definition, log);
  });
  ASSERT_TRUE(child.WaitForChild());
  const std::vector<std::string> running = FolderFiles(path);
  // The running alter's temporary files are on disk while the child waits.
  EXPECT_GT(running.size(), before.size()) << ::testing::PrintToString(running);
  {
    TNextOpen next(path);
    // The other user's open lists only Parts and removes none of the running alter's files.
    EXPECT_EQ(next.TableNames(), std::vector<std::string>{"Parts"});
    EXPECT_EQ(FolderFiles(path), running);
  }
  // A removal asked for each claimed name leaves the running one alone.
  for (const std::string& file : running) {
    const std::filesystem::path name(file);
    // Each claim file's stem is the name whose removal is asked for; the running claim must
    // survive it.
    if (name.extension() == kRewriteClaimExtension)
      TRewriteClaim::RemoveDead(test->directory_, name.stem().string());
  }
  EXPECT_EQ(FolderFiles(path), running);
  child.Go();
  // An empty result means the child finished the alter normally.
  EXPECT_EQ(child.Finish(), "");
  const auto rows = test->Rows();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.count(3), 0u);
  std::vector<std::string> after = FolderFiles(path);
  // Once the alter ends, only the files of Parts remain: no temporary table and no claim.
  std::erase_if(after, [](const std::string& file) { return file.rfind("Parts.", 0) == 0; });
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

}  // namespace
}  // namespace vorlek::cursor_test
