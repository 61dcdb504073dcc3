#include "engine/lib/like_match.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace vorlek {

namespace {

constexpr size_t kNone = std::string_view::npos;

// The wildcard rules of one matcher: which pattern bytes are wildcards, how
// long a character is, and when two characters are equal.
struct LikeRules {
  LikeRules(TLocaleId locale, char escape_char, char any_run_char, char one_char_wildcard)
      : locale_id(locale),
        escape(escape_char),
        any_run(any_run_char),
        one_char(one_char_wildcard),
        classes(SingleByteCharClasses(locale)) {}

  TLocaleId locale_id;
  char escape;
  char any_run;
  char one_char;  // 0 when the matcher has no one-character wildcard
  // A single-byte code page's collation classes: characters are one byte
  // and compare through the table, not the collator.
  const std::array<uint8_t, 256>* classes;

  bool IsRun(char c) const { return c == any_run; }

  size_t CharLength(std::string_view s, size_t at) const {
    if (classes == nullptr && locale_id != kAnsiStandardLocaleId && at + 1 < s.size() && s[at + 1] != '\0' &&
        IsLocaleLeadByte(locale_id, static_cast<uint8_t>(s[at]))) {
      return 2;
    }
    return 1;
  }

  bool SameChar(std::string_view a, std::string_view b) const {
    if (locale_id == kAnsiStandardLocaleId || a == b) return a == b;
    if (classes != nullptr && a.size() == 1 && b.size() == 1)
      return (*classes)[static_cast<uint8_t>(a[0])] == (*classes)[static_cast<uint8_t>(b[0])];
    return CompareStringsLocale(locale_id, a, b, false) == 0;
  }
};

struct NameRules {
  char escape;
  char any_run;
  char one_char;
  bool case_sensitive;
  char second_any_run = '\0';  // server patterns take "*" beside "%"

  bool IsRun(char c) const { return c == any_run || (second_any_run != '\0' && c == second_any_run); }

  size_t CharLength(std::string_view, size_t) const { return 1; }

