// INSERT, UPDATE and DELETE: the rows a statement writes go into its target,
// the first source table, through that table's own cursor.
//
// UPDATE and DELETE first fix the set of target records they change (the
// physical numbers of the records the WHERE clause accepts, read in physical
// order) and only then change them. A change therefore never meets a record
// again, whatever it does to the current index or to the WHERE result: each
// qualifying record is changed exactly once. Over several tables the
// records are found by walking the joined rows as a SELECT does (WHERE
// passes, join order, join filters per source row).
//
// Outside a user transaction the row loops (and the scan that fixes the set
// of UPDATE and DELETE) run in an implicit transaction restricted to the
// target, committed every interval rows and at the end, rolled back on an
// error or an abort. Inside one, the statement commits only when it was
// given a COMMIT INTERVAL, and never ends the transaction. No other user
// writes a table while it is in a transaction, so an UPDATE edits each
// record in the version its scan read.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/core/transactions.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_sources.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/borrowed_room.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/records_bitmap.h"
#include "engine/sql/data_query.h"
#include "engine/sql/fast_condition.h"
#include "engine/sql/join.h"

namespace vorlek {

namespace {

// Room for any non-BLOB value and its conversions: the longest string slot
// (512 characters and the terminator) and every fixed-size image.
constexpr size_t kMaxStoredValueSize = 513;

// Fills a column node from a record buffer: of the answer cursor given as
// owner (the rows of INSERT ... SELECT), else of the source table the node
// is bound to. BLOB values are read whole.
void TargetColumnValue(void* owner, void* data, TExpToken& node) {
  auto* record = static_cast<uint8_t*>(data);
  TDataCursor& cursor =
      owner != nullptr ? *static_cast<TDataCursor*>(owner) : *static_cast<TSourceTable*>(SourceOf(node))->cursor;
  const TFieldDesc& desc = cursor.GetTableFieldDesc(node.field_number);
  if (desc.type == kFieldTypeBlob) {
    const bool memo = desc.subtype == kFieldSubtypeMemo;
    const uint32_t size = cursor.OpenBlob(desc.number, record, kBlobOpenRead, true);
    node.SetValueSize(static_cast<int32_t>(size + (memo ? 1 : 0)));
    try {
      if (size > 0) cursor.GetBlob(desc.number, record, true, 0, size, node.Value());
    } catch (...) {
      cursor.FreeBlob(desc.number, record, true);
      throw;
    }
    cursor.FreeBlob(desc.number, record, true);
    if (memo) node.Value()[size] = 0;
    node.is_null = size == 0;
    return;
  }
  bool is_null = false;
  node.SetValueSize(FieldValueSize(desc));
  cursor.GetTableField(desc.number, record, is_null, node.Value());
  node.is_null = is_null;
  if (is_null && node.data_size > 0) std::memset(node.Value(), 0, static_cast<size_t>(node.data_size));
}

// One evaluated value, copied out of its tree (a later value's evaluation
// may reuse nodes).
struct TStoredValue {
  bool is_null = true;
  uint8_t type = 0;
  uint8_t scale = 0;
  std::vector<uint8_t> bytes;
};

// Copies the node's value into value, whose bytes keep their room from row
// to row.
void StoreValueOf(const TExpToken& expression, TStoredValue& value) {
  value.is_null = expression.is_null;
  value.type = expression.data_type;
  value.scale = expression.scale;
  // A BCD keeps its whole image: its node may carry the key size.
  const std::span<const uint8_t> bytes = expression.ValueImage();
  value.bytes.assign(bytes.begin(), bytes.end());
}

TStoredValue StoredValueOf(const TExpToken& expression) {
  TStoredValue value;
  StoreValueOf(expression, value);
  return value;
}

// Evaluates expression against record (nullptr: no columns); the value stays
// in the expression's node.
void EvaluateInPlace(TDataQuery& query, TExpToken& expression, uint8_t* record, TDataCursor* answer = nullptr) {
  TEvaluationContext context;
  context.data = record;
  context.owner = answer;
  // IN (SELECT ...) reads the sub-query's answer, which was made before the
  // statement changed anything.
  context.sub_queries = &query;
  context.column_callback = record != nullptr ? &TargetColumnValue : nullptr;
  context.locale_id = query.locale_id;
  EvaluateExpression(expression, context);
}

// The implicit transaction and the commit policy of one row loop.
class TChangeTransaction {
 public:
  TChangeTransaction(TDataQuery& query, TSourceTable& target) : query_(query), target_(target) {
    TDataDirectory& database = target.Database();
    implicit_ = !database.InTransaction();
    if (query.commit_interval_given != 0) {
      interval_ = query.commit_interval;
    } else if (implicit_) {
      const uint32_t record_size = std::max<uint32_t>(target.cursor->GetRecordSize(), 1);
      const uint32_t by_size = Engine().MaxTableDataBufferSize() * 2 / record_size;
      interval_ = static_cast<int64_t>(std::min(by_size, Engine().MaxTableDataBufferCount()));
    }
    // An interval of 0 (given, or a record larger than twice the buffer
    // size) commits after every row rather than dividing by nothing.
    if (interval_ <= 0) interval_ = 1;
    if (implicit_) {
      query.transaction_tables = std::make_unique<std::vector<std::string>>();
      query.transaction_tables->push_back(target.table_name);
      StartTransaction(database, *query.transaction_tables);
      active_ = true;
    }
  }

  ~TChangeTransaction() {
    if (!active_) return;
    try {
      RollbackTransaction(target_.Database());
    } catch (...) {
    }
  }

