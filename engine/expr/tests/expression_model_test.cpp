// Random well-typed expressions over random rows (NULLs, extremes of every
// integer width, BCD with two places, month and year ends) against a small
// reference model of the engine's rules written here; the non-NULL
// arithmetic, comparison and string subset also against SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <map>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "engine/expr/tests/expression_test_table.h"
#include "engine/lib/conversions.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using testing::TTestTable;

// A model value: NULL, an integer (its width given by the kind), a double,
// a string, a truth value, a day number, or BCD currency.
enum class TKind { Int, Large, Float, Str, Bool, Date, Bcd };

struct TModel {
  bool null = false;
  int64_t i = 0;     // Int, Large, Bool (0/1), Date (day number), Bcd (currency)
  double f = 0;      // Float
  std::string s;     // Str
  int scale = 0;     // Bcd
};

TModel IntModel(int64_t v) {
  TModel m;
  m.i = v;
  return m;
}
TModel FloatModel(double v) {
  TModel m;
  m.f = v;
  return m;
}
TModel TextModel(std::string v) {
  TModel m;
  m.s = std::move(v);
  return m;
}

struct TExpr {
  std::string text;    // the engine's text
  std::string sqlite;  // the same in SQLite's words; empty when SQLite has no equal
  TModel value;
};

int64_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int64_t Add64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t Mul64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// Rounds a currency value to scale places, halves away from zero.
int64_t RoundToScale(int64_t c, int scale) {
  if (scale >= 4) return c;
  int64_t unit = 1;
  for (int i = scale; i < 4; ++i) unit *= 10;
  const int64_t r = c % unit;
  int64_t base = c - r;
  if (2 * r >= unit) base += unit;
  if (2 * r <= -unit) base -= unit;
  return base;
}

// The calendar of a day number (0001-01-01 is 1), by the standard library.
std::chrono::year_month_day CalendarOf(int64_t day_number) {
  constexpr int64_t kDayNumberOf1970 = 719163;
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day_number - kDayNumberOf1970}}};
}

class TGenerator {
 public:
  TGenerator(uint32_t seed, bool sqlite_safe) : random_(seed), safe_(sqlite_safe) {}

  // The row the expressions read.
  TTestTable& Table() { return table_; }

