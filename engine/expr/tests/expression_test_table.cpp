/*
 * Builds a fixture for expression-engine tests. Helper functions encode integers, floats, text,
 * BCD, dates and times as byte vectors. A fixed column list (each base column plus an "N"-prefixed
 * copy) and a standard row give TestResolver and TestColumnCallback the type and value of every
 * column, and TFakeCursor records text-search calls. Run drives the whole path: ParseAndVerify
 * parses the text and binds columns, FillBuffers can optionally poison node buffers,
 * EvaluateExpression pulls values through the callback, and ValueText renders the root result.
 * Engine errors are caught and returned as message, code, line and column instead of a value.
 */
#include "engine/expr/tests/expression_test_table.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "engine/expr/typed_operators.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek::testing {

// Widths other than 2, 4 or 8 give an all-zero vector of that width. Width 2 writes the low 16
// bits unsigned, so -3 keeps the same bit pattern a signed 16-bit reader turns back into -3.
TTestValue IntegerValue(int64_t v, int32_t width) {
  std::vector<uint8_t> bytes(static_cast<size_t>(width), 0);
  if (width == 2) WriteUInt16Value(bytes.data(), static_cast<uint16_t>(v));
  if (width == 4) WriteInt32Value(bytes.data(), static_cast<int32_t>(v));
  if (width == 8) WriteInt64Value(bytes.data(), v);
  return bytes;
}

TTestValue FloatValue(double v) {
  std::vector<uint8_t> bytes(8, 0);
  WriteDoubleValue(bytes.data(), v);
  return bytes;
}

// A trailing zero byte is appended, so "Smith" becomes six bytes.
TTestValue TextValue(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

TTestValue BcdValue(int64_t currency, uint8_t scale) {
  std::vector<uint8_t> bytes(kBcdSize, 0);
  CurrencyToBcd(currency, scale, bytes.data());
  return bytes;
}

// Booleans are stored as 2-byte integers 1 or 0, matching the width-2 Bo column.
TTestValue BooleanValue(bool v) { return IntegerValue(v ? 1 : 0, 2); }

TTestValue DateValue(int32_t year, int32_t month, int32_t day) {
  int32_t day_number = 0;
  TryEncodeDayNumber(year, month, day, day_number);
  return IntegerValue(day_number, 4);
}

TTestValue TimeValue(int32_t hour, int32_t minute, int32_t second, int32_t msec) {
  int32_t msecs = 0;
  TryEncodeTimeOfDay(hour, minute, second, msec, msecs);
  return IntegerValue(msecs, 4);
}

// Day number and milliseconds of day are combined into a TTimeStamp, with milliseconds fixed at
// zero, and stored as an 8-byte double.
TTestValue TimestampValue(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  int32_t day_number = 0;
  int32_t msecs = 0;
  TryEncodeDayNumber(year, month, day, day_number);
  TryEncodeTimeOfDay(hour, minute, second, 0, msecs);
  return FloatValue(TimeStampToMSecs(TTimeStamp{msecs, day_number}));
}

// Built once, on the first call. Entries hold name, type, subtype, size and an optional scale.
// TestResolver uses position plus one as the field number, so the order matters: base columns are
// 1 to 20 and their copies are 21 to 40.
const std::vector<TTestColumn>& TestColumns() {
  static const std::vector<TTestColumn> columns = [] {
    std::vector<TTestColumn> base = {
        {"I", kFieldTypeInteger, 0, 4},
        {"S", kFieldTypeSmallInt, 0, 2},
        {"W", kFieldTypeWord, 0, 2},
        {"L", kFieldTypeLargeInt, 0, 8},
        {"F", kFieldTypeFloat, 0, 8},
        {"C", kFieldTypeFloat, kFieldSubtypeCurrency, 8},
        {"B", kFieldTypeBcd, 0, 34, 2},
        {"D", kFieldTypeDate, 0, 4},
        {"T", kFieldTypeTime, 0, 4},
        {"TS", kFieldTypeTimestamp, 0, 8},
        {"Name", kFieldTypeString, 0, 21},
        {"Name2", kFieldTypeString, 0, 31},
        {"Fc", kFieldTypeString, kFieldSubtypeFixedChar, 11},
        {"M", kFieldTypeBlob, kFieldSubtypeMemo, 8},
        {"Blob", kFieldTypeBlob, 0, 8},
        {"Bo", kFieldTypeBoolean, 0, 2},
        {"By", kFieldTypeBytes, 0, 4},
        {"AI", kFieldTypeInteger, kFieldSubtypeAutoInc, 4},
        {"B4", kFieldTypeBcd, 0, 34, 4},
        {"B0", kFieldTypeBcd, 0, 34, 0},
    };
    std::vector<TTestColumn> all = base;
    // The loop iterates by value, so renaming the copy leaves base untouched; "I" yields "NI" and
    // "Name" yields "NName".
    for (TTestColumn column : base) {
      column.name = "N" + column.name;
      all.push_back(column);
    }
    return all;
  }();
  return columns;
}

TTestRow StandardRow() {
  TTestRow row;
  row["I"] = IntegerValue(7, 4);
  row["S"] = IntegerValue(-3, 2);
  row["W"] = IntegerValue(65535, 2);
  row["L"] = IntegerValue(9000000000LL, 8);
  row["F"] = FloatValue(2.5);
  row["C"] = FloatValue(1.25);
  row["B"] = BcdValue(123400, 2);  // 12.34
  row["D"] = DateValue(2004, 1, 31);
  row["T"] = TimeValue(10, 30, 0, 0);
  row["TS"] = TimestampValue(2004, 1, 31, 10, 30, 0);
  row["Name"] = TextValue("Smith");
  row["Name2"] = TextValue("Jones");
  row["Fc"] = TextValue("AB");
  row["M"] = TextValue("123");
  row["Blob"] = TextValue("raw");
  row["Bo"] = BooleanValue(true);
  row["By"] = TTestValue(std::vector<uint8_t>{1, 2, 3, 4});
  row["AI"] = IntegerValue(12, 4);
  row["B4"] = BcdValue(12345, 4);  // 1.2345
  row["B0"] = BcdValue(-70000, 0);  // -7
  for (const TTestColumn& column : TestColumns()) {
    // Every prefixed copy is set to null. The two exclusions keep the base columns Name and Name2,
    // which also start with N, holding their text; NName and NName2 are still nulled.
    if (column.name[0] == 'N' && column.name != "Name" && column.name != "Name2") row[column.name] = std::nullopt;
  }
  return row;
}

// Records the arguments as one comma-joined string in last_search. Reports a match only when words
// is non-empty and appears as a substring of text.
bool TFakeCursor::EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                                     std::string_view words) {
  last_search = std::to_string(field_number) + "," + std::string(column_name) + "," + std::string(text) + "," +
                std::string(words);
  return !words.empty() && text.find(words) != std::string_view::npos;
}

