/*
 * Checks a parsed expression tree and fills in each verified node's result type, subtype, size and
 * scale. Verify walks the tree with children finished before their parent: operator chains go on
 * an explicit stack, while function and predicate arguments go through Argument, which re-enters
 * VerifyTree with the node as parent. Columns bind through the resolver given to SetContext, so
 * SetContext comes first. Operand types are tested against TTypeSet bit sets, and a failure raises
 * the owner's error code with a message naming the accepted types. The walk also rewrites nodes in
 * place: date and time constants, boolean operands under logical operators, and NULLIF's scratch
 * child.
 */
#include "engine/expr/expression_verifier.h"

#include <algorithm>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/walk_stack.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

constexpr int64_t kMaxValueSize = kMaxExpressionValueSize;
constexpr size_t kMaxMessageLength = 255;

// Computed sizes such as concatenation and REPEAT are worked out in 64 bits and brought into
// 0..kMaxValueSize here before narrowing, so a negative product becomes 0 and a huge one the
// maximum instead of wrapping in 32 bits.
int32_t ClampSize(int64_t size) { return static_cast<int32_t>(std::clamp<int64_t>(size, 0, kMaxValueSize)); }

// The three predicates nest: IsInt leaves out LargeInt, IsIntOrLarge adds it, and IsNumber adds
// Float and BCD, so each result row below can say exactly which integer widths it takes.
bool IsInt(uint8_t t) { return t == kFieldTypeSmallInt || t == kFieldTypeInteger || t == kFieldTypeWord; }
bool IsIntOrLarge(uint8_t t) { return IsInt(t) || t == kFieldTypeLargeInt; }
bool IsNumber(uint8_t t) { return IsIntOrLarge(t) || t == kFieldTypeFloat || t == kFieldTypeBcd; }
bool IsStringOrBlob(uint8_t t) { return t == kFieldTypeString || t == kFieldTypeBlob; }
// Only a NULL literal counts here; a column or function that may yield null at run time does not.
bool IsNullConstant(const TExpToken& node) { return node.token_class == C::Constant && node.is_null; }

// Relies on the comparison codes lying next to each other in TExpOperator, from Equal to
// LessEqual.
bool IsComparisonCode(Op code) { return code >= Op::Equal && code <= Op::LessEqual; }

// The result type of the numbers rows shared by "+", "-" and "*".
uint8_t NumbersResult(uint8_t a, uint8_t b) {
  // The table is read one way only: the left type picks the row. Integer with Float gives 0 here,
  // and BinaryResultType then retries as Float with Integer, which gives Float.
  if (IsInt(a) && IsInt(b)) return kFieldTypeInteger;
  if (a == kFieldTypeLargeInt && IsIntOrLarge(b)) return kFieldTypeLargeInt;
  if (a == kFieldTypeFloat && IsNumber(b)) return kFieldTypeFloat;
  if (a == kFieldTypeBcd && (IsIntOrLarge(b) || b == kFieldTypeBcd)) return kFieldTypeBcd;
  return 0;
}

// Returns 0 when the pair has no row, which the caller takes as the sign to try the operands
// swapped. That retry is how Integer + Date reaches the Date row below.
uint8_t LookUpResult(Op code, uint8_t a, uint8_t b) {
  switch (code) {
    case Op::Add:
      if (a == kFieldTypeString && b == kFieldTypeString) return kFieldTypeString;
      if (IsStringOrBlob(a) && IsStringOrBlob(b)) return kFieldTypeBlob;
      // A date, time or timestamp plus an integer of any width keeps the left operand's type.
      if ((a == kFieldTypeDate || a == kFieldTypeTime || a == kFieldTypeTimestamp) && IsIntOrLarge(b)) return a;
      return NumbersResult(a, b);
    case Op::Subtract:
      // The difference of two dates, or of two times, is an Integer; any of the three minus a
      // timestamp is a Float.
      if ((a == kFieldTypeDate && b == kFieldTypeDate) || (a == kFieldTypeTime && b == kFieldTypeTime))
        return kFieldTypeInteger;
      if ((a == kFieldTypeDate || a == kFieldTypeTime || a == kFieldTypeTimestamp) && b == kFieldTypeTimestamp)
        return kFieldTypeFloat;
      if ((a == kFieldTypeDate || a == kFieldTypeTime || a == kFieldTypeTimestamp) && IsIntOrLarge(b)) return a;
      return NumbersResult(a, b);
    case Op::Multiply:
      return NumbersResult(a, b);
    case Op::Divide:
      // Integer division of any widths gives a Float, so 7 / 2 is not cut to 3 by the type.
      if (IsIntOrLarge(a) && IsIntOrLarge(b)) return kFieldTypeFloat;
      if (a == kFieldTypeFloat && IsNumber(b)) return kFieldTypeFloat;
      if (a == kFieldTypeBcd && (IsIntOrLarge(b) || b == kFieldTypeBcd)) return kFieldTypeBcd;
      return 0;
    case Op::Mod:
      if (IsInt(a) && IsInt(b)) return kFieldTypeInteger;
      if (a == kFieldTypeLargeInt && IsIntOrLarge(b)) return kFieldTypeLargeInt;
      return 0;
    default:
      return 0;
  }
}

// Byte sizes of the fixed-width types. 0 means the type has no fixed size here (strings, bytes),
// and callers then either keep the size they have or compute one.
int32_t FixedResultSize(uint8_t type) {
  switch (type) {
    case kFieldTypeDate:
    case kFieldTypeInteger:
    case kFieldTypeTime:
      return 4;
    case kFieldTypeBlob:
    case kFieldTypeFloat:
    case kFieldTypeTimestamp:
    case kFieldTypeLargeInt:
      return 8;
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeWord:
      return 2;
    case kFieldTypeBcd:
      return 34;
    default:
      return 0;
  }
}

// Overwrites all four result fields; a caller that does not pass scale resets it to 0.
void SetResult(TExpToken& node, uint8_t type, uint8_t subtype, int32_t size, uint8_t scale = 0) {
  node.data_type = type;
  node.subtype = subtype;
  node.data_size = size;
  node.scale = scale;
}

void CopyResult(TExpToken& node, const TExpToken& from) {
  SetResult(node, from.data_type, from.subtype, from.data_size, from.scale);
}

// Replaces a string constant's value by the date, time or timestamp it reads
// as; false (the constant untouched) when the text is not one.
bool StoreDateTimeText(TExpToken& constant, uint8_t type) {
  // Eight bytes hold the largest of the three images. The conversion throws EConvertError on text
  // it cannot read, and since nothing is written to the constant before the copy, a failure leaves
  // it exactly as it was.
  uint8_t image[8] = {};
  try {
    SQLTextToDateTimeValue(TokenText(constant), type, image);
  } catch (const EConvertError&) {
    return false;
  }
  // The value room is sized from the target type (4 or 8 bytes), the image copied in, and type and
  // subtype replaced, so later checks see a real date or time constant.
  const int32_t size = FixedResultSize(type);
  constant.SetValueSize(size);
  std::copy_n(image, size, ValueRoom(constant, size));
  constant.data_type = type;
  constant.subtype = 0;
  return true;
}

