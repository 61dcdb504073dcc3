// The cursor filter behaviours run on a local session and on a remote session
// of an in-process server on 127.0.0.1 (plain, and enciphered with
// compression): conditions naming columns under every index order, filters
// over key ranges, edits under an active filter and the filter list's rules.
// Each case writes what it saw (ids in order both ways, record counts, error
// codes) and the local and the remote transcripts must be equal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/engine_error.h"
#include "engine/remote/tests/local_remote_fixture.h"
#include "testing/slow_tests.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;

// Field numbers of every filter table; the names used in the condition texts (Id, Qty, Name, Born,
// Notes) are tied to these numbers by the table definitions.
constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kName = 3;
constexpr uint16_t kBorn = 4;
constexpr uint16_t kNotes = 5;

// A row to append; RecordOf writes each empty optional as NULL.
struct TRow {
  int32_t id = 0;
  std::optional<int32_t> qty;
  std::optional<std::string> name;
  std::optional<int32_t> born;  // day number
  std::optional<std::string> notes;
};

// Encodes a date as a day number; a date that fails to encode fails the test and gives 0.
int32_t Day(int32_t year, int32_t month, int32_t day) {
  int32_t number = 0;
  EXPECT_TRUE(TryEncodeDayNumber(year, month, day, number));
  return number;
}

// Eight rows chosen for the conditions: a NULL in each of Qty, Name, Born and Notes, names that
// differ only in case, a name holding a literal asterisk for the wildcard and ESCAPE cases, two
// rows sharing a Born value, and "fox" three times in row 5's notes for the TEXTOCCURS case.
std::vector<TRow> SampleRows() {
  return {
      {1, 5, "Apple", Day(2020, 1, 5), "the quick brown fox"},
      {2, std::nullopt, "apple", std::nullopt, "database systems and data"},
      {3, 7, "A*B", Day(2021, 3, 1), "The Data base"},
      {4, 2, "banana", Day(2019, 12, 31), std::nullopt},
      {5, 5, "Banana", std::nullopt, "fox fox fox jumps"},
      {6, 10, std::nullopt, Day(2020, 6, 15), "the and of"},
      {7, -3, "cherry", Day(2022, 2, 28), "Databases rule"},
      {8, 3, "APPLE pie", Day(2020, 1, 5), "quick database"},
  };
}

// The index sets the tables are made with; the full-text index holds Notes
// except in the first, where TEXTSEARCH is evaluated record by record.
struct TIndexSet {
  const char* table;
  std::vector<TIndexDesc> indexes;
  bool text_index;
};

// Later tests take IndexSets()[1] as the "ascending" table, so the order of this list matters.
// Only "no_index" has neither secondary indexes nor the full-text index.
std::vector<TIndexSet> IndexSets() {
  return {
      {"no_index", {}, false},
      {"ascending", {MakeIndex("ByQty", {kQty}), MakeIndex("ByName", {kName}), MakeIndex("ByBorn", {kBorn})}, true},
      {"descending",
       {MakeIndex("ByQty", {kQty}, false, {1}), MakeIndex("ByName", {kName}, false, {1}),
        MakeIndex("ByBorn", {kBorn}, false, {1})},
       true},
      {"nocase", {MakeIndex("ByName", {kName}, false, {}, true), MakeIndex("ByQty", {kQty})}, true},
      {"compound", {MakeIndex("ByQtyName", {kQty, kName}), MakeIndex("ByNameQty", {kName, kQty})}, true},
  };
}

