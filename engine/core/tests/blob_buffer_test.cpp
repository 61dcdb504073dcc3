/*
 * Unit tests for TBlobBuffer, the in-memory holder of one blob value. They cover its handle
 * lookup, sizing and byte transfers with their bounds checks, the open count, and the saved copy
 * of the original bytes. They also cover the conversion between the plain value and the stored
 * image, which the field descriptor's compression level selects. ErrorOf yields the engine error
 * code that a lambda throws, so each refusal is checked by its code.
 */
#include "engine/core/blob_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"

namespace vorlek {
namespace {

using testing::ErrorOf;

// Only the compression level varies between the descriptors built here, so a case can choose level
// 0, which stores the bytes as they are, or a compressing level.
TFieldDesc BlobField(uint8_t compression) {
  TFieldDesc desc;
  desc.type = kFieldTypeBlob;
  desc.subtype = kFieldSubtypeMemo;
  desc.blob_compression = compression;
  return desc;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(BlobBufferTest, StartsEmptyAndIsFoundByItsHandle) {
  TBlobBuffer blob(nullptr);
  EXPECT_EQ(blob.Size(), 0);
  EXPECT_FALSE(blob.Modified());
  EXPECT_EQ(blob.OpenCount(), 0);
  EXPECT_EQ(blob.FirstBlock(), 0);
  // A live buffer is found through its handle. Once the scoped buffer is destroyed, the same
  // handle looks up null instead of reaching the freed object.
  EXPECT_EQ(TSafeObject::LookupAs<TBlobBuffer>(blob.Handle()), &blob);
  TObjectHandle handle = 0;
  {
    TBlobBuffer gone(nullptr);
    handle = gone.Handle();
  }
  EXPECT_EQ(TSafeObject::LookupAs<TBlobBuffer>(handle), nullptr);
}

TEST(BlobBufferTest, SetSizeKeepsTheFirstBytesAndMarksModifiedOnlyOnChange) {
  TBlobBuffer blob(nullptr);
  blob.AssignData(Bytes("abcdef"));
  // AssignData loads a value without marking it modified, and resizing to the current size of 6 is
  // no change. Only the cut to 3 sets the flag.
  EXPECT_FALSE(blob.Modified());
  blob.SetSize(6);
  EXPECT_FALSE(blob.Modified());
  blob.SetSize(3);
  EXPECT_TRUE(blob.Modified());
  EXPECT_EQ(blob.Bytes(), Bytes("abc"));
  blob.SetSize(5);
  // Growing pads with zero bytes: the 3 kept bytes plus 2 zeros give size 5.
  EXPECT_EQ(blob.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0}));
  // A size above kMaxBlobSize throws VORLEK_INVALIDBLOBLEN, and the size stays 5.
  EXPECT_EQ(ErrorOf([&] { blob.SetSize(kMaxBlobSize + 1u); }), VORLEK_INVALIDBLOBLEN);
  EXPECT_EQ(blob.Size(), 5);
}

TEST(BlobBufferTest, ReadsAndWritesFollowTheValuesEnd) {
  TBlobBuffer blob(nullptr);
  blob.WriteBytes(0, 5, "hello");
  EXPECT_TRUE(blob.Modified());
  blob.WriteBytes(8, 2, "!!");  // past the end: the gap is zero
  EXPECT_EQ(blob.Bytes(), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0, 0, '!', '!'}));
  blob.WriteBytes(1, 2, "EL");
  EXPECT_EQ(blob.Size(), 10);

  struct TCase {
    // Each case gives the count that ReadBytes must copy from the 10-byte value, with the length
    // clipped at the end. For example, offset 7 with length 10 copies 3. Offsets at or past 10
    // copy 0, including 0xFFFFFFFF, where offset + 2 would wrap in 32 bits.
    uint32_t offset, length, expected;
  } cases[] = {
      {0, 10, 10}, {0, 4, 4}, {7, 10, 3}, {9, 1, 1}, {10, 1, 0}, {11, 5, 0}, {0xFFFFFFFFu, 2, 0}, {3, 0, 0},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> out(16, 0xAA);
    EXPECT_EQ(blob.ReadBytes(c.offset, c.length, out.data()), c.expected) << c.offset << "+" << c.length;
  }
  std::vector<uint8_t> out(5);
  blob.ReadBytes(0, 5, out.data());
  // The write of "EL" at offset 1 overwrote in place without growing the value.
  EXPECT_EQ(out, Bytes("hELlo"));

  // An end beyond what a size can count is refused, whether or not it wraps.
  EXPECT_EQ(ErrorOf([&] { blob.WriteBytes(0xFFFFFFF0u, 0x20, "x"); }), VORLEK_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { blob.WriteBytes(kMaxBlobSize, 1, "x"); }), VORLEK_INVALIDBLOBLEN);
  // Neither refused write changed the value's 10 bytes.
  EXPECT_EQ(blob.Size(), 10);
}

