// The reading half of the dataset suite: navigation, the read statuses,
// record counts, bookmarks, locate and lookup.
#include <gtest/gtest.h>

#include "engine/components/tests/component_test_support.h"
#include "engine/components/tests/data_set_fixture.h"
#include "engine/components/tests/remote_session_factory.h"
#include "testing/engine_errors.h"

namespace vorlek::components_test {
namespace {

// Builds the ids from first to last as decimal strings, both ends included. It counts up when
// first <= last and down otherwise: Ids(1, 3) is {"1","2","3"}, Ids(10, 1) runs 10, 9, ..., 1, and
// equal ends give a single id.
std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; first <= last ? i <= last : i >= last; i += first <= last ? 1 : -1)
    ids.push_back(std::to_string(i));
  return ids;
}

// The table has four fields in the order id, name, price, notes. A name that matches none of them
// raises an error naming the field; it does not return nothing.
TEST_P(DataSetSuite, FieldDefinitionsFollowTheTable) {
  TTableDataSet& data_set = Open();
  ASSERT_EQ(data_set.FieldCount(), 4u);
  EXPECT_EQ(data_set.Fields(0).FieldName(), "id");
  EXPECT_EQ(data_set.Fields(0).DataType(), TDataFieldType::Integer);
  EXPECT_TRUE(data_set.Fields(0).Required());
  EXPECT_EQ(data_set.Fields(1).DataType(), TDataFieldType::String);
  EXPECT_EQ(data_set.Fields(1).Size(), 30);
  EXPECT_EQ(data_set.Fields(2).DataType(), TDataFieldType::Float);
  EXPECT_EQ(data_set.Fields(3).DataType(), TDataFieldType::Memo);
  EXPECT_EQ(MessageOf([&] { data_set.FieldByName("missing"); }), "Field 'missing' not found");
}

// Navigation reads the same records whatever the size of the buffer ring.
TEST_P(DataSetSuite, NavigationWithRingsOfSeveralSizes) {
  // A fresh dataset is opened for each ring size, so 1, 3 and 16 buffers each start from the first
  // record.
  for (uint32_t buffers : {1u, 3u, 16u}) {
    SCOPED_TRACE(buffers);
    TTableDataSet& data_set = Open();
    data_set.SetBufferCount(buffers);
    // Column walks every record from the start, so the dataset ends at Eof with the tenth record
    // still current.
    EXPECT_EQ(Column(data_set, "id"), Ids(1, 10));
    EXPECT_TRUE(data_set.Eof());
    // Reading past the end stays at the end without an exception.
    data_set.Next();
    EXPECT_TRUE(data_set.Eof());
    EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 10);

    std::vector<std::string> backward;
    data_set.Last();
    // Prior on the first record sets Bof and keeps that record current, so the loop collects ids
    // 10 down to 1 and then stops.
    while (!data_set.Bof()) {
      backward.push_back(data_set.FieldByName("id").AsString());
      data_set.Prior();
    }
    EXPECT_EQ(backward, Ids(10, 1));

    data_set.First();
    // From record 1, MoveBy(4) lands on record 5 and returns the four steps it actually took.
    EXPECT_EQ(data_set.MoveBy(4), 4);
    EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 5);
    EXPECT_EQ(data_set.RecNo(), 5);
    EXPECT_EQ(data_set.MoveBy(-2), -2);
    EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 3);
    // From record 3 only seven records lie ahead, so MoveBy(20) stops on record 10, sets Eof and
    // returns 7 rather than 20.
    EXPECT_EQ(data_set.MoveBy(20), 7);
    EXPECT_TRUE(data_set.Eof());
    // RecNo counts from 1, so SetRecNo(6) positions the dataset on id 6.
    data_set.SetRecNo(6);
    EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 6);
    EXPECT_EQ(data_set.RecordCount(), 10u);
    data_set.Close();
  }
}

TEST_P(DataSetSuite, IndexOrderAndTypedValues) {
  // On the byname index, Column reads the names in index order. The check accepts either
  // case-insensitive or plain byte order of the ten names.
  TTableDataSet& data_set = Open("byname");
  const std::vector<std::string> names = Column(data_set, "name");
  ASSERT_EQ(names.size(), 10u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return std::tolower(x) < std::tolower(y); });
  }) || std::is_sorted(names.begin(), names.end()));
  data_set.First();
  TField& price = data_set.FieldByName("price");
  // Every row stores price as 1.5 times its id and leaves notes null.
  EXPECT_EQ(price.AsFloat(), 1.5 * data_set.FieldByName("id").AsInteger());
  EXPECT_TRUE(data_set.FieldByName("notes").IsNull());
  EXPECT_EQ(price.Value().VarType(), TVarType::Double);
}

