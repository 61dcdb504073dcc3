#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/blob_buffer.h"
#include "engine/core/blob_file.h"
#include "engine/core/data_table.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::Completed;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::TRecordingLink;
using cursor_test::TTestDatabase;

// Fields of the test table.
constexpr uint16_t kName = 1;    // String(10)
constexpr uint16_t kData = 2;    // BLOB, stored as it is
constexpr uint16_t kPacked = 3;  // BLOB, compressed at level 6
constexpr uint16_t kNotes = 4;   // Memo, in the full-text index

// The smallest block: 64 bytes, 46 of them payload.
constexpr int32_t kBlockSize = 64;
constexpr uint32_t kPayload = kBlockSize - kBlockHeaderSize;

constexpr uint32_t kSlotFirstBlock = 1;
constexpr uint32_t kSlotStamp = 5;

TTableDefinition BlobTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(kName, "Name", kFieldTypeString, 0, 10));
  definition.fields.push_back(MakeField(kData, "Data", kFieldTypeBlob));
  TFieldDesc packed = MakeField(kPacked, "Packed", kFieldTypeBlob);
  packed.blob_compression = 6;
  definition.fields.push_back(packed);
  definition.fields.push_back(MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo));
  definition.text_index.key_field_count = 1;
  definition.text_index.key_field_numbers[0] = kNotes;
  definition.blob_block_size = kBlockSize;
  return definition;
}

// Bytes that repeat every 251, so that they compress well once long enough.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed) % 251);
  return bytes;
}

class CursorBlobsTest : public ::testing::Test {
 protected:
  CursorBlobsTest() { database_.CreateTable("blobs", BlobTable()); }

  // Exclusive unless the test needs two cursors on the table.
  std::unique_ptr<TDataCursor> Open(bool exclusive = true) { return database_.Open("blobs", exclusive); }

  static const TFieldDesc& Desc(TDataCursor& cursor, uint16_t field) { return cursor.GetFieldDesc(field); }
  static uint8_t NullByte(TDataCursor& cursor, const std::vector<uint8_t>& record, uint16_t field) {
    return record[Desc(cursor, field).offset];
  }
  static int32_t FirstBlock(TDataCursor& cursor, const std::vector<uint8_t>& record, uint16_t field) {
    return ReadInt32Value(record.data() + Desc(cursor, field).offset + kSlotFirstBlock);
  }
  static int32_t Stamp(TDataCursor& cursor, const std::vector<uint8_t>& record, uint16_t field) {
    return ReadInt32Value(record.data() + Desc(cursor, field).offset + kSlotStamp);
  }

  static std::vector<uint8_t> NewRecord(TDataCursor& cursor) { return std::vector<uint8_t>(cursor.GetRecordSize(), 0); }

  // Writes a value through a new open BLOB of the record.
  static void Write(TDataCursor& cursor, std::vector<uint8_t>& record, uint16_t field,
                    const std::vector<uint8_t>& value) {
    cursor.OpenBlob(field, record.data(), kBlobOpenReadWrite);
    cursor.TruncateBlob(field, record.data(), false, 0);
    cursor.PutBlob(field, record.data(), false, 0, static_cast<uint32_t>(value.size()), value.data());
  }

  // The whole value, through an open BLOB that is freed again.
  static std::vector<uint8_t> ReadValue(TDataCursor& cursor, std::vector<uint8_t>& record, uint16_t field) {
    const uint32_t size = cursor.OpenBlob(field, record.data(), kBlobOpenRead);
    std::vector<uint8_t> value(size);
    EXPECT_EQ(cursor.GetBlob(field, record.data(), false, 0, size, value.data()), size);
    cursor.FreeBlob(field, record.data());
    return value;
  }

  // The record write path as posting runs it: the changed BLOBs stamped and
  // stored, the image written with real references, then one close of each
  // open BLOB of the caller's buffer. physical = 0 appends; otherwise slot
  // physical is rewritten. -> the physical record number.
  static uint32_t Post(TDataCursor& cursor, std::vector<uint8_t>& record, uint32_t physical = 0) {
    cursor.BeginWrite();
    cursor.StampModifiedBlobs(record.data());
    // Flushed before the write lock goes, as every write is.
    cursor.FlushBuffers(true, false, true, false, cursor.SaveModifiedBlobs());
    cursor.EndWrite();
    std::vector<uint8_t> image = record;
    cursor.PutOpenBlobs(image.data());
    if (physical == 0) {
      physical = AppendThroughStorage(cursor, image);
    } else {
      cursor.BeginWrite();
      TRecord* slot = cursor.GetRecordBuffer(physical, kReadNoAhead, true);
      EXPECT_NE(slot, nullptr);
      SetRecordStatus(image.data(), kRecordStatusInUse);
      SetRecordLink(image.data(), static_cast<int32_t>(physical));
      SetRecordID(image.data(), slot->RecordID());
      SetRecordHash(image.data(), cursor.ComputeRecordHash(image.data()));
      slot->SetData(image.data());
      cursor.ReleaseRecordBuffer(slot);
      cursor.FlushBuffers(true, false, true, false, true);
      cursor.EndWrite();
    }
    cursor.ReleaseRecordBlobs(record.data());
    return physical;
  }

  static std::vector<uint8_t> Stored(TDataCursor& cursor, uint32_t physical) {
    TRecord* slot = cursor.GetRecordBuffer(physical, kReadNoAhead, true);
    EXPECT_NE(slot, nullptr);
    std::vector<uint8_t> record(slot->Data(), slot->Data() + cursor.GetRecordSize());
    cursor.ReleaseRecordBuffer(slot);
    return record;
  }

  // Delete as far as the BLOBs go: the chains and the slot are freed.
  static void Delete(TDataCursor& cursor, uint32_t physical) {
    std::vector<uint8_t> stored = Stored(cursor, physical);
    cursor.BeginWrite();
    cursor.FreeRecordBlobChains(stored.data());
    TRecord* slot = cursor.GetRecordBuffer(physical, kReadNoAhead, true);
    cursor.FreeRecordSlot(*slot);
    cursor.ReleaseRecordBuffer(slot);
    cursor.Table().DecRecordCount();
    cursor.FlushBuffers(true, false, true, false, true);
    cursor.EndWrite();
  }

  static uint32_t ChainLength(TDataCursor& cursor, int32_t first_block) {
    uint32_t length = 0;
    for (int32_t block = first_block; block != 0; ++length) block = cursor.GetBlobBlock(block)->NextBlock();
    return length;
  }

