#include "engine/expr/expression_conversions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/expr/typed_operators.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

// The longest text a number, date or time converts to, with its terminator.
constexpr int32_t kValueTextSize = 64;

int64_t Clamp(int64_t v, int64_t low, int64_t high) { return std::clamp(v, low, high); }

// A numeric or Boolean source as an integer truncated toward zero
// (saturated); false for a type without an integer reading.
bool IntegerOf(uint8_t from, const uint8_t* value, int64_t& result) {
  switch (from) {
    case kFieldTypeBoolean:
      result = ReadUInt16Value(value) != 0 ? 1 : 0;
      return true;
    case kFieldTypeSmallInt:
      result = ReadInt16Value(value);
      return true;
    case kFieldTypeWord:
      result = ReadUInt16Value(value);
      return true;
    case kFieldTypeInteger:
      result = ReadInt32Value(value);
      return true;
    case kFieldTypeLargeInt:
      result = ReadInt64Value(value);
      return true;
    case kFieldTypeFloat:
      result = SaturateToInt64(ReadDoubleValue(value));
      return true;
    case kFieldTypeBcd:
      result = BcdToCurrencySaturated(value) / kCurrencyScale;
      return true;
    default:
      return false;
  }
}

bool IsIntegerSource(uint8_t from) {
  return from == kFieldTypeSmallInt || from == kFieldTypeInteger || from == kFieldTypeWord ||
         from == kFieldTypeLargeInt;
}

bool IsBytes(uint8_t t) { return t == kFieldTypeBytes || t == kFieldTypeVarBytes; }

// The text of a value that is no string, as a CAST to String would write it;
// false when the type does not convert.
bool ValueText(const TExpToken& source, std::string& text) {
  const std::span<const uint8_t> bytes = source.ValueImage();
  std::vector<uint8_t> buffer(std::max(bytes.size(), static_cast<size_t>(kValueTextSize)) + kBcdSize, 0);
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  if (!ConvertFieldValue(source.data_type, static_cast<uint32_t>(bytes.size()), buffer, source.scale,
                         kValueTextSize, kFieldTypeString)) {
    return false;
  }
  text.assign(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), kValueTextSize));
  return true;
}

// A string target keeps its size and cuts the text to it; a memo target takes
// the source's size, or the text's when that is longer.
void StoreTextValue(TExpToken& target, std::string_view text, bool cut_to_size, int32_t source_size) {
  int32_t size = target.data_size;
  if (!cut_to_size || size <= 0) size = std::max(source_size, static_cast<int32_t>(text.size()) + 1);
  target.SetValueSize(size);
  uint8_t* value = ValueRoom(target, size);
  std::memset(value, 0, static_cast<size_t>(size));
  const size_t length = std::min<size_t>(text.size(), static_cast<size_t>(size) - 1);
  if (length > 0) std::memcpy(value, text.data(), length);
  target.is_null = false;
}

// The bytes a target of a fixed-size type holds: at least the type's whole
// image (a BCD node may have been typed with the key size 8), else its size.
int32_t TargetWidth(const TExpToken& target) {
  return std::max<int32_t>({target.data_size, FixedValueSize(target.data_type), 1});
}

// Copies through the general conversion of the runtime library.
void ConvertThroughLibrary(TExpToken& target, uint8_t source_type, std::span<const uint8_t> source_bytes,
                           int32_t source_size) {
  const int32_t target_size = TargetWidth(target);
  const size_t room = std::max<size_t>({static_cast<size_t>(source_size), static_cast<size_t>(target_size), kBcdSize}) + 1;
  std::vector<uint8_t> buffer(room, 0);
  std::copy(source_bytes.begin(), source_bytes.end(), buffer.begin());
  if (!ConvertFieldValue(source_type, static_cast<uint32_t>(source_size), buffer, target.scale,
                         static_cast<uint32_t>(target_size), target.data_type)) {
    return SetNullResult(target);
  }
  if (target.data_size < target_size) target.SetValueSize(target_size);
  uint8_t* value = ValueRoom(target, target_size);
  std::memcpy(value, buffer.data(), static_cast<size_t>(target_size));
  if (target.data_type == kFieldTypeString) value[target_size - 1] = 0;
  target.is_null = false;
}

}  // namespace

