// Share modes and byte-range locks between processes. Each test forks a child
// that works through the same operating-system layer and reports what it saw
// back through a pipe; the child never touches the test framework.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/engine_error.h"
#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

using testing::ReadWholeFile;
using testing::TChildProcess;
using testing::TTempFolder;
using testing::WriteWholeFile;

// The children's failed checks name the thread's last OS error.
constexpr testing::TChildOptions kChildOptions{.report_last_os_error = true};

// Every child in this file runs with kChildOptions, so a failed check also names the thread's last
// OS error; each test expects the returned report to be empty.
std::string RunInChild(const TChildProcess::TBody& body) { return testing::RunInChild(body, kChildOptions); }

// Start plus length is exactly INT64_MAX, so the area ends at the top of the signed 64-bit range
// and its last byte is kTopAreaStart + 65534. Locking it checks that offsets this large are
// handled without overflow.
constexpr int64_t kTopAreaStart = INT64_MAX - 65535;  // the 63-bit lock regions
constexpr int64_t kTopAreaLength = 65535;

// The holder takes bytes 100..109 and the top area through one handle. A child process, a second
// handle and the holder's own handle are then each expected to be refused, until the holder
// closes.
TEST(OsServicesProcessLocks, RangeStaysHeldAgainstOtherProcessesUntilItsHandleCloses) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  WriteWholeFile(name, std::string(4096, 'x'));
  TFileHandle holder = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(holder, kInvalidFileHandle);
  ASSERT_TRUE(LockFileRegion(holder, 100, 10));
  ASSERT_TRUE(LockFileRegion(holder, kTopAreaStart, kTopAreaLength));

  // What another process sees of bytes 100..109 and of the top area.
  auto other_process_view = [&](bool expect_held) {
    return RunInChild([&](TChildProcess& child) {
      TFileHandle file = OpenFileHandle(name, false, false, false, false);
      child.Check(file != kInvalidFileHandle, "shared open");
      // Cleared first so that the check after a refusal sees the error this call set, not one left
      // by an earlier call.
      SetLastOSError(0);
      bool granted = LockFileRegion(file, 100, 10);
      child.Check(granted != expect_held, expect_held ? "locked a held range" : "refused a free range");
      if (expect_held) {
        child.Check(GetLastOSError() == kOSErrorLockViolation, "refusal leaves lock violation");
        // Probes the edges of 100..109. Byte 109 and the span 90..100 overlap it and are refused.
        // 90..99 and 110..114 only touch it and are granted, so the range is held exactly, not
        // rounded out.
        child.Check(!LockFileRegion(file, 109, 1), "locked the last held byte");
        child.Check(!LockFileRegion(file, 90, 11), "locked across the first held byte");
        child.Check(!LockFileRegion(file, kTopAreaStart + 65534, 1), "locked a held top byte");
        child.Check(LockFileRegion(file, 90, 10), "refused the bytes before");
        child.Check(LockFileRegion(file, 110, 5), "refused the bytes after");
        SetLastOSError(0);
        // Unlocking a range another process holds fails with the not-locked error and leaves the
        // holder's range in place.
        child.Check(!UnlockFileRegion(file, 100, 10), "unlocked another process's range");
        child.Check(GetLastOSError() == kOSErrorNotLocked, "unlock refusal leaves not locked");
      } else {
        // With expect_held false, the child already locked 100..109 above; this adds the top area,
        // both free once the holder has closed.
        child.Check(LockFileRegion(file, kTopAreaStart, kTopAreaLength), "refused the free top area");
      }
      CloseFileHandle(file);
    });
  };
  EXPECT_EQ(other_process_view(true), "");

  // Other descriptors of the same file come and go in the holding process:
  // a second handle (another locker, refused too) and a plain descriptor.
  TFileHandle second = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(second, kInvalidFileHandle);
  SetLastOSError(0);
  EXPECT_FALSE(LockFileRegion(second, 105, 1));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_TRUE(CloseFileHandle(second));
  // Under classic POSIX record locks, closing any descriptor of a file drops every lock the
  // process holds on it. The child's view just below must still find both ranges held.
  int plain = open(name.c_str(), O_RDWR);
  ASSERT_GE(plain, 0);
  close(plain);
  EXPECT_EQ(other_process_view(true), "") << "closing an unrelated descriptor must not release the lock";
  // Locking a range the handle already holds is refused too; ranges do not nest or stack.
  EXPECT_FALSE(LockFileRegion(holder, 100, 10)) << "the holder's own handle is refused the range too";

  EXPECT_TRUE(CloseFileHandle(holder));
  EXPECT_EQ(other_process_view(false), "") << "closing the holder releases its ranges";
}

