/*
 * Tests WriteFieldDescImage and ReadFieldDescImage, which turn a TFieldDesc into a fixed image of
 * kFieldDescSize bytes and back. Word and ShortString read the image the way the layout stores it,
 * so each test can check fields byte by byte at their offsets. The cases cover the offset of every
 * field, a round trip, strings cut to their room and damaged length bytes.
 */
#include "engine/core/field_desc_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using TImage = std::array<uint8_t, kFieldDescSize>;

// Low byte first: bytes 0x03 and 0x02 at the offset give 0x0203.
uint16_t Word(const TImage& image, size_t offset) {
  return static_cast<uint16_t>(image[offset] | image[offset + 1] << 8);
}

// The first byte is the length and the characters follow it.
std::string ShortString(const TImage& image, size_t offset) {
  return std::string(reinterpret_cast<const char*>(image.data() + offset + 1), image[offset]);
}

// Word fields get values whose two bytes differ, such as 0x0203, so a swapped or shifted field
// fails its check.
TFieldDesc FullDescriptor() {
  TFieldDesc desc;
  desc.number = 0x0203;
  desc.name = "Amount";
  desc.description = "What was paid";
  desc.type = kFieldTypeBcd;
  desc.subtype = 7;
  desc.size = 0x0405;
  desc.decimals = 4;
  desc.physical_size = 0x0622;
  desc.physical_decimals = 4;
  desc.offset = 0x0719;
  desc.required = true;
  desc.character_case = kCharacterCaseUpper;
  desc.min_value = "0";
  desc.max_value = "1000000";
  desc.default_value = "12.5";
  desc.blob_compression = 6;
  desc.computed = true;
  desc.origin = "payments.Amount";
  desc.source_field_number = 0x0809;
  desc.position = 0x0A0B;
  desc.source_table = "payments";
  return desc;
}

TEST(FieldDescImage, EveryFieldLiesAtItsOffset) {
  TFieldDesc desc = FullDescriptor();
  desc.compiled_expression = 0x11223344;
  TImage image;
  // Filling with 0xEE makes any byte the writer leaves untouched fail the zero checks below.
  image.fill(0xEE);
  WriteFieldDescImage(desc, image.data());

  EXPECT_EQ(Word(image, 0), 0x0203);
  EXPECT_EQ(ShortString(image, 2), "Amount");
  // The name's length byte at 2 plus 60 bytes of room ends at 62; each 100-byte string (length
  // byte at 63, 176, 277, 378, 486 or 591) takes 101 bytes.
  EXPECT_EQ(ShortString(image, 63), "What was paid");
  EXPECT_EQ(image[164], kFieldTypeBcd);
  EXPECT_EQ(image[165], 7);
  EXPECT_EQ(Word(image, 166), 0x0405);
  EXPECT_EQ(image[168], 4);
  EXPECT_EQ(Word(image, 169), 0x0622);
  EXPECT_EQ(image[171], 4);
  EXPECT_EQ(Word(image, 172), 0x0719);
  EXPECT_EQ(image[174], 1);
  EXPECT_EQ(image[175], kCharacterCaseUpper);
  EXPECT_EQ(ShortString(image, 176), "0");
  EXPECT_EQ(ShortString(image, 277), "1000000");
  EXPECT_EQ(ShortString(image, 378), "12.5");
  EXPECT_EQ(image[479], 6);
  EXPECT_EQ(image[480], 1);
  EXPECT_EQ(ShortString(image, 486), "payments.Amount");
  EXPECT_EQ(Word(image, 587), 0x0809);
  EXPECT_EQ(Word(image, 589), 0x0A0B);
  EXPECT_EQ(ShortString(image, 591), "payments");

  // The compiled expression is a handle of this process: never in an image.
  for (size_t offset : {481u, 482u, 483u, 484u, 485u}) EXPECT_EQ(image[offset], 0) << offset;
  // Everything after the last string's room, up to the end of the image, is written as zero.
  for (size_t offset = 692; offset < kFieldDescSize; ++offset) EXPECT_EQ(image[offset], 0) << offset;
  // Unused room of a short string is zero.
  for (size_t offset = 2 + 1 + 6; offset < 63; ++offset) EXPECT_EQ(image[offset], 0) << offset;
}

TEST(FieldDescImage, ReadsBackWhatWasWritten) {
  TFieldDesc desc = FullDescriptor();
  // The written 99 and the reader's earlier 5 must both end as 0 after the round trip, so the
  // expected descriptor is set to 0 before comparing.
  desc.compiled_expression = 99;
  TImage image{};
  WriteFieldDescImage(desc, image.data());
  TFieldDesc read;
  read.compiled_expression = 5;
  ReadFieldDescImage(image.data(), read);
  desc.compiled_expression = 0;
  EXPECT_EQ(read, desc);
}

TEST(FieldDescImage, StringsAreCutToTheirRoom) {
  TFieldDesc desc;
  desc.name = std::string(70, 'N');
  desc.description = std::string(150, 'D');
  desc.source_table = std::string(255, 'S');
  TImage image{};
  WriteFieldDescImage(desc, image.data());
  // Overlong strings are cut to their room: 70 name characters to 60, and 150 description and 255
  // source-table characters to 100.
  EXPECT_EQ(image[2], 60);
  EXPECT_EQ(image[63], 100);
  EXPECT_EQ(image[591], 100);
  EXPECT_EQ(image[692], 0);  // the last string's room ends at 691
  TFieldDesc read;
  ReadFieldDescImage(image.data(), read);
  EXPECT_EQ(read.name, std::string(60, 'N'));
  EXPECT_EQ(read.description, std::string(100, 'D'));
  EXPECT_EQ(read.source_table, std::string(100, 'S'));
}

TEST(FieldDescImage, ALengthByteBeyondTheRoomReadsTheRoomOnly) {
  // Every short string of a damaged image claims 255 characters; none may
  // read past its room (the last one would run off the image).
  TImage image;
  image.fill('x');
  // All seven length bytes say 255 while the characters are 'x'; a read clamps each to its room,
  // 60 for the name and 100 for the others.
  for (size_t offset : {2u, 63u, 176u, 277u, 378u, 486u, 591u}) image[offset] = 255;
  TFieldDesc read;
  ReadFieldDescImage(image.data(), read);
  EXPECT_EQ(read.name.size(), 60u);
  EXPECT_EQ(read.description.size(), 100u);
  EXPECT_EQ(read.min_value.size(), 100u);
  EXPECT_EQ(read.max_value.size(), 100u);
  EXPECT_EQ(read.default_value.size(), 100u);
  EXPECT_EQ(read.origin.size(), 100u);
  EXPECT_EQ(read.source_table, std::string(100, 'x'));
  // The compiled expression reads as 0 even though its bytes here hold 'x'.
  EXPECT_EQ(read.compiled_expression, 0u);
}

}  // namespace
}  // namespace vorlek
