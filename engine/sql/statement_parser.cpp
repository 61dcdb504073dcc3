// The statement parser: the dispatcher and the common pieces (table names,
// correlation names, end of statement, IF [NOT] EXISTS, integers), SELECT
// with its joins and set operations, INSERT, UPDATE, DELETE and the
// transaction statements. One function per grammar rule; every expression
// is handed to the expression parser, and nothing is looked up here.
#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Words = std::vector<std::string_view>;

// Words that end a table item written without AS.
const Words kSelectEndWords = {"EXCLUSIVE", "LEFT",   "RIGHT",    "INNER",          "JOIN",  "WHERE",
                               "ORDER",     "GROUP",  "HAVING",   "TOP",            "RANGE", "ENCRYPTED",
                               "LOCALE",    "NOJOINOPTIMIZE", "UNION", "INTERSECT", "EXCEPT"};
// A joined table's correlation name written without AS stops at these words; ParseSourceTable only
// tests them when the name token is a plain identifier, so any other kind of name token is still
// taken as the correlation name.
const Words kJoinEndWords = {"EXCLUSIVE", "ON"};
const Words kInsertEndWords = {"EXCLUSIVE", "VALUES", "SELECT"};
const Words kUpdateEndWords = {"EXCLUSIVE", "SET"};
// UPDATE ... FROM items are read with this list too, which is why COMMIT is here: the COMMIT
// clause of UPDATE and DELETE may follow the last table item.
const Words kDeleteEndWords = {"EXCLUSIVE", "LEFT", "RIGHT", "INNER", "JOIN", "WHERE", "COMMIT", "NOJOINOPTIMIZE"};

// What each clause's expression parse allows: WHERE takes parameters and sub-queries, HAVING takes
// aggregates but no parameters, result columns take aggregates and the star but no parameters, and
// SET values take parameters but no predicates.
constexpr TParseFlags kWhereFlags = kParsePredicates | kParseParameters | kParseSubQueries | kParseQualifiedNames;
constexpr TParseFlags kHavingFlags = kParseAggregates | kParseQualifiedNames;
constexpr TParseFlags kSelectColumnFlags = kParseAggregates | kParseStar | kParsePredicates | kParseQualifiedNames;
constexpr TParseFlags kJoinConditionFlags = kParsePredicates | kParseParameters | kParseQualifiedNames;
constexpr TParseFlags kUpdateValueFlags = kParseParameters | kParseQualifiedNames;

// An ORDER BY or GROUP BY item names a column or gives a result column
// number; the number is kept clamped, not wrapped, so that a large one is
// refused later.
template <typename Item>
void ReadColumnReference(TExpressionVerifier& verifier, Item& item) {
  // The item is either a column, whose qualifier and name are copied, or an integer constant. A
  // number is clamped to the range -1 to 2^30, so 5000000000 becomes 1073741824 and a negative
  // number becomes -1; neither can name a result column, while a cast alone could wrap to a small
  // valid number.
  verifier.RequireColumnOrConstant(*item.token);
  if (item.token->token_class == C::Column) {
    item.table_name = item.token->table_name;
    item.name = item.token->column_name;
  } else {
    verifier.CheckOperandType(*item.token, IntegerOnlyTypes(), false);
    const int64_t number = TokenLargeIntValue(*item.token);
    item.column_number = static_cast<int32_t>(std::clamp<int64_t>(number, -1, 1 << 30));
  }
}

// True when the current token is any of the listed keywords; the list is scanned in order.
bool IsEndWord(const TExpressionParser& parser, const Words& words) {
  for (std::string_view word : words)
    if (parser.IsKeyword(word)) return true;
  return false;
}

// Only the bytes a to z change, so bytes of other scripts pass through untouched; the result is
// used for the statement context shown in errors.
std::string UpperCaseAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Strips every trailing byte up to 32 (spaces, tabs, line breaks, other control bytes); the cast
// keeps bytes of 128 and more from comparing as negative and being stripped.
std::string TrimRightBlanks(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.pop_back();
  return text;
}

// Puts the parser's and verifier's context back when a nested query's parse
// ends, so that an error after it names the enclosing statement.
class TContextScope {
 public:
  // Copies both context strings now and writes them back in the destructor, so they are restored
  // on every way out of the nested parse, unwinding included.
  TContextScope(TExpressionParser& parser, TExpressionVerifier& verifier)
      : parser_(parser), verifier_(verifier), parser_context_(parser.context), verifier_context_(verifier.context) {}
  ~TContextScope() {
    parser_.context = parser_context_;
    verifier_.context = verifier_context_;
  }
  TContextScope(const TContextScope&) = delete;
  TContextScope& operator=(const TContextScope&) = delete;

