/*
 * Converts between the 34-byte packed-decimal image and the signed 64-bit currency form. Every
 * reader goes through ReadBcdMagnitude, which checks the image, builds an unsigned magnitude from
 * the digits down to the fourth decimal place, rounds the dropped digits and reports ok, overflow
 * or invalid. The three public readers differ only in how they answer overflow and invalid. The
 * writer rounds or pads to the requested places and fills the 32 digit cells right-aligned.
 */
#include "engine/lib/bcd.h"

#include <limits>
#include <string>

#include "engine/lib/convert_error.h"

namespace vorlek {

namespace {

// Largest magnitude of a currency value: 2^63 for negative values, one less
// for positive ones.
inline constexpr uint64_t kNegativeCurrencyLimit = uint64_t{1} << 63;

// Index 0 is the first digit cell; even indices are high nibbles, so index 3 is the low nibble of
// the second digit byte.
uint8_t DigitAt(const uint8_t* image, uint32_t index) {
  const uint8_t byte = image[kBcdDigitsOffset + index / 2];
  return index % 2 == 0 ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0F);
}

enum class TBcdReadResult { kOk, kOverflow, kInvalid };

// Magnitude of the value in ten-thousandths and its sign.
TBcdReadResult ReadBcdMagnitude(const uint8_t* image, uint64_t& magnitude, bool& negative) {
  magnitude = 0;
  negative = (image[kBcdSignPlacesOffset] & kBcdNegativeBit) != 0;
  const int32_t precision = image[kBcdPrecisionOffset];
  if (precision == 0) return TBcdReadResult::kOk;
  if (precision > kBcdMaxPrecision) return TBcdReadResult::kInvalid;
  for (int32_t i = 0; i < precision; ++i) {
    if (DigitAt(image, static_cast<uint32_t>(i)) > 9) return TBcdReadResult::kInvalid;
  }
  const int32_t places = image[kBcdSignPlacesOffset] & kBcdPlacesMask;
  const uint64_t limit = negative ? kNegativeCurrencyLimit : kNegativeCurrencyLimit - 1;

  // Digits down to the fourth decimal place reach the currency value.
  const int32_t kept = precision - places + kCurrencyDecimals;
  // A negative kept means every digit lies at the sixth decimal place or below, so the value is
  // under half a ten-thousandth and reads as 0.
  if (kept < 0) return TBcdReadResult::kOk;  // far below half a unit
  // Example: precision 32 and 6 places give kept 30, so two digits are dropped and rounded below.
  const int32_t kept_digits = kept < precision ? kept : precision;
  for (int32_t i = 0; i < kept_digits; ++i) {
    const uint8_t digit = DigitAt(image, static_cast<uint32_t>(i));
    // Checked before multiplying: magnitude * 10 + digit stays within limit exactly when magnitude
    // <= (limit - digit) / 10.
    if (magnitude > (limit - digit) / 10) return TBcdReadResult::kOverflow;
    magnitude = magnitude * 10 + digit;
  }
  // With fewer than four places the value is scaled up; 2 places holding 125 (1.25) become 12500.
  for (int32_t i = places; i < kCurrencyDecimals; ++i) {
    if (magnitude > limit / 10) return TBcdReadResult::kOverflow;
    magnitude *= 10;
  }
  if (kept < precision) {
    // Round to nearest, halves to even, as the processor rounds.
    const uint8_t first_dropped = DigitAt(image, static_cast<uint32_t>(kept));
    bool sticky = false;
    for (int32_t i = kept + 1; i < precision; ++i) {
      if (DigitAt(image, static_cast<uint32_t>(i)) != 0) sticky = true;
    }
    // Example: magnitude 12345 with dropped digits "5" and no later nonzero digit is odd, so it
    // becomes 12346; 12344 would stay.
    const bool round_up =
        first_dropped > 5 || (first_dropped == 5 && (sticky || magnitude % 2 == 1));
    if (round_up) {
      // At the limit an increment would leave the currency range for this sign.
      if (magnitude == limit) return TBcdReadResult::kOverflow;
      ++magnitude;
    }
  }
  if (magnitude == 0) negative = false;
  return TBcdReadResult::kOk;
}

int64_t ApplySign(uint64_t magnitude, bool negative) {
  // Two's complement negation in unsigned arithmetic: 2^63 becomes INT64_MIN.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

}  // namespace

TBcdImage CurrencyToBcd(int64_t currency, uint8_t scale) {
  TBcdImage image{};
  CurrencyToBcd(currency, scale, image.data());
  return image;
}

void CurrencyToBcd(int64_t currency, uint8_t scale, uint8_t* image) {
  const bool negative = currency < 0;
  uint64_t magnitude =
      negative ? ~static_cast<uint64_t>(currency) + 1 : static_cast<uint64_t>(currency);
  // Example: 12345 (1.2345) at scale 2 has divisor 100 and remainder 45; 45 * 2 < 100, so the
  // result is 123, that is 1.23.
  if (scale < kCurrencyDecimals) {
    uint64_t divisor = 1;
    for (uint8_t i = scale; i < kCurrencyDecimals; ++i) divisor *= 10;
    const uint64_t remainder = magnitude % divisor;
    magnitude /= divisor;
    if (remainder * 2 >= divisor) ++magnitude;  // halves away from zero
  }
  std::string digits = std::to_string(magnitude);
  // Example: 12345 at scale 6 becomes "1234500".
  if (scale > kCurrencyDecimals) digits.append(scale - kCurrencyDecimals, '0');
  if (scale > kBcdStandardPrecision || digits.size() > kBcdStandardPrecision) {
    RaiseConvertError(kBcdOverflowMessage, "");
  }
  // The digit loop merges each nibble into its byte, so the image must start zeroed; cells before
  // the digits stay 0 as leading zeros.
  for (uint32_t i = 0; i < kBcdSize; ++i) image[i] = 0;
  image[kBcdPrecisionOffset] = kBcdStandardPrecision;
  // The sign is tested after rounding, so a negative value that rounds to zero gets the positive
  // image and zero keeps one image.
  image[kBcdSignPlacesOffset] =
      static_cast<uint8_t>(scale | (negative && magnitude != 0 ? kBcdNegativeBit : 0));
  // Right-aligned in the 32 digit cells, so the last scale cells are the fraction.
  const uint32_t first_cell = kBcdStandardPrecision - static_cast<uint32_t>(digits.size());
  // Example: digits "123" give first cell 29, filling cells 29, 30 and 31.
  for (uint32_t i = 0; i < digits.size(); ++i) {
    const uint32_t cell = first_cell + i;
    const auto digit = static_cast<uint8_t>(digits[i] - '0');
    uint8_t& byte = image[kBcdDigitsOffset + cell / 2];
    byte = cell % 2 == 0 ? static_cast<uint8_t>((byte & 0x0F) | (digit << 4))
                         : static_cast<uint8_t>((byte & 0xF0) | digit);
  }
}

bool TryBcdToCurrency(const uint8_t* image, int64_t& currency) {
  uint64_t magnitude = 0;
  bool negative = false;
  if (ReadBcdMagnitude(image, magnitude, negative) != TBcdReadResult::kOk) return false;
  currency = ApplySign(magnitude, negative);
  return true;
}

int64_t BcdToCurrency(const uint8_t* image) {
  uint64_t magnitude = 0;
  bool negative = false;
  switch (ReadBcdMagnitude(image, magnitude, negative)) {
    case TBcdReadResult::kOk: return ApplySign(magnitude, negative);
    case TBcdReadResult::kOverflow: RaiseConvertError(kBcdOverflowMessage, "");
    case TBcdReadResult::kInvalid: break;
  }
  RaiseConvertError(kInvalidBcdImageMessage, "");
}

int64_t BcdToCurrencySaturated(const uint8_t* image) {
  uint64_t magnitude = 0;
  bool negative = false;
  switch (ReadBcdMagnitude(image, magnitude, negative)) {
    case TBcdReadResult::kOk: return ApplySign(magnitude, negative);
    case TBcdReadResult::kOverflow:
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    case TBcdReadResult::kInvalid: break;
  }
  return 0;
}

}  // namespace vorlek
