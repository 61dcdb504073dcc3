// Where the answer table of a canned SELECT lives: in memory while it is
// small, in the session's private folder once it outgrows its limit, and
// nowhere once its statement is gone; its rows, order and reuse by a
// prepared statement are the same either way.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/lib/locale_services.h"
#include "engine/sql/tests/sql_test_fixture.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

// The table files in folder (the lock file is not one).
std::vector<std::string> TableFiles(const testing::TTempFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Directory())) {
    const std::string extension = entry.path().extension().string();
    if (CompareNames(extension, Engine().TableDataExtension()) == 0 ||
        CompareNames(extension, Engine().TableIndexExtension()) == 0 ||
        CompareNames(extension, Engine().TableBlobExtension()) == 0)
      names.push_back(entry.path().filename().string());
  }
  return names;
}

std::vector<int32_t> ReadColumn(TDataCursor& result) {
  std::vector<int32_t> values;
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  result.SetToBegin();
  while (result.GetNextRecord(record.data()) == kReadOK) {
    int32_t value = 0;
    bool blank = true;
    result.GetTableField(1, record.data(), blank, &value);
    values.push_back(value);
  }
  return values;
}

TEST(AnswerTable, StaysInMemoryUntilItOutgrowsItsLimitThenMovesToThePrivateFolder) {
  struct TCase {
    const char* what;
    int64_t spill_bytes;  // 0: the default
    bool on_disk;
  };
  const TCase cases[] = {
      {"small answer", 0, false},
      {"answer past its limit", 64, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TTempFolder data("answer_data");
    testing::TTempFolder private_folder("answer_private");
    TDataSession& session = Engine().CreateSession();
    session.SetPrivateDirectory(private_folder.Directory());
    TDataDirectory& directory = session.OpenDatabase("data", data.Directory(), false, false);
    TTableDefinition definition;
    definition.fields = {DeclaredField(1, "a", kFieldTypeInteger)};
    {
      TDataCursor writer(directory);
      writer.SetTableName("u");
      writer.SetExclusive(true);
      writer.CreateTable(definition, true);
      writer.OpenCursor();
      std::vector<uint8_t> record(writer.GetRecordSize(), 0);
      for (int32_t a = 0; a < 200; ++a) {
        writer.InitRecord(record.data());
        writer.PutTableField(1, record.data(), false, true, &a);
        writer.AppendRecord(record.data());
      }
      writer.CloseCursor();
    }
    std::vector<int32_t> expected;
    for (int32_t a = 199; a >= 0; --a) expected.push_back(a);
    {
      TQueryStatement statement(directory);
      statement.Prepare("SELECT a FROM u ORDER BY a DESC");
      if (c.spill_bytes != 0) statement.Query()->answer_spill_bytes = c.spill_bytes;
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        TDataCursor* result = nullptr;
        std::string plan;
        statement.Execute(result, {}, {}, nullptr, false, plan);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ReadColumn(*result), expected);
        EXPECT_EQ(result->GetRecordCount(), 200u);
        const std::string name = result->TableNameValue();
        EXPECT_EQ(result->DisplayNameValue(), "query (" + name + ")");
        const std::vector<std::string> files = TableFiles(private_folder);
        if (c.on_disk) {
          EXPECT_FALSE(files.empty());
          EXPECT_TRUE(std::filesystem::exists(private_folder / (name + Engine().TableDataExtension())));
        } else {
          EXPECT_TRUE(files.empty()) << files.front();
        }
      }
    }
    EXPECT_TRUE(TableFiles(private_folder).empty());
    EXPECT_TRUE(TableFiles(data).size() >= 1u);
    Engine().FreeSession(&session);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