 private:
  TExpressionParser& parser_;
  TExpressionVerifier& verifier_;
  std::string parser_context_;
  std::string verifier_context_;
};

// Makes a nested query the parser's current query while it is parsed.
class TCurrentQuery {
 public:
  // Saves the parser's current query and puts it back on destruction, so nested sub-queries and
  // set queries stack and unstack correctly.
  TCurrentQuery(TExpressionParser& parser, TDataQuery* query) : parser_(parser), outer_(parser.current_query) {
    parser_.current_query = query;
  }
  ~TCurrentQuery() { parser_.current_query = outer_; }
  TCurrentQuery(const TCurrentQuery&) = delete;
  TCurrentQuery& operator=(const TCurrentQuery&) = delete;

 private:
  TExpressionParser& parser_;
  TParsedQuery* outer_;
};

}  // namespace

// The static_cast holds only because every TStatementParser is the parser part of a TDataQuery
// object.
TDataQuery& TStatementParser::Query() { return static_cast<TDataQuery&>(*this); }
const TDataQuery& TStatementParser::Query() const { return static_cast<const TDataQuery&>(*this); }

// Cut to kMaxShortTextLength (255) bytes; parser and verifier get the same text, so errors from
// either phase name the statement alike.
void TStatementParser::SetStatementContext(std::string_view context) {
  std::string text(context);
  if (text.size() > kMaxShortTextLength) text.resize(kMaxShortTextLength);
  Parser().context = text;
  Verifier().context = text;
}

// ----- Dispatcher -----

namespace {

// The statement's kind from its first words (the last of them is left
// current): CREATE INDEX with UNIQUE or NOCASE sets that flag as well.
void ReadStatementKind(TExpressionParser& p, TParsedStatement& statement) {
  // On entry the first keyword is current. Words such as CREATE, DROP, ALTER and RENAME advance to
  // the next word, and the last word read stays current for Parse to step past. CREATE UNIQUE and
  // CREATE NOCASE stop at that word and only set the flag.
  uint8_t& statement_kind = statement.statement_kind;
  auto next_word = [&](std::string_view word) {
    p.NextToken();
    if (!p.IsKeyword(word)) p.ExpectedError(word);
  };
  if (p.IsKeyword("SELECT")) {
    statement_kind = kStatementSelect;
  } else if (p.IsKeyword("INSERT")) {
    statement_kind = kStatementInsert;
  } else if (p.IsKeyword("UPDATE")) {
    statement_kind = kStatementUpdate;
  } else if (p.IsKeyword("DELETE")) {
    statement_kind = kStatementDelete;
  } else if (p.IsKeyword("CREATE")) {
    p.NextToken();
    if (p.IsKeyword("TABLE")) {
      statement_kind = kStatementCreateTable;
    } else if (p.IsKeyword("INDEX")) {
      statement_kind = kStatementCreateIndex;
    } else if (p.IsKeyword("UNIQUE")) {
      statement_kind = kStatementCreateIndex;
      statement.index_unique = 1;
    } else if (p.IsKeyword("NOCASE")) {
      statement_kind = kStatementCreateIndex;
      statement.index_no_case = 1;
    } else {
      p.ExpectedError("TABLE, INDEX, UNIQUE, or NOCASE");
    }
  } else if (p.IsKeyword("ALTER") || p.IsKeyword("EMPTY") || p.IsKeyword("OPTIMIZE") || p.IsKeyword("EXPORT") ||
             p.IsKeyword("IMPORT") || p.IsKeyword("VERIFY") || p.IsKeyword("REPAIR") || p.IsKeyword("UPGRADE")) {
    // The if before this table only admits one of its words, so the loop always sets a kind before
    // TABLE is required.
    static constexpr std::pair<std::string_view, uint8_t> kTableWords[] = {
        {"ALTER", kStatementAlterTable},     {"EMPTY", kStatementEmptyTable},   {"OPTIMIZE", kStatementOptimizeTable},
        {"EXPORT", kStatementExportTable},   {"IMPORT", kStatementImportTable}, {"VERIFY", kStatementVerifyTable},
        {"REPAIR", kStatementRepairTable},   {"UPGRADE", kStatementUpgradeTable}};
    for (const auto& [word, kind] : kTableWords)
      if (p.IsKeyword(word)) statement_kind = kind;
    next_word("TABLE");
  } else if (p.IsKeyword("DROP")) {
    p.NextToken();
    if (p.IsKeyword("TABLE")) {
      statement_kind = kStatementDropTable;
    } else if (p.IsKeyword("INDEX")) {
      statement_kind = kStatementDropIndex;
    } else {
      p.ExpectedError("TABLE or INDEX");
    }
  } else if (p.IsKeyword("RENAME")) {
    statement_kind = kStatementRenameTable;
    next_word("TABLE");
  } else if (p.IsKeyword("START")) {
    statement_kind = kStatementStartTransaction;
    next_word("TRANSACTION");
  } else if (p.IsKeyword("ROLLBACK")) {
    statement_kind = kStatementRollback;
  } else if (p.IsKeyword("COMMIT")) {
    statement_kind = kStatementCommit;
  } else {
    p.ExpectedError(
        "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, "
        "REPAIR, UPGRADE, START, ROLLBACK, or COMMIT");
  }
}

// Runs the grammar rule of the statement's kind.
void ParseStatementOfKind(TStatementParser& parser, uint8_t statement_kind) {
  // Kinds without a case here, backup, restore and unknown, which ReadStatementKind never sets,
  // fall to default and parse nothing.
  switch (statement_kind) {
    case kStatementSelect:
      parser.ParseSelect();
      break;
    case kStatementInsert:
      parser.ParseInsert();
      break;
    case kStatementUpdate:
      parser.ParseUpdate();
      break;
    case kStatementDelete:
      parser.ParseDelete();
      break;
    case kStatementCreateTable:
      parser.ParseCreateTable();
      break;
    case kStatementAlterTable:
      parser.ParseAlterTable();
      break;
    case kStatementCreateIndex:
      parser.ParseCreateIndex();
      break;
    case kStatementDropIndex:
      parser.ParseDropIndex();
      break;
    case kStatementOptimizeTable:
      parser.ParseOptimizeTable();
      break;
    case kStatementExportTable:
    case kStatementImportTable:
      parser.ParseExportImport();
      break;
    case kStatementRepairTable:
      parser.ParseRepairTable();
      break;
    case kStatementRenameTable:
      parser.ParseRenameTable();
      break;
    case kStatementEmptyTable:
    case kStatementVerifyTable:
    case kStatementUpgradeTable:
    case kStatementDropTable:
      parser.ParseMaintenance();
      break;
    case kStatementStartTransaction:
      parser.ParseStartTransaction();
      break;
    case kStatementRollback:
      parser.ParseRollback();
      break;
    case kStatementCommit:
      parser.ParseCommit();
      break;
    default:
      break;
  }
}

}  // namespace

