#include "engine/lib/code_page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlek {
namespace {

struct TEncodeCase {
  const char* utf8;
  uint16_t code_page;
  bool ok;
  std::string bytes;
  char32_t unmapped;
};

TEST(CodePageText, EncodesOrNamesTheFirstCharacterWithoutAByte) {
  const std::vector<TEncodeCase> cases = {
      {"abc", 1256, true, "abc", 0},
      {"", 1256, true, "", 0},
      // kaf, keheh, Arabic yeh and alef in code page 1256
      {"\u0643\u06A9\u064A\u0627", 1256, true, "\xDF\x98\xED\xC7", 0},
      // Farsi yeh has no byte of its own: no best-fit Arabic yeh, no "?"
      {"a\u06CCb", 1256, false, "", U'\u06CC'},
      {"x\u4E2D", 1256, false, "", U'\u4E2D'},
      {"\u00E9", 1252, true, "\xE9", 0},
      // an unknown code page and malformed UTF-8 fail with U+FFFD
      {"abc", 4242, false, "", U'\uFFFD'},
      {"a\xC3", 1256, false, "", U'\uFFFD'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const TCodePageEncoding encoded = Utf8ToCodePage(c.utf8, c.code_page);
    EXPECT_EQ(encoded.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(encoded.bytes, c.bytes);
    }
    EXPECT_EQ(encoded.unmapped, c.unmapped);
  }
}

TEST(CodePageText, DecodesBackToTheSameText) {
  const std::string text = "\u0633\u0644\u0627\u0645 \u06A9\u062A\u0627\u0628 <b>\"1\"</b>";
  const TCodePageEncoding encoded = Utf8ToCodePage(text, 1256);
  ASSERT_TRUE(encoded.ok);
  EXPECT_EQ(CodePageToUtf8(encoded.bytes, 1256), text);
  EXPECT_EQ(CodePageToUtf8("", 1256), "");
  EXPECT_EQ(CharacterToUtf8(U'\u06A9'), "\u06A9");
}

}  // namespace
}  // namespace vorlek
