#include "engine/components/statement_scanner.h"

namespace vorlek {

namespace {

bool IsParamNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Characters below "!" count as whitespace.
constexpr char kFirstVisibleChar = '!';

class TScanner {
 public:
  TScanner(std::string_view sql, TScanPosition& position) : sql_(sql), at_(position) {}

  bool AtEnd() const { return at_.offset >= sql_.size(); }
  char Peek(size_t ahead = 0) const { return at_.offset + ahead < sql_.size() ? sql_[at_.offset + ahead] : '\0'; }

  // Takes one character, keeping the line and column: LF, or CR optionally
  // followed by LF, starts a new line.
  char Take() {
    const char c = sql_[at_.offset++];
    if (c == '\n' || (c == '\r' && Peek() != '\n')) {
      ++at_.line;
      line_start_ = at_.offset;
    }
    at_.column = static_cast<int32_t>(at_.offset - line_start_) + 1;
    return c;
  }
  void Copy(std::string& out) { out.push_back(Take()); }

  // Copies whitespace and comments until neither comes next.
  void CopyWhitespaceAndComments(std::string& out) {
    for (;;) {
      if (!AtEnd() && static_cast<unsigned char>(Peek()) < static_cast<unsigned char>(kFirstVisibleChar)) {
        Copy(out);
      } else if (Peek() == '-' && Peek(1) == '-') {
        while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Copy(out);
      } else if (Peek() == '/' && Peek(1) == '*') {
        Copy(out);
        Copy(out);
        // An unterminated block comment runs to the end of the text.
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Copy(out);
        if (!AtEnd()) {
          Copy(out);
          Copy(out);
        }
      } else {
        return;
      }
    }
  }

  // A literal or bracketed name copied unchanged through its closing
  // character; a doubled quote inside a literal does not close it.
  void CopyDelimited(std::string& out, char closing, bool doubled_escapes) {
    Copy(out);
    while (!AtEnd()) {
      if (Peek() == closing) {
        Copy(out);
        if (doubled_escapes && Peek() == closing) {
          Copy(out);
          continue;
        }
        return;
      }
      Copy(out);
    }
  }

  // The name after ":" (the colon already taken): in double quotes (two in a
  // row stand for one), in square brackets, or a run of letters, digits and
  // underscores.
  std::string TakeParamName() {
    std::string name;
    if (Peek() == '"') {
      Take();
      while (!AtEnd()) {
        const char c = Take();
        if (c == '"') {
          if (Peek() != '"') break;
          Take();
        }
        name.push_back(c);
      }
    } else if (Peek() == '[') {
      Take();
      while (!AtEnd()) {
        const char c = Take();
        if (c == ']') break;
        name.push_back(c);
      }
    } else {
      while (!AtEnd() && IsParamNameChar(Peek())) name.push_back(Take());
    }
    return name;
  }

  TScanPosition& Position() { return at_; }
  void StartAtLine() { line_start_ = at_.offset - static_cast<size_t>(at_.column - 1); }

 private:
  std::string_view sql_;
  TScanPosition& at_;
  size_t line_start_ = 0;
};

}  // namespace

TScannedStatement ScanStatement(std::string_view sql, TScanPosition& position) {
  TScannedStatement statement;
  statement.line = position.line;
  statement.column = position.column;
  TScanner scanner(sql, position);
  scanner.StartAtLine();
  std::string& out = statement.text;
  while (!scanner.AtEnd()) {
    scanner.CopyWhitespaceAndComments(out);
    if (scanner.AtEnd()) break;
    const char c = scanner.Peek();
    if (c == ':') {
      scanner.Take();
      std::string name = scanner.TakeParamName();
      if (!name.empty()) statement.params.push_back(std::move(name));
      out.push_back('?');
    } else if (c == '\'' || c == '"') {
      scanner.CopyDelimited(out, c, true);
    } else if (c == '[') {
      scanner.CopyDelimited(out, ']', false);
    } else if (c == ';') {
      scanner.Take();
      scanner.CopyWhitespaceAndComments(out);
      break;
    } else {
      scanner.Copy(out);
    }
  }
  return statement;
}

std::vector<TScannedStatement> ScanStatements(std::string_view sql) {
  std::vector<TScannedStatement> statements;
  TScanPosition position;
  do {
    statements.push_back(ScanStatement(sql, position));
  } while (position.offset < sql.size());
  return statements;
}

}  // namespace vorlek