  TChangeTransaction(const TChangeTransaction&) = delete;
  TChangeTransaction& operator=(const TChangeTransaction&) = delete;

  // After each changed record.
  void RecordChanged() {
    ++count_;
    const bool at_interval = count_ % interval_ == 0;
    if (!implicit_) {
      query_.rows_affected = static_cast<uint32_t>(count_);
      if (query_.commit_interval_given != 0 && at_interval) CommitKeepingOpen();
    } else if (at_interval) {
      CommitKeepingOpen();
      query_.rows_affected = static_cast<uint32_t>(count_);
    }
  }

  // The loop ran to its end.
  void Finish() {
    if (implicit_) {
      CommitTransaction(target_.Database(), query_.commit_flush != 0, true);
      active_ = false;
    }
    query_.rows_affected = static_cast<uint32_t>(count_);
  }

  // The progress handler asked to stop: the implicit transaction goes back
  // to its last commit point, whose count stays the rows affected.
  void Abort() {
    if (!active_) return;
    active_ = false;
    RollbackTransaction(target_.Database());
  }

 private:
  void CommitKeepingOpen() {
    CommitTransaction(target_.Database(), query_.commit_flush != 0, false);
    target_.cursor->ReadChangeCounters();
  }

  TDataQuery& query_;
  TSourceTable& target_;
  bool implicit_ = false;
  bool active_ = false;
  int64_t interval_ = 1;
  int64_t count_ = 0;
};

// Progress to the nearest percent, reported when it has risen by at least
// the progress step; the handler may abort.
class TChangeProgress {
 public:
  TChangeProgress(TDataQuery& query, uint64_t total) : query_(query), total_(total) {
    step_ = std::max<uint16_t>(query.GetProgressStep(), 1);
  }
  // -> true when the handler asked to stop.
  bool Advance() {
    ++processed_;
    if (total_ == 0) return false;
    const uint64_t percent = std::min<uint64_t>((processed_ * 100 + total_ / 2) / total_, 100);
    if (percent < last_ + step_ && !(percent == 100 && last_ < 100)) return false;
    last_ = static_cast<uint16_t>(percent);
    bool abort = false;
    query_.RelayQueryProgress(last_, abort);
    return abort;
  }
  void Complete() {
    if (last_ == 100) return;
    last_ = 100;
    bool abort = false;
    query_.RelayQueryProgress(100, abort);
  }