  static uint32_t FreeBlocks(TDataCursor& cursor) {
    TBlobFile& file = cursor.Table().BlobFile();
    uint32_t count = 0;
    for (int32_t block = file.FreeBlockHead(); file.IsBlockNumber(block); ++count)
      block = cursor.GetBlobBlock(block)->NextBlock();
    return count;
  }

  static uint32_t AllocatedBlocks(TDataCursor& cursor) { return cursor.Table().BlobFile().AllocatedBlocks(); }

  TTestDatabase database_;
};

// ---------------------------------------------------------------------------
// Values written and read back
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, ValuesOfEverySizeComeBackWithAndWithoutCompression) {
  auto cursor = Open();
  const uint32_t sizes[] = {0, 1, kPayload, kPayload + 1, 7 * kPayload + 5, 20000};
  uint32_t seed = 0;
  for (uint16_t field : {kData, kPacked}) {
    for (uint32_t size : sizes) {
      SCOPED_TRACE("field " + std::to_string(field) + ", size " + std::to_string(size));
      const std::vector<uint8_t> value = Pattern(size, ++seed);
      std::vector<uint8_t> record = NewRecord(*cursor);
      EXPECT_EQ(cursor->OpenBlob(field, record.data(), kBlobOpenReadWrite), 0u);
      EXPECT_LT(FirstBlock(*cursor, record, field), 0);
      EXPECT_EQ(NullByte(*cursor, record, field), kFieldSlotNull);
      cursor->PutBlob(field, record.data(), false, 0, size, value.data());
      EXPECT_EQ(cursor->GetBlobSize(field, record.data()), size);
      EXPECT_EQ(NullByte(*cursor, record, field), size > 0 ? kFieldSlotHasValue : kFieldSlotNull);

      const uint32_t physical = Post(*cursor, record);
      EXPECT_EQ(cursor->OpenBlobCount(), 0u);
      std::vector<uint8_t> stored = Stored(*cursor, physical);
      // The caller's buffer got the same references the stored image has.
      EXPECT_EQ(FirstBlock(*cursor, record, field), FirstBlock(*cursor, stored, field));
      const int32_t first = FirstBlock(*cursor, stored, field);
      EXPECT_EQ(first != 0, size > 0);
      EXPECT_EQ(NullByte(*cursor, stored, field), size > 0 ? kFieldSlotHasValue : kFieldSlotNull);
      if (size > 0) {
        EXPECT_NE(Stamp(*cursor, stored, field), 0);
        EXPECT_EQ(cursor->GetBlobBlock(first)->OwnerStamp(), Stamp(*cursor, stored, field));
        const int32_t stored_size = cursor->GetBlobBlock(first)->BlobSize();
        if (field == kData) {
          EXPECT_EQ(stored_size, static_cast<int32_t>(size));
          EXPECT_EQ(ChainLength(*cursor, first), (size + kPayload - 1) / kPayload);
        } else if (size == 20000) {
          EXPECT_LT(stored_size, 2000);
        }
      }
      EXPECT_EQ(ReadValue(*cursor, stored, field), value);
    }
  }
}

TEST_F(CursorBlobsTest, ARecordWithSeveralBlobsKeepsEachValue) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->PutField(kName, record.data(), false, false, "first");
  Write(*cursor, record, kData, Pattern(300, 1));
  Write(*cursor, record, kPacked, Pattern(3000, 2));
  Write(*cursor, record, kNotes, Pattern(10, 3));
  const uint32_t physical = Post(*cursor, record);
  std::vector<uint8_t> stored = Stored(*cursor, physical);
  EXPECT_EQ(ReadValue(*cursor, stored, kData), Pattern(300, 1));
  EXPECT_EQ(ReadValue(*cursor, stored, kPacked), Pattern(3000, 2));
  EXPECT_EQ(ReadValue(*cursor, stored, kNotes), Pattern(10, 3));
  // Every value has a stamp of its own.
  EXPECT_NE(Stamp(*cursor, stored, kData), Stamp(*cursor, stored, kPacked));
  EXPECT_NE(Stamp(*cursor, stored, kPacked), Stamp(*cursor, stored, kNotes));
  // The RecordHash does not see the references.
  std::vector<uint8_t> cleared = stored;
  for (uint16_t field : {kData, kPacked, kNotes})
    std::memset(cleared.data() + Desc(*cursor, field).offset, 0, 1 + kBlobReferenceSize);
  EXPECT_EQ(cursor->ComputeRecordHash(cleared.data()), cursor->ComputeRecordHash(stored.data()));
}

TEST_F(CursorBlobsTest, TheFullTextFieldKeepsTheValueAsLoaded) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kNotes, Pattern(80, 4));
  Write(*cursor, record, kData, Pattern(80, 5));
  std::vector<uint8_t> stored = Stored(*cursor, Post(*cursor, record));
  cursor->OpenBlob(kNotes, stored.data(), kBlobOpenReadWrite);
  cursor->OpenBlob(kData, stored.data(), kBlobOpenReadWrite);
  cursor->PutBlob(kNotes, stored.data(), false, 0, 3, "new");
  EXPECT_EQ(cursor->GetOpenBlob(kNotes, stored.data()).LoadedCopy(), Pattern(80, 4));
  EXPECT_TRUE(cursor->GetOpenBlob(kData, stored.data()).LoadedCopy().empty());
  cursor->FreeAllBlobs(true);
}

