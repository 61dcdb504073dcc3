#pragma once
// TExpressionVerifier: walks a parsed tree once before anything is evaluated.
// It links every node to its parent, binds column references through the
// owner's resolver, checks every operand against the types its operator or
// function accepts, converts string constants that meet dates and times,
// turns bare Boolean or integer operands of NOT, AND and OR (and a bare
// root) into comparisons with TRUE, and writes into every operator and
// function node the type, subtype, size and scale of its result, which the
// evaluator relies on. The first error found is raised; nothing is collected.
//
// Places where the evaluator reads a value without evaluating it (the TRIM
// character, the LIKE escape, the CAST length and scale) must be constants
// or parameters.
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/expr/exp_token.h"
#include "engine/expr/expression_sources.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

// Binds a class-5 node (a column or the holder of an IN (SELECT ...)): fills
// its data type, subtype, data size, scale, field number and source; false
// when the name is unknown.
using TColumnResolver = bool (*)(void* resolver_owner, TExpToken& node);

// A set of data types and a set of subtypes, each over the 256 byte codes.
struct TTypeSet {
  std::bitset<256> types;
  std::bitset<256> subtypes;
  static TTypeSet Of(std::initializer_list<uint8_t> types, std::initializer_list<uint8_t> subtypes);
  bool Holds(uint8_t type, uint8_t subtype) const { return types[type] && subtypes[subtype]; }
};

// The named sets.
const TTypeSet& BooleanTypes();
const TTypeSet& NumericTypes();
const TTypeSet& IntegerOnlyTypes();
const TTypeSet& BooleanOrIntegerTypes();
const TTypeSet& NumericOrDateTimeTypes();
const TTypeSet& OrderableTypes();
const TTypeSet& DateTimeTypes();
const TTypeSet& StringOnlyTypes();
const TTypeSet& StringOrMemoTypes();
const TTypeSet& MemoOnlyTypes();
const TTypeSet& AnyBlobTypes();
const TTypeSet& ComparableTypes();

// "NULL, SmallInt, Word, ..., or BCD expression".
std::string TypeSetText(const TTypeSet& set);
// A set of token classes (bit = class number).
using TClassSet = std::bitset<16>;
TClassSet ClassSetOf(std::initializer_list<TExpTokenClass> classes);
// "column name, or constant value".
std::string ClassSetText(const TClassSet& classes);

// The message of VerifyLengthScale's length check.
inline constexpr std::string_view kLengthArgumentMessage =
    "Length argument must be greater than 0 and less than or equal to 512";
inline constexpr std::string_view kScaleArgumentMessage =
    "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0";
inline constexpr int64_t kMaxCastLength = 512;
inline constexpr int64_t kMaxCastScale = 4;

class TExpressionVerifier {
 public:
  explicit TExpressionVerifier(void* owner = nullptr) : owner_(owner) {}

  void* Owner() const { return owner_; }
  // The code, names and context of every error raised.
  TErrorCode error_code = VORLEK_INVALIDFILTER;
  std::string database_name;
  std::string table_name;
  std::string context{"filter expression"};

  // Set before Verify. source_tables is the SQL engine's, when the resolver
  // owner is a query: LASTAUTOINC and IDENT_CURRENT get a source table of it.
  void SetContext(void* resolver_owner, TColumnResolver resolver, TSourceTableFactory* source_tables = nullptr);

  // Verifies and types the whole tree; the root gets no parent. A Boolean
  // wrap of the root rewrites the root node in place, so the caller's
  // pointer stays valid.
  void Verify(TExpToken& tree, bool convert_booleans, bool allow_null);

