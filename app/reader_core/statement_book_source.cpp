/*
 * Reads the book through two engine query statements on a private session. Each lookup builds its
 * SQL from reader_sql, runs it through Run, which prepares, executes and rewinds the cursor, and
 * reads the rows by column name with TResultRecord. Answer queries use answers_ and group-name
 * queries use groups_, so a group-name lookup does not re-prepare the statement whose answer
 * cursor is being read. The constructor and the destructor both release the statements before
 * freeing the session.
 */
#include "app/reader_core/statement_book_source.h"

#include <cstring>

#include "app/reader_core/reader_sql.h"
#include "engine/core/blob_buffer.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"
#include "engine/sql/query_statement.h"

namespace vorlek {
namespace {

// The database name of the book's directory inside the source's session.
constexpr std::string_view kBookDatabaseName = "Book";

// One record of a result cursor, read by column name.
class TResultRecord {
 public:
  // Keeps a reference to the cursor and a zero-filled buffer of one record's size. Every field
  // read below decodes from that buffer, so an instance is only valid while its cursor is.
  explicit TResultRecord(TDataCursor& cursor) : cursor_(cursor), record_(cursor.GetRecordSize(), 0) {}

  // Any read status other than kReadOK, such as the end of the rows, ends the iteration.
  bool Next() { return cursor_.GetNextRecord(record_.data()) == kReadOK; }

  std::optional<int32_t> Integer(std::string_view name) {
    // Field number 0 means the column was not found, which gives nullopt, the same result as a
    // NULL value.
    const uint16_t number = cursor_.GetTableFieldNumber(name);
    if (number == 0) return std::nullopt;
    const TFieldDesc& desc = cursor_.GetTableFieldDesc(number);
    // The 8 spare bytes leave room for the widest copy below, an 8-byte int64.
    std::vector<uint8_t> value(FieldValueSize(desc) + 8u, 0);
    bool is_null = false;
    cursor_.GetTableField(number, record_.data(), is_null, value.data());
    if (is_null) return std::nullopt;
    // The number of bytes decoded depends on the field type: 2 for SmallInt, 8 for LargeInt, and 4
    // for every other type.
    if (desc.type == kFieldTypeSmallInt) {
      int16_t n = 0;
      std::memcpy(&n, value.data(), sizeof n);
      return n;
    }
    if (desc.type == kFieldTypeLargeInt) {
      int64_t n = 0;
      std::memcpy(&n, value.data(), sizeof n);
      // A LargeInt value is narrowed to int32_t with static_cast.
      return static_cast<int32_t>(n);
    }
    int32_t n = 0;
    std::memcpy(&n, value.data(), sizeof n);
    return n;
  }

  // A string or memo column as text; "" for NULL or a missing column.
  std::string Text(std::string_view name) {
    const uint16_t number = cursor_.GetTableFieldNumber(name);
    if (number == 0) return {};
    const TFieldDesc& desc = cursor_.GetTableFieldDesc(number);
    if (desc.type == kFieldTypeBlob) {
      // A blob is opened for reading, read whole from offset 0 into a string of its reported size,
      // and then freed. A size of 0 gives "" without calling GetBlob.
      const uint32_t size = cursor_.OpenBlob(number, record_.data(), kBlobOpenRead, true);
      std::string bytes(size, '\0');
      if (size > 0) cursor_.GetBlob(number, record_.data(), true, 0, size, bytes.data());
      cursor_.FreeBlob(number, record_.data(), true);
      return bytes;
    }
    // The extra zero byte means strnlen always stops inside the buffer. The text runs up to the
    // first zero byte.
    std::vector<char> value(FieldValueSize(desc) + 1u, '\0');
    bool is_null = false;
    cursor_.GetTableField(number, record_.data(), is_null, value.data());
    if (is_null) return {};
    return std::string(value.data(), strnlen(value.data(), value.size()));
  }

