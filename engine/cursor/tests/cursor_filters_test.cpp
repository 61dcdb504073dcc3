// Filters: the index path, the scan path and a model select the same rows;
// the record-change hooks keep an active filter's bitmap current; the
// filter list's rules; the full-text index's upkeep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_verifier.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::ErrorContextOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

// Field numbers of the Items table. ItemsTable declares the fields with these numbers, and
// RecordOf, IdOf and the Cases conditions all name the columns through them.
constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kName = 3;
constexpr uint16_t kBorn = 4;
constexpr uint16_t kNotes = 5;

// One row as the model sees it. An empty optional stands for a NULL field: RecordOf writes it as a
// null PutField, and every model lambda in Cases reads an empty optional as NULL.
struct TRow {
  int32_t id = 0;
  std::optional<int32_t> qty;
  std::optional<std::string> name;
  std::optional<int32_t> born;  // day number
  std::optional<std::string> notes;
};

// Encodes a calendar date as the engine's day number. A date that TryEncodeDayNumber rejects fails
// the running test and yields 0.
int32_t Day(int32_t year, int32_t month, int32_t day) {
  int32_t number = 0;
  EXPECT_TRUE(TryEncodeDayNumber(year, month, day, number));
  return number;
}

// Eight rows chosen for edge cases. Apple, apple and APPLE pie differ only in case; A*B holds a
// literal star; each optional column is NULL somewhere; id 7 has a negative Qty; ids 1 and 8 share
// a Born date. The notes repeat words (fox three times in id 5) and share prefixes (data,
// database, Databases).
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

// The index sets the model cases run under. Index 31 holds Notes except in
// the first, where TEXTSEARCH is evaluated record by record.
struct TIndexSet {
  // Label for the set. It is used as the table name and in the trace, so each set gets its own
  // table in the shared database.
  const char* what;
  std::vector<TIndexDesc> indexes;
  // When true, ItemsTable adds a one-field full-text index over Notes.
  bool text_index;
};

// The first set has no index. The main test records its answers as the scan path's and compares
// every later set against them.
std::vector<TIndexSet> IndexSets() {
  return {
      {"no index", {}, false},
      {"ascending",
       {MakeIndex("ByQty", {kQty}), MakeIndex("ByName", {kName}), MakeIndex("ByBorn", {kBorn})},
       true},
      {"descending",
       {MakeIndex("ByQty", {kQty}, false, {1}), MakeIndex("ByName", {kName}, false, {1}),
        MakeIndex("ByBorn", {kBorn}, false, {1})},
       true},
      {"nocase", {MakeIndex("ByName", {kName}, false, {}, true), MakeIndex("ByQty", {kQty})}, true},
      {"compound", {MakeIndex("ByQtyName", {kQty, kName}), MakeIndex("ByNameQty", {kName, kQty})}, true},
  };
}

// Copies the set's secondary indexes into the table, and adds the Notes text index only when the
// set asks for it. The 1024-byte index pages are what let the 400-row tables below spread their
// keys over many leaves.
TTableDefinition ItemsTable(const TIndexSet& set) {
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
  return definition;
}

// Builds a record buffer from a row. InitRecord runs first, then each field is put in turn. A
// nullopt is written as a PutField with a null value pointer.
std::vector<uint8_t> RecordOf(TDataCursor& cursor, const TRow& row) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  // A missing value ends at the null-pointer PutField. A present one goes through the shared
  // 4-byte buffer, which is reused for every integer field.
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

