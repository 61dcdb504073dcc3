/*
 * Tests the engine's OS services layer through its public calls: critical sections and
 * manual-reset events, file handles with share modes, byte-range locks, case-insensitive name
 * lookup, packed file ages, mask listings, folder listing scopes, system ids, tick and time
 * arithmetic, GUID text and buffer resizing. Each file test builds its files in a TTempFolder,
 * drives the layer, and checks both the return value and the error read back through
 * GetLastOSError and its OSErrorToEngineError mapping. Before most error checks the error is
 * cleared with SetLastOSError(0), so a stale code cannot pass the check. The folder listing tests
 * depend on the order of steps: open a scope, make the first lookup that lists the folder, then
 * change the folder.
 */
#include "engine/lib/os_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/engine_error.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/last_error.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

// Returns a copy of the path with every forward slash made a backslash, so a test can give the
// layer either separator. For example "/tmp/os/a.dat" becomes "\tmp\os\a.dat".
std::string WithBackslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// ---------------------------------------------------------------------------
// Critical sections and events
// ---------------------------------------------------------------------------

TEST(OsServicesCriticalSection, ReentrantForOwnerAndExcludesOtherThreads) {
  // The layer allocates the section. It must be initialised before the first enter, and done
  // before it is freed; the last check shows that FreeCriticalSection also sets the pointer to
  // null.
  TCriticalSection* section = NewCriticalSection();
  ASSERT_NE(section, nullptr);
  InitCriticalSection(section);
  EnterCriticalSectionLock(section);
  EnterCriticalSectionLock(section);  // re-entry by the owner does not block
  // Probes from a new thread with try_lock, so the probe never blocks. When it gets in, it unlocks
  // at once, so the main thread still sees the section as it was.
  auto other_thread_gets_in = [&] {
    bool entered = false;
    std::thread other([&] {
      entered = section->try_lock();
      if (entered) section->unlock();
    });
    other.join();
    return entered;
  };
  // The owner has entered twice, so another thread must still be kept out.
  EXPECT_FALSE(other_thread_gets_in());
  LeaveCriticalSectionLock(section);
  EXPECT_FALSE(other_thread_gets_in()) << "one leave of two must keep the section held";
  LeaveCriticalSectionLock(section);
  // The second leave balances the second enter, and only now is the section free for other
  // threads.
  EXPECT_TRUE(other_thread_gets_in());
  {
    // The guard enters when it is built and leaves at the closing brace; the probe after the brace
    // checks the leave.
    TCriticalSectionGuard guard(section);
    EXPECT_FALSE(other_thread_gets_in());
  }
  EXPECT_TRUE(other_thread_gets_in());
  DoneCriticalSection(section);
  FreeCriticalSection(section);
  EXPECT_EQ(section, nullptr);
}

TEST(OsServicesEvent, WaitResultsFollowTheEventState) {
  TEventHandle event = CreateEventObject();
  ASSERT_NE(event, 0u);
  // A zero timeout turns the wait into a poll of the current state.
  EXPECT_EQ(WaitForEventObject(event, 0), kWaitTimedOut) << "a new event is not signalled";
  ASSERT_TRUE(SignalEvent(event));
  EXPECT_EQ(WaitForEventObject(event, 0), kWaitSignalled);
  EXPECT_EQ(WaitForEventObject(event, 0), kWaitSignalled) << "manual reset: a wait does not reset it";
  ASSERT_TRUE(ResetEventObject(event));
  EXPECT_EQ(WaitForEventObject(event, 0), kWaitTimedOut);

  // Keeps the handle value, because CloseEventObject takes the variable and sets it to 0, as the
  // next checks show.
  TEventHandle closed = event;
  ASSERT_TRUE(CloseEventObject(event));
  EXPECT_EQ(event, 0u) << "closing clears the variable";
  // A stale handle must fail at once even with an infinite timeout, rather than hang.
  EXPECT_EQ(WaitForEventObject(closed, 0), kWaitFailed);
  EXPECT_EQ(WaitForEventObject(closed, kWaitInfinite), kWaitFailed);
  EXPECT_FALSE(SignalEvent(closed));
  EXPECT_FALSE(ResetEventObject(closed));
  EXPECT_FALSE(CloseEventObject(closed));
  EXPECT_EQ(closed, 0u);
  // Zero is never a valid handle, whatever the state of other events.
  EXPECT_EQ(WaitForEventObject(0, 0), kWaitFailed);

  // Because event was set to 0 by the close, this check and the next one both require a nonzero
  // new handle.
  TEventHandle next = CreateEventObject();
  EXPECT_NE(next, event);
  EXPECT_NE(next, 0u);
  CloseEventObject(next);
}

TEST(OsServicesEvent, SignalAndCloseEndAnUnlimitedWait) {
  // Runs the same race twice: once the wait is ended by a signal, once by closing the handle under
  // the waiter.
  for (bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "closed while waiting" : "signalled while waiting");
    TEventHandle event = CreateEventObject();
    // The waiter reads its own copy, because CloseEventObject writes 0 into event while the waiter
    // may be reading it.
    TEventHandle waited_on = event;
    // -1 is neither wait result, so a waiter that never stored a result fails the check.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitForEventObject(waited_on, kWaitInfinite); });
    // Whether the waiter is already waiting or not, the outcome is the same.
    if (close_instead) {
      CloseEventObject(event);
    } else {
      SignalEvent(event);
    }
    waiter.join();
    EXPECT_EQ(result, close_instead ? kWaitFailed : kWaitSignalled);
    // Only the signalled round still holds an open handle to close.
    if (!close_instead) CloseEventObject(event);
  }
}

// ---------------------------------------------------------------------------
// Files: transfers and positions
// ---------------------------------------------------------------------------

