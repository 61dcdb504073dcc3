// The parse levels of TExpressionParser: OR, AND, NOT, comparisons and
// predicates, + - ||, * / MOD, signs and primaries.
//
// Every level holds what it has built in a TExpTreePtr until it hands the
// tree up, so an error anywhere frees the partial tree on its way out.
#include <charconv>
#include <exception>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Op = TExpOperator;

// Bit 1 ("*" as a column) holds only for the first operand.
constexpr TParseFlags NoStar(TParseFlags flags) { return static_cast<TParseFlags>(flags & ~kParseStar); }

// Counts one level of nesting for as long as it lives.
class TNestingGuard {
 public:
  // Holds a reference, so the increment here and the decrement in the destructor change the
  // parser's own nesting_. An error that unwinds out of ParsePrimary still lowers the count, so a
  // later parse on the same parser starts from the right depth.
  explicit TNestingGuard(int32_t& nesting) : nesting_(nesting) { ++nesting_; }
  ~TNestingGuard() { --nesting_; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;

 private:
  int32_t& nesting_;
};

// Puts the parser's current query back however the sub-query parse ends.
class TCurrentQueryScope {
 public:
  // Keeps the outer query before switching to the inner one, and the destructor puts it back.
  // NewToken stamps each node with current_query, so nodes built while the sub-query parses get
  // the sub-query.
  TCurrentQueryScope(TParsedQuery*& current, TParsedQuery* inner) : current_(current), outer_(current) { current_ = inner; }
  ~TCurrentQueryScope() { current_ = outer_; }
  TCurrentQueryScope(const TCurrentQueryScope&) = delete;
  TCurrentQueryScope& operator=(const TCurrentQueryScope&) = delete;

 private:
  TParsedQuery*& current_;
  TParsedQuery* outer_;
};

}  // namespace

// Parse levels nest, so parse_calls_ counts the TParseCall objects alive at once. Only the first
// records how many exceptions were in flight; exceptions_ stays 0 in the inner ones, whose
// destructors return early.
TExpressionParser::TParseCall::TParseCall(TExpressionParser& parser) : parser_(parser), exceptions_(0) {
  // Only the outermost call looks at the count when it ends: the levels
  // inside it, one per operator precedence, do not ask for it.
  if (parser_.parse_calls_++ == 0) exceptions_ = std::uncaught_exceptions();
}

TExpressionParser::TParseCall::~TParseCall() {
  if (--parser_.parse_calls_ != 0) return;
  // More exceptions in flight than at the start means this parse is failing. The parameters it
  // registered are then taken back from the owner, newest first. When owner_ is null, ParsePrimary
  // never fills new_parameters_, so there is nothing to undo.
  if (std::uncaught_exceptions() > exceptions_ && parser_.owner_ != nullptr) {
    for (auto it = parser_.new_parameters_.rbegin(); it != parser_.new_parameters_.rend(); ++it)
      parser_.owner_->RemoveParameter(*it);
  }
  // The list is cleared on success too, so the next outermost parse starts empty.
  parser_.new_parameters_.clear();
}

// NewToken takes text, line and column from the saved position, so every caller calls
// SaveTokenPosition first. Otherwise the node would carry the position of an earlier token.
TExpTreePtr TExpressionParser::MakeNode(TExpTokenClass token_class, TExpOperator code, uint8_t data_type) {
  TExpTreePtr node(NewToken());
  node->token_class = token_class;
  node->code = code;
  node->data_type = data_type;
  return node;
}

void TExpressionParser::CheckNotStar(const TExpToken& node) {
  // A star is allowed only as a whole operand; once an operator follows it, the star is rejected.
  // The error uses the saved position, which the operator's SaveTokenPosition has not yet moved.
  if (node.token_class == C::Column && node.column_name == "*") InvalidExpressionError(true);
}

// ----- Binary levels -----

void TExpressionParser::CountChainLink() {
  ++chain_links_;
  // The count runs across the whole text and is reset only by SetText. With a limit of 2, the
  // third operator of "a + b + c + d" raises; a limit of 0 or less means no limit.
  if (chain_link_limit > 0 && chain_links_ > chain_link_limit) InvalidExpressionError(true);
}