// Reads Id as a 32-bit integer. The null flag is not checked, since every row written here has an
// id.
int32_t IdOf(const TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(kId, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

// The ids the cursor's view shows, sorted.
std::vector<int32_t> VisibleIds(TDataCursor& cursor) {
  // The walk restarts from the beginning, so calling this moves the cursor.
  std::vector<int32_t> ids;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) ids.push_back(IdOf(cursor, record.data()));
  // Sorting makes the answer independent of the current index's order. Views over different
  // indexes, or over an indexed and a plain table, can then be compared directly.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ----- The model -----

std::string Upper(std::string text) {
  // Each byte goes through unsigned char before toupper. On signed-char platforms a code-page
  // letter above 0x7F would otherwise pass a negative value, which toupper does not accept.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Splits the notes into upper-cased runs of alphanumeric bytes. The appended space flushes the
// last word. For example, "The Data base" gives THE, DATA, BASE. NULL notes give no words.
std::vector<std::string> Words(const std::optional<std::string>& text) {
  std::vector<std::string> words;
  if (!text) return words;
  std::string word;
  for (char c : *text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Counts the words equal to word. When word ends in '*', it counts the words that start with the
// rest instead. For example, DATA* over row 2's "database systems and data" counts DATABASE and
// DATA, so 2, and row 2 is the only sample row that TEXTOCCURS('data*' IN Notes) = 2 selects.
int Occurs(const TRow& row, const std::string& word) {
  int count = 0;
  for (const std::string& w : Words(row.notes))
    if (word.back() == '*' ? w.rfind(word.substr(0, word.size() - 1), 0) == 0 : w == word) ++count;
  return count;
}

// A condition text and the model the engine's answer must equal on SampleRows. The model is left
// empty for LIKE, EXTRACT, a bare Qty and a column as the search text; those cases only need the
// index and scan paths to agree.
struct TCase {
  const char* condition;
  // The model's answer for a row; empty where the case only asks the index
  // and scan paths to agree.
  std::function<bool(const TRow&)> model;
};

// A NULL name compares as the empty string. Row 6 therefore passes Name < 'B' and fails Name > ''.
std::string NameOr(const TRow& row) { return row.name.value_or(""); }

// The models encode the NULL rules the engine is held to. A NULL Qty passes Qty <> 5, NOT (Qty =
// 5) and Qty NOT IN (5, 7), but fails Qty < 5 and Qty NOT IN (5, NULL). Qty = NULL and Qty >= NULL
// select only NULLs, and Qty > NULL selects nothing.
std::vector<TCase> Cases() {
  // Captured by the Born models, so they compare against the same day number that rows 1 and 8
  // were written with.
  const int32_t jan5 = Day(2020, 1, 5);
  // A '*' acts as a prefix wildcard only at the end: 'A*' matches Apple, A*B and APPLE pie, while
  // 'A*B' matches only the literal A*B. Name comparisons are bytewise, so Name BETWEEN 'B' AND 'b'
  // keeps only Banana, also under the nocase index. The text cases expect 'the' and '' to find
  // nothing, and expect 'the fox' to behave as 'fox'.
  return {
      {"Qty = 5", [](const TRow& r) { return r.qty == 5; }},
      {"Qty <> 5", [](const TRow& r) { return !r.qty || *r.qty != 5; }},
      {"Qty > 3", [](const TRow& r) { return r.qty && *r.qty > 3; }},
      {"Qty >= 5", [](const TRow& r) { return r.qty && *r.qty >= 5; }},
      {"Qty < 5", [](const TRow& r) { return r.qty && *r.qty < 5; }},
      {"Qty <= 5", [](const TRow& r) { return r.qty && *r.qty <= 5; }},
      {"5 > Qty", [](const TRow& r) { return r.qty && *r.qty < 5; }},
      {"Qty = NULL", [](const TRow& r) { return !r.qty; }},
      {"Qty <> NULL", [](const TRow& r) { return r.qty.has_value(); }},
      {"Qty > NULL", [](const TRow&) { return false; }},
      {"Qty >= NULL", [](const TRow& r) { return !r.qty; }},
      {"Qty IN (5, 7)", [](const TRow& r) { return r.qty == 5 || r.qty == 7; }},
      {"Qty NOT IN (5, 7)", [](const TRow& r) { return !(r.qty == 5 || r.qty == 7); }},
      {"Qty IN (5, NULL)", [](const TRow& r) { return r.qty == 5 || !r.qty; }},
      {"Qty NOT IN (5, NULL)", [](const TRow& r) { return r.qty && *r.qty != 5; }},
      {"Qty BETWEEN 2 AND 5", [](const TRow& r) { return r.qty && *r.qty >= 2 && *r.qty <= 5; }},
      {"Qty NOT BETWEEN 2 AND 5", [](const TRow& r) { return !(r.qty && *r.qty >= 2 && *r.qty <= 5); }},
      {"Qty BETWEEN NULL AND NULL", [](const TRow& r) { return !r.qty; }},
      {"Qty BETWEEN 2 AND NULL", [](const TRow&) { return false; }},
      {"Qty > 2.5", [](const TRow& r) { return r.qty && *r.qty > 2.5; }},
      {"Qty < -2.5", [](const TRow& r) { return r.qty && *r.qty < -2.5; }},
      {"Qty = 5.0", [](const TRow& r) { return r.qty == 5; }},
      {"Qty = 5.5", [](const TRow&) { return false; }},
      {"Qty <> 5.5", [](const TRow&) { return true; }},
      {"NOT (Qty = 5)", [](const TRow& r) { return r.qty != 5; }},
      {"Qty = 5 AND Qty = 7", [](const TRow&) { return false; }},
      {"Qty = 5 OR Name = 'cherry'", [](const TRow& r) { return r.qty == 5 || r.name == "cherry"; }},
      {"Qty > 3 AND Name = 'A*'", [](const TRow& r) { return r.qty && *r.qty > 3 && NameOr(r).rfind("A", 0) == 0; }},
      {"Name = 'apple'", [](const TRow& r) { return r.name == "apple"; }},
      {"Name <> 'apple'", [](const TRow& r) { return r.name != "apple"; }},
      {"Name = 'A*'", [](const TRow& r) { return r.name && r.name->rfind("A", 0) == 0; }},
      {"Name <> 'A*'", [](const TRow& r) { return !(r.name && r.name->rfind("A", 0) == 0); }},
      {"Name = 'A*B'", [](const TRow& r) { return r.name == "A*B"; }},
      {"Name < 'B'", [](const TRow& r) { return NameOr(r) < "B"; }},
      {"Name >= 'b'", [](const TRow& r) { return NameOr(r) >= "b"; }},
      {"Name > ''", [](const TRow& r) { return NameOr(r) > ""; }},
      {"Name >= ''", [](const TRow&) { return true; }},
      {"Name < ''", [](const TRow&) { return false; }},
      {"Name IN ('apple', 'cherry')", [](const TRow& r) { return r.name == "apple" || r.name == "cherry"; }},
      {"Name BETWEEN 'B' AND 'b'", [](const TRow& r) { return r.name && *r.name >= "B" && *r.name <= "b"; }},
      {"UPPER(Name) = 'APPLE'", [](const TRow& r) { return r.name && Upper(*r.name) == "APPLE"; }},
      {"LOWER(Name) = 'banana'", [](const TRow& r) { return r.name && Upper(*r.name) == "BANANA"; }},
      {"UPPER(Name) = 'APP*'", [](const TRow& r) { return r.name && Upper(*r.name).rfind("APP", 0) == 0; }},
      {"Name LIKE 'ban%'", {}},
      {"Name LIKE 'A\\*%' ESCAPE '\\'", {}},
      {"Born = '2020-01-05'", [jan5](const TRow& r) { return r.born == jan5; }},
      {"Born > '2020-01-05'", [jan5](const TRow& r) { return r.born && *r.born > jan5; }},
      {"Born IS NULL", [](const TRow& r) { return !r.born; }},
      {"Born IS NOT NULL", [](const TRow& r) { return r.born.has_value(); }},
      {"EXTRACT(YEAR FROM Born) = 2020", {}},
      {"Qty", {}},
      {"TEXTSEARCH('fox' IN Notes)", [](const TRow& r) { return Occurs(r, "FOX") > 0; }},
      {"TEXTSEARCH('FOX' IN Notes) = FALSE", [](const TRow& r) { return Occurs(r, "FOX") == 0; }},
      {"TEXTSEARCH('fox' IN Notes) <> TRUE", [](const TRow& r) { return Occurs(r, "FOX") == 0; }},
      {"NOT TEXTSEARCH('fox' IN Notes)", [](const TRow& r) { return Occurs(r, "FOX") == 0; }},
      {"TEXTSEARCH('data*' IN Notes)", [](const TRow& r) { return Occurs(r, "DATA*") > 0; }},
      {"TEXTSEARCH('quick fox' IN Notes)", [](const TRow& r) { return Occurs(r, "QUICK") > 0 && Occurs(r, "FOX") > 0; }},
      {"TEXTSEARCH('the' IN Notes)", [](const TRow&) { return false; }},
      {"TEXTSEARCH('' IN Notes)", [](const TRow&) { return false; }},
      {"TEXTSEARCH('the' IN Notes) = FALSE", [](const TRow&) { return true; }},
      {"TEXTSEARCH('the fox' IN Notes)", [](const TRow& r) { return Occurs(r, "FOX") > 0; }},
      {"TEXTSEARCH(Name IN Notes)", {}},
      {"TEXTOCCURS('fox' IN Notes) = 3", [](const TRow& r) { return Occurs(r, "FOX") == 3; }},
      {"TEXTOCCURS('data*' IN Notes) = 2", [](const TRow& r) { return Occurs(r, "DATA*") == 2; }},
      {"TEXTOCCURS('the' IN Notes) = 0", [](const TRow&) { return true; }},
      {"TEXTSEARCH('fox' IN Notes) AND Qty = 5", [](const TRow& r) { return Occurs(r, "FOX") > 0 && r.qty == 5; }},
  };
}

// Keeps the input order. Both SampleRows and the visible list built from it are in ascending id
// order, so the result compares directly with the sorted VisibleIds. An empty model would throw
// std::bad_function_call, so only cases with a model may come here.
std::vector<int32_t> ModelIds(const std::vector<TRow>& rows, const TCase& c) {
  std::vector<int32_t> ids;
  for (const TRow& row : rows)
    if (c.model(row)) ids.push_back(row.id);
  return ids;
}

// Each test gets a fresh TTestDatabase. Tests that loop over index sets give every table a
// distinct name inside it.
class CursorFiltersTest : public ::testing::Test {
 protected:
  TTestDatabase database_;
};

// Every condition selects the same rows through every index set (index
// path), without indexes (scan path) and in the model; and keeps doing so
// while records are appended, changed and deleted under the active filter.
TEST_F(CursorFiltersTest, IndexPathScanPathAndModelSelectTheSameRows) {
  // One answer per case, by position in Cases. It is filled while the first set, which has no
  // index, runs, so every indexed set's answer is checked against the scan path.
  std::vector<std::vector<int32_t>> scan_answers;
  for (const TIndexSet& set : IndexSets()) {
    SCOPED_TRACE(set.what);
    database_.CreateTable(set.what, ItemsTable(set));
    auto cursor = database_.Open(set.what);
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    size_t i = 0;
    for (const TCase& c : Cases()) {
      SCOPED_TRACE(c.condition);
      TDataCursor::TFilterSource source;
      source.text = c.condition;
      TFilter* filter = cursor->AddFilter(source);
      // Activation switches the cursor's view to the filter, through whichever index path or scan
      // the set allows.
      cursor->ActivateFilter(filter);
      const std::vector<int32_t> ids = VisibleIds(*cursor);
      if (c.model) {
        EXPECT_EQ(ids, ModelIds(SampleRows(), c));
      }
      // Only the first set pushes; later sets find their slot already filled by the scan's answer.
      if (scan_answers.size() <= i) scan_answers.push_back(ids);
      EXPECT_EQ(ids, scan_answers[i]) << "index path differs from the scan path";
      // Under an active filter, GetRecordCount counts only the records the view shows.
      EXPECT_EQ(cursor->GetRecordCount(), ids.size());
      // Dropping the active filter must restore the full view. The check after the loop confirms
      // that all eight rows are visible again.
      cursor->DropFilter(filter);
      ++i;
    }
    EXPECT_EQ(VisibleIds(*cursor).size(), SampleRows().size());
  }
}

// A selective filter's records lie far apart on disk: stepping through its
// view in natural order reads the next visible records in batches, not one
// read (and one change check) per record, and still shows every record of
// the view in both directions.
TEST_F(CursorFiltersTest, AFilteredViewInNaturalOrderReadsItsNextRecordsInBatches) {
  // Shrinks the engine-wide data buffer limit for this test and restores it on scope exit, even
  // when an assertion returns early. The small cache keeps the walk issuing reads that the
  // counters see.
  struct TSmallDataCache {
    uint32_t saved = Engine().MaxTableDataBufferSize();
    TSmallDataCache() { Engine().SetMaxTableDataBufferSize(4096); }
    ~TSmallDataCache() { Engine().SetMaxTableDataBufferSize(saved); }
  } small_cache;
  database_.CreateTable("Items", ItemsTable(IndexSets()[1]));
  std::vector<int32_t> expected;
  {
    auto writer = database_.Open("Items");
    // Qty is id % 10. Ids 3, 13, …, 693 pass Qty = 3: 70 records, each ten slots from the next.
    for (int32_t id = 1; id <= 700; ++id) {
      std::vector<uint8_t> record = RecordOf(*writer, {id, id % 10, "n", std::nullopt, std::nullopt});
      writer->AppendRecord(record.data());
      // Ids 50, 100, … get Qty 0, not 3, so they stay out of the expected list.
      if (id % 10 == 3) expected.push_back(id);
    }
  }
  // The writer's scope has ended. Unused tables are closed so the reading cursor opens the table
  // again.
  database_.Directory().CloseUnusedTables();
  auto cursor = database_.Open("Items");
  TDataFile& data = cursor->Table().DataFile();
  // The batch bound below divides by limit - 1, and batching only shows with a limit of several
  // records.
  ASSERT_GT(data.ReadAheadLimit(), 4u);
  cursor->SwitchToIndex(kNaturalOrder);
  TDataCursor::TFilterSource source;
  source.text = "Qty = 3";
  TFilter* filter = cursor->AddFilter(source);
  cursor->ActivateFilter(filter);
  std::vector<uint8_t> record(cursor->GetRecordSize());
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    // Buffers are freed before each direction, so the backward walk cannot ride on what the
    // forward walk cached.
    data.FreeAllBuffers();
    const uint64_t reads = data.Counters().read_requests;
    std::vector<int32_t> ids;
    if (forward) {
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == kReadOK) ids.push_back(IdOf(*cursor, record.data()));
    } else {
      cursor->SetToEnd();
      while (cursor->GetPriorRecord(record.data()) == kReadOK) ids.insert(ids.begin(), IdOf(*cursor, record.data()));
    }
    EXPECT_EQ(ids, expected);
    // One read per batch of up to the read-ahead limit.
    const uint64_t limit = data.ReadAheadLimit();
    // One read per batch of up to limit - 1 records, plus one. If the limit were 8, the 70 records
    // would allow (70 + 7) / 7 + 1 = 12 reads.
    EXPECT_LE(data.Counters().read_requests - reads, (expected.size() + limit - 1) / (limit - 1) + 1);
  }
}

// The key seek of an inactive filter finds, in physical order, exactly the
// records its bitmap would show beside another active filter, or declines;
// an equality on an indexed column never declines.
TEST_F(CursorFiltersTest, KeySeekFindsTheRecordsTheBitmapShows) {
  // Counts the cases the seek answered over all sets. The final check requires more than 20, so
  // the seek cannot pass the test by always declining.
  int answered_by_seek = 0;
  for (const TIndexSet& set : IndexSets()) {
    SCOPED_TRACE(set.what);
    // The suffix keeps these tables apart from other tests' tables of the same set in the shared
    // database.
    const std::string table = std::string(set.what) + " seek";
    database_.CreateTable(table, ItemsTable(set));
    auto cursor = database_.Open(table);
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    // A deleted record leaves a free slot the seek must pass over.
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    // The first record of the default order is deleted, leaving a free slot.
    cursor->DeleteRecord(record.data());
    // Natural order makes the view's walk physical, the order the seek's answer is compared in.
    cursor->SetIndexNumber(kNaturalOrder);
    TDataCursor::TFilterSource other_source;
    // Stays active through every case. The seek's list must equal what the view shows with both
    // filters active.
    other_source.text = "Id > 2";
    TFilter* other = cursor->AddFilter(other_source);
    cursor->ActivateFilter(other);
    for (const TCase& c : Cases()) {
      SCOPED_TRACE(c.condition);
      TDataCursor::TFilterSource source;
      source.text = c.condition;
      source.no_partial_compare = true;
      TFilter* filter = cursor->AddFilter(source);
      std::vector<uint32_t> sought;
      // Asked while the filter is still inactive. Declining is allowed, but a decline must leave
      // the output empty.
      const bool answered = cursor->FilterRecordsByKey(*filter, sought);
      cursor->ActivateFilter(filter);
      std::vector<uint32_t> shown;
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == kReadOK) shown.push_back(cursor->GetPhysicalRecordNumber());
      if (answered) {
        ++answered_by_seek;
        // Compared with the slot numbers of the records the view walks, so both the set and the
        // order must match.
        EXPECT_EQ(sought, shown);
      } else {
        EXPECT_TRUE(sought.empty());
      }
      // Only an equality on Qty with some index present is required to be answered; every other
      // case may decline.
      const bool indexed_equality = std::string(c.condition) == "Qty = 5" && std::string(set.what) != "no index";
      if (indexed_equality) {
        EXPECT_TRUE(answered);
      }
      cursor->DropFilter(filter);
    }
    cursor->DropFilter(other);
  }
  EXPECT_GT(answered_by_seek, 20);
}

// Alone, a whole-number equality's key seek is answered by the keys: it
// reads no record, and each new value of the kept constant (as a join puts
// the next source row's value there) finds that value's records, over
// ascending, descending and compound indexes.
TEST_F(CursorFiltersTest, KeySeekOfAnEqualityAloneReadsNoRecord) {
  for (const TIndexSet& set : IndexSets()) {
    // Skipped, because this test asserts that the seek answers, which needs an index.
    if (std::string(set.what) == "no index") continue;
    SCOPED_TRACE(set.what);
    const std::string table = std::string(set.what) + " alone";
    database_.CreateTable(table, ItemsTable(set));
    auto cursor = database_.Open(table);
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    cursor->SetIndexNumber(kNaturalOrder);
    TDataCursor::TFilterSource source;
    source.text = "Qty = 5";
    source.no_partial_compare = true;
    TFilter* filter = cursor->AddFilter(source);
    ASSERT_NE(filter->Source(), nullptr);
    // Source() is the filter's parsed condition. For "Qty = 5" its right operand is the constant,
    // and writes through the const_cast change the value that later seeks use.
    TExpToken& constant = *const_cast<TExpToken*>(filter->Source())->right;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    // 5 selects rows 1 and 5, 0 selects none, 7 selects row 3, 5 again checks the return after
    // changes, and -3 selects the negative row 7.
    for (const int32_t qty : {5, 0, 7, 5, -3}) {
      SCOPED_TRACE("Qty = " + std::to_string(qty));
      WriteInt32Value(constant.Value(), qty);
      // The type and size are set along with the value, so the token reads as a 4-byte integer
      // whatever it held before.
      constant.data_type = kFieldTypeInteger;
      constant.data_size = 4;
      std::vector<uint32_t> expected;
      // The expected slots come from reading every slot in turn. No record is deleted in this
      // test, so each slot must read OK.
      for (uint32_t n = 1; n <= cursor->GetPhysicalRecordCount(); ++n) {
        cursor->SetToPhysicalRecord(n);
        ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
        bool is_null = false;
        uint8_t bytes[4] = {};
        cursor->GetField(kQty, record.data(), is_null, bytes);
        if (!is_null && ReadInt32Value(bytes) == qty) expected.push_back(n);
      }
      TDataFile& data = cursor->Table().DataFile();
      const TCacheCounters before = data.Counters();
      std::vector<uint32_t> sought;
      ASSERT_TRUE(cursor->FilterRecordsByKey(*filter, sought));
      const TCacheCounters after = data.Counters();
      // No data-file request of any kind, served or read, is allowed, so the keys alone must
      // answer.
      EXPECT_EQ(after.requests_served + after.read_requests, before.requests_served + before.read_requests);
      EXPECT_EQ(sought, expected);
    }
    cursor->DropFilter(filter);
  }
}

// The list of an inactive filter's records holds exactly the records its
// bitmap shows, in the order of the current index (a primary index whose
// RecordID order differs from the slots', a secondary index, natural
// order), or declines; a range wider than the bound asked for declines.
TEST_F(CursorFiltersTest, RecordListHoldsWhatTheBitmapShowsInTheViewsOrder) {
  // Counts answered lists over all sets and orders. The final check requires more than 100.
  int listed = 0;
  for (const TIndexSet& set : IndexSets()) {
    SCOPED_TRACE(set.what);
    const std::string table = std::string(set.what) + " list";
    database_.CreateTable(table, ItemsTable(set));
    auto cursor = database_.Open(table);
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    // The first slot freed and taken again by a later record.
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    cursor->SetToBegin();
    ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
    cursor->DeleteRecord(record.data());
    // Takes the freed first slot. Its RecordID is then the newest while its slot is the first, so
    // primary order and slot order differ.
    record = RecordOf(*cursor, {9, 5, "Apricot", std::nullopt, std::nullopt});
    cursor->AppendRecord(record.data());
    std::vector<uint8_t> orders{kPrimaryIndexSlot, kNaturalOrder};
    // Index 1 is added only where the table has an index beyond the one the count always includes.
    if (cursor->GetIndexCount() > 1) orders.push_back(1);
    for (const uint8_t order : orders) {
      SCOPED_TRACE("index " + std::to_string(order));
      cursor->SetIndexNumber(order);
      for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.condition);
        TDataCursor::TFilterSource source;
        source.text = c.condition;
        TFilter* filter = cursor->AddFilter(source);
        std::vector<uint32_t> records;
        // A bound of 1000 exceeds the table, so it never forces a decline.
        const bool answered = cursor->ListFilterRecords(*filter, 1000, records);
        std::vector<uint32_t> none;
        // With a bound of 0, the list may be answered only for an empty view. The EXPECT_FALSE
        // below fails if the call answers while records are shown.
        const bool bounded = cursor->ListFilterRecords(*filter, 0, none);
        cursor->ActivateFilter(filter);
        std::vector<uint32_t> shown;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == kReadOK) shown.push_back(cursor->GetPhysicalRecordNumber());
        if (answered) {
          ++listed;
          EXPECT_EQ(records, shown);
        } else {
          EXPECT_TRUE(records.empty());
        }
        EXPECT_FALSE(bounded && !shown.empty());
        cursor->DropFilter(filter);
      }
    }
  }
  EXPECT_GT(listed, 100);
}