// UPPER and its kin: a string result shaped by one string argument.
void StringResultFrom(TExpToken& node, const TExpToken& from) {
  // A BLOB argument of any subtype yields a memo result of the same size; otherwise type, subtype
  // and size are copied as they are. Scale is reset to 0 either way.
  if (from.data_type == kFieldTypeBlob) {
    SetResult(node, kFieldTypeBlob, kFieldSubtypeMemo, from.data_size);
  } else {
    SetResult(node, from.data_type, from.subtype, from.data_size);
  }
}

// The "=" rule for the right operand, by the left operand's type. The right
// operand's own type picks between the two string sets.
TTypeSet EqualRightSet(const TExpToken& left, const TExpToken& right) {
  // Used for "=" and "<>", for ordering after a non-integer left operand, for "+" after a string
  // or BLOB, and for IN and BETWEEN items. A string left operand accepts only strings when the
  // right is a string, and strings or memos otherwise, so the error names the set that fits the
  // operand found.
  switch (left.data_type) {
    case kFieldTypeString:
      return right.data_type == kFieldTypeString ? StringOnlyTypes() : StringOrMemoTypes();
    case kFieldTypeBlob:
      if (left.subtype == kFieldSubtypeMemo)
        return right.data_type == kFieldTypeString ? StringOnlyTypes() : StringOrMemoTypes();
      return {};  // BLOB and Graphic values compare with nothing
    case kFieldTypeDate:
    case kFieldTypeTimestamp:
      return TTypeSet::Of({2, 11}, {0});
    case kFieldTypeTime:
      return TTypeSet::Of({10}, {0});
    case kFieldTypeBoolean:
      return BooleanOrIntegerTypes();
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
      return TTypeSet::Of({4, 5, 6, 7, 8, 12, 18}, {0, 21, 29});
    case kFieldTypeFloat:
    case kFieldTypeBcd:
      return NumericTypes();
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      return TTypeSet::Of({9, 15}, {0});
    default:
      return {};
  }
}

// A null parent means the node is the root, so a bare boolean column that is the whole condition
// counts as being in a logical position. Comparisons, functions and predicates as parents do not.
bool IsLogicalParent(const TExpToken* parent) {
  if (parent == nullptr) return true;
  if (parent->token_class != C::Unary && parent->token_class != C::Binary) return false;
  return parent->code == Op::Not || parent->code == Op::And || parent->code == Op::Or;
}

}  // namespace

// ----- Type sets ---------------------------------------------------------------

TTypeSet TTypeSet::Of(std::initializer_list<uint8_t> types, std::initializer_list<uint8_t> subtypes) {
  // Builds the two bit sets independently; a type and a subtype are not paired, so Holds can only
  // ask whether each bit is present.
  TTypeSet set;
  for (uint8_t t : types) set.types.set(t);
  for (uint8_t s : subtypes) set.subtypes.set(s);
  return set;
}

// Each named set is built once, on its first call, into a function-local static and returned by
// reference; callers that need a variant copy it first, as the ordering check does.
#define VORLEK_TYPE_SET(name, types, subtypes)        \
  const TTypeSet& name() {                            \
    static const TTypeSet set = TTypeSet::Of(types, subtypes); \
    return set;                                       \
  }
#define VORLEK_LIST(...) {__VA_ARGS__}
VORLEK_TYPE_SET(BooleanTypes, VORLEK_LIST(4), VORLEK_LIST(0))
VORLEK_TYPE_SET(NumericTypes, VORLEK_LIST(5, 6, 7, 8, 12, 18), VORLEK_LIST(0, 21, 29))
VORLEK_TYPE_SET(IntegerOnlyTypes, VORLEK_LIST(5, 6, 12, 18), VORLEK_LIST(0, 29))
VORLEK_TYPE_SET(BooleanOrIntegerTypes, VORLEK_LIST(4, 5, 6, 12, 18), VORLEK_LIST(0, 29))
VORLEK_TYPE_SET(NumericOrDateTimeTypes, VORLEK_LIST(2, 5, 6, 7, 8, 10, 11, 12, 18), VORLEK_LIST(0, 21, 29))
VORLEK_TYPE_SET(OrderableTypes, VORLEK_LIST(1, 2, 5, 6, 7, 8, 10, 11, 12, 18), VORLEK_LIST(0, 21, 29, 31, 50))
VORLEK_TYPE_SET(DateTimeTypes, VORLEK_LIST(2, 10, 11), VORLEK_LIST(0))
VORLEK_TYPE_SET(StringOnlyTypes, VORLEK_LIST(1), VORLEK_LIST(0, 31, 50))
VORLEK_TYPE_SET(StringOrMemoTypes, VORLEK_LIST(1, 3), VORLEK_LIST(0, 22, 31, 50))
VORLEK_TYPE_SET(MemoOnlyTypes, VORLEK_LIST(3), VORLEK_LIST(22))
VORLEK_TYPE_SET(AnyBlobTypes, VORLEK_LIST(3), VORLEK_LIST(0, 22, 26))
VORLEK_TYPE_SET(ComparableTypes, VORLEK_LIST(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 18),
                VORLEK_LIST(0, 21, 22, 26, 29, 31, 50))
#undef VORLEK_LIST
#undef VORLEK_TYPE_SET

std::string TypeSetText(const TTypeSet& set) {
  // A word is appended when its type bit is set and, for entries with a subtype, that subtype bit
  // too. Since the subtype bits are one set shared by all types, the order of the table is the
  // order the words appear in the message.
  struct TWord {
    uint8_t type;
    int subtype;  // -1: any subtype
    const char* word;
  };
  static constexpr TWord kWords[] = {
      {1, 31, "FixedChar"}, {1, 50, "GUID"},    {1, 0, "String"},    {9, -1, "Bytes"},    {15, -1, "VarBytes"},
      {4, -1, "Boolean"},   {5, -1, "SmallInt"}, {12, -1, "Word"},    {6, 29, "AutoInc"},  {6, 0, "Integer"},
      {18, -1, "LargeInt"}, {7, 21, "Currency"}, {7, 0, "Float"},     {8, -1, "BCD"},      {2, -1, "Date"},
      {10, -1, "Time"},     {11, -1, "Timestamp"}, {3, 22, "Memo"},   {3, 26, "Graphic"},  {3, 0, "BLOB"},
  };
  // The message always begins with NULL, so an empty set gives "NULL expression".
  std::string text = "NULL";
  int appended = 0;
  for (const TWord& word : kWords) {
    if (!set.types[word.type]) continue;
    if (word.subtype >= 0 && !set.subtypes[static_cast<size_t>(word.subtype)]) continue;
    text += ", ";
    text += word.word;
    ++appended;
  }
  // With words A, B and C appended the text reads "NULL, A, B, C"; the last blank turns into " or
  // ", giving "NULL, A, B, or C expression". With a single word no "or" is put in.
  if (appended >= 2) {
    const size_t blank = text.rfind(' ');
    text.replace(blank, 1, " or ");
  }
  return text + " expression";
}

TClassSet ClassSetOf(std::initializer_list<TExpTokenClass> classes) {
  TClassSet set;
  for (TExpTokenClass c : classes) set.set(static_cast<size_t>(c));
  return set;
}

