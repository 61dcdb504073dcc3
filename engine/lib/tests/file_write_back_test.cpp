// Starting a file's disk writes early is a hint: it changes no byte, raises
// nothing and leaves the last error of the caller's own failure alone,
// whatever handle or range it is given.
#include "engine/lib/file_write_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

TEST(FileWriteBackTest, AnyHandleAndRangeLeavesTheBytesAndTheLastErrorAsTheyWere) {
  testing::TTempFolder folder{"file_write_back"};
  const std::string name = folder / "written.dat";
  const TFileHandle handle = CreateFileHandle(name, false, false);
  ASSERT_NE(handle, kInvalidFileHandle);
  std::vector<uint8_t> bytes(10000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(WriteFileBytesAt(handle, 0, bytes.data(), static_cast<int64_t>(bytes.size())), 10000);
  const TFileHandle closed = CreateFileHandle(folder / "closed.dat", false, false);
  ASSERT_TRUE(CloseFileHandle(closed));

  struct TCase {
    const char* what;
    TFileHandle handle;
    int64_t offset;
    int64_t count;
  };
  const TCase cases[] = {
      {"the written bytes", handle, 0, 10000},
      {"past the end", handle, 5000, 1 << 20},
      {"no bytes", handle, 100, 0},
      {"a negative offset", handle, -1, 100},
      {"a closed handle", closed, 0, 100},
      {"no handle", kInvalidFileHandle, 0, 100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastOSError(5);
    StartFileWriteBack(c.handle, c.offset, c.count);
    EXPECT_EQ(GetLastOSError(), 5u);
  }
  StartDescriptorWriteBack(-1, 0, 100);
  EXPECT_EQ(GetLastOSError(), 5u);

  std::vector<uint8_t> read(bytes.size());
  ASSERT_EQ(ReadFileBytesAt(handle, 0, read.data(), static_cast<int64_t>(read.size())), 10000);
  EXPECT_EQ(read, bytes);
  ASSERT_TRUE(CloseFileHandle(handle));
}

}  // namespace
}  // namespace vorlek
