// The planner's levels, counts and reorders; key counts of ranges; the
// full-text index's keys after edits; Find, Locate and SetRange; failed
// activations and chained callback filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/exp_token.h"
#include "engine/lib/field_types.h"
#include "engine/lib/key_encoding.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using cursor_test::ErrorContextOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// Field numbers of SalesTable. SaleRecord, AmountOf, NameOf and the index definitions all refer to
// fields by these numbers.
constexpr uint16_t kAmount = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kCode = 3;
constexpr uint16_t kNotes = 4;

// Four fields, four secondary indexes and a full-text index on Notes. Tests below use index 1 as
// ByAmount and index 4 as ByNameDesc, so the order of secondary_indexes decides those numbers.
TTableDefinition SalesTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kAmount, "Amount", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, 12),
                       MakeField(kCode, "Code", kFieldTypeInteger), MakeField(kNotes, "Notes", kFieldTypeString, 0, 200)};
  definition.secondary_indexes = {MakeIndex("ByAmount", {kAmount}), MakeIndex("ByNameNoCase", {kName}, false, {}, true),
                                  MakeIndex("ByNameCode", {kName, kCode}), MakeIndex("ByNameDesc", {kName}, false, {1})};
  definition.text_index.key_field_count = 1;
  definition.text_index.key_field_numbers[0] = kNotes;
  // Small index pages spread a few hundred records over more than one leaf. The circular-chain
  // test asserts that the first leaf has a successor.
  definition.index_page_size = 1024;
  return definition;
}

// One row for SaleRecord. An empty optional becomes a NULL field, and code is written for every
// row.
struct TSale {
  std::optional<int32_t> amount;
  std::optional<std::string> name;
  int32_t code = 0;
  std::optional<std::string> notes;
};

// InitRecord comes first, then one PutField per field. A nullptr value is how a NULL is stored.
// Integers pass through a 4-byte buffer filled by WriteInt32Value, and strings pass as C strings.
std::vector<uint8_t> SaleRecord(TDataCursor& cursor, const TSale& sale) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  if (sale.amount) {
    WriteInt32Value(bytes, *sale.amount);
    cursor.PutField(kAmount, record.data(), false, false, bytes);
  } else {
    cursor.PutField(kAmount, record.data(), false, false, nullptr);
  }
  cursor.PutField(kName, record.data(), false, false, sale.name ? sale.name->c_str() : nullptr);
  WriteInt32Value(bytes, sale.code);
  cursor.PutField(kCode, record.data(), false, false, bytes);
  cursor.PutField(kNotes, record.data(), false, false, sale.notes ? sale.notes->c_str() : nullptr);
  return record;
}

// A NULL Amount reads as -1. The Locate cases use -1 to mean the record whose Amount is NULL,
// which works only because no test appends an amount of -1.
int32_t AmountOf(const TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(kAmount, record, is_null, bytes);
  return is_null ? -1 : ReadInt32Value(bytes);
}

// A NULL name reads as the text "<null>". The buffer starts zeroed and is wider than the
// 12-character field.
std::string NameOf(const TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  char text[16] = {};
  cursor.GetField(kName, record, is_null, text);
  return is_null ? "<null>" : text;
}

class CursorFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.CreateTable("Sales", SalesTable());
    cursor_ = database_.Open("Sales");
  }
  void Append(const TSale& sale) {
    std::vector<uint8_t> record = SaleRecord(*cursor_, sale);
    cursor_->AppendRecord(record.data());
  }
  // Amount 1..n, names "N<i mod 7>", code i mod 3.
  void AppendNumbered(int n) {
    // Names repeat every seventh amount. With n = 100, N0 belongs to 7, 14, ..., 98 (14 records),
    // and code cycles 1, 2, 0.
    for (int i = 1; i <= n; ++i)
      Append({i, "N" + std::to_string(i % 7), i % 3, "note " + std::to_string(i)});
  }
  // The filter is added but not activated; callers activate, count and drop it themselves.
  TFilter* Filter(const char* text) {
    TDataCursor::TFilterSource source;
    source.text = text;
    return cursor_->AddFilter(source);
  }

  TTestDatabase database_;
  std::unique_ptr<TDataCursor> cursor_;
};

// ---------------------------------------------------------------------------
// The planner
// ---------------------------------------------------------------------------

