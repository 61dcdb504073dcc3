// Key searches, ranges and filters of live query results and of tables
// opened in their default order, on a local and on a remote session: a live
// result reads in the index that serves its ORDER BY (the primary index
// without one), and every key call works on that index on both.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/components/query_component.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/components/tests/data_set_fixture.h"
#include "engine/components/tests/remote_session_factory.h"

namespace vorlek::components_test {
namespace {

// The suite's world plus b (id primary key, aid, label): thirty rows, ids
// 1..30, aid = 1 + id % 3 (ten rows each), with the index by_a on aid.
class LiveQuerySuite : public DataSetSuite {
 protected:
  void SetUp() override {
    DataSetSuite::SetUp();
    database_->Execute("CREATE TABLE b (id INTEGER NOT NULL, aid INTEGER, label VARCHAR(10), PRIMARY KEY (id))");
    database_->Execute("CREATE INDEX by_a ON b (aid)");
    database_->StartTransaction();
    for (int id = 1; id <= 30; ++id)
      database_->Execute("INSERT INTO b (id, aid, label) VALUES (" + std::to_string(id) + ", " +
                         std::to_string(1 + id % 3) + ", 'L" + std::to_string(id) + "')");
    database_->Commit();
  }

  TVORLEKQuery& Live(const std::string& sql) {
    auto& query = queries_.emplace_back(std::make_unique<TVORLEKQuery>());
    query->SetSessionName(session_->SessionName());
    query->SetDatabaseName("Suite");
    query->SetSQL(sql);
    query->SetRequestLive(true);
    query->Open();
    EXPECT_TRUE(query->CanModify()) << sql;
    return *query;
  }

  void TearDown() override {
    queries_.clear();
    DataSetSuite::TearDown();
  }

