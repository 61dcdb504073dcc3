#pragma once
// What the component tests share: the text of the component error a call
// raises, and a scope that leaves the global engine inactive.
#include <functional>
#include <string>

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

// The engine is active for the scope and stopped again on every path.
class TActiveEngine {
 public:
  TActiveEngine() { VorlekEngine().SetActive(true); }
  ~TActiveEngine() { VorlekEngine().SetActive(false); }
  TActiveEngine(const TActiveEngine&) = delete;
  TActiveEngine& operator=(const TActiveEngine&) = delete;
};

}  // namespace vorlek::components_test
