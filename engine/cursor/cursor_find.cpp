// Searching by key values (cursor_find.h says what each search does).
#include "engine/cursor/cursor_find.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor_filter_site.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_remote_find.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/local_or_remote.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// Find and SetRange call this before they touch the navigator and the current index, and Locate
// calls it before LocateValues, so those steps run only on an open cursor with a table.
void TCursorFind::CheckOpenCursor() const {
  if (!parts_.open_state.IsOpen() || parts_.open_state.Table() == nullptr) cursor_.RaiseCursorError(VORLEK_OSEBADF);
}

template <class Body>
void TCursorFind::WithinRead(Body&& body) {
  // Each search runs its body inside one read bracket started in its Refresh mode; the body is
  // passed on by reference and runs within this call.
  WithinReadBracket(parts_.locks, TReadBracketStart::Refresh, body);
}

// Each counted key field adds one byte plus its value size. For example, take key fields of an
// integer (value size 4) and a string (value size 21) with partial_length 5: 5 + (1 + min(5, 20))
// = 11. With partial_length 0 the length is 5 + 22 = 27. Either result is then capped at the
// index's key_size.
uint32_t TCursorLocalFind::PartialKeyLength(uint16_t field_count, uint16_t partial_length) const {
  const TCursorIndex& index = cursor_.CurrentIndex();
  // A field_count of 0, or one above the index's key field count, means every key field; e.g. 3 on
  // a two-field index counts 2.
  const uint32_t fields = field_count == 0 || field_count > index.key_field_count ? index.key_field_count
                                                                                  : field_count;
  uint32_t length = 0;
  for (uint32_t i = 0; i < fields; ++i) {
    const TFieldDesc& field = *index.key_fields[i];
    const uint32_t value_size = FieldValueSize(field);
    // Only the last counted field is cut, and only when it is a string. Its text room is one less
    // than its value size, or 0 when the value size is 0.
    if (i + 1 == fields && partial_length > 0 && field.type == kFieldTypeString) {
      // A partial length longer than the text room is the whole text.
      length += 1 + std::min<uint32_t>(partial_length, value_size > 0 ? value_size - 1 : 0);
    } else {
      length += 1 + value_size;
    }
  }
  // The cap keeps the length within the key_size buffer that callers build the key into.
  return std::min<uint32_t>(length, index.key_size);
}

namespace {

// The whole position of a cursor, to be put back when a search fails.
struct TSavedPosition {
  TCursorNavigator::TPlace place;
  // A copy of the record bytes, so putting it back overwrites whatever record a failed search
  // loaded.
  std::vector<uint8_t> record;
};

}  // namespace

// Builds the key from the record and seeks it over the computed length. It steps forward past
// entries hidden from the view, then compares the landed key with the sought one over that same
// length. An exact search that misses puts the old place back. A nearest search keeps the landing
// point, or goes to the end when there is none.
bool TCursorLocalFind::Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
                            uint8_t* result) {
  CheckOpenCursor();
  TCursorNavigator& navigator = Navigator();
  const TCursorIndex& index = cursor_.CurrentIndex();
  // In natural order there is no current index to seek in, so the search refuses.
  if (!navigator.InIndexOrder())
    cursor_.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::string("natural order")});
  bool found = false;
  WithinRead([&] {
    // The buffer is zeroed, so bytes past the fields that BuildKey writes stay 0.
    std::vector<uint8_t> key(index.key_size, 0);
    cursor_.BuildKey(record, key.data());
    uint32_t length = PartialKeyLength(field_count, partial_length);
    const bool whole = (field_count == 0 || field_count >= index.key_field_count) && partial_length == 0;
    // A whole-key search on a unique index compares all key_size bytes instead of the summed field
    // lengths. For example, with two fields summing to 27 on a key_size of 32, all 32 bytes are
    // compared.
    if (whole && index.unique) length = index.key_size;
    const TCursorNavigator::TPlace saved = navigator.Place();
    auto restore = [&] { navigator.SetPlace(saved); };
    bool equal = false;
    // equal from the seek is only provisional. It is recomputed once the cursor rests on a visible
    // entry, because stepping can move it to another key.
    bool positioned = navigator.SeekKey(key.data(), length, true, &equal);
    // The sought entry may be hidden by the view, so the cursor steps forward. When no visible
    // entry follows, positioned becomes false.
    if (positioned && !navigator.IsCurrentVisible(kReadForward)) positioned = navigator.StepToVisible(true);
    if (positioned) equal = cursor_.CompareKeys(navigator.CurrentKey().data(), key.data(), length) == 0;
    found = positioned && equal;
    // A failed exact search returns false with the saved place restored and the record there
    // reloaded without reading ahead.
    if (!found && !nearest) {
      restore();
      cursor_.LoadCurrentRecord(kReadNoAhead);
      return;
    }
    // A nearest search with nothing at or after the key leaves the cursor at the end and returns
    // false; the current record is not reloaded on this path.
    if (!positioned) {
      navigator.GoToEnd();
      return;
    }
    // Both end flags are cleared because the cursor now rests on a record, whether it matched or
    // is only the nearest.
    navigator.SetEnds(false, false);
    cursor_.LoadCurrentRecord(kReadForward);
    // The caller's result buffer must hold GetRecordSize bytes.
    if (result != nullptr) std::memcpy(result, cursor_.CurrentRecord().data(), cursor_.GetRecordSize());
  });
  return found;
}

