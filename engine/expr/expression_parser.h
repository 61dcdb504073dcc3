#pragma once
// TExpressionParser: the lexer and the recursive-descent expression parser
// in one object. Filters call ParseExpression once for the whole text; the
// SQL statement parser drives the same lexer for its own keywords and calls
// the parse levels for every expression inside a statement. Each owner keeps
// one parser and sets its error code and context before every parse:
// VORLEK_SQLPARSE and "SQL statement" for statements, VORLEK_INVALIDFILTER,
// the database and table names and "filter expression" for filters.
//
// Every error carries the owner's code, the database and table names, the
// message cut to 255 characters, and the line and column of the token. A
// failed parse leaves no nodes behind.
//
// Lexer: expression_lexer.cpp; parse levels: expression_parser.cpp;
// function words and data types: expression_functions.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expr/exp_token.h"
#include "engine/expr/query_seams.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

// Token kinds. Any other kind is the code of a one-character token, so "<>"
// arrives as "<" and then ">".
using TExpTokenKind = uint8_t;
inline constexpr TExpTokenKind kTokenEnd = 0;
inline constexpr TExpTokenKind kTokenIdentifier = 1;
inline constexpr TExpTokenKind kTokenBracketName = 2;  // [name]
inline constexpr TExpTokenKind kTokenString = 3;       // 'text'
inline constexpr TExpTokenKind kTokenQuotedName = 4;   // "name"
inline constexpr TExpTokenKind kTokenCharConstant = 5; // #65
inline constexpr TExpTokenKind kTokenInteger = 6;
inline constexpr TExpTokenKind kTokenFloat = 7;

// Parse flags: a feature whose bit is clear is refused with the Invalid
// expression error.
using TParseFlags = uint8_t;
inline constexpr TParseFlags kParseAggregates = 1;
inline constexpr TParseFlags kParseStar = 2;  // the bare "*" as a column
inline constexpr TParseFlags kParsePredicates = 4;  // LIKE, BETWEEN, IN, IS [NOT] NULL
inline constexpr TParseFlags kParseParameters = 8;  // "?"
inline constexpr TParseFlags kParseSubQueries = 16;  // IN (SELECT ...)
inline constexpr TParseFlags kParseQualifiedNames = 32;  // t.c
inline constexpr TParseFlags kFilterParseFlags = kParsePredicates;

inline constexpr std::string_view kFilterExpressionContext = "filter expression";
inline constexpr std::string_view kSQLStatementContext = "SQL statement";

// Parentheses, signs, NOT, predicates and function calls nest at most this
// deep; deeper input is refused with the Invalid expression error at the
// token that passes the limit, before the call stack can run out. Long
// chains of AND, OR and + are loops, not nesting; the parser reads them
// without limit unless its owner sets one (chain_link_limit).
inline constexpr int32_t kMaxExpressionNesting = 128;

// The chained binary operators (OR, AND, +, -, ||, *, /, MOD) one SQL
// statement may hold. Each link makes the tree one level deeper,
// and the statement's walks over its conditions (verification, placement,
// restriction of cursors, evaluation, plan text) recurse along it: bounded
// here, with the nesting limit on top, every walk stays far inside a thread's
// stack, sanitizer builds included. The operator that passes the limit is
// refused with the Invalid expression error at its position.
inline constexpr int32_t kMaxStatementChainLinks = 1000;

// A function word of the parser's table (expression_functions.cpp).
struct TFunctionWord;

class TExpressionParser {
 public:
  // owner may be null (a cursor's filter parser): then no sub-queries and no
  // parameter list.
  explicit TExpressionParser(TExpressionOwner* owner = nullptr);
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  // ----- Owner settings -----
  TExpressionOwner* Owner() const { return owner_; }
  TErrorCode error_code = VORLEK_INVALIDFILTER;
  std::string database_name;
  std::string table_name;
  std::string context{kFilterExpressionContext};
  // The query new nodes are attached to; switched while a sub-query parses.
  TParsedQuery* current_query = nullptr;
  // Binary operators allowed in chains between two SetText calls; 0 for no
  // limit.
  int32_t chain_link_limit = 0;

  // ----- Lexer -----
  // Copies the text (its real length counts: a zero byte inside is refused
  // when the scan reaches it) and resets every position. Call NextToken once
  // to load the first token.
  void SetText(std::string_view text, int32_t first_line = 1, int32_t first_column = 1);
  TExpTokenKind NextToken();
  TExpTokenKind TokenKind() const { return kind_; }
  int32_t Line() const { return line_; }

  std::string CurrentTokenText() const;  // raw, token start to scan position
  std::string SavedTokenText() const;    // raw, saved start to scan position
  // Without the delimiters of kinds 2, 3 and 4; doubled quotes collapsed.
  std::string TokenText() const;
  void SaveTokenPosition();
  // A new node with the saved token's text, line and column and the current
  // query.
  TExpToken* NewToken() const;
  int32_t CurrentColumn() const;
  int32_t SavedColumn() const;
  void NoteStatementStart() { statement_start_ = token_start_; }
  void NoteExpressionStart() { expression_start_ = token_start_; }
  std::string StatementTextSinceStart() const;
  // Without line breaks (the SQL engine names result columns with it).
  std::string ExpressionTextSinceStart() const;
  const std::string& GetText() const { return text_; }

  // Token tests; none advances.
  bool IsTokenKind(TExpTokenKind kind) const { return kind_ == kind; }
  bool IsNameToken() const;
  bool IsStringToken() const { return kind_ == kTokenString; }
  bool IsKeyword(std::string_view word) const;

  // Requirements.
  void RequireKind(TExpTokenKind kind);  // does not advance
  void ExpectKind(TExpTokenKind kind);   // RequireKind, then NextToken
  bool SkipKind(TExpTokenKind kind);
  void ExpectKeyword(std::string_view word);  // does not advance