TExpTreePtr TExpressionParser::ParseExpression(TParseFlags flags) {
  TParseCall call(*this);
  // The loop builds left-associative trees: "a OR b OR c" becomes (a OR b) OR c.
  TExpTreePtr left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    CheckNotStar(*left);
    SaveTokenPosition();
    CountChainLink();
    TExpTreePtr node = MakeNode(C::Binary, Op::Or, kFieldTypeBoolean);
    // The new node owns the left tree from here on, and is itself held in a TExpTreePtr, so an
    // error in the right operand frees both.
    node->left = left.release();
    NextToken();
    node->right = ParseAnd(NoStar(flags)).release();
    left = std::move(node);
  }
  return left;
}

TExpTreePtr TExpressionParser::ParseAnd(TParseFlags flags) {
  TParseCall call(*this);
  TExpTreePtr left = ParseNot(flags);
  while (IsKeyword("AND")) {
    CheckNotStar(*left);
    SaveTokenPosition();
    CountChainLink();
    TExpTreePtr node = MakeNode(C::Binary, Op::And, kFieldTypeBoolean);
    node->left = left.release();
    NextToken();
    node->right = ParseNot(NoStar(flags)).release();
    left = std::move(node);
  }
  return left;
}

TExpTreePtr TExpressionParser::ParseNot(TParseFlags flags) {
  TParseCall call(*this);
  // NOT takes one comparison as its operand, so "NOT a = b" negates the whole comparison.
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Unary, Op::Not, kFieldTypeBoolean);
  NextToken();
  node->left = ParseComparison(NoStar(flags)).release();
  return node;
}

TExpTreePtr TExpressionParser::ParseComparison(TParseFlags flags) {
  TParseCall call(*this);
  return ParseComparisonTail(ParseAdditive(flags), flags);
}

TExpTreePtr TExpressionParser::ParseComparisonTail(TExpTreePtr left, TParseFlags flags) {
  const TParseFlags operand_flags = NoStar(flags);
  // = < > and their two-character forms.
  if (kind_ == '=' || kind_ == '<' || kind_ == '>') {
    CheckNotStar(*left);
    // Each of = < > is a one-character token, so a two-character operator is two tokens read one
    // after the other.
    const char first = static_cast<char>(kind_);
    SaveTokenPosition();
    TExpTreePtr node = MakeNode(C::Binary, first == '=' ? Op::Equal : first == '<' ? Op::Less : Op::Greater,
                                kFieldTypeBoolean);
    node->left = left.release();
    NextToken();
    Op second = Op::None;
    if (first == '<' && kind_ == '>') second = Op::NotEqual;
    if (first == '<' && kind_ == '=') second = Op::LessEqual;
    if (first == '>' && kind_ == '<') second = Op::NotEqual;
    if (first == '>' && kind_ == '=') second = Op::GreaterEqual;
    if (second != Op::None) {
      node->code = second;
      // The saved start is still the first character and scan_ is now past the second, so the text
      // becomes, for example, "<=".
      node->text = SavedTokenText();
      NextToken();
    }
    node->right = ParseAdditive(operand_flags).release();
    return node;
  }
  if (IsKeyword("NOT")) {
    CheckNotStar(*left);
    SaveTokenPosition();
    // The position is saved at NOT, and NextToken moves to the word. The predicate node's text
    // therefore runs from NOT through BETWEEN, LIKE or IN.
    NextToken();
    Op code;
    if (IsKeyword("BETWEEN")) {
      code = Op::NotBetween;
    } else if (IsKeyword("LIKE")) {
      code = Op::NotLike;
    } else if (IsKeyword("IN")) {
      code = Op::NotInList;
    } else {
      ExpectedError("expression");
    }
    if ((flags & kParsePredicates) == 0) InvalidExpressionError(true);
    return ParsePredicate(std::move(left), code, flags);
  }
  Op code = Op::None;
  // All three test the same current word, so at most one of them sets code.
  if (IsKeyword("LIKE")) code = Op::Like;
  if (IsKeyword("BETWEEN")) code = Op::Between;
  if (IsKeyword("IN")) code = Op::InList;
  if (code != Op::None) {
    CheckNotStar(*left);
    if ((flags & kParsePredicates) == 0) InvalidExpressionError();
    SaveTokenPosition();
    return ParsePredicate(std::move(left), code, flags);
  }
  if (IsKeyword("IS")) {
    CheckNotStar(*left);
    SaveTokenPosition();
    NextToken();
    Op is_code;
    if (IsKeyword("NULL")) {
      is_code = Op::Equal;
    } else if (IsKeyword("NOT")) {
      NextToken();
      if (!IsKeyword("NULL")) ExpectedError("NULL");
      is_code = Op::NotEqual;
    } else {
      ExpectedError("NULL or NOT");
    }
    if ((flags & kParsePredicates) == 0) InvalidExpressionError(true);
    // At this point the current token is NULL and the saved start is IS, so the text spans "IS
    // NULL" or "IS NOT NULL".
    TExpTreePtr node = MakeNode(C::Binary, is_code, kFieldTypeBoolean);  // text "IS [NOT] NULL"
    node->left = left.release();
    TExpTreePtr null_constant = MakeNode(C::Constant, Op::None);
    // MakeNode gave the constant the same saved span; a null constant keeps no text.
    null_constant->text.clear();
    null_constant->is_null = true;
    node->right = null_constant.release();
    // Consumes NULL, which was only looked at.
    NextToken();
    return node;
  }
  return left;
}

