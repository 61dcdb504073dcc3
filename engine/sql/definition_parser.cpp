// The definition parser: CREATE TABLE, ALTER TABLE, CREATE INDEX, DROP INDEX
// and the maintenance statements (EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY,
// REPAIR, UPGRADE, DROP and RENAME TABLE). One function per grammar rule;
// they fill the column and index records that verification turns into
// descriptors.
#include <cstring>
#include <limits>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/typed_operators.h"
#include "engine/lib/field_types.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_walks.h"

namespace vorlek {

namespace {

using C = TExpTokenClass;
using Words = std::vector<std::string_view>;

// Words that end the column list of CREATE TABLE.
const Words kColumnListEndWords = {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE", "TEXT",
                                   "DESCRIPTION", "BLOB",   "LOCALE", "ENCRYPTED", "USER"};
// Words after REDEFINE's column that are not a new name.
const Words kRedefineStopWords = {"AT",      "DESCRIPTION", "NOT",   "NULLABLE", "DEFAULT", "MIN",    "MINIMUM",
                                  "MAX",     "MAXIMUM",     "CHARCASE", "COMPRESS", "TEXT",  "STOP",  "SPACE",
                                  "INCLUDE", "INDEX",       "BLOB",  "LOCALE",   "ENCRYPTED", "USER", "LAST",
                                  "NOBACKUP"};
// These words start a table-level primary key. They are also column-list end words, so the CREATE
// TABLE column loop stops exactly where ParsePrimaryKey begins.
const Words kPrimaryKeyWords = {"CONSTRAINT", "PRIMARY", "UNIQUE", "NOCASE"};

bool AtWord(const TExpressionParser& parser, const Words& words) {
  // Only an identifier token can match, so a string token spelling one of the words never does.
  if (!parser.IsTokenKind(kTokenIdentifier)) return false;
  for (std::string_view word : words)
    if (parser.IsKeyword(word)) return true;
  return false;
}

// Keeps the first length characters and leaves shorter text unchanged. For example,
// Cut("CUSTOMERS", 4) gives "CUST".
std::string Cut(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// The text of a verified, evaluated string constant.
std::string StringValue(const TExpToken& node) {
  // A null value or a non-positive size gives empty text. Otherwise reading stops at the first
  // zero byte within data_size, so trailing zero bytes are not part of the result.
  if (node.is_null || node.data_size <= 0) return {};
  const auto* bytes = reinterpret_cast<const char*>(node.Value());
  return std::string(bytes, strnlen(bytes, static_cast<size_t>(node.data_size)));
}

// Answers false for every column the verifier asks about, so a full-text option value can name no
// column.
bool ResolveNoColumn(void* /*owner*/, TExpToken& /*node*/) { return false; }

}  // namespace

// Raises VORLEK_PRIMARYKEYREDEFINE when a primary record not marked drop is already present, so
// ALTER TABLE may drop the primary key and add one in the same statement. The new record is
// appended and stamped with the current token's position. The returned reference stays valid as
// the vector grows because it holds unique_ptrs.
TCreateIndex& TStatementParser::NewIndex(bool primary) {
  TExpressionParser& p = Parser();
  if (primary) {
    // One primary key per table; it always takes slot 0, wherever it stands.
    for (const auto& index : create_indexes)
      if (index->primary != 0 && index->drop == 0)
        Engine().RaiseError(VORLEK_PRIMARYKEYREDEFINE, {.database = Query().GetDatabase().GetDisplayName(), .table = table_name});
  }
  auto index = std::make_unique<TCreateIndex>(&Query());
  index->primary = primary ? 1 : 0;
  index->line = p.Line();
  index->column = p.CurrentColumn();
  create_indexes.push_back(std::move(index));
  return *create_indexes.back();
}

// ----- CREATE TABLE -----

void TStatementParser::ParseCreateTable() {
  TExpressionParser& p = Parser();
  ParseIfNotExists();
  table_name = ParseTargetName();
  p.ExpectKind('(');
  // Columns are read until ')' or a table-level word. Attributes are parsed unless a comma follows
  // the definition at once, and the first column without a trailing comma ends the loop.
  while (p.TokenKind() != ')' && !AtWord(p, kColumnListEndWords)) {
    create_fields.push_back(std::make_unique<TCreateField>(&Query()));
    TCreateField& field = *create_fields.back();
    ParseColumnDefinition(field, true);
    if (p.TokenKind() != ',') ParseColumnAttributes(field);
    if (p.TokenKind() != ',') break;
    p.NextToken();
  }
  // At most one table-level primary key clause is read, and only after the last column.
  if (AtWord(p, kPrimaryKeyWords)) ParsePrimaryKey(NewIndex(true));
  // Table options sit inside the parentheses, before the closing ')'. Passing false rejects
  // NOBACKUP.
  ParseTableOptions(false);
  p.ExpectKind(')');
  ParseEndOfStatement();
}

void TStatementParser::ParsePrimaryKey(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("CONSTRAINT")) {
    p.NextToken();
    if (!p.IsNameToken()) p.ExpectedError("constraint name");
    p.NextToken();  // the name is not kept
  }
  // UNIQUE and NOCASE come between the optional CONSTRAINT name and PRIMARY KEY, as in CONSTRAINT
  // pk NOCASE PRIMARY KEY (a DESC) COMPRESS FULL.
  ParseIndexFlags(index);
  p.ExpectKeyword("PRIMARY");
  p.NextToken();
  p.ExpectKeyword("KEY");
  p.NextToken();
  ParseIndexFields(index);
  ParseIndexCompression(index);
}

void TStatementParser::ParseColumnDefinition(TCreateField& field, bool type_required) {
  TExpressionParser& p = Parser();
  p.NoteExpressionStart();
  TExpTreePtr name = p.ParsePrimary(0);
  // The text is the name's source text as written, kept for error messages and for copies into key
  // fields.
  const std::string text = p.ExpressionTextSinceStart();
  Verifier().RequireColumn(*name);
  // The first call on a record fills name, text and name_token. A second call on the same record,
  // as REDEFINE makes, fills new_name instead.
  if (field.name_token == nullptr) {
    field.name = Cut(name->column_name, kMaxFieldNameLength);
    field.text = Cut(text, kMaxShortTextLength);
    field.name_token = std::move(name);
  } else {
    field.new_name = Cut(name->column_name, kMaxFieldNameLength);
    field.new_name_token = std::move(name);
  }
  TExpTreePtr type(new TExpToken());
  // The type token gets the current position so that a length or scale error points at the type.
  type->line = p.Line();
  type->column = p.CurrentColumn();
  type->text = p.CurrentTokenText();
  // When the type is optional and absent, the field returns with type_given still false.
  if (!p.ParseDataType(*type, 0, !type_required)) return;
  Verifier().VerifyLengthScale(*type);
  field.type_given = true;
  field.type.type = type->data_type;
  field.type.subtype = type->subtype;
  field.type.size = 0;
  field.type.scale = 0;
  switch (type->data_type) {
    // For a string, size is data_size minus one, floored at 0 (a data_size of 21 gives 20). The
    // 512 default applies only when there is no length child and the subtype is not GUID.
    case kFieldTypeString:
      // A string column without a length holds 512 characters.
      field.type.size = type->GetChild(1) == nullptr && type->subtype != kFieldSubtypeGuid
                            ? 512
                            : static_cast<uint16_t>(std::max(type->data_size - 1, 0));
      break;
    // Byte types keep data_size, with a negative value turned into 0. BCD keeps only its scale
    // with size 0, and every other type has size and scale 0.
    case kFieldTypeBytes:
    case kFieldTypeVarBytes:
      field.type.size = static_cast<uint16_t>(std::max(type->data_size, 0));
      break;
    case kFieldTypeBcd:
      field.type.scale = type->scale;
      break;
    default:
      break;
  }
}

// Every attribute is optional, but they must come in this order: DESCRIPTION, NOT NULL or
// NULLABLE, PRIMARY KEY or UNIQUE, DEFAULT, MIN, MAX, CHARCASE, COMPRESS. One out of order stays
// as the current token for the caller.
void TStatementParser::ParseColumnAttributes(TCreateField& field) {
  TExpressionParser& p = Parser();
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("String");
    field.description = Cut(p.TokenText(), kMaxFieldDescriptionLength);
    field.description_given = 1;
    p.NextToken();
  }
  if (p.IsKeyword("NOT")) {
    p.NextToken();
    p.ExpectKeyword("NULL");
    p.NextToken();
    field.required = 1;
    field.required_given = 1;
  } else if (p.IsKeyword("NULLABLE")) {
    p.NextToken();
    field.required = 0;
    field.required_given = 1;
  }
  if (p.IsKeyword("PRIMARY")) {
    TCreateIndex& index = NewIndex(true);
    // In ALTER TABLE a column's PRIMARY KEY adds the primary key, and may
    // not replace one the table already has.
    index.add = statement_kind == kStatementAlterTable ? 1 : 0;
    p.NextToken();
    p.ExpectKeyword("KEY");
    p.NextToken();
    // The key field copies the column's name, its source text and a copy of its name token. The
    // index then refers to the column exactly as written.
    auto key = std::make_unique<TCreateIndexField>(&Query());
    key->name = field.name;
    key->text = field.text;
    key->token.reset(CopyExpression(field.name_token.get()));
    index.fields.push_back(std::move(key));
  } else if (p.IsKeyword("UNIQUE")) {
    // UNIQUE on a column makes a unique secondary index named after the column, with that column
    // as its only key.
    TCreateIndex& index = NewIndex(false);
    p.NextToken();
    index.unique = 1;
    index.name = field.name;
    auto key = std::make_unique<TCreateIndexField>(&Query());
    key->name = field.name;
    key->text = field.text;
    key->token.reset(CopyExpression(field.name_token.get()));
    index.fields.push_back(std::move(key));
  }
  if (p.IsKeyword("DEFAULT")) {
    p.NextToken();
    field.default_text = ParseFieldLimitValue("default expression");
    field.default_given = 1;
  }
  if (p.IsKeyword("MIN") || p.IsKeyword("MINIMUM")) {
    p.NextToken();
    field.min_text = ParseFieldLimitValue("minimum expression");
    field.min_given = 1;
  }
  if (p.IsKeyword("MAX") || p.IsKeyword("MAXIMUM")) {
    p.NextToken();
    field.max_text = ParseFieldLimitValue("maximum expression");
    field.max_given = 1;
  }
  if (p.IsKeyword("CHARCASE")) {
    p.NextToken();
    if (p.IsKeyword("UPPER")) {
      field.char_case = kCharacterCaseUpper;
    } else if (p.IsKeyword("LOWER")) {
      field.char_case = kCharacterCaseLower;
    } else if (p.IsKeyword("NOCHANGE")) {
      field.char_case = kCharacterCaseNone;
    } else {
      p.ExpectedError("UPPER, LOWER, or NOCHANGE");
    }
    field.char_case_given = 1;
    p.NextToken();
  }
  if (p.IsKeyword("COMPRESS")) {
    p.NextToken();
    // The compression level must be between 0 and 255 to fit uint8_t.
    field.compression = static_cast<uint8_t>(ParseIntegerToken(0, std::numeric_limits<uint8_t>::max()));
    field.compression_given = 1;
  }
}