 private:
  TDataQuery& query_;
  uint64_t total_;
  uint64_t processed_ = 0;
  uint16_t last_ = 0;
  uint16_t step_ = 1;
};

}  // namespace

// ----- Value storing -----

namespace {

// A value as StoreValue reads it: a stored copy's, or a constant node's own.
struct TValueView {
  bool is_null = true;
  uint8_t type = 0;
  std::span<const uint8_t> bytes;
};

TValueView ViewOf(const TStoredValue& value) { return {value.is_null, value.type, value.bytes}; }

void StoreValue(TDataQuery& query, TDataCursor& cursor, const TUpdateField& field, const TUpdateValue& source,
                const TValueView& value, uint8_t* record, bool update) {
  const TFieldDesc& desc = cursor.GetTableFieldDesc(field.field_no);
  if (desc.type == kFieldTypeBlob) {
    if (value.is_null && !update) return;  // a new record's BLOB is NULL already
    cursor.OpenBlob(desc.number, record, kBlobOpenReadWrite, true);
    if (update) cursor.TruncateBlob(desc.number, record, true, 0);
    if (value.is_null) return;
    // Written whole; a string or memo value without its terminating zero.
    size_t length = value.bytes.size();
    if (value.type == kFieldTypeString || (value.type == kFieldTypeBlob && desc.subtype == kFieldSubtypeMemo)) {
      const auto end = std::find(value.bytes.begin(), value.bytes.end(), uint8_t{0});
      length = static_cast<size_t>(end - value.bytes.begin());
    }
    cursor.PutBlob(desc.number, record, true, 0, static_cast<uint32_t>(length), value.bytes.data());
    return;
  }
  if (value.is_null) {
    cursor.PutField(desc.number, record, true, false, nullptr);
    return;
  }
  // The image the record slot holds (a BCD column stores the 34-byte image,
  // not the currency form values take in keys). The buffer is the thread's,
  // reused from row to row: zeroed past the value, as a fresh one would be,
  // as far as anything reads it: a conversion may use the whole buffer, a
  // value of the column's own type is read for the slot's size at most.
  const uint32_t target_size = desc.physical_size;
  // A value of the column's own type that fills the slot is read in place:
  // the column reads no more than its slot's size of it (a string up to its
  // terminator within that size), so padding it would change nothing.
  if (value.type == desc.type && !value.bytes.empty() && value.bytes.size() >= target_size) {
    cursor.PutField(desc.number, record, false, false, value.bytes.data());
    return;
  }
  thread_local std::vector<uint8_t> buffer;
  const size_t buffer_size = std::max<size_t>({kMaxStoredValueSize, value.bytes.size(), target_size}) + 1;
  if (buffer.size() < buffer_size) buffer.resize(buffer_size);
  std::copy(value.bytes.begin(), value.bytes.end(), buffer.begin());
  const bool converted = value.type != desc.type;
  const size_t zeroed_end =
      converted ? buffer_size : std::min(buffer_size, std::max<size_t>(value.bytes.size(), target_size) + 1);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(value.bytes.size()),
            buffer.begin() + static_cast<std::ptrdiff_t>(zeroed_end), uint8_t{0});
  if (converted) {
    const uint32_t source_size = static_cast<uint32_t>(std::min(value.bytes.size(), kMaxStoredValueSize));
    if (!ConvertFieldValue(static_cast<TFieldType>(value.type), source_size, std::span(buffer.data(), buffer_size),
                           desc.physical_decimals,
                           target_size, static_cast<TFieldType>(desc.type))) {
      std::string message = "Internal error: type mismatch between column " + field.name + " and constant value " +
                            source.text + (update ? " in UPDATE statement" : " in INSERT statement");
      if (message.size() > kMaxShortTextLength) message.resize(kMaxShortTextLength);
      query.RaiseExecError(message);
    }
  }
  cursor.PutField(desc.number, record, false, false, buffer.data());
}

// Evaluates every assigned value against the row (nullptr: no columns) and
// stores them into record. All values see the row as it was before the
// change.
void StoreValues(TDataQuery& query, TDataCursor& cursor, uint8_t* row, uint8_t* record, bool update,
                 TDataCursor* answer = nullptr) {
  const size_t count = std::min(query.update_fields.size(), query.update_values.size());
  // Constants (literals and bound parameters) keep their values and nothing
  // evaluates here: each is stored from its own node, without a copy.
  const bool all_constants = std::all_of(query.update_values.begin(), query.update_values.begin() + count,
                                         [](const auto& value) {
                                           return value->expression != nullptr &&
                                                  value->expression->token_class == TExpTokenClass::Constant;
                                         });
  if (all_constants) {
    for (size_t i = 0; i < count; ++i) {
      const TExpToken& constant = *query.update_values[i]->expression;
      const TValueView view{constant.is_null, constant.data_type, constant.ValueImage()};
      StoreValue(query, cursor, *query.update_fields[i], *query.update_values[i], view, record, update);
    }
    return;
  }
  // The thread's values, reused from row to row (a trigger's statement may
  // run in the middle of a store: it takes the values past this one's).
  thread_local std::vector<TStoredValue> stack;
  thread_local size_t depth = 0;
  const size_t first = depth;
  if (stack.size() < first + count) stack.resize(first + count);
  struct TDepth {
    size_t& depth;
    size_t saved;
    ~TDepth() { depth = saved; }
  } restore{depth, first};
  depth = first + count;
  for (size_t i = 0; i < count; ++i) {
    EvaluateInPlace(query, *query.update_values[i]->expression, row, answer);
    StoreValueOf(*query.update_values[i]->expression, stack[first + i]);
  }
  for (size_t i = 0; i < count; ++i)
    StoreValue(query, cursor, *query.update_fields[i], *query.update_values[i], ViewOf(stack[first + i]), record,
               update);
}

// An assigned value of the commonest shape of a change over many rows: an
// INTEGER column of the target plus or minus an integer constant (a literal
// or a bound parameter, not LARGEINT) into an INTEGER column, or a FLOAT
// column plus or minus an integer or FLOAT constant into a FLOAT column.
// Computed from the row's image as the evaluator computes it (in 32 bits,
// wrapping; in doubles; NULL from a NULL column) and stored as StoreValue
// stores a value of the column's own type, without the evaluator's walk and
// the value's copies.
struct TDirectAssignment {
  uint16_t field = 0;        // the assigned field
  uint32_t offset = 0;       // the read column's slot in the row
  int64_t constant = 0;
  double float_constant = 0;  // the constant as the evaluator's doubles take it
  bool floating = false;      // FLOAT column and value
  bool subtract = false;     // column - constant, or constant - column
  bool column_left = true;
};

// The direct form of every assigned value, or none when one has none.
std::vector<TDirectAssignment> DirectAssignments(TDataQuery& query, TSourceTable& target) {
  std::vector<TDirectAssignment> direct;
  const size_t count = std::min(query.update_fields.size(), query.update_values.size());
  TDataCursor& cursor = *target.cursor;
  // A FLOAT sum also takes a FLOAT constant: the evaluator adds both as
  // doubles either way.
  auto direct_constant = [](const TExpToken* token, bool floating) {
    return token != nullptr && token->token_class == TExpTokenClass::Constant && !token->is_null &&
           ((IsIntegerType(token->data_type) && token->data_type != kFieldTypeLargeInt) ||
            (floating && token->data_type == kFieldTypeFloat));
  };
  auto direct_column = [&](const TExpToken* token, uint8_t type, uint32_t size) {
    if (token == nullptr || token->token_class != TExpTokenClass::Column || token->field_number == 0 ||
        token->field_number >= kRecordHashFieldNumber || SourceOf(*token) != &target || token->data_type != type)
      return false;
    const TFieldDesc& desc = cursor.GetTableFieldDesc(token->field_number);
    return desc.type == type && !desc.computed && desc.physical_size == size &&
           desc.offset + size + 1 <= cursor.GetRecordSize();
  };
  for (size_t i = 0; i < count; ++i) {
    const TExpToken* value = query.update_values[i]->expression.get();
    const uint8_t type = value != nullptr ? value->data_type : 0;
    if (value == nullptr || value->token_class != TExpTokenClass::Binary ||
        (type != kFieldTypeInteger && type != kFieldTypeFloat) ||
        (value->code != TExpOperator::Add && value->code != TExpOperator::Subtract) ||
        cursor.GetTableFieldDesc(query.update_fields[i]->field_no).type != type)
      return {};
    TDirectAssignment assignment;
    assignment.floating = type == kFieldTypeFloat;
    const uint32_t size = assignment.floating ? 8 : 4;
    assignment.field = cursor.GetTableFieldDesc(query.update_fields[i]->field_no).number;
    assignment.subtract = value->code == TExpOperator::Subtract;
    assignment.column_left =
        direct_column(value->left, type, size) && direct_constant(value->right, assignment.floating);
    const TExpToken* column = assignment.column_left ? value->left : value->right;
    const TExpToken* constant = assignment.column_left ? value->right : value->left;
    if (!assignment.column_left &&
        !(direct_column(column, type, size) && direct_constant(constant, assignment.floating)))
      return {};
    assignment.offset = cursor.GetTableFieldDesc(column->field_number).offset;
    if (assignment.floating)
      assignment.float_constant = static_cast<double>(TokenFloatValue(*constant));
    else
      assignment.constant = TokenLargeIntValue(*constant);
    direct.push_back(assignment);
  }
  return direct;
}

// StoreValues for values that all have their direct form.
void StoreDirectValues(TDataCursor& cursor, const std::vector<TDirectAssignment>& direct, const uint8_t* row,
                       uint8_t* record) {
  for (const TDirectAssignment& assignment : direct) {
    const uint8_t* slot = row + assignment.offset;
    if (slot[0] == kFieldSlotNull) {
      cursor.PutField(assignment.field, record, true, false, nullptr);
      continue;
    }
    if (assignment.floating) {
      const double column = ReadDoubleValue(slot + 1);
      const double result = !assignment.subtract       ? column + assignment.float_constant
                            : assignment.column_left ? column - assignment.float_constant
                                                     : assignment.float_constant - column;
      uint8_t image[8] = {};
      WriteDoubleValue(image, result);
      cursor.PutField(assignment.field, record, false, false, image);
      continue;
    }
    const auto column = static_cast<uint64_t>(static_cast<int64_t>(ReadInt32Value(slot + 1)));
    const auto constant = static_cast<uint64_t>(assignment.constant);
    const uint64_t result = !assignment.subtract       ? column + constant
                            : assignment.column_left ? column - constant
                                                     : constant - column;
    uint8_t image[8] = {};
    WriteInt32Value(image, static_cast<int32_t>(static_cast<uint32_t>(result)));
    cursor.PutField(assignment.field, record, false, false, image);
  }
}

// The new values of the records an UPDATE of direct assignments changes as
// its scan read them, with their digests: a digest of a few dozen bytes is
// two passes of the block function, whose chain of dependent steps leaves
// most of the processor idle, and the digest's lanes take eight records at
// once for about a third of the instructions. Made for the next records
// together from the images the scan kept, each record's taken in turn.
class TAheadDigests {
 public:
  TAheadDigests(TDataCursor& cursor, const std::vector<TDirectAssignment>& direct)
      : cursor_(cursor), direct_(direct), record_size_(cursor.GetRecordSize()) {}

