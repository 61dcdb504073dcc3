// The engine's sort locales and the process-wide date, time and number
// formats.
//
// The locale list comes from the table of supported locales; the formats of a
// locale come from ICU's locale data, converted to the locale's ANSI code page
// (items that the code page cannot hold keep their English defaults).
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/unum.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>

#include "engine/core/data_engine.h"
#include "engine/lib/locale_services.h"

namespace vorlek {
namespace {

// The entry every list starts with: plain byte order.
constexpr std::string_view kAnsiStandardName = "ANSI Standard";
constexpr std::string_view kAnsiStandardAbbreviation = "ANSI";
// German (Germany) and its phone-book sort (sort id 1 in the high word).
constexpr uint32_t kGermanGermanyLocaleId = 0x0407;
constexpr uint32_t kGermanPhoneBookLocaleId = MakeLongValue(kGermanGermanyLocaleId, 1);
constexpr std::string_view kGermanPhoneBookName = "German (German Phone Book)";
constexpr std::string_view kGermanPhoneBookAbbreviation = "DEP";
// Locale names sort as English text does.
constexpr TLocaleId kNameSortLocaleId = 0x0409;

// Positions below this hold their own byte value in every sort table.
constexpr int kFirstSortedChar = 31;

constexpr std::array<std::string_view, 12> kEnglishShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kEnglishLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kEnglishShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kEnglishLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                              "Thursday", "Friday", "Saturday"};

void SetEnglishNames(TFormatSettings& settings) {
  std::copy(kEnglishShortMonths.begin(), kEnglishShortMonths.end(), settings.short_month_names.begin());
  std::copy(kEnglishLongMonths.begin(), kEnglishLongMonths.end(), settings.long_month_names.begin());
  std::copy(kEnglishShortDays.begin(), kEnglishShortDays.end(), settings.short_day_names.begin());
  std::copy(kEnglishLongDays.begin(), kEnglishLongDays.end(), settings.long_day_names.begin());
}

// The formats a locale falls back to for every item its data cannot give.
TFormatSettings DefaultFormatSettings() {
  TFormatSettings settings;
  settings.currency_string = "$";
  settings.currency_format = 0;
  settings.negative_currency_format = 0;
  settings.thousand_separator = ',';
  settings.decimal_separator = '.';
  settings.currency_decimals = 2;
  settings.date_separator = '/';
  settings.short_date_format = "M/d/yyyy";
  settings.long_date_format = "dddd, MMMM dd, yyyy";
  settings.time_separator = ':';
  settings.time_am_string = "AM";
  settings.time_pm_string = "PM";
  settings.short_time_format = "h:mm AMPM";
  settings.long_time_format = "h:mm:ss AMPM";
  SetEnglishNames(settings);
  return settings;
}

// The engine's own standard formats (locale 0): ISO dates, 24-hour times.
TFormatSettings StandardFormatSettings() {
  TFormatSettings settings;
  settings.currency_string.clear();
  settings.currency_format = 0;
  settings.negative_currency_format = 0;
  settings.thousand_separator = ',';
  settings.decimal_separator = '.';
  settings.currency_decimals = 2;
  settings.date_separator = '-';
  settings.short_date_format = "yyyy-mm-dd";
  settings.long_date_format = "dddd, mmmm dd, yyyy";
  settings.time_separator = ':';
  settings.time_am_string = "AM";
  settings.time_pm_string = "PM";
  settings.short_time_format = "hh:mm";
  settings.long_time_format = "hh:mm:ss";
  SetEnglishNames(settings);
  return settings;
}

// ----- ICU locale data -----

struct TConverterClose {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
struct TDateFormatClose {
  void operator()(UDateFormat* format) const { udat_close(format); }
};
struct TNumberFormatClose {
  void operator()(UNumberFormat* format) const { unum_close(format); }
};

// Directional marks carry no text of their own: they are dropped before a
// text is converted to a code page that may not hold them.
bool IsDirectionalMark(char16_t c) { return c == 0x200E || c == 0x200F || c == 0x061C; }

std::u16string CleanText(std::u16string_view text) {
  std::u16string clean;
  for (char16_t c : text) {
    if (IsDirectionalMark(c)) continue;
    clean += c == 0x202F ? char16_t{0x00A0} : c;  // narrow no-break space: the code pages know only the wide one
  }
  return clean;
}

// Converts to the locale's code page; false when the code page cannot hold
// the text.
class TCodePageWriter {
 public:
  explicit TCodePageWriter(uint16_t code_page) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name = "windows-" + std::to_string(code_page);
    converter_.reset(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) {
      converter_.reset();
      return;
    }
    // The code page's best-fit mappings (Farsi yeh to Arabic yeh, say) are
    // what the locale's own programs write; anything else without a mapping
    // fails the conversion instead of becoming a substitute byte.
    ucnv_setFallback(converter_.get(), true);
    ucnv_setFromUCallBack(converter_.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) converter_.reset();
  }