// Conditions naming columns: comparisons with NULL, IN and BETWEEN, numbers
// against fractions, wildcards, functions, dates, a bare column, full-text
// searches, and texts that do not parse or verify.
const char* const kConditions[] = {
    "Qty = 5",
    "Qty <> 5",
    "Qty > 3",
    "Qty <= 5",
    "5 > Qty",
    "Qty = NULL",
    "Qty <> NULL",
    "Qty >= NULL",
    "Qty IN (5, 7)",
    "Qty NOT IN (5, NULL)",
    "Qty BETWEEN 2 AND 5",
    "Qty NOT BETWEEN 2 AND 5",
    "Qty BETWEEN NULL AND NULL",
    "Qty > 2.5",
    "Qty = 5.5",
    "NOT (Qty = 5)",
    "Qty = 5 OR Name = 'cherry'",
    "Qty > 3 AND Name = 'A*'",
    "Name = 'apple'",
    "Name <> 'A*'",
    "Name = 'A*B'",
    "Name < 'B'",
    "Name >= 'b'",
    "Name > ''",
    "Name IN ('apple', 'cherry')",
    "Name BETWEEN 'B' AND 'b'",
    "UPPER(Name) = 'APP*'",
    "LOWER(Name) = 'banana'",
    "Name LIKE 'ban%'",
    "Name LIKE 'A\\*%' ESCAPE '\\'",
    "Born = '2020-01-05'",
    "Born > '2020-01-05'",
    "Born IS NULL",
    "EXTRACT(YEAR FROM Born) = 2020",
    "Qty",
    "TEXTSEARCH('fox' IN Notes)",
    "NOT TEXTSEARCH('fox' IN Notes)",
    "TEXTSEARCH('data*' IN Notes)",
    "TEXTSEARCH('quick fox' IN Notes)",
    "TEXTSEARCH(Name IN Notes)",
    "TEXTOCCURS('fox' IN Notes) = 3",
    "TEXTSEARCH('fox' IN Notes) AND Qty = 5",
    "Qty = 1 Name",
    "Nope = 1",
    "Qty + 1",
};

// One session's run: the tables it makes and the views it writes.
class TFilterRun : public remote_test::TTranscript {
 public:
  using TTranscript::TTranscript;

  // Creates the table without a primary index, so the empty order is the table's own order, then
  // appends SampleRows in order. The inner block destroys the exclusive creator before the shared
  // cursor opens.
  std::unique_ptr<TDataCursor> CreateTable(const TIndexSet& set) {
    TTableDefinition definition;
    definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                         MakeField(kName, "Name", kFieldTypeString, 0, 20), MakeField(kBorn, "Born", kFieldTypeDate),
                         MakeField(kNotes, "Notes", kFieldTypeString, 0, 80)};
    definition.secondary_indexes = set.indexes;
    if (set.text_index) {
      definition.text_index.key_field_count = 1;
      definition.text_index.key_field_numbers[0] = kNotes;
    }
    definition.index_page_size = 1024;
    {
      TDataCursor creator(Database());
      creator.SetTableName(set.table);
      creator.SetExclusive(true);
      creator.CreateTable(definition, true);
    }
    auto cursor = std::make_unique<TDataCursor>(Database());
    cursor->SetTableName(set.table);
    cursor->OpenCursor();
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    return cursor;
  }

  // Builds a record image: zeroed, InitRecord, then every field written. Integers pass through a
  // 4-byte buffer filled by WriteInt32Value; a missing value passes a null pointer to PutField,
  // which is how NULL is written here. Texts go in as C strings without being cut, and the sample
  // texts fit the 20- and 80-character fields.
  static std::vector<uint8_t> RecordOf(TDataCursor& cursor, const TRow& row) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.InitRecord(record.data());
    uint8_t bytes[4];
    auto put_int = [&](uint16_t field, std::optional<int32_t> value) {
      if (!value) return cursor.PutField(field, record.data(), false, false, nullptr);
      WriteInt32Value(bytes, *value);
      cursor.PutField(field, record.data(), false, false, bytes);
    };
    auto put_text = [&](uint16_t field, const std::optional<std::string>& value) {
      cursor.PutField(field, record.data(), false, false, value ? value->c_str() : nullptr);
    };
    put_int(kId, row.id);
    put_int(kQty, row.qty);
    put_text(kName, row.name);
    put_int(kBorn, row.born);
    put_text(kNotes, row.notes);
    return record;
  }

  // Reads Id through a 4-byte buffer; the null flag is ignored because every row here has an id.
  static int32_t IdOf(const TDataCursor& cursor, const uint8_t* record) {
    bool is_null = false;
    uint8_t bytes[4];
    cursor.GetField(kId, record, is_null, bytes);
    return ReadInt32Value(bytes);
  }

  // The record count and the ids the view shows, forward and backward.
  void WriteView(TDataCursor& cursor) {
    Write("count " + std::to_string(cursor.GetRecordCount()));
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::string forward = "forward";
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK) forward += " " + std::to_string(IdOf(cursor, record.data()));
    Write(forward);
    std::string backward = "backward";
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == kReadOK)
      backward += " " + std::to_string(IdOf(cursor, record.data()));
    Write(backward);
  }

};

