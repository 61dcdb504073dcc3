/*
 * Evaluates the built-in functions of an expression tree. EvaluateFunction dispatches on the
 * node's code: date-part codes go to ExtractDatePart, and the rest go to a helper or are handled
 * in place. Each helper evaluates the child arguments it needs through Evaluated, then writes the
 * node's own value with the Store*, SetNullResult or AssignValue calls. String results pass
 * through StoreText, which turns empty or too-long text into NULL. Custom functions lay their
 * arguments out in a parameter record and hand it to the engine, and the engine's bytes become the
 * node's value.
 */
#include "engine/expr/builtin_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_conversions.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"

namespace vorlek {

namespace {

using Op = TExpOperator;

// The longest string a value holds, its terminator not counted.
constexpr int64_t kMaxStringLength = kMaxExpressionValueSize - 1;

// A missing child is returned as nullptr without evaluation. Each caller decides what an absent
// argument means.
TExpToken* Evaluated(TExpToken& node, size_t i, const TEvaluationContext& context) {
  TExpToken* argument = node.GetChild(i);
  if (argument != nullptr) EvaluateExpression(*argument, context);
  return argument;
}

// An absent argument reads as empty text, and IsNull counts it as NULL.
std::string_view TextOf(const TExpToken* token) { return token == nullptr ? std::string_view{} : TokenText(*token); }
bool IsNull(const TExpToken* token) { return token == nullptr || token->is_null; }

// Start, length, count: an absent or NULL argument reads as 0.
int32_t IntegerArgument(TExpToken& node, size_t i, const TEvaluationContext& context) {
  const TExpToken* argument = Evaluated(node, i, context);
  return argument == nullptr ? 0 : TokenIntegerValue(*argument);
}

// A string result: empty gives NULL. With resize the node's size becomes the
// text's; otherwise it keeps the size the verifier gave, grown when needed.
void StoreText(TExpToken& node, std::string_view text, bool resize) {
  // Too-long text gives NULL before the node's size is touched.
  if (static_cast<int64_t>(text.size()) > kMaxStringLength) return SetNullResult(node);
  const int32_t needed = static_cast<int32_t>(text.size()) + 1;
  // This comes before the empty check, so an empty result with resize still sets the size to 1
  // (the terminator alone).
  if (resize) node.SetValueSize(needed);
  if (text.empty()) return SetNullResult(node);
  node.SetValueSize(std::max(node.data_size, needed));
  uint8_t* value = ValueRoom(node, node.data_size);
  std::memcpy(value, text.data(), text.size());
  // The value is zero-padded to data_size. For example, "abc" in a node of size 10 is 'a','b','c'
  // followed by seven zeros.
  std::memset(value + text.size(), 0, static_cast<size_t>(node.data_size) - text.size());
  node.is_null = false;
}

// The zero result: an integer 0, not NULL.
void StoreZero(TExpToken& node) { StoreIntegerResult(node, 0); }

void CaseMapping(TExpToken& node, const TEvaluationContext& context, bool upper) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  std::string text(TokenText(*a0));
  if (upper) {
    UpperCaseLocale(context.locale_id, text);
  } else {
    LowerCaseLocale(context.locale_id, text);
  }
  // The copy keeps what it copies: an empty string stays an empty string.
  if (text.empty()) {
    SetNullResult(node);
    // Unlike StoreText, which makes empty text NULL, is_null is reset so the result is a non-NULL
    // value.
    node.is_null = false;
    return;
  }
  StoreText(node, text, false);
}

void Substring(TExpToken& node, const TEvaluationContext& context) {
  const std::string_view text = TextOf(Evaluated(node, 0, context));
  // A start below 1, or an absent or NULL one, counts as 1. available is the number of bytes from
  // start to the end.
  const int64_t start = std::max<int64_t>(IntegerArgument(node, 1, context), 1);
  const int64_t available = std::max<int64_t>(static_cast<int64_t>(text.size()) - start + 1, 0);
  int64_t length = available;
  if (node.GetChild(2) != nullptr) length = IntegerArgument(node, 2, context);
  // The result is sized by what the source gives, not by the length asked for.
  length = std::clamp<int64_t>(length, 0, available);
  if (length == 0) return StoreText(node, {}, true);
  StoreText(node, text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length)), true);
}

