#include "engine/expr/import_parser.h"

#include "engine/core/data_engine.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// The end of a quoted value whose opening quote stands at open: the position
// just after its closing quote (closed), or of what ended it first: the end
// of the text, or a line break for a value in single quotes. A doubled quote
// is part of the value; zero bytes are left to the caller.
struct TQuotedEnd {
  size_t position;
  bool closed;
};

TQuotedEnd ScanQuoted(std::string_view text, size_t open) {
  const char quote = text[open];
  size_t position = open + 1;
  while (position < text.size()) {
    const char c = text[position];
    if (c == quote) {
      if (position + 1 < text.size() && text[position + 1] == quote) {
        position += 2;
        continue;
      }
      return {position + 1, true};
    }
    if (quote == '\'' && IsLineBreak(c)) return {position, false};
    ++position;
  }
  return {position, false};
}

}  // namespace

void TImportParser::SetText(std::string_view buffer) {
  text_ = buffer;
  scan_ = value_start_ = value_end_ = line_start_ = pending_line_start_ = 0;
  pending_lines_ = 0;
  kind_ = kImportValueEnd;
  line_ = 1;
}

void TImportParser::CountPendingLines() {
  if (pending_lines_ == 0) return;
  line_ += pending_lines_;
  line_start_ = pending_line_start_;
  pending_lines_ = 0;
}

void TImportParser::NextValue() {
  CountPendingLines();
  while (scan_ < text_.size() && text_[scan_] == ' ') ++scan_;
  value_start_ = scan_;
  const char c = At(scan_);
  if (scan_ < text_.size() && (c == '\'' || c == '"')) {
    const uint8_t kind = c == '\'' ? kImportValueSingleQuoted : kImportValueDoubleQuoted;
    const TQuotedEnd end = ScanQuoted(text_, scan_);
    const size_t inside = end.closed ? end.position - 1 : end.position;
    const size_t zero = text_.substr(0, inside).find('\0', scan_ + 1);
    if (zero != std::string_view::npos) ZeroByteError(zero);
    if (!end.closed) {
      // The found text runs up to, not including, the last character before
      // the break.
      scan_ = value_end_ = end.position - 1;
      kind_ = kind;
      ExpectedCharError(c);
    }
    // A CR LF pair inside the value is one line break, as between rows.
    for (size_t position = scan_ + 1; position < inside; ++position) {
      if (!IsLineBreak(text_[position])) continue;
      if (text_[position] == '\r' && position + 1 < inside && text_[position + 1] == '\n') ++position;
      ++pending_lines_;
      pending_line_start_ = position + 1;
    }
    kind_ = kind;
    scan_ = value_end_ = end.position;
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

size_t TImportParser::CompleteRowsLength(std::string_view text, char delimiter) {
  size_t complete = 0;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && text[position] == ' ') ++position;
    if (position >= text.size()) break;
    const char c = text[position];
    if (c == '\'' || c == '"') {
      const TQuotedEnd end = ScanQuoted(text, position);
      // A value in double quotes open to the end: its row is not complete.
      if (!end.closed && c == '"') break;
      position = end.position;
      continue;
    }
    if (c == '\r' && position + 1 < text.size() && text[position + 1] == '\n') {
      position += 2;
      complete = position;
      continue;
    }
    if (IsLineBreak(c) || c == delimiter) {
      ++position;
      continue;
    }
    while (position < text.size() && !IsLineBreak(text[position]) && text[position] != delimiter) ++position;
  }
  return complete;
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