  void NewRow() {
    auto pick64 = [&](std::initializer_list<int64_t> items) {
      return items.begin()[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random_)];
    };
    row_i_ = null(safe_ ? 0 : 5) ? std::nullopt
                                  : std::optional<int64_t>(safe_ ? pick64({0, 1, -1, 7, 100, -35})
                                                                 : pick64({0, 1, -1, 7, 2147483647, -2147483647 - 1,
                                                                           65535, -40000, 123456789}));
    row_l_ = null(safe_ ? 0 : 5) ? std::nullopt
                                  : std::optional<int64_t>(safe_ ? pick64({0, 3, -9, 5000000000})
                                                                 : pick64({0, -1, INT64_MAX, INT64_MIN, 5000000000,
                                                                           -4294967296}));
    row_f_ = null(safe_ ? 0 : 5) ? std::nullopt : std::optional<double>(pick64({0, 1, -3, 25, 1000}) / 4.0);
    // B holds whole hundredths. Currency carries four places, so multiplying by 100 keeps scale 2
    // exact: 99 becomes 9900, which is 0.99.
    row_b_ = null(safe_ ? 0 : 5) ? std::nullopt : std::optional<int64_t>(pick64({0, 100, -1250, 12345600, 99}) * 100);
    // B4 and B0 are never NULL. B0's values are whole units (times 10000), so they fit scale 0.
    row_b4_ = pick64({0, 1, -12345, 99999999, 5000});
    row_b0_ = pick64({0, 1, -7, 123456}) * 10000;
    const char* names[] = {"Smith", "smith", "ab", "x y", "Zed", "a%"};
    row_s_ = null(safe_ ? 0 : 5) ? std::nullopt
                                  : std::optional<std::string>(names[random_() % std::size(names)]);
    // Dates at month and year ends, including 2004-02-29, so date offsets and EXTRACT cross month,
    // year and leap-day boundaries.
    const int32_t dates[][3] = {{2004, 1, 31}, {2004, 2, 29}, {2003, 12, 31}, {2000, 2, 28}, {1999, 12, 31}};
    const auto& d = dates[random_() % std::size(dates)];
    TryEncodeDayNumber(d[0], d[1], d[2], row_d_);
    table_.row["I"] = row_i_ ? testing::IntegerValue(*row_i_, 4) : testing::TTestValue();
    table_.row["L"] = row_l_ ? testing::IntegerValue(*row_l_, 8) : testing::TTestValue();
    table_.row["F"] = row_f_ ? testing::FloatValue(*row_f_) : testing::TTestValue();
    table_.row["B"] = row_b_ ? testing::BcdValue(*row_b_, 2) : testing::TTestValue();
    table_.row["B4"] = testing::BcdValue(row_b4_, 4);
    table_.row["B0"] = testing::BcdValue(row_b0_, 0);
    table_.row["Name"] = row_s_ ? testing::TextValue(*row_s_) : testing::TTestValue();
    table_.row["D"] = testing::IntegerValue(row_d_, 4);
  }

  // Any kind not listed, Bcd included, falls to Bcd.
  TExpr Of(TKind kind, int depth) {
    switch (kind) {
      case TKind::Int: return Int(depth);
      case TKind::Large: return Large(depth);
      case TKind::Float: return Float(depth);
      case TKind::Str: return Str(depth);
      case TKind::Bool: return Bool(depth);
      case TKind::Date: return Date(depth);
      default: return Bcd(depth);
    }
  }

 private:
  // True with chance 1/one_in; one_in 0 gives never.
  bool null(int one_in) { return one_in > 0 && random_() % static_cast<uint32_t>(one_in) == 0; }
  // Depth 0 always gives a leaf, which bounds the recursion; above it, two draws in three go
  // deeper.
  bool deeper(int depth) { return depth > 0 && random_() % 3 != 0; }
  // Returns 0..n-1; n must be positive.
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

  // A composite has SQLite words only when its parts have.
  static TExpr& Fix(TExpr& e, const TExpr& a, const TExpr* b = nullptr) {
    // An empty sqlite in either part clears the composite's, so no SQLite text is built around a
    // missing piece.
    if (a.sqlite.empty() || (b != nullptr && b->sqlite.empty())) e.sqlite.clear();
    return e;
  }

  // Callers often replace the engine text with a typed NULL name while the SQLite text stays NULL.
  static TExpr Null() {
    TExpr e{"NULL", "NULL", {}};
    e.value.null = true;
    return e;
  }

  TExpr Int(int depth) {
    if (!deeper(depth)) {
      // Safe mode takes only case 0 or 1: no NULL, no 2147483647 and no EXTRACT, whose dates have
      // no SQLite form.
      switch (Pick(safe_ ? 2 : 5)) {
        case 0: {
          TExpr e{"I", "I", {}};
          e.value.null = !row_i_;
          e.value.i = row_i_.value_or(0);
          return e;
        }
        case 1: {
          const int64_t v = safe_ ? Pick(20) - 5 : std::uniform_int_distribution<int64_t>(-2147483647, 2147483647)(random_);
          // A negative literal is parenthesized so that after an operator it never forms "- -5",
          // which the parser refuses.
          TExpr e{v < 0 ? "(" + std::to_string(v) + ")" : std::to_string(v), "", {}};
          e.sqlite = e.text;
          e.value.i = v;
          return e;
        }
        case 2: {
          TExpr e = Null();
          e.text = "NI";
          return e;
        }
        // The 32-bit maximum, so a following + or * wraps.
        case 3:
          return {"2147483647", "2147483647", IntModel(2147483647)};
        default:
          return Extract(depth);
      }
    }
    TExpr a = Int(depth - 1);
    // One draw in six negates. Wrap32(0 - x) maps -2147483648 back to itself, and a NULL operand
    // keeps its null flag and 0.
    if (Pick(6) == 0) {
      TExpr e{"-(" + a.text + ")", "-(" + a.sqlite + ")", a.value};
      e.value.i = Wrap32(Sub64(0, a.value.i));
      return Fix(e, a);
    }
    TExpr b = Int(depth - 1);
    static const char* kOps[] = {"+", "-", "*", "MOD"};
    const int op = Pick(4);
    TExpr e{"(" + a.text + " " + kOps[op] + " " + b.text + ")",
            "(" + a.sqlite + " " + (op == 3 ? "%" : kOps[op]) + " " + b.sqlite + ")", {}};
    e.value.null = a.value.null || b.value.null;
    const int64_t x = a.value.i;
    const int64_t y = b.value.i;
    switch (op) {
      case 0: e.value.i = Wrap32(x + y); break;
      case 1: e.value.i = Wrap32(x - y); break;
      case 2: e.value.i = Wrap32(Mul64(x, y)); break;
      // MOD by zero is NULL. A divisor of -1 gives 0. Otherwise the remainder takes the sign of x,
      // as -7 MOD 3 = -1.
      default:
        if (y == 0) {
          e.value.null = true;
        } else {
          e.value.i = y == -1 ? 0 : x % y;
        }
    }
    // Every NULL result carries 0 in i, as the NULL leaves do.
    if (e.value.null) e.value.i = 0;
    return Fix(e, a, &b);
  }

  TExpr Large(int depth) {
    if (!deeper(depth)) {
      if (Pick(2) == 0) {
        TExpr e{"L", "L", {}};
        e.value.null = !row_l_;
        e.value.i = row_l_.value_or(0);
        return e;
      }
      // Safe literals lie just past 32 bits. The others sit at or near INT64_MAX so sums and
      // products wrap. None is negative, so no parentheses are needed.
      const int64_t v = safe_ ? 3000000000LL + Pick(9) : (Pick(2) ? INT64_MAX : 9000000000000000000LL + Pick(100));
      return {std::to_string(v), std::to_string(v), IntModel(v)};
    }
    TExpr a = Large(depth - 1);
    // The right operand may be a 32-bit Int, so mixed widths are covered.
    TExpr b = Pick(2) ? Large(depth - 1) : Int(depth - 1);
    static const char* kOps[] = {"+", "-", "*", "MOD"};
    const int op = safe_ ? Pick(2) * 3 : Pick(4);  // SQLite's 64 bits do not wrap: + and MOD only
    TExpr e{"(" + a.text + " " + kOps[op] + " " + b.text + ")",
            "(" + a.sqlite + " " + (op == 3 ? "%" : kOps[op]) + " " + b.sqlite + ")", {}};
    e.value.null = a.value.null || b.value.null;
    const int64_t x = a.value.i;
    const int64_t y = b.value.i;
    switch (op) {
      // INT64_MAX + 1 wraps to INT64_MIN here, as the engine's 64-bit integers do.
      case 0: e.value.i = Add64(x, y); break;
      case 1: e.value.i = Sub64(x, y); break;
      case 2: e.value.i = Mul64(x, y); break;
      default:
        if (y == 0) {
          e.value.null = true;
        } else {
          e.value.i = y == -1 ? 0 : x % y;
        }
    }
    // Every NULL result carries 0 in i, as in Int.
    if (e.value.null) e.value.i = 0;
    return Fix(e, a, &b);
  }

  TExpr Float(int depth) {
    if (!deeper(depth)) {
      if (Pick(2) == 0) {
        TExpr e{"F", "F", {}};
        e.value.null = !row_f_;
        e.value.f = row_f_.value_or(0);
        return e;
      }
      // Eighths from -12.5 to 12.375 are exact in binary and in to_string's six decimals; -12.5
      // prints "-12.500000".
      const double v = (Pick(200) - 100) / 8.0;
      std::string text = std::to_string(v);
      if (v < 0) text = "(" + text + ")";
      // The model reads back the printed text, so its value is exactly what the expression text
      // says.
      return {text, text, FloatModel(std::stod(std::to_string(v)))};
    }
    // Integer division gives a double here.
    if (Pick(3) == 0) {
      TExpr a = Int(depth - 1);
      TExpr b = Int(depth - 1);
      // SQLite divides two integers as integers, so its text casts the left side to REAL. A NULL
      // or zero divisor gives NULL; a NULL b carries i 0 and is caught by the same test.
      TExpr e{"(" + a.text + " / " + b.text + ")", "(CAST(" + a.sqlite + " AS REAL) / " + b.sqlite + ")", {}};
      e.value.null = a.value.null || b.value.null || b.value.i == 0;
      if (!e.value.null) e.value.f = static_cast<double>(a.value.i) / static_cast<double>(b.value.i);
      return Fix(e, a, &b);
    }
    TExpr a = Float(depth - 1);
    TExpr b = Float(depth - 1);
    static const char* kOps[] = {"+", "-", "*", "/"};
    const int op = Pick(4);
    TExpr e{"(" + a.text + " " + kOps[op] + " " + b.text + ")", "(" + a.sqlite + " " + kOps[op] + " " + b.sqlite + ")",
            {}};
    // Division by 0.0 gives NULL rather than an infinity.
    e.value.null = a.value.null || b.value.null || (op == 3 && b.value.f == 0.0);
    if (!e.value.null) {
      const double x = a.value.f;
      const double y = b.value.f;
      e.value.f = op == 0 ? x + y : op == 1 ? x - y : op == 2 ? x * y : x / y;
    }
    return Fix(e, a, &b);
  }

  TExpr Str(int depth) {
    if (!deeper(depth)) {
      switch (Pick(3)) {
        case 0: {
          TExpr e{"Name", "Name", {}};
          e.value.null = !row_s_;
          e.value.s = row_s_.value_or("");
          return e;
        }
        case 1: {
          static const char* kTexts[] = {"ab", "Smith", "q", "a b", "XY"};
          const std::string t = kTexts[Pick(5)];
          return {"'" + t + "'", "'" + t + "'", TextModel(t)};
        }
        default: {
          // Safe mode swaps the NULL leaf for a literal.
          if (safe_) return {"'z'", "'z'", TextModel("z")};
          TExpr e = Null();
          e.text = "NName";
          return e;
        }
      }
    }
    TExpr a = Str(depth - 1);
    TExpr e;
    // Applied to SUBSTRING and LEFT: an empty result is NULL in the model, and a NULL keeps an
    // empty s, so LEFT('ab', 0) is NULL.
    auto empty_is_null = [](TExpr& x) {
      if (x.value.s.empty()) x.value.null = true;
      if (x.value.null) x.value.s.clear();
    };
    switch (Pick(5)) {
      case 0: {
        TExpr b = Str(depth - 1);
        // Concatenation reads a NULL string as empty and is never NULL itself.
        e = {"(" + a.text + " + " + b.text + ")", "(" + a.sqlite + " || " + b.sqlite + ")", {}};
        e.value.s = (a.value.null ? "" : a.value.s) + (b.value.null ? "" : b.value.s);
        e.value.null = false;  // an empty result is an empty string, not NULL
        return Fix(e, a, &b);
      }
      case 1:
      case 2: {
        // The model keeps a's NULL. std::toupper and std::tolower change only the letters of these
        // ASCII texts.
        const bool upper = Pick(2) == 0;
        e = {std::string(upper ? "UPPER(" : "LOWER(") + a.text + ")",
             std::string(upper ? "UPPER(" : "LOWER(") + a.sqlite + ")", a.value};
        for (char& c : e.value.s) c = upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
        return Fix(e, a);
      }
      case 3: {
        // start is 0..4 and length 0..3, and a start below 1 is read as 1. SUBSTRING('Smith' FROM
        // 4 FOR 3) gives from 3 and "th"; a start past the end gives "" and so NULL.
        const int start = Pick(5);
        const int length = Pick(4);
        e = {"SUBSTRING(" + a.text + " FROM " + std::to_string(start) + " FOR " + std::to_string(length) + ")",
             "SUBSTR(" + a.sqlite + ", " + std::to_string(std::max(start, 1)) + ", " + std::to_string(length) + ")",
             a.value};
        const size_t from = static_cast<size_t>(std::max(start, 1) - 1);
        e.value.s = from < a.value.s.size() ? a.value.s.substr(from, static_cast<size_t>(length)) : "";
        empty_is_null(e);
        if (start < 1) e.sqlite.clear();  // SQLite counts positions before 1 into the length
        return Fix(e, a);
      }
      default: {
        // n is 0..3; LEFT('Smith', 0) gives "" and so NULL.
        const int n = Pick(4);
        e = {"LEFT(" + a.text + ", " + std::to_string(n) + ")",
             "SUBSTR(" + a.sqlite + ", 1, " + std::to_string(n) + ")", a.value};
        e.value.s = a.value.s.substr(0, static_cast<size_t>(n));
        empty_is_null(e);
        return Fix(e, a);
      }
    }
  }

  TExpr Date(int depth) {
    // Dates have no SQLite form, so neither branch has SQLite text, and the date is never NULL.
    TExpr e{"D", "", IntModel(row_d_)};
    if (!deeper(depth)) return e;
    // An offset of -400..399 days, added to the day number as a plain integer.
    const int n = Pick(800) - 400;
    return {"(D + " + std::string(n < 0 ? "(" : "") + std::to_string(n) + (n < 0 ? ")" : "") + ")", "",
            IntModel(row_d_ + n)};
  }

  TExpr Bcd(int depth) {
    if (!deeper(depth)) {
      // B has scale 2 and may be NULL; B4 has scale 4; B0 keeps scale 0 from IntModel.
      switch (Pick(3)) {
        case 0: {
          TExpr e{"B", "", {}};
          e.value.null = !row_b_;
          e.value.i = row_b_.value_or(0);
          e.value.scale = 2;
          return e;
        }
        case 1: {
          TExpr e{"B4", "", IntModel(row_b4_)};
          e.value.scale = 4;
          return e;
        }
        default:
          return {"B0", "", IntModel(row_b0_)};
      }
    }
    TExpr a = Bcd(depth - 1);
    const bool with_bcd = Pick(2) == 0;
    TExpr b = with_bcd ? Bcd(depth - 1) : Int(depth - 1);
    const int op = Pick(3);
    static const char* kOps[] = {"+", "-", "*"};
    TExpr r{"(" + a.text + " " + kOps[op] + " " + b.text + ")", "", {}};
    // The result has the larger scale of the two.
    r.value.scale = std::max(a.value.scale, with_bcd ? b.value.scale : 0);
    r.value.null = a.value.null || b.value.null;
    if (!r.value.null) {
      // 128-bit intermediates keep the product of two four-place values from overflowing before it
      // is scaled back.
      const __int128 x = a.value.i;
      // An integer operand becomes currency by multiplying by 10000 and counts as scale 0.
      const __int128 y = with_bcd ? __int128{b.value.i} : static_cast<__int128>(b.value.i) * 10000;
      __int128 v = op == 0 ? x + y : op == 1 ? x - y : 0;
      // The product has eight places, and dividing by 10000 returns it to four, rounding half away
      // from zero on the remainder. For 0.0001 * 0.5: 1 * 5000 = 5000, v = 0, 2 * 5000 >= 10000,
      // so v = 1.
      if (op == 2) {
        const __int128 product = x * y;
        v = product / 10000;
        const __int128 rest = product % 10000;
        if (2 * rest >= 10000) v += 1;
        if (2 * rest <= -10000) v -= 1;
      }
      // The four-place result is then rounded again to the result scale.
      r.value.i = RoundToScale(static_cast<int64_t>(v), r.value.scale);
    }
    return r;
  }

  TExpr Extract(int depth) {
    // depth + 1 lets the date take an offset even when EXTRACT stands in for an Int leaf at depth
    // 0.
    TExpr d = Date(depth + 1);
    static const char* kParts[] = {"YEAR", "MONTH", "DAY", "DAYOFYEAR", "DAYOFWEEK"};
    const int part = Pick(5);
    TExpr e{"EXTRACT(" + std::string(kParts[part]) + " FROM " + d.text + ")", "", {}};
    const std::chrono::year_month_day ymd = CalendarOf(d.value.i);
    const std::chrono::sys_days day{ymd};
    switch (part) {
      case 0: e.value.i = static_cast<int>(ymd.year()); break;
      case 1: e.value.i = static_cast<unsigned>(ymd.month()); break;
      case 2: e.value.i = static_cast<unsigned>(ymd.day()); break;
      // Days since January 1 plus 1: 2004-02-29 is 59 days after 2004-01-01, so it gives 60.
      case 3: e.value.i = (day - std::chrono::sys_days{ymd.year() / 1 / 1}).count() + 1; break;
      // ISO numbering, Monday 1 to Sunday 7; 2000-02-28 was a Monday, giving 1.
      default: e.value.i = std::chrono::weekday{day}.iso_encoding(); break;
    }
    return e;
  }

  TExpr Bool(int depth) {
    // Above depth 0, one draw in three builds NOT, AND or OR; otherwise a comparison is built. At
    // depth 0 its operands get depth -1 and so are leaves.
    if (deeper(depth) && Pick(3) == 0) {
      TExpr a = Bool(depth - 1);
      if (Pick(4) == 0) {
        TExpr e{"NOT (" + a.text + ")", "NOT (" + a.sqlite + ")", {}};
        // NOT of NULL is true here, as NULL counts as false; SQLite's NOT NULL is NULL, so the
        // SQLite text is dropped.
        e.value.i = a.value.null || a.value.i == 0 ? 1 : 0;
        if (a.value.null) e.sqlite.clear();
        return Fix(e, a);
      }
      TExpr b = Bool(depth - 1);
      const bool is_and = Pick(2) == 0;
      TExpr e{"(" + a.text + (is_and ? " AND " : " OR ") + b.text + ")",
              "(" + a.sqlite + (is_and ? " AND " : " OR ") + b.sqlite + ")", {}};
      // NULL counts as false.
      const bool x = !a.value.null && a.value.i != 0;
      const bool y = !b.value.null && b.value.i != 0;
      e.value.i = is_and ? (x && y) : (x || y);
      if (a.value.null || b.value.null) e.sqlite.clear();  // SQLite's NULL logic differs
      return Fix(e, a, &b);
    }
    // Bool is not listed, so comparisons never compare truth values; safe mode takes only the
    // first four kinds.
    static const TKind kKinds[] = {TKind::Int, TKind::Large, TKind::Float, TKind::Str, TKind::Date, TKind::Bcd};
    const TKind kind = kKinds[Pick(safe_ ? 4 : 6)];
    TExpr a = Of(kind, depth - 1);
    // A Large left side is compared with an Int right side.
    TExpr b = Of(kind == TKind::Large ? TKind::Int : kind, depth - 1);
    static const char* kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    const int op = Pick(6);
    TExpr e{"(" + a.text + " " + kOps[op] + " " + b.text + ")", "(" + a.sqlite + " " + kOps[op] + " " + b.sqlite + ")",
            {}};
    int c = 0;
    const bool strings = kind == TKind::Str;
    if (strings) {
      // Strings order with a NULL read as empty; "=" and "<>" keep the NULL rules.
      const std::string x = a.value.null ? "" : a.value.s;
      const std::string y = b.value.null ? "" : b.value.s;
      c = x < y ? -1 : x > y ? 1 : 0;
    } else if (kind == TKind::Float) {
      c = a.value.f < b.value.f ? -1 : a.value.f > b.value.f ? 1 : 0;
    } else if (kind == TKind::Bcd) {
      const __int128 x = a.value.i;
      const __int128 y = b.value.i;
      c = x < y ? -1 : x > y ? 1 : 0;
    } else {
      c = a.value.i < b.value.i ? -1 : a.value.i > b.value.i ? 1 : 0;
    }
    const bool ln = a.value.null;
    const bool rn = b.value.null;
    bool result = false;
    // With a NULL side, strings under <, >, <= and >= use the ordering with NULL read as empty, so
    // NULL < 'ab' is true. Otherwise, "=" holds only for two NULLs, "<>" for exactly one, "<=" and
    // ">=" for two NULLs, and "<" and ">" never. SQLite gives NULL here, so its text is dropped.
    if (ln || rn) {
      if (strings && op >= 2) {
        result = op == 2 ? c < 0 : op == 3 ? c > 0 : op == 4 ? c <= 0 : c >= 0;
      } else {
        result = op == 0 ? (ln && rn) : op == 1 ? (ln != rn) : (op >= 4 ? (ln && rn) : false);
      }
      e.sqlite.clear();
    } else {
      result = op == 0 ? c == 0 : op == 1 ? c != 0 : op == 2 ? c < 0 : op == 3 ? c > 0 : op == 4 ? c <= 0 : c >= 0;
    }
    if (a.sqlite.empty() || b.sqlite.empty()) e.sqlite.clear();
    // The result is stored as 1 or 0 and is never NULL.
    e.value.i = result;
    return e;
  }

  // The row_ fields hold the current row as the model reads it; table_ holds the same values as
  // the engine reads them.
  std::mt19937 random_;
  bool safe_;
  TTestTable table_;
  std::optional<int64_t> row_i_, row_l_, row_b_;
  int64_t row_b4_ = 0, row_b0_ = 0;
  std::optional<double> row_f_;
  std::optional<std::string> row_s_;
  int32_t row_d_ = 0;
};

