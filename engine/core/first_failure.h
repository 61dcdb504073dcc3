#pragma once
// A sequence of release steps that must all run even when one fails: each
// step runs, the first failure is kept and raised once the last step ran.
#include <exception>

namespace vorlek {

class TFirstFailure {
 public:
  template <class Step>
  void Run(Step step) {
    try {
      step();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
    }
  }
  void Rethrow() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace vorlek