// A filter over a key range of an index of the "ascending" and "compound"
// tables; low and high are (Qty, Name) records' values, null for an open
// end.
struct TRangeCase {
  const char* table;
  const char* index;
  // Only the Qty of each end is set, and field_count 1 compares Qty alone, even on ByQtyName. In
  // the descending table the low end is 7 and the high end 2, the order in which that index lists
  // them.
  std::optional<int32_t> low_qty;
  std::optional<int32_t> high_qty;
  uint16_t field_count;
  const char* condition;
};

// No row has Qty 6, so the 6-to-6 range is empty before any filter is added.
const TRangeCase kRangeCases[] = {
    {"ascending", "ByQty", 2, 7, 1, "Name <> 'apple'"},
    {"ascending", "ByQty", 3, 5, 1, "TEXTSEARCH('fox' IN Notes)"},
    {"ascending", "ByQty", std::nullopt, 5, 1, "Born IS NOT NULL"},
    {"ascending", "ByQty", 5, std::nullopt, 1, "Name = 'A*'"},
    {"ascending", "ByQty", 6, 6, 1, "Qty > 0"},
    {"descending", "ByQty", 7, 2, 1, "Qty <> 5"},
    {"compound", "ByQtyName", 2, 5, 1, "Born > '2019-12-31'"},
    {"compound", "ByQtyName", 5, 5, 1, "Name >= 'B'"},
};

// The filter work runs on a local and a remote session; the transcripts
// must be equal.
class RemoteCursorFilters : public remote_test::LocalRemoteTest {
 protected:
  void Compare(const std::function<void(TFilterRun&)>& work) {
    // Wraps the base Compare so that each session's work gets a TFilterRun on that session's
    // database, whose lines are copied back for the comparison.
    LocalRemoteTest::Compare([&](remote_test::TTranscript& transcript) {
      TFilterRun run(transcript.Database());
      work(run);
      transcript.Lines() = run.Lines();
    });
  }
};

// Every condition under every index order of every index set.
TEST_P(RemoteCursorFilters, ConditionsSelectTheSameRowsInEveryIndexOrder) {
  int cases = 0;
  Compare([&](TFilterRun& run) {
    // The work runs once per session, so the count is reset at its start and the printed number is
    // one session's cases.
    cases = 0;
    for (const TIndexSet& set : IndexSets()) {
      std::unique_ptr<TDataCursor> cursor;
      run.Step([&] { cursor = run.CreateTable(set); });
      if (!cursor) continue;
      // The empty order, then each secondary index of the set.
      std::vector<std::string> orders = {""};
      for (const TIndexDesc& index : set.indexes) orders.push_back(index.name);
      for (const std::string& order : orders) {
        for (const char* condition : kConditions) {
          ++cases;
          run.Write(std::string("case ") + set.table + " order '" + order + "': " + condition);
          run.Step([&] {
            cursor->SetIndexName(order);
            // Each case adds, activates and drops one filter; FilterCount is written after the
            // drop so a filter left behind would show in later cases.
            TFilter* filter = cursor->AddFilter({.text = condition});
            cursor->ActivateFilter(filter);
            run.WriteView(*cursor);
            cursor->DropFilter(filter);
            run.Write("filters " + std::to_string(cursor->FilterCount()));
          });
        }
        // Two active filters at once, one of them case-insensitive.
        run.Write(std::string("case ") + set.table + " order '" + order + "': two filters");
        run.Step([&] {
          // The views show both filters active, then the first alone once the second is
          // deactivated, then neither after DropFilter(nullptr), the call the error test uses to
          // drop all filters.
          TFilter* first = cursor->AddFilter({.text = "Qty >= 3"});
          TFilter* second = cursor->AddFilter({.text = "Name = 'a*'", .case_insensitive = true});
          cursor->ActivateFilter(first);
          cursor->ActivateFilter(second);
          run.WriteView(*cursor);
          cursor->DeactivateFilter(second);
          run.WriteView(*cursor);
          cursor->DropFilter(nullptr);
          run.WriteView(*cursor);
        });
      }
    }
  });
  std::printf("%d condition cases per session\n", cases);
}

