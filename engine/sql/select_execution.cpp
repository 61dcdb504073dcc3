// SELECT execution: the walk over the joined rows of the source tables, the
// building of result rows, plain, distinct and grouped storage in the answer
// table, TOP and the row limit, and the aggregates.
//
// Joined rows come from a nested walk in the order the joins chose: each
// level reads its table's rows through the join's filter and tests the
// conditions that the level settles. An outer-join group yields its row of
// NULLs when no row of it met its conditions; WHERE terms that see such a
// table are tested on the whole row only.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "engine/core/blob_buffer.h"
#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_conversions.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/key_encoding.h"
#include "engine/lib/md5.h"
#include "engine/sql/answer_refill.h"
#include "engine/sql/answer_run_order.h"
#include "engine/sql/data_query.h"
#include "engine/sql/gathered_run_pool.h"
#include "engine/sql/kept_walks.h"
#include "engine/sql/join.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

// The evaluator's column callback over a result record of the answer
// cursor: HAVING and aggregate expressions read the finished result row.
struct TResultRow {
  TDataCursor* cursor;
  uint8_t* record;
};

void ResultColumnCallback(void* owner, void* /*data*/, TExpToken& node) {
  auto& row = *static_cast<TResultRow*>(owner);
  if (node.field_number == 0 || node.field_number > row.cursor->GetFieldCount()) {
    node.is_null = true;
    return;
  }
  const TFieldDesc& desc = row.cursor->GetTableFieldDesc(node.field_number);
  const int32_t size = std::max<int32_t>(node.data_size, desc.physical_size + 1);
  // Read straight into the node's buffer, grown to the field's room once.
  if (node.BufferCapacity() < size + 1) node.AllocValueBuffer(size + 1);
  uint8_t* value = node.Value();
  std::memset(value, 0, static_cast<size_t>(size) + 1);
  bool is_null = false;
  row.cursor->GetTableField(node.field_number, row.record, is_null, value);
  node.is_null = is_null;
  if (desc.type == kFieldTypeString) {
    const size_t length = is_null ? 0 : strnlen(reinterpret_cast<const char*>(value), static_cast<size_t>(size) - 1);
    std::memset(value + length, 0, static_cast<size_t>(size) + 1 - length);
    node.data_size = static_cast<int32_t>(length + 1);
  }
}

// Whether an answer column of this kind is taken into the values an IN test
// looks through as numbers: no value node per row.
bool TakenAsInteger(const TFieldDesc& desc) { return IsIntegerType(desc.type) && desc.physical_size <= 8; }

// The non-NULL value of an answer column TakenAsInteger, its stored bytes at
// value.
void AddAnswerInteger(TSubQueryValues& values, const TFieldDesc& desc, const uint8_t* value) {
  uint8_t image[16] = {};
  std::memcpy(image, value, desc.physical_size);
  const int64_t number = desc.type == kFieldTypeLargeInt ? ReadInt64Value(image) : TokenIntegerValue(desc.type, image);
  values.AddInteger(desc.type, number);
}

// The value of the answer column (the first) of one answer row, taken into
// the values an IN test looks through.
void AddAnswerValue(TSubQueryValues& values, TDataCursor& answer, uint8_t* record) {
  const TFieldDesc& desc = answer.GetTableFieldDesc(1);
  if (TakenAsInteger(desc)) {
    uint8_t image[16] = {};
    bool is_null = false;
    answer.GetTableField(1, record, is_null, image);
    if (is_null) {
      values.AddNull();
      return;
    }
    AddAnswerInteger(values, desc, image);
    return;
  }
  TResultRow row{&answer, record};
  auto value = std::make_unique<TExpToken>();
  value->token_class = TExpTokenClass::Column;
  value->field_number = 1;
  value->data_type = desc.type;
  value->subtype = desc.subtype;
  value->scale = desc.physical_decimals;
  value->data_size = desc.physical_size + 1;
  value->AllocValueBuffer(value->data_size);
  ResultColumnCallback(&row, nullptr, *value);
  values.Add(std::move(value));
}