// Key fields are compared position by position. With wanted [3, 5] and candidate [3, 5, 7], the
// candidate matches when ignore_field_count is set and fails when it is not. The RecordID and hash
// field numbers are never looked up and never count as strings.
bool TCursorFind::IndexMatches(const TDataCursor& cursor, const TIndexDesc& wanted, const TIndexDesc& candidate,
                               bool check_descending, bool ignore_field_count) {
  // A wanted index with no fields never matches, nor does one with more fields than the candidate.
  if (wanted.key_field_count == 0 || wanted.key_field_count > candidate.key_field_count) return false;
  if (!ignore_field_count && wanted.key_field_count != candidate.key_field_count) return false;
  bool any_string = false;
  for (uint32_t i = 0; i < wanted.key_field_count; ++i) {
    if (wanted.key_field_numbers[i] != candidate.key_field_numbers[i]) return false;
    const uint16_t number = wanted.key_field_numbers[i];
    if (number != kRecordIDFieldNumber && number != kRecordHashFieldNumber &&
        cursor.StoredFieldDesc(number).type == kFieldTypeString)
      any_string = true;
    if (check_descending && wanted.descending_flags[i] != candidate.descending_flags[i]) return false;
  }
  if (check_descending && wanted.descending != candidate.descending) return false;
  // The case flags are compared as booleans, so any two nonzero values agree.
  if (any_string && (wanted.case_insensitive != 0) != (candidate.case_insensitive != 0)) return false;
  return true;
}

// Matching ignores the field count, so an index that has more key fields than those asked for
// still qualifies. An empty list, or one longer than an index key can be, gives kNaturalOrder
// without an error.
uint8_t TCursorFind::FindIndexForFields(const std::vector<uint16_t>& field_numbers, bool case_insensitive,
                                        bool check_descending) {
  CheckOpenCursor();
  if (field_numbers.empty() || field_numbers.size() > kMaxIndexKeyFields) return kNaturalOrder;
  TIndexDesc wanted;
  wanted.key_field_count = static_cast<uint8_t>(field_numbers.size());
  for (size_t i = 0; i < field_numbers.size(); ++i) wanted.key_field_numbers[i] = field_numbers[i];
  wanted.case_insensitive = case_insensitive ? 1 : 0;
  const uint8_t count = cursor_.Table().GetIndexCount();
  // The loop runs from 0 through count inclusive, so count + 1 index definitions are tried, and
  // the lowest matching number wins.
  for (uint8_t i = 0; i <= count; ++i)
    if (IndexMatches(cursor_, wanted, cursor_.Table().GetIndexDefinition(i), check_descending, true)) return i;
  return kNaturalOrder;
}

