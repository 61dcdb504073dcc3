#pragma once
// The statement scanner: splits an SQL text of several statements separated
// by ";" one statement at a time and turns each named parameter (a colon and
// a name) into a positional "?".
//
// Whitespace and comments are kept in the processed text so that the engine
// reports error positions in the whole text: a statement is prepared with
// the line and column at which its scan began. A ";" inside a literal, a
// bracketed name or a comment does not end a statement. The whitespace and
// comments after a ";" belong to the statement before it, so a text that
// ends in them has no empty last statement.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

// Where the scanner stands in the text: the offset of the next character
// (0-based) and its line and column (1-based).
struct TScanPosition {
  size_t offset = 0;
  int32_t line = 1;
  int32_t column = 1;

  bool operator==(const TScanPosition&) const = default;
};

struct TScannedStatement {
  std::string text;                 // the statement with "?" for each parameter, without its ";"
  std::vector<std::string> params;  // the parameter names in order (repeats kept)
  int32_t line = 1;                 // where the scan of the statement began
  int32_t column = 1;
};

// Scans one statement from position and moves position past it (and past
// its ";" and the whitespace and comments after that).
TScannedStatement ScanStatement(std::string_view sql, TScanPosition& position);

// Every statement of the text in order. A text that holds nothing but
// whitespace and comments gives one statement of that text.
std::vector<TScannedStatement> ScanStatements(std::string_view sql);

}  // namespace vorlek