// The numbers are the values of the class enumeration; a class with no entry here adds no word, so
// a set of only such classes yields empty text.
std::string ClassSetText(const TClassSet& classes) {
  static constexpr std::pair<int, const char*> kWords[] = {
      {1, "unary operator"}, {2, "binary operator"}, {3, "compare operator"}, {4, "extended binary operator"},
      {5, "column name"},    {6, "constant value"},  {8, "function name"},
  };
  std::vector<std::string> names;
  for (const auto& [number, word] : kWords) {
    if (classes[static_cast<size_t>(number)]) names.emplace_back(word);
  }
  // Three names come out as "a, b, or c" and two as "a, or b"; the "or " goes before the last name
  // only.
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    if (i > 0 && i + 1 == names.size()) text += "or ";
    text += names[i];
  }
  return text;
}

// ----- Errors -----------------------------------------------------------------------

void TExpressionVerifier::ErrorAt(int32_t line, int32_t column, std::string_view message) {
  // The " in " context suffix is added before the cut, so a long message can lose the context and
  // part of its own end at 255 characters.
  std::string text = std::string(message) + " in " + context;
  if (text.size() > kMaxMessageLength) text.resize(kMaxMessageLength);
  // A negative line or column is raised as 0 rather than wrapping to a large unsigned number.
  Engine().RaiseError(error_code, {.database = database_name,
                                   .table = table_name,
                                   .message = text,
                                   .line = static_cast<uint32_t>(std::max(line, 0)),
                                   .column = static_cast<uint32_t>(std::max(column, 0))});
}

void TExpressionVerifier::ErrorAtToken(TExpToken& tree, std::string_view message) {
  // The position is the one LastPositionedToken picks within the subtree, not necessarily the
  // node's own line and column.
  const TExpToken* at = LastPositionedToken(&tree);
  ErrorAt(at->line, at->column, message);
}

void TExpressionVerifier::ExpectedFoundError(const TExpToken& node, std::string_view what) {
  // The message quotes the node's raw text, such as "Expected Boolean expression but instead found
  // X".
  ErrorAt(node.line, node.column, "Expected " + std::string(what) + " but instead found " + node.text);
}

void TExpressionVerifier::TypeMismatchError(const TExpToken& node, const TTypeSet& set) {
  ExpectedFoundError(node, TypeSetText(set));
}

void TExpressionVerifier::TokenClassError(const TExpToken& node, const TClassSet& classes) {
  ExpectedFoundError(node, ClassSetText(classes));
}

// ----- Operand checks -----------------------------------------------------------------

void TExpressionVerifier::CheckOperandType(const TExpToken& node, const TTypeSet& set, bool allow_null) {
  // A node of data type 0 has no type yet; it is let through only when allow_null is set, and
  // otherwise reported against the set like any other mismatch.
  if (set.Holds(node.data_type, node.subtype)) return;
  if (allow_null && node.data_type == 0) return;
  TypeMismatchError(node, set);
}

void TExpressionVerifier::CheckStringOrMemoOperand(const TExpToken& node) {
  // A string operand is held to the string set and anything else to the memo set, so a wrong type
  // is reported as "expected Memo".
  CheckOperandType(node, node.data_type == kFieldTypeString ? StringOnlyTypes() : MemoOnlyTypes(), allow_null_);
}

void TExpressionVerifier::CheckUnaryOperand(TExpOperator code, const TExpToken& operand) {
  // NOT needs a Boolean; the other unary operators, the signs, need a number.
  CheckOperandType(operand, code == Op::Not ? BooleanTypes() : NumericTypes(), allow_null_);
}

void TExpressionVerifier::CheckBinaryOperands(TExpOperator code, const TExpToken& left, const TExpToken& right,
                                              bool allow_null) {
  // Each case checks the left operand first. When the left is untyped (0, passed because
  // allow_null holds), the right operand is not checked at all, since its allowed set depends on
  // the left type.
  const uint8_t lt = left.data_type;
  switch (code) {
    case Op::And:
    case Op::Or:
      CheckOperandType(left, BooleanTypes(), allow_null);
      if (lt != 0) CheckOperandType(right, BooleanTypes(), allow_null);
      return;
    case Op::Equal:
    case Op::NotEqual:
      CheckOperandType(left, ComparableTypes(), allow_null);
      if (lt != 0) CheckOperandType(right, EqualRightSet(left, right), allow_null);
      return;
    case Op::Greater:
    case Op::Less:
    case Op::GreaterEqual:
    case Op::LessEqual: {
      // Ordering takes the comparable set minus the Boolean type and the Graphic subtype; the copy
      // is changed, never the shared static.
      TTypeSet left_set = ComparableTypes();
      left_set.types.reset(kFieldTypeBoolean);
      left_set.subtypes.reset(kFieldSubtypeGraphic);
      CheckOperandType(left, left_set, allow_null);
      if (lt == 0) return;
      // Bytes order only among bytes: EqualRightSet holds that rule too.
      CheckOperandType(right, IsIntOrLarge(lt) ? NumericTypes() : EqualRightSet(left, right), allow_null);
      return;
    }
    case Op::Add: {
      CheckOperandType(left, TTypeSet::Of({1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 18}, {0, 21, 22, 29, 31, 50}), allow_null);
      if (lt == 0) return;
      TTypeSet right_set;
      // The right-hand set follows the left type: strings and BLOBs by the "=" rule, so a memo
      // joins a string; integers take numbers, dates and times (Integer + Date); floats and BCD
      // take numbers; the remaining date and time types take integers only.
      if (lt == kFieldTypeString || lt == kFieldTypeBlob) {
        right_set = EqualRightSet(left, right);
      } else if (IsIntOrLarge(lt)) {
        right_set = NumericOrDateTimeTypes();
      } else if (lt == kFieldTypeFloat || lt == kFieldTypeBcd) {
        right_set = NumericTypes();
      } else {
        right_set = IntegerOnlyTypes();
      }
      CheckOperandType(right, right_set, allow_null);
      return;
    }
    case Op::Subtract: {
      // A date, time or timestamp on the left each takes its own right-hand set below; a numeric
      // left takes any number.
      CheckOperandType(left, NumericOrDateTimeTypes(), allow_null);
      if (lt == 0) return;
      TTypeSet right_set;
      switch (lt) {
        case kFieldTypeDate:
          right_set = TTypeSet::Of({2, 5, 6, 12, 18}, {0, 29});
          break;
        case kFieldTypeTime:
          right_set = TTypeSet::Of({5, 6, 10, 12, 18}, {0, 29});
          break;
        case kFieldTypeTimestamp:
          right_set = TTypeSet::Of({2, 5, 6, 10, 11, 12, 18}, {0, 29});
          break;
        default:
          right_set = NumericTypes();
          break;
      }
      CheckOperandType(right, right_set, allow_null);
      return;
    }
    case Op::Multiply:
    case Op::Divide:
      CheckOperandType(left, NumericTypes(), allow_null);
      if (lt != 0) CheckOperandType(right, NumericTypes(), allow_null);
      return;
    case Op::Mod:
      CheckOperandType(left, IntegerOnlyTypes(), allow_null);
      if (lt != 0) CheckOperandType(right, IntegerOnlyTypes(), allow_null);
      return;
    default:
      return;
  }
}

