/*
 * Exercises TDataDirectory through one engine session per test: display names, creating, renaming,
 * deleting and listing tables on disk and in memory, the shared list of open tables with its
 * opener and statement counts, temporary table names, read-only folders, and the statements,
 * cursors and events a directory holds. Directories are either opened through the session or
 * constructed directly and destroyed at the end of their scope. In-memory databases each get a
 * fresh path from UniqueMemoryPath, so tests never see each other's tables. Engine-wide settings a
 * test changes (engine type, temporary extension, lock retry count) are set back before it ends.
 */
#include "engine/core/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/lock_file.h"
#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"
#include "testing/value_table.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

using testing::ErrorOf;
using testing::ReadWholeFile;
using testing::TTempFolder;

// A table of one Integer field, with the engine's default BLOB block size.
TTableDefinition OneFieldTable() {
  // Copies the block size of a default-constructed definition over whatever ValueTable set, so
  // every table here uses the engine's default block size.
  TTableDefinition definition = testing::ValueTable();
  definition.blob_block_size = TTableDefinition{}.blob_block_size;
  return definition;
}

// The tables and lock file of the in-memory database live in the engine's
// memory file list for the life of the process; every test gets a directory
// of its own there and deletes what it made.
std::string UniqueMemoryPath() {
  // Function-local counter that only grows within the process; for example, process 4321 gets
  // /vorlek-memory-4321-1/, then /vorlek-memory-4321-2/, so no two calls in one process return the
  // same directory.
  static int counter = 0;
  return "/vorlek-memory-" + std::to_string(GetProcessIdValue()) + "-" + std::to_string(++counter) + "/";
}

// Holds one engine session per test, created in the constructor and handed back with FreeSession
// in the destructor; the tests never free the directories they open through it.
class DataDirectoryTest : public ::testing::Test {
 protected:
  DataDirectoryTest() : session_(Engine().CreateSession()) {}
  ~DataDirectoryTest() override { Engine().FreeSession(&session_); }

  // The database name Memory is what makes the directory in-memory; the name test shows the match
  // ignores case. keep_tables_open is passed through so a test can ask for shared tables to stay
  // listed after their last close.
  TDataDirectory& OpenMemory(const std::string& path, bool keep_tables_open = false) {
    return session_.OpenDatabase("Memory", path, false, keep_tables_open);
  }

  TDataSession& session_;
};

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST_F(DataDirectoryTest, DisplayNameAndMemoryFlag) {
  TTempFolder folder{"directory"};
  // Each row gives a database name, a path, whether the engine runs as a server, and the expected
  // display name and memory flag.
  const struct {
    const char* name;
    std::string path;
    bool server;
    std::string display;
    bool memory;
  } kCases[] = {
      {"Sales", folder.Path(), false, ExcludeTrailingBackslash(folder.Path()), false},
      {"Sales", folder.Path(), true, "Sales", false},  // a server shows database names
      {"memory", "/mem/", false, "/mem", true},
      {"MEMORY", "", false, "MEMORY", true},  // no path to show
      {"Memory2", folder.Path(), false, ExcludeTrailingBackslash(folder.Path()), false},
  };
  for (const auto& c : kCases) {
    // The engine type is global, so it is set for every row and put back to Client after the loop.
    Engine().SetEngineType(c.server ? TEngineType::Server : TEngineType::Client);
    // Constructed directly rather than through the session, so each row's directory is destroyed
    // at the end of its iteration.
    TDataDirectory directory(session_, c.path, c.name);
    EXPECT_EQ(directory.GetDisplayName(), c.display) << c.name << " " << c.path;
    EXPECT_EQ(directory.IsMemory(), c.memory) << c.name;
    // Neither a folder path nor a memory path makes a directory remote, and every directory has a
    // lock object.
    EXPECT_FALSE(directory.IsRemote());
    EXPECT_NE(directory.Locks(), nullptr);
  }
  Engine().SetEngineType(TEngineType::Client);

  // An 80-character name is cut to kMaxDatabaseNameLength.
  TDataDirectory long_name(session_, "/mem/", std::string(80, 'n'));
  EXPECT_EQ(long_name.Name().size(), kMaxDatabaseNameLength);
}

