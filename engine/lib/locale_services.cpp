#include "engine/lib/locale_services.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlek {
namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

int Sign(int value) { return (value > 0) - (value < 0); }

uint8_t AsciiUpper(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 32) : byte; }
uint8_t AsciiLower(uint8_t byte) { return (byte >= 'A' && byte <= 'Z') ? static_cast<uint8_t>(byte + 32) : byte; }

// ---------------------------------------------------------------------------
// Code pages
//
// A code page is decoded through tables filled once from its ICU converter:
// the UTF-16 character of every single byte and, for a double-byte code page,
// of every lead/trail pair. The tables are never written after they are built,
// so any number of threads decode through them without a lock and without the
// per-call state an ICU converter carries.

struct TCodePageName {
  uint16_t code_page;
  const char* converter;  // ICU's canonical name; the "windows-NNNN" aliases are ambiguous in ICU
};

constexpr TCodePageName kCodePageNames[] = {
    {874, "windows-874-2000"},      {932, "ibm-943_P15A-2003"},     {936, "windows-936-2000"},
    {949, "windows-949-2000"},      {950, "windows-950-2000"},      {1250, "ibm-5346_P100-1998"},
    {1251, "ibm-5347_P100-1998"},   {1252, "ibm-5348_P100-1997"},   {1253, "ibm-5349_P100-1998"},
    {1254, "ibm-5350_P100-1998"},   {1255, "ibm-9447_P100-2002"},   {1256, "ibm-9448_X100-2005"},
    {1257, "ibm-9449_P100-2002"},   {1258, "ibm-5354_P100-1998"},
};
constexpr size_t kCodePageCount = std::size(kCodePageNames);

struct TCodePage {
  bool double_byte = false;
  std::array<bool, 256> lead{};           // starts a two-byte character
  std::array<char16_t, 256> single{};     // the character of a byte standing alone
  std::vector<char16_t> pairs;            // lead * 256 + trail -> character; 0 when the pair is not one

  char16_t Pair(uint8_t lead_byte, uint8_t trail_byte) const { return pairs[lead_byte * 256u + trail_byte]; }
};

struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Decodes bytes with the converter: the character when they form exactly one, else 0.
char16_t DecodeOne(UConverter* converter, const char* bytes, int32_t count) {
  UChar out[4];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t produced = ucnv_toUChars(converter, out, 4, bytes, count, &status);
  return (U_SUCCESS(status) && produced == 1) ? out[0] : 0;
}

std::unique_ptr<TCodePage> BuildCodePage(const char* converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, TConverterCloser> converter(ucnv_open(converter_name, &status));
  if (U_FAILURE(status) || !converter) return nullptr;
  auto code_page = std::make_unique<TCodePage>();
  code_page->single.fill(kReplacementCharacter);

  code_page->double_byte = ucnv_getMaxCharSize(converter.get()) > 1;
  if (code_page->double_byte) {
    UBool starters[256] = {};
    ucnv_getStarters(converter.get(), starters, &status);
    for (int byte = 0; byte < 256; ++byte) code_page->lead[byte] = U_SUCCESS(status) && starters[byte];
  }
  code_page->single[0] = 0;
  for (int byte = 1; byte < 256; ++byte) {
    if (code_page->lead[byte]) continue;
    const char one = static_cast<char>(byte);
    const char16_t character = DecodeOne(converter.get(), &one, 1);
    if (character != 0) code_page->single[byte] = character;
  }
  if (code_page->double_byte) {
    code_page->pairs.assign(65536, 0);
    for (int lead_byte = 1; lead_byte < 256; ++lead_byte) {
      if (!code_page->lead[lead_byte]) continue;
      for (int trail_byte = 1; trail_byte < 256; ++trail_byte) {
        const char pair[2] = {static_cast<char>(lead_byte), static_cast<char>(trail_byte)};
        code_page->pairs[lead_byte * 256u + trail_byte] = DecodeOne(converter.get(), pair, 2);
      }
    }
  }
  return code_page;
}

