// Record editing checked against a model: a long random mix of appends,
// modifies and deletes on a table with a unique primary key, two secondary
// indexes (one descending and case-insensitive) and a memo, compared after
// every step with a plain in-memory copy of what the table must hold; and a
// large table whose indexes must stay sound. The records edited are reached
// in every order (natural, primary, secondary, by a find), the cursor is
// reopened now and then so that edits meet a cold cache, and after every
// step each free record slot holds no BLOB reference.
//
// The large table has 20 000 records in the default run; with the environment
// variable VORLEK_SLOW_TESTS set to 1 it has 1 000 000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kAmount = 3;
constexpr uint16_t kNotes = 4;
constexpr uint8_t kByName = 1;
constexpr uint8_t kByAmount = 2;
constexpr uint16_t kNameSize = 12;

// Id (unique primary key), Name (descending, case-insensitive), Amount, and
// Notes (memo) when with_notes.
TTableDefinition LedgerTable(bool with_notes) {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, kNameSize),
                       MakeField(kAmount, "Amount", kFieldTypeInteger)};
  if (with_notes) definition.fields.push_back(MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo));
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {kName}, false, {1}, true), MakeIndex("ByAmount", {kAmount})};
  // Small pages and blocks: many splits, merges and chains of several blocks.
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

struct TEntry {
  int32_t record_id = 0;
  int32_t id = 0;
  std::string name;  // empty: NULL
  std::optional<int32_t> amount;
  std::string notes;  // empty: NULL
  bool operator==(const TEntry&) const = default;
};

std::string Describe(const TEntry& entry) {
  return "{" + std::to_string(entry.record_id) + " id " + std::to_string(entry.id) + " '" + entry.name + "' " +
         (entry.amount ? std::to_string(*entry.amount) : "NULL") + " notes " + std::to_string(entry.notes.size()) +
         "}";
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The model: the records the table must hold, by RecordID, and the orders
// its indexes must give them.
class TLedgerModel {
 public:
  std::map<int32_t, TEntry> entries;

  bool HasId(int32_t id) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.second.id == id; });
  }

  // The RecordIDs in the order of index.
  std::vector<int32_t> Order(uint8_t index) const {
    std::vector<const TEntry*> sorted;
    for (const auto& [record_id, entry] : entries) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [&](const TEntry* a, const TEntry* b) {
      switch (index) {
        case kByName: {
          // Descending over the whole field (NULLs therefore last), the
          // upper-cased text; then the RecordID ascending.
          const auto key_a = std::make_tuple(!a->name.empty(), UpperAscii(a->name));
          const auto key_b = std::make_tuple(!b->name.empty(), UpperAscii(b->name));
          if (key_a != key_b) return key_a > key_b;
          return a->record_id < b->record_id;
        }
        case kByAmount: {
          // NULLs first; then the RecordID.
          const auto key_a = std::make_tuple(a->amount.has_value(), a->amount.value_or(0));
          const auto key_b = std::make_tuple(b->amount.has_value(), b->amount.value_or(0));
          if (key_a != key_b) return key_a < key_b;
          return a->record_id < b->record_id;
        }
        default:
          return a->id < b->id;
      }
    });
    std::vector<int32_t> order;
    for (const TEntry* entry : sorted) order.push_back(entry->record_id);
    return order;
  }
};

// Field access on record images of the ledger.
class TLedgerRecords {
 public:
  explicit TLedgerRecords(TDataCursor& cursor, bool with_notes) : cursor_(cursor), with_notes_(with_notes) {}

  // A new record (no RecordID yet) with the entry's values; the memo is
  // written into an open BLOB of the buffer.
  std::vector<uint8_t> NewRecord(const TEntry& entry) {
    std::vector<uint8_t> record(cursor_.GetRecordSize(), 0);
    cursor_.InitRecord(record.data());
    Fill(record, entry, true);
    return record;
  }