// ---------------------------------------------------------------------------
// Create, rename, delete and list tables, on disk and in memory
// ---------------------------------------------------------------------------

TEST_F(DataDirectoryTest, CreateRenameDeleteAndListTables) {
  TTempFolder folder{"directory"};
  const std::string memory_path = UniqueMemoryPath();
  struct Place {
    const char* label;
    TDataDirectory* directory;
  };
  // The same create, list, rename and delete steps run against a folder on disk and against an
  // in-memory path.
  const Place kPlaces[] = {
      {"disk", &session_.OpenDatabase("Sales", folder.Path(), false, false)},
      {"memory", &OpenMemory(memory_path)},
  };
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.label);
    TDataDirectory& directory = *place.directory;
    for (const char* name : {"Zeta", "customers", "Alpha"}) {
      // A table created with the second argument false comes back opened exclusively.
      TDataTable& table = directory.CreateTable(name, false, OneFieldTable());
      EXPECT_TRUE(table.Exclusive());
      directory.CloseTable(table, false, false, false, false);
    }
    EXPECT_EQ(directory.OpenTableCount(), 0u);  // exclusive tables are freed at their last close

    std::vector<std::string> names;
    directory.GetTableNames(names);
    // The listing is sorted without regard to case. A plain byte order would put Zeta before
    // customers, because capital letters sort before lowercase ones.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "customers", "Zeta"}));
    // Lookups ignore case and accept a name with the .dat extension. The second argument true asks
    // for an open table, and none is open here.
    EXPECT_TRUE(directory.TableExists("CUSTOMERS", false, false));
    EXPECT_TRUE(directory.TableExists("Alpha.dat", false, false));
    EXPECT_FALSE(directory.TableExists("Alpha", true, false));  // not open
    EXPECT_FALSE(directory.TableExists("Omega", false, false));

    // The old name is found in lowercase too; the target directory can be the source itself.
    directory.RenameTable("alpha", directory, "Beta", false);
    directory.DeleteTable("ZETA");
    directory.GetTableNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "customers"}));

    // The renamed table opens under its new name.
    TDataTable& beta = directory.OpenTable("Beta", "", false, false, false, false, false, true);
    EXPECT_EQ(beta.OpenerCount(), 1);
    directory.CloseTable(beta, false, false, false, false);

    directory.DeleteTable("Beta");
    directory.DeleteTable("customers");
    directory.GetTableNames(names);
    EXPECT_TRUE(names.empty());
  }
  // The in-memory database never touched the disk.
  EXPECT_FALSE(fs::exists(memory_path));
}

TEST_F(DataDirectoryTest, MemoryDirectoriesListOnlyTheirOwnTables) {
  const std::string first_path = UniqueMemoryPath();
  TDataDirectory& first = OpenMemory(first_path);
  // The nested path starts with the first path, so a listing that only matched on the prefix would
  // show Other under the first directory as well.
  TDataDirectory& nested = OpenMemory(first_path + "nested/");
  TDataTable& mine = first.CreateTable("Mine", false, OneFieldTable());
  first.CloseTable(mine, false, false, false, false);
  TDataTable& other = nested.CreateTable("Other", false, OneFieldTable());
  nested.CloseTable(other, false, false, false, false);

  std::vector<std::string> names;
  first.GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"Mine"});
  nested.GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"Other"});
  EXPECT_FALSE(first.TableExists("Other", false, false));

  first.DeleteTable("Mine");
  nested.DeleteTable("Other");
}

TEST_F(DataDirectoryTest, RenameIntoAnotherDirectoryLeavesNoTableBehind) {
  TTempFolder source_folder{"directory"};
  TTempFolder target_folder{"directory"};
  // The fourth argument true keeps the source's tables in its open list after their last close.
  TDataDirectory& source = session_.OpenDatabase("Source", source_folder.Path(), false, true);
  TDataDirectory& target = session_.OpenDatabase("Target", target_folder.Path(), false, false);
  TDataTable& table = source.CreateTable("Moving", false, OneFieldTable());
  source.CloseTable(table, false, false, false, false);

  // Kept open, then renamed away.
  TDataTable& opened = source.OpenTable("Moving", "", false, false, false, false, false, true);
  // After this close the table has no opener but stays in the source's list, which the assertion
  // checks.
  source.CloseTable(opened, false, false, false, false);
  ASSERT_EQ(source.OpenTableCount(), 1u);
  // Renaming into another directory drops the kept entry from the source's list, so the source
  // neither lists nor finds the table afterwards.
  source.RenameTable("Moving", target, "Moved", false);
  EXPECT_EQ(source.OpenTableCount(), 0u);
  EXPECT_FALSE(source.TableExists("Moved", false, false));
  EXPECT_FALSE(source.TableExists("Moving", false, false));
  EXPECT_TRUE(target.TableExists("Moved", false, false));
}

