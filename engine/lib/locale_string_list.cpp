/*
 * Entries live in one vector, and every comparison goes through Compare, the case-insensitive
 * CompareStringsLocale under locale_id_. AddObject, IndexOf, Find, FindPattern and FindPartial on
 * a sorted list all use Search, one leftmost binary search. That search only gives right answers
 * while entries_ is in Compare's order, which SetSorted and Sort establish. AddInOrder skips the
 * search when a text sorts after the last entry.
 */
#include "engine/lib/locale_string_list.h"

#include <algorithm>
#include <stdexcept>

namespace vorlek {

namespace {

// Characters of text in the locale's code page: a lead byte and the byte after
// it make one character.
uint32_t CharacterCount(TLocaleId locale_id, std::string_view text) {
  uint32_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i, ++count) {
    // A lead byte at the very end has no trail byte and counts as one character on its own.
    if (IsLocaleLeadByte(locale_id, static_cast<uint8_t>(text[i])) && i + 1 < text.size()) ++i;
  }
  return count;
}

}  // namespace

std::size_t TLocaleStringList::Checked(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("string list index out of range");
  return static_cast<std::size_t>(index);
}

int TLocaleStringList::Compare(std::string_view a, std::string_view b, uint32_t length) const {
  return CompareStringsLocale(locale_id_, a, b, /*case_insensitive=*/true, length);
}

void TLocaleStringList::SetSorted(bool sorted) {
  // Sorting happens only when sorting is turned on; turning it off keeps the current order.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TLocaleStringList::SetCapacity(int capacity) {
  if (capacity > 0) entries_.reserve(static_cast<std::size_t>(capacity));
}

int TLocaleStringList::AddObject(std::string_view text, int64_t object) {
  int index = Count();
  // index starts at Count(), so an unsorted list appends. In a sorted list Find resets it to the
  // first equal entry or to the insertion point, so Accept inserts before any equal entries.
  if (sorted_ && Find(text, index) && duplicates_ == TDuplicates::Ignore) return index;
  entries_.insert(entries_.begin() + index, TEntry{std::string(text), object});
  return index;
}

int TLocaleStringList::AddInOrder(std::string_view text) {
  // The compare is strictly less, so a text equal to the last entry still goes through AddObject
  // and its duplicates rule.
  if (sorted_ && !entries_.empty() && Compare(entries_.back().text, text) < 0) {
    entries_.push_back(TEntry{std::string(text), 0});
    return Count() - 1;
  }
  return AddObject(text, 0);
}

void TLocaleStringList::AssignTexts(const TLocaleStringList& source) {
  // Clearing entries_ first would empty the source too, so a copy is assigned instead.
  if (&source == this) {
    const TLocaleStringList copy = source;
    return AssignTexts(copy);
  }
  entries_.clear();
  entries_.reserve(source.entries_.size());
  // AddInOrder applies this list's own sorted and duplicates settings, so under Ignore a sorted
  // list drops the source's duplicates.
  for (const TEntry& entry : source.entries_) AddInOrder(entry.text);
}

void TLocaleStringList::Delete(int index) {
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(Checked(index)));
}

int TLocaleStringList::IndexOf(std::string_view text) const {
  if (sorted_) {
    int index = 0;
    return Find(text, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (Compare(entries_[static_cast<std::size_t>(i)].text, text) == 0) return i;
  }
  return -1;
}

void TLocaleStringList::Sort() {
  std::stable_sort(entries_.begin(), entries_.end(), [this](const TEntry& a, const TEntry& b) {
    return Compare(a.text, b.text) < 0;
  });
}

// On an equal entry the search goes on to the left, so it ends at the first
// of several equal entries whatever the duplicates rule.
template <class TCompare>
bool TLocaleStringList::Search(int low, int& index, TCompare compare) const {
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int order = compare(entries_[static_cast<std::size_t>(middle)].text);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      // On an equal entry the search narrows to the left, and low ends at the first entry not
      // ordered before the text. Example: searching "b" in a, b, b, c: middle 1 is equal, so high
      // becomes 0; middle 0 is less, so low becomes 1, and index is 1.
      if (order == 0) found = true;
    }
  }
  index = low;
  return found;
}

bool TLocaleStringList::Find(std::string_view text, int& index) const {
  return Search(0, index, [&](const std::string& entry) { return Compare(entry, text); });
}

bool TLocaleStringList::FindPattern(std::string_view text, int& index) const {
  return Search(0, index, [&](const std::string& entry) {
    if (entry.empty() || entry.back() != '*') return Compare(entry, text);
    const std::string_view prefix(entry.data(), entry.size() - 1);
    // A length of 0 would mean "whole texts": the bare "*" is handled here.
    if (prefix.empty()) return 0;
    // The length counts characters, as CompareStringsLocale does. For example "ab*" compares the
    // first 2 characters of each text.
    return Compare(prefix, text, CharacterCount(locale_id_, prefix));
  });
}

bool TLocaleStringList::FindPartial(std::string_view text, int& index, int count) const {
  const int low = std::max(index, 0);
  // With count at or below 0 there is no comparison, and a match is found whenever an entry exists
  // at or after low.
  if (count <= 0) {
    index = low;
    return low < Count();
  }
  return Search(low, index, [&](const std::string& entry) {
    return Compare(entry, text, static_cast<uint32_t>(count));
  });
}

}  // namespace vorlek
