// A long random mix of INSERT VALUES, UPDATE and DELETE statements, with
// and without user transactions and COMMIT INTERVAL, run side by side on the
// engine and on SQLite; after every statement both tables hold the same
// rows and both count the same rows affected. The seed is printed on
// failure.
//
// The conditions keep to what both dialects read alike: orderings are false
// on NULL in both, and the engine's "=" (which matches NULL to NULL) is
// SQLite's IS.
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/tests/differential/data_change_model.h"

namespace vorlek::sql_test {
namespace {

TEST(DataChangeModel, RandomMixMatchesSQLite) {
  TSQLTestDatabase database;
  RunRandomMix(database.Directory(), 20261213, 1500);
}

// UPDATE and DELETE over joins of m with n and o, on a database without
// secondary indexes and one with an index on every join and filter column.
TEST(DataChangeModel, JoinedChangesMatchSQLite) {
  for (const uint32_t seed : {20261213u, 7u, 1213u}) {
    TSQLTestDatabase plain;
    TSQLTestDatabase indexed;
    RunJoinedChanges(plain.Directory(), indexed.Directory(), seed, 250);
  }
}

}  // namespace
}  // namespace vorlek::sql_test