// ---------------------------------------------------------------------------
// Opening and closing the shared table objects
// ---------------------------------------------------------------------------

TEST_F(DataDirectoryTest, OneSharedTablePerNameCountedByItsOpeners) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  directory.CloseTable(directory.CreateTable("Orders", false, OneFieldTable()), false, false, false, false);

  TDataTable& first = directory.OpenTable("Orders", "", false, false, false, false, false, true);
  // Leading and trailing spaces and a different case still reach the same shared object, which now
  // counts two openers.
  TDataTable& second = directory.OpenTable(" orders ", "", false, false, true, true, false, true);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.OpenerCount(), 2);
  // The statement count grows only when the two result flags of a call are equal: calls one and
  // two pass (false, false) and (true, true), giving 2.
  EXPECT_EQ(first.StatementCount(), 2);  // both pairs of result flags agree
  // This call passes (true, false), so the opener count reaches 3 while the statement count stays
  // at 2.
  TDataTable& third = directory.OpenTable("Orders", "", false, false, true, false, false, true);
  EXPECT_EQ(third.OpenerCount(), 3);
  EXPECT_EQ(third.StatementCount(), 2);  // they differ: not counted
  // Starting from 99 shows that FindOpenTable writes the index it found.
  size_t index = 99;
  EXPECT_TRUE(directory.FindOpenTable("ORDERS", index));
  EXPECT_EQ(index, 0u);

  // Exclusive use conflicts with any other use.
  EXPECT_EQ(ErrorOf([&] { directory.OpenTable("Orders", "", true, false, false, false, false, true); }),
            VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { directory.DeleteTable("Orders"); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { directory.RenameTable("Orders", directory, "Other", false); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { directory.CreateTable("Orders", false, OneFieldTable()); }), VORLEK_OSEACCES);
  // The refused exclusive open did not add an opener.
  EXPECT_EQ(first.OpenerCount(), 3);

  directory.CloseTable(first, false, false, false, false);
  // Only the opener count matters for freeing: the second close, with its third argument true,
  // still leaves one opener and the table listed.
  directory.CloseTable(first, false, true, false, false);
  EXPECT_EQ(directory.OpenTableCount(), 1u);
  directory.CloseTable(first, false, false, false, false);
  EXPECT_EQ(directory.OpenTableCount(), 0u);  // freed with its last opener

  // An exclusively opened table refuses every further open.
  TDataTable& exclusive = directory.OpenTable("Orders", "", true, false, false, false, false, true);
  EXPECT_EQ(ErrorOf([&] { directory.OpenTable("Orders", "", false, false, false, false, false, true); }),
            VORLEK_OSEACCES);
  directory.CloseTable(exclusive, false, false, false, false);
  directory.DeleteTable("Orders");
}

TEST_F(DataDirectoryTest, ClosingATableTheDirectoryDoesNotHoldFails) {
  TDataDirectory& one = OpenMemory(UniqueMemoryPath());
  TDataDirectory& two = OpenMemory(UniqueMemoryPath());
  TDataTable& table = one.CreateTable("T", false, OneFieldTable());
  // Only the directory whose list holds the table can close it; the other fails with
  // VORLEK_OSENOENT and the table stays open in the first.
  EXPECT_EQ(ErrorOf([&] { two.CloseTable(table, false, false, false, false); }), VORLEK_OSENOENT);
  one.CloseTable(table, false, false, false, false);
  one.DeleteTable("T");
}

