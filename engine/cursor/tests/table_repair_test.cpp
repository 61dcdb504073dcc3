// Verify and repair of whole tables: each kind of damage, written into the
// files below the cursor, is reported by verify, mended by repair, and a
// verify after the repair finds nothing, while the sound records keep their
// values and BLOBs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/cursor/tests/cursor_test_fixture.h"

namespace vorlek::cursor_test {
namespace {

// Field numbers of the test table. kRecords is the number of records Reset appends, which get
// RecordIDs 1 to 5.
constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kMemo = 3;
constexpr uint16_t kCounter = 4;
constexpr uint32_t kRecords = 5;
// 64-byte blocks hold 46 bytes each: a 100-byte value takes three.
constexpr uint32_t kMemoSize = 100;

// ById is a unique index on Id and the only secondary index; the damage cases reach it as index
// number 1. With 64-byte blocks each 100-byte memo is a chain of three blocks, so damage can hit a
// middle or last block.
TTableDefinition RepairTableDefinition() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(kId, "Id", kFieldTypeInteger));
  definition.fields.push_back(MakeField(kName, "Name", kFieldTypeString, 0, 20));
  definition.fields.push_back(MakeField(kMemo, "Memo", kFieldTypeBlob));
  definition.fields.push_back(MakeField(kCounter, "Counter", kFieldTypeInteger, kFieldSubtypeAutoInc));
  definition.secondary_indexes.push_back(MakeIndex("ById", {kId}, true));
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  return definition;
}

// Each record gets a different 100-letter pattern, letter (k * 7 + i) % 26. For i = 1 it starts
// "bip", for i = 2 "cjq", so a memo swapped between records reads as a difference.
std::string MemoOf(uint32_t i) {
  std::string memo(kMemoSize, '\0');
  for (uint32_t k = 0; k < kMemoSize; ++k) memo[k] = static_cast<char>('a' + (k * 7 + i) % 26);
  return memo;
}

// What a record holds, as read through a cursor.
struct TRow {
  // Hash and counter are left out, so a repair that rewrites a record's hash still compares equal
  // when the values survive.
  int32_t id = 0;
  std::string name;
  std::string memo;
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;  // by RecordID

// gtest prints rows with this on a mismatch. The memo shows only its size, which is what the
// damage cases cut.
std::ostream& operator<<(std::ostream& out, const TRow& row) {
  return out << "{" << row.id << ", " << row.name << ", " << row.memo.size() << " bytes}";
}

// Collects the repair log. OnLog has the plain function signature the repair log event takes, with
// data pointing at the TLog.
struct TLog {
  std::vector<std::string> lines;
};
void OnLog(void* data, std::string_view line) { static_cast<TLog*>(data)->lines.emplace_back(line); }

// Repair log lines are compared as exact strings.
const std::string kIndexesInvalid = "Indexes do not match record data and are invalid";
const std::string kIndexesFixing = "Indexes do not match record data and are invalid, starting to fix indexes";
const std::string kIndexesFixed = "Invalid indexes fixed";

class TableRepairTest : public ::testing::Test {
 protected:
  TableRepairTest() { Reset(); }

  // A fresh table of kRecords records; record 4 has no memo.
  void Reset() {
    // All tables are dropped first, so Reset can run again within one test and start from the same
    // five records.
    DeleteAllTables(database_.Directory());
    database_.CreateTable("T", RepairTableDefinition());
    auto cursor = database_.Open("T", true);
    for (uint32_t i = 1; i <= kRecords; ++i) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      const int32_t id = static_cast<int32_t>(i * 10);
      cursor->PutField(kId, record.data(), false, false, &id);
      const std::string name = "name " + std::to_string(i);
      cursor->PutField(kName, record.data(), false, false, name.c_str());
      // Record 4 gets no memo, so it owns no BLOB blocks and reads back with an empty memo. The
      // other four own three blocks each.
      if (i != 4) {
        const std::string memo = MemoOf(i);
        cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
        cursor->PutBlob(kMemo, record.data(), false, 0, kMemoSize, memo.data());
      }
      cursor->AppendRecord(record.data());
    }
  }