TEST(OsServicesFile, TransfersPositionsAndEndOfFile) {
  TTempFolder folder("os");
  // With both flags false the created file is held exclusively, as the lock test later shows when
  // a second open of such a file fails.
  TFileHandle file = CreateFileHandle(folder / "data.bin", false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  const std::string text = "0123456789abcdef";
  EXPECT_EQ(WriteFileBytes(file, text.data(), 16), 16);
  // A seek by zero from the current position or from the end only reports the position; after 16
  // bytes have been written, both are 16.
  EXPECT_EQ(SeekFile(file, 0, kSeekFromCurrent), 16);
  EXPECT_EQ(SeekFile(file, 0, kSeekFromEnd), 16);
  EXPECT_EQ(SeekFile(file, 4, kSeekFromBeginning), 4);
  char buffer[32] = {};
  EXPECT_EQ(ReadFileBytes(file, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "4567");
  // Reading four bytes from 4 left the position at 8; going back two lands on 6.
  EXPECT_EQ(SeekFile(file, -2, kSeekFromCurrent), 6);
  // From 6, a 32-byte read finds only 16 - 6 = 10 bytes, "6789abcdef".
  EXPECT_EQ(ReadFileBytes(file, buffer, 32), 10) << "a read across the end moves what is left";
  EXPECT_EQ(ReadFileBytes(file, buffer, 32), 0) << "at the end a read gives 0, not -1";
  EXPECT_EQ(ReadFileBytes(file, buffer, 0), 0);

  SetLastOSError(0);
  // A target before the start of the file fails and sets invalid parameter rather than clamping to
  // 0.
  EXPECT_EQ(SeekFile(file, -1, kSeekFromBeginning), -1);
  EXPECT_EQ(GetLastOSError(), kOSErrorInvalidParameter);
  // An origin other than the three named seek constants fails as well.
  EXPECT_EQ(SeekFile(file, 0, 7), -1);

  // Past the end, a write leaves a zero-filled gap.
  EXPECT_EQ(SeekFile(file, 20, kSeekFromBeginning), 20);
  // Writing at 20 when the file ends at 16 leaves bytes 16 to 19 zero and puts the end at 22.
  EXPECT_EQ(WriteFileBytes(file, "XY", 2), 2);
  EXPECT_EQ(SeekFile(file, 0, kSeekFromEnd), 22);

  EXPECT_EQ(SeekFile(file, 10, kSeekFromBeginning), 10);
  // TruncateFile cuts at the current position, 10, which drops the gap and "XY".
  EXPECT_TRUE(TruncateFile(file));
  EXPECT_EQ(SeekFile(file, 0, kSeekFromEnd), 10);
  EXPECT_TRUE(FlushFile(file));
  EXPECT_TRUE(CloseFileHandle(file));
  // Reading back by path after the close confirms that the truncation reached the file on disk.
  EXPECT_EQ(ReadWholeFile(folder / "data.bin"), "0123456789");

  // A closed (or never issued) handle fails every call with invalid handle, 11014.
  for (TFileHandle bad : {file, kInvalidFileHandle, TFileHandle{0}, TFileHandle{987654321}}) {
    // The handles tried are a just-closed handle, the invalid marker, zero, and a value the layer
    // never issued.
    SCOPED_TRACE(bad);
    SetLastOSError(0);
    EXPECT_EQ(ReadFileBytes(bad, buffer, 4), -1);
    EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);
    EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSEBADF);
    EXPECT_EQ(WriteFileBytes(bad, buffer, 4), -1);
    EXPECT_EQ(SeekFile(bad, 0, kSeekFromBeginning), -1);
    EXPECT_FALSE(TruncateFile(bad));
    EXPECT_FALSE(FlushFile(bad));
    EXPECT_FALSE(LockFileRegion(bad, 0, 1));
    EXPECT_FALSE(UnlockFileRegion(bad, 0, 1));
    // Cleared again so the check sees the close's own error, not the one left by the calls above.
    SetLastOSError(0);
    EXPECT_FALSE(CloseFileHandle(bad));
    EXPECT_EQ(GetLastOSError(), kOSErrorInvalidHandle);
  }
}

TEST(OsServicesFile, OpenFailuresLeaveTheMappedError) {
  TTempFolder folder("os");
  SetLastOSError(0);
  // OpenFileHandle's first flag is read-only and its second is exclusive, as the share mode tests
  // show; the last two flags are false in every call in this file.
  EXPECT_EQ(OpenFileHandle(folder / "missing.dat", false, false, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSENOENT);

  // A missing parent folder maps to the same not-found engine error as a missing file, for both
  // open and create.
  EXPECT_EQ(OpenFileHandle(folder / "no_folder/x.dat", true, false, false, false), kInvalidFileHandle);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSENOENT);
  EXPECT_EQ(CreateFileHandle(folder / "no_folder/x.dat", false, false), kInvalidFileHandle);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSENOENT);

  // A directory is not a file, whichever way it is asked for.
  fs::create_directory(folder / "sub");
  // A directory is refused with access denied for both read-only and read-write opens.
  for (bool read_only : {true, false}) {
    SetLastOSError(0);
    EXPECT_EQ(OpenFileHandle(folder / "sub", read_only, false, false, false), kInvalidFileHandle);
    EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  }
  EXPECT_EQ(CreateFileHandle(folder / "sub", false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
}

// ---------------------------------------------------------------------------
// Files: names
// ---------------------------------------------------------------------------

TEST(OsServicesFile, NamesTakeEitherSeparatorAndFindExistingFilesWhateverTheCase) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "Customer.DAT", "customer rows");

  // Opened by another case and with backslashes, the existing file is used.
  TFileHandle file = OpenFileHandle(WithBackslashes(folder / "customer.dat"), true, false, false, false);
  // On disk the file is Customer.DAT, so the lowercase, backslash-separated name must resolve to
  // it.
  ASSERT_NE(file, kInvalidFileHandle);
  char buffer[16] = {};
  EXPECT_EQ(ReadFileBytes(file, buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), "customer");
  CloseFileHandle(file);
  // 0 means writable, and the attribute query also finds the file when the name is in another
  // case.
  EXPECT_EQ(GetFileReadOnlyState(folder / "CUSTOMER.dat"), 0);
  EXPECT_TRUE(FileExistsByFind(folder / "cUsToMeR.DaT"));

  // Creating under another case empties that same file instead of adding one.
  file = CreateFileHandle(folder / "CUSTOMER.dat", false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  CloseFileHandle(file);
  std::vector<std::string> names;
  // Listing every file proves that no second file appeared and that the original spelling stays.
  ListFilesMatching(names, folder / "*", true);
  EXPECT_EQ(names, std::vector<std::string>{"Customer.DAT"});
  // The existing file was truncated to zero bytes.
  EXPECT_EQ(fs::file_size(folder / "Customer.DAT"), 0u);

  // A new file keeps the case it was given.
  file = CreateFileHandle(WithBackslashes(folder / "NewTable.Idx"), false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  CloseFileHandle(file);
  EXPECT_TRUE(fs::exists(folder / "NewTable.Idx"));

  // Deleting by another case deletes the existing file.
  EXPECT_TRUE(DeleteFileByName(folder / "newtable.idx"));
  EXPECT_FALSE(fs::exists(folder / "NewTable.Idx"));
}

TEST(OsServicesFile, AnOpenTakesTheNameAsGivenFirstAndAnotherCaseOnlyWhenItIsMissing) {
  TTempFolder folder("os");
  // Two files differ only in case, so an exact spelling must win over a case-insensitive match.
  WriteWholeFile(folder / "Twin.dat", "upper twin");
  WriteWholeFile(folder / "twin.dat", "lower twin");
  WriteWholeFile(folder / "Only.DAT", "only file");
  struct TCase {
    const char* name;
    const char* content;  // nullptr: the open fails, the file not found
  };
  // Each name opens the file spelled exactly that way if it exists, otherwise a file with the same
  // name in another case; none.dat matches nothing in any case.
  const TCase cases[] = {
      {"twin.dat", "lower twin"},
      {"Twin.dat", "upper twin"},
      {"only.dat", "only file"},
      {"Only.DAT", "only file"},
      {"none.dat", nullptr},
  };
  // Inside a listing scope as a table open is, and outside one; a file made
  // under its own name after the scope listed the folder opens all the same.
  for (const bool scoped : {false, true}) {
    // An optional lets one loop body run both with and without a live scope; the scope ends with
    // each iteration.
    std::optional<TFolderListingScope> scope;
    if (scoped) scope.emplace();
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scoped ? " in a scope" : ""));
      const TFileHandle file = OpenFileHandle(folder / c.name, true, false, false, false);
      if (c.content == nullptr) {
        EXPECT_EQ(file, kInvalidFileHandle);
        EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
        continue;
      }
      ASSERT_NE(file, kInvalidFileHandle);
      char buffer[16] = {};
      const std::string expected = c.content;
      EXPECT_EQ(ReadFileBytes(file, buffer, static_cast<int64_t>(expected.size())),
                static_cast<int64_t>(expected.size()));
      EXPECT_EQ(std::string(buffer, expected.size()), expected);
      CloseFileHandle(file);
    }
    if (scoped) {
      // Late.dat is made after the scope may already have listed the folder and is opened by its
      // exact name; the test expects the open to succeed all the same.
      WriteWholeFile(folder / "Late.dat", "late file");
      const TFileHandle file = OpenFileHandle(folder / "Late.dat", true, false, false, false);
      EXPECT_NE(file, kInvalidFileHandle);
      if (file != kInvalidFileHandle) CloseFileHandle(file);
    }
  }
}

