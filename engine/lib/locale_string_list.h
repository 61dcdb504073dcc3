#pragma once
// A string list that orders and finds its entries under a locale: word lists
// of the full-text index and a table's stop words. Every comparison is the
// locale's case-insensitive collation of the whole text (plain byte order with
// ASCII case folding for locale 0), so "Cat" and "cat" are the same entry.
//
// Each entry carries an integer value beside its text (word lists keep the
// number of occurrences there).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/locale_services.h"

namespace vorlek {

// What Add does with a text equal to an entry of a sorted list.
enum class TDuplicates : uint8_t {
  Ignore,  // keep the existing entry and return its index
  Accept,  // insert the new entry before the equal ones
};

class TLocaleStringList {
 public:
  TLocaleStringList() = default;
  explicit TLocaleStringList(TLocaleId locale_id) : locale_id_(locale_id) {}

  TLocaleId GetLocaleID() const { return locale_id_; }
  // Changes how later operations compare; the entries are not sorted again.
  void SetLocaleID(TLocaleId locale_id) { locale_id_ = locale_id; }

  bool Sorted() const { return sorted_; }
  // Turning sorting on sorts the entries.
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  int Count() const { return static_cast<int>(entries_.size()); }
  // An index outside 0..Count()-1 throws std::out_of_range.
  const std::string& Strings(int index) const { return entries_[Checked(index)].text; }
  int64_t Objects(int index) const { return entries_[Checked(index)].object; }
  void SetObject(int index, int64_t object) { entries_[Checked(index)].object = object; }
  void SetCapacity(int capacity);

  // A sorted list inserts at the text's place (see TDuplicates); an unsorted
  // one appends. Returns the entry's index.
  int Add(std::string_view text) { return AddObject(text, 0); }
  int AddObject(std::string_view text, int64_t object);
  // Add for a text that usually follows every entry (a list read back in the
  // order it was saved in): one comparison with the last entry appends it;
  // otherwise it goes where Add puts it.
  int AddInOrder(std::string_view text);
  // Makes this list the texts of source, each with object 0, as adding them
  // one by one to this list emptied would; a source already in this list's
  // order costs one comparison a text.
  void AssignTexts(const TLocaleStringList& source);
  void Delete(int index);
  void Clear() { entries_.clear(); }

  // Index of the first entry equal to text, -1 when none. A sorted list is
  // searched, an unsorted one scanned.
  int IndexOf(std::string_view text) const;

  // Sorts the entries under the locale; equal entries keep their order.
  void Sort();

  // Binary searches of a sorted list. Each sets index to the first entry that
  // matches, or when none does to the place where text would be inserted.
  //
  // Find: entries equal to text.
  bool Find(std::string_view text, int& index) const;
  // FindPattern: like Find, but an entry ending in "*" matches every text that
  // begins with the characters before the "*" (an entry "*" matches all).
  bool FindPattern(std::string_view text, int& index) const;
  // FindPartial: entries whose first count characters equal the first count
  // characters of text, searched from the entry index on (index below 0
  // counts as 0). With count 0 every entry matches.
  bool FindPartial(std::string_view text, int& index, int count) const;

 private:
  struct TEntry {
    std::string text;
    int64_t object = 0;
  };

  std::size_t Checked(int index) const;

  int Compare(std::string_view a, std::string_view b, uint32_t length = 0) const;
  // Leftmost binary search in [low, Count()) with compare(entry) giving the
  // entry's order against the searched text.
  template <class TCompare>
  bool Search(int low, int& index, TCompare compare) const;

  std::vector<TEntry> entries_;
  TLocaleId locale_id_ = kAnsiStandardLocaleId;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::Ignore;
};

}  // namespace vorlek