// Argument 0 is the pattern, argument 1 the replacement, and argument 2 the text searched. Matches
// are replaced left to right without overlap: pattern "aa" in "aaa" with "b" gives "ba". An empty
// pattern leaves the text as it is.
void Replace(TExpToken& node, const TEvaluationContext& context) {
  const std::string_view searched = TextOf(Evaluated(node, 2, context));
  const std::string_view replacement = TextOf(Evaluated(node, 1, context));
  const std::string_view pattern = TextOf(Evaluated(node, 0, context));
  std::string result;
  if (pattern.empty()) {
    result = searched;
  } else {
    size_t from = 0;
    for (size_t at = searched.find(pattern); at != std::string_view::npos; at = searched.find(pattern, from)) {
      result.append(searched.substr(from, at - from));
      result.append(replacement);
      from = at + pattern.size();
      // The limit is checked while the result grows, so a huge result is abandoned early as NULL.
      if (static_cast<int64_t>(result.size()) > kMaxStringLength) return SetNullResult(node);
    }
    result.append(searched.substr(from));
  }
  StoreText(node, result, true);
}

int32_t Occurrences(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  int32_t count = 0;
  // The search resumes after each match, so "aa" counts twice in "aaaa", not three times.
  for (size_t at = text.find(sub); at != std::string_view::npos; at = text.find(sub, at + sub.size())) ++count;
  return count;
}

void Trim(TExpToken& node, const TEvaluationContext& context) {
  // The trim character is a constant or a parameter (the verifier sees to
  // it); the one-argument forms carry a blank.
  const TExpToken* what = node.GetChild(0);
  // Child 0 is read without evaluation, and only its first byte is trimmed. An empty trim text
  // leaves the string unchanged.
  const std::string_view what_text = what == nullptr ? std::string_view(" ") : TokenText(*what);
  const TExpToken* a1 = Evaluated(node, 1, context);
  std::string_view text = TextOf(a1);
  if (!what_text.empty()) {
    const char c = what_text.front();
    // TrimLeading cuts only the front, TrimTrailing only the back, and TrimBoth both ends.
    if (node.code != Op::TrimTrailing) {
      while (!text.empty() && text.front() == c) text.remove_prefix(1);
    }
    if (node.code != Op::TrimLeading) {
      while (!text.empty() && text.back() == c) text.remove_suffix(1);
    }
  }
  StoreText(node, text, false);
}

void LeftRight(TExpToken& node, const TEvaluationContext& context) {
  const std::string_view text = TextOf(Evaluated(node, 0, context));
  // The count is clamped to the text's length. For example, "ABCDE" with 2 gives "AB" for Left and
  // "DE" for Right, 9 gives the whole text, and a negative count gives empty text, which is NULL.
  const int64_t n = std::clamp<int64_t>(IntegerArgument(node, 1, context), 0,
                                        static_cast<int64_t>(text.size()));
  const size_t count = static_cast<size_t>(n);
  StoreText(node, node.code == Op::Left ? text.substr(0, count) : text.substr(text.size() - count), true);
}

void Repeat(TExpToken& node, const TEvaluationContext& context) {
  const std::string_view text = TextOf(Evaluated(node, 0, context));
  // A negative count counts as 0. For example, "ab" repeated 3 times gives total 6 and a value of
  // size 7, "ababab" followed by the terminator.
  const int64_t n = std::max<int64_t>(IntegerArgument(node, 1, context), 0);
  const int64_t total = static_cast<int64_t>(text.size()) * n;  // both below 2^31: no overflow
  if (total > kMaxStringLength) return SetNullResult(node);
  if (total == 0) return StoreText(node, {}, true);
  // Written straight into the node: a long result is held once, not twice.
  node.SetValueSize(static_cast<int32_t>(total + 1));
  uint8_t* value = ValueRoom(node, node.data_size);
  for (int64_t i = 0; i < n; ++i) std::memcpy(value + i * static_cast<int64_t>(text.size()), text.data(), text.size());
  value[total] = 0;
  node.is_null = false;
}

