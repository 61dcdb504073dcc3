// Delimited text import and export: a round trip of every non-BLOB type
// with awkward strings and separators, and the edge cases of the import.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/conversions.h"
#include "testing/temp_folder.h"

namespace vorlek::cursor_test {
namespace {

// Thirteen fields, one of each type the delimited text handles, plus a trailing memo that
// AllFields leaves out by default.
TTableDefinition AllTypesTable() {
  TTableDefinition definition;
  uint16_t n = 0;
  // The shared builder takes the subtype before the size, so Text is a String of 40 and Money a
  // Float with the currency subtype.
  definition.fields = {
      MakeField(++n, "Text", kFieldTypeString, 0, 40),    MakeField(++n, "Day", kFieldTypeDate),
      MakeField(++n, "Flag", kFieldTypeBoolean),           MakeField(++n, "Small", kFieldTypeSmallInt),
      MakeField(++n, "Whole", kFieldTypeInteger),          MakeField(++n, "Real", kFieldTypeFloat),
      MakeField(++n, "Money", kFieldTypeFloat, kFieldSubtypeCurrency),
      MakeField(++n, "Exact", kFieldTypeBcd),              MakeField(++n, "Clock", kFieldTypeTime),
      MakeField(++n, "Moment", kFieldTypeTimestamp),       MakeField(++n, "Unsigned", kFieldTypeWord),
      MakeField(++n, "Large", kFieldTypeLargeInt),         MakeField(++n, "Memo", kFieldTypeBlob, kFieldSubtypeMemo),
  };
  // Field index 7 is Exact, the BCD field, given a scale of 2 for the values such as 3.25 written
  // below.
  definition.fields[7].decimals = 2;
  return definition;
}
// Matches the number of fields AllTypesTable builds; the over-long header case names one more than
// that, plus Text again.
constexpr uint16_t kFieldCount = 13;

// Binary mode keeps CR and LF as written, so the expected file texts compare byte for byte.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode writes the CR and LF of the case texts unchanged.
void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

class TableImportExportTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder and two tables with the same structure, so rows exported from
  // Source import into Target field for field.
  TableImportExportTest() : folder_("import_export") {
    database_.CreateTable("Source", AllTypesTable());
    database_.CreateTable("Target", AllTypesTable());
  }

  // Every field of the cursor, in order.
  static std::vector<const TFieldDesc*> AllFields(TDataCursor& cursor, bool with_blob = false) {
    std::vector<const TFieldDesc*> fields;
    // Field numbers run from 1 to the count; BLOB fields are left out unless asked for.
    for (uint16_t i = 1; i <= cursor.GetFieldCount(); ++i)
      if (with_blob || cursor.GetFieldDesc(i).type != kFieldTypeBlob) fields.push_back(&cursor.GetFieldDesc(i));
    return fields;
  }

