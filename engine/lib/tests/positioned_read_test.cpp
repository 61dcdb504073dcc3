// Positioned reads, one at a time or in batches, return what a system read
// returns, whoever changed the file and however it changed: never bytes the
// file does not hold, never a fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/lib/os_services.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::TTempFolder;

class PositionedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = folder_ / "read.dat";
    const TFileHandle creator = CreateFileHandle(name_, false, false);
    ASSERT_NE(creator, kInvalidFileHandle);
    ASSERT_EQ(WriteAt(creator, 0, Pattern(0, 10000)), 10000);
    ASSERT_TRUE(CloseFileHandle(creator));
    writer_ = OpenFileHandle(name_, false, false, false, false);
    ASSERT_NE(writer_, kInvalidFileHandle);
    reader_ = OpenFileHandle(name_, false, false, false, false);
    ASSERT_NE(reader_, kInvalidFileHandle);
  }
  void TearDown() override {
    CloseFileHandle(reader_);
    CloseFileHandle(writer_);
  }

  static std::vector<uint8_t> Pattern(int64_t offset, size_t count, uint8_t salt = 0) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((offset + static_cast<int64_t>(i)) * 7 + salt);
    return bytes;
  }
  static int64_t WriteAt(TFileHandle handle, int64_t offset, const std::vector<uint8_t>& bytes) {
    return WriteFileBytesAt(handle, offset, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  // The bytes a read of count at offset returns, cut to what it moved.
  std::vector<uint8_t> ReadAt(int64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count, 0xEE);
    const int64_t moved = ReadFileBytesAt(reader_, offset, bytes.data(), static_cast<int64_t>(count));
    EXPECT_GE(moved, 0);
    bytes.resize(static_cast<size_t>(std::max<int64_t>(moved, 0)));
    return bytes;
  }

  TTempFolder folder_{"positioned_read"};
  std::string name_;
  TFileHandle writer_ = kInvalidFileHandle;
  TFileHandle reader_ = kInvalidFileHandle;
};

TEST_F(PositionedReadTest, ReadsSeeEveryWriteAndStopAtTheEnd) {
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88));
  // Changed and grown through another descriptor after the first read.
  ASSERT_EQ(WriteAt(writer_, 100, Pattern(100, 88, 1)), 88);
  ASSERT_EQ(WriteAt(writer_, 10000, Pattern(10000, 5000)), 5000);
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88, 1));
  EXPECT_EQ(ReadAt(9990, 20), Pattern(9990, 20));
  // Reads over the end move what there is, at the end nothing.
  EXPECT_EQ(ReadAt(14990, 100), Pattern(14990, 10));
  EXPECT_TRUE(ReadAt(15000, 10).empty());
  EXPECT_TRUE(ReadAt(int64_t{1} << 40, 10).empty());
  // Far beyond the first read (a sparse file).
  const int64_t far = int64_t{200} << 20;
  ASSERT_EQ(WriteAt(writer_, far, Pattern(far, 512)), 512);
  EXPECT_EQ(ReadAt(far, 512), Pattern(far, 512));
  std::vector<uint8_t> hole_then_data(4, 0);
  for (uint8_t byte : Pattern(far, 4)) hole_then_data.push_back(byte);
  EXPECT_EQ(ReadAt(far - 4, 8), hole_then_data);
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88, 1));
}

TEST_F(PositionedReadTest, FileCutShortUnderTheReaderGivesAShortReadNotAFault) {
  // Grown past a page so the cut drops whole pages.
  ASSERT_EQ(WriteAt(writer_, 10000, Pattern(10000, 90000)), 90000);
  ASSERT_EQ(ReadAt(95000, 100), Pattern(95000, 100));
  // Cut behind the engine's back: the reader still takes the file for 100 000 bytes.
  ASSERT_EQ(truncate(name_.c_str(), 4096), 0);
  EXPECT_TRUE(ReadAt(95000, 100).empty());
  EXPECT_EQ(ReadAt(4000, 200), Pattern(4000, 96));
  // Cut through the engine: reads stop at the new end at once.
  ASSERT_EQ(WriteAt(writer_, 4096, Pattern(4096, 30000)), 30000);
  ASSERT_EQ(ReadAt(30000, 50), Pattern(30000, 50));
  ASSERT_EQ(SeekFile(reader_, 20000, kSeekFromBeginning), 20000);
  ASSERT_TRUE(TruncateFile(reader_));
  EXPECT_EQ(ReadAt(19990, 50), Pattern(19990, 10));
}