// Filters over key ranges, then the range reset under the filter.
TEST_P(RemoteCursorFilters, FiltersOverKeyRangesSelectTheSameRows) {
  Compare([&](TFilterRun& run) {
    // All five tables are made first; the returned cursors are discarded at once, and each case
    // opens its own cursor on the named table.
    for (const TIndexSet& set : IndexSets()) run.Step([&] { run.CreateTable(set); });
    for (const TRangeCase& c : kRangeCases) {
      run.Write(std::string("case ") + c.table + " " + c.index + ": " + c.condition);
      run.Step([&] {
        TDataCursor cursor(run.Database());
        cursor.SetTableName(c.table);
        cursor.OpenCursor();
        cursor.SetIndexName(c.index);
        const std::vector<uint8_t> low = TFilterRun::RecordOf(cursor, TRow{0, c.low_qty, std::nullopt, std::nullopt, std::nullopt});
        const std::vector<uint8_t> high = TFilterRun::RecordOf(cursor, TRow{0, c.high_qty, std::nullopt, std::nullopt, std::nullopt});
        // A missing end passes a null record, which leaves that side of the range open.
        cursor.SetRange(c.low_qty ? low.data() : nullptr, c.field_count, 0, c.high_qty ? high.data() : nullptr,
                        c.field_count, 0);
        // Four views per case: the range alone, range and filter, the filter alone after
        // ResetRange, and neither.
        run.WriteView(cursor);
        TFilter* filter = cursor.AddFilter({.text = c.condition});
        cursor.ActivateFilter(filter);
        run.WriteView(cursor);
        cursor.ResetRange();
        run.WriteView(cursor);
        cursor.DeactivateFilter(filter);
        run.WriteView(cursor);
      });
    }
  });
}