// ---------------------------------------------------------------------------
// Changing a stored value
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, TruncatingShrinksTheChainAndReturnsItsBlocks) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(2 * kPayload + 10, 6));
  const uint32_t physical = Post(*cursor, record);
  EXPECT_EQ(AllocatedBlocks(*cursor), 3u);
  EXPECT_EQ(FreeBlocks(*cursor), 0u);
  const int32_t first = FirstBlock(*cursor, record, kData);

  // Three blocks to one: two go back to the free list, the chain keeps its
  // first block.
  EXPECT_EQ(cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite), 2 * kPayload + 10);
  cursor->TruncateBlob(kData, record.data(), false, 10);
  EXPECT_EQ(cursor->GetBlobSize(kData, record.data()), 10u);
  Post(*cursor, record, physical);
  std::vector<uint8_t> stored = Stored(*cursor, physical);
  EXPECT_EQ(FirstBlock(*cursor, stored, kData), first);
  EXPECT_EQ(ChainLength(*cursor, first), 1u);
  EXPECT_EQ(FreeBlocks(*cursor), 2u);
  EXPECT_EQ(ReadValue(*cursor, stored, kData), std::vector<uint8_t>(Pattern(10, 6)));

  // Growing by truncation adds zeros; a new value takes the freed blocks.
  cursor->OpenBlob(kData, stored.data(), kBlobOpenReadWrite);
  cursor->TruncateBlob(kData, stored.data(), false, 60);
  std::vector<uint8_t> grown = Pattern(10, 6);
  grown.resize(60, 0);
  Post(*cursor, stored, physical);
  EXPECT_EQ(ReadValue(*cursor, stored, kData), grown);
  EXPECT_EQ(AllocatedBlocks(*cursor), 3u);
  EXPECT_EQ(FreeBlocks(*cursor), 1u);

  // Truncated to 0 the field is NULL in the buffer at once; saved, the
  // whole chain is freed and the reference is empty.
  cursor->OpenBlob(kData, stored.data(), kBlobOpenReadWrite);
  cursor->TruncateBlob(kData, stored.data(), false, 0);
  EXPECT_EQ(NullByte(*cursor, stored, kData), kFieldSlotNull);
  Post(*cursor, stored, physical);
  stored = Stored(*cursor, physical);
  EXPECT_EQ(FirstBlock(*cursor, stored, kData), 0);
  EXPECT_EQ(NullByte(*cursor, stored, kData), kFieldSlotNull);
  EXPECT_EQ(FreeBlocks(*cursor), 3u);
  EXPECT_EQ(cursor->OpenBlob(kData, stored.data(), kBlobOpenRead), 0u);
  cursor->FreeBlob(kData, stored.data());
}

TEST_F(CursorBlobsTest, WritingPastTheEndFillsTheGapWithZeros) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  cursor->PutBlob(kData, record.data(), false, 0, 3, "abc");
  cursor->PutBlob(kData, record.data(), false, 100, 2, "yz");
  std::vector<uint8_t> expected(102, 0);
  std::memcpy(expected.data(), "abc", 3);
  std::memcpy(expected.data() + 100, "yz", 2);
  std::vector<uint8_t> value(200, 0xEE);
  EXPECT_EQ(cursor->GetBlob(kData, record.data(), false, 0, 200, value.data()), 102u);
  value.resize(102);
  EXPECT_EQ(value, expected);
  // An overwrite inside the value does not change its size.
  cursor->PutBlob(kData, record.data(), false, 1, 1, "B");
  EXPECT_EQ(cursor->GetBlobSize(kData, record.data()), 102u);
  cursor->FreeAllBlobs(true);
}

TEST_F(CursorBlobsTest, ReadsAtAndPastTheEndReadNothing) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  const std::vector<uint8_t> value = Pattern(100, 7);
  Write(*cursor, record, kData, value);
  struct TCase {
    uint32_t offset;
    uint32_t length;
    uint32_t expected;
  };
  const TCase cases[] = {{0, 100, 100}, {0, 0, 0}, {95, 10, 5}, {99, 1, 1}, {100, 1, 0}, {150, 10, 0},
                         {0xFFFFFFFF, 10, 0}, {10, 0xFFFFFFFF, 90}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::vector<uint8_t> buffer(value.size(), 0);
    const uint32_t read = cursor->GetBlob(kData, record.data(), false, c.offset, c.length, buffer.data());
    EXPECT_EQ(read, c.expected);
    if (read > 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + read, value.begin() + c.offset));
    }
  }
  cursor->FreeAllBlobs(true);
}

// ---------------------------------------------------------------------------
// Open modes, re-opening and freeing
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, OnlyABlobOpenForWritingChanges) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(20, 8));
  const uint32_t physical = Post(*cursor, record);
  for (uint8_t mode : {kBlobOpenRead, kBlobOpenInternalRead}) {
    SCOPED_TRACE(mode);
    std::vector<uint8_t> stored = Stored(*cursor, physical);
    cursor->OpenBlob(kData, stored.data(), mode);
    cursor->PutBlob(kData, stored.data(), false, 0, 4, "XXXX");
    cursor->TruncateBlob(kData, stored.data(), false, 2);
    EXPECT_EQ(cursor->GetBlobSize(kData, stored.data()), 20u);
    EXPECT_FALSE(cursor->SaveModifiedBlobs());
    // The references of the image written are the stored ones.
    std::vector<uint8_t> image = stored;
    cursor->PutOpenBlobs(image.data());
    EXPECT_EQ(image, Stored(*cursor, physical));
    cursor->FreeBlob(kData, stored.data());
    EXPECT_EQ(stored, Stored(*cursor, physical));
  }

  // Opened again for writing, a read-only BLOB takes writes.
  std::vector<uint8_t> stored = Stored(*cursor, physical);
  cursor->OpenBlob(kData, stored.data(), kBlobOpenRead);
  cursor->OpenBlob(kData, stored.data(), kBlobOpenReadWrite);
  cursor->PutBlob(kData, stored.data(), false, 0, 4, "XXXX");
  std::vector<uint8_t> expected = Pattern(20, 8);
  std::memcpy(expected.data(), "XXXX", 4);
  cursor->FreeBlob(kData, stored.data());
  Post(*cursor, stored, physical);
  EXPECT_EQ(ReadValue(*cursor, stored, kData), expected);
}

TEST_F(CursorBlobsTest, OpeningTwiceGivesTheSameBlobAndTakesTwoFrees) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(50, 9));
  std::vector<uint8_t> stored = Stored(*cursor, Post(*cursor, record));
  const std::vector<uint8_t> closed = stored;

  EXPECT_EQ(cursor->OpenBlob(kData, stored.data(), kBlobOpenRead), 50u);
  const int32_t handle = FirstBlock(*cursor, stored, kData);
  EXPECT_EQ(cursor->OpenBlob(kData, stored.data(), kBlobOpenRead), 50u);
  EXPECT_EQ(FirstBlock(*cursor, stored, kData), handle);
  EXPECT_EQ(cursor->OpenBlobCount(), 1u);
  cursor->FreeBlob(kData, stored.data());
  EXPECT_EQ(FirstBlock(*cursor, stored, kData), handle);
  EXPECT_EQ(cursor->GetBlobSize(kData, stored.data()), 50u);
  cursor->FreeBlob(kData, stored.data());
  EXPECT_EQ(stored, closed);
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
  EXPECT_EQ(ErrorOf([&] { cursor->FreeBlob(kData, stored.data()); }), VORLEK_INVALIDBLOBHANDLE);
}

