/*
 * Reads and writes one column's value through its dataset. TField keeps only the column's metadata
 * and a pointer to the TDataSet. Every getter fetches the engine value image with GetData, and
 * every setter builds an image and hands it to SetData. Typed getters decode the image by
 * data_type_ and fall back on one another, with AsInteger going through AsLargeInt and AsFloat and
 * AsLargeInt each deferring to the other for types it does not decode. Typed setters funnel
 * through SetAsLargeInt or SetAsFloat into ImageOf, or through SetAsString for the text types.
 * BLOB fields bypass the image and use a stream the dataset creates, and Value and SetValue map
 * these accessors to and from TVariant.
 */
#include "engine/components/field.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/components/component_errors.h"
#include "engine/components/data_set.h"
#include "engine/lib/bcd.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

std::string DoubleText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// A double that fits the integer type, else the type's nearest limit (an
// out-of-range conversion is undefined in C++).
template <class Integer>
Integer ClampedInteger(double value) {
  // NaN has no integer counterpart and becomes 0. The limit tests use <= and >=, so a double that
  // rounds to the limit, such as 2^63 for int64_t, returns the limit;
  // ClampedInteger<int32_t>(3e10) yields INT32_MAX.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
  if (value >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<Integer>(value);
}

}  // namespace

// A type with no engine code (type 0) keeps the declared size unchanged; any other takes the
// stored size the engine computes for its type, subtype and size.
uint16_t FieldDataSizeOf(TDataFieldType type, uint16_t size) {
  const TEngineTypeCode engine = EngineTypeOf(type);
  if (engine.type == 0) return size;
  const uint16_t stored = FieldStoredSize(engine.type, engine.subtype, size);
  return stored;
}

TField::TField(TDataSet& data_set, std::string_view name, TDataFieldType data_type, uint16_t size,
               uint16_t data_size, uint16_t field_number, TFieldKind kind)
    : data_set_(&data_set),
      name_(name),
      data_type_(data_type),
      size_(size),
      data_size_(data_size),
      field_number_(field_number),
      kind_(kind) {}

bool TField::GetData(std::vector<uint8_t>& value) const { return data_set_->GetFieldData(*this, value); }

void TField::SetData(const void* value) { data_set_->SetFieldData(const_cast<TField&>(*this), value); }

bool TField::IsNull() const {
  // A BLOB counts as NULL when its reference is NULL or when a read stream over it is empty, so an
  // empty BLOB and a NULL one both answer true.
  if (IsBlob()) {
    std::vector<uint8_t> reference;
    if (!GetData(reference)) return true;
    // An open BLOB names itself by a negative handle: its size decides.
    auto stream = data_set_->CreateBlobStream(const_cast<TField&>(*this), TBlobStreamMode::Read);
    return stream->Size() == 0;
  }
  // For every other type, NULL is exactly GetData returning false.
  std::vector<uint8_t> value;
  return !GetData(value);
}