TEST(OsServicesFile, NamesAreCutTo255Characters) {
  TTempFolder folder("os");
  // Pads the folder path with 'n' to exactly 300 characters, past the 255 limit; the assert stops
  // the test if the folder path is already longer.
  std::string long_name = folder.Path() + std::string(300 - folder.Path().size(), 'n');
  ASSERT_EQ(long_name.size(), 300u);
  // The whole path, not just the last name, is expected to be cut to its first 255 characters.
  std::string cut_name = long_name.substr(0, 255);
  TFileHandle file = CreateFileHandle(long_name, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  CloseFileHandle(file);
  EXPECT_TRUE(fs::exists(cut_name));
  // A lookup and a delete by the long name cut it the same way and reach the same file.
  EXPECT_TRUE(FileExistsByFind(long_name));
  EXPECT_TRUE(DeleteFileByName(long_name));
  EXPECT_FALSE(fs::exists(cut_name));
}

// ---------------------------------------------------------------------------
// Files: share modes inside one process
// ---------------------------------------------------------------------------

// A file held exclusively until its holder removed it (a rewrite's claim, of
// another process here played by a descriptor of its own) is not free to
// whoever opened it just before: an exclusive open that gets the lock only
// after the removal fails, however long it waited.
TEST(OsServicesFile, AnExclusiveOpenNeverTakesAFileRemovedUnderIt) {
  TTempFolder folder("os");
  const std::string name = folder / "claim.rpw";
  WriteWholeFile(name, "claim");
  // holder stands for the other process: a descriptor of its own, holding an exclusive flock taken
  // without blocking.
  const int holder = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  // After 20 ms the remover unlinks the file and only then closes, which releases the lock. The
  // test depends on the unlink coming before the release.
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unlink(name.c_str());
    close(holder);
  });
  // A read-write exclusive open started while the lock is held. The test expects it to return
  // invalid once the file has been removed, not a handle to the unlinked file.
  const TFileHandle taken = OpenFileHandle(name, false, true, false, false);
  remover.join();
  EXPECT_EQ(taken, kInvalidFileHandle);
  if (taken != kInvalidFileHandle) CloseFileHandle(taken);
  // The open must not have created the file again under that name.
  EXPECT_FALSE(fs::exists(name));
}