// Ranges over many leaves list the records the filter's bitmap shows, in
// the order the walk of the current index meets them: bounds at every value
// (so at every leaf edge), empty ranges, an IN list naming a value twice,
// and a prefix under a collation that takes strings as equal that differ
// (the keys then only narrow; each record is tested). The table's RecordID
// order differs from its slots'; the current index is by turns the primary,
// natural order, the walked index, another non-unique index and a unique
// one (whose keys carry no RecordID).
TEST_F(CursorFiltersTest, RangeListsOverManyLeavesKeepTheWalksOrder) {
  // Code page 1256: a diacritic is ignored, so "caf\xE9" collates as "cafe".
  const std::vector<std::string> names = {"cafe", "caf\xE9", "Cafe", "cafeteria", "caff", "cab", "cb", "CAF\xC9"};
  constexpr int32_t kRows = 400;
  constexpr int32_t kValues = 50;
  // A reversed BETWEEN and bounds outside every value give empty ranges. The IN list naming 7
  // twice must still list each record once. The name prefixes, LIKEs and comparisons meet the
  // names that collate alike.
  std::vector<std::string> conditions = {"Qty BETWEEN 30 AND 20", "Qty > 1000", "Qty < -1000", "Qty IN (7, 7, 3)",
                                         "Qty IN (49, 0)",        "Qty >= 45",  "Qty < 4",     "Name = 'caf*'",
                                         "Name LIKE 'caf%'",      "Name LIKE 'cafe%'", "Name = 'zz*'",
                                         "Name > 'cab'", "Name < 'cafe'", "Qty BETWEEN 10 AND 40 AND Name = 'caf*'"};
  // Qty runs 0..49, so low = -1 and low = 50 give a range before the first key and one after the
  // last. That makes 52 values with two conditions each.
  for (int32_t low = -1; low <= kValues; ++low) {
    conditions.push_back("Qty BETWEEN " + std::to_string(low) + " AND " + std::to_string(low));
    conditions.push_back("Qty BETWEEN " + std::to_string(low) + " AND " + std::to_string(low + 1));
  }
  // 1065 is 0x0429, the locale that LocaleCases labels 1256. Locale 0 keeps names apart by their
  // bytes.
  for (const uint32_t locale : {0u, 1065u}) {
    SCOPED_TRACE("locale " + std::to_string(locale));
    // Order 1 is ByQty, 2 is ByName and 3 is ById, the unique index in the order list below.
    const TIndexSet set{"leaves",
                        {MakeIndex("ByQty", {kQty}), MakeIndex("ByName", {kName}), MakeIndex("ById", {kId}, true)},
                        false};
    TTableDefinition definition = ItemsTable(set);
    definition.locale_id = locale;
    const std::string table = "Leaves " + std::to_string(locale);
    database_.CreateTable(table, definition);
    auto cursor = database_.Open(table);
    int32_t id = 0;
    auto append = [&] {
      ++id;
      // Since 7 and 50 share no factor, (id * 7) % 50 spreads Qty evenly over 0..49, about nine
      // records per value. Names cycle through the eight collation test names.
      const TRow row{id, (id * 7) % kValues, names[static_cast<size_t>(id) % names.size()], std::nullopt,
                     std::nullopt};
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    };
    for (int32_t i = 0; i < kRows; ++i) append();
    // Freed slots taken again by later records: RecordIDs no longer follow
    // the slots.
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    // Frees 45 slots (1, 10, …, 397). The next loop appends ids 401 to 445, which take those
    // slots.
    for (uint32_t n = 1; n <= static_cast<uint32_t>(kRows); n += 9) {
      cursor->SetToPhysicalRecord(n);
      ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
      cursor->DeleteRecord(record.data());
    }
    for (uint32_t n = 1; n <= static_cast<uint32_t>(kRows); n += 9) append();
    int listed = 0;
    // The five orders: the primary index, natural order, the walked ByQty, ByName, and the unique
    // ById.
    for (const uint8_t order : {kPrimaryIndexSlot, kNaturalOrder, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
      SCOPED_TRACE("index " + std::to_string(order));
      cursor->SetIndexNumber(order);
      for (const std::string& condition : conditions) {
        SCOPED_TRACE(condition);
        TDataCursor::TFilterSource source;
        source.text = condition;
        TFilter* filter = cursor->AddFilter(source);
        std::vector<uint32_t> records;
        const bool answered = cursor->ListFilterRecords(*filter, 1000, records);
        cursor->ActivateFilter(filter);
        std::vector<uint32_t> shown;
        cursor->SetToBegin();
        while (cursor->GetNextRecord(record.data()) == kReadOK) shown.push_back(cursor->GetPhysicalRecordNumber());
        if (answered) {
          ++listed;
          EXPECT_EQ(records, shown);
        }
        cursor->DropFilter(filter);
      }
    }
    // Every condition above has an index to answer it from.
    EXPECT_EQ(listed, 5 * static_cast<int>(conditions.size()));
  }
}

TEST_F(CursorFiltersTest, EditsUnderAnActiveFilterKeepTheViewCurrent) {
  const TIndexSet set = IndexSets()[1];
  database_.CreateTable("Items", ItemsTable(set));
  auto cursor = database_.Open("Items");
  std::vector<TRow> rows = SampleRows();
  for (const TRow& row : rows) {
    std::vector<uint8_t> record = RecordOf(*cursor, row);
    cursor->AppendRecord(record.data());
  }
  TDataCursor::TFilterSource source;
  // Mixes an indexed comparison with a text search. Initially this selects ids 1, 3, 5 and 6 (Qty
  // 5, 7, 5, 10; ids 1 and 5 also hold fox).
  source.text = "Qty >= 5 OR TEXTSEARCH('fox' IN Notes)";
  TFilter* filter = cursor->AddFilter(source);
  cursor->ActivateFilter(filter);
  // Recomputed from the edited rows vector each time, so every check reflects the edits made so
  // far.
  auto model = [&] {
    std::vector<int32_t> ids;
    for (const TRow& row : rows)
      if ((row.qty && *row.qty >= 5) || Occurs(row, "FOX") > 0) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(VisibleIds(*cursor), model());
  // An appended record that passes appears; one that does not stays hidden.
  for (TRow row : {TRow{9, 8, "fig", std::nullopt, std::nullopt}, TRow{10, 1, "kiwi", std::nullopt, "no animal"}}) {
    std::vector<uint8_t> record = RecordOf(*cursor, row);
    cursor->AppendRecord(record.data());
    rows.push_back(row);
    EXPECT_EQ(VisibleIds(*cursor), model());
  }
  // Changing the first visible record so that it no longer passes hides it.
  std::vector<uint8_t> current(cursor->GetRecordSize());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(current.data()), kReadOK);
  const int32_t first = IdOf(*cursor, current.data());
  // The first visible id is always in rows, so the dereference is valid.
  TRow& first_row = *std::find_if(rows.begin(), rows.end(), [&](const TRow& r) { return r.id == first; });
  first_row.qty = 0;
  first_row.notes = "nothing here";
  ASSERT_EQ(cursor->GetCurrentRecord(current.data(), false), kReadOK);
  // The read with true comes before every ModifyRecord in these tests. The process test's child
  // checks it as the read for editing.
  ASSERT_EQ(cursor->GetCurrentRecord(current.data(), true), kReadOK);
  std::vector<uint8_t> changed = RecordOf(*cursor, first_row);
  // The first 25 bytes of the new image come from the record as read; the rest come from RecordOf.
  std::memcpy(changed.data(), current.data(), 25);
  // Qty 0 and notes without fox make the record fail both branches of the OR.
  cursor->ModifyRecord(changed.data());
  EXPECT_EQ(VisibleIds(*cursor), model());
  // Deleting a visible record hides it.
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(current.data()), kReadOK);
  const int32_t deleted = IdOf(*cursor, current.data());
  // A null buffer deletes the record the cursor stands on, the first visible one just read.
  cursor->DeleteRecord(nullptr);
  std::erase_if(rows, [&](const TRow& r) { return r.id == deleted; });
  EXPECT_EQ(VisibleIds(*cursor), model());
}