 private:
  TDataCursor& cursor_;
  std::vector<uint8_t> record_;
};

}  // namespace

TStatementBookSource::TStatementBookSource(const std::string& data_path)
    : session_(&Engine().CreateSession()) {
  try {
    // Answers are tables of the session's private directory, by default the
    // current directory of the process: the reader keeps them in memory,
    // leaving no files wherever it was started and never writing beside the
    // book.
    session_->SetPrivateDirectory(kMemoryDirectoryName);
    directory_ = &session_->OpenDatabase(kBookDatabaseName, data_path, true, true);
    answers_ = std::make_unique<TQueryStatement>(*directory_);
    groups_ = std::make_unique<TQueryStatement>(*directory_);
  } catch (...) {
    answers_.reset();
    groups_.reset();
    Engine().FreeSession(session_);
    throw;
  }
}

TStatementBookSource::~TStatementBookSource() {
  // The statements go before the session that frees their database.
  answers_.reset();
  groups_.reset();
  Engine().FreeSession(session_);
}

TDataCursor& TStatementBookSource::Run(TQueryStatement& statement, const std::string& sql) {
  // Every call prepares the statement again with the new SQL and executes it, getting the result
  // cursor through the out parameter.
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
  // A statement that produces no cursor is reported through RaiseExecError instead of being
  // returned as an empty result.
  if (result == nullptr) statement.RaiseExecError("the statement returned no rows");
  // Rewinds the cursor so that the first GetNextRecord reads the first row.
  result->SetToBegin();
  return *result;
}

std::vector<TAnswerRow> TStatementBookSource::ReadAnswers(TQueryStatement& statement, const std::string& sql) {
  TResultRecord record(Run(statement, sql));
  std::vector<TAnswerRow> rows;
  while (record.Next()) {
    TAnswerRow row;
    // The group id stays nullopt for a NULL or missing groupId, which marks an answer without a
    // group.
    row.group_id = record.Integer("groupId");
    row.summary = record.Text("summary");
    rows.push_back(std::move(row));
  }
  return rows;
}

int32_t TStatementBookSource::CountHits(std::string_view term) {
  // The hit count is the record count of the full matching select. No row is read, and the count
  // is cast to int32_t.
  return static_cast<int32_t>(Run(*answers_, CountSql(term)).GetRecordCount());
}

std::vector<TAnswerRow> TStatementBookSource::ResultPage(std::string_view term, int32_t page) {
  return ReadAnswers(*answers_, PageSql(term, page));
}

std::vector<TAnswerRow> TStatementBookSource::AnswersOf(int32_t group_id) {
  return ReadAnswers(*answers_, AnswersSql(group_id));
}

TFirstAnswer TStatementBookSource::FirstAnswerOf(int32_t group_id) {
  TDataCursor& cursor = Run(*answers_, AnswersSql(group_id));
  TFirstAnswer answer;
  // The count is read before any row is fetched. Group 42 gives 0 and an empty summary.
  answer.record_count = static_cast<uint32_t>(cursor.GetRecordCount());
  TResultRecord record(cursor);
  if (record.Next()) answer.summary = record.Text("summary");
  return answer;
}

std::vector<TGroupRow> TStatementBookSource::GroupsOf(int32_t father_id) {
  TResultRecord record(Run(*groups_, GroupsSql(father_id)));
  std::vector<TGroupRow> rows;
  while (record.Next()) {
    TGroupRow row;
    // A NULL or missing id or fatherId becomes 0.
    row.id = record.Integer("id").value_or(0);
    row.father_id = record.Integer("fatherId").value_or(0);
    row.name = record.Text("name");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string TStatementBookSource::GroupName(int32_t group_id) {
  TResultRecord record(Run(*groups_, GroupNameSql(group_id)));
  // A group id with no row, such as 99, gives an empty name instead of an error.
  return record.Next() ? record.Text("name") : std::string();
}

}  // namespace vorlek