  // Keys rows by RecordID, so a repair that renumbers a record shows up as a moved map entry.
  TRows ReadRows() {
    auto cursor = database_.Open("T");
    TRows rows;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) {
      TRow row;
      bool is_null = false;
      cursor->GetField(kId, record.data(), is_null, &row.id);
      std::vector<char> name(32, 0);
      cursor->GetField(kName, record.data(), is_null, name.data());
      row.name = name.data();
      const uint32_t size = cursor->OpenBlob(kMemo, record.data(), kBlobOpenRead);
      row.memo.assign(size, '\0');
      cursor->GetBlob(kMemo, record.data(), false, 0, size, row.memo.data());
      cursor->FreeBlob(kMemo, record.data());
      rows[GetRecordID(record.data())] = row;
    }
    return rows;
  }

  // Verify finds the indexes invalid, repair rebuilds them, and verify
  // then finds nothing.
  void ExpectIndexesInvalidThenRebuilt() {
    // lines is reused: Run assigns to it each time, so every check sees only the last run's
    // findings.
    std::vector<std::string> lines;
    EXPECT_FALSE(Run(true, lines));
    EXPECT_EQ(lines, std::vector<std::string>{kIndexesInvalid});
    EXPECT_FALSE(Run(false, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{kIndexesFixing, kIndexesFixed}));
    EXPECT_TRUE(Run(true, lines));
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }

  // Runs verify or repair; -> the result, with the lines between the start
  // and the completion line in lines (which must be there).
  bool Run(bool verify_only, std::vector<std::string>& lines, bool adopt = false, bool force = false) {
    // A fresh, unopened exclusive cursor per run, since RepairTable refuses an open table or a
    // shared cursor. The arguments are verify_only, adopt, two false flags, then force.
    auto cursor = database_.NewCursor("T");
    cursor->SetExclusive(true);
    TLog log;
    cursor->SetRepairLogEvent({&OnLog, &log});
    const bool result = cursor->RepairTable(verify_only, adopt, false, false, force);
    const std::string run = verify_only ? "Verification of table T " : "Repair of table T ";
    // With fewer than two lines, the slice below would put begin() + 1 past end() - 1, so the run
    // returns before it.
    EXPECT_GE(log.lines.size(), 2u);
    if (log.lines.size() < 2) return result;
    // rfind from position 0 only checks the start, so it yields 0 exactly when the line begins
    // with the prefix.
    EXPECT_EQ(log.lines.front().rfind(run + "started at ", 0), 0u) << log.lines.front();
    EXPECT_EQ(log.lines.back().rfind(run + "completed at ", 0), 0u) << log.lines.back();
    // Start and completion lines are stripped, so an empty lines means a run with no findings.
    lines.assign(log.lines.begin() + 1, log.lines.end() - 1);
    return result;
  }

  // Changes the files under an open exclusive cursor, then closes it (which
  // writes everything back).
  void Damage(const std::function<void(TDataCursor&)>& change) {
    // The damage is made through the cursor's own buffers. The flushes and CloseCursor put it into
    // the files that the next open and repair read.
    auto cursor = database_.Open("T", true);
    change(*cursor);
    cursor->FlushBuffers(true, false, true, true, true);
    cursor->Table().FlushBuffers(false, true, false, true, true);
    cursor->CloseCursor();
  }

  // A fresh table of `records` records whose names are "word<i> common",
  // indexed for full-text search (or, with memo_words, whose memos are
  // "memo<i> shared" and indexed instead of the names); every record has a
  // memo.
  void ResetWithText(uint32_t records, bool memo_words = false) {
    // Like Reset, but with a full-text index on one field and a memo for every record. With
    // memo_words the memo holds "memo<i> shared" and is what gets indexed; otherwise it is the
    // MemoOf pattern and only the names are indexed.
    DeleteAllTables(database_.Directory());
    TTableDefinition definition = RepairTableDefinition();
    definition.text_index.key_field_count = 1;
    definition.text_index.key_field_numbers[0] = memo_words ? kMemo : kName;
    // Only a text memo has words.
    if (memo_words) definition.fields[kMemo - 1].subtype = kFieldSubtypeMemo;
    database_.CreateTable("T", definition);
    auto cursor = database_.Open("T", true);
    for (uint32_t i = 1; i <= records; ++i) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      const int32_t id = static_cast<int32_t>(i * 10);
      cursor->PutField(kId, record.data(), false, false, &id);
      const std::string name = "word" + std::to_string(i) + " common";
      cursor->PutField(kName, record.data(), false, false, name.c_str());
      const std::string memo = memo_words ? "memo" + std::to_string(i) + " shared" : MemoOf(i);
      cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
      cursor->PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
      cursor->AppendRecord(record.data());
    }
  }

  // The RecordIDs a full-text search of the names (or of another column)
  // finds, in the order read.
  std::vector<int32_t> IdsWith(const std::string& word, const std::string& column = "Name") {
    // The word goes between single quotes unescaped, so it must hold no quote. Only records the
    // active filter passes are read.
    auto cursor = database_.Open("T");
    TDataCursor::TFilterSource source;
    const std::string condition = "TEXTSEARCH('" + word + "' IN " + column + ")";
    source.text = condition;
    cursor->ActivateFilter(cursor->AddFilter(source));
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) ids.push_back(GetRecordID(record.data()));
    return ids;
  }

  // Every word of every name finds exactly the records whose names hold it.
  void ExpectSearchesMatchNames() {
    // Splits each name at spaces, adding a trailing space so the last word is counted. Ids are
    // pushed in ascending RecordID order, as ReadRows' map yields them, so searches must return
    // records in that order. With eight records, "common" maps to 1 through 8 and "word3" to 3.
    std::map<std::string, std::vector<int32_t>> expected;
    for (const auto& [id, row] : ReadRows()) {
      std::string word;
      for (char c : row.name + " ") {
        if (c != ' ') {
          word += c;
        } else if (!word.empty()) {
          expected[word].push_back(id);
          word.clear();
        }
      }
    }
    for (const auto& [word, ids] : expected) EXPECT_EQ(IdsWith(word), ids) << word;
  }

  TTestDatabase database_;
};

// A record slot changed in place.
void ChangeRecord(TDataCursor& cursor, uint32_t n, const std::function<void(uint8_t*)>& change) {
  // The slot is pinned by physical number, changed raw and marked dirty so Damage's flush writes
  // it. Nothing recomputes the hash, so changing field bytes leaves the stored hash wrong unless
  // the caller sets it again.
  TRecord* record = cursor.GetRecordBuffer(n, kReadNoAhead);
  ASSERT_NE(record, nullptr);
  change(record->Data());
  record->SetDirty(true);
  cursor.ReleaseRecordBuffer(record);
}