TEST_F(CursorBlobsTest, AutoFreeBlobsGoWithTheAutomaticFree) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite, false, true);
  cursor->OpenBlob(kPacked, record.data(), kBlobOpenReadWrite, false, true);
  cursor->OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
  // Opened for writing by a caller that frees it itself, an auto-free BLOB
  // stops being auto-free without one more open.
  cursor->OpenBlob(kPacked, record.data(), kBlobOpenReadWrite);
  cursor->FreeAllBlobs(false);
  EXPECT_EQ(cursor->OpenBlobCount(), 2u);
  EXPECT_EQ(ErrorOf([&] { cursor->GetBlobSize(kData, record.data()); }), VORLEK_INVALIDBLOBHANDLE);
  cursor->FreeBlob(kPacked, record.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 1u);
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, CancelKeepsOnlyChangedBlobsOpenedOnPurpose) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(30, 10));
  Write(*cursor, record, kPacked, Pattern(30, 11));
  Write(*cursor, record, kNotes, Pattern(30, 12));
  std::vector<uint8_t> stored = Stored(*cursor, Post(*cursor, record));

  cursor->OpenBlob(kData, stored.data(), kBlobOpenReadWrite);         // changed below
  cursor->OpenBlob(kPacked, stored.data(), kBlobOpenReadWrite, false, true);  // changed, auto-free
  cursor->OpenBlob(kNotes, stored.data(), kBlobOpenRead);             // unchanged
  cursor->PutBlob(kData, stored.data(), false, 0, 1, "x");
  cursor->PutBlob(kPacked, stored.data(), false, 0, 1, "y");
  cursor->CancelBlobChanges(stored.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 1u);
  EXPECT_LT(FirstBlock(*cursor, stored, kData), 0);
  EXPECT_GT(FirstBlock(*cursor, stored, kPacked), 0);
  EXPECT_GT(FirstBlock(*cursor, stored, kNotes), 0);
  uint8_t first = 0;
  cursor->GetBlob(kData, stored.data(), false, 0, 1, &first);
  EXPECT_EQ(first, 'x');
  cursor->FreeAllBlobs(true);
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, TheOpenBlobAfterTheLastAllowedIsRefused) {
  auto cursor = Open();
  std::vector<std::vector<uint8_t>> records(kMaxOpenBlobs + 1, NewRecord(*cursor));
  for (uint32_t i = 0; i < kMaxOpenBlobs; ++i) cursor->OpenBlob(kData, records[i].data(), kBlobOpenReadWrite);
  EXPECT_EQ(cursor->OpenBlobCount(), kMaxOpenBlobs);
  EXPECT_EQ(ErrorOf([&] { cursor->OpenBlob(kData, records.back().data(), kBlobOpenReadWrite); }),
            VORLEK_OPENBLOBLIMIT);
  EXPECT_EQ(FirstBlock(*cursor, records.back(), kData), 0);
  // Re-opening one of them is no new BLOB.
  cursor->OpenBlob(kData, records[0].data(), kBlobOpenRead);
  cursor->FreeBlob(kData, records[0].data());
  cursor->FreeBlob(kData, records[0].data());
  cursor->OpenBlob(kData, records.back().data(), kBlobOpenReadWrite);
  EXPECT_EQ(cursor->OpenBlobCount(), kMaxOpenBlobs);
  cursor->FreeAllBlobs(true);
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, ASlotThatNamesNoOpenBlobIsRefused) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  uint8_t byte = 0;
  auto every_use = [&](std::vector<uint8_t>& r, uint16_t field) {
    return std::vector<TErrorCode>{
        ErrorOf([&] { cursor->GetBlob(field, r.data(), false, 0, 1, &byte); }),
        ErrorOf([&] { cursor->PutBlob(field, r.data(), false, 0, 1, "a"); }),
        ErrorOf([&] { cursor->TruncateBlob(field, r.data(), false, 0); }),
        ErrorOf([&] { cursor->GetBlobSize(field, r.data()); }),
        ErrorOf([&] { cursor->FreeBlob(field, r.data()); }),
    };
  };
  const std::vector<TErrorCode> refused(5, VORLEK_INVALIDBLOBHANDLE);
  // Never opened.
  EXPECT_EQ(every_use(record, kData), refused);

  // A copy of the buffer kept after the BLOB was freed through another.
  cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  std::vector<uint8_t> stale = record;
  cursor->FreeBlob(kData, record.data());
  EXPECT_EQ(every_use(stale, kData), refused);
  EXPECT_EQ(ErrorOf([&] { cursor->OpenBlob(kData, stale.data(), kBlobOpenRead); }), VORLEK_INVALIDBLOBOFFSET);
  // A new BLOB does not take the freed one's number.
  cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  EXPECT_NE(FirstBlock(*cursor, record, kData), FirstBlock(*cursor, stale, kData));
  EXPECT_EQ(every_use(stale, kData), refused);

  // One field's handle copied into another field's slot names nothing there.
  std::vector<uint8_t> moved = record;
  std::memcpy(moved.data() + Desc(*cursor, kNotes).offset, moved.data() + Desc(*cursor, kData).offset,
              1 + kBlobReferenceSize);
  EXPECT_EQ(every_use(moved, kNotes), refused);
  cursor->FreeAllBlobs(true);
}

TEST_F(CursorBlobsTest, AFieldThatIsNoBlobIsRefused) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  uint8_t byte = 0;
  for (bool table_desc : {false, true}) {
    SCOPED_TRACE(table_desc);
    EXPECT_EQ(ErrorOf([&] { cursor->OpenBlob(kName, record.data(), kBlobOpenRead, table_desc); }), VORLEK_NOTABLOB);
    EXPECT_EQ(ErrorOf([&] { cursor->GetBlob(kName, record.data(), table_desc, 0, 1, &byte); }), VORLEK_NOTABLOB);
    EXPECT_EQ(ErrorOf([&] { cursor->PutBlob(kName, record.data(), table_desc, 0, 1, "a"); }), VORLEK_NOTABLOB);
    EXPECT_EQ(ErrorOf([&] { cursor->TruncateBlob(kName, record.data(), table_desc, 0); }), VORLEK_NOTABLOB);
    EXPECT_EQ(ErrorOf([&] { cursor->GetBlobSize(kName, record.data(), table_desc); }), VORLEK_NOTABLOB);
    EXPECT_EQ(ErrorOf([&] { cursor->FreeBlob(kName, record.data(), table_desc); }), VORLEK_NOTABLOB);
  }
  EXPECT_EQ(ErrorOf([&] { cursor->OpenBlob(kRecordIDFieldNumber, record.data(), kBlobOpenRead); }), VORLEK_NOTABLOB);
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
}