  // Puts the entry's values into the record; the memo only when asked.
  void Fill(std::vector<uint8_t>& record, const TEntry& entry, bool notes) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, entry.id);
    cursor_.PutField(kId, record.data(), false, false, bytes);
    cursor_.PutField(kName, record.data(), false, false, entry.name.c_str());
    if (entry.amount) WriteInt32Value(bytes, *entry.amount);
    cursor_.PutField(kAmount, record.data(), false, false, entry.amount ? bytes : nullptr);
    if (!with_notes_ || !notes) return;
    cursor_.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
    cursor_.TruncateBlob(kNotes, record.data(), false, 0);
    cursor_.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(entry.notes.size()), entry.notes.data());
  }

  // The entry a stored record holds; the memo is read when asked.
  TEntry EntryOf(std::vector<uint8_t>& record, bool notes) {
    TEntry entry;
    entry.record_id = GetRecordID(record.data());
    bool is_null = false;
    uint8_t bytes[4];
    cursor_.GetField(kId, record.data(), is_null, bytes);
    entry.id = ReadInt32Value(bytes);
    char name[kNameSize + 1] = {};
    cursor_.GetField(kName, record.data(), is_null, name);
    entry.name = is_null ? std::string() : std::string(name);
    cursor_.GetField(kAmount, record.data(), is_null, bytes);
    if (!is_null) entry.amount = ReadInt32Value(bytes);
    if (with_notes_ && notes) {
      const uint32_t size = cursor_.OpenBlob(kNotes, record.data(), kBlobOpenRead);
      entry.notes.assign(size, '\0');
      cursor_.GetBlob(kNotes, record.data(), false, 0, size, entry.notes.data());
      cursor_.FreeBlob(kNotes, record.data());
    }
    return entry;
  }

 private:
  TDataCursor& cursor_;
  bool with_notes_;
};

// Every index tree sound, one key per record; the free list links exactly
// the slots that hold no record.
void ExpectSoundTable(TDataCursor& cursor) {
  const uint32_t records = static_cast<uint32_t>(cursor.GetTableRecordCount());
  for (uint8_t index = 0; index <= cursor.GetIndexCount(); ++index) {
    cursor.SwitchToIndex(index);
    TIndexTree tree(cursor.Table(), index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    const TIndexTreeCheck check = tree.VerifyIndexTree(cursor.GetPhysicalRecordCount());
    EXPECT_TRUE(check.sound) << "index " << int(index) << ": " << check.fault;
    EXPECT_EQ(check.key_count, records) << "index " << int(index);
  }
  cursor.SwitchToIndex(kPrimaryIndexSlot);
  TDataFile& data = cursor.Table().DataFile();
  const uint32_t slots = cursor.GetPhysicalRecordCount();
  uint32_t free_slots = 0;
  for (int32_t head = data.Header().FreeListHead(); head != 0; ++free_slots) {
    ASSERT_GE(head, 1);
    ASSERT_LE(static_cast<uint32_t>(head), slots);
    ASSERT_LE(free_slots, slots) << "the free list runs in a circle";
    TRecord* slot = data.GetRecord(nullptr, kReadNoAhead, false, static_cast<uint32_t>(head));
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->IsFree()) << "slot " << head << " on the free list holds a record";
    head = slot->NextFree();
    cursor.Table().ReleaseRecordBuffer(slot);
  }
  EXPECT_EQ(free_slots + records, slots);
}

// ---------------------------------------------------------------------------
// The random mix
// ---------------------------------------------------------------------------

