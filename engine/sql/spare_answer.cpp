// TSpareAnswer: an answer table kept from one SELECT of a handle for the next.
#include "engine/sql/spare_answer.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_tables.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/data_query.h"

namespace vorlek {

bool SameAnswerDefinition(const TTableDefinition& a, const TTableDefinition& b) {
  return a.fields == b.fields && a.primary_index == b.primary_index && a.secondary_indexes == b.secondary_indexes &&
         a.text_index == b.text_index && a.description == b.description && a.locale_id == b.locale_id &&
         a.user_major_version == b.user_major_version && a.user_minor_version == b.user_minor_version &&
         a.index_page_size == b.index_page_size && a.blob_block_size == b.blob_block_size &&
         a.last_autoinc == b.last_autoinc && a.encrypted == b.encrypted && a.password == b.password;
}

namespace {

// Whether the query's answer is a table of its own that may serve the next
// statement of the handle.
bool MayKeep(const TDataQuery& query) {
  const TDataCursor* cursor = query.owned_result_cursor.get();
  return query.parent_query == nullptr && query.statement_kind == kStatementSelect && query.live_result == 0 &&
         query.shared_result_cursor == 0 && query.select_identity == 0 && query.encrypted == 0 &&
         query.answer_table_temporary && query.answer_definition != nullptr && cursor != nullptr &&
         query.result_cursor == cursor && cursor->IsOpen() && cursor->Offers(TCursorCapability::SharedTable) &&
         query.answer_database != nullptr && query.answer_database->IsMemory() &&
         !query.answer_database->InTransaction();
}

}  // namespace

void SetAnswerAside(TDataQuery& query) noexcept {
  if (!MayKeep(query)) return;
  TDataCursor& cursor = *query.owned_result_cursor;
  TDataDirectory& database = *query.answer_database;
  try {
    const uint32_t rows = cursor.GetTableRecordCount();
    if (int64_t{rows} * cursor.GetRecordSize() > kMostSetAsideAnswerBytes) return;
    // Rows left in it would be read ahead by the open of the cursor that
    // takes it back, only to be emptied then: they go now. A lone row costs
    // that open less than an emptying.
    if (rows > 1) cursor.EmptyTable();
  } catch (...) {
    // Left to the query, which drops it.
    return;
  }
  TDataTable* table = nullptr;
  try {
    table = &TCursorTables(cursor).ReleaseOpenTableToKeep();
  } catch (...) {
    // The cursor closed the table: the query deletes it by its name.
    return;
  }
  // From here the query holds no answer of its own, whatever happens.
  query.answer_table_temporary = false;
  query.result_cursor = nullptr;
  query.owned_result_cursor.reset();
  try {
    database.SetAsideTable(*table, std::move(query.answer_definition));
  } catch (...) {
    // Still listed, open, with the opener the cursor let go: it goes as the
    // query would have dropped it.
    try {
      database.DropTable(*table);
    } catch (...) {
    }
  }
}

bool TakeAnswerSetAside(TDataQuery& query, const TTableDefinition& definition) {
  TDataDirectory* const database = query.answer_database;
  if (database == nullptr || query.parent_query != nullptr || database->InTransaction()) return false;
  const TTableDefinition* kept = database->SetAsideDefinition();
  if (kept == nullptr || !SameAnswerDefinition(*kept, definition)) return false;
  std::unique_ptr<TTableDefinition> answer_definition;
  std::string name = ExtractFileBaseName(database->GetTempTableName(), Engine().TableDataExtension());
  auto cursor = std::make_unique<TDataCursor>(*database);
  TDataTable* table = nullptr;
  try {
    cursor->SetTableName(name);
    cursor->SetDisplayName("query (" + name + ")");
    cursor->SetExclusive(true);
    cursor->SetResultFlags(true, false);
    table = &database->TakeBackTable(name, answer_definition);
    TCursorTables(*cursor).TakeOverOpenTable(*table);
  } catch (...) {
    // A table taken back goes with its files, by whichever way is left.
    try {
      if (cursor->IsOpen()) {
        cursor->DropTable();
      } else if (table != nullptr) {
        cursor.reset();
        TDataCursor closed(*database);
        closed.SetTableName(name);
        closed.DeleteTable();
      }
    } catch (...) {
    }
    return false;
  }
  query.owned_result_cursor = std::move(cursor);
  query.result_cursor = query.owned_result_cursor.get();
  query.answer_table_name = std::move(name);
  query.answer_table_temporary = true;
  query.answer_definition = std::move(answer_definition);
  // Its rows go before anybody reads the answer (SettledResultCursor), or
  // at the execution, which may rewrite a sole row in place instead.
  query.answer_rows_left = true;
  return true;
}

void TSpareAnswer::Keep(TDataQuery& query) noexcept {
  Drop();
  if (!MayKeep(query)) return;
  try {
    table_name_ = query.answer_table_name;
    definition_ = std::move(*query.answer_definition);
  } catch (...) {
    table_name_.clear();
    return;
  }
  query.answer_definition.reset();
  cursor_ = std::move(query.owned_result_cursor);
  query.result_cursor = nullptr;
  query.answer_table_temporary = false;
  database_ = query.answer_database;
  query.answer_database = nullptr;
}

bool TSpareAnswer::Lend(TDataQuery& query, const TTableDefinition& definition) {
  if (database_ == nullptr) return false;
  // One that does not fit stays for the rest of the Prepare: the statement's
  // top query may come after its sub-queries.
  if (query.answer_database != database_ || query.parent_query != nullptr || database_->InTransaction() ||
      !cursor_->IsOpen() || !SameAnswerDefinition(definition_, definition))
    return false;
  auto cursor = std::make_unique<TDataCursor>(*database_);
  try {
    cursor->SetTableName(table_name_);
    cursor->SetDisplayName("query (" + table_name_ + ")");
    cursor->SetExclusive(true);
    cursor->SetResultFlags(true, false);
    TCursorTables(*cursor_).HandOverOpenTable(*cursor);
  } catch (...) {
    // Whichever cursor holds the table now lets it go with its files.
    try {
      if (cursor->IsOpen()) cursor->DropTable();
    } catch (...) {
    }
    cursor.reset();
    Drop();
    return false;
  }
  cursor_.reset();
  query.owned_result_cursor = std::move(cursor);
  query.result_cursor = query.owned_result_cursor.get();
  query.answer_table_name = std::move(table_name_);
  query.answer_table_temporary = true;
  query.answer_definition = std::make_unique<TTableDefinition>(std::move(definition_));
  query.answer_rows_left = true;
  // The query holds a reference to the database of its own.
  TDataDirectory* database = database_;
  database_ = nullptr;
  try {
    database->Session().CloseDatabase(database, false);
  } catch (...) {
  }
  return true;
}

void TSpareAnswer::Drop() noexcept {
  if (database_ == nullptr) return;
  TDataDirectory* database = database_;
  database_ = nullptr;
  // As the query would have dropped it: nothing of the answer is read again.
  try {
    if (cursor_ != nullptr && cursor_->IsOpen()) {
      cursor_->DropTable();
    } else {
      // A hand-over that failed half way closed it.
      TDataCursor closed(*database);
      closed.SetTableName(table_name_);
      closed.DeleteTable();
    }
  } catch (...) {
  }
  cursor_.reset();
  try {
    database->Session().CloseDatabase(database, false);
  } catch (...) {
  }
  table_name_.clear();
  definition_ = TTableDefinition{};
}

}  // namespace vorlek