// Accepts one literal token (a CURRENT_ word, TRUE, FALSE, a string, an integer or a float) or a
// sign followed by one token. It returns the source text, so '-' then '5' gives "-5". The sign
// case rejects only end of input as the next token, and the result is cut to kMaxLimitTextLength.
std::string TStatementParser::ParseFieldLimitValue(std::string_view what) {
  TExpressionParser& p = Parser();
  std::string text;
  if (p.IsKeyword("CURRENT_DATE") || p.IsKeyword("CURRENT_TIME") || p.IsKeyword("CURRENT_TIMESTAMP") ||
      p.IsKeyword("CURRENT_GUID") || p.IsKeyword("TRUE") || p.IsKeyword("FALSE") || p.IsStringToken() ||
      p.IsTokenKind(kTokenInteger) || p.IsTokenKind(kTokenFloat)) {
    text = p.TokenText();
  } else if (p.TokenKind() == '-' || p.TokenKind() == '+') {
    const char sign = static_cast<char>(p.TokenKind());
    p.NextToken();
    if (p.IsTokenKind(kTokenEnd)) p.ExpectedError(what);
    text = std::string(1, sign) + p.TokenText();
  } else {
    p.ExpectedError(what);
  }
  p.NextToken();
  return Cut(text, kMaxLimitTextLength);
}