class CursorEditingModelTest : public ::testing::Test {
 protected:
  CursorEditingModelTest()
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Model", folder_.Path(), false, false)) {
    directory_.CloseTable(directory_.CreateTable("Ledger", false, Completed(LedgerTable(true))), false, false, false,
                          false);
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName("Ledger");
    cursor_->OpenCursor();
  }
  ~CursorEditingModelTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // How the cursor comes to stand on the record it edits.
  enum class TReach : uint8_t { FindByPrimary, FindByName, FindByAmount, NaturalScan, NameScan, AmountScan };
  static constexpr int kReachCount = 6;

  // Stands on the record of the entry, reached as asked, and reads it for
  // editing; the cursor stays in that order.
  std::vector<uint8_t> ReadForEdit(const TEntry& entry, TReach reach) {
    std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
    const uint8_t order = reach == TReach::NaturalScan                                 ? kNaturalOrder
                          : reach == TReach::FindByName || reach == TReach::NameScan     ? kByName
                          : reach == TReach::FindByAmount || reach == TReach::AmountScan ? kByAmount
                                                                                         : kPrimaryIndexSlot;
    cursor_->SwitchToIndex(order);
    if (reach == TReach::NaturalScan || reach == TReach::NameScan || reach == TReach::AmountScan) {
      TLedgerRecords records(*cursor_, true);
      cursor_->SetToBegin();
      bool found = false;
      while (!found && cursor_->GetNextRecord(record.data()) == kReadOK)
        found = GetRecordID(record.data()) == entry.record_id;
      EXPECT_TRUE(found) << "no record " << Describe(entry);
    } else {
      // The key of the entry in the order's index, RecordID suffix included.
      TLedgerRecords records(*cursor_, false);
      std::vector<uint8_t> wanted = records.NewRecord(entry);
      SetRecordID(wanted.data(), entry.record_id);
      std::vector<uint8_t> key(cursor_->GetBookmarkSize(), 0);
      cursor_->BuildKey(wanted.data(), key.data());
      EXPECT_TRUE(cursor_->SetToBookmark(key.data(), false, false)) << "no record " << Describe(entry);
    }
    EXPECT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
    EXPECT_EQ(GetRecordID(record.data()), entry.record_id);
    EXPECT_EQ(cursor_->GetCurrentRecord(record.data(), true), kReadOK);
    return record;
  }

  // The table against the model: the records in primary-key order, field by
  // field (memos when asked), and the RecordIDs in the order of each
  // secondary index.
  void ExpectModel(const TLedgerModel& model, bool notes) {
    TLedgerRecords records(*cursor_, true);
    ASSERT_EQ(cursor_->GetTableRecordCount(), static_cast<int32_t>(model.entries.size()));
    for (uint8_t index = 0; index <= cursor_->GetIndexCount(); ++index) {
      cursor_->SwitchToIndex(index);
      cursor_->SetToBegin();
      std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
      std::vector<int32_t> order;
      while (cursor_->GetNextRecord(record.data()) == kReadOK) {
        if (index == kPrimaryIndexSlot) {
          TEntry stored = records.EntryOf(record, notes);
          const auto expected = model.entries.find(stored.record_id);
          if (expected == model.entries.end()) {
            ADD_FAILURE() << "a record the model does not have: " << Describe(stored);
            continue;
          }
          if (!notes) stored.notes = expected->second.notes;
          EXPECT_EQ(stored, expected->second) << Describe(stored) << " should be " << Describe(expected->second);
        }
        order.push_back(GetRecordID(record.data()));
      }
      EXPECT_EQ(order, model.Order(index)) << "order of index " << int(index);
    }
    cursor_->SwitchToIndex(kPrimaryIndexSlot);
  }

  testing::TTempFolder folder_{"editing_model"};
  TDataSession& session_;
  TDataDirectory& directory_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(CursorEditingModelTest, ARandomMixOfWritesKeepsRecordsAndIndexesAsTheModelSays) {
  constexpr uint32_t kSeed = 20240611;
  constexpr int kSteps = 1200;
  constexpr int32_t kIdRange = 160;  // ids collide often: key violations are part of the mix
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 random(kSeed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto random_name = [&] {
    static const char kLetters[] = "aAbBcCzZ";
    std::string name(random() % 7, ' ');
    for (char& c : name) c = kLetters[random() % 8];
    return name;
  };
  auto random_notes = [&] {
    // Empty (NULL), within one block, or across several.
    const size_t sizes[] = {0, 10, 46, 47, 200};
    std::string notes(sizes[random() % 5], ' ');
    for (char& c : notes) c = static_cast<char>('a' + random() % 26);
    return notes;
  };
  TLedgerModel model;
  TLedgerRecords records(*cursor_, true);
  int32_t last_record_id = 0;
  int violations = 0;
  int steps_with_free_blocks = 0;

  for (int step = 1; step <= kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    session_.SetLockProtocol(chance(50) ? TLockProtocol::Optimistic : TLockProtocol::Pessimistic);
    const int action = static_cast<int>(random() % 100);
    if (model.entries.empty() || action < 45) {
      TEntry entry;
      entry.id = static_cast<int32_t>(random() % kIdRange) + 1;
      entry.name = random_name();
      if (chance(85)) entry.amount = static_cast<int32_t>(random() % 50) - 10;
      entry.notes = random_notes();
      std::vector<uint8_t> record = records.NewRecord(entry);
      const TErrorCode error = ErrorOf([&] { cursor_->AppendRecord(record.data()); });
      if (model.HasId(entry.id)) {
        ASSERT_EQ(error, VORLEK_KEYVIOL);
        ++violations;
        cursor_->FreeAllBlobs(true);
      } else {
        ASSERT_EQ(error, VORLEK_NONE);
        entry.record_id = ++last_record_id;
        ASSERT_EQ(GetRecordID(record.data()), entry.record_id);
        model.entries[entry.record_id] = entry;
      }
    } else {
      auto picked = model.entries.begin();
      std::advance(picked, random() % model.entries.size());
      TEntry entry = picked->second;
      const auto reach = static_cast<TReach>(random() % kReachCount);
      SCOPED_TRACE("reached by " + std::to_string(static_cast<int>(reach)));
      std::vector<uint8_t> record = ReadForEdit(entry, reach);
      if (action < 75) {
        TEntry changed = entry;
        if (chance(30)) changed.id = static_cast<int32_t>(random() % kIdRange) + 1;
        if (chance(50)) changed.name = random_name();
        if (chance(50)) changed.amount = chance(15) ? std::nullopt : std::optional<int32_t>(random() % 50);
        const bool notes = chance(30);
        if (notes) changed.notes = random_notes();
        records.Fill(record, changed, notes);
        const TErrorCode error = ErrorOf([&] { cursor_->ModifyRecord(record.data()); });
        if (changed.id != entry.id && model.HasId(changed.id)) {
          ASSERT_EQ(error, VORLEK_KEYVIOL);
          ++violations;
          cursor_->CancelRecord();
          cursor_->FreeAllBlobs(true);
        } else {
          ASSERT_EQ(error, VORLEK_NONE);
          picked->second = changed;
        }
      } else {
        ASSERT_EQ(ErrorOf([&] { cursor_->DeleteRecord(record.data()); }), VORLEK_NONE);
        model.entries.erase(picked);
      }
    }
    ASSERT_EQ(cursor_->OpenBlobCount(), 0u);
    ASSERT_NO_FATAL_FAILURE(cursor_test::ExpectFreeSlotsHoldNoBlobReference(*cursor_));
    if (cursor_->GetFreeBlobBlock() != 0) ++steps_with_free_blocks;
    ASSERT_NO_FATAL_FAILURE(ExpectModel(model, step % 100 == 0));
    if (step % 100 == 0) ExpectSoundTable(*cursor_);
    if (step % 50 == 25) {
      // The edits of the next steps meet a cold cache: the BLOB file's free
      // blocks, never read by a load, come from the disk when a value takes
      // them.
      cursor_->CloseCursor();
      cursor_->OpenCursor();
    }
    if (step % 300 == 0) {
      // What is on disk is what the model says.
      cursor_->CloseCursor();
      cursor_->OpenCursor();
      ExpectModel(model, true);
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(violations, 10);
  EXPECT_GT(model.entries.size(), 20u);
  // Deletes and shrinking values left chains on the free list, which later
  // values took.
  EXPECT_GT(steps_with_free_blocks, kSteps / 4);
}

// ---------------------------------------------------------------------------
// A large table
// ---------------------------------------------------------------------------

uint32_t LargeTableRecords() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  return slow != nullptr && std::string(slow) == "1" ? 1'000'000 : 20'000;
}

TEST(CursorEditingLargeTableTest, EveryIndexStaysSoundThroughAppendsModifiesAndDeletes) {
  const uint32_t count = LargeTableRecords();
  cursor_test::TTestDatabase database;
  TTableDefinition definition = LedgerTable(false);
  definition.index_page_size = 4096;
  database.CreateTable("Large", definition);
  auto cursor = database.Open("Large", true);
  TLedgerRecords records(*cursor, false);
  std::mt19937 random(7);

  // Ids 1..count in a random order.
  std::vector<int32_t> ids(count);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), random);
  for (int32_t id : ids) {
    TEntry entry{0, id, "n" + std::to_string(random() % 1000), static_cast<int32_t>(random() % 100000), ""};
    std::vector<uint8_t> record = records.NewRecord(entry);
    cursor->AppendRecord(record.data());
  }
  ASSERT_EQ(cursor->GetTableRecordCount(), static_cast<int32_t>(count));
  ExpectSoundTable(*cursor);

  // The n-th record in key order is the one of id n.
  for (uint32_t n : {1u, count / 3, count / 2, count}) {
    ASSERT_TRUE(cursor->SetToRecordNumber(n));
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
    EXPECT_EQ(records.EntryOf(record, false).id, static_cast<int32_t>(n));
  }

  // A tenth of the records move to new ids and names; another tenth go.
  auto stand_on = [&](int32_t id) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor->PutField(kId, record.data(), false, false, bytes);
    std::vector<uint8_t> key(cursor->GetBookmarkSize(), 0);
    cursor->BuildKey(record.data(), key.data());
    EXPECT_TRUE(cursor->SetToBookmark(key.data(), false, false));
    EXPECT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
    EXPECT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
    return record;
  };
  const uint32_t tenth = count / 10;
  for (uint32_t i = 0; i < tenth; ++i) {
    std::vector<uint8_t> record = stand_on(ids[i]);
    TEntry changed{0, static_cast<int32_t>(count + 1 + i), "m" + std::to_string(i % 777), std::nullopt, ""};
    records.Fill(record, changed, false);
    cursor->ModifyRecord(record.data());
  }
  for (uint32_t i = tenth; i < 2 * tenth; ++i) {
    std::vector<uint8_t> record = stand_on(ids[i]);
    cursor->DeleteRecord(record.data());
  }
  ASSERT_EQ(cursor->GetTableRecordCount(), static_cast<int32_t>(count - tenth));
  ExpectSoundTable(*cursor);
  // The moved records come last in key order, in the order they were moved.
  ASSERT_TRUE(cursor->SetToRecordNumber(count - tenth));
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
  EXPECT_EQ(records.EntryOf(record, false).id, static_cast<int32_t>(count + tenth));
}

}  // namespace
}  // namespace vorlek