  // The digest of the new values of the record scanned_ahead starts with
  // (the images the scan kept from that record's on; empty: none), whose
  // values are stored into record (the record as scanned) as
  // StoreDirectValues stores them; nullptr, with record as it was, when
  // there is no direct form or no kept image. Computed fields would be
  // evaluated for the records ahead before the ones before them changed, and
  // an error of theirs raised early: such a target is changed record by record.
  const TMD5Digest* Take(std::span<const uint8_t> scanned_ahead, uint8_t* record) {
    if (direct_.empty() || record_size_ <= kRecordHeaderSize || scanned_ahead.size() < record_size_ ||
        !cursor_.Offers(TCursorCapability::DirectEdits) || cursor_.HasComputedFields())
      return nullptr;
    if (scanned_ahead.data() != next_ || taken_ == digests_.size()) Make(scanned_ahead);
    const uint8_t* values = images_.data() + taken_ * record_size_;
    std::memcpy(record + kRecordHeaderSize, values + kRecordHeaderSize, record_size_ - kRecordHeaderSize);
    next_ = scanned_ahead.data() + record_size_;
    return &digests_[taken_++];
  }

 private:
  static constexpr size_t kAhead = 64;

  void Make(std::span<const uint8_t> scanned_ahead) {
    const size_t count = std::min(kAhead, scanned_ahead.size() / record_size_);
    const size_t values = record_size_ - kRecordHeaderSize;
    images_.assign(scanned_ahead.begin(), scanned_ahead.begin() + static_cast<std::ptrdiff_t>(count * record_size_));
    digests_.resize(count);
    // A record whose values the assignments leave as they were keeps its
    // digest, as a modify keeps it (an UPDATE run again over the same rows
    // digests nothing); the others are copied together to be digested.
    changed_.clear();
    changed_images_.clear();
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* scanned = scanned_ahead.data() + i * record_size_;
      uint8_t* image = images_.data() + i * record_size_;
      StoreDirectValues(cursor_, direct_, scanned, image);
      if (std::memcmp(image + kRecordHeaderSize, scanned + kRecordHeaderSize, values) == 0) {
        digests_[i] = GetRecordHash(scanned);
        continue;
      }
      changed_.push_back(i);
      changed_images_.insert(changed_images_.end(), image, image + record_size_);
    }
    if (!changed_.empty())
      SetRecordHashes(changed_images_.data(), changed_.size(), record_size_, cursor_.Table().DataFile().FieldDescs());
    for (size_t j = 0; j < changed_.size(); ++j)
      digests_[changed_[j]] = GetRecordHash(changed_images_.data() + j * record_size_);
    taken_ = 0;
  }