// ----- Index definitions -----

void TStatementParser::ParseIndexFlags(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  // Both flags are optional, and UNIQUE must come before NOCASE.
  if (p.IsKeyword("UNIQUE")) {
    index.unique = 1;
    p.NextToken();
  }
  if (p.IsKeyword("NOCASE")) {
    index.no_case = 1;
    p.NextToken();
  }
}

// A key list needs '(' and at least one field. Further fields are separated by commas, and the
// list ends with ')'.
void TStatementParser::ParseIndexFields(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  p.ExpectKind('(');
  do {
    ParseIndexField(index);
  } while (p.SkipKind(','));
  p.ExpectKind(')');
}

void TStatementParser::ParseIndexField(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  auto field = std::make_unique<TCreateIndexField>(&Query());
  p.NoteExpressionStart();
  // Each key is a single column reference. The text cut to kMaxShortTextLength is stored beside
  // the uncut column name.
  field->token = p.ParsePrimary(0);
  field->text = Cut(p.ExpressionTextSinceStart(), kMaxShortTextLength);
  Verifier().RequireColumn(*field->token);
  field->name = field->token->column_name;
  // ASC or ASCENDING is consumed without changing the record. Only DESC or DESCENDING sets
  // descending.
  if (p.IsKeyword("ASC") || p.IsKeyword("ASCENDING")) {
    p.NextToken();
  } else if (p.IsKeyword("DESC") || p.IsKeyword("DESCENDING")) {
    field->descending = 1;
    p.NextToken();
  }
  index.fields.push_back(std::move(field));
}