void Concat(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  const TExpToken* a1 = Evaluated(node, 1, context);
  if (a0 == nullptr || a1 == nullptr) return SetNullResult(node);
  // Each data_size counts one terminator, as StoreText sets it. For example, sizes 4 ("abc") and 3
  // ("de") give 4-1+3-1+1 = 6. Out of range, the size is left for the add operator to settle.
  const int64_t size = int64_t{a0->data_size} - 1 + a1->data_size - 1 + 1;
  if (size >= 1 && size <= kMaxStringLength + 1) node.SetValueSize(static_cast<int32_t>(size));
  node.scale = 0;
  // The join is done by the binary Add operator, with the node as its result.
  EvaluateBinaryOperator(static_cast<uint8_t>(Op::Add), *a0, *a1, node, context.locale_id);
}

void MSecsSplitter(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  // The argument is read as a float and rounded to whole milliseconds before it is split.
  const int64_t m = RoundToInt64(TokenFloatValue(*a0));
  int32_t part = 0;
  switch (node.code) {
    case Op::YearsFromMSecs: part = YearsFromMSecs(m); break;
    case Op::DaysFromMSecs: part = DaysFromMSecs(m); break;
    case Op::HoursFromMSecs: part = HoursFromMSecs(m); break;
    case Op::MinsFromMSecs: part = MinutesFromMSecs(m); break;
    case Op::SecsFromMSecs: part = SecondsFromMSecs(m); break;
    // The default branch serves MSecsFromMSecs.
    default: part = MSecsFromMSecs(m); break;
  }
  StoreIntegerResult(node, part);
}

// IF, IFNULL, COALESCE, CASE: the chosen argument, evaluated and converted.
void AssignArgument(TExpToken& node, TExpToken* argument, const TEvaluationContext& context) {
  if (argument == nullptr) return SetNullResult(node);
  EvaluateExpression(*argument, context);
  AssignConvertedValue(node, *argument);
}

// Child 0 holds the conditions and child 1 the results. The first true condition i picks result i,
// and later conditions are not evaluated. With none true, the result after the last condition's is
// used; for two conditions that is result 2, and if it is absent the result is NULL.
void Case(TExpToken& node, const TEvaluationContext& context) {
  TExpToken* conditions = node.GetChild(0);
  TExpToken* results = node.GetChild(1);
  if (conditions == nullptr || results == nullptr) return SetNullResult(node);
  for (size_t i = 0; i < conditions->ChildCount(); ++i) {
    TExpToken* condition = Evaluated(*conditions, i, context);
    if (condition != nullptr && TokenTruth(*condition)) return AssignArgument(node, results->GetChild(i), context);
  }
  AssignArgument(node, results->GetChild(conditions->ChildCount()), context);
}

void Abs(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  switch (a0->data_type) {
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeLargeInt: {
      const int64_t v = TokenLargeIntValue(*a0);
      // The smallest value of a width has no positive counterpart: it wraps
      // to itself, as negation does.
      return StoreIntegerResult(node, v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v);
    }
    case kFieldTypeFloat:
      return StoreFloatResult(node, std::fabs(ReadDoubleValue(a0->Value())));
    case kFieldTypeBcd: {
      // Decimal values are converted to currency, saturating at its range, before the sign is
      // dropped.
      const int64_t c = BcdToCurrencySaturated(a0->Value());
      return StoreCurrencyResult(node, c < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(c)) : c);
    }
    default:
      // Types without a sign rule pass through unchanged.
      node.AssignValue(*a0);
      return;
  }
}

