// The places of connections that have not logged in yet.
#include "engine/remote/connection_budget.h"

#include "engine/remote/server_thread.h"

namespace vorlek {

std::list<TConnectionBudget::TEntry>::iterator TConnectionBudget::Busiest(uint32_t& count) {
  count = 0;
  const std::string* busiest = nullptr;
  for (const auto& [address, held] : by_address_)
    if (held > count) {
      count = held;
      busiest = &address;
    }
  if (busiest == nullptr) return entries_.end();
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
    if (entry->address == *busiest) return entry;
  return entries_.end();
}

void TConnectionBudget::Erase(std::list<TEntry>::iterator entry) {
  auto found = by_address_.find(entry->address);
  if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
  entries_.erase(entry);
}

bool TConnectionBudget::Enter(TServerThread& thread, const std::string& address) {
  std::lock_guard guard(lock_);
  const auto own = by_address_.find(address);
  const uint32_t held = own == by_address_.end() ? 0 : own->second;
  if (held >= limits_.per_address) return false;
  if (entries_.size() >= limits_.total) {
    // Taking a place from an address that would still hold at least as many
    // as this one: the two can never take turns evicting each other.
    uint32_t busiest_count = 0;
    const auto victim = Busiest(busiest_count);
    if (victim == entries_.end() || busiest_count < held + 2) return false;
    // Shutting the socket down is all that happens here; the thread ends on
    // its own and finds its place already given away.
    victim->thread->RequestStop();
    Erase(victim);
  }
  entries_.push_back({&thread, address});
  ++by_address_[address];
  return true;
}

void TConnectionBudget::Leave(TServerThread& thread) {
  std::lock_guard guard(lock_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
    if (entry->thread == &thread) {
      Erase(entry);
      return;
    }
}

uint32_t TConnectionBudget::Count() {
  std::lock_guard guard(lock_);
  return static_cast<uint32_t>(entries_.size());
}

uint32_t TConnectionBudget::CountOf(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto found = by_address_.find(address);
  return found == by_address_.end() ? 0 : found->second;
}

}  // namespace vorlek
