#include "app/reader_core/component_book_source.h"

#include <atomic>

#include "app/reader_core/reader_sql.h"
#include "engine/components/database_component.h"
#include "engine/components/field.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "engine/lib/path_utils.h"

namespace vorlek {
namespace {

// The database component's name for the book folder inside a source's session.
constexpr std::string_view kBookDatabaseName = "Book";

// Session names are unique in the engine; each source takes the next number.
std::string NextSessionName() {
  static std::atomic<uint32_t> next{1};
  return "ReaderBook" + std::to_string(next.fetch_add(1));
}

// The query settings the reader's windows give their queries.
std::unique_ptr<TVORLEKQuery> MakeBookQuery(const TVORLEKSession& session) {
  auto query = std::make_unique<TVORLEKQuery>();
  query->SetSessionName(session.SessionName());
  query->SetDatabaseName(kBookDatabaseName);
  query->SetMaxRowCount(-1);
  query->SetAutoDisplayLabels(false);
  query->SetCopyOnAppend(false);
  return query;
}

// Runs the text on the query and leaves it open on its rows. The rows are
// the result of the last statement; the reader's texts are one statement.
TVORLEKQuery& OpenOn(TVORLEKQuery& query, const std::string& sql) {
  query.Close();
  query.SetSQL(sql);
  query.Open();
  return query;
}

// Closes the query when the rows have been read, or when reading fails, so
// that its answer table does not outlive the request.
class TOpenQuery {
 public:
  TOpenQuery(TVORLEKQuery& query, const std::string& sql) : query_(OpenOn(query, sql)) {}
  ~TOpenQuery() {
    try {
      query_.Close();
    } catch (...) {
    }
  }
  TOpenQuery(const TOpenQuery&) = delete;
  TOpenQuery& operator=(const TOpenQuery&) = delete;
  TVORLEKQuery* operator->() const { return &query_; }
  TVORLEKQuery& operator*() const { return query_; }

 private:
  TVORLEKQuery& query_;
};

std::optional<int32_t> IntegerOf(const TField& field) {
  if (field.IsNull()) return std::nullopt;
  return field.AsInteger();
}

}  // namespace

TComponentBookSource::TComponentBookSource(const std::string& data_path)
    : session_(std::make_unique<TVORLEKSession>()) {
  session_->SetSessionName(NextSessionName());
  // Answer tables go to the session's private directory, by default the
  // current directory of the process: the reader keeps them in memory,
  // leaving no files wherever it was started and never writing beside the
  // book.
  session_->SetPrivateDir(kMemoryDirectoryName);
  // Progress at every percent: a stop asked for is heard soon.
  session_->SetProgressSteps(100);
  session_->Open();
  database_ = std::make_unique<TVORLEKDatabase>(session_.get());
  database_->SetSessionName(session_->SessionName());
  database_->SetDatabaseName(kBookDatabaseName);
  database_->SetDirectory(data_path);
  // Every search opens the answers table again; keeping it open spares the
  // file opens and the header reads.
  database_->SetKeepTablesOpen(true);
  database_->Open();
  answers_ = MakeBookQuery(*session_);
  groups_ = MakeBookQuery(*session_);
  HookStop(*answers_);
  HookStop(*groups_);
}

void TComponentBookSource::HookStop(TVORLEKQuery& query) {
  query.OnQueryProgress = [this](TDataSet&, uint16_t, bool& abort) {
    if (stop_requested_ && stop_requested_()) abort = true;
  };
}

void TComponentBookSource::SetStopRequest(std::function<bool()> stop_requested) {
  stop_requested_ = std::move(stop_requested);
}

TComponentBookSource::~TComponentBookSource() {
  groups_.reset();
  answers_.reset();
  database_.reset();
  session_.reset();
}

std::vector<TAnswerRow> TComponentBookSource::ReadAnswers(const std::string& sql) {
  TOpenQuery query(*answers_, sql);
  const TField& group_id = query->FieldByName("groupId");
  const TField& summary = query->FieldByName("summary");
  std::vector<TAnswerRow> rows;
  for (; !query->Eof(); query->Next()) {
    TAnswerRow row;
    row.group_id = IntegerOf(group_id);
    row.summary = summary.AsString();
    rows.push_back(std::move(row));
  }
  return rows;
}

int32_t TComponentBookSource::CountHits(std::string_view term) {
  TOpenQuery query(*answers_, CountSql(term));
  return static_cast<int32_t>(query->RecordCount());
}

std::vector<TAnswerRow> TComponentBookSource::ResultPage(std::string_view term, int32_t page) {
  return ReadAnswers(PageSql(term, page));
}

std::vector<TAnswerRow> TComponentBookSource::AnswersOf(int32_t group_id) { return ReadAnswers(AnswersSql(group_id)); }

TFirstAnswer TComponentBookSource::FirstAnswerOf(int32_t group_id) {
  TOpenQuery query(*answers_, AnswersSql(group_id));
  TFirstAnswer answer;
  answer.record_count = query->RecordCount();
  // An empty result has no current record: its fields read as NULL, "".
  if (!query->Eof()) answer.summary = query->FieldByName("summary").AsString();
  return answer;
}

std::vector<TGroupRow> TComponentBookSource::GroupsOf(int32_t father_id) {
  TOpenQuery query(*groups_, GroupsSql(father_id));
  const TField& id = query->FieldByName("id");
  const TField& father = query->FieldByName("fatherId");
  const TField& name = query->FieldByName("name");
  std::vector<TGroupRow> rows;
  for (; !query->Eof(); query->Next()) {
    TGroupRow row;
    row.id = IntegerOf(id).value_or(0);
    row.father_id = IntegerOf(father).value_or(0);
    row.name = name.AsString();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string TComponentBookSource::GroupName(int32_t group_id) {
  TOpenQuery query(*groups_, GroupNameSql(group_id));
  return query->Eof() ? std::string() : query->FieldByName("name").AsString();
}

}  // namespace vorlek