TEST_F(CursorBlobsTest, BlobsOfTwoRecordsAreNotSavedTogether) {
  auto cursor = Open();
  std::vector<uint8_t> one = NewRecord(*cursor);
  std::vector<uint8_t> two = NewRecord(*cursor);
  Write(*cursor, one, kData, Pattern(10, 13));
  Write(*cursor, two, kData, Pattern(10, 14));
  std::vector<uint8_t> first = Stored(*cursor, Post(*cursor, one));
  std::vector<uint8_t> second = Stored(*cursor, Post(*cursor, two));
  cursor->OpenBlob(kData, first.data(), kBlobOpenReadWrite);
  cursor->OpenBlob(kData, second.data(), kBlobOpenReadWrite);
  cursor->PutBlob(kData, first.data(), false, 0, 1, "a");
  cursor->PutBlob(kData, second.data(), false, 0, 1, "b");
  EXPECT_EQ(ErrorOf([&] { cursor->SaveModifiedBlobs(); }), VORLEK_MEMOCORRUPT);
  cursor->FreeAllBlobs(true);
}

// A forward scan reads the BLOB blocks of the records ahead in one run with
// the one it misses; a record read by position reads only its own chain.
TEST_F(CursorBlobsTest, AScanReadsTheBlocksAheadInRunsAndALookUpOnlyItsOwn) {
  constexpr uint32_t kRecords = 40;
  auto cursor = Open();
  for (uint32_t i = 0; i < kRecords; ++i) {
    std::vector<uint8_t> record = NewRecord(*cursor);
    Write(*cursor, record, kData, Pattern(kPayload / 2, i));
    Post(*cursor, record);
  }
  TBlobFile& file = cursor->Table().BlobFile();
  ASSERT_GT(file.ScanReadAheadLimit(), 4u);
  // Disk reads of the BLOB file from an empty cache on.
  uint64_t reads_before = 0;
  const auto start_cold = [&] {
    file.FreeAllBuffers();
    reads_before = file.Counters().disk_reads;
  };

  start_cold();
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->SetToBegin();
  uint32_t seen = 0;
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(kPayload / 2, seen));
    ++seen;
  }
  EXPECT_EQ(seen, kRecords);
  EXPECT_GE(file.Counters().disk_reads - reads_before, 1u);
  EXPECT_LE(file.Counters().disk_reads - reads_before, kRecords / 4);

  start_cold();
  for (uint32_t physical : {7u, 3u, 20u}) {
    cursor->SetToRecordNumber(physical);
    ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
    EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(kPayload / 2, physical - 1));
  }
  EXPECT_EQ(file.Counters().disk_reads - reads_before, 3u);
}

// A forward scan reads the blocks of the values after the one it misses
// with one transfer outside the block cache. A value another cursor of the
// table rewrites meanwhile must come back as it is now, never as the copy of
// the disk that transfer made: half-way through a scan (the transfer has
// already read the old value) and between two scans.
TEST_F(CursorBlobsTest, AScanReadsAValueRewrittenSinceItsTransferAsItIsNow) {
  constexpr uint32_t kRecords = 40;
  auto reader = Open(false);
  auto writer = Open(false);
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t i = 0; i < kRecords; ++i) {
    std::vector<uint8_t> record = NewRecord(*writer);
    expected.push_back(Pattern(kPayload / 2, i));
    Write(*writer, record, kData, expected.back());
    Post(*writer, record);
  }
  for (uint32_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    std::vector<uint8_t> record = NewRecord(*reader);
    reader->SetToBegin();
    uint32_t seen = 0;
    while (reader->GetNextRecord(record.data()) == kReadOK) {
      EXPECT_EQ(ReadValue(*reader, record, kData), expected[seen]) << "record " << seen + 1;
      ++seen;
      if (seen != kRecords / 4) continue;
      // Same size: the same chain, rewritten in place with a new stamp.
      const uint32_t physical = 20 + pass;
      std::vector<uint8_t> changed = Stored(*writer, physical);
      expected[physical - 1] = Pattern(kPayload / 2, 100 + pass);
      Write(*writer, changed, kData, expected[physical - 1]);
      Post(*writer, changed, physical);
    }
    EXPECT_EQ(seen, kRecords);
  }
}

// ---------------------------------------------------------------------------
// Chains that changed under an open value
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, AStaleReferenceIsFollowedToTheRecordAsStoredNow) {
  auto reader = Open(false);
  auto writer = Open(false);
  std::vector<uint8_t> record = NewRecord(*writer);
  Write(*writer, record, kData, Pattern(120, 15));
  Write(*writer, record, kNotes, Pattern(5, 16));
  const uint32_t physical = Post(*writer, record);
  std::vector<uint8_t> stale = Stored(*reader, physical);

  // Another cursor rewrites the value: its chain gets a new stamp.
  writer->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  writer->PutBlob(kData, record.data(), false, 0, 4, "NEW!");
  Post(*writer, record, physical);

  // The stale buffer has an open BLOB of another field: it keeps its slot
  // when the buffer is refreshed.
  reader->OpenBlob(kNotes, stale.data(), kBlobOpenReadWrite);
  const int32_t notes_handle = FirstBlock(*reader, stale, kNotes);
  std::vector<uint8_t> expected = Pattern(120, 15);
  std::memcpy(expected.data(), "NEW!", 4);
  EXPECT_EQ(ReadValue(*reader, stale, kData), expected);
  EXPECT_EQ(Stamp(*reader, stale, kData), Stamp(*writer, Stored(*writer, physical), kData));
  EXPECT_EQ(FirstBlock(*reader, stale, kNotes), notes_handle);
  reader->FreeAllBlobs(true);

  // Deleted meanwhile: 8708.
  std::vector<uint8_t> gone = Stored(*reader, physical);
  writer->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  writer->PutBlob(kData, record.data(), false, 0, 4, "LAST");
  Post(*writer, record, physical);
  Delete(*writer, physical);
  EXPECT_EQ(ErrorOf([&] { reader->OpenBlob(kData, gone.data(), kBlobOpenRead); }), VORLEK_KEYORRECDELETED);
  EXPECT_EQ(reader->OpenBlobCount(), 0u);
}

