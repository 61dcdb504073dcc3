#pragma once
// TImportParser: cuts the text of a delimited import file into values. The
// table import loads the whole file, points the scanner at it and asks for
// one value after another, deciding itself what a delimiter, a line break or
// a value means at each place. The scanner knows only quoting, the
// delimiter, line breaks and positions, and raises positioned errors in the
// style of the expression lexer.
//
// The buffer's real length counts: a zero byte before its end is refused
// where it stands instead of ending the file early.
//
// A value in double quotes may hold line breaks (CR and LF are part of it),
// so that every text the export writes reads back; the lines it spans count
// from the next value on, so that an error about the value itself names the
// line and column where it starts. A value in single quotes still ends at a
// line break with an error, and an unquoted line break ends the row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/engine_error.h"

namespace vorlek {

// Value kinds; any other kind is the code of the one character scanned (the
// delimiter, kImportValueCarriageReturn, kImportValueLineFeed).
inline constexpr uint8_t kImportValueEnd = 0;
inline constexpr uint8_t kImportValueUnquoted = 1;
inline constexpr uint8_t kImportValueSingleQuoted = 3;
inline constexpr uint8_t kImportValueDoubleQuoted = 4;
inline constexpr uint8_t kImportValueCarriageReturn = 13;
inline constexpr uint8_t kImportValueLineFeed = 10;

inline constexpr std::string_view kImportDataContext = "import data";

class TImportParser {
 public:
  TImportParser() = default;
  TImportParser(const TImportParser&) = delete;
  TImportParser& operator=(const TImportParser&) = delete;

  // ----- Set by the caller -----
  char delimiter = ',';
  TErrorCode error_code = VORLEK_IMPORTERROR;
  std::string database_name;
  std::string table_name;
  std::string context{kImportDataContext};

  // Points the scanner at the start of buffer, which stays the caller's.
  void SetText(std::string_view buffer);
  // Scans the next value: blanks (spaces only) are skipped; a value in single
  // or double quotes runs to its closing quote (a doubled quote is part of
  // it; line breaks too in double quotes); otherwise everything up to the
  // end, a line break or the delimiter is one unquoted value, and such a stop
  // character alone is its own kind.
  void NextValue();
  // The length of the complete rows at the start of text: up to and
  // including the last CR LF that ends a row, outside any value in double
  // quotes; 0 when no row is complete. Never raises: malformed text is the
  // scan's to refuse.
  static size_t CompleteRowsLength(std::string_view text, char delimiter);
  uint8_t ValueKind() const { return kind_; }
  bool IsValueKind(uint8_t kind) const { return kind_ == kind; }
  // The value between its quotes with doubled quotes collapsed (kinds 3 and
  // 4), else the raw value with doubled quotes of both kinds collapsed.
  std::string ValueText() const;
  // Counts a line break the caller has consumed.
  void NewLine();
  int32_t Line() const { return line_; }
  int32_t CurrentColumn() const { return static_cast<int32_t>(value_start_ - line_start_) + 1; }

  // ----- Errors (the message cut to 255, the line and the current column) -----
  [[noreturn]] void ExpectedCharError(char c);
  [[noreturn]] void InvalidValueError();
  [[noreturn]] void Error(std::string_view message);

 private:
  char At(size_t position) const { return position < text_.size() ? text_[position] : '\0'; }
  std::string RawValueText() const;
  [[noreturn]] void ZeroByteError(size_t position);
  [[noreturn]] void RaiseMessage(std::string message);

  // Lines a value in double quotes spanned, counted when the next value
  // starts: the line then starts at pending_line_start_.
  void CountPendingLines();

  std::string_view text_;
  size_t scan_ = 0;
  int32_t pending_lines_ = 0;
  size_t pending_line_start_ = 0;
  size_t value_start_ = 0;
  size_t value_end_ = 0;
  uint8_t kind_ = kImportValueEnd;
  int32_t line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace vorlek