TEST_F(CursorFindTest, PlannerLevelsCountsAndReorders) {
  // With 100 records, n is 100. The constant condition must therefore count 100, and Amount > 5
  // must count the 95 keys 6..100.
  AppendNumbered(100);
  const int64_t n = cursor_->GetPhysicalRecordCount();
  const int64_t r = cursor_->GetRecordSize();
  {
    // Amount > 5 on the ascending integer index: the keys above 5.
    TFilter* filter = Filter("Amount > 5");
    EXPECT_EQ(filter->OptimizeLevel(), kOptimizerLevelFull);
    EXPECT_EQ(filter->Expression()->optimizer_count, 95);
  }
  {
    // A condition on the second field of a compound index has none.
    TFilter* filter = Filter("Name = 'N1' AND Code = 1");
    const TExpToken* root = filter->Expression();
    // The planner may have moved either conjunct to the left, so the Code = 1 comparison is picked
    // by its field rather than by its side.
    const TExpToken* code = root->left->code == TExpOperator::Equal && root->left->left->field_number == kCode
                                ? root->left
                                : root->right;
    EXPECT_EQ(code->optimizer_level, kOptimizerLevelNone);
  }
  {
    // NOT (Amount = 1): partly, the count of Amount = 1 and its index cost
    // plus a record per key.
    TFilter* filter = Filter("NOT (Amount = 1)");
    const TExpToken* root = filter->Expression();
    // These checks run only while NOT stays a unary node; any other tree shape makes this block
    // assert nothing.
    if (root->token_class == TExpTokenClass::Unary) {
      EXPECT_EQ(filter->OptimizeLevel(), kOptimizerLevelPartial);
      EXPECT_EQ(root->optimizer_count, 1);
      EXPECT_EQ(root->optimizer_cost, root->left->optimizer_cost + r);
    }
  }
  {
    // A constant condition: fully, count N.
    TFilter* filter = Filter("1 = 1");
    EXPECT_EQ(filter->OptimizeLevel(), kOptimizerLevelFull);
    EXPECT_EQ(filter->Expression()->optimizer_count, n);
  }
  {
    // The cheaper prefix condition moves in front of the AND.
    TFilter* filter = Filter("Amount > 1 AND Name LIKE 'N1%'");
    // Reordered reports that the AND's operands were swapped. Name LIKE 'N1%' is a prefix range on
    // a name index, while Amount > 1 matches 99 of the 100 keys.
    EXPECT_TRUE(filter->Reordered());
    const TExpToken* root = filter->Expression();
    EXPECT_EQ(root->left->left->field_number, kName);
    EXPECT_EQ(root->right->left->field_number, kAmount);
  }
  {
    // A NOCASE index serves only the case-insensitive comparison.
    TDataCursor::TFilterSource source;
    source.text = "Name = 'n1*'";
    source.case_insensitive = true;
    TFilter* insensitive = cursor_->AddFilter(source);
    EXPECT_EQ(insensitive->OptimizeLevel(), kOptimizerLevelFull);
    cursor_->ActivateFilter(insensitive);
    EXPECT_EQ(cursor_->GetRecordCount(), 15u);  // N1 for 1, 8, ..., 99 (and none N1x)
  }
  cursor_->DropFilter(nullptr);
}

TEST_F(CursorFindTest, CountKeysInRangeEqualsAWalkOverTheKeys) {
  // A fixed seed gives the same 600 records and 200 trials on every run, so the trial number
  // printed by a failing EXPECT names one repeatable range.
  std::mt19937 random(7);
  for (int i = 0; i < 600; ++i) {
    const auto amount = static_cast<int32_t>(random() % 200);
    // About one record in nine gets a NULL Amount, so ByAmount also holds NULL keys that the
    // ranges must count like any other.
    Append({random() % 9 == 0 ? std::nullopt : std::optional<int32_t>(amount), "x", 0, std::nullopt});
  }
  // Index 1 orders by Amount ascending and index 4 by Name descending. Every name here is "x", so
  // all of index 4's keys share one name.
  for (uint8_t index : {uint8_t{1}, uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(index));
    cursor_->SwitchToIndex(index);
    // Every key of the index, in order.
    std::vector<std::vector<uint8_t>> keys;
    // The tree is read directly, ordered by the cursor's own CompareKeys, to build the brute-force
    // key list the range results are compared with.
    TIndexTree tree(cursor_->Table(), index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor_->CompareKeys(a, b, length);
    });
    const uint32_t key_size = cursor_->CurrentIndex().key_size;
    TIndexPosition position;
    // Sequence 1 is the first key. The do-while reads it before stepping and stops once NextKey no
    // longer moves.
    ASSERT_TRUE(tree.PositionOnSequence(1, position));
    do {
      std::vector<uint8_t> key(key_size);
      ASSERT_TRUE(tree.ReadEntry(position, key.data(), nullptr));
      keys.push_back(key);
    } while (tree.NextKey(position) == TIndexStep::Moved);
    for (int trial = 0; trial < 200; ++trial) {
      TKeyRange range;
      auto pick = [&] { return keys[random() % keys.size()]; };
      // Each end is compared over a random prefix of 1..key_size bytes, so a range can end in the
      // middle of a key's bytes.
      const uint32_t start_length = 1 + random() % key_size;
      const uint32_t end_length = 1 + random() % key_size;
      // The comma operator assigns a picked key and then truncates it to the prefix length. One
      // time in five an end stays empty, which leaves that side open.
      if (random() % 5 != 0) range.start = pick(), range.start.resize(start_length);
      if (random() % 5 != 0) range.end = pick(), range.end.resize(end_length);
      range.start_inclusive = random() % 2 == 0;
      range.end_inclusive = random() % 2 == 0;
      uint32_t walked = 0;
      // The walk applies the rules a range should. A key below the start, or equal to it over the
      // prefix when the start is exclusive, is skipped; the same holds mirrored at the end.
      for (const auto& key : keys) {
        if (!range.start.empty()) {
          const int order = cursor_->CompareKeys(key.data(), range.start.data(), start_length);
          if (order < 0 || (order == 0 && !range.start_inclusive)) continue;
        }
        if (!range.end.empty()) {
          const int order = cursor_->CompareKeys(key.data(), range.end.data(), end_length);
          if (order > 0 || (order == 0 && !range.end_inclusive)) continue;
        }
        ++walked;
      }
      // Both the key count and the bitmap built from the same range must equal the walk, so both
      // range paths are checked against one reference.
      EXPECT_EQ(cursor_->CountKeysInRange(range), walked) << trial;
      TRecordsBitmap bitmap(cursor_->GetPhysicalRecordCount());
      cursor_->RangeToBitmap(range, bitmap);
      EXPECT_EQ(bitmap.CountSet(), walked) << trial;
    }
  }
}

