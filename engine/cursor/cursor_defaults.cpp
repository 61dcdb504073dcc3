/*
 * Turns default and limit texts into field value bytes, fills new records and hidden fields with
 * defaults, checks required, minimum and maximum rules, and numbers AutoInc fields and RecordIDs.
 * ValueFromText is the shared converter: InitRecord, InitHiddenFields and CompareWithLimit each
 * turn a descriptor text into the field's value bytes, then write or compare them through the
 * field set. AssignAutoInc and AssignRecordID remember in member flags what pass 0 generated. Pass
 * 1, run after the store, uses these flags to tell a generated successor from a value the caller
 * gave, so pass 0 or a Keep call must come first for the same record.
 */
#include "engine/cursor/cursor_defaults.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

constexpr std::string_view kCurrentDate = "CURRENT_DATE";
constexpr std::string_view kCurrentTime = "CURRENT_TIME";
constexpr std::string_view kCurrentTimestamp = "CURRENT_TIMESTAMP";
constexpr std::string_view kCurrentGuid = "CURRENT_GUID";

// Blanks around the text are trimmed before CompareNames, so "  CURRENT_DATE " still matches
// kCurrentDate.
bool IsWord(std::string_view text, std::string_view word) { return CompareNames(TrimBlanks(text), word) == 0; }

bool IsAutoIncField(const TFieldDesc& field) {
  // Computed fields are excluded: only stored Integer fields of the AutoInc subtype take counter
  // values.
  return !field.computed && field.type == kFieldTypeInteger && field.subtype == kFieldSubtypeAutoInc;
}

// The successor of a 32-bit counter: n + 1, and 1 after 2147483647.
int32_t NextCounterValue(int32_t last) {
  // Testing for the maximum first keeps last + 1 from overflowing a signed int, which would be
  // undefined behaviour.
  return last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
}

// A small integer text within [low, high], else the integer conversion
// error.
int32_t TextToIntegerWithin(std::string_view text, int32_t low, int32_t high) {
  // The check guards the narrowing casts in ValueFromText: "70000" for a SmallInt raises instead
  // of being truncated to 4464.
  const int32_t value = TextToInteger(text);
  if (value < low || value > high) RaiseConvertError(kInvalidIntegerMessage, text);
  return value;
}

template <class T>
int Order(T a, T b) {
  // Folds any comparison to -1, 0 or 1: 5 vs 3 gives 1 - 0 = 1, 3 vs 5 gives 0 - 1 = -1, equal
  // values give 0.
  return (a > b) - (a < b);
}

