#pragma once
// What the component tests share: the text of the component error a call
// raises, and a scope that leaves the global engine inactive.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "engine/components/engine_component.h"
#include "engine/lib/engine_error.h"

namespace vorlek::components_test {

// The message of the database error the call raises; "" when it raises none.
inline std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EDatabaseError& error) {
    return error.what();
  }
  return {};
}

// Runs work(1) and work(2) on two threads at once; -> the number of runs
// that failed (work returned false or raised, which is reported).
inline int RunOnTwoThreads(const std::function<bool(int)>& work) {
  std::atomic<int> failures{0};
  auto run = [&](int n) {
    try {
      if (!work(n)) ++failures;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "thread " << n << ": " << error.what();
      ++failures;
    }
  };
  std::thread first(run, 1);
  std::thread second(run, 2);
  first.join();
  second.join();
  return failures.load();
}

// The engine is active for the scope and stopped again on every path.
class TActiveEngine {
 public:
  TActiveEngine() { VorlekEngine().SetActive(true); }
  ~TActiveEngine() { VorlekEngine().SetActive(false); }
  TActiveEngine(const TActiveEngine&) = delete;
  TActiveEngine& operator=(const TActiveEngine&) = delete;
};

}  // namespace vorlek::components_test