// ---------------------------------------------------------------------------
// Full-text index
// ---------------------------------------------------------------------------

// The keys index 31 holds: (field number, word, RecordID, record number).
using TTextKey = std::tuple<uint16_t, std::string, int32_t, int32_t>;

// Reads every entry of index 31 straight from its tree and decodes each 68-byte key, then switches
// the cursor back to the primary slot.
std::set<TTextKey> IndexedWords(TDataCursor& cursor) {
  std::set<TTextKey> keys;
  cursor.SwitchToIndex(kTextIndexNumber);
  TIndexTree tree(cursor.Table(), kTextIndexNumber, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return cursor.CompareKeys(a, b, length);
  });
  TIndexPosition position;
  std::vector<uint8_t> lowest(68, 0);
  // When positioning reports None, the loop is skipped and an empty set is returned.
  if (tree.PositionOnKey(lowest.data(), 0, true, position) != TKeyPositioning::None) {
    do {
      std::vector<uint8_t> key(68);
      int32_t record = 0;
      EXPECT_TRUE(tree.ReadEntry(position, key.data(), &record));
      // Bytes 1-2 hold the field number big-endian. The word starts at byte 3 and is read up to
      // its first zero byte or 61 bytes, whichever comes first.
      const auto field = static_cast<uint16_t>(key[1] << 8 | key[2]);
      const std::string word(reinterpret_cast<const char*>(key.data() + 3), strnlen(reinterpret_cast<const char*>(key.data() + 3), 61));
      // Bytes 64-67 hold the RecordID big-endian with its top bit flipped; the XOR flips that bit
      // back before the cast to signed.
      const int32_t id = static_cast<int32_t>((uint32_t(key[64]) << 24 | uint32_t(key[65]) << 16 | uint32_t(key[66]) << 8 | key[67]) ^ 0x80000000u);
      keys.insert({field, word, id, record});
    } while (tree.NextKey(position) == TIndexStep::Moved);
  }
  cursor.SwitchToIndex(kPrimaryIndexSlot);
  return keys;
}

// What index 31 should hold for the live records.
std::set<TTextKey> ExpectedWords(TDataCursor& cursor) {
  // Walks the live records in natural order and splits each non-NULL Notes value with
  // TextIndexWords. Each word is paired with the record's RecordID and physical record number.
  std::set<TTextKey> keys;
  cursor.SwitchToIndex(kNaturalOrder);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.GetRecordSize());
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    // 256 bytes leave room for the 200-character Notes field.
    std::vector<char> notes(256, 0);
    cursor.GetField(kNotes, record.data(), is_null, notes.data());
    if (is_null) continue;
    for (const std::string& word : cursor.TextIndexWords("Notes", notes.data(), false))
      keys.insert({kNotes, word, GetRecordID(record.data()), static_cast<int32_t>(cursor.GetPhysicalRecordNumber())});
  }
  cursor.SwitchToIndex(kPrimaryIndexSlot);
  return keys;
}

