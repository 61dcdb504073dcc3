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
      // Line breaks inside double quotes are part of the value; an unquoted
      // one still ends it.
      {"\"a\r\nb\",\"c\nd\re\"\r\n", {"4:a\r\nb", "44:,", "4:c\nd\re", "13:\r", "10:\n"}},
      {"\"\r\n\",\"x\"\"\n\"\"\"", {"4:\r\n", "44:,", "4:x\"\n\""}},
      {"x\ny", {"1:x", "10:\n", "1:y"}},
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
      // Double quotes open to the end, across a line break.
      {"\"ab\r\ncd", "Expected \" but instead found \"ab\r\nc in import data", 1, 1},
      // The lines a quoted value spans count for the values after it.
      {"\"a\r\nbc\",'", "Expected ' but instead found  in import data", 2, 5},
      {"\"a\n\n\rb\"\r\n'x\r\n", "Expected ' but instead found ' in import data", 5, 1},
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
  // An error about a value that spans lines names the line it starts on.
  parser.SetText("x,\"a\r\nb\"\r\n");
  for (int i = 0; i < 3; ++i) parser.NextValue();
  EXPECT_EQ(parser.ValueText(), "a\r\nb");
  error = RaisedBy([&] { parser.InvalidValueError(); });
  EXPECT_EQ(error.message, "Invalid expression \"a\r\nb\" found in import data");
  EXPECT_EQ(error.line, 1u);
  EXPECT_EQ(error.column, 3u);
  parser.NextValue();
  EXPECT_TRUE(parser.IsValueKind(kImportValueCarriageReturn));
  error = RaisedBy([&] { parser.InvalidValueError(); });
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.column, 3u);

  const std::string long_value(300, 'v');
  parser.SetText(long_value);
  parser.NextValue();
  error = RaisedBy([&] { parser.InvalidValueError(); });
  EXPECT_EQ(error.message.size(), 255u);
}

// The import cuts its blocks after the last complete row: a CR LF inside
// double quotes ends no row.
TEST(ImportParser, CompleteRowsEndAtALineBreakOutsideDoubleQuotes) {
  struct Case {
    std::string text;
    size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"no break", 0},
      {"a,b\r\nc", 5},
      {"a\r\nb\r\n", 6},
      {"\"x\r\ny\",1\r\n\"open\r\n", 10},
      {"\"\r\n", 0},
      {"\"a\"\"\r\n\"\r\n", 9},
      {"x\ry\r\n", 5},
      {"'a\r\n", 4},
      {"q\"\r\nz", 4},
      {"1;\"a;b\r\n\";2\r\n3", 13},
  };
  for (const Case& c : cases) {
    const char delimiter = c.text.find(';') != std::string::npos ? ';' : ',';
    EXPECT_EQ(TImportParser::CompleteRowsLength(c.text, delimiter), c.length) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vorlek
