// Function words, constant words, CASE, custom functions and SQL data types
// of TExpressionParser. A function word is recognised wherever it stands as
// an identifier (a column of such a name is written bracketed or quoted).
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

// The argument shapes. "additive", "expression" and "primary" name the parse
// level of an argument; "K|," is the keyword K or a comma. The forms and the
// word table's entry are outside the anonymous namespace because the
// parser's header names TFunctionWord.
enum class TFunctionForm : uint8_t {
  Aggregate,       // "(" additive ")", aggregates allowed
  One,             // "(" additive ")"
  TwoByKeyword,    // "(" additive K|, additive ")"
  Substring,       // "(" additive FROM|, additive [FOR|, additive] ")"
  Replace,         // "(" additive WITH|, additive IN|, additive ")"
  Cast,            // "(" expression AS|, data type ")"
  Trim,            // "(" LEADING|TRAILING|BOTH primary FROM|, additive ")"
  TrimBlanks,      // a blank constant, then "(" additive ")"
  Extract,         // "(" part FROM|, additive ")"
  RoundTo,         // "(" additive [TO|, primary] ")"
  TwoByComma,      // "(" additive "," additive ")"
  OptionalParens,  // [ "(" ")" ]
  Rand,            // [ "(" [ [RANGE] additive ] ")" ]
  If,              // "(" expression THEN|, expression ELSE|, expression ")"
  NullIf,          // "(" expression "," expression ")"
  Coalesce,        // "(" expression { "," expression } ")"
  TextSearch,      // "(" additive IN|, primary ")"
  OnePrimary,      // "(" primary ")"
};

// One row of kFunctionWords. ParseFunctionWord matches name with CompareNames and makes a Function
// node with code and data_type. It copies subtype and sets data_size only when that is nonzero.
// form picks the argument parser, and keyword is read only for TwoByKeyword.
struct TFunctionWord {
  std::string_view name;
  TExpOperator code;
  TFunctionForm form;
  uint8_t data_type = 0;  // preset type
  uint8_t subtype = 0;
  int32_t data_size = 0;
  std::string_view keyword{};  // of TwoByKeyword
};

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Function arguments are parsed without kParseStar. ParseFunctionArguments adds it back only for
// COUNT, so only COUNT's argument is parsed with kParseStar.
constexpr TParseFlags NoStar(TParseFlags flags) { return static_cast<TParseFlags>(flags & ~kParseStar); }

constexpr uint8_t kString = kFieldTypeString;
constexpr uint8_t kInteger = kFieldTypeInteger;
constexpr uint8_t kFloat = kFieldTypeFloat;
constexpr uint8_t kLargeInt = kFieldTypeLargeInt;