void TStatementParser::ParseIndexCompression(TCreateIndex& index) {
  TExpressionParser& p = Parser();
  if (!p.IsKeyword("COMPRESS")) return;
  p.NextToken();
  // Each word maps to one key-compression constant. Any other word raises an error naming the four
  // choices.
  if (p.IsKeyword("FULL")) {
    index.compression = kKeyCompressionFull;
  } else if (p.IsKeyword("DUPBYTE")) {
    index.compression = kKeyCompressionDuplicates;
  } else if (p.IsKeyword("TRAILBYTE")) {
    index.compression = kKeyCompressionTrailing;
  } else if (p.IsKeyword("NONE")) {
    index.compression = kKeyCompressionNone;
  } else {
    p.ExpectedError("FULL, DUPBYTE, TRAILBYTE, or NONE");
  }
  p.NextToken();
}

// ----- Table options -----

void TStatementParser::ParseLocaleOption() {
  TExpressionParser& p = Parser();
  p.NextToken();  // LOCALE
  // LOCALE CODE takes a decimal id. A non-integer token, more than 10 digits, a value above
  // 4294967295 or an id the engine rejects all raise "locale code". The 10-digit limit keeps stoll
  // within int64: 9999999999 parses, then fails the uint32 range test.
  if (p.IsKeyword("CODE")) {
    p.NextToken();
    int64_t id = -1;
    if (p.IsTokenKind(kTokenInteger)) {
      const std::string digits = p.TokenText();
      if (digits.size() <= 10) id = std::stoll(digits);
    }
    if (id < 0 || id > std::numeric_limits<uint32_t>::max() || !Engine().IsValidLocaleID(static_cast<uint32_t>(id)))
      p.ExpectedError("locale code");
    locale_id = static_cast<uint32_t>(id);
  } else {
    // Without CODE, the token must be a locale name the engine knows. Its id is then looked up by
    // that same text.
    if (!p.IsNameToken() || !Engine().LocaleNameExists(p.TokenText())) p.ExpectedError("locale constant");
    locale_id = Engine().GetLocaleID(p.TokenText());
  }
  locale_given = 1;
  p.NextToken();
}

