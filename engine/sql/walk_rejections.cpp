// The records a walk turned away by its WHERE, for another walk over the
// same table whose WHERE has that condition as an ANDed term.
//
// Why a mark is sound: the recording walk is of a query over one table whose
// conditions tested row by row are its whole WHERE; a row it turned away has
// that WHERE not true. The using walk is of a query over one table, the same
// one, whose WHERE is an AND chain holding a term equal to it: the same
// operators over the same columns of the same record and the same literal
// values (no parameter, no function, no sub-query), under the same locale,
// so not true there either, and the AND not true with it.
#include "engine/sql/walk_rejections.h"

#include <algorithm>
#include <iterator>

#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/data_query.h"
#include "engine/sql/kept_walks.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/source_table.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// The predicates that test their operands and nothing else: a pattern, a
// range, a list of values.
bool IsOperandPredicate(Op code) {
  switch (code) {
    case Op::Like:
    case Op::NotLike:
    case Op::Between:
    case Op::NotBetween:
    case Op::InList:
    case Op::NotInList:
      return true;
    default:
      return false;
  }
}

// Whether a and b compute the same value for every row: a over the rows of
// table_a, b over the rows of table_b (the same table). Only node kinds
// whose value depends on nothing but the row and the node itself qualify.
bool SameRowCondition(const TExpToken* a, const TExpToken* b, const TSourceTable* table_a,
                      const TSourceTable* table_b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!a->SameToken(*b)) return false;
  switch (a->token_class) {
    case C::Unary:
    case C::Binary:
    case C::PreparedCompare:
      break;
    case C::Predicate:
      if (!IsOperandPredicate(a->code)) return false;
      break;
    case C::Column:
      if (a->source != table_a || b->source != table_b || a->field_number == 0 ||
          a->field_number != b->field_number)
        return false;
      break;
    case C::Constant:
      break;
    default:
      return false;
  }
  if (a->ChildCount() != b->ChildCount()) return false;
  for (size_t i = 0; i < a->ChildCount(); ++i)
    if (!SameRowCondition(a->GetChild(i), b->GetChild(i), table_a, table_b)) return false;
  return SameRowCondition(a->left, b->left, table_a, table_b) &&
         SameRowCondition(a->right, b->right, table_a, table_b);
}

// Whether evaluating node can raise no error, whatever the row: a term the
// using walk no longer tests for a row must not be one whose test could
// have stopped the statement there (a memo it reads, arithmetic that
// overflows). Comparisons and pattern tests of plain columns and literals,
// and IN tests of a plain column, qualify.
bool CannotRaise(const TExpToken* node) {
  if (node == nullptr) return true;
  switch (node->token_class) {
    case C::Constant:
      return true;
    case C::Column:
      // A column of the row (the holder of an IN sub-query sits only under
      // its IN test, whose operand alone is looked at).
      return node->field_number != 0 && node->data_type != kFieldTypeBlob;
    case C::Unary:
      return node->code == Op::Not && CannotRaise(node->left);
    case C::Binary:
    case C::PreparedCompare:
      switch (node->code) {
        case Op::Equal:
        case Op::NotEqual:
        case Op::Greater:
        case Op::Less:
        case Op::GreaterEqual:
        case Op::LessEqual:
        case Op::And:
        case Op::Or:
          return CannotRaise(node->left) && CannotRaise(node->right);
        default:
          return false;
      }
    case C::Predicate:
      // The answer of an IN sub-query is read once, whatever the row.
      if (node->code == Op::InSelect || node->code == Op::NotInSelect) return CannotRaise(node->GetChild(0));
      if (!IsOperandPredicate(node->code)) return false;
      for (const TExpToken* argument : node->arguments)
        if (!CannotRaise(argument)) return false;
      return true;
    default:
      return false;
  }
}

// A local table, its only source: no joins, no outer groups, no SCAN terms,
// no parameters (their values could differ between two equal-looking terms).
const TSourceTable* SoleLocalTable(const TDataQuery& query) {
  if (query.source_tables.size() != 1 || query.walk_order.size() != 1 || !query.join_expressions.empty() ||
      !query.outer_groups.empty() || query.scan_expression != nullptr || query.where == nullptr ||
      !query.set_queries.empty() || (query.owner != nullptr && query.owner->ParamCount() > 0))
    return nullptr;
  const TSourceTable* table = query.source_tables.front().get();
  if (query.walk_order.front() != table || table->cursor == nullptr || !table->cursor->IsOpen() ||
      !table->cursor->Offers(TCursorCapability::SharedTable) || table->HasListedRecords())
    return nullptr;
  return table;
}

