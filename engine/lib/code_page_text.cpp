/*
 * Converts text between UTF-8 and a code page's bytes through ICU converters opened for each call.
 * Encoding walks the UTF-8 one character at a time, turns each into UTF-16 and asks a strict
 * converter for its bytes, stopping at the first character without a mapping. Decoding hands all
 * bytes to the converter at once, then re-encodes the UTF-16 result to UTF-8 character by
 * character.
 */
#include "engine/lib/code_page_text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf8.h>

#include <memory>

#include "engine/lib/locale_services.h"

namespace vorlek {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Lets TConverter close the ICU converter on every return path, including each early failure in
// the functions below.
struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using TConverter = std::unique_ptr<UConverter, TConverterCloser>;

// A converter that fails on any character it cannot map, instead of writing
// a substitute or taking a best-fit neighbour.
TConverter OpenStrictConverter(uint16_t code_page) {
  // A code page without a converter name gives a null converter, which both conversions treat as
  // an unknown code page.
  const char* name = CodePageConverterName(code_page);
  if (name == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  TConverter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setFallback(converter.get(), false);
  // Fallback off and the STOP callback make an unmappable character an error status; the
  // SUBSTITUTE callback on the decoding side puts a substitute in place of an undefined byte
  // instead of failing.
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

}  // namespace

std::string CharacterToUtf8(char32_t character) {
  char bytes[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes, length, 4, static_cast<UChar32>(character), error);
  // A value U8_APPEND cannot write as UTF-8 sets error, and this fixed fallback string is returned
  // instead.
  if (error) return "\xEF\xBF\xBD";
  return std::string(bytes, static_cast<size_t>(length));
}

TCodePageEncoding Utf8ToCodePage(std::string_view utf8, uint16_t code_page) {
  TCodePageEncoding result;
  TConverter converter = OpenStrictConverter(code_page);
  if (!converter) {
    result.unmapped = kReplacementCharacter;
    return result;
  }
  const auto* text = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t at = 0;
  while (at < length) {
    UChar32 character = 0;
    U8_NEXT(text, at, length, character);
    // U8_NEXT yields a negative value for a malformed sequence, which fails the whole encoding.
    if (character < 0) {
      result.unmapped = kReplacementCharacter;
      return result;
    }
    UChar units[2];
    int32_t unit_count = 0;
    U16_APPEND_UNSAFE(units, unit_count, character);
    char bytes[8];
    UErrorCode status = U_ZERO_ERROR;
    // Each character starts from a reset state, so one character's conversion does not carry into
    // the next.
    ucnv_resetFromUnicode(converter.get());
    const int32_t written = ucnv_fromUChars(converter.get(), bytes, sizeof bytes, units, unit_count, &status);
    // A character that writes no byte counts as unmapped, just as a failed status does.
    if (U_FAILURE(status) || written <= 0) {
      result.unmapped = static_cast<char32_t>(character);
      return result;
    }
    result.bytes.append(bytes, static_cast<size_t>(written));
  }
  result.ok = true;
  return result;
}

std::string CodePageToUtf8(std::string_view bytes, uint16_t code_page) {
  TConverter converter = OpenStrictConverter(code_page);
  if (!converter || bytes.empty()) return std::string(bytes);
  // Two UTF-16 units per input byte plus two spare give room for the whole decoded text in one
  // call.
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t unit_count =
      ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // A failed decode hands back the input bytes unchanged, as an unknown code page does.
  if (U_FAILURE(status)) return std::string(bytes);
  std::string utf8;
  utf8.reserve(static_cast<size_t>(unit_count) * 2);
  int32_t at = 0;
  while (at < unit_count) {
    UChar32 character = 0;
    U16_NEXT(units.data(), at, unit_count, character);
    utf8 += CharacterToUtf8(static_cast<char32_t>(character));
  }
  return utf8;
}

}  // namespace vorlek