  bool SameChar(std::string_view a, std::string_view b) const {
    if (case_sensitive) return a == b;
    return CompareNames(a, b) == 0;
  }
};

template <typename Rules>
bool IsAnyRun(const Rules& rules, char c) {
  return rules.IsRun(c) && c != rules.escape;
}

template <typename Rules>
bool RestIsAnyRunOnly(const Rules& rules, std::string_view pattern, size_t from) {
  for (size_t i = from; i < pattern.size(); ++i) {
    if (!IsAnyRun(rules, pattern[i])) return false;
  }
  return true;
}

template <typename Rules>
bool MatchWildcards(const Rules& rules, std::string_view text, std::string_view pattern) {
  size_t t = 0;
  size_t p = 0;
  size_t saved_pattern = kNone;  // position of the last any-run wildcard
  size_t saved_text = 0;         // text position it was reached at
  while (true) {
    bool matched = false;
    if (p < pattern.size() && RestIsAnyRunOnly(rules, pattern, p)) return true;
    if (p == pattern.size()) {
      if (t == text.size()) return true;
    } else if (t < text.size()) {
      const char c = pattern[p];
      const size_t text_char = rules.CharLength(text, t);
      if (rules.escape != '\0' && c == rules.escape) {
        if (p + 1 < pattern.size()) {
          const size_t pattern_char = rules.CharLength(pattern, p + 1);
          if (rules.SameChar(text.substr(t, text_char), pattern.substr(p + 1, pattern_char))) {
            t += text_char;
            p += 1 + pattern_char;
            matched = true;
          }
        }
      } else if (rules.IsRun(c)) {
        saved_pattern = p;
        saved_text = t;
        ++p;
        matched = true;
      } else if (rules.one_char != '\0' && c == rules.one_char) {
        t += text_char;
        ++p;
        matched = true;
      } else {
        const size_t pattern_char = rules.CharLength(pattern, p);
        if (rules.SameChar(text.substr(t, text_char), pattern.substr(p, pattern_char))) {
          t += text_char;
          p += pattern_char;
          matched = true;
        }
      }
    }
    if (matched) continue;
    // Mismatch, or one side ran out: let the last any-run take one more character.
    // It was saved with text left, so the text position stays within the text.
    if (saved_pattern == kNone) return false;
    t = saved_text + rules.CharLength(text, saved_text);
    p = saved_pattern;
    saved_pattern = kNone;
  }
}

// The search of a text for a word, "%word%" with no other wildcard, as a
// scan for the word instead of the general matcher's steps with their
// backtracking: the same answer (under a single-byte locale characters are
// single bytes that compare by their collation class), found in one pass
// over the text. Empty when the pattern has another form or the locale has
// double-byte characters.
std::optional<bool> MatchInnerLiteral(const LikeRules& rules, std::string_view text, std::string_view pattern) {
  if (rules.locale_id != kAnsiStandardLocaleId && rules.classes == nullptr) return std::nullopt;
  if (pattern.size() < 3 || pattern.front() != rules.any_run || pattern.back() != rules.any_run) return std::nullopt;
  const std::string_view word = pattern.substr(1, pattern.size() - 2);
  for (const char c : word) {
    if (c == rules.any_run || c == rules.one_char || (rules.escape != '\0' && c == rules.escape)) return std::nullopt;
  }
  if (rules.escape != '\0' && (rules.escape == rules.any_run)) return std::nullopt;
  if (rules.classes == nullptr) return text.find(word) != std::string_view::npos;
  const std::array<uint8_t, 256>& classes = *rules.classes;
  const auto class_of = [&classes](char c) { return classes[static_cast<uint8_t>(c)]; };
  if (word.size() > text.size()) return false;
  const uint8_t first = class_of(word[0]);
  for (size_t start = 0; start + word.size() <= text.size(); ++start) {
    if (class_of(text[start]) != first) continue;
    size_t at = 1;
    while (at < word.size() && class_of(text[start + at]) == class_of(word[at])) ++at;
    if (at == word.size()) return true;
  }
  return false;
}

std::string_view ZeroTerminated(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text, std::strlen(text));
}

}  // namespace

void AdvanceCharacter(TLocaleId locale_id, const char*& position) {
  if (*position == '\0') return;
  if (locale_id != kAnsiStandardLocaleId && position[1] != '\0' &&
      IsLocaleLeadByte(locale_id, static_cast<uint8_t>(*position))) {
    position += 2;
  } else {
    position += 1;
  }
}

int CompareCharacter(TLocaleId locale_id, const char* a, const char* b) {
  const char* a_end = a;
  const char* b_end = b;
  AdvanceCharacter(locale_id, a_end);
  AdvanceCharacter(locale_id, b_end);
  const std::string_view a_char(a, static_cast<size_t>(a_end - a));
  const std::string_view b_char(b, static_cast<size_t>(b_end - b));
  if (locale_id == kAnsiStandardLocaleId) {
    const auto a_byte = static_cast<unsigned char>(*a);
    const auto b_byte = static_cast<unsigned char>(*b);
    return a_byte < b_byte ? -1 : (a_byte > b_byte ? 1 : 0);
  }
  return CompareStringsLocale(locale_id, a_char, b_char, false);
}

bool StrMatchesLike(TLocaleId locale_id, std::string_view text, std::string_view pattern,
                    char escape) {
  const LikeRules rules{locale_id, escape, '%', '_'};
  if (const std::optional<bool> found = MatchInnerLiteral(rules, text, pattern)) return *found;
  return MatchWildcards(rules, text, pattern);
}

bool StrMatchesLike(TLocaleId locale_id, const char* text, const char* pattern, char escape) {
  return StrMatchesLike(locale_id, ZeroTerminated(text), ZeroTerminated(pattern), escape);
}

