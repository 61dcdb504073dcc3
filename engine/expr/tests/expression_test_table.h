#pragma once
// A small table for expression tests: named columns of every type, one row
// of values at a time, the resolver that binds column references to it, the
// column callback that reads the row, and a fake cursor for the full-text
// and auto-increment services. Run() parses, verifies and evaluates a text
// against a row and reports the root's value as text.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/expression_verifier.h"

namespace vorlek::testing {

struct TTestColumn {
  std::string name;
  uint8_t type;
  uint8_t subtype;
  int32_t size;
  uint8_t scale = 0;
};

// One value of a row: its bytes, or NULL.
using TTestValue = std::optional<std::vector<uint8_t>>;
using TTestRow = std::map<std::string, TTestValue>;

TTestValue IntegerValue(int64_t v, int32_t width);
TTestValue FloatValue(double v);
TTestValue TextValue(const std::string& text);  // with its terminator
TTestValue BcdValue(int64_t currency, uint8_t scale);
TTestValue BooleanValue(bool v);
TTestValue DateValue(int32_t year, int32_t month, int32_t day);
TTestValue TimeValue(int32_t hour, int32_t minute, int32_t second, int32_t msec);
TTestValue TimestampValue(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// The columns of the test table; every name has a NULL twin "N" + name.
const std::vector<TTestColumn>& TestColumns();
// A row with a typical value in every column and NULL in every "N" column.
TTestRow StandardRow();

// Text search by substring, occurrences by count, last auto-increment 41.
class TFakeCursor final : public TExpressionCursor, public TExpressionSource {
 public:
  bool EvaluateTextSearch(uint16_t field_number, std::string_view column_name, std::string_view text,
                          std::string_view words) override;
  int32_t EvaluateTextOccurs(uint16_t field_number, std::string_view column_name, std::string_view text,
                             std::string_view words) override;
  int32_t GetLastAutoInc() override { return 41; }
  TExpressionCursor* SourceCursor() override { return this; }
  std::string SourceName() const override { return "items"; }
  bool IsSourceTable() const override { return true; }
  // The arguments of the last text search: field number, column, text, words.
  std::string last_search;
};

struct TTestTable {
  TTestRow row = StandardRow();
  TFakeCursor cursor;
  int callback_count = 0;  // column callbacks made
};

bool TestResolver(void* owner, TExpToken& node);
void TestColumnCallback(void* owner, void* data, TExpToken& node);

// The value of a node as text: NULL, an integer, a float (shortest form),
// BCD as currency text, date and time SQL texts, strings as they are, bytes
// in hex.
std::string ValueText(const TExpToken& node);

struct TRunResult {
  std::string value;  // ValueText of the root, or the error message
  uint8_t type = 0;
  int32_t size = 0;
  uint8_t scale = 0;
  uint32_t error_code = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

enum class TRunMode { Sql, Filter };

// Parses (SQL flags, or filter flags and the filter's error code), verifies
// (Sql: no Boolean wrap, NULL allowed; Filter: both flags) and evaluates.
// With dirty_buffers, every non-constant node's buffer is first filled with
// non-zero bytes, as the previous row would leave it.
TRunResult Run(const std::string& text, TTestTable& table, TRunMode mode = TRunMode::Sql,
               bool dirty_buffers = false);

// Parses and verifies only.
TExpTreePtr ParseAndVerify(const std::string& text, TTestTable& table, TRunMode mode);

// Fills the buffer of every node but constants with the byte.
void FillBuffers(TExpToken& tree, uint8_t byte);

}  // namespace vorlek::testing
