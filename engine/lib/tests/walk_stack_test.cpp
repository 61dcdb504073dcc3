#include "engine/lib/walk_stack.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace vorlek {
namespace {

// Values come back last in, first out whether they wait inline, past the
// inline room, or across the boundary between the two, and the stack takes
// pushes again after it was emptied.
TEST(WalkStackTest, PopsInReverseOrderAcrossTheInlineRoom) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, size_t{9}, size_t{40}}) {
    TWalkStack<size_t, 4> stack;
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < count; ++i) stack.push(i * 10 + 1);
      std::vector<size_t> popped;
      while (!stack.empty()) popped.push_back(stack.pop());
      ASSERT_EQ(popped.size(), count) << "count " << count;
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(popped[i], (count - 1 - i) * 10 + 1) << "count " << count;
    }
  }
}

// A walk pushes and pops in turn; the order holds when the depth goes up
// and down over the inline boundary.
TEST(WalkStackTest, InterleavedPushesAndPopsMatchAVector) {
  TWalkStack<int, 3> stack;
  std::vector<int> model;
  int next = 0;
  for (int step = 0; step < 200; ++step) {
    const bool push = model.empty() || (step / 7) % 2 == 0 || step % 3 == 0;
    if (push) {
      stack.push(next);
      model.push_back(next++);
    } else {
      ASSERT_EQ(stack.pop(), model.back()) << "step " << step;
      model.pop_back();
    }
    ASSERT_EQ(stack.empty(), model.empty()) << "step " << step;
  }
}

}  // namespace
}  // namespace vorlek