// A value the engine reads for itself (a statement's walk) comes without an
// open BLOB made for it, yet must be what an internal open, a read of every
// byte and the free give: the bytes, the error, and the slot left behind.
// Each case is run both ways on its own copy of the same buffer.
TEST_F(CursorBlobsTest, AValueReadForTheEngineIsWhatAnOpenBlobGivesWithTheSameSlotAndErrors) {
  auto reader = Open(false);
  auto writer = Open(false);
  std::vector<uint8_t> record = NewRecord(*writer);
  Write(*writer, record, kData, Pattern(5 * kPayload + 7, 40));
  Write(*writer, record, kPacked, Pattern(900, 41));
  Write(*writer, record, kNotes, Pattern(12, 42));
  const uint32_t physical = Post(*writer, record);
  const std::vector<uint8_t> stored = Stored(*reader, physical);

  // A chain rewritten by the other cursor since the buffer was read: both
  // ways follow the reference to the record as stored now.
  std::vector<uint8_t> stale = stored;
  writer->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  writer->PutBlob(kData, record.data(), false, 0, 3, "NEW");
  Post(*writer, record, physical);
  // An open BLOB of the buffer, changed and not posted, is read as it is.
  std::vector<uint8_t> open = Stored(*reader, physical);
  reader->OpenBlob(kNotes, open.data(), kBlobOpenReadWrite);
  reader->PutBlob(kNotes, open.data(), false, 0, 4, "edit");
  // A stamp no block of the chain carries.
  std::vector<uint8_t> foreign = Stored(*reader, physical);
  WriteInt32Value(foreign.data() + Desc(*reader, kData).offset + kSlotStamp, Stamp(*reader, foreign, kData) + 99);
  std::vector<uint8_t> empty = Stored(*reader, physical);
  reader->OpenBlob(kPacked, empty.data(), kBlobOpenReadWrite);
  reader->TruncateBlob(kPacked, empty.data(), false, 0);
  std::vector<uint8_t> empty_image = empty;
  reader->PutOpenBlobs(empty_image.data());

  struct TCase {
    const char* name;
    const std::vector<uint8_t>& buffer;
    uint16_t field;
  };
  const TCase cases[] = {
      {"many blocks", Stored(*reader, physical), kData}, {"compressed", stored, kPacked},
      {"memo", stored, kNotes},                          {"stale reference", stale, kData},
      {"open and changed", open, kNotes},                {"foreign stamp", foreign, kData},
      {"empty image", empty_image, kPacked},             {"open and empty", empty, kPacked},
  };
  const size_t open_before = reader->OpenBlobCount();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> through_open = c.buffer;
    std::vector<uint8_t> old_value;
    const TErrorCode old_error = ErrorOf([&] {
      const uint32_t size = reader->OpenBlob(c.field, through_open.data(), kBlobOpenInternalRead, true);
      old_value.resize(size);
      reader->GetBlob(c.field, through_open.data(), true, 0, size, old_value.data());
      reader->FreeBlob(c.field, through_open.data(), true);
    });
    std::vector<uint8_t> direct = c.buffer;
    std::vector<uint8_t> value;
    const TErrorCode error = ErrorOf([&] { value = reader->ReadBlobValue(c.field, direct.data()); });
    EXPECT_EQ(error, old_error);
    EXPECT_EQ(direct, through_open);
    if (error == 0) {
      EXPECT_EQ(value, old_value);
    }
    EXPECT_EQ(reader->OpenBlobCount(), open_before);
  }
  std::vector<uint8_t> expected = Pattern(5 * kPayload + 7, 40);
  std::memcpy(expected.data(), "NEW", 3);
  EXPECT_EQ(reader->ReadBlobValue(kData, stale.data()), expected);
  std::vector<uint8_t> edited = Pattern(12, 42);
  std::memcpy(edited.data(), "edit", 4);
  EXPECT_EQ(reader->ReadBlobValue(kNotes, open.data()), edited);
  reader->FreeAllBlobs(true);

  // A chain whose block no longer carries the stamp of the record as
  // stored: corrupt, either way.
  std::vector<uint8_t> damaged = Stored(*reader, physical);
  reader->GetBlobBlock(FirstBlock(*reader, damaged, kNotes))->SetOwnerStamp(Stamp(*reader, damaged, kNotes) + 1);
  std::vector<uint8_t> through_open = damaged;
  EXPECT_EQ(ErrorOf([&] { reader->OpenBlob(kNotes, through_open.data(), kBlobOpenInternalRead, true); }),
            VORLEK_MEMOCORRUPT);
  std::vector<uint8_t> direct = damaged;
  EXPECT_EQ(ErrorOf([&] { reader->ReadBlobValue(kNotes, direct.data()); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(direct, through_open);
  EXPECT_EQ(reader->OpenBlobCount(), 0u);
}

// A value opened for writing is read from the file when the cache holds none
// of its chain, and that read may be the one that finds another user's
// change to the table (the cache is dropped then). A change elsewhere is no
// sign that the chain left the record: the caller's buffer, with the fields
// it has changed for the edit, must not be replaced by the record as stored.
TEST_F(CursorBlobsTest, AnotherUsersChangeFoundWhileOpeningAValueKeepsTheCallersEdit) {
  auto mine = Open(false);
  for (const char* name : {"mine", "theirs"}) {
    std::vector<uint8_t> record = NewRecord(*mine);
    mine->InitRecord(record.data());
    mine->PutField(kName, record.data(), false, false, name);
    Write(*mine, record, kNotes, Pattern(150, 19));
    mine->AppendRecord(record.data());
  }
  TTestDatabase other_user(database_);
  auto theirs = other_user.Open("blobs");
  // The other user edits its own record, slot 2.
  int their_edits = 0;
  auto edit_theirs = [&] {
    std::vector<uint8_t> record = NewRecord(*theirs);
    theirs->SetToPhysicalRecord(2);
    ASSERT_EQ(theirs->GetCurrentRecord(record.data(), false), kReadOK);
    ASSERT_EQ(theirs->GetCurrentRecord(record.data(), true), kReadOK);
    theirs->PutField(kName, record.data(), false, false, ("theirs" + std::to_string(++their_edits)).c_str());
    theirs->ModifyRecord(record.data());
  };
  auto name_of = [&](const std::vector<uint8_t>& record) {
    char name[16] = {};
    bool is_null = false;
    mine->GetField(kName, record.data(), is_null, name);
    return std::string(name);
  };
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "counters only");
    database_.Session().SetStrictChangeDetection(strict);
    const std::string edited = strict ? "strict" : "counters";
    const std::vector<uint8_t> memo = Pattern(strict ? 60 : 70, 20);
    edit_theirs();
    std::vector<uint8_t> record = NewRecord(*mine);
    mine->SetToPhysicalRecord(1);
    ASSERT_EQ(mine->GetCurrentRecord(record.data(), false), kReadOK);
    // The lock's change check drops the cache: no block of the memo is left.
    ASSERT_EQ(mine->GetCurrentRecord(record.data(), true), kReadOK);
    mine->PutField(kName, record.data(), false, false, edited.c_str());
    edit_theirs();
    Write(*mine, record, kNotes, memo);
    EXPECT_EQ(name_of(record), edited);
    mine->ModifyRecord(record.data());

    std::vector<uint8_t> stored = NewRecord(*mine);
    mine->SetToPhysicalRecord(1);
    ASSERT_EQ(mine->GetCurrentRecord(stored.data(), false), kReadOK);
    EXPECT_EQ(name_of(stored), edited);
    EXPECT_EQ(ReadValue(*mine, stored, kNotes), memo);
  }
}