void TDataQuery::Parse(TParsedQuery* enclosing_query) {
  // A query that has already run is not parsed again.
  if (executed != 0) return;
  if (enclosing_query != nullptr) parent_query = static_cast<TDataQuery*>(enclosing_query);
  TExpressionParser& p = Parser();
  // Nesting is bounded because each level of IN sub-query recurses through parser, verifier and
  // WHERE walks; deeper text fails as an invalid expression.
  if (Depth() > kMaxQueryNesting) p.InvalidExpressionError();
  // A nested query's context lasts while it is read; the statement's own
  // context stays for its verification.
  std::optional<TContextScope> context_scope;
  // Only nested queries restore the context when they end, so an error after a sub-query names the
  // enclosing statement again.
  if (parent_query != nullptr) context_scope.emplace(p, Verifier());
  // Sub-queries, set queries and the SELECT of INSERT ... SELECT are SELECTs.
  const bool select_only = parent_query != nullptr;

  // The opening parenthesis is consumed before the text start is noted, so statement_text excludes
  // it; the matching ')' is expected at the end of ParseSelect.
  if (p.TokenKind() == '(') {
    p.NextToken();
    parenthesized = 1;
    if (!p.IsKeyword("SELECT")) p.ExpectedError("SELECT");
  }
  const size_t start = owner->CurrentTokenOffset();
  if (select_only && !p.IsKeyword("SELECT")) p.ExpectedError("SELECT");

  ReadStatementKind(p, *this);
  p.NextToken();
  const std::string& text = p.GetText();
  // The context is the text from the first keyword up to the token after the kind words. For
  // "create unique index i on t" ReadStatementKind stops at UNIQUE, the next token is INDEX, and
  // the context starts "CREATE UNIQUE".
  const size_t keywords_end = owner->CurrentTokenOffset();
  SetStatementContext(UpperCaseAscii(RemoveLineBreaks(TrimRightBlanks(text.substr(start, keywords_end - start)))) +
                      " " + std::string(kStatementContext));

  ParseStatementOfKind(*this, statement_kind);
  // The end is kept at or after the start, so the unsigned length of the substring can never wrap.
  const size_t end = std::max(start, owner->CurrentTokenOffset());
  statement_text = TrimRightBlanks(text.substr(start, end - start));
}

