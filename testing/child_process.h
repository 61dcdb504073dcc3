#pragma once
// A forked child process for tests that need a second process: what it saw
// comes back through a pipe, and the child never touches the test framework
// (a forked copy of it would report into the parent's results).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "engine/lib/last_error.h"

namespace vorlek::testing {

// Writes all of text to the descriptor, over short writes and interrupts;
// gives up when the other end is gone.
inline void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<size_t>(put);
  }
}

// Everything the descriptor delivers until its writers are gone.
inline std::string ReadAll(int fd) {
  std::string text;
  char chunk[512];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<size_t>(got));
  }
}

// Reads one byte: true when one came, false when the writers are gone.
inline bool ReadByte(int fd) {
  char byte;
  for (;;) {
    ssize_t got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

// A forked process serving a test's commands: main runs in the child with
// the descriptor it reads commands from and the one it answers on, and what
// it returns is the child's exit status. Fork it while this process holds no
// engine file open: a forked child shares the parent's open file
// descriptions, and with them their locks. The end closes both pipes, which
// ends the child's loop, and expects the child to exit with status 0.
class TCommandPeer {
 public:
  using TMain = std::function<int(int commands, int results)>;

  explicit TCommandPeer(const TMain& main) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      _exit(main(to_child[0], from_child[1]));
    }
    close(to_child[0]);
    close(from_child[1]);
    commands_ = to_child[1];
    results_ = from_child[0];
  }

  ~TCommandPeer() {
    close(commands_);
    close(results_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer process status " << status;
  }

  TCommandPeer(const TCommandPeer&) = delete;
  TCommandPeer& operator=(const TCommandPeer&) = delete;

  int Commands() const { return commands_; }
  int Results() const { return results_; }

 private:
  pid_t pid_ = 0;
  int commands_ = -1;
  int results_ = -1;
};

struct TChildOptions {
  // Every failed Check also names the thread's last OS error (in Win32
  // numbering), for tests of the operating-system layer.
  bool report_last_os_error = false;
};

// A forked child running body. The child writes its output (one line per
// failed check, or whatever the test has it Say) to the report pipe; empty
// output and a normal end mean every check held. Parent and child take turns
// through two more pipes: the child calls SignalParent() and WaitForParent(),
// the parent WaitForChild() and Go().
class TChildProcess {
 public:
  using TBody = std::function<void(TChildProcess&)>;

  explicit TChildProcess(const TBody& body, TChildOptions options = {}) : options_(options) {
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
      } catch (const std::exception& error) {
        output_ += std::string("the child raised: ") + error.what() + "\n";
      } catch (...) {
        output_ += "the child raised an exception\n";
      }
      WriteAll(report_[1], output_);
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

  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Child side.
  void Check(bool condition, const std::string& what) {
    if (condition) return;
    output_ += what;
    if (options_.report_last_os_error) output_ += " (last OS error " + std::to_string(GetLastOSError()) + ")";
    output_ += "\n";
  }
  void Say(const std::string& text) { output_ += text; }
  void SignalParent() { WriteAll(to_parent_[1], "s"); }
  bool WaitForParent() { return ReadByte(to_child_[0]); }

  // Parent side. False when the child ended instead of signalling.
  bool WaitForChild() { return ReadByte(to_parent_[0]); }
  void Go() { WriteAll(to_child_[1], "g"); }
  // Waits for the child to end and returns its output, with a line more when
  // it did not end normally; "no child" when none could be started.
  std::string Finish() {
    if (pid_ <= 0) return "no child";
    close(to_child_[1]);
    std::string output = ReadAll(report_[0]);
    close(report_[0]);
    close(to_parent_[0]);
    int status = 0;
    waitpid(pid_, &status, 0);
    finished_ = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "the child ended abnormally\n";
    return output;
  }

 private:
  TChildOptions options_;
  int report_[2] = {-1, -1};
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool finished_ = false;
  std::string output_;
};

// Runs body in a child and returns its output once it ended.
inline std::string RunInChild(const TChildProcess::TBody& body, TChildOptions options = {}) {
  TChildProcess child(body, options);
  return child.Finish();
}

}  // namespace vorlek::testing
