#include "engine/lib/engine_error.h"

#include <gtest/gtest.h>

#include "engine/lib/last_error.h"

namespace vorlek {
namespace {

TEST(EngineError, Smoke) {
  try {
    EngineErrors().RaiseError(VORLEK_KEYVIOL, {.table = "customer", .index = "ByName"});
    FAIL();
  } catch (const EVORLEKEngineError& e) {
    EXPECT_STREQ(e.what(),
                 "VORLEK Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
                 "table 'customer'");
  }
}

}  // namespace
}  // namespace vorlek