TEST_F(DataDirectoryTest, KeptTablesStayOpenWithoutOpeners) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath(), true);
  directory.CloseTable(directory.CreateTable("Kept", false, OneFieldTable()), false, false, false, false);
  EXPECT_EQ(directory.OpenTableCount(), 0u);  // created exclusively: not kept

  // Opened shared this time, so with keep_tables_open the last close leaves it listed with no
  // opener.
  TDataTable& table = directory.OpenTable("Kept", "", false, false, false, false, false, true);
  directory.CloseTable(table, false, false, false, false);
  ASSERT_EQ(directory.OpenTableCount(), 1u);
  EXPECT_EQ(table.OpenerCount(), 0);
  EXPECT_TRUE(table.IsOpen());  // the files stay open

  TDataTable& again = directory.OpenTable("Kept", "", false, false, false, false, false, true);
  // Reopening reuses the kept object instead of opening the files again.
  EXPECT_EQ(&again, &table);
  EXPECT_EQ(again.OpenerCount(), 1);
  directory.CloseTable(again, false, false, false, false);

  // CloseUnusedTables leaves a kept table in the list even with no opener.
  directory.CloseUnusedTables();  // kept: still there
  EXPECT_EQ(directory.OpenTableCount(), 1u);
  // Deleting a kept table closes its files first.
  directory.DeleteTable("Kept");
  EXPECT_EQ(directory.OpenTableCount(), 0u);
  EXPECT_FALSE(directory.TableExists("Kept", false, false));
}

TEST_F(DataDirectoryTest, UncountedTablesLiveUntilUnusedTablesAreClosed) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  directory.CloseTable(directory.CreateTable("Audit", false, OneFieldTable()), false, false, false, false);

  // Opened for a transaction over a list of tables: open, but nobody's.
  TDataTable& table = directory.OpenTable("Audit", "", false, false, false, false, true, true);
  EXPECT_TRUE(table.IsOpen());
  EXPECT_EQ(table.OpenerCount(), 0);
  EXPECT_EQ(&directory.OpenTable("Audit", "", false, false, false, false, true, true), &table);
  ASSERT_EQ(directory.OpenTableCount(), 1u);

  // Closed without counting while its transaction runs: the table holds the
  // transaction's changes and stays.
  table.StartTransaction();
  // The test adds the table to the transaction list itself, as the transaction code would.
  directory.TransactionTables().push_back(&table);
  // The fifth argument true closes without counting, and the table stays listed because its
  // transaction is running.
  directory.CloseTable(table, false, false, false, true);
  ASSERT_EQ(directory.OpenTableCount(), 1u);
  table.Rollback();

  // After the rollback CloseUnusedTables frees the unowned table and also removes it from the
  // transaction list, so no freed pointer remains there.
  directory.CloseUnusedTables();
  EXPECT_EQ(directory.OpenTableCount(), 0u);
  EXPECT_TRUE(directory.TransactionTables().empty());  // no freed table left behind
  directory.DeleteTable("Audit");
}

TEST_F(DataDirectoryTest, OpenFailureLeavesTheListAsItWas) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  // A failed open adds nothing to the list of open tables.
  EXPECT_EQ(ErrorOf([&] { directory.OpenTable("Missing", "", false, false, false, false, false, true); }),
            VORLEK_OSENOENT);
  EXPECT_EQ(directory.OpenTableCount(), 0u);
}

TEST_F(DataDirectoryTest, TemporaryTableNamesSkipTakenNames) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  // The prefix is the absolute value of the thread id cut to 32 bits, kept to its first five
  // digits; for example, an id of -1234567 gives prefix 12345 and first name 123450.dat.
  const int64_t thread_id = static_cast<int32_t>(GetThreadIdValue());
  const std::string prefix = std::to_string(std::llabs(thread_id)).substr(0, 5);

  const std::string first = directory.GetTempTableName();
  EXPECT_EQ(first, prefix + "0.dat");
  // The second argument true creates a temporary table.
  TDataTable& temporary = directory.CreateTable(first, true, OneFieldTable());
  EXPECT_EQ(directory.GetTempTableName(), prefix + "1.dat");  // an open table has the name
  directory.CloseTable(temporary, false, false, false, false);
  // Closing a temporary table removes its files, so its number is free again.
  EXPECT_EQ(directory.GetTempTableName(), first);  // a temporary table's files go with it

  // A table that is not temporary keeps its files after closing, so the name stays taken even with
  // nothing open.
  directory.CloseTable(directory.CreateTable(first, false, OneFieldTable()), false, false, false, false);
  EXPECT_EQ(directory.OpenTableCount(), 0u);
  EXPECT_EQ(directory.GetTempTableName(), prefix + "1.dat");  // its files exist
  directory.DeleteTable(first);
  EXPECT_EQ(directory.GetTempTableName(), first);
}