  TDataCursor& cursor_;
  const std::vector<TDirectAssignment>& direct_;
  const size_t record_size_;
  std::vector<uint8_t> images_;
  std::vector<TMD5Digest> digests_;
  // The records of the group whose values change, and their new images.
  std::vector<size_t> changed_;
  std::vector<uint8_t> changed_images_;
  size_t taken_ = 0;
  // The kept image the next record as scanned starts with when it is the one
  // after the last taken.
  const uint8_t* next_ = nullptr;
};

// By index of the target, whether the assignments may change its key
// (TDataCursor::KeysFieldsMayChange): they store the assigned fields alone,
// each under the number of its table descriptor. Empty (every key compared)
// for a target that offers no direct edits.
std::vector<bool> KeysTheAssignmentsMayChange(TDataQuery& query, TDataCursor& cursor) {
  if (!cursor.Offers(TCursorCapability::DirectEdits)) return {};
  std::vector<uint16_t> fields;
  for (const auto& field : query.update_fields) {
    if (field == nullptr || field->field_no == 0) return {};
    fields.push_back(cursor.GetTableFieldDesc(field->field_no).number);
  }
  return cursor.KeysFieldsMayChange(fields);
}

void StoreJoinedValue(TDataQuery& query, TDataCursor& cursor, size_t i, const TStoredValue& value,
                      uint8_t* record) {
  StoreValue(query, cursor, *query.update_fields[i], *query.update_values[i], ViewOf(value), record, true);
}

// A target record as the WHERE scan read it: what an edit checks the stored
// record against (its RecordHash and RecordID).
struct TRecordVersion {
  TMD5Digest hash{};
  int32_t id = 0;
};

// At most this many bytes of target images are kept from the scan; the
// targets past them are read again when their turn comes.
constexpr size_t kKeptTargetImageBytes = size_t{16} << 20;

// The records an UPDATE or DELETE changes, fixed before the first change:
// their physical numbers, each once, in the order they are changed. The
// lists are the thread's, kept from statement to statement: a set of tens of
// thousands of records allocated afresh each time cost a page fault per page.
struct TChangeTargets {
  TChangeTargets();
  std::vector<uint32_t>& Numbers() { return *numbers_; }
  std::vector<TRecordVersion>& Versions() { return *versions_; }
  // The images of the first targets as the scan read them, one record size
  // each, back to back (fewer than the targets when the set is large).
  std::vector<uint8_t>& Images() { return *images_; }

  // Each target's version as the scan read it (versions_known), else empty.
  bool versions_known = false;
  // UPDATE ... FROM: the values each target gets, from the first joined row
  // that delivered it; empty otherwise.
  std::vector<std::vector<TStoredValue>> joined_values;

 private:
  TBorrowedRoom<uint32_t> numbers_;
  TBorrowedRoom<TRecordVersion> versions_;
  TBorrowedRoom<uint8_t> images_;
};

thread_local std::vector<uint32_t> spare_target_numbers;
thread_local std::vector<TRecordVersion> spare_target_versions;
thread_local std::vector<uint8_t> spare_target_images;

TChangeTargets::TChangeTargets()
    : numbers_(spare_target_numbers), versions_(spare_target_versions), images_(spare_target_images) {}