using F = TFunctionForm;
// Several names share one code: LCASE and LOWER, TRUNC and TRUNCATE, CEIL and CEILING, POS and
// POSITION. EXTRACT and TRIM have their codes replaced by the part or keyword read in their
// arguments. ALLTRIM, LTRIM and RTRIM keep the code given here and get their trim character from
// AppendBlankConstant. Entries without a type pass 0 to MakeNode.
constexpr TFunctionWord kFunctionWords[] = {
    {"SUM", Op::Sum, F::Aggregate},
    {"RUNSUM", Op::RunSum, F::Aggregate},
    {"AVG", Op::Avg, F::Aggregate},
    {"STDDEV", Op::StdDev, F::Aggregate},
    {"MIN", Op::Min, F::Aggregate},
    {"MAX", Op::Max, F::Aggregate},
    {"COUNT", Op::Count, F::Aggregate},
    {"LOWER", Op::Lower, F::One, kString},
    {"LCASE", Op::Lower, F::One, kString},
    {"UPPER", Op::Upper, F::One, kString},
    {"UCASE", Op::Upper, F::One, kString},
    {"LEFT", Op::Left, F::TwoByKeyword, kString, 0, 0, "FOR"},
    {"RIGHT", Op::Right, F::TwoByKeyword, kString, 0, 0, "FOR"},
    {"REPEAT", Op::Repeat, F::TwoByKeyword, kString, 0, 0, "FOR"},
    {"CONCAT", Op::Concat, F::TwoByKeyword, kString, 0, 0, "WITH"},
    {"LENGTH", Op::Length, F::One, kInteger, 0, kIntegerValueSize},
    {"SUBSTRING", Op::Substring, F::Substring, kString},
    {"REPLACE", Op::Replace, F::Replace, kString},
    {"POS", Op::Position, F::TwoByKeyword, kInteger, 0, kIntegerValueSize, "IN"},
    {"POSITION", Op::Position, F::TwoByKeyword, kInteger, 0, kIntegerValueSize, "IN"},
    {"OCCURS", Op::Occurs, F::TwoByKeyword, kInteger, 0, kIntegerValueSize, "IN"},
    {"CAST", Op::Cast, F::Cast},
    {"TRIM", Op::TrimBoth, F::Trim, kString},
    {"ALLTRIM", Op::TrimBoth, F::TrimBlanks, kString},
    {"LTRIM", Op::TrimLeading, F::TrimBlanks, kString},
    {"RTRIM", Op::TrimTrailing, F::TrimBlanks, kString},
    {"EXTRACT", Op::ExtractYear, F::Extract, kInteger, 0, kIntegerValueSize},
    {"YEARSFROMMSECS", Op::YearsFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"DAYSFROMMSECS", Op::DaysFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"HOURSFROMMSECS", Op::HoursFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"MINSFROMMSECS", Op::MinsFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"SECSFROMMSECS", Op::SecsFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"MSECSFROMMSECS", Op::MSecsFromMSecs, F::One, kInteger, 0, kIntegerValueSize},
    {"ABS", Op::Abs, F::One},
    {"ROUND", Op::Round, F::RoundTo},
    {"TRUNCATE", Op::Truncate, F::RoundTo},
    {"TRUNC", Op::Truncate, F::RoundTo},
    {"MOD", Op::Mod, F::TwoByComma},
    {"ACOS", Op::ACos, F::One, kFloat, 0, kFloatValueSize},
    {"ASIN", Op::ASin, F::One, kFloat, 0, kFloatValueSize},
    {"ATAN", Op::ATan, F::One, kFloat, 0, kFloatValueSize},
    {"COS", Op::Cos, F::One, kFloat, 0, kFloatValueSize},
    {"COT", Op::Cot, F::One, kFloat, 0, kFloatValueSize},
    {"DEGREES", Op::Degrees, F::One, kFloat, 0, kFloatValueSize},
    {"EXP", Op::Exp, F::One, kFloat, 0, kFloatValueSize},
    {"LOG", Op::Log, F::One, kFloat, 0, kFloatValueSize},
    {"LOG10", Op::Log10, F::One, kFloat, 0, kFloatValueSize},
    {"RADIANS", Op::Radians, F::One, kFloat, 0, kFloatValueSize},
    {"SIN", Op::Sin, F::One, kFloat, 0, kFloatValueSize},
    {"SQRT", Op::Sqrt, F::One, kFloat, 0, kFloatValueSize},
    {"TAN", Op::Tan, F::One, kFloat, 0, kFloatValueSize},
    {"ATAN2", Op::ATan2, F::TwoByComma, kFloat, 0, kFloatValueSize},
    {"CEILING", Op::Ceiling, F::One, kLargeInt, 0, kLargeIntValueSize},
    {"CEIL", Op::Ceiling, F::One, kLargeInt, 0, kLargeIntValueSize},
    {"FLOOR", Op::Floor, F::One, kLargeInt, 0, kLargeIntValueSize},
    {"PI", Op::Pi, F::OptionalParens, kFloat, 0, kFloatValueSize},
    {"POWER", Op::Power, F::TwoByKeyword, kFloat, 0, kFloatValueSize, "TO"},
    {"RAND", Op::Rand, F::Rand, kFloat, 0, kFloatValueSize},
    {"SIGN", Op::Sign, F::One, kInteger, 0, kIntegerValueSize},
    {"IF", Op::If, F::If},
    {"IFNULL", Op::IfNull, F::If},
    {"NULLIF", Op::NullIf, F::NullIf},
    {"COALESCE", Op::Coalesce, F::Coalesce},
    {"TEXTSEARCH", Op::TextSearch, F::TextSearch, kFieldTypeBoolean},
    {"TEXTOCCURS", Op::TextOccurs, F::TextSearch, kFieldTypeWord},
    {"LASTAUTOINC", Op::LastAutoInc, F::OnePrimary, kInteger, 0, kIntegerValueSize},
    {"IDENT_CURRENT", Op::IdentCurrent, F::OnePrimary, kInteger, 0, kIntegerValueSize},
    {"CURRENT_DATE", Op::CurrentDate, F::OptionalParens, kFieldTypeDate, 0, kDateValueSize},
    {"CURRENT_TIME", Op::CurrentTime, F::OptionalParens, kFieldTypeTime, 0, kTimeValueSize},
    {"CURRENT_TIMESTAMP", Op::CurrentTimestamp, F::OptionalParens, kFieldTypeTimestamp, 0, kTimestampValueSize},
    {"CURRENT_GUID", Op::CurrentGuid, F::OptionalParens, kString, 0, kDefaultGuidSize},
};

