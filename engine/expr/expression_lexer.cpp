// The lexer half of TExpressionParser: positions, tokens, texts and the three
// error builders.
#include <algorithm>
#include <string>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_parser.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

TExpressionParser::TExpressionParser(TExpressionOwner* owner) : owner_(owner) {}

void TExpressionParser::SetText(std::string_view text, int32_t first_line, int32_t first_column) {
  text_.assign(text.data(), text.size());
  scan_ = token_start_ = string_end_ = line_start_ = 0;
  saved_start_ = saved_line_start_ = statement_start_ = expression_start_ = previous_end_ = 0;
  kind_ = kTokenEnd;
  line_ = saved_line_ = first_line;
  first_column_ = saved_first_column_ = first_column;
  nesting_ = 0;
  chain_links_ = 0;
}

// Moves past one character; LF, CR and CR LF each count as one line break.
void TExpressionParser::AdvanceChar() {
  const char c = At(scan_);
  ++scan_;
  if (c == '\r' && At(scan_) == '\n' && scan_ < text_.size()) ++scan_;
  if (IsLineBreak(c)) {
    ++line_;
    first_column_ = 1;
    line_start_ = scan_;
  }
}

void TExpressionParser::SkipBlanksAndComments() {
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(At(scan_));
    if (scan_ < text_.size() && c >= 1 && c <= 32) {
      AdvanceChar();
    } else if (c == '-' && At(scan_ + 1) == '-') {
      scan_ += 2;
      while (scan_ < text_.size() && !IsLineBreak(text_[scan_]) && text_[scan_] != '\0') ++scan_;
    } else if (c == '/' && At(scan_ + 1) == '*') {
      scan_ += 2;
      for (;;) {
        // The token start still points at the token before the comment.
        if (scan_ >= text_.size()) ExpectedCharError('/');
        if (AtZeroByte(scan_)) ZeroByteError(scan_);
        if (text_[scan_] == '*' && At(scan_ + 1) == '/') {
          scan_ += 2;
          break;
        }
        AdvanceChar();
      }
    } else {
      return;
    }
  }
}

// A string, quoted name or bracketed name from its opening delimiter at the
// scan position. A line break or the end first is an error whose found text
// runs to the character before the break.
void TExpressionParser::ScanDelimited(char closing, TExpTokenKind kind, bool doubling) {
  size_t position = scan_ + 1;
  for (;;) {
    if (position >= text_.size() || IsLineBreak(text_[position])) {
      scan_ = position - 1;
      kind_ = kind;
      ExpectedCharError(closing);
    }
    if (text_[position] == '\0') ZeroByteError(position);
    if (text_[position] == closing) {
      if (doubling && At(position + 1) == closing && position + 1 < text_.size()) {
        position += 2;
        continue;
      }
      ++position;
      break;
    }
    ++position;
  }
  scan_ = position;
  string_end_ = position;
  kind_ = kind;
}

void TExpressionParser::ScanNumber() {
  auto takes_exponent_sign = [&](char c) {
    return (c == '+' || c == '-') && (At(scan_ - 1) == 'E' || At(scan_ - 1) == 'e');
  };
  if (At(scan_) == '.') {
    // A full stop and a digit: a float whose second full stop ends it.
    kind_ = kTokenFloat;
    ++scan_;
    for (char c = At(scan_); IsDigit(c) || c == 'E' || c == 'e' || takes_exponent_sign(c); c = At(scan_)) ++scan_;
    return;
  }
  kind_ = kTokenInteger;
  while (IsDigit(At(scan_))) ++scan_;
  for (char c = At(scan_); IsDigit(c) || c == '.' || c == 'E' || c == 'e' || takes_exponent_sign(c); c = At(scan_)) {
    ++scan_;
    kind_ = kTokenFloat;
  }
}

TExpTokenKind TExpressionParser::NextToken() {
  previous_end_ = scan_;
  SkipBlanksAndComments();
  token_start_ = scan_;
  const char c = At(scan_);
  if (IsIdentStartChar(c)) {
    ++scan_;
    while (IsIdentChar(At(scan_)) || IsIdentSymbolChar(At(scan_))) ++scan_;
    kind_ = kTokenIdentifier;
  } else if (c == '#') {
    ++scan_;
    while (IsDigit(At(scan_))) ++scan_;
    kind_ = kTokenCharConstant;
  } else if (c == '\'') {
    ScanDelimited('\'', kTokenString, true);
  } else if (c == '"') {
    ScanDelimited('"', kTokenQuotedName, true);
  } else if (c == '[') {
    ScanDelimited(']', kTokenBracketName, false);
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(scan_ + 1)))) {
    ScanNumber();
  } else if (scan_ >= text_.size()) {
    kind_ = kTokenEnd;
  } else if (c == '\0') {
    ZeroByteError(scan_);
  } else {
    ++scan_;
    kind_ = static_cast<TExpTokenKind>(c);
  }
  return kind_;
}

std::string TExpressionParser::CurrentTokenText() const {
  if (scan_ <= token_start_) return {};
  return text_.substr(token_start_, scan_ - token_start_);
}

std::string TExpressionParser::SavedTokenText() const {
  if (scan_ <= saved_start_) return {};
  return text_.substr(saved_start_, scan_ - saved_start_);
}