TEST_F(CursorFindTest, FullTextKeysFollowRandomEdits) {
  // The vocabulary holds two stop words, a 70-letter word longer than the word slot of a key, and
  // alpha in two cases. Folding, truncation and stop-word rules are all exercised.
  const std::vector<std::string> vocabulary = {"alpha", "beta", "gamma", "the", "and", "database", "data",
                                               std::string(70, 'w'), "Alpha", "delta"};
  std::mt19937 random(11);
  auto text = [&]() -> std::optional<std::string> {
    // One text in six is NULL, and such a record must leave no keys.
    if (random() % 6 == 0) return std::nullopt;
    std::string t;
    for (int i = 0, n = 1 + static_cast<int>(random() % 6); i < n; ++i) t += vocabulary[random() % vocabulary.size()] + " ";
    return t;
  };
  for (int i = 0; i < 60; ++i) Append({i, "n", 0, text()});
  for (int step = 0; step < 200; ++step) {
    cursor_->SwitchToIndex(kNaturalOrder);
    cursor_->SetToBegin();
    // From the start, MoveBy lands 1 to 40 records in. After deletes this can fall past the last
    // record, and the GetCurrentRecord checks then turn the step into nothing.
    cursor_->MoveBy(1 + static_cast<int32_t>(random() % 40));
    std::vector<uint8_t> current(cursor_->GetRecordSize());
    // Each step appends a record, rewrites Notes of the current record, or deletes it, with equal
    // odds.
    switch (random() % 3) {
      case 0:
        Append({1000 + step, "n", 0, text()});
        break;
      case 1:
        if (cursor_->GetCurrentRecord(current.data(), false) == kReadOK &&
            cursor_->GetCurrentRecord(current.data(), true) == kReadOK) {
          const std::optional<std::string> notes = text();
          cursor_->PutField(kNotes, current.data(), false, false, notes ? notes->c_str() : nullptr);
          cursor_->ModifyRecord(current.data());
        }
        break;
      default:
        if (cursor_->GetCurrentRecord(current.data(), false) == kReadOK) cursor_->DeleteRecord(nullptr);
        break;
    }
  }
  // Whole sets are compared. A stale word left by a modify or delete, or a word missing after an
  // append, shows up as a difference.
  const std::set<TTextKey> indexed = IndexedWords(*cursor_);
  EXPECT_EQ(indexed, ExpectedWords(*cursor_));
  // A 70-letter word is kept under its first 61 bytes; stop words not at all.
  bool long_word = false;
  for (const auto& key : indexed) {
    EXPECT_NE(std::get<1>(key), "THE");
    // 61 'W's is the upper-cased 70-letter word cut at 61 bytes.
    if (std::get<1>(key) == std::string(61, 'W')) long_word = true;
  }
  EXPECT_TRUE(long_word);
  // The index and the scan agree on searches after the edits.
  for (const char* words : {"alpha", "data*", "alpha beta", "the", "and the", "W*", "delta gamma"}) {
    SCOPED_TRACE(words);
    const std::string condition = std::string("TEXTSEARCH('") + words + "' IN Notes)";
    TFilter* filter = Filter(condition.c_str());
    cursor_->ActivateFilter(filter);
    const uint32_t by_index = cursor_->GetRecordCount();
    cursor_->DropFilter(filter);
    // Amounts appended are 0..59 or 1000 and up, so the extra term matches nothing and the count
    // must equal the one from the index.
    const std::string scanned = condition + " OR Amount = -12345";  // the OR of a scan
    TDataCursor::TFilterSource source;
    source.text = scanned;
    TFilter* scan = cursor_->AddFilter(source);
    cursor_->ActivateFilter(scan);
    EXPECT_EQ(cursor_->GetRecordCount(), by_index);
    cursor_->DropFilter(scan);
  }
}

TEST_F(CursorFindTest, ModifyingOneWordChangesOneKeyAndOccurrencesCount) {
  // fox three times still yields one key, so there are two keys before the edit: DATABASE and FOX.
  Append({1, "a", 0, "database fox fox fox"});
  const size_t before = IndexedWords(*cursor_).size();
  EXPECT_EQ(before, 2u);
  cursor_->SetToBegin();
  std::vector<uint8_t> current(cursor_->GetRecordSize());
  ASSERT_EQ(cursor_->GetNextRecord(current.data()), kReadOK);
  ASSERT_EQ(cursor_->GetCurrentRecord(current.data(), true), kReadOK);
  cursor_->PutField(kNotes, current.data(), false, false, "database fox fox dog");
  cursor_->ModifyRecord(current.data());
  const std::set<TTextKey> after = IndexedWords(*cursor_);
  // After the edit DOG joins, giving three keys. The set orders by word within the one field, so
  // DATABASE comes first.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::get<1>(*after.begin()), "DATABASE");
  // Occurrences are counted regardless of case, so fox counts three. A stop word counts zero, and
  // an empty search string matches nothing.
  EXPECT_EQ(cursor_->EvaluateTextOccurs(kNotes, "Notes", "fox fox FOX", "fox"), 3);
  EXPECT_EQ(cursor_->EvaluateTextOccurs(kNotes, "Notes", "the fox", "the"), 0);
  EXPECT_FALSE(cursor_->EvaluateTextSearch(kNotes, "Notes", "the fox", "the"));
  EXPECT_FALSE(cursor_->EvaluateTextSearch(kNotes, "Notes", "the fox", ""));
  EXPECT_TRUE(cursor_->EvaluateTextSearch(kNotes, "Notes", "a database", "data*"));
  // A NULL Notes adds no key, so the count stays at 3.
  Append({2, "b", 0, std::nullopt});
  EXPECT_EQ(IndexedWords(*cursor_).size(), 3u);
}

// ---------------------------------------------------------------------------
// Find, Locate and SetRange
// ---------------------------------------------------------------------------

