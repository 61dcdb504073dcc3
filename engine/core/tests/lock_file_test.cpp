// The lock file within one process: the registry image, sessions sharing the
// file, lock exclusion and the exact lock offsets, damaged and read-only lock
// files. Each test runs on a disk directory and on the in-memory database.
#include "engine/core/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/path_utils.h"
#include "testing/engine_errors.h"
#include "testing/lock_regions.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

using TBytes = std::vector<uint8_t>;

// The registry image built by hand: stamp, L, then the names.
TBytes RegistryImage(int32_t stamp, const std::vector<std::string>& names) {
  // The stamp comes first but is not counted in L, while L counts its own four bytes and, for each
  // name, one length byte plus its characters. For example, RegistryImage(1, {"a"}) gives 01 00 00
  // 00, then L = 4 + 1 + 1 = 6 as 06 00 00 00, then 01 'a'.
  TBytes image;
  auto put32 = [&image](uint32_t value) {
    // Writes the value little-endian: the lowest byte goes first.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  // L starts at 4 because it counts itself, so a registry with no names has L = 4, as in the
  // eight-byte file the empty directory gets.
  uint32_t length = 4;
  for (const std::string& name : names) length += 1 + static_cast<uint32_t>(name.size());
  put32(static_cast<uint32_t>(stamp));
  put32(length);
  for (const std::string& name : names) {
    // Each name is stored as one length byte followed by its characters, with no terminator.
    image.push_back(static_cast<uint8_t>(name.size()));
    image.insert(image.end(), name.begin(), name.end());
  }
  return image;
}

using testing::RaisedBy;
using testing::TTempFolder;

// A database directory as the lock file sees it.
class TTestDirectory : public TLockFileOwner {
 public:
  // The path is a prefix that file names are appended to directly, so a disk path must end with
  // its separator; the in-memory directory uses an empty path.
  TTestDirectory(std::string path, bool memory) : path_(std::move(path)), memory_(memory) {}
  std::string Path() const override { return path_; }
  bool IsMemory() const override { return memory_; }
  std::string GetDisplayName() const override {
    // This is the name the tests expect in the database field of raised errors.
    return memory_ ? std::string(kMemoryDirectoryName) : ExcludeTrailingBackslash(path_);
  }
  void GetTableNames(std::vector<std::string>& names) override {
    // This lists the table data files under the path from the memory files or the disk, as memory_
    // selects. The lock file consults the listing only when it creates the registry.
    Engine().Files().GetFileNames(path_ + "*" + Engine().TableDataExtension(), names, memory_, false);
  }

 private:
  std::string path_;
  bool memory_;
};

// Parameters: in-memory database, LargeFileSupport.
class LockFileTest : public ::testing::TestWithParam<std::tuple<bool, bool>>, public testing::TLockRegions {
 protected:
  // The lock regions get the LargeFileSupport parameter, so every offset the tests probe follows
  // the parameter that the engine is given next.
  LockFileTest() : TLockRegions(std::get<1>(GetParam())) {
    engine_.SetLargeFileSupport(LargeFiles());
    // The engine is started and made global before any lock file is opened. The destructor clears
    // the global pointer while engine_ is still alive, so it never dangles.
    engine_.Start(kDefaultLockFileName);
    SetGlobalEngine(&engine_);
    // Failing lock tests stay short.
    testing::SetLockFileRetries(engine_, 2, 1);
    // folder_ is declared after directory_, but every member is built before this body runs, so
    // folder_.Path() is valid here.
    directory_ = std::make_unique<TTestDirectory>(InMemory() ? std::string() : folder_.Path(), InMemory());
  }
  ~LockFileTest() override { SetGlobalEngine(nullptr); }

  bool InMemory() const { return std::get<0>(GetParam()); }
  bool LargeFiles() const { return std::get<1>(GetParam()); }
  // For the in-memory database the path is empty, so the lock file is named by the default name
  // alone.
  std::string LockFileName() const { return directory_->Path() + std::string(kDefaultLockFileName); }

  // Each call is a separate session on the same lock file; this is how the tests model other users
  // within one process.
  std::unique_ptr<TDataDirectoryLocks> OpenLocks() {
    auto locks = std::make_unique<TDataDirectoryLocks>(*directory_);
    locks->Open();
    return locks;
  }

  // On disk a one-byte file is enough to be listed as a table; in memory an empty memory file with
  // the data extension is created instead.
  void MakeTable(const std::string& name) {
    if (!InMemory()) {
      std::ofstream(folder_.Path() + name + ".dat", std::ios::binary) << "x";
      return;
    }
    TEngineFile file;
    file.InMemory = true;
    file.FileName = name + ".dat";
    file.CreateFile();
  }

  // The file is read through the engine, so the same code reads a disk file or a memory file. Read
  // is skipped for an empty file.
  TBytes ReadLockFile() {
    TEngineFile file;
    file.InMemory = InMemory();
    file.FileName = LockFileName();
    file.Open();
    TBytes bytes(static_cast<size_t>(file.GetSize()));
    file.Seek(kFileSeekStart, 0);
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }

  // Replaces the whole content (creating the file when missing).
  void WriteLockFile(const TBytes& bytes) {
    // The disk branch truncates, so a shorter image replaces a longer one completely.
    if (!InMemory()) {
      std::ofstream out(LockFileName(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      return;
    }
    TEngineFile file;
    file.InMemory = true;
    file.FileName = LockFileName();
    if (file.FileExists())
      file.Open();
    else
      file.CreateFile();
    file.Seek(kFileSeekStart, 0);
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Write(nullptr, 0);  // the end of the file goes where the content ends
  }

  // Whether another user of the lock file could lock these bytes now.
  bool Lockable(TDataDirectoryLocks& locks, int64_t offset, int64_t length) {
    // true takes the bytes and false gives them back, so a success is undone at once and the probe
    // leaves nothing held. A failure returns false without any unlock.
    if (!locks.LockFile().LockBytes(true, offset, length)) return false;
    EXPECT_TRUE(locks.LockFile().LockBytes(false, offset, length));
    return true;
  }
  // Exactly [offset, offset + length) is held: its first and last byte are
  // taken, the bytes around it are free.
  void ExpectHeldExactly(TDataDirectoryLocks& locks, int64_t offset, int64_t length) {
    // For example, with offset 100 and length 1, bytes 100 and 100 must be taken and bytes 99 and
    // 101 free. With length 65535, bytes offset and offset + 65534 must be taken, and offset - 1
    // and offset + 65535 free.
    EXPECT_FALSE(Lockable(locks, offset, 1)) << offset;
    EXPECT_FALSE(Lockable(locks, offset + length - 1, 1)) << offset;
    EXPECT_TRUE(Lockable(locks, offset - 1, 1)) << offset;
    EXPECT_TRUE(Lockable(locks, offset + length, 1)) << offset;
  }

  // Members are destroyed in reverse order, so folder_ and directory_ go before engine_.
  TDataEngine engine_;
  std::unique_ptr<TTestDirectory> directory_;
  TTempFolder folder_{"lock_file"};
};

std::string ParamName(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  // This yields names such as "MemoryLarge" or "DiskSmall".
  return std::string(std::get<0>(info.param) ? "Memory" : "Disk") + (std::get<1>(info.param) ? "Large" : "Small");
}

// The suite runs in four combinations: disk or memory, each with large-file support on and off.
INSTANTIATE_TEST_SUITE_P(Storage, LockFileTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()), ParamName);

// Attributes and folders belong to disk files only.
class LockFileDiskTest : public LockFileTest {};
// These tests run only on disk, with both large-file settings.
INSTANTIATE_TEST_SUITE_P(Storage, LockFileDiskTest, ::testing::Combine(::testing::Values(false), ::testing::Bool()),
                         ParamName);

TEST_P(LockFileTest, ANewLockFileRegistersTheDirectoryTablesInListingOrder) {
  MakeTable("beta");
  MakeTable("Alpha");
  MakeTable("gamma");
  auto locks = OpenLocks();
  EXPECT_FALSE(locks->ReadOnly());
  // A newly created registry starts with stamp 1.
  EXPECT_EQ(locks->Stamp(), 1);
  ASSERT_EQ(locks->TableCount(), 3u);
  EXPECT_EQ(ReadLockFile(), RegistryImage(1, {"Alpha", "beta", "gamma"}));
  // Lock IDs are one-based positions in the registry.
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(locks->Table(static_cast<size_t>(i)).LockID(), i + 1);

  TDataTableLocks& delta = locks->RegisterTable("Delta");
  EXPECT_EQ(delta.LockID(), 4);
  // Appending a name rewrites the registry and raises the stamp from 1 to 2.
  EXPECT_EQ(ReadLockFile(), RegistryImage(2, {"Alpha", "beta", "gamma", "Delta"}));

  // A known name, in any case and with blanks around it, is not written again.
  TDataTableLocks& alpha = locks->RegisterTable(" ALPHA ");
  EXPECT_EQ(&alpha, &locks->Table(0));
  EXPECT_EQ(alpha.GetName(), "Alpha");
  // FindTable answers with the zero-based index, 3 for Delta, whose lock ID is 4, and with -1 for
  // an unknown name.
  EXPECT_EQ(locks->FindTable("DELTA"), 3);
  EXPECT_EQ(locks->FindTable("epsilon"), -1);
  EXPECT_EQ(ReadLockFile(), RegistryImage(2, {"Alpha", "beta", "gamma", "Delta"}));

  // Nothing is left of the file the registry was first written to.
  std::vector<std::string> files;
  engine_.Files().GetFileNames(directory_->Path() + "*", files, InMemory(), true);
  // The four files are the three table files and the lock file, so no other file remains.
  EXPECT_EQ(files.size(), 4u);
  // The in-memory database keeps its lock file among the memory files.
  if (InMemory()) {
    EXPECT_TRUE(fs::is_empty(folder_.Directory()));
  }
}

TEST_P(LockFileTest, ADirectoryWithoutTablesGetsAnEightByteLockFile) {
  auto locks = OpenLocks();
  EXPECT_FALSE(locks->ReadOnly());
  EXPECT_EQ(ReadLockFile(), (TBytes{1, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(locks->TableCount(), 0u);
}

TEST_P(LockFileTest, AnExistingRegistryIsLoadedAndOnlyEverAppendedTo) {
  // Tables found in the directory matter only when the file is created.
  MakeTable("d");
  // An empty name is a valid entry. The table file "d" is not registered because the lock file
  // already exists.
  WriteLockFile(RegistryImage(7, {"a", "", "LongerName"}));
  auto locks = OpenLocks();
  EXPECT_EQ(locks->Stamp(), 7);
  ASSERT_EQ(locks->TableCount(), 3u);
  EXPECT_EQ(locks->Table(2).GetName(), "LongerName");
  // "d" follows the three loaded names, so it gets ID 4, and the stamp goes from 7 to 8.
  EXPECT_EQ(locks->RegisterTable("d").LockID(), 4);
  EXPECT_EQ(ReadLockFile(), RegistryImage(8, {"a", "", "LongerName", "d"}));
}

TEST_P(LockFileTest, SessionsShareOneRegistry) {
  auto first = OpenLocks();
  auto second = OpenLocks();
  EXPECT_EQ(first->RegisterTable("orders").LockID(), 1);
  TBytes after_first = ReadLockFile();
  EXPECT_EQ(after_first, RegistryImage(2, {"orders"}));

  // The second session finds the first one's entry and does not rewrite.
  TDataTableLocks& orders = second->RegisterTable("ORDERS");
  EXPECT_EQ(orders.LockID(), 1);
  EXPECT_EQ(orders.GetName(), "orders");
  // The second session takes stamp 2 from the registry it reread, without writing.
  EXPECT_EQ(second->Stamp(), 2);
  EXPECT_EQ(ReadLockFile(), after_first);

  EXPECT_EQ(second->RegisterTable("items").LockID(), 2);
  EXPECT_EQ(first->RegisterTable("Items").LockID(), 2);
  EXPECT_EQ(first->RegisterTable("lines").LockID(), 3);
  EXPECT_EQ(second->RegisterTable("lines").LockID(), 3);
  // Only the three new names bumped the stamp: 2 for orders, 3 for items, 4 for lines. Registering
  // a name already present changed nothing.
  EXPECT_EQ(ReadLockFile(), RegistryImage(4, {"orders", "items", "lines"}));
}

TEST_P(LockFileTest, ANameTheListHoldsKeepsItsIDWithoutAReadOfTheRegistry) {
  auto locks = OpenLocks();
  EXPECT_EQ(locks->RegisterTable("orders").LockID(), 1);

  // Names keep their place once registered: a known name is answered from
  // the list, even while the registry cannot be read; a new one needs it.
  WriteLockFile({5, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF});  // L = -5
  // This name is answered from the list even though the registry is damaged.
  EXPECT_EQ(locks->RegisterTable(" ORDERS").LockID(), 1);
  // A new name forces a read of the damaged registry, which raises a read error.
  EXPECT_EQ(RaisedBy([&] { locks->RegisterTable("items"); }).code, VORLEK_READERR);

  WriteLockFile(RegistryImage(6, {"orders"}));
  // The mended registry is loaded at stamp 6; appending "items" writes stamp 7.
  EXPECT_EQ(locks->RegisterTable("items").LockID(), 2);
  EXPECT_EQ(ReadLockFile(), RegistryImage(7, {"orders", "items"}));
}

TEST_P(LockFileTest, TheStampStartsAgainAtOneAfterItsMaximum) {
  const struct {
    int32_t before;
    int32_t after;
  } cases[] = {{2147483646, 2147483647}, {2147483647, 1}, {-5, -4}};
  for (const auto& c : cases) {
    WriteLockFile(RegistryImage(c.before, {"a"}));
    // Each case opens a fresh session, so the stamp is read from the rewritten file. The session
    // is closed at the end of the iteration.
    auto locks = OpenLocks();
    locks->RegisterTable("b");
    EXPECT_EQ(ReadLockFile(), RegistryImage(c.after, {"a", "b"})) << c.before;
  }
}

TEST_P(LockFileTest, TheTableAfterTheLastIDRaisesDatabaseFullAndChangesNothing) {
  std::vector<std::string> names;
  // The names t0 to t4095 fill all 4096 IDs.
  for (int i = 0; i < 4096; ++i) names.push_back("t" + std::to_string(i));
  WriteLockFile(RegistryImage(3, names));
  auto locks = OpenLocks();
  ASSERT_EQ(locks->TableCount(), 4096u);
  // "T4095" matches t4095 regardless of case and keeps the last ID, 4096.
  EXPECT_EQ(locks->RegisterTable("T4095").LockID(), 4096);

  TEngineErrorContext raised = RaisedBy([&] { locks->RegisterTable("extra"); });
  // A 4097th name raises DATABASEFULL. The list and the file keep their 4096 names and stamp 3.
  EXPECT_EQ(raised.code, VORLEK_DATABASEFULL);
  EXPECT_EQ(raised.database, directory_->GetDisplayName());
  EXPECT_EQ(locks->TableCount(), 4096u);
  EXPECT_EQ(ReadLockFile(), RegistryImage(3, names));
  // The lock-file write lock was given back.
  EXPECT_TRUE(Lockable(*locks, LockFileReaderArea(), 65535));
}

TEST_P(LockFileTest, ADamagedRegistryRaisesAReadErrorAndLeavesTheListAsItWas) {
  WriteLockFile(RegistryImage(1, {"a"}));
  auto locks = OpenLocks();
  ASSERT_EQ(locks->TableCount(), 1u);

  // A stamp and a length L, without names.
  auto header = [](int32_t stamp, int32_t length) {
    // The builder writes the stamp and L little-endian, as RegistryImage does.
    TBytes bytes(8);
    for (int i = 0; i < 4; ++i) {
      bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(stamp) >> (8 * i));
      bytes[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(static_cast<uint32_t>(length) >> (8 * i));
    }
    return bytes;
  };
  std::vector<std::pair<std::string, TBytes>> cases;
  // This file holds six bytes: the stamp and only half of L.
  cases.push_back({"no length", {5, 0, 0, 0, 9, 0}});
  cases.push_back({"negative length", header(5, -1)});
  // L = 3 is smaller than the four bytes L always counts for itself.
  cases.push_back({"length below its own size", header(5, 3)});
  // L = 14 claims 10 name bytes, but only 4 follow.
  cases.push_back({"length past the end", header(5, 4 + 10)});
  cases.back().second.insert(cases.back().second.end(), {1, 'b', 1, 'c'});
  cases.push_back({"huge length", header(5, 0x7FFFFFFF)});
  // L = 7 leaves 3 name bytes: 1 'b', then a length of 5 that runs past them.
  cases.push_back({"name past the names", header(5, 4 + 3)});
  cases.back().second.insert(cases.back().second.end(), {1, 'b', 5});
  // 4097 zero bytes are 4097 empty names, one more than there are IDs.
  cases.push_back({"more names than tables", header(5, 4 + 4097)});
  cases.back().second.insert(cases.back().second.end(), 4097, 0);
  cases.push_back({"empty file", {}});

  for (const auto& [what, bytes] : cases) {
    WriteLockFile(bytes);
    // In every case the session keeps its one name and stamp 1. The error names the lock file in
    // its table field.
    TEngineErrorContext raised = RaisedBy([&] { locks->RegisterTable("zzz"); });
    EXPECT_EQ(raised.code, VORLEK_READERR) << what;
    EXPECT_EQ(raised.table, LockFileName()) << what;
    EXPECT_EQ(locks->TableCount(), 1u) << what;
    EXPECT_EQ(locks->Stamp(), 1) << what;
  }
  // Mended, the file is read again.
  WriteLockFile(RegistryImage(6, {"a", "b"}));
  // After the file is reread, "b" is found at ID 2, "c" is appended at ID 3, and the stamp goes
  // from 6 to 7.
  EXPECT_EQ(locks->RegisterTable("b").LockID(), 2);
  EXPECT_EQ(locks->RegisterTable("c").LockID(), 3);
  EXPECT_EQ(ReadLockFile(), RegistryImage(7, {"a", "b", "c"}));
}

TEST_P(LockFileTest, OpeningADamagedLockFileDoesNotRaise) {
  // A damaged registry at open leaves the list empty without raising; the error waits for the
  // first new name.
  WriteLockFile({1, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF});  // L = -5
  auto locks = OpenLocks();
  EXPECT_FALSE(locks->ReadOnly());
  EXPECT_EQ(locks->TableCount(), 0u);
  EXPECT_EQ(RaisedBy([&] { locks->RegisterTable("a"); }).code, VORLEK_READERR);
}

TEST_P(LockFileTest, ReadLocksCoexistAndAWriteLockExcludesThem) {
  auto first = OpenLocks();
  auto second = OpenLocks();
  auto third = OpenLocks();
  TDataTableLocks& t1 = first->RegisterTable("t");
  TDataTableLocks& t2 = second->RegisterTable("t");
  TDataTableLocks& t3 = third->RegisterTable("t");

  EXPECT_TRUE(t1.ReadLock());
  EXPECT_TRUE(t2.ReadLock());
  EXPECT_EQ(t1.Held(), kTableReadLockHeld);
  // ReadLock reports whether this call took a new read lock, so a second call gives false.
  EXPECT_FALSE(t1.ReadLock());  // already held: nothing happens

  // WriteLock(true) also takes the transaction byte, as the flags checked later show. Here both
  // forms fail on the readers' bytes and leave no flag set.
  TEngineErrorContext raised = RaisedBy([&] { t3.WriteLock(false); });
  EXPECT_EQ(raised.code, VORLEK_WRITELOCK);
  EXPECT_EQ(raised.table, "t");
  EXPECT_EQ(raised.database, directory_->GetDisplayName());
  EXPECT_EQ(t3.Held(), 0);
  // The transaction byte a failed write lock took is given back.
  EXPECT_EQ(RaisedBy([&] { t3.WriteLock(true); }).code, VORLEK_WRITELOCK);
  EXPECT_EQ(t3.Held(), 0);
  EXPECT_TRUE(Lockable(*third, TransactionByte(1), 1));

  t1.ReadUnlock();
  t2.ReadUnlock();
  EXPECT_EQ(t1.Held(), 0);
  EXPECT_TRUE(t3.WriteLock(true));
  // With the readers gone, the write lock and the transaction byte are both taken and reported in
  // the flags.
  EXPECT_EQ(t3.Held(), kTableWriteLockHeld | kTableTransLockHeld);
  EXPECT_FALSE(t3.WriteLock(true));

  raised = RaisedBy([&] { t1.ReadLock(); });
  EXPECT_EQ(raised.code, VORLEK_READLOCK);
  EXPECT_EQ(raised.table, "t");
  EXPECT_EQ(t1.Held(), 0);
  // The writer's transaction byte blocks another session's TransLock.
  raised = RaisedBy([&] { t1.TransLock(); });
  EXPECT_EQ(raised.code, VORLEK_TRANSLOCK);
  EXPECT_EQ(raised.database, directory_->GetDisplayName());
  // An entry holding a write lock does not read-lock on top of it.
  EXPECT_FALSE(t3.ReadLock());
  // A read unlock on an entry that holds only a write lock leaves its flags untouched.
  t3.ReadUnlock();
  EXPECT_EQ(t3.Held(), kTableWriteLockHeld | kTableTransLockHeld);

  // Another table of the directory is not touched.
  TDataTableLocks& other = second->RegisterTable("u");
  EXPECT_FALSE(other.WriteLock(false));
  other.WriteUnlock(false);

  t3.WriteUnlock(true);
  EXPECT_EQ(t3.Held(), 0);
  EXPECT_TRUE(t1.ReadLock());
  t1.ReadUnlock();
}

TEST_P(LockFileTest, ALockIsRetriedUntilItsHolderLetsGo) {
  auto holder = OpenLocks();
  auto waiter = OpenLocks();
  TDataTableLocks& held = holder->RegisterTable("t");
  TDataTableLocks& wanted = waiter->RegisterTable("t");
  ASSERT_TRUE(held.WriteLock(true));
  // The fixture's short retry counts would fail long before the 30 ms sleep ends, so both counts
  // are raised before the releasing thread starts.
  engine_.SetTableReadLockRetryCount(60000);
  engine_.SetTableTransLockRetryCount(60000);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held.WriteUnlock(true);
  });
  // This call blocks, retrying until the thread's WriteUnlock frees the table.
  EXPECT_TRUE(wanted.ReadLock());
  EXPECT_TRUE(wanted.TransLock());
  // The thread is joined before the wanted locks are released, so held is never touched after this
  // test frame unwinds.
  release.join();
  wanted.ReadUnlock();
  wanted.TransUnlock();
}

TEST_P(LockFileTest, AFailedWriteLockKeepsATransactionByteHeldBefore) {
  auto first = OpenLocks();
  auto second = OpenLocks();
  TDataTableLocks& writer = first->RegisterTable("t");
  TDataTableLocks& reader = second->RegisterTable("t");
  EXPECT_TRUE(writer.TransLock());
  EXPECT_FALSE(writer.TransLock());
  EXPECT_TRUE(reader.ReadLock());
  // The reader's byte makes the write lock fail. Since the transaction byte was held before the
  // call, it is kept.
  EXPECT_EQ(RaisedBy([&] { writer.WriteLock(true); }).code, VORLEK_WRITELOCK);
  EXPECT_EQ(writer.Held(), kTableTransLockHeld);
  // The writer still holds the transaction byte, so the reader cannot take it.
  EXPECT_EQ(RaisedBy([&] { reader.TransLock(); }).code, VORLEK_TRANSLOCK);
  reader.ReadUnlock();
  // Taken before, the transaction byte is not reported as taken here.
  EXPECT_FALSE(writer.WriteLock(true));
  // WriteUnlock(false) frees only the reader area, so the transaction flag stays set.
  writer.WriteUnlock(false);
  EXPECT_EQ(writer.Held(), kTableTransLockHeld);
  writer.TransUnlock();
  EXPECT_EQ(writer.Held(), 0);
  EXPECT_TRUE(reader.TransLock());
  reader.TransUnlock();
}

TEST_P(LockFileTest, EveryLockHoldsExactlyItsBytes) {
  auto locks = OpenLocks();
  TDataTableLocks& t1 = locks->RegisterTable("t1");
  TDataTableLocks& t2 = locks->RegisterTable("t2");
  auto probe = OpenLocks();  // another session of the same lock file

  locks->ReadLock();
  // Slot s holds the single byte at LockFileReaderArea() + s - 1; slot 1, for example, holds the
  // first byte of the area.
  ASSERT_GE(locks->ReaderSlot(), 1);
  ASSERT_LE(locks->ReaderSlot(), 65534);
  ExpectHeldExactly(*probe, LockFileReaderArea() + locks->ReaderSlot() - 1, 1);
  locks->ReadUnlock();
  EXPECT_TRUE(Lockable(*probe, LockFileReaderArea(), 65535));

  locks->WriteLock();
  // The session's write lock holds the whole 65535-byte reader area, so no reader slot can be
  // taken.
  ExpectHeldExactly(*probe, LockFileReaderArea(), 65535);
  locks->WriteUnlock();

  ASSERT_TRUE(t1.ReadLock());
  // A table's reader slot lies within that table's own reader area, numbered by its lock ID.
  ExpectHeldExactly(*probe, TableReaderArea(1) + t1.ReaderSlot() - 1, 1);
  t1.ReadUnlock();

  ASSERT_TRUE(t2.WriteLock(true));
  ExpectHeldExactly(*probe, TableReaderArea(2), 65535);
  ExpectHeldExactly(*probe, TransactionByte(2), 1);
  t2.WriteUnlock(true);

  ASSERT_TRUE(t1.TransLock());
  EXPECT_FALSE(Lockable(*probe, TransactionByte(1), 1));
  EXPECT_TRUE(Lockable(*probe, TransactionByte(1) - 1, 1));
  EXPECT_TRUE(Lockable(*probe, TransactionByte(1) + 1, 1));  // the lock-file reader area starts here
  t1.TransUnlock();

  locks->TransLockAll();
  // TransLockAll holds one byte for each of the 4096 possible IDs and sets the transaction flag on
  // every registered entry.
  ExpectHeldExactly(*probe, TransactionArea(), 4096);
  EXPECT_EQ(t1.Held(), kTableTransLockHeld);
  EXPECT_EQ(t2.Held(), kTableTransLockHeld);
  locks->TransUnlockAll();
  EXPECT_EQ(t1.Held(), 0);

  locks->WriteLockAll();
  // WriteLockAll holds 4096 areas of 65535 bytes, 268,431,360 bytes in all, starting at
  // AllTableReaderAreas().
  ExpectHeldExactly(*probe, AllTableReaderAreas(), 4096 * int64_t{65535});
  EXPECT_EQ(t2.Held(), kTableWriteLockHeld);
  locks->WriteUnlockAll();
  EXPECT_EQ(t2.Held(), 0);
  // Once all is released, everything from the table areas up to the end of the lock-file reader
  // area is free again.
  EXPECT_TRUE(Lockable(*probe, AllTableReaderAreas(), LockFileReaderArea() + 65535 - AllTableReaderAreas()));
}

TEST_P(LockFileTest, WholeDatabaseLocksExcludeTableLocks) {
  auto first = OpenLocks();
  auto second = OpenLocks();
  first->RegisterTable("t");
  TDataTableLocks& table = second->RegisterTable("t");

  first->TransLockAll();
  // While the whole transaction area is held, a table's transaction lock and its full write lock
  // both fail, and no flag is left set.
  EXPECT_EQ(RaisedBy([&] { table.TransLock(); }).code, VORLEK_TRANSLOCK);
  EXPECT_EQ(RaisedBy([&] { table.WriteLock(true); }).code, VORLEK_WRITELOCK);
  EXPECT_EQ(table.Held(), 0);
  first->TransUnlockAll();

  EXPECT_TRUE(table.ReadLock());
  TEngineErrorContext raised = RaisedBy([&] { first->WriteLockAll(); });
  // The whole-database write lock fails on the other session's read byte with a TRANSLOCK code,
  // and the first session's entry keeps no flag.
  EXPECT_EQ(raised.code, VORLEK_TRANSLOCK);
  EXPECT_EQ(raised.database, directory_->GetDisplayName());
  EXPECT_EQ(first->Table(0).Held(), 0);
  table.ReadUnlock();
  first->WriteLockAll();
  EXPECT_EQ(RaisedBy([&] { table.ReadLock(); }).code, VORLEK_READLOCK);
  first->WriteUnlockAll();
  EXPECT_TRUE(table.ReadLock());
  table.ReadUnlock();
}

// A table registered while the whole areas are held is covered by them: its
// own read lock takes no reader byte that would block releasing the area.
TEST_P(LockFileTest, ATableJoiningAWholeDatabaseLockIsCoveredByIt) {
  auto locks = OpenLocks();
  locks->TransLockAll();
  locks->WriteLockAll();
  // The late entry gets both flags at once, because the held areas already cover its ID.
  TDataTableLocks& joined = locks->RegisterTable("late");
  EXPECT_EQ(joined.Held(), kTableTransLockHeld | kTableWriteLockHeld);
  EXPECT_FALSE(joined.ReadLock()) << "covered by the held areas: no reader byte of its own";
  locks->WriteUnlockAll();
  locks->TransUnlockAll();
  // Releasing the areas also clears the flags of the entry that joined late.
  EXPECT_EQ(joined.Held(), 0);
}

TEST_P(LockFileTest, ClosingASessionGivesBackTheLocksItStillHolds) {
  auto survivor = OpenLocks();
  TDataTableLocks& table = survivor->RegisterTable("t");
  {
    // Each block closes a session that still holds locks of a different kind; its destruction must
    // free them all.
    auto closing = OpenLocks();
    closing->RegisterTable("t").ReadLock();
    closing->RegisterTable("u").WriteLock(false);
    closing->TransLockAll();
  }
  {
    auto closing = OpenLocks();
    closing->RegisterTable("u").WriteLock(true);
    closing->RegisterTable("t").TransLock();
  }
  {
    auto closing = OpenLocks();
    closing->WriteLockAll();
  }
  // This succeeds only if none of the closed sessions left a byte held.
  EXPECT_TRUE(table.WriteLock(true));
  table.WriteUnlock(true);
  survivor->TransLockAll();
  survivor->TransUnlockAll();
  survivor->WriteLockAll();
  survivor->WriteUnlockAll();
}

// A lock file that can only be read means working without locks, and the
// file is never written.
TEST_P(LockFileDiskTest, AReadOnlyLockFileIsNeverWrittenAndLocksNothing) {
  MakeTable("x");
  const TBytes image = RegistryImage(3, {"x", "y"});
  WriteLockFile(image);
  // Only the files are made read-only, the table file and the lock file; the folder itself stays
  // writable.
  for (const auto& entry : fs::directory_iterator(folder_.Directory()))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The modification time shows whether the file was written to at all, even with the same bytes.
  const auto written = fs::last_write_time(LockFileName());

  auto first = OpenLocks();
  auto second = OpenLocks();
  EXPECT_TRUE(first->ReadOnly());
  // A read-only lock file is not loaded, so the session starts with an empty list.
  EXPECT_EQ(first->TableCount(), 0u);
  // Numbered in this session's order of registration, not the file's.
  TDataTableLocks& y1 = first->RegisterTable("y");
  EXPECT_EQ(y1.LockID(), 1);
  EXPECT_EQ(first->RegisterTable("new").LockID(), 2);
  TDataTableLocks& y2 = second->RegisterTable("y");

  // Every lock succeeds at once, conflicting or not.
  EXPECT_TRUE(y1.WriteLock(true));
  EXPECT_TRUE(y2.WriteLock(true));
  // The entry already holds the write lock, so no read lock is added.
  EXPECT_FALSE(y2.ReadLock());
  first->TransLockAll();
  second->TransLockAll();
  second->WriteLockAll();
  first->WriteLock();
  second->WriteLock();
  first->WriteUnlock();
  second->WriteUnlock();
  y1.WriteUnlock(true);
  y2.WriteUnlock(true);

  EXPECT_EQ(ReadLockFile(), image);
  EXPECT_EQ(fs::last_write_time(LockFileName()), written);
  // The folder holds only the table file and the lock file, so nothing was created beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.Directory()), fs::directory_iterator()), 2);
}

TEST_P(LockFileDiskTest, ALockFileThatCannotBeCreatedMakesTheDirectoryReadOnly) {
  // The directory does not exist, so the lock file cannot be created in it.
  directory_ = std::make_unique<TTestDirectory>(folder_ / "missing/", false);
  auto locks = OpenLocks();
  EXPECT_TRUE(locks->ReadOnly());
  EXPECT_FALSE(locks->LockFile().IsOpen);
  // Without a file, IDs still come from the registration order of this session.
  EXPECT_EQ(locks->RegisterTable("a").LockID(), 1);
  EXPECT_TRUE(locks->RegisterTable("a").ReadLock());
  // Opening did not create the missing directory.
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

}  // namespace
}  // namespace vorlek