void RoundOrTruncate(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  const TExpToken* a1 = node.GetChild(1) != nullptr ? Evaluated(node, 1, context) : nullptr;
  if (IsNull(a0)) return SetNullResult(node);
  // An absent scale counts as 0.
  const uint8_t scale = a1 == nullptr ? 0 : static_cast<uint8_t>(TokenIntegerValue(*a1));
  const bool round = node.code == Op::Round;
  switch (a0->data_type) {
    case kFieldTypeFloat: {
      const double x = ReadDoubleValue(a0->Value());
      double r = x;
      try {
        r = round ? RoundFloatToScale(scale, x) : TruncateFloatToScale(scale, x);
      } catch (const EConvertError&) {
        r = x;  // an infinity or NaN has no digits to cut
      }
      return StoreFloatResult(node, r);
    }
    case kFieldTypeBcd: {
      const int64_t c = BcdToCurrencySaturated(a0->Value());
      int64_t r = c;
      try {
        r = round ? RoundCurrencyToScale(scale, c) : TruncateCurrencyToScale(scale, c);
      } catch (const EConvertError&) {
        r = c;  // rounding away from the end of the currency range
      }
      // The result keeps the argument's scale, whatever scale it was rounded to.
      node.scale = a0->scale;
      return StoreCurrencyResult(node, r);
    }
    default:
      node.AssignValue(*a0);
      return;
  }
}

void MathFunction(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  const double x = static_cast<double>(TokenFloatValue(*a0));
  double r = 0;
  switch (node.code) {
    // Domain errors follow <cmath>. For example, Sqrt(-1) gives NaN, Log(0) gives minus infinity,
    // and Cot(0) is 1/0.0, which is infinity.
    case Op::ACos: r = std::acos(x); break;
    case Op::ASin: r = std::asin(x); break;
    case Op::ATan: r = std::atan(x); break;
    case Op::Cos: r = std::cos(x); break;
    case Op::Cot: r = 1.0 / std::tan(x); break;
    case Op::Degrees: r = x * 180.0 / std::numbers::pi; break;
    case Op::Exp: r = std::exp(x); break;
    case Op::Log: r = std::log(x); break;
    case Op::Log10: r = std::log10(x); break;
    case Op::Radians: r = x * std::numbers::pi / 180.0; break;
    case Op::Sin: r = std::sin(x); break;
    case Op::Sqrt: r = std::sqrt(x); break;
    case Op::Tan: r = std::tan(x); break;
    default: break;
  }
  StoreFloatResult(node, r);
}

void TwoArgumentMath(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  const TExpToken* a1 = Evaluated(node, 1, context);
  if (IsNull(a0) || IsNull(a1)) return SetNullResult(node);
  const double x = static_cast<double>(TokenFloatValue(*a0));
  const double y = static_cast<double>(TokenFloatValue(*a1));
  // The first argument is atan2's first operand and pow's base. For example, POWER(2, 10) gives
  // 1024.
  StoreFloatResult(node, node.code == Op::ATan2 ? std::atan2(x, y) : std::pow(x, y));
}

void CeilingFloor(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  const long double x = TokenFloatValue(*a0);
  // 64 bits: the result is a LargeInt, and a 32-bit step would cut values
  // beyond two thousand million.
  StoreIntegerResult(node, SaturateToInt64(node.code == Op::Ceiling ? std::ceil(x) : std::floor(x)));
}