// The current token is the predicate's (last) word, saved.
TExpTreePtr TExpressionParser::ParsePredicate(TExpTreePtr left, TExpOperator code, TParseFlags flags) {
  const TParseFlags operand_flags = NoStar(flags);
  // Children go in this order: the left operand, then either the pattern and an optional escape,
  // the two bounds, or the list items or sub-query holder.
  TExpTreePtr node = MakeNode(C::Predicate, code, kFieldTypeBoolean);  // text from NOT to the word
  node->AppendChild(left.release());
  NextToken();
  switch (code) {
    case Op::Like:
    case Op::NotLike:
      node->AppendChild(ParseAdditive(operand_flags).release());
      if (IsKeyword("ESCAPE")) {
        NextToken();
        // The escape is a single primary, so no arithmetic is read after ESCAPE.
        node->AppendChild(ParsePrimary(operand_flags).release());
      }
      break;
    case Op::Between:
    case Op::NotBetween:
      // The bounds are parsed at the additive level, which stops at the word AND. That AND is then
      // taken as the BETWEEN separator and not as a logical AND.
      node->AppendChild(ParseAdditive(operand_flags).release());
      ExpectKeyword("AND");
      // ExpectKeyword only checks the word, so it is consumed here.
      NextToken();
      node->AppendChild(ParseAdditive(operand_flags).release());
      break;
    default:  // IN and NOT IN
      ExpectKind('(');
      if (IsKeyword("SELECT")) {
        if ((flags & kParseSubQueries) == 0) InvalidExpressionError();
        node->code = code == Op::InList ? Op::InSelect : Op::NotInSelect;
        node->AppendChild(ParseSubQueryHolder().release());
      } else {
        // At least one item is read: "x IN (1, 2, 3)" gives the node four children, x and the
        // three values.
        do {
          node->AppendChild(ParseAdditive(operand_flags).release());
        } while (SkipKind(','));
      }
      ExpectKind(')');
      break;
  }
  return node;
}

TExpTreePtr TExpressionParser::ParseSubQueryHolder() {
  std::unique_ptr<TParsedQuery> query = owner_ != nullptr ? owner_->CreateQuery() : nullptr;
  // Without the SQL engine behind the parser there is nothing to run a
  // sub-query: refused like a flag that is not set.
  if (query == nullptr || current_query == nullptr) InvalidExpressionError();
  SaveTokenPosition();
  TExpTreePtr holder = MakeNode(C::Column, Op::None);
  TParsedQuery* sub_query = query.get();
  holder->query = sub_query;
  // From here current_query owns the sub-query; sub_query and holder->query are plain pointers to
  // it.
  current_query->AddSubQuery(std::move(query));
  sub_query->sub_query_flag = 1;
  sub_query->sub_query_kind = kSubQueryKindIn;
  {
    TParsedQuery* enclosing = current_query;
    TCurrentQueryScope scope(current_query, sub_query);
    sub_query->Parse(enclosing);
  }
  // The holder's text is set only after the sub-query has parsed, from that query's statement
  // text.
  holder->text = sub_query->StatementText();
  return holder;
}