TEST(BlobBufferTest, ErrorsNameTheTable) {
  testing::TFakeTable names("letters", "post");
  TBlobBuffer blob(nullptr, &names);
  try {
    // 0x80000000 is above the largest allowed size, so SetSize throws. The message must carry
    // "letters", the first name given to the fake table.
    blob.SetSize(0x80000000u);
    FAIL() << "no error";
  } catch (const EVORLEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VORLEK_INVALIDBLOBLEN);
    EXPECT_NE(std::string(error.what()).find("letters"), std::string::npos) << error.what();
  }
}

TEST(BlobBufferTest, OpenCountNeverFallsBelowZero) {
  TBlobBuffer blob(nullptr);
  blob.AddRef();
  blob.AddRef();
  blob.Release();
  EXPECT_EQ(blob.OpenCount(), 1);
  blob.Release();
  // Two AddRef calls and one Release left 1. This extra Release at zero keeps the count at 0
  // instead of going negative.
  blob.Release();
  EXPECT_EQ(blob.OpenCount(), 0);
}

TEST(BlobBufferTest, SaveOriginalKeepsACopy) {
  TBlobBuffer blob(nullptr);
  blob.AssignData(Bytes("before"));
  // SaveOriginal copies the bytes and size at this moment, so the later write and the cut to 5
  // leave the copy at 6 bytes.
  blob.SaveOriginal();
  blob.WriteBytes(0, 5, "after");
  blob.SetSize(5);
  EXPECT_EQ(blob.SavedData(), Bytes("before"));
  EXPECT_EQ(blob.SavedSize(), 6);
  EXPECT_EQ(blob.Bytes(), Bytes("after"));
}

TEST(BlobBufferTest, CompressionFollowsTheFieldsLevel) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "a memo line that repeats ";
  const std::vector<uint8_t> value = Bytes(text);

  struct TCase {
    uint8_t level;
    size_t size;
    bool stored_differs;
  } cases[] = {
      {0, value.size(), false},  // level 0 stores the bytes as they are
      {1, value.size(), true},
      {9, value.size(), true},
      {9, 0, false},  // an empty value is never compressed
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << int{c.level} << " size " << c.size);
    const std::vector<uint8_t> original(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(c.size));
    TBlobBuffer blob(nullptr);
    blob.SetFieldDesc(BlobField(c.level));
    blob.AssignData(original);
    // Per the cases, the value is compressed only for levels above 0 with a non-empty value.
    EXPECT_EQ(blob.IsCompressedWhenStored(), c.stored_differs);

    const std::vector<uint8_t> stored = blob.StoredImage();
    EXPECT_EQ(blob.Bytes(), original);  // the stored image leaves the value alone
    if (c.stored_differs) {
      // The stored image must equal the engine's CompressBuffer output at the same level and be
      // smaller than the value.
      EXPECT_EQ(stored, Engine().CompressBuffer(original.data(), uint32_t(original.size()), c.level));
      EXPECT_LT(stored.size(), original.size());
    } else {
      EXPECT_EQ(stored, original);
    }

    // Compress turns the buffer's own bytes into the stored image and Uncompress turns them back,
    // so the pair round-trips.
    blob.Compress();
    EXPECT_EQ(blob.Bytes(), stored);
    blob.Uncompress();
    EXPECT_EQ(blob.Bytes(), original);

    TBlobBuffer loaded(nullptr);
    loaded.SetFieldDesc(BlobField(c.level));
    // AssignStoredImage takes the stored form and leaves the plain value in the buffer.
    loaded.AssignStoredImage(stored);
    EXPECT_EQ(loaded.Bytes(), original);
  }
}

TEST(BlobBufferTest, DamagedStoredImageIsAnUncompressError) {
  TBlobBuffer blob(nullptr);
  blob.SetFieldDesc(BlobField(6));
  blob.AssignData(Bytes("keep me"));
  // Bytes that do not decompress raise VORLEK_UNCOMPRESS, and the previous value survives both
  // AssignStoredImage and Uncompress.
  EXPECT_EQ(ErrorOf([&] { blob.AssignStoredImage(Bytes("not a zlib stream")); }), VORLEK_UNCOMPRESS);
  EXPECT_EQ(blob.Bytes(), Bytes("keep me"));
  blob.AssignData(Bytes("garbage bytes"));
  EXPECT_EQ(ErrorOf([&] { blob.Uncompress(); }), VORLEK_UNCOMPRESS);
  EXPECT_EQ(blob.Bytes(), Bytes("garbage bytes"));
}

}  // namespace
}  // namespace vorlek