  // Error builders; none returns.
  [[noreturn]] void ExpectedCharError(char c);
  [[noreturn]] void ExpectedError(std::string_view what, bool use_saved = false);
  [[noreturn]] void InvalidExpressionError(bool use_saved = false);

  // ----- Parser -----
  // Each level returns the tree it built; the current token on return is the
  // first one it did not use.
  TExpTreePtr ParseExpression(TParseFlags flags);
  TExpTreePtr ParseAnd(TParseFlags flags);
  TExpTreePtr ParseNot(TParseFlags flags);
  TExpTreePtr ParseComparison(TParseFlags flags);
  TExpTreePtr ParseAdditive(TParseFlags flags);
  TExpTreePtr ParseMultiplicative(TParseFlags flags);
  TExpTreePtr ParseUnary(TParseFlags flags);
  TExpTreePtr ParsePrimary(TParseFlags flags);
  // Reads an SQL data type into node (type, subtype; size arguments as
  // arguments 1 and 2). A word that is no type: quiet gives false without
  // consuming anything, else the Expected "SQL data type" error.
  bool ParseDataType(TExpToken& node, TParseFlags flags, bool quiet);
  // A "*" column as an operand raises the Invalid expression error.
  void CheckNotStar(const TExpToken& node);

 private:
  // Lexer helpers.
  char At(size_t position) const { return position < text_.size() ? text_[position] : '\0'; }
  bool AtZeroByte(size_t position) const { return position < text_.size() && text_[position] == '\0'; }
  void AdvanceChar();
  void SkipBlanksAndComments();
  void ScanDelimited(char closing, TExpTokenKind kind, bool doubling);
  void ScanNumber();
  [[noreturn]] void ZeroByteError(size_t position);
  [[noreturn]] void RaiseAt(std::string message, int32_t line, int32_t column);

  // Parser helpers (expression_parser.cpp, expression_functions.cpp).
  TExpTreePtr ParseComparisonTail(TExpTreePtr left, TParseFlags flags);
  TExpTreePtr ParsePredicate(TExpTreePtr left, TExpOperator code, TParseFlags flags);
  TExpTreePtr ParseSubQueryHolder();
  TExpTreePtr ParseNumber();
  TExpTreePtr ParseStringConstant();
  TExpTreePtr ParseCharConstant();
  // first_name is the current token's name, read by the caller.
  TExpTreePtr ParseColumnReference(std::string_view first_name, TParseFlags flags);
  TExpTreePtr ParseIdentifier(TParseFlags flags);
  // The text of the current word (an identifier token), where it lies in the
  // statement.
  std::string_view WordText() const;
  // A recognised function word, or nullptr when the identifier named so is
  // none.
  TExpTreePtr ParseFunctionWord(std::string_view name, TParseFlags flags);
  TExpTreePtr ParseConstantWord();
  void ParseOptionalArguments(TExpToken& node, const TFunctionWord& word, TParseFlags argument_flags);
  void AppendBlankConstant(TExpToken& node);
  void ParseFunctionArguments(TExpToken& node, const TFunctionWord& word, TParseFlags flags);
  void ParseTrimArguments(TExpToken& node, TParseFlags argument_flags);
  void ParseExtractArguments(TExpToken& node, TParseFlags argument_flags);
  void ParseIfArguments(TExpToken& node, TExpOperator code, TParseFlags flags);
  // Parses one argument at the level named and appends it to node.
  void AppendAdditive(TExpToken& node, TParseFlags flags);
  void AppendExpression(TExpToken& node, TParseFlags flags);
  void AppendPrimary(TExpToken& node, TParseFlags flags);
  TExpTreePtr ParseCustomFunction(std::string_view name, TParseFlags flags);
  TExpTreePtr ParseCase(TParseFlags flags);
  // The keyword or a comma, else the Expected "<keyword> or ," error.
  void ExpectKeywordOrComma(std::string_view keyword);
  // A new node of a class with a code and a preset type.
  TExpTreePtr MakeNode(TExpTokenClass token_class, TExpOperator code, uint8_t data_type = 0);

  // Wraps every public parse level. When the outermost call ends by an
  // error, the parameter nodes it handed to the owner were freed with the
  // partial tree: they are taken back out of the owner's list.
  class TParseCall {
   public:
    explicit TParseCall(TExpressionParser& parser);
    ~TParseCall();
    TParseCall(const TParseCall&) = delete;
    TParseCall& operator=(const TParseCall&) = delete;

   private:
    TExpressionParser& parser_;
    int exceptions_;
  };

  TExpressionOwner* owner_;
  int32_t parse_calls_ = 0;
  std::vector<TExpToken*> new_parameters_;  // handed to the owner in the current outermost call

  std::string text_;
  size_t scan_ = 0;
  size_t token_start_ = 0;
  size_t saved_start_ = 0;
  TExpTokenKind kind_ = kTokenEnd;
  size_t string_end_ = 0;
  size_t statement_start_ = 0;
  size_t expression_start_ = 0;
  size_t previous_end_ = 0;
  int32_t line_ = 1;
  size_t line_start_ = 0;
  int32_t saved_line_ = 1;
  size_t saved_line_start_ = 0;
  int32_t first_column_ = 1;
  // The first column that belongs to the saved line, so that a saved
  // position keeps its column after the scan has passed a line break.
  int32_t saved_first_column_ = 1;

  int32_t nesting_ = 0;
  int32_t chain_links_ = 0;  // since SetText
  // Counts one more chain link at the saved operator token; refuses it past
  // the limit.
  void CountChainLink();
};

}  // namespace vorlek
