#pragma once
// TFastCondition: a WHERE or join condition taken apart once per execution
// into the shapes a statement tests most often, each answered without the
// general evaluator's walk:
//   - an integer column compared (=, <>, <, >, <=, >=) with an integer
//     constant: the column read straight from the row's record image;
//   - an integer column [NOT] BETWEEN two integer constants: both bounds
//     tested on the value read straight from the record image;
//   - an integer column [NOT] IN a list of integer constants: a search of
//     the sorted constants;
//   - any other value [NOT] IN a list of constants of one type: the value
//     evaluated as usual and looked up in the constants held as a set
//     (TSubQueryValues, as an IN sub-query's answer), so that a row costs
//     a probe or a search in halves, not a comparison per item;
//   - [NOT] LIKE with a constant pattern: the pattern taken apart once
//     (TLikePattern), the tested value evaluated as usual, or, for a text
//     column of a source table, matched on its slot in the row's record
//     image, and for a BLOB or memo column on the bytes the cursor has read,
//     both without a copy into the column's token (the text the token would
//     hold: up to the first zero byte);
//   - AND, OR and NOT over these, in the evaluator's order (right side
//     first, the left one skipped when the right decides).
// Every other node is evaluated by EvaluateExpression, as before. Each shape
// gives exactly the evaluator's answer, its NULL rules included (a
// comparison with a NULL column is never NULL: "=" is false, "<>" true; NOT
// BETWEEN, NOT IN and NOT LIKE of a NULL value are true).
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/lib/like_match.h"
#include "engine/sql/sub_query_values.h"

namespace vorlek {

class TSourceTable;

class TFastCondition {
 public:
  // The condition's tree must stay as it is while this lives; constants and
  // bound parameters are read now.
  TFastCondition(TExpToken& condition, TLocaleId locale_id);
  TFastCondition(const TFastCondition&) = delete;
  TFastCondition& operator=(const TFastCondition&) = delete;

  const TExpToken& Condition() const { return condition_; }
  // Whether the condition holds on the current rows: the evaluated root is
  // not NULL and true.
  bool Holds(const TEvaluationContext& context);
  // Whether any part of it took a fast shape.
  bool IsCompiled() const { return nodes_.size() > 1 || nodes_.front().kind != TKind::General; }
  // Whether every part of it reads nothing but columns of table straight
  // from a record image: HoldsOnImage may then test an image where it lies.
  bool ReadsOnlyImageOf(const TSourceTable& table) const;
  // Whether the condition holds on image, a record of the table
  // ReadsOnlyImageOf accepted (a live row, not the NULL row of an outer
  // join), without the image being copied into the table's row first.
  bool HoldsOnImage(const uint8_t* image, const TEvaluationContext& context);

 private:
  enum class TKind : uint8_t { General, And, Or, Not, CompareInteger, BetweenIntegers, InIntegers, InValues, Like };
  struct TNode {
    TKind kind = TKind::General;
    TExpToken* token = nullptr;
    int32_t left = -1;   // And, Or: the node indexes of both sides; Not: left
    int32_t right = -1;
    // CompareInteger, BetweenIntegers, InIntegers: the column's table and
    // place in the record; Like on a text column (text_size != 0) too.
    TSourceTable* table = nullptr;
    uint32_t offset = 0;
    uint8_t column_type = 0;
    TExpOperator op = TExpOperator::None;  // with the column on the left
    int64_t constant = 0;                  // BetweenIntegers: the low bound
    int64_t high = 0;                      // BetweenIntegers: the high bound
    bool negated = false;                  // NOT BETWEEN, NOT IN, NOT LIKE
    uint32_t text_size = 0;                // Like on a text column: the bytes of its value
    std::vector<int64_t> list;             // InIntegers: sorted
    std::unique_ptr<TLikePattern> pattern;  // Like
    uint16_t blob_field = 0;                // Like on a BLOB column of table: its field number
    std::unique_ptr<TSubQueryValues> values;  // InValues: the list's constants
  };
  // An InValues node for a list of constants of one type; false (node
  // untouched) for any other list.
  bool CompileValueList(const TExpToken& token, TNode& node) const;

  int32_t Compile(TExpToken& token);
  bool Truth(int32_t index, const TEvaluationContext& context);
  // The integer column a node reads straight from its table's record; false
  // when it is no such column.
  bool DirectIntegerColumn(const TExpToken& token, TNode& node) const;
  // The record image a node reads on the current row: the one HoldsOnImage
  // tests, else its table's row; nullptr when the row is NULL (an outer
  // join's row of NULLs, or no row yet).
  const uint8_t* RowOf(const TNode& node) const;
  // The column's value on the current row; false when NULL.
  bool ReadInteger(const TNode& node, int64_t& value) const;
  // The same in row, a record image (nullptr reads NULL).
  static bool ReadIntegerIn(const TNode& node, const uint8_t* row, int64_t& value);
  // Whether a CompareInteger node holds on row.
  static bool CompareIntegerHolds(const TNode& node, const uint8_t* row);
  // The text column of a Like node that reads it straight from its table's
  // record; false when it is no such column.
  bool DirectTextColumn(const TExpToken& token, TNode& node) const;
  // A Like node's text column on the current row as its token's text would
  // read it; false when NULL.
  bool ReadText(const TNode& node, std::string_view& text) const;
  // A Like node's BLOB column on the current row as its token's text would
  // read it; false when NULL.
  bool ReadBlobText(const TNode& node, std::string_view& text);

  TExpToken& condition_;
  TLocaleId locale_id_;
  std::vector<TNode> nodes_;
  std::vector<uint8_t> blob_reference_;  // room for a BLOB slot's reference
  int32_t root_ = 0;
  // While HoldsOnImage tests it: the image every node reads.
  const uint8_t* image_ = nullptr;
};

}  // namespace vorlek