// Six one-byte ranges are held. Two batch releases must be refused, and the ones that succeed must
// release exactly the listed starts.
TEST(OsServicesProcessLocks, ManyRangesReleasedTogetherLeaveTheOthersHeld) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  WriteWholeFile(name, std::string(64, 'x'));
  TFileHandle holder = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(holder, kInvalidFileHandle);
  for (int64_t offset : {10, 12, 13, 15, 20, 30}) ASSERT_TRUE(LockFileRegion(holder, offset, 1)) << offset;

  // 13 and 30 stay held: 10, 12 go in one call, 15 and 20 in another.
  SetLastOSError(0);
  // Each listed start is released with the one length given. A start that is not held fails the
  // whole call with the not-locked error, and the call releases none of the others: the later call
  // still finds 10 held.
  EXPECT_FALSE(UnlockFileRegions(holder, {10, 11}, 1)) << "11 is not held";
  EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  // Starts out of ascending order are refused. 12 stays held, as the next call, which releases it,
  // shows.
  EXPECT_FALSE(UnlockFileRegions(holder, {12, 10}, 1)) << "starts must ascend";
  EXPECT_TRUE(UnlockFileRegions(holder, {10, 12, 15, 20}, 1));

  // A child process finds the released and never-held bytes free, and only 13 and 30 still held.
  const std::string report = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, false, false, false);
    child.Check(file != kInvalidFileHandle, "shared open");
    for (int64_t offset : {10, 11, 12, 14, 15, 16, 20})
      child.Check(LockFileRegion(file, offset, 1), "refused released or free byte " + std::to_string(offset));
    for (int64_t offset : {13, 30}) child.Check(!LockFileRegion(file, offset, 1), "locked held byte " + std::to_string(offset));
    CloseFileHandle(file);
  });
  EXPECT_EQ(report, "");
  // The holder's own bookkeeping agrees.
  EXPECT_FALSE(UnlockFileRegion(holder, 12, 1));
  EXPECT_TRUE(UnlockFileRegion(holder, 13, 1));
  EXPECT_TRUE(LockFileRegion(holder, 10, 1));
  EXPECT_TRUE(CloseFileHandle(holder));
}

// A range taken over ranges the handle holds absorbs them, and given back
// except some ranges leaves exactly those held: no byte of them is free to
// another process at any moment in between.
TEST(OsServicesProcessLocks, RangeTakenOverHeldRangesAndGivenBackExceptSome) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  WriteWholeFile(name, std::string(64, 'x'));
  TFileHandle holder = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(holder, kInvalidFileHandle);
  for (int64_t offset : {10, 12, 19, 30}) ASSERT_TRUE(LockFileRegion(holder, offset, 1)) << offset;
  ASSERT_TRUE(LockFileRegion(holder, 40, 2));

  SetLastOSError(0);
  // A wrong count fails with the lock-violation error, and the held ranges stay as they were.
  EXPECT_FALSE(LockFileRegionOver(holder, 5, 15, 2)) << "three held ranges lie inside, not two";
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_FALSE(LockFileRegionOver(holder, 5, 15, 4)) << "nor four";
  // 41..45 would start inside the held 40..41. A held range may lie within the new one but not
  // straddle its edge.
  EXPECT_FALSE(LockFileRegionOver(holder, 41, 5, 0)) << "a held range reaches across its start";
  EXPECT_TRUE(LockFileRegionOver(holder, 5, 15, 3));
  // After the takeover, 5..19 is one held range. A fresh lock inside it is refused, and 12 can no
  // longer be unlocked on its own.
  EXPECT_FALSE(LockFileRegion(holder, 7, 1)) << "the new range is held";
  EXPECT_FALSE(UnlockFileRegion(holder, 12, 1)) << "12 is part of the range now";

  // No byte of the merged range or of 30 is free to another process while it is held; 50 was never
  // locked.
  const std::string while_held = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, false, false, false);
    child.Check(file != kInvalidFileHandle, "shared open");
    for (int64_t offset : {5, 11, 19, 30}) child.Check(!LockFileRegion(file, offset, 1), "locked held byte " + std::to_string(offset));
    child.Check(LockFileRegion(file, 50, 1), "free byte 50");
    CloseFileHandle(file);
  });
  EXPECT_EQ(while_held, "");

  SetLastOSError(0);
  // The release must name the range exactly as held. 5 plus 14 ends at 18, not 19, so it fails
  // with the not-locked error.
  EXPECT_FALSE(UnlockFileRegionExcept(holder, 5, 14, {12}, 1)) << "not the range as held";
  EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  // The kept starts must ascend. After this refusal 5..19 is still held whole, and the next call
  // releases it except bytes 5 and 12.
  EXPECT_FALSE(UnlockFileRegionExcept(holder, 5, 15, {12, 10}, 1)) << "kept starts must ascend";
  EXPECT_TRUE(UnlockFileRegionExcept(holder, 5, 15, {5, 12}, 1));

  // After the partial release, only the kept bytes 5 and 12 and the separate byte 30 are held; 6,
  // 10, 11, 13 and 19 are free.
  const std::string after = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, false, false, false);
    child.Check(file != kInvalidFileHandle, "shared open");
    for (int64_t offset : {6, 10, 11, 13, 19})
      child.Check(LockFileRegion(file, offset, 1), "refused released byte " + std::to_string(offset));
    for (int64_t offset : {5, 12, 30}) child.Check(!LockFileRegion(file, offset, 1), "locked held byte " + std::to_string(offset));
    CloseFileHandle(file);
  });
  EXPECT_EQ(after, "");
  // The kept ranges are ranges of their own again.
  EXPECT_TRUE(UnlockFileRegion(holder, 12, 1));
  EXPECT_TRUE(UnlockFileRegion(holder, 5, 1));
  EXPECT_TRUE(LockFileRegion(holder, 10, 1));
  EXPECT_TRUE(CloseFileHandle(holder));
}