void TExpressionVerifier::CheckComparableOperands(const TExpToken& left, const TExpToken& right, bool allow_null) {
  // Differs from the "=" rule only for BLOBs: a memo left still splits string and memo, but a BLOB
  // or Graphic left accepts any BLOB on the right, where "=" accepts nothing.
  CheckOperandType(left, ComparableTypes(), allow_null);
  if (left.data_type == 0) return;
  if (left.data_type == kFieldTypeBlob) {
    if (left.subtype == kFieldSubtypeMemo) {
      CheckOperandType(right, right.data_type == kFieldTypeString ? StringOnlyTypes() : MemoOnlyTypes(), allow_null);
    } else {
      CheckOperandType(right, AnyBlobTypes(), allow_null);
    }
    return;
  }
  CheckOperandType(right, EqualRightSet(left, right), allow_null);
}

void TExpressionVerifier::CheckCastOperand(const TExpToken& source, const TExpToken& target) {
  CheckOperandType(source, ComparableTypes(), allow_null_);
  // The source's type decides which targets are allowed; the target is read from the cast node's
  // own type and subtype.
  TTypeSet allowed;
  switch (source.data_type) {
    case kFieldTypeBoolean:
    case kFieldTypeSmallInt:
    case kFieldTypeInteger:
    case kFieldTypeFloat:
    case kFieldTypeBcd:
    case kFieldTypeWord:
    case kFieldTypeLargeInt:
      allowed = TTypeSet::Of({1, 4, 5, 6, 7, 8, 9, 12, 15, 18}, {0, 21, 29, 31});
      break;
    case kFieldTypeDate:
      allowed = TTypeSet::Of({1, 2, 9, 11, 15}, {0, 31});
      break;
    case kFieldTypeTime:
      allowed = TTypeSet::Of({1, 9, 10, 11, 15}, {0, 31});
      break;
    case kFieldTypeTimestamp:
      allowed = TTypeSet::Of({1, 2, 9, 10, 11, 15}, {0, 31});
      break;
    default:
      // For these source types no target set is built and the target is not checked here.
      return;  // strings, BLOBs and bytes cast to anything
  }
  if (!allowed.Holds(target.data_type, target.subtype)) TypeMismatchError(target, allowed);
}

void TExpressionVerifier::RequireColumn(const TExpToken& node) {
  if (node.token_class != C::Column) TokenClassError(node, ClassSetOf({C::Column}));
}

void TExpressionVerifier::RequireConstant(const TExpToken& node) {
  if (node.token_class != C::Constant) TokenClassError(node, ClassSetOf({C::Constant}));
}

void TExpressionVerifier::RequireColumnOrConstant(const TExpToken& node) {
  if (node.token_class != C::Column && node.token_class != C::Constant)
    TokenClassError(node, ClassSetOf({C::Column, C::Constant}));
}

// ----- Result types ----------------------------------------------------------------------

uint8_t TExpressionVerifier::UnaryResultType(TExpOperator code, uint8_t operand_type) {
  // NOT always gives a Boolean; a sign keeps its operand's type.
  return code == Op::Not ? kFieldTypeBoolean : operand_type;
}

uint8_t TExpressionVerifier::BinaryResultType(TExpOperator code, uint8_t left_type, uint8_t right_type) {
  // Comparisons, AND and OR always give Boolean. Otherwise the table is tried as written, then
  // swapped: Integer + Date finds no row for Integer, then Date + Integer gives Date. 0 means
  // neither order has a row.
  if (IsComparisonCode(code) || code == Op::And || code == Op::Or) return kFieldTypeBoolean;
  const uint8_t direct = LookUpResult(code, left_type, right_type);
  return direct != 0 ? direct : LookUpResult(code, right_type, left_type);
}

uint8_t TExpressionVerifier::BinaryResultSubtype(TExpOperator code, const TExpToken& left, const TExpToken& right) {
  // Adding to a BLOB gives a memo; arithmetic between a Currency float and a number of subtype 0
  // or AutoInc keeps Currency. Currency * Integer is Currency, but Currency * Currency matches
  // neither order and ends with subtype 0.
  auto one_way = [code](const TExpToken& a, const TExpToken& b) -> int {
    if (code == Op::Add && a.data_type == kFieldTypeBlob) return kFieldSubtypeMemo;
    const bool arithmetic = code == Op::Add || code == Op::Subtract || code == Op::Multiply || code == Op::Divide;
    if (arithmetic && a.data_type == kFieldTypeFloat && a.subtype == kFieldSubtypeCurrency && IsNumber(b.data_type) &&
        (b.subtype == 0 || b.subtype == kFieldSubtypeAutoInc)) {
      return kFieldSubtypeCurrency;
    }
    return -1;
  };
  int subtype = one_way(left, right);
  if (subtype < 0) subtype = one_way(right, left);
  return subtype < 0 ? 0 : static_cast<uint8_t>(subtype);
}

void TExpressionVerifier::VerifyDateTimeConstant(const TExpToken& target, TExpToken& other) {
  // Only a date, time or timestamp target can turn a string constant beside it into its own type.
  const uint8_t t = target.data_type;
  if (t != kFieldTypeDate && t != kFieldTypeTime && t != kFieldTypeTimestamp) return;
  // NULL constants, non-constants and non-strings are left as they are.
  if (other.token_class != C::Constant || other.data_type != kFieldTypeString || other.is_null) return;
  if (!StoreDateTimeText(other, t)) TypeMismatchError(other, DateTimeTypes());
  // The converted constant takes the target's scale so both sides agree on precision.
  other.scale = target.scale;
}

void TExpressionVerifier::WrapBooleanOperand(TExpToken& node) {
  // The rewrite runs only when Verify was asked to convert booleans.
  if (!convert_booleans_) return;
  const uint8_t t = node.data_type;
  if (t != kFieldTypeBoolean && !IsIntOrLarge(t)) return;
  // Depends on node.parent, which the walk sets before it reaches this call, so the rewrite sees
  // the real enclosing operator.
  if (!IsLogicalParent(node.parent)) return;
  // The node is rewritten in place instead of being replaced, so the pointer its parent holds
  // stays valid; the old contents move into a copy that becomes the left operand of "= TRUE".
  auto* operand = new TExpToken();
  operand->Assign(node);
  operand->line = node.line;
  operand->column = node.column;
  operand->parent = &node;
  // The copy holds the node's children, so they are re-parented to it; otherwise their parent
  // would point at the node that is now "=".
  for (TExpToken* argument : operand->arguments) {
    if (argument != nullptr) argument->parent = operand;
  }
  if (operand->left != nullptr) operand->left->parent = operand;
  if (operand->right != nullptr) operand->right->parent = operand;
  // The right operand is a Boolean constant whose 2-byte value is 1, placed at the node's position
  // and in its query.
  auto* truth = new TExpToken();
  truth->text = "TRUE";
  truth->token_class = C::Constant;
  truth->data_type = kFieldTypeBoolean;
  truth->SetValueSize(2);
  WriteUInt16Value(truth->Value(), 1);
  truth->line = node.line;
  truth->column = node.column;
  truth->parent = &node;
  truth->query = node.query;

  // The node now reads "operand = TRUE". It is cleared of its column binding and arguments, whose
  // children the copy owns, and typed as a 2-byte Boolean. A bare boolean column that is the whole
  // condition thus becomes "column = TRUE".
  node.text = "=";
  node.token_class = C::Binary;
  node.code = Op::Equal;
  node.arguments.clear();
  node.column_name.clear();
  node.table_name.clear();
  node.field_number = 0;
  node.source = nullptr;
  node.is_null = false;
  SetResult(node, kFieldTypeBoolean, 0, 2);
  node.left = operand;
  node.right = truth;
}

