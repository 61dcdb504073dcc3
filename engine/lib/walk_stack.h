#pragma once
// TWalkStack: the pending nodes of an iterative tree walk. The first N wait
// in the object itself and only a deeper walk takes heap room, so the many
// short walks a statement makes over its small condition and column trees
// (placing, preparing, verifying) allocate nothing, while a left-deep chain
// of thousands of terms still costs heap, not call stack.
#include <array>
#include <cstddef>
#include <vector>

namespace vorlek {

template <class T, size_t N = 32>
class TWalkStack {
 public:
  bool empty() const { return size_ == 0; }

  void push(T value) {
    if (size_ < N)
      inline_[size_] = value;
    else
      overflow_.push_back(value);
    ++size_;
  }

  // The last value pushed; the stack must not be empty.
  T pop() {
    --size_;
    if (size_ < N) return inline_[size_];
    T value = overflow_.back();
    overflow_.pop_back();
    return value;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> overflow_;
  size_t size_ = 0;
};

}  // namespace vorlek
