// An open or a create takes the share lock of its file only after the
// file is open. Another opener may come in between: a remover of dead
// rewrite claims, say, that finds a new claim still empty and removes it,
// or the owner of a claim that removes it completed while the remover is
// opening it. The handle must not then hold a file no name leads to: what
// it wrote would be lost, what it read is gone, and the name is free for the
// next one to take.
//
// The moment in between is made certain here: this program's flock passes
// every call on to the system, but lets an armed interference act right
// before the first lock of its file (and after that lock is refused). The
// other opener is a descriptor of this process: share locks belong to open
// files, not to processes, so to the handle it is another process all the
// same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;
using testing::WriteWholeFile;

int SystemFlock(int fd, int operation) { return static_cast<int>(syscall(SYS_flock, fd, operation)); }

// What the other opener does to the file of the next create.
enum class TOtherOpener {
  // Opens it and removes it (as a remover of an empty dead claim does),
  // both before the create's lock.
  RemovesItBeforeTheLock,
  // Holds it exclusively when the create locks, then lets it go and
  // removes it.
  HoldsItAtTheLockThenRemovesIt,
  // Puts a file of its own under the name before the create's lock.
  ReplacesItBeforeTheLock,
};

class TInterference {
 public:
  TInterference(std::string path, TOtherOpener opener) : path_(std::move(path)), opener_(opener) {}
  ~TInterference() {
    if (other_fd_ >= 0) close(other_fd_);
  }
  TInterference(const TInterference&) = delete;
  TInterference& operator=(const TInterference&) = delete;

  // The descriptor is one of the file the interference waits for.
  bool Targets(int fd) const {
    struct stat by_name {};
    struct stat by_fd {};
    return stat(path_.c_str(), &by_name) == 0 && fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
  }
  void BeforeLock() {
    switch (opener_) {
      case TOtherOpener::RemovesItBeforeTheLock:
        acted_ = DeleteFileByName(path_);
        break;
      case TOtherOpener::HoldsItAtTheLockThenRemovesIt:
        other_fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        acted_ = other_fd_ >= 0 && SystemFlock(other_fd_, LOCK_EX | LOCK_NB) == 0;
        break;
      case TOtherOpener::ReplacesItBeforeTheLock: {
        const std::string own = path_ + ".other";
        WriteWholeFile(own, "another's");
        acted_ = rename(own.c_str(), path_.c_str()) == 0;
        break;
      }
    }
  }
  void AfterRefusal() {
    if (other_fd_ < 0) return;
    close(other_fd_);
    other_fd_ = -1;
    refused_ = true;
    acted_ = acted_ && DeleteFileByName(path_);
  }
  bool Acted() const {
    return acted_ && (opener_ != TOtherOpener::HoldsItAtTheLockThenRemovesIt || refused_);
  }

 private:
  std::string path_;
  TOtherOpener opener_;
  int other_fd_ = -1;
  bool acted_ = false;
  bool refused_ = false;
};

// The interference that waits for the next lock of its file; set and used
// by the test's thread alone.
TInterference* armed_interference = nullptr;

// Arms an interference for the life of the object.
class TArmed {
 public:
  explicit TArmed(TInterference& interference) { armed_interference = &interference; }
  ~TArmed() { armed_interference = nullptr; }
  TArmed(const TArmed&) = delete;
  TArmed& operator=(const TArmed&) = delete;
};

}  // namespace
}  // namespace vorlek

// The system's flock for this program, the armed interference aside.
extern "C" int flock(int fd, int operation) noexcept {
  vorlek::TInterference* interference = vorlek::armed_interference;
  if (interference == nullptr || (operation & LOCK_UN) != 0 || !interference->Targets(fd))
    return vorlek::SystemFlock(fd, operation);
  vorlek::armed_interference = nullptr;  // one act; the other opener's own locks pass
  interference->BeforeLock();
  const int result = vorlek::SystemFlock(fd, operation);
  if (result != 0) interference->AfterRefusal();
  return result;
}