// UTF-16 text of a compare, on the stack unless it is long.
class TUtf16Text {
 public:
  TUtf16Text() = default;
  TUtf16Text(const TUtf16Text&) = delete;
  TUtf16Text& operator=(const TUtf16Text&) = delete;

  void Append(char16_t character) {
    if (size_ == capacity_) Grow();
    data_[size_++] = character;
  }
  const UChar* Data() const { return data_; }
  int32_t Size() const { return static_cast<int32_t>(std::min<size_t>(size_, INT32_MAX)); }

 private:
  void Grow() {
    const size_t capacity = capacity_ * 2;
    auto heap = std::make_unique<char16_t[]>(capacity);
    std::copy(data_, data_ + size_, heap.get());
    heap_ = std::move(heap);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  static constexpr size_t kInlineCapacity = 256;
  std::array<char16_t, kInlineCapacity> inline_{};
  std::unique_ptr<char16_t[]> heap_;
  char16_t* data_ = inline_.data();
  size_t size_ = 0;
  size_t capacity_ = kInlineCapacity;
};

// A text as the compares see it: bytes up to a zero byte or the end.
struct TByteText {
  const uint8_t* bytes;
  size_t size;  // SIZE_MAX for a zero-terminated text of unknown size

  uint8_t At(size_t index) const { return index < size ? bytes[index] : 0; }
};

TByteText FromPointer(const char* text) {
  static const uint8_t kEmpty = 0;
  if (text == nullptr) return {&kEmpty, 0};
  return {reinterpret_cast<const uint8_t*>(text), SIZE_MAX};
}

TByteText FromView(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Decodes the first max_characters characters of text (all when 0). A lead
// byte without a valid trail decodes as a replacement character and its
// follower as a character of its own, so no byte is ever skipped unseen.
void Decode(const TCodePage& code_page, TByteText text, uint32_t max_characters, TUtf16Text& out) {
  uint32_t characters = 0;
  size_t index = 0;
  for (uint8_t byte = text.At(0); byte != 0 && (max_characters == 0 || characters < max_characters);
       byte = text.At(index)) {
    ++characters;
    if (code_page.lead[byte]) {
      const uint8_t trail = text.At(index + 1);
      const char16_t character = trail != 0 ? code_page.Pair(byte, trail) : 0;
      if (character != 0) {
        out.Append(character);
        index += 2;
        continue;
      }
    }
    out.Append(code_page.single[byte]);
    ++index;
  }
}

// ---------------------------------------------------------------------------
// Locales
//
// Each supported locale gets, on first use, two collators (case-sensitive and
// case-insensitive) and its two case tables. Collator attributes are set
// before the collator is published; after that it is only read, which ICU
// allows from any number of threads at once.

struct TCollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using TCollator = std::unique_ptr<UCollator, TCollatorCloser>;

struct TLocaleState {
  const TCodePage* code_page = nullptr;
  TCollator case_sensitive;    // diacritics ignored, case significant
  TCollator case_insensitive;  // diacritics and case ignored
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
  // SingleByteCharClasses, made on first use.
  mutable std::once_flag char_classes_once;
  mutable std::array<uint8_t, 256> char_classes{};
};

// Primary strength ignores diacritics (and case); the case level brings case
// back alone. Punctuation and spaces stay significant: non-ignorable.
TCollator OpenCollator(const char* icu_locale, bool case_insensitive) {
  UErrorCode status = U_ZERO_ERROR;
  TCollator collator(ucol_open(icu_locale, &status));
  if (U_FAILURE(status) || !collator) return nullptr;
  ucol_setStrength(collator.get(), UCOL_PRIMARY);
  ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, case_insensitive ? UCOL_OFF : UCOL_ON, &status);
  ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

// Turkish and Azeri pair dotted and dotless i differently from every other
// language; ICU's simple case mappings are otherwise those of the locale.
bool HasTurkicCasing(const char* icu_locale) {
  char language[ULOC_LANG_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(icu_locale, language, sizeof language, &status);
  return U_SUCCESS(status) && (std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0);
}

UChar32 MapCase(UChar32 character, bool upper, bool turkic) {
  if (turkic && upper && character == 'i') return 0x0130;   // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (turkic && !upper && character == 'I') return 0x0131;  // LATIN SMALL LETTER DOTLESS I
  return upper ? u_toupper(character) : u_tolower(character);
}

// Fills the case tables: a byte maps to the byte of its case partner when
// that partner is a single byte of the code page, else to itself. Lead bytes
// stay themselves (their pairs are never mapped), and so does 0.
void BuildCaseTables(const TCodePage& code_page, const char* icu_locale, TLocaleState& state) {
  const bool turkic = HasTurkicCasing(icu_locale);
  auto byte_of = [&code_page](UChar32 character) -> int {
    for (int byte = 1; byte < 256; ++byte) {
      if (!code_page.lead[byte] && code_page.single[byte] == character) return byte;
    }
    return -1;
  };
  for (int byte = 0; byte < 256; ++byte) {
    state.upper[byte] = state.lower[byte] = static_cast<uint8_t>(byte);
    const char16_t character = code_page.single[byte];
    if (byte == 0 || code_page.lead[byte] || character == kReplacementCharacter) continue;
    const UChar32 upper = MapCase(character, true, turkic);
    const UChar32 lower = MapCase(character, false, turkic);
    if (upper != character) {
      if (const int mapped = byte_of(upper); mapped > 0) state.upper[byte] = static_cast<uint8_t>(mapped);
    }
    if (lower != character) {
      if (const int mapped = byte_of(lower); mapped > 0) state.lower[byte] = static_cast<uint8_t>(mapped);
    }
  }
}

class TLocaleRegistry {
 public:
  static TLocaleRegistry& Instance() {
    // Never destroyed: threads that outlive static destruction may still compare.
    static TLocaleRegistry* registry = new TLocaleRegistry();
    return *registry;
  }

  const TLocaleInfo* Find(TLocaleId locale_id) const {
    auto found = std::lower_bound(by_id_.begin(), by_id_.end(), locale_id,
                                  [](const TLocaleInfo* info, TLocaleId id) { return info->locale_id < id; });
    return (found != by_id_.end() && (*found)->locale_id == locale_id) ? *found : nullptr;
  }

  // The collators and case tables of a locale; nullptr for 0 and unknown ids.
  const TLocaleState* State(TLocaleId locale_id) {
    const TLocaleInfo* info = Find(locale_id);
    if (info == nullptr || info->code_page == 0) return nullptr;
    TLocaleSlot& slot = locale_slots_[static_cast<size_t>(info - SupportedLocales().data())];
    std::call_once(slot.once, [&] { slot.state = BuildState(*info); });
    return slot.state.get();
  }

 private:
  struct TLocaleSlot {
    std::once_flag once;
    std::unique_ptr<TLocaleState> state;
  };
  struct TCodePageSlot {
    std::once_flag once;
    std::unique_ptr<TCodePage> code_page;
  };

  TLocaleRegistry() : locale_slots_(std::make_unique<TLocaleSlot[]>(SupportedLocales().size())) {
    for (const TLocaleInfo& info : SupportedLocales()) by_id_.push_back(&info);
    std::sort(by_id_.begin(), by_id_.end(),
              [](const TLocaleInfo* a, const TLocaleInfo* b) { return a->locale_id < b->locale_id; });
  }

  const TCodePage* CodePage(uint16_t number) {
    for (size_t index = 0; index < kCodePageCount; ++index) {
      if (kCodePageNames[index].code_page != number) continue;
      TCodePageSlot& slot = code_page_slots_[index];
      std::call_once(slot.once, [&] { slot.code_page = BuildCodePage(kCodePageNames[index].converter); });
      return slot.code_page.get();
    }
    return nullptr;
  }

  std::unique_ptr<TLocaleState> BuildState(const TLocaleInfo& info) {
    const TCodePage* code_page = CodePage(info.code_page);
    if (code_page == nullptr) return nullptr;
    auto state = std::make_unique<TLocaleState>();
    const std::string icu_locale(info.icu_locale);
    state->code_page = code_page;
    state->case_sensitive = OpenCollator(icu_locale.c_str(), false);
    state->case_insensitive = OpenCollator(icu_locale.c_str(), true);
    BuildCaseTables(*code_page, icu_locale.c_str(), *state);
    return state;
  }

  std::vector<const TLocaleInfo*> by_id_;
  std::unique_ptr<TLocaleSlot[]> locale_slots_;
  std::array<TCodePageSlot, kCodePageCount> code_page_slots_;
};

const TLocaleState* LocaleState(TLocaleId locale_id) {
  if (locale_id == kAnsiStandardLocaleId) return nullptr;
  return TLocaleRegistry::Instance().State(locale_id);
}

// Byte order: length bytes, or (length 0) a's bytes and its terminator. Both
// texts end at their terminator, after which nothing is compared.
int CompareTextBytes(TByteText a, TByteText b, bool case_insensitive, uint32_t length) {
  for (size_t index = 0; length == 0 || index < length; ++index) {
    uint8_t byte_a = a.At(index);
    uint8_t byte_b = b.At(index);
    if (case_insensitive) {
      byte_a = AsciiUpper(byte_a);
      byte_b = AsciiUpper(byte_b);
    }
    if (byte_a != byte_b) return byte_a > byte_b ? 1 : -1;
    if (byte_a == 0) return 0;
  }
  return 0;
}

int CompareTexts(TLocaleId locale_id, TByteText a, TByteText b, bool case_insensitive, uint32_t length) {
  const TLocaleState* state = LocaleState(locale_id);
  if (state == nullptr) return CompareTextBytes(a, b, case_insensitive, length);

  TUtf16Text text_a;
  TUtf16Text text_b;
  Decode(*state->code_page, a, length, text_a);
  Decode(*state->code_page, b, length, text_b);
  // Equal texts are common in index searches, and the collator may walk a
  // long identical run again (it must for Arabic-script letters, which can
  // combine with what follows them).
  if (text_a.Size() == text_b.Size() &&
      std::equal(text_a.Data(), text_a.Data() + text_a.Size(), text_b.Data())) {
    return 0;
  }
  const UCollator* collator = case_insensitive ? state->case_insensitive.get() : state->case_sensitive.get();
  if (collator == nullptr) {
    return Sign(u_strCompare(text_a.Data(), text_a.Size(), text_b.Data(), text_b.Size(), false));
  }
  switch (ucol_strcoll(collator, text_a.Data(), text_a.Size(), text_b.Data(), text_b.Size())) {
    case UCOL_LESS:
      return -1;
    case UCOL_GREATER:
      return 1;
    default:
      return 0;
  }
}

// Maps size bytes (up to a zero byte when size is SIZE_MAX) through the
// locale's table, stepping over both bytes of every two-byte character.
void MapCaseInPlace(TLocaleId locale_id, char* text, size_t size, bool upper) {
  if (text == nullptr) return;
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  const bool terminated = size == SIZE_MAX;
  const TLocaleState* state = LocaleState(locale_id);
  if (state == nullptr) {
    for (size_t index = 0; index < size && !(terminated && bytes[index] == 0); ++index) {
      bytes[index] = upper ? AsciiUpper(bytes[index]) : AsciiLower(bytes[index]);
    }
    return;
  }
  const std::array<uint8_t, 256>& table = upper ? state->upper : state->lower;
  const TCodePage& code_page = *state->code_page;
  for (size_t index = 0; index < size && !(terminated && bytes[index] == 0); ++index) {
    const uint8_t byte = bytes[index];
    if (code_page.lead[byte] && index + 1 < size && bytes[index + 1] != 0) {
      ++index;  // the trail byte belongs to the character, whatever its value
      continue;
    }
    bytes[index] = table[byte];
  }
}

}  // namespace

const std::array<uint8_t, 256>* SingleByteCharClasses(TLocaleId locale_id) {
  const TLocaleState* state = LocaleState(locale_id);
  if (state == nullptr || state->code_page->double_byte) return nullptr;
  std::call_once(state->char_classes_once, [&] {
    // Each byte joins the class of the first smaller byte it collates equal
    // to; collation equality is an equivalence, so comparing with the
    // classes' first members is enough.
    std::array<uint8_t, 256>& classes = state->char_classes;
    for (int byte = 0; byte < 256; ++byte) {
      classes[byte] = static_cast<uint8_t>(byte);
      const auto self = static_cast<uint8_t>(byte);
      for (int first = 1; first < byte && byte > 0; ++first) {
        if (classes[first] != first) continue;
        const auto other = static_cast<uint8_t>(first);
        if (CompareTexts(locale_id, {&other, 1}, {&self, 1}, false, 0) == 0) {
          classes[byte] = other;
          break;
        }
      }
    }
  });
  return &state->char_classes;
}

int CompareBytes(const void* a, const void* b, size_t count, bool descending) {
  if (a == nullptr) return 1;
  if (b == nullptr) return -1;
  if (count == 0) return 0;
  // memcmp orders by the first differing byte taken as unsigned char.
  const int order = Sign(std::memcmp(a, b, count));
  return descending ? -order : order;
}

int CompareNames(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t index = 0; index < common; ++index) {
    const uint8_t byte_a = AsciiUpper(static_cast<uint8_t>(a[index]));
    const uint8_t byte_b = AsciiUpper(static_cast<uint8_t>(b[index]));
    if (byte_a != byte_b) return byte_a > byte_b ? 1 : -1;
  }
  return a.size() == b.size() ? 0 : (a.size() > b.size() ? 1 : -1);
}

const TLocaleInfo* FindLocaleById(TLocaleId locale_id) { return TLocaleRegistry::Instance().Find(locale_id); }

const TLocaleInfo* FindLocaleByName(std::string_view name) {
  for (const TLocaleInfo& info : SupportedLocales()) {
    if (CompareNames(info.name, name) == 0) return &info;
  }
  return nullptr;
}

const TLocaleInfo* FindLocaleByAbbreviation(std::string_view abbreviation) {
  for (const TLocaleInfo& info : SupportedLocales()) {
    if (CompareNames(info.abbreviation, abbreviation) == 0) return &info;
  }
  return nullptr;
}

const char* CodePageConverterName(uint16_t code_page) {
  for (const TCodePageName& name : kCodePageNames) {
    if (name.code_page == code_page) return name.converter;
  }
  return nullptr;
}

bool IsValidLocaleId(TLocaleId locale_id) { return FindLocaleById(locale_id) != nullptr; }

bool IsLocaleLeadByte(TLocaleId locale_id, uint8_t byte) {
  const TLocaleState* state = LocaleState(locale_id);
  return state != nullptr && state->code_page->lead[byte];
}

int CompareStringsLocale(TLocaleId locale_id, const char* a, const char* b, bool case_insensitive,
                         uint32_t length) {
  return CompareTexts(locale_id, FromPointer(a), FromPointer(b), case_insensitive, length);
}

int CompareStringsLocale(TLocaleId locale_id, std::string_view a, std::string_view b, bool case_insensitive,
                         uint32_t length) {
  return CompareTexts(locale_id, FromView(a), FromView(b), case_insensitive, length);
}

void CollationKey(TLocaleId locale_id, std::string_view text, bool case_insensitive, std::string& key) {
  const TByteText bytes = FromView(text);
  const TLocaleState* state = LocaleState(locale_id);
  if (state == nullptr) {
    // Byte order up to the terminator, the ASCII letters folded as the
    // compare folds them.
    key.clear();
    for (size_t index = 0; index < bytes.size && bytes.bytes[index] != 0; ++index)
      key.push_back(static_cast<char>(case_insensitive ? AsciiUpper(bytes.bytes[index]) : bytes.bytes[index]));
    return;
  }
  TUtf16Text decoded;
  Decode(*state->code_page, bytes, 0, decoded);
  const UCollator* collator = case_insensitive ? state->case_insensitive.get() : state->case_sensitive.get();
  if (collator == nullptr) {
    // Code unit order, as the compare without a collator: big-endian units.
    key.resize(size_t(decoded.Size()) * 2);
    for (int32_t index = 0; index < decoded.Size(); ++index) {
      key[size_t(index) * 2] = static_cast<char>(decoded.Data()[index] >> 8);
      key[size_t(index) * 2 + 1] = static_cast<char>(decoded.Data()[index] & 0xFF);
    }
    return;
  }
  // The collator's sort key orders as its compare does; its closing zero
  // byte is left out (no other byte of it is zero).
  if (key.size() < 64) key.resize(64);
  int32_t size = ucol_getSortKey(collator, decoded.Data(), decoded.Size(), reinterpret_cast<uint8_t*>(key.data()),
                                 static_cast<int32_t>(std::min<size_t>(key.size(), INT32_MAX)));
  if (size > 0 && static_cast<size_t>(size) > key.size()) {
    key.resize(static_cast<size_t>(size));
    size = ucol_getSortKey(collator, decoded.Data(), decoded.Size(), reinterpret_cast<uint8_t*>(key.data()), size);
  }
  key.resize(size > 0 ? static_cast<size_t>(size) - 1 : 0);
}

int CompareCharLocale(TLocaleId locale_id, char a, char b) {
  return CompareTexts(locale_id, FromView({&a, 1}), FromView({&b, 1}), false, 1);
}

void UpperCaseLocale(TLocaleId locale_id, std::string& text) {
  MapCaseInPlace(locale_id, text.data(), text.size(), true);
}
void UpperCaseLocale(TLocaleId locale_id, char* text) { MapCaseInPlace(locale_id, text, SIZE_MAX, true); }
void UpperCaseLocale(TLocaleId locale_id, char* text, size_t size) {
  MapCaseInPlace(locale_id, text, size, true);
}
void LowerCaseLocale(TLocaleId locale_id, std::string& text) {
  MapCaseInPlace(locale_id, text.data(), text.size(), false);
}
void LowerCaseLocale(TLocaleId locale_id, char* text) { MapCaseInPlace(locale_id, text, SIZE_MAX, false); }

namespace {

void MapWideCase(std::span<char16_t> units, bool upper) {
  const auto count = static_cast<int32_t>(units.size());
  int32_t i = 0;
  while (i < count) {
    const int32_t start = i;
    UChar32 code_point = 0;
    U16_NEXT(units.data(), i, count, code_point);
    const UChar32 mapped = upper ? u_toupper(code_point) : u_tolower(code_point);
    if (mapped == code_point || U16_LENGTH(mapped) != i - start) continue;
    if (U16_LENGTH(mapped) == 1) {
      units[start] = static_cast<char16_t>(mapped);
    } else {
      units[start] = static_cast<char16_t>(U16_LEAD(mapped));
      units[start + 1] = static_cast<char16_t>(U16_TRAIL(mapped));
    }
  }
}

}  // namespace

void UpperCaseWide(std::span<char16_t> units) { MapWideCase(units, true); }
void LowerCaseWide(std::span<char16_t> units) { MapWideCase(units, false); }

}  // namespace vorlek
