#pragma once
// The BCD value image and its exchange with the currency form.
//
// A BCD column stores a 34-byte packed decimal:
//
//   offset  width  field
//   0       1      precision: number of digits held (0..64)
//   1       1      sign and places: bit 7 = negative, bits 0..5 = digits after
//                  the decimal point (bit 6 is unused and ignored)
//   2       32     digits, two per byte, high nibble first; the first
//                  precision - places digits are the integer part
//
// In keys and computations a BCD value travels as currency: a signed 64-bit
// count of ten-thousandths. Values the engine writes have precision 32 and the
// column's places, the integer part padded with leading zeros, so one value
// of one column has exactly one image.
#include <array>
#include <cstdint>
#include <string_view>

namespace vorlek {

inline constexpr uint32_t kBcdSize = 34;
inline constexpr uint32_t kBcdPrecisionOffset = 0;
inline constexpr uint32_t kBcdSignPlacesOffset = 1;
inline constexpr uint32_t kBcdDigitsOffset = 2;
inline constexpr uint32_t kBcdDigitBytes = 32;
inline constexpr uint8_t kBcdMaxPrecision = 64;
inline constexpr uint8_t kBcdNegativeBit = 0x80;
inline constexpr uint8_t kBcdPlacesMask = 0x3F;
// Precision of every BCD value the engine makes.
inline constexpr uint8_t kBcdStandardPrecision = 32;

// Currency: value x 10 000.
inline constexpr int64_t kCurrencyScale = 10000;
inline constexpr uint8_t kCurrencyDecimals = 4;

using TBcdImage = std::array<uint8_t, kBcdSize>;

// Texts of the conversion errors raised here.
inline constexpr std::string_view kBcdOverflowMessage = "BCD overflow";
inline constexpr std::string_view kInvalidBcdImageMessage = "Invalid BCD value";

// The BCD image of a currency value with scale places. Fewer than four places
// round halves away from zero; more than four append zeros. Raises the
// conversion error "BCD overflow" when the digits do not fit 32.
TBcdImage CurrencyToBcd(int64_t currency, uint8_t scale);
// Writes the image at image (34 bytes).
void CurrencyToBcd(int64_t currency, uint8_t scale, uint8_t* image);

// The currency value of a 34-byte image: digits beyond the fourth decimal
// place round to nearest, halves to even. A precision of 0 gives 0. Raises
// the conversion error "BCD overflow" for a value outside the currency range
// and "Invalid BCD value" for a nibble above 9 or a precision above 64.
int64_t BcdToCurrency(const uint8_t* image);
// The same without raising: false when the image does not convert.
bool TryBcdToCurrency(const uint8_t* image, int64_t& currency);
// The same, with values outside the currency range held at its ends, so that
// order is kept (key images); an invalid image gives 0.
int64_t BcdToCurrencySaturated(const uint8_t* image);

}  // namespace vorlek