// ----- Common pieces -----

void TStatementParser::ParseEndOfStatement() {
  TExpressionParser& p = Parser();
  // A semicolon ends the statement at once; without one the token must be the end of the text.
  if (p.SkipKind(';')) return;
  if (!p.IsTokenKind(kTokenEnd)) p.ExpectedError("end of statement");
}

// A name or two names joined by one backslash, such as db\customers; a second backslash is left
// for the caller to reject.
std::string TStatementParser::ParseTableName() {
  TExpressionParser& p = Parser();
  if (!p.IsNameToken()) p.ExpectedError("table name");
  std::string name = p.TokenText();
  p.NextToken();
  if (p.TokenKind() == '\\') {
    p.NextToken();
    if (!p.IsNameToken()) p.ExpectedError("table name");
    name += "\\" + p.TokenText();
    p.NextToken();
  }
  return name;
}

std::string TStatementParser::ParseTargetName() {
  // The position of the target name is kept so that later errors about the table point at it.
  table_name_line = Parser().Line();
  table_name_column = Parser().CurrentColumn();
  return ParseTableName();
}

void TStatementParser::ParseIfExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return;
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  if_exists = 1;
}

void TStatementParser::ParseIfNotExists() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("IF")) return;
  p.NextToken();
  p.ExpectKeyword("NOT");
  p.NextToken();
  p.ExpectKeyword("EXISTS");
  p.NextToken();
  if_not_exists = 1;
}

int64_t TStatementParser::ParseIntegerToken(int64_t minimum, int64_t maximum) {
  TExpressionParser& p = Parser();
  if (!p.IsTokenKind(kTokenInteger)) p.ExpectedError("Integer");
  const std::string digits = p.TokenText();
  int64_t value = 0;
  // The whole token text must convert and fall in [minimum, maximum]; for TOP, 3000000000 is above
  // the int32 maximum and fails as "Integer", as does any text left unconverted.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < minimum || value > maximum)
    p.ExpectedError("Integer");
  p.NextToken();
  return value;
}

// Each other source table with an equal correlation name raises the error, placed at the other
// table's position, not the new one's.
void TStatementParser::CheckDuplicateCorrelation(std::string_view name, const TSourceTable& table) const {
  for (const auto& other : source_tables) {
    if (other.get() == &table) continue;
    if (CompareNames(other->correlation_name, name) == 0)
      Verifier().ErrorAt(other->line, other->column, "Duplicate table or table correlation name " + std::string(name));
  }
}

TSourceTable& TStatementParser::ParseSourceTable(const Words& end_words) {
  TExpressionParser& p = Parser();
  // The table is stored before its name is read, so it is already owned if the name fails to
  // parse; positions are 1-based and capped at 65535 for the uint16_t.
  auto table = std::make_unique<TSourceTable>(Query());
  table->position = static_cast<uint16_t>(std::min<size_t>(source_tables.size() + 1, 65535));
  table->line = p.Line();
  table->column = p.CurrentColumn();
  TSourceTable& item = *table;
  source_tables.push_back(std::move(table));
  item.SetTableName(ParseTableName());
  if (p.IsKeyword("AS")) {
    p.NextToken();
    if (!p.IsNameToken()) p.ExpectedError("table correlation name");
    item.SetCorrelationName(p.TokenText());
    p.NextToken();
  } else if (p.IsNameToken() && !(p.IsTokenKind(kTokenIdentifier) && IsEndWord(p, end_words))) {
    item.SetCorrelationName(p.TokenText());
    p.NextToken();
  }
  if (p.IsKeyword("EXCLUSIVE")) {
    item.exclusive = 1;
    p.NextToken();
  }
  CheckDuplicateCorrelation(item.correlation_name, item);
  return item;
}

// Each round reads one join and its ON condition. The caller only enters on JOIN, INNER, LEFT or
// RIGHT, so FULL can be met only after a first join.
void TStatementParser::ParseJoins(int32_t& open_parentheses) {
  TExpressionParser& p = Parser();
  bool first = true;
  for (;;) {
    uint8_t kind = kJoinInner;
    if (p.IsKeyword("JOIN")) {
      kind = kJoinInner;
    } else if (p.IsKeyword("INNER")) {
      p.NextToken();
      // The JOIN found here stays current, as it does for a bare JOIN, and is passed by the step
      // after the branches.
      p.ExpectKeyword("JOIN");
    } else if (p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) {
      kind = p.IsKeyword("LEFT") ? kJoinLeftOuter : kJoinRightOuter;
      p.NextToken();
      if (p.IsKeyword("OUTER")) p.NextToken();
      p.ExpectKeyword("JOIN");
    } else if (!first && p.IsKeyword("FULL")) {
      // Full outer joins are not supported.
      p.InvalidExpressionError();
    } else {
      return;
    }
    first = false;
    p.NextToken();
    TSourceTable& table = ParseSourceTable(kJoinEndWords);
    p.ExpectKeyword("ON");
    p.NextToken();
    auto join = std::make_unique<TJoinExpression>();
    join->kind = kind;
    join->table = &table;
    join->condition = p.ParseExpression(kJoinConditionFlags);
    join_expressions.push_back(std::move(join));
    has_joins = 1;
    while (open_parentheses > 0 && p.SkipKind(')')) --open_parentheses;
  }
}