// The physical numbers of the target's records the WHERE clause accepts,
// in physical order, into numbers. versions gets the version of each, and
// images the image of the first ones (up to kKeptTargetImageBytes), when the
// scan reads whole images (nothing otherwise).
void QualifyingRecords(TDataQuery& query, TSourceTable& target, std::vector<uint32_t>& numbers,
                       std::vector<TRecordVersion>& versions, std::vector<uint8_t>& images) {
  TDataCursor& cursor = *target.cursor;
  // The row goes into the table's own row buffer, where IN (SELECT ...)
  // reads its operand; the sub-queries' answers are read afresh for each
  // execution.
  query.ClearExecutionValues();
  target.null_row = false;
  if (target.record_buffer.size() != cursor.GetRecordSize()) target.AllocRecordBuffer();
  std::vector<uint8_t>& record = target.record_buffer;
  cursor.SetIndexNumber(kNaturalOrder);
  cursor.SetToBegin();
  // The cursor's filters hold the parts of WHERE placed on it; the others
  // are tested here, row by row: in the shapes TFastCondition knows straight
  // from the row, the rest by the evaluator.
  std::vector<std::unique_ptr<TFastCondition>> fast;
  for (const auto& entry : query.exec_scan_terms) {
    auto compiled = std::make_unique<TFastCondition>(*entry.first, query.locale_id);
    fast.push_back(compiled->IsCompiled() ? std::move(compiled) : nullptr);
  }
  TEvaluationContext context;
  context.data = record.data();
  context.sub_queries = &query;
  context.column_callback = &TargetColumnValue;
  context.locale_id = query.locale_id;
  auto accepted = [&] {
    for (size_t i = 0; i < query.exec_scan_terms.size(); ++i) {
      if (fast[i] != nullptr) {
        if (!fast[i]->Holds(context)) return false;
        continue;
      }
      TExpToken& term = *query.exec_scan_terms[i].first;
      EvaluateInPlace(query, term, record.data());
      const std::span<const uint8_t> verdict = term.ValueImage();
      if (term.is_null || verdict.size() < 2 || (verdict[0] == 0 && verdict[1] == 0)) return false;
    }
    return true;
  };
  bool has_blobs = false;
  for (uint16_t field = 1; field <= cursor.GetFieldCount(); ++field)
    if (cursor.GetTableFieldDesc(field).type == kFieldTypeBlob) has_blobs = true;
  if (!cursor.Offers(TCursorCapability::StoredImages) || has_blobs) {
    // A BLOB is read through the record the cursor stands on.
    while (cursor.GetNextRecord(record.data()) == kReadOK)
      if (accepted()) numbers.push_back(cursor.GetPhysicalRecordNumber());
    return;
  }
  // In runs of records, each with its physical number, one read bracket per
  // run; a run never holds more records than a walk reads between two of
  // its read-lock releases, nor more than a few dozen kilobytes. Each run
  // costs its read lock, its change check and its read: runs of a few
  // dozen records made those three a large part of a scan on disk.
  constexpr uint32_t kRunRecords = 1024;
  constexpr size_t kRunBytes = size_t{64} << 10;
  const uint32_t record_size = std::max<uint32_t>(cursor.GetRecordSize(), 1);
  uint32_t run_size = static_cast<uint32_t>(std::clamp<size_t>(kRunBytes / record_size, 1, kRunRecords));
  const uint16_t max_locks = Engine().TableMaxReadLockCount();
  if (max_locks > 0) {
    const uint32_t every = cursor.GetPhysicalRecordCount() / max_locks;
    if (every > 0) run_size = std::min(run_size, every);
  }
  std::vector<uint8_t> run(size_t{run_size} * record_size, 0);
  std::vector<uint32_t> run_numbers(run_size, 0);
  // A WHERE whose every part reads the target's columns straight from the
  // record is tested on the run's images where they lie; otherwise each
  // image is first copied into the target's row, where the evaluator reads.
  const bool tested_in_place = std::all_of(fast.begin(), fast.end(), [&](const auto& condition) {
    return condition != nullptr && condition->ReadsOnlyImageOf(target);
  });
  auto accepted_image = [&](const uint8_t* image) {
    if (!tested_in_place) {
      std::memcpy(record.data(), image, record.size());
      return accepted();
    }
    for (const auto& condition : fast)
      if (!condition->HoldsOnImage(image, context)) return false;
    return true;
  };
  for (;;) {
    uint32_t count = run_size;
    // Past the cache: the edits fetch only the records that qualify, and
    // the cache is spared taking in the many that do not.
    const TReadStatus status = cursor.ReadNextRecordRun(count, run.data(), run_numbers.data(), false, true);
    if (status != kReadOK && status != kReadEOF) cursor.RaiseStatus(status);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* image = run.data() + size_t{i} * record_size;
      if (TDataCursor::GetRecordStatus(image) == kRecordStatusFree) continue;
      if (!accepted_image(image)) continue;
      numbers.push_back(run_numbers[i]);
      versions.push_back({GetRecordHash(image), GetRecordID(image)});
      if (images.size() + record_size <= kKeptTargetImageBytes)
        images.insert(images.end(), image, image + record_size);
    }
    if (status != kReadOK || count == 0) break;
  }
}

// The target cursor of INSERT serves only the appends: nobody reads where it
// stands afterwards. In natural order an append leaves it on the slot it
// wrote, instead of finding the new key again in the current index.
void StandAppendsOnSlots(TDataCursor& cursor) {
  if (cursor.CurrentIndexNumber() != kNaturalOrder) cursor.SetIndexNumber(kNaturalOrder);
}

TSourceTable& ChangeTarget(TDataQuery& query) {
  TSourceTable* target = query.GetFirstSourceTable();
  if (target == nullptr || !target->IsOpen()) query.RaiseExecError("Internal error: the target table is not open");
  return *target;
}

TStoredValue EvaluateJoinedValue(TDataQuery& query, TExpToken& expression) {
  TEvaluationContext context;
  context.column_callback = &SourceColumnCallback;
  context.locale_id = query.locale_id;
  context.sub_queries = &query;
  EvaluateExpression(expression, context);
  return StoredValueOf(expression);
}

// The joined rows of UPDATE ... FROM and DELETE with several tables, walked
// as a SELECT walks them: the WHERE parts on their tables' cursors or
// tested where their table is read, the join conditions as filters of the
// joined tables prepared again for each source row, in the order join
// ordering chose. Since the set is fixed before the first change, any table
// may drive, the target too. Each target record is taken once, an UPDATE
// with the values of the first joined row that delivers it.
void QualifyingJoinedRecords(TDataQuery& query, TSourceTable& target, bool update, TChangeTargets& targets) {
  query.ClearExecutionValues();
  for (auto& table : query.source_tables) {
    table->null_row = false;
    if (table->record_buffer.size() != table->cursor->GetRecordSize()) table->AllocRecordBuffer();
  }
  // Progress is reported while the records change; the walk only fixes
  // which (a total of 0 and 100 already reported keep it silent).
  query.progress_total = 0;
  query.progress_rows = 0;
  query.progress_reported = 100;
  query.progress_aborted = false;
  std::unordered_set<uint32_t> seen;
  const size_t value_count = std::min(query.update_fields.size(), query.update_values.size());
  query.WalkJoinedRows(0, [&] {
    const uint32_t number = target.cursor->GetPhysicalRecordNumber();
    if (!seen.insert(number).second) return true;
    targets.Numbers().push_back(number);
    std::vector<TStoredValue>& values = targets.joined_values.emplace_back();
    if (update)
      for (size_t i = 0; i < value_count; ++i)
        values.push_back(EvaluateJoinedValue(query, *query.update_values[i]->expression));
    return true;
  });
}