// UTF-16LE code units of a wide string value, up to the zero unit.
std::u16string WideUnits(const uint8_t* bytes, size_t room) {
  std::u16string units;
  // i + 1 < room never reads a lone trailing byte: with room 5, only bytes 0-1 and 2-3 are read. A
  // value that fills its room without a zero unit ends at the room's end.
  for (size_t i = 0; i + 1 < room; i += 2) {
    // Low byte first, then the high byte shifted up, as UTF-16LE orders them.
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value texts
// ---------------------------------------------------------------------------

void TCursorDefaults::ValueFromText(const TFieldDesc& field, std::string_view text, std::vector<uint8_t>& value) {
  // An empty result tells callers that the type has no text form; each caller skips the field when
  // value stays empty.
  value.clear();
  // The clock is read once, so each CURRENT_* word in one conversion takes the same moment.
  const TDateTime now = CurrentLocalDateTime();
  switch (field.type) {
    case kFieldTypeString: {
      // Text as PutField reads it: bytes up to a zero (wide strings: UTF-16
      // units up to a zero unit), with room for the terminator.
      const std::string source = IsWord(text, kCurrentGuid) ? NewGUIDText() : std::string(text);
      if (field.subtype == kFieldSubtypeWideChar) {
        // The texts of a descriptor are single-byte; each byte becomes one
        // unit.
        value.assign(source.size() * 2 + 2, 0);
        for (size_t i = 0; i < source.size(); ++i) value[2 * i] = static_cast<uint8_t>(source[i]);
      } else {
        value.assign(source.begin(), source.end());
        // The zero byte is part of the value: CompareWithLimit reads a string bound as a
        // zero-ended C string.
        value.push_back(0);
      }
      return;
    }
    case kFieldTypeDate:
      value.assign(kDateValueSize, 0);
      // CURRENT_DATE becomes the day number of now. Any other text is parsed as an SQL date
      // literal straight into the buffer.
      if (IsWord(text, kCurrentDate))
        WriteInt32Value(value.data(), DateTimeToDayNumber(now));
      else
        SQLTextToDateTimeValue(TrimBlanks(text), kFieldTypeDate, value.data());
      return;
    case kFieldTypeTime:
      value.assign(kTimeValueSize, 0);
      if (IsWord(text, kCurrentTime))
        WriteInt32Value(value.data(), DateTimeToTimeStamp(now).Time);
      else
        SQLTextToDateTimeValue(TrimBlanks(text), kFieldTypeTime, value.data());
      return;
    case kFieldTypeTimestamp: {
      value.assign(kTimestampValueSize, 0);
      TTimeStamp stamp = DateTimeToTimeStamp(now);
      if (IsWord(text, kCurrentTimestamp)) {
        // now, as it stands
      } else if (IsWord(text, kCurrentDate)) {
        // Time 0 leaves midnight of today.
        stamp.Time = 0;
      } else if (IsWord(text, kCurrentTime)) {
        // The time of day alone, on the day a date-time value of 0 stands for.
        stamp.Date = kDateDelta;
      } else {
        // A literal is parsed straight into the buffer, so the stamp built from now goes unused on
        // this path.
        SQLTextToDateTimeValue(TrimBlanks(text), kFieldTypeTimestamp, value.data());
        return;
      }
      // A timestamp is stored as the double that TimeStampToMSecs gives for the stamp.
      WriteDoubleValue(value.data(), TimeStampToMSecs(stamp));
      return;
    }
    case kFieldTypeBoolean:
      value.assign(kBooleanValueSize, 0);
      // A boolean is stored as a 16-bit word, 1 or 0.
      WriteUInt16Value(value.data(), SQLTextToBoolean(TrimBlanks(text)) ? 1 : 0);
      return;
    case kFieldTypeSmallInt:
      value.assign(kSmallIntValueSize, 0);
      WriteInt16Value(value.data(), static_cast<int16_t>(TextToIntegerWithin(TrimBlanks(text), -32768, 32767)));
      return;
    case kFieldTypeWord:
      value.assign(kWordValueSize, 0);
      WriteUInt16Value(value.data(), static_cast<uint16_t>(TextToIntegerWithin(TrimBlanks(text), 0, 65535)));
      return;
    case kFieldTypeInteger:
      value.assign(kIntegerValueSize, 0);
      // Integer has no range check of its own: the full int32 range of TextToInteger applies.
      WriteInt32Value(value.data(), TextToInteger(TrimBlanks(text)));
      return;
    case kFieldTypeLargeInt:
      value.assign(kLargeIntValueSize, 0);
      WriteInt64Value(value.data(), TextToLargeInt(TrimBlanks(text)));
      return;
    case kFieldTypeFloat:
      value.assign(kFloatValueSize, 0);
      // The decimal separator is always '.', whatever the locale.
      WriteDoubleValue(value.data(), TextToFloat(TrimBlanks(text), '.'));
      return;
    case kFieldTypeBcd:
      value.assign(kBcdStoredSize, 0);
      // The currency value is packed with the field's own decimals.
      CurrencyToBcd(TextToCurrency(TrimBlanks(text), '.'), field.decimals, value.data());
      return;
    default:
      // Bytes, VarBytes and BLOB values have no text form.
      return;
  }
}

// ---------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------

void TCursorDefaults::InitRecord(uint8_t* record) {
  // Clearing first gives each field without a default the cleared buffer's image.
  fields_.ClearRecordBuffer(record);
  if (!fields_.HasDefaults()) return;
  std::vector<uint8_t> value;
  for (const TFieldDesc* field : fields_.StoredFields()) {
    // Computed fields have no stored slot to write, and an empty text means no default.
    if (field->computed || field->default_value.empty()) continue;
    ValueFromText(*field, field->default_value, value);
    if (value.empty()) continue;
    fields_.PutStoredField(*field, record, value.data());
  }
}

void TCursorDefaults::InitHiddenFields(uint8_t* record) {
  // Only a result field map leaves table fields that the caller cannot see.
  if (!fields_.HasResultFieldMap() || !fields_.HasDefaults()) return;
  std::vector<uint8_t> value;
  const TCursorFieldSet::TDescriptors& shown_fields = fields_.Descriptors();
  for (const TFieldDesc* field : fields_.StoredFields()) {
    // A field that already holds a value keeps what the caller set. Only slots whose first byte is
    // kFieldSlotNull are filled.
    if (field->computed || field->default_value.empty() || record[field->offset] != kFieldSlotNull) continue;
    // A table field counts as shown when a non-computed result descriptor names its number in
    // source_field_number. The caller could set such a field, so its NULL is taken as given.
    const bool shown = std::any_of(shown_fields.begin(), shown_fields.end(), [&](const auto& shown_field) {
      return !shown_field->computed && shown_field->source_field_number == field->number;
    });
    if (shown) continue;
    ValueFromText(*field, field->default_value, value);
    if (value.empty()) continue;
    fields_.PutStoredField(*field, record, value.data());
  }
}

// ---------------------------------------------------------------------------
// Constraints
// ---------------------------------------------------------------------------

bool TCursorDefaults::CompareWithLimit(const TFieldDesc& field, const uint8_t* value, bool is_null,
                                       std::string_view limit, bool minimum) {
  std::vector<uint8_t> bound;
  // The limit is converted on each call, so a CURRENT_* limit takes the moment of the check.
  ValueFromText(field, limit, bound);
  // A type with no text form has no limit to fail.
  if (bound.empty()) return true;
  int order = 0;
  switch (field.type) {
    case kFieldTypeString:
      if (field.subtype == kFieldSubtypeWideChar) {
        // A NULL wide string compares as the empty sequence. A stored value is read up to its zero
        // unit, within the field's physical size.
        const std::u16string stored = is_null ? std::u16string() : WideUnits(value, field.physical_size);
        order = Order(stored.compare(WideUnits(bound.data(), bound.size())), 0);
      } else {
        // A NULL string is the empty text, which sorts before every value.
        const auto* text = reinterpret_cast<const char*>(value);
        const std::string_view stored =
            is_null ? std::string_view() : std::string_view(text, strnlen(text, field.physical_size));
        const auto* limit_text = reinterpret_cast<const char*>(bound.data());
        // Narrow strings are ordered by CompareStringsLocale under the field set's collation
        // locale, and Order reduces the result to a sign.
        order = Order(CompareStringsLocale(fields_.CollationLocale(), stored, std::string_view(limit_text), false), 0);
      }
      break;
    case kFieldTypeDate:
    case kFieldTypeTime:
    case kFieldTypeInteger:
      // Date and Time values are 32-bit integers like Integer, so all three compare as int32.
      order = Order(ReadInt32Value(value), ReadInt32Value(bound.data()));
      break;
    case kFieldTypeSmallInt:
      order = Order(ReadInt16Value(value), ReadInt16Value(bound.data()));
      break;
    case kFieldTypeWord:
      order = Order(ReadUInt16Value(value), ReadUInt16Value(bound.data()));
      break;
    case kFieldTypeBoolean:
      // Any non-zero word is true.
      order = Order(ReadUInt16Value(value) != 0 ? 1 : 0, ReadUInt16Value(bound.data()) != 0 ? 1 : 0);
      break;
    case kFieldTypeLargeInt:
      order = Order(ReadInt64Value(value), ReadInt64Value(bound.data()));
      break;
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
      order = Order(ReadDoubleValue(value), ReadDoubleValue(bound.data()));
      break;
    case kFieldTypeBcd:
      order = Order(BcdToCurrencySaturated(value), BcdToCurrencySaturated(bound.data()));
      break;
    default:
      // Types with no comparison here pass every limit.
      return true;
  }
  // Value 5 against limit 3 gives order 1: it passes as a minimum and fails as a maximum.
  return minimum ? order >= 0 : order <= 0;
}

void TCursorDefaults::CheckConstraints(const uint8_t* record) {
  if (!fields_.HasConstraints()) return;
  for (const TFieldDesc* field : fields_.StoredFields()) {
    if (field->computed) continue;
    // Fields with no rule are passed over before their null slot is read.
    if (!field->required && field->min_value.empty() && field->max_value.empty()) continue;
    const bool is_null = record[field->offset] == kFieldSlotNull;
    // The required check runs ahead of the minimum and maximum checks of the same field.
    if (field->required && is_null) errors_.RaiseCursorError(VORLEK_REQDERR, {.field = field->name});
    // A NULL non-string has no value bytes to compare, so its limits are skipped. A NULL string
    // goes on and compares as the empty text.
    if (is_null && field->type != kFieldTypeString) continue;
    // The value bytes follow the one-byte null slot at field->offset.
    const uint8_t* value = record + field->offset + 1;
    if (!field->min_value.empty() && !CompareWithLimit(*field, value, is_null, field->min_value, true))
      errors_.RaiseCursorError(VORLEK_MINVALERR, {.field = field->name});
    if (!field->max_value.empty() && !CompareWithLimit(*field, value, is_null, field->max_value, false))
      errors_.RaiseCursorError(VORLEK_MAXVALERR, {.field = field->name});
  }
}

// ---------------------------------------------------------------------------
// AutoInc and RecordID
// ---------------------------------------------------------------------------

void TCursorDefaults::AssignAutoInc(uint8_t* record, uint8_t pass) {
  if (!fields_.HasAutoIncField()) return;
  if (pass == 0) {
    // Every NULL AutoInc field of the record gets the same value: the
    // counter moves only when the record is stored.
    autoinc_generated_ = false;
    // The successor is built from the table's counter but not written to it here. Pass 1 sets the
    // counter once the record is stored.
    generated_autoinc_ = NextCounterValue(table_slots_.GetLastAutoInc());
    uint8_t image[kIntegerValueSize];
    WriteInt32Value(image, generated_autoinc_);
    for (const TFieldDesc* field : fields_.StoredFields()) {
      // Only NULL AutoInc fields are filled. A field that already holds a value keeps it.
      if (!IsAutoIncField(*field) || record[field->offset] != kFieldSlotNull) continue;
      fields_.PutStoredField(*field, record, image);
      autoinc_generated_ = true;
    }
    return;
  }
  // A generated value is the counter's successor, so it becomes the counter
  // even where it wrapped to 1 (the larger of the two would keep the counter
  // at 2147483647 and hand out 1 to every following record); a value the
  // caller gave raises the counter only.
  int32_t counter = autoinc_generated_ ? generated_autoinc_ : table_slots_.GetLastAutoInc();
  for (const TFieldDesc* field : fields_.StoredFields()) {
    if (!IsAutoIncField(*field) || record[field->offset] == kFieldSlotNull) continue;
    // A given value above the counter raises it: counter 10 with a given 50 becomes 50.
    counter = std::max(counter, ReadInt32Value(record + field->offset + 1));
  }
  // The table's counter is written only when it changes, while the session's last AutoInc is set
  // on every pass 1.
  if (counter != table_slots_.GetLastAutoInc()) table_slots_.SetLastAutoInc(counter);
  session_.SetLastAutoInc(counter);
  // The flag is reset so that a later pass 1 without a pass 0 treats the fields as given.
  autoinc_generated_ = false;
}

void TCursorDefaults::AssignRecordID(uint8_t* record, uint8_t pass) {
  if (pass == 0) {
    record_id_generated_ = false;
    // The record keeps its ID, and record_id_generated_ stays false, so pass 1 only raises the
    // counter.
    if (open_state_.KeepRecordIDs()) return;
    SetRecordID(record, NextCounterValue(table_slots_.GetLastRecordID()));
    record_id_generated_ = true;
    return;
  }
  // As with AutoInc: a generated ID is the successor and always becomes the
  // counter; a kept one raises it only.
  const int32_t id = GetRecordID(record);
  const int32_t last = table_slots_.GetLastRecordID();
  // With last 7, a kept ID of 3 leaves the counter at 7, while a generated ID of 8 becomes the
  // counter.
  const int32_t counter = record_id_generated_ ? id : std::max(last, id);
  if (counter != last) table_slots_.SetLastRecordID(counter);
  record_id_generated_ = false;
}

int32_t TCursorDefaults::AssignRecordIDAfter(uint8_t* record, int32_t last) const {
  // A kept ID leaves the record as it is and can only raise the caller's counter. Otherwise the
  // successor is written and returned, so last 5 gives ID 6, and passing 6 to the next call gives
  // 7.
  if (open_state_.KeepRecordIDs()) return std::max(last, GetRecordID(record));
  const int32_t id = NextCounterValue(last);
  SetRecordID(record, id);
  return id;
}

}  // namespace vorlek