// The memo's field slot: byte 0 holds its state (kFieldSlotNull when null), and the four bytes
// after it hold the number of the value's first block.
uint8_t* MemoSlot(TDataCursor& cursor, uint8_t* record) { return record + cursor.GetFieldDesc(kMemo).offset; }

// Reads the first block number through ChangeRecord, which also marks the slot dirty.
int32_t FirstBlockOf(TDataCursor& cursor, uint32_t n) {
  int32_t first = 0;
  ChangeRecord(cursor, n, [&](uint8_t* record) { first = ReadInt32Value(MemoSlot(cursor, record) + 1); });
  return first;
}

// Block k (0-based) of the chain of record n's memo.
int32_t ChainBlock(TDataCursor& cursor, uint32_t n, int k) {
  // k = 0 gives the first block; each step follows NextBlock, so k must stay within the chain
  // (three blocks for a MemoOf value).
  int32_t block = FirstBlockOf(cursor, n);
  for (int i = 0; i < k; ++i) block = cursor.GetBlobBlock(block)->NextBlock();
  return block;
}

// One kind of damage together with the exact findings verify and repair log for it.
struct TDamageCase {
  const char* name;
  std::function<void(TDataCursor&)> damage;
  std::vector<std::string> verify_lines;
  std::vector<std::string> repair_lines;
  // The rows after the repair, from the sound rows.
  std::function<void(TRows&)> expected = [](TRows&) {};
  // Passed to both the verify run and the repair run.
  bool adopt = false;
};

const std::string kFreeList = "Invalid free BLOB block list";

// Repair logs each mended finding as verify's line with this suffix.
std::vector<std::string> Fixed(std::vector<std::string> lines) {
  for (auto& line : lines) line += ", error fixed";
  return lines;
}

