// The lock file between processes. Children are forked and work through an
// engine of their own, so they open the lock file afresh and their locks are
// another process's locks; they report what they saw through a pipe and never
// touch the test framework. Lock offsets are checked with the system's own
// lock query on a descriptor of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/lock_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "testing/child_process.h"
#include "testing/engine_errors.h"
#include "testing/lock_regions.h"
#include "testing/lock_retries.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

class TTestDirectory : public TLockFileOwner {
 public:
  explicit TTestDirectory(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  bool IsMemory() const override { return false; }
  std::string GetDisplayName() const override { return ExcludeTrailingBackslash(path_); }
  void GetTableNames(std::vector<std::string>& names) override {
    Engine().Files().GetFileNames(path_ + "*" + Engine().TableDataExtension(), names, false, false);
  }

 private:
  std::string path_;
};

// An engine of this process with short lock retries.
void PrepareEngine(TDataEngine& engine, bool large_files) {
  engine.SetLargeFileSupport(large_files);
  engine.Start(kDefaultLockFileName);
  testing::SetLockFileRetries(engine, 2, 1);
}

using testing::ErrorOf;
using testing::ReadByte;
using testing::TChildProcess;
using testing::TTempFolder;

// A child body run with an engine of its own. Made in the child, the engine
// opens every file anew: the parent's open descriptors, inherited, are the
// parent's locks.
TChildProcess::TBody WithOwnEngine(bool large_files, TChildProcess::TBody body) {
  return [large_files, body = std::move(body)](TChildProcess& child) {
    TDataEngine engine;
    SetGlobalEngine(&engine);
    try {
      PrepareEngine(engine, large_files);
      body(child);
    } catch (const std::exception& error) {
      child.Say(std::string("the child raised: ") + error.what() + "\n");
    }
    SetGlobalEngine(nullptr);
  };
}

// The lock another open file description holds that conflicts with a write
// lock of [offset, offset + length), as the system reports it.
struct TSeenLock {
  bool locked = false;
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const TSeenLock&) const = default;
};

TSeenLock QueryLock(int fd, int64_t offset, int64_t length) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = offset;
  query.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &query) != 0) return {true, -1, -1};
  if (query.l_type == F_UNLCK) return {};
  return {true, query.l_start, query.l_len};
}

std::string Describe(const TSeenLock& seen) {
  if (!seen.locked) return "no lock";
  return "lock at " + std::to_string(seen.start) + " length " + std::to_string(seen.length);
}

// A probe of the lock file and the lock it must find there.
struct TProbe {
  int64_t offset;
  int64_t length;
  TSeenLock expected;
};

class LockFileProcessTest : public ::testing::TestWithParam<bool>, public testing::TLockRegions {
 protected:
  LockFileProcessTest() : TLockRegions(GetParam()) {
    PrepareEngine(engine_, LargeFiles());
    SetGlobalEngine(&engine_);
  }
  ~LockFileProcessTest() override { SetGlobalEngine(nullptr); }

  bool LargeFiles() const { return GetParam(); }
  std::string LockFileName() const { return folder_.Path() + std::string(kDefaultLockFileName); }
  void MakeTable(const std::string& name) { std::ofstream(folder_.Path() + name + ".dat", std::ios::binary) << "x"; }

  // A held range and the free bytes on either side of it.
  static void AddHeld(std::vector<TProbe>& probes, int64_t offset, int64_t length) {
    probes.push_back({offset, 1, {true, offset, length}});
    probes.push_back({offset + length - 1, 1, {true, offset, length}});
    probes.push_back({offset - 1, 1, {}});
    probes.push_back({offset + length, 1, {}});
  }

  // Forks a child that looks at the lock file through a descriptor of its
  // own; empty when every probe found what it expected.
  std::string ProbeFromAnotherProcess(const std::vector<TProbe>& probes) {
    const std::string name = LockFileName();
    TChildProcess child(WithOwnEngine(LargeFiles(), [&](TChildProcess& self) {
      int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      self.Check(fd >= 0, "cannot open the lock file");
      if (fd < 0) return;
      for (const TProbe& probe : probes) {
        TSeenLock seen = QueryLock(fd, probe.offset, probe.length);
        self.Check(seen == probe.expected, "at " + std::to_string(probe.offset) + ": " + Describe(seen) +
                                               ", expected " + Describe(probe.expected));
      }
      close(fd);
    }));
    return child.Finish();
  }

  TDataEngine engine_;
  TTempFolder folder_{"lock_process"};
};