void TStatementParser::ParseEncryptedOption() {
  TExpressionParser& p = Parser();
  p.NextToken();  // ENCRYPTED
  p.ExpectKeyword("WITH");
  p.NextToken();
  if (!p.IsStringToken()) p.ExpectedError("String");
  password = p.TokenText();
  // An empty password leaves the table unencrypted, yet encrypted_given is still set.
  encrypted = password.empty() ? 0 : 1;
  encrypted_given = 1;
  p.NextToken();
}

// Every option is optional, but they must follow this order: TEXT INDEX (then STOP WORDS, SPACE
// CHARS, INCLUDE CHARS), DESCRIPTION, INDEX PAGE SIZE, BLOB BLOCK SIZE, LOCALE, ENCRYPTED, USER
// versions, LAST AUTOINC, and NOBACKUP only when altering.
void TStatementParser::ParseTableOptions(bool alter) {
  TExpressionParser& p = Parser();
  // A value of the full-text options: a constant expression of the additive
  // level, evaluated at once and taken as text.
  auto constant_text = [&]() -> std::string {
    TExpTreePtr value = p.ParseAdditive(0);
    TExpressionVerifier& verifier = Verifier();
    // A column found in the value is flagged through RequireConstant. Verification then runs with
    // a resolver that accepts no column, and the value must be of a string type. It is evaluated
    // with the locale_id current at this point.
    if (TExpToken* column = FindColumnNode(value.get())) verifier.RequireConstant(*column);
    verifier.SetContext(&Query(), &ResolveNoColumn);
    verifier.Verify(*value, false, true);
    verifier.CheckOperandType(*value, StringOnlyTypes(), true);
    EvaluateExpression(*value, nullptr, nullptr, nullptr, locale_id);
    return StringValue(*value);
  };
  if (p.IsKeyword("TEXT")) {
    p.NextToken();
    p.ExpectKeyword("INDEX");
    p.NextToken();
    text_index = std::make_unique<TCreateIndex>(&Query());
    p.ExpectKind('(');
    // TEXT INDEX () with no fields is accepted.
    if (p.TokenKind() != ')') {
      do {
        ParseIndexField(*text_index);
      } while (p.SkipKind(','));
    }
    p.ExpectKind(')');
    if (p.IsKeyword("STOP")) {
      p.NextToken();
      p.ExpectKeyword("WORDS");
      p.NextToken();
      stop_words.clear();
      const std::string words = constant_text();
      // The text is split on runs of bytes at or below 32 (space and control characters). For
      // example, " the  a\tan " gives the, a and an, and blank text gives an empty list that still
      // counts as given.
      size_t i = 0;
      while (i < words.size()) {
        while (i < words.size() && static_cast<unsigned char>(words[i]) <= 32) ++i;
        const size_t begin = i;
        while (i < words.size() && static_cast<unsigned char>(words[i]) > 32) ++i;
        if (i > begin) stop_words.push_back(words.substr(begin, i - begin));
      }
      stop_words_given = 1;
    }
    if (p.IsKeyword("SPACE")) {
      p.NextToken();
      p.ExpectKeyword("CHARS");
      p.NextToken();
      space_chars.reset();
      // Every byte of the text sets its bit, so 'xy' marks x and y. The set is cleared first, so
      // only this statement's characters remain.
      for (unsigned char c : constant_text()) space_chars.set(c);
      space_chars_given = 1;
    }
    if (p.IsKeyword("INCLUDE")) {
      p.NextToken();
      p.ExpectKeyword("CHARS");
      p.NextToken();
      include_chars.reset();
      for (unsigned char c : constant_text()) include_chars.set(c);
      include_chars_given = 1;
    }
  }
  if (p.IsKeyword("DESCRIPTION")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("String");
    description = Cut(p.TokenText(), kMaxShortTextLength);
    description_given = 1;
    p.NextToken();
  }
  if (p.IsKeyword("INDEX")) {
    p.NextToken();
    p.ExpectKeyword("PAGE");
    p.NextToken();
    p.ExpectKeyword("SIZE");
    p.NextToken();
    // Page size, block size and LAST AUTOINC each accept 0 through the int32_t maximum.
    index_page_size = static_cast<int32_t>(ParseIntegerToken(0, std::numeric_limits<int32_t>::max()));
    index_page_size_given = 1;
  }
  if (p.IsKeyword("BLOB")) {
    p.NextToken();
    p.ExpectKeyword("BLOCK");
    p.NextToken();
    p.ExpectKeyword("SIZE");
    p.NextToken();
    blob_block_size = static_cast<int32_t>(ParseIntegerToken(0, std::numeric_limits<int32_t>::max()));
    blob_block_size_given = 1;
  }
  if (p.IsKeyword("LOCALE")) ParseLocaleOption();
  if (p.IsKeyword("ENCRYPTED")) ParseEncryptedOption();
  // USER MAJOR | MINOR VERSION n, read twice so both may be given.
  for (int pass = 0; pass < 2 && p.IsKeyword("USER"); ++pass) {
    p.NextToken();
    const bool major = p.IsKeyword("MAJOR");
    // Either order is accepted. Writing the same word twice keeps the later value, so MAJOR
    // VERSION 2 then MAJOR VERSION 3 gives 3.
    if (!major && !p.IsKeyword("MINOR")) p.ExpectedError("MAJOR or MINOR");
    p.NextToken();
    p.ExpectKeyword("VERSION");
    p.NextToken();
    const auto version = static_cast<uint16_t>(ParseIntegerToken(0, std::numeric_limits<uint16_t>::max()));
    if (major) {
      user_major_version = version;
      user_major_version_given = 1;
    } else {
      user_minor_version = version;
      user_minor_version_given = 1;
    }
  }
  if (p.IsKeyword("LAST")) {
    p.NextToken();
    p.ExpectKeyword("AUTOINC");
    p.NextToken();
    last_auto_inc = static_cast<int32_t>(ParseIntegerToken(0, std::numeric_limits<int32_t>::max()));
    last_auto_inc_given = 1;
  }
  if (alter && p.IsKeyword("NOBACKUP")) {
    no_backup = 1;
    p.NextToken();
  }
}