// {"("} source table item {join} {"," ...}; with update_from, the first
// item names the UPDATE table again and adds no table.
void TStatementParser::ParseSourceItems(const Words& end_words, bool update_from) {
  TExpressionParser& p = Parser();
  bool first = true;
  for (;;) {
    int32_t open = 0;
    while (p.SkipKind('(')) ++open;
    // UPDATE t SET ... FROM t, u: the first FROM item must repeat the UPDATE table, compared by
    // base name after path delimiters are normalized and the table data extension is taken off,
    // and any alias must equal that table's correlation name; no table is added for it.
    if (update_from && first) {
      TSourceTable& target = *source_tables.front();
      const int32_t line = p.Line();
      const int32_t column = p.CurrentColumn();
      const std::string found = p.CurrentTokenText();
      const std::string name = ParseTableName();
      const std::string base =
          ExtractFileBaseName(NormalizePathDelimiters(name), Engine().TableDataExtension());
      if (CompareNames(base, target.table_name) != 0)
        Verifier().ErrorAt(line, column, "Expected UPDATE table name but instead found " + found);
      bool has_alias = false;
      if (p.IsKeyword("AS")) {
        p.NextToken();
        if (!p.IsNameToken()) p.ExpectedError("table correlation name");
        has_alias = true;
      } else if (p.IsNameToken() && !(p.IsTokenKind(kTokenIdentifier) && IsEndWord(p, end_words))) {
        has_alias = true;
      }
      if (has_alias) {
        if (CompareNames(p.TokenText(), target.correlation_name) != 0) p.ExpectedError("UPDATE table correlation name");
        p.NextToken();
      }
    } else {
      ParseSourceTable(end_words);
    }
    if (p.IsKeyword("JOIN") || p.IsKeyword("INNER") || p.IsKeyword("LEFT") || p.IsKeyword("RIGHT")) ParseJoins(open);
    while (open > 0 && p.SkipKind(')')) --open;
    // Parentheses still open after the item and its joins are an error.
    if (open > 0) p.ExpectedCharError(')');
    first = false;
    if (!p.SkipKind(',')) return;
    // Tables listed with commas are joins as well, so a comma sets has_joins as a JOIN does.
    has_joins = 1;
  }
}

void TStatementParser::ParseWhere() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("WHERE")) return;
  p.NextToken();
  has_where = 1;
  where = p.ParseExpression(kWhereFlags);
}

// ----- SELECT -----

void TStatementParser::ParseSelect() {
  TExpressionParser& p = Parser();
  // SELECT @@IDENTITY stands alone: two '@' tokens, IDENTITY and the end of statement, with no
  // FROM.
  if (p.TokenKind() == '@') {
    p.NextToken();
    p.RequireKind('@');
    p.NextToken();
    p.ExpectKeyword("IDENTITY");
    p.NextToken();
    select_identity = 1;
    ParseEndOfStatement();
    return;
  }
  if (p.IsKeyword("ALL")) p.NextToken();
  if (p.IsKeyword("DISTINCT")) {
    distinct = 1;
    p.NextToken();
  }
  do {
    ParseSelectColumn();
  } while (p.SkipKind(','));
  // A lone bare star makes a SELECT *; COUNT(*) has an aggregate and does not.
  if (result_fields.size() == 1 && result_fields.front()->name == "*" && result_fields.front()->aggregate == 0)
    select_star = 1;
  if (p.IsKeyword("INTO")) {
    // INTO is refused in nested queries; it also turns a live result request off.
    if (Query().parent_query != nullptr) p.InvalidExpressionError();
    p.NextToken();
    request_live = 0;
    table_name = ParseTargetName();
  }
  p.ExpectKeyword("FROM");
  p.NextToken();
  Words end_words = kSelectEndWords;
  // In INSERT ... SELECT the INSERT's COMMIT clause follows the SELECT, so COMMIT must end a table
  // item there too.
  if (Query().SubQueryRole() == kSubQueryRoleInsertSelect) end_words.push_back("COMMIT");
  ParseSourceItems(end_words, false);
  ParseWhere();
  ParseGroupBy();
  if (p.IsKeyword("HAVING")) {
    p.NextToken();
    has_having = 1;
    having_given = 1;
    having = p.ParseExpression(kHavingFlags);
  }
  // A set query leaves ORDER BY to the first query of its chain, which reads it after the whole
  // chain.
  if (!Query().IsSetQuery()) ParseOrderBy();
  ParseSelectOptions();
  if (parenthesized != 0) p.ExpectKind(')');
  if (Query().IsSetQuery()) return;
  // Set operations may not follow a written ORDER BY; the one generated for an IN sub-query does
  // not stop them.
  if (has_order_by == 0 || order_by_generated != 0) ParseSetOperations();
  if (Query().parent_query == nullptr) ParseEndOfStatement();
}

