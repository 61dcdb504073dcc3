#pragma once
// One of two implementations of a cursor concern, chosen once, when the
// cursor is made: the local one, which works on the table's files, or the
// remote one, which speaks to the cursor's twin on the server. A cursor
// stays what it was made, so the concern's code never asks which it is; the
// cursor holds the chosen object in place (statements make cursors by the
// thousand, and the choice costs no allocation).
//
// Each maker returns its implementation by value (made in place, never
// moved), so the implementations need neither copy nor move.
#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

namespace vorlek {

template <class Interface, class Local, class Remote>
class TLocalOrRemote {
  static_assert(std::is_base_of_v<Interface, Local> && std::is_base_of_v<Interface, Remote>);
  static_assert(std::has_virtual_destructor_v<Interface>);

 public:
  template <class MakeLocal, class MakeRemote>
  TLocalOrRemote(bool remote, MakeLocal&& make_local, MakeRemote&& make_remote) {
    if (remote)
      chosen_ = ::new (static_cast<void*>(storage_)) Remote(make_remote());
    else
      chosen_ = ::new (static_cast<void*>(storage_)) Local(make_local());
  }
  ~TLocalOrRemote() { chosen_->~Interface(); }
  TLocalOrRemote(const TLocalOrRemote&) = delete;
  TLocalOrRemote& operator=(const TLocalOrRemote&) = delete;

  Interface& Chosen() { return *chosen_; }
  const Interface& Chosen() const { return *chosen_; }

 private:
  alignas(Local) alignas(Remote) std::byte storage_[std::max(sizeof(Local), sizeof(Remote))];
  Interface* chosen_;
};

}  // namespace vorlek