void TExpressionVerifier::CommonResultType(TExpToken& node, size_t first, std::string_view name) {
  // first skips leading arguments that are not results: IF passes 1 to leave out its condition. A
  // node with no argument from first on keeps its result as it is.
  const size_t end = node.ChildCount();
  if (first >= end) return;
  // Missing children count as null too, so a list of only NULL literals or gaps is refused at the
  // first of them.
  bool all_null = true;
  for (size_t i = first; i < end; ++i) {
    const TExpToken* argument = node.GetChild(i);
    if (argument != nullptr && !IsNullConstant(*argument)) all_null = false;
  }
  if (all_null) {
    ErrorAtToken(*node.GetChild(first),
                 "At least one of the " + std::string(name) + " expression arguments must be a non-NULL value");
  }
  // Only neighbours are checked, each pair after its date strings are converted: a with b, then b
  // with c, never a with c directly. NULL literals pass these checks.
  for (size_t i = first; i + 1 < end; ++i) {
    TExpToken* a = node.GetChild(i);
    TExpToken* b = node.GetChild(i + 1);
    if (a == nullptr || b == nullptr) continue;
    VerifyDateTimeConstant(*a, *b);
    VerifyDateTimeConstant(*b, *a);
    CheckComparableOperands(*a, *b, true);
  }
  // The result copies the argument with the largest size, or one with a larger scale than the
  // current pick. Strings of sizes 11 and 21 give 21; two BCD arguments of scale 2 and 4 give the
  // scale 4 one.
  const TExpToken* chosen = node.GetChild(first);
  for (size_t i = first + 1; i < end; ++i) {
    const TExpToken* argument = node.GetChild(i);
    if (argument == nullptr) continue;
    if (chosen == nullptr || argument->data_size > chosen->data_size || argument->scale > chosen->scale)
      chosen = argument;
  }
  if (chosen != nullptr) CopyResult(node, *chosen);
  // Run last, once the node has its Boolean or integer result type, so a conditional in a logical
  // position can be wrapped.
  WrapBooleanOperand(node);
}

void TExpressionVerifier::VerifyLengthScale(TExpToken& node) {
  const TExpToken* source = node.GetChild(0);
  TExpToken* length = node.GetChild(1);
  TExpToken* scale = node.GetChild(2);
  // Arguments 1 and 2 are the length and scale constants VerifyCast allows after the source. Size
  // rules follow the target type.
  switch (node.data_type) {
    case kFieldTypeString: {
      // A GUID string has its own fixed size and ignores any length.
      if (node.subtype == kFieldSubtypeGuid) {
        node.data_size = kDefaultGuidSize;
        break;
      }
      if (length != nullptr) {
        CheckOperandType(*length, IntegerOnlyTypes(), false);
        // The whole value counts: a length beyond 32 bits is no small length.
        const int64_t n = TokenLargeIntValue(*length);
        // The limit is in bytes, so a wide-char length counts twice: a length of 3000 is checked
        // as 6000 bytes.
        const int64_t bytes = node.subtype == kFieldSubtypeWideChar ? n * 2 : n;
        if (bytes < 1 || bytes > kMaxCastLength) ErrorAtToken(node, kLengthArgumentMessage);
        // The string's size is one more than its length: a length of 20 gives data_size 21.
        node.data_size = static_cast<int32_t>(n + 1);
      } else {
        // Without a length the source's size is kept, or 10 when the node has no source argument.
        node.data_size = source != nullptr ? source->data_size : 10;
      }
      break;
    }
    case kFieldTypeBytes:
    case kFieldTypeVarBytes: {
      // Bytes default to 10, then take the length or the source's size, and are checked against
      // the same limit. Here the size is the count itself, with nothing added.
      int64_t n = 10;
      if (length != nullptr) {
        CheckOperandType(*length, IntegerOnlyTypes(), false);
        n = TokenLargeIntValue(*length);
      } else if (source != nullptr) {
        n = source->data_size;
      }
      if (n < 1 || n > kMaxCastLength) ErrorAtToken(node, kLengthArgumentMessage);
      node.data_size = static_cast<int32_t>(n);
      break;
    }
    case kFieldTypeBlob:
      if (source != nullptr) node.data_size = source->data_size;
      break;
    case kFieldTypeBcd:
      node.data_size = 34;
      // The scale is read only when both length and scale are given, and must lie in
      // 0..kMaxCastScale. The error points at the scale constant.
      if (length != nullptr && scale != nullptr) {
        CheckOperandType(*scale, IntegerOnlyTypes(), false);
        const int64_t n = TokenLargeIntValue(*scale);
        if (n < 0 || n > kMaxCastScale) ErrorAtToken(*scale, kScaleArgumentMessage);
        node.scale = static_cast<uint8_t>(n);
      }
      break;
    default:
      // Fixed-width targets get their fixed size; any other type keeps the size it had.
      if (FixedResultSize(node.data_type) != 0) node.data_size = FixedResultSize(node.data_type);
      break;
  }
}

// ----- The walk ---------------------------------------------------------------------------

void TExpressionVerifier::SetContext(void* resolver_owner, TColumnResolver resolver,
                                     TSourceTableFactory* source_tables) {
  // The resolver is called with resolver_owner as its first argument. A null resolver leaves
  // columns unbound, and a null source_tables leaves LASTAUTOINC and IDENT_CURRENT nodes without a
  // source.
  resolver_owner_ = resolver_owner;
  resolver_ = resolver;
  source_tables_ = source_tables;
}

void TExpressionVerifier::Verify(TExpToken& tree, bool convert_booleans, bool allow_null) {
  // Both flags are kept as members for the whole walk, which reads them deep inside the checks;
  // the root's parent is set to null.
  convert_booleans_ = convert_booleans;
  allow_null_ = allow_null;
  VerifyTree(tree, nullptr);
}

TExpToken* TExpressionVerifier::Argument(TExpToken& node, size_t i) {
  // The child is verified with node as its parent, so IsLogicalParent sees the function or
  // predicate and nested booleans are not wrapped. A missing child is returned as null unverified.
  TExpToken* argument = node.GetChild(i);
  if (argument != nullptr) VerifyTree(*argument, &node);
  return argument;
}

TExpToken& TExpressionVerifier::RequiredArgument(TExpToken& node, size_t i) {
  // A missing argument raises "Expected argument" at the function or predicate node itself.
  TExpToken* argument = Argument(node, i);
  if (argument == nullptr) ExpectedFoundError(node, "argument");
  return *argument;
}

