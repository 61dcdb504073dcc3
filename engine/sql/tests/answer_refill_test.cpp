// A prepared SELECT run again and again: each run's answer is the one a new
// statement would make with the same values, whether the run wrote its one
// row over the last run's row or emptied the answer and filled it again.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/lib/conversions.h"
#include "engine/sql/tests/sql_test_fixture.h"
#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// What a consumer sees of an answer: its rows, the row it stands on, its
// count and its data header (the moment of the last update left out).
struct TAnswerView {
  std::vector<std::string> rows;
  std::vector<uint8_t> current;
  uint32_t count = 0;
  std::vector<uint8_t> header;
  bool operator==(const TAnswerView&) const = default;
};

TAnswerView View(TQueryStatement& statement, TDataCursor& result) {
  TAnswerView view;
  view.count = result.GetRecordCount();
  view.current.assign(result.GetRecordSize(), 0);
  if (result.GetCurrentRecord(view.current.data(), false) != kReadOK) view.current.clear();
  TTableFileHeader::TImage header{};
  result.GetDataHeader(header);
  std::memset(header.data() + kDataHeaderLastUpdateOffset, 0, sizeof(double));
  view.header.assign(header.begin(), header.end());
  view.rows = AnswerRows(statement, result);
  return view;
}

TEST(AnswerRefill, EachRunOfAPreparedSelectAnswersAsANewStatementWould) {
  TSQLTestDatabase database;
  for (int a = 1; a <= 4; ++a)
    RunSql(database, "INSERT INTO p (a, c) VALUES (" + std::to_string(a) + ", 'p" + std::to_string(a) + "')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (1, 'x')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (2, 'y')");
  RunSql(database, "INSERT INTO u (a, c) VALUES (2, 'z')");
  struct TCase {
    const char* sql;
    std::vector<int32_t> values;  // one run each
  };
  const TCase cases[] = {
      // One row a run, then none, then one again.
      {"SELECT a, c FROM p WHERE a = ?", {1, 2, 2, 9, 3, 4, 4}},
      // One row, two rows, one row.
      {"SELECT c FROM u WHERE a = ?", {1, 1, 2, 1, 3, 1}},
      // The answer keyed on its order: a new key is a new leaf entry.
      {"SELECT c FROM p WHERE a = ? ORDER BY c", {1, 2, 2, 3}},
      {"SELECT a, c FROM p WHERE a >= ? TOP 1", {4, 3, 1, 9, 2}},
      {"SELECT COUNT(*) FROM u WHERE a = ?", {1, 2, 2, 3}},
  };
  TFieldDesc slot = DeclaredField(1, "n", kFieldTypeInteger);
  CalcFieldPhysicalSize(slot);
  slot.offset = 0;
  const std::vector<TFieldDesc> descs = {slot};
  std::vector<uint8_t> params(5, 0);
  params[0] = 1;
  std::string plan;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TQueryStatement prepared(database.Directory());
    prepared.Prepare(c.sql);
    for (const int32_t value : c.values) {
      SCOPED_TRACE(value);
      WriteInt32Value(&params[1], value);
      TDataCursor* again = nullptr;
      prepared.Execute(again, descs, params, nullptr, false, plan);
      ASSERT_NE(again, nullptr);
      TQueryStatement fresh(database.Directory());
      fresh.Prepare(c.sql);
      TDataCursor* first = nullptr;
      fresh.Execute(first, descs, params, nullptr, false, plan);
      ASSERT_NE(first, nullptr);
      const TAnswerView expected = View(fresh, *first);
      EXPECT_EQ(prepared.RowsAffected(), fresh.RowsAffected());
      const TAnswerView seen = View(prepared, *again);
      EXPECT_EQ(seen.rows, expected.rows);
      EXPECT_TRUE(seen.current == expected.current);
      EXPECT_EQ(seen.count, expected.count);
      EXPECT_TRUE(seen.header == expected.header);
    }
  }
}

}  // namespace
}  // namespace vorlek::sql_test