void TStatementParser::ParseSelectColumn() {
  TExpressionParser& p = Parser();
  // The field is stored before its expression is parsed, so it is owned even if the parse fails.
  auto field = std::make_unique<TResultField>(&Query());
  TResultField& f = *field;
  result_fields.push_back(std::move(field));
  p.NoteExpressionStart();
  f.expression = p.ParseExpression(kSelectColumnFlags);
  f.text = p.ExpressionTextSinceStart();
  if (f.text.size() > kMaxShortTextLength) f.text.resize(kMaxShortTextLength);
  TExpTreePtr alias;
  if (p.IsKeyword("AS")) {
    p.NextToken();
    alias = p.ParsePrimary(kParseQualifiedNames);
  } else if (p.IsNameToken() && !p.IsKeyword("INTO") && !p.IsKeyword("FROM")) {
    alias = p.ParsePrimary(kParseQualifiedNames);
  }
  if (alias != nullptr) {
    Verifier().RequireColumn(*alias);
    f.result_name = alias->column_name;
    f.name_is_default = 0;
    f.alias_token = std::move(alias);
  }
  TExpToken& expression = *f.expression;
  // A bare column gives its own name as result name unless an alias was given or it is the star;
  // an aggregate at the top is set up as one, an aggregate deeper in the tree is checked and makes
  // a computed column, and anything else is computed.
  if (expression.token_class == C::Column) {
    f.computed = 0;
    f.table_name = expression.table_name;
    f.name = expression.column_name;
    if (f.name_is_default != 0 && f.name != "*") f.result_name = f.name;
  } else if (IsAggregateCall(expression)) {
    Query().SetupAggregateColumn(f, f.text);
  } else if (HasAggregateCall(expression)) {
    Query().CheckAggregateExpression(expression);
    f.computed = 1;
    f.has_aggregate = 1;
    has_computed_columns = 1;
    aggregate_in_expression = 1;
  } else {
    f.computed = 1;
    has_computed_columns = 1;
  }
}

void TStatementParser::ParseGroupBy() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("GROUP")) return;
  p.NextToken();
  p.ExpectKeyword("BY");
  p.NextToken();
  has_group_by = 1;
  do {
    auto item = std::make_unique<TGroupByField>(&Query());
    p.NoteExpressionStart();
    // Only a primary is read, a column or an integer, never a whole expression.
    item->token = p.ParsePrimary(kParseQualifiedNames);
    item->text = p.ExpressionTextSinceStart();
    ReadColumnReference(Verifier(), *item);
    group_by_fields.push_back(std::move(item));
  } while (p.SkipKind(','));
}

void TStatementParser::ParseOrderBy() {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("ORDER")) {
    // An IN sub-query without ORDER BY gets ORDER BY 1, its one column, for the lookups; the flag
    // marks it as generated.
    if (Query().SubQueryRole() == kSubQueryRoleIn && order_by_generated == 0 && has_order_by == 0) {
      // An IN sub-query is ordered by its one column, for the lookups.
      has_order_by = 1;
      order_by_generated = 1;
      order_by_no_case = 0;
      auto item = std::make_unique<TOrderByField>(&Query());
      item->column_number = 1;
      item->text = "1";
      order_by_fields.push_back(std::move(item));
    }
    return;
  }
  p.NextToken();
  p.ExpectKeyword("BY");
  p.NextToken();
  // A written ORDER BY replaces a generated one instead of adding to it.
  if (order_by_generated != 0) {
    order_by_fields.clear();
    order_by_generated = 0;
  }
  has_order_by = 1;
  do {
    auto item = std::make_unique<TOrderByField>(&Query());
    p.NoteExpressionStart();
    item->token = p.ParsePrimary(kParseQualifiedNames);
    item->text = p.ExpressionTextSinceStart();
    if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
      p.NextToken();
    } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
      item->descending = 1;
      p.NextToken();
    }
    ReadColumnReference(Verifier(), *item);
    order_by_fields.push_back(std::move(item));
  } while (p.SkipKind(','));
  // NOCASE follows the whole list and applies to every item.
  if (p.IsKeyword("NOCASE")) {
    order_by_no_case = 1;
    p.NextToken();
  }
}

