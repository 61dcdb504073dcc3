#pragma once
// Room a piece of work borrows from its thread for as long as it runs and
// hands back afterwards, so that a run of such work (one edit after another,
// one statement execution after another) allocates it once. Large buffers
// allocated afresh each time cost a page fault per page they touch; kept,
// they cost nothing.
//
// Work nested inside other work of the same kind (a trigger's edit, an
// undo's, a statement run by a trigger) finds the thread's room taken and
// starts with room of its own. The elements go when the work ends (a
// prepared descent releases its pages then); only the capacity stays.
#include <vector>

namespace vorlek {

template <class T>
class TBorrowedRoom {
 public:
  explicit TBorrowedRoom(std::vector<T>& spare) : spare_(spare) {
    room_.swap(spare_);
    room_.clear();
  }
  ~TBorrowedRoom() {
    room_.clear();
    if (spare_.capacity() < room_.capacity()) spare_.swap(room_);
  }
  TBorrowedRoom(const TBorrowedRoom&) = delete;
  TBorrowedRoom& operator=(const TBorrowedRoom&) = delete;
  std::vector<T>& operator*() { return room_; }

 private:
  std::vector<T>& spare_;
  std::vector<T> room_;
};

}  // namespace vorlek