// Renders a model value for comparison with the engine's result text: NULL as "NULL", doubles as
// to_chars' shortest round-trip text, and BCD as currency text plus "/" and its scale. Int, Large
// and Bool print as plain integers.
std::string ModelText(TKind kind, const TModel& v) {
  if (v.null) return "NULL";
  char buffer[64];
  switch (kind) {
    case TKind::Float: {
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, v.f).ptr;
      return std::string(buffer, end);
    }
    case TKind::Str:
      return v.s;
    case TKind::Date:
      return DayNumberToSQLText(static_cast<int32_t>(v.i));
    case TKind::Bcd:
      return CurrencyToText(v.i, '.') + "/" + std::to_string(v.scale);
    default:
      return std::to_string(v.i);
  }
}

// A fixed seed makes each failing round reproducible from the trace.
TEST(ExpressionModel, RandomExpressionsAgreeWithTheModel) {
  const uint32_t seed = 14014;
  TGenerator generator(seed, false);
  static const TKind kKinds[] = {TKind::Int, TKind::Large, TKind::Float, TKind::Str,
                                 TKind::Bool, TKind::Date, TKind::Bcd};
  for (int round = 0; round < 3000; ++round) {
    generator.NewRow();
    // Seven kinds rotate by round. Since 7 is odd, round % 2 flips the last Run argument between
    // successive visits of a kind, so each kind runs both ways about 214 times.
    const TKind kind = kKinds[round % std::size(kKinds)];
    const TExpr e = generator.Of(kind, 3);
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + e.text);
    const testing::TRunResult r = testing::Run(e.text, generator.Table(), testing::TRunMode::Sql, round % 2 == 1);
    // The error code is checked first, with the engine's text shown beside it.
    ASSERT_EQ(r.error_code, 0u) << r.value;
    ASSERT_EQ(r.value, ModelText(kind, e.value));
  }
}

