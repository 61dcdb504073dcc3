// The answer table of a canned SELECT: its column descriptors, its primary
// index (which gives the result its order) and its creation, as a temporary
// table in the session's private directory or as the table INTO names.
#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_tables.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/spare_answer.h"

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
  if (statement_kind != kStatementSelect || answer_lender != nullptr) return;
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

  // A set query's answer is read back once, right after it runs: one table
  // serves every set query of the chain made to the same definition.
  if (result_cursor == nullptr && BorrowSetAnswer(definition)) return;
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
      } else if (session.PrivateDir().empty() && encrypted == 0) {
        // The private directory is then the current directory, asked of the
        // system only when the answer spills there.
        answer_spills_to_current_directory = true;
        answer_database = &session.OpenDatabase("Memory", session.AnswerMemoryPath(), false, false);
      } else {
        // Nobody else reads a statement's answer: it starts in the memory
        // database at the private directory's path (no file is made, looked
        // for or deleted for it) and moves to that directory only when it
        // grows large. An enciphered answer stays where it is made: its
        // password is lent for the creation only.
        const std::string directory = session.GetPrivateDirectory();
        if (!IsMemoryDirectory(directory) && encrypted == 0) answer_spill_directory = directory;
        answer_database = IsMemoryDirectory(directory) || encrypted == 0
                              ? &session.OpenDatabase("Memory", directory, false, false)
                              : &session.OpenDatabase(directory, directory, false, false);
      }
    }
    // The handle's last answer, made to this definition, serves again.
    if (owner->SpareAnswer().Lend(*this, definition)) return;
    // Else the answer a statement that went set aside in this database.
    if (TakeAnswerSetAside(*this, definition)) return;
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
  // The statement's own answer is opened by this cursor alone, at once: the
  // creation leaves it open, with nothing written back and read again.
  const bool create_open = answer_table_temporary && result_cursor == owned_result_cursor.get() && encrypted == 0;
  LendSetAnswer(definition);
  if (create_open && parent_query == nullptr) answer_definition = std::make_unique<TTableDefinition>(definition);
  try {
    if (create_open) {
      TCursorTables(cursor).CreateTableOpen(std::move(definition));
    } else {
      cursor.CreateTable(definition, false);
      if (!cursor.IsOpen()) cursor.OpenCursor();
    }
  } catch (...) {
    if (lent_password && session.HasPassword(password)) session.RemovePassword(password);
    throw;
  }
  if (lent_password && session.HasPassword(password)) session.RemovePassword(password);
}

TDataCursor* TDataQuery::SettledResultCursor() {
  if (answer_rows_left && result_cursor != nullptr) {
    result_cursor->EmptyTable();
    answer_rows_left = false;
  }
  return result_cursor;
}

void TDataQuery::SpillAnswerTable() {
  if ((answer_spill_directory.empty() && !answer_spills_to_current_directory) || owned_result_cursor == nullptr ||
      result_cursor != owned_result_cursor.get())
    return;
  TDataCursor& memory_cursor = *owned_result_cursor;
  if (!memory_cursor.IsOpen() ||
      int64_t{memory_cursor.GetTableRecordCount()} * memory_cursor.GetRecordSize() <= answer_spill_bytes)
    return;
  TDataSession& session = GetSession();
  if (answer_spills_to_current_directory) {
    answer_spill_directory = session.GetPrivateDirectory();
    if (IsMemoryDirectory(answer_spill_directory)) {
      answer_spill_directory.clear();
      answer_spills_to_current_directory = false;
      return;
    }
  }
  TDataDirectory& disk = session.OpenDatabase(answer_spill_directory, answer_spill_directory, false, false);
  TDataDirectory* const memory = answer_database;
  std::string name = answer_table_name;
  std::unique_ptr<TDataCursor> disk_cursor;
  TDataEngine& engine = Engine();
  const std::string extensions[] = {engine.TableDataExtension(), engine.TableIndexExtension(),
                                    engine.TableBlobExtension()};
  const uint8_t index_number = memory_cursor.CurrentIndexNumber();
  try {
    // Closing the exclusive answer writes its buffers to its memory files,
    // whose bytes are then the table's files as the disk holds them.
    memory_cursor.CloseCursor();
    if (disk.TableExists(name, false, false))
      name = ExtractFileBaseName(disk.GetTempTableName(), engine.TableDataExtension());
    std::vector<uint8_t> chunk(size_t{1} << 20);
    for (const std::string& extension : extensions) {
      TEngineFile source;
      source.InMemory = true;
      source.FileName = memory->Path() + answer_table_name + extension;
      if (!source.FileExists()) continue;
      source.Open();
      TEngineFile target;
      target.FileName = disk.Path() + name + extension;
      target.CreateFile();
      const int64_t size = source.GetSize();
      for (int64_t at = 0; at < size;) {
        const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(size - at, static_cast<int64_t>(chunk.size())));
        source.ReadAt(at, chunk.data(), count);
        target.WriteAt(at, chunk.data(), count);
        at += count;
      }
    }
    disk_cursor = std::make_unique<TDataCursor>(disk);
    disk_cursor->SetTableName(name);
    disk_cursor->SetDisplayName("query (" + name + ")");
    disk_cursor->SetExclusive(true);
    disk_cursor->SetResultFlags(true, false);
    disk_cursor->OpenCursor();
    disk_cursor->SetIndexNumber(index_number);
    disk_cursor->SetToBegin();
  } catch (...) {
    // The answer stays in memory; what reached the disk goes.
    disk_cursor.reset();
    for (const std::string& extension : extensions) {
      TEngineFile target;
      target.FileName = disk.Path() + name + extension;
      try {
        if (target.FileExists()) target.DeleteFile();
      } catch (...) {
      }
    }
    session.CloseDatabase(&disk, false);
    if (!memory_cursor.IsOpen()) {
      memory_cursor.OpenCursor();
      memory_cursor.SetIndexNumber(index_number);
      memory_cursor.SetToBegin();
    }
    throw;
  }
  try {
    memory_cursor.DeleteTable();
  } catch (...) {
  }
  owned_result_cursor = std::move(disk_cursor);
  result_cursor = owned_result_cursor.get();
  answer_table_name = name;
  answer_database = &disk;
  answer_spill_directory.clear();
  answer_spills_to_current_directory = false;
  session.CloseDatabase(memory, false);
}

}  // namespace vorlek
