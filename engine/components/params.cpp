/*
 * Implements the parameter list: named values that SQL statements and custom functions exchange
 * with the engine. Items whose names match by SameName share one holder, the first such item in
 * the list, which keeps the type, value, NULL and Bound state for all of them. ToEngineValues
 * turns the list into the engine's descriptors, a record of slots (a null byte followed by the
 * value image) and a table of BLOB bytes, and FromEngineValues rebuilds the list from the same
 * shapes. WriteParamData and ReadParamData store and load the list in the "ParamData" layout, and
 * ExecuteStatement passes a list's engine image to a statement.
 */
#include "engine/components/params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/components/component.h"
#include "engine/components/component_errors.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/message_texts.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/query_statement.h"

namespace vorlek {

namespace {

// Messages of the parameter list that the string table does not hold.
constexpr std::string_view kParamNotFoundText = "Parameter '%s' not found";
constexpr std::string_view kUnsupportedTypeText = "Field '%s' is of an unsupported type";
constexpr std::string_view kTooManyParamsText = "Too many parameters";
constexpr std::string_view kInvalidParamDataText = "Invalid parameter data";

}  // namespace

// ---------------------------------------------------------------------------
// Value images
//
// The image of one value of a data type, as the engine reads it after the
// slot's null byte and as "ParamData" stores it:
//
//   data type                              bytes        image
//   String, FixedChar, WideString, Guid    length + 1   the text, then a zero
//   SmallInt, Word                         2            16-bit integer
//   Boolean                                2            0, or all bits set for True
//   Integer, AutoInc                       4            32-bit integer
//   Date                                   4            day number, 0001-01-01 = 1
//   Time                                   4            milliseconds of the day
//   Float, Currency                        8            double
//   DateTime                               8            double: day number x 86 400 000
//                                                       + milliseconds of the day
//   BCD                                    34           32 digits, 4 decimals
//   LargeInt                               8            64-bit integer
//   Bytes, VarBytes                        length + 1   the bytes, then a zero
//   the binary object types                length       the bytes ("ParamData");
//                                                       the engine slot holds a
//                                                       32-bit length + 32-bit handle
// ---------------------------------------------------------------------------

namespace {

constexpr uint16_t kBooleanTrueImage = 0xFFFF;
// ToEngineValues also writes this count into a BCD slot's descriptor decimals, so the descriptor
// and the image written by CurrencyToBcd agree.
constexpr uint8_t kParamBcdDecimals = kCurrencyDecimals;

// The fixed image size of a type; 0 for the types whose size follows the value.
uint32_t FixedImageSize(TDataFieldType type) {
  using T = TDataFieldType;
  // Text, byte and binary object types fall through to 0, so callers size their images from the
  // value instead.
  switch (type) {
    case T::SmallInt:
    case T::Word:
    case T::Boolean: return 2;
    case T::Integer:
    case T::AutoInc:
    case T::Date:
    case T::Time: return 4;
    case T::Float:
    case T::Currency:
    case T::DateTime:
    case T::LargeInt: return 8;
    case T::BCD: return kBcdSize;
    default: return 0;
  }
}

// The image of a value of a type that has one (strings, bytes and the fixed
// types); text is the value's text for the string types.
std::vector<uint8_t> ValueImage(TDataFieldType type, const TVariant& value) {
  using T = TDataFieldType;
  // Fixed types start as a zero-filled buffer of their size that the Write calls below fill in
  // place; variable types replace it.
  std::vector<uint8_t> image(FixedImageSize(type), 0);
  switch (type) {
    case T::String:
    case T::FixedChar:
    case T::WideString:
    case T::Guid:
    case T::Bytes:
    case T::VarBytes: {
      // Text and byte types get a trailing zero; for example "ab" becomes the three bytes 'a',
      // 'b', 0.
      image = value.AsBytes();
      image.push_back(0);
      break;
    }
    case T::SmallInt: WriteInt16Value(image.data(), static_cast<int16_t>(value.AsInteger())); break;
    // The casts keep only the low 16 bits, so an Integer 70000 written as Word is stored as 4464.
    case T::Word: WriteUInt16Value(image.data(), static_cast<uint16_t>(value.AsInteger())); break;
    case T::Boolean: WriteUInt16Value(image.data(), value.AsBoolean() ? kBooleanTrueImage : 0); break;
    case T::Integer:
    case T::AutoInc: WriteInt32Value(image.data(), value.AsInteger()); break;
    // Only the day part of the timestamp is kept here, and only the milliseconds of the day for
    // Time.
    case T::Date: WriteInt32Value(image.data(), DateTimeToTimeStamp(value.AsDateTime()).Date); break;
    case T::Time: WriteInt32Value(image.data(), DateTimeToTimeStamp(value.AsDateTime()).Time); break;
    case T::Float:
    case T::Currency: WriteDoubleValue(image.data(), value.AsFloat()); break;
    case T::DateTime:
      // Day 2 at noon gives 2 x 86 400 000 + 43 200 000 = 216 000 000.
      WriteDoubleValue(image.data(), TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime())));
      break;
    case T::BCD: CurrencyToBcd(value.AsCurrency().value, kParamBcdDecimals, image.data()); break;
    case T::LargeInt: WriteInt64Value(image.data(), value.AsInt64()); break;
    default:
      // Binary object types return the raw bytes with no terminator; any other type without a case
      // returns an empty image.
      if (IsBlobDataType(type)) return value.AsBytes();
      break;
  }
  return image;
}