std::mt19937_64& RandomGenerator() {
  // There is one generator per thread, seeded once, so calls need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

void Rand(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = node.GetChild(0) != nullptr ? Evaluated(node, 0, context) : nullptr;
  if (IsNull(a0)) {
    // With no argument or a NULL one, the result is a double in [0, 1).
    return StoreFloatResult(node, std::uniform_real_distribution<double>(0.0, 1.0)(RandomGenerator()));
  }
  const int32_t range = TokenIntegerValue(*a0);
  // An empty range has no value to give.
  if (range <= 0) return SetNullResult(node);
  // A range n gives a whole number from 0 to n-1, stored as a float; RAND(6) gives one of 0..5.
  const int32_t value = std::uniform_int_distribution<int32_t>(0, range - 1)(RandomGenerator());
  StoreFloatResult(node, value);
}

void Sign(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* a0 = Evaluated(node, 0, context);
  if (IsNull(a0)) return SetNullResult(node);
  const long double x = TokenFloatValue(*a0);
  StoreIntegerResult(node, x > 0 ? 1 : (x < 0 ? -1 : 0));
}

// TEXTSEARCH (words IN column) and TEXTOCCURS: the column is argument 1.
void TextSearch(TExpToken& node, const TEvaluationContext& context) {
  const TExpToken* words = Evaluated(node, 0, context);
  const TExpToken* column = Evaluated(node, 1, context);
  TExpressionSource* source = column != nullptr ? SourceOf(*column) : nullptr;
  TExpressionCursor* cursor = source != nullptr ? source->SourceCursor() : nullptr;
  const bool search = node.code == Op::TextSearch;
  // Without a cursor behind the column, TEXTSEARCH is false and TEXTOCCURS is 0.
  if (cursor == nullptr) return search ? SetBooleanResult(node, false) : StoreZero(node);
  if (search) {
    SetBooleanResult(node, cursor->EvaluateTextSearch(column->field_number, column->column_name, TokenText(*column),
                                                      TextOf(words)));
  } else {
    StoreIntegerResult(node, cursor->EvaluateTextOccurs(column->field_number, column->column_name,
                                                        TokenText(*column), TextOf(words)));
  }
}

void LastAutoInc(TExpToken& node) {
  TExpressionSource* source = SourceOf(node);
  // Only a table source gives a value; any other source, or none, gives 0.
  TExpressionCursor* cursor = source != nullptr && source->IsSourceTable() ? source->SourceCursor() : nullptr;
  StoreIntegerResult(node, cursor != nullptr ? cursor->GetLastAutoInc() : 0);
}

void NullIf(TExpToken& node, const TEvaluationContext& context) {
  TExpToken* a0 = Evaluated(node, 0, context);
  TExpToken* a1 = Evaluated(node, 1, context);
  if (a0 == nullptr || a1 == nullptr) return SetNullResult(node);
  TExpToken local;
  // The equality result needs a token of its own. Child 2 serves when present, otherwise a local
  // token does.
  TExpToken* scratch = node.GetChild(2) != nullptr ? node.GetChild(2) : &local;
  scratch->data_type = kFieldTypeBoolean;
  EvaluateBinaryOperator(static_cast<uint8_t>(Op::Equal), *a0, *a1, *scratch, context.locale_id);
  // Equal arguments give NULL; otherwise the result is the first argument's value.
  if (TokenTruth(*scratch)) return SetNullResult(node);
  node.AssignValue(*a0);
}

}  // namespace