namespace {

// column = constant (a string: the prepared comparison, with the case option
// and, in the last field, the partial length) for one located field.
TExpToken* LocateComparison(TDataCursor& cursor, const TFieldDesc& field, const uint8_t* record,
                            bool case_insensitive, uint16_t partial_length) {
  auto column = std::make_unique<TExpToken>();
  column->token_class = TExpTokenClass::Column;
  column->column_name = field.name;
  column->text = field.name;
  // Resolving the column fills the data type, subtype, scale and size that the constant copies, so
  // both sides compare as the same type.
  TDataCursor::ResolveFilterColumn(&cursor, *column);
  auto constant = std::make_unique<TExpToken>();
  constant->token_class = TExpTokenClass::Constant;
  constant->data_type = column->data_type;
  constant->subtype = column->subtype;
  constant->scale = column->scale;
  bool is_null = false;
  // The field is read only to learn whether it is NULL; no value is asked for.
  if (cursor.HasResultFieldMap())
    cursor.GetTableField(field.number, record, is_null, nullptr);
  else
    cursor.GetField(field.number, record, is_null, nullptr);
  // A NULL constant has data type 0 and a one-byte value. Its node is a plain binary equal,
  // without the case or prefix options.
  if (is_null) {
    constant->data_type = 0;
    constant->is_null = true;
    constant->SetValueSize(1);
  } else {
    constant->SetValueSize(column->data_size);
    constant->field_number = field.number;
    // The field number is set only while ReadFilterColumn copies the record's value into the
    // constant. It is cleared afterwards, together with the source, so the token keeps the value
    // alone.
    TDataCursor::ReadFilterColumn(&cursor, const_cast<uint8_t*>(record), *constant);
    constant->field_number = 0;
    constant->source = nullptr;
  }
  auto node = std::make_unique<TExpToken>();
  const bool text = field.type == kFieldTypeString && !is_null;
  node->token_class = text ? TExpTokenClass::PreparedCompare : TExpTokenClass::Binary;
  node->code = TExpOperator::Equal;
  node->text = "=";
  node->data_type = kFieldTypeBoolean;
  // A boolean result takes a two-byte value, the same as the AND nodes built in LocateValues.
  node->SetValueSize(2);
  if (text) {
    node->case_insensitive = case_insensitive;
    node->prefix_length = partial_length;
  }
  node->left = column.release();
  node->right = constant.release();
  node->left->parent = node->right->parent = node.get();
  return node.release();
}

}  // namespace

// An empty field list returns false without moving. A list over kMaxLocateFields raises
// VORLEK_INTERNALLIMIT before any work is done.
bool TCursorFind::Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
                         uint16_t partial_length, uint8_t* result) {
  CheckOpenCursor();
  if (field_numbers.empty()) return false;
  if (field_numbers.size() > kMaxLocateFields) cursor_.RaiseCursorError(VORLEK_INTERNALLIMIT);
  return LocateValues(field_numbers, record, case_insensitive, partial_length, result);
}

