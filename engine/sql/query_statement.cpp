// TQueryStatement: the parse of a statement into a fresh query, parameter
// binding, the events and the execution error; Prepare, Execute and the
// result go to the runner chosen when the handle was made.
#include "engine/sql/query_statement.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/field_types.h"
#include "engine/sql/kept_walks.h"

namespace vorlek {

namespace {

// A type is accepted when its code lies between kFieldTypeString and kFieldTypeWord, or when it is
// variable bytes or a large integer; the range test depends on the order of the type codes.
bool IsParamType(uint8_t type) {
  return (type >= kFieldTypeString && type <= kFieldTypeWord) || type == kFieldTypeVarBytes ||
         type == kFieldTypeLargeInt;
}

}  // namespace

// database_ is set before runner_, the last member, whose initializer asks the database whether it
// is remote.
TQueryStatement::TQueryStatement(TDataDirectory& database)
    : database_(&database), parser_(this), verifier_(this) {
  // Registration lets the database free the handle if the database goes first; the destructor
  // removes it again.
  database.AddStatement(this);
}

// The runner, a member made after everything else of the handle, is gone
// after these steps: a remote one frees the twin then.
TQueryStatement::~TQueryStatement() {
  // The database may already have dropped the handle, so it is removed only while it is still
  // registered.
  if (RegisteredDirectory() != nullptr) RegisteredDirectory()->RemoveStatement(this);
  // The parameter list points into the query's trees, so it is emptied before the query is freed.
  params_.clear();
  // The last answer may serve the next statement of another handle.
  if (!query_unused_ && query_ != nullptr) SetAnswerAside(*query_);
  query_.reset();
}

// A query marked unused is taken over by the next ParseStatement instead of being replaced.
void TQueryStatement::MakeFirstQuery() {
  query_ = std::make_unique<TDataQuery>(this);
  query_unused_ = true;
}

// Once marked used, the next ParseStatement keeps this query's answer aside and parses into a
// fresh query.
TDataQuery& TQueryStatement::QueryToRun() {
  plan_text_.clear();
  query_unused_ = false;
  return *query_;
}
uint16_t TQueryStatement::GetProgressStep() const { return database_->GetProgressStep(); }

std::unique_ptr<TParsedQuery> TQueryStatement::CreateQuery() { return std::make_unique<TDataQuery>(this); }

// Both the parser and the verifier get the same error code, database name and context, and an
// empty table name, so an error in the new statement never names a table of the previous one.
void TQueryStatement::SetContexts(std::string_view context) {
  parser_.error_code = VORLEK_SQLPARSE;
  parser_.database_name = database_->GetDisplayName();
  parser_.table_name.clear();
  parser_.context = std::string(context);
  parser_.chain_link_limit = kMaxStatementChainLinks;
  verifier_.error_code = VORLEK_SQLPARSE;
  verifier_.database_name = parser_.database_name;
  verifier_.table_name.clear();
  verifier_.context = parser_.context;
}

size_t TQueryStatement::CurrentTokenOffset() const {
  const std::string& text = parser_.GetText();
  const int64_t line_index = static_cast<int64_t>(parser_.Line()) - first_line_;
  // A line before the statement's first line, or no recorded lines, gives offset 0. A line past
  // the last one uses the last start, and the result is clamped to the text size.
  if (line_index < 0 || line_starts_.empty()) return 0;
  const size_t index = std::min(static_cast<size_t>(line_index), line_starts_.size() - 1);
  const int32_t base = index == 0 ? first_column_ : 1;
  const int64_t offset = static_cast<int64_t>(line_starts_[index]) + parser_.CurrentColumn() - base;
  return static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(text.size())));
}

// Lines are counted as the lexer counts them: LF, CR and CR LF each end one.
void TQueryStatement::NoteLineStarts(std::string_view text) {
  // The first line always starts at offset 0.
  line_starts_.assign(1, 0);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i++];
    // The LF of a CR LF pair is skipped so the pair ends one line. "a\r\nb" gives the starts {0,
    // 3}.
    if (c == '\r' && i < text.size() && text[i] == '\n') ++i;
    if (c == '\r' || c == '\n') line_starts_.push_back(i);
  }
}