std::vector<TDamageCase> DamageCases() {
  return {
      {"duplicate RecordID",
       [](TDataCursor& c) { ChangeRecord(c, 3, [](uint8_t* r) { SetRecordID(r, 2); }); },
       {"Record ID 2 for physical record # 3 is invalid", kIndexesInvalid},
       {"Record ID 2 for physical record # 3 is invalid, error fixed", kIndexesFixing, kIndexesFixed},
       [](TRows& rows) {
         // Two records now carry RecordID 2. Repair gives slot 3 the next free ID, 6 (after the
         // last one handed out, 5), so its values move from key 3 to key 6.
         rows[6] = rows[3];
         rows.erase(3);
       }},
      {"zero RecordID",
       [](TDataCursor& c) { ChangeRecord(c, 4, [](uint8_t* r) { SetRecordID(r, 0); }); },
       {"Record ID 0 for physical record # 4 is invalid", kIndexesInvalid},
       {"Record ID 0 for physical record # 4 is invalid, error fixed", kIndexesFixing, kIndexesFixed},
       [](TRows& rows) {
         // The zero RecordID is renumbered the same way, to 6, since each case starts from a fresh
         // table.
         rows[6] = rows[4];
         rows.erase(4);
       }},
      {"live slot's link naming another slot",
       [](TDataCursor& c) { ChangeRecord(c, 5, [](uint8_t* r) { SetRecordLink(r, 3); }); },
       {"Invalid record link for physical record # 5 (logical record ID of 5)"},
       Fixed({"Invalid record link for physical record # 5 (logical record ID of 5)"})},
      {"wrong hash",
       [](TDataCursor& c) { ChangeRecord(c, 2, [](uint8_t* r) { r[kRecordHashOffset + 3] ^= 0x5a; }); },
       {"Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely "
        "corrupted"},
       {"Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely "
        "corrupted, error fixed"}},
      {"deleted record with a BLOB reference",
       [](TDataCursor& c) {
         // Record 1's first block is taken before the scan stops on RecordID 5 and deletes it. The
         // deleted slot is then pointed at record 1's chain; repair clears that reference, record
         // 1 keeps its memo, and record 5 stays gone.
         const int32_t first = FirstBlockOf(c, 1);
         c.SetToBegin();
         std::vector<uint8_t> record(c.GetRecordSize());
         while (c.GetNextRecord(record.data()) == kReadOK && GetRecordID(record.data()) != 5) {
         }
         c.DeleteRecord(nullptr);
         ChangeRecord(c, 5, [&](uint8_t* r) { WriteInt32Value(MemoSlot(c, r) + 1, first); });
       },
       {"Invalid BLOB offset into BLOB file for physical record # 5 (logical record ID of 5)"},
       Fixed({"Invalid BLOB offset into BLOB file for physical record # 5 (logical record ID of 5)"}),
       [](TRows& rows) { rows.erase(5); }},
      {"NULL field with a block",
       [](TDataCursor& c) { ChangeRecord(c, 1, [&](uint8_t* r) { MemoSlot(c, r)[0] = kFieldSlotNull; }); },
       {"Invalid BLOB offset into BLOB file for physical record # 1 (logical record ID of 1)", kFreeList},
       Fixed({"Invalid BLOB offset into BLOB file for physical record # 1 (logical record ID of 1)", kFreeList}),
       [](TRows& rows) { rows[1].memo.clear(); }},
      {"block past the end",
       [](TDataCursor& c) { ChangeRecord(c, 2, [&](uint8_t* r) { WriteInt32Value(MemoSlot(c, r) + 1, 1000); }); },
       {"Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID of 2)", kFreeList},
       Fixed({"Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID of 2)", kFreeList}),
       [](TRows& rows) { rows[2].memo.clear(); }},
      {"block pointing to itself",
       [](TDataCursor& c) {
         // Record 1's second block links to itself, so the chain ends there. The size no longer
         // matches, the third block is left as a stray for the free-list check, and the memo keeps
         // 2 × 46 = 92 bytes.
         const int32_t second = ChainBlock(c, 1, 1);
         c.GetBlobBlock(second)->SetNextBlock(second);
       },
       {"Recursive intra-block pointer in BLOB file for physical record # 1 (logical record ID of 1)",
        "BLOB size mismatch in BLOB file for physical record # 1 (logical record ID of 1)", kFreeList},
       Fixed({"Recursive intra-block pointer in BLOB file for physical record # 1 (logical record ID of 1)",
              "BLOB size mismatch in BLOB file for physical record # 1 (logical record ID of 1)", kFreeList}),
       [](TRows& rows) { rows[1].memo.resize(92); }},
      {"longer cycle A-B-C-B",
       [](TDataCursor& c) {
         // Record 3's third block links back to its second. All 100 bytes (46 + 46 + 8) are read
         // by the end of the third block, so no size mismatch is logged and the memo stays whole.
         const int32_t second = ChainBlock(c, 3, 1);
         const int32_t third = ChainBlock(c, 3, 2);
         c.GetBlobBlock(third)->SetNextBlock(second);
       },
       {"Recursive intra-block pointer in BLOB file for physical record # 3 (logical record ID of 3)"},
       Fixed({"Recursive intra-block pointer in BLOB file for physical record # 3 (logical record ID of 3)"})},
      // The value ends in its second block; the third, empty, links back to
      // the second: the loop is the finding, not the link past the end.
      {"cycle behind the end of the value A-B-C-B",
       [](TDataCursor& c) {
         const int32_t second = ChainBlock(c, 1, 1);
         const int32_t third = ChainBlock(c, 1, 2);
         // The recorded size lives in the first block; 92 is two full blocks of 46 bytes.
         c.GetBlobBlock(ChainBlock(c, 1, 0))->SetBlobSize(92);
         c.GetBlobBlock(third)->SetUsedBytes(0);
         c.GetBlobBlock(third)->SetNextBlock(second);
       },
       {"Recursive intra-block pointer in BLOB file for physical record # 1 (logical record ID of 1)"},
       Fixed({"Recursive intra-block pointer in BLOB file for physical record # 1 (logical record ID of 1)"}),
       [](TRows& rows) { rows[1].memo.resize(92); }},
      {"cycle of empty blocks",
       [](TDataCursor& c) {
         // The second and third blocks hold no bytes and loop into each other, and the size 2^30
         // cannot be reached. Repair reports the empty block and the size, keeps the first block's
         // 46 bytes, and the rest goes to the free-list finding.
         const int32_t first = ChainBlock(c, 3, 0);
         const int32_t second = ChainBlock(c, 3, 1);
         const int32_t third = ChainBlock(c, 3, 2);
         for (int32_t block : {second, third}) c.GetBlobBlock(block)->SetUsedBytes(0);
         c.GetBlobBlock(third)->SetNextBlock(second);
         c.GetBlobBlock(first)->SetBlobSize(1 << 30);
       },
       {"Invalid block size in BLOB file for physical record # 3 (logical record ID of 3)",
        "BLOB size mismatch in BLOB file for physical record # 3 (logical record ID of 3)", kFreeList},
       Fixed({"Invalid block size in BLOB file for physical record # 3 (logical record ID of 3)",
              "BLOB size mismatch in BLOB file for physical record # 3 (logical record ID of 3)", kFreeList}),
       [](TRows& rows) { rows[3].memo.resize(46); }},
      {"chains sharing blocks, owners adopted",
       [](TDataCursor& c) {
         // Record 2 is pointed at record 1's chain, so both claim it. With adopt set, record 1
         // keeps the chain, record 2's memo is cleared, and record 2's own three blocks turn up in
         // the free-list finding.
         const int32_t first = FirstBlockOf(c, 1);
         ChangeRecord(c, 2, [&](uint8_t* r) { WriteInt32Value(MemoSlot(c, r) + 1, first); });
       },
       {"Invalid BLOB offset in BLOB file for physical record # 2 (logical record ID of 2)", kFreeList},
       Fixed({"Invalid BLOB offset in BLOB file for physical record # 2 (logical record ID of 2)", kFreeList}),
       [](TRows& rows) { rows[2].memo.clear(); },
       true},
      {"wrong block size",
       [](TDataCursor& c) { c.GetBlobBlock(ChainBlock(c, 5, 0))->SetUsedBytes(40); },
       {"Invalid block size in BLOB file for physical record # 5 (logical record ID of 5)",
        "BLOB size mismatch in BLOB file for physical record # 5 (logical record ID of 5)", kFreeList},
       Fixed({"Invalid block size in BLOB file for physical record # 5 (logical record ID of 5)",
              "BLOB size mismatch in BLOB file for physical record # 5 (logical record ID of 5)", kFreeList}),
       [](TRows& rows) { rows[5].memo.resize(40); }},
      {"missing index key",
       [](TDataCursor& c) {
         // Builds the third record's ById key and deletes it from index tree 1 directly, so the
         // data is sound and only the index disagrees with it.
         c.SetToBegin();
         std::vector<uint8_t> record(c.GetRecordSize());
         for (int i = 0; i < 3; ++i) ASSERT_EQ(c.GetNextRecord(record.data()), kReadOK);
         c.SetIndexNumber(1);
         std::vector<uint8_t> key(c.CurrentIndex().key_size);
         c.BuildKey(record.data(), key.data());
         TIndexTree(c.Table(), 1, [&](const uint8_t* a, const uint8_t* b, uint32_t n) {
           return c.CompareKeys(a, b, n);
         }).DeleteKey(key.data());
       },
       {kIndexesInvalid},
       {kIndexesFixing, kIndexesFixed}},
      {"wrong counters",
       [](TDataCursor& c) {
         // The table holds five records with RecordIDs up to 5. Each header counter is set to a
         // value the records contradict, and repair resets each one.
         c.Table().SetLastRecordID(1);
         c.Table().SetLastAutoInc(0);
         c.Table().SetRecordCount(9);
       },
       {"Invalid next available record ID of 1", "Invalid next available auto-increment value of 0",
        "Invalid total record count of 9"},
       Fixed({"Invalid next available record ID of 1", "Invalid next available auto-increment value of 0",
              "Invalid total record count of 9"})},
      {"unique clash in the rebuild",
       [](TDataCursor& c) {
         // Slot 3's Id becomes 20, record 2's Id, and the hash is recomputed so the record itself
         // checks out. Only the unique ById rebuild meets the clash, and repair deletes the record
         // it cannot index.
         ChangeRecord(c, 3, [&](uint8_t* r) {
           const int32_t id = 20;
           c.PutField(kId, r, false, false, &id);
           SetRecordHash(r, c.ComputeRecordHash(r));
         });
       },
       {kIndexesInvalid},
       {kIndexesFixing,
        "Error rebuilding index keys for physical record # 3 (logical record ID of 3), error fixed but physical "
        "record deleted",
        kIndexesFixed},
       [](TRows& rows) { rows.erase(3); }},
  };
}