  std::vector<std::unique_ptr<TVORLEKQuery>> queries_;
};

std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> values;
  for (int i = from; i <= to; ++i) values.push_back(std::to_string(i));
  return values;
}

TEST_P(LiveQuerySuite, RangesFollowTheOrderByIndex) {
  struct TCase {
    const char* sql;
    std::vector<TVariant> start;
    std::vector<TVariant> end;
    const char* field;
    std::vector<std::string> expected;
    size_t unranged = 30;  // rows once the range is cancelled
  };
  const std::vector<std::string> ten_twos(10, "2");
  const TCase cases[] = {
      {"SELECT * FROM b ORDER BY aid", {int32_t{2}}, {int32_t{2}}, "aid", ten_twos},
      {"SELECT * FROM b ORDER BY id", {int32_t{5}}, {int32_t{9}}, "id", Range(5, 9)},
      // Without ORDER BY the primary index gives the order.
      {"SELECT * FROM b", {int32_t{28}}, {}, "id", Range(28, 30)},
      // Columns reordered and renamed: keys go by the table's fields.
      {"SELECT label, aid AS a, id FROM b ORDER BY id", {int32_t{11}}, {int32_t{13}}, "id", Range(11, 13)},
      {"SELECT label, aid AS a FROM b ORDER BY aid", {int32_t{3}}, {int32_t{3}}, "a",
       std::vector<std::string>(10, "3")},
      // The WHERE clause and the range both hold.
      {"SELECT * FROM b WHERE id > 20 ORDER BY aid", {int32_t{1}}, {int32_t{1}}, "id",
       {"21", "24", "27", "30"}, 10},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    TVORLEKQuery& query = Live(c.sql);
    query.SetRange(c.start, c.end);
    EXPECT_EQ(Column(query, c.field), c.expected);
    EXPECT_EQ(query.RecordCount(), c.expected.size());
    query.CancelRange();
    EXPECT_EQ(Column(query, c.field).size(), c.unranged);
  }
}

TEST_P(LiveQuerySuite, KeySearchesFollowTheOrderByIndex) {
  TVORLEKQuery& by_id = Live("SELECT label, id FROM b ORDER BY id");
  EXPECT_TRUE(by_id.FindKey({int32_t{12}}));
  EXPECT_EQ(by_id.FieldByName("label").AsString(), "L12");
  EXPECT_FALSE(by_id.FindKey({int32_t{31}}));
  EXPECT_EQ(by_id.FieldByName("id").AsInteger(), 12);
  by_id.FindNearest({int32_t{0}});
  EXPECT_EQ(by_id.FieldByName("id").AsInteger(), 1);
  // Key entry takes only the fields of the current index.
  by_id.SetKey();
  EXPECT_EQ(MessageOf([&] { by_id.FieldByName("label").SetAsString("L3"); }),
            "Field 'label' is not in the current index");
  by_id.FieldByName("id").SetAsInteger(7);
  EXPECT_TRUE(by_id.GotoKey());
  EXPECT_EQ(by_id.FieldByName("label").AsString(), "L7");

  TVORLEKQuery& by_a = Live("SELECT * FROM b ORDER BY aid");
  EXPECT_TRUE(by_a.FindKey({int32_t{3}}));
  EXPECT_EQ(by_a.FieldByName("aid").AsInteger(), 3);
  EXPECT_FALSE(by_a.FindKey({int32_t{4}}));
  // A record found by key is the one the dataset edits.
  ASSERT_TRUE(by_a.FindKey({int32_t{2}}));
  const int32_t id = by_a.FieldByName("id").AsInteger();
  by_a.Edit();
  by_a.FieldByName("label").SetAsString("changed");
  by_a.Post();
  EXPECT_TRUE(by_id.FindKey({id}));
  by_id.Refresh();
  EXPECT_EQ(by_id.FieldByName("label").AsString(), "changed");
}

TEST_P(LiveQuerySuite, FiltersWithinARange) {
  TVORLEKQuery& query = Live("SELECT * FROM b ORDER BY id");
  query.SetRange({int32_t{1}}, {int32_t{12}});
  query.SetFilter("aid = 1");
  query.SetFiltered(true);
  EXPECT_EQ(Column(query, "id"), (std::vector<std::string>{"3", "6", "9", "12"}));
  query.SetFilter("");
  query.SetOnFilterRecord([](TDataSet& d, bool& accept) { accept = d.FieldByName("id").AsInteger() > 10; });
  EXPECT_EQ(Column(query, "id"), (std::vector<std::string>{"11", "12"}));
  query.SetFiltered(false);
  query.CancelRange();
  EXPECT_EQ(Column(query, "id").size(), 30u);
}

// A live result of fewer columns than its ORDER BY key's table field number
// reads as well, in that order (a remote client cannot bind the key to its
// columns and keeps to physical record numbers).
TEST_P(LiveQuerySuite, ResultWithoutItsKeyColumnReadsInOrder) {
  TVORLEKQuery& query = Live("SELECT aid FROM b ORDER BY aid");
  const std::vector<std::string> values = Column(query, "aid");
  ASSERT_EQ(values.size(), 30u);
  EXPECT_EQ(values.front(), "1");
  EXPECT_EQ(values.back(), "3");
}

// A table opened without an index name reads in its primary index, and its
// key calls use that index.
TEST_P(LiveQuerySuite, TableInItsDefaultOrder) {
  TTableDataSet& data_set = Open({}, "b");
  EXPECT_TRUE(data_set.FindKey({int32_t{12}}));
  EXPECT_EQ(data_set.FieldByName("label").AsString(), "L12");
  data_set.SetRange({int32_t{5}}, {int32_t{9}});
  EXPECT_EQ(Column(data_set, "id"), Range(5, 9));
  data_set.CancelRange();
  EXPECT_EQ(Column(data_set, "id").size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, LiveQuerySuite, ::testing::Values(LocalSessionFactory(), RemoteSessionFactory()),
                         [](const ::testing::TestParamInfo<TSessionFactory>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlek::components_test
