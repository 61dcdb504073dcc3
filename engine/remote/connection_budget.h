#pragma once
// TConnectionBudget: the places a listener gives connections that have not
// logged in yet, from the moment they are accepted until their login (or a
// reconnection to a logged-in session) succeeds.
//
// Such a connection has proved nothing, so it may cost the server little:
// each listener has a budget of its own (a flood of the main port cannot
// shut the administrator out), one address holds at most per_address of
// its places, and every connection must log in by a short deadline (the
// server thread's concern). When all places are taken, a newcomer from an
// address that holds fewer than the busiest one takes the place of that
// address's oldest connection, which is closed: a few addresses that fill
// the budget with silent sockets keep only a share of it, and a client from
// anywhere else still gets in. A connection whose own address is the
// busiest is refused.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace vorlek {

class TServerThread;

class TConnectionBudget {
 public:
  struct TLimits {
    uint32_t total = 0;
    uint32_t per_address = 0;
  };

  explicit TConnectionBudget(TLimits limits) : limits_(limits) {}

  // Gives the thread's connection a place; false when it is to be refused.
  // A connection that loses its place to it is asked to end at once.
  bool Enter(TServerThread& thread, const std::string& address);
  // Gives the thread's place back (nothing when it has none).
  void Leave(TServerThread& thread);
  // Places taken, in all and by the address.
  uint32_t Count();
  uint32_t CountOf(const std::string& address);

 private:
  struct TEntry {
    TServerThread* thread;
    std::string address;
  };
  // The busiest address's count, and its oldest entry.
  std::list<TEntry>::iterator Busiest(uint32_t& count);
  void Erase(std::list<TEntry>::iterator entry);

  TLimits limits_;
  std::mutex lock_;
  std::list<TEntry> entries_;  // oldest first
  std::map<std::string, uint32_t> by_address_;
};

}  // namespace vorlek
