// Prepares mutated statement texts against a small database: parse and
// verification of every statement kind. A positioned engine error is the
// expected outcome for most inputs; any other exception, a crash, a leak or
// a sanitizer report is a fault, and so is a parameter list that names a
// node the prepared statement does not hold.
//
// Preparing SELECT ... INTO creates the target table (the answer table is
// built at verification), so a second Prepare of that text must refuse with
// "table exists"; every table an input creates is deleted afterwards, so
// each input starts from the same database and a finding replays alone.
//
// Input: the text itself; or, when the first byte is 0xFF, a statement of
// the grammar table (chosen by byte 1) with the rest of the input spliced in
// at the position byte 2 chooses, so that mutations start from every form
// of the grammar.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "testing/engine_errors.h"
#include "testing/field_descs.h"
#include "testing/sql_statements.h"

namespace vorlek {
namespace {

using testing::DeclaredField;
using testing::RunsThrough;

TDataDirectory& Database() {
  static TDataDirectory* directory = [] {
    TDataSession& session = Engine().CreateSession();
    TDataDirectory& memory = session.OpenDatabase("Memory", "/vorlek-sql-fuzz/", false, false);
    auto create = [&](std::string_view name, TTableDefinition definition) {
      TDataCursor cursor(memory);
      cursor.SetTableName(name);
      cursor.SetExclusive(true);
      cursor.CreateTable(std::move(definition), true);
    };
    TTableDefinition t;
    t.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "b", kFieldTypeString, 20),
                DeclaredField(3, "name", kFieldTypeString, 20), DeclaredField(4, "amount", kFieldTypeInteger),
                DeclaredField(5, "notes", kFieldTypeBlob)};
    t.fields[4].subtype = kFieldSubtypeMemo;
    create("t", t);
    TTableDefinition u;
    u.fields = {DeclaredField(1, "a", kFieldTypeInteger), DeclaredField(2, "c", kFieldTypeString, 10)};
    create("u", u);
    return &memory;
  }();
  return *directory;
}

std::string StatementOf(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size < 3 || data[0] != 0xFF) return std::string(input);
  std::string seed(testing::kGrammarStatements[data[1] % testing::kGrammarStatements.size()]);
  const size_t at = seed.empty() ? 0 : data[2] % (seed.size() + 1);
  seed.insert(at, input.substr(3));
  return seed;
}

std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  Database().GetTableNames(names);
  std::sort(names.begin(), names.end());
  return names;
}

void PrepareTwice(const std::string& sql) {
  TQueryStatement statement(Database());
  if (!RunsThrough([&] { statement.Prepare(sql, 1, 1); })) return;
  if (statement.ParamCount() != statement.Params().size()) __builtin_trap();
  // A second Prepare of the same text starts from a fresh query; only the
  // table INTO named, which the first one created, stands in its way.
  const TDataQuery* query = statement.Query();
  const bool created = query != nullptr && statement.StatementKind() == kStatementSelect && !query->table_name.empty();
  const TErrorCode second = testing::ErrorOf([&] { statement.Prepare(sql, 2, 5); });
  if (second != (created ? VORLEK_TABLEEXISTS : VORLEK_NONE)) __builtin_trap();
}

void Exercise(const uint8_t* data, size_t size) {
  const std::string sql = StatementOf(data, size);
  const std::vector<std::string> tables_before = TableNames();
  PrepareTwice(sql);
  // The statement is gone with its answer tables; what stays was created.
  for (const std::string& name : TableNames()) {
    if (!std::binary_search(tables_before.begin(), tables_before.end(), name)) Database().DeleteTable(name);
  }
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