// ----- ALTER TABLE -----

void TStatementParser::ParseAlterTable() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  // Reads comma-separated ADD, REDEFINE and DROP items. The first item without a trailing comma
  // ends the loop.
  while (p.IsKeyword("ADD") || p.IsKeyword("REDEFINE") || p.IsKeyword("DROP")) {
    const bool add = p.IsKeyword("ADD");
    const bool redefine = p.IsKeyword("REDEFINE");
    // The position is taken before NextToken, so index records point at the ADD, REDEFINE or DROP
    // word.
    const int32_t line = p.Line();
    const int32_t column = p.CurrentColumn();
    p.NextToken();
    auto place_index = [&](TCreateIndex& index) {
      index.line = line;
      index.column = column;
    };
    if ((add || redefine) && AtWord(p, kPrimaryKeyWords)) {
      TCreateIndex& index = NewIndex(true);
      place_index(index);
      index.add = add ? 1 : 0;
      index.redefine = redefine ? 1 : 0;
      ParsePrimaryKey(index);
    } else if (!add && !redefine && (p.IsKeyword("CONSTRAINT") || p.IsKeyword("PRIMARY"))) {
      auto index = std::make_unique<TCreateIndex>(&Query());
      place_index(*index);
      index->primary = 1;
      index->drop = 1;
      if (p.IsKeyword("CONSTRAINT")) {
        p.NextToken();
        if (!p.IsNameToken()) p.ExpectedError("constraint name");
        p.NextToken();
      }
      p.ExpectKeyword("PRIMARY");
      p.NextToken();
      p.ExpectKeyword("KEY");
      p.NextToken();
      create_indexes.push_back(std::move(index));
    } else {
      if (p.IsKeyword("COLUMN")) p.NextToken();
      create_fields.push_back(std::make_unique<TCreateField>(&Query()));
      TCreateField& field = *create_fields.back();
      field.add = add ? 1 : 0;
      field.redefine = redefine ? 1 : 0;
      field.drop = (!add && !redefine) ? 1 : 0;
      // ADD takes IF NOT EXISTS, while REDEFINE and DROP take IF EXISTS.
      if (p.IsKeyword("IF")) {
        p.NextToken();
        if (add) {
          p.ExpectKeyword("NOT");
          p.NextToken();
        }
        p.ExpectKeyword("EXISTS");
        p.NextToken();
        if (add) {
          field.if_not_exists = 1;
        } else {
          field.if_exists = 1;
        }
      }
      // A type is required only for ADD. DROP reads just the name.
      ParseColumnDefinition(field, add);
      // For REDEFINE a b INT, the first call reads a and finds no type, and b is not a stop word.
      // The second call then records b as new_name with type INT.
      if (redefine && !p.IsTokenKind(kTokenEnd) && p.TokenKind() != ';' && p.TokenKind() != ',' &&
          !AtWord(p, kRedefineStopWords))
        ParseColumnDefinition(field, false);
      // AT and the column attributes apply only to ADD and REDEFINE. AT takes a position from 0 to
      // 65535.
      if ((add || redefine) && p.TokenKind() != ',') {
        if (p.IsKeyword("AT")) {
          p.NextToken();
          field.position = static_cast<uint16_t>(ParseIntegerToken(0, std::numeric_limits<uint16_t>::max()));
        }
        ParseColumnAttributes(field);
      }
    }
    if (p.TokenKind() != ',') break;
    p.NextToken();
  }
  // Table options follow the last item, and NOBACKUP is allowed here.
  ParseTableOptions(true);
  ParseEndOfStatement();
}