namespace vorlek {
namespace {

TEST(OsServicesOpenRace, TheCreatedHandleHoldsTheFileOfTheNameWhateverAnotherOpenerDidBeforeItsLock) {
  struct TCase {
    const char* name;
    TOtherOpener opener;
    bool file_there_before;
  };
  const TCase cases[] = {
      {"new file removed before the lock", TOtherOpener::RemovesItBeforeTheLock, false},
      {"new file held at the lock, then removed", TOtherOpener::HoldsItAtTheLockThenRemovesIt, false},
      {"new file replaced before the lock", TOtherOpener::ReplacesItBeforeTheLock, false},
      {"existing file removed before the lock", TOtherOpener::RemovesItBeforeTheLock, true},
      {"existing file replaced before the lock", TOtherOpener::ReplacesItBeforeTheLock, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder folder("create_race");
    const std::string name = folder / "t.rpw";
    if (c.file_there_before) WriteWholeFile(name, "left behind");
    TInterference interference(name, c.opener);
    TFileHandle created = kInvalidFileHandle;
    {
      TArmed armed(interference);
      created = CreateFileHandle(name, false, false);
    }
    EXPECT_TRUE(interference.Acted());
    ASSERT_NE(created, kInvalidFileHandle) << "last error " << GetLastOSError();
    // What the handle writes is the file of the name, which nobody else may
    // open while the handle holds it.
    constexpr std::string_view kClaim = "claimed";
    EXPECT_EQ(WriteFileBytes(created, kClaim.data(), static_cast<int64_t>(kClaim.size())),
              static_cast<int64_t>(kClaim.size()));
    EXPECT_EQ(ReadWholeFile(name), kClaim);
    SetLastOSError(0);
    EXPECT_EQ(OpenFileHandle(name, false, true, false, false), kInvalidFileHandle);
    EXPECT_EQ(GetLastOSError(), kOSErrorSharingViolation);
    EXPECT_FALSE(DeleteFileByName(name));
    EXPECT_TRUE(CloseFileHandle(created));
    EXPECT_EQ(ReadWholeFile(name), kClaim);
  }
}

TEST(OsServicesOpenRace, AnOpenHoldsTheFileOfTheNameOrNoneWhateverAnotherOpenerDidBeforeItsLock) {
  struct TCase {
    const char* name;
    TOtherOpener opener;
    bool exclusive;
  };
  const TCase cases[] = {
      {"removed before an exclusive open's lock", TOtherOpener::RemovesItBeforeTheLock, true},
      {"removed before a shared open's lock", TOtherOpener::RemovesItBeforeTheLock, false},
      {"replaced before an exclusive open's lock", TOtherOpener::ReplacesItBeforeTheLock, true},
      {"replaced before a shared open's lock", TOtherOpener::ReplacesItBeforeTheLock, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder folder("open_race");
    const std::string name = folder / "t.rpw";
    WriteWholeFile(name, "the claim");
    TInterference interference(name, c.opener);
    TFileHandle opened = kInvalidFileHandle;
    SetLastOSError(0);
    {
      TArmed armed(interference);
      opened = OpenFileHandle(name, false, c.exclusive, false, false);
    }
    EXPECT_TRUE(interference.Acted());
    if (c.opener == TOtherOpener::RemovesItBeforeTheLock) {
      // As an open a moment later would find it.
      EXPECT_EQ(opened, kInvalidFileHandle);
      EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
      if (opened != kInvalidFileHandle) CloseFileHandle(opened);
      continue;
    }
    ASSERT_NE(opened, kInvalidFileHandle) << "last error " << GetLastOSError();
    std::string read(32, '\0');
    const int64_t got = ReadFileBytes(opened, read.data(), static_cast<int64_t>(read.size()));
    read.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(read, "another's");
    EXPECT_FALSE(DeleteFileByName(name));
    EXPECT_TRUE(CloseFileHandle(opened));
  }
}

}  // namespace
}  // namespace vorlek