// The read statuses as record results: only the error statuses raise, and
// only when the fetch asks for a check.
TEST(ReadStatusTest, StatusMapping) {
  // Pairs a raw read status with the record result expected from it.
  struct Case {
    uint16_t status;
    TGetResult result;
  };
  const Case cases[] = {{0, TGetResult::Ok},
                        {VORLEK_BOF, TGetResult::Bof},
                        {VORLEK_EOF, TGetResult::Eof},
                        {VORLEK_KEYORRECDELETED, TGetResult::Error},
                        {VORLEK_NOCURRREC, TGetResult::Error}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The unchecked mapping never raises. The checked mapping raises exactly the status for the
    // two error cases and nothing (0) for Ok, Bof and Eof.
    EXPECT_EQ(ReadStatusToGetResult(c.status, false), c.result);
    const uint16_t raised = testing::ErrorOf([&] { ReadStatusToGetResult(c.status, true); });
    EXPECT_EQ(raised, c.result == TGetResult::Error ? c.status : 0);
  }
}

// A record another user deleted: the unchecked re-read settles on its
// neighbour, and editing it is refused with 8708.
TEST_P(DataSetSuite, RecordDeletedByAnotherUser) {
  // Two steps from the first record leave reader on id 3; writer is a second dataset on the same
  // table.
  TTableDataSet& reader = Open();
  reader.MoveBy(2);
  ASSERT_EQ(reader.FieldByName("id").AsInteger(), 3);
  TTableDataSet& writer = Open();
  ASSERT_TRUE(writer.Locate("id", {int32_t{3}}, {}));
  writer.Delete();
  // Edit re-reads the record and finds it gone, and the refusal leaves reader in Browse rather
  // than Edit.
  EXPECT_EQ(testing::ErrorOf([&] { reader.Edit(); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(reader.State(), TDataSetState::Browse);
  EXPECT_EQ(reader.Fetch(TGetMode::Current, true), TGetResult::Ok);
  // After Refresh the record count drops from 10 to 9 and id 4 is current.
  reader.Refresh();
  EXPECT_EQ(reader.FieldByName("id").AsInteger(), 4);
  EXPECT_EQ(reader.RecordCount(), 9u);
}

// Editing and then deleting a record another user deleted are refused with
// 8708 wherever the record stood, and nothing else is deleted.
TEST_P(DataSetSuite, DeletingARecordAnotherUserDeleted) {
  // Covers the first, a middle and the last of the ten records.
  for (const int id : {1, 3, 10}) {
    SCOPED_TRACE(id);
    TTableDataSet& reader = Open();
    ASSERT_TRUE(reader.Locate("id", {int32_t{id}}, {}));
    TTableDataSet& writer = Open();
    ASSERT_TRUE(writer.Locate("id", {int32_t{id}}, {}));
    writer.Delete();
    EXPECT_EQ(testing::ErrorOf([&] { reader.Edit(); }), VORLEK_KEYORRECDELETED);
    // Cancel clears whatever the failed Edit left behind before Delete is tried.
    reader.Cancel();
    EXPECT_EQ(testing::ErrorOf([&] { reader.Delete(); }), VORLEK_KEYORRECDELETED);
    EXPECT_EQ(reader.State(), TDataSetState::Browse);
    reader.Refresh();
    EXPECT_EQ(reader.RecordCount(), 9u);
    // Puts back a record with the deleted id, so the next pass again starts from ten records and
    // can locate its own id.
    writer.Insert();
    writer.FieldByName("id").SetAsInteger(id);
    writer.Post();
  }
}

TEST_P(DataSetSuite, Bookmarks) {
  TTableDataSet& data_set = Open();
  // From the first record, MoveBy(3) reaches id 4 and the next MoveBy(4) reaches id 8.
  // CompareBookmarks orders by position, ranks a null bookmark below any real one and treats two
  // nulls as equal.
  data_set.MoveBy(3);
  const TBookmark fourth = data_set.GetBookmark();
  data_set.MoveBy(4);
  const TBookmark eighth = data_set.GetBookmark();
  EXPECT_EQ(data_set.CompareBookmarks(&fourth, &eighth), -1);
  EXPECT_EQ(data_set.CompareBookmarks(&eighth, &fourth), 1);
  EXPECT_EQ(data_set.CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(data_set.CompareBookmarks(nullptr, &fourth), -1);
  EXPECT_EQ(data_set.CompareBookmarks(&fourth, nullptr), 1);
  data_set.GotoBookmark(fourth);
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 4);
  EXPECT_TRUE(data_set.BookmarkValid(eighth));
  // Navigation goes on from the bookmark's record.
  data_set.Next();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 5);
}

// Describes one Locate call, where fields is a semicolon-separated list matched in order against
// values.
struct TLocateCase {
  const char* name;
  std::string fields;
  std::vector<TVariant> values;
  TLocateOptions options;
  int expected_id;  // 0: not found
};

TEST_P(DataSetSuite, LocateByOneAndThreeFields) {
  // A partial key matches a prefix of the last field. Price is 1.5 times the id, so id 5 has 7.5
  // and id 6 has 9.0; that is why 7.0 finds nothing while 9.0 with "nam" finds id 6.
  const std::vector<TLocateCase> cases = {
      {"one field", "id", {int32_t{7}}, {}, 7},
      {"one field, no match", "id", {int32_t{70}}, {}, 0},
      {"exact name", "name", {std::string("Name04")}, {}, 4},
      {"case differs", "name", {std::string("NAME04")}, {}, 0},
      {"case-insensitive", "name", {std::string("NAME04")}, {.case_insensitive = true}, 4},
      {"partial", "name", {std::string("name0")}, {.partial_key = true}, 3},
      {"partial and case-insensitive", "name", {std::string("NAME1")}, {.case_insensitive = true, .partial_key = true},
       10},
      {"three fields", "id;name;price", {int32_t{5}, std::string("Name05"), 7.5}, {}, 5},
      {"three fields, one differs", "id;name;price", {int32_t{5}, std::string("Name05"), 7.0}, {}, 0},
      {"three fields, last partial", "price;id;name", {9.0, int32_t{6}, std::string("nam")}, {.partial_key = true}, 6},
  };
  TTableDataSet& data_set = Open();
  for (const TLocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from record 1, so the test can see that a failed Locate leaves the cursor
    // where it was.
    data_set.First();
    const bool found = data_set.Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.expected_id != 0);
    if (found) {
      EXPECT_EQ(data_set.FieldByName("id").AsInteger(), c.expected_id);
    } else {
      EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 1);
    }
    EXPECT_EQ(data_set.State(), TDataSetState::Browse);
  }
}

