// The reader program as a process: started as root it turns the web view's
// sandbox off and runs (the web engine refuses its sandbox as root), and
// SIGTERM, SIGHUP and SIGINT end it the way closing its window does: exit
// code 0 and its private page folder removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/reader/web_sandbox.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartWait = 90s;
constexpr auto kEndWait = 60s;

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<pid_t> ParentOf(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // pid (command) state ppid ...: the command may hold blanks and parentheses.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(end + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// Whether a child of the process has a child of its own: the web engine's
// helper (started by the reader) has forked a renderer for a page.
bool HasGrandchild(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> processes;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const std::optional<pid_t> parent = ParentOf(pid)) processes.emplace_back(pid, *parent);
  }
  std::set<pid_t> children;
  for (const auto& [pid, parent] : processes)
    if (parent == root) children.insert(pid);
  for (const auto& [pid, parent] : processes)
    if (children.count(parent) != 0) return true;
  return false;
}

// The private page folders ("vorlek-reader-*") in a temporary directory.
std::vector<fs::path> PageFolders(const fs::path& temp) {
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(temp))
    if (entry.path().filename().string().starts_with("vorlek-reader-")) folders.push_back(entry.path());
  return folders;
}

// One run of the reader program on the sample book, in the offscreen
// platform, with its own temporary directory.
class TReaderRun {
 public:
  explicit TReaderRun(const fs::path& temp) : temp_(temp) {
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("TMPDIR", temp.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // What the program does about its sandbox is the subject here.
    unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    if (!freopen((temp / "stdout.txt").c_str(), "w", stdout) || !freopen((temp / "stderr.txt").c_str(), "w", stderr))
      _exit(126);
    execl(VORLEK_READER_PROGRAM, VORLEK_READER_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  ~TReaderRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  TReaderRun(const TReaderRun&) = delete;
  TReaderRun& operator=(const TReaderRun&) = delete;

  // Up: the page folder holds the main page and the web engine runs a
  // renderer for it, so the web view has started. False when the process
  // ended first or the wait ran out.
  bool WaitUntilUp() {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return false;
      const std::vector<fs::path> folders = PageFolders(temp_);
      if (folders.size() == 1 && fs::exists(folders[0] / "temp.html") && HasGrandchild(pid_)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The wait status after the signal; nullopt when the process did not end.
  std::optional<int> EndWith(int signal_number) {
    kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return status_;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string ErrorText() const { return ReadWhole(temp_ / "stderr.txt"); }

 private:
  bool Ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
  }

  fs::path temp_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

TEST(ReaderProcess, EachQuitSignalEndsTheReaderAsClosingItsWindowDoes) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    testing::TTempFolder temp("reader_process");
    TReaderRun run(temp.Directory());
    ASSERT_TRUE(run.WaitUntilUp()) << run.ErrorText();
    const std::optional<int> status = run.EndWith(signal_number);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Describe(*status) << "\n" << run.ErrorText();
    EXPECT_TRUE(PageFolders(temp.Directory()).empty()) << "the page folder is left behind";
  }
}

TEST(ReaderProcess, StartedAsRootTheReaderTurnsTheWebSandboxOffAndRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TTempFolder temp("reader_process");
  TReaderRun run(temp.Directory());
  ASSERT_TRUE(run.WaitUntilUp()) << run.ErrorText();
  EXPECT_NE(run.ErrorText().find("the web view's sandbox is turned off"), std::string::npos) << run.ErrorText();
  const std::optional<int> status = run.EndWith(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Describe(*status);
}

// What PrepareWebSandbox decides for each user and setting. Each case runs
// in a child process, since the user cannot be changed back.
TEST(ReaderProcess, TheSandboxIsTurnedOffOnlyForRootAndOnlyWhenTheCallerSaidNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the cases of both users";
  struct TCase {
    const char* what;
    bool as_root;
    const char* setting;  // nullptr: unset
    bool turned_off;
    const char* after;    // nullptr: unset
  };
  const TCase cases[] = {
      {"root, unset", true, nullptr, true, "1"},
      {"root, empty", true, "", true, "1"},
      {"root, the caller's setting", true, "0", false, "0"},
      {"another user, unset", false, nullptr, false, nullptr},
      {"another user, the caller's setting", false, "1", false, "1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!c.as_root && setuid(65534) != 0) _exit(10);
      if (c.setting == nullptr) {
        unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
      } else {
        setenv("QTWEBENGINE_DISABLE_SANDBOX", c.setting, 1);
      }
      if (!freopen("/dev/null", "w", stderr)) _exit(11);
      const bool turned_off = PrepareWebSandbox();
      const char* after = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
      const bool same_after = (after == nullptr) == (c.after == nullptr) && (after == nullptr || std::string(after) == c.after);
      _exit(turned_off != c.turned_off ? 1 : !same_after ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong answer, 2: wrong setting after, 10: no user change";
  }
}

}  // namespace
}  // namespace vorlek