TEST_F(CursorBlobsTest, AChainThatIsNoLongerTheValuesIsNeverOverwritten) {
  auto holder = Open(false);
  auto other = Open(false);
  std::vector<uint8_t> record = NewRecord(*other);
  Write(*other, record, kData, Pattern(100, 17));
  const uint32_t physical = Post(*other, record);
  std::vector<uint8_t> held = Stored(*holder, physical);
  holder->OpenBlob(kData, held.data(), kBlobOpenReadWrite);

  // The record goes, and its blocks are taken by another value.
  Delete(*other, physical);
  std::vector<uint8_t> next = NewRecord(*other);
  Write(*other, next, kData, Pattern(100, 18));
  const uint32_t next_physical = Post(*other, next);

  holder->PutBlob(kData, held.data(), false, 0, 4, "LOST");
  holder->BeginWrite();
  holder->StampModifiedBlobs(held.data());
  EXPECT_EQ(ErrorOf([&] { holder->SaveModifiedBlobs(); }), VORLEK_MEMOCORRUPT);
  holder->EndWrite();
  holder->FreeAllBlobs(true);
  std::vector<uint8_t> stored = Stored(*other, next_physical);
  EXPECT_EQ(ReadValue(*other, stored, kData), Pattern(100, 18));
}

TEST_F(CursorBlobsTest, ChainsAreCheckedAgainstTheirStamp) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(100, 19));
  std::vector<uint8_t> stored = Stored(*cursor, Post(*cursor, record));

  TBlobBuffer blob(cursor.get());
  blob.SetFieldDesc(Desc(*cursor, kData));
  blob.SetFirstBlock(FirstBlock(*cursor, stored, kData));
  blob.SetBlobStamp(Stamp(*cursor, stored, kData));
  cursor->LoadBlobChain(blob);
  EXPECT_EQ(blob.Bytes(), Pattern(100, 19));
  blob.SetBlobStamp(Stamp(*cursor, stored, kData) + 1);
  EXPECT_EQ(ErrorOf([&] { cursor->LoadBlobChain(blob); }), VORLEK_MEMOCORRUPT);
  EXPECT_EQ(ErrorOf([&] { cursor->SaveBlobChain(blob, Stamp(*cursor, stored, kData) + 1); }), VORLEK_MEMOCORRUPT);

  // Saved with the stamp it carries, the chain takes the value's new stamp.
  blob.WriteBytes(0, 3, "abc");
  blob.SetBlobStamp(cursor->NextBlobStamp());
  cursor->SaveBlobChain(blob, Stamp(*cursor, stored, kData));
  EXPECT_EQ(cursor->GetBlobBlock(blob.FirstBlock())->OwnerStamp(), blob.BlobStamp());
}

// ---------------------------------------------------------------------------
// Deleting and emptying a record's BLOBs
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, DeletingARecordReturnsEveryChain) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(3 * kPayload, 20));
  Write(*cursor, record, kPacked, Pattern(500, 21));
  const uint32_t physical = Post(*cursor, record);
  const uint32_t allocated = AllocatedBlocks(*cursor);
  Delete(*cursor, physical);
  EXPECT_EQ(FreeBlocks(*cursor), allocated);

  // A chain named through an open BLOB of the record is freed as well, and
  // the BLOB no longer claims it.
  record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(100, 22));
  const uint32_t second = Post(*cursor, record);
  std::vector<uint8_t> stored = Stored(*cursor, second);
  cursor->OpenBlob(kData, stored.data(), kBlobOpenRead);
  cursor->FreeRecordBlobChains(stored.data());
  EXPECT_EQ(FreeBlocks(*cursor), AllocatedBlocks(*cursor));
  std::vector<uint8_t> image = stored;
  cursor->PutOpenBlobs(image.data());
  EXPECT_EQ(FirstBlock(*cursor, image, kData), 0);
  cursor->FreeAllBlobs(true);
}

TEST_F(CursorBlobsTest, EmptyingARecordsBlobsFreesTheirChainsWhenSaved) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  Write(*cursor, record, kData, Pattern(200, 23));
  Write(*cursor, record, kNotes, Pattern(20, 24));
  const uint32_t physical = Post(*cursor, record);
  std::vector<uint8_t> stored = Stored(*cursor, physical);
  cursor->EmptyRecordBlobs(stored.data());
  EXPECT_EQ(NullByte(*cursor, stored, kData), kFieldSlotNull);
  EXPECT_EQ(NullByte(*cursor, stored, kPacked), kFieldSlotNull);
  cursor->BeginWrite();
  cursor->StampModifiedBlobs(stored.data());
  EXPECT_TRUE(cursor->SaveModifiedBlobs());
  cursor->PutOpenBlobs(stored.data());
  cursor->FreeAllBlobs(false);
  cursor->EndWrite();
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
  EXPECT_EQ(FirstBlock(*cursor, stored, kData), 0);
  EXPECT_EQ(FirstBlock(*cursor, stored, kNotes), 0);
  EXPECT_EQ(FreeBlocks(*cursor), AllocatedBlocks(*cursor));
}

// ---------------------------------------------------------------------------
// Through the record writes
// ---------------------------------------------------------------------------

