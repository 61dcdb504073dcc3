// Positioned reads come from a mapping of the file: they must return what a
// system read would, whoever changed the file and however it changed.
#include "engine/lib/file_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/lib/os_services.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::TTempFolder;

class FileMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = folder_ / "mapped.dat";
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

  TTempFolder folder_{"mapping"};
  std::string name_;
  TFileHandle writer_ = kInvalidFileHandle;
  TFileHandle reader_ = kInvalidFileHandle;
};

TEST_F(FileMappingTest, ReadsSeeEveryWriteAndStopAtTheEnd) {
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88));
  // Changed and grown through another descriptor after the first mapped read.
  ASSERT_EQ(WriteAt(writer_, 100, Pattern(100, 88, 1)), 88);
  ASSERT_EQ(WriteAt(writer_, 10000, Pattern(10000, 5000)), 5000);
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88, 1));
  EXPECT_EQ(ReadAt(9990, 20), Pattern(9990, 20));
  // Reads over the end move what there is, at the end nothing.
  EXPECT_EQ(ReadAt(14990, 100), Pattern(14990, 10));
  EXPECT_TRUE(ReadAt(15000, 10).empty());
  EXPECT_TRUE(ReadAt(int64_t{1} << 40, 10).empty());
  // Far beyond the first mapping's reach (a sparse file): mapped anew.
  const int64_t far = int64_t{200} << 20;
  ASSERT_EQ(WriteAt(writer_, far, Pattern(far, 512)), 512);
  EXPECT_EQ(ReadAt(far, 512), Pattern(far, 512));
  std::vector<uint8_t> hole_then_data(4, 0);
  for (uint8_t byte : Pattern(far, 4)) hole_then_data.push_back(byte);
  EXPECT_EQ(ReadAt(far - 4, 8), hole_then_data);
  EXPECT_EQ(ReadAt(100, 88), Pattern(100, 88, 1)) << "older mappings stay readable";
}

TEST_F(FileMappingTest, FileCutShortUnderTheReaderGivesAShortReadNotAFault) {
  // Grown past a page so the cut drops whole mapped pages.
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

TEST(FileMappingSuits, OnlyRegularFiles) {
  TTempFolder folder("mapping_kinds");
  const int directory = open(folder.Directory().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_FALSE(TFileMapping::Suits(directory));
  close(directory);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_FALSE(TFileMapping::Suits(pipe_ends[0]));
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
}  // namespace vorlek