// Cuts the file to size through a descriptor of its own, as another program
// would: the handles under test are not told.
void CutBehindTheHandles(const std::string& name, int64_t size) {
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST_F(PositionedReadTest, FileCutMidPageReadsShortNeverZeros) {
  // The bytes after a cut inside a page were never anywhere to read: a read
  // moves what lies before the cut, and a read past it nothing.
  struct TCase {
    int64_t cut;
    int64_t offset;
    size_t count;
    size_t expected;
  };
  const TCase cases[] = {
      {5000, 4990, 100, 10}, {5000, 5000, 100, 0}, {5000, 6000, 100, 0}, {8191, 8100, 200, 91},
      {4097, 4000, 200, 97}, {4097, 9000, 100, 0}, {1, 0, 100, 1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.cut);
    ASSERT_EQ(WriteAt(writer_, 0, Pattern(0, 10000)), 10000);
    // Read before the cut, so that nothing about the file is new to the handle.
    ASSERT_EQ(ReadAt(0, 10000), Pattern(0, 10000));
    CutBehindTheHandles(name_, test.cut);
    EXPECT_EQ(ReadAt(test.offset, test.count), Pattern(test.offset, test.expected)) << test.offset;
  }
}

TEST_F(PositionedReadTest, ABatchReadsEachRangeAsOneReadWould) {
  ASSERT_EQ(WriteAt(writer_, 0, Pattern(0, 10000)), 10000);
  const int64_t far = int64_t{3} << 20;  // a hole between the end and far
  ASSERT_EQ(WriteAt(writer_, far, Pattern(far, 100)), 100);
  struct TRange {
    int64_t offset;
    size_t count;
  };
  const TRange ranges[] = {{0, 16},   {9990, 10}, {9995, 40},   {far + 90, 40},
                           {far - 8, 16}, {far + 100, 4}, {int64_t{1} << 40, 8}, {4096, 8192}};
  const size_t count = std::size(ranges);
  for (const int64_t cut : {far + 100, int64_t{5000}}) {
    SCOPED_TRACE(cut);
    if (cut == 5000) CutBehindTheHandles(name_, cut);
    std::vector<std::vector<uint8_t>> expected;
    for (const TRange& range : ranges) expected.push_back(ReadAt(range.offset, range.count));
    std::vector<std::vector<uint8_t>> targets;
    std::vector<TFileRead> reads;
    for (const TRange& range : ranges) targets.emplace_back(range.count, 0xEE);
    for (size_t i = 0; i < count; ++i)
      reads.push_back({ranges[i].offset, targets[i].data(), static_cast<int64_t>(ranges[i].count), -2});
    ASSERT_TRUE(ReadFileBytesAtEach(reader_, reads.data(), reads.size()));
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(ranges[i].offset);
      ASSERT_EQ(reads[i].moved, static_cast<int64_t>(expected[i].size()));
      targets[i].resize(expected[i].size());
      EXPECT_EQ(targets[i], expected[i]);
    }
  }
  // A read that cannot run fails alone; the others still read.
  std::vector<uint8_t> first(8, 0);
  std::vector<uint8_t> second(8, 0);
  TFileRead reads[] = {{-1, first.data(), 8, 0}, {16, second.data(), 8, 0}};
  EXPECT_FALSE(ReadFileBytesAtEach(reader_, reads, 2));
  EXPECT_EQ(reads[0].moved, -1);
  EXPECT_EQ(reads[1].moved, 8);
  EXPECT_EQ(second, Pattern(16, 8));
  EXPECT_FALSE(ReadFileBytesAtEach(kInvalidFileHandle, reads, 2));
}