TEST_F(CursorFiltersTest, TheFilterListsRules) {
  database_.CreateTable("Items", ItemsTable(IndexSets()[1]));
  auto cursor = database_.Open("Items");
  TDataCursor::TFilterSource none;
  // A source with neither text nor tree is refused.
  EXPECT_EQ(ErrorContextOf([&] { cursor->AddFilter(none); }).code, VORLEK_INVALIDFILTER);
  // Trailing garbage, an unfinished expression, an unknown column and "Qty + 1" are each refused,
  // and none of them is left in the list.
  for (const char* text : {"Qty = 1 Name", "Qty +", "Nope = 1", "Qty + 1"}) {
    SCOPED_TRACE(text);
    TDataCursor::TFilterSource source;
    source.text = text;
    EXPECT_EQ(ErrorContextOf([&] { cursor->AddFilter(source); }).code, VORLEK_INVALIDFILTER);
  }
  EXPECT_EQ(cursor->FilterCount(), 0u);
  TDataCursor::TFilterSource source;
  source.text = "Qty > 1";
  std::vector<TFilter*> filters;
  // Identical conditions are accepted as separate filters, up to kMaxCursorFilters. One more fails
  // with the internal-limit error.
  for (size_t i = 0; i < kMaxCursorFilters; ++i) filters.push_back(cursor->AddFilter(source));
  EXPECT_EQ(ErrorContextOf([&] { cursor->AddFilter(source); }).code, VORLEK_INTERNALLIMIT);
  // A null argument drops every filter.
  cursor->DropFilter(nullptr);
  EXPECT_EQ(cursor->FilterCount(), 0u);
  // The pointers of dropped filters are no longer known, both to DropFilter and to ActivateFilter.
  EXPECT_EQ(ErrorContextOf([&] { cursor->DropFilter(filters[0]); }).code, VORLEK_NOSUCHFILTER);
  EXPECT_EQ(ErrorContextOf([&] { cursor->ActivateFilter(filters[1]); }).code, VORLEK_NOSUCHFILTER);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// ---------------------------------------------------------------------------
// Generated conditions over 5 000 rows, while edits go on
// ---------------------------------------------------------------------------

struct TLocaleCase {
  const char* what;
  uint32_t locale_id;
  // The letters are bytes in the locale's code page. Generated names and constants are drawn only
  // from them.
  std::vector<std::string> letters;  // in the locale's code page
};

// Locale 0's letters include '*', so generated names and constants can hold the wildcard byte in
// any position.
std::vector<TLocaleCase> LocaleCases() {
  return {
      {"locale 0", 0, {"a", "A", "b", "B", "c", "*", "z"}},
      {"1252", 0x0409, {"a", "A", "\xE9", "\xC9", "e", "E", "\xFC", "\xDC", "b"}},
      {"1256", 0x0429, {"\xC7", "\xC8", "\xCA", "\xE1", "\xE3", "\xED", "a", "A"}},
  };
}

// The plain table has no secondary index and no text index, so every answer on it comes from the
// scan. The indexed table has both, with two differently built indexes on Name.
TTableDefinition GeneratedTable(uint32_t locale_id, bool indexed) {
  TIndexSet set{"", {}, indexed};
  if (indexed)
    set.indexes = {MakeIndex("ByQty", {kQty}), MakeIndex("ByName", {kName}, false, {1}),
                   MakeIndex("ByNameNoCase", {kName}, false, {}, true), MakeIndex("ByBorn", {kBorn})};
  TTableDefinition definition = ItemsTable(set);
  definition.locale_id = locale_id;
  return definition;
}

// Draws rows and conditions from a seeded mt19937. The seed in the trace reproduces a failing
// run's data and conditions.
class TGenerator {
 public:
  TGenerator(uint32_t seed, const TLocaleCase& locale) : random_(seed), locale_(locale) {}

  std::string Text(size_t max_length) {
    std::string text;
    // Between 1 and max_length letters.
    const size_t length = 1 + Pick(max_length);
    for (size_t i = 0; i < length; ++i) text += locale_.letters[Pick(locale_.letters.size())];
    return text;
  }
  // Each column is NULL with some chance: Qty 1 in 8 (else -10..29), Name 1 in 8, Born 1 in 6
  // (else 1 to 30 Jan 2020), Notes 1 in 5. Notes can also be an empty string when zero words are
  // drawn.
  TRow Row(int32_t id) {
    static const std::vector<std::string> words = {"fox", "data", "database", "the", "and", "quick", "Fox", "jump"};
    TRow row;
    row.id = id;
    if (Pick(8) != 0) row.qty = static_cast<int32_t>(Pick(40)) - 10;
    if (Pick(8) != 0) row.name = Text(4);
    if (Pick(6) != 0) row.born = Day(2020, 1, 1) + static_cast<int32_t>(Pick(30));
    if (Pick(5) != 0) {
      std::string notes;
      for (size_t i = 0, n = Pick(5); i < n; ++i) notes += words[Pick(words.size())] + " ";
      row.notes = notes;
    }
    return row;
  }
  // A quote inside the text is doubled.
  std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }
  // Up to depth 1 the switch can pick AND, OR or NOT and recurse. At depth 2 only the nine leaf
  // shapes remain, so nesting stops there. The operator is drawn even for shapes that ignore it.
  std::string Condition(int depth = 0) {
    static const char* const kOps[] = {"=", "<>", ">", "<", ">=", "<="};
    const std::string op = kOps[Pick(6)];
    switch (Pick(depth < 2 ? 12 : 9)) {
      case 0:
        return "Qty " + op + " " + std::to_string(static_cast<int>(Pick(40)) - 10);
      case 1:
        // Appends ".5" to a whole number, for example "-3.5", so integer columns meet fractional
        // constants.
        return "Qty " + op + " " + std::to_string(static_cast<int>(Pick(40)) - 10) + ".5";
      case 2:
        return "Qty " + std::string(Pick(2) ? "NOT " : "") + "IN (" + std::to_string(Pick(30)) + ", " +
               (Pick(3) ? std::to_string(Pick(30)) : "NULL") + ")";
      case 3:
        return "Qty " + std::string(Pick(2) ? "NOT " : "") + "BETWEEN " + std::to_string(Pick(20)) + " AND " +
               (Pick(4) ? std::to_string(Pick(30)) : "NULL");
      case 4:
        return "Name " + op + " " + Quoted(Text(3));
      case 5:
        return "Name " + std::string(Pick(2) ? "=" : "<>") + " " + Quoted(Text(2) + "*");
      case 6:
        return std::string(Pick(2) ? "UPPER" : "LOWER") + "(Name) = " + Quoted(Text(2)) ;
      case 7:
        return "Born " + op + " '2020-01-" + std::to_string(10 + Pick(15)) + "'";
      case 8:
        return "TEXTSEARCH(" + Quoted(Pick(2) ? "fox" : "dat* quick") + " IN Notes)" + (Pick(3) ? "" : " = FALSE");
      case 9:
        return "(" + Condition(depth + 1) + ") AND (" + Condition(depth + 1) + ")";
      case 10:
        return "(" + Condition(depth + 1) + ") OR (" + Condition(depth + 1) + ")";
      default:
        return "NOT (" + Condition(depth + 1) + ")";
    }
  }
  // Uniform over 0..n-1. An n of 0 yields 0 without touching the generator.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
  const TLocaleCase& locale_;
};