// On a sound table, both verify and repair return true, log nothing between start and completion,
// and leave the rows as they were.
TEST_F(TableRepairTest, SoundTableLogsOnlyStartAndCompletion) {
  const TRows before = ReadRows();
  ASSERT_EQ(before.size(), kRecords);
  for (bool verify_only : {true, false}) {
    std::vector<std::string> lines;
    EXPECT_TRUE(Run(verify_only, lines)) << verify_only;
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(ReadRows(), before);
}

TEST_F(TableRepairTest, EachDamageIsReportedMendedAndThenClean) {
  // The rows of the undamaged table; each case derives its expected rows from them.
  const TRows sound = ReadRows();
  for (const TDamageCase& damage : DamageCases()) {
    SCOPED_TRACE(damage.name);
    // Every case starts from a fresh table, so no damage carries over from one case to the next.
    Reset();
    Damage(damage.damage);

    std::vector<std::string> lines;
    // Verify and repair both return false when they find damage; only the third run, a plain
    // verify, must come back clean.
    EXPECT_FALSE(Run(true, lines, damage.adopt));
    EXPECT_EQ(lines, damage.verify_lines);
    EXPECT_FALSE(Run(false, lines, damage.adopt));
    EXPECT_EQ(lines, damage.repair_lines);
    EXPECT_TRUE(Run(true, lines));
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    TRows expected = sound;
    damage.expected(expected);
    EXPECT_EQ(ReadRows(), expected);
  }
}

TEST_F(TableRepairTest, HeaderCountingMoreSlotsThanTheFileHoldsIsMendedByTheRepairOpen) {
  const TRows sound = ReadRows();
  // The header claims three more slots than the data file holds.
  Damage([](TDataCursor& c) {
    TTableFileHeader& header = c.Table().DataFile().Header();
    header.SetNextBufferNumber(header.NextBufferNumber() + 3);
    header.SetChanged(true);
  });
  // Every open checks the structure: the table is refused until repaired.
  EXPECT_EQ(ErrorOf([&] { database_.Open("T", true); }), VORLEK_HEADERCORRUPT);
  std::vector<std::string> lines;
  // Repair's own open accepts the header, reports the wrong count as fixed, and the records then
  // read as before.
  EXPECT_FALSE(Run(false, lines));
  EXPECT_EQ(lines, std::vector<std::string>{"Physical record count not correct, error fixed"});
  EXPECT_TRUE(Run(true, lines));
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(ReadRows(), sound);
}

TEST_F(TableRepairTest, ForcedRebuildRebuildsWithoutFindingsAndVerifySaysIndexesInvalid) {
  std::vector<std::string> lines;
  // force rebuilds the indexes without any finding: repair returns true with no lines. A verify
  // with force also returns true, yet logs the indexes as invalid.
  EXPECT_TRUE(Run(false, lines, false, true));
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(Run(true, lines, false, true));
  EXPECT_EQ(lines, std::vector<std::string>{kIndexesInvalid});
  EXPECT_EQ(ReadRows().size(), kRecords);
}

// Names indexed for full-text search, with the words of one record taken out
// of the full-text index: verify reports the indexes invalid, repair puts the
// words back, and a search for them finds the record again.
TEST_F(TableRepairTest, MissingFullTextKeysAreReportedAndRebuilt) {
  // Built by hand rather than with ResetWithText: three names, two of them sharing "red", and no
  // memos.
  DeleteAllTables(database_.Directory());
  TTableDefinition definition = RepairTableDefinition();
  definition.text_index.key_field_count = 1;
  definition.text_index.key_field_numbers[0] = kName;
  database_.CreateTable("T", definition);
  {
    auto cursor = database_.Open("T", true);
    int32_t id = 0;
    for (const char* name : {"red apple", "green pear", "red plum"}) {
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      cursor->InitRecord(record.data());
      ++id;
      cursor->PutField(kId, record.data(), false, false, &id);
      cursor->PutField(kName, record.data(), false, false, name);
      cursor->AppendRecord(record.data());
    }
  }
  // The same search as IdsWith, fixed to the Name column.
  auto ids_with = [&](const char* word) {
    auto cursor = database_.Open("T");
    TDataCursor::TFilterSource source;
    const std::string condition = std::string("TEXTSEARCH('") + word + "' IN Name)";
    source.text = condition;
    cursor->ActivateFilter(cursor->AddFilter(source));
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK) ids.push_back(GetRecordID(record.data()));
    return ids;
  };
  std::vector<std::string> lines;
  // The fresh table verifies clean before any damage.
  EXPECT_TRUE(Run(true, lines));
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  ASSERT_EQ(ids_with("red"), (std::vector<int32_t>{1, 3}));

  // The words of the third record leave index 31; its other keys stay.
  Damage([](TDataCursor& c) {
    // DeleteRecordWords removes the full-text keys of the record just read, the third, without
    // touching its data.
    std::vector<uint8_t> record(c.GetRecordSize(), 0);
    c.SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.GetNextRecord(record.data()), kReadOK);
    c.DeleteRecordWords(record.data());
  });
  // With its words gone, searches no longer find record 3 even though its data is intact.
  EXPECT_EQ(ids_with("red"), (std::vector<int32_t>{1}));
  EXPECT_EQ(ids_with("plum"), (std::vector<int32_t>{}));

  ExpectIndexesInvalidThenRebuilt();
  EXPECT_EQ(ids_with("red"), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(ids_with("plum"), (std::vector<int32_t>{3}));
  EXPECT_EQ(ids_with("pear"), (std::vector<int32_t>{2}));
}