// SQLite computes the non-NULL subset the same way (its integers are 64-bit:
// the expressions stay inside 32 bits there).
// A float as SQLite reads it: with a decimal point, or it would be an integer.
std::string FloatLiteral(std::string text) {
  // "25" becomes "25.0", while text with a point or an exponent, as "1e+20", is kept.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

TEST(ExpressionModel, TheNonNullSubsetAgreesWithSQLite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const uint32_t seed = 3122;
  // The safe generator keeps the row free of NULLs, so every column can be bound as a literal.
  TGenerator generator(seed, true);
  static const TKind kKinds[] = {TKind::Int, TKind::Float, TKind::Str, TKind::Bool};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    generator.NewRow();
    const TKind kind = kKinds[round % std::size(kKinds)];
    const TExpr e = generator.Of(kind, 3);
    // Only expressions with SQLite text and a non-NULL model value are compared.
    if (e.sqlite.empty() || e.value.null) continue;
    // Integer results beyond 32 bits wrap here and not there.
    if (e.text.find('*') != std::string::npos) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " + e.text);
    const testing::TRunResult r = testing::Run(e.text, generator.Table());
    ASSERT_EQ(r.error_code, 0u) << r.value;
    if (r.value == "NULL") continue;  // an empty string: NULL here, '' there
    // The row's values as literals.
    // The row's values as literals, names outside quotes replaced.
    auto bind = [&](const std::string& text) {
      const auto& row = generator.Table().row;
      char buffer[64];
      const auto float_end = std::to_chars(buffer, buffer + sizeof buffer, ReadDoubleValue(row.at("F")->data())).ptr;
      // F is parenthesized so a negative value after an operator stays one term. The Name values
      // hold no quotes, so none need doubling.
      const std::map<std::string, std::string> literals = {
          {"I", std::to_string(ReadInt32Value(row.at("I")->data()))},
          {"L", std::to_string(ReadInt64Value(row.at("L")->data()))},
          {"F", "(" + FloatLiteral(std::string(buffer, float_end)) + ")"},
          {"Name", "'" + std::string(reinterpret_cast<const char*>(row.at("Name")->data())) + "'"},
      };
      std::string out;
      // Quoted strings are copied whole, so a literal such as 'ab' is never rewritten. Each word
      // I, L, F or Name becomes the row's value, while words such as UPPER, CAST or AND pass
      // through. With I = 7, "(I + 3)" becomes "(7 + 3)".
      for (size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
          const size_t close = text.find('\'', i + 1);
          out += text.substr(i, close - i + 1);
          i = close + 1;
        } else if (std::isalpha(static_cast<unsigned char>(text[i]))) {
          size_t j = i;
          while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
          const std::string word = text.substr(i, j - i);
          const auto found = literals.find(word);
          out += found != literals.end() ? found->second : word;
          i = j;
        } else {
          out += text[i++];
        }
      }
      return out;
    };
    const std::string sql = "SELECT " + bind(e.sqlite);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << sql;
    std::string expected;
    // Doubles go through to_chars as ModelText does, so both sides print alike; other kinds take
    // SQLite's own text.
    if (kind == TKind::Float) {
      char buffer[64];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, sqlite3_column_double(statement, 0)).ptr;
      expected = std::string(buffer, end);
    } else {
      expected = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(r.value, expected) << sql;
    ++compared;
  }
  sqlite3_close(db);
  // At least 1000 of the 3000 rounds must reach SQLite, so the skips cannot leave little to check.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace vorlek