TEST_F(CursorFindTest, LocateFindsByIndexOrFilterAndKeepsThePositionWhenNothingIsFound) {
  Append({5, "apple", 1, std::nullopt});
  Append({std::nullopt, "Banana", 2, std::nullopt});
  Append({7, "cherry", 1, std::nullopt});
  Append({9, std::nullopt, 3, std::nullopt});
  std::vector<uint8_t> record(cursor_->GetRecordSize());
  // ByAmount, three records in. standing is the Amount there, and every miss must leave the cursor
  // on that record.
  cursor_->SwitchToIndex(1);  // ByAmount
  cursor_->SetToBegin();
  cursor_->MoveBy(3);
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
  const int32_t standing = AmountOf(*cursor_, record.data());
  // An empty found_amount means Locate must fail. A value of -1 means the record found has a NULL
  // Amount, as AmountOf reports it.
  struct TLocateCase {
    const char* what;
    TSale sought;
    std::vector<uint16_t> fields;
    bool case_insensitive;
    uint16_t partial;
    std::optional<int32_t> found_amount;
  };
  // The records are 5 apple, NULL Banana, 7 cherry and 9 with a NULL name. Partial 2 compares only
  // "ch" of "chXX", so cherry is found. Partial 400 exceeds the 12-character field and still finds
  // apple. Only record 9 has Code 3.
  const std::vector<TLocateCase> cases = {
      {"by an index", {7, "", 0, {}}, {kAmount}, false, 0, 7},
      {"a NULL value", {std::nullopt, "", 0, {}}, {kAmount}, false, 0, -1},
      {"NULL name", {0, std::nullopt, 0, {}}, {kName}, false, 0, 9},
      {"without an index", {0, "", 3, {}}, {kCode}, false, 0, 9},
      {"two fields", {7, "cherry", 0, {}}, {kAmount, kName}, false, 0, 7},
      {"case-insensitive", {0, "BANANA", 0, {}}, {kName}, true, 0, -1},
      {"case-sensitive miss", {0, "BANANA", 0, {}}, {kName}, false, 0, std::nullopt},
      {"partial", {0, "chXX", 0, {}}, {kName}, false, 2, 7},
      {"partial longer than the field", {0, "apple", 0, {}}, {kName}, false, 400, 5},
      {"nothing", {42, "", 0, {}}, {kAmount}, false, 0, std::nullopt},
  };
  for (const TLocateCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> sought = SaleRecord(*cursor_, c.sought);
    std::vector<uint8_t> result(cursor_->GetRecordSize());
    const bool found = cursor_->Locate(c.fields, sought.data(), c.case_insensitive, c.partial, result.data());
    EXPECT_EQ(found, c.found_amount.has_value());
    // The cursor itself is checked, not just the result buffer: a hit moves it to the record, and
    // a miss leaves it in place.
    ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
    if (found) {
      EXPECT_EQ(AmountOf(*cursor_, result.data()), *c.found_amount);
      EXPECT_EQ(AmountOf(*cursor_, record.data()), *c.found_amount);
    } else {
      EXPECT_EQ(AmountOf(*cursor_, record.data()), standing);
    }
    // A Locate served by a filter must not leave that filter on the cursor.
    EXPECT_EQ(cursor_->FilterCount(), 0u);
    // Back to where the table of cases expects the cursor.
    cursor_->SetToBegin();
    cursor_->MoveBy(3);
  }
  std::vector<uint8_t> sought = SaleRecord(*cursor_, {});
  // Field 77 is not in the table. 129 field numbers exceed the limit and fail before any search.
  EXPECT_EQ(ErrorContextOf([&] { cursor_->Locate({77}, sought.data(), false, 0); }).code, VORLEK_OUTOFRANGE);
  EXPECT_EQ(ErrorContextOf([&] { cursor_->Locate(std::vector<uint16_t>(129, kAmount), sought.data(), false, 0); }).code,
            VORLEK_INTERNALLIMIT);
}

TEST_F(CursorFindTest, FindAndRanges) {
  // Amount is the length of the name: ant, bee, cat, cow and dog get 3 and beetle gets 6. The last
  // record has a NULL amount and a NULL name.
  for (const char* name : {"ant", "bee", "beetle", "cat", "cow", "dog"}) Append({static_cast<int32_t>(std::strlen(name)), name, 0, std::nullopt});
  Append({std::nullopt, std::nullopt, 0, std::nullopt});
  std::vector<uint8_t> record(cursor_->GetRecordSize());
  std::vector<uint8_t> result(cursor_->GetRecordSize());
  // In this index the order is dog, cow, cat, beetle, bee, ant, then the NULL record.
  cursor_->SwitchToIndex(4);  // ByNameDesc
  // A partial find with one character finds the first key starting with it.
  std::vector<uint8_t> sought = SaleRecord(*cursor_, {0, "c", 0, {}});
  // With one field and partial length 1, only "c" is compared, and in descending order cow is the
  // first key that starts with it.
  EXPECT_TRUE(cursor_->Find(sought.data(), 1, 1, true, result.data()));
  EXPECT_EQ(NameOf(*cursor_, result.data()), "cow");
  // An exact find of a missing key keeps the position.
  sought = SaleRecord(*cursor_, {0, "cobra", 0, {}});
  EXPECT_FALSE(cursor_->Find(sought.data(), 1, 0, false));
  ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
  EXPECT_EQ(NameOf(*cursor_, record.data()), "cow");
  // A descending range from "d" down to "b": dog, cow, cat, beetle, bee.
  std::vector<uint8_t> start = SaleRecord(*cursor_, {0, "dog", 0, {}});
  std::vector<uint8_t> end = SaleRecord(*cursor_, {0, "b", 0, {}});
  // The end "b" is compared over one character, so bee and beetle fall inside the range while ant,
  // which sorts after "b" here, does not.
  cursor_->SetRange(start.data(), 1, 0, end.data(), 1, 1);
  std::vector<std::string> names;
  while (cursor_->GetNextRecord(record.data()) == kReadOK) names.push_back(NameOf(*cursor_, record.data()));
  EXPECT_EQ(names, (std::vector<std::string>{"dog", "cow", "cat", "beetle", "bee"}));
  EXPECT_EQ(cursor_->GetRecordCount(), 5u);
  // A filter inside the range: both restrict.
  TFilter* filter = Filter("Amount = 3");
  cursor_->ActivateFilter(filter);
  names.clear();
  // The walk restarts at the range's first key, dog.
  cursor_->SetToBegin();
  while (cursor_->GetNextRecord(record.data()) == kReadOK) names.push_back(NameOf(*cursor_, record.data()));
  EXPECT_EQ(names, (std::vector<std::string>{"dog", "cow", "cat", "bee"}));
  EXPECT_EQ(cursor_->GetRecordCount(), 4u);
  cursor_->DropFilter(filter);
  // A range without an end reaches the last key (NULL sorts last here).
  cursor_->SetRange(start.data(), 1, 0, nullptr, 0, 0);
  names.clear();
  while (cursor_->GetNextRecord(record.data()) == kReadOK) names.push_back(NameOf(*cursor_, record.data()));
  EXPECT_EQ(names.size(), 7u);
  cursor_->ResetRange();
  EXPECT_EQ(cursor_->GetRecordCount(), 7u);
}