void TQueryStatement::ParseStatement(std::string_view sql, int32_t first_line, int32_t first_column) {
  SetContexts(kStatementContext);
  // A fresh query each time: nothing of an earlier statement runs on. The
  // one made with the statement is as fresh until it is parsed or run.
  params_.clear();
  // The count stays 0 if the parse throws.
  facts_.param_count = 0;
  // The last SELECT's answer table may serve the next one; nothing else of
  // that statement does.
  if (!query_unused_ && query_ != nullptr) spare_answer_.Keep(*query_);
  // The unused query made with the handle is reused. Otherwise a fresh query replaces the old one.
  if (!query_unused_ || query_ == nullptr) query_ = std::make_unique<TDataQuery>(this);
  query_unused_ = false;
  parser_.current_query = query_.get();
  first_line_ = first_line;
  first_column_ = first_column;
  // The parser and NoteLineStarts get the same text and origin, which CurrentTokenOffset relies
  // on.
  parser_.SetText(sql, first_line, first_column);
  NoteLineStarts(sql);
  try {
    // The first token is read before Parse begins.
    parser_.NextToken();
    query_->Parse(nullptr);
  } catch (...) {
    // The parameter nodes belong to the failed statement's trees.
    params_.clear();
    throw;
  }
  facts_.kind = query_->statement_kind;
  // Only a SELECT takes the live request and the row limit. Every other kind is forced live and
  // unlimited (-1).
  if (facts_.kind == kStatementSelect) {
    query_->request_live = request_live ? 1 : 0;
    query_->max_row_count = max_row_count_;
  } else {
    query_->request_live = 1;
    query_->max_row_count = -1;
  }
}

TKeptWalks& TQueryStatement::KeptWalks() {
  // The store is made on first use unless ShareKeptWalks has already handed one in.
  if (kept_walks_ == nullptr) kept_walks_ = std::make_shared<TKeptWalks>();
  return *kept_walks_;
}

void TQueryStatement::Prepare(std::string_view sql, int32_t first_line, int32_t first_column) {
  runner_.Chosen().Prepare(sql, first_line, first_column);
}