// ----- CREATE INDEX, DROP INDEX -----

void TStatementParser::ParseCreateIndex() {
  TExpressionParser& p = Parser();
  TCreateIndex& index = NewIndex(false);
  // Flags already set before this call are kept. Whenever either flag is set, the INDEX keyword
  // must come next.
  index.unique = index_unique;
  index.no_case = index_no_case;
  ParseIndexFlags(index);
  if (index.unique != 0 || index.no_case != 0) {
    p.ExpectKeyword("INDEX");
    p.NextToken();
  }
  // IF NOT EXISTS sits after INDEX and before the index name.
  ParseIfNotExists();
  if (!p.IsNameToken()) p.ExpectedError("index name");
  index.name = Cut(p.TokenText(), kMaxIndexNameLength);
  p.NextToken();
  p.ExpectKeyword("ON");
  p.NextToken();
  table_name = ParseTargetName();
  ParseIndexFields(index);
  ParseIndexCompression(index);
  ParseEndOfStatement();
}

void TStatementParser::ParseDropIndex() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  // The index is named as table.index. Without the '.' part, no index name is read.
  if (p.SkipKind('.')) {
    if (!p.IsNameToken()) p.ExpectedError("index name");
    index_name = Cut(p.TokenText(), kMaxIndexNameLength);
    p.NextToken();
  }
  ParseEndOfStatement();
}