// Slot 5's link names slot 6 and the indexes need a rebuild: the repair
// mends the link and builds the full-text keys from the slot's own number,
// so one repair leaves a clean table whose searches find the right records.
TEST_F(TableRepairTest, LinkNamingAnotherSlotIsMendedAndTheWordsKeepTheirRecord) {
  ResetWithText(6);
  Damage([](TDataCursor& c) {
    // Slot 5's link now names slot 6, and the second record's ById key is deleted, so the same
    // repair must also rebuild the indexes.
    ChangeRecord(c, 5, [](uint8_t* r) { SetRecordLink(r, 6); });
    std::vector<uint8_t> record(c.GetRecordSize(), 0);
    c.SetToBegin();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.GetNextRecord(record.data()), kReadOK);
    c.SetIndexNumber(1);
    std::vector<uint8_t> key(c.CurrentIndex().key_size);
    c.BuildKey(record.data(), key.data());
    TIndexTree(c.Table(), 1, [&](const uint8_t* a, const uint8_t* b, uint32_t n) {
      return c.CompareKeys(a, b, n);
    }).DeleteKey(key.data());
  });
  const std::string link_line = "Invalid record link for physical record # 5 (logical record ID of 5)";
  std::vector<std::string> lines;
  EXPECT_FALSE(Run(true, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{link_line, kIndexesInvalid}));
  EXPECT_FALSE(Run(false, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{link_line + ", error fixed", kIndexesFixing, kIndexesFixed}));
  // Two clean verifies in a row show the first left nothing for the second to find.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Run(true, lines));
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(IdsWith("word5"), std::vector<int32_t>{5});
  EXPECT_EQ(IdsWith("word6"), std::vector<int32_t>{6});
  ExpectSearchesMatchNames();

  // An edit of the mended record keeps its words on its own slot.
  {
    // Record 5 is found by RecordID and edited the normal way. The next verify must be clean, and
    // "renamed" must find only record 5.
    auto cursor = database_.Open("T", true);
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == kReadOK && GetRecordID(record.data()) != 5) {
    }
    ASSERT_EQ(GetRecordID(record.data()), 5);
    cursor->PutField(kName, record.data(), false, false, "word5 renamed");
    cursor->ModifyRecord(record.data());
  }
  EXPECT_TRUE(Run(true, lines));
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(IdsWith("renamed"), std::vector<int32_t>{5});
  EXPECT_EQ(IdsWith("word6"), std::vector<int32_t>{6});
}