// A rewrite's claim on a temporary name of an in-memory database keeps the
// name from the next temporary table, however few claims the engine's
// memory files held before it.
TEST_F(DataDirectoryTest, TemporaryTableNamesSkipANameARewriteClaimsInMemory) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  const std::string first = directory.GetTempTableName();
  {
    // A rewrite of Parts claims the first temporary name.
    TRewriteClaim claim(directory, "Parts", first);
    // The claim puts the name on the engine's list of leftover memory names.
    EXPECT_TRUE(Engine().Files().MemoryLeftoverNamesListed());
    const std::string next = directory.GetTempTableName();
    EXPECT_NE(next, first);
    // Completing the claim and leaving the block releases the name, so the next call returns the
    // first name again.
    claim.Complete();
  }
  EXPECT_EQ(directory.GetTempTableName(), first);
}

// Many answer tables open at once: the first free number is still the one
// taken, a freed one in the middle included.
TEST_F(DataDirectoryTest, TemporaryTableNamesTakeTheLowestFreeNumberAmongManyOpenTables) {
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath());
  const int64_t thread_id = static_cast<int32_t>(GetThreadIdValue());
  const std::string prefix = std::to_string(std::llabs(thread_id)).substr(0, 5);
  std::vector<TDataTable*> tables;
  // Six temporary tables take numbers 0 to 5 in order.
  for (int i = 0; i < 6; ++i) {
    const std::string name = directory.GetTempTableName();
    EXPECT_EQ(name, prefix + std::to_string(i) + ".dat");
    tables.push_back(&directory.CreateTable(name, true, OneFieldTable()));
  }
  // Freeing number 2 makes it the lowest free number; once retaken, the next free number is 6,
  // past all six open tables.
  directory.CloseTable(*tables[2], false, false, false, false);
  EXPECT_EQ(directory.GetTempTableName(), prefix + "2.dat");
  tables[2] = &directory.CreateTable(prefix + "2.dat", true, OneFieldTable());
  EXPECT_EQ(directory.GetTempTableName(), prefix + "6.dat");
  // Temporary tables take their files with them, so after all close the count starts again at 0.
  for (TDataTable* table : tables) directory.CloseTable(*table, false, false, false, false);
  EXPECT_EQ(directory.GetTempTableName(), prefix + "0.dat");
}

