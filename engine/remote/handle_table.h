#pragma once
// A per-session table of the handles the server hands to one client: random
// 32-bit numbers, never addresses, meaningful only inside the session that
// made them. A handle of another session, a freed one or a made-up one is
// simply not found (the request then fails with VORLEK_REMOTEINVREQUEST).
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>

namespace vorlek {

// The random source of handles and session identifiers, seeded from the
// operating system once per table.
class THandleGenerator {
 public:
  THandleGenerator() : engine_(std::random_device{}()) {}
  // A non-zero random number.
  uint32_t Next() {
    uint32_t value = 0;
    while (value == 0) value = static_cast<uint32_t>(engine_());
    return value;
  }

 private:
  std::mt19937 engine_;
};

template <class TEntry>
class THandleTable {
 public:
  // Enters the entry under a fresh random handle and returns the handle.
  uint32_t Add(TEntry entry) {
    uint32_t handle = generator_.Next();
    while (entries_.contains(handle)) handle = generator_.Next();
    entries_.emplace(handle, std::move(entry));
    return handle;
  }
  // The entry of the handle, or nullptr.
  TEntry* Find(uint32_t handle) {
    auto found = entries_.find(handle);
    return found == entries_.end() ? nullptr : &found->second;
  }
  // True when the handle was there.
  bool Remove(uint32_t handle) { return entries_.erase(handle) > 0; }
  template <class Predicate>
  void RemoveIf(Predicate predicate) {
    std::erase_if(entries_, [&](const auto& item) { return predicate(item.first, item.second); });
  }
  template <class Visit>
  void ForEach(Visit visit) {
    for (auto& [handle, entry] : entries_) visit(handle, entry);
  }
  size_t Size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  THandleGenerator generator_;
  std::unordered_map<uint32_t, TEntry> entries_;
};

}  // namespace vorlek