INSTANTIATE_TEST_SUITE_P(LargeFileSupport, LockFileProcessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST_P(LockFileProcessTest, AnotherProcessSeesEveryLockAtItsExactBytes) {
  MakeTable("t1");
  MakeTable("t2");
  TTestDirectory directory(folder_.Path());
  TDataDirectoryLocks locks(directory);
  locks.Open();
  ASSERT_FALSE(locks.ReadOnly());
  TDataTableLocks& t1 = locks.RegisterTable("t1");
  TDataTableLocks& t2 = locks.RegisterTable("t2");
  ASSERT_EQ(t1.LockID(), 1);
  ASSERT_EQ(t2.LockID(), 2);
  if (LargeFiles()) {
    EXPECT_EQ(LockFileReaderArea(), 9223372036854710272);
  }

  // Nothing is locked when no lock is held: the whole span of the regions.
  EXPECT_EQ(ProbeFromAnotherProcess({{AllTableReaderAreas(), LockBase() - AllTableReaderAreas(), {}}}), "");

  std::vector<TProbe> probes;
  locks.ReadLock();
  const int64_t lock_file_slot_byte = LockFileReaderArea() + locks.ReaderSlot() - 1;
  AddHeld(probes, lock_file_slot_byte, 1);
  probes.push_back({LockFileReaderArea(), 65535, {true, lock_file_slot_byte, 1}});
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "lock-file read lock, slot " << locks.ReaderSlot();
  locks.ReadUnlock();

  probes.clear();
  locks.WriteLock();
  AddHeld(probes, LockFileReaderArea(), 65535);
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "lock-file write lock";
  locks.WriteUnlock();

  probes.clear();
  ASSERT_TRUE(t1.ReadLock());
  const int64_t table_slot_byte = TableReaderArea(1) + t1.ReaderSlot() - 1;
  AddHeld(probes, table_slot_byte, 1);
  probes.push_back({TableReaderArea(1), 65535, {true, table_slot_byte, 1}});
  probes.push_back({TableReaderArea(1) + 65534, 1, {}});  // never a reader byte
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "table read lock, slot " << t1.ReaderSlot();
  t1.ReadUnlock();

  probes.clear();
  ASSERT_TRUE(t2.WriteLock(true));
  AddHeld(probes, TableReaderArea(2), 65535);
  AddHeld(probes, TransactionByte(2), 1);
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "table write lock";
  t2.WriteUnlock(true);

  probes.clear();
  ASSERT_TRUE(t1.TransLock());
  AddHeld(probes, TransactionByte(1), 1);
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "table transaction lock";
  t1.TransUnlock();

  probes.clear();
  locks.TransLockAll();
  AddHeld(probes, TransactionArea(), 4096);
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "transaction area";
  locks.TransUnlockAll();

  probes.clear();
  locks.WriteLockAll();
  AddHeld(probes, AllTableReaderAreas(), int64_t{4096} * 65535);
  EXPECT_EQ(ProbeFromAnotherProcess(probes), "") << "all table reader areas";
  locks.WriteUnlockAll();

  EXPECT_EQ(ProbeFromAnotherProcess({{AllTableReaderAreas(), LockBase() - AllTableReaderAreas(), {}}}), "");
}

TEST_P(LockFileProcessTest, LocksExcludeAnotherProcessAfterTheRetries) {
  MakeTable("t");
  TTestDirectory directory(folder_.Path());
  TDataDirectoryLocks locks(directory);
  locks.Open();
  TDataTableLocks& table = locks.RegisterTable("t");

  const std::string path = folder_.Path();
  TChildProcess child(WithOwnEngine(LargeFiles(), [&](TChildProcess& self) {
    TTestDirectory child_directory(path);
    TDataDirectoryLocks child_locks(child_directory);
    child_locks.Open();
    TDataTableLocks& child_table = child_locks.RegisterTable("t");
    self.Check(child_table.LockID() == 1, "another lock ID in the child");
    self.Check(child_table.WriteLock(true), "the child's write lock took no transaction byte");
    self.SignalParent();
    if (!self.WaitForParent()) return;
    child_table.WriteUnlock(true);
    child_table.ReadLock();
    self.SignalParent();
    self.WaitForParent();
    child_table.ReadUnlock();
  }));

  ASSERT_TRUE(child.WaitForChild());
  EXPECT_EQ(ErrorOf([&] { table.ReadLock(); }), VORLEK_READLOCK);
  EXPECT_EQ(ErrorOf([&] { table.WriteLock(true); }), VORLEK_WRITELOCK);
  EXPECT_EQ(ErrorOf([&] { table.TransLock(); }), VORLEK_TRANSLOCK);
  EXPECT_EQ(ErrorOf([&] { locks.WriteLockAll(); }), VORLEK_TRANSLOCK);
  EXPECT_EQ(table.Held(), 0);

  child.Go();
  ASSERT_TRUE(child.WaitForChild());
  // Readers of two processes coexist; a writer waits for both.
  EXPECT_TRUE(table.ReadLock());
  table.ReadUnlock();
  EXPECT_EQ(ErrorOf([&] { table.WriteLock(false); }), VORLEK_WRITELOCK);
  EXPECT_TRUE(table.TransLock());
  table.TransUnlock();
  child.Go();
  EXPECT_EQ(child.Finish(), "");

  EXPECT_FALSE(table.WriteLock(false));
  table.WriteUnlock(false);
}

// Several processes open a directory without a lock file and register the
// same names in different orders, all at once: they must end with one
// registry in which every name has one ID that all of them agree on.
TEST_P(LockFileProcessTest, ProcessesRegisteringAtOnceAgreeOnOneRegistry) {
  constexpr int kRounds = 32;
  constexpr int kChildren = 8;
  constexpr int kNames = 24;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = folder_.Path() + "round" + std::to_string(round) + "/";
    fs::create_directory(path);
    for (const char* table : {"t1", "T2", "t3"}) std::ofstream(path + table + ".dat") << "x";

    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<std::unique_ptr<TChildProcess>> children;
    for (int c = 0; c < kChildren; ++c) {
      const unsigned seed = static_cast<unsigned>(round * 100 + c);
      children.push_back(std::make_unique<TChildProcess>(WithOwnEngine(LargeFiles(), [&, seed](TChildProcess& self) {
        close(start[1]);
        ReadByte(start[0]);  // every child starts when the parent closes the pipe
        std::vector<std::string> names{"t2", "T1"};
        for (int n = 0; n < kNames; ++n) names.push_back("name" + std::to_string(n));
        std::shuffle(names.begin(), names.end(), std::mt19937(seed));
        TTestDirectory directory(path);
        TDataDirectoryLocks locks(directory);
        locks.Open();
        self.Check(!locks.ReadOnly(), "read-only");
        std::map<std::string, int32_t> ids;
        for (const std::string& name : names) ids[name] = locks.RegisterTable(name).LockID();
        ids["t3"] = locks.FindTable("t3") + 1;
        for (const auto& [name, id] : ids) self.Say(name + " " + std::to_string(id) + "\n");
      })));
    }
    close(start[0]);
    close(start[1]);

    std::vector<std::string> outputs;
    for (auto& child : children) outputs.push_back(child->Finish());
    for (int c = 1; c < kChildren; ++c)
      EXPECT_EQ(outputs[static_cast<size_t>(c)], outputs[0]) << "round " << round << ", child " << c;

    // The file: every name once, at the position that is its ID.
    std::ifstream in(path + std::string(kDefaultLockFileName), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 8u);
    const uint32_t length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    ASSERT_EQ(bytes.size(), length + 4u);
    std::vector<std::string> registry;
    for (size_t p = 8; p < bytes.size(); p += 1 + bytes[p])
      registry.emplace_back(reinterpret_cast<const char*>(bytes.data()) + p + 1, bytes[p]);
    ASSERT_EQ(registry.size(), static_cast<size_t>(3 + kNames)) << "round " << round;
    // The tables found in the directory come first, in listing order.
    EXPECT_EQ(registry[0], "t1");
    EXPECT_EQ(registry[1], "T2");
    EXPECT_EQ(registry[2], "t3");
    std::istringstream lines(outputs[0]);
    std::string name;
    int32_t id;
    int count = 0;
    while (lines >> name >> id) {
      ++count;
      ASSERT_GE(id, 1) << name;
      ASSERT_LE(id, static_cast<int32_t>(registry.size())) << name;
      EXPECT_EQ(CompareNames(registry[static_cast<size_t>(id - 1)], name), 0) << name << " has ID " << id;
    }
    EXPECT_EQ(count, 3 + kNames) << outputs[0];
    // Only the tables and the lock file are in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 4) << "round " << round;
  }
}

TEST_P(LockFileProcessTest, AReadOnlyDirectoryNeitherWritesNorLocks) {
  MakeTable("x");
  {
    std::ofstream out(LockFileName(), std::ios::binary);
    out.write("\x03\x00\x00\x00\x06\x00\x00\x00\x01x", 10);
  }
  for (const auto& entry : fs::directory_iterator(folder_.Directory()))
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto written = fs::last_write_time(LockFileName());

  TTestDirectory directory(folder_.Path());
  TDataDirectoryLocks locks(directory);
  locks.Open();
  ASSERT_TRUE(locks.ReadOnly());
  TDataTableLocks& table = locks.RegisterTable("new");
  table.WriteLock(true);
  locks.TransLockAll();
  locks.WriteLockAll();
  locks.WriteLock();
  EXPECT_EQ(ProbeFromAnotherProcess({{AllTableReaderAreas(), LockBase() - AllTableReaderAreas(), {}}}), "");
  locks.WriteUnlock();

  std::ifstream in(LockFileName(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string("\x03\x00\x00\x00\x06\x00\x00\x00\x01x", 10));
  EXPECT_EQ(fs::last_write_time(LockFileName()), written);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.Directory()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vorlek