// ---------------------------------------------------------------------------
// Activation failures and chained callbacks
// ---------------------------------------------------------------------------

struct TCallbackLog {
  // Every Amount the callback was handed, in order.
  std::vector<int32_t> seen;
  // When set, the callback throws on the fourth record it sees.
  bool fail = false;
};

// Reads Amount straight from the record bytes at the offset its comment names, logs it, and
// accepts odd amounts. Because the size check comes after the push, three records pass before the
// throw.
bool OddAmounts(void* data, uint16_t, const uint8_t* record, uint32_t) {
  auto* log = static_cast<TCallbackLog*>(data);
  int32_t amount = 0;
  std::memcpy(&amount, record + 25 + 1, sizeof amount);  // first field's value
  log->seen.push_back(amount);
  if (log->fail && log->seen.size() > 3) throw std::runtime_error("callback failed");
  return amount % 2 != 0;
}

TEST_F(CursorFindTest, AFailedActivationLeavesTheViewAsItWasAndChainedCallbacksSeeOnlyAcceptedRecords) {
  AppendNumbered(20);
  TFilter* first = Filter("Amount <= 10");
  TCallbackLog log;
  TDataCursor::TFilterSource source;
  source.callback = OddAmounts;
  source.callback_data = &log;
  // A chained callback sees only the records the other active filters accepted.
  source.chained = true;
  TFilter* chained = cursor_->AddFilter(source);
  // Passing nullptr activates both filters. Amount <= 10 leaves 1..10, and the odd amounts among
  // them are 1, 3, 5, 7 and 9.
  cursor_->ActivateFilter(nullptr);
  EXPECT_EQ(cursor_->GetRecordCount(), 5u);
  // Every logged amount is at most 10, which shows the callback ran only on records Amount <= 10
  // had already accepted.
  for (int32_t amount : log.seen) EXPECT_LE(amount, 10);
  cursor_->DeactivateFilter(chained);
  EXPECT_EQ(cursor_->GetRecordCount(), 10u);
  // Reactivation now throws on the fourth record. The view must stay as it was after the
  // deactivation: the first filter active and 10 records.
  log.fail = true;
  log.seen.clear();
  EXPECT_THROW(cursor_->ActivateFilter(chained), std::runtime_error);
  EXPECT_FALSE(chained->IsActive());
  EXPECT_TRUE(first->IsActive());
  EXPECT_EQ(cursor_->GetRecordCount(), 10u);
}

}  // namespace
}  // namespace vorlek


namespace vorlek {
namespace {

// A client cursor: filters are added, activated, deactivated and dropped on
// the server, through requests 720 to 760.
class CursorRemoteFiltersTest : public ::testing::Test {
 protected:
  // The create reply queued first supplies handle 77. The open reply is a state block followed by
  // one empty trailing item.
  CursorRemoteFiltersTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    session_.SetServerVersion(41200);
    auto link = std::make_unique<cursor_test::TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    TDataDirectory& directory = session_.OpenDatabase("Shop", "", false, false);
    const TTableDefinition definition = cursor_test::Completed(SalesTable());
    link_->replies.push_back({cursor_test::UInt32Bytes(77)});
    cursor_ = std::make_unique<TDataCursor>(directory);
    cursor_->SetTableName("Sales");
    header_ = cursor_test::RemoteHeaderImage(definition);
    std::vector<std::vector<uint8_t>> opened;
    AddState(opened);
    opened.push_back({});
    cursor_test::OpenRemoteCursor(*link_, *cursor_, definition, std::move(opened));
  }
  ~CursorRemoteFiltersTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }
  // Appends the cursor state in reply order: two zeroed position images, a count of 0, the header
  // image, a four-byte zero, and two one-byte flags set to 1.
  void AddState(std::vector<std::vector<uint8_t>>& params) {
    std::vector<uint8_t> position(kCursorPositionImageSize, 0);
    params.insert(params.end(), {position, position, cursor_test::UInt32Bytes(0), header_,
                                 cursor_test::UInt32Bytes(0), {1}, {1}});
  }