TEST(OsServicesFile, ShareModesBetweenHandlesOfOneProcess) {
  TTempFolder folder("os");
  const std::string name = folder / "shared.dat";
  WriteWholeFile(name, "keep me");

  // A read-write shared open and a read-only shared open of one file.
  TFileHandle first = OpenFileHandle(name, false, false, false, false);
  TFileHandle second = OpenFileHandle(name, true, false, false, false);
  ASSERT_NE(first, kInvalidFileHandle);
  ASSERT_NE(second, kInvalidFileHandle) << "shared opens coexist";
  EXPECT_NE(first, second);

  // While the file is open: no exclusive open, no create, delete or rename.
  SetLastOSError(0);
  // An exclusive request while shared handles exist is a sharing violation, and the engine maps
  // that to its access error.
  EXPECT_EQ(OpenFileHandle(name, false, true, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSEACCES);
  SetLastOSError(0);
  // Create is refused the same way and must leave the content untouched, which the read below
  // checks.
  EXPECT_EQ(CreateFileHandle(name, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  SetLastOSError(0);
  EXPECT_FALSE(DeleteFileByName(name));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  SetLastOSError(0);
  EXPECT_FALSE(RenameFileByName(name, folder / "moved.dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
  EXPECT_EQ(ReadWholeFile(name), "keep me") << "a refused create must not truncate";
  EXPECT_FALSE(fs::exists(folder / "moved.dat"));

  CloseFileHandle(first);
  CloseFileHandle(second);

  // Held exclusively: no other open of any kind.
  TFileHandle exclusive = OpenFileHandle(name, true, true, false, false);
  // The handle is read-only yet exclusive: the share mode, not the access, decides what others may
  // open.
  ASSERT_NE(exclusive, kInvalidFileHandle);
  // All four combinations of access and exclusivity are refused while the exclusive handle is
  // open.
  for (bool read_only : {true, false}) {
    for (bool want_exclusive : {true, false}) {
      SetLastOSError(0);
      EXPECT_EQ(OpenFileHandle(name, read_only, want_exclusive, false, false), kInvalidFileHandle);
      EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
    }
  }
  CloseFileHandle(exclusive);
  TFileHandle reopened = OpenFileHandle(name, false, true, false, false);
  EXPECT_NE(reopened, kInvalidFileHandle) << "closing the exclusive handle frees the file";
  CloseFileHandle(reopened);
}

// ---------------------------------------------------------------------------
// Files: delete, rename, read-only attribute
// ---------------------------------------------------------------------------

TEST(OsServicesFile, DeleteAndRename) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "a.dat", "A");
  WriteWholeFile(folder / "b.dat", "B");

  // A move never replaces an existing file, not even one named in another case.
  for (const std::string& target : {std::string("b.dat"), std::string("B.DAT")}) {
    SetLastOSError(0);
    // An already-existing target maps to the engine's access error, the same engine code as a
    // sharing violation.
    EXPECT_FALSE(RenameFileByName(folder / "a.dat", folder / target)) << target;
    EXPECT_EQ(GetLastOSError(), kOSErrorAlreadyExists);
    EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSEACCES);
  }
  EXPECT_EQ(ReadWholeFile(folder / "a.dat"), "A");
  EXPECT_EQ(ReadWholeFile(folder / "b.dat"), "B");

  EXPECT_TRUE(RenameFileByName(folder / "a.dat", folder / "c.dat"));
  EXPECT_FALSE(fs::exists(folder / "a.dat"));
  EXPECT_EQ(ReadWholeFile(folder / "c.dat"), "A");

  // A change of case of the file itself is a rename, not a clash.
  EXPECT_TRUE(RenameFileByName(folder / "c.dat", folder / "C.Dat"));
  EXPECT_EQ(ReadWholeFile(folder / "C.Dat"), "A");

  SetLastOSError(0);
  // A missing source is not found, and no target is made.
  EXPECT_FALSE(RenameFileByName(folder / "missing.dat", folder / "d.dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);

  EXPECT_TRUE(DeleteFileByName(folder / "C.Dat"));
  EXPECT_FALSE(fs::exists(folder / "C.Dat"));
  SetLastOSError(0);
  // A second delete of the same name finds nothing.
  EXPECT_FALSE(DeleteFileByName(folder / "C.Dat"));
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSENOENT);

  fs::create_directory(folder / "sub");
  SetLastOSError(0);
  // A directory cannot be removed through the file call and stays in place.
  EXPECT_FALSE(DeleteFileByName(folder / "sub"));
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
}

TEST(OsServicesFile, ReadOnlyAttributeIsTheAbsenceOfWriteBits) {
  TTempFolder folder("os");
  const std::string name = folder / "frozen.dat";
  WriteWholeFile(name, "frozen");
  EXPECT_EQ(GetFileReadOnlyState(name), 0);
  // Clearing every write bit is what sets the read-only attribute.
  fs::permissions(name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(GetFileReadOnlyState(name), 1);

  // Even for a user who could write anyway (root), the attribute rules.
  SetLastOSError(0);
  // Read-write open, create and delete are each refused with access denied, and the content stays.
  EXPECT_EQ(OpenFileHandle(name, false, false, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_EQ(CreateFileHandle(name, false, false), kInvalidFileHandle);
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_FALSE(DeleteFileByName(name));
  EXPECT_EQ(GetLastOSError(), kOSErrorAccessDenied);
  EXPECT_EQ(ReadWholeFile(name), "frozen");

  TFileHandle reader = OpenFileHandle(name, true, false, false, false);
  ASSERT_NE(reader, kInvalidFileHandle);
  SetLastOSError(0);
  EXPECT_FALSE(LockFileRegion(reader, 0, 1)) << "a read-only handle is never granted a lock";
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  CloseFileHandle(reader);

  // Restoring just the owner write bit is enough to clear the attribute.
  fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(GetFileReadOnlyState(name), 0);

  SetLastOSError(0);
  // -1 reports failure, alongside the two attribute states 0 and 1.
  EXPECT_EQ(GetFileReadOnlyState(folder / "missing.dat"), -1);
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
  EXPECT_EQ(OSErrorToEngineError(), VORLEK_OSENOENT);
}

// ---------------------------------------------------------------------------
// Byte-range locks inside one process
// ---------------------------------------------------------------------------

TEST(OsServicesLock, RangesOfOneHandleExcludeEachOther) {
  TTempFolder folder("os");
  TFileHandle file = CreateFileHandle(folder / "locks.dat", false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  // The lock is taken through the handle that created the file; every case below asks through that
  // same handle.
  ASSERT_TRUE(LockFileRegion(file, 100, 10));  // bytes 100..109

  struct TLockCase {
    int64_t offset;
    int64_t length;
    bool granted;
  };
  const TLockCase cases[] = {
      {100, 10, false},  // the same range again, through the same handle
      {105, 1, false},   // inside
      {95, 6, false},    // ends on the first byte
      {109, 5, false},   // starts on the last byte
      {50, 100, false},  // covers it
      {90, 10, true},    // ends just before
      {110, 1, true},    // starts just after
      {0, 0, false},     // empty
      {-1, 2, false},    // negative offset
      {INT64_MAX, 2, false},  // last byte past the offset range
  };
  for (const TLockCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lock " << c.offset << "+" << c.length);
    SetLastOSError(0);
    EXPECT_EQ(LockFileRegion(file, c.offset, c.length), c.granted);
    // The error code is checked only for real overlaps. The empty, negative and overflowing cases
    // fail on their arguments, and the code they leave is not checked.
    if (!c.granted && c.length > 0 && c.offset >= 0 && c.offset < INT64_MAX) {
      EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
    }
  }

  // The lock regions at the top of the 63-bit offset space.
  const int64_t top_area = INT64_MAX - 65535;
  // top_area + 65535 is INT64_MAX, so the last byte is INT64_MAX - 1 and still fits, unlike the
  // INT64_MAX+2 case above.
  EXPECT_TRUE(LockFileRegion(file, top_area, 65535));
  // top_area + 65534 is the last byte of that range, so a one-byte lock there conflicts.
  EXPECT_FALSE(LockFileRegion(file, top_area + 65534, 1));
  EXPECT_TRUE(UnlockFileRegion(file, top_area, 65535));

  // Unlocking needs a held range exactly.
  for (auto [offset, length] : {std::pair<int64_t, int64_t>{100, 5}, {101, 9}, {200, 10}}) {
    // The cases are part of the held 100+10, the range shifted by one, and a range never locked;
    // each fails with not locked.
    SetLastOSError(0);
    EXPECT_FALSE(UnlockFileRegion(file, offset, length)) << offset << "+" << length;
    EXPECT_EQ(GetLastOSError(), kOSErrorNotLocked);
  }
  EXPECT_TRUE(UnlockFileRegion(file, 100, 10));
  EXPECT_FALSE(UnlockFileRegion(file, 100, 10)) << "already unlocked";
  // Both locks are taken again, so that the close below shows it drops them.
  EXPECT_TRUE(LockFileRegion(file, 100, 10));
  EXPECT_TRUE(LockFileRegion(file, top_area, 65535));

  // Another handle of the same file in this process is another locker.
  TFileHandle other = OpenFileHandle(folder / "locks.dat", false, false, false, false);
  // The created handle holds the file exclusively, so a second handle needs the file to be
  // reopened with shared opens.
  EXPECT_EQ(other, kInvalidFileHandle) << "the created file is held exclusively";
  CloseFileHandle(file);

  // Two shared read-write handles to one file act as two separate lockers in one process.
  file = OpenFileHandle(folder / "locks.dat", false, false, false, false);
  other = OpenFileHandle(folder / "locks.dat", false, false, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  ASSERT_NE(other, kInvalidFileHandle);
  EXPECT_TRUE(LockFileRegion(file, 100, 10)) << "closing the handle dropped its locks";
  SetLastOSError(0);
  EXPECT_FALSE(LockFileRegion(other, 105, 10));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_FALSE(UnlockFileRegion(other, 100, 10)) << "a handle cannot unlock another's range";
  EXPECT_TRUE(LockFileRegion(other, 110, 10));
  // 115 lies inside other's 110+10, so file is refused until other closes.
  EXPECT_FALSE(LockFileRegion(file, 115, 1));
  CloseFileHandle(other);
  EXPECT_TRUE(LockFileRegion(file, 115, 1)) << "closing the other handle dropped only its locks";
  EXPECT_FALSE(LockFileRegion(file, 100, 1)) << "and kept this handle's";
  CloseFileHandle(file);
}

TEST(OsServicesLock, ConcurrentLockersOfOneRangeGetItOnce) {
  TTempFolder folder("os");
  TFileHandle file = CreateFileHandle(folder / "race.dat", false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // A latch releases all eight threads together, so their lock calls overlap as closely as they
    // can.
    std::latch start(kThreads);
    std::atomic<int> granted{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> lockers;
    for (int i = 0; i < kThreads; ++i) {
      lockers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Overlapping ranges: every one contains byte 1000.
        if (LockFileRegion(file, 1000 - i, 1 + i)) {
          ++granted;
          winner = i;
        }
      });
    }
    for (std::thread& locker : lockers) locker.join();
    ASSERT_EQ(granted, 1) << "round " << round;
    // The winner's exact range is unlocked so that the next round starts free; any other range
    // would fail with not locked.
    ASSERT_TRUE(UnlockFileRegion(file, 1000 - winner, 1 + winner)) << "round " << round;
  }
  CloseFileHandle(file);
}

// ---------------------------------------------------------------------------
// File age, existence and listings
// ---------------------------------------------------------------------------

void SetLocalModificationTime(const std::string& path, int year, int month, int day, int hour,
                              int minute, int second) {
  // Builds a local broken-down time. tm_isdst of -1 lets mktime choose daylight saving, so the
  // stored instant reads back as the given local clock time.
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  // Access and modification times are set to the same instant.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = mktime(&local);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // A flag value of 0 follows symlinks. A failed ASSERT returns only from this helper, so the
  // caller's later checks would then fail.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(OsServicesFileAge, PackedLocalDateTimeOfTheLastWrite) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "dated.dat", "x");
  SetLocalModificationTime(folder / "dated.dat", 2021, 6, 15, 13, 45, 31);
  // The packed date holds years since 1980 in bits 9 to 15, the month in bits 5 to 8 and the day
  // in bits 0 to 4: 41 << 9 | 6 << 5 | 15.
  const uint32_t date = (2021 - 1980) << 9 | 6 << 5 | 15;
  // The packed time holds the hour from bit 11, the minute in bits 5 to 10 and the seconds halved
  // in bits 0 to 4, so 31 seconds is stored as 15.
  const uint32_t time = 13 << 11 | 45 << 5 | 31 / 2;
  EXPECT_EQ(static_cast<uint32_t>(FileAge(folder / "dated.dat")), date << 16 | time);
  // The file age lookup ignores case as well.
  EXPECT_EQ(static_cast<uint32_t>(FileAge(folder / "DATED.DAT")), date << 16 | time);

  // Late dates fill the top bit of the year: the value is negative yet valid.
  WriteWholeFile(folder / "late.dat", "x");
  // 2050 - 1980 = 70 sets bit 6 of the year field, and that bit lands at bit 9 + 16 + 6 = 31 of
  // the whole value. Six seconds is stored as 3.
  SetLocalModificationTime(folder / "late.dat", 2050, 1, 2, 3, 4, 6);
  int32_t late = FileAge(folder / "late.dat");
  EXPECT_LT(late, 0);
  EXPECT_EQ(static_cast<uint32_t>(late), ((2050u - 1980) << 9 | 1 << 5 | 2) << 16 | (3 << 11 | 4 << 5 | 3));
  EXPECT_TRUE(FileExistsByFind(folder / "late.dat"));

  // A wildcard name takes the first matching file in name order.
  EXPECT_EQ(static_cast<uint32_t>(FileAge(folder / "*.DAT")), date << 16 | time);

  // Nothing that packs: no match, a directory, a year before 1980.
  fs::create_directory(folder / "sub.dat");
  // The wildcard check above leaves an error behind, so the error is cleared again before the
  // not-found check.
  SetLastOSError(0);
  // -1 cannot be a real age: read as a packed date it would mean month 15.
  EXPECT_EQ(FileAge(folder / "missing.dat"), -1);
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
  EXPECT_EQ(FileAge(folder / "sub.dat"), -1);
  // A mask that matches no file gives no age.
  EXPECT_EQ(FileAge(folder / "nothing*.dat"), -1);
  WriteWholeFile(folder / "old.dat", "x");
  SetLocalModificationTime(folder / "old.dat", 1975, 3, 1, 12, 0, 0);
  // 1975 is before the 1980 base, so its year cannot be packed.
  EXPECT_EQ(FileAge(folder / "old.dat"), -1);

  EXPECT_TRUE(FileExistsByFind(folder / "dated.dat"));
  EXPECT_TRUE(FileExistsByFind(folder / "old.dat")) << "an old file exists even without a packed age";
  EXPECT_FALSE(FileExistsByFind(folder / "sub.dat")) << "directories are not files";
  EXPECT_FALSE(FileExistsByFind(folder / "missing.dat"));
  // ? and * also work in existence checks.
  EXPECT_TRUE(FileExistsByFind(folder / "d?ted.*"));
}

TEST(OsServicesListFiles, MasksSelectFilesCaseInsensitivelyInNameOrder) {
  TTempFolder folder("os");
  for (const char* name : {"Alpha.dat", "beta.DAT", "gamma.idx", "delta", "Epsilon.dat.bak", ".hidden.dat",
                           "zeta.dat", "orders-2.dat", "orders.dat"})
    WriteWholeFile(folder / name, "x");
  fs::permissions(folder / "zeta.dat", fs::perms::owner_read);  // read-only files are listed
  // sub.dat matches the *.dat masks by name but must never be listed.
  fs::create_directory(folder / "sub.dat");                      // directories are not

  using TNames = std::vector<std::string>;
  struct TListCase {
    const char* mask;
    bool with_extensions;
    TNames expected;
  };
  // The expected lists are in case-insensitive name order: ".hidden" first, "Alpha" before "beta",
  // and "orders-2.dat" before "orders.dat" because '-' sorts before '.'. Without extensions only
  // the last dot's suffix is dropped, so "Epsilon.dat.bak" becomes "Epsilon.dat" and "orders" then
  // sorts before "orders-2".
  const TListCase cases[] = {
      {"*.dat", true, {".hidden.dat", "Alpha.dat", "beta.DAT", "orders-2.dat", "orders.dat", "zeta.dat"}},
      {"*.DAT", true, {".hidden.dat", "Alpha.dat", "beta.DAT", "orders-2.dat", "orders.dat", "zeta.dat"}},
      {"*.dat", false, {".hidden", "Alpha", "beta", "orders", "orders-2", "zeta"}},
      {"?eta.*", true, {"beta.DAT", "zeta.dat"}},
      {"*.*", true, {".hidden.dat", "Alpha.dat", "beta.DAT", "delta", "Epsilon.dat.bak", "gamma.idx",
                     "orders-2.dat", "orders.dat", "zeta.dat"}},
      {"*", false, {".hidden", "Alpha", "beta", "delta", "Epsilon.dat", "gamma", "orders", "orders-2",
                    "zeta"}},
      {"delta.*", true, {"delta"}},
      {"DELTA", true, {"delta"}},
      {"a*", true, {"Alpha.dat"}},
      {"*a.d?t", true, {"Alpha.dat", "beta.DAT", "zeta.dat"}},
      {"*.da", true, {}},
      {"*.dat?", true, {}},
      {"nothing*", true, {}},
      {"", true, {}},
  };
  for (const TListCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask '" << c.mask << "' with extensions " << c.with_extensions);
    // The stale entry shows that each call clears the vector before filling it.
    TNames names = {"stale entry"};
    ListFilesMatching(names, folder / c.mask, c.with_extensions);
    EXPECT_EQ(names, c.expected);
  }

  TNames names = {"stale entry"};
  ListFilesMatching(names, WithBackslashes(folder / "gamma.*"), true);
  EXPECT_EQ(names, TNames{"gamma.idx"});
  // A missing folder leaves an empty list, not the previous gamma entry.
  ListFilesMatching(names, folder / "no_such_folder/*.dat", true);
  EXPECT_TRUE(names.empty());
}

// ---------------------------------------------------------------------------
// Folder listings shared by the steps of one open
// ---------------------------------------------------------------------------

bool Listed(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  // A folder that cannot be listed counts as not holding the name.
  if (!ListFolderNames(folder, names)) return false;
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(OsServicesFolderListing, ALaterScopeSeesWhatAnotherProcessMadeAfterAnEarlierOne) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "Table.DAT", "rows");
  {
    // Lookups inside this scope share one listing of the folder.
    const TFolderListingScope first_open;
    EXPECT_TRUE(FileExistsByFind(folder / "table.dat"));
    EXPECT_FALSE(FileExistsByFind(folder / "table.rpw"));
    EXPECT_FALSE(Listed(folder.Path(), "Left.JNL"));
  }
  // Made behind this layer's back, as another process makes its files.
  WriteWholeFile(folder / "TABLE.RPW", "claim");
  // The files are written directly to disk, bypassing the layer's calls.
  WriteWholeFile(folder / "Left.JNL", "journal");
  {
    // A new scope does not reuse the earlier scope's listing, so the files made in between are
    // seen.
    const TFolderListingScope next_open;
    EXPECT_TRUE(FileExistsByFind(folder / "table.rpw"));
    std::string bare = folder.Path();
    // Strips a trailing slash, so that the bare spelling and the slashed spelling can both be
    // checked as one folder.
    if (bare.back() == '/') bare.pop_back();
    EXPECT_TRUE(Listed(bare, "Left.JNL"));
    EXPECT_TRUE(Listed(bare + "/", "TABLE.RPW")) << "a trailing separator names the same folder";
  }
  // With no scope alive, a lookup still finds the file made directly on disk.
  EXPECT_TRUE(FileExistsByFind(folder / "table.rpw"));
  std::vector<std::string> names = {"stale entry"};
  // A missing folder fails and leaves the output empty.
  EXPECT_FALSE(ListFolderNames(folder / "no_such_folder", names));
  EXPECT_TRUE(names.empty());
}

TEST(OsServicesFolderListing, ChangesThroughThisLayerInsideAScopeAreSeenByItsNextSteps) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "Table.DAT", "rows");
  // The scope lives to the end of the test, so every step below runs inside it.
  const TFolderListingScope open;
  ASSERT_FALSE(FileExistsByFind(folder / "claim.rpw"));  // the listing is taken here

  struct TStep {
    const char* what;
    std::function<bool()> change;
    const char* present;  // looked for in another case
    const char* absent;
  };
  // Each step changes the folder through this layer and then looks names up in another case. The
  // scope's listing must follow each change; for example, after the rename claim.rpw is gone and
  // marker.rpl is present.
  const TStep steps[] = {
      {"create", [&] { return CloseFileHandle(CreateFileHandle(folder / "Claim.RPW", false, false)); }, "claim.rpw",
       nullptr},
      {"rename", [&] { return RenameFileByName(folder / "claim.rpw", folder / "Marker.RPL"); }, "marker.rpl",
       "claim.rpw"},
      {"delete", [&] { return DeleteFileByName(folder / "marker.rpl"); }, "table.dat", "marker.rpl"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change());
    EXPECT_TRUE(FileExistsByFind(folder / step.present));
    if (step.absent != nullptr) {
      EXPECT_FALSE(FileExistsByFind(folder / step.absent));
    }
  }

  // A change made otherwise is seen once the listing is dropped; until then
  // the steps of the open share what was listed, nested scopes included.
  WriteWholeFile(folder / "Late.JNL", "journal");
  {
    const TFolderListingScope nested;
    // A nested scope shares the outer listing, so Late.JNL, written directly to disk, stays
    // unseen.
    EXPECT_FALSE(Listed(folder.Path(), "Late.JNL"));
  }
  // It is still unseen after the nested scope ends, because the outer scope is still alive.
  EXPECT_FALSE(Listed(folder.Path(), "Late.JNL"));
  // Dropping the listings while the scope lives makes the next lookup list the folder again.
  ForgetFolderListings();
  EXPECT_TRUE(Listed(folder.Path(), "Late.JNL"));
}

TEST(OsServicesFolderListing, InsideAScopeTheListingAnswersForNamesItLacks) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "Table.DAT", "rows");
  std::filesystem::create_directory(folder / "Sub");
  const TFolderListingScope open;
  ASSERT_FALSE(FileExistsByFind(folder / "table.rpw"));  // the listing is taken here
  // Made behind this layer's back after the listing: the scope's steps ask
  // the listing, not the disk, for a name it does not hold in any case.
  WriteWholeFile(folder / "Late.RPL", "marker");
  // Each case names a file and whether the scope's lookup should report it as an existing file.
  struct TCase {
    const char* name;
    bool exists;
  };
  // late.rpl is on disk but not in the listing, so it reads as missing in every case. Sub is a
  // directory, which never counts as a file.
  const TCase cases[] = {{"table.dat", true}, {"TABLE.DAT", true}, {"late.rpl", false}, {"Late.RPL", false},
                         {"sub", false},      {"missing", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExistsByFind(folder / c.name), c.exists);
  }
  // The read-only query answers from the listing too: -1 for the unlisted file, 0 for the listed
  // one.
  EXPECT_EQ(GetFileReadOnlyState(folder / "late.rpl"), -1);
  EXPECT_EQ(GetFileReadOnlyState(folder / "table.dat"), 0);
  EXPECT_TRUE(FileExistsByFind(folder / "Sub/../table.dat")) << "a path through .. still resolves";
  ForgetFolderListings();
  // Once the listing is dropped, the disk is asked again and the late file is found.
  EXPECT_TRUE(FileExistsByFind(folder / "late.rpl"));
}

TEST(OsServicesFolderListing, InsideAScopeOneListingAnswersForSeveralMissingNames) {
  TTempFolder folder("os");
  WriteWholeFile(folder / "Table.RPL", "marker");
  const std::string claim = folder / "table.rpw";
  EXPECT_FALSE(ListedAsMissingAll({claim})) << "no scope: the caller looks itself";
  EXPECT_FALSE(FolderListedInScope(folder.Directory())) << "no scope";
  // The scope exists, but the folder is listed only at the first lookup inside it.
  const TFolderListingScope open;
  EXPECT_FALSE(FolderListedInScope(folder.Directory())) << "not listed yet";
  struct TCase {
    std::vector<std::string> names;
    bool missing;
  };
  // A list is reported missing only when its folder is listed and no name matches in any case. A
  // match in another case, an unreadable folder, a mask, a backslash path or ".." all give false,
  // which leaves the caller to look on disk.
  const TCase cases[] = {{{claim}, true},
                         {{claim, folder / "table.rpl"}, false},  // there in another case
                         {{claim, folder / "other/table.rpl"}, false},  // a folder that cannot be read
                         {{folder / "t*.rpl"}, false},
                         {{folder.Directory() + "\\table.rpw"}, false},
                         {{folder / ".."}, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.names.back());
    if (c.names.size() == 1)
      EXPECT_EQ(ListedAsMissingAll({c.names[0]}), c.missing);
    else
      EXPECT_EQ(ListedAsMissingAll({c.names[0], c.names[1]}), c.missing);
  }
  // The first case listed the folder inside the scope.
  EXPECT_TRUE(FolderListedInScope(folder.Directory()));
  EXPECT_TRUE(FolderListedInScope(folder.Directory() + "/")) << "one folder, however it ends";
  EXPECT_FALSE(FolderListedInScope(folder / "other")) << "a folder that could not be read";
}

// A folder whose last change lies an hour back: its listing is one a thread
// keeps beyond its scopes.
void DateFolderBack(const std::string& folder) {
  struct timespec times[2];
  // Access and modification times are both moved one hour back from now.
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST(OsServicesFolderListing, AKeptListingNeverHidesWhatAnotherProcessChangedSince) {
  struct TCase {
    const char* what;
    std::function<void(const TTempFolder&)> change;  // made behind this layer's back
    const char* present;                             // looked for in another case
    const char* absent;
  };
  // Each case starts with a fresh folder dated back, lists it through lookup misses, then changes
  // it directly on disk. The lookups that follow must show the change.
  const TCase cases[] = {
      {"create", [](const TTempFolder& f) { WriteWholeFile(f / "Made.RPW", "claim"); }, "made.rpw", nullptr},
      {"delete", [](const TTempFolder& f) { std::filesystem::remove(f / "Old.RPW"); }, "table.dat", "old.rpw"},
      {"rename", [](const TTempFolder& f) { std::filesystem::rename(f / "Old.RPW", f / "New.RPL"); }, "new.rpl",
       "old.rpw"},
      {"replace the folder",
       [](const TTempFolder& f) {
         // The new folder is dated back too, so its timestamp is an hour old like the one it
         // replaced; the lookups must still show its new content.
         std::filesystem::remove_all(f.Path());
         std::filesystem::create_directory(f.Path());
         WriteWholeFile(f / "Fresh.RPW", "claim");
         DateFolderBack(f.Path());
       },
       "fresh.rpw", "table.dat"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTempFolder folder("os");
    WriteWholeFile(folder / "Table.DAT", "rows");
    WriteWholeFile(folder / "Old.RPW", "claim");
    DateFolderBack(folder.Path());
    // Misses in these spellings, so the folder is listed, with no scope alive.
    EXPECT_TRUE(FileExistsByFind(folder / "table.dat"));
    // table.dat and old.rpw both exist, but only in another case, so each lookup is a miss on the
    // exact spelling.
    EXPECT_TRUE(FileExistsByFind(folder / "old.rpw"));
    // probe.rpw misses in every case, so that together with the lookups above the folder is
    // listed, as the comment says.
    EXPECT_FALSE(FileExistsByFind(folder / "probe.rpw"));
    c.change(folder);
    EXPECT_TRUE(FileExistsByFind(folder / c.present));
    if (c.absent != nullptr) {
      EXPECT_FALSE(FileExistsByFind(folder / c.absent));
    }
    std::vector<std::string> names;
    ASSERT_TRUE(ListFolderNames(folder.Path(), names));
    // Exactly one entry matches the present name in any case, so the listing has neither lost it
    // nor duplicated it.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [&](const std::string& name) { return strcasecmp(name.c_str(), c.present) == 0; }),
              1);
  }
}

// ---------------------------------------------------------------------------
// System information and time
// ---------------------------------------------------------------------------

TEST(OsServicesSystem, NamesAndIds) {
  EXPECT_EQ(GetCurrentDirectoryName(), fs::current_path().string());
  std::string temp = GetTempDirectoryName();
  ASSERT_FALSE(temp.empty());
  // The temp folder name always ends in a slash.
  EXPECT_EQ(temp.back(), '/');
  EXPECT_TRUE(fs::is_directory(temp));

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string computer = GetComputerNameText();
  // The computer name is the host name cut to at most 15 characters.
  EXPECT_LE(computer.size(), 15u);
  EXPECT_EQ(computer, std::string(host).substr(0, 15));

  EXPECT_EQ(GetProcessIdValue(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(GetThreadIdValue(), static_cast<uint32_t>(getpid())) << "the main thread's id is the process id";
  uint32_t other_thread_id = 0;
  std::thread([&] { other_thread_id = GetThreadIdValue(); }).join();
  EXPECT_NE(other_thread_id, GetThreadIdValue());
  // Each thread's id, the main thread's too, is its own and no other's,
  // even when the thread asked before: the id is the system's, not a copy.
  const uint32_t main_id = GetThreadIdValue();
  EXPECT_EQ(GetThreadIdValue(), main_id);
  std::thread([&] {
    const uint32_t first = GetThreadIdValue();
    EXPECT_EQ(GetThreadIdValue(), first);
    // A thread that is not the main thread gets its kernel thread id.
    EXPECT_EQ(first, static_cast<uint32_t>(gettid()));
  }).join();
  // A forked child's thread is another thread than the one that forked,
  // though it asked before the fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The forked child has one thread, so its id must equal the child's pid and differ from the
  // parent's main id. The answer returns through the exit status, and _exit leaves the child
  // without running the parent's test teardown.
  if (child == 0) _exit(GetThreadIdValue() == static_cast<uint32_t>(getpid()) && GetThreadIdValue() != main_id ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked child took its parent's thread id";

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  int major = 0, minor = 0;
  // Reads the major and minor numbers from the kernel release string.
  ASSERT_EQ(std::sscanf(names.release, "%d.%d", &major, &minor), 2);
  std::string minor_digits = std::to_string(minor);
  // For example, release 5.4 gives 50000 + 4000 = 54000, and 5.15 gives 50000 + 1500 = 51500.
  int64_t expected = major * int64_t{10000} +
                     std::stoll((minor_digits + "0000").substr(0, 4));  // ".18" is 1800 ten-thousandths
  EXPECT_EQ(GetOSVersionNumber(), expected) << names.release;
  EXPECT_EQ(GetOSPlatformId(), 2u);
  EXPECT_FALSE(IsWindows95());
}

TEST(OsServicesSystem, TicksAndTime) {
  // 0xFFFFFFFF - 295 lies 296 ticks before the wrap, so with unsigned wraparound the difference is
  // 296 + 200 = 496.
  EXPECT_EQ(TicksElapsed(0xFFFFFFFFu - 295, 200), 496u) << "296 ticks before the wrap to 200 after";
  EXPECT_EQ(TicksElapsed(1000, 1500), 500u);
  EXPECT_EQ(TicksElapsed(7, 7), 0u);
  uint32_t start = GetTicks();
  // Two reads taken back to back must differ by less than a minute; a second read behind the first
  // would wrap to a huge value.
  EXPECT_LT(TicksElapsed(start, GetTicks()), 60000u) << "ticks move forward";
  // Milliseconds, to within the system's timer tick.
  start = GetTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint32_t slept = TicksElapsed(start, GetTicks());
  // The lower bound of 45 sits below the 60 ms sleep to allow for timer granularity.
  EXPECT_GE(slept, 45u);
  EXPECT_LT(slept, 10000u);

  double now = NowUTC();
  // 25569 is the number of days from 1899-12-30 to the Unix epoch; the seconds since then are
  // added as a fraction of a day, with two minutes of leeway.
  double expected = 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(now, expected, 120.0 / 86400.0) << "days since 1899-12-30, UTC";
}

TEST(OsServicesSystem, GUIDTextsAreVersion4AndDistinct) {
  // Uppercase hex in braces, with version nibble 4 and a variant nibble from 8 to B.
  const std::regex shape("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string guid = NewGUIDText();
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_TRUE(std::regex_match(guid, shape)) << guid;
    seen.insert(guid);
  }
  // All 200 texts must be distinct.
  EXPECT_EQ(seen.size(), 200u);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST(OsServicesMemory, ResizeBufferGrowsZeroFilledAndShrinksOnlyWhenAllowed) {
  uint8_t* buffer = nullptr;
  int64_t allocated = 0;
  // Growing from null allocates exactly the size asked for, filled with zeros.
  ASSERT_TRUE(ResizeBuffer(10, buffer, allocated, false));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(allocated, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], 0) << i;
  for (int i = 0; i < 10; ++i) buffer[i] = static_cast<uint8_t>(i + 1);

  // Growing keeps the old bytes and zero-fills the new tail.
  ASSERT_TRUE(ResizeBuffer(4000, buffer, allocated, false));
  EXPECT_EQ(allocated, 4000);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], i + 1) << i;
  for (int i = 10; i < 4000; ++i) ASSERT_EQ(buffer[i], 0) << "the new tail is zero-filled at " << i;

  // Keeps the block's address so the next checks can show the block is not moved.
  uint8_t* block = buffer;
  ASSERT_TRUE(ResizeBuffer(5, buffer, allocated, false));
  EXPECT_EQ(buffer, block) << "without may_shrink the block stays";
  EXPECT_EQ(allocated, 4000);
  // Asking for the size already allocated leaves the block where it is.
  ASSERT_TRUE(ResizeBuffer(4000, buffer, allocated, false));
  EXPECT_EQ(buffer, block) << "the same size again changes nothing";

  // With may_shrink the allocation drops to 5 and keeps the first five bytes.
  ASSERT_TRUE(ResizeBuffer(5, buffer, allocated, true));
  EXPECT_EQ(allocated, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buffer[i], i + 1) << i;
  ASSERT_TRUE(ResizeBuffer(8, buffer, allocated, true));
  for (int i = 5; i < 8; ++i) EXPECT_EQ(buffer[i], 0) << "regrown bytes are zero again at " << i;

  // A size of zero or below frees the buffer, sets it to null and sets the count to 0.
  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    ASSERT_TRUE(ResizeBuffer(size, buffer, allocated, false));
    EXPECT_EQ(buffer, nullptr) << size;
    EXPECT_EQ(allocated, 0) << size;
  }
}

TEST(OsServicesMemory, RoundUpToMultiple) {
  struct TRoundCase {
    int64_t n, unit, expected;
  };
  // Rounding is toward positive infinity: -1000 to units of 256 gives -768 (-3 × 256), because
  // -1024 lies below. 65529 to 65528 gives 2 × 65528 = 131056. A unit of zero or below returns n
  // unchanged.
  const TRoundCase cases[] = {
      {1000, 256, 1024}, {1024, 256, 1024}, {1025, 256, 1280}, {0, 256, 0},  {1, 1, 1},
      {65529, 65528, 131056}, {-1000, 256, -768}, {7, 0, 7},     {7, -4, 7},
  };
  for (const TRoundCase& c : cases)
    EXPECT_EQ(RoundUpToMultiple(c.n, c.unit), c.expected) << c.n << " to " << c.unit;
}

}  // namespace
}  // namespace vorlek