// The position of a part is its offset from kFirstExtractCode: YEAR gives kFirstExtractCode + 0,
// DAY + 3, MSECOND + 9. This order must therefore match the order of those codes.
constexpr std::array<std::string_view, 10> kExtractParts = {
    "YEAR", "MONTH", "WEEK", "DAY", "DAYOFWEEK", "DAYOFYEAR", "HOUR", "MINUTE", "SECOND", "MSECOND"};

// SQL data types.
enum class TSizeForm : uint8_t { None, IntegerIdentity, OptionalPrecisionScale, RequiredLength };

// One row of kDataTypeWords. ParseDataType copies data_type and subtype onto the node, and
// size_form decides what may follow: nothing, an optional IDENTITY, an optional "(precision,
// scale)" or a required "(length)".
struct TDataTypeWord {
  std::string_view name;
  uint8_t data_type;
  uint8_t subtype;
  TSizeForm size_form;
};

// Scanned in order; the first word IsKeyword accepts wins. Some names share a type and differ only
// in subtype: INTEGER, INT and AUTOINC are all Integer, and AUTOINC is preset to the
// auto-increment subtype that INTEGER IDENTITY also gets.
constexpr TDataTypeWord kDataTypeWords[] = {
    {"SMALLINT", kFieldTypeSmallInt, 0, TSizeForm::None},
    {"WORD", kFieldTypeWord, 0, TSizeForm::None},
    {"INTEGER", kFieldTypeInteger, 0, TSizeForm::IntegerIdentity},
    {"INT", kFieldTypeInteger, 0, TSizeForm::IntegerIdentity},
    {"LARGEINT", kFieldTypeLargeInt, 0, TSizeForm::None},
    {"AUTOINC", kFieldTypeInteger, kFieldSubtypeAutoInc, TSizeForm::None},
    {"DECIMAL", kFieldTypeBcd, 0, TSizeForm::OptionalPrecisionScale},
    {"NUMERIC", kFieldTypeBcd, 0, TSizeForm::OptionalPrecisionScale},
    {"FLOAT", kFieldTypeFloat, 0, TSizeForm::OptionalPrecisionScale},
    {"MONEY", kFieldTypeFloat, kFieldSubtypeCurrency, TSizeForm::None},
    {"CHARACTER", kFieldTypeString, kFieldSubtypeFixedChar, TSizeForm::RequiredLength},
    {"CHAR", kFieldTypeString, kFieldSubtypeFixedChar, TSizeForm::RequiredLength},
    {"VARCHAR", kFieldTypeString, 0, TSizeForm::RequiredLength},
    {"WIDECHAR", kFieldTypeString, kFieldSubtypeWideChar, TSizeForm::RequiredLength},
    {"GUID", kFieldTypeString, kFieldSubtypeGuid, TSizeForm::None},
    {"BYTES", kFieldTypeBytes, 0, TSizeForm::RequiredLength},
    {"BINARY", kFieldTypeBytes, 0, TSizeForm::RequiredLength},
    {"VARBYTES", kFieldTypeVarBytes, 0, TSizeForm::RequiredLength},
    {"VARBINARY", kFieldTypeVarBytes, 0, TSizeForm::RequiredLength},
    {"DATE", kFieldTypeDate, 0, TSizeForm::None},
    {"TIME", kFieldTypeTime, 0, TSizeForm::None},
    {"TIMESTAMP", kFieldTypeTimestamp, 0, TSizeForm::None},
    {"BOOLEAN", kFieldTypeBoolean, 0, TSizeForm::None},
    {"BOOL", kFieldTypeBoolean, 0, TSizeForm::None},
    {"BIT", kFieldTypeBoolean, 0, TSizeForm::None},
    {"BLOB", kFieldTypeBlob, 0, TSizeForm::None},
    {"LONGVARBINARY", kFieldTypeBlob, 0, TSizeForm::None},
    {"LONGVARCHAR", kFieldTypeBlob, kFieldSubtypeMemo, TSizeForm::None},
    {"MEMO", kFieldTypeBlob, kFieldSubtypeMemo, TSizeForm::None},
    {"GRAPHIC", kFieldTypeBlob, kFieldSubtypeGraphic, TSizeForm::None},
};