// ----- Maintenance -----

void TStatementParser::ParseMaintenance() {
  ParseIfExists();
  table_name = ParseTargetName();
  ParseEndOfStatement();
}

void TStatementParser::ParseOptimizeTable() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  // ON names the index to optimize. NOBACKUP may follow, and both are optional.
  if (p.IsKeyword("ON")) {
    p.NextToken();
    if (!p.IsNameToken()) p.ExpectedError("index name");
    index_name = Cut(p.TokenText(), kMaxIndexNameLength);
    p.NextToken();
  }
  if (p.IsKeyword("NOBACKUP")) {
    no_backup = 1;
    p.NextToken();
  }
  ParseEndOfStatement();
}

void TStatementParser::ParseRepairTable() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  if (p.IsKeyword("FORCEINDEXREBUILD")) {
    force_index_rebuild = 1;
    p.NextToken();
  }
  ParseEndOfStatement();
}

void TStatementParser::ParseRenameTable() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  p.ExpectKeyword("TO");
  p.NextToken();
  // The new name is read as a plain table name, while the source goes through ParseTargetName.
  new_table_name = ParseTableName();
  ParseEndOfStatement();
}

void TStatementParser::ParseExportImport() {
  TExpressionParser& p = Parser();
  ParseIfExists();
  table_name = ParseTargetName();
  if (p.IsKeyword("EXCLUSIVE")) {
    exclusive = 1;
    p.NextToken();
  }
  // EXPORT expects TO and IMPORT expects FROM before the file name, which must be a name token.
  p.ExpectKeyword(statement_kind == kStatementExportTable ? "TO" : "FROM");
  p.NextToken();
  if (!p.IsNameToken()) p.ExpectedError("file name");
  file_name = Cut(p.TokenText(), kMaxShortTextLength);
  p.NextToken();
  // A one-character constant string (DELIMITER, DECIMAL): its first character.
  auto constant_character = [&]() -> char {
    p.NextToken();
    TExpTreePtr value = p.ParsePrimary(0);
    Verifier().CheckOperandType(*value, StringOnlyTypes(), false);
    Verifier().RequireConstant(*value);
    return value->data_size > 0 ? static_cast<char>(value->Value()[0]) : '\0';
  };
  // The optional clauses must follow this order: DELIMITER, WITH HEADERS, COLUMNS, DATE, TIME,
  // DECIMAL.
  if (p.IsKeyword("DELIMITER")) delimiter = constant_character();
  if (p.IsKeyword("WITH")) {
    p.NextToken();
    p.ExpectKeyword("HEADERS");
    p.NextToken();
    with_headers = 1;
  }
  if (p.IsKeyword("COLUMNS")) {
    p.NextToken();
    p.ExpectKind('(');
    // The list is created only when absent. A list that already exists is appended to.
    if (column_list == nullptr) column_list = std::make_unique<std::vector<std::string>>();
    do {
      if (!p.IsNameToken()) p.ExpectedError("column name");
      column_list->push_back(p.TokenText());
      p.NextToken();
    } while (p.SkipKind(','));
    p.ExpectKind(')');
  }
  if (p.IsKeyword("DATE")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("date format string");
    date_format = Cut(p.TokenText(), kMaxShortTextLength);
    p.NextToken();
  }
  if (p.IsKeyword("TIME")) {
    p.NextToken();
    if (!p.IsStringToken()) p.ExpectedError("time format string");
    time_format = Cut(p.TokenText(), kMaxShortTextLength);
    p.NextToken();
  }
  if (p.IsKeyword("DECIMAL")) decimal_separator = constant_character();
  ParseEndOfStatement();
}

}  // namespace vorlek