void ExtractDatePart(const TExpToken& operand, TExpToken& node) {
  if (operand.is_null) return SetNullResult(node);
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  int32_t day_number = 0;
  bool has_date = false;
  // A date gives only date parts and a time only time parts; the parts it lacks stay 0. A
  // timestamp gives both, and any other type gives NULL.
  switch (operand.data_type) {
    case kFieldTypeDate:
      day_number = ReadInt32Value(operand.Value());
      has_date = true;
      break;
    case kFieldTypeTime:
      DecodeTimeOfDay(ReadInt32Value(operand.Value()), hour, minute, second, msec);
      break;
    case kFieldTypeTimestamp: {
      const TTimeStamp stamp = MSecsToTimeStamp(ReadDoubleValue(operand.Value()));
      day_number = stamp.Date;
      has_date = true;
      DecodeTimeOfDay(stamp.Time, hour, minute, second, msec);
      break;
    }
    default:
      return SetNullResult(node);
  }
  if (has_date) DecodeDayNumber(day_number, year, month, day);
  // Week, day of week and day of year are computed only for day numbers at or above kMinDayNumber;
  // below that, or with no date, they are 0.
  const bool valid_day = has_date && day_number >= kMinDayNumber;
  int32_t part = 0;
  switch (node.code) {
    case Op::ExtractYear: part = year; break;
    case Op::ExtractMonth: part = month; break;
    case Op::ExtractWeek: part = valid_day ? WeekOfYearISOOfDayNumber(day_number) : 0; break;
    case Op::ExtractDay: part = day; break;
    case Op::ExtractDayOfWeek: part = valid_day ? DayOfWeekISOOfDayNumber(day_number) : 0; break;
    case Op::ExtractDayOfYear: part = valid_day ? DayOfYearOfDayNumber(day_number) : 0; break;
    case Op::ExtractHour: part = hour; break;
    case Op::ExtractMinute: part = minute; break;
    case Op::ExtractSecond: part = second; break;
    case Op::ExtractMSecond: part = msec; break;
    default: break;
  }
  StoreIntegerResult(node, part);
}