// The function words of one name length, in table order. Every identifier
// of an expression is looked up, column names above all, and most of them
// share their length with few words or none.
const std::vector<const TFunctionWord*>& FunctionWordsOfLength(size_t length) {
  // Built once, on first use: list n holds the words of n characters, in table order. There are
  // longest + 2 lists, so the last one is always empty and any longer name is clamped onto it.
  // With CURRENT_TIMESTAMP (17 characters) as the longest, there are 19 lists, and a 30-character
  // identifier looks in list 18 and finds nothing.
  static const std::vector<std::vector<const TFunctionWord*>> by_length = [] {
    size_t longest = 0;
    for (const TFunctionWord& word : kFunctionWords) longest = std::max(longest, word.name.size());
    std::vector<std::vector<const TFunctionWord*>> lists(longest + 2);
    for (const TFunctionWord& word : kFunctionWords) lists[word.name.size()].push_back(&word);
    return lists;
  }();
  return by_length[std::min(length, by_length.size() - 1)];
}

// Returns the first word of the same length that matches, in table order, or nullptr when none
// does.
const TFunctionWord* FindFunctionWord(std::string_view name) {
  for (const TFunctionWord* candidate : FunctionWordsOfLength(name.size())) {
    if (CompareNames(name, candidate->name) == 0) return candidate;
  }
  return nullptr;
}

}  // namespace

// Accepts either the keyword or a comma and consumes it, so LEFT(s FOR 3) and LEFT(s, 3) parse
// alike. Anything else raises an error naming both.
void TExpressionParser::ExpectKeywordOrComma(std::string_view keyword) {
  if (!IsKeyword(keyword) && kind_ != ',') ExpectedError(std::string(keyword) + " or ,");
  NextToken();
}

// Tried in this order: TRUE, FALSE and NULL, then CASE, then the word table. Returns nullptr, with
// nothing consumed, when the name is none of these. An aggregate where flags lack kParseAggregates
// is rejected before its name is consumed.
TExpTreePtr TExpressionParser::ParseFunctionWord(std::string_view name, TParseFlags flags) {
  if (TExpTreePtr constant = ParseConstantWord()) return constant;
  if (IsKeyword("CASE")) return ParseCase(flags);

  const TFunctionWord* word = FindFunctionWord(name);
  if (word == nullptr) return nullptr;
  if (word->form == F::Aggregate && (flags & kParseAggregates) == 0) InvalidExpressionError();

  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Function, word->code, word->data_type);
  node->subtype = word->subtype;
  // A zero data_size in the table leaves the node's size as MakeNode made it.
  if (word->data_size != 0) node->SetValueSize(word->data_size);
  NextToken();
  // These two forms return after their optional parentheses and never reach the ExpectKind('(')
  // below, so PI and CURRENT_DATE can stand alone.
  if (word->form == F::OptionalParens || word->form == F::Rand) {
    ParseOptionalArguments(*node, *word, NoStar(flags));
    return node;
  }
  // The blank is appended before the parenthesised argument, so it is argument 0 and the string is
  // argument 1. That is the order ParseTrimArguments gives TRIM: the trim character, then the
  // string.
  if (word->form == F::TrimBlanks) AppendBlankConstant(*node);
  ExpectKind('(');
  ParseFunctionArguments(*node, *word, flags);
  ExpectKind(')');
  return node;
}

// TRUE, FALSE and NULL; nullptr (nothing consumed) for any other word.
TExpTreePtr TExpressionParser::ParseConstantWord() {
  if (IsKeyword("TRUE") || IsKeyword("FALSE")) {
    const bool value = IsKeyword("TRUE");
    SaveTokenPosition();
    TExpTreePtr node = MakeNode(C::Constant, Op::None, kFieldTypeBoolean);
    node->SetValueSize(kBooleanValueSize);
    WriteUInt16Value(node->Value(), value ? 1 : 0);
    NextToken();
    return node;
  }
  if (IsKeyword("NULL")) {
    SaveTokenPosition();
    // NULL is made without a type argument and with Op::None; only is_null marks it.
    TExpTreePtr node = MakeNode(C::Constant, Op::None);
    node->is_null = true;
    NextToken();
    return node;
  }
  return nullptr;
}

