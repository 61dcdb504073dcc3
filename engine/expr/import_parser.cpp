#include "engine/expr/import_parser.h"

#include "engine/core/data_engine.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

void TImportParser::SetText(std::string_view buffer) {
  text_ = buffer;
  scan_ = value_start_ = value_end_ = line_start_ = 0;
  kind_ = kImportValueEnd;
  line_ = 1;
}

void TImportParser::NextValue() {
  while (scan_ < text_.size() && text_[scan_] == ' ') ++scan_;
  value_start_ = scan_;
  const char c = At(scan_);
  if (scan_ < text_.size() && (c == '\'' || c == '"')) {
    const uint8_t kind = c == '\'' ? kImportValueSingleQuoted : kImportValueDoubleQuoted;
    size_t position = scan_ + 1;
    for (;;) {
      if (position >= text_.size() || IsLineBreak(text_[position])) {
        // The found text runs up to, not including, the last character
        // before the break.
        scan_ = value_end_ = position - 1;
        kind_ = kind;
        ExpectedCharError(c);
      }
      if (text_[position] == '\0') ZeroByteError(position);
      if (text_[position] == c) {
        if (At(position + 1) == c && position + 1 < text_.size()) {
          position += 2;
          continue;
        }
        ++position;
        break;
      }
      ++position;
    }
    kind_ = kind;
    scan_ = value_end_ = position;
    return;
  }
  if (scan_ >= text_.size()) {
    kind_ = kImportValueEnd;
    return;
  }
  if (c == '\0') ZeroByteError(scan_);
  if (IsLineBreak(c) || c == delimiter) {
    kind_ = static_cast<uint8_t>(c);
    ++scan_;
    return;
  }
  size_t position = scan_;
  while (position < text_.size() && !IsLineBreak(text_[position]) && text_[position] != delimiter &&
         text_[position] != '\0')
    ++position;
  if (position < text_.size() && text_[position] == '\0') ZeroByteError(position);
  kind_ = kImportValueUnquoted;
  scan_ = position;
}

std::string TImportParser::RawValueText() const {
  if (scan_ <= value_start_) return {};
  return std::string(text_.substr(value_start_, scan_ - value_start_));
}

std::string TImportParser::ValueText() const {
  if (kind_ == kImportValueSingleQuoted || kind_ == kImportValueDoubleQuoted) {
    if (value_end_ < value_start_ + 2) return {};
    const std::string_view inside = text_.substr(value_start_ + 1, value_end_ - value_start_ - 2);
    return UndoubleQuotes(inside, kind_ == kImportValueSingleQuoted ? '\'' : '"');
  }
  return UndoubleQuotes(RawValueText(), '\0');  // both quote characters collapse
}

void TImportParser::NewLine() {
  ++line_;
  line_start_ = scan_;
}

void TImportParser::RaiseMessage(std::string message) {
  if (message.size() > kMaxShortStringLength) message.resize(kMaxShortStringLength);
  Engine().RaiseError(error_code, {.database = database_name,
                                   .table = table_name,
                                   .message = message,
                                   .line = static_cast<uint32_t>(line_),
                                   .column = static_cast<uint32_t>(CurrentColumn())});
}

void TImportParser::ExpectedCharError(char c) {
  const char first = At(value_start_);
  if (value_start_ >= text_.size() || IsLineBreak(first))
    RaiseMessage("Missing " + std::string(1, c) + " in " + context);
  RaiseMessage("Expected " + std::string(1, c) + " but instead found " + RawValueText() + " in " + context);
}

void TImportParser::InvalidValueError() { RaiseMessage("Invalid expression " + RawValueText() + " found in " + context); }

void TImportParser::Error(std::string_view message) { RaiseMessage(std::string(message) + " in " + context); }

// Shown as the character constant #0, as the expression lexer shows it.
void TImportParser::ZeroByteError(size_t position) {
  value_start_ = scan_ = position;
  kind_ = kImportValueEnd;
  RaiseMessage("Invalid expression #0 found in " + context);
}

}  // namespace vorlek
