// No statement keeps a table lock of its own once it has ended, whether it
// succeeded or failed: after each kind of statement another process finds
// every table's reader area and transaction byte free, so it could take the
// read, the write and the transaction lock at once. A reader byte left behind
// would make every later write on the table wait until its retries run out.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/sql/tests/statement_runner.h"
#include "testing/child_process.h"
#include "testing/lock_regions.h"
#include "testing/temp_folder.h"

namespace vorlek::sql_test {
namespace {

using vorlek::testing::ErrorOf;

// Whether another open file description of the lock file holds any byte of
// [offset, offset + length).
bool AnyByteLocked(int fd, int64_t offset, int64_t length) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = offset;
  query.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &query) != 0) return true;
  return query.l_type != F_UNLCK;
}

struct TStep {
  const char* sql;
  bool fails;
};

// Runs each step, and after each has another process look at the lock file:
// no reader byte and no transaction byte may be held, except after the steps
// held_by_design names.
template <class HeldByDesign>
void RunCheckingLocksAfterEach(const testing::TTempFolder& folder, TDataDirectory& database,
                               const std::vector<TStep>& steps, HeldByDesign held_by_design) {
  const testing::TLockRegions regions(Engine().LargeFileSupport());
  const std::string lock_file = folder.Path() + Engine().LockFileName();
  testing::TChildProcess child([&](testing::TChildProcess& self) {
    const int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    self.Check(fd >= 0, "the lock file cannot be opened");
    for (size_t i = 0; self.WaitForParent(); ++i) {
      if (!held_by_design(i)) {
        self.Check(fd >= 0 && !AnyByteLocked(fd, regions.AllTableReaderAreas(), kAllTableReaderAreasSize),
                   std::string("a reader byte is held after ") + steps[i].sql);
        self.Check(fd >= 0 && !AnyByteLocked(fd, regions.TransactionArea(), kTransactionAreaSize),
                   std::string("a transaction byte is held after ") + steps[i].sql);
      }
      self.SignalParent();
    }
    if (fd >= 0) close(fd);
  });
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.sql);
    const TErrorCode code = ErrorOf([&] { RunSql(database, step.sql); });
    if (step.fails) {
      EXPECT_NE(code, VORLEK_NONE);
    } else {
      EXPECT_EQ(code, VORLEK_NONE);
    }
    child.Go();
    ASSERT_TRUE(child.WaitForChild());
  }
  EXPECT_EQ(child.Finish(), "");
}