// Appends, changes and deletes under an active filter keep the view
// current, in the primary and in a secondary order.
TEST_P(RemoteCursorFilters, EditsUnderAnActiveFilterKeepTheSameView) {
  Compare([&](TFilterRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    // IndexSets()[1] is the "ascending" table.
    run.Step([&] { cursor = run.CreateTable(IndexSets()[1]); });
    if (!cursor) return;
    for (const char* order : {"", "ByName"}) {
      run.Write(std::string("case edits in order '") + order + "'");
      run.Step([&] {
        cursor->SetIndexName(order);
        TFilter* filter = cursor->AddFilter({.text = "Qty >= 5 OR TEXTSEARCH('fox' IN Notes)"});
        cursor->ActivateFilter(filter);
        run.WriteView(*cursor);
        // The two passes append ids 11, 12 and 21, 22 so their rows can be told apart in the
        // views. The first appended row passes the filter on Qty 8; the second, with Qty 1 and no
        // "fox" in its notes, fails both parts.
        const int32_t base = order[0] == 0 ? 10 : 20;
        for (const TRow& row : {TRow{base + 1, 8, "fig", std::nullopt, std::nullopt},
                                TRow{base + 2, 1, "kiwi", std::nullopt, "no animal"}}) {
          std::vector<uint8_t> record = TFilterRun::RecordOf(*cursor, row);
          cursor->AppendRecord(record.data());
          run.WriteView(*cursor);
        }
        // The first visible record changed so that it no longer passes.
        std::vector<uint8_t> current(cursor->GetRecordSize(), 0);
        cursor->SetToBegin();
        run.Write("next " + std::to_string(cursor->GetNextRecord(current.data())));
        run.Write("locked " + std::to_string(cursor->GetCurrentRecord(current.data(), true)));
        const int32_t qty = 0;
        const int32_t changed_id = TFilterRun::IdOf(*cursor, current.data());
        // Qty 0 and notes without "fox" make the record fail both parts of the filter, so
        // ModifyRecord takes it out of the view.
        cursor->PutField(kQty, current.data(), false, false, &qty);
        cursor->PutField(kNotes, current.data(), false, false, "nothing here");
        cursor->ModifyRecord(current.data());
        run.WriteView(*cursor);
        // The first visible record deleted.
        cursor->SetToBegin();
        run.Write("next " + std::to_string(cursor->GetNextRecord(current.data())));
        run.Write("deleting " + std::to_string(TFilterRun::IdOf(*cursor, current.data())));
        cursor->DeleteRecord(nullptr);
        run.WriteView(*cursor);
        // With the filter dropped, the view shows every row, the changed one included.
        cursor->DropFilter(nullptr);
        run.WriteView(*cursor);
        // The changed record left the view, and the cursor with it; its
        // edit lock ended with the change, so it can be locked again.
        const std::vector<uint8_t> wanted = TFilterRun::RecordOf(*cursor, TRow{changed_id, {}, {}, {}, {}});
        const bool found = cursor->Locate({kId}, wanted.data(), false, 0, current.data());
        run.Write("found " + std::to_string(changed_id) + (found ? " yes" : " no"));
        run.Write("locked again " + std::to_string(cursor->GetCurrentRecord(current.data(), true)));
        // Ends the lock taken just above so that the next pass starts with nothing locked.
        cursor->CancelRecord();
      });
    }
  });
}

// Bad texts, the filter limit, and handles of dropped filters give the same
// error codes.
TEST_P(RemoteCursorFilters, TheFilterListsRulesGiveTheSameErrors) {
  Compare([&](TFilterRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] { cursor = run.CreateTable(IndexSets()[1]); });
    if (!cursor) return;
    run.Write("case no source");
    // A filter given no text.
    run.Step([&] { cursor->AddFilter({}); });
    // Texts that do not parse or that name no column; each AddFilter runs in its own Step so its
    // error is recorded.
    for (const char* text : {"Qty = 1 Name", "Qty +", "Nope = 1", "Qty + 1"}) {
      run.Write(std::string("case bad text ") + text);
      run.Step([&] { cursor->AddFilter({.text = text}); });
    }
    // Written after the bad texts, so any failed AddFilter that still left a filter behind would
    // show.
    run.Write("filters " + std::to_string(cursor->FilterCount()));
    std::vector<TFilter*> filters;
    run.Write("case the limit");
    run.Step([&] {
      // kMaxCursorFilters filters fill the list; the one added after them goes past the limit.
      for (size_t i = 0; i < kMaxCursorFilters; ++i) filters.push_back(cursor->AddFilter({.text = "Qty > 1"}));
      run.Write("filters " + std::to_string(cursor->FilterCount()));
      cursor->AddFilter({.text = "Qty > 1"});
    });
    run.Write("case drop all");
    run.Step([&] { cursor->DropFilter(nullptr); });
    run.Write("filters " + std::to_string(cursor->FilterCount()));
    run.WriteView(*cursor);
    // The handles below are used only if the limit loop got at least two before anything failed.
    if (filters.size() < 2) return;
    run.Write("case drop a dropped filter");
    // filters holds handles from the list dropped above, so both calls use handles of dropped
    // filters, and their error codes are compared.
    run.Step([&] { cursor->DropFilter(filters[0]); });
    run.Write("case activate a dropped filter");
    run.Step([&] { cursor->ActivateFilter(filters[1]); });
  });
}