bool ConvertExpressionValue(uint8_t from, const uint8_t* value, uint8_t to, uint8_t* destination, uint8_t scale) {
  int64_t integer = 0;
  switch (to) {
    case kFieldTypeDate:
      if (from != kFieldTypeTimestamp) return false;
      WriteInt32Value(destination, MSecsToTimeStamp(ReadDoubleValue(value)).Date);
      return true;
    case kFieldTypeBoolean:
      if (!IsIntegerSource(from)) return false;
      IntegerOf(from, value, integer);
      WriteUInt16Value(destination, integer != 0 ? 1 : 0);
      return true;
    case kFieldTypeSmallInt:
      if (from == kFieldTypeSmallInt || !IntegerOf(from, value, integer)) return false;
      WriteInt16Value(destination, static_cast<int16_t>(Clamp(integer, -32768, 32767)));
      return true;
    case kFieldTypeInteger:
      if (from == kFieldTypeInteger || !IntegerOf(from, value, integer)) return false;
      WriteInt32Value(destination, static_cast<int32_t>(Clamp(integer, std::numeric_limits<int32_t>::min(),
                                                             std::numeric_limits<int32_t>::max())));
      return true;
    case kFieldTypeWord:
      if (from == kFieldTypeWord || !IntegerOf(from, value, integer)) return false;
      // A SmallInt's 16 bits are copied as they are.
      if (from == kFieldTypeSmallInt) {
        WriteUInt16Value(destination, ReadUInt16Value(value));
      } else {
        WriteUInt16Value(destination, static_cast<uint16_t>(Clamp(integer, 0, 65535)));
      }
      return true;
    case kFieldTypeLargeInt:
      if (from == kFieldTypeLargeInt || !IntegerOf(from, value, integer)) return false;
      WriteInt64Value(destination, integer);
      return true;
    case kFieldTypeFloat:
      if (!IsIntegerSource(from) && from != kFieldTypeBcd) return false;
      WriteDoubleValue(destination, static_cast<double>(TokenFloatValue(from, value)));
      return true;
    case kFieldTypeBcd: {
      int64_t currency;
      if (IsIntegerSource(from)) {
        IntegerOf(from, value, integer);
        const __int128 scaled = static_cast<__int128>(integer) * kCurrencyScale;
        currency = static_cast<int64_t>(std::clamp<__int128>(scaled, std::numeric_limits<int64_t>::min(),
                                                               std::numeric_limits<int64_t>::max()));
      } else if (from == kFieldTypeFloat) {
        currency = RoundToInt64(static_cast<long double>(ReadDoubleValue(value)) * kCurrencyScale);
      } else {
        return false;
      }
      CurrencyToBcd(currency, scale, destination);
      return true;
    }
    case kFieldTypeTimestamp:
      if (from != kFieldTypeDate) return false;
      WriteDoubleValue(destination, TimeStampToMSecs(TTimeStamp{0, ReadInt32Value(value)}));
      return true;
    default:
      return false;
  }
}

void AssignConvertedValue(TExpToken& target, const TExpToken& source) {
  if (source.is_null) return SetNullResult(target);
  const uint8_t from = source.data_type;
  const uint8_t to = target.data_type;
  if (from == kFieldTypeBlob || to == kFieldTypeBlob) {
    // A memo is its text: strings and memos take it, Bytes keep the bytes,
    // every other type converts it as a String (and back).
    if (IsBytes(from) || IsBytes(to)) {
      const std::span<const uint8_t> bytes = source.ValueBytes();
      if (to == kFieldTypeBlob) {
        target.SetValueSize(static_cast<int32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(ValueRoom(target, target.data_size), bytes.data(), bytes.size());
        target.is_null = false;
        return;
      }
      return ConvertThroughLibrary(target, kFieldTypeString, bytes, static_cast<int32_t>(bytes.size()));
    }
    if (from == kFieldTypeString || from == kFieldTypeBlob) {
      if (to == kFieldTypeString || to == kFieldTypeBlob) return StoreTextValue(target, TokenText(source), to == kFieldTypeString, source.data_size);
      const std::string_view text = TokenText(source);
      std::vector<uint8_t> bytes(text.begin(), text.end());
      bytes.push_back(0);
      return ConvertThroughLibrary(target, kFieldTypeString, bytes, static_cast<int32_t>(bytes.size()));
    }
    std::string text;
    if (!ValueText(source, text)) return SetNullResult(target);
    return StoreTextValue(target, text, false, 0);
  }
  // A BCD source is read as its whole image whatever size its node carries.
  const std::span<const uint8_t> source_bytes = source.ValueImage();
  const int32_t source_size = static_cast<int32_t>(source_bytes.size());
  uint8_t converted[kBcdSize + 8] = {};
  if (from != to && source_size >= 2 && ConvertExpressionValue(from, source.Value(), to, converted, target.scale)) {
    const int32_t width = std::max<int32_t>(TargetWidth(target), 8);
    if (target.data_size < FixedValueSize(to) || target.data_size <= 0) target.SetValueSize(std::max(FixedValueSize(to), 8));
    uint8_t* value = ValueRoom(target, width);
    std::memset(value, 0, static_cast<size_t>(target.data_size));
    std::memcpy(value, converted, std::min<size_t>(static_cast<size_t>(target.data_size), sizeof converted));
    target.is_null = false;
  } else {
    ConvertThroughLibrary(target, from, source_bytes, source_size);
  }
  NormalizeBoolean(target);
}

}  // namespace vorlek