std::string TExpressionParser::TokenText() const {
  std::string raw;
  if (kind_ == kTokenBracketName || kind_ == kTokenString || kind_ == kTokenQuotedName) {
    if (string_end_ >= token_start_ + 2) raw = text_.substr(token_start_ + 1, string_end_ - token_start_ - 2);
  } else {
    raw = CurrentTokenText();
  }
  if (kind_ == kTokenString) return UndoubleQuotes(raw, '\'');
  return UndoubleQuotes(raw, '\0');  // both quote characters collapse
}

void TExpressionParser::SaveTokenPosition() {
  saved_start_ = token_start_;
  saved_line_ = line_;
  saved_line_start_ = line_start_;
  saved_first_column_ = first_column_;
}

TExpToken* TExpressionParser::NewToken() const {
  auto node = new TExpToken();
  node->text = SavedTokenText();
  node->line = saved_line_;
  node->column = SavedColumn();
  node->query = current_query;
  return node;
}

int32_t TExpressionParser::CurrentColumn() const {
  return static_cast<int32_t>(token_start_ - line_start_) + first_column_;
}

int32_t TExpressionParser::SavedColumn() const {
  return static_cast<int32_t>(saved_start_ - saved_line_start_) + saved_first_column_;
}

std::string TExpressionParser::StatementTextSinceStart() const {
  if (previous_end_ <= statement_start_) return {};
  return text_.substr(statement_start_, previous_end_ - statement_start_);
}

std::string TExpressionParser::ExpressionTextSinceStart() const {
  if (previous_end_ <= expression_start_) return {};
  return RemoveLineBreaks(std::string_view(text_).substr(expression_start_, previous_end_ - expression_start_));
}

bool TExpressionParser::IsNameToken() const {
  return kind_ == kTokenIdentifier || kind_ == kTokenBracketName || kind_ == kTokenQuotedName;
}

bool TExpressionParser::IsKeyword(std::string_view word) const {
  if (kind_ != kTokenIdentifier) return false;
  // Compared where it lies in the statement, with no copy, as the parser
  // asks for every keyword. The parser asks about many keywords per word: a
  // word of another length is none of them, decided without comparing a
  // letter.
  const std::string_view raw = WordText();
  return raw.size() == word.size() && CompareNames(raw, word) == 0;
}

std::string_view TExpressionParser::WordText() const {
  // A word is made of identifier characters only (NextToken), never quotes:
  // it is its own text.
  return scan_ > token_start_ ? std::string_view(text_).substr(token_start_, scan_ - token_start_)
                              : std::string_view();
}

void TExpressionParser::RequireKind(TExpTokenKind kind) {
  if (kind_ != kind) ExpectedCharError(static_cast<char>(kind));
}

void TExpressionParser::ExpectKind(TExpTokenKind kind) {
  RequireKind(kind);
  NextToken();
}

bool TExpressionParser::SkipKind(TExpTokenKind kind) {
  if (kind_ != kind) return false;
  NextToken();
  return true;
}

void TExpressionParser::ExpectKeyword(std::string_view word) {
  if (!IsKeyword(word)) ExpectedError(word);
}

// ----- Errors -----

void TExpressionParser::RaiseAt(std::string message, int32_t line, int32_t column) {
  if (message.size() > kMaxShortStringLength) message.resize(kMaxShortStringLength);
  Engine().RaiseError(error_code, {.database = database_name,
                                   .table = table_name,
                                   .message = message,
                                   .line = static_cast<uint32_t>(line),
                                   .column = static_cast<uint32_t>(column)});
}

void TExpressionParser::ExpectedCharError(char c) {
  const char first = At(token_start_);
  const std::string expected(1, c);
  if (token_start_ >= text_.size() || IsLineBreak(first))
    RaiseAt("Missing " + expected + " in " + context, line_, CurrentColumn());
  RaiseAt("Expected " + expected + " but instead found " + CurrentTokenText() + " in " + context, line_,
          CurrentColumn());
}

void TExpressionParser::ExpectedError(std::string_view what, bool use_saved) {
  const int32_t line = use_saved ? saved_line_ : line_;
  const int32_t column = use_saved ? SavedColumn() : CurrentColumn();
  if (kind_ == kTokenEnd) RaiseAt("Missing " + std::string(what) + " in " + context, line, column);
  const std::string found = use_saved ? SavedTokenText() : CurrentTokenText();
  RaiseAt("Expected " + std::string(what) + " but instead found " + found + " in " + context, line, column);
}

void TExpressionParser::InvalidExpressionError(bool use_saved) {
  const std::string found = use_saved ? SavedTokenText() : CurrentTokenText();
  RaiseAt("Invalid expression " + found + " found in " + context, use_saved ? saved_line_ : line_,
          use_saved ? SavedColumn() : CurrentColumn());
}

// A zero byte before the end of the text: the text does not end there, and
// what follows must not be dropped in silence. Shown as the character
// constant #0.
void TExpressionParser::ZeroByteError(size_t position) {
  token_start_ = position;
  scan_ = position;
  kind_ = kTokenEnd;
  RaiseAt("Invalid expression #0 found in " + context, line_, CurrentColumn());
}

}  // namespace vorlek