// Builds an equality tree over the fields and adds it as a temporary filter. It positions on the
// first visible record, then drops the filter. On success the found place and record are kept;
// otherwise the saved ones are put back.
bool TCursorLocalFind::LocateValues(const std::vector<uint16_t>& field_numbers, const uint8_t* record,
                                    bool case_insensitive, uint16_t partial_length, uint8_t* result) {
  TCursorNavigator& navigator = Navigator();
  std::vector<uint8_t>& current_record = MutableCurrentRecord();
  std::vector<const TFieldDesc*> fields;
  // The caller's numbers are the cursor's; under a result field map the
  // comparisons are built on the table fields they show.
  for (uint16_t number : field_numbers) {
    const TFieldDesc& shown = cursor_.GetFieldDesc(number);
    const bool system = number == kRecordIDFieldNumber || number == kRecordHashFieldNumber;
    // The RecordID and hash field numbers keep the cursor's own descriptors even under a result
    // field map.
    fields.push_back(cursor_.HasResultFieldMap() && !system ? &cursor_.GetTableFieldDesc(shown.source_field_number)
                                                            : &shown);
  }
  // A partial length applies to the last field, cut to its text room.
  const TFieldDesc& last = *fields.back();
  // A non-string last field drops the partial length. A string cuts it to physical_size - 1; for
  // example, physical_size 21 with partial 40 gives 20.
  if (last.type != kFieldTypeString)
    partial_length = 0;
  else
    partial_length = static_cast<uint16_t>(std::min<uint32_t>(partial_length, last.physical_size > 0 ? last.physical_size - 1u : 0));

  TSavedPosition saved{navigator.Place(), current_record};
  auto restore = [&] {
    navigator.SetPlace(saved.place);
    current_record = saved.record;
  };

  // The conditions as a temporary filter: the view's first record that
  // passes it is the one found. An index of the located fields makes the
  // filter's bitmap from key ranges.
  TExpToken* tree = nullptr;
  try {
    // The tree grows left-deep: for fields a, b and c it becomes ((a AND b) AND c). Only the last
    // comparison gets the partial length.
    for (size_t i = 0; i < fields.size(); ++i) {
      TExpToken* comparison =
          LocateComparison(cursor_, *fields[i], record, case_insensitive, i + 1 == fields.size() ? partial_length : 0);
      if (tree == nullptr) {
        tree = comparison;
        continue;
      }
      auto conjunction = std::make_unique<TExpToken>();
      conjunction->token_class = TExpTokenClass::Binary;
      conjunction->code = TExpOperator::And;
      conjunction->text = "AND";
      conjunction->data_type = kFieldTypeBoolean;
      conjunction->SetValueSize(2);
      conjunction->left = tree;
      conjunction->right = comparison;
      tree->parent = comparison->parent = conjunction.get();
      tree = conjunction.release();
    }
  } catch (...) {
    // If building a comparison throws, the tree built so far is freed before the error propagates.
    FreeExpression(tree);
    throw;
  }
  TDataCursor::TFilterSource source;
  source.tree = tree;
  source.chained = true;
  TFilter* filter = cursor_.AddFilter(source);
  bool found = false;
  try {
    cursor_.ActivateFilter(filter);
    WithinRead([&] {
      if (!navigator.PositionOnFirstVisible()) return;
      found = true;
      navigator.SetEnds(false, false);
      cursor_.LoadCurrentRecord(kReadForward);
    });
  } catch (...) {
    // A failure while dropping the filter is swallowed, so the first exception is the one that
    // propagates, with the old position back.
    try {
      cursor_.DropFilter(filter);
    } catch (...) {
    }
    restore();
    throw;
  }
  // Dropping the filter can change the place and the current record, as the code puts them back
  // afterwards. The found ones are therefore captured first.
  const TSavedPosition found_position{navigator.Place(), current_record};
  cursor_.DropFilter(filter);
  if (!found) {
    restore();
    return false;
  }
  navigator.SetPlace(found_position.place);
  current_record = found_position.record;
  navigator.SetEnds(false, false);
  if (result != nullptr) std::memcpy(result, current_record.data(), cursor_.GetRecordSize());
  return true;
}

// Builds each end's key from its record, over the length PartialKeyLength gives. One key buffer
// serves both ends: the start key is handed over before the end record's key is built into it.
void TCursorLocalFind::SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) {
  CheckOpenCursor();
  TCursorNavigator& navigator = Navigator();
  if (!navigator.InIndexOrder())
    cursor_.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = std::string("natural order")});
  WithinRead([&] {
    std::vector<uint8_t> key(cursor_.CurrentIndex().key_size, 0);
    // Over all key fields a non-unique key leaves its RecordID out.
    auto length_of = [&](uint16_t field_count, uint16_t partial) {
      return PartialKeyLength(field_count, partial);
    };
    if (start_record != nullptr) {
      cursor_.BuildKey(start_record, key.data());
      cursor_.SetRangeStartKey(key.data(), length_of(start_field_count, start_partial));
    } else {
      cursor_.SetRangeStartKey(nullptr, 0);
    }
    if (end_record != nullptr) {
      cursor_.BuildKey(end_record, key.data());
      cursor_.SetRangeEndKey(key.data(), length_of(end_field_count, end_partial));
    } else {
      cursor_.SetRangeEndKey(nullptr, 0);
    }
    // The range keys are set first. The derived state is then refreshed from them, and only after
    // that does the cursor go to the beginning.
    cursor_.SetRangeActive(false);
    cursor_.RefreshDerivedState();
    navigator.GoToBegin();
  });
}

// Clears both range keys, then takes the same refresh and move to the beginning that SetRange
// does.
void TCursorLocalFind::ResetRange() {
  CheckOpenCursor();
  TCursorNavigator& navigator = Navigator();
  WithinRead([&] {
    cursor_.ClearRangeKeys();
    cursor_.RefreshDerivedState();
    navigator.GoToBegin();
  });
}