// Each helper releases the parsed subtree from its TExpTreePtr and appends it as the node's next
// argument; the three differ only in the parse level.
void TExpressionParser::AppendAdditive(TExpToken& node, TParseFlags flags) {
  node.AppendChild(ParseAdditive(flags).release());
}

void TExpressionParser::AppendExpression(TExpToken& node, TParseFlags flags) {
  node.AppendChild(ParseExpression(flags).release());
}

void TExpressionParser::AppendPrimary(TExpToken& node, TParseFlags flags) {
  node.AppendChild(ParsePrimary(flags).release());
}

// The words whose parentheses may be left out: PI and the CURRENT_ values
// take none, RAND an optional seed.
void TExpressionParser::ParseOptionalArguments(TExpToken& node, const TFunctionWord& word,
                                               TParseFlags argument_flags) {
  // Without "(" nothing but the name is consumed and the node gets no arguments. RAND() has none
  // either; RAND(RANGE 10) skips RANGE and takes 10 as its one argument.
  if (!SkipKind('(')) return;
  if (word.form == F::Rand && kind_ != ')') {
    if (IsKeyword("RANGE")) NextToken();
    AppendAdditive(node, argument_flags);
  }
  ExpectKind(')');
}

// ALLTRIM, LTRIM and RTRIM trim blanks: the trim character TRIM reads is a
// blank constant here.
void TExpressionParser::AppendBlankConstant(TExpToken& node) {
  // Value size 2 holds the blank and a zero terminator. The line and column are the function
  // node's, and the query is the parser's current one.
  TExpTreePtr blank(new TExpToken());
  blank->text = " ";
  blank->token_class = C::Constant;
  blank->data_type = kFieldTypeString;
  blank->SetValueSize(2);
  blank->Value()[0] = ' ';
  blank->line = node.line;
  blank->column = node.column;
  blank->query = current_query;
  node.AppendChild(blank.release());
}

// The arguments between the parentheses, by the word's form.
void TExpressionParser::ParseFunctionArguments(TExpToken& node, const TFunctionWord& word, TParseFlags flags) {
  // Arguments drop kParseStar. The caller's own flags go only to COUNT, with kParseStar added, and
  // to IF and IFNULL, which ParseIfArguments narrows further.
  const TParseFlags argument_flags = NoStar(flags);
  switch (word.form) {
    case F::Aggregate:
      AppendAdditive(node, word.code == Op::Count ? static_cast<TParseFlags>(flags | kParseStar) : argument_flags);
      break;
    case F::One:
    case F::TrimBlanks:
      AppendAdditive(node, argument_flags);
      break;
    case F::TwoByKeyword:
      AppendAdditive(node, argument_flags);
      ExpectKeywordOrComma(word.keyword);
      AppendAdditive(node, argument_flags);
      break;
    case F::Substring:
      AppendAdditive(node, argument_flags);
      ExpectKeywordOrComma("FROM");
      AppendAdditive(node, argument_flags);
      // The FOR length is optional: SUBSTRING(s FROM 2) keeps two arguments, SUBSTRING(s, 2, 3)
      // has three.
      if (IsKeyword("FOR") || kind_ == ',') {
        NextToken();
        AppendAdditive(node, argument_flags);
      }
      break;
    case F::Replace:
      AppendAdditive(node, argument_flags);
      ExpectKeywordOrComma("WITH");
      AppendAdditive(node, argument_flags);
      ExpectKeywordOrComma("IN");
      AppendAdditive(node, argument_flags);
      break;
    case F::Cast:
      AppendExpression(node, argument_flags);
      ExpectKeywordOrComma("AS");
      // The target type is written onto the CAST node itself, with its size arguments in slots 1
      // and 2 and the cast expression in slot 0. quiet is false, so an unknown type name raises an
      // error.
      ParseDataType(node, argument_flags, false);
      break;
    case F::Trim:
      ParseTrimArguments(node, argument_flags);
      break;
    case F::Extract:
      ParseExtractArguments(node, argument_flags);
      break;
    case F::RoundTo:
      AppendAdditive(node, argument_flags);
      // The places argument is optional and parsed at primary level: ROUND(x TO 2) has two
      // arguments, ROUND(x) has one.
      if (IsKeyword("TO") || kind_ == ',') {
        NextToken();
        AppendPrimary(node, argument_flags);
      }
      break;
    case F::TwoByComma:
      AppendAdditive(node, argument_flags);
      ExpectKind(',');
      AppendAdditive(node, argument_flags);
      break;
    case F::If:
      ParseIfArguments(node, word.code, flags);
      break;
    case F::NullIf:
      AppendExpression(node, argument_flags);
      // NULLIF takes only a comma between its operands, with no keyword form.
      if (kind_ != ',') ExpectedError(",");
      NextToken();
      AppendExpression(node, argument_flags);
      break;
    case F::Coalesce:
      // At least one operand is required; each comma adds another, with no upper count.
      do {
        AppendExpression(node, argument_flags);
      } while (SkipKind(','));
      break;
    case F::TextSearch:
      AppendAdditive(node, argument_flags);
      ExpectKeywordOrComma("IN");
      AppendPrimary(node, argument_flags);
      break;
    case F::OnePrimary:
      AppendPrimary(node, argument_flags);
      break;
    case F::OptionalParens:
    case F::Rand:
      break;
  }
}