// Random damage to a table with a full-text index: links of live slots,
// header bytes of slots, index keys, full-text keys and BLOB blocks. One
// repair must leave a table that verifies clean, and every word of every
// name finds exactly the records that hold it.
TEST_F(TableRepairTest, RandomDamageOfAFullTextTableIsRepairedInOneRun) {
  // Eight records and 40 seeds, each seed making 1 to 5 random changes.
  constexpr uint32_t kTextRecords = 8;
  constexpr uint32_t kRounds = 40;
  for (uint32_t seed = 1; seed <= kRounds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ResetWithText(kTextRecords);
    std::mt19937 random(seed);
    Damage([&](TDataCursor& c) {
      const uint32_t records = c.GetPhysicalRecordCount();
      const uint32_t blocks = c.Table().GetBlobBlockCount();
      const int changes = 1 + static_cast<int>(random() % 5);
      for (int i = 0; i < changes; ++i) {
        // n is a physical slot number from 1 to the slot count.
        const uint32_t n = 1 + random() % records;
        switch (random() % 5) {
          case 0:  // a link naming another slot, as a flipped byte would
            ChangeRecord(c, n, [&](uint8_t* r) { SetRecordLink(r, static_cast<int32_t>(1 + random() % records)); });
            break;
          case 1:  // any byte of the link
            ChangeRecord(c, n, [&](uint8_t* r) { r[kRecordLinkOffset + random() % 4] ^= 1u << (random() % 8); });
            break;
          case 2:  // any byte of the slot's header or of the Id field
            ChangeRecord(c, n, [&](uint8_t* r) {
              const uint32_t at = random() % 2 == 0 ? random() % kRecordHeaderSize
                                                    : c.GetFieldDesc(kId).offset + random() % 5;
              r[at] = static_cast<uint8_t>(random());
            });
            break;
          case 3: {  // the record's full-text keys, or its key of the Id index
            // Reads n records from the start, so record holds the nth one, or the last one read if
            // the scan ends early.
            std::vector<uint8_t> record(c.GetRecordSize(), 0);
            c.SetToBegin();
            for (uint32_t k = 0; k < n && c.GetNextRecord(record.data()) == kReadOK; ++k) {
            }
            if (random() % 2 == 0) {
              c.DeleteRecordWords(record.data());
            } else {
              c.SetIndexNumber(1);
              std::vector<uint8_t> key(c.CurrentIndex().key_size);
              c.BuildKey(record.data(), key.data());
              TIndexTree tree(c.Table(), 1, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
                return c.CompareKeys(a, b, length);
              });
              // The key is deleted only when the tree holds it, since an earlier change in the
              // round may have altered the record's Id bytes.
              if (tree.KeyExists(key.data())) tree.DeleteKey(key.data());
            }
            break;
          }
          default: {
            // The block number runs from 1 to the block count. value runs from -1 to blocks + 1,
            // so it can name a real block or one past the last.
            TPinnedBlock block = c.GetBlobBlock(1 + random() % blocks);
            const int32_t value = static_cast<int32_t>(random() % (blocks + 3)) - 1;
            switch (random() % 3) {
              case 0: block->SetNextBlock(value); break;
              case 1: block->SetUsedBytes(static_cast<uint16_t>(random() % 47)); break;
              default: block->SetOwnerStamp(value); break;
            }
            break;
          }
        }
      }
    });
    std::vector<std::string> lines;
    // Repair's result is not checked. One run must leave a table that verifies clean and whose
    // searches match the names. Every third seed repairs with adopt.
    Run(false, lines, seed % 3 == 0);
    const std::vector<std::string> repair_lines = lines;
    EXPECT_TRUE(Run(true, lines)) << "repair: " << ::testing::PrintToString(repair_lines);
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    ExpectSearchesMatchNames();
  }
}

