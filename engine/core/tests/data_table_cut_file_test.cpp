// A table's data file cut short by another program while a user has the
// table open: every read of a record the file no longer holds whole raises
// 9217, on any thread and whatever signals it blocks, and the engine neither
// takes over a signal nor runs the application's own signal handlers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/tests/data_table_test_support.h"
#include "testing/child_process.h"

namespace vorlek::table_test {
namespace {

using testing::RunInChild;
using testing::TChildProcess;

constexpr uint32_t kRecords = 3000;
constexpr int64_t kPage = 4096;

// Where the file is cut and the records whose reads come after it.
struct TCutPlan {
  std::string data_file;
  int64_t cut = 0;
  uint32_t torn = 0;       // the record the cut goes through
  uint32_t same_page = 0;  // a record after it, in the page the cut goes through
  uint32_t later_page = 0;  // a record in a page wholly past the cut
};

// Cuts the file to size through a descriptor of its own, in another process.
void CutInAnotherProcess(const std::string& name, int64_t size) {
  const std::string output = RunInChild([&](TChildProcess& child) {
    const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    child.Check(fd >= 0, "open failed");
    child.Check(ftruncate(fd, size) == 0, "ftruncate failed");
    close(fd);
  });
  ASSERT_EQ(output, "");
}

// The engine error code a read of record n raises; 0 when it reads.
TErrorCode ReadError(TDataTable& table, uint32_t n) {
  return ErrorOf([&] { (void)ReadValue(table, n); });
}

// The SIGBUS disposition as the process has it now.
struct sigaction BusAction() {
  struct sigaction action {};
  sigaction(SIGBUS, nullptr, &action);
  return action;
}

bool SameAction(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_flags == b.sa_flags &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

volatile sig_atomic_t g_application_bus_handler_calls = 0;

// The application's own handler. It ends the process: returning would fault
// again at once, and a test that reaches it has failed already.
void ApplicationBusHandler(int) {
  g_application_bus_handler_calls = g_application_bus_handler_calls + 1;
  _exit(77);
}

class DataTableCutFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateItemsTable(folder_.Path());
    TTableUser writer(folder_.Path(), kTableName);
    writer.table.Open(false, true);
    for (uint32_t n = 1; n <= kRecords; ++n) WriteValue(writer.table, n, static_cast<int32_t>(n));
    TDataFile& file = writer.table.DataFile();
    plan_.data_file = file.FileName;
    // The first record to start at least 100 bytes into a page, well before
    // the file's last page: the cut goes through its second byte.
    const int64_t unit = file.DiskSize();
    uint32_t torn = kRecords / 3;
    while (file.BufferOffset(torn) % kPage < 100 || file.BufferOffset(torn) % kPage > kPage - 4 * unit) ++torn;
    plan_.torn = torn;
    plan_.cut = file.BufferOffset(torn) + 1;
    plan_.same_page = torn + 2;
    plan_.later_page = kRecords;
    ASSERT_EQ(file.BufferOffset(plan_.same_page) / kPage, plan_.cut / kPage);
    ASSERT_GT(file.BufferOffset(plan_.later_page), (plan_.cut / kPage + 1) * kPage);
    writer.table.Close(false, false);
  }

  // The records of the plan whose reads must fail.
  std::vector<uint32_t> RecordsPastTheCut() const { return {plan_.torn, plan_.same_page, plan_.later_page}; }

  TQuickLockFileRetries quick_retries_;
  TTempFolder folder_{"cut_file"};
  TCutPlan plan_;
};

TEST_F(DataTableCutFileTest, ReadsPastTheCutRaiseReadErrorNeverZeros) {
  TTableUser reader(folder_.Path(), kTableName);
  reader.table.Open(false, true);
  // Records on both sides of the cut, read before it: nothing is new to the
  // reader but the cut (reads miss from here on: each record is read once).
  ASSERT_EQ(ReadValue(reader.table, 1), 1);
  ASSERT_EQ(ReadValue(reader.table, kRecords - 1), static_cast<int32_t>(kRecords - 1));
  CutInAnotherProcess(plan_.data_file, plan_.cut);
  EXPECT_EQ(ReadValue(reader.table, plan_.torn - 1), static_cast<int32_t>(plan_.torn - 1));
  for (const uint32_t n : RecordsPastTheCut()) EXPECT_EQ(ReadError(reader.table, n), VORLEK_READERR) << n;
}

TEST_F(DataTableCutFileTest, AThreadWithEverySignalBlockedGetsReadErrorAndTheProcessLives) {
  // Forked before this process opens the table: the child's table is its own.
  TChildProcess child([&](TChildProcess& self) {
    TTableUser reader(folder_.Path(), kTableName);
    reader.table.Open(false, true);
    self.Check(ReadValue(reader.table, 1) == 1, "record 1 before the cut");
    self.Check(ReadValue(reader.table, kRecords - 1) == static_cast<int32_t>(kRecords - 1), "a record before the cut");
    self.SignalParent();
    if (!self.WaitForParent()) return;
    std::vector<TErrorCode> errors;
    std::thread blocked([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (const uint32_t n : RecordsPastTheCut()) errors.push_back(ReadError(reader.table, n));
    });
    blocked.join();
    for (size_t i = 0; i < errors.size(); ++i)
      self.Check(errors[i] == VORLEK_READERR, "record " + std::to_string(RecordsPastTheCut()[i]) + " raised " +
                                                   std::to_string(errors[i]));
  });
  ASSERT_TRUE(child.WaitForChild());
  CutInAnotherProcess(plan_.data_file, plan_.cut);
  child.Go();
  EXPECT_EQ(child.Finish(), "");
}

TEST_F(DataTableCutFileTest, TheApplicationsBusHandlerIsItsOwn) {
  TChildProcess child([&](TChildProcess& self) {
    const struct sigaction before = BusAction();
    {
      TTableUser reader(folder_.Path(), kTableName);
      reader.table.Open(false, true);
      for (uint32_t n = 1; n <= kRecords; ++n)
        if (ReadValue(reader.table, n) != static_cast<int32_t>(n)) self.Check(false, "record " + std::to_string(n));
      reader.table.Close(false, false);
    }
    self.Check(SameAction(BusAction(), before), "the engine changed the SIGBUS handler");

    struct sigaction own {};
    own.sa_handler = ApplicationBusHandler;
    sigemptyset(&own.sa_mask);
    sigaction(SIGBUS, &own, nullptr);
    const struct sigaction installed = BusAction();  // as the system reports it
    TTableUser reader(folder_.Path(), kTableName);
    reader.table.Open(false, true);
    self.Check(ReadValue(reader.table, 1) == 1, "record 1 before the cut");
    self.Check(ReadValue(reader.table, kRecords - 1) == static_cast<int32_t>(kRecords - 1), "a record before the cut");
    self.SignalParent();
    if (!self.WaitForParent()) return;
    for (const uint32_t n : RecordsPastTheCut()) {
      const TErrorCode error = ReadError(reader.table, n);
      self.Check(error == VORLEK_READERR, "record " + std::to_string(n) + " raised " + std::to_string(error));
    }
    self.Check(g_application_bus_handler_calls == 0, "the application's handler ran");
    self.Check(SameAction(BusAction(), installed), "the engine replaced the application's SIGBUS handler");
  });
  ASSERT_TRUE(child.WaitForChild());
  CutInAnotherProcess(plan_.data_file, plan_.cut);
  child.Go();
  EXPECT_EQ(child.Finish(), "");
}

}  // namespace
}  // namespace vorlek::table_test