// A batch over several files reads each range from its own file, as one
// read of it alone would: the short read at one file's end, a read that
// cannot run, and a closed file fail or stop on their own.
TEST_F(PositionedReadTest, ABatchOverSeveralFilesReadsEachFromItsOwn) {
  const std::string other_name = folder_ / "other.dat";
  const TFileHandle other_writer = CreateFileHandle(other_name, false, false);
  ASSERT_NE(other_writer, kInvalidFileHandle);
  ASSERT_EQ(WriteAt(other_writer, 0, Pattern(0, 300, 91)), 300);
  ASSERT_TRUE(CloseFileHandle(other_writer));
  const TFileHandle other = OpenFileHandle(other_name, false, false, false, false);
  ASSERT_NE(other, kInvalidFileHandle);
  struct TCase {
    const char* what;
    TFileHandle handle;
    int64_t offset;
    int64_t count;
    std::vector<uint8_t> expected;  // what the read moves; failed: -1
    bool fails;
  };
  const std::vector<TCase> cases = {
      {"the first file's start", reader_, 0, 512, Pattern(0, 512), false},
      {"the other file", other, 88, 88, Pattern(88, 88, 91), false},
      {"the other file's end", other, 280, 88, Pattern(280, 20, 91), false},
      {"the first file again", reader_, 9000, 88, Pattern(9000, 88), false},
      {"a read that cannot run", other, -1, 8, {}, true},
  };
  std::vector<std::vector<uint8_t>> targets;
  std::vector<TFileRead> reads;
  std::vector<TFileHandle> handles;
  for (const TCase& c : cases) targets.emplace_back(static_cast<size_t>(c.count), 0xEE);
  for (size_t i = 0; i < cases.size(); ++i) {
    reads.push_back({cases[i].offset, targets[i].data(), cases[i].count, -2});
    handles.push_back(cases[i].handle);
  }
  EXPECT_FALSE(ReadFileBytesAtEachOf(handles.data(), reads.data(), reads.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].fails) {
      EXPECT_EQ(reads[i].moved, -1);
      continue;
    }
    ASSERT_EQ(reads[i].moved, static_cast<int64_t>(cases[i].expected.size()));
    targets[i].resize(cases[i].expected.size());
    EXPECT_EQ(targets[i], cases[i].expected);
  }
  // Two files, both fine: true.
  const TFileHandle pair[] = {reader_, other};
  std::vector<uint8_t> first(16, 0);
  std::vector<uint8_t> second(16, 0);
  TFileRead two[] = {{32, first.data(), 16, 0}, {32, second.data(), 16, 0}};
  EXPECT_TRUE(ReadFileBytesAtEachOf(pair, two, 2));
  EXPECT_EQ(first, Pattern(32, 16));
  EXPECT_EQ(second, Pattern(32, 16, 91));
  // A closed file: nothing is read.
  ASSERT_TRUE(CloseFileHandle(other));
  EXPECT_FALSE(ReadFileBytesAtEachOf(pair, two, 2));
}

TEST_F(PositionedReadTest, LargeBatchesReadRightInEveryProcessAndThread) {
  // More reads than one submission holds, in the order a scan asks for them
  // (scattered), before and after a fork and on another thread.
  ASSERT_EQ(WriteAt(writer_, 0, Pattern(0, 100000)), 100000);
  auto check = [&](const std::string& who) {
    std::vector<int64_t> offsets;
    for (int64_t i = 0; i < 700; ++i) offsets.push_back((i * 7919) % 99990);
    std::vector<uint8_t> bytes(offsets.size() * 12, 0);
    std::vector<TFileRead> reads;
    for (size_t i = 0; i < offsets.size(); ++i) reads.push_back({offsets[i], bytes.data() + i * 12, 12, 0});
    std::string failures;
    if (!ReadFileBytesAtEach(reader_, reads.data(), reads.size())) failures += who + ": a read failed\n";
    for (size_t i = 0; i < offsets.size(); ++i) {
      const int64_t expected = std::min<int64_t>(12, 100000 - offsets[i]);
      if (reads[i].moved != expected ||
          std::vector<uint8_t>(bytes.begin() + i * 12, bytes.begin() + i * 12 + expected) !=
              Pattern(offsets[i], static_cast<size_t>(expected)))
        failures += who + ": read " + std::to_string(i) + " moved " + std::to_string(reads[i].moved) + "\n";
    }
    return failures;
  };
  EXPECT_EQ(check("first"), "");
  EXPECT_EQ(testing::RunInChild([&](testing::TChildProcess& child) { child.Say(check("child")); }), "");
  EXPECT_EQ(check("after the fork"), "");
  std::string on_thread;
  std::thread([&] { on_thread = check("thread"); }).join();
  EXPECT_EQ(on_thread, "");
}

TEST_F(PositionedReadTest, AThreadWithEverySignalBlockedReadsACutFileShort) {
  // Servers block signals in every thread but one; a read of a file cut
  // behind the engine must come back short there too, not end the process.
  ASSERT_EQ(WriteAt(writer_, 10000, Pattern(10000, 90000)), 90000);
  ASSERT_EQ(ReadAt(0, 100000).size(), 100000u);
  const std::string output = testing::RunInChild([&](testing::TChildProcess& child) {
    CutBehindTheHandles(name_, 5000);
    int64_t moved[2] = {-2, -2};
    std::vector<uint8_t> bytes(200);
    std::thread reader([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      moved[0] = ReadFileBytesAt(reader_, 60000, bytes.data(), 100);
      moved[1] = ReadFileBytesAt(reader_, 4950, bytes.data(), 200);
    });
    reader.join();
    child.Check(moved[0] == 0, "past the cut: " + std::to_string(moved[0]));
    child.Check(moved[1] == 50, "over the cut: " + std::to_string(moved[1]));
  });
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace vorlek