TEST_F(CursorFiltersTest, GeneratedConditionsAgreeWithTheScanWhileEditsGoOn) {
  constexpr int kRows = 5000;
  constexpr int kConditions = 40;
  for (const TLocaleCase& locale : LocaleCases()) {
    SCOPED_TRACE(locale.what);
    // A different seed per locale, still fixed between runs.
    const uint32_t seed = 20261213u + locale.locale_id;
    SCOPED_TRACE("seed " + std::to_string(seed));
    TGenerator generate(seed, locale);
    const std::string indexed_name = std::string("Indexed") + std::to_string(locale.locale_id);
    const std::string plain_name = std::string("Plain") + std::to_string(locale.locale_id);
    database_.CreateTable(indexed_name, GeneratedTable(locale.locale_id, true));
    database_.CreateTable(plain_name, GeneratedTable(locale.locale_id, false));
    auto indexed = database_.Open(indexed_name);
    auto plain = database_.Open(plain_name);
    // Second cursors on the same tables. Modifications and deletes come through them, so the
    // filtered cursors see another cursor's changes.
    auto indexed_editor = database_.Open(indexed_name);
    auto plain_editor = database_.Open(plain_name);
    int32_t next_id = 1;
    int edits_done = 0;
    for (; next_id <= kRows; ++next_id) {
      const TRow row = generate.Row(next_id);
      // The same row goes into both tables in the same order, so equal slots hold equal records.
      for (TDataCursor* cursor : {indexed.get(), plain.get()}) {
        std::vector<uint8_t> record = RecordOf(*cursor, row);
        cursor->AppendRecord(record.data());
      }
    }
    for (int i = 0; i < kConditions; ++i) {
      const std::string condition = generate.Condition();
      SCOPED_TRACE(condition);
      TDataCursor::TFilterSource source;
      source.text = condition;
      TFilter* indexed_filter = indexed->AddFilter(source);
      TFilter* plain_filter = plain->AddFilter(source);
      indexed->ActivateFilter(indexed_filter);
      plain->ActivateFilter(plain_filter);
      ASSERT_EQ(VisibleIds(*indexed), VisibleIds(*plain));
      // Edits by another cursor and by the filtered cursor itself.
      for (int edit = 0; edit < 3; ++edit) {
        // 0 appends through the filtered cursor, 1 modifies a record and 2 deletes one, both
        // through the editor.
        const size_t kind = generate.Pick(3);
        const TRow row = generate.Row(next_id++);
        // Drawn once from the indexed table's slot count and used on both tables, whose slot
        // histories match.
        const uint32_t slot = 1 + static_cast<uint32_t>(generate.Pick(indexed->GetPhysicalRecordCount()));
        for (auto* pair : {&indexed, &plain}) {
          TDataCursor& filtered = **pair;
          TDataCursor& editor = pair == &indexed ? *indexed_editor : *plain_editor;
          if (kind == 0) {
            std::vector<uint8_t> record = RecordOf(filtered, row);
            filtered.AppendRecord(record.data());
            continue;
          }
          // A free slot (both tables have the same) is no record to edit.
          const uint32_t code = ErrorContextOf([&] {
            editor.ReadPhysicalRecord(slot);
            std::vector<uint8_t> current(editor.GetRecordSize());
            // A slot that does not read as a record is left alone.
            if (editor.GetCurrentRecord(current.data(), false) != kReadOK) return;
            if (editor.GetCurrentRecord(current.data(), true) != kReadOK) return;
            if (kind == 1) {
              std::vector<uint8_t> changed = RecordOf(editor, row);
              std::memcpy(changed.data(), current.data(), 25);
              editor.ModifyRecord(changed.data());
            } else {
              editor.DeleteRecord(nullptr);
            }
          }).code;
          // Only success or the deleted-record error is accepted; a free slot can produce the
          // latter.
          ASSERT_TRUE(code == 0 || code == VORLEK_KEYORRECDELETED) << code;
          if (code == 0 && pair == &indexed) ++edits_done;
        }
      }
      ASSERT_EQ(VisibleIds(*indexed), VisibleIds(*plain)) << "after edits";
      indexed->DropFilter(nullptr);
      plain->DropFilter(nullptr);
    }
    // Forty conditions with three edit attempts each; more than forty must have gone through.
    EXPECT_GT(edits_done, kConditions);
  }
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// ---------------------------------------------------------------------------
// Another process edits while this one filters
// ---------------------------------------------------------------------------

TEST(CursorFiltersProcessTest, NavigationReevaluatesRecordsAnotherProcessChanged) {
  testing::TTempFolder folder("filters");
  // A disk database in a temporary folder, so a child process can open the same files.
  cursor_test::TDiskDatabase database(folder.Path());
  database.CreateTable("Items", ItemsTable(IndexSets()[1]));
  auto cursor = database.Open("Items");
  std::vector<TRow> rows = SampleRows();
  for (const TRow& row : rows) {
    std::vector<uint8_t> record = RecordOf(*cursor, row);
    cursor->AppendRecord(record.data());
  }
  TDataCursor::TFilterSource source;
  source.text = "Qty >= 5 OR TEXTSEARCH('fox' IN Notes)";
  TFilter* filter = cursor->AddFilter(source);
  cursor->ActivateFilter(filter);
  // Qty >= 5 gives 1, 3, 5 and 6; fox adds nothing new.
  EXPECT_EQ(VisibleIds(*cursor), (std::vector<int32_t>{1, 3, 5, 6}));
  // The other process: record 4 (qty 2) gets qty 9, record 3 loses its qty,
  // record 6 is deleted, a passing record 9 and a failing record 10 come.
  const std::string report = testing::RunInChild(
      cursor_test::InOwnEngine(folder.Path(), [](testing::TChildProcess& self, cursor_test::TDiskDatabase& db) {
        auto other = db.Open("Items");
        std::vector<uint8_t> record(other->GetRecordSize());
        // Walks the other cursor's view from the start until the id is found, leaving it on that
        // record. Returns false if the id is absent.
        auto stand_on = [&](int32_t id) {
          other->SetToBegin();
          while (other->GetNextRecord(record.data()) == kReadOK)
            if (IdOf(*other, record.data()) == id) return true;
          return false;
        };
        for (const TRow& row : SampleRows()) {
          if (row.id != 4 && row.id != 3) continue;
          self.Check(stand_on(row.id), "record " + std::to_string(row.id));
          TRow changed = row;
          // Id 4 gets Qty 9 and passes. Id 3 gets a NULL Qty and, with no fox in its notes, fails.
          changed.qty = row.id == 4 ? std::optional<int32_t>(9) : std::nullopt;
          std::vector<uint8_t> image = RecordOf(*other, changed);
          std::memcpy(image.data(), record.data(), 25);
          self.Check(other->GetCurrentRecord(record.data(), true) == kReadOK, "read for editing");
          other->ModifyRecord(image.data());
        }
        self.Check(stand_on(6), "record 6");
        other->DeleteRecord(nullptr);
        // Id 9 (Qty 50) passes. Id 10 (Qty 1, notes "cat") fails.
        for (const TRow& row : {TRow{9, 50, "new", std::nullopt, std::nullopt}, TRow{10, 1, "low", std::nullopt, "cat"}}) {
          std::vector<uint8_t> image = RecordOf(*other, row);
          other->AppendRecord(image.data());
        }
      }));
  // An empty report means every Check in the child passed.
  EXPECT_EQ(report, "");
  // 3 was hidden, 4 was shown, 6 was deleted and 9 was appended, without any call on this cursor
  // before the walk.
  EXPECT_EQ(VisibleIds(*cursor), (std::vector<int32_t>{1, 4, 5, 9}));
  EXPECT_EQ(cursor->GetRecordCount(), 4u);
}

// The ids a condition selects on a cursor of the table, sorted.
std::vector<int32_t> IdsWhere(TDataCursor& cursor, const std::string& condition) {
  // Adds, activates and drops a filter, so the cursor ends without it.
  TDataCursor::TFilterSource source;
  source.text = condition;
  TFilter* filter = cursor.AddFilter(source);
  cursor.ActivateFilter(filter);
  std::vector<int32_t> ids = VisibleIds(cursor);
  cursor.DropFilter(filter);
  return ids;
}

const std::vector<std::string>& TextConditions() {
  // The last condition mixes a text search with a column comparison. Tests that need only text
  // conditions skip it by looking for "Qty".
  static const std::vector<std::string> conditions = {
      "TEXTSEARCH('fox' IN Notes)", "TEXTSEARCH('data*' IN Notes)", "TEXTSEARCH('quick database' IN Notes)",
      "TEXTSEARCH('fox' IN Notes) = FALSE", "TEXTSEARCH('rule' IN Notes) OR Qty = 2"};
  return conditions;
}

// A copy of a cursor under an active filter holds only the records the view
// shows, its full-text index answers for them, and the source keeps its view.
TEST_F(CursorFiltersTest, CopyOfAFilteredCursorHoldsOnlyTheVisibleRecords) {
  database_.CreateTable("Items", ItemsTable(IndexSets()[1]));
  auto cursor = database_.Open("Items");
  for (const TRow& row : SampleRows()) {
    std::vector<uint8_t> record = RecordOf(*cursor, row);
    cursor->AppendRecord(record.data());
  }
  TDataCursor::TFilterSource source;
  source.text = "Qty >= 5 OR TEXTSEARCH('fox' IN Notes)";
  cursor->ActivateFilter(cursor->AddFilter(source));
  std::vector<TRow> visible;
  for (const TRow& row : SampleRows())
    if ((row.qty && *row.qty >= 5) || Occurs(row, "FOX") > 0) visible.push_back(row);
  std::vector<int32_t> visible_ids;
  for (const TRow& row : visible) visible_ids.push_back(row.id);
  ASSERT_EQ(VisibleIds(*cursor), visible_ids);
  ASSERT_LT(visible.size(), SampleRows().size());

  // Copies the table to "Copy" while the filter is active.
  cursor->CopyTable("", "Copy", true, false);
  // The source cursor keeps its filtered view after the copy.
  EXPECT_EQ(VisibleIds(*cursor), visible_ids);
  EXPECT_EQ(cursor->GetRecordCount(), visible.size());

  auto copy = database_.Open("Copy");
  EXPECT_EQ(VisibleIds(*copy), visible_ids);
  for (const std::string& condition : TextConditions()) {
    if (condition.find("Qty") != std::string::npos) continue;
    SCOPED_TRACE(condition);
    // Over the visible rows 1, 3, 5 and 6: fox finds 1 and 5, fox = FALSE finds 3 and 6, data*
    // finds 3, and quick database finds none, since row 8 was not copied.
    const TCase c{condition.c_str(), [&](const TRow& r) {
                    const bool fox = Occurs(r, "FOX") > 0;
                    if (condition == "TEXTSEARCH('fox' IN Notes)") return fox;
                    if (condition == "TEXTSEARCH('fox' IN Notes) = FALSE") return !fox;
                    if (condition == "TEXTSEARCH('data*' IN Notes)") return Occurs(r, "DATA*") > 0;
                    return Occurs(r, "QUICK") > 0 && Occurs(r, "DATABASE") > 0;
                  }};
    EXPECT_EQ(IdsWhere(*copy, condition), ModelIds(visible, c));
  }
}

// Optimize moves the records to new slots: the full-text index is rebuilt
// with them, so every search through a filter finds the same records, and a
// verify finds every word where it belongs.
TEST_F(CursorFiltersTest, OptimizeKeepsFullTextSearchAnswering) {
  database_.CreateTable("Items", ItemsTable(IndexSets()[1]));
  {
    auto cursor = database_.Open("Items");
    for (const TRow& row : SampleRows()) {
      std::vector<uint8_t> record = RecordOf(*cursor, row);
      cursor->AppendRecord(record.data());
    }
    // Free slots at the front, so that the optimized records move.
    std::vector<uint8_t> record(cursor->GetRecordSize());
    // Deletes the first record of the view twice, leaving free slots before the surviving records.
    for (int i = 0; i < 2; ++i) {
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
      cursor->DeleteRecord(nullptr);
    }
  }
  std::vector<std::vector<int32_t>> before;
  {
    auto cursor = database_.Open("Items");
    for (const std::string& condition : TextConditions()) before.push_back(IdsWhere(*cursor, condition));
  }
  // The fox and data* searches must find something; otherwise an empty answer after optimizing
  // would prove nothing.
  ASSERT_FALSE(before[0].empty());
  ASSERT_FALSE(before[1].empty());

  auto optimizer = database_.NewCursor("Items");
  optimizer->SetExclusive(true);
  // Expected to return the six records left after the two deletes.
  EXPECT_EQ(optimizer->OptimizeTable("ByName", true, false), SampleRows().size() - 2);
  auto cursor = database_.Open("Items");
  for (size_t i = 0; i < TextConditions().size(); ++i) {
    SCOPED_TRACE(TextConditions()[i]);
    EXPECT_EQ(IdsWhere(*cursor, TextConditions()[i]), before[i]);
  }
  // Closed so that no other cursor is open when the verifier takes the table exclusively.
  cursor->CloseCursor();

  auto verifier = database_.NewCursor("Items");
  verifier->SetExclusive(true);
  EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false));
}

