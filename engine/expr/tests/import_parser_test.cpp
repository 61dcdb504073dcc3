#include "engine/expr/import_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RaisedBy;

struct TScanned {
  std::vector<std::string> values;  // "kind:text" per value, up to the end
  TEngineErrorContext error;
};

// Scans to the end, calling NewLine after every line feed and after a
// carriage return that no line feed follows.
TScanned Scan(std::string_view text, char delimiter = ',') {
  TImportParser parser;
  parser.delimiter = delimiter;
  parser.table_name = "customer";
  TScanned scanned;
  scanned.error = RaisedBy([&] {
    parser.SetText(text);
    for (;;) {
      parser.NextValue();
      if (parser.IsValueKind(kImportValueEnd)) break;
      scanned.values.push_back(std::to_string(parser.ValueKind()) + ":" + parser.ValueText());
      if (parser.IsValueKind(kImportValueLineFeed)) parser.NewLine();
    }
  });
  return scanned;
}

TEST(ImportParser, ValuesKindsAndTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"a, 'b,c',  d\r\n", {"1:a", "44:,", "3:b,c", "44:,", "1:d", "13:\r", "10:\n"}},
      {"'It''s'", {"3:It's"}},
      {"\"say \"\"hi\"\"\", 'x\"\"y'", {"4:say \"hi\"", "44:,", "3:x\"\"y"}},
      {"a,,b", {"1:a", "44:,", "44:,", "1:b"}},
      {"\tx,y", {"1:\tx", "44:,", "1:y"}},
      {"a b  ,c", {"1:a b  ", "44:,", "1:c"}},
      {"'a'b,", {"3:a", "1:b", "44:,"}},
      {"O''Neil;\"q\"\"\"", {"1:O'Neil", "59:;", "4:q\""}},
      {"", {}},
      {"   ", {}},
      {"''", {"3:"}},
  };
  for (const Case& c : cases) {
    const TScanned scanned = Scan(c.text, c.text.find(';') != std::string::npos ? ';' : ',');
    EXPECT_EQ(scanned.error.code, 0) << c.text << ": " << scanned.error.message;
    EXPECT_EQ(scanned.values, c.values) << c.text;
  }
}

TEST(ImportParser, ErrorsCarryTheCallersCodeContextAndPosition) {
  struct Case {
    std::string text;
    const char* message;
    uint32_t line, column;
  };
  const Case cases[] = {
      // An open quote: the found text runs up to the last character before the break.
      {"x,'abc\r\ny", "Expected ' but instead found 'ab in import data", 1, 3},
      {"1\n2,\"abc", "Expected \" but instead found \"ab in import data", 2, 3},
      {"'", "Expected ' but instead found  in import data", 1, 1},
      // A zero byte in mid-buffer is refused where it stands.
      {std::string("a,b\0c,d", 7), "Invalid expression #0 found in import data", 1, 4},
      {std::string("a\n'b\0'", 6), "Invalid expression #0 found in import data", 2, 3},
      {std::string("a,\0", 3), "Invalid expression #0 found in import data", 1, 3},
  };
  for (const Case& c : cases) {
    const TScanned scanned = Scan(c.text);
    EXPECT_EQ(scanned.error.code, VORLEK_IMPORTERROR);
    EXPECT_EQ(scanned.error.message, c.message) << c.text;
    EXPECT_EQ(scanned.error.line, c.line) << c.text;
    EXPECT_EQ(scanned.error.column, c.column) << c.text;
    EXPECT_EQ(scanned.error.table, "customer");
  }

  TImportParser parser;
  parser.error_code = VORLEK_IMPORTERROR;
  parser.table_name = "orders";
  parser.SetText("a,bad\r\n");
  parser.NextValue();
  parser.NextValue();
  parser.NextValue();
  EXPECT_EQ(parser.ValueText(), "bad");
  TEngineErrorContext error = RaisedBy([&] { parser.InvalidValueError(); });
  EXPECT_EQ(error.message, "Invalid expression bad found in import data");
  EXPECT_EQ(error.column, 3u);
  error = RaisedBy([&] { parser.ExpectedCharError(';'); });
  EXPECT_EQ(error.message, "Expected ; but instead found bad in import data");
  parser.NextValue();
  EXPECT_TRUE(parser.IsValueKind(kImportValueCarriageReturn));
  error = RaisedBy([&] { parser.ExpectedCharError(','); });
  EXPECT_EQ(error.message, "Missing , in import data");
  error = RaisedBy([&] { parser.Error("Invalid number of fields"); });
  EXPECT_EQ(error.message, "Invalid number of fields in import data");
  EXPECT_EQ(error.code, VORLEK_IMPORTERROR);
  EXPECT_EQ(error.table, "orders");
  const std::string long_value(300, 'v');
  parser.SetText(long_value);
  parser.NextValue();
  error = RaisedBy([&] { parser.InvalidValueError(); });
  EXPECT_EQ(error.message.size(), 255u);
}

}  // namespace
}  // namespace vorlek