TExpTreePtr TExpressionParser::ParseAdditive(TParseFlags flags) {
  TParseCall call(*this);
  TExpTreePtr left = ParseMultiplicative(flags);
  while (kind_ == '+' || kind_ == '-' || kind_ == '|') {
    CheckNotStar(*left);
    // "||" is two '|' tokens. It shares Op::Add with '+' and is told apart by the node text, which
    // is set to "||" below.
    const bool concatenation = kind_ == '|';
    SaveTokenPosition();
    CountChainLink();
    // The result takes the left operand's data type.
    TExpTreePtr node = MakeNode(C::Binary, kind_ == '-' ? Op::Subtract : Op::Add, left->data_type);
    node->left = left.release();
    NextToken();
    if (concatenation) {
      // A single '|' is rejected as an expected '|'.
      RequireKind('|');
      node->text = SavedTokenText();  // "||"
      NextToken();
    }
    node->right = ParseMultiplicative(NoStar(flags)).release();
    left = std::move(node);
  }
  return left;
}

TExpTreePtr TExpressionParser::ParseMultiplicative(TParseFlags flags) {
  TParseCall call(*this);
  TExpTreePtr left = ParseUnary(flags);
  for (;;) {
    Op code;
    if (kind_ == '*') {
      code = Op::Multiply;
    } else if (kind_ == '/') {
      code = Op::Divide;
    } else if (IsKeyword("MOD")) {
      code = Op::Mod;
    } else {
      // The only way out of the loop: the first token that is not * / or MOD ends the level.
      return left;
    }
    CheckNotStar(*left);
    SaveTokenPosition();
    CountChainLink();
    TExpTreePtr node = MakeNode(C::Binary, code, left->data_type);
    node->left = left.release();
    NextToken();
    node->right = ParseUnary(NoStar(flags)).release();
    left = std::move(node);
  }
}

TExpTreePtr TExpressionParser::ParseUnary(TParseFlags flags) {
  TParseCall call(*this);
  // A sign binds to one primary, so "-a * b" is (-a) * b. ParsePrimary has no case for + or -, so
  // "- -5" raises "Expected expression".
  if (kind_ != '+' && kind_ != '-') return ParsePrimary(flags);
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Unary, kind_ == '-' ? Op::Negate : Op::Positive);
  NextToken();
  TExpTreePtr operand = ParsePrimary(NoStar(flags));
  // The node's own text is the sign alone, so "-" followed by "5" gives "-5".
  node->text += operand->text;
  node->data_type = operand->data_type;
  node->left = operand.release();
  return node;
}

// ----- Primaries -----

TExpTreePtr TExpressionParser::ParsePrimary(TParseFlags flags) {
  TParseCall call(*this);
  // Every way back into the levels (parentheses, signs, NOT, predicates,
  // function arguments) passes through here, so one count bounds them all.
  TNestingGuard nesting(nesting_);
  // A deep input such as many nested parentheses raises an error here instead of recursing without
  // bound.
  if (nesting_ > kMaxExpressionNesting) InvalidExpressionError();
  switch (kind_) {
    case kTokenInteger:
    case kTokenFloat:
      return ParseNumber();
    case kTokenString:
      return ParseStringConstant();
    case kTokenCharConstant:
      return ParseCharConstant();
    case kTokenBracketName:
    case kTokenQuotedName: {
      const std::string name = TokenText();
      return ParseColumnReference(name, flags);
    }
    case kTokenIdentifier:
      return ParseIdentifier(flags);
    case '(': {
      NextToken();
      // Parentheses add no node; the inner tree is returned as it is, and a star is not allowed
      // inside them.
      TExpTreePtr inner = ParseExpression(NoStar(flags));
      ExpectKind(')');
      return inner;
    }
    case '*': {
      if ((flags & kParseStar) == 0) InvalidExpressionError();
      SaveTokenPosition();
      TExpTreePtr star = MakeNode(C::Column, Op::None);
      star->column_name = "*";
      NextToken();
      return star;
    }
    case '?': {
      if ((flags & kParseParameters) == 0) InvalidExpressionError();
      SaveTokenPosition();
      TExpTreePtr parameter = MakeNode(C::Constant, Op::None);
      if (owner_ != nullptr) {
        // Recorded so that TParseCall can take the parameter back from the owner if the outermost
        // parse fails.
        new_parameters_.push_back(parameter.get());
        owner_->AddParameter(parameter.get());
      }
      NextToken();
      return parameter;
    }
    default:
      ExpectedError("expression");
  }
}