namespace {

// The standard forms of SQL literals: yyyy-mm-dd and hh:mm:ss, with the
// milliseconds (.zzz) only when there are any.
std::string DateText(int32_t day_number) {
  // Each field is zero-padded, so year 5 prints as 0005.
  int32_t year = 0, month = 0, day = 0;
  DecodeDayNumber(day_number, year, month, day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string TimeText(int32_t msecs_of_day) {
  int32_t hour = 0, minute = 0, second = 0, msec = 0;
  // Decodes milliseconds of the day. Hour 9, minute 5, second 3 and msec 7 give 09:05:03.007, and
  // with msec 0 the text is just 09:05:03.
  DecodeTimeOfDay(msecs_of_day, hour, minute, second, msec);
  char text[16];
  if (msec != 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", hour, minute, second, msec);
  else
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
  return text;
}

}  // namespace

std::string TField::AsString() const {
  if (IsBlob()) {
    // A BLOB's text is every byte its read stream returns, zero bytes included, read through the
    // dataset's stream rather than GetData.
    auto stream = data_set_->CreateBlobStream(const_cast<TField&>(*this), TBlobStreamMode::Read);
    const std::vector<uint8_t> bytes = stream->ReadAll();
    return std::string(bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> value;
  // NULL gives an empty string, the same as an empty text value.
  if (!GetData(value)) return {};
  switch (data_type_) {
    case TDataFieldType::String:
    case TDataFieldType::FixedChar:
    case TDataFieldType::Guid:
      // strnlen stops at the first zero byte but never reads past the image, so a value with no
      // terminator still ends at value.size(); "ab\0cd" yields "ab".
      return std::string(reinterpret_cast<const char*>(value.data()), strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
    case TDataFieldType::WideString: {
      // UTF-16LE code units below 128 as themselves; others as '?'.
      std::string text;
      // Each pair of bytes is one little-endian unit. The loop stops at a zero unit or when fewer
      // than two bytes remain, so bytes 41 00 E9 00 give "A?".
      for (size_t i = 0; i + 1 < value.size(); i += 2) {
        const uint16_t unit = static_cast<uint16_t>(value[i] | (value[i + 1] << 8));
        if (unit == 0) break;
        text += unit < 128 ? static_cast<char>(unit) : '?';
      }
      return text;
    }
    case TDataFieldType::Boolean:
      // AsBoolean reads the image again, and any nonzero word prints as True.
      return AsBoolean() ? "True" : "False";
    case TDataFieldType::Date:
      return DateText(ReadInt32Value(value.data()));
    case TDataFieldType::Time:
      return TimeText(ReadInt32Value(value.data()));
    case TDataFieldType::DateTime: {
      // A DateTime image is a double of milliseconds. It is split into a day number and a
      // millisecond of the day for the two text helpers, and the result is the date, one space,
      // then the time.
      const TTimeStamp stamp = MSecsToTimeStamp(ReadDoubleValue(value.data()));
      return DateText(stamp.Date) + " " + TimeText(stamp.Time);
    }
    case TDataFieldType::Bytes:
    case TDataFieldType::VarBytes:
      return std::string(value.begin(), value.end());
    case TDataFieldType::Float:
    case TDataFieldType::Currency:
    case TDataFieldType::BCD:
      // Numbers print through AsFloat and DoubleText, so a BCD value of 12.5 prints as "12.5".
      return DoubleText(AsFloat());
    default:
      // Every other type prints its AsLargeInt value in decimal.
      return std::to_string(AsLargeInt());
  }
}

// Builds a value image from both forms of one value. The integer form is used for the integer,
// Boolean, Date and Time types, and the real form for Float, Currency, DateTime and BCD. Any other
// type returns an all-zero image.
std::vector<uint8_t> TField::ImageOf(int64_t integer, double real) const {
  // The image is at least 8 bytes, so the 8-byte writes below fit even when data_size_ is smaller.
  std::vector<uint8_t> image(std::max<uint16_t>(data_size_, 8), 0);
  switch (data_type_) {
    case TDataFieldType::SmallInt:
      // Out-of-range integers clamp to the type's limits instead of wrapping: 40000 in a SmallInt
      // becomes 32767, and -5 in a Word becomes 0.
      WriteInt16Value(image.data(), static_cast<int16_t>(std::clamp<int64_t>(integer, INT16_MIN, INT16_MAX)));
      break;
    case TDataFieldType::Word:
      WriteUInt16Value(image.data(), static_cast<uint16_t>(std::clamp<int64_t>(integer, 0, UINT16_MAX)));
      break;
    case TDataFieldType::Boolean:
      // Any nonzero integer stores 1.
      WriteUInt16Value(image.data(), integer != 0 ? 1 : 0);
      break;
    case TDataFieldType::Integer:
    case TDataFieldType::AutoInc:
    case TDataFieldType::Date:
    case TDataFieldType::Time:
      WriteInt32Value(image.data(), static_cast<int32_t>(std::clamp<int64_t>(integer, INT32_MIN, INT32_MAX)));
      break;
    case TDataFieldType::LargeInt:
      WriteInt64Value(image.data(), integer);
      break;
    case TDataFieldType::Float:
    case TDataFieldType::Currency:
    case TDataFieldType::DateTime:
      WriteDoubleValue(image.data(), real);
      break;
    case TDataFieldType::BCD: {
      // The image starts from zeros: only the digits the value needs are set.
      image.assign(std::max<uint16_t>(data_size_, kBcdStoredSize), 0);
      // The real is scaled to units of 1/10000 before encoding, so 12.345 becomes 123450. size_,
      // narrowed to one byte, is passed as CurrencyToBcd's second argument.
      CurrencyToBcd(ClampedInteger<int64_t>(real * 10000.0), static_cast<uint8_t>(size_), image.data());
      break;
    }
    default:
      break;
  }
  return image;
}

void TField::SetAsString(std::string_view text) {
  // A BLOB is rewritten through a write stream, and empty text writes nothing into it.
  if (IsBlob()) {
    auto stream = data_set_->CreateBlobStream(*this, TBlobStreamMode::Write);
    if (!text.empty()) stream->Write(text.data(), static_cast<uint32_t>(text.size()));
    return;
  }
  switch (data_type_) {
    case TDataFieldType::String:
    case TDataFieldType::FixedChar:
    case TDataFieldType::Guid:
    case TDataFieldType::Bytes:
    case TDataFieldType::VarBytes: {
      // Empty text stores NULL for the text types, but Bytes and VarBytes store a zero-filled
      // image instead.
      if (text.empty() && data_type_ != TDataFieldType::Bytes && data_type_ != TDataFieldType::VarBytes) {
        SetData(nullptr);
        return;
      }
      // The image is data_size_ bytes, or the text plus a terminator if that is longer. For
      // example, "abc" in a field with data_size_ 10 gives 'a', 'b', 'c' and seven zeros.
      std::vector<uint8_t> image(std::max<size_t>(data_size_, text.size() + 1), 0);
      std::memcpy(image.data(), text.data(), text.size());
      SetData(image.data());
      return;
    }
    case TDataFieldType::WideString: {
      // Each byte of text becomes the low byte of one unit with a zero high byte, followed by a
      // zero terminator unit. Multi-byte UTF-8 input therefore becomes one unit per byte.
      std::vector<uint8_t> image(std::max<size_t>(data_size_, 2 * text.size() + 2), 0);
      for (size_t i = 0; i < text.size(); ++i) image[2 * i] = static_cast<uint8_t>(text[i]);
      SetData(image.data());
      return;
    }
    case TDataFieldType::Boolean:
      // Only "True", "true" and "1" are true; any other text, including "TRUE" or "yes", stores
      // false.
      SetAsBoolean(text == "True" || text == "true" || text == "1");
      return;
    default:
      // Empty text stores NULL for the numeric and date types.
      if (text.empty()) {
        SetData(nullptr);
        return;
      }
      // strtod parses a leading number and ignores the rest, so "12abc" stores 12 and "abc" stores
      // 0. The std::string copy supplies the terminator strtod needs.
      SetAsFloat(std::strtod(std::string(text).c_str(), nullptr));
  }
}

int64_t TField::AsLargeInt() const {
  std::vector<uint8_t> value;
  // NULL reads as 0, as it does in every numeric getter.
  if (!GetData(value)) return 0;
  switch (data_type_) {
    case TDataFieldType::SmallInt:
      return ReadInt16Value(value.data());
    case TDataFieldType::Word:
    case TDataFieldType::Boolean:
      return ReadUInt16Value(value.data());
    case TDataFieldType::Integer:
    case TDataFieldType::AutoInc:
    case TDataFieldType::Date:
    case TDataFieldType::Time:
      return ReadInt32Value(value.data());
    case TDataFieldType::LargeInt:
      return ReadInt64Value(value.data());
    case TDataFieldType::String:
    case TDataFieldType::FixedChar:
      // Text is parsed as a base-10 integer that stops at the first non-digit: "42.9" gives 42.
      return std::strtoll(reinterpret_cast<const char*>(value.data()), nullptr, 10);
    default:
      // Float, Currency, DateTime and BCD go through AsFloat, truncating toward zero and clamping
      // to int64.
      return ClampedInteger<int64_t>(AsFloat());
  }
}

int32_t TField::AsInteger() const {
  const int64_t value = AsLargeInt();
  // Clamps rather than dropping high bits: 5000000000 gives INT32_MAX.
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

double TField::AsFloat() const {
  std::vector<uint8_t> value;
  if (!GetData(value)) return 0;
  switch (data_type_) {
    case TDataFieldType::Float:
    case TDataFieldType::Currency:
    case TDataFieldType::DateTime:
      return ReadDoubleValue(value.data());
    case TDataFieldType::BCD:
      // BCD decodes to an integer count of 1/10000 units, saturated by BcdToCurrencySaturated,
      // then scales down, so 123450 becomes 12.345.
      return static_cast<double>(BcdToCurrencySaturated(value.data())) / 10000.0;
    case TDataFieldType::String:
    case TDataFieldType::FixedChar:
      // Text is parsed with strtod: "42.9" gives 42.9.
      return std::strtod(reinterpret_cast<const char*>(value.data()), nullptr);
    default:
      // The integer types widen through AsLargeInt.
      return static_cast<double>(AsLargeInt());
  }
}

bool TField::AsBoolean() const {
  std::vector<uint8_t> value;
  if (!GetData(value)) return false;
  // A Boolean is true for any nonzero word, not only 1; other types test AsLargeInt.
  if (data_type_ == TDataFieldType::Boolean) return ReadUInt16Value(value.data()) != 0;
  return AsLargeInt() != 0;
}

double TField::AsDateTime() const {
  std::vector<uint8_t> value;
  if (!GetData(value)) return 0;
  switch (data_type_) {
    case TDataFieldType::Date:
      // A Date image is a day number, and subtracting kDateDelta turns it into the day count this
      // getter returns.
      return static_cast<double>(ReadInt32Value(value.data()) - kDateDelta);
    case TDataFieldType::Time:
      // A Time image is milliseconds of the day, and dividing by kMSecsPerDay gives a fraction of
      // a day with no whole-day part.
      return static_cast<double>(ReadInt32Value(value.data())) / kMSecsPerDay;
    case TDataFieldType::DateTime:
      // A DateTime image is milliseconds, so whole days and the fraction come out together,
      // shifted by kDateDelta.
      return ReadDoubleValue(value.data()) / kMSecsPerDay - kDateDelta;
    default:
      return AsFloat();
  }
}

TVariant TField::OldValue() const { return data_set_->OldValueOf(*this); }

void TField::SetAsInteger(int32_t value) { SetAsLargeInt(value); }

void TField::SetAsLargeInt(int64_t value) {
  const std::vector<uint8_t> image = ImageOf(value, static_cast<double>(value));
  // Text types store the decimal digits through SetAsString instead of the image.
  if (IsStringDataType(data_type_)) {
    SetAsString(std::to_string(value));
    return;
  }
  SetData(image.data());
}

void TField::SetAsFloat(double value) {
  if (IsStringDataType(data_type_)) {
    SetAsString(DoubleText(value));
    return;
  }
  // The integer form is rounded half away from zero before clamping. So 2.5 stores 3 in an Integer
  // field, while a Float field keeps 2.5 from the real form.
  const std::vector<uint8_t> image = ImageOf(ClampedInteger<int64_t>(std::round(value)), value);
  SetData(image.data());
}

void TField::SetAsBoolean(bool value) {
  if (IsStringDataType(data_type_)) {
    // Text types store "True" or "False", which SetAsString reads back as true and false.
    SetAsString(value ? "True" : "False");
    return;
  }
  // Other types store 1 or 0 through the integer path.
  SetAsLargeInt(value ? 1 : 0);
}

void TField::SetAsDateTime(double value) {
  switch (data_type_) {
    case TDataFieldType::Date:
      // The whole-day part is floored, so -0.5 lands on day -1, then moved back into day-number
      // form by adding kDateDelta. The sum is taken in int64 so it cannot overflow int32 before
      // SetAsLargeInt clamps it.
      SetAsLargeInt(ClampedInteger<int32_t>(std::floor(value)) + int64_t{kDateDelta});
      return;
    case TDataFieldType::Time: {
      // Only the fraction of a day is kept, which floor keeps in [0, 1). Both 2.75 and -0.25 keep
      // 0.75, which becomes 0.75 times kMSecsPerDay rounded to whole milliseconds.
      const double fraction = value - std::floor(value);
      SetAsLargeInt(ClampedInteger<int32_t>(std::round(fraction * kMSecsPerDay)));
      return;
    }
    case TDataFieldType::DateTime:
      // The inverse of AsDateTime for DateTime: shift by kDateDelta, then scale days to
      // milliseconds.
      SetAsFloat((value + kDateDelta) * kMSecsPerDay);
      return;
    default:
      // Other types take the day count as a plain number.
      SetAsFloat(value);
  }
}

TVariant TField::Value() const {
  // NULL gives TVariant::Null before any type conversion, and that includes an empty BLOB, which
  // IsNull counts as NULL.
  if (IsNull()) return TVariant::Null();
  switch (data_type_) {
    case TDataFieldType::Boolean:
      return AsBoolean();
    case TDataFieldType::SmallInt:
      // SmallInt keeps a 16-bit variant, while Word widens to a 32-bit integer.
      return static_cast<int16_t>(AsLargeInt());
    case TDataFieldType::Word:
    case TDataFieldType::Integer:
    case TDataFieldType::AutoInc:
      return AsInteger();
    case TDataFieldType::LargeInt:
      return AsLargeInt();
    case TDataFieldType::Float:
      return AsFloat();
    case TDataFieldType::Currency:
    case TDataFieldType::BCD:
      // Currency and BCD become a TCurrency counted in kCurrencyScale units, rounded half away
      // from zero after AsFloat.
      return TCurrency{ClampedInteger<int64_t>(std::round(AsFloat() * kCurrencyScale))};
    case TDataFieldType::Date:
    case TDataFieldType::Time:
    case TDataFieldType::DateTime:
      // All three date types share one variant form: the AsDateTime day count.
      return TVarDate{AsDateTime()};
    default:
      // Text, bytes and BLOBs come back as their AsString text.
      return AsString();
  }
}

void TField::SetValue(const TVariant& value) {
  switch (value.VarType()) {
    case TVarType::Empty:
    // Empty and Null both clear the field to NULL.
    case TVarType::Null: Clear(); return;
    case TVarType::Boolean: SetAsBoolean(value.Get<bool>()); return;
    case TVarType::Single:
    case TVarType::Double:
    // Currency variants arrive as doubles through SetAsFloat.
    case TVarType::Currency: SetAsFloat(value.AsFloat()); return;
    case TVarType::Date: SetAsDateTime(value.Get<TVarDate>().value); return;
    case TVarType::String: SetAsString(value.Get<std::string>()); return;
    // Byte arrays are stored through their text form.
    case TVarType::Bytes: SetAsString(value.AsString()); return;
    // Every other variant type, the integer ones included, goes through AsInt64.
    default: SetAsLargeInt(value.AsInt64()); return;
  }
}

}  // namespace vorlek