// TRIM(LEADING|TRAILING|BOTH c FROM s): the keyword picks the code.
void TExpressionParser::ParseTrimArguments(TExpToken& node, TParseFlags argument_flags) {
  // The keyword is required, and the code it names replaces the TrimBoth code from the table.
  // TRIM(LEADING '0' FROM x) gives code TrimLeading and arguments '0', x.
  if (IsKeyword("LEADING")) {
    node.code = Op::TrimLeading;
  } else if (IsKeyword("TRAILING")) {
    node.code = Op::TrimTrailing;
  } else if (IsKeyword("BOTH")) {
    node.code = Op::TrimBoth;
  } else {
    ExpectedError("LEADING, TRAILING, or BOTH");
  }
  NextToken();
  AppendPrimary(node, argument_flags);
  ExpectKeywordOrComma("FROM");
  AppendAdditive(node, argument_flags);
}

// EXTRACT(part FROM value): the part picks the code.
void TExpressionParser::ParseExtractArguments(TExpToken& node, TParseFlags argument_flags) {
  // Parts are tried in table order; MONTH stops at 1 and gives code kFirstExtractCode + 1. When no
  // part matches, an error lists all ten.
  size_t part = 0;
  while (part < kExtractParts.size() && !IsKeyword(kExtractParts[part])) ++part;
  if (part == kExtractParts.size())
    ExpectedError("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND");
  node.code = static_cast<Op>(kFirstExtractCode + part);
  NextToken();
  ExpectKeywordOrComma("FROM");
  AppendAdditive(node, argument_flags);
}

// Always parses three arguments, separated by THEN and ELSE or by commas, so IF(c THEN a ELSE b)
// and IF(c, a, b) parse alike.
void TExpressionParser::ParseIfArguments(TExpToken& node, TExpOperator code, TParseFlags flags) {
  // IF keeps the caller's flags (bit 1 included) and allows predicates;
  // IFNULL parses its operands as any other function argument.
  const TParseFlags if_flags = code == Op::If ? static_cast<TParseFlags>(flags | kParsePredicates) : NoStar(flags);
  AppendExpression(node, if_flags);
  ExpectKeywordOrComma("THEN");
  AppendExpression(node, if_flags);
  ExpectKeywordOrComma("ELSE");
  AppendExpression(node, if_flags);
}

// Looks the name up in the engine's function definitions and returns nullptr, with nothing
// consumed, when it is unknown. The node takes the definition's result type and subtype, sized by
// FieldTypeDataSize. Exactly one comma-separated expression is parsed per declared parameter, and
// a definition without parameters still needs "()".
TExpTreePtr TExpressionParser::ParseCustomFunction(std::string_view name, TParseFlags flags) {
  const TFunctionDefinition* definition = Engine().FindFunction(name);
  if (definition == nullptr) return nullptr;
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Function, Op::CustomFunction, definition->result_type);
  node->subtype = definition->result_subtype;
  node->SetValueSize(FieldTypeDataSize(definition->result_type, definition->result_subtype));
  NextToken();
  ExpectKind('(');
  for (size_t i = 0; i < definition->params.size(); ++i) {
    if (i > 0) ExpectKind(',');
    node->AppendChild(ParseExpression(NoStar(flags)).release());
  }
  ExpectKind(')');
  return node;
}

