// The answer table of a canned SELECT: its column descriptors, its primary
// index (which gives the result its order) and its creation, as a temporary
// table in the session's private directory or as the table INTO names.
#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

inline constexpr size_t kMaxResultNameLength = 60;

// The result field an ORDER BY or GROUP BY item names: by position or by name.
const TResultField* ItemField(const TDataQuery& query, int32_t column_number, std::string_view name,
                              std::string_view table_name) {
  if (name.empty()) {
    if (column_number < 1 || static_cast<size_t>(column_number) > query.result_fields.size()) return nullptr;
    return query.result_fields[static_cast<size_t>(column_number - 1)].get();
  }
  uint16_t result_no = 0;
  return query.FindResultColumn(true, name, result_no, table_name);
}

}  // namespace

std::vector<TFieldDesc> TDataQuery::BuildResultFieldDescs() const {
  std::vector<TFieldDesc> descs = BuildLiveResultFieldDefs();
  for (size_t i = 0; i < descs.size(); ++i) {
    TFieldDesc& desc = descs[i];
    const TResultField& field = *result_fields[i];
    if (field.computed != 0 || field.aggregate != kAggregateNone || field.source_table == nullptr) {
      // An expression or an aggregate takes the type the verifier gave it.
      desc = TFieldDesc{};
      desc.type = field.result_type.type;
      desc.subtype = field.result_type.subtype;
      if (desc.type == kFieldTypeString)
        desc.size = static_cast<uint16_t>(std::max(static_cast<int32_t>(field.result_type.size) - 1, 1));
      if (desc.type == kFieldTypeBytes || desc.type == kFieldTypeVarBytes)
        desc.size = std::max<uint16_t>(field.result_type.size, 1);
      if (desc.type == kFieldTypeBcd) desc.decimals = field.result_type.scale;
    }
    desc.number = static_cast<uint16_t>(i + 1);
    desc.name = field.result_name.substr(0, kMaxResultNameLength);
    desc.computed = false;
    desc.compiled_expression = 0;
    desc.character_case = kCharacterCaseNone;
    desc.required = false;
    desc.min_value.clear();
    desc.max_value.clear();
    desc.default_value.clear();
    desc.blob_compression = 0;
    desc.physical_size = 0;
    desc.physical_decimals = 0;
    desc.offset = 0;
    desc.position = 0;
  }
  return descs;
}

TIndexDesc TDataQuery::BuildResultPrimaryIndex() const {
  TIndexDesc index;
  index.unique = 1;
  index.key_compression = kKeyCompressionFull;
  uint8_t count = 0;
  bool all_descending = true;
  if (has_order_by != 0) {
    index.case_insensitive = order_by_no_case;
    for (const auto& item : order_by_fields) {
      if (count >= kMaxOrderByColumns) break;
      const TResultField* field = ItemField(*this, item->column_number, item->name, item->table_name);
      if (field == nullptr) continue;
      index.key_field_numbers[count] = field->result_no;
      index.descending_flags[count] = item->descending;
      all_descending = all_descending && item->descending != 0;
      ++count;
    }
  } else if (has_group_by != 0 && group_by_implicit == 0) {
    all_descending = false;
    for (const auto& item : group_by_fields) {
      if (count >= kMaxOrderByColumns) break;
      const TResultField* field = ItemField(*this, item->column_number, item->name, item->table_name);
      if (field == nullptr) continue;
      index.key_field_numbers[count] = field->result_no;
      ++count;
    }
  }
  if (count == 0) return DefaultPrimaryIndexDesc();
  index.descending = all_descending ? 1 : 0;
  // The RecordID ends every key, so rows of equal keys keep the order in
  // which they were written and the unique index takes them all.
  index.key_field_numbers[count] = kRecordIDFieldNumber;
  index.descending_flags[count] = 0;
  index.key_field_count = static_cast<uint8_t>(count + 1);
  return index;
}

void TDataQuery::CreateResultTable() {
  if (statement_kind != kStatementSelect) return;
  TTableDefinition definition;
  if (select_identity != 0) {
    TFieldDesc identity;
    identity.number = 1;
    identity.name = "Identity";
    identity.type = kFieldTypeInteger;
    definition.fields.push_back(identity);
  } else {
    definition.fields = BuildResultFieldDescs();
    definition.primary_index = BuildResultPrimaryIndex();
  }
  definition.locale_id = locale_id;
  definition.index_page_size = index_page_size;
  for (const auto& table : source_tables)
    if (table->IsOpen()) definition.index_page_size = std::max(definition.index_page_size, table->cursor->GetIndexPageSize());
  definition.blob_block_size = blob_block_size;
  definition.description = description;
  definition.encrypted = encrypted != 0;
  definition.password = password;

  if (result_cursor == nullptr) {
    // A canned SELECT without INTO: a table of the session's private
    // directory, shown as "query (name)" and deleted with the query. An
    // in-memory database without a private directory set keeps its answers
    // in memory too, rather than on the disk of the current directory.
    TDataSession& session = GetSession();
    if (answer_database == nullptr) {
      if (session.PrivateDir().empty() && GetDatabase().IsMemory()) {
        answer_database = &GetDatabase();
        answer_database->AddReference();
      } else {
        const std::string directory = session.GetPrivateDirectory();
        answer_database = IsMemoryDirectory(directory) ? &session.OpenDatabase("Memory", directory, false, false)
                                                       : &session.OpenDatabase(directory, directory, false, false);
      }
    }
    answer_table_name = ExtractFileBaseName(answer_database->GetTempTableName(), Engine().TableDataExtension());
    answer_table_temporary = true;
    owned_result_cursor = std::make_unique<TDataCursor>(*answer_database);
    owned_result_cursor->SetTableName(answer_table_name);
    owned_result_cursor->SetDisplayName("query (" + answer_table_name + ")");
    result_cursor = owned_result_cursor.get();
  }
  TDataCursor& cursor = *result_cursor;
  cursor.SetExclusive(true);
  cursor.SetResultFlags(true, false);
  // ENCRYPTED WITH lends its password to the session for the creation
  // only: a session that did not hold it before does not hold it after,
  // and opens the new table later only when it is given the password.
  TDataSession& session = cursor.GetSession();
  const bool lent_password = encrypted != 0 && !password.empty() && !session.HasPassword(password);
  try {
    cursor.CreateTable(definition, false);
    if (!cursor.IsOpen()) cursor.OpenCursor();
  } catch (...) {
    if (lent_password && session.HasPassword(password)) session.RemovePassword(password);
    throw;
  }
  if (lent_password && session.HasPassword(password)) session.RemovePassword(password);
}

}  // namespace vorlek