void EvaluateFunction(TExpToken& node, const TEvaluationContext& context) {
  const uint8_t code = static_cast<uint8_t>(node.code);
  // Date-part codes are a range checked before the switch. An absent operand gives NULL.
  if (code >= kFirstExtractCode && code <= kLastExtractCode) {
    const TExpToken* a0 = Evaluated(node, 0, context);
    if (a0 == nullptr) return SetNullResult(node);
    return ExtractDatePart(*a0, node);
  }
  switch (node.code) {
    case Op::Sum:
    case Op::RunSum:
    case Op::Count:
    case Op::Min:
    case Op::Max:
    case Op::Avg:
    case Op::StdDev: {
      const TExpToken* a0 = Evaluated(node, 0, context);
      // Aggregates take their evaluated argument's value here.
      if (a0 != nullptr) node.AssignValue(*a0);
      return;
    }
    case Op::Upper:
    case Op::Lower:
      return CaseMapping(node, context, node.code == Op::Upper);
    case Op::Substring:
      return Substring(node, context);
    case Op::Replace:
      return Replace(node, context);
    case Op::Position:
    case Op::Occurs: {
      const std::string_view sub = TextOf(Evaluated(node, 0, context));
      const TExpToken* a1 = Evaluated(node, 1, context);
      if (IsNull(a1)) return StoreZero(node);
      const std::string_view text = TokenText(*a1);
      if (node.code == Op::Occurs) return StoreIntegerResult(node, Occurrences(sub, text));
      const size_t at = sub.empty() ? std::string_view::npos : text.find(sub);
      // The position is 1-based, and 0 means not found or an empty search text. For example, "LO"
      // in "HELLO" is found at 3, giving 4.
      return StoreIntegerResult(node, at == std::string_view::npos ? 0 : static_cast<int64_t>(at) + 1);
    }
    case Op::TrimLeading:
    case Op::TrimTrailing:
    case Op::TrimBoth:
      return Trim(node, context);
    case Op::Length: {
      const TExpToken* a0 = Evaluated(node, 0, context);
      return StoreIntegerResult(node, IsNull(a0) ? 0 : static_cast<int64_t>(TokenText(*a0).size()));
    }
    case Op::Left:
    case Op::Right:
      return LeftRight(node, context);
    case Op::Repeat:
      return Repeat(node, context);
    case Op::Concat:
      return Concat(node, context);
    case Op::Cast: {
      const TExpToken* a0 = Evaluated(node, 0, context);
      if (a0 == nullptr) return SetNullResult(node);
      return AssignConvertedValue(node, *a0);
    }
    case Op::YearsFromMSecs:
    case Op::DaysFromMSecs:
    case Op::HoursFromMSecs:
    case Op::MinsFromMSecs:
    case Op::SecsFromMSecs:
    case Op::MSecsFromMSecs:
      return MSecsSplitter(node, context);
    case Op::If: {
      const TExpToken* condition = Evaluated(node, 0, context);
      // An absent or false condition picks argument 2.
      return AssignArgument(node, node.GetChild(condition != nullptr && TokenTruth(*condition) ? 1 : 2), context);
    }
    case Op::Coalesce:
      for (size_t i = 0; i < node.ChildCount(); ++i) {
        const TExpToken* argument = Evaluated(node, i, context);
        // The first non-NULL argument wins, and the arguments after it are not evaluated.
        if (!IsNull(argument)) return AssignConvertedValue(node, *argument);
      }
      return SetNullResult(node);
    case Op::IfNull: {
      const TExpToken* a0 = Evaluated(node, 0, context);
      // A NULL argument 0 picks argument 1; otherwise argument 2 is the result, not argument 0
      // itself.
      return AssignArgument(node, node.GetChild(IsNull(a0) ? 1 : 2), context);
    }
    case Op::Abs:
      return Abs(node, context);
    case Op::Round:
    case Op::Truncate:
      return RoundOrTruncate(node, context);
    case Op::Mod: {
      const TExpToken* a0 = Evaluated(node, 0, context);
      const TExpToken* a1 = Evaluated(node, 1, context);
      if (a0 == nullptr || a1 == nullptr) return SetNullResult(node);
      // Mod's own code is the binary operator's code.
      return EvaluateBinaryOperator(code, *a0, *a1, node, context.locale_id);
    }
    case Op::ACos:
    case Op::ASin:
    case Op::ATan:
    case Op::Cos:
    case Op::Cot:
    case Op::Degrees:
    case Op::Exp:
    case Op::Log:
    case Op::Log10:
    case Op::Radians:
    case Op::Sin:
    case Op::Sqrt:
    case Op::Tan:
      return MathFunction(node, context);
    case Op::ATan2:
    case Op::Power:
      return TwoArgumentMath(node, context);
    case Op::Ceiling:
    case Op::Floor:
      return CeilingFloor(node, context);
    case Op::Pi:
      return StoreFloatResult(node, std::numbers::pi);
    case Op::Rand:
      return Rand(node, context);
    case Op::Sign:
      return Sign(node, context);
    case Op::TextSearch:
    case Op::TextOccurs:
      return TextSearch(node, context);
    case Op::LastAutoInc:
    case Op::IdentCurrent:
      return LastAutoInc(node);
    case Op::CustomFunction:
      return EvaluateCustomFunction(node, context);
    case Op::CurrentDate:
      return StoreIntegerResult(node, DateTimeToTimeStamp(CurrentLocalDateTime()).Date);
    case Op::CurrentTime:
      return StoreIntegerResult(node, DateTimeToTimeStamp(CurrentLocalDateTime()).Time);
    case Op::CurrentTimestamp:
      return StoreFloatResult(node, TimeStampToMSecs(DateTimeToTimeStamp(CurrentLocalDateTime())));
    case Op::CurrentGuid:
      return StoreText(node, NewGUIDText(), true);
    case Op::NullIf:
      return NullIf(node, context);
    case Op::Case:
      return Case(node, context);
    case Op::CaseWhenList:
    case Op::CaseResultList:
      // The list nodes only evaluate their children; Case reads the children's values.
      for (size_t i = 0; i < node.ChildCount(); ++i) Evaluated(node, i, context);
      return;
    default:
      return;
  }
}