// The search for a free number starts past the numbers it found taken: a
// table renamed away from a taken name frees it, and a change of the
// temporary extension changes the data files the open tables stand for.
TEST_F(DataDirectoryTest, TemporaryTableNamesFollowRenamesAndExtensionChanges) {
  // keep_tables_open is true so that Kept stays in the list after its shared open is closed.
  TDataDirectory& directory = OpenMemory(UniqueMemoryPath(), true);
  const int64_t thread_id = static_cast<int32_t>(GetThreadIdValue());
  const std::string prefix = std::to_string(std::llabs(thread_id)).substr(0, 5);
  // The destructor restores the engine's temporary extension even when an ASSERT ends the test
  // early.
  const std::string temp_extension = Engine().TableDataTempExtension();
  struct TRestoreExtension {
    std::string extension;
    ~TRestoreExtension() { Engine().SetTableDataTempExtension(extension); }
  } restore{temp_extension};

  // Temporary tables 0 and 1 stay open for most of the test.
  TDataTable& zero = directory.CreateTable(directory.GetTempTableName(), true, OneFieldTable());
  TDataTable& one = directory.CreateTable(directory.GetTempTableName(), true, OneFieldTable());
  directory.CloseTable(directory.CreateTable("Kept", false, OneFieldTable()), false, false, false, false);
  // Opened shared and closed: kept in the list without an opener.
  directory.CloseTable(directory.OpenTable("Kept", "", false, false, false, false, false, true), false, false, false,
                       false);
  ASSERT_EQ(directory.OpenTableCount(), 3u);

  // Renaming the kept table to number 2 takes that number, so the next free name is 3.
  directory.RenameTable("Kept", directory, prefix + "2.dat", false);
  EXPECT_TRUE(directory.TableExists(prefix + "2", true, false));
  EXPECT_EQ(directory.GetTempTableName(), prefix + "3.dat");
  // Renaming it back frees 2, which lies below the numbers already seen taken, and the search
  // still finds it.
  directory.RenameTable(prefix + "2.dat", directory, "Kept", false);
  EXPECT_FALSE(directory.TableExists(prefix + "2", true, false));
  EXPECT_EQ(directory.GetTempTableName(), prefix + "2.dat");  // freed below the numbers seen taken

  // Under another temporary extension the open temporary tables stand for
  // files of that extension (none of which exists yet): still taken.
  Engine().SetTableDataTempExtension(".tmp");
  EXPECT_TRUE(directory.TableExists(prefix + "0", true, true));
  EXPECT_FALSE(directory.TableExists(prefix + "0", true, false));
  // Generated names keep the .dat extension even under .tmp, and 2 is still the lowest free
  // number.
  EXPECT_EQ(directory.GetTempTableName(), prefix + "2.dat");
  Engine().SetTableDataTempExtension(temp_extension);
  // With the extension restored, the lookup with the third argument false finds table 0 again.
  EXPECT_TRUE(directory.TableExists(prefix + "0", true, false));

  // Closing temporary tables frees their numbers from the top down: first 1, then 0.
  directory.CloseTable(one, false, false, false, false);
  EXPECT_EQ(directory.GetTempTableName(), prefix + "1.dat");
  directory.CloseTable(zero, false, false, false, false);
  EXPECT_EQ(directory.GetTempTableName(), prefix + "0.dat");
  directory.DeleteTable("Kept");
}

TEST_F(DataDirectoryTest, AnUnfinishedTransactionEndsWithItsDatabase) {
  const std::string path = UniqueMemoryPath();
  TDataDirectory& directory = OpenMemory(path);
  directory.CloseTable(directory.CreateTable("Ledger", false, OneFieldTable()), false, false, false, false);
  TDataTable& table = directory.OpenTable("Ledger", "", false, false, false, false, false, true);
  // A whole-database transaction, as the transaction operations start one.
  directory.Locks()->TransLockAll();
  directory.SetTableListTransaction(false);
  table.StartTransaction();
  directory.SetInTransaction(true);
  ASSERT_TRUE(table.InTransaction());

  // The retry count is lowered so the refused lock attempt gives up quickly; the old value is put
  // back at the end.
  const uint16_t retries = Engine().TableTransLockRetryCount();
  Engine().SetTableTransLockRetryCount(2);
  TDataSession& other = Engine().CreateSession();
  // A second session opens the same memory path and so sees the same tables and locks.
  TDataDirectory& elsewhere = other.OpenDatabase("Memory", path, false, false);
  EXPECT_EQ(ErrorOf([&] { elsewhere.Locks()->TransLockAll(); }), VORLEK_TRANSLOCK);

  // Closing the database with its transaction unfinished ends the transaction and releases the
  // locks; before that the other session's lock attempt fails with VORLEK_TRANSLOCK.
  session_.CloseDatabase(&directory, false);
  // ErrorOf returns 0 when the call raises nothing.
  EXPECT_EQ(ErrorOf([&] { elsewhere.Locks()->TransLockAll(); }), 0);
  elsewhere.Locks()->TransUnlockAll();
  elsewhere.DeleteTable("Ledger");
  Engine().FreeSession(&other);
  Engine().SetTableTransLockRetryCount(retries);
}

// ---------------------------------------------------------------------------
// Read-only directories
// ---------------------------------------------------------------------------