void TExpressionVerifier::VerifyTree(TExpToken& tree, TExpToken* parent) {
  struct TFrame {
    TExpToken* node;
    TExpToken* parent;
    uint8_t stage;
  };
  // Operator chains are walked with a stack of their own (a long AND or +
  // chain nests only to the left); other nodes nest as deep as the parser
  // lets them. A frame still to be finished goes back on the stack below
  // its operand; a condition of a few terms, verified again at each
  // execution of a prepared statement, takes no heap.
  TWalkStack<TFrame> stack;
  // Trace of "a AND b": AND goes back at stage 1 under a; a is verified; AND goes back at stage 2
  // under b; b is verified; then FinishBinary types AND from both finished operands.
  stack.push({&tree, parent, 0});
  while (!stack.empty()) {
    TFrame frame = stack.pop();
    TExpToken& node = *frame.node;
    // Only Unary and Binary nodes use the stack's stages; functions and predicates verify their
    // arguments through Argument, which calls this function again.
    const bool chain = node.token_class == C::Unary || node.token_class == C::Binary;
    if (frame.stage == 0) {
      // The parent is set before anything else, because WrapBooleanOperand and the checks after it
      // read node.parent.
      node.parent = frame.parent;
      if (!chain) {
        switch (node.token_class) {
          case C::Predicate:
            VerifyPredicate(node);
            break;
          case C::Column:
            VerifyColumn(node);
            break;
          case C::Constant:
            WrapBooleanOperand(node);
            break;
          case C::Function:
            VerifyFunction(node);
            break;
          default:
            break;  // prepared comparisons and the reserved class: nothing
        }
        continue;
      }
      // The node goes back below its left operand, so the operand is popped and finished first.
      frame.stage = 1;
      stack.push(frame);
      if (node.left != nullptr) stack.push({node.left, &node, 0});
      continue;
    }
    // A unary node has no right operand and goes straight from stage 1 to finishing.
    if (frame.stage == 1 && node.token_class == C::Binary) {
      frame.stage = 2;
      stack.push(frame);
      if (node.right != nullptr) stack.push({node.right, &node, 0});
      continue;
    }
    if (node.token_class == C::Unary) {
      FinishUnary(node);
    } else {
      FinishBinary(node);
    }
  }
}

void TExpressionVerifier::FinishUnary(TExpToken& node) {
  // A unary node without an operand raises "Expected argument" at itself.
  if (node.left == nullptr) ExpectedFoundError(node, "argument");
  const TExpToken& operand = *node.left;
  CheckUnaryOperand(node.code, operand);
  if (node.code == Op::Not) {
    // NOT takes the Boolean type but keeps its operand's size and scale.
    SetResult(node, kFieldTypeBoolean, 0, operand.data_size, operand.scale);
  } else {
    CopyResult(node, operand);
  }
}

void TExpressionVerifier::FinishBinary(TExpToken& node) {
  if (node.left == nullptr || node.right == nullptr) ExpectedFoundError(node, "argument");
  TExpToken& left = *node.left;
  TExpToken& right = *node.right;
  // Conversion runs both ways before the type check, so a string constant passes as a date beside
  // a date, whichever side it is on.
  VerifyDateTimeConstant(left, right);
  VerifyDateTimeConstant(right, left);
  CheckBinaryOperands(node.code, left, right, allow_null_);
  const uint8_t type = BinaryResultType(node.code, left.data_type, right.data_type);
  node.data_type = type;
  node.subtype = BinaryResultSubtype(node.code, left, right);
  // String or BLOB concatenation sums the two sizes minus one: sizes 11 and 21 give 31, clamped to
  // the value limit.
  if (node.code == Op::Add && IsStringOrBlob(left.data_type) && IsStringOrBlob(right.data_type)) {
    node.data_size = ClampSize(int64_t{left.data_size} - 1 + right.data_size - 1 + 1);
    node.scale = 0;
    return;
  }
  // Type 0 means an untyped operand slipped through with allow_null; size and scale are left as
  // they were.
  if (type == 0) return;
  node.scale = 0;
  if (type == kFieldTypeString) {
    node.data_size = std::max(left.data_size, right.data_size);
  } else {
    node.data_size = FixedResultSize(type);
    if (type == kFieldTypeBcd) node.scale = std::max(left.scale, right.scale);
  }
}

void TExpressionVerifier::VerifyPredicate(TExpToken& node) {
  switch (node.code) {
    case Op::Like:
    case Op::NotLike:
      // LIKE has up to three arguments (value, pattern, escape); missing ones are skipped and each
      // present one must be a string or memo.
      for (size_t i = 0; i < 3; ++i) {
        TExpToken* argument = Argument(node, i);
        if (argument == nullptr) continue;
        CheckStringOrMemoOperand(*argument);
        // The escape character is read, never evaluated.
        if (i == 2) RequireConstant(*argument);
      }
      break;
    case Op::InList:
    case Op::NotInList:
    case Op::Between:
    case Op::NotBetween:
    case Op::InSelect:
    case Op::NotInSelect: {
      // Each list item or bound is held to the "=" rule against argument 0, after converting date
      // strings either way.
      TExpToken& value = RequiredArgument(node, 0);
      for (size_t i = 1; i < node.ChildCount(); ++i) {
        TExpToken* item = Argument(node, i);
        if (item == nullptr) continue;
        VerifyDateTimeConstant(value, *item);
        VerifyDateTimeConstant(*item, value);
        CheckBinaryOperands(Op::Equal, value, *item, allow_null_);
      }
      break;
    }
    default:
      break;
  }
  // Every predicate, including codes not listed above, ends as a 2-byte Boolean.
  SetResult(node, kFieldTypeBoolean, 0, 2);
}

void TExpressionVerifier::VerifyColumn(TExpToken& node) {
  // The "*" column is never passed to the resolver. A false return raises "Expected column name"
  // at the node.
  if (node.column_name != "*" && resolver_ != nullptr) {
    if (!resolver_(resolver_owner_, node)) TokenClassError(node, ClassSetOf({C::Column}));
  }
  WrapBooleanOperand(node);
}

// Each family of functions checks its own codes and says whether the code was
// one of them; a code no family claims only has its arguments verified.
void TExpressionVerifier::VerifyFunction(TExpToken& node) {
  // The first family that claims the code handles it, so a code must belong to one family only.
  if (VerifyExtractFunction(node)) return;
  if (VerifyAggregateFunction(node)) return;
  if (VerifyStringFunction(node)) return;
  if (VerifyNumericFunction(node)) return;
  if (VerifyConditionalFunction(node)) return;
  if (VerifyOtherFunction(node)) return;
  VerifyAllArguments(node);
}

// The argument must exist and match the set; NULL operands pass only when Verify allowed them.
TExpToken& TExpressionVerifier::CheckedArgument(TExpToken& node, size_t i, const TTypeSet& set) {
  TExpToken& argument = RequiredArgument(node, i);
  CheckOperandType(argument, set, allow_null_);
  return argument;
}

void TExpressionVerifier::CheckOptionalArgument(TExpToken& node, size_t i, const TTypeSet& set) {
  TExpToken* argument = Argument(node, i);
  if (argument != nullptr) CheckOperandType(*argument, set, allow_null_);
}

void TExpressionVerifier::VerifyAllArguments(TExpToken& node) {
  for (size_t i = 0; i < node.ChildCount(); ++i) Argument(node, i);
}