// The child holds byte 500 and the top area until the parent lets it go, then exits without
// unlocking anything.
TEST(OsServicesProcessLocks, RangesOfAnotherProcessAreRefusedUntilItEnds) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  WriteWholeFile(name, "rows");
  TChildProcess child(
      [&](TChildProcess& self) {
        TFileHandle file = OpenFileHandle(name, false, false, false, false);
        self.Check(LockFileRegion(file, 500, 1), "lock of byte 500");
        self.Check(LockFileRegion(file, kTopAreaStart, kTopAreaLength), "lock of the top area");
        self.SignalParent();
        self.WaitForParent();
        // Ends holding both: the system drops them with the process.
      },
      kChildOptions);
  // Blocks until the child has taken both locks; if it never signals, the child's report explains
  // why.
  ASSERT_TRUE(child.WaitForChild()) << child.Finish();
  TFileHandle file = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  SetLastOSError(0);
  EXPECT_FALSE(LockFileRegion(file, 500, 1));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_FALSE(LockFileRegion(file, kTopAreaStart + 100, 1));
  // Only the held byte is refused; the neighbouring byte 501 is free.
  EXPECT_TRUE(LockFileRegion(file, 501, 1));
  // Releases the child; after Finish the process has ended, so both ranges must be free to this
  // handle.
  child.Go();
  EXPECT_EQ(child.Finish(), "");
  EXPECT_TRUE(LockFileRegion(file, 500, 1));
  EXPECT_TRUE(LockFileRegion(file, kTopAreaStart, kTopAreaLength));
  CloseFileHandle(file);
}

// Opened with the third argument true, the parent's handle refuses every other open, and create,
// delete and rename of the name, to another process.
TEST(OsServicesProcessShare, ExclusiveOpenRefusesEverythingElseToAnotherProcess) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  const std::string new_name = folder / "renamed.dat";
  WriteWholeFile(name, "precious rows");
  TFileHandle exclusive = OpenFileHandle(name, false, true, false, false);
  ASSERT_NE(exclusive, kInvalidFileHandle);

  std::string report = RunInChild([&](TChildProcess& child) {
    auto refused_as_in_use = [&](bool refused, const std::string& what) {
      child.Check(refused, what + " was not refused");
      // Each refusal must carry the sharing-violation error, and its engine error must be
      // VORLEK_OSEACCES.
      child.Check(GetLastOSError() == kOSErrorSharingViolation, what + ": last error is not 32");
      child.Check(OSErrorToEngineError() == VORLEK_OSEACCES, what + ": engine error is not 11013");
      SetLastOSError(0);
    };
    // Covers all four combinations of read-only or read-write and exclusive or shared.
    for (bool read_only : {true, false}) {
      for (bool want_exclusive : {true, false}) {
        std::string what = std::string(want_exclusive ? "exclusive" : "shared") +
                           (read_only ? " read-only open" : " read-write open");
        refused_as_in_use(OpenFileHandle(name, read_only, want_exclusive, false, false) == kInvalidFileHandle,
                          what);
      }
    }
    refused_as_in_use(CreateFileHandle(name, false, false) == kInvalidFileHandle, "create");
    refused_as_in_use(!DeleteFileByName(name), "delete");
    refused_as_in_use(!RenameFileByName(name, new_name), "rename");
  });
  EXPECT_EQ(report, "");
  // Refused operations leave the contents in place and create no renamed file.
  EXPECT_EQ(ReadWholeFile(name), "precious rows");
  EXPECT_FALSE(fs::exists(new_name));

  // Once the exclusive holder closes, another process's exclusive open succeeds.
  EXPECT_TRUE(CloseFileHandle(exclusive));
  report = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, true, false, false);
    child.Check(file != kInvalidFileHandle, "exclusive open after the holder closed");
    CloseFileHandle(file);
  });
  EXPECT_EQ(report, "");
}