TEST(StatementLocks, NoStatementLeavesATableLockBehind) {
  testing::TTempFolder folder("statement_locks");
  TDataSession& session = Engine().CreateSession();
  TDataDirectory& database = session.OpenDatabase("Shared", folder.Path(), false, false);
  session.SetLockRetryCount(1);
  session.SetLockWaitTime(1);

  // A table large enough that a statement meets cold cache buffers after the
  // last one changed it; self-inserts, every COMMIT INTERVAL form, failing
  // statements, updates, deletes and a transaction.
  const std::vector<TStep> steps = {
      {"CREATE TABLE t2 (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER, s VARCHAR(12))", false},
      {"CREATE TABLE t3 (id INTEGER PRIMARY KEY, k INTEGER, y INTEGER, s VARCHAR(12))", false},
      {"INSERT INTO t2 VALUES (1, 14, 4, 'm')", false},
      {"INSERT INTO t2 VALUES (2, 3, -3, 'ann')", false},
      {"INSERT INTO t2 SELECT id + 2, k + 1, x - 1, s FROM t2", false},
      {"INSERT INTO t2 SELECT id + 4, k, x, s FROM t2", false},
      {"INSERT INTO t2 SELECT id + 8, k, x, s FROM t2 COMMIT INTERVAL 5", false},
      {"INSERT INTO t2 SELECT id + 16, k, x, s FROM t2 COMMIT INTERVAL 0", false},
      {"INSERT INTO t2 SELECT id + 32, k, x, s FROM t2", false},
      {"INSERT INTO t2 SELECT id + 64, k, x, s FROM t2", false},
      {"INSERT INTO t2 SELECT id + 128, k, x, s FROM t2 WHERE s <> 'Ann'", false},
      {"INSERT INTO t2 SELECT id + 256, k, x, s FROM t2", false},
      {"INSERT INTO t2 SELECT id + 512, k, x, s FROM t2", false},
      {"INSERT INTO t3 SELECT id, k, x, s FROM t2 WHERE x > 2 COMMIT INTERVAL 5", false},
      {"INSERT INTO t2 SELECT id + 3000, k, x, s FROM t2 WHERE x BETWEEN 15 AND -3", false},
      {"INSERT INTO t2 SELECT id + 3000, k, y, s FROM t3 COMMIT INTERVAL 0", false},
      {"INSERT INTO t2 SELECT id, k, x, s FROM t2", true},
      {"INSERT INTO t2 SELECT id, k, y, s FROM t3 COMMIT INTERVAL 5", true},
      {"SELECT COUNT(*) FROM t2 WHERE x BETWEEN 15 AND -3", false},
      {"UPDATE t2 SET k = k + 1 WHERE x > 0", false},
      {"UPDATE t2 SET k = k + 1 WHERE x > 0 COMMIT INTERVAL 3", false},
      {"UPDATE t2 SET id = 1 WHERE id = 2", true},
      {"DELETE FROM t3 WHERE y < 0 COMMIT INTERVAL 0", false},
      {"DELETE FROM t2 WHERE id > 3000", false},
      {"START TRANSACTION", false},
      {"INSERT INTO t3 SELECT id + 5000, k, x, s FROM t2 WHERE id < 10", false},
      {"COMMIT", false},
      {"INSERT INTO t2 SELECT id + 2496, k, x, s FROM t2 WHERE x BETWEEN 15 AND -3", false},
  };

  RunCheckingLocksAfterEach(folder, database, steps, [&](size_t i) {
    // Inside the transaction its locks are held by design.
    return std::string(steps[i].sql) == "START TRANSACTION" ||
           std::string(steps[i].sql).starts_with("INSERT INTO t3 SELECT id + 5000");
  });
  Engine().FreeSession(&session);
}

// A SELECT keeps a table's read lock from one of its operations to the next
// for a moment; however it ends, none is left once it has: not after a join
// of a table with itself, a sub-query on the same table, a kept answer, nor a
// SELECT that fails while it runs.
TEST(StatementLocks, NoSelectKeepsAReadLockPastItsEnd) {
  testing::TTempFolder folder("select_locks");
  TDataSession& session = Engine().CreateSession();
  TDataDirectory& database = session.OpenDatabase("Shared", folder.Path(), false, false);
  session.SetLockRetryCount(1);
  session.SetLockWaitTime(1);
  RunSql(database, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, s VARCHAR(12))");
  RunSql(database, "CREATE INDEX tk ON t (k)");
  RunSql(database, "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER)");
  RunSql(database, "INSERT INTO t VALUES (1, 10, 'a')");
  RunSql(database, "INSERT INTO t VALUES (2, 20, 'b')");
  RunSql(database, "INSERT INTO t SELECT id + 2, k + 1, s FROM t");
  RunSql(database, "INSERT INTO t SELECT id + 4, k + 2, s FROM t");
  RunSql(database, "INSERT INTO u SELECT id, id FROM t");

  const std::vector<TStep> steps = {
      {"SELECT s FROM t WHERE id = 3", false},
      {"SELECT id FROM t WHERE k BETWEEN 11 AND 21", false},
      {"SELECT a.id, b.s FROM t a INNER JOIN t b ON b.id = a.k - 9", false},
      {"SELECT t.s FROM u INNER JOIN t ON t.id = u.t_id WHERE u.id < 4", false},
      {"SELECT id FROM t WHERE k IN (SELECT k FROM t WHERE id > 5)", false},
      {"SELECT * FROM t", false},
      {"SELECT id FROM t WHERE k = (SELECT k FROM t)", true},
      {"UPDATE t SET k = k + 1 WHERE id IN (SELECT t_id FROM u)", false},
      {"SELECT COUNT(*) FROM t WHERE k > 0", false},
  };
  RunCheckingLocksAfterEach(folder, database, steps, [](size_t) { return false; });
  Engine().FreeSession(&session);
}

}  // namespace
}  // namespace vorlek::sql_test