TExpTreePtr TExpressionParser::ParseNumber() {
  // TokenText reads the current token, and saving the position does not move it, so the order of
  // these two lines does not matter.
  const std::string digits = TokenText();
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Constant, Op::None);
  // A literal keeps a buffer of its own size: long lists of them are common.
  uint8_t image[8] = {};
  static_assert(sizeof(image) >= kLargeIntValueSize && sizeof(image) >= kFloatValueSize);
  // Tried in order: integer, then large integer, then float, and the first validator that accepts
  // the text decides the type. A float token skips the first two because of the kind test.
  if (kind_ == kTokenInteger && IsValidIntegerText(digits)) {
    int32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    node->data_type = kFieldTypeInteger;
    WriteInt32Value(image, value);
    node->SetCompactValue({image, kIntegerValueSize});
  } else if (kind_ == kTokenInteger && IsValidLargeIntText(digits)) {
    int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    node->data_type = kFieldTypeLargeInt;
    WriteInt64Value(image, value);
    node->SetCompactValue({image, kLargeIntValueSize});
  } else if (IsValidFloatText(digits)) {
    node->data_type = kFieldTypeFloat;
    WriteDoubleValue(image, SQLTextToFloat(digits));
    node->SetCompactValue({image, kFloatValueSize});
  } else {
    ExpectedError("numeric expression");
  }
  NextToken();
  return node;
}

TExpTreePtr TExpressionParser::ParseStringConstant() {
  // TokenText drops the quotes and turns doubled quotes into one, so 'it''s' gives it's.
  const std::string value = TokenText();
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Constant, Op::None, kFieldTypeString);
  // The characters and the terminator, in a buffer of just that size.
  node->SetCompactValue({reinterpret_cast<const uint8_t*>(value.c_str()), value.size() + 1});
  // Two quotes are the NULL string.
  node->is_null = value.empty();
  NextToken();
  return node;
}

TExpTreePtr TExpressionParser::ParseCharConstant() {
  const std::string text = CurrentTokenText();  // "#" and the digits
  int32_t code = -1;
  // "#65" gives 65. "#" alone skips the parse and stays at -1. "#65x" cannot reach here, because
  // NextToken reads only digits after "#".
  if (text.size() > 1) {
    const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), code);
    if (error != std::errc() || end != text.data() + text.size()) code = -1;
  }
  // 256 and above, or any digits that overflow int32, end as errors here.
  if (code < 0 || code > 255) ExpectedError("character constant");
  SaveTokenPosition();
  TExpTreePtr node = MakeNode(C::Constant, Op::None, kFieldTypeString);
  // Two bytes: the character and a terminating zero.
  node->SetValueSize(2);
  node->Value()[0] = static_cast<uint8_t>(code);
  node->Value()[1] = 0;
  NextToken();
  return node;
}

namespace {

// Column and table names are short strings: longer names are cut.
std::string ShortName(std::string_view name) { return std::string(name.substr(0, kMaxExpNameLength)); }

}  // namespace

TExpTreePtr TExpressionParser::ParseColumnReference(std::string_view first_name, TParseFlags flags) {
  SaveTokenPosition();
  // The saved position starts at the first name, so text taken after the second name covers "t.c"
  // whole.
  TExpTreePtr node = MakeNode(C::Column, Op::None);
  node->column_name = ShortName(TrimBlanks(first_name));
  NextToken();
  // With no following '.', the single name is the column and no table is set.
  if (kind_ != '.') return node;
  if ((flags & kParseQualifiedNames) == 0) InvalidExpressionError();
  NextToken();
  if (IsNameToken()) {
    // With "t.c", the second name becomes the column and the first goes to table_name below.
    node->column_name = ShortName(TrimBlanks(TokenText()));
  } else if (kind_ == '*') {
    // "t.*" needs the star flag just as a bare "*" does.
    if ((flags & kParseStar) == 0) InvalidExpressionError();
    node->column_name = "*";
  } else {
    ExpectedError("identifier");
  }
  node->text = SavedTokenText();
  // Before it is cut to the short length, the table part goes through ExtractFileBaseName with the
  // engine's table data extension.
  node->table_name = ShortName(ExtractFileBaseName(first_name, Engine().TableDataExtension()));
  NextToken();
  return node;
}

TExpTreePtr TExpressionParser::ParseIdentifier(TParseFlags flags) {
  // A word is its own text (it holds no quotes): read where it lies in the
  // statement, once for the three things it may name.
  const std::string_view word = WordText();
  // A null result from a function parser means the word names no function, so the next kind is
  // tried. A word that is neither function kind is read as a column.
  if (TExpTreePtr function = ParseFunctionWord(word, flags)) return function;
  if (TExpTreePtr custom = ParseCustomFunction(word, flags)) return custom;
  return ParseColumnReference(word, flags);
}

}  // namespace vorlek