// A memo under the full-text index whose reference repair has to clear or
// cut: the words of the value it had leave the index with it, so that no
// search finds the record by a word it no longer holds, and a verify after
// the repair is clean.
TEST_F(TableRepairTest, RepairedMemoReferenceTakesItsWordsOutOfTheFullTextIndex) {
  // Record 2's memo, "memo2 shared", is the damaged one in each case.
  const std::string offset_line = "Invalid BLOB offset into BLOB file for physical record # 2 (logical record ID of 2)";
  const struct {
    const char* name;
    std::function<void(TDataCursor&)> damage;
    std::vector<std::string> repair_lines;
  } cases[] = {
      {"NULL field with a block",
       [](TDataCursor& c) { ChangeRecord(c, 2, [&](uint8_t* r) { MemoSlot(c, r)[0] = kFieldSlotNull; }); },
       Fixed({offset_line, kFreeList})},
      {"block past the end",
       [](TDataCursor& c) { ChangeRecord(c, 2, [&](uint8_t* r) { WriteInt32Value(MemoSlot(c, r) + 1, 1000); }); },
       Fixed({offset_line, kFreeList})},
      {"block owned by another value",
       [](TDataCursor& c) {
         const int32_t first = FirstBlockOf(c, 1);
         ChangeRecord(c, 2, [&](uint8_t* r) { WriteInt32Value(MemoSlot(c, r) + 1, first); });
       },
       Fixed({"Invalid BLOB offset in BLOB file for physical record # 2 (logical record ID of 2)", kFreeList})},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    ResetWithText(4, true);
    // Before the damage, "memo2" finds record 2.
    ASSERT_EQ(IdsWith("memo2", "Memo"), std::vector<int32_t>{2});
    Damage(damage.damage);
    std::vector<std::string> lines;
    EXPECT_FALSE(Run(false, lines));
    std::vector<std::string> expected = damage.repair_lines;
    // Each repair also rebuilds the indexes, so the index lines follow the BLOB findings.
    expected.insert(expected.end(), {kIndexesFixing, kIndexesFixed});
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(Run(true, lines));
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    // Record 2's memo ends up empty, so neither of its words finds it. The other memos still do:
    // "shared" finds 1, 3 and 4.
    EXPECT_EQ(IdsWith("memo2", "Memo"), std::vector<int32_t>{});
    EXPECT_EQ(IdsWith("shared", "Memo"), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(IdsWith("memo3", "Memo"), std::vector<int32_t>{3});
  }
}

// Full-text keys of words the record they point at does not hold: verify
// reports the indexes invalid, and repair's rebuild leaves only the words
// the records hold.
TEST_F(TableRepairTest, FullTextKeysOfWordsNoRecordHoldsAreReportedAndDropped) {
  const struct {
    const char* name;
    const char* word;  // the word of the keys no record holds
    std::function<void(TDataCursor&)> damage;
  } cases[] = {
      // The name loses a word in its slot; the word's key stays.
      {"name shortened in place", "word3",
       [](TDataCursor& c) {
         // Record 3's name becomes "common" in place and its hash is recomputed, so the record
         // checks out while its keys for "word3" remain.
         ChangeRecord(c, 3, [&](uint8_t* r) {
           c.PutField(kName, r, false, false, "common");
           SetRecordHash(r, c.ComputeRecordHash(r));
         });
       }},
      // A key of a word nobody wrote, pointing at a live record.
      {"key of a foreign word", "ghost",
       [](TDataCursor& c) {
         // A Name key for "GHOST" is inserted into the full-text tree with 2, a live record whose
         // name lacks the word. The lower-case search for "ghost" still finds it before the
         // repair.
         std::vector<uint8_t> key(kTextKeySize);
         WriteTextKey(kName, "GHOST", 2, key.data());
         c.SetIndexNumber(kTextIndexNumber);
         TIndexTree(c.Table(), kTextIndexNumber, [&](const uint8_t* a, const uint8_t* b, uint32_t n) {
           return c.CompareKeys(a, b, n);
         }).InsertKey(key.data(), 2);
       }},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    ResetWithText(4);
    Damage(damage.damage);
    // The stale keys must be visible to a search before the repair.
    ASSERT_FALSE(IdsWith(damage.word).empty());
    ExpectIndexesInvalidThenRebuilt();
    EXPECT_EQ(IdsWith(damage.word), std::vector<int32_t>{});
    ExpectSearchesMatchNames();
  }
}

TEST_F(TableRepairTest, GuardsComeFirst) {
  // Repair refuses an open table, then a closed shared cursor, with the same errors as
  // OptimizeTable.
  auto open = database_.Open("T", true);
  EXPECT_EQ(ErrorOf([&] { open->RepairTable(true, false, false, false, false); }), VORLEK_TABLEOPEN);
  open->CloseCursor();
  auto shared = database_.NewCursor("T");
  EXPECT_EQ(ErrorOf([&] { shared->RepairTable(true, false, false, false, false); }), VORLEK_NEEDEXCLACCESS);
}

// Random damage to record slots and BLOB blocks: the repair ends, a verify
// after it is clean, and every record reads.
TEST_F(TableRepairTest, RandomDamageIsRepairedToACleanTable) {
  // 300 seeds of 1 to 6 changes each. Half overwrite a random byte anywhere in a random slot; half
  // set one field of a random BLOB block.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Reset();
    std::mt19937 random(seed);
    Damage([&](TDataCursor& c) {
      const uint32_t records = c.GetPhysicalRecordCount();
      const uint32_t blocks = c.Table().GetBlobBlockCount();
      const int changes = 1 + static_cast<int>(random() % 6);
      for (int i = 0; i < changes; ++i) {
        if (random() % 2 == 0) {
          const uint32_t n = 1 + random() % records;
          ChangeRecord(c, n, [&](uint8_t* r) {
            const uint32_t at = random() % c.GetRecordSize();
            r[at] = static_cast<uint8_t>(random());
          });
        } else {
          TPinnedBlock block = c.GetBlobBlock(1 + random() % blocks);
          const int32_t value = static_cast<int32_t>(random() % (blocks + 3)) - 1;
          switch (random() % 5) {
            case 0: block->SetNextBlock(value); break;
            case 1: block->SetPriorBlock(value); break;
            case 2: block->SetUsedBytes(static_cast<uint16_t>(random() % 47)); break;
            case 3: block->SetOwnerStamp(value); break;
            default:
              // The BLOB size is either small, -10 to 289, or any 32-bit value read as int32.
              block->SetBlobSize(random() % 2 == 0 ? static_cast<int32_t>(random() % 300) - 10
                                                   : static_cast<int32_t>(random()));
              break;
          }
        }
      }
    });
    std::vector<std::string> lines;
    // Repair's result is ignored; afterwards the table must verify clean and every record must
    // read without an exception.
    Run(false, lines, seed % 3 == 0);
    EXPECT_TRUE(Run(true, lines)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    EXPECT_NO_THROW(ReadRows());
  }
}

}  // namespace
}  // namespace vorlek::cursor_test