// The parent holds a shared read-only open. A child's shared read-write open works, while
// exclusive open, create, delete and rename are each refused.
TEST(OsServicesProcessShare, SharedOpenAdmitsOnlySharedOpensOfAnotherProcess) {
  TTempFolder folder("locks");
  const std::string name = folder / "table.dat";
  const std::string new_name = folder / "renamed.dat";
  WriteWholeFile(name, "precious rows");
  TFileHandle shared = OpenFileHandle(name, true, false, false, false);
  ASSERT_NE(shared, kInvalidFileHandle);

  std::string report = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, false, false, false);
    child.Check(file != kInvalidFileHandle, "shared open");
    char buffer[8] = {};
    child.Check(ReadFileBytes(file, buffer, 8) == 8 && std::string(buffer, 8) == "precious", "read");
    CloseFileHandle(file);
    SetLastOSError(0);
    child.Check(OpenFileHandle(name, false, true, false, false) == kInvalidFileHandle, "exclusive open");
    child.Check(GetLastOSError() == kOSErrorSharingViolation, "exclusive open: last error is not 32");
    SetLastOSError(0);
    child.Check(CreateFileHandle(name, false, false) == kInvalidFileHandle, "create");
    child.Check(GetLastOSError() == kOSErrorSharingViolation, "create: last error is not 32");
    SetLastOSError(0);
    child.Check(!DeleteFileByName(name), "delete");
    child.Check(GetLastOSError() == kOSErrorSharingViolation, "delete: last error is not 32");
    SetLastOSError(0);
    child.Check(!RenameFileByName(name, new_name), "rename");
    child.Check(GetLastOSError() == kOSErrorSharingViolation, "rename: last error is not 32");
  });
  EXPECT_EQ(report, "");
  // A refused create leaves the contents in place.
  EXPECT_EQ(ReadWholeFile(name), "precious rows") << "a refused create must not truncate";
  EXPECT_FALSE(fs::exists(new_name));

  // With the shared handle closed, rename and then delete succeed, so neither name remains.
  EXPECT_TRUE(CloseFileHandle(shared));
  report = RunInChild([&](TChildProcess& child) {
    child.Check(RenameFileByName(name, new_name), "rename after the holder closed");
    child.Check(DeleteFileByName(new_name), "delete after the holder closed");
  });
  EXPECT_EQ(report, "");
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(new_name));
}