void TStatementParser::ParseSelectOptions() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("TOP")) {
    p.NextToken();
    top = static_cast<int32_t>(ParseIntegerToken(0, std::numeric_limits<int32_t>::max()));
  }
  if (p.IsKeyword("LOCALE")) ParseLocaleOption();
  if (p.IsKeyword("ENCRYPTED")) ParseEncryptedOption();
  ParseJoinOptimizeOptions();
}

void TStatementParser::ParseJoinOptimizeOptions() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("NOJOINOPTIMIZE")) {
    no_join_optimize = 1;
    p.NextToken();
  }
  if (p.IsKeyword("JOINOPTIMIZECOSTS")) {
    join_optimize_costs = 1;
    p.NextToken();
  }
}

// Each set query is a new query of the same owner, parsed with this one as parent; its own
// ParseSelect returns before set operations, so the chain stays one flat list under the first
// query.
void TStatementParser::ParseSetOperations() {
  TExpressionParser& p = Parser();
  TDataQuery* last = nullptr;
  while (p.IsKeyword("UNION") || p.IsKeyword("INTERSECT") || p.IsKeyword("EXCEPT")) {
    uint8_t operation = p.IsKeyword("UNION") ? kSetUnion : p.IsKeyword("INTERSECT") ? kSetIntersect : kSetExcept;
    p.NextToken();
    if (p.IsKeyword("ALL")) {
      // ALL turns each operation into the next number: UNION 1 to UNION ALL 2, INTERSECT 3 to 4,
      // EXCEPT 5 to 6. DISTINCT is the default and is just skipped.
      ++operation;
      p.NextToken();
    } else if (p.IsKeyword("DISTINCT")) {
      p.NextToken();
    }
    auto query = std::make_unique<TDataQuery>(Query().owner);
    query->request_live = 1;
    query->set_operation = operation;
    TDataQuery* set_query = query.get();
    Query().AddSetQuery(std::move(query));
    {
      TCurrentQuery current(p, set_query);
      set_query->Parse(&Query());
    }
    last = set_query;
  }
  if (last == nullptr) return;
  // The last query reads the options written after it as its own; outside
  // parentheses they close the whole chain, so its TOP limits the whole
  // result (as a TOP after an ORDER BY of the chain does).
  if (last->parenthesized == 0 && last->top >= 0) {
    // A TOP of 0 or more counts as given. "SELECT TOP 10 ... UNION SELECT ... TOP 5" gives the
    // chain TOP 5, the smaller, and clears the last query's; without the first TOP the chain takes
    // 5.
    top = top >= 0 ? std::min(top, last->top) : last->top;
    last->top = -1;
  }
  ParseOrderBy();
  ParseSelectOptions();
}

// ----- INSERT, UPDATE, DELETE -----

TUpdateField& TStatementParser::ParseUpdateColumn() {
  TExpressionParser& p = Parser();
  auto field = std::make_unique<TUpdateField>(&Query());
  p.NoteExpressionStart();
  field->column_token = p.ParsePrimary(kParseQualifiedNames);
  field->text = p.ExpressionTextSinceStart();
  Verifier().RequireColumn(*field->column_token);
  field->table_name = field->column_token->table_name;
  field->name = field->column_token->column_name;
  update_fields.push_back(std::move(field));
  return *update_fields.back();
}

