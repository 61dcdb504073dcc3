#include "engine/components/deferred_closes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorlek {

namespace {

struct TDeferredClose {
  const void* owner;
  std::function<void()> close;
  bool every_data_set;
};

struct TDeferredCloses {
  int operations = 0;
  int engine_handlers = 0;
  std::vector<TDeferredClose> queue;
};

thread_local TDeferredCloses deferred;

}  // namespace

TComponentOperationScope::TComponentOperationScope() { ++deferred.operations; }

TComponentOperationScope::~TComponentOperationScope() {
  if (--deferred.operations > 0 || deferred.engine_handlers > 0) return;
  // The engine has unwound: the closes run in the order they were asked
  // for. A close may ask for more (a database closing its datasets); they
  // run now as well, since no engine handler is on the stack any more.
  while (!deferred.queue.empty()) {
    std::vector<TDeferredClose> closes = std::move(deferred.queue);
    deferred.queue.clear();
    for (auto& close : closes) {
      try {
        close.close();
      } catch (...) {
        // The operation already reports the closed dataset; a close that
        // fails leaves the object as its own close left it.
      }
    }
  }
}

TEngineHandlerScope::TEngineHandlerScope() { ++deferred.engine_handlers; }

TEngineHandlerScope::~TEngineHandlerScope() { --deferred.engine_handlers; }

TCloseAtOnceScope::TCloseAtOnceScope() : saved_engine_handlers_(deferred.engine_handlers) {
  deferred.engine_handlers = 0;
}

TCloseAtOnceScope::~TCloseAtOnceScope() { deferred.engine_handlers = saved_engine_handlers_; }

bool DeferWhileInEngine(const void* owner, std::function<void()> close, bool every_data_set) {
  if (deferred.engine_handlers == 0) return false;
  deferred.queue.push_back({owner, std::move(close), every_data_set});
  return true;
}

void ForgetDeferredCloses(const void* owner) {
  std::erase_if(deferred.queue, [owner](const TDeferredClose& close) { return close.owner == owner; });
}

bool ClosesDeferred() {
  return std::any_of(deferred.queue.begin(), deferred.queue.end(),
                     [](const TDeferredClose& close) { return close.every_data_set; });
}

}  // namespace vorlek