// CASE [operand] WHEN w THEN r { WHEN w THEN r } [ELSE e] END: argument 0
// lists the conditions, argument 1 the results with the ELSE result last.
TExpTreePtr TExpressionParser::ParseCase(TParseFlags flags) {
  // In the simple form the operand is parsed once, and each WHEN value w becomes operand = w with
  // a fresh copy of the operand on its left. CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END gives
  // conditions [x = 1, x = 2] and results ['a', 'b', NULL]. The results list always has one more
  // entry than the conditions.
  const TParseFlags argument_flags = NoStar(flags);
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Function, Op::Case);
  TExpToken* conditions = MakeNode(C::Function, Op::CaseWhenList).release();
  conditions->text.clear();
  node->AppendChild(conditions);
  TExpToken* results = MakeNode(C::Function, Op::CaseResultList).release();
  results->text.clear();
  node->AppendChild(results);
  NextToken();
  TExpTreePtr operand;
  // Anything but WHEN after CASE is read as the operand of the simple form, and WHEN must then
  // follow.
  if (!IsKeyword("WHEN")) operand = ParseExpression(argument_flags);
  if (!IsKeyword("WHEN")) ExpectedError("WHEN");
  while (IsKeyword("WHEN")) {
    NextToken();
    TExpTreePtr condition = ParseExpression(argument_flags);
    if (operand != nullptr) {
      TExpTreePtr equal(new TExpToken());
      equal->text = "=";
      equal->token_class = C::Binary;
      equal->code = Op::Equal;
      equal->data_type = kFieldTypeBoolean;
      // The built comparison takes the WHEN value's position, since it has no token of its own in
      // the text.
      equal->line = condition->line;
      equal->column = condition->column;
      equal->query = current_query;
      equal->left = CopyExpression(operand.get());
      equal->right = condition.release();
      condition = std::move(equal);
    }
    conditions->AppendChild(condition.release());
    if (!IsKeyword("THEN")) ExpectedError("THEN");
    NextToken();
    results->AppendChild(ParseExpression(argument_flags).release());
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    results->AppendChild(ParseExpression(argument_flags).release());
  } else {
    // Without ELSE, a NULL constant is appended at the current token's position, so the ELSE
    // result is always last.
    TExpTreePtr null_result(new TExpToken());
    null_result->text = "NULL";
    null_result->token_class = C::Constant;
    null_result->is_null = true;
    null_result->line = line_;
    null_result->column = CurrentColumn();
    null_result->query = current_query;
    results->AppendChild(null_result.release());
  }
  if (!IsKeyword("END")) ExpectedError("END");
  NextToken();
  return node;  // the operand tree is freed here
}

// When no type word is found, returns false with nothing consumed if quiet, and raises an error
// otherwise. Sizes are stored as children of the node: DECIMAL(10, 2) puts 10 in slot 1 and 2 in
// slot 2, and VARCHAR(20) puts 20 in slot 1. Once "(" is given, DECIMAL, NUMERIC and FLOAT need
// both numbers.
bool TExpressionParser::ParseDataType(TExpToken& node, TParseFlags flags, bool quiet) {
  TParseCall call(*this);
  const TDataTypeWord* word = nullptr;
  for (const TDataTypeWord& candidate : kDataTypeWords) {
    if (IsKeyword(candidate.name)) {
      word = &candidate;
      break;
    }
  }
  if (word == nullptr) {
    if (quiet) return false;
    ExpectedError("SQL data type");
  }
  const TParseFlags size_flags = NoStar(flags);
  node.data_type = word->data_type;
  node.subtype = word->subtype;
  NextToken();
  switch (word->size_form) {
    case TSizeForm::None:
      break;
    case TSizeForm::IntegerIdentity:
      // INTEGER IDENTITY and INT IDENTITY get the auto-increment subtype, the same as AUTOINC.
      if (IsKeyword("IDENTITY")) {
        node.subtype = kFieldSubtypeAutoInc;
        NextToken();
      }
      break;
    case TSizeForm::OptionalPrecisionScale:
      if (SkipKind('(')) {
        node.SetChild(1, ParsePrimary(size_flags).release());
        ExpectKind(',');
        node.SetChild(2, ParsePrimary(size_flags).release());
        ExpectKind(')');
      }
      break;
    case TSizeForm::RequiredLength:
      ExpectKind('(');
      node.SetChild(1, ParsePrimary(size_flags).release());
      ExpectKind(')');
      break;
  }
  return true;
}

}  // namespace vorlek