void TQueryStatement::BindParams(std::span<const TFieldDesc> param_descs, std::span<const uint8_t> param_record,
                                 const TParamValueHandles* blob_values) {
  // On a server every descriptor and slot comes from client bytes: all are
  // checked before any value is copied.
  if (param_descs.size() > kMaxStatementParams) RaiseExecError("Too many parameters");
  // Only as many parameters are bound as there are both descriptors and parameter nodes.
  const size_t count = std::min(param_descs.size(), params_.size());
  for (size_t i = 0; i < count; ++i) {
    const TFieldDesc& desc = param_descs[i];
    if (!IsParamType(desc.type)) RaiseExecError("Invalid parameter type");
    const size_t value_size = desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
    // The 1 counts the null byte before the value. A slot at offset 10 with an 8-byte value needs
    // a record of at least 19 bytes.
    if (static_cast<size_t>(desc.offset) + 1 + value_size > param_record.size())
      RaiseExecError("Invalid parameter value");
    // A non-null BLOB's length must fit inside the bytes its handle resolves to. With no handle
    // table the bytes are empty, so any nonzero length fails.
    if (desc.type == kFieldTypeBlob && param_record[desc.offset] != 0) {
      const uint8_t* slot = param_record.data() + desc.offset + 1;
      const uint32_t length = static_cast<uint32_t>(ReadInt32Value(slot));
      const uint32_t handle = static_cast<uint32_t>(ReadInt32Value(slot + 4));
      const std::span<const uint8_t> bytes =
          blob_values != nullptr ? blob_values->Find(handle) : std::span<const uint8_t>();
      // Keeping length below INT32_MAX lets length + 1 for a memo still fit the int32_t value
      // size.
      if (length > bytes.size() || length >= static_cast<uint32_t>(INT32_MAX))
        RaiseExecError("Invalid parameter value");
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const TFieldDesc& desc = param_descs[i];
    TExpToken& token = *params_[i];
    const uint8_t* slot = param_record.data() + desc.offset;
    token.data_type = desc.type;
    token.subtype = desc.subtype;
    // A null byte of 0 marks the value as NULL.
    token.is_null = slot[0] == 0;
    if (desc.type == kFieldTypeBlob) {
      token.scale = 0;
      uint32_t length = 0;
      std::span<const uint8_t> bytes;
      if (!token.is_null) {
        length = static_cast<uint32_t>(ReadInt32Value(slot + 1));
        bytes = blob_values->Find(static_cast<uint32_t>(ReadInt32Value(slot + 5)));
      }
      const bool memo = desc.subtype == kFieldSubtypeMemo;
      // A memo gets one extra byte for a terminating zero. A length of 5 gives a value size of 6,
      // with Value()[5] set to 0.
      token.SetValueSize(static_cast<int32_t>(length + (memo ? 1 : 0)));
      if (length > 0) std::memcpy(token.Value(), bytes.data(), length);
      if (memo) token.Value()[length] = 0;
    } else {
      // Other types copy physical_size bytes from just after the null byte, and take their scale
      // from the descriptor.
      token.SetValueSize(desc.physical_size);
      token.scale = desc.physical_decimals;
      if (desc.physical_size > 0) std::memcpy(token.Value(), slot + 1, desc.physical_size);
    }
  }
}

void TQueryStatement::Execute(TDataCursor*& result_cursor, std::span<const TFieldDesc> param_descs,
                              std::span<const uint8_t> param_record, const TParamValueHandles* blob_values,
                              bool want_plan, std::string& plan_text) {
  runner_.Chosen().Execute(result_cursor, param_descs, param_record, blob_values, want_plan, plan_text);
}

void TQueryStatement::SetMaxRowCount(int32_t value) {
  // Setting the same value does nothing.
  if (value == max_row_count_) return;
  max_row_count_ = value;
  // The limit also goes to the current query, so the next run uses it without a new Prepare.
  if (query_ != nullptr) query_->max_row_count = value;
}

TDataCursor* TQueryStatement::GetResultCursor() const { return runner_.Chosen().ResultCursor(); }

void TQueryStatement::CopyResultTable(std::string_view database_name, std::string_view table_name,
                                      bool want_progress) {
  runner_.Chosen().CopyResultTable(database_name, table_name, want_progress);
}

void TQueryStatement::RaiseExecError(std::string_view message) const {
  Engine().RaiseError(VORLEK_SQLEXEC, {.database = database_->GetDisplayName(), .message = std::string(message)});
}

void TQueryStatement::SetEventData(void* data) {
  // The data pointer goes only to events that are set.
  if (query_progress_) query_progress_.data = data;
  if (progress_) progress_.data = data;
  if (stepped_progress_) stepped_progress_.data = data;
  if (data_lost_) data_lost_.data = data;
  if (log_) log_.data = data;
}

// Each Do method does nothing when its event is unset.
void TQueryStatement::DoQueryProgress(uint16_t percent, bool& abort) {
  if (query_progress_) query_progress_(percent, abort);
}
void TQueryStatement::DoProgress(uint16_t percent) {
  if (progress_) progress_(percent);
}
void TQueryStatement::DoSteppedProgress(std::string_view step, uint16_t percent) {
  if (stepped_progress_) stepped_progress_(step, percent);
}
void TQueryStatement::DoDataLost(uint8_t cause, std::string_view context, bool& continue_operation,
                                 bool& stop_asking) {
  if (data_lost_) data_lost_(cause, context, continue_operation, stop_asking);
}
void TQueryStatement::DoLog(std::string_view message) {
  if (log_) log_(message);
}

}  // namespace vorlek
