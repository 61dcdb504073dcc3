// Random SELECTs run on the engine and on SQLite over the same three small
// tables (NULLs and duplicates, no empty strings), their answers compared as
// multisets of rows. The generator translates where the dialects differ:
// comparisons here are two-valued (= is IS, <> is IS NOT, an ordering with
// a NULL number is false and NOT of it true, a NULL string orders as the
// empty text), AVG of integers truncates, LIKE is case-sensitive. The seed is fixed and printed with every failure.
#include "engine/sql/tests/differential/sqlite_differential.h"

namespace vorlek::sql_test {
namespace {

// Runs queries of the generator on the engine's plain and indexed tables and
// on SQLite.
void RunDifferential(uint32_t seed, int queries, bool joins_only, bool clauses_indexed) {
  TDifferential differential(false);
  TDifferential indexed(true);
  RunDifferentialOn(differential, indexed, seed, queries, joins_only, clauses_indexed);
}

// Queries a live result can serve, asked for live on the plain and the
// indexed tables.
void RunLiveDifferential(uint32_t seed, int queries) {
  TDifferential plain(false);
  TDifferential indexed(true);
  RunLiveDifferentialOn(plain, indexed, seed, queries);
}

TEST(SQLiteDifferential, LiveSelectsGiveTheOraclesRows) { RunLiveDifferential(20261215, 400); }

TEST(SQLiteDifferential, RandomSelectsGiveTheOraclesRows) { RunDifferential(20261213, 1500, false, false); }

// Two- and three-table joins: chains written in WHERE (which join ordering
// may turn about), RIGHT OUTER chains, and ON conditions with single-table
// terms; the indexed tables read joined rows through their indexes.
TEST(SQLiteDifferential, RandomJoinsGiveTheOraclesRows) { RunDifferential(20261214, 800, true, true); }

}  // namespace
}  // namespace vorlek::sql_test