// A condition tree as a caller hands it over: "Qty > 1" parsed and verified
// against the cursor, under `nots` NOT nodes.
TExpToken* QtyAboveOneUnderNots(TDataCursor& cursor, int nots) {
  // Parsed and verified against the cursor's columns, as a caller would hand a tree over. The tree
  // is then released to a raw pointer that the caller owns.
  TExpressionParser parser;
  parser.SetText("Qty > 1");
  parser.NextToken();
  TExpTreePtr parsed = parser.ParseExpression(kFilterParseFlags);
  TExpressionVerifier verifier;
  verifier.SetContext(&cursor, &TDataCursor::ResolveFilterColumn);
  verifier.Verify(*parsed, true, true);
  TExpToken* tree = parsed.release();
  // Each NOT node is a one-byte boolean over the tree so far, with the parent link set both ways.
  // The caller must give the result to a filter that owns it or free it.
  for (int i = 0; i < nots; ++i) {
    auto* node = new TExpToken();
    node->token_class = TExpTokenClass::Unary;
    node->code = TExpOperator::Not;
    node->text = "NOT";
    node->data_type = kFieldTypeBoolean;
    node->data_size = 1;
    node->left = tree;
    tree->parent = node;
    tree = node;
  }
  return tree;
}

// Walks over a filter's condition recurse along the tree, so a condition of
// any depth a caller gives is bounded before anything walks it: a text by
// the chain and nesting limits of the parser, a tree by its depth. Beyond
// the bound the filter is refused with the invalid-filter error and the
// cursor is unchanged; within it the filter selects its rows.
TEST_F(CursorFiltersTest, ConditionsBeyondTheDepthBoundAreRefused) {
  database_.CreateTable("Items", ItemsTable(IndexSets()[1]));
  auto cursor = database_.Open("Items");
  for (const TRow& row : SampleRows()) {
    std::vector<uint8_t> record = RecordOf(*cursor, row);
    cursor->AppendRecord(record.data());
  }
  TCase above_one{"Qty > 1", [](const TRow& r) { return r.qty && *r.qty > 1; }};
  const std::vector<int32_t> above_one_ids = ModelIds(SampleRows(), above_one);
  auto repeat = [](std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
  };
  struct TTextCase {
    std::string what;
    std::string text;
    bool accepted;
  };
  // A chain at exactly kMaxStatementChainLinks extra links is accepted, and one more link is
  // refused. The 100 000 cases are refused too; 50 000 "NOT NOT " pairs make 100 000 NOTs without
  // changing the meaning.
  const std::vector<TTextCase> texts = {
      {"longest AND chain", "Qty > 1" + repeat(" AND Qty > 1", kMaxStatementChainLinks), true},
      {"AND chain one link too long", "Qty > 1" + repeat(" AND Qty > 1", kMaxStatementChainLinks + 1), false},
      {"100 000 chained ANDs", "Qty > 1" + repeat(" AND Qty > 1", 100000), false},
      {"100 000 chained ORs", "Qty > 1" + repeat(" OR Qty > 1", 100000), false},
      {"100 000 nested parentheses", repeat("(", 100000) + "Qty > 1" + repeat(")", 100000), false},
      {"100 000 NOTs", repeat("NOT NOT ", 50000) + "Qty > 1", false},
  };
  for (const TTextCase& c : texts) {
    SCOPED_TRACE(c.what);
    TDataCursor::TFilterSource source;
    source.text = c.text;
    if (!c.accepted) {
      EXPECT_EQ(ErrorContextOf([&] { cursor->AddFilter(source); }).code, VORLEK_INVALIDFILTER);
      // A refused filter must leave the list empty.
      EXPECT_EQ(cursor->FilterCount(), 0u);
      continue;
    }
    TFilter* filter = cursor->AddFilter(source);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(VisibleIds(*cursor), above_one_ids);
    cursor->DropFilter(filter);
  }

  // kMaxFilterConditionDepth - 2 NOTs plus the comparison and its operands reach the bound exactly
  // and are accepted. kMaxFilterConditionDepth NOTs go two levels over and are refused, as are 100
  // 000.
  for (const size_t nots : {kMaxFilterConditionDepth - 2, kMaxFilterConditionDepth, size_t{100000}}) {
    SCOPED_TRACE(nots);
    // The comparison under the NOTs is one level, its operands another.
    const bool accepted = nots + 2 <= kMaxFilterConditionDepth;
    TExpToken* tree = QtyAboveOneUnderNots(*cursor, static_cast<int>(nots));
    TDataCursor::TFilterSource source;
    source.tree = tree;
    // Ownership passes to the filter only when it is accepted. A refused tree stays with the
    // caller and is freed with FreeExpression.
    source.owns_tree = accepted;
    if (!accepted) {
      EXPECT_EQ(ErrorContextOf([&] { cursor->AddFilter(source); }).code, VORLEK_INVALIDFILTER);
      EXPECT_EQ(cursor->FilterCount(), 0u);
      FreeExpression(tree);
      continue;
    }
    TFilter* filter = cursor->AddFilter(source);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(VisibleIds(*cursor), above_one_ids);
    cursor->DropFilter(filter);
  }
}

}  // namespace
}  // namespace vorlek