// The qualifying target records (physical numbers, each once), and for a
// joined UPDATE the values each gets; versions_known: each target has the
// version the scan read.
void QualifyingTargets(TDataQuery& query, TSourceTable& target, bool update, TChangeTargets& targets) {
  targets.versions_known = false;
  if (query.source_tables.size() > 1) return QualifyingJoinedRecords(query, target, update, targets);
  QualifyingRecords(query, target, targets.Numbers(), targets.Versions(), targets.Images());
  targets.versions_known = targets.Versions().size() == targets.Numbers().size();
}

// Whether the records of an UPDATE are still the versions its scan read when
// their edits read them. The scan runs inside the transaction that makes the
// changes, and while a table is in a transaction no other user writes it (the
// table takes no change check then for that reason); an exclusive table has
// no other user at all. Only this statement's own hooks could change a
// target record in between: a trigger, or the retry of an error event.
bool ScanVersionsHold(TDataCursor& cursor, bool versions_known) {
  if (!versions_known || !cursor.Offers(TCursorCapability::SharedTable) || Engine().HasTriggerOrErrorHook())
    return false;
  return cursor.Exclusive() || cursor.Table().InTransaction();
}

// How a target record reaches the change.
enum class TTargetRead {
  // The record buffer holds the version the change's read for editing
  // checks against, or the record as read; the change reads it for editing.
  ForEdit,
  // The record buffer holds the record as the scan read it, still the
  // stored version, its link naming its slot: the edit itself checks the
  // version and locks the record, and the change does not read it again.
  AsScanned,
};

// Runs one UPDATE or DELETE over the target's qualifying records inside one
// change transaction, which the scan that fixes them runs in too, with
// progress. Each record still there is read (not for editing) into the
// record buffer and handed to change with the values a joined UPDATE gives
// it (none otherwise) and, for a record as scanned, the images the scan kept
// from its own on, which returns whether it changed the record. For an
// UPDATE whose records are still the versions the scan read
// (ScanVersionsHold) the buffer holds the image the scan kept, or only that
// version past the kept images: a plain read would read the same bytes
// again. The first record changed goes through a read for editing all the
// same, so that the cursor's kept edit copy is this statement's (a copy left
// from an earlier statement on the same record would stand for a version
// that may be gone). A cancel from the progress event aborts.
template <typename Change>
void ChangeQualifyingRecords(TDataQuery& query, TSourceTable& target, bool update, Change change) {
  TDataCursor& cursor = *target.cursor;
  TChangeTransaction transaction(query, target);
  TChangeTargets targets;
  {
    // The filters serve only the choice of the records: they are gone
    // before the first change, which may move a record out of them.
    TJoinWalkScope walk_scope(query);
    query.PlaceChangeConditions();
    walk_scope.ReadJoinedTablesInPhysicalOrder();
    QualifyingTargets(query, target, update, targets);
  }
  const std::vector<uint32_t>& numbers = targets.Numbers();
  const bool versions_hold = update && ScanVersionsHold(cursor, targets.versions_known);
  // The commit journal reads the before-images of the changed slots from the
  // file, never from the copies the scan kept: a copy that is not the file's
  // bytes (a hook that changed a record, a dirty unit, an enciphered table)
  // would show only when a rollback wrote it back, and the read costs next to
  // nothing beside the commit's flush.
  TChangeProgress progress(query, numbers.size());
  // Each change locks its record, and inside the transaction every lock is
  // kept to its end: a set that large goes under the table's lock range at
  // once instead of after its first records were locked one by one.
  if (cursor.Offers(TCursorCapability::SharedTable) && !cursor.Exclusive() && cursor.Table().InTransaction())
    cursor.Table().ExpectRecordLocks(static_cast<uint32_t>(std::min<size_t>(numbers.size(), UINT32_MAX)));
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  // The records lie scattered over the file: each one that misses the cache
  // brings the next ones of the set with it, in one batch of reads, instead
  // of a read each.
  TRecordsBitmap wanted;
  if (!numbers.empty()) {
    wanted.SetSize(*std::max_element(numbers.begin(), numbers.end()));
    for (const uint32_t number : numbers) wanted.SetBit(number);
  }
  const size_t kept_images = versions_hold && !record.empty() ? targets.Images().size() / record.size() : 0;
  bool read_for_edit_once = false;
  static const std::vector<TStoredValue> kNoJoinedValues;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (progress.Advance()) {
      transaction.Abort();
      return;
    }
    const uint32_t number = numbers[i];
    const bool as_scanned = versions_hold && read_for_edit_once && i < kept_images;
    const uint8_t* image = as_scanned ? targets.Images().data() + i * record.size() : nullptr;
    // The image the scan kept is the record's stored version: the edit
    // finds it in the cache instead of reading the record again, and there
    // is nothing to read ahead (the cache holds the record now, or it lies
    // past the file, as do the ones after it).
    if (image != nullptr)
      cursor.Table().DataFile().AdoptCopiedUnit(number, image);
    else
      cursor.ReadAheadSetBits(wanted, number, kReadForward);
    TTargetRead read = TTargetRead::ForEdit;
    if (as_scanned) {
      std::copy(image, image + record.size(), record.begin());
      SetRecordLink(record.data(), static_cast<int32_t>(number));
      read = TTargetRead::AsScanned;
    } else {
      cursor.SetToPhysicalRecord(number);
      if (versions_hold) {
        const TRecordVersion& version = targets.Versions()[i];
        std::fill(record.begin(), record.end(), uint8_t{0});
        SetRecordHash(record.data(), version.hash);
        SetRecordID(record.data(), version.id);
      } else if (cursor.GetCurrentRecord(record.data(), false) != kReadOK) {
        continue;
      }
    }
    // As scanned: this record's kept image and the ones after it.
    const std::span<const uint8_t> scanned_ahead =
        as_scanned ? std::span<const uint8_t>(image, (kept_images - i) * record.size()) : std::span<const uint8_t>();
    if (!change(targets.joined_values.empty() ? kNoJoinedValues : targets.joined_values[i], record, read,
                scanned_ahead))
      continue;
    if (read == TTargetRead::ForEdit) read_for_edit_once = true;
    transaction.RecordChanged();
  }
  transaction.Finish();
  progress.Complete();
}

}  // namespace