  bool Convert(std::u16string_view text, std::string& out) const {
    if (!converter_) return false;
    const std::u16string clean = CleanText(text);
    if (ConvertClean(clean, out)) return true;
    // A combining mark the code page lacks (the Persian ezafe hamza) is left
    // out rather than losing the whole text.
    std::u16string bare;
    for (char16_t c : clean) {
      if (u_charType(c) != U_NON_SPACING_MARK) bare += c;
    }
    return bare.size() != clean.size() && ConvertClean(bare, out);
  }

  // A one-byte item (a separator); unchanged when it is not exactly one byte.
  void ConvertChar(std::u16string_view text, char& out) const {
    std::string bytes;
    if (Convert(text, bytes) && bytes.size() == 1) out = bytes[0];
  }

  void ConvertText(std::u16string_view text, std::string& out) const {
    std::string bytes;
    if (!text.empty() && Convert(text, bytes)) out = std::move(bytes);
  }

 private:
  bool ConvertClean(const std::u16string& clean, std::string& out) const {
    UErrorCode status = U_ZERO_ERROR;
    std::string bytes(clean.size() * 4 + 4, '\0');
    const int32_t length = ucnv_fromUChars(converter_.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                                           reinterpret_cast<const UChar*>(clean.data()),
                                           static_cast<int32_t>(clean.size()), &status);
    if (U_FAILURE(status)) return false;
    bytes.resize(static_cast<size_t>(length));
    out = std::move(bytes);
    return true;
  }