bool TExpressionVerifier::VerifyExtractFunction(TExpToken& node) {
  const uint8_t code = static_cast<uint8_t>(node.code);
  // Extract codes are a contiguous range of the operator enumeration.
  if (code < kFirstExtractCode || code > kLastExtractCode) return false;
  TExpToken& a0 = RequiredArgument(node, 0);
  if (a0.data_type == kFieldTypeString && a0.token_class == C::Constant && !a0.is_null) {
    // A string constant becomes the first of date, time and timestamp it reads as.
    bool converted = false;
    // Date is tried first, then time, then timestamp, so text readable as a date becomes a Date
    // even if a timestamp reading exists.
    for (uint8_t type : {kFieldTypeDate, kFieldTypeTime, kFieldTypeTimestamp}) {
      if (StoreDateTimeText(a0, type)) {
        converted = true;
        break;
      }
    }
    if (!converted) TypeMismatchError(a0, DateTimeTypes());
  }
  // Checked again after any conversion, since a non-constant string still fails here.
  CheckOperandType(a0, DateTimeTypes(), allow_null_);
  SetResult(node, kFieldTypeInteger, 0, 4);
  return true;
}

bool TExpressionVerifier::VerifyAggregateFunction(TExpToken& node) {
  switch (node.code) {
    case Op::Sum:
    case Op::RunSum:
    case Op::Avg: {
      // AVG also takes dates and times; SUM and RUNSUM take numbers only.
      const TExpToken& a0 =
          CheckedArgument(node, 0, node.code == Op::Avg ? NumericOrDateTimeTypes() : NumericTypes());
      // Small integers widen to Integer and Integer to LargeInt; an untyped NULL argument gives an
      // 8-byte Float; other types, BCD with its scale included, are kept.
      if (a0.data_type == kFieldTypeSmallInt || a0.data_type == kFieldTypeWord) {
        SetResult(node, kFieldTypeInteger, 0, 4);
      } else if (a0.data_type == kFieldTypeInteger) {
        SetResult(node, kFieldTypeLargeInt, 0, 8);
      } else if (a0.data_type == 0) {
        SetResult(node, kFieldTypeFloat, 0, 8);
      } else {
        CopyResult(node, a0);
      }
      return true;
    }
    case Op::Count:
      // COUNT's arguments are verified but not type-checked; its result is always a 4-byte
      // Integer.
      VerifyAllArguments(node);
      SetResult(node, kFieldTypeInteger, 0, 4);
      return true;
    case Op::Min:
    case Op::Max: {
      const TExpToken& a0 = CheckedArgument(node, 0, OrderableTypes());
      if (a0.data_type == 0) {
        SetResult(node, kFieldTypeFloat, 0, 8);
      } else {
        CopyResult(node, a0);
        // MIN and MAX of an auto-increment column yield a plain integer, not an AutoInc value.
        if (node.subtype == kFieldSubtypeAutoInc) node.subtype = 0;
      }
      return true;
    }
    case Op::StdDev:
      CheckedArgument(node, 0, NumericTypes());
      SetResult(node, kFieldTypeFloat, 0, 8);
      return true;
    default:
      return false;
  }
}

bool TExpressionVerifier::VerifyStringFunction(TExpToken& node) {
  switch (node.code) {
    case Op::Upper:
    case Op::Lower:
      // Each string function takes its result from one argument, with a BLOB argument turned into
      // a memo.
      StringResultFrom(node, CheckedArgument(node, 0, StringOrMemoTypes()));
      return true;
    case Op::Substring: {
      const TExpToken& a0 = CheckedArgument(node, 0, StringOrMemoTypes());
      CheckedArgument(node, 1, IntegerOnlyTypes());
      CheckOptionalArgument(node, 2, IntegerOnlyTypes());
      StringResultFrom(node, a0);
      return true;
    }
    case Op::Replace:
      CheckedArgument(node, 0, StringOrMemoTypes());
      CheckedArgument(node, 1, StringOrMemoTypes());
      // REPLACE takes its result shape from argument 2, not from argument 0.
      StringResultFrom(node, CheckedArgument(node, 2, StringOrMemoTypes()));
      return true;
    case Op::Position:
    case Op::Occurs:
      CheckedArgument(node, 0, StringOrMemoTypes());
      CheckedArgument(node, 1, StringOrMemoTypes());
      SetResult(node, kFieldTypeInteger, 0, 4);
      return true;
    case Op::TrimLeading:
    case Op::TrimTrailing:
    case Op::TrimBoth:
      // The trim character is read, never evaluated.
      RequireConstant(CheckedArgument(node, 0, StringOrMemoTypes()));
      StringResultFrom(node, CheckedArgument(node, 1, StringOrMemoTypes()));
      return true;
    case Op::Length:
      CheckedArgument(node, 0, StringOrMemoTypes());
      SetResult(node, kFieldTypeInteger, 0, 4);
      return true;
    case Op::Left:
    case Op::Right:
    case Op::Repeat: {
      const TExpToken& a0 = CheckedArgument(node, 0, StringOrMemoTypes());
      const TExpToken& a1 = CheckedArgument(node, 1, IntegerOnlyTypes());
      StringResultFrom(node, a0);
      if (node.code == Op::Repeat && a1.token_class == C::Constant) {
        // 64-bit: a long string repeated many times passes 32 bits.
        const int64_t count = std::max<int64_t>(TokenLargeIntValue(a1), 0);
        // Sizes count a terminator once: 10 characters (size 11) repeated 3 times gives 31. A
        // negative count gives size 1; a count above the limit skips the product and takes the
        // limit.
        const int64_t size = (int64_t{a0.data_size} - 1) * count + 1;
        node.data_size = ClampSize(count > kMaxValueSize ? kMaxValueSize : size);
      }
      return true;
    }
    case Op::Concat: {
      const TExpToken& a0 = CheckedArgument(node, 0, StringOrMemoTypes());
      const TExpToken& a1 = CheckedArgument(node, 1, StringOrMemoTypes());
      // Typed like "+" on strings: two strings give a string, otherwise a memo, with the sum of
      // sizes minus one.
      SetResult(node, BinaryResultType(Op::Add, a0.data_type, a1.data_type), BinaryResultSubtype(Op::Add, a0, a1),
                ClampSize(int64_t{a0.data_size} - 1 + a1.data_size - 1 + 1));
      return true;
    }
    case Op::TextSearch:
    case Op::TextOccurs:
      CheckedArgument(node, 0, StringOrMemoTypes());
      // TEXTSEARCH(words IN column): the column is argument 1.
      RequireColumn(CheckedArgument(node, 1, StringOrMemoTypes()));
      if (node.code == Op::TextSearch) {
        SetResult(node, kFieldTypeBoolean, 0, 2);
        WrapBooleanOperand(node);
      } else {
        SetResult(node, kFieldTypeInteger, 0, 4);
      }
      return true;
    default:
      return false;
  }
}

