// Share modes and byte-range locks between processes. Each test forks a child
// that works through the same operating-system layer and reports what it saw
// back through a pipe; the child never touches the test framework.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "engine/lib/engine_error.h"
#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

class TTempFolder {
 public:
  TTempFolder() {
    std::string base = testing::TempDir();
    if (base.empty() || base.back() != '/') base.push_back('/');
    std::string pattern = base + "vorlek_locks_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed under " << base;
    path_ = pattern + "/";
  }
  ~TTempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& entry) const { return path_ + entry; }

 private:
  std::string path_;
};

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A forked child running body. The child writes one line per failed check to
// the report pipe; an empty report and exit status 0 mean every check held.
// Two more pipes let parent and child take turns: the child calls
// SignalParent() and WaitForParent(), the parent WaitForChild() and Go().
class TChildProcess {
 public:
  explicit TChildProcess(const std::function<void(TChildProcess&)>& body) {
    if (pipe(report_) != 0 || pipe(to_parent_) != 0 || pipe(to_child_) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    if (pid_ == 0) {
      close(report_[0]);
      close(to_parent_[0]);
      close(to_child_[1]);
      try {
        body(*this);
      } catch (...) {
        failures_ += "the child raised an exception\n";
      }
      WriteAll(report_[1], failures_);
      _exit(0);  // no exit handlers, no flush of the parent's buffered output
    }
    close(report_[1]);
    close(to_parent_[1]);
    close(to_child_[0]);
  }

  ~TChildProcess() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Child side.
  void Check(bool condition, const std::string& what) {
    if (!condition) failures_ += what + " (last OS error " + std::to_string(GetLastOSError()) + ")\n";
  }
  void SignalParent() { WriteAll(to_parent_[1], "s"); }
  bool WaitForParent() { return ReadByte(to_child_[0]); }

  // Parent side. False when the child ended instead of signalling.
  bool WaitForChild() { return ReadByte(to_parent_[0]); }
  void Go() { WriteAll(to_child_[1], "g"); }
  // Waits for the child to end; the failures it reported, "" when none.
  std::string Finish() {
    if (pid_ <= 0) return "no child";
    close(to_child_[1]);
    std::string report;
    char chunk[512];
    ssize_t got;
    while ((got = read(report_[0], chunk, sizeof(chunk))) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      report.append(chunk, static_cast<size_t>(got));
    }
    close(report_[0]);
    close(to_parent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    finished_ = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "the child ended abnormally\n";
    return report;
  }

 private:
  static void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      done += static_cast<size_t>(put);
    }
  }
  static bool ReadByte(int fd) {
    char byte;
    ssize_t got;
    do {
      got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1;
  }

  pid_t pid_ = -1;
  bool finished_ = false;
  int report_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
  std::string failures_;
};

std::string RunInChild(const std::function<void(TChildProcess&)>& body) {
  TChildProcess child(body);
  return child.Finish();
}

constexpr int64_t kTopAreaStart = INT64_MAX - 65535;  // the 63-bit lock regions
constexpr int64_t kTopAreaLength = 65535;

TEST(OsServicesProcessLocks, RangeStaysHeldAgainstOtherProcessesUntilItsHandleCloses) {
  TTempFolder folder;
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
      SetLastOSError(0);
      bool granted = LockFileRegion(file, 100, 10);
      child.Check(granted != expect_held, expect_held ? "locked a held range" : "refused a free range");
      if (expect_held) {
        child.Check(GetLastOSError() == kOSErrorLockViolation, "refusal leaves lock violation");
        child.Check(!LockFileRegion(file, 109, 1), "locked the last held byte");
        child.Check(!LockFileRegion(file, 90, 11), "locked across the first held byte");
        child.Check(!LockFileRegion(file, kTopAreaStart + 65534, 1), "locked a held top byte");
        child.Check(LockFileRegion(file, 90, 10), "refused the bytes before");
        child.Check(LockFileRegion(file, 110, 5), "refused the bytes after");
        SetLastOSError(0);
        child.Check(!UnlockFileRegion(file, 100, 10), "unlocked another process's range");
        child.Check(GetLastOSError() == kOSErrorNotLocked, "unlock refusal leaves not locked");
      } else {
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
  int plain = open(name.c_str(), O_RDWR);
  ASSERT_GE(plain, 0);
  close(plain);
  EXPECT_EQ(other_process_view(true), "") << "closing an unrelated descriptor must not release the lock";
  EXPECT_FALSE(LockFileRegion(holder, 100, 10)) << "the holder's own handle is refused the range too";

  EXPECT_TRUE(CloseFileHandle(holder));
  EXPECT_EQ(other_process_view(false), "") << "closing the holder releases its ranges";
}

TEST(OsServicesProcessLocks, RangesOfAnotherProcessAreRefusedUntilItEnds) {
  TTempFolder folder;
  const std::string name = folder / "table.dat";
  WriteWholeFile(name, "rows");
  TChildProcess child([&](TChildProcess& self) {
    TFileHandle file = OpenFileHandle(name, false, false, false, false);
    self.Check(LockFileRegion(file, 500, 1), "lock of byte 500");
    self.Check(LockFileRegion(file, kTopAreaStart, kTopAreaLength), "lock of the top area");
    self.SignalParent();
    self.WaitForParent();
    // Ends holding both: the system drops them with the process.
  });
  ASSERT_TRUE(child.WaitForChild()) << child.Finish();
  TFileHandle file = OpenFileHandle(name, false, false, false, false);
  ASSERT_NE(file, kInvalidFileHandle);
  SetLastOSError(0);
  EXPECT_FALSE(LockFileRegion(file, 500, 1));
  EXPECT_EQ(GetLastOSError(), kOSErrorLockViolation);
  EXPECT_FALSE(LockFileRegion(file, kTopAreaStart + 100, 1));
  EXPECT_TRUE(LockFileRegion(file, 501, 1));
  child.Go();
  EXPECT_EQ(child.Finish(), "");
  EXPECT_TRUE(LockFileRegion(file, 500, 1));
  EXPECT_TRUE(LockFileRegion(file, kTopAreaStart, kTopAreaLength));
  CloseFileHandle(file);
}

TEST(OsServicesProcessShare, ExclusiveOpenRefusesEverythingElseToAnotherProcess) {
  TTempFolder folder;
  const std::string name = folder / "table.dat";
  const std::string new_name = folder / "renamed.dat";
  WriteWholeFile(name, "precious rows");
  TFileHandle exclusive = OpenFileHandle(name, false, true, false, false);
  ASSERT_NE(exclusive, kInvalidFileHandle);

  std::string report = RunInChild([&](TChildProcess& child) {
    auto refused_as_in_use = [&](bool refused, const std::string& what) {
      child.Check(refused, what + " was not refused");
      child.Check(GetLastOSError() == kOSErrorSharingViolation, what + ": last error is not 32");
      child.Check(OSErrorToEngineError() == VORLEK_OSEACCES, what + ": engine error is not 11013");
      SetLastOSError(0);
    };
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
  EXPECT_EQ(ReadWholeFile(name), "precious rows");
  EXPECT_FALSE(fs::exists(new_name));

  EXPECT_TRUE(CloseFileHandle(exclusive));
  report = RunInChild([&](TChildProcess& child) {
    TFileHandle file = OpenFileHandle(name, false, true, false, false);
    child.Check(file != kInvalidFileHandle, "exclusive open after the holder closed");
    CloseFileHandle(file);
  });
  EXPECT_EQ(report, "");
}

TEST(OsServicesProcessShare, SharedOpenAdmitsOnlySharedOpensOfAnotherProcess) {
  TTempFolder folder;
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
  EXPECT_EQ(ReadWholeFile(name), "precious rows") << "a refused create must not truncate";
  EXPECT_FALSE(fs::exists(new_name));

  EXPECT_TRUE(CloseFileHandle(shared));
  report = RunInChild([&](TChildProcess& child) {
    child.Check(RenameFileByName(name, new_name), "rename after the holder closed");
    child.Check(DeleteFileByName(new_name), "delete after the holder closed");
  });
  EXPECT_EQ(report, "");
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(new_name));
}

}  // namespace
}  // namespace vorlek