// Seeks the bookmark built from the record, then reads back the bookmark actually reached. The
// search fails unless the two compare equal.
void TCursorLocalFind::SetToCursor(const uint8_t* record) {
  // The record's bookmark in the current order: its key, or in natural order
  // its physical number (the link of a live record).
  const uint32_t size = cursor_.GetBookmarkSize();
  std::vector<uint8_t> wanted(size, 0);
  // With no index in use, the bookmark is the record's link written as a 32-bit integer; otherwise
  // it is the record's key in the current index.
  if (cursor_.IsNaturalOrder() || cursor_.CurrentIndexNumber() == kNoIndexSelected)
    WriteInt32Value(wanted.data(), GetRecordLink(record));
  else
    cursor_.BuildKey(record, wanted.data());
  cursor_.SetToBookmark(wanted.data(), true, false);
  std::vector<uint8_t> found(size, 0);
  cursor_.GetBookmark(found.data());
  // A seek for an absent key can still land on a neighbouring record or at an end. Comparing the
  // read-back bookmark catches both cases.
  if (cursor_.IsBOF() || cursor_.IsEOF() || cursor_.CompareBookmarks(found.data(), wanted.data()) != 0)
    cursor_.RaiseCursorError(VORLEK_RECNOTFOUND);
}

}  // namespace vorlek

namespace vorlek {

// ---------------------------------------------------------------------------
// The cursor's forwards
// ---------------------------------------------------------------------------

namespace {

// The search of the cursor for one call, local or remote as the cursor was
// made.
using TChosenFind = TLocalOrRemote<TCursorFind, TCursorLocalFind, TCursorRemoteFind>;

// Both makers are handed over, and IsRemoteSession decides which kind of search serves the call.
TChosenFind FindOf(TDataCursor& cursor, const TCursorFindParts& parts) {
  return TChosenFind(cursor.IsRemoteSession(), [&] { return TCursorLocalFind(cursor, parts); },
                     [&] { return TCursorRemoteFind(cursor, parts); });
}

}  // namespace

// Each forward makes a fresh search from the cursor's FindParts for this one call; nothing is kept
// between calls.
bool TCursorOperationCalls::Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
                                 uint8_t* result) {
  TDataCursor& cursor = OperationCursor();
  return FindOf(cursor, cursor.FindParts()).Chosen().Find(record, field_count, partial_length, nearest, result);
}

bool TCursorOperationCalls::Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record,
                                   bool case_insensitive, uint16_t partial_length, uint8_t* result) {
  TDataCursor& cursor = OperationCursor();
  return FindOf(cursor, cursor.FindParts())
      .Chosen()
      .Locate(field_numbers, record, case_insensitive, partial_length, result);
}

uint8_t TCursorOperationCalls::FindIndexForFields(const std::vector<uint16_t>& field_numbers, bool case_insensitive,
                                                  bool check_descending) {
  TDataCursor& cursor = OperationCursor();
  return FindOf(cursor, cursor.FindParts())
      .Chosen()
      .FindIndexForFields(field_numbers, case_insensitive, check_descending);
}

bool TCursorOperationCalls::IndexMatches(const TIndexDesc& wanted, const TIndexDesc& candidate, bool check_descending,
                                         bool ignore_field_count) const {
  // IndexMatches is static and reads only the descriptors and the cursor's stored field types, so
  // no search object is made.
  return TCursorFind::IndexMatches(OperationCursor(), wanted, candidate, check_descending, ignore_field_count);
}

void TCursorOperationCalls::SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                                     const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) {
  TDataCursor& cursor = OperationCursor();
  FindOf(cursor, cursor.FindParts())
      .Chosen()
      .SetRange(start_record, start_field_count, start_partial, end_record, end_field_count, end_partial);
}

void TCursorOperationCalls::ResetRange() {
  TDataCursor& cursor = OperationCursor();
  FindOf(cursor, cursor.FindParts()).Chosen().ResetRange();
}

void TCursorOperationCalls::SetToCursor(const uint8_t* record) {
  TDataCursor& cursor = OperationCursor();
  FindOf(cursor, cursor.FindParts()).Chosen().SetToCursor(record);
}

}  // namespace vorlek
