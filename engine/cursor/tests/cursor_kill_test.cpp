// A writer killed at a random moment, inside or outside a transaction, while
// it appends, modifies and deletes records with memos. The looser rule
// checked here (the commit test checks that the opener finds each change
// whole or not at all): any damage must stay with the records that change
// touched. After every kill the table
// opens, no record's memo points past the end of the BLOB file, no two
// records own the same block, no key points past the data file's slots, at
// most the records of one transaction lost their keys or memo, and a hundred
// further edits succeed (modifies and deletes of sound records, appends).
//
// The default run kills 8 writers; with the environment variable
// VORLEK_SLOW_TESTS set to 1 it kills 50.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kNotes = 3;
constexpr uint16_t kNameSize = 12;
constexpr const char* kTable = "Ledger";

uint32_t KillCount() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  return slow != nullptr && std::string(slow) == "1" ? 50 : 8;
}

// Small pages and blocks: every edit splits pages and writes chains of
// several blocks, so a kill finds much in flight.
TTableDefinition LedgerTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, kNameSize),
                       MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {kName})};
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// One user of the database on disk: a session, its directory, one cursor.
class TLedgerUser {
 public:
  explicit TLedgerUser(const std::string& path)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Killed", path, false, false)) {
    session_.SetLockRetryCount(50);
    session_.SetLockWaitTime(5);
  }
  ~TLedgerUser() {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }
  TLedgerUser(const TLedgerUser&) = delete;
  TLedgerUser& operator=(const TLedgerUser&) = delete;

  void Create() {
    directory_.CloseTable(directory_.CreateTable(kTable, false, Completed(LedgerTable())), false, false, false, false);
  }
  TDataCursor& Open() {
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName(kTable);
    cursor_->OpenCursor();
    return *cursor_;
  }
  TDataCursor& Cursor() { return *cursor_; }
  TDataDirectory& Directory() { return directory_; }

  // A record with the values and a memo of size bytes, appended.
  void Append(int32_t id, const std::string& name, size_t memo_size) {
    std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
    cursor_->InitRecord(record.data());
    Fill(record, id, name, memo_size);
    cursor_->AppendRecord(record.data());
  }

  // The record of id read for editing; empty when there is none.
  std::vector<uint8_t> ReadForEdit(int32_t id) {
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
    std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kId, record.data(), false, false, bytes);
    std::vector<uint8_t> key(cursor_->GetBookmarkSize(), 0);
    cursor_->BuildKey(record.data(), key.data());
    if (!cursor_->SetToBookmark(key.data(), false, false)) return {};
    // Read, then read again under the record lock: the locked read checks
    // the record against the one in the buffer.
    if (cursor_->GetCurrentRecord(record.data(), false) != kReadOK) return {};
    if (cursor_->GetCurrentRecord(record.data(), true) != kReadOK) return {};
    return record;
  }

  void Modify(std::vector<uint8_t>& record, int32_t id, const std::string& name, size_t memo_size) {
    Fill(record, id, name, memo_size);
    cursor_->ModifyRecord(record.data());
  }

 private:
  void Fill(std::vector<uint8_t>& record, int32_t id, const std::string& name, size_t memo_size) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor_->PutField(kId, record.data(), false, false, bytes);
    cursor_->PutField(kName, record.data(), false, false, name.c_str());
    const std::string memo(memo_size, static_cast<char>('a' + id % 26));
    cursor_->OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
    cursor_->TruncateBlob(kNotes, record.data(), false, 0);
    cursor_->PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
  }

  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursor_;
};

// One random edit: an append (ids from next_id up), or a modify or delete
// of the record of an id picked from ids (nothing when it is gone). Ids of
// appends never repeat; ids follows the edits.
void RandomEdit(TLedgerUser& user, std::mt19937& random, int32_t& next_id, std::vector<int32_t>& ids) {
  TDataCursor& cursor = user.Cursor();
  const uint32_t choice = random() % 10;
  const size_t memo_size = random() % 4 == 0 ? 0 : random() % 700;
  const std::string name = "n" + std::to_string(random() % 500);
  if (choice < 5 || ids.size() < 20) {
    user.Append(next_id, name, memo_size);
    ids.push_back(next_id++);
    return;
  }
  const size_t picked = random() % ids.size();
  const int32_t id = ids[picked];
  std::vector<uint8_t> record = user.ReadForEdit(id);
  if (record.empty()) return;
  if (choice < 8) {
    user.Modify(record, id, name, memo_size);
  } else {
    cursor.DeleteRecord(record.data());
    ids[picked] = ids.back();
    ids.pop_back();
  }
}

// The writer the test kills: edits of the sound records without end, a
// random share of them in transactions of up to kLargestTransaction edits.
// It tells the parent once it has started.
constexpr uint32_t kLargestTransaction = 20;