void TStatementParser::ParseInsert() {
  TExpressionParser& p = Parser();
  request_live = 1;
  p.ExpectKeyword("INTO");
  p.NextToken();
  ParseSourceTable(kInsertEndWords);
  bool parenthesized_select = false;
  auto all_columns = [&] {
    auto field = std::make_unique<TUpdateField>(&Query());
    field->name = "*";
    p.SaveTokenPosition();
    field->column_token.reset(p.NewToken());
    field->column_token->token_class = C::Column;
    field->column_token->column_name = "*";
    field->column_token->text = "*";
    update_fields.push_back(std::move(field));
  };
  // With no column list, one "*" field stands for every column of the table.
  if (p.TokenKind() != '(') {
    all_columns();
  } else {
    p.NextToken();
    if (p.IsKeyword("SELECT")) {
      // INSERT INTO t (SELECT ...): all columns from a parenthesized SELECT,
      // whose ")" is read after it.
      all_columns();
      parenthesized_select = true;
    } else {
      do {
        ParseUpdateColumn();
      } while (p.SkipKind(','));
      p.ExpectKind(')');
    }
  }
  if (!parenthesized_select && p.IsKeyword("VALUES")) {
    p.NextToken();
    p.ExpectKind('(');
    do {
      auto value = std::make_unique<TUpdateValue>(&Query());
      p.NoteExpressionStart();
      // VALUES items allow parameters only: no column references, predicates or sub-queries. Their
      // count is not matched to the columns here.
      value->expression = p.ParseExpression(kParseParameters);
      value->text = p.ExpressionTextSinceStart();
      update_values.push_back(std::move(value));
    } while (p.SkipKind(','));
    p.ExpectKind(')');
  } else if (p.IsKeyword("SELECT")) {
    auto query = std::make_unique<TDataQuery>(Query().owner);
    // The role is set before Parse, since ParseSelect asks SubQueryRole() for it while reading the
    // table items.
    query->sub_query_kind = kSubQueryRoleInsertSelect;
    query->sub_query_flag = 1;
    query->request_live = 1;
    TDataQuery* sub_query = query.get();
    Query().AddSubQuery(std::move(query));
    {
      TCurrentQuery current(p, sub_query);
      sub_query->Parse(&Query());
    }
    if (parenthesized_select) p.ExpectKind(')');
  } else {
    p.ExpectedError("VALUES or SELECT");
  }
  ParseCommitClause();
  ParseEndOfStatement();
}

void TStatementParser::ParseUpdate() {
  TExpressionParser& p = Parser();
  request_live = 1;
  if (!p.IsNameToken()) p.ExpectedError("table name");
  ParseSourceTable(kUpdateEndWords);
  p.ExpectKeyword("SET");
  p.NextToken();
  do {
    ParseUpdateColumn();
    p.ExpectKind('=');
    auto value = std::make_unique<TUpdateValue>(&Query());
    p.NoteExpressionStart();
    value->expression = p.ParseExpression(kUpdateValueFlags);
    value->text = p.ExpressionTextSinceStart();
    update_values.push_back(std::move(value));
  } while (p.SkipKind(','));
  if (p.IsKeyword("FROM")) {
    p.NextToken();
    // The FROM items of UPDATE re-name its own table first (update_from) and stop at the DELETE
    // end words.
    ParseSourceItems(kDeleteEndWords, true);
  }
  ParseWhere();
  ParseCommitClause();
  ParseJoinOptimizeOptions();
  ParseEndOfStatement();
}

void TStatementParser::ParseDelete() {
  TExpressionParser& p = Parser();
  request_live = 1;
  p.ExpectKeyword("FROM");
  p.NextToken();
  ParseSourceItems(kDeleteEndWords, false);
  ParseWhere();
  ParseCommitClause();
  ParseJoinOptimizeOptions();
  ParseEndOfStatement();
}

void TStatementParser::ParseCommitClause() {
  TExpressionParser& p = Parser();
  // COMMIT takes INTERVAL n with an optional FLUSH, or FLUSH alone; COMMIT with neither is an
  // error.
  if (!p.IsKeyword("COMMIT")) return;
  p.NextToken();
  if (p.IsKeyword("INTERVAL")) {
    p.NextToken();
    commit_interval = static_cast<int32_t>(ParseIntegerToken(0, std::numeric_limits<int32_t>::max()));
    commit_interval_given = 1;
    if (p.IsKeyword("FLUSH")) {
      commit_flush = 1;
      p.NextToken();
    }
  } else if (p.IsKeyword("FLUSH")) {
    commit_flush = 1;
    p.NextToken();
  } else {
    p.ExpectedError("INTERVAL and/or FLUSH");
  }
}

// ----- Transactions -----

void TStatementParser::ParseStartTransaction() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    // WITH names the tables of the transaction; a list kept from before is emptied and reused.
    if (transaction_tables == nullptr) {
      transaction_tables = std::make_unique<std::vector<std::string>>();
    } else {
      transaction_tables->clear();
    }
    do {
      transaction_tables->push_back(ParseTableName());
    } while (p.SkipKind(','));
  }
  ParseEndOfStatement();
}

void TStatementParser::ParseRollback() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WORK")) p.NextToken();
  ParseEndOfStatement();
}

void TStatementParser::ParseCommit() {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("WORK")) p.NextToken();
  if (p.IsKeyword("FLUSH")) {
    commit_flush = 1;
    p.NextToken();
  }
  ParseEndOfStatement();
}

}  // namespace vorlek