  // The stored slots of every record (BLOB slots left out), in order.
  static std::vector<std::vector<uint8_t>> Slots(TDataCursor& cursor) {
    // Compares records by their stored bytes rather than as text, so a round trip must restore
    // every value exactly, NULLs included.
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK) {
      std::vector<uint8_t> row;
      for (uint16_t i = 1; i <= cursor.GetFieldCount(); ++i) {
        const TFieldDesc& field = cursor.GetFieldDesc(i);
        if (field.type == kFieldTypeBlob) continue;
        // Each field's slot is physical_size + 1 bytes, the room it takes in the record.
        std::vector<uint8_t> slot(field.physical_size + 1u, 0);
        cursor.GetFieldBytes(i, record.data(), slot.data());
        row.insert(row.end(), slot.begin(), slot.end());
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Appends name to the folder's path as the folder returns it.
  std::string Path(const std::string& name) const { return folder_.Path() + name; }

  vorlek::testing::TTempFolder folder_;
  // Declared after the folder, so it is built after the folder and destroyed before it.
  TTestDatabase database_;
};

TEST_F(TableImportExportTest, EveryNonBlobTypeRoundTripsWithAwkwardTextAndSeparators) {
  auto source = database_.Open("Source", true);
  // Quotes, both separators, tabs and every kind of line break, plus an empty text that is left
  // NULL.
  const std::vector<std::string> texts = {"plain",          "say \"hi\", then go", "it's ; here", "  leading", "",
                                          "\"\"",             "a,b,c",                "tab\tinside",
                                          "line1\r\nline2",   "cr\ronly",             "lf\nonly",    "\r\n",
                                          "\"q\"\r\n,;\t\"\n", "end\r"};
  int32_t i = 0;
  for (const std::string& text : texts) {
    std::vector<uint8_t> record(source->GetRecordSize(), 0);
    source->InitRecord(record.data());
    // The empty text is never written, so that row's Text stays NULL.
    if (!text.empty()) source->PutField(1, record.data(), false, false, text.c_str());
    uint8_t image[40] = {};
    // A date whose day rises with the row, so every row differs in every field.
    ImportTextToDateTime("2024-02-" + std::to_string(10 + i), kFieldTypeDate, "yyyy-mm-dd", "hh:nn:ss", image);
    source->PutField(2, record.data(), false, false, image);
    const uint16_t flag = static_cast<uint16_t>(i % 2);
    source->PutField(3, record.data(), false, false, &flag);
    const int16_t small = static_cast<int16_t>(-300 + i);
    source->PutField(4, record.data(), false, false, &small);
    const int32_t whole = -2147483647 + i;
    source->PutField(5, record.data(), false, false, &whole);
    const double real = -1234.5625 * (i + 1);
    if (i != 3) source->PutField(6, record.data(), false, false, &real);  // one NULL number
    const double money = 12.34 * i;
    source->PutField(7, record.data(), false, false, &money);
    ImportTextToNumber(std::to_string(i) + ".25", kFieldTypeBcd, '.', 2, image);
    source->PutField(8, record.data(), false, false, image);
    ImportTextToDateTime("13:0" + std::to_string(i) + ":59", kFieldTypeTime, "yyyy-mm-dd", "hh:nn:ss", image);
    source->PutField(9, record.data(), false, false, image);
    ImportTextToDateTime("1999-12-31 23:59:0" + std::to_string(i), kFieldTypeTimestamp, "yyyy-mm-dd", "hh:nn:ss",
                         image);
    source->PutField(10, record.data(), false, false, image);
    const uint16_t word = static_cast<uint16_t>(65535 - i);
    source->PutField(11, record.data(), false, false, &word);
    const int64_t large = -9000000000000000000LL + i;
    source->PutField(12, record.data(), false, false, &large);
    source->AppendRecord(record.data());
    ++i;
  }

  // The decimal separator equals the delimiter: numbers are quoted.
  for (const auto& [delimiter, decimal] : {std::pair{',', ','}, std::pair{';', '.'}, std::pair{'\t', ','}}) {
    SCOPED_TRACE(std::string("delimiter ") + delimiter);
    TDelimitedTextOptions options;
    options.file_name = Path("round.txt");
    options.delimiter = delimiter;
    options.decimal_separator = decimal;
    options.date_format = "yyyy-mm-dd";
    options.time_format = "hh:nn:ss";
    options.headers = true;
    options.fields = AllFields(*source);
    EXPECT_EQ(source->ExportTable(options), texts.size());

    // Reopened and emptied on each pass, so rows from an earlier delimiter do not add to the
    // count.
    auto target = database_.Open("Target", true);
    target->EmptyTable();
    TDelimitedTextOptions import = options;
    import.fields.clear();
    // The file text is printed on failure to show what the export wrote.
    EXPECT_EQ(target->ImportTable(import), texts.size()) << ReadFile(options.file_name);
    EXPECT_EQ(Slots(*target), Slots(*source)) << ReadFile(options.file_name);
  }
}

// Texts with line breaks over many blocks of the import: a block never ends
// inside a quoted value, and the rows keep their order and values.
TEST_F(TableImportExportTest, LineBreaksInsideValuesRoundTripAcrossImportBlocks) {
  // 6000 rows make the file long enough to cross the import's block boundaries many times.
  constexpr int32_t kRows = 6000;
  auto source = database_.Open("Source", true);
  const char* const breaks[] = {"\r\n", "\r", "\n", "\r\n\r\n"};
  for (int32_t i = 0; i < kRows; ++i) {
    std::vector<uint8_t> record(source->GetRecordSize(), 0);
    source->InitRecord(record.data());
    // The two breaks come from i % 4 and (i / 4) % 4, so every 16 rows use all 16 pairs; row 6
    // gets \n then \r.
    const std::string text = "row " + std::to_string(i) + breaks[i % 4] + "\"x\", y" + breaks[(i / 4) % 4];
    source->PutField(1, record.data(), false, false, text.c_str());
    source->PutField(5, record.data(), false, false, &i);
    source->AppendRecord(record.data());
  }
  TDelimitedTextOptions options;
  options.file_name = Path("breaks.txt");
  options.fields = {&source->GetFieldDesc(1), &source->GetFieldDesc(5)};
  EXPECT_EQ(source->ExportTable(options), static_cast<uint32_t>(kRows));
  // Stops the test unless the file is longer than 2 x 65528 bytes, so the import has to read
  // several blocks.
  ASSERT_GT(ReadFile(options.file_name).size(), 2u * 65528u);

  auto target = database_.Open("Target", true);
  // The field list must point at Target's own descriptors, so it is rebuilt after Target is
  // opened.
  options.fields = {&target->GetFieldDesc(1), &target->GetFieldDesc(5)};
  EXPECT_EQ(target->ImportTable(options), static_cast<uint32_t>(kRows));
  EXPECT_EQ(Slots(*target), Slots(*source));
}

TEST_F(TableImportExportTest, ExportWritesQuotesOnlyWhereTheyAreNeeded) {
  auto source = database_.Open("Source", true);
  std::vector<uint8_t> record(source->GetRecordSize(), 0);
  source->InitRecord(record.data());
  source->PutField(1, record.data(), false, false, "say \"hi\"");
  const int32_t whole = 7;
  source->PutField(5, record.data(), false, false, &whole);
  const double real = 1.5;
  source->PutField(6, record.data(), false, false, &real);
  source->AppendRecord(record.data());
  source->InitRecord(record.data());
  source->AppendRecord(record.data());  // NULL text: nothing between the delimiters

  TDelimitedTextOptions options;
  options.file_name = Path("quotes.txt");
  options.fields = {&source->GetFieldDesc(1), &source->GetFieldDesc(5), &source->GetFieldDesc(6)};
  options.headers = true;
  EXPECT_EQ(source->ExportTable(options), 2u);
  // Only the text with quotes is quoted, with its quotes doubled. The NULL row gives empty values,
  // and each line ends in CR LF.
  EXPECT_EQ(ReadFile(options.file_name), "Text,Whole,Real\r\n\"say \"\"hi\"\"\",7,1.5\r\n,,\r\n");
  options.decimal_separator = ',';
  source->ExportTable(options);
  // With ',' as decimal separator, 1.5 becomes 1,5, which holds the delimiter and so is quoted.
  EXPECT_EQ(ReadFile(options.file_name), "Text,Whole,Real\r\n\"say \"\"hi\"\"\",7,\"1,5\"\r\n,,\r\n");

  // An entry names its field by number: its own offsets do not count.
  TFieldDesc stray = source->GetFieldDesc(5);
  // An offset and size far outside the record show that the export looks the field up by its
  // number 5. It writes 7, then an empty line for the NULL row.
  stray.offset = 60000;
  stray.physical_size = 4000;
  options.fields = {&stray};
  options.headers = false;
  source->ExportTable(options);
  EXPECT_EQ(ReadFile(options.file_name), "7\r\n\r\n");
  stray.number = 99;
  // A number the cursor does not have is out of range; an empty field list is an export error.
  EXPECT_EQ(ErrorOf([&] { source->ExportTable(options); }), VORLEK_OUTOFRANGE);
  options.fields.clear();
  EXPECT_EQ(ErrorOf([&] { source->ExportTable(options); }), VORLEK_EXPORTERROR);
}

// An empty message part matches every message, because find of an empty string returns 0.
struct TImportCase {
  const char* name;
  std::string text;
  bool headers;
  TErrorCode error;        // 0: the import succeeds
  std::string message;     // part of the error's message
  uint32_t records;        // appended (also before an error)
};

TEST_F(TableImportExportTest, ImportCases) {
  // A single line of 70000 characters, for the case of a line longer than a block.
  const std::string long_line(70000, 'x');
  // Without headers, values go to Text and Whole in that order, so a,1 fills both and a third
  // value is one too many.
  const std::vector<TImportCase> cases = {
      {"empty file", "", false, 0, "", 0},
      {"empty line", "\r\n", false, 0, "", 0},
      {"delimiters only", ",,\r\n", false, 0, "", 1},
      {"doubled quote", "\"a \"\"b\"\" c\",5\r\n", false, 0, "", 1},
      {"last line without break", "x,1\r\ny,2", false, 0, "", 2},
      {"header names", "Whole,Text\r\n5,abc\r\n", true, 0, "", 1},
      {"unknown header name", "Whole,Nope\r\n", true, VORLEK_OUTOFRANGE, "", 0},
      {"header longer than the table",
       "Text,Day,Flag,Small,Whole,Real,Money,Exact,Clock,Moment,Unsigned,Large,Memo,Text\r\n", true,
       VORLEK_IMPORTERROR, "Invalid number of fields", 0},
      {"too many values", "a,1\r\nb,2,3\r\n", false, VORLEK_IMPORTERROR, "Invalid number of fields", 1},
      {"value that does not convert", "a,xyz\r\n", false, VORLEK_IMPORTERROR, "Invalid expression", 0},
      {"line longer than a block", long_line + "\r\n", false, VORLEK_IMPORTERROR, "Invalid expression", 0},
      {"CR without LF", "a,1\rb\r\n", false, VORLEK_IMPORTERROR, "", 0},
      {"line breaks inside double quotes", "\"line1\r\nline2\",5\r\n\"a\nb\rc\",6\r\n\"\r\n\",7", false, 0, "", 3},
      {"unquoted line break ends the row", "line1\r\nline2,5\r\n", false, 0, "", 2},
      {"double quotes open to the end", "x,1\r\n\"abc\r\n,2\r\n", false, VORLEK_IMPORTERROR, "Expected \"", 1},
  };
  for (const TImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = database_.Open("Target", true);
    // Each case starts from an empty Target; records appended before an error stay, as the rows
    // with a nonzero count after an error show.
    target->EmptyTable();
    WriteFile(Path("in.txt"), c.text);
    TDelimitedTextOptions options;
    options.file_name = Path("in.txt");
    options.headers = c.headers;
    if (!c.headers) options.fields = {&target->GetFieldDesc(1), &target->GetFieldDesc(5)};
    std::vector<uint16_t> progress;
    // Collects each percentage reported; a successful import must report at least once and end at
    // 100.
    target->SetProgressEvent({[](void* data, uint16_t percent) {
                                static_cast<std::vector<uint16_t>*>(data)->push_back(percent);
                              },
                              &progress});
    // A successful import leaves the code 0, as the rows expecting error 0 require.
    const TEngineErrorContext error = ErrorContextOf([&] { target->ImportTable(options); });
    EXPECT_EQ(error.code, c.error) << error.message;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << error.message;
    EXPECT_EQ(target->GetRecordCount(), c.records);
    if (c.error == 0) {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), 100);
    }
  }
}

TEST_F(TableImportExportTest, ImportWithoutFieldsIsRefused) {
  auto target = database_.Open("Target", true);
  WriteFile(Path("in.txt"), "a\r\n");
  TDelimitedTextOptions options;
  options.file_name = Path("in.txt");
  // Neither headers nor a field list is given, so the import has no columns to fill and refuses
  // with an import error.
  const TEngineErrorContext error = ErrorContextOf([&] { target->ImportTable(options); });
  EXPECT_EQ(error.code, VORLEK_IMPORTERROR);
  EXPECT_NE(error.message.find("No fields specified"), std::string::npos) << error.message;
}

}  // namespace
}  // namespace vorlek::cursor_test
