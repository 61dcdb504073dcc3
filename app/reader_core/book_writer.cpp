#include "app/reader_core/book_writer.h"

#include "app/reader_core/reader_sql.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

TBookWriter::TBookWriter(const std::string& data_path) : session_(&Engine().CreateSession()) {
  try {
    directory_ = &session_->OpenDatabase("BookWriter", data_path, true, false);
    statement_ = std::make_unique<TQueryStatement>(*directory_);
    const std::string locale = " LOCALE CODE " + std::to_string(kBookLocaleId) + ")";
    Run("DROP TABLE IF EXISTS arabicmasaelgroups");
    Run("DROP TABLE IF EXISTS arabicmasael");
    Run("CREATE TABLE arabicmasaelgroups (id INTEGER PRIMARY KEY, fatherId INTEGER, name VARCHAR(250), "
        "_order INTEGER" + locale);
    Run("CREATE TABLE arabicmasael (id INTEGER PRIMARY KEY, groupId INTEGER, summary MEMO" + locale);
    // Each insert statement would otherwise open its table and close it
    // again, and every open lists the directory (for a journal to roll back
    // and leftovers to remove): with many files beside the book that is
    // where the time of a large book went.
    for (const char* table : {"arabicmasaelgroups", "arabicmasael"}) {
      auto cursor = std::make_unique<TDataCursor>(*directory_);
      cursor->SetTableName(table);
      cursor->OpenCursor();
      open_tables_.push_back(std::move(cursor));
    }
  } catch (...) {
    open_tables_.clear();
    statement_.reset();
    Engine().FreeSession(session_);
    throw;
  }
}

TBookWriter::~TBookWriter() {
  open_tables_.clear();
  statement_.reset();
  Engine().FreeSession(session_);
}

void TBookWriter::Run(const std::string& sql) {
  statement_->Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement_->Execute(result, {}, {}, nullptr, false, plan);
}

void TBookWriter::AddGroup(int32_t id, int32_t father_id, std::string_view name, int32_t order) {
  Run("INSERT INTO arabicmasaelgroups (id, fatherId, name, _order) VALUES (" + std::to_string(id) + ", " +
      std::to_string(father_id) + ", '" + SqlLiteralText(name) + "', " + std::to_string(order) + ")");
}

void TBookWriter::AddAnswer(int32_t id, std::optional<int32_t> group_id, std::string_view summary) {
  Run("INSERT INTO arabicmasael (id, groupId, summary) VALUES (" + std::to_string(id) + ", " +
      (group_id.has_value() ? std::to_string(*group_id) : std::string("NULL")) + ", '" + SqlLiteralText(summary) +
      "')");
}

}  // namespace vorlek