// Readers of one process share the byte the first of them took: the others
// join it whatever byte they asked for, and it stays held, against a writer
// of the area in this process and in another, until the last reader leaves.
TEST(OsServicesProcessLocks, ReadersOfOneProcessShareOneByteUntilTheLastLeaves) {
  TTempFolder folder("locks");
  const std::string name = folder / "vorlek.lck";
  WriteWholeFile(name, std::string(16, 'x'));
  TFileHandle file = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  constexpr int64_t kArea = 1000000;
  constexpr int64_t kLength = 65535;
  // The first reader takes byte kArea + 7. The second asks for kArea + 9 but joins byte 7, as the
  // free byte 9 shows.
  ASSERT_TRUE(LockFileSharedByte(file, kArea, kArea + 7));
  ASSERT_TRUE(LockFileSharedByte(file, kArea, kArea + 9));  // joins byte 7
  EXPECT_TRUE(LockFileRegion(file, kArea + 9, 1));         // byte 9 stayed free
  EXPECT_TRUE(UnlockFileRegion(file, kArea + 9, 1));
  const auto other_process_writer = [&](bool expect_granted) {
    return RunInChild([&](TChildProcess& child) {
      TFileHandle other = OpenFileHandle(name, false, false, false, false);
      child.Check(other != kInvalidFileHandle, "shared open");
      child.Check(LockFileRegion(other, kArea, kLength) == expect_granted,
                  expect_granted ? "refused an area no reader holds" : "locked an area a reader holds");
      CloseFileHandle(other);
    });
  };
  // Two passes, one per reader. Each pass checks that the area is refused to a writer here and in
  // another process before one reader leaves, so it is still held after the first release.
  for (int readers = 2; readers > 0; --readers) {
    SetLastOSError(0);
    EXPECT_FALSE(LockFileRegion(file, kArea, kLength)) << readers;
    EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
    EXPECT_EQ(other_process_writer(false), "") << readers;
    EXPECT_TRUE(UnlockFileSharedByte(file, kArea));
  }
  SetLastOSError(0);
  // With both readers gone, a further release fails with the not-locked error instead of going
  // below zero.
  EXPECT_FALSE(UnlockFileSharedByte(file, kArea));
  EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  EXPECT_EQ(other_process_writer(true), "");
  // While a writer of this process holds the area, a new reader is refused with the lock-violation
  // error.
  ASSERT_TRUE(LockFileRegion(file, kArea, kLength));
  SetLastOSError(0);
  EXPECT_FALSE(LockFileSharedByte(file, kArea, kArea + 7));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_TRUE(UnlockFileRegion(file, kArea, kLength));
  EXPECT_TRUE(CloseFileHandle(file));
}

// Readers come and go on one area from many threads while a writer of the
// same process keeps trying the whole area: the writer never gets it while a
// reader is in, no reader is ever refused but for the writer, and once all
// have left another process can take the area.
TEST(OsServicesProcessLocks, ReadersOfManyThreadsNeverLetAWriterInWhileOneIsIn) {
  TTempFolder folder("locks");
  const std::string name = folder / "vorlek.lck";
  WriteWholeFile(name, std::string(16, 'x'));
  TFileHandle file = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  constexpr int64_t kArea = 2000000;
  constexpr int64_t kLength = 65535;
  constexpr int kReaders = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> readers_running{kReaders};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader)
    readers.emplace_back([&, reader] {
      for (int round = 0; round < kRounds; ++round) {
        // Offsets fall in kArea + 1 .. kArea + 65534. For example, reader 2 in round 5 gives (262
        // + 5) % 65534 = 267, so byte kArea + 268.
        const int64_t offset = kArea + 1 + (reader * 131 + round) % (kLength - 1);
        // The reader retries until admitted. Refusal is expected only while the writer holds the
        // area, so any other error counts as a fault.
        while (!LockFileSharedByte(file, kArea, offset))
          if (GetLastOSError() != kOSErrorLockViolation) ++faults;
        // The counter is raised only after the share is granted and lowered before it is released.
        // A writer that sees it nonzero has the area while a reader is in.
        ++inside;
        if (round % 7 == 0) std::this_thread::yield();
        --inside;
        if (!UnlockFileSharedByte(file, kArea)) ++faults;
      }
      --readers_running;
    });
  std::thread writer([&] {
    // Runs until every reader has finished. A refused lock is the normal case while readers are
    // in, so it just retries.
    while (readers_running.load() > 0) {
      if (!LockFileRegion(file, kArea, kLength)) continue;
      // Checked before and after a yield, so a reader admitted while the writer held the area
      // would be caught.
      if (inside.load() != 0) ++faults;
      std::this_thread::yield();
      if (inside.load() != 0) ++faults;
      if (!UnlockFileRegion(file, kArea, kLength)) ++faults;
    }
  });
  for (std::thread& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(faults.load(), 0);
  SetLastOSError(0);
  // Each reader released its share, so no reader count remains to release.
  EXPECT_FALSE(UnlockFileSharedByte(file, kArea));
  EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  // Another process can take the whole area, so no share is left behind in the system either.
  EXPECT_EQ(RunInChild([&](TChildProcess& child) {
              TFileHandle other = OpenFileHandle(name, false, false, false, false);
              child.Check(other != kInvalidFileHandle, "shared open");
              child.Check(LockFileRegion(other, kArea, kLength), "refused an area every reader left");
              CloseFileHandle(other);
            }),
            "");
  EXPECT_TRUE(CloseFileHandle(file));
}

}  // namespace
}  // namespace vorlek