void TDataQuery::ExecuteInsertValues() {
  rows_affected = 0;
  TSourceTable* target = GetFirstSourceTable();
  if (target == nullptr || !target->IsOpen()) RaiseExecError("Internal error: the target table is not open");
  TDataCursor& cursor = *target->cursor;
  StandAppendsOnSlots(cursor);
  std::vector<uint8_t>& record = insert_record;
  record.assign(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  try {
    StoreValues(*this, cursor, nullptr, record.data(), false);
    cursor.AppendRecord(record.data());
  } catch (...) {
    cursor.FreeAllBlobs(true);
    throw;
  }
  rows_affected = 1;
}

void TDataQuery::ExecuteInsertSelect() {
  rows_affected = 0;
  TDataQuery* select = nullptr;
  for (const auto& sub_query : sub_queries)
    if (sub_query->SubQueryRole() == kSubQueryRoleInsertSelect) select = sub_query.get();
  // The SELECT ran first, into an answer table: its rows are fixed before
  // the first append, so a SELECT that reads the target never meets the
  // rows this statement adds.
  if (select == nullptr || select->result_cursor == nullptr || select->live_result != 0)
    RaiseExecError("Internal error: the rows of the SELECT are not available");
  TSourceTable* target = GetFirstSourceTable();
  if (target == nullptr || !target->IsOpen()) RaiseExecError("Internal error: the target table is not open");
  TDataCursor& answer = *select->result_cursor;
  TDataCursor& cursor = *target->cursor;
  StandAppendsOnSlots(cursor);
  TChangeTransaction transaction(*this, *target);
  TChangeProgress progress(*this, answer.GetRecordCount());
  std::vector<uint8_t> row(answer.GetRecordSize(), 0);
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  answer.SetToBegin();
  while (answer.GetNextRecord(row.data()) == kReadOK) {
    if (progress.Advance()) {
      transaction.Abort();
      return;
    }
    cursor.InitRecord(record.data());
    try {
      StoreValues(*this, cursor, row.data(), record.data(), false, &answer);
      cursor.AppendRecord(record.data());
    } catch (...) {
      cursor.FreeAllBlobs(true);
      throw;
    }
    transaction.RecordChanged();
  }
  transaction.Finish();
  progress.Complete();
}

void TDataQuery::ExecuteUpdate() {
  TSourceTable& target = ChangeTarget(*this);
  TDataCursor& cursor = *target.cursor;
  rows_affected = 0;
  const std::vector<TDirectAssignment> direct =
      source_tables.size() > 1 ? std::vector<TDirectAssignment>{} : DirectAssignments(*this, target);
  TAheadDigests ahead_digests(cursor, direct);
  // Decided once: each record's edit compares only the keys that hold an
  // assigned field.
  const std::vector<bool> keys_may_change = KeysTheAssignmentsMayChange(*this, cursor);
  ChangeQualifyingRecords(*this, target, true, [&](const std::vector<TStoredValue>& joined_values,
                                                    std::vector<uint8_t>& record, TTargetRead read,
                                                    std::span<const uint8_t> scanned_ahead) {
    // Read for editing: the lock is taken for the version in record (read
    // just before, or as the scan read it).
    if (read == TTargetRead::ForEdit && cursor.GetCurrentRecord(record.data(), true) != kReadOK) return false;
    // A record as scanned gets its direct values with their digest; no value
    // then reads the row.
    TDataCursor::TModifyFlags flags;
    if (!keys_may_change.empty()) flags.keys_may_change = &keys_may_change;
    if (!direct.empty()) flags.values_digest = ahead_digests.Take(scanned_ahead, record.data());
    if (flags.values_digest == nullptr) std::copy(record.begin(), record.end(), target.record_buffer.begin());
    try {
      if (source_tables.size() > 1) {
        for (size_t i = 0; i < joined_values.size(); ++i)
          StoreJoinedValue(*this, cursor, i, joined_values[i], record.data());
      } else if (direct.empty()) {
        StoreValues(*this, cursor, target.record_buffer.data(), record.data(), true);
      } else if (flags.values_digest == nullptr) {
        StoreDirectValues(cursor, direct, target.record_buffer.data(), record.data());
      }
      cursor.ModifyRecord(record.data(), flags);
    } catch (...) {
      cursor.FreeAllBlobs(true);
      cursor.CancelRecord();
      throw;
    }
    return true;
  });
}

void TDataQuery::ExecuteDelete() {
  TSourceTable& target = ChangeTarget(*this);
  TDataCursor& cursor = *target.cursor;
  rows_affected = 0;
  ChangeQualifyingRecords(*this, target, false, [&](const std::vector<TStoredValue>&, std::vector<uint8_t>& record,
                                                     TTargetRead, std::span<const uint8_t>) {
    cursor.DeleteRecord(record.data());
    return true;
  });
}

}  // namespace vorlek