// The value of an image; false when the image does not fit the type.
bool ValueFromImage(TDataFieldType type, std::span<const uint8_t> image, TVariant& value) {
  using T = TDataFieldType;
  const uint32_t fixed = FixedImageSize(type);
  // A fixed-size type takes an image of exactly its size, so a short image is refused before
  // anything is read through p.
  if (fixed != 0 && image.size() != fixed) return false;
  const uint8_t* p = image.data();
  switch (type) {
    case T::String:
    case T::FixedChar:
    case T::WideString:
    case T::Guid: {
      // Text ends at the first zero; an image with no zero is taken whole.
      const auto end = std::find(image.begin(), image.end(), uint8_t{0});
      value = std::string(image.begin(), end);
      return true;
    }
    case T::Bytes:
    case T::VarBytes:
      // The zero after the bytes belongs to the image, not to the value.
      value = std::vector<uint8_t>(image.begin(), image.empty() ? image.end() : image.end() - 1);
      return true;
    case T::SmallInt: value = ReadInt16Value(p); return true;
    case T::Word: value = ReadUInt16Value(p); return true;
    case T::Boolean: value = ReadUInt16Value(p) != 0; return true;
    case T::Integer:
    case T::AutoInc: value = ReadInt32Value(p); return true;
    case T::Date: {
      const int32_t day = ReadInt32Value(p);
      // Time 0 puts the date at midnight of that day.
      value = TVarDate{TimeStampToDateTime({.Time = 0, .Date = day})};
      return true;
    }
    case T::Time: {
      const int32_t msecs = ReadInt32Value(p);
      // Only 0 to 86 399 999 ms is accepted; 43 200 000 reads as 0.5, half a day.
      if (msecs < 0 || msecs >= kMSecsPerDay) return false;
      value = TVarDate{static_cast<double>(msecs) / kMSecsPerDay};
      return true;
    }
    case T::Float: value = ReadDoubleValue(p); return true;
    // nearbyint rounds with the current rounding mode, which is ties-to-even unless it has been
    // changed.
    case T::Currency: value = TCurrency{static_cast<int64_t>(std::nearbyint(ReadDoubleValue(p) * kCurrencyScale))}; return true;
    case T::DateTime: {
      const double msecs = ReadDoubleValue(p);
      // NaN and infinities are refused before they reach the timestamp conversion.
      if (!std::isfinite(msecs)) return false;
      value = TVarDate{TimeStampToDateTime(MSecsToTimeStamp(msecs))};
      return true;
    }
    case T::BCD: {
      int64_t currency = 0;
      if (!TryBcdToCurrency(p, currency)) return false;
      value = TCurrency{currency};
      return true;
    }
    case T::LargeInt: value = ReadInt64Value(p); return true;
    default:
      if (IsBlobDataType(type)) {
        // These binary object types read back as text; the others read back as byte arrays.
        if (type == T::Memo || type == T::FmtMemo || type == T::CharacterLarge)
          value = std::string(image.begin(), image.end());
        else
          value = std::vector<uint8_t>(image.begin(), image.end());
        return true;
      }
      // Any other type has no image form, so the caller reports invalid data.
      return false;
  }
}