  // ----- Operand checks -----
  void CheckOperandType(const TExpToken& node, const TTypeSet& set, bool allow_null);
  void CheckUnaryOperand(TExpOperator code, const TExpToken& operand);
  void CheckBinaryOperands(TExpOperator code, const TExpToken& left, const TExpToken& right, bool allow_null);
  void CheckComparableOperands(const TExpToken& left, const TExpToken& right, bool allow_null);
  void CheckCastOperand(const TExpToken& source, const TExpToken& target);
  // StringOrMemoOperand: a String must be in StringOnly, anything else in MemoOnly.
  void CheckStringOrMemoOperand(const TExpToken& node);
  // One test per named set, with the allow-NULL flag of the current Verify.
  void CheckMemoOperand(const TExpToken& node) { CheckOperandType(node, AnyBlobTypes(), allow_null_); }
  void CheckOrderableOperand(const TExpToken& node) { CheckOperandType(node, OrderableTypes(), allow_null_); }
  void CheckBooleanOrIntegerOperand(const TExpToken& node) {
    CheckOperandType(node, BooleanOrIntegerTypes(), allow_null_);
  }
  void CheckNumericOperand(const TExpToken& node) { CheckOperandType(node, NumericTypes(), allow_null_); }
  void CheckNumericOrDateTimeOperand(const TExpToken& node) {
    CheckOperandType(node, NumericOrDateTimeTypes(), allow_null_);
  }
  void CheckIntegerOperand(const TExpToken& node) { CheckOperandType(node, IntegerOnlyTypes(), allow_null_); }
  void CheckDateTimeOperand(const TExpToken& node) { CheckOperandType(node, DateTimeTypes(), allow_null_); }
  void RequireColumn(const TExpToken& node);
  void RequireConstant(const TExpToken& node);
  void RequireColumnOrConstant(const TExpToken& node);

  // ----- Result types -----
  static uint8_t UnaryResultType(TExpOperator code, uint8_t operand_type);
  static uint8_t BinaryResultType(TExpOperator code, uint8_t left_type, uint8_t right_type);
  static uint8_t BinaryResultSubtype(TExpOperator code, const TExpToken& left, const TExpToken& right);

  void VerifyDateTimeConstant(const TExpToken& target, TExpToken& other);
  void VerifyLengthScale(TExpToken& node);
  void CommonResultType(TExpToken& node, size_t first, std::string_view name);
  void WrapBooleanOperand(TExpToken& node);

  // ----- Errors (none returns) -----
  [[noreturn]] void TypeMismatchError(const TExpToken& node, const TTypeSet& set);
  [[noreturn]] void TokenClassError(const TExpToken& node, const TClassSet& classes);
  [[noreturn]] void ExpectedFoundError(const TExpToken& node, std::string_view what);
  [[noreturn]] void ErrorAt(int32_t line, int32_t column, std::string_view message);
  [[noreturn]] void ErrorAtToken(TExpToken& tree, std::string_view message);

 private:
  void VerifyTree(TExpToken& tree, TExpToken* parent);
  void FinishUnary(TExpToken& node);
  void FinishBinary(TExpToken& node);
  void VerifyPredicate(TExpToken& node);
  void VerifyColumn(TExpToken& node);
  void VerifyFunction(TExpToken& node);
  // One family of functions each; false when the code is not of the family.
  bool VerifyExtractFunction(TExpToken& node);
  bool VerifyAggregateFunction(TExpToken& node);
  bool VerifyStringFunction(TExpToken& node);
  bool VerifyNumericFunction(TExpToken& node);
  bool VerifyConditionalFunction(TExpToken& node);
  bool VerifyOtherFunction(TExpToken& node);
  void VerifyNullIf(TExpToken& node);
  void VerifyCast(TExpToken& node);
  void VerifyCustomFunction(TExpToken& node);
  // Verifies argument i (required) and checks its type against set.
  TExpToken& CheckedArgument(TExpToken& node, size_t i, const TTypeSet& set);
  void CheckOptionalArgument(TExpToken& node, size_t i, const TTypeSet& set);
  void VerifyAllArguments(TExpToken& node);
  // Verifies argument i when present and returns it.
  TExpToken* Argument(TExpToken& node, size_t i);
  TExpToken& RequiredArgument(TExpToken& node, size_t i);

  void* owner_;
  void* resolver_owner_ = nullptr;
  TColumnResolver resolver_ = nullptr;
  TSourceTableFactory* source_tables_ = nullptr;
  bool convert_booleans_ = false;
  bool allow_null_ = false;
};

}  // namespace vorlek