// Random conditions (comparisons, IN, BETWEEN, wildcards, NULL tests and
// full-text searches joined by AND, OR and NOT) over 400 random rows, in a
// random index order, while random appends, changes and deletes go on
// under the active filter. The seed is fixed and printed. The default run
// makes the first 40 conditions of the sequence, VORLEK_SLOW_TESTS=1 all 150.
TEST_P(RemoteCursorFilters, GeneratedConditionsSelectTheSameRowsWhileEditsGoOn) {
  // A fixed seed gives every run, and both sessions, the same rows, conditions, orders and edits.
  constexpr uint32_t kSeed = 20261213;
  const int kConditions = vorlek::testing::SizedForRun(40, 150);
  Compare([&](TFilterRun& run) {
    // The generator is made inside the work, so each session's run starts again from the seed; one
    // made outside would carry the local run's sequence into the remote run, and the transcripts
    // would differ.
    std::mt19937 random(kSeed);
    // pick(n) lies in 0 to n - 1, so pick(40) - 10 gives -10 to 29.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    static const char* const kNames[] = {"a", "A", "ab", "Ab", "b", "B", "ba", "c", "*", "z"};
    static const char* const kWords[] = {"fox", "data", "database", "the", "quick", "jump"};
    // Qty is missing 1 time in 8, Name 1 in 8, Born 1 in 6 and Notes 1 in 5. Names join two kNames
    // entries, e.g. "Ab" and "*" give "Ab*"; notes hold 1 to 4 words, each followed by a space.
    auto random_row = [&](int32_t id) {
      TRow row;
      row.id = id;
      if (pick(8) != 0) row.qty = pick(40) - 10;
      if (pick(8) != 0) row.name = std::string(kNames[pick(10)]) + kNames[pick(10)];
      if (pick(6) != 0) row.born = Day(2020, 1, 1) + pick(30);
      if (pick(5) != 0) {
        std::string notes;
        for (int i = 0, n = pick(4) + 1; i < n; ++i) notes += std::string(kWords[pick(6)]) + " ";
        row.notes = notes;
      }
      return row;
    };
    std::function<std::string(int)> condition = [&](int depth) -> std::string {
      // At depth > 0, kind is 0 to 9: 7 wraps a NOT, and 8 and 9 join two subconditions with AND
      // or OR. At depth 0 it is 0 to 6, leaves only, so condition(2) nests at most two levels.
      const int kind = depth > 0 ? pick(10) : pick(7);
      if (kind == 7) return "NOT (" + condition(depth - 1) + ")";
      if (kind >= 8) return "(" + condition(depth - 1) + (kind == 8 ? " AND " : " OR ") + condition(depth - 1) + ")";
      static const char* const kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
      switch (kind) {
        case 0:
          return std::string("Qty") + kOps[pick(6)] + std::to_string(pick(40) - 10);
        case 1:
          // A third of the Name comparisons end the text with '*'.
          return std::string("Name") + kOps[pick(6)] + "'" + kNames[pick(10)] + (pick(3) == 0 ? "*" : "") + "'";
        case 2:
          // The low end is -10 to 9 and the high end 0 to 29, so low can be above high.
          return "Qty BETWEEN " + std::to_string(pick(20) - 10) + " AND " + std::to_string(pick(30));
        case 3:
          return "Qty IN (" + std::to_string(pick(40) - 10) + ", " + std::to_string(pick(40) - 10) + ")";
        case 4:
          // Dates from the 10th to the 29th of the month.
          return std::string("Born") + kOps[pick(6)] + "'2020-01-" + std::to_string(10 + pick(20)) + "'";
        case 5:
          return std::string(pick(2) == 0 ? "Name" : "Born") + (pick(2) == 0 ? " IS NULL" : " IS NOT NULL");
        default:
          // Kind 6: a full-text search for one word, followed by '*' a third of the time.
          return std::string("TEXTSEARCH('") + kWords[pick(6)] + (pick(3) == 0 ? "*" : "") + "' IN Notes)";
      }
    };
    // The "ascending" set under a new table name, plus a case-insensitive index on Name.
    TIndexSet set = IndexSets()[1];
    set.table = "generated";
    set.indexes.push_back(MakeIndex("ByNameNoCase", {kName}, false, {}, true));
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] {
      {
        TDataCursor creator(run.Database());
        creator.SetTableName(set.table);
        creator.SetExclusive(true);
        TTableDefinition definition;
        definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                             MakeField(kName, "Name", kFieldTypeString, 0, 20),
                             MakeField(kBorn, "Born", kFieldTypeDate), MakeField(kNotes, "Notes", kFieldTypeString, 0, 80)};
        definition.secondary_indexes = set.indexes;
        definition.text_index.key_field_count = 1;
        definition.text_index.key_field_numbers[0] = kNotes;
        definition.index_page_size = 1024;
        creator.CreateTable(definition, true);
      }
      cursor = std::make_unique<TDataCursor>(run.Database());
      cursor->SetTableName(set.table);
      cursor->OpenCursor();
    });
    if (!cursor) return;
    int32_t next_id = 1;
    run.Step([&] {
      // Rows 1 to 400; next_id is 401 afterwards, the id the first random append takes.
      for (; next_id <= 400; ++next_id) {
        std::vector<uint8_t> record = TFilterRun::RecordOf(*cursor, random_row(next_id));
        cursor->AppendRecord(record.data());
      }
    });
    static const char* const kOrders[] = {"", "ByQty", "ByName", "ByBorn", "ByNameNoCase"};
    for (int i = 0; i < kConditions; ++i) {
      const std::string text = condition(2);
      // The order is picked after the condition text, so the sequence of picks is the same in
      // every session.
      const char* order = kOrders[pick(5)];
      run.Write("case " + std::to_string(i) + " order '" + order + "': " + text);
      run.Step([&] {
        cursor->SetIndexName(order);
        TFilter* filter = cursor->AddFilter({.text = text});
        cursor->ActivateFilter(filter);
        run.WriteView(*cursor);
        // An edit under the filter: an append, a change or a delete of the
        // first visible record.
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        // 0 appends a new random row, 1 rewrites the first visible record, and any other value
        // deletes it.
        switch (pick(3)) {
          case 0: {
            std::vector<uint8_t> added = TFilterRun::RecordOf(*cursor, random_row(next_id++));
            cursor->AppendRecord(added.data());
            break;
          }
          case 1:
            cursor->SetToBegin();
            if (cursor->GetNextRecord(record.data()) == kReadOK) {
              // Locks the record just read before the new image replaces it.
              cursor->GetCurrentRecord(record.data(), true);
              // The new values come from a random row that keeps the same id.
              const TRow changed = random_row(TFilterRun::IdOf(*cursor, record.data()));
              std::vector<uint8_t> image = TFilterRun::RecordOf(*cursor, changed);
              // The record header (its RecordID and hash) names the version edited.
              std::memcpy(image.data(), record.data(), kRecordHeaderSize);
              cursor->ModifyRecord(image.data());
            }
            break;
          default:
            cursor->SetToBegin();
            if (cursor->GetNextRecord(record.data()) == kReadOK) cursor->DeleteRecord(nullptr);
            break;
        }
        run.WriteView(*cursor);
        // Each case drops its filter so the next one starts with none.
        cursor->DropFilter(filter);
      });
    }
    // After all the edits, the whole table in its own order, with no filter.
    run.Write("case the whole table");
    run.Step([&] {
      cursor->SetIndexName("");
      run.WriteView(*cursor);
    });
  });
  std::printf("seed %u: %d generated conditions with edits\n", kSeed, kConditions);
}

// Both wire setups again: plain, and enciphered with compression 6.
INSTANTIATE_TEST_SUITE_P(Wire, RemoteCursorFilters,
                         ::testing::Values(remote_test::TWireSetup{},
                                           remote_test::TWireSetup{.encryption = true, .compression = 6}),
                         remote_test::WireSetupName);

}  // namespace
}  // namespace vorlek