void EvaluateCustomFunction(TExpToken& node, const TEvaluationContext& context) {
  const TFunctionDefinition* definition = Engine().FindFunction(node.text);
  // The number of parameters is the definition's, capped at kMaxCustomFunctionParams. Arguments
  // beyond it are not passed.
  if (definition == nullptr) return;  // no longer a custom function: left as it is
  const size_t count = std::min(definition->params.size(), kMaxCustomFunctionParams);
  for (size_t i = 0; i < count; ++i) Evaluated(node, i, context);

  // One slot per parameter: a null byte, then the value in its parameter form.
  TCustomFunctionParams params;
  std::vector<uint8_t> record;
  TExpressionSource* call_source = SourceOf(node);
  for (size_t i = 0; i < count; ++i) {
    const TExpToken* argument = node.GetChild(i);
    const std::string number = std::to_string(i + 1);
    TFieldDesc field;
    field.number = static_cast<uint16_t>(i + 1);
    if (argument != nullptr && argument->token_class == TExpTokenClass::Column) {
      const std::string source_name = call_source != nullptr ? call_source->SourceName() : argument->table_name;
      // A column argument is named source_column_n, with the calling node's source name when there
      // is one, and any other argument is Param_n.
      field.name = source_name + "_" + argument->column_name + "_" + number;
    } else {
      field.name = "Param_" + number;
    }
    if (field.name.size() > kMaxCustomParamNameLength) field.name.resize(kMaxCustomParamNameLength);
    const size_t offset = record.size();
    field.offset = static_cast<uint16_t>(std::min<size_t>(offset, UINT16_MAX));
    // An absent argument takes an integer slot of 4 bytes whose flag byte is 0. For example, as
    // the first parameter it fills bytes 0..4, and the next slot starts at offset 5.
    if (argument == nullptr) {
      field.type = kFieldTypeInteger;
      field.size = field.physical_size = 4;
      record.resize(offset + 1 + 4, 0);
      params.fields.push_back(std::move(field));
      continue;
    }
    field.type = argument->GetParamDataType();
    field.subtype = argument->GetParamSubType();
    const int32_t size = std::max(argument->GetParamSize(), 0);
    field.size = field.physical_size = static_cast<uint16_t>(std::min<int32_t>(size, UINT16_MAX));
    field.decimals = field.physical_decimals = argument->scale;
    // Each slot is a flag byte, then the parameter's size in bytes, zero-filled.
    record.resize(offset + 1 + static_cast<size_t>(size), 0);
    bool present = !argument->is_null;
    if (present) {
      argument->GetParamValue(record.data() + offset + 1, params.handles);
      // For strings other than fixed char, trailing blanks are dropped and an all-blank string is
      // passed as absent. Unless the parameter is long, the bytes past the trimmed text are
      // zeroed.
      if (argument->data_type == kFieldTypeString && argument->subtype != kFieldSubtypeFixedChar) {
        // Trailing blanks are dropped; nothing left is NULL.
        std::string_view text = TokenText(*argument);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        present = !text.empty();
        if (!argument->IsLongParam()) {
          uint8_t* value = record.data() + offset + 1;
          std::memset(value + text.size(), 0, static_cast<size_t>(size) - std::min<size_t>(text.size(), size));
        }
      }
    }
    record[offset] = present ? 1 : 0;
    params.fields.push_back(std::move(field));
  }

  std::string name = node.text;
  // The name is upper-cased under the standard locale, whatever the table's locale is.
  UpperCaseLocale(kAnsiStandardLocaleId, name);
  const TCustomFunctionCall call{.name = name,
                                 .param_count = static_cast<uint16_t>(count),
                                 .result_type = node.data_type,
                                 .param_record = record.data(),
                                 .param_fields = &params};
  std::optional<std::vector<uint8_t>> result;
  Engine().DoCustomFunction(call, result);
  // No result from the engine gives NULL.
  if (!result) return SetNullResult(node);
  // A result longer than the longest string is cut to kMaxStringLength bytes.
  const int32_t size = static_cast<int32_t>(std::min<size_t>(result->size(), kMaxStringLength));
  node.SetValueSize(size);
  // One zero past the bytes, so a string result is always terminated.
  uint8_t* value = ValueRoom(node, size + 1);
  if (size > 0) std::memcpy(value, result->data(), static_cast<size_t>(size));
  value[size] = 0;
  node.is_null = false;
  NormalizeBoolean(node);
}

}  // namespace vorlek