  TDataSession& session_;
  cursor_test::TRecordingLink* link_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> header_;
};

TEST_F(CursorRemoteFiltersTest, FilterRequestsCarryTheTreeFlagsAndServerHandles) {
  // The add reply carries server handle 501 and the value 2, which the filter then reports as its
  // OptimizeLevel.
  link_->replies.push_back({cursor_test::UInt32Bytes(501), {2}});
  TDataCursor::TFilterSource source;
  source.text = "5 > Amount";
  TFilter* filter = cursor_->AddFilter(source);
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, kRequestAddExprFilter);
  ASSERT_EQ(link_->requests[0].params.size(), 5u);
  EXPECT_EQ(link_->requests[0].params[0], cursor_test::UInt32Bytes(77));
  // The tree the server gets is the prepared one, column left.
  TExpToken* sent = ReadExpressionFromStream(link_->requests[0].params[1]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->code, TExpOperator::Less);
  EXPECT_EQ(sent->left->column_name, "Amount");
  FreeExpression(sent);
  EXPECT_EQ(link_->requests[0].params[2], std::vector<uint8_t>{1});  // owns the tree
  EXPECT_EQ(link_->requests[0].params[3], std::vector<uint8_t>{0});  // not chained
  EXPECT_EQ(link_->requests[0].params[4], std::vector<uint8_t>{1});  // compute cost
  EXPECT_EQ(filter->RemoteHandle(), 501u);
  EXPECT_EQ(filter->OptimizeLevel(), 2);

  // One call, the request code it must send, and the handle expected as the request's last
  // parameter.
  struct TStep {
    uint16_t code;
    std::function<void()> call;
    uint32_t handle;
  };
  double seconds = 0.25;
  std::vector<uint8_t> time(8);
  WriteDoubleValue(time.data(), seconds);
  // Deactivating with nullptr sends handle 0; activating and dropping both send 501.
  const std::vector<TStep> steps = {
      {kRequestActivateFilter, [&] { cursor_->ActivateFilter(filter); }, 501},
      {kRequestDeactivateFilter, [&] { cursor_->DeactivateFilter(nullptr); }, 0},
      {kRequestDropFilter, [&] { cursor_->DropFilter(filter); }, 501},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.code);
    link_->requests.clear();
    std::vector<std::vector<uint8_t>> reply;
    AddState(reply);
    // Only the activation reply carries the build time, an 8-byte double of 0.25, which
    // FilterBuildTime reports after the loop.
    if (step.code == kRequestActivateFilter) reply.push_back(time);
    link_->replies.push_back(reply);
    step.call();
    ASSERT_EQ(link_->requests.size(), 1u);
    EXPECT_EQ(link_->requests[0].code, step.code);
    EXPECT_EQ(link_->requests[0].params.back(), cursor_test::UInt32Bytes(step.handle));
  }
  EXPECT_EQ(cursor_->FilterBuildTime(), seconds);
  EXPECT_EQ(cursor_->FilterCount(), 0u);
  // A drop on the client alone sends nothing.
  link_->replies.push_back({cursor_test::UInt32Bytes(502)});
  TDataCursor::TFilterSource callback;
  callback.callback = [](void*, uint16_t, const uint8_t*, uint32_t) { return true; };
  callback.chained = true;
  TFilter* remote_callback = cursor_->AddFilter(callback);
  EXPECT_EQ(link_->requests.back().code, kRequestAddCallbackFilter);
  EXPECT_EQ(remote_callback->RemoteHandle(), 502u);
  link_->requests.clear();
  // With the second argument true, the drop stays on the client and no request is recorded.
  cursor_->DropFilter(remote_callback, true);
  EXPECT_TRUE(link_->requests.empty());
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// Memo columns of the full-text index: their words come from the BLOB.
TEST(CursorTextIndexMemoTest, MemoWordsAreIndexedChangedAndSearched) {
  TTestDatabase database;
  TTableDefinition definition;
  constexpr uint16_t kTitle = 1;
  constexpr uint16_t kBody = 2;
  definition.fields = {MakeField(kTitle, "Title", kFieldTypeString, 0, 20),
                       MakeField(kBody, "Body", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.text_index.key_field_count = 2;
  definition.text_index.key_field_numbers[0] = kTitle;
  definition.text_index.key_field_numbers[1] = kBody;
  // With 64-byte BLOB blocks, the 40 fillers make a body several blocks long and filler39 sits
  // near its end. Finding it needs words from beyond the first block.
  definition.blob_block_size = 64;
  database.CreateTable("Docs", definition);
  auto cursor = database.Open("Docs");
  // The BLOB is opened read-write and written before AppendRecord, so the appended record carries
  // the memo.
  auto append = [&](const char* title, const std::string& body) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->InitRecord(record.data());
    cursor->PutField(kTitle, record.data(), false, false, title);
    cursor->OpenBlob(kBody, record.data(), kBlobOpenReadWrite);
    cursor->PutBlob(kBody, record.data(), false, 0, static_cast<uint32_t>(body.size()), body.data());
    cursor->AppendRecord(record.data());
  };
  std::string long_body;
  for (int i = 0; i < 40; ++i) long_body += "filler" + std::to_string(i) + " ";
  append("first", long_body + "zebra");
  append("second", "giraffe and zebra");
  // Adds, activates, reads the count and drops, so each call leaves no filter behind.
  auto count = [&](const char* condition) {
    TDataCursor::TFilterSource source;
    source.text = condition;
    TFilter* filter = cursor->AddFilter(source);
    cursor->ActivateFilter(filter);
    const uint32_t n = cursor->GetRecordCount();
    cursor->DropFilter(filter);
    return n;
  };
  EXPECT_EQ(count("TEXTSEARCH('zebra' IN Body)"), 2u);
  EXPECT_EQ(count("TEXTSEARCH('giraffe' IN Body)"), 1u);
  EXPECT_EQ(count("TEXTSEARCH('filler39' IN Body)"), 1u);
  EXPECT_EQ(count("TEXTSEARCH('second' IN Title)"), 1u);
  // Title words are kept apart from Body words: "second" matches in Title only.
  EXPECT_EQ(count("TEXTSEARCH('second' IN Body)"), 0u);
  // zebra appears exactly once in each of the two bodies.
  EXPECT_EQ(count("TEXTOCCURS('zebra' IN Body) = 1"), 2u);
  // Deleting a record takes its memo's words out of the index.
  cursor->SetToBegin();
  std::vector<uint8_t> record(cursor->GetRecordSize());
  ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
  // Deletes the first record, whose body held the fillers and a zebra.
  cursor->DeleteRecord(nullptr);
  EXPECT_EQ(count("TEXTSEARCH('zebra' IN Body)"), 1u);
  // filler1* would match filler1 and filler10 to filler19; all of them went with the deleted
  // record.
  EXPECT_EQ(count("TEXTSEARCH('filler1*' IN Body)"), 0u);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

TEST_F(CursorFindTest, PrepareFilterTreeComputesFoldedConstantsAgain) {
  AppendNumbered(30);
  // EXTRACT(...) * 0 is 0 whatever the date, so the condition is Amount <= 10, which is ten of the
  // 30 records.
  TFilter* filter = Filter("Amount <= 10 + EXTRACT(YEAR FROM CURRENT_DATE) * 0");
  cursor_->ActivateFilter(filter);
  EXPECT_EQ(cursor_->GetRecordCount(), 10u);
  const TExpToken* before = filter->Expression();
  // The tree is rebuilt with a new root. It is still fully optimizable and still counts 10.
  cursor_->PrepareFilterTree(filter);
  EXPECT_NE(filter->Expression(), before);
  EXPECT_EQ(filter->OptimizeLevel(), kOptimizerLevelFull);
  EXPECT_EQ(cursor_->GetRecordCount(), 10u);
  cursor_->DropFilter(filter);
  // After the drop, the pointer names no filter on the cursor.
  EXPECT_EQ(ErrorContextOf([&] { cursor_->PrepareFilterTree(filter); }).code, VORLEK_NOSUCHFILTER);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// A leaf chain that runs in a circle is a damaged index: the range scans end
// with 8965 instead of walking for ever.
TEST_F(CursorFindTest, ACircularLeafChainEndsRangeScansWithIndexCorrupt) {
  AppendNumbered(300);
  cursor_->SwitchToIndex(1);
  TIndexTree tree(cursor_->Table(), 1, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
    return cursor_->CompareKeys(a, b, length);
  });
  TIndexPosition position;
  // The first key locates the first leaf page of ByAmount.
  ASSERT_TRUE(tree.PositionOnSequence(1, position));
  {
    // The pinned page is released at the end of this block, before the scans below read the chain.
    TPinnedPage leaf = cursor_->Table().GetIndexPage(nullptr, 1, position.page);
    ASSERT_TRUE(leaf && leaf->IsLeaf());
    // 300 records on 1024-byte pages need a second leaf. Pointing the first leaf's next page at
    // itself turns the chain into a loop.
    ASSERT_NE(leaf->NextPage(), 0);
    leaf->SetNextPage(position.page);
  }
  TRecordsBitmap bitmap(cursor_->GetPhysicalRecordCount());
  // An empty TKeyRange is open at both ends, so RangeToBitmap walks the whole chain and must run
  // into the loop.
  EXPECT_EQ(ErrorContextOf([&] { cursor_->RangeToBitmap(TKeyRange{}, bitmap); }).code, VORLEK_INDEXCORRUPT);
  TDataCursor::TFilterSource source;
  source.text = "Amount > 0";
  TFilter* filter = cursor_->AddFilter(source);
  // Amount > 0 walks the same index during activation, and the failure leaves the filter inactive.
  EXPECT_EQ(ErrorContextOf([&] { cursor_->ActivateFilter(filter); }).code, VORLEK_INDEXCORRUPT);
  EXPECT_FALSE(filter->IsActive());
}

}  // namespace
}  // namespace vorlek
