/*
 * Tests the encoding of field values into key images that sort bytewise. KeyOf, ImageOf and
 * NullKeyOf wrap EncodeKeyFieldValue in a key buffer with a leading null byte. The Int32Value
 * through BcdValue helpers lay out values the way a record holds them. The first tests pin exact
 * byte images for each type, the string case folding and the raw copies. CheckKeyOrder then
 * encodes 200 random samples per type from one fixed seed. For every pair it checks that
 * CompareBytes orders the keys as a plain model of the values does, that a null key sorts first,
 * and that a descending compare reverses the order.
 */
#include "engine/lib/key_encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/lib/bcd.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "testing/field_descs.h"

namespace vorlek {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::SizedField;

// A key field as the key builder makes it: zero-filled, the null byte, the image.
Bytes KeyOf(const TFieldDesc& desc, const Bytes& value, bool no_case = false,
            uint32_t locale_id = 0) {
  Bytes key(1 + FieldValueSize(desc), 0);
  key[0] = 1;
  // The encoder gets the start of the whole key and writes the image after the null byte, which
  // ImageOf strips off again.
  EncodeKeyFieldValue(desc, value.data(), key.data(), locale_id, no_case);
  return key;
}

// A null key has the same length as a present one, so CompareBytes can compare the two over one
// size.
Bytes NullKeyOf(const TFieldDesc& desc) { return Bytes(1 + FieldValueSize(desc), 0); }

// The image without the null byte.
Bytes ImageOf(const TFieldDesc& desc, const Bytes& value) {
  const Bytes key = KeyOf(desc, value);
  return Bytes(key.begin() + 1, key.end());
}

Bytes Int32Value(int32_t v) {
  Bytes value(4);
  WriteInt32Value(value.data(), v);
  return value;
}

Bytes DoubleValue(double v) {
  Bytes value(8);
  WriteDoubleValue(value.data(), v);
  return value;
}

Bytes UInt16Value(uint16_t v) {
  Bytes value(2);
  WriteUInt16Value(value.data(), v);
  return value;
}

// The text is copied without its own terminator: the zero fill after it ends the string, and text
// that fills physical_size has no terminator at all.
Bytes TextValue(const TFieldDesc& desc, std::string_view text) {
  Bytes value(desc.physical_size, 0);
  std::copy(text.begin(), text.end(), value.begin());
  return value;
}

// Each UTF-16 code unit is stored low byte first, so u'A' becomes 41 00; the key image shows it as
// 00 41.
Bytes WideValue(const TFieldDesc& desc, std::u16string_view text) {
  Bytes value(desc.physical_size, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    value[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    value[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return value;
}

// The currency argument counts ten-thousandths, so 12346 stands for 1.2346; scale is the number of
// places in the built BCD.
Bytes BcdValue(int64_t currency, uint8_t scale = 4) {
  const TBcdImage image = CurrencyToBcd(currency, scale);
  return Bytes(image.begin(), image.end());
}

// Signed integers are stored big-endian with the sign bit flipped. So -1 (FFFFFFFF) becomes 7F FF
// FF FF, 0 becomes 80 00 00 00, and the minimum becomes all zeros.
TEST(KeyEncodingTest, IntegerImagesFromTheTable) {
  const TFieldDesc desc = SizedField(kFieldTypeInteger);
  EXPECT_EQ(ImageOf(desc, Int32Value(std::numeric_limits<int32_t>::min())), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(ImageOf(desc, Int32Value(-1)), (Bytes{0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ImageOf(desc, Int32Value(0)), (Bytes{0x80, 0, 0, 0}));
  EXPECT_EQ(ImageOf(desc, Int32Value(1)), (Bytes{0x80, 0, 0, 1}));
  // Dates and times use the same image.
  EXPECT_EQ(ImageOf(SizedField(kFieldTypeDate), Int32Value(693594)), (Bytes{0x80, 0x0A, 0x95, 0x5A}));
  EXPECT_EQ(ImageOf(SizedField(kFieldTypeTime), Int32Value(1)), (Bytes{0x80, 0, 0, 1}));
}

TEST(KeyEncodingTest, FixedWidthEncodersWriteBigEndianImages) {
  uint8_t out[8] = {};
  // -2 is FFFE as 16 bits, and flipping the sign bit gives 7F FE. The unsigned word on the next
  // line keeps its top bit.
  SmallIntToIndexKey(-2, out);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x7F, 0xFE}));
  WordToIndexKey(0x1234, out);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0x12, 0x34}));
  LargeIntToIndexKey(-1, out);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 12346 is 0x303A, which gives the same image as the BCD value 1.2346 below, so BCD keys are
  // laid out like this currency integer.
  CurrencyToIndexKey(12346, out);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0x30, 0x3A}));
  IntegerToIndexKey(std::numeric_limits<int32_t>::max(), out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// For doubles, positive values get their sign bit set: 1.0 (3FF0...) becomes BF F0. Negative
// values have every bit inverted: -1.0 (BFF0...) becomes 40 0F FF.... Both zeros map to 80 00....
TEST(KeyEncodingTest, FloatImagesFromTheTable) {
  const TFieldDesc desc = SizedField(kFieldTypeFloat);
  const Bytes zero{0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ImageOf(desc, DoubleValue(0.0)), zero);
  EXPECT_EQ(ImageOf(desc, DoubleValue(-0.0)), zero);
  EXPECT_EQ(ImageOf(desc, DoubleValue(1.0)), (Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ImageOf(desc, DoubleValue(-1.0)),
            (Bytes{0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_LT(ImageOf(desc, DoubleValue(-2.0)), ImageOf(desc, DoubleValue(-1.0)));
  EXPECT_EQ(ImageOf(SizedField(kFieldTypeTimestamp), DoubleValue(1.0)),
            ImageOf(desc, DoubleValue(1.0)));
}

TEST(KeyEncodingTest, BcdDigitsBeyondTheFourthDecimalDoNotReachTheKey) {
  const TFieldDesc desc = SizedField(kFieldTypeBcd);
  // 1.23456 as a BCD of eight places, built digit by digit.
  Bytes exact(kBcdSize, 0);
  // Precision 9 and 8 places, the values the digit loop below fills.
  exact[kBcdPrecisionOffset] = 9;
  exact[kBcdSignPlacesOffset] = 8;
  const uint8_t digits[9] = {1, 2, 3, 4, 5, 6, 0, 0, 0};  // 1.23456000
  for (int i = 0; i < 9; ++i) {
    // Two digits per byte, the even-indexed one in the high nibble, so the digits pack as 12 34 56
    // 00 0_.
    exact[kBcdDigitsOffset + i / 2] |=
        static_cast<uint8_t>(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  }
  const Bytes rounded = BcdValue(12346);  // 1.2346
  // The eight-place value is rounded to four decimals before encoding, so 1.23456 and 1.2346 give
  // one key.
  EXPECT_EQ(ImageOf(desc, exact), ImageOf(desc, rounded));
  EXPECT_EQ(ImageOf(desc, rounded), (Bytes{0x80, 0, 0, 0, 0, 0, 0x30, 0x3A}));
  // The scale of the column does not matter either.
  EXPECT_EQ(ImageOf(desc, BcdValue(15000, 1)), ImageOf(desc, BcdValue(15000, 4)));
  // -1.5000 must sort below -1.4999, so negative BCD values cannot be encoded by magnitude alone.
  EXPECT_LT(ImageOf(desc, BcdValue(-15000)), ImageOf(desc, BcdValue(-14999)));
}

TEST(KeyEncodingTest, EveryTrueBooleanHasTheImageOfTrue) {
  const TFieldDesc desc = SizedField(kFieldTypeBoolean);
  EXPECT_EQ(ImageOf(desc, UInt16Value(0)), (Bytes{0, 0}));
  EXPECT_EQ(ImageOf(desc, UInt16Value(1)), (Bytes{0, 1}));
  // Any nonzero word is true and encodes as 00 01, so all true values compare equal in a key.
  EXPECT_EQ(ImageOf(desc, UInt16Value(5)), (Bytes{0, 1}));
}

TEST(KeyEncodingTest, StringImageStopsAfterTheTerminator) {
  const TFieldDesc desc = SizedField(kFieldTypeString, 0, 6);
  Bytes value = TextValue(desc, "ab");
  value[4] = 'z';  // garbage after the terminator must not reach the key
  // A six-character field gives a seven-byte image, one byte more than the text, which keeps room
  // for the terminator.
  EXPECT_EQ(ImageOf(desc, value), (Bytes{'a', 'b', 0, 0, 0, 0, 0}));
  // The terminator encodes as 0, below every nonzero byte, so a string sorts before any longer
  // string it is a prefix of.
  EXPECT_LT(ImageOf(desc, TextValue(desc, "ab")), ImageOf(desc, TextValue(desc, "ab\x01")));
  EXPECT_EQ(ImageOf(desc, TextValue(desc, "abcdef")), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 0}));
}

TEST(KeyEncodingTest, CaseInsensitiveKeysLeaveTheValueAsItWas) {
  for (const TFieldSubtype subtype : {kFieldSubtypeNone, kFieldSubtypeWideChar}) {
    SCOPED_TRACE(::testing::Message() << "subtype " << int{subtype});
    const TFieldDesc desc = SizedField(kFieldTypeString, subtype, 10);
    const Bytes lower = subtype == 0 ? TextValue(desc, "abc") : WideValue(desc, u"abc");
    const Bytes upper = subtype == 0 ? TextValue(desc, "ABC") : WideValue(desc, u"ABC");
    const Bytes lower_before = lower;
    EXPECT_EQ(KeyOf(desc, lower, true), KeyOf(desc, upper, true));
    EXPECT_NE(KeyOf(desc, lower, false), KeyOf(desc, upper, false));
    EXPECT_EQ(lower, lower_before);  // the caller's value is not upper-cased in place
  }
}

TEST(KeyEncodingTest, CaseInsensitiveKeysUseTheLocale) {
  const TLocaleInfo* locale = FindLocaleByAbbreviation("ENU");
  ASSERT_NE(locale, nullptr);
  const TFieldDesc desc = SizedField(kFieldTypeString, 0, 10);
  // Code page 1252: e with acute accent, lower 0xE9 and upper 0xC9.
  const Bytes lower = TextValue(desc, "\xE9t\xE9");
  const Bytes upper = TextValue(desc, "\xC9T\xC9");
  EXPECT_EQ(KeyOf(desc, lower, true, locale->locale_id),
            KeyOf(desc, upper, true, locale->locale_id));
  // Locale 0 folds ASCII letters only.
  EXPECT_NE(KeyOf(desc, lower, true, 0), KeyOf(desc, upper, true, 0));
}

TEST(KeyEncodingTest, WideStringKeepsCodeUnitsWithZeroBytes) {
  const TFieldDesc desc = SizedField(kFieldTypeString, kFieldSubtypeWideChar, 4);  // 9 bytes
  // U+0100 has a zero low byte and U+4E00 a zero low byte as well: a copy up
  // to the first zero byte would cut both off.
  EXPECT_EQ(ImageOf(desc, WideValue(desc, u"A\u0100")),
            (Bytes{0x00, 0x41, 0x01, 0x00, 0x00, 0x00, 0, 0, 0}));
  // U+0100 and U+0200 differ only in the high byte, so both bytes of every code unit must reach
  // the key.
  EXPECT_NE(ImageOf(desc, WideValue(desc, u"A\u0100")), ImageOf(desc, WideValue(desc, u"A\u0200")));
  EXPECT_LT(ImageOf(desc, WideValue(desc, u"A\u0100")), ImageOf(desc, WideValue(desc, u"A\u4E00")));
  // A full value leaves one byte of its terminator.
  EXPECT_EQ(ImageOf(desc, WideValue(desc, u"\u4E00\u4E01\u4E02\u4E03")),
            (Bytes{0x4E, 0x00, 0x4E, 0x01, 0x4E, 0x02, 0x4E, 0x03, 0x00}));
  // Garbage after the zero code unit does not reach the key.
  Bytes value = WideValue(desc, u"A");
  // Byte 4 lies in the third code unit, after the zero code unit that ends "A".
  value[4] = 0x55;
  EXPECT_EQ(ImageOf(desc, value), (Bytes{0x00, 0x41, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(KeyEncodingTest, RawTypesAreCopied) {
  const TFieldDesc desc = SizedField(kFieldTypeBytes, 0, 3);
  EXPECT_EQ(ImageOf(desc, Bytes{0xFF, 0x00, 0x7F}), (Bytes{0xFF, 0x00, 0x7F}));
  // A type code the encoder does not know is copied as raw bytes, like kFieldTypeBytes.
  const TFieldDesc unknown = SizedField(20, 0, 2);
  EXPECT_EQ(ImageOf(unknown, Bytes{0x01, 0x02}), (Bytes{0x01, 0x02}));
}

// --- Order of the images: a property over random values per type -----------------------

constexpr uint32_t kSeed = 20240611;
// 200 samples give 40000 ordered pairs per call, each compared in both directions.
constexpr int kSamples = 200;

// Sign reduces a comparator's result to -1, 0 or 1 so it can be checked against CompareBytes
// exactly.
int Sign(int v) { return (v > 0) - (v < 0); }

template <typename T>
int CompareModels(const T& a, const T& b) {
  // Only operator< is used, so -0.0 and 0.0 come out equal, matching their shared image.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Encodes every sample, checks that byte order of the keys is the order of
// the values for every pair, that NULL sorts first and that a descending
// compare reverses the order.
template <typename Model>
void CheckKeyOrder(const char* name, const TFieldDesc& desc,
                   const std::function<std::pair<Bytes, Model>(std::mt19937&)>& generate,
                   const std::function<int(const Model&, const Model&)>& compare,
                   bool no_case = false) {
  SCOPED_TRACE(::testing::Message() << name << ", seed " << kSeed);
  std::mt19937 rng(kSeed);
  std::vector<std::pair<Bytes, Model>> samples;
  for (int i = 0; i < kSamples; ++i) samples.push_back(generate(rng));
  std::vector<Bytes> keys;
  for (const auto& sample : samples) keys.push_back(KeyOf(desc, sample.first, no_case));
  const Bytes null_key = NullKeyOf(desc);
  const size_t size = null_key.size();
  int failures = 0;
  // No new rows are started once five mismatches are counted, which keeps the output short when an
  // encoder is broken throughout.
  for (size_t i = 0; i < samples.size() && failures < 5; ++i) {
    // The null key must sort first in an ascending compare against every present key.
    EXPECT_EQ(CompareBytes(null_key.data(), keys[i].data(), size, false), -1);
    for (size_t j = 0; j < samples.size(); ++j) {
      const int expected = Sign(compare(samples[i].second, samples[j].second));
      const int ascending = CompareBytes(keys[i].data(), keys[j].data(), size, false);
      const int descending = CompareBytes(keys[i].data(), keys[j].data(), size, true);
      // The descending compare must return the negated ascending result for every pair, equal
      // pairs included.
      if (ascending != expected || descending != -expected) {
        ADD_FAILURE() << "samples " << i << " and " << j << ": expected " << expected
                      << ", ascending " << ascending << ", descending " << descending;
        ++failures;
      }
    }
  }
}

TEST(KeyEncodingTest, KeyImagesSortInValueOrderForEveryType) {
  // Integers of every width, with their extremes mixed in.
  auto int32_values = [](std::mt19937& rng) {
    std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max());
    std::uniform_int_distribution<int32_t> small(-3, 3);
    // One sample in four comes from -3..3, so equal values and neighbours across zero, where the
    // sign bit flips, occur often.
    const int32_t v = rng() % 4 == 0 ? small(rng) : any(rng);
    return std::pair{Int32Value(v), v};
  };
  for (const TFieldDesc& desc :
       {SizedField(kFieldTypeInteger), SizedField(kFieldTypeDate), SizedField(kFieldTypeTime),
        SizedField(kFieldTypeInteger, kFieldSubtypeAutoInc)}) {
    CheckKeyOrder<int32_t>("int32", desc, int32_values, CompareModels<int32_t>);
  }
  CheckKeyOrder<int16_t>(
      "smallint", SizedField(kFieldTypeSmallInt),
      [](std::mt19937& rng) {
        // The conversion keeps the low 16 bits of the generator's output, covering the whole int16
        // range.
        const auto v = static_cast<int16_t>(rng());
        Bytes value(2);
        WriteInt16Value(value.data(), v);
        return std::pair{value, v};
      },
      CompareModels<int16_t>);
  CheckKeyOrder<uint16_t>(
      "word", SizedField(kFieldTypeWord),
      [](std::mt19937& rng) {
        const auto v = static_cast<uint16_t>(rng());
        return std::pair{UInt16Value(v), v};
      },
      CompareModels<uint16_t>);
  CheckKeyOrder<bool>(
      "boolean", SizedField(kFieldTypeBoolean),
      [](std::mt19937& rng) {
        const auto v = static_cast<uint16_t>(rng() % 4);  // 2 and 3 are true as well
        // The model maps 2 and 3 to true, so they must tie with 1 in the key order.
        return std::pair{UInt16Value(v), v != 0};
      },
      CompareModels<bool>);
  CheckKeyOrder<int64_t>(
      "largeint", SizedField(kFieldTypeLargeInt),
      [](std::mt19937& rng) {
        std::uniform_int_distribution<int64_t> any(std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max());
        // rng() % 7 - 3 gives -3..3, and the other three quarters span the whole int64 range.
        const int64_t v = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 7) - 3 : any(rng);
        Bytes value(8);
        WriteInt64Value(value.data(), v);
        return std::pair{value, v};
      },
      CompareModels<int64_t>);

  // Doubles: random bit patterns (NaN excluded) and the special values.
  auto doubles = [](std::mt19937& rng) {
    static const double kSpecial[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest()};
    double v = 0;
    if (rng() % 4 == 0) {
      v = kSpecial[rng() % std::size(kSpecial)];
    } else {
      do {
        // Two 32-bit draws form a random bit pattern, which reaches subnormals, infinities and
        // every exponent. NaN is redrawn because operator< cannot order it.
        v = std::bit_cast<double>((uint64_t{rng()} << 32) | rng());
      } while (std::isnan(v));
    }
    return std::pair{DoubleValue(v), v};
  };
  // -0.0 and 0.0 compare equal, as their images do.
  for (const TFieldDesc& desc : {SizedField(kFieldTypeFloat), SizedField(kFieldTypeTimestamp),
                                 SizedField(kFieldTypeFloat, kFieldSubtypeCurrency)}) {
    CheckKeyOrder<double>("double", desc, doubles, CompareModels<double>);
  }

  CheckKeyOrder<int64_t>(
      "bcd", SizedField(kFieldTypeBcd),
      [](std::mt19937& rng) {
        std::uniform_int_distribution<int64_t> any(std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max());
        // One sample in four lies in -20000..20000, that is -2.0000..2.0000, so ties and sign
        // changes near zero are common.
        const int64_t v = rng() % 4 == 0 ? static_cast<int64_t>(rng() % 40001) - 20000 : any(rng);
        return std::pair{BcdValue(v), v};
      },
      CompareModels<int64_t>);

  // Strings of random length over all non-zero bytes.
  const TFieldDesc varchar = SizedField(kFieldTypeString, 0, 12);
  CheckKeyOrder<std::string>(
      "string", varchar,
      [&varchar](std::mt19937& rng) {
        // Lengths run from 0 to 12, so some texts fill the 12-character field completely.
        std::string text(rng() % 13, ' ');
        // Half the characters come from 1..4, which makes shared prefixes and equal strings
        // likely. No character is 0, so no terminator falls inside the text. The std::string model
        // compares chars as unsigned bytes, as the key does.
        for (char& c : text) c = static_cast<char>(1 + rng() % (rng() % 2 == 0 ? 4 : 255));
        return std::pair{TextValue(varchar, text), text};
      },
      CompareModels<std::string>);
  CheckKeyOrder<std::string>(
      "string, case-insensitive", varchar,
      [&varchar](std::mt19937& rng) {
        static const char kLetters[] = "aAbBzZ09_";
        std::string text(rng() % 5, ' ');
        for (char& c : text) c = kLetters[rng() % (sizeof kLetters - 1)];
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Upper-casing in the model requires keys to fold to upper case. '_' (0x5F) sorts after
        // 'Z' (0x5A) but before 'a' (0x61), so folding to lower case would give a different order.
        return std::pair{TextValue(varchar, text), upper};
      },
      CompareModels<std::string>, true);

  // Wide strings over all non-zero code units, most with a zero byte.
  const TFieldDesc widechar = SizedField(kFieldTypeString, kFieldSubtypeWideChar, 6);
  CheckKeyOrder<std::u16string>(
      "wide string", widechar,
      [&widechar](std::mt19937& rng) {
        // Between 0 and 6 code units go into the 6-unit field, so some texts fill it completely.
        std::u16string text(rng() % 7, u' ');
        for (char16_t& c : text) {
          switch (rng() % 3) {
            // Case 0 gives units with a zero high byte and case 1 gives units with a zero low
            // byte. Either would cut the image short if the encoder stopped at the first zero
            // byte.
            case 0: c = static_cast<char16_t>(1 + rng() % 3); break;         // 00 0x
            case 1: c = static_cast<char16_t>((1 + rng() % 3) << 8); break;  // 0x 00
            default: c = static_cast<char16_t>(1 + rng() % 0xFFFF); break;
          }
        }
        // u16string compares by code unit value, which the big-endian key image has to follow.
        return std::pair{WideValue(widechar, text), text};
      },
      CompareModels<std::u16string>);

  const TFieldDesc bytes = SizedField(kFieldTypeBytes, 0, 5);
  CheckKeyOrder<Bytes>(
      "bytes", bytes,
      [](std::mt19937& rng) {
        Bytes value(5);
        // Half the bytes come from 0..2, so ties and shared prefixes occur. The Bytes model
        // compares lexicographically as unsigned values.
        for (uint8_t& b : value) b = static_cast<uint8_t>(rng() % (rng() % 2 == 0 ? 3 : 256));
        return std::pair{value, value};
      },
      CompareModels<Bytes>);
}

}  // namespace
}  // namespace vorlek