TEST_F(CursorBlobsTest, ValuesPostedByTheRecordWritesComeBack) {
  auto cursor = Open();
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->InitRecord(record.data());
  Write(*cursor, record, kData, Pattern(5 * kPayload + 1, 25));
  Write(*cursor, record, kPacked, Pattern(4000, 26));
  cursor->AppendRecord(record.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
  EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(5 * kPayload + 1, 25));
  EXPECT_EQ(ReadValue(*cursor, record, kPacked), Pattern(4000, 26));

  ASSERT_EQ(cursor->GetCurrentRecord(record.data(), true), kReadOK);
  cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite);
  cursor->TruncateBlob(kData, record.data(), false, 7);
  cursor->OpenBlob(kPacked, record.data(), kBlobOpenReadWrite);
  cursor->PutBlob(kPacked, record.data(), false, 4000, 3, "end");
  cursor->ModifyRecord(record.data());
  EXPECT_EQ(cursor->OpenBlobCount(), 0u);
  std::vector<uint8_t> packed = Pattern(4000, 26);
  packed.insert(packed.end(), {'e', 'n', 'd'});
  ASSERT_EQ(cursor->GetCurrentRecord(record.data(), false), kReadOK);
  EXPECT_EQ(ReadValue(*cursor, record, kData), Pattern(7, 25));
  EXPECT_EQ(ReadValue(*cursor, record, kPacked), packed);

  cursor->DeleteRecord(record.data());
  EXPECT_EQ(FreeBlocks(*cursor), AllocatedBlocks(*cursor));
}

// ---------------------------------------------------------------------------
// A client cursor
// ---------------------------------------------------------------------------

std::vector<uint8_t> Bytes16(uint16_t value) {
  std::vector<uint8_t> bytes(2);
  WriteUInt16Value(bytes.data(), value);
  return bytes;
}

std::vector<uint8_t> Bytes32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), value);
  return bytes;
}

class RemoteCursorBlobsTest : public ::testing::Test {
 protected:
  RemoteCursorBlobsTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    directory_ = &session_.OpenDatabase("Shop", "", false, false);
  }
  ~RemoteCursorBlobsTest() override { Engine().FreeSession(&session_); }

  // A client cursor on the test table, open, with the table's fields.
  std::unique_ptr<TDataCursor> OpenCursor() {
    const TTableDefinition definition = Completed(BlobTable());
    link_->replies.push_back({Bytes32(77)});  // create
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName("blobs");
    std::vector<uint8_t> position(kCursorPositionImageSize, 0);
    const std::vector<uint8_t> header_bytes = cursor_test::RemoteHeaderImage(definition);
    // After the table description the cursor state: two positions, the
    // record count, the header, the bookmark, BOF and EOF; and one more item.
    cursor_test::OpenRemoteCursor(*link_, *cursor, definition,
                                  {position, position, Bytes32(0), header_bytes,
                                   std::vector<uint8_t>(kNaturalOrderBookmarkSize, 0), {1}, {1}, {}});
    return cursor;
  }

  TDataSession& session_;
  TRecordingLink* link_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

TEST_F(RemoteCursorBlobsTest, TheServerOpensAndFreesTheBlobAndTheClientKeepsACopy) {
  auto cursor = OpenCursor();
  ASSERT_TRUE(cursor->IsOpen());
  const TFieldDesc& data = cursor->GetFieldDesc(kData);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  WriteInt32Value(record.data() + data.offset + kSlotFirstBlock, 12);
  WriteInt32Value(record.data() + data.offset + kSlotStamp, 3);
  record[data.offset] = kFieldSlotHasValue;
  const std::vector<uint8_t> closed = record;

  // The server answers with the record naming its BLOB (555), the length and
  // the bytes.
  std::vector<uint8_t> answered = record;
  WriteInt32Value(answered.data() + data.offset + kSlotFirstBlock, -555);
  link_->replies.push_back({answered, Bytes32(3), {'a', 'b', 'c'}});
  EXPECT_EQ(cursor->OpenBlob(kData, record.data(), kBlobOpenReadWrite), 3u);
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, 640);
  EXPECT_EQ(link_->requests[0].params,
            (std::vector<std::vector<uint8_t>>{Bytes32(77), Bytes16(kData), closed, {kBlobOpenReadWrite}, {0}, {0}}));
  const int32_t handle = ReadInt32Value(record.data() + data.offset + kSlotFirstBlock);
  EXPECT_LT(handle, 0);
  EXPECT_NE(handle, -555);

  // Reads and writes stay on the client.
  cursor->PutBlob(kData, record.data(), false, 3, 2, "de");
  char value[8] = {};
  EXPECT_EQ(cursor->GetBlob(kData, record.data(), false, 0, 8, value), 5u);
  EXPECT_EQ(std::string(value), "abcde");
  EXPECT_EQ(link_->requests.size(), 1u);

  // Posting puts the changed BLOBs into the request being built, and the
  // image sent names them as the server knows them.
  cursor->SetRequestCode(280);
  cursor->StampModifiedBlobs(record.data());
  EXPECT_TRUE(cursor->SaveModifiedBlobs());
  EXPECT_EQ(link_->requests.back().params,
            (std::vector<std::vector<uint8_t>>{Bytes32(1), Bytes32(555), {0}, Bytes32(5), {'a', 'b', 'c', 'd', 'e'}}));
  std::vector<uint8_t> image = record;
  cursor->PutOpenBlobs(image.data());
  EXPECT_EQ(image, answered);
  link_->requests.clear();

  // The last free tells the server, then the slot gets its reference back.
  cursor->FreeBlob(kData, record.data(), false, 1);
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, 650);
  EXPECT_EQ(link_->requests[0].params,
            (std::vector<std::vector<uint8_t>>{Bytes32(77), Bytes16(kData), answered, {0}, {1}}));
  EXPECT_EQ(record, closed);

  cursor->FreeAllBlobs(true);
  EXPECT_EQ(link_->requests.back().code, 660);
  EXPECT_EQ(link_->requests.back().params, (std::vector<std::vector<uint8_t>>{Bytes32(77), {1}}));
  cursor->FreeAllBlobs(false, true);
  EXPECT_EQ(link_->requests.size(), 2u);

  // A negative slot the client does not know is refused, unless the caller
  // says it is the server's own.
  EXPECT_EQ(ErrorOf([&] { cursor->OpenBlob(kData, answered.data(), kBlobOpenRead); }), VORLEK_INVALIDBLOBOFFSET);
  EXPECT_EQ(cursor->OpenBlob(kData, answered.data(), kBlobOpenReadWrite, false, false, true), 0u);
  EXPECT_EQ(cursor->GetOpenBlob(kData, answered.data()).RemoteHandle(), 555u);
  EXPECT_EQ(link_->requests.size(), 2u);
  cursor->FreeAllBlobs(true, true);
}

}  // namespace
}  // namespace vorlek