template <class T>
void AppendBytes(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Appends node's tree to key: each node's kind and typing, a column by its
// field number, a constant by its value, the children in order, an absent
// child as a zero byte. -> false for a node whose value depends on more than
// the row (SameRowCondition's kinds).
bool AppendRowCondition(std::string& key, const TExpToken* node, const TSourceTable* table) {
  if (node == nullptr) {
    key.push_back('\0');
    return true;
  }
  key.push_back('\1');
  switch (node->token_class) {
    case C::Unary:
    case C::Binary:
    case C::PreparedCompare:
    case C::Constant:
      break;
    case C::Predicate:
      if (!IsOperandPredicate(node->code)) return false;
      break;
    case C::Column:
      if (node->source != table || node->field_number == 0) return false;
      break;
    default:
      return false;
  }
  AppendBytes(key, node->token_class);
  AppendBytes(key, node->code);
  AppendBytes(key, node->field_number);
  AppendBytes(key, node->prefix_length);
  AppendBytes(key, node->case_insensitive);
  AppendBytes(key, node->option_spare);
  AppendBytes(key, node->data_type);
  AppendBytes(key, node->subtype);
  AppendBytes(key, node->data_size);
  AppendBytes(key, node->scale);
  if (node->token_class == C::Constant) {
    AppendBytes(key, node->is_null);
    const std::span<const uint8_t> value = node->ValueBytes();
    AppendBytes(key, value.size());
    key.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
  AppendBytes(key, node->ChildCount());
  for (size_t i = 0; i < node->ChildCount(); ++i)
    if (!AppendRowCondition(key, node->GetChild(i), table)) return false;
  return AppendRowCondition(key, node->left, table) && AppendRowCondition(key, node->right, table);
}

// The ANDed terms of a WHERE (the WHERE itself when it is no AND).
std::vector<const TExpToken*> AndedTerms(const TExpToken& where) {
  std::vector<const TExpToken*> terms;
  std::vector<const TExpToken*> stack{&where};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->token_class == C::Binary && node->code == Op::And && node->left != nullptr && node->right != nullptr) {
      stack.push_back(node->right);
      stack.push_back(node->left);
      continue;
    }
    terms.push_back(node);
  }
  return terms;
}

}  // namespace

void TWalkRejections::Clear() {
  table_ = nullptr;
  cursor_ = nullptr;
  record_count_ = 0;
  recording_ = false;
  kept_ = false;
  cover_ = TCover::None;
  cover_end_.clear();
}

void TWalkRejections::Start(TDataCursor& cursor, TWalkedRows walked) {
  Clear();
  table_ = cursor.TablePointer();
  recording_ = table_ != nullptr;
  if (!recording_) return;
  cursor_ = &cursor;
  index_number_ = cursor.CurrentIndexNumber();
  walked_ = walked;
  rows_walked_ = 0;
  last_read_ = 0;
  answer_keeps_ = TAnswerKeeps::Unknown;
  accepted_count_ = 0;
  last_accepted_ = {};
  accepted_.clear();
  walked_to_end_ = false;
  kept_prefix_ = 0;
  covered_rows_ = 0;
  version_ = table_->Version();
  record_count_ = cursor.GetPhysicalRecordCount();
  bits_.assign((size_t{record_count_} + 63) / 64, 0);
}

void TWalkRejections::Finish() {
  kept_ = recording_ && TableUnchanged();
  recording_ = false;
  if (kept_ && walked_ == TWalkedRows::Every) FindCover();
}

void TWalkRejections::FindCover() {
  // The rows up to the last of the first answered accepted rows were each
  // turned away or are in the answer; past it an accepted row may have been
  // left out (a TOP over another order keeps the smallest values, not the
  // first met).
  size_t kept = 0;
  switch (answer_keeps_) {
    case TAnswerKeeps::Unknown:
      return;
    case TAnswerKeeps::Every:
      kept = accepted_count_;
      break;
    case TAnswerKeeps::FirstOnes:
      kept = std::min(kept_prefix_, accepted_.size());
      break;
  }
  if (kept == accepted_count_ && walked_to_end_) {
    cover_ = TCover::WholeTable;
    covered_rows_ = rows_walked_;
    return;
  }
  if (kept == 0) return;
  const TAcceptedRow& last = kept == accepted_count_ ? last_accepted_ : accepted_[kept - 1];
  if (last.record_number == 0 || last.record_number > record_count_) return;
  // The walk is over, so its cursor may stand on the row.
  if (!RowBookmark(*cursor_, index_number_, last.record_number, cover_end_)) {
    cover_end_.clear();
    return;
  }
  covered_rows_ = last.rows_walked;
  cover_ = TCover::Rows;
}

void TWalkRejections::TakeKept(const TKeptWalk& kept) {
  if (kept.record_count == record_count_ && kept.turned_away.size() == bits_.size()) bits_ = kept.turned_away;
  // The kept rows come back one by one: room for them taken once.
  accepted_.reserve(std::min(kept.accepted.size(), kMaxKeptAcceptedRows) + 64);
  if (answered_slot_.size != 0) answered_.reserve(accepted_.capacity() * answered_slot_.size);
}

