#pragma once
// Correlation names of a statement's source tables, gathered by name
// resolution to tell which tables a condition reads.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

// Sets of correlation names, compared without case. A list, not a joined
// text: names may be long and may hold any character.
using TCorrelationNames = std::vector<std::string>;

// A sorted list of correlation names whose order and search compare names
// case-insensitively.
class TSourceAliasStringList {
 public:
  void Add(std::string name);
  // Whether the name is present and the index where it is or would go (the
  // first of equal entries).
  bool Find(std::string_view name, size_t& index) const;
  size_t Count() const { return names_.size(); }
  const std::string& operator[](size_t i) const { return names_[i]; }

 private:
  std::vector<std::string> names_;
};

}  // namespace vorlek