  std::unique_ptr<UConverter, TConverterClose> converter_;
};

std::u16string DatePattern(UDateFormatStyle time_style, UDateFormatStyle date_style, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, TDateFormatClose> format(
      udat_open(time_style, date_style, locale.c_str(), nullptr, 0, nullptr, 0, &status));
  if (U_FAILURE(status)) return {};
  UChar buffer[256];
  const int32_t length = udat_toPattern(format.get(), false, buffer, 256, &status);
  if (U_FAILURE(status) || length > 256) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

std::u16string DateSymbol(UDateFormat* format, UDateFormatSymbolType type, int32_t index) {
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[128];
  const int32_t length = udat_getSymbols(format, type, index, buffer, 128, &status);
  if (U_FAILURE(status) || length > 128) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

std::u16string NumberSymbol(UNumberFormat* format, UNumberFormatSymbol symbol) {
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[64];
  const int32_t length = unum_getSymbol(format, symbol, buffer, 64, &status);
  if (U_FAILURE(status) || length > 64) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// An ICU date pattern ("EEEE, MMMM d, y") in the framework's date format
// letters ("dddd, MMMM d, yyyy"). Fields without a counterpart (eras, time
// fields) are dropped; quoted literals stay quoted.
std::u16string ToFrameworkDateFormat(std::u16string_view pattern) {
  std::u16string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (c == u'\'') {
      size_t end = i + 1;
      std::u16string literal;
      while (end < pattern.size()) {
        if (pattern[end] == u'\'') {
          if (end + 1 < pattern.size() && pattern[end + 1] == u'\'') {
            literal += u'\'';
            end += 2;
            continue;
          }
          break;
        }
        literal += pattern[end++];
      }
      if (literal.empty() && end == i + 1 && end < pattern.size()) literal.push_back(u'\'');  // '' is one quote
      if (!literal.empty()) {
        out += u'"';
        out += literal;
        out += u'"';
      }
      i = end + 1;
      continue;
    }
    if (!IsAsciiLetter(c)) {
      out += c;
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case u'y': case u'Y': case u'u':
        out += run == 2 ? u"yy" : u"yyyy";
        break;
      case u'M': case u'L':
        out.append(std::min<size_t>(run, 4), u'M');
        break;
      case u'd':
        out += run >= 2 ? u"dd" : u"d";
        break;
      case u'E': case u'c': case u'e':
        out += run >= 4 ? u"dddd" : u"ddd";
        break;
      default:
        break;
    }
    i += run;
  }
  // Dropped fields may leave blanks at either end.
  const size_t first = out.find_first_not_of(u' ');
  if (first == std::u16string::npos) return {};
  const size_t last = out.find_last_not_of(u' ');
  return out.substr(first, last - first + 1);
}

// The first character of the pattern that is neither a field letter, a
// quote, a blank nor a directional mark: the separator between its fields.
std::u16string FirstSeparator(std::u16string_view pattern, size_t from = 0) {
  for (size_t i = from; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (IsAsciiLetter(c) || c == u'\'' || c == u' ' || c == 0x00A0 || c == 0x202F || IsDirectionalMark(c)) continue;
    return std::u16string(1, c);
  }
  return {};
}

// The framework's currency format numbers from the positions of sign,
// symbol, blank and number in a currency pattern.
int CurrencyFormatCode(std::u16string_view pattern, bool negative) {
  std::string shape;
  for (char16_t c : pattern) {
    if (c == u'#' || c == u'0' || c == u',' || c == u'.') {
      if (shape.empty() || shape.back() != 'n') shape += 'n';
    } else if (c == 0x00A4) {
      shape += '$';
    } else if (c == u'-' || c == u'(' || c == u')') {
      shape += static_cast<char>(c);
    } else if (c == u' ' || c == 0x00A0 || c == 0x202F) {
      shape += ' ';
    }
  }
  static constexpr std::string_view kPositive[] = {"$n", "n$", "$ n", "n $"};
  static constexpr std::string_view kNegative[] = {"($n)", "-$n",  "$-n",  "$n-",  "(n$)", "-n$",
                                                   "n-$",  "n$-",  "-n $", "-$ n", "n $-", "$ n-",
                                                   "$ -n", "n- $", "($ n)", "(n $)"};
  if (negative) {
    for (int i = 0; i < 16; ++i) {
      if (shape == kNegative[i]) return i;
    }
  } else {
    for (int i = 0; i < 4; ++i) {
      if (shape == kPositive[i]) return i;
    }
  }
  return -1;
}

void ReadCurrencyFormats(UNumberFormat* currency, TFormatSettings& settings) {
  UErrorCode status = U_ZERO_ERROR;
  UChar buffer[128];
  const int32_t length = unum_toPattern(currency, false, buffer, 128, &status);
  if (U_FAILURE(status) || length > 128) return;
  const std::u16string pattern = CleanText(
      std::u16string_view(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length)));
  const size_t split = pattern.find(u';');
  const std::u16string positive = pattern.substr(0, split);
  const std::u16string negative = split == std::u16string::npos ? u"-" + positive : pattern.substr(split + 1);
  if (const int code = CurrencyFormatCode(positive, false); code >= 0) {
    settings.currency_format = static_cast<uint8_t>(code);
  }
  if (const int code = CurrencyFormatCode(negative, true); code >= 0) {
    settings.negative_currency_format = static_cast<uint8_t>(code);
  }
}

// Every item of the locale that ICU's data and the code page can give.
void ReadLocaleFormats(const TLocaleInfo& info, TFormatSettings& settings) {
  // The engine's dates are Gregorian and its digits Latin, whatever the
  // locale's own calendar and numbering.
  std::string locale(info.icu_locale);
  locale += locale.find('@') == std::string::npos ? "@" : ";";
  locale += "calendar=gregorian;numbers=latn";
  const TCodePageWriter writer(info.code_page);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, TNumberFormatClose> number(
      unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status));
  if (U_SUCCESS(status)) {
    writer.ConvertChar(NumberSymbol(number.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL), settings.decimal_separator);
    writer.ConvertChar(NumberSymbol(number.get(), UNUM_GROUPING_SEPARATOR_SYMBOL), settings.thousand_separator);
  }
  status = U_ZERO_ERROR;
  std::unique_ptr<UNumberFormat, TNumberFormatClose> currency(
      unum_open(UNUM_CURRENCY, nullptr, 0, locale.c_str(), nullptr, &status));
  if (U_SUCCESS(status)) {
    writer.ConvertText(NumberSymbol(currency.get(), UNUM_CURRENCY_SYMBOL), settings.currency_string);
    const int32_t digits = unum_getAttribute(currency.get(), UNUM_FRACTION_DIGITS);
    if (digits >= 0 && digits <= 9) settings.currency_decimals = static_cast<uint8_t>(digits);
    ReadCurrencyFormats(currency.get(), settings);
  }

  const std::u16string short_date = DatePattern(UDAT_NONE, UDAT_SHORT, locale);
  const std::u16string long_date = DatePattern(UDAT_NONE, UDAT_FULL, locale);
  writer.ConvertChar(FirstSeparator(short_date), settings.date_separator);
  writer.ConvertText(ToFrameworkDateFormat(short_date), settings.short_date_format);
  writer.ConvertText(ToFrameworkDateFormat(long_date), settings.long_date_format);

  const std::u16string time = DatePattern(UDAT_SHORT, UDAT_NONE, locale);
  const size_t hour = time.find_first_of(u"hHkK");
  if (hour != std::u16string::npos) {
    size_t run = 1;
    while (hour + run < time.size() && time[hour + run] == time[hour]) ++run;
    const bool twelve_hour = time[hour] == u'h' || time[hour] == u'K';
    writer.ConvertChar(FirstSeparator(time, hour + run), settings.time_separator);
    const std::string hours = run >= 2 ? "hh" : "h";
    const std::string am_pm = twelve_hour ? " AMPM" : "";
    settings.short_time_format = hours + ":mm" + am_pm;
    settings.long_time_format = hours + ":mm:ss" + am_pm;
  }

  status = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, TDateFormatClose> symbols(
      udat_open(UDAT_SHORT, UDAT_SHORT, locale.c_str(), nullptr, 0, nullptr, 0, &status));
  if (U_FAILURE(status)) return;
  writer.ConvertText(DateSymbol(symbols.get(), UDAT_AM_PMS, 0), settings.time_am_string);
  writer.ConvertText(DateSymbol(symbols.get(), UDAT_AM_PMS, 1), settings.time_pm_string);
  for (int32_t month = 0; month < 12; ++month) {
    writer.ConvertText(DateSymbol(symbols.get(), UDAT_SHORT_MONTHS, month), settings.short_month_names[month]);
    writer.ConvertText(DateSymbol(symbols.get(), UDAT_MONTHS, month), settings.long_month_names[month]);
  }
  // ICU numbers the weekdays from 1 (Sunday).
  for (int32_t day = 0; day < 7; ++day) {
    writer.ConvertText(DateSymbol(symbols.get(), UDAT_SHORT_WEEKDAYS, day + 1), settings.short_day_names[day]);
    writer.ConvertText(DateSymbol(symbols.get(), UDAT_WEEKDAYS, day + 1), settings.long_day_names[day]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TDataLocale
// ---------------------------------------------------------------------------

TDataLocale::TDataLocale(TDataEngine& owner, uint32_t locale_id, std::string name, std::string abbreviation)
    : owner_(&owner), locale_id_(locale_id), name_(std::move(name)), abbreviation_(std::move(abbreviation)) {}

const TSortTable& TDataLocale::GetSortTable() {
  std::call_once(built_, [this] {
    std::iota(sort_table_.begin(), sort_table_.end(), uint8_t{0});
    if (locale_id_ == kAnsiStandardLocaleId) return;
    const TLocaleId locale_id = locale_id_;
    // A stable sort keeps characters the locale finds equal in byte order,
    // so the table is the same in every process.
    std::stable_sort(sort_table_.begin() + kFirstSortedChar, sort_table_.end(),
                     [locale_id](uint8_t a, uint8_t b) {
                       return CompareCharLocale(locale_id, static_cast<char>(a), static_cast<char>(b)) < 0;
                     });
  });
  return sort_table_;
}

// ---------------------------------------------------------------------------
// The locale list
// ---------------------------------------------------------------------------

void TDataEngine::BuildLocaleList() {
  std::vector<std::unique_ptr<TDataLocale>> list;
  bool has_german = false;
  bool has_phone_book = false;
  for (const TLocaleInfo& info : SupportedLocales()) {
    if (info.locale_id == kAnsiStandardLocaleId || info.abbreviation.empty()) continue;
    has_german = has_german || info.locale_id == kGermanGermanyLocaleId;
    has_phone_book = has_phone_book || info.locale_id == kGermanPhoneBookLocaleId;
    list.push_back(std::make_unique<TDataLocale>(*this, info.locale_id, std::string(info.name),
                                                 std::string(info.abbreviation)));
  }
  if (has_german && !has_phone_book) {
    list.push_back(std::make_unique<TDataLocale>(*this, kGermanPhoneBookLocaleId, std::string(kGermanPhoneBookName),
                                                 std::string(kGermanPhoneBookAbbreviation)));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return CompareStringsLocale(kNameSortLocaleId, a->Name(), b->Name(), false) < 0;
  });
  list.insert(list.begin(), std::make_unique<TDataLocale>(*this, kAnsiStandardLocaleId,
                                                          std::string(kAnsiStandardName),
                                                          std::string(kAnsiStandardAbbreviation)));
  locales_ = std::move(list);
}

TDataLocale* TDataEngine::FindLocale(uint32_t locale_id) {
  for (const auto& locale : locales_) {
    if (locale->LocaleID() == locale_id) return locale.get();
  }
  return nullptr;
}

bool TDataEngine::IsValidLocaleID(uint32_t locale_id) const {
  if (locale_id == kAnsiStandardLocaleId || IsValidLocaleId(locale_id)) return true;
  return std::any_of(locales_.begin(), locales_.end(),
                     [locale_id](const auto& locale) { return locale->LocaleID() == locale_id; });
}

bool TDataEngine::LocaleNameExists(std::string_view name) const {
  return std::any_of(locales_.begin(), locales_.end(),
                     [name](const auto& locale) { return CompareNames(locale->Name(), name) == 0; });
}

uint32_t TDataEngine::GetLocaleID(std::string_view name) const {
  for (const auto& locale : locales_) {
    if (CompareNames(locale->Name(), name) == 0) return locale->LocaleID();
  }
  return kAnsiStandardLocaleId;
}

void TDataEngine::GetSortTable(uint32_t locale_id, TSortTable& table) {
  TDataLocale* locale = FindLocale(locale_id);
  if (locale == nullptr) locale = FindLocale(kAnsiStandardLocaleId);
  locale->GetSortTable(table);
}

// ---------------------------------------------------------------------------
// Format settings
// ---------------------------------------------------------------------------

void TDataEngine::LockFormatSettings() { format_settings_lock_.lock(); }

void TDataEngine::UnlockFormatSettings() { format_settings_lock_.unlock(); }

void TDataEngine::SaveFormatSettings(TFormatSettings& settings) {
  std::lock_guard guard(format_settings_lock_);
  settings = *CurrentFormatSettings();
}

void TDataEngine::RestoreFormatSettings(const TFormatSettings& settings) {
  std::lock_guard guard(format_settings_lock_);
  SetFormatSettings(settings);
}

void TDataEngine::GetStandardFormatSettings(uint32_t locale_id, TFormatSettings& settings) {
  if (locale_id == kAnsiStandardLocaleId) {
    settings = StandardFormatSettings();
    return;
  }
  settings = DefaultFormatSettings();
  if (const TLocaleInfo* info = FindLocaleById(locale_id); info != nullptr && !info->icu_locale.empty()) {
    ReadLocaleFormats(*info, settings);
  }
}

}  // namespace vorlek