void TWalkRejections::AcceptKeptRows(const TKeptWalk& kept, size_t first, size_t count) {
  if (count == 0) return;
  const TKeptWalk::TAcceptedRow& last = kept.accepted[first + count - 1];
  rows_walked_ = last.rows_walked;
  last_read_ = last.record_number;
  accepted_count_ += count;
  last_accepted_ = {last.record_number, last.rows_walked};
  // Noted one by one as Accept notes them: every one where the answer keeps
  // the first ones, else up to the most a kept record holds.
  size_t noted = count;
  if (answer_keeps_ != TAnswerKeeps::FirstOnes)
    noted = accepted_.size() < kMaxKeptAcceptedRows ? std::min(count, kMaxKeptAcceptedRows - accepted_.size()) : 0;
  const auto rows = kept.accepted.begin() + static_cast<std::ptrdiff_t>(first);
  std::transform(rows, rows + static_cast<std::ptrdiff_t>(noted), std::back_inserter(accepted_),
                 [](const TKeptWalk::TAcceptedRow& row) { return TAcceptedRow{row.record_number, row.rows_walked}; });
  if (answered_slot_.size != 0) {
    const uint8_t* slots = kept.answered.data() + first * answered_slot_.size;
    answered_.insert(answered_.end(), slots, slots + noted * answered_slot_.size);
  }
}

std::shared_ptr<TKeptWalk> TWalkRejections::MakeKept() const {
  if (!kept_ || walked_ != TWalkedRows::Every || accepted_.size() != accepted_count_) return nullptr;
  auto walk = std::make_shared<TKeptWalk>();
  walk->index_number = index_number_;
  walk->record_count = record_count_;
  walk->turned_away = bits_;
  walk->accepted.reserve(accepted_.size());
  for (const TAcceptedRow& row : accepted_) walk->accepted.push_back({row.record_number, row.rows_walked});
  if (answered_slot_.size != 0 && answered_.size() == accepted_.size() * answered_slot_.size) {
    walk->answered_slot = answered_slot_;
    walk->answered = answered_;
  }
  walk->rows_walked = rows_walked_;
  walk->last_read = last_read_;
  walk->walked_to_end = walked_to_end_;
  return walk;
}

bool RowBookmark(TDataCursor& cursor, uint8_t index, uint32_t record_number, std::vector<uint8_t>& bookmark) {
  if (record_number == 0) return false;
  if (index == kNaturalOrder) {
    bookmark.assign(sizeof(int32_t), 0);
    WriteInt32Value(bookmark.data(), static_cast<int32_t>(record_number));
    return true;
  }
  // A key of a unique index names one row: the walk in that order goes on
  // right after it.
  if (index >= kTextIndexNumber || cursor.GetIndexDesc(index).unique == 0 || cursor.CurrentIndexNumber() != index)
    return false;
  cursor.ReadPhysicalRecord(record_number);
  const std::vector<uint8_t>& record = cursor.CurrentRecord();
  if (record.empty() || TDataCursor::GetRecordStatus(record.data()) == kRecordStatusFree) return false;
  bookmark.assign(cursor.CurrentIndex().key_size + size_t{8}, 0);
  cursor.BuildKey(record.data(), bookmark.data());
  bookmark.resize(cursor.GetBookmarkSize());
  return true;
}

TAnsweredSlot AnsweredSlotOf(const TDataQuery& query) {
  const TSourceTable* table = SoleLocalTable(query);
  if (table == nullptr || query.result_fields.size() != 1 || query.has_group_by != 0 || query.having != nullptr ||
      query.level_conditions.empty() || !query.level_conditions.back().empty())
    return {};
  const TResultField& answered = *query.result_fields.front();
  if (answered.source_table != table || answered.computed != 0 || answered.aggregate != kAggregateNone ||
      answered.field_no == 0 || answered.expression == nullptr || answered.expression->token_class != C::Column ||
      answered.expression->source != table || answered.expression->field_number != answered.field_no)
    return {};
  const TFieldDesc& field = table->cursor->GetTableFieldDesc(answered.field_no);
  // A BLOB's value lies outside the record; a computed field has no slot.
  // A long slot is not worth keeping for every accepted row.
  constexpr uint32_t kMaxAnsweredSlot = 64;
  if (field.type == kFieldTypeBlob || field.computed || uint32_t{field.physical_size} + 1 > kMaxAnsweredSlot ||
      size_t{field.offset} + 1 + field.physical_size > table->record_buffer.size())
    return {};
  return TAnsweredSlot{answered.field_no, field.offset, uint32_t{field.physical_size} + 1};
}