TEST_F(DataDirectoryTest, ReadOnlyDirectoryOpensTablesReadOnlyAndNeverWritesTheLockFile) {
  const struct {
    const char* label;
    bool table_files_read_only;
  } kCases[] = {{"lock file without write bits", false}, {"every file without write bits", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TTempFolder folder{"directory"};
    // The lock file sits directly in the folder under the engine's lock file name.
    const std::string lock_file = folder.Path() + std::string(Engine().LockFileName());
    {
      // Made exclusively, "Listed" and "Unlisted" are never registered in
      // the lock file, which records only what the folder held when it was
      // made.
      TDataDirectory writable(session_, folder.Path(), "Sales");
      ASSERT_FALSE(writable.ReadOnly());
      for (const char* name : {"Listed", "Unlisted"}) {
        writable.CloseTable(writable.CreateTable(name, false, OneFieldTable()), false, false, false, false);
      }
    }
    // The writable directory, destroyed at the end of the block, left the lock file behind.
    ASSERT_TRUE(fs::exists(lock_file));
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
      const bool is_lock_file = entry.path().string() == lock_file;
      if (is_lock_file || c.table_files_read_only) {
        // Everyone gets read permission and nobody gets write permission.
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      }
    }
    // The lock file's contents and modification time are recorded, and both are compared after
    // every operation below.
    const std::string lock_image = ReadWholeFile(lock_file);
    struct stat before {};
    ASSERT_EQ(stat(lock_file.c_str(), &before), 0);

    TDataDirectory directory(session_, folder.Path(), "Sales");
    // A lock file that cannot be written makes the whole directory read-only.
    EXPECT_TRUE(directory.ReadOnly());
    // Unlisted opens even though the lock file never registered it.
    TDataTable& table = directory.OpenTable("Unlisted", "", false, false, false, false, false, true);
    EXPECT_TRUE(table.ReadOnly());
    // The table reports the read-only attribute only when its own files lost their write bits;
    // otherwise only the directory's read-only state makes the table read-only.
    EXPECT_EQ(table.ReadOnlyAttribute(), c.table_files_read_only);
    // Reading under the table's locks never touches the file either.
    table.ReadLock();
    table.ReadUnlock();
    directory.CloseTable(table, false, false, false, false);

    // Each operation that would change the folder is refused with VORLEK_OSEACCES.
    for (const auto& refused : std::vector<std::function<void()>>{
             [&] { directory.CreateTable("New", false, OneFieldTable()); },
             [&] { directory.RenameTable("Listed", directory, "Renamed", false); },
             [&] { directory.DeleteTable("Listed"); }}) {
      EXPECT_EQ(ErrorOf(refused), VORLEK_OSEACCES);
    }
    std::vector<std::string> names;
    directory.GetTableNames(names);
    // The listing comes from the folder's files, so both tables appear although neither is in the
    // lock file.
    EXPECT_EQ(names, (std::vector<std::string>{"Listed", "Unlisted"}));

    EXPECT_EQ(ReadWholeFile(lock_file), lock_image);
    struct stat after {};
    ASSERT_EQ(stat(lock_file.c_str(), &after), 0);
    // The modification time is compared to the nanosecond, so even a write of identical bytes
    // would show.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// ---------------------------------------------------------------------------
// Statements, cursors and events
// ---------------------------------------------------------------------------

struct Journal {
  // Names of fake objects in the order their destructors ran.
  std::vector<std::string> freed;
  // Every pointer passed to SetEventData, in the order the calls arrived.
  std::vector<void*> event_data;
};

// Records its name when destroyed and each event data it receives, so tests can check when and how
// the directory reaches it.
class FakeStatement : public TDirectoryStatement {
 public:
  FakeStatement(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  ~FakeStatement() override { journal_.freed.push_back(name_); }
  void SetEventData(void* data) override { journal_.event_data.push_back(data); }

 private:
  Journal& journal_;
  std::string name_;
};

class FakeCursor : public TDirectoryCursor {
 public:
  FakeCursor(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  ~FakeCursor() override { journal_.freed.push_back(name_); }
  void SetEventData(void* data) override { journal_.event_data.push_back(data); }

 private:
  Journal& journal_;
  std::string name_;
};

// A statement that owns a result cursor on the same directory and frees it
// with itself, as a query does.
class StatementWithCursor : public FakeStatement {
 public:
  // The cursor is registered before the statement itself is added to the directory.
  StatementWithCursor(Journal& journal, TDataDirectory& directory)
      : FakeStatement(journal, "query"), cursor_(new FakeCursor(journal, "result cursor")) {
    directory.AddCursor(cursor_);
  }
  // The cursor is deleted in this body, before the base destructor records the statement's name,
  // so the journal shows the result cursor and then query.
  ~StatementWithCursor() override { delete cursor_; }

 private:
  FakeCursor* cursor_;
};

TEST_F(DataDirectoryTest, StatementsAndCursorsAreFreedWithTheirDirectory) {
  Journal journal;
  {
    TDataDirectory directory(session_, UniqueMemoryPath(), "Memory");
    auto* first = new FakeStatement(journal, "first");
    auto* second = new FakeStatement(journal, "second");
    directory.AddStatement(first);
    // Adding the same statement twice registers it once: the count of 3 is first, second and
    // query.
    directory.AddStatement(first);  // once only
    directory.AddStatement(second);
    directory.AddStatement(new StatementWithCursor(journal, directory));
    directory.AddCursor(new FakeCursor(journal, "cursor"));
    EXPECT_EQ(directory.StatementCount(), 3u);
    // The two cursors are the query's result cursor and cursor.
    EXPECT_EQ(directory.CursorCount(), 2u);

    // Declared after the directory, so it is destroyed before the directory and appears in the
    // journal ahead of the objects the directory frees.
    FakeStatement unregistered(journal, "unregistered");
    directory.RemoveStatement(&unregistered);  // not in the list: nothing
    // Deleting a registered statement takes it out of the directory's list, which is why the count
    // drops to 2 and the directory does not free it again.
    delete second;                             // leaves the list by itself
    EXPECT_EQ(directory.StatementCount(), 2u);
    EXPECT_EQ(first->RegisteredDirectory(), &directory);
  }
  // Statements first (the query takes its result cursor along), then cursors.
  EXPECT_EQ(journal.freed, (std::vector<std::string>{"second", "unregistered", "first", "result cursor", "query",
                                                     "cursor"}));
}

TEST_F(DataDirectoryTest, EventDataReachesEveryEventCursorAndStatement) {
  TDataDirectory directory(session_, UniqueMemoryPath(), "Memory");
  Journal journal;
  FakeStatement statement(journal, "statement");
  FakeCursor cursor(journal, "cursor");
  directory.AddStatement(&statement);
  directory.AddCursor(&cursor);

  // Static because Owner::Message is a plain function pointer with no capture and must still reach
  // the list.
  static std::vector<std::string> messages;
  messages.clear();
  struct Owner {
    static void Progress(void*, std::string_view, uint16_t) {}
    static void Message(void* data, std::string_view text) {
      messages.push_back(std::string(text) + "@" + std::to_string(reinterpret_cast<uintptr_t>(data)));
    }
  };
  // With no message event assigned, DoMessage does nothing; messages stays empty, as the later
  // comparison shows.
  directory.DoMessage("nobody listens");
  int old_owner = 0;
  int new_owner = 0;
  directory.SetProgressEvent({&Owner::Progress, &old_owner});
  directory.SetMessageEvent({&Owner::Message, &old_owner});
  // SetEventData replaces the data of both assigned events and passes the pointer to the
  // registered statement and cursor, giving two journal entries.
  directory.SetEventData(&new_owner);
  EXPECT_EQ(directory.ProgressEvent().data, &new_owner);
  EXPECT_EQ(directory.MessageEvent().data, &new_owner);
  EXPECT_EQ(journal.event_data, (std::vector<void*>{&new_owner, &new_owner}));
  // The message reaches Owner::Message with the new data pointer, whose address is appended after
  // the text.
  directory.DoMessage("done");
  EXPECT_EQ(messages,
            std::vector<std::string>{"done@" + std::to_string(reinterpret_cast<uintptr_t>(&new_owner))});

  // Unassigned events stay unassigned.
  directory.SetProgressEvent({});
  // An unassigned progress event does not take the new data, so its data stays null.
  directory.SetEventData(&old_owner);
  EXPECT_FALSE(directory.ProgressEvent());
  EXPECT_EQ(directory.ProgressEvent().data, nullptr);

  // Registered objects that die first leave the lists.
  directory.RemoveStatement(&statement);
  directory.RemoveCursor(&cursor);
}

}  // namespace
}  // namespace vorlek