// The data type a value brings to a parameter that has none.
TDataFieldType DataTypeOfValue(const TVariant& value) {
  using T = TDataFieldType;
  // Byte widens to SmallInt, LongWord maps to Integer and Currency maps to BCD, not Currency; any
  // unlisted variant type leaves the parameter Unknown.
  switch (value.VarType()) {
    case TVarType::Boolean: return T::Boolean;
    case TVarType::SmallInt:
    case TVarType::Byte: return T::SmallInt;
    case TVarType::Integer:
    case TVarType::LongWord: return T::Integer;
    case TVarType::Single:
    case TVarType::Double: return T::Float;
    case TVarType::Currency: return T::BCD;
    case TVarType::Date: return T::DateTime;
    case TVarType::String: return T::String;
    case TVarType::Word: return T::Word;
    case TVarType::Int64: return T::LargeInt;
    case TVarType::Bytes: return T::Blob;
    default: return T::Unknown;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TVORLEKParam
// ---------------------------------------------------------------------------

TVORLEKParam& TVORLEKParam::Holder() {
  // The search includes this item, so it returns this item when it is the first of its name, and
  // an earlier same-named item otherwise.
  for (auto& item : owner_->items_)
    if (SameName(item->name_, name_)) return *item;
  return *this;
}

const TVORLEKParam& TVORLEKParam::Holder() const { return const_cast<TVORLEKParam*>(this)->Holder(); }

TDataFieldType TVORLEKParam::DataType() const { return Holder().data_type_; }

// The type change goes to the holder, and its value is reset to an Empty NULL, so every item of
// the name loses its value.
void TVORLEKParam::SetDataType(TDataFieldType type) {
  TVORLEKParam& holder = Holder();
  holder.data_type_ = type;
  holder.value_ = TVariant();
  holder.null_ = true;
}

const TVariant& TVORLEKParam::Value() const { return Holder().value_; }
bool TVORLEKParam::IsNull() const { return Holder().null_; }
bool TVORLEKParam::Bound() const { return Holder().bound_; }
void TVORLEKParam::SetBound(bool bound) { Holder().bound_ = bound; }

void TVORLEKParam::SetValue(const TVariant& value) {
  TVORLEKParam& holder = Holder();
  holder.value_ = value;
  // Bound is true for any non-Empty value, NULL included; null_ is true for both Empty and NULL.
  holder.bound_ = !value.IsEmpty();
  holder.null_ = value.IsEmptyOrNull();
  // The value sets the type only while it is Unknown, so a String parameter given an integer stays
  // String.
  if (holder.data_type_ == TDataFieldType::Unknown) holder.data_type_ = DataTypeOfValue(value);
}

// Bound and the data type stay as they were; only the value goes.
void TVORLEKParam::Clear() {
  TVORLEKParam& holder = Holder();
  holder.value_ = TVariant();
  holder.null_ = true;
}

namespace {
// Setting the type first resets the value and keeps SetValue from deriving a type, so the SetAs
// methods always impose their own type.
void SetTyped(TVORLEKParam& param, TDataFieldType type, TVariant value) {
  param.SetDataType(type);
  param.SetValue(value);
}
}  // namespace

void TVORLEKParam::SetAsString(std::string_view value) { SetTyped(*this, TDataFieldType::String, value); }
void TVORLEKParam::SetAsMemo(std::string_view value) { SetTyped(*this, TDataFieldType::Memo, value); }
void TVORLEKParam::SetAsBlob(std::vector<uint8_t> value) { SetTyped(*this, TDataFieldType::Blob, std::move(value)); }
void TVORLEKParam::SetAsSmallInt(int16_t value) { SetTyped(*this, TDataFieldType::SmallInt, value); }
void TVORLEKParam::SetAsWord(uint16_t value) { SetTyped(*this, TDataFieldType::Word, value); }
void TVORLEKParam::SetAsInteger(int32_t value) { SetTyped(*this, TDataFieldType::Integer, value); }
void TVORLEKParam::SetAsLargeInt(int64_t value) { SetTyped(*this, TDataFieldType::LargeInt, value); }
void TVORLEKParam::SetAsFloat(double value) { SetTyped(*this, TDataFieldType::Float, value); }
void TVORLEKParam::SetAsCurrency(TCurrency value) { SetTyped(*this, TDataFieldType::Currency, value); }
void TVORLEKParam::SetAsBCD(TCurrency value) { SetTyped(*this, TDataFieldType::BCD, value); }
void TVORLEKParam::SetAsBoolean(bool value) { SetTyped(*this, TDataFieldType::Boolean, value); }
void TVORLEKParam::SetAsDate(TDateTime value) { SetTyped(*this, TDataFieldType::Date, TVarDate{value}); }
void TVORLEKParam::SetAsTime(TDateTime value) { SetTyped(*this, TDataFieldType::Time, TVarDate{value}); }
void TVORLEKParam::SetAsDateTime(TDateTime value) { SetTyped(*this, TDataFieldType::DateTime, TVarDate{value}); }

void TVORLEKParam::Assign(const TVORLEKParam& source) {
  // The name is copied first so that Holder searches by the new name; when an earlier item already
  // has it, the source's state lands in that item.
  name_ = source.name_;
  TVORLEKParam& holder = Holder();
  holder.data_type_ = source.DataType();
  holder.value_ = source.Value();
  holder.null_ = source.IsNull();
  holder.bound_ = source.Bound();
}

// ---------------------------------------------------------------------------
// TVORLEKParams
// ---------------------------------------------------------------------------

TVORLEKParam& TVORLEKParams::Add(std::string_view name) {
  // The list owns the item; it becomes the last entry, so Holder on it finds any earlier item of
  // the same name first.
  items_.push_back(std::unique_ptr<TVORLEKParam>(new TVORLEKParam(*this)));
  items_.back()->name_ = std::string(name);
  return *items_.back();
}

TVORLEKParam& TVORLEKParams::Add(std::string_view name, TDataFieldType type) {
  TVORLEKParam& param = Add(name);
  // A repeated name keeps the first item's type; the type given here applies only to a new name's
  // first item.
  if (&param.Holder() == &param) param.data_type_ = type;
  return param;
}

TVORLEKParam* TVORLEKParams::FindParam(std::string_view name) {
  for (auto& item : items_)
    if (SameName(item->name_, name)) return item.get();
  return nullptr;
}

const TVORLEKParam* TVORLEKParams::FindParam(std::string_view name) const {
  return const_cast<TVORLEKParams*>(this)->FindParam(name);
}

TVORLEKParam& TVORLEKParams::ParamByName(std::string_view name) {
  TVORLEKParam* param = FindParam(name);
  if (param == nullptr) RaiseComponentError(kParamNotFoundText, name);
  return *param;
}

const TVORLEKParam& TVORLEKParams::ParamByName(std::string_view name) const {
  return const_cast<TVORLEKParams*>(this)->ParamByName(name);
}

// Parameters are matched by name: source items with no match are ignored, and target items missing
// from the source keep their state.
void TVORLEKParams::AssignValues(const TVORLEKParams& source) {
  for (const auto& item : source.items_) {
    TVORLEKParam* target = FindParam(item->name_);
    if (target == nullptr) continue;
    TVORLEKParam& holder = target->Holder();
    holder.data_type_ = item->DataType();
    holder.value_ = item->Value();
    holder.null_ = item->IsNull();
    holder.bound_ = item->Bound();
  }
}

void TVORLEKParams::Assign(const TVORLEKParams& source) {
  // Without this guard, clearing items_ would also destroy the source list before it is copied.
  if (&source == this) return;
  items_.clear();
  // Each copy is added and then assigned, so repeated names share the first copy, as in the
  // source.
  for (const auto& item : source.items_) Add(item->name_).Assign(*item);
}

bool TVORLEKParams::IsEqual(const TVORLEKParams& other) const {
  if (items_.size() != other.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TVORLEKParam& a = *items_[i];
    const TVORLEKParam& b = *other.items_[i];
    // Values are compared only when they are not Empty; two Empty values of the same variant type
    // count as equal.
    if (a.Value().VarType() != b.Value().VarType()) return false;
    if (!a.Value().IsEmpty() && !(a.Value() == b.Value())) return false;
    if (a.Name() != b.Name() || a.DataType() != b.DataType() || a.IsNull() != b.IsNull() ||
        a.Bound() != b.Bound())
      return false;
  }
  return true;
}

// ----- The engine image -----

TEngineParamValues TVORLEKParams::ToEngineValues() const {
  if (items_.size() > kMaxEngineParams) RaiseComponentError(kTooManyParamsText);
  TEngineParamValues values;
  for (size_t i = 0; i < items_.size(); ++i) {
    const TVORLEKParam& param = *items_[i];
    const TDataFieldType type = param.DataType();
    // Every parameter needs a data type before it can reach the engine.
    if (type == TDataFieldType::Unknown) RaiseComponentError(LoadText(SNoParameterType), param.Name());
    TEngineTypeCode code = EngineTypeOf(type);
    if (code.type == kFieldTypeNone) RaiseComponentError(kUnsupportedTypeText, param.Name());

    // presence starts from the holder's NULL state and may still be cleared below for blank texts.
    bool present = !param.IsNull();
    std::vector<uint8_t> image;
    bool as_blob = code.type == kFieldTypeBlob;
    if (IsStringDataType(type)) {
      std::string text = present ? param.Value().AsString() : std::string();
      // Trailing blanks mean nothing to a variable-length text; one made
      // only of blanks is NULL.
      if (type != TDataFieldType::FixedChar) {
        // For example "ab  " is sent as "ab", and "   " is sent as NULL.
        text.resize(TrimTrailingBlanks(text).size());
        present = present && !text.empty();
      }
      // Text above the short-string limit travels as a long parameter in BLOB form, without the
      // trailing zero.
      if (static_cast<int32_t>(text.size()) > kMaxShortParamStringLength) {
        code = {kLongParamDataType, kLongParamSubtype};
        as_blob = true;
        image.assign(text.begin(), text.end());
      } else {
        image.assign(text.begin(), text.end());
        image.push_back(0);
      }
    } else if (present) {
      image = as_blob ? param.Value().AsBytes() : ValueImage(type, param.Value());
    } else if (!as_blob) {
      // A NULL non-BLOB value still takes its full slot, zero-filled and at least 1 byte, so a
      // NULL Integer uses 4 bytes and a NULL Bytes uses 1.
      image.assign(std::max<uint32_t>(FixedImageSize(type), 1), 0);
    }
    // A byte array longer than a slot holds travels as a BLOB as well.
    if (!as_blob && image.size() > UINT16_MAX) {
      code = {kFieldTypeBlob, kFieldSubtypeNone};
      as_blob = true;
      image.pop_back();
    }

    TFieldDesc desc;
    // Parameter numbers start at 1.
    desc.number = static_cast<uint16_t>(i + 1);
    desc.name = param.Name().substr(0, kMaxEngineParamNameLength);
    desc.type = code.type;
    desc.subtype = code.subtype;
    // A BLOB slot holds only its length and handle, whatever the size of the bytes.
    desc.physical_size = as_blob ? kLongParamValueSize : static_cast<uint16_t>(image.size());
    desc.size = desc.physical_size;
    if (code.type == kFieldTypeBcd) desc.decimals = desc.physical_decimals = kParamBcdDecimals;
    const size_t offset = values.record.size();
    // Slot offsets are 16-bit, so a record that grows past 65 535 bytes is refused as too many
    // parameters.
    if (offset > UINT16_MAX) RaiseComponentError(kTooManyParamsText);
    desc.offset = static_cast<uint16_t>(offset);
    // Each slot is the null byte plus the value, so an Integer at offset 0 takes bytes 0 to 4 and
    // the next slot starts at 5.
    values.record.resize(offset + 1 + desc.physical_size, 0);
    values.record[offset] = present ? 1 : 0;
    uint8_t* slot = values.record.data() + offset + 1;
    if (as_blob) {
      if (present) {
        // The length is written as a signed 32-bit value, so larger byte arrays are refused.
        if (image.size() >= static_cast<size_t>(INT32_MAX)) RaiseComponentError(kUnsupportedTypeText, param.Name());
        values.blob_bytes.push_back(std::move(image));
        const uint32_t handle = values.blobs.Add(values.blob_bytes.back());
        WriteInt32Value(slot, static_cast<int32_t>(values.blob_bytes.back().size()));
        // The slot gets the byte count first and the handle 4 bytes after it; a NULL BLOB leaves
        // both at zero.
        WriteInt32Value(slot + 4, static_cast<int32_t>(handle));
      }
    } else if (!image.empty()) {
      std::memcpy(slot, image.data(), image.size());
    }
    values.descs.push_back(std::move(desc));
  }
  return values;
}

// Every slot is decoded into a local list before items_ is touched, so a bad record raises and
// leaves the current parameters unchanged.
void TVORLEKParams::FromEngineValues(std::span<const TFieldDesc> descs, std::span<const uint8_t> record,
                                     const TParamValueHandles* blobs) {
  struct TRead {
    std::string name;
    TDataFieldType type;
    bool present;
    TVariant value;
  };
  std::vector<TRead> read;
  for (const TFieldDesc& desc : descs) {
    TRead item{desc.name, DataFieldTypeOf(desc.type, desc.subtype), false, {}};
    // A BLOB slot holds a reference of kBlobReferenceSize bytes, not the value, and each slot is
    // bounds-checked against the record before it is read.
    const size_t value_size = desc.type == kFieldTypeBlob ? kBlobReferenceSize : desc.physical_size;
    if (static_cast<size_t>(desc.offset) + 1 + value_size > record.size())
      RaiseComponentError(kInvalidParamDataText);
    const uint8_t* slot = record.data() + desc.offset;
    item.present = slot[0] != 0;
    if (item.present) {
      std::span<const uint8_t> image(slot + 1, value_size);
      if (desc.type == kFieldTypeBlob) {
        // The length sits right after the null byte and the handle 4 bytes later; with no handle
        // table the bytes are empty, so any nonzero length is refused.
        const uint32_t length = static_cast<uint32_t>(ReadInt32Value(slot + 1));
        const std::span<const uint8_t> bytes =
            blobs != nullptr ? blobs->Find(static_cast<uint32_t>(ReadInt32Value(slot + 5))) : std::span<const uint8_t>();
        if (length > bytes.size()) RaiseComponentError(kInvalidParamDataText);
        // Only the first length bytes of the stored BLOB form the value.
        image = bytes.first(length);
      }
      if (!ValueFromImage(item.type, image, item.value)) RaiseComponentError(kInvalidParamDataText);
    }
    read.push_back(std::move(item));
  }
  items_.clear();
  for (TRead& item : read) {
    // A repeated name writes into the first item's holder, so the last slot read for that name
    // sets the shared value.
    TVORLEKParam& param = Add(item.name, item.type);
    if (item.present)
      param.SetValue(item.value);
    else
      param.Clear();
  }
}

// ----- "ParamData" -----
//
// The stored parameter list, little-endian:
//
//   offset  size  field
//   0       4     parameter count
//   then per parameter:
//   +0      4     name length n
//   +4      n     name
//   +4+n    1     data type (TDataFieldType)
//   when the data type is not Unknown:
//   +5+n    4     value length m (0 for a NULL value)
//   +9+n    m     value image (binary object types: the bytes)
//   then:
//   +0      1     1 = the value is cleared (NULL)
//   +1      1     Bound

namespace {

constexpr size_t kParamDataCountSize = 4;
constexpr size_t kParamDataLengthSize = 4;
constexpr size_t kParamDataTypeSize = 1;
constexpr size_t kParamDataFlagSize = 1;
// The least a stored parameter takes: an empty name, Unknown, two flags.
constexpr size_t kMinStoredParamSize = kParamDataLengthSize + kParamDataTypeSize + 2 * kParamDataFlagSize;

// Written through WriteInt32Value, giving the little-endian layout described above.
void PutUInt32(std::vector<uint8_t>& out, uint32_t value) {
  const size_t at = out.size();
  out.resize(at + 4);
  WriteInt32Value(out.data() + at, static_cast<int32_t>(value));
}

// Reads a stored parameter list; every read is checked against the end.
class TParamDataReader {
 public:
  explicit TParamDataReader(std::span<const uint8_t> image) : image_(image) {}

  uint32_t ReadUInt32() { return static_cast<uint32_t>(ReadInt32Value(Take(4).data())); }
  uint8_t ReadByte() { return Take(1)[0]; }
  std::span<const uint8_t> Take(size_t count) {
    // The count is checked against the bytes remaining instead of computing position_ + count,
    // which a huge count could wrap.
    if (count > image_.size() - position_) RaiseComponentError(kInvalidParamDataText);
    const auto bytes = image_.subspan(position_, count);
    position_ += count;
    return bytes;
  }
  size_t Remaining() const { return image_.size() - position_; }

 private:
  std::span<const uint8_t> image_;
  size_t position_ = 0;
};

}  // namespace

// An Unknown parameter stores no length or image; a NULL value of a known type stores length 0.
std::vector<uint8_t> TVORLEKParams::WriteParamData() const {
  std::vector<uint8_t> out;
  // The reservation uses the smallest stored size per parameter, so it is only a lower bound.
  out.reserve(kParamDataCountSize + items_.size() * kMinStoredParamSize);
  PutUInt32(out, static_cast<uint32_t>(items_.size()));
  for (const auto& item : items_) {
    PutUInt32(out, static_cast<uint32_t>(item->name_.size()));
    out.insert(out.end(), item->name_.begin(), item->name_.end());
    const TDataFieldType type = item->DataType();
    out.push_back(static_cast<uint8_t>(type));
    if (type != TDataFieldType::Unknown) {
      std::vector<uint8_t> image;
      if (!item->IsNull()) image = ValueImage(type, item->Value());
      PutUInt32(out, static_cast<uint32_t>(image.size()));
      out.insert(out.end(), image.begin(), image.end());
    }
    // The cleared flag and Bound are the holder's, so repeated names store the same state.
    out.push_back(item->IsNull() ? 1 : 0);
    out.push_back(item->Bound() ? 1 : 0);
  }
  return out;
}

void TVORLEKParams::ReadParamData(std::span<const uint8_t> image) {
  TParamDataReader reader(image);
  const uint32_t count = reader.ReadUInt32();
  // Each stored parameter needs at least 6 bytes, so a count above remaining / 6 cannot be valid;
  // a 10-byte image leaves 6 bytes after the count and allows at most 1. This runs before reserve,
  // so a bogus count cannot cause a huge allocation.
  if (count > reader.Remaining() / kMinStoredParamSize) RaiseComponentError(kInvalidParamDataText);
  struct TStored {
    std::string name;
    TDataFieldType type;
    TVariant value;
    bool cleared;
    bool bound;
  };
  std::vector<TStored> stored;
  stored.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TStored item;
    const uint32_t name_length = reader.ReadUInt32();
    const auto name = reader.Take(name_length);
    item.name.assign(name.begin(), name.end());
    const uint8_t type = reader.ReadByte();
    // Type bytes past the last data field type are refused before the cast.
    if (type > kLastDataFieldType) RaiseComponentError(kInvalidParamDataText);
    item.type = static_cast<TDataFieldType>(type);
    if (item.type != TDataFieldType::Unknown) {
      const uint32_t length = reader.ReadUInt32();
      const auto value_image = reader.Take(length);
      // A zero length leaves the value Empty instead of decoding an empty image.
      if (length > 0 && !ValueFromImage(item.type, value_image, item.value))
        RaiseComponentError(kInvalidParamDataText);
    }
    // Only 1 marks the value as cleared, while any nonzero byte sets Bound.
    item.cleared = reader.ReadByte() == 1;
    item.bound = reader.ReadByte() != 0;
    stored.push_back(std::move(item));
  }
  // Trailing bytes are refused, and the whole image is parsed before items_ is cleared, so a bad
  // image leaves the list as it was.
  if (reader.Remaining() != 0) RaiseComponentError(kInvalidParamDataText);
  items_.clear();
  for (TStored& item : stored) {
    TVORLEKParam& param = Add(item.name);
    TVORLEKParam& holder = param.Holder();
    if (&holder != &param) continue;  // a later item of a name shares the first one's value
    holder.data_type_ = item.type;
    holder.value_ = item.cleared ? TVariant() : item.value;
    // A known type stored with length 0 and not cleared still reads as NULL, because its value is
    // Empty.
    holder.null_ = item.cleared || item.value.IsEmptyOrNull();
    holder.bound_ = item.bound;
  }
}

// ---------------------------------------------------------------------------

TDataCursor* ExecuteStatement(TQueryStatement& statement, const TVORLEKParams& params, bool want_plan,
                              std::string& plan_text) {
  // values lives until Execute returns, so the descriptors, record and BLOB table it passes stay
  // valid during the call.
  const TEngineParamValues values = params.ToEngineValues();
  TDataCursor* result = nullptr;
  statement.Execute(result, values.descs, values.record, &values.blobs, want_plan, plan_text);
  return result;
}

}  // namespace vorlek