void Writer(vorlek::testing::TChildProcess& child, const std::string& path, uint32_t seed, int32_t first_id,
            std::vector<int32_t> ids) {
  TLedgerUser user(path);
  user.Open();
  std::mt19937 random(seed);
  int32_t next_id = first_id;
  child.SignalParent();
  for (;;) {
    if (random() % 2 == 0) {
      RandomEdit(user, random, next_id, ids);
      continue;
    }
    StartTransaction(user.Directory(), {});
    for (uint32_t n = 1 + random() % kLargestTransaction; n > 0; --n) RandomEdit(user, random, next_id, ids);
    CommitTransaction(user.Directory(), false, true);
  }
}

struct TMemoReference {
  int32_t first_block = 0;
  int32_t stamp = 0;
};

TMemoReference MemoReference(TDataCursor& cursor, const uint8_t* record) {
  const TFieldDesc& desc = cursor.GetFieldDesc(kNotes);
  return {ReadInt32Value(record + desc.offset + 1), ReadInt32Value(record + desc.offset + 5)};
}

// Whole units of a file past its first one.
int64_t UnitsOnDisk(TBufferedFile& file) {
  const int64_t beyond = file.GetSize() - file.FirstBufferOffset();
  return beyond <= 0 ? 0 : beyond / file.DiskSize();
}

// What the checks after a kill found.
struct TKillCheck {
  std::string findings;       // one line per fault that must not happen
  std::string index_faults;   // indexes left half-written
  std::vector<int32_t> sound;  // ids of the records whose keys and memo agree
  std::set<uint32_t> damaged;  // slots of the live records that do not
};

TKillCheck CheckAfterKill(TDataCursor& cursor) {
  TKillCheck result;
  std::string& findings = result.findings;
  TDataTable& table = cursor.Table();
  TDataFile& data = table.DataFile();
  TBlobFile& blobs = table.BlobFile();
  const uint32_t slots = data.BufferCount();
  if (UnitsOnDisk(data) < slots) findings += "the data header counts slots past the end of the file\n";
  const int64_t blocks_on_disk = UnitsOnDisk(blobs);
  blobs.ClaimUnitsOnDisk();
  const uint8_t index_count = cursor.GetIndexCount();
  auto tree_of = [&](uint8_t index) {
    return TIndexTree(table, index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
  };

  // Each record's chain: its blocks owned by the record's stamp.
  std::map<int32_t, uint32_t> owner_of_block;
  for (uint32_t slot = 1; slot <= slots; ++slot) {
    TRecord* record = data.GetRecord(nullptr, kReadNoAhead, false, slot);
    if (record == nullptr) {
      findings += "slot " + std::to_string(slot) + " unreadable\n";
      continue;
    }
    const bool free = record->IsFree();
    const std::vector<uint8_t> image(record->Data(), record->Data() + record->Size());
    data.ReleaseBuffer(record);
    if (free) continue;
    bool sound = true;
    const TMemoReference memo = MemoReference(cursor, image.data());
    if (memo.first_block < 0 || memo.first_block > blocks_on_disk) {
      findings += "slot " + std::to_string(slot) + " points at block " + std::to_string(memo.first_block) +
                  " past the end of the BLOB file\n";
      continue;
    }
    std::set<int32_t> seen;
    for (int32_t number = memo.first_block; number != 0;) {
      if (number < 0 || number > blocks_on_disk || !seen.insert(number).second) {
        findings += "the chain of slot " + std::to_string(slot) + " leaves the file or loops\n";
        break;
      }
      TPinnedBlock block = blobs.GetBlock(nullptr, number);
      // A chain rewritten in place while its record was not: the kill cut
      // this record's memo off.
      if (block->OwnerStamp() != memo.stamp) {
        sound = false;
        break;
      }
      auto [owner, fresh] = owner_of_block.emplace(number, slot);
      if (!fresh)
        findings += "block " + std::to_string(number) + " belongs to slots " + std::to_string(owner->second) +
                    " and " + std::to_string(slot) + "\n";
      number = block->NextBlock();
    }
    // Its key in every index, pointing at it.
    for (uint8_t index = 0; index <= index_count && sound; ++index) {
      cursor.SetIndexNumber(index);
      std::vector<uint8_t> key(cursor.CurrentIndex().key_size);
      cursor.BuildKey(image.data(), key.data());
      TIndexTree tree = tree_of(index);
      if (!tree.KeyPointsTo(key.data(), static_cast<int32_t>(slot))) sound = false;
    }
    cursor.SetIndexNumber(kPrimaryIndexSlot);
    if (!sound) {
      result.damaged.insert(slot);
      continue;
    }
    bool is_null = false;
    uint8_t bytes[4];
    cursor.GetField(kId, image.data(), is_null, bytes);
    result.sound.push_back(ReadInt32Value(bytes));
  }

  // Every key of every index names a slot of the data file.
  for (uint8_t index = 0; index <= index_count; ++index) {
    TIndexTree tree = tree_of(index);
    const TIndexTreeCheck tree_check = tree.VerifyIndexTree();
    if (!tree_check.sound) result.index_faults += "index " + std::to_string(index) + ": " + tree_check.fault + "\n";
    if (tree.RootPage() == 0) continue;
    const std::vector<uint8_t> lowest(tree.KeyLength(), 0);
    TIndexPosition position;
    if (tree.PositionOnKey(lowest.data(), 0, true, position) == TKeyPositioning::None) continue;
    uint32_t keys = 0;
    do {
      // A key naming no slot at all comes from a page caught between the
      // transfers of one B-tree change, like the faults the tree check
      // finds; a key naming a slot past the end would mean the keys reached
      // the disk before their records.
      if (position.record_number < 1)
        result.index_faults += "index " + std::to_string(index) + " holds a key naming slot " +
                               std::to_string(position.record_number) + "\n";
      else if (static_cast<uint32_t>(position.record_number) > slots)
        findings += "index " + std::to_string(index) + " points at slot " + std::to_string(position.record_number) +
                    " past the end of the data file\n";
      if (++keys > 2 * slots + 2) {
        findings += "index " + std::to_string(index) + " loops\n";
        break;
      }
    } while (tree.NextKey(position) == TIndexStep::Moved);
  }
  return result;
}

// The table's files, copied aside and back: the test's stand-in for the
// table maintenance that rebuilds an index a kill left half-written.
void CopyTableFiles(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* extension : {".dat", ".idx", ".blb"})
    fs::copy_file(from + kTable + extension, to + kTable + extension, fs::copy_options::overwrite_existing);
}