int32_t TFakeCursor::EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                                        std::string_view words) {
  // Called only so the arguments are recorded in last_search; its result is discarded.
  EvaluateTextSearch(field_number, column_name, text, words);
  int32_t count = 0;
  // Counts non-overlapping matches, because each search resumes after the previous match ends:
  // "aaaa" with "aa" counts 2. Empty words starts at npos and counts 0.
  for (size_t at = words.empty() ? std::string_view::npos : text.find(words); at != std::string_view::npos;
       at = text.find(words, at + words.size())) {
    ++count;
  }
  return count;
}

// Does a linear search for an exact name match and copies the column metadata into the node.
// field_number is index plus one, so 0 stays free for the COUNT(*) case in the callback. Unknown
// names return false.
bool TestResolver(void* owner, TExpToken& node) {
  auto* table = static_cast<TTestTable*>(owner);
  const std::vector<TTestColumn>& columns = TestColumns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name != node.column_name) continue;
    node.data_type = columns[i].type;
    node.subtype = columns[i].subtype;
    node.data_size = columns[i].size;
    node.scale = columns[i].scale;
    node.field_number = static_cast<uint16_t>(i + 1);
    node.source = static_cast<TExpressionSource*>(&table->cursor);
    return true;
  }
  return false;
}

void TestColumnCallback(void* owner, void* /*data*/, TExpToken& node) {
  auto* table = static_cast<TTestTable*>(owner);
  ++table->callback_count;
  if (node.field_number == 0) {  // "*" of COUNT(*)
    node.is_null = true;
    return;
  }
  // Both at() calls throw std::out_of_range for a field number past the list or a column missing
  // from the row.
  const TTestColumn& column = TestColumns().at(node.field_number - 1u);
  const TTestValue& value = table->row.at(column.name);
  if (!value) {
    // A careless callback: the flag only, the buffer as the last row left it.
    node.is_null = true;
    return;
  }
  // The room is the larger of the declared size and the stored bytes, and it is zero-filled first.
  // So "AB" in the 11-byte Fc column is padded with zeros after its terminator.
  const int32_t size = std::max<int32_t>(node.data_size, static_cast<int32_t>(value->size()));
  // Blob nodes take the actual byte count as their value size, e.g. 4 for "123" plus its
  // terminator.
  if (column.type == kFieldTypeBlob) node.SetValueSize(static_cast<int32_t>(value->size()));
  uint8_t* buffer = ValueRoom(node, size);
  std::memset(buffer, 0, static_cast<size_t>(size));
  std::memcpy(buffer, value->data(), value->size());
}