TLikePattern::TLikePattern(TLocaleId locale_id, std::string_view pattern, char escape)
    : locale_id_(locale_id), pattern_(pattern), escape_(escape) {
  // The same shape tests as MatchInnerLiteral's, made once, and the same for
  // "word%", which the general matcher answers by the word's characters one
  // by one followed by a rest of any-run wildcards only.
  const LikeRules rules{locale_id, escape, '%', '_'};
  if (rules.locale_id != kAnsiStandardLocaleId && rules.classes == nullptr) return;
  if (escape == '%' || escape == '_') return;
  const size_t last_literal = pattern.find_last_not_of('%');
  if (last_literal == std::string_view::npos || last_literal + 1 == pattern.size()) return;
  const bool inner = pattern.front() == '%';
  if (inner && (pattern.size() < 3 || last_literal + 2 != pattern.size())) return;
  const std::string_view word =
      inner ? pattern.substr(1, pattern.size() - 2) : pattern.substr(0, last_literal + 1);
  for (const char c : word) {
    if (c == '%' || c == '_' || (escape != '\0' && c == escape)) return;
  }
  word_ = word;
  if (rules.classes == nullptr) {
    form_ = inner ? TForm::Bytes : TForm::PrefixBytes;
    return;
  }
  // Under a single-byte locale a word byte that shares its class with no
  // other byte matches only itself, and a word of such bytes is found by a
  // byte search.
  classes_ = rules.classes;
  std::array<uint16_t, 256> class_members{};
  for (const uint8_t c : *classes_) ++class_members[c];
  bool every_byte_alone = true;
  for (const char c : word_) {
    const uint8_t c_class = (*classes_)[static_cast<uint8_t>(c)];
    word_classes_.push_back(static_cast<char>(c_class));
    if (class_members[c_class] != 1) every_byte_alone = false;
  }
  if (inner) {
    form_ = every_byte_alone ? TForm::Bytes : TForm::Classes;
  } else {
    form_ = every_byte_alone ? TForm::PrefixBytes : TForm::PrefixClasses;
  }
}

bool TLikePattern::Matches(std::string_view text) const {
  switch (form_) {
    case TForm::Bytes:
      // The C library's search skips by pairs of bytes: a word of a
      // single-byte script starts with a letter the text holds every few
      // bytes, where a search for the first byte stops at each.
      return memmem(text.data(), text.size(), word_.data(), word_.size()) != nullptr;
    case TForm::Classes: {
      if (word_.size() > text.size()) return false;
      const std::array<uint8_t, 256>& classes = *classes_;
      const auto first = static_cast<uint8_t>(word_classes_[0]);
      const size_t last_start = text.size() - word_.size();
      for (size_t start = 0; start <= last_start; ++start) {
        if (classes[static_cast<uint8_t>(text[start])] != first) continue;
        size_t at = 1;
        while (at < word_.size() &&
               classes[static_cast<uint8_t>(text[start + at])] == static_cast<uint8_t>(word_classes_[at]))
          ++at;
        if (at == word_.size()) return true;
      }
      return false;
    }
    case TForm::PrefixBytes:
      return text.size() >= word_.size() && std::memcmp(text.data(), word_.data(), word_.size()) == 0;
    case TForm::PrefixClasses: {
      if (word_.size() > text.size()) return false;
      const std::array<uint8_t, 256>& classes = *classes_;
      for (size_t at = 0; at < word_.size(); ++at)
        if (classes[static_cast<uint8_t>(text[at])] != static_cast<uint8_t>(word_classes_[at])) return false;
      return true;
    }
    case TForm::General:
      break;
  }
  return StrMatchesLike(locale_id_, text, pattern_, escape_);
}

bool MatchesLikePattern(std::string_view text, std::string_view pattern, bool sql_mode, char escape,
                        bool case_sensitive) {
  const NameRules rules = sql_mode ? NameRules{escape, '%', '_', case_sensitive}
                                   : NameRules{escape, '*', '\0', case_sensitive};
  return MatchWildcards(rules, text, pattern);
}

bool MatchesServerPattern(std::string_view text, std::string_view pattern) {
  return MatchWildcards(NameRules{'\0', '%', '_', false, '*'}, text, pattern);
}

}  // namespace vorlek