int32_t ReadInt32(const uint8_t* value) {
  int32_t v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// Date, Time and the integer family as one 64-bit number.
bool IsWholeNumberType(uint8_t type) {
  return IsIntegerType(type) || type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeBoolean;
}

int64_t WholeValue(const TExpToken& token) {
  if (token.data_type == kFieldTypeDate || token.data_type == kFieldTypeTime) return ReadInt32(token.Value());
  if (token.data_type == kFieldTypeBoolean) return TokenIntegerValue(token) != 0 ? 1 : 0;
  return TokenLargeIntValue(token);
}

long double RealValue(const TExpToken& token) {
  if (token.data_type == kFieldTypeTimestamp || token.data_type == kFieldTypeFloat) {
    double v;
    std::memcpy(&v, token.Value(), sizeof v);
    return v;
  }
  if (IsWholeNumberType(token.data_type)) return static_cast<long double>(WholeValue(token));
  return TokenFloatValue(token);
}

// -1, 0, 1 by the value order of the type; strings by the statement locale.
int CompareAggregateValues(const TExpToken& a, const TExpToken& b, TLocaleId locale_id) {
  if (IsStringType(a.data_type)) return CompareStringsLocale(locale_id, TokenText(a), TokenText(b), false);
  if (IsWholeNumberType(a.data_type)) {
    const int64_t x = WholeValue(a);
    const int64_t y = WholeValue(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const long double x = RealValue(a);
  const long double y = RealValue(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// One aggregate column of one group.
struct TAggregateState {
  int64_t count = 0;  // non-NULL values seen (rows for COUNT(*))
  int64_t whole_sum = 0;
  long double real_sum = 0;
  long double square_sum = 0;
  bool real = false;
  std::unique_ptr<TExpToken> extreme;  // MIN / MAX so far
};

struct TGroup {
  std::vector<uint8_t> record;  // the group's first row
  std::vector<TAggregateState> states;
};

// Makes node hold a zero value of the column type, for conversions: the
// node as a new one would be, whatever it held before.
void TypeNode(TExpToken& node, const TColumnType& type) {
  node.token_class = TExpTokenClass::Constant;
  node.is_null = false;
  node.data_type = type.type;
  node.subtype = type.subtype;
  node.scale = type.scale;
  node.data_size = std::max<int32_t>(type.size, 8);
  if (type.type == kFieldTypeBcd) node.data_size = std::max<int32_t>(node.data_size, 34);
  node.AllocValueBuffer(node.data_size);
  std::memset(node.Value(), 0, static_cast<size_t>(node.BufferCapacity()));
}

// A node that holds a value of the column type, for conversions.
std::unique_ptr<TExpToken> TypedNode(const TColumnType& type) {
  auto node = std::make_unique<TExpToken>();
  TypeNode(*node, type);
  return node;
}

void StoreResultValue(TDataCursor& cursor, uint16_t field_number, uint8_t* record, TResultField& field,
                      TExpToken& value);

}  // namespace

void TDataQuery::AllocSourceBuffers() {
  for (auto& table : source_tables)
    if (table->IsOpen()) table->AllocRecordBuffer();
}

void TDataQuery::ReplaceAggregatesByColumns() {
  // Each aggregate call inside a select-list expression reads the hidden
  // column that accumulates it; the expression is then evaluated over the
  // finished result row. The node keeps the type the verifier gave it. Done
  // once, at the first execution, so that the verified tree keeps its calls.
  for (auto& [call, hidden] : hidden_aggregate_links) {
    if (call->token_class == TExpTokenClass::Column) continue;
    for (TExpToken*& argument : call->arguments) FreeExpression(argument);
    call->arguments.clear();
    call->token_class = TExpTokenClass::Column;
    call->code = TExpOperator::None;
    call->source = nullptr;
    call->field_number = hidden->result_no;
    call->column_name = hidden->result_name;
    call->table_name.clear();
  }
}

void TDataQuery::BuildResultRowOfNulls(uint8_t* record) {
  result_cursor->InitRecord(record);
  for (const auto& field : result_fields)
    result_cursor->PutTableField(field->result_no, record, true, true, nullptr);
}

void TDataQuery::EvaluateAggregateExpressions(uint8_t* record) {
  if (aggregate_in_expression == 0) return;
  TDataCursor& cursor = *result_cursor;
  TResultRow row{&cursor, record};
  const TEvaluationContext context{.owner = &row, .column_callback = &ResultColumnCallback, .locale_id = locale_id};
  for (const auto& field : result_fields) {
    if (field->has_aggregate == 0 || field->expression == nullptr) continue;
    EvaluateExpression(*field->expression, context);
    StoreResultValue(cursor, field->result_no, record, *field, *field->expression);
  }
}

void TDataQuery::ApplyRunningSums() {
  // A running sum follows the result's final order: the rows are read in
  // the order of the answer table's primary index once all are stored, and
  // written again in that order with the running totals.
  TDataCursor& cursor = *result_cursor;
  cursor.SetIndexNumber(0);
  cursor.SetToBegin();
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) rows.push_back(record);
  std::vector<std::unique_ptr<TExpToken>> running(result_fields.size());
  for (auto& row_record : rows) {
    TResultRow row{&cursor, row_record.data()};
    for (size_t i = 0; i < result_fields.size(); ++i) {
      TResultField& field = *result_fields[i];
      if (field.aggregate != kAggregateRunSum) continue;
      TExpToken value;
      value.token_class = TExpTokenClass::Column;
      value.field_number = field.result_no;
      value.data_type = field.result_type.type;
      value.data_size = field.result_type.size;
      value.AllocValueBuffer(std::max<int32_t>(value.data_size, 8));
      ResultColumnCallback(&row, nullptr, value);
      if (value.is_null) continue;
      if (running[i] != nullptr) {
        auto sum = TypedNode(field.result_type);
        if (IsWholeNumberType(value.data_type)) {
          StoreIntegerResult(*sum, WholeValue(value) + WholeValue(*running[i]));
        } else {
          StoreFloatResult(*sum, RealValue(value) + RealValue(*running[i]));
        }
        StoreResultValue(cursor, field.result_no, row_record.data(), field, *sum);
        running[i]->AssignValue(*sum);
      } else {
        running[i] = std::make_unique<TExpToken>();
        running[i]->AssignValue(value);
      }
    }
  }
  cursor.EmptyTable();
  for (auto& row_record : rows) cursor.AppendRecord(row_record.data());
}

void TDataQuery::BuildSetRow(TDataCursor& source, uint8_t* in, uint8_t* out) {
  TDataCursor& cursor = *result_cursor;
  cursor.InitRecord(out);
  TResultRow row{&source, in};
  for (const auto& field : result_fields) {
    const TFieldDesc& desc = source.GetTableFieldDesc(field->result_no);
    TExpToken value;
    value.token_class = TExpTokenClass::Column;
    value.field_number = field->result_no;
    value.data_type = desc.type;
    value.subtype = desc.subtype;
    value.scale = desc.physical_decimals;
    if (desc.type == kFieldTypeBlob) {
      std::vector<uint8_t> reference(desc.physical_size + 1u, 0);
      bool is_null = false;
      source.GetTableField(field->result_no, in, is_null, reference.data());
      value.is_null = is_null;
      if (!is_null) {
        source.OpenBlob(field->result_no, in, kBlobOpenInternalRead, true);
        const uint32_t size = source.GetBlobSize(field->result_no, in, true);
        value.SetValueSize(static_cast<int32_t>(size + 1));
        std::memset(value.Value(), 0, size + 1u);
        if (size > 0) source.GetBlob(field->result_no, in, true, 0, size, value.Value());
        source.FreeBlob(field->result_no, in, true);
        value.data_size = static_cast<int32_t>(size);
      }
    } else {
      value.data_size = desc.physical_size + 1;
      value.AllocValueBuffer(value.data_size);
      ResultColumnCallback(&row, nullptr, value);
    }
    StoreResultValue(cursor, field->result_no, out, *field, value);
  }
}

void TDataQuery::ExecuteSetOperation() {
  // The rows are merged in memory by the digest of their stored bytes, and
  // the answer table is written again: distinct forms keep one copy of each
  // row, EXCEPT removes every copy, the ALL forms pair rows one for one.
  TDataCursor& cursor = *result_cursor;
  const uint16_t record_size = cursor.GetRecordSize();
  auto read_all = [&](TDataCursor& source) {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> in(source.GetRecordSize(), 0);
    source.SetIndexNumber(0);
    source.SetToBegin();
    while (source.GetNextRecord(in.data()) == kReadOK) rows.push_back(in);
    return rows;
  };
  if (SetChainAppendsOnly()) {
    // UNION ALL only: the rows of each query are appended as they come,
    // BLOBs copied whole.
    std::vector<uint8_t> out(record_size, 0);
    for (auto& set_query : set_queries) {
      if (set_query->result_cursor == nullptr) continue;
      TDataCursor& source = *set_query->result_cursor;
      std::vector<uint8_t> in(source.GetRecordSize(), 0);
      source.SetIndexNumber(0);
      source.SetToBegin();
      while (source.GetNextRecord(in.data()) == kReadOK) {
        BuildSetRow(source, in.data(), out.data());
        cursor.AppendRecord(out.data());
        cursor.FreeAllBlobs(true);
      }
    }
    return;
  }
  // BLOB columns are refused at verification for every other operation:
  // their rows are rewritten below, and the digest ignores BLOB contents.
  std::vector<std::vector<uint8_t>> rows = read_all(cursor);
  auto digest_of = [&](const std::vector<uint8_t>& record) { return cursor.ComputeRecordHash(record.data()); };
  // The digests of the rows so far while they are known to be distinct: a
  // chain of UNIONs then only digests each incoming row once, instead of
  // removing duplicates from all the rows again at every part.
  std::set<TMD5Digest> seen;
  bool rows_distinct = false;
  auto distinct_rows = [&](std::vector<std::vector<uint8_t>>& list) {
    if (rows_distinct) return;
    seen.clear();
    std::vector<std::vector<uint8_t>> kept;
    for (auto& record : list)
      if (seen.insert(digest_of(record)).second) kept.push_back(std::move(record));
    list = std::move(kept);
    rows_distinct = true;
  };
  // The set queries' rows were taken as each ran (ExecuteSetQueries).
  std::vector<std::optional<std::vector<std::vector<uint8_t>>>> taken = std::move(set_query_rows);
  set_query_rows.clear();
  for (size_t part = 0; part < set_queries.size(); ++part) {
    auto& set_query = set_queries[part];
    if (part >= taken.size() || !taken[part].has_value()) continue;
    std::vector<std::vector<uint8_t>> incoming = std::move(*taken[part]);
    if (set_query->set_operation == kSetUnionAll) {
      for (auto& record : incoming) rows.push_back(std::move(record));
      rows_distinct = false;
      continue;
    }
    if (set_query->set_operation == kSetUnion) {
      distinct_rows(rows);
      for (auto& record : incoming)
        if (seen.insert(digest_of(record)).second) rows.push_back(std::move(record));
      continue;
    }
    std::map<TMD5Digest, int64_t> incoming_count;
    for (const auto& record : incoming) ++incoming_count[digest_of(record)];
    std::vector<std::vector<uint8_t>> merged;
    switch (set_query->set_operation) {
      case kSetIntersect:
        distinct_rows(rows);
        for (auto& record : rows)
          if (incoming_count.contains(digest_of(record))) merged.push_back(std::move(record));
        break;
      case kSetIntersectAll:
        for (auto& record : rows) {
          auto it = incoming_count.find(digest_of(record));
          if (it != incoming_count.end() && it->second > 0) {
            --it->second;
            merged.push_back(std::move(record));
          }
        }
        break;
      case kSetExcept:
        distinct_rows(rows);
        for (auto& record : rows)
          if (!incoming_count.contains(digest_of(record))) merged.push_back(std::move(record));
        break;
      case kSetExceptAll:
        for (auto& record : rows) {
          auto it = incoming_count.find(digest_of(record));
          if (it != incoming_count.end() && it->second > 0) {
            --it->second;
            continue;
          }
          merged.push_back(std::move(record));
        }
        break;
      default:
        continue;
    }
    rows = std::move(merged);
    rows_distinct = false;
  }
  cursor.EmptyTable();
  // Written in one call: the answer is the statement's own, and its indexes
  // then take all the keys at once.
  std::vector<uint8_t> images(rows.size() * record_size);
  for (size_t row = 0; row < rows.size(); ++row)
    std::memcpy(images.data() + row * record_size, rows[row].data(), record_size);
  if (!rows.empty()) cursor.AppendRecords(images.data(), rows.size());
}

TFastCondition& TDataQuery::FastConditionOf(TExpToken& condition) {
  TFastCondition* fast = last_fast_condition;
  if (fast == nullptr || &fast->Condition() != &condition) {
    fast = nullptr;
    for (const auto& known : fast_conditions) {
      if (&known->Condition() == &condition) {
        fast = known.get();
        break;
      }
    }
    if (fast == nullptr) fast = fast_conditions.emplace_back(std::make_unique<TFastCondition>(condition, locale_id)).get();
    last_fast_condition = fast;
  }
  return *fast;
}

bool TDataQuery::EvaluateSourceCondition(TExpToken& condition) {
  const TEvaluationContext context{
      .column_callback = &SourceColumnCallback, .locale_id = locale_id, .sub_queries = this};
  return FastConditionOf(condition).Holds(context);
}

int64_t TDataQuery::ExecuteSubQuery(TParsedQuery* sub_query, TExpToken& node) {
  auto* query = static_cast<TDataQuery*>(sub_query);
  TExpToken* operand = node.GetChild(0);
  if (operand == nullptr || query == nullptr || query->result_cursor == nullptr) return 0;
  EvaluateExpression(*operand, TEvaluationContext{.column_callback = &SourceColumnCallback, .locale_id = locale_id,
                                                  .sub_queries = this});
  auto it = std::find_if(sub_query_values.begin(), sub_query_values.end(),
                         [&](const auto& entry) { return entry.first == sub_query; });
  if (it == sub_query_values.end()) {
    TSubQueryValues values;
    if (query->walked_answer.has_value()) {
      // Taken by the sub-query's own walk, its answer table left empty.
      values = std::move(*query->walked_answer);
      query->walked_answer.reset();
    } else {
      // The answer's one column, read once: the answer does not change
      // while the outer rows are walked.
      TDataCursor& answer = *query->result_cursor;
      std::vector<uint8_t> record(answer.GetRecordSize(), 0);
      answer.SetToBegin();
      while (answer.GetNextRecord(record.data()) == kReadOK) AddAnswerValue(values, answer, record.data());
    }
    values.Seal(locale_id);
    sub_query_values.emplace_back(sub_query, std::move(values));
    it = std::prev(sub_query_values.end());
    WriteSubQueryExecution(*query, node, *operand);
  }
  return it->second.Contains(*operand, locale_id) ? 1 : 0;
}

bool TDataQuery::WalkJoinedRows(size_t level, const std::function<bool()>& emit) {
  const size_t count = walk_order.size();
  if (level == 0) {
    group_matched.assign(count + 1, 0);
    null_first = 1;
    null_last = 0;
  }
  // The groups whose last table was read just before this level, innermost
  // first: their own conditions decide whether they matched. A group being
  // null-extended matched nothing.
  if (level > 0 && !level_group_end.empty()) {
    for (size_t start = level; start-- > 0;) {
      if (level_outer[start] == 0 || level_group_end[start] != static_cast<int32_t>(level - 1)) continue;
      if (start >= null_first && start <= null_last) continue;
      for (TExpToken* condition : level_group_conditions[start])
        if (!EvaluateSourceCondition(*condition)) return true;
      group_matched[start] = 1;
    }
  } else if (level > 0 && level_outer[level - 1] != 0 && !(level - 1 >= null_first && level - 1 <= null_last)) {
    group_matched[level - 1] = 1;
  }
  if (level >= count) {
    for (TExpToken* condition : level_conditions.back())
      if (!EvaluateSourceCondition(*condition)) return true;
    if (walk_rejections.Recording())
      walk_rejections.Accept(walk_order.front()->RecordNumber(), walk_order.front()->record_buffer.data());
    return emit();
  }
  TSourceTable& table = *walk_order[level];
  TJoin* join = level < joins.size() ? joins[level].get() : nullptr;
  if (join != nullptr) join->Step();
  const bool starts_group = level_outer[level] != 0;
  const uint8_t matched_before = group_matched[level];
  if (starts_group) group_matched[level] = 0;
  // The walk keeps the table's read lock across its rows, given back every
  // K rows and at the walk's end; a join's rows read from its seek's images
  // take no lock.
  std::optional<TDataCursor::TReadRun> run;
  if (join == nullptr || !join->RowsComeFromImages())
    run.emplace(*table.cursor, table.cursor->Offers(TCursorCapability::PhysicalRecordCount)
                                   ? table.cursor->GetPhysicalRecordCount()
                                   : 0);
  // Conditions that read nothing but this table's columns straight from the
  // record are tested on a run's images where they lie: only the rows they
  // accept are copied into the table's row (most rows of a selective scan
  // are turned away).
  std::vector<TFastCondition*> image_tests;
  if (join == nullptr && !level_conditions[level].empty()) {
    for (TExpToken* condition : level_conditions[level]) {
      TFastCondition& fast = FastConditionOf(*condition);
      if (!fast.ReadsOnlyImageOf(table)) {
        image_tests.clear();
        break;
      }
      image_tests.push_back(&fast);
    }
  }
  const TSourceTable::TRowCopiesDeferred deferred(table, !image_tests.empty());
  const TEvaluationContext image_context{
      .column_callback = &SourceColumnCallback, .locale_id = locale_id, .sub_queries = this};
  bool found = false;
  if (level == 0 && skipped_cover != nullptr) {
    found = FirstRowPastCover(table);
    if (progress_aborted) return false;
  } else if (level == 0 && replayed_walk != nullptr) {
    bool go_on = true;
    found = ReplayKeptWalk(table, emit, go_on);
    if (!go_on) return false;
  } else {
    found = join != nullptr ? join->FirstRow() : table.FirstRecord();
  }
  for (; found; found = join != nullptr ? join->NextRow() : table.NextRecord()) {
    if (run) run->Step();
    bool accepted = true;
    const uint8_t* image = table.PendingImage();
    if (level == 0 && skipped_rejections != nullptr && skipped_rejections->TurnedAway(table.RecordNumber())) {
      accepted = false;
    } else if (image != nullptr) {
      for (TFastCondition* fast : image_tests) {
        if (!fast->HoldsOnImage(image, image_context)) {
          accepted = false;
          break;
        }
      }
      if (accepted) table.TakePendingImage();
    } else {
      for (TExpToken* condition : level_conditions[level]) {
        if (!EvaluateSourceCondition(*condition)) {
          accepted = false;
          break;
        }
      }
    }
    if (level == 0 && walk_rejections.Recording()) {
      walk_rejections.CountRow(table.RecordNumber());
      if (!accepted) walk_rejections.Mark(table.RecordNumber());
    }
    // Every driver row counts towards the progress, the ones a condition
    // turns away too: a walk that rejects nearly every row must still report
    // and stop when told.
    if (accepted && !WalkJoinedRows(level + 1, emit)) return false;
    if (level == 0) {
      CountDriverRow();
      if (progress_aborted) return false;
    }
  }
  if (level == 0 && walk_rejections.Recording()) walk_rejections.NoteWalkedToEnd();
  if (starts_group && group_matched[level] == 0) {
    // No row of the group matched: one row of NULLs for all its tables.
    size_t last = level;
    if (!level_group_end.empty() && level_group_end[level] >= 0) last = static_cast<size_t>(level_group_end[level]);
    for (size_t i = level; i <= last; ++i) walk_order[i]->null_row = true;
    const size_t outer_first = null_first;
    const size_t outer_last = null_last;
    null_first = level;
    null_last = last;
    const bool go_on = WalkJoinedRows(last + 1, emit);
    null_first = outer_first;
    null_last = outer_last;
    for (size_t i = level; i <= last; ++i) walk_order[i]->null_row = false;
    group_matched[level] = matched_before;
    return go_on;
  }
  if (starts_group) group_matched[level] = matched_before;
  return true;
}

bool TDataQuery::FirstRowPastCover(TSourceTable& table) {
  const TWalkRejections& cover = *skipped_cover;
  // Positioning reads the table's state afresh: the rows passed over must
  // still be the ones the sub-query's walk met.
  const bool found = table.FirstRecordAfter(cover.CoverEnd());
  if (!cover.HoldsFor(*table.cursor)) {
    skipped_cover = nullptr;
    return table.FirstRecord();
  }
  CountDriverRows(cover.CoveredRows());
  return found && !progress_aborted;
}

bool TDataQuery::ReplayKeptWalk(TSourceTable& table, const std::function<bool()>& emit, bool& go_on) {
  // Taken once: a later walk of this execution would start afresh.
  const std::shared_ptr<const TKeptWalk> kept = std::move(replayed_walk);
  TDataCursor& cursor = *table.cursor;
  // Where all this walk takes of an accepted row is the column slot the
  // kept walk noted of it, the rows after the first are not read again:
  // their slots are laid into the walk's row in turn.
  const TAnsweredSlot slot = walk_rejections.AnsweredSlot();
  bool from_slots = slot.size != 0 && kept->answered_slot == slot &&
                    kept->answered.size() == kept->accepted.size() * slot.size &&
                    size_t{slot.offset} + slot.size <= table.record_buffer.size();
  // The accepted records lie scattered over the file: they come into the
  // cache a stretch of the list at a time, not a read per record. Listed
  // only when a record is read.
  std::vector<uint32_t> numbers;
  const auto read_listed_ahead = [&](size_t from) {
    if (numbers.empty()) {
      numbers.reserve(kept->accepted.size());
      for (const TKeptWalk::TAcceptedRow& row : kept->accepted) numbers.push_back(row.record_number);
    }
    return cursor.ReadListedAhead(numbers, from);
  };
  size_t read_ahead = from_slots ? 0 : read_listed_ahead(0);
  // The first read takes the table's state afresh: only then do the headers
  // say whether anyone changed the table since the kept walk.
  const uint32_t first = kept->accepted.empty() ? kept->last_read : kept->accepted.front().record_number;
  if (first == 0 || !table.PlaceOnRecord(first) || cursor.TablePointer() == nullptr ||
      !kept->HoldsFor(*cursor.TablePointer()) || kept->record_count != cursor.GetPhysicalRecordCount())
    return table.FirstRecord();
  // The walk holds the table's read lock from that read on; should the
  // table change all the same (from the progress handler), its version
  // moves, and the rows are read again from there.
  const TDataTable& state = *cursor.TablePointer();
  const TTableVersion version = state.Version();
  const auto unchanged = [&] { return state.Version() == version; };
  std::vector<uint8_t> resume_after;
  if (!kept->walked_to_end && !RowBookmark(cursor, kept->index_number, kept->last_read, resume_after))
    return table.FirstRecord();
  walk_rejections.TakeKept(*kept);
  // Each accepted row as the walk meets it: the turned-away rows before it
  // counted as read, the row counted, handed on, then counted as done.
  uint32_t counted = 0;
  for (size_t i = 0; i < kept->accepted.size(); ++i) {
    // Rows whose values are taken straight from their slots go in runs:
    // between two progress reports nothing but this walk runs, so the table
    // is as the last check found it and the rows are only counted.
    if (i > 0 && from_slots && take_answered_slots) {
      const size_t end = KeptSlotRunEnd(*kept, slot.size, i, counted);
      if (end > i && (from_slots = unchanged())) {
        size_t taken = 0;
        const bool more = take_answered_slots(kept->answered.data() + i * slot.size, end - i, slot.size, taken);
        const TKeptWalk::TAcceptedRow& last = kept->accepted[i + taken - 1];
        if (walk_rejections.Recording()) {
          walk_rejections.AcceptKeptRows(*kept, i, taken);
        } else {
          walk_rejections.PassRows(last.rows_walked, last.record_number);
        }
        std::memcpy(table.record_buffer.data() + slot.offset, kept->answered.data() + (i + taken - 1) * slot.size,
                    slot.size);
        table.PlaceKnownRow(last.record_number);
        // The row that completed the answer is not counted as done, as a
        // row handed on that ends the walk is not.
        CountDriverRows(last.rows_walked - counted - (more ? 0 : 1));
        if (!more) {
          go_on = false;
          return false;
        }
        counted = last.rows_walked;
        i = end - 1;
        continue;
      }
      if (!from_slots) read_ahead = i;
    }
    const TKeptWalk::TAcceptedRow& row = kept->accepted[i];
    CountDriverRows(row.rows_walked - 1 - counted);
    if (progress_aborted) {
      go_on = false;
      return false;
    }
    walk_rejections.PassRows(row.rows_walked - 1, 0);
    walk_rejections.CountRow(row.record_number);
    bool placed = i == 0;
    bool taken = false;
    if (!placed && from_slots) {
      from_slots = unchanged();
      if (from_slots) {
        const uint8_t* kept_slot = kept->answered.data() + i * slot.size;
        std::memcpy(table.record_buffer.data() + slot.offset, kept_slot, slot.size);
        table.PlaceKnownRow(row.record_number);
        placed = true;
        // Handed on as WalkJoinedRows hands on a row of one table with no
        // condition left to test: accepted, then its value taken.
        size_t slots_taken = 0;
        if (take_answered_slots && kept_slot[0] != kFieldSlotNull) {
          if (walk_rejections.Recording()) walk_rejections.Accept(row.record_number, table.record_buffer.data());
          if (!take_answered_slots(kept_slot, 1, slot.size, slots_taken)) {
            go_on = false;
            return false;
          }
          taken = true;
        }
      } else {
        read_ahead = i;
      }
    }
    if (!placed && i >= read_ahead) read_ahead = read_listed_ahead(i);
    // A row someone deleted since (seen only where the table's headers were
    // not read again) is passed over, as a walk meeting it now would.
    if (!taken && (placed || table.PlaceOnRecord(row.record_number)) && !WalkJoinedRows(1, emit)) {
      go_on = false;
      return false;
    }
    CountDriverRow();
    if (progress_aborted) {
      go_on = false;
      return false;
    }
    counted = row.rows_walked;
  }
  CountDriverRows(kept->rows_walked - counted);
  if (progress_aborted) {
    go_on = false;
    return false;
  }
  walk_rejections.PassRows(kept->rows_walked, kept->last_read);
  if (kept->walked_to_end) return false;
  return table.FirstRecordAfter(resume_after);
}

size_t TDataQuery::KeptSlotRunEnd(const TKeptWalk& kept, size_t slot_size, size_t first, uint32_t counted) const {
  // The rows counted so far are progress_rows; a row is counted as read and
  // then as done, and reaching progress_quiet_until may report.
  const uint64_t base = uint64_t{progress_rows} - counted;
  size_t end = first;
  while (end < kept.accepted.size() && base + kept.accepted[end].rows_walked < progress_quiet_until &&
         kept.answered[end * slot_size] != kFieldSlotNull)
    ++end;
  return end;
}

void TDataQuery::KeepWalkRecord() {
  const TSourceTable& table = *walk_order.front();
  if (progress_aborted || owner == nullptr || table.cursor == nullptr || table.cursor->TablePointer() == nullptr ||
      table.database == nullptr)
    return;
  const TDataTable& state = *table.cursor->TablePointer();
  // A walk that read no further than a record that still holds, and notes
  // the same of each row, leaves it; it is not copied to find that out.
  TKeptWalks& kept_walks = owner->KeptWalks();
  const std::shared_ptr<const TKeptWalk> earlier =
      kept_walks.Find(table.database->Handle(), table.table_name, kept_walk_key, walk_rejections.IndexNumber());
  if (earlier != nullptr && earlier->rows_walked >= walk_rejections.RowsWalked() &&
      earlier->answered_slot == walk_rejections.AnsweredSlot() && earlier->HoldsFor(state))
    return;
  std::shared_ptr<TKeptWalk> walk = walk_rejections.MakeKept();
  if (walk == nullptr) return;
  walk->database = table.database->Handle();
  walk->table_name = table.table_name;
  walk->condition_key = kept_walk_key;
  walk->NoteState(state);
  kept_walks.Keep(std::move(walk));
}

bool TDataQuery::AnswerTakenAsValues() const {
  // Only the rows that would stay in the answer reach the gathered store
  // (plain or the kept TOP rows): no set query, and no row limit of the
  // statement that a trim after the walk would apply.
  return SubQueryRole() == kSubQueryRoleIn && !GetWantPlan() && set_queries.empty() && has_group_by == 0 &&
         max_row_count < 0 && result_fields.size() == 1 && result_cursor != nullptr &&
         result_cursor->Offers(TCursorCapability::StoredImages);
}

bool TDataQuery::RowLimitReached(uint32_t rows_written) const {
  // Only where the first rows written are the result's first rows may the
  // walk stop early; grouping, DISTINCT, HAVING and a temporary ordering
  // need every row.
  const bool final_rows_in_order = set_queries.empty() && having == nullptr && has_group_by == 0 && distinct == 0 &&
                                   has_order_by == 0;
  if (!final_rows_in_order) return false;
  if (max_row_count >= 0 && rows_written >= static_cast<uint32_t>(max_row_count)) return true;
  return top >= 0 && rows_written >= static_cast<uint32_t>(top);
}

uint32_t TDataQuery::RowsUntilLimit(uint32_t rows_written) const {
  uint32_t rows = UINT32_MAX;
  const auto limit_to = [&](int64_t limit) {
    if (limit < 0) return;
    rows = std::min<uint32_t>(rows, limit > rows_written ? static_cast<uint32_t>(limit - rows_written) : 1u);
  };
  if (set_queries.empty() && having == nullptr && has_group_by == 0 && distinct == 0 && has_order_by == 0) {
    limit_to(max_row_count);
    limit_to(top);
  }
  return rows;
}

namespace {

// Stores a value into a result column, converted to the column's type.
void StoreResultValue(TDataCursor& cursor, uint16_t field_number, uint8_t* record, TResultField& field,
                      TExpToken& value) {
  const TFieldDesc& desc = cursor.GetTableFieldDesc(field_number);
  if (value.is_null) {
    cursor.PutTableField(field_number, record, true, true, nullptr);
    return;
  }
  if (desc.type == kFieldTypeBlob) {
    std::string_view bytes(reinterpret_cast<const char*>(value.Value()), static_cast<size_t>(value.data_size));
    if (IsStringType(value.data_type) && value.data_type != kFieldTypeBlob) bytes = TokenText(value);
    if (value.data_type == kFieldTypeBlob && desc.subtype == kFieldSubtypeMemo) bytes = TokenText(value);
    if (bytes.empty()) {
      cursor.PutTableField(field_number, record, true, true, nullptr);
      return;
    }
    cursor.OpenBlob(field_number, record, kBlobOpenReadWrite, true);
    cursor.PutBlob(field_number, record, true, 0, static_cast<uint32_t>(bytes.size()), bytes.data());
    return;
  }
  if (value.data_type == desc.type) {
    if (desc.type == kFieldTypeString) {
      // The text padded with zeros to the field's size; a short field's room
      // sits on the stack, so storing a row allocates nothing.
      constexpr size_t kStackRoom = 256;
      const size_t room = static_cast<size_t>(desc.physical_size) + 1;
      uint8_t stack_text[kStackRoom];
      std::vector<uint8_t> heap_text;
      uint8_t* text = stack_text;
      if (room > kStackRoom) {
        heap_text.resize(room);
        text = heap_text.data();
      }
      std::memset(text, 0, room);
      const std::string_view source = TokenText(value);
      std::memcpy(text, source.data(), std::min(source.size(), static_cast<size_t>(desc.physical_size)));
      cursor.PutTableField(field_number, record, false, true, text);
      return;
    }
    cursor.PutTableField(field_number, record, false, true, value.Value());
    return;
  }
  TColumnType type = field.result_type;
  type.type = desc.type;
  // The field's conversion node, made ready as a new one would be.
  if (field.conversion == nullptr) field.conversion = std::make_unique<TExpToken>();
  TExpToken& target = *field.conversion;
  TypeNode(target, type);
  if (desc.type == kFieldTypeString) target.data_size = desc.physical_size + 1;
  AssignConvertedValue(target, value);
  StoreResultValue(cursor, field_number, record, field, target);
}

}  // namespace

void TDataQuery::BuildResultRow(uint8_t* record) {
  result_cursor->InitRecord(record);
  BuildResultColumns(record, {});
}

void TDataQuery::BuildResultColumns(uint8_t* record, std::span<const uint8_t> only) {
  TDataCursor& cursor = *result_cursor;
  const TEvaluationContext context{.column_callback = &SourceColumnCallback, .locale_id = locale_id, .sub_queries = this};
  for (size_t i = 0; i < result_fields.size(); ++i) {
    TResultField& field = *result_fields[i];
    if (field.expression == nullptr || field.has_aggregate != 0) continue;
    if (!only.empty() && (field.result_no >= only.size() || only[field.result_no] == 0)) continue;
    if (direct_columns.Active() && direct_columns.Copy(i, record)) continue;
    TExpToken* value = field.expression.get();
    if (field.aggregate != kAggregateNone) {
      if (field.count_star != 0) continue;  // counted, not read
      value = field.expression->GetChild(0);
      if (value == nullptr) continue;
    }
    EvaluateExpression(*value, context);
    if (field.aggregate == kAggregateCount) continue;  // the state counts it
    StoreResultValue(cursor, field.result_no, record, field, *value);
  }
}

void TDataQuery::DropRowsPastTop(uint32_t limit) {
  TDataCursor& cursor = *result_cursor;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  while (cursor.GetRecordCount() > limit) {
    cursor.SetToEnd();
    if (cursor.GetPriorRecord(record.data()) != kReadOK) break;
    cursor.DeleteRecord(record.data());
  }
}

void TDataQuery::TrimToRowLimit() {
  int64_t limit = -1;
  if (top >= 0) limit = top;
  if (max_row_count >= 0 && (limit < 0 || max_row_count < limit)) limit = max_row_count;
  if (limit < 0) return;
  DropRowsPastTop(static_cast<uint32_t>(limit));
}

namespace {

// SELECT @@IDENTITY: one row, the session's last auto-increment value.
void AnswerLastIdentity(TDataQuery& query) {
  TDataCursor& cursor = *query.result_cursor;
  cursor.EmptyTable();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  const int32_t identity = query.GetDatabase().Session().LastAutoInc();
  cursor.PutTableField(1, record.data(), false, true, &identity);
  cursor.AppendRecord(record.data());
}

// The statement's own answer, filled by GenerateRows' one store of rows
// alone (no grouping, no set query, no TOP kept row by row, no BLOB
// column), may keep its one row until the new rows are known. So may the
// answer a set query fills in turn with the others of its chain: it is as
// private, and the rows of the one before were taken already.
bool KeepsSoleRow(const TDataQuery& query) {
  const bool private_answer =
      (query.answer_table_temporary && query.result_cursor == query.owned_result_cursor.get()) ||
      query.answer_lender != nullptr;
  return query.has_group_by == 0 && query.set_queries.empty() && !(query.top >= 0 && query.has_order_by != 0) &&
         private_answer &&
         std::none_of(query.result_fields.begin(), query.result_fields.end(), [&](const auto& field) {
           return query.result_cursor->GetTableFieldDesc(field->result_no).type == kFieldTypeBlob;
         });
}

// Each source table read in runs of records, with a record buffer of its
// cursor's size and no null row.
void PrepareSourceReads(TDataQuery& query) {
  for (auto& table : query.source_tables) {
    table->null_row = false;
    if (table->record_buffer.size() != table->cursor->GetRecordSize()) table->AllocRecordBuffer();
    // A SELECT's walk never asks a cursor where it stands: its tables are
    // read in runs of records. A table that no other source of the walk
    // reads has its records read once: they need not stay in the cache. One
    // joined with itself finds the walk's records there when it looks them up.
    const TDataTable* shared = table->cursor->IsOpen() ? table->cursor->TablePointer() : nullptr;
    const auto& tables = query.source_tables;
    const bool alone = shared != nullptr && std::none_of(tables.begin(), tables.end(), [&](const auto& other) {
      return other != table && other->cursor != nullptr && other->cursor->IsOpen() &&
             other->cursor->TablePointer() == shared;
    });
    table->ReadInRuns(true, alone);
  }
}

// Notes which rows this walk may skip or must record as turned away.
void StartRejectionRecord(TDataQuery& query) {
  // An IN sub-query over the same table ran first; the rows it turned away
  // by a term of this WHERE are turned away again untested. As such a
  // sub-query, this walk notes the rows it turns away.
  // When every row that sub-query's walk read up to some row was turned
  // away or is in its answer, and this WHERE turns those rows away through
  // NOT IN over that answer, this walk starts past them.
  const TDataQuery* rejecting = RejectingSubQuery(query);
  query.skipped_rejections = rejecting != nullptr ? &rejecting->walk_rejections : nullptr;
  query.walk_rejections.Clear();
  query.kept_walk_key.clear();
  query.replayed_walk.reset();
  if (WalkRecordsRejections(query)) {
    TSourceTable& walked_table = *query.walk_order.front();
    TDataCursor& walked = *walked_table.cursor;
    const bool every_row = query.table_conditions.empty() && !walked.RangeActive() &&
                           !(query.kept_key_condition != nullptr && query.kept_key_condition->placed);
    query.walk_rejections.Start(walked, every_row ? TWalkedRows::Every : TWalkedRows::Filtered);
    // A walk of every row in an order a bookmark resumes (natural, or a
    // unique index) is kept past the statement, and may take an earlier
    // statement's.
    const uint8_t index = walked.CurrentIndexNumber();
    const bool resumable =
        index == kNaturalOrder || (index < kTextIndexNumber && walked.GetIndexDesc(index).unique != 0);
    if (every_row && resumable && !query.GetWantPlan() && query.owner != nullptr &&
        walked_table.database != nullptr) {
      query.kept_walk_key = RowConditionKey(query);
      if (!query.kept_walk_key.empty()) {
        query.replayed_walk = query.owner->KeptWalks().Find(walked_table.database->Handle(),
                                                            walked_table.table_name, query.kept_walk_key, index);
        query.walk_rejections.NoteAnsweredSlot(AnsweredSlotOf(query));
      }
    }
  }
  query.skipped_cover =
      rejecting != nullptr && !query.walk_rejections.Recording() && StartsPastCover(query, *rejecting)
          ? query.skipped_rejections
          : nullptr;
  if (query.walk_order.size() == 1)
    query.walk_order.front()->KeepRecordNumbers(query.skipped_rejections != nullptr ||
                                                query.walk_rejections.Recording());
}

// After the walk: keeps its record past the statement where it reached
// further than the one replayed, and lets go of the sub-query's record.
void FinishRejectionRecord(TDataQuery& query) {
  if (query.progress_aborted) query.walk_rejections.SetAnswerKeeps(TWalkRejections::TAnswerKeeps::Unknown);
  query.walk_rejections.Finish();
  if (!query.kept_walk_key.empty()) query.KeepWalkRecord();
  query.replayed_walk.reset();
  query.skipped_rejections = nullptr;
  query.skipped_cover = nullptr;
}

}  // namespace

void TDataQuery::ExecuteSelect() {
  if (select_identity != 0) {
    AnswerLastIdentity(*this);
    return;
  }
  if (result_cursor == nullptr) return;
  if (live_result != 0) {
    ExecuteLiveSelect();
    return;
  }
  if (aggregate_in_expression != 0) ReplaceAggregatesByColumns();
  if (owner->ParamCount() > 0) {
    // The bound values are typed and checked against their conditions.
    VerifyWhere(true);
    VerifyScanExpression(true);
    for (const auto& term : join_terms) VerifyCondition(*term, true);
    for (const auto& group : outer_groups)
      for (const auto& condition : group->conditions) VerifyCondition(*condition, true);
  }
  ClearExecutionValues();
  walked_answer.reset();
  peak_result_rows = 0;
  TAnswerRefill refill(*result_cursor, KeepsSoleRow(*this));
  // The refill has emptied what an earlier statement left, or keeps its
  // sole row to rewrite, which nobody reads before this execution ends.
  answer_rows_left = false;
  PrepareSourceReads(*this);
  // The filters this execution places are dropped when it ends, however it
  // ends.
  TJoinWalkScope walk_scope(*this);
  DropJoinFilters();
  joins.clear();
  DropTableConditions();
  exec_scan_terms.clear();
  optimized_filter = 0;
  filter_cost = 0;
  walk_order = join_order;
  if (walk_order.size() != source_tables.size()) {
    walk_order.clear();
    for (auto& table : source_tables) walk_order.push_back(table.get());
  }
  WriteTablesInvolved();
  WriteResultSetGeneration();
  WriteWhereHeader();
  DistributeWhereConditions(true);
  OptimizeJoinOrder();
  DistributeWhereConditions(false);
  PlaceConditions();
  walk_scope.ReadJoinedTablesInPhysicalOrder();
  WriteScanExpressionSection();
  WriteJoinExecutionHeader();
  StartProgress();
  StartRejectionRecord(*this);
  if (has_group_by != 0) {
    if (!GenerateSingleRowAggregate()) GenerateGroupedRows();
  } else {
    GenerateRows(refill);
  }
  FinishRejectionRecord(*this);
  refill.Finish();
  FinishProgress();
  if (!set_queries.empty()) ExecuteSetOperation();
  // The answer is read in the order of its primary index; a cursor already
  // on it keeps its description (the positioning below starts afresh).
  if (result_cursor->CurrentIndexNumber() != 0) result_cursor->SetIndexNumber(0);
  TrimToRowLimit();
  result_cursor->SetToBegin();
}

bool TDataQuery::GenerateSingleRowAggregate() {
  // One table, one item, nothing to test row by row: COUNT(*) is the
  // table's record count, MIN and MAX of a column one key of an index that
  // starts with the column and orders as MIN and MAX compare.
  if (group_by_implicit == 0 || source_tables.size() != 1 || !join_expressions.empty() || where != nullptr ||
      scan_expression != nullptr || !sub_queries.empty() || !set_queries.empty() || result_fields.size() != 1 ||
      having != nullptr)
    return false;
  TResultField& field = *result_fields.front();
  TSourceTable& table = *source_tables.front();
  TDataCursor& source = *table.cursor;
  TDataCursor& cursor = *result_cursor;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  if (field.aggregate == kAggregateCount && field.count_star != 0) {
    auto value = TypedNode(field.result_type);
    StoreIntegerResult(*value, source.GetRecordCount());
    cursor.InitRecord(record.data());
    StoreResultValue(cursor, field.result_no, record.data(), field, *value);
    cursor.AppendRecord(record.data());
    return true;
  }
  if ((field.aggregate != kAggregateMin && field.aggregate != kAggregateMax) || field.computed != 0 ||
      field.field_no == 0 || field.source_table != &table)
    return false;
  TExpToken* argument = field.expression->GetChild(0);
  if (argument == nullptr || argument->token_class != TExpTokenClass::Column) return false;
  // An index of another collation (NOCASE, another locale) would give
  // another minimum than the comparison of MIN and MAX.
  if (source.GetLocaleID() != locale_id) return false;
  uint8_t found = kNaturalOrder;
  for (uint8_t number = 0; number < kTextIndexNumber && found == kNaturalOrder; ++number) {
    const TIndexDesc& desc = source.GetIndexDesc(number);
    if (desc.key_field_count == 0 || desc.key_field_numbers[0] != field.field_no || desc.case_insensitive != 0) continue;
    found = number;
  }
  if (found == kNaturalOrder) return false;
  const bool descending = source.GetIndexDesc(found).descending_flags[0] != 0;
  const bool from_start = (field.aggregate == kAggregateMin) != descending;
  const uint8_t previous = source.CurrentIndexNumber();
  source.SetIndexNumber(found);
  cursor.InitRecord(record.data());
  BuildResultRowOfNulls(record.data());
  table.null_row = false;
  // NULL keys sort first ascending (last descending) and are skipped.
  if (from_start) {
    source.SetToBegin();
  } else {
    source.SetToEnd();
  }
  const TEvaluationContext context{.column_callback = &SourceColumnCallback, .locale_id = locale_id};
  for (;;) {
    const TReadStatus status = from_start ? source.GetNextRecord(table.record_buffer.data())
                                          : source.GetPriorRecord(table.record_buffer.data());
    if (status != kReadOK) break;
    if (TDataCursor::GetRecordStatus(table.record_buffer.data()) == kRecordStatusFree) continue;
    EvaluateExpression(*argument, context);
    if (argument->is_null) continue;  // NULL keys lie at the ascending start
    StoreResultValue(cursor, field.result_no, record.data(), field, *argument);
    break;
  }
  source.SetIndexNumber(previous);
  cursor.AppendRecord(record.data());
  return true;
}

namespace {

// Whether the stored value of a slot of desc's type, as a source row holds
// it, is what storing it into a slot of the same definition leaves: whole
// numbers always; text when it ends within the slot's room, is not empty
// and (but for fixed-width text) ends in no space, as a store trims it.
bool StoredAsAnswer(const TFieldDesc& desc, const uint8_t* value) {
  if (desc.type != kFieldTypeString) return true;
  if (desc.physical_size == 0) return false;
  const size_t length = strnlen(reinterpret_cast<const char*>(value), desc.physical_size - 1u);
  if (length == 0 || length == desc.physical_size - 1u) return false;
  return desc.subtype == kFieldSubtypeFixedChar || value[length - 1] != ' ';
}

// The rows of one gathered run of a plain answer, in bytes of record images.
constexpr size_t kMaxGatheredRowBytes = size_t{64} << 20;
// The same for an answer whose runs append to its index (no order of its
// own): as much as the answer's reader is handed straight after the store
// (kMaxHeldAppendedBytes), and little enough for the run pool to keep.
constexpr size_t kShortGatheredRowBytes = size_t{16} << 20;

// Whether a single table's walk meets its rows already in the answer's
// temporary order: the table is read through its primary index (unique, so
// no two rows tie) and the order's keys are that index's key columns, read
// as they are stored, the same way round. Only types whose keys compare the
// same in both indexes qualify (no text, whose collation may differ). Then
// the first TOP rows the walk writes are the answer's TOP rows.
bool WalkFollowsResultOrder(const TDataQuery& query) {
  if (query.walk_order.size() != 1 || query.result_cursor == nullptr) return false;
  const TSourceTable& table = *query.walk_order.front();
  if (table.cursor == nullptr || table.cursor->CurrentIndexNumber() != kPrimaryIndexSlot) return false;
  const TIndexDesc& walked = table.cursor->GetIndexDesc(kPrimaryIndexSlot);
  const TIndexDesc& ordered = query.result_cursor->GetIndexDesc(query.result_cursor->CurrentIndexNumber());
  // The order may go on after the walked key (a tie-breaker): the walked
  // key is unique, so what follows it never decides.
  if (walked.key_field_count == 0 || walked.key_field_count > ordered.key_field_count) return false;
  for (uint8_t i = 0; i < walked.key_field_count && i < kMaxIndexKeyFields; ++i) {
    if (walked.descending_flags[i] != ordered.descending_flags[i]) return false;
    const TResultField* column = nullptr;
    for (const auto& field : query.result_fields)
      if (field->result_no == ordered.key_field_numbers[i]) column = field.get();
    if (column == nullptr || column->source_table != &table || column->computed != 0 ||
        column->aggregate != kAggregateNone || column->field_no != walked.key_field_numbers[i])
      return false;
    const uint8_t type = table.cursor->GetTableFieldDesc(column->field_no).type;
    if (query.result_cursor->GetTableFieldDesc(column->result_no).type != type) return false;
    switch (type) {
      case kFieldTypeDate:
      case kFieldTypeSmallInt:
      case kFieldTypeInteger:
      case kFieldTypeFloat:
      case kFieldTypeTime:
      case kFieldTypeTimestamp:
      case kFieldTypeWord:
      case kFieldTypeLargeInt:
        break;
      default:
        return false;
    }
  }
  return true;
}

// The rows of a plain (not grouped) SELECT on their way into the answer.
// How they get there is settled once, before the walk:
//   - gathered into runs stored together (each index of the answer then
//     takes a run's keys sorted at once instead of one descent per row);
//   - kept in a heap of the TOP best, for TOP over a temporary ordering
//     without DISTINCT or BLOBs;
//   - stored one by one (TOP over a temporary ordering otherwise, and
//     answers with BLOBs, whose values live in the answer's open BLOBs of
//     one row at a time);
//   - or, of an IN sub-query whose rows only the outer tests read, taken as
//     the answer column's values; a replayed walk may even hand the
//     answered slots over without a row being built (InstallSlotTaker).
// The walk then hands each row to TakeRow, and Finish stores what is held.
class TPlainRows {
 public:
  TPlainRows(TDataQuery& query, TAnswerRefill& refill)
      : query_(query),
        refill_(refill),
        cursor_(*query.result_cursor),
        run_(TGatheredRunPool::Take()),
        record_(run_->record),
        new_key_(run_->new_key),
        last_key_(run_->last_key),
        last_record_(run_->last_record),
        gathered_(run_->rows),
        run_order_(run_->order) {}

  void Generate();

 private:
  // While the heap is full, a row whose first order value sorts after the
  // last kept row's stays out before anything of it is built: that value is
  // read from its source row and stored into the answer row as building the
  // row would store it, so that its key part compares as the built key's.
  // Only a plain column of a source table read as stored qualifies.
  struct TFirstOrderColumn {
    TSourceTable* table = nullptr;
    uint16_t source_field = 0;
    uint16_t answer_field = 0;
    uint32_t part = 0;  // bytes of the first key part
    std::vector<uint8_t> value;
    // The source slot's place in the source row, when its stored bytes are
    // what storing them into the answer row would leave there (checked per
    // row for text: see StoredAsAnswer).
    bool from_slot = false;
    uint32_t source_offset = 0;
  };
  // A kept row's key and record lie in its slot of two flat runs: a row that
  // enters a full heap takes the slot of the row it pushes out, so keeping
  // rows allocates nothing per row.
  struct TKeptRow {
    uint32_t slot = 0;
    uint64_t arrival = 0;
  };

  void SettleGathering();
  void ReserveGatheredRoom();
  void SettleHeldRows();
  void PlanHeap();
  void FindFirstOrderColumn();
  bool TakesAnsweredSlots() const;
  void InstallSlotTaker();
  bool TakeRow();
  bool KeepInHeap();
  bool FirstOrderValueSortsLast();
  bool SortsAfterLastKept();
  bool GatherRow();
  bool AppendRow();
  void StoreGathered();
  void Finish();
  uint8_t* KeptKey(const TKeptRow& row) { return kept_keys_.data() + size_t{row.slot} * key_size_; }
  uint8_t* KeptRecord(const TKeptRow& row) { return kept_records_.data() + size_t{row.slot} * record_.size(); }
  // Heap order: the row that sorts last is on top.
  bool SortsBefore(const TKeptRow& a, const TKeptRow& b) {
    const int order = cursor_.CompareKeys(KeptKey(a), KeptKey(b), key_size_);
    return order != 0 ? order < 0 : a.arrival < b.arrival;
  }

  TDataQuery& query_;
  TAnswerRefill& refill_;
  TDataCursor& cursor_;
  // The run's room, kept from an earlier walk when there is one: a
  // prepared statement run again finds its row buffers in place.
  const TGatheredRunPool::TLease run_;
  std::vector<uint8_t>& record_;
  std::vector<uint8_t>& new_key_;
  std::vector<uint8_t>& last_key_;
  std::vector<uint8_t>& last_record_;
  std::vector<uint8_t>& gathered_;
  TAnswerRunOrder& run_order_;
  std::set<TMD5Digest> seen_;
  uint32_t written_ = 0;
  // TOP over a temporary ordering: the answer never holds more than TOP
  // rows (one more for a moment), the last by the order dropped as rows come.
  bool keep_top_ = false;
  // Rows met in the answer's order: the walk ends with the TOP-th.
  bool top_in_walk_order_ = false;
  bool full_top_ = false;
  uint32_t key_size_ = 0;
  bool gather_ = false;
  size_t gathered_count_ = 0;
  bool short_runs_ = false;
  size_t run_bytes_ = 0;
  bool sort_runs_ = false;
  bool heap_top_ = false;
  // Whether the rows reaching the gathered store are taken as values.
  bool as_values_ = false;
  std::vector<uint8_t> key_columns_;
  std::vector<uint8_t> other_columns_;
  std::optional<TFirstOrderColumn> first_order_;
  std::vector<TKeptRow> kept_;
  std::vector<uint8_t> kept_keys_;
  std::vector<uint8_t> kept_records_;
  uint64_t arrivals_ = 0;
};

void TPlainRows::Generate() {
  TDataQuery& query = query_;
  record_.assign(cursor_.GetRecordSize(), 0);
  keep_top_ = query.top >= 0 && query.has_order_by != 0 && query.set_queries.empty();
  if (keep_top_) cursor_.SetIndexNumber(0);
  top_in_walk_order_ = keep_top_ && query.distinct == 0 && query.having == nullptr && WalkFollowsResultOrder(query);
  // TOP 0 of a plain answer is no row, whatever the walk would meet.
  if (query.top == 0 && query.set_queries.empty()) return;
  SettleGathering();
  const TDirectColumnsScope direct_scope(query.direct_columns, query.result_fields, cursor_);
  SettleHeldRows();
  if (heap_top_) PlanHeap();
  struct TSlotTakerScope {
    decltype(query.take_answered_slots)& taker;
    ~TSlotTakerScope() { taker = nullptr; }
  } slot_taker_scope{query.take_answered_slots};
  if (TakesAnsweredSlots()) InstallSlotTaker();
  query.WalkJoinedRows(0, [this] { return TakeRow(); });
  Finish();
}

// Rows are gathered and stored together: each index of the answer then
// takes their keys sorted once (the same key images and comparison as row
// by row, so the same order) instead of one descent to a random leaf per
// row. TOP over a temporary ordering keeps its few rows row by row, unless
// the walk meets them in that order (then the first TOP rows are the
// answer, and the walk ends there); BLOB values live in the answer's open
// BLOBs of one row at a time.
void TPlainRows::SettleGathering() {
  key_size_ = cursor_.CurrentIndex().key_size;
  new_key_.assign(key_size_ + 8u, 0);
  last_key_.assign(key_size_ + 8u, 0);
  last_record_.assign(cursor_.GetRecordSize(), 0);
  gather_ = (!keep_top_ || top_in_walk_order_) &&
            std::none_of(query_.result_fields.begin(), query_.result_fields.end(), [&](const auto& field) {
              return cursor_.GetTableFieldDesc(field->result_no).type == kFieldTypeBlob;
            });
  // A statement's own answer in no order of its own takes each run's keys
  // past the ones before (its RecordIDs), which the index appends leaf by
  // leaf: its runs stay short, their room reused run after run and kept
  // between statements, where one long run would first fault in, page by
  // page, memory in proportion to the answer.
  const bool own_answer = query_.answer_table_temporary && query_.result_cursor == query_.owned_result_cursor.get();
  short_runs_ = gather_ && query_.has_order_by == 0 && own_answer;
  run_bytes_ = short_runs_ ? kShortGatheredRowBytes : kMaxGatheredRowBytes;
  if (gather_) ReserveGatheredRoom();
  // A temporary answer in a temporary order stores each run sorted by that
  // order; a later run's keys merge into the index among the earlier ones',
  // its ties after theirs by their RecordIDs, as rows stored one by one
  // would be. The table named by INTO keeps its rows where they came, as its
  // own reads in physical order show them.
  sort_runs_ = gather_ && query_.has_order_by != 0 && own_answer &&
               cursor_.GetIndexDesc(kPrimaryIndexSlot).key_field_count > 1;
  if (sort_runs_) cursor_.SetIndexNumber(kPrimaryIndexSlot);
}

// Room for a row per driver record, up to a run, taken once: growing the
// run by doubling copies it again at each step into fresh memory, which
// costs more than the walk itself. A driver read from a list of records
// meets only those: room for the whole table would cost a point lookup the
// mapping and unmapping of memory in proportion to the table's size.
void TPlainRows::ReserveGatheredRoom() {
  const TSourceTable* driver_table = query_.walk_order.empty() ? nullptr : query_.walk_order.front();
  const TDataCursor* driver = driver_table == nullptr ? nullptr : driver_table->cursor.get();
  const bool counted = driver != nullptr && driver->IsOpen() && driver->Offers(TCursorCapability::PhysicalRecordCount);
  uint64_t expected = !counted                           ? 0
                      : driver_table->HasListedRecords() ? driver_table->ListedRecordCount()
                                                         : driver->GetPhysicalRecordCount();
  if (top_in_walk_order_) expected = std::min<uint64_t>(expected, static_cast<uint64_t>(query_.top));
  gathered_.reserve(static_cast<size_t>(
      std::min<uint64_t>(expected * cursor_.GetRecordSize() + cursor_.GetRecordSize(),
                         run_bytes_ + cursor_.GetRecordSize())));
}

// TOP over a temporary ordering without DISTINCT or BLOBs keeps its rows in
// memory, the worst kept row on top of a heap: a row's order columns are
// built first, and the rest only when the row enters. Rows of equal order
// keep their arrival order, as the answer's index keeps them.
void TPlainRows::SettleHeldRows() {
  TDataQuery& query = query_;
  const bool has_blob = std::any_of(query.result_fields.begin(), query.result_fields.end(), [&](const auto& field) {
    return cursor_.GetTableFieldDesc(field->result_no).type == kFieldTypeBlob;
  });
  heap_top_ = keep_top_ && !gather_ && query.distinct == 0 && !has_blob &&
              static_cast<uint64_t>(query.top) * cursor_.GetRecordSize() <= kMaxGatheredRowBytes;
  as_values_ = (gather_ || heap_top_) && query.AnswerTakenAsValues();
  if (as_values_) query.walked_answer.emplace();
  if (query.walk_rejections.Recording()) {
    // Which of the rows the walk hands over stay in the answer: every one
    // where nothing drops a row; the first ones the heap keeps, in arrival
    // order.
    using TKeeps = TWalkRejections::TAnswerKeeps;
    if (gather_ && query.having == nullptr && query.max_row_count < 0 && query.set_queries.empty()) {
      query.walk_rejections.SetAnswerKeeps(TKeeps::Every);
    } else if (heap_top_) {
      query.walk_rejections.SetAnswerKeeps(TKeeps::FirstOnes);
    }
  }
}

// The answer columns a row's key is built from and the rest.
void TPlainRows::PlanHeap() {
  const TIndexDesc& order = cursor_.GetIndexDesc(cursor_.CurrentIndexNumber());
  key_columns_.assign(cursor_.GetFieldCount() + 1u, 0);
  for (uint8_t i = 0; i < order.key_field_count && i < kMaxIndexKeyFields; ++i)
    if (order.key_field_numbers[i] < key_columns_.size()) key_columns_[order.key_field_numbers[i]] = 1;
  other_columns_.assign(key_columns_.size(), 1);
  for (size_t i = 0; i < key_columns_.size(); ++i) other_columns_[i] = key_columns_[i] == 0 ? 1 : 0;
  FindFirstOrderColumn();
}

void TPlainRows::FindFirstOrderColumn() {
  const TCursorIndex& order = cursor_.CurrentIndex();
  const TResultField* column = nullptr;
  if (order.key_field_count > 0 && !order.text_index && order.key_fields[0] != nullptr)
    for (const auto& field : query_.result_fields)
      if (field->result_no == order.key_field_numbers[0]) column = field.get();
  if (column == nullptr || column->source_table == nullptr || column->source_table->cursor == nullptr ||
      column->computed != 0 || column->aggregate != kAggregateNone || column->field_no == 0 ||
      column->expression == nullptr || column->expression->token_class != TExpTokenClass::Column)
    return;
  const TFieldDesc& source = column->source_table->cursor->GetTableFieldDesc(column->field_no);
  const TFieldDesc& answer = cursor_.GetTableFieldDesc(column->result_no);
  bool plain = false;
  switch (answer.type) {
    case kFieldTypeString:
      plain = answer.subtype != kFieldSubtypeWideChar;
      break;
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
    case kFieldTypeDate:
    case kFieldTypeTime:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      plain = true;
      break;
    default:
      break;
  }
  const uint32_t part = 1u + FieldValueSize(answer);
  if (!plain || source.type != answer.type || source.subtype != answer.subtype ||
      source.physical_size != answer.physical_size || source.physical_decimals != answer.physical_decimals ||
      source.computed || answer.computed || answer.number != order.key_fields[0]->number || part > key_size_)
    return;
  first_order_ = TFirstOrderColumn{column->source_table, column->field_no, column->result_no, part,
                                   std::vector<uint8_t>(answer.physical_size + 2u, 0)};
  // Whole numbers are stored as they are read; text as well once it is in
  // the stored form (see StoredAsAnswer) and neither slot changes its case.
  // Other types take the way through the answer row.
  first_order_->from_slot =
      answer.type == kFieldTypeString
          ? source.character_case == kCharacterCaseNone && answer.character_case == kCharacterCaseNone
          : answer.type != kFieldTypeFloat && answer.type != kFieldTypeTimestamp;
  first_order_->source_offset = source.offset;
}

// A replayed walk that would build each row of the answer from its answered
// slot alone, copied unchanged, and keep the value as a number hands the
// slots straight to the values: no row is built.
bool TPlainRows::TakesAnsweredSlots() const {
  const TDataQuery& query = query_;
  return as_values_ && gather_ && (!keep_top_ || top_in_walk_order_) && query.distinct == 0 &&
         query.having == nullptr && query.replayed_walk != nullptr && query.walk_order.size() == 1 &&
         (query.level_outer.empty() || query.level_outer.front() == 0) && !query.level_conditions.empty() &&
         query.level_conditions.back().empty() && query.result_fields.front()->result_no == 1 &&
         TakenAsInteger(cursor_.GetTableFieldDesc(1)) &&
         query.direct_columns.CopiesSlotUnchanged(0, query.walk_order.front(),
                                                  query.walk_rejections.AnsweredSlot().offset);
}

void TPlainRows::InstallSlotTaker() {
  TDataQuery& query = query_;
  const TFieldDesc& answered = cursor_.GetTableFieldDesc(1);
  size_t expected = query.replayed_walk->accepted.size();
  if (query.top >= 0) expected = std::min(expected, static_cast<size_t>(query.top));
  query.walked_answer->ReserveIntegers(expected);
  query.take_answered_slots = [this, &query, answered](const uint8_t* slots, size_t count, size_t stride,
                                                       size_t& taken) {
    // The rows gathered before keep their place ahead of these.
    StoreGathered();
    uint32_t room = query.RowsUntilLimit(written_);
    if (top_in_walk_order_)
      room = std::min<uint32_t>(room, query.top > int64_t{written_} ? static_cast<uint32_t>(query.top - written_) : 1u);
    taken = std::min<size_t>(count, room);
    query.walked_answer->AddStoredIntegers(answered.type, slots + 1, taken, stride);
    written_ += static_cast<uint32_t>(taken);
    query.peak_result_rows = std::max<uint32_t>(query.peak_result_rows, written_);
    return taken < room;
  };
}

// One joined row of the walk. -> false to end the walk.
bool TPlainRows::TakeRow() {
  if (heap_top_) return KeepInHeap();
  query_.BuildResultRow(record_.data());
  if (query_.distinct != 0) {
    const TMD5Digest digest = cursor_.ComputeRecordHash(record_.data());
    if (!seen_.insert(digest).second) {
      cursor_.FreeAllBlobs(true);
      return true;
    }
  }
  // A row that sorts after the last kept row would be dropped at once.
  if (keep_top_ && full_top_ && SortsAfterLastKept()) {
    cursor_.FreeAllBlobs(true);
    return true;
  }
  return gather_ ? GatherRow() : AppendRow();
}

bool TPlainRows::KeepInHeap() {
  const size_t limit = static_cast<size_t>(query_.top);
  if (first_order_.has_value() && kept_.size() >= limit && !first_order_->table->null_row &&
      FirstOrderValueSortsLast()) {
    ++arrivals_;
    return true;
  }
  cursor_.InitRecord(record_.data());
  query_.BuildResultColumns(record_.data(), key_columns_);
  cursor_.BuildKey(record_.data(), new_key_.data());
  const uint64_t arrival = arrivals_++;
  // A row that does not sort before the last kept row stays out: on a tie
  // the earlier row is kept.
  if (kept_.size() >= limit && cursor_.CompareKeys(new_key_.data(), KeptKey(kept_.front()), key_size_) >= 0)
    return true;
  query_.BuildResultColumns(record_.data(), other_columns_);
  const auto sorts_before = [this](const TKeptRow& a, const TKeptRow& b) { return SortsBefore(a, b); };
  if (kept_.size() >= limit) {
    std::pop_heap(kept_.begin(), kept_.end(), sorts_before);
    TKeptRow& slot = kept_.back();
    std::memcpy(KeptKey(slot), new_key_.data(), key_size_);
    std::memcpy(KeptRecord(slot), record_.data(), record_.size());
    slot.arrival = arrival;
  } else {
    kept_keys_.insert(kept_keys_.end(), new_key_.begin(), new_key_.begin() + key_size_);
    kept_records_.insert(kept_records_.end(), record_.begin(), record_.end());
    kept_.push_back(TKeptRow{static_cast<uint32_t>(kept_.size()), arrival});
  }
  std::push_heap(kept_.begin(), kept_.end(), sorts_before);
  ++written_;
  query_.peak_result_rows = std::max<uint32_t>(query_.peak_result_rows, static_cast<uint32_t>(kept_.size()));
  return !(top_in_walk_order_ && written_ >= static_cast<uint32_t>(query_.top));
}

// Of a full heap: whether the row's first order value alone sorts it after
// the last kept row.
bool TPlainRows::FirstOrderValueSortsLast() {
  TFirstOrderColumn& first = *first_order_;
  const TCursorIndex& order = cursor_.CurrentIndex();
  const TFieldDesc& desc = *order.key_fields[0];
  const uint8_t* stored = first.table->record_buffer.data() + first.source_offset;
  // The key's first part alone, made as building the whole key makes it:
  // the parts after it are never compared here.
  const uint8_t* value = nullptr;
  if (first.from_slot && stored[0] != kFieldSlotNull && StoredAsAnswer(desc, stored + 1)) {
    // Straight from the source row: the bytes the answer row would hold.
    value = stored + 1;
  } else {
    std::fill(first.value.begin(), first.value.end(), 0);
    bool is_null = false;
    first.table->cursor->GetTableField(first.source_field, first.table->record_buffer.data(), is_null,
                                       first.value.data());
    if (!is_null) {
      cursor_.PutTableField(first.answer_field, record_.data(), false, true, first.value.data());
      value = record_.data() + desc.offset + 1;
    }
  }
  if (value == nullptr) return false;
  std::memset(new_key_.data(), 0, first.part);
  new_key_[0] = value == stored + 1 || record_[desc.offset] != kFieldSlotNull ? kFieldSlotHasValue : kFieldSlotNull;
  EncodeKeyFieldValue(desc, value, new_key_.data(), cursor_.CollationLocale(), order.case_insensitive);
  return cursor_.CompareKeys(new_key_.data(), KeptKey(kept_.front()), first.part) > 0;
}

bool TPlainRows::SortsAfterLastKept() {
  cursor_.BuildKey(record_.data(), new_key_.data());
  return cursor_.CompareKeys(new_key_.data(), last_key_.data(), key_size_) > 0;
}

bool TPlainRows::GatherRow() {
  gathered_.insert(gathered_.end(), record_.begin(), record_.end());
  ++gathered_count_;
  ++written_;
  // A bounded run: beyond it the rows stored so far take the next run's
  // keys among theirs.
  if (gathered_.size() >= run_bytes_) StoreGathered();
  query_.peak_result_rows = std::max<uint32_t>(query_.peak_result_rows, static_cast<uint32_t>(written_));
  if (top_in_walk_order_ && written_ >= static_cast<uint32_t>(query_.top)) return false;
  return !query_.RowLimitReached(written_);
}

bool TPlainRows::AppendRow() {
  cursor_.AppendRecord(record_.data());
  cursor_.FreeAllBlobs(true);
  ++written_;
  if (keep_top_) {
    query_.DropRowsPastTop(static_cast<uint32_t>(query_.top));
    full_top_ = cursor_.GetRecordCount() >= static_cast<uint32_t>(query_.top);
    if (full_top_) {
      cursor_.SetToEnd();
      if (cursor_.GetPriorRecord(last_record_.data()) == kReadOK) {
        cursor_.BuildKey(last_record_.data(), last_key_.data());
      } else {
        full_top_ = false;
      }
    }
  }
  query_.peak_result_rows = std::max(query_.peak_result_rows, cursor_.GetRecordCount());
  if (top_in_walk_order_ && written_ >= static_cast<uint32_t>(query_.top)) return false;
  return !query_.RowLimitReached(written_);
}

void TPlainRows::StoreGathered() {
  if (gathered_count_ == 0) return;
  if (as_values_) {
    const TFieldDesc& answered = cursor_.GetTableFieldDesc(1);
    if (IsIntegerType(answered.type) && answered.physical_size <= 8)
      query_.walked_answer->ReserveIntegers(gathered_count_);
    for (size_t i = 0; i < gathered_count_; ++i)
      AddAnswerValue(*query_.walked_answer, cursor_, gathered_.data() + i * cursor_.GetRecordSize());
    gathered_.clear();
    gathered_count_ = 0;
    return;
  }
  uint8_t* const images = sort_runs_ ? run_order_.Sort(cursor_, gathered_.data(), gathered_count_) : gathered_.data();
  // ExecuteSelect positions the answer once all rows are in. The keys the
  // rows were sorted by go into the answer's index as they are.
  const bool sorted_keys = sort_runs_ && run_order_.SortedKey(0) != nullptr;
  refill_.Store(images, gathered_count_,
                sorted_keys ? std::function<uint8_t*(size_t)>([this](size_t i) { return run_order_.SortedKey(i); })
                            : std::function<uint8_t*(size_t)>());
  gathered_.clear();
  gathered_count_ = 0;
}

void TPlainRows::Finish() {
  if (heap_top_ && !kept_.empty()) {
    // Stored in arrival order, so that the answer's index orders ties as a
    // row-by-row store would.
    std::sort(kept_.begin(), kept_.end(), [](const TKeptRow& a, const TKeptRow& b) { return a.arrival < b.arrival; });
    for (const TKeptRow& row : kept_)
      gathered_.insert(gathered_.end(), KeptRecord(row), KeptRecord(row) + record_.size());
    gathered_count_ = kept_.size();
  }
  if (heap_top_ && query_.walk_rejections.Recording()) {
    size_t first_kept = 0;
    while (first_kept < kept_.size() && kept_[first_kept].arrival == first_kept) ++first_kept;
    query_.walk_rejections.NoteKeptPrefix(first_kept);
  }
  StoreGathered();
}

}  // namespace

void TDataQuery::GenerateRows(TAnswerRefill& refill) { TPlainRows(*this, refill).Generate(); }

namespace {

// The group key of a built row: the stored bytes of its GROUP BY columns,
// into one buffer kept for the whole walk.
void BuildGroupKey(const TDataCursor& cursor, const uint8_t* record, const std::vector<uint16_t>& key_fields,
                   std::string& key) {
  key.clear();
  for (uint16_t number : key_fields) {
    const TFieldDesc& desc = cursor.GetTableFieldDesc(number);
    const uint8_t* slot = record + desc.offset;
    const size_t at = key.size();
    key.append(reinterpret_cast<const char*>(slot), desc.physical_size + 1u);
    // -0.0 and 0.0 are one value, as every compare and the answer's keys
    // take them: one group, whichever of the two its first row holds.
    if (desc.type == kFieldTypeFloat && slot[0] != kFieldSlotNull && ReadDoubleValue(slot + 1) == 0.0)
      std::fill(key.begin() + static_cast<std::ptrdiff_t>(at) + 1, key.end(), '\0');
  }
}

// Adds a row's values, evaluated by BuildResultRow, to its group's
// aggregate states.
void AccumulateRow(const std::vector<std::unique_ptr<TResultField>>& fields, TGroup& group, TLocaleId locale_id) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const TResultField& field = *fields[i];
    if (field.aggregate == kAggregateNone || field.has_aggregate != 0) continue;
    TAggregateState& state = group.states[i];
    if (field.count_star != 0) {
      ++state.count;
      continue;
    }
    TExpToken* value = field.expression->GetChild(0);
    if (value == nullptr || value->is_null) continue;
    ++state.count;
    switch (field.aggregate) {
      case kAggregateSum:
      case kAggregateRunSum:
      case kAggregateAvg:
      case kAggregateStdDev:
        // Whole numbers (Date, Time, SmallInt, Word included) add in 64
        // bits, so no sum wraps where a 32-bit total would.
        if (IsWholeNumberType(value->data_type) && field.aggregate != kAggregateStdDev) {
          state.whole_sum = static_cast<int64_t>(static_cast<uint64_t>(state.whole_sum) +
                                                 static_cast<uint64_t>(WholeValue(*value)));
        } else {
          const long double v = RealValue(*value);
          state.real = true;
          state.real_sum += v;
          state.square_sum += v * v;
        }
        break;
      case kAggregateMin:
      case kAggregateMax: {
        const bool better =
            state.extreme == nullptr ||
            (field.aggregate == kAggregateMin ? CompareAggregateValues(*value, *state.extreme, locale_id) < 0
                                              : CompareAggregateValues(*value, *state.extreme, locale_id) > 0);
        if (better) {
          if (state.extreme == nullptr) state.extreme = std::make_unique<TExpToken>();
          state.extreme->AssignValue(*value);
        }
        break;
      }
      default:
        break;
    }
  }
}

// AVG of whole numbers: a whole quotient for whole-number, Date and Time
// columns, else the real one.
void StoreWholeAverage(TExpToken& value, const TAggregateState& state) {
  if (IsWholeNumberType(value.data_type) || value.data_type == kFieldTypeDate || value.data_type == kFieldTypeTime) {
    const int64_t quotient = state.whole_sum / state.count;
    if (value.data_type == kFieldTypeDate || value.data_type == kFieldTypeTime) {
      const int32_t narrow = static_cast<int32_t>(quotient);
      std::memcpy(value.Value(), &narrow, sizeof narrow);
    } else {
      StoreIntegerResult(value, quotient);
    }
  } else {
    StoreFloatResult(value, static_cast<long double>(state.whole_sum) / static_cast<long double>(state.count));
  }
}

// The value of a group's aggregate column from its state (MIN and MAX hand
// over their extreme).
std::unique_ptr<TExpToken> FinishAggregate(const TResultField& field, TAggregateState& state) {
  auto value = TypedNode(field.result_type);
  value->is_null = false;
  switch (field.aggregate) {
    case kAggregateCount:
      StoreIntegerResult(*value, state.count);
      break;
    case kAggregateSum:
    case kAggregateRunSum:
      if (state.count == 0) {
        value->is_null = true;
      } else if (state.real) {
        StoreFloatResult(*value, state.real_sum);
      } else {
        StoreIntegerResult(*value, state.whole_sum);
      }
      break;
    case kAggregateAvg:
      if (state.count == 0) {
        value->is_null = true;
      } else if (state.real) {
        StoreFloatResult(*value, state.real_sum / static_cast<long double>(state.count));
      } else {
        StoreWholeAverage(*value, state);
      }
      break;
    case kAggregateStdDev: {
      if (state.count == 0) {
        value->is_null = true;
        break;
      }
      const long double c = static_cast<long double>(state.count);
      long double d = state.square_sum - state.real_sum * state.real_sum / c;
      if (d < 0) d = 0;  // rounding of nearly equal values
      StoreFloatResult(*value, state.count > 1 ? std::sqrt(d / (c - 1)) : 0.0L);
      break;
    }
    case kAggregateMin:
    case kAggregateMax:
      if (state.extreme == nullptr) {
        value->is_null = true;
      } else {
        value = std::move(state.extreme);
      }
      break;
    default:
      break;
  }
  return value;
}

}  // namespace

// The answer columns the GROUP BY items name (none for the one implicit
// group of aggregates alone).
std::vector<uint16_t> TDataQuery::GroupKeyFields() const {
  std::vector<uint16_t> key_fields;
  if (group_by_implicit != 0) return key_fields;
  for (const auto& item : group_by_fields) {
    uint16_t result_no = 0;
    if (item->name.empty()) {
      result_no = static_cast<uint16_t>(item->column_number);
    } else {
      FindResultColumn(true, item->name, result_no, item->table_name);
    }
    if (result_no > 0) key_fields.push_back(result_no);
  }
  return key_fields;
}

void TDataQuery::GenerateGroupedRows() {
  TDataCursor& cursor = *result_cursor;
  const size_t field_count = result_fields.size();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  const std::vector<uint16_t> key_fields = GroupKeyFields();
  std::unordered_map<std::string, size_t> group_of_key;
  std::vector<TGroup> groups;
  // One key buffer for the whole walk: a row allocates nothing for its key.
  std::string key;
  WalkJoinedRows(0, [&] {
    BuildResultRow(record.data());
    BuildGroupKey(cursor, record.data(), key_fields, key);
    auto [it, added] = group_of_key.try_emplace(key, groups.size());
    if (added) {
      groups.push_back(TGroup{record, std::vector<TAggregateState>(field_count)});
    }
    AccumulateRow(result_fields, groups[it->second], locale_id);
    return true;
  });
  // One grouped row even over no rows: COUNT is 0 there, the others NULL.
  if (groups.empty() && group_by_implicit != 0) {
    BuildResultRowOfNulls(record.data());
    groups.push_back(TGroup{record, std::vector<TAggregateState>(field_count)});
  }
  // Rows are finished and written in group order; a running sum follows the
  // final order, so it is added once the rows are stored (below).
  for (TGroup& group : groups) {
    for (size_t i = 0; i < field_count; ++i) {
      TResultField& field = *result_fields[i];
      if (field.aggregate == kAggregateNone || field.has_aggregate != 0) continue;
      StoreResultValue(cursor, field.result_no, group.record.data(), field, *FinishAggregate(field, group.states[i]));
    }
    EvaluateAggregateExpressions(group.record.data());
    if (having != nullptr) {
      TResultRow row{&cursor, group.record.data()};
      TEvaluationContext having_context{.owner = &row, .column_callback = &ResultColumnCallback,
                                        .locale_id = locale_id};
      EvaluateExpression(*having, having_context);
      if (having->is_null || !TokenTruth(*having)) continue;
    }
    cursor.AppendRecord(group.record.data());
  }
  if (has_run_sum != 0) ApplyRunningSums();
}

}  // namespace vorlek