// Boolean and Word share the unsigned 16-bit reader. Floats use the shortest round-trip text from
// to_chars. BCD shows its decimal text, then "/" and the places bits of the second byte. Types not
// listed, such as bytes, become uppercase hex pairs, so By renders as "01020304".
std::string ValueText(const TExpToken& node) {
  if (node.is_null) return "NULL";
  const uint8_t* v = node.Value();
  char buffer[64];
  switch (node.data_type) {
    case kFieldTypeString:
    case kFieldTypeBlob:
      return std::string(TokenText(node));
    case kFieldTypeBoolean:
    case kFieldTypeWord:
      return std::to_string(ReadUInt16Value(v));
    case kFieldTypeSmallInt:
      return std::to_string(ReadInt16Value(v));
    case kFieldTypeInteger:
      return std::to_string(ReadInt32Value(v));
    case kFieldTypeLargeInt:
      return std::to_string(ReadInt64Value(v));
    case kFieldTypeFloat: {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, ReadDoubleValue(v)).ptr;
      return std::string(buffer, end);
    }
    case kFieldTypeBcd:
      return CurrencyToText(BcdToCurrency(v), '.') + "/" + std::to_string(v[1] & kBcdPlacesMask);
    case kFieldTypeDate:
      return DayNumberToSQLText(ReadInt32Value(v));
    case kFieldTypeTime:
      return MSecsOfDayToSQLText(true, ReadInt32Value(v));
    case kFieldTypeTimestamp:
      return TimeStampToSQLText(true, MSecsToTimeStamp(ReadDoubleValue(v)));
    default: {
      std::string text;
      for (uint8_t byte : node.ValueBytes()) {
        std::snprintf(buffer, sizeof buffer, "%02X", byte);
        text += buffer;
      }
      return text;
    }
  }
}

// SQL mode switches error code and context on both stages and allows predicates and aggregates;
// otherwise filter flags apply. Any token left after the expression raises InvalidExpressionError,
// and column names bind through TestResolver.
TExpTreePtr ParseAndVerify(const std::string& text, TTestTable& table, TRunMode mode) {
  TExpressionParser parser;
  TExpressionVerifier verifier;
  if (mode == TRunMode::Sql) {
    parser.error_code = VORLEK_SQLPARSE;
    parser.context = kSQLStatementContext;
    verifier.error_code = VORLEK_SQLPARSE;
    verifier.context = kSQLStatementContext;
  }
  parser.SetText(text);
  parser.NextToken();
  TExpTreePtr tree =
      parser.ParseExpression(mode == TRunMode::Sql ? TParseFlags{kParsePredicates | kParseAggregates} : kFilterParseFlags);
  if (!parser.IsTokenKind(kTokenEnd)) parser.InvalidExpressionError();
  verifier.SetContext(&table, TestResolver);
  verifier.Verify(*tree, mode == TRunMode::Filter, true);
  return tree;
}

// Walks the tree depth-first with an explicit stack over left, right and arguments. It overwrites
// the whole buffer capacity of every non-constant node, so any result relying on stale buffer
// bytes shows the fill pattern. Constants are skipped because their buffers hold the parsed
// literal.
void FillBuffers(TExpToken& tree, uint8_t byte) {
  std::vector<TExpToken*> stack{&tree};
  while (!stack.empty()) {
    TExpToken* node = stack.back();
    stack.pop_back();
    if (node->token_class != TExpTokenClass::Constant && node->BufferCapacity() > 0) {
      std::memset(node->Value(), byte, static_cast<size_t>(node->BufferCapacity()));
    }
    for (TExpToken* child : {node->left, node->right}) {
      if (child != nullptr) stack.push_back(child);
    }
    for (TExpToken* child : node->arguments) {
      if (child != nullptr) stack.push_back(child);
    }
  }
}

TRunResult Run(const std::string& text, TTestTable& table, TRunMode mode, bool dirty_buffers) {
  TRunResult result;
  try {
    TExpTreePtr tree = ParseAndVerify(text, table, mode);
    if (dirty_buffers) FillBuffers(*tree, 0xA5);
    // A null data pointer is passed; TestColumnCallback ignores it and reads from the table's row
    // instead.
    EvaluateExpression(*tree, nullptr, &table, TestColumnCallback, 0);
    result.value = ValueText(*tree);
    result.type = tree->data_type;
    result.size = tree->data_size;
    result.scale = tree->scale;
  } catch (const EVORLEKEngineError& error) {
    result.value = error.Context().message;
    result.error_code = error.ErrorCode();
    result.line = error.Context().line;
    result.column = error.Context().column;
  }
  return result;
}

}  // namespace vorlek::testing