std::string RowConditionKey(const TDataQuery& query) {
  const TSourceTable* table = SoleLocalTable(query);
  if (table == nullptr) return {};
  std::string key;
  AppendBytes(key, query.locale_id);
  if (!AppendRowCondition(key, query.where.get(), table)) return {};
  return key;
}

bool TWalkRejections::TableUnchanged() const { return table_->Version() == version_; }

bool TWalkRejections::HoldsFor(const TDataCursor& cursor) const {
  return kept_ && table_ != nullptr && cursor.TablePointer() == table_ && TableUnchanged();
}

bool WalkRecordsRejections(const TDataQuery& query) {
  return query.SubQueryRole() == kSubQueryRoleIn && SoleLocalTable(query) != nullptr;
}

const TDataQuery* RejectingSubQuery(const TDataQuery& query) {
  const TSourceTable* table = SoleLocalTable(query);
  if (table == nullptr || query.sub_queries.empty()) return nullptr;
  // A plan describes the first test of each IN sub-query with the row it
  // meets; the walk then tests every row, as written.
  if (query.GetWantPlan()) return nullptr;
  const std::vector<const TExpToken*> terms = AndedTerms(*query.where);
  for (const auto& sub_query : query.sub_queries) {
    const TWalkRejections& rejections = sub_query->walk_rejections;
    if (!rejections.HoldsFor(*table->cursor) || sub_query->locale_id != query.locale_id) continue;
    const TSourceTable* sub_table = sub_query->source_tables.empty() ? nullptr : sub_query->source_tables.front().get();
    if (sub_table == nullptr || sub_query->where == nullptr) continue;
    for (const TExpToken* term : terms) {
      if (!SameRowCondition(term, sub_query->where.get(), table, sub_table)) continue;
      // The term itself was tested by the sub-query on each row it turned
      // away, without an error; the other terms must raise none either.
      const bool others_quiet = std::all_of(terms.begin(), terms.end(), [&](const TExpToken* other) {
        return other == term || CannotRaise(other);
      });
      if (others_quiet) return sub_query.get();
    }
  }
  return nullptr;
}

bool StartsPastCover(const TDataQuery& query, const TDataQuery& sub_query) {
  // Why it is sound: a covered row was turned away by the sub-query's WHERE,
  // which query's WHERE holds as an ANDed term (RejectingSubQuery), or it is
  // in the sub-query's answer, where its own column value then is: the
  // NOT IN term over that column of that row is false. Every other term
  // cannot raise (RejectingSubQuery), and the sub-query tested its WHERE on
  // each covered row without an error, so testing them would stop nothing.
  // The walks meet the rows in the same order, so the ones past the cover
  // are exactly those query's walk reads after the cover's last.
  const TWalkRejections& rejections = sub_query.walk_rejections;
  const TSourceTable* table = SoleLocalTable(query);
  if (table == nullptr || !rejections.Covers() || query.GetWantPlan()) return false;
  const TSourceTable* sub_table = sub_query.source_tables.empty() ? nullptr : sub_query.source_tables.front().get();
  if (sub_table == nullptr || sub_query.result_fields.size() != 1 || sub_query.result_cursor == nullptr) return false;
  // Nothing but its own WHERE, row by row, decides what query's walk meets.
  TDataCursor& cursor = *table->cursor;
  if (!query.table_conditions.empty() || cursor.RangeActive() ||
      (query.kept_key_condition != nullptr && query.kept_key_condition->placed))
    return false;
  const uint8_t index = cursor.CurrentIndexNumber();
  if (index != rejections.IndexNumber()) return false;
  if (index != kNaturalOrder && (index >= kTextIndexNumber || cursor.GetIndexDesc(index).unique == 0)) return false;
  // The sub-query answers with a plain whole-number column of its row,
  // stored as it is read.
  const TResultField& answered = *sub_query.result_fields.front();
  if (answered.source_table != sub_table || answered.computed != 0 || answered.aggregate != kAggregateNone ||
      answered.field_no == 0 || answered.expression == nullptr ||
      answered.expression->token_class != C::Column)
    return false;
  const uint8_t type = cursor.GetTableFieldDesc(answered.field_no).type;
  if (!IsIntegerType(type) || sub_query.result_cursor->GetTableFieldDesc(answered.result_no).type != type) return false;
  for (const TExpToken* term : AndedTerms(*query.where)) {
    if (term->token_class != C::Predicate || term->code != Op::NotInSelect) continue;
    const TExpToken* operand = term->GetChild(0);
    const TExpToken* holder = term->GetChild(1);
    if (holder == nullptr || holder->query != &sub_query || operand == nullptr || operand->token_class != C::Column)
      continue;
    if (operand->source == table && operand->field_number == answered.field_no && operand->data_type == type)
      return true;
  }
  return false;
}

}  // namespace vorlek
