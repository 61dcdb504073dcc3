// The cursor's record buffers are sized, resized and released together, and
// the current record is refitted to a size without keeping stale bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/cursor/cursor_record_buffers.h"

namespace vorlek {
namespace {

std::vector<size_t> Sizes(TCursorRecordBuffers& buffers) {
  return {buffers.Current().size(), buffers.Edit().size(), buffers.New().size(), buffers.Work().size()};
}

void FillAll(TCursorRecordBuffers& buffers, uint8_t value) {
  for (std::vector<uint8_t>* buffer : {&buffers.Current(), &buffers.Edit(), &buffers.New(), &buffers.Work()})
    std::fill(buffer->begin(), buffer->end(), value);
}

TEST(CursorRecordBuffers, SizeChangesReachAllFourBuffers) {
  TCursorRecordBuffers buffers;
  buffers.Allocate(16);
  EXPECT_EQ(Sizes(buffers), std::vector<size_t>(4, 16));
  FillAll(buffers, 7);

  // Resizing keeps the bytes that fit and zeroes the new ones.
  buffers.Resize(20);
  EXPECT_EQ(Sizes(buffers), std::vector<size_t>(4, 20));
  for (std::vector<uint8_t>* buffer : {&buffers.Current(), &buffers.Edit(), &buffers.New(), &buffers.Work()}) {
    EXPECT_EQ((*buffer)[15], 7);
    EXPECT_EQ((*buffer)[16], 0);
  }

  // A new allocation starts from zeros.
  buffers.Allocate(8);
  for (std::vector<uint8_t>* buffer : {&buffers.Current(), &buffers.Edit(), &buffers.New(), &buffers.Work()})
    EXPECT_EQ(*buffer, std::vector<uint8_t>(8, 0));

  buffers.Free();
  EXPECT_EQ(Sizes(buffers), std::vector<size_t>(4, 0));
  EXPECT_EQ(buffers.Current().capacity(), 0u);
}

TEST(CursorRecordBuffers, CurrentIsRefittedAndEditCleared) {
  struct Case {
    size_t allocated;
    size_t fitted;
    uint8_t expected_first;  // the current record's first byte after the fit
  };
  const Case cases[] = {{8, 8, 5}, {8, 12, 0}, {8, 4, 0}, {0, 6, 0}};
  for (const Case& c : cases) {
    TCursorRecordBuffers buffers;
    buffers.Allocate(c.allocated);
    FillAll(buffers, 5);
    buffers.FitCurrent(c.fitted);
    ASSERT_EQ(buffers.Current().size(), c.fitted) << c.allocated << " -> " << c.fitted;
    EXPECT_EQ(buffers.Current()[0], c.expected_first) << c.allocated << " -> " << c.fitted;
    buffers.ClearEdit();
    EXPECT_EQ(buffers.Edit(), std::vector<uint8_t>(c.allocated, 0));
    EXPECT_EQ(buffers.New(), std::vector<uint8_t>(c.allocated, 5));
  }
}

TEST(CursorRecordBuffers, ReadingStateStartsAtOneRecordAndNoScan) {
  TCursorRecordBuffers buffers;
  EXPECT_EQ(buffers.ReadAheadCount(), 1);
  EXPECT_EQ(buffers.BlobScanDirection(), kReadNoAhead);
  buffers.SetReadAheadCount(20);
  buffers.SetBlobScanDirection(kReadForward);
  buffers.Free();
  // Closing releases the records, not the owner's read-ahead setting.
  EXPECT_EQ(buffers.ReadAheadCount(), 20);
  EXPECT_EQ(buffers.BlobScanDirection(), kReadForward);
}

}  // namespace
}  // namespace vorlek