bool TExpressionVerifier::VerifyNumericFunction(TExpToken& node) {
  switch (node.code) {
    case Op::YearsFromMSecs:
    case Op::DaysFromMSecs:
    case Op::HoursFromMSecs:
    case Op::MinsFromMSecs:
    case Op::SecsFromMSecs:
    case Op::MSecsFromMSecs:
    case Op::Sign:
      // These give a 4-byte Integer from any numeric argument.
      CheckedArgument(node, 0, NumericTypes());
      SetResult(node, kFieldTypeInteger, 0, 4);
      return true;
    case Op::Abs:
      CopyResult(node, CheckedArgument(node, 0, NumericTypes()));
      return true;
    case Op::Round:
    case Op::Truncate: {
      // ROUND and TRUNCATE keep argument 0's type, subtype, size and scale; argument 1 is optional
      // and must be an integer.
      const TExpToken& a0 = CheckedArgument(node, 0, NumericTypes());
      CheckOptionalArgument(node, 1, IntegerOnlyTypes());
      CopyResult(node, a0);
      return true;
    }
    case Op::Mod: {
      const TExpToken& a0 = CheckedArgument(node, 0, IntegerOnlyTypes());
      const TExpToken& a1 = CheckedArgument(node, 1, IntegerOnlyTypes());
      // Typed exactly as the MOD operator: Integer for small integers, LargeInt when one side is
      // LargeInt.
      const uint8_t type = BinaryResultType(Op::Mod, a0.data_type, a1.data_type);
      SetResult(node, type, BinaryResultSubtype(Op::Mod, a0, a1), FixedResultSize(type));
      return true;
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
      CheckedArgument(node, 0, NumericTypes());
      SetResult(node, kFieldTypeFloat, 0, 8);
      return true;
    case Op::ATan2:
    case Op::Power:
      CheckedArgument(node, 0, NumericTypes());
      CheckedArgument(node, 1, NumericTypes());
      SetResult(node, kFieldTypeFloat, 0, 8);
      return true;
    case Op::Ceiling:
    case Op::Floor:
      CheckedArgument(node, 0, NumericTypes());
      // CEILING and FLOOR always give an 8-byte LargeInt, whatever the numeric argument.
      SetResult(node, kFieldTypeLargeInt, 0, 8);
      return true;
    case Op::Pi:
      SetResult(node, kFieldTypeFloat, 0, 8);
      return true;
    case Op::Rand:
      CheckOptionalArgument(node, 0, IntegerOnlyTypes());
      SetResult(node, kFieldTypeFloat, 0, 8);
      return true;
    default:
      return false;
  }
}

bool TExpressionVerifier::VerifyConditionalFunction(TExpToken& node) {
  switch (node.code) {
    case Op::If:
      // IF's condition may be Boolean or integer; only arguments 1 and 2 form the result.
      CheckedArgument(node, 0, BooleanOrIntegerTypes());
      Argument(node, 1);
      Argument(node, 2);
      CommonResultType(node, 1, "IF");
      return true;
    case Op::Coalesce:
      VerifyAllArguments(node);
      CommonResultType(node, 0, "COALESCE");
      return true;
    case Op::IfNull:
      VerifyAllArguments(node);
      CommonResultType(node, 1, "IFNULL");
      return true;
    case Op::NullIf:
      VerifyNullIf(node);
      return true;
    case Op::Case: {
      // Verifying argument 1, the result list, first computes its common type, which the copy
      // below then takes.
      Argument(node, 0);
      TExpToken* results = Argument(node, 1);
      if (results != nullptr) CopyResult(node, *results);
      return true;
    }
    case Op::CaseWhenList:
      // Every WHEN condition must be present and Boolean or integer.
      for (size_t i = 0; i < node.ChildCount(); ++i) CheckedArgument(node, i, BooleanOrIntegerTypes());
      return true;
    case Op::CaseResultList:
      VerifyAllArguments(node);
      CommonResultType(node, 0, "CASE..THEN");
      return true;
    default:
      return false;
  }
}

void TExpressionVerifier::VerifyNullIf(TExpToken& node) {
  // A third child, if present, is the comparison's scratch room, not an argument.
  Argument(node, 0);
  Argument(node, 1);
  // The comparison's room is not an argument of the common result.
  TExpToken* scratch = node.ChildCount() > 2 ? node.arguments[2] : nullptr;
  // The scratch child is taken off before the common type is formed and put back after, so
  // verifying the same tree again neither counts it nor adds a second one.
  if (scratch != nullptr) node.arguments.resize(2);
  CommonResultType(node, 0, "NULLIF");
  // The first verification makes a 2-byte Boolean constant at NULLIF's position as the scratch
  // child.
  if (scratch == nullptr) {
    scratch = new TExpToken();
    scratch->token_class = C::Constant;
    scratch->data_type = kFieldTypeBoolean;
    scratch->SetValueSize(2);
    scratch->line = node.line;
    scratch->column = node.column;
  }
  scratch->parent = &node;
  node.SetChild(2, scratch);
}

// CAST, the table functions, the custom functions and the niladic values.
bool TExpressionVerifier::VerifyOtherFunction(TExpToken& node) {
  switch (node.code) {
    case Op::Cast:
      VerifyCast(node);
      return true;
    case Op::LastAutoInc:
    case Op::IdentCurrent: {
      const TExpToken& a0 = CheckedArgument(node, 0, StringOrMemoTypes());
      RequireConstant(a0);
      SetResult(node, kFieldTypeInteger, 0, 4);
      // The table is named by the constant's value, not by its quoted text.
      if (source_tables_ != nullptr) node.source = source_tables_->CreateSourceTable(TokenText(a0));
      return true;
    }
    case Op::CustomFunction:
      VerifyCustomFunction(node);
      return true;
    case Op::CurrentDate:
      SetResult(node, kFieldTypeDate, 0, 4);
      return true;
    case Op::CurrentTime:
      SetResult(node, kFieldTypeTime, 0, 4);
      return true;
    case Op::CurrentTimestamp:
      SetResult(node, kFieldTypeTimestamp, 0, 8);
      return true;
    case Op::CurrentGuid:
      // The GUID string keeps the subtype the node already has and takes the default GUID size.
      SetResult(node, kFieldTypeString, node.subtype, kDefaultGuidSize);
      return true;
    default:
      return false;
  }
}

void TExpressionVerifier::VerifyCast(TExpToken& node) {
  TExpToken& a0 = RequiredArgument(node, 0);
  // A NULL constant casts to any type, so the source and target check is skipped for it.
  if (!IsNullConstant(a0)) CheckCastOperand(a0, node);
  // The length and scale are read, never evaluated.
  for (size_t i = 1; i < node.ChildCount(); ++i) {
    TExpToken* argument = Argument(node, i);
    if (argument != nullptr) RequireConstant(*argument);
  }
  // Sizes and scale come after the constant checks so that VerifyLengthScale only reads constants.
  VerifyLengthScale(node);
  // A cast to Boolean or integer in a logical position is wrapped too.
  WrapBooleanOperand(node);
}

void TExpressionVerifier::VerifyCustomFunction(TExpToken& node) {
  // Every argument is verified even when the name finds no definition.
  for (size_t i = 0; i < node.ChildCount(); ++i) Argument(node, i);
  // A name that is no longer a custom function is left unchecked.
  if (const TFunctionDefinition* definition = Engine().FindFunction(node.text); definition != nullptr) {
    // Only as many arguments as declared parameters are checked; extra ones and missing (null)
    // ones are passed over.
    for (size_t i = 0; i < definition->params.size(); ++i) {
      const TExpToken* argument = node.GetChild(i);
      if (argument == nullptr) continue;
      // A throwaway node stands for the declared parameter on the left of the comparable check; it
      // takes the argument's position so any error points at the argument.
      TExpToken declared;
      declared.data_type = definition->params[i].data_type;
      declared.subtype = definition->params[i].subtype;
      declared.line = argument->line;
      declared.column = argument->column;
      CheckComparableOperands(declared, *argument, allow_null_);
    }
  }
  WrapBooleanOperand(node);
}

}  // namespace vorlek