TEST_P(DataSetSuite, LocateRefusals) {
  TTableDataSet& data_set = Open();
  std::string many = "id";
  // many holds "id" plus 128 more, 129 fields in all, one past the limit.
  for (int i = 0; i < 128; ++i) many += ";id";
  struct Case {
    std::string fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {many, "Too many fields for locate"},
      {"", "No fields specified for locate"},
      {"nothing", "Field 'nothing' not found"},
      {"notes", "Blob field 'notes' not allowed in locate or lookup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 20));
    EXPECT_EQ(MessageOf([&] { data_set.Locate(c.fields, {std::string("x")}, {}); }), c.message);
    // The filtering state of the search is gone again.
    EXPECT_EQ(data_set.State(), TDataSetState::Browse);
  }
  // 128 fields are allowed.
  std::string most = "id";
  // most holds "id" plus 127 more, 128 fields in all, and each is matched against the value 2.
  for (int i = 0; i < 127; ++i) most += ";id";
  std::vector<TVariant> values(128, TVariant{int32_t{2}});
  EXPECT_TRUE(data_set.Locate(most, values, {}));
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 2);
}

TEST_P(DataSetSuite, LookupLeavesTheView) {
  TTableDataSet& data_set = Open();
  data_set.MoveBy(1);
  // Lookup returns the listed result fields of the first match, in the order given, without moving
  // the cursor. Id 9 gives its name and a price of 1.5 * 9 = 13.5 while id 2 stays current, and a
  // search with no match gives an empty vector.
  const std::vector<TVariant> values = data_set.Lookup("id", {int32_t{9}}, "name;price");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].Get<std::string>(), "name09");
  EXPECT_EQ(values[1].Get<double>(), 13.5);
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 2);
  EXPECT_TRUE(data_set.Lookup("id", {int32_t{99}}, "name").empty());
  data_set.Next();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 3);
}

// Runs every DataSetSuite test once with a local session and once with a remote one, and names
// each run after its factory.
INSTANTIATE_TEST_SUITE_P(Sessions, DataSetSuite, ::testing::Values(LocalSessionFactory(), RemoteSessionFactory()),
                         [](const ::testing::TestParamInfo<TSessionFactory>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlek::components_test
