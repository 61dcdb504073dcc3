#pragma once
// Child bodies that run as another program would: with an engine of their
// own, so the parent's open files and locks are another process's.
#include <exception>
#include <functional>
#include <string>

#include "engine/core/data_engine.h"
#include "testing/child_process.h"
#include "testing/lock_retries.h"

namespace vorlek::testing {

// The body run with an engine of its own, started on the default lock file
// with short lock-file retries; an exception it raises is said to the parent
// as "raised: " and its text.
inline TChildProcess::TBody InOwnEngine(std::function<void(TChildProcess&)> body) {
  return [body = std::move(body)](TChildProcess& child) {
    TDataEngine engine;
    SetGlobalEngine(&engine);
    try {
      engine.Start(kDefaultLockFileName);
      SetLockFileRetries(engine, 100, 5);
      body(child);
    } catch (const std::exception& error) {
      child.Say(std::string("raised: ") + error.what() + "\n");
    }
    SetGlobalEngine(nullptr);
  };
}

}  // namespace vorlek::testing
