// START TRANSACTION, ROLLBACK and COMMIT as statements: what they keep or
// drop, and the two execution errors naming the database.
#include <string>

#include "engine/sql/tests/statement_runner.h"

namespace vorlek::sql_test {
namespace {

// ROLLBACK drops the insert made inside the transaction, so t ends empty and InTransaction turns
// false.
TEST(TransactionStatements, CommitKeepsAndRollbackDrops) {
  TSQLTestDatabase database;
  RunSql(database, "START TRANSACTION");
  EXPECT_TRUE(database.Directory().InTransaction());
  RunSql(database, "INSERT INTO t (a) VALUES (1)");
  RunSql(database, "ROLLBACK");
  EXPECT_FALSE(database.Directory().InTransaction());
  EXPECT_TRUE(ReadRows(database, "t").empty());

  // The WITH and FLUSH forms keep the row and end the transaction, as far as this test checks. The
  // empty transaction rolled back afterwards leaves the committed "2" as the only row.
  RunSql(database, "START TRANSACTION WITH t");
  RunSql(database, "INSERT INTO t (a) VALUES (2)");
  RunSql(database, "COMMIT FLUSH");
  EXPECT_FALSE(database.Directory().InTransaction());
  RunSql(database, "START TRANSACTION");
  RunSql(database, "ROLLBACK WORK");
  ASSERT_EQ(ReadRows(database, "t").size(), 1u);
  EXPECT_EQ(ReadRows(database, "t")[0][0], "2");
}

TEST(TransactionStatements, MisplacedStatementsNameTheDatabase) {
  TSQLTestDatabase database;
  const std::string name = database.Directory().GetDisplayName();
  // in_transaction says whether a transaction is opened before sql runs, making sql misplaced for
  // that state.
  struct TCase {
    bool in_transaction;
    const char* sql;
    std::string message;
  };
  const TCase cases[] = {
      {false, "COMMIT", "No transaction in progress for " + name + " database"},
      {false, "ROLLBACK", "No transaction in progress for " + name + " database"},
      {true, "START TRANSACTION", "Transaction already in progress for " + name + " database"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.in_transaction) RunSql(database, "START TRANSACTION");
    // Each misplaced statement raises VORLEK_SQLEXEC with a message and a database field naming
    // the display name. It leaves the transaction state unchanged: still open after START
    // TRANSACTION, still closed after COMMIT or ROLLBACK.
    const TEngineErrorContext error = RaisedBy([&] { RunSql(database, c.sql); });
    EXPECT_EQ(error.code, VORLEK_SQLEXEC);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.database, name);
    EXPECT_EQ(database.Directory().InTransaction(), c.in_transaction);
    // Rolling back here leaves no transaction open for the next case.
    if (c.in_transaction) RunSql(database, "ROLLBACK");
  }
}

}  // namespace
}  // namespace vorlek::sql_test