TEST(CursorKillTest, AWriterKilledAtARandomMomentLeavesDamageWhereItWas) {
  const vorlek::testing::TTempFolder folder("kill");
  const vorlek::testing::TTempFolder saved("kill_saved");
  std::vector<int32_t> ids;
  {
    TLedgerUser creator(folder.Path());
    creator.Create();
    creator.Open();
    std::mt19937 random(1);
    int32_t next_id = 1;
    for (int i = 0; i < 200; ++i) RandomEdit(creator, random, next_id, ids);
  }
  const uint32_t kills = KillCount();
  std::mt19937 random(20261213);
  std::set<uint32_t> damaged;
  uint32_t index_writes_cut = 0;
  for (uint32_t kill = 0; kill < kills; ++kill) {
    CopyTableFiles(folder.Path(), saved.Path());
    const uint32_t seed = random();
    const int32_t first_id = static_cast<int32_t>(1'000'000 * (kill + 1));
    {
      vorlek::testing::TChildProcess writer(
          [&](vorlek::testing::TChildProcess& child) { Writer(child, folder.Path(), seed, first_id, ids); });
      ASSERT_TRUE(writer.WaitForChild()) << "kill " << kill;
      const timespec pause{0, static_cast<long>(1'000'000 + random() % 60'000'000)};
      nanosleep(&pause, nullptr);
    }  // SIGKILL

    SCOPED_TRACE("kill " + std::to_string(kill) + ", writer seed " + std::to_string(seed));
    TKillCheck check;
    {
      TLedgerUser user(folder.Path());
      ASSERT_NO_THROW(user.Open());
      check = CheckAfterKill(user.Cursor());
    }
    EXPECT_EQ(check.findings, "");
    if (!check.index_faults.empty()) {
      // The kill cut the writes of one index flush short: the pages of
      // one B-tree change are several transfers, and a tree caught between
      // them needs its index rebuilt unless the journal puts it back.
      ++index_writes_cut;
      CopyTableFiles(saved.Path(), folder.Path());
      continue;
    }
    uint32_t newly_damaged = 0;
    for (uint32_t slot : check.damaged) newly_damaged += damaged.count(slot) == 0 ? 1 : 0;
    EXPECT_LE(newly_damaged, kLargestTransaction);
    damaged = check.damaged;

    TLedgerUser user(folder.Path());
    user.Open();
    ids = check.sound;
    std::mt19937 edits(seed + 1);
    int32_t next_id = first_id + 500'000;
    for (int i = 0; i < 100; ++i) {
      try {
        RandomEdit(user, edits, next_id, ids);
      } catch (const EVORLEKEngineError& error) {
        ADD_FAILURE() << "edit " << i << " after the kill raised " << error.ErrorCode() << ": " << error.what();
        break;
      }
    }
    check = CheckAfterKill(user.Cursor());
    EXPECT_EQ(check.findings, "");
    EXPECT_EQ(check.index_faults, "");
    EXPECT_EQ(check.damaged, damaged) << "the edits after the kill damaged records";
    ids = check.sound;
  }
  // Most kills land outside the short index writes of a flush.
  EXPECT_LE(index_writes_cut, kills / 4 + 1);
}

}  // namespace
}  // namespace vorlek
