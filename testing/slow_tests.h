#pragma once
// The size a long randomized, differential or extreme-value test runs at:
// a smaller default that keeps the whole suite within a CI run on two cores,
// the full size with the environment variable VORLEK_SLOW_TESTS set to 1.
// A seeded test's default run is the first part of its full run.
#include <cstdlib>
#include <string_view>

namespace vorlek::testing {

inline bool SlowTests() {
  const char* slow = std::getenv("VORLEK_SLOW_TESTS");
  return slow != nullptr && std::string_view(slow) == "1";
}

template <class T>
T SizedForRun(T default_size, T full_size) {
  return SlowTests() ? full_size : default_size;
}

}  // namespace vorlek::testing
