/*
 * Tests the table data file by building files through TDataFile's creation sequence, then reading
 * their raw bytes back or damaging them at fixed offsets and reopening them with a fresh
 * TDataFile. The creation sequence is CreateFile, SetTableInfo, CreateHeader, WriteHeader,
 * WriteFieldDescriptors, then record slots, FlushBuffers, a last WriteHeader and Close. The
 * fixture keeps one path in a temporary folder and offers helpers that read the whole file and
 * patch little-endian words, longs and length-prefixed strings in place. The offsets checked
 * assume a 512-byte header, one 768-byte descriptor per field, and records of RecordSize bytes
 * from FirstBufferOffset. Test groups cover the exact image, encryption, the free list of deleted
 * slots, lock offsets, verify and repair messages, and damaged headers.
 */
#include "engine/core/data_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/field_descs.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

using testing::DeclaredField;
using testing::ErrorOf;
using testing::TRecordingLog;

// The open table as the data file sees it: its session's passwords, the
// cipher of the one that matched, and the flags the file sets.
class TFakeTable : public testing::TFakePasswordTable {
 public:
  // Both strings go to TFakePasswordTable; each test makes its own instance, so no session state
  // or cipher carries over from one file to the next.
  TFakeTable() : TFakePasswordTable("orders", "shop") {}
};


// (Integer, VARCHAR(10)): record size 48, slots at 25 and 30.
std::vector<TFieldDesc> OrderFields() {
  // Positions follow declaration order. The tests write a one-byte marker at each slot's start and
  // the value right after it: Id's value at 26..29, Name's characters from 31.
  return {DeclaredField(1, "Id", kFieldTypeInteger), DeclaredField(2, "Name", kFieldTypeString, 10)};
}

// The description is 18 characters, so the header's length byte at 71 reads 18. last_autoinc 17
// appears at offset 37 and from LastAutoInc after an open.
TDataFileInfo OrderInfo() {
  TDataFileInfo info;
  info.locale_id = 0;
  info.user_major_version = 3;
  info.user_minor_version = 9;
  info.description = "Orders of the shop";
  info.index_page_size = 4096;
  info.blob_block_size = 512;
  info.last_autoinc = 17;
  return info;
}

// Little-endian readers of the raw file bytes, so that the tests check the
// offsets themselves and not the constants that name them.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  // Low byte first: bytes 30 00 give 48. at() throws past the end, so a file shorter than expected
  // fails the test instead of reading outside the vector.
  return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}
int32_t Long(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value = 0;
  // Starts at the highest byte and shifts each lower one in: bytes 04 03 02 01 give 0x01020304.
  // The cast back to int32_t makes a patched -1 read as -1.
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(offset + i);
  return static_cast<int32_t>(value);
}

class DataFileTest : public ::testing::Test {
 public:
  // folder_ is declared before path_, so it is constructed first and the folder exists when the
  // path is built from it.
  DataFileTest() : path_(folder_ / "orders.dat") {}

  std::unique_ptr<TDataFile> NewFile(TFakeTable& table) {
    // The fake table serves as both constructor arguments. FileName must be set before CreateFile
    // or Open, which both use it.
    auto file = std::make_unique<TDataFile>(table, table);
    file->FileName = path_;
    return file;
  }

  // Creates the table file as a table creation does and closes it.
  void CreateTable(const std::vector<TFieldDesc>& fields, const TDataFileInfo& info, TFakeTable& table,
                   uint32_t records = 0) {
    // Order matters: the table info and the field layout must be in place before the forced header
    // write, and descriptors follow the header.
    auto file = NewFile(table);
    file->CreateFile();
    file->SetTableInfo(info);
    file->CreateHeader(fields);
    ASSERT_TRUE(file->WriteHeader(true));
    ASSERT_TRUE(file->WriteFieldDescriptors());
    // Each record takes a slot, gets the next RecordID, a marker at 25 and the low byte of n at
    // 26, then counts. The byte truncates above 255, but no test creates more than 80.
    for (uint32_t n = 1; n <= records; ++n) {
      TRecord* record = file->AllocateRecordSlot(nullptr);
      ASSERT_NE(record, nullptr);
      record->SetRecordID(file->NextRecordID());
      record->Data()[25] = 1;
      record->Data()[26] = static_cast<uint8_t>(n);
      file->IncRecordCount();
      file->ReleaseBuffer(record);
    }
    // Buffers go out before the final header write, so the header on disk never names slots that
    // were not yet written.
    file->FlushBuffers(false);
    file->WriteHeader(false);
    file->Close();
  }

  void CreateOrders(uint32_t records = 0) {
    // A fresh table per creation, so no password or flag from an earlier file leaks in.
    TFakeTable table;
    CreateTable(OrderFields(), OrderInfo(), table, records);
  }

  std::vector<uint8_t> Raw() const {
    std::ifstream in(path_, std::ios::binary);
    // Binary mode and istreambuf_iterator return every byte as stored, without newline
    // translation.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void Patch(size_t offset, const std::vector<uint8_t>& bytes) const {
    // in|out opens the existing file without truncating it; out alone would empty the file before
    // the patch.
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void PatchWord(size_t offset, uint16_t value) const {
    // Low byte first, the order Word reads back.
    Patch(offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
  }
  void PatchLong(size_t offset, int32_t value) const {
    // Shifting the unsigned bits keeps negative values well defined: -1 is written as FF FF FF FF.
    const auto bits = static_cast<uint32_t>(value);
    Patch(offset, {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                   static_cast<uint8_t>(bits >> 24)});
  }
  void PatchShortString(size_t offset, const std::string& text) const {
    // A length byte followed by the characters with no terminator; the bytes after the new text
    // keep their old contents. An empty text writes only the length 0.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    Patch(offset, bytes);
  }
  // Cuts the file, or extends it with zero bytes, to test truncated tables and records that do not
  // end on a slot boundary.
  void Resize(uintmax_t size) const { fs::resize_file(path_, size); }

  testing::TTempFolder folder_{"data_file"};
  std::string path_;
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

TEST_F(DataFileTest, CreatedTableHasTheExactImage) {
  // No records: the file is the 512-byte header plus two 768-byte descriptors, 2048 bytes.
  CreateOrders();
  const std::vector<uint8_t> raw = Raw();
  ASSERT_EQ(raw.size(), 512u + 2 * 768);

  EXPECT_EQ(raw[8], 6);                             // version
  EXPECT_EQ(Long(raw, 25), 0);                      // free-record head
  EXPECT_EQ(Long(raw, 29), 1);                      // next record number
  EXPECT_EQ(Long(raw, 33), 0);                      // last RecordID
  EXPECT_EQ(Long(raw, 37), 17);                     // last autoinc
  EXPECT_EQ(Long(raw, 41), 0);                      // record count
  EXPECT_EQ(Word(raw, 45), 48);                     // record size
  EXPECT_EQ(Word(raw, 47), 2);                      // field count
  EXPECT_EQ(Word(raw, 49), 0);                      // BLOB field count
  EXPECT_EQ(Long(raw, 51), 512);                    // BLOB block size
  EXPECT_EQ(Long(raw, 59), 4096);                   // index page size
  EXPECT_EQ(raw[71], 18);                           // description
  EXPECT_EQ(std::string(raw.begin() + 72, raw.begin() + 90), "Orders of the shop");
  EXPECT_EQ(raw[172], 0);                           // not encrypted
  // Bytes 173..188 hold the 16-byte password check, all zero when the table is not encrypted.
  for (size_t i = 173; i < 189; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(Long(raw, 189), 0);                     // locale
  // The user major and minor versions from OrderInfo, 3 and 9.
  EXPECT_EQ(Word(raw, 193), 3);
  EXPECT_EQ(Word(raw, 195), 9);
  // Everything after the changed byte at 197 up to the first descriptor is zero.
  for (size_t i = 198; i < 512; ++i) EXPECT_EQ(raw[i], 0) << i;

  // The last update is the local time of the write, less 693594 days.
  double stored = 0;
  // The timestamp is 8 bytes at 63, copied in the machine's native double layout. The tolerance of
  // 1.0 / 24 is one hour of a day.
  std::memcpy(&stored, raw.data() + 63, 8);
  EXPECT_NEAR(stored + 693594.0, CurrentLocalDateTime(), 1.0 / 24);

  // Descriptor 1 at 512: Integer "Id", stored size 4, slot at 25.
  EXPECT_EQ(Word(raw, 512 + 0), 1);
  // Byte 514 is the name's length, 2, followed by the characters "Id" at 515 and 516.
  EXPECT_EQ(raw[512 + 2], 2);
  EXPECT_EQ(std::string(raw.begin() + 515, raw.begin() + 517), "Id");
  // Descriptor-relative layout used throughout: type byte at 164, declared size at 166, stored
  // size at 169, slot offset at 172.
  EXPECT_EQ(raw[512 + 164], 6);
  EXPECT_EQ(Word(raw, 512 + 169), 4);
  EXPECT_EQ(Word(raw, 512 + 172), 25);
  // Descriptor 2 at 1280: VARCHAR(10) "Name", stored size 11, slot at 30.
  EXPECT_EQ(Word(raw, 1280 + 0), 2);
  // Type byte 1 for the string field, with its declared size 10 at 166.
  EXPECT_EQ(raw[1280 + 164], 1);
  EXPECT_EQ(Word(raw, 1280 + 166), 10);
  EXPECT_EQ(Word(raw, 1280 + 169), 11);
  EXPECT_EQ(Word(raw, 1280 + 172), 30);
  EXPECT_EQ(Word(raw, 1280 + 589), 2);
}

TEST_F(DataFileTest, HeaderReadsBackAtItsOffsets) {
  TFakeTable table;
  {
    auto file = NewFile(table);
    file->CreateFile();
    TDataFileInfo info = OrderInfo();
    info.locale_id = 1033;
    file->SetTableInfo(info);
    file->CreateHeader(OrderFields());
    // A value whose four bytes all differ shows the byte order on disk.
    file->SetLastRecordID(0x01020304);
    file->SetRecordCount(77);
    // The first BLOB stamp handed out is 1, and it appears at offset 55 once the header is
    // written.
    EXPECT_EQ(file->NextBlobStamp(), 1);
    file->WriteHeader(true);
    file->WriteFieldDescriptors();
    file->Close();
  }
  const std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(Long(raw, 33), 0x01020304);
  EXPECT_EQ(Long(raw, 41), 77);
  // NextBlobStamp advanced the stored counter to 1 before the forced write.
  EXPECT_EQ(Long(raw, 55), 1);
  EXPECT_EQ(Long(raw, 189), 1033);

  auto file = NewFile(table);
  file->Open();
  EXPECT_EQ(file->LastRecordID(), 0x01020304);
  EXPECT_EQ(file->LastAutoInc(), 17);
  EXPECT_EQ(file->RecordCount(), 77);
  EXPECT_EQ(file->RecordSize(), 48);
  EXPECT_EQ(file->FieldCount(), 2);
  EXPECT_EQ(file->BlobFieldCount(), 0);
  EXPECT_EQ(file->BlobBlockSize(), 512);
  EXPECT_EQ(file->IndexPageSize(), 4096);
  // The locale given at creation comes back through the header at 189.
  EXPECT_EQ(file->LocaleID(), 1033u);
  EXPECT_EQ(file->UserMajorVersion(), 3);
  EXPECT_EQ(file->UserMinorVersion(), 9);
  EXPECT_EQ(file->Description(), "Orders of the shop");
  EXPECT_FALSE(file->Encrypted());
  EXPECT_NEAR(file->LastUpdate(), CurrentLocalDateTime(), 1.0 / 24);
  // Records start right after the header and both descriptors: 512 + 2 * 768 = 2048.
  EXPECT_EQ(file->FirstBufferOffset(), 512 + 2 * 768);
  // With the free list empty, FreeRecord is the next slot to append. The record count of 77 was
  // only set, so no slots exist and the next one is 1.
  EXPECT_EQ(file->FreeRecord(), 1);  // the list is empty: the next new slot

  ASSERT_EQ(file->FieldDescs().size(), 2u);
  std::vector<TFieldDesc> expected = OrderFields();
  // The expected descriptors are built the way the file builds them: physical size from the type,
  // 1-based positions, then LayoutFieldSlots for the offsets.
  for (size_t i = 0; i < expected.size(); ++i) {
    CalcFieldPhysicalSize(expected[i]);
    expected[i].position = static_cast<uint16_t>(i + 1);
  }
  LayoutFieldSlots(expected);
  // Whole descriptors are compared, so the name, type, sizes and slot offsets must all match what
  // was written.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(file->FieldDescs()[i], expected[i]) << i;
  EXPECT_NO_THROW(file->VerifyHeader());
}

TEST_F(DataFileTest, SettersMarkTheHeaderOnlyOnAChange) {
  TFakeTable table;
  auto file = NewFile(table);
  file->CreateFile();
  file->SetTableInfo(OrderInfo());
  file->CreateHeader(OrderFields());
  file->WriteHeader(true);
  // A forced write clears the changed mark.
  ASSERT_FALSE(file->Header().Changed());

  // Each setter gets the value the header already holds (count 0, autoinc 17 from OrderInfo, free
  // head 0), so none of them marks it.
  file->SetRecordCount(0);
  file->SetLastAutoInc(17);
  file->SetFreeRecord(0);
  EXPECT_FALSE(file->Header().Changed());
  file->SetLastAutoInc(18);
  EXPECT_TRUE(file->Header().Changed());

  // A forced write of an unchanged header still counts a change and writes
  // the changed byte as 0.
  file->WriteHeader(true);
  // The counter at offset 0 goes up by one on every header write, forced or not.
  const uint32_t counter = file->Header().ChangeCounter();
  ASSERT_TRUE(file->WriteHeader(true));
  EXPECT_EQ(file->Header().ChangeCounter(), counter + 1);
  // Offset 197 is the changed byte; a written header stores it as 0.
  EXPECT_EQ(Raw()[197], 0);
  EXPECT_EQ(static_cast<uint32_t>(Long(Raw(), 0)), counter + 1);

  // The "next" counters always mark it; RecordID and BLOB stamps wrap to 1.
  file->SetLastRecordID(std::numeric_limits<int32_t>::max());
  // The write clears the mark, so the Changed check below shows that NextRecordID itself set it.
  file->WriteHeader(true);
  EXPECT_EQ(file->NextRecordID(), 1);
  EXPECT_TRUE(file->Header().Changed());
  EXPECT_EQ(file->NextRecordID(), 2);
}

TEST_F(DataFileTest, SystemFieldsAndLookups) {
  TFakeTable table;
  CreateOrders();
  auto file = NewFile(table);
  file->Open();
  // The system fields answer to position and number 65535 (RecordID) and 65534 (RecordHash), not
  // to the table's own 1-based positions.
  EXPECT_EQ(file->FieldDescByPosition(65535), &RecordIDFieldDesc());
  EXPECT_EQ(file->FieldDescByNumber(65534), &RecordHashFieldDesc());
  // Name lookups ignore case and surrounding spaces.
  EXPECT_EQ(file->FieldDescByName(" recordid "), &RecordIDFieldDesc());
  EXPECT_EQ(file->FieldDescByName("RECORDHASH"), &RecordHashFieldDesc());
  // FieldNumberByName gives -1 and -2 for the system fields, the 1-based number for a table field,
  // and 0 for an unknown name.
  EXPECT_EQ(file->FieldNumberByName("RecordID"), -1);
  EXPECT_EQ(file->FieldNumberByName("recordhash"), -2);
  EXPECT_EQ(file->FieldNumberByName("name"), 2);
  EXPECT_EQ(file->FieldNumberByName("missing"), 0);
  ASSERT_NE(file->FieldDescByName("NAME"), nullptr);
  EXPECT_EQ(file->FieldDescByName("NAME")->position, 2);
  EXPECT_EQ(file->FieldDescByNumber(1)->name, "Id");
  // Only positions 1..FieldCount name table fields; 0 and 3 give nullptr.
  EXPECT_EQ(file->FieldDescByPosition(3), nullptr);
  EXPECT_EQ(file->FieldDescByPosition(0), nullptr);
}

TEST_F(DataFileTest, RecordSizeLimitsAtCreation) {
  struct TCase {
    const char* what;
    std::vector<TFieldDesc> fields;
    TErrorCode error;
    uint16_t record_size;
  };
  std::vector<TFieldDesc> blobs;
  for (uint16_t n = 1; n <= 129; ++n) blobs.push_back(DeclaredField(n, "B" + std::to_string(n), kFieldTypeBlob));
  std::vector<TFieldDesc> max_blobs(blobs.begin(), blobs.end() - 1);
  // 1025 copies of one field: the field-count limit is reported without any check on duplicate
  // names getting in first.
  std::vector<TFieldDesc> too_many(1025, DeclaredField(1, "F", kFieldTypeSmallInt));
  // 65502 is the largest declared byte size that passes and one more gives VORLEK_RECTOOBIG. Every
  // expected size here (32, 48, 1184, 65528) is a multiple of 8.
  const TCase cases[] = {
      {"no fields", {}, 0, 32},
      {"largest record", {DeclaredField(1, "B", kFieldTypeBytes, 65502)}, 0, 65528},
      {"one byte more", {DeclaredField(1, "B", kFieldTypeBytes, 65503)}, VORLEK_RECTOOBIG, 0},
      {"128 BLOB fields", max_blobs, 0, 1184},  // 25 + 128 x 9 = 1177
      {"129 BLOB fields", blobs, VORLEK_BLOBLIMIT, 0},
      {"1025 fields", too_many, VORLEK_FLDLIMIT, 0},
  };
  for (const TCase& c : cases) {
    TFakeTable table;
    auto file = NewFile(table);
    file->CreateFile();
    file->SetTableInfo(OrderInfo());
    // ErrorOf gives 0 when the lambda throws nothing, so the success cases compare against 0.
    EXPECT_EQ(ErrorOf([&] { file->CreateHeader(c.fields); }), c.error) << c.what;
    // RecordSize is only defined when CreateHeader succeeded.
    if (c.error == 0) {
      EXPECT_EQ(file->RecordSize(), c.record_size) << c.what;
    }
    file->Close();
  }
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

TEST_F(DataFileTest, APasswordProtectedTableEnciphersDescriptorsAndRecords) {
  const std::string password = "open sesame";
  std::vector<uint8_t> plain_record;
  {
    TFakeTable table;
    // The creating session carries the password, so the file gets a cipher to encipher with.
    table.UsePassword(password);
    TDataFileInfo info = OrderInfo();
    info.encrypted = true;
    // The stored check is derived from the password; the next open compares each candidate
    // password against it.
    info.password_check = PasswordCheckFor(password);
    auto file = NewFile(table);
    file->CreateFile();
    file->SetTableInfo(info);
    file->CreateHeader(OrderFields());
    file->WriteHeader(true);
    file->WriteFieldDescriptors();
    TRecord* record = file->AllocateRecordSlot(nullptr);
    ASSERT_NE(record, nullptr);
    record->SetRecordID(file->NextRecordID());
    record->Data()[25] = 1;
    // A known value at Id's slot and "Widget" at Name's let the test search the disk bytes for
    // plain text.
    WriteInt32Value(record->Data() + 26, 4242);
    record->Data()[30] = 1;
    std::memcpy(record->Data() + 31, "Widget", 6);
    // The plain image is copied before release, while the buffer still holds the unenciphered
    // bytes.
    plain_record.assign(record->Data(), record->Data() + record->Size());
    file->ReleaseBuffer(record);
    file->FlushBuffers(false);
    file->WriteHeader(false);
    file->Close();
  }

  const std::vector<uint8_t> raw = Raw();
  // One slot was taken, so the file is 2048 + 48 bytes.
  ASSERT_EQ(raw.size(), 512u + 2 * 768 + 48);
  EXPECT_EQ(raw[172], 1);
  TPasswordCheck stored;
  // The 16 bytes at 173 hold the password check when the flag byte at 172 is 1.
  std::memcpy(stored.data(), raw.data() + 173, 16);
  EXPECT_EQ(stored, PasswordCheckFor(password));
  EXPECT_NE(stored, MD5DigestString(password));  // the digest is not stored in the clear
  EXPECT_TRUE(PasswordCheckMatches(password, stored));
  // The check distinguishes case: a password that differs only in its first letter does not match.
  EXPECT_FALSE(PasswordCheckMatches("Open sesame", stored));
  // The header stays plain; descriptors and the record do not.
  EXPECT_EQ(Word(raw, 45), 48);
  // A plain image of descriptor 1, built as the file would write it unenciphered, for comparison
  // with the disk bytes at 512..1279.
  std::vector<uint8_t> plain_descriptor(768);
  std::vector<TFieldDesc> fields = OrderFields();
  for (TFieldDesc& desc : fields) CalcFieldPhysicalSize(desc);
  LayoutFieldSlots(fields);
  fields[0].position = 1;
  WriteFieldDescImage(fields[0], plain_descriptor.data());
  EXPECT_NE(std::vector<uint8_t>(raw.begin() + 512, raw.begin() + 1280), plain_descriptor);
  // The only record starts at FirstBufferOffset, 2048.
  const std::vector<uint8_t> disk_record(raw.begin() + 2048, raw.end());
  EXPECT_NE(disk_record, plain_record);
  EXPECT_EQ(std::string(disk_record.begin(), disk_record.end()).find("Widget"), std::string::npos);

  // Without the password the table does not open.
  {
    TFakeTable table;
    // No password of the session matches the stored check, so Open refuses with a rights error and
    // the file stays closed.
    table.passwords = {"wrong"};
    auto file = NewFile(table);
    EXPECT_EQ(ErrorOf([&] { file->Open(); }), VORLEK_NOTSUFFTABLERIGHTS);
    EXPECT_FALSE(file->IsOpen);
  }
  // With it, everything reads back as written.
  TFakeTable table;
  // Passwords are tried in turn; the second matches and the table gets its cipher.
  table.passwords = {"wrong", password};
  auto file = NewFile(table);
  file->Open();
  ASSERT_NE(table.cipher, nullptr);
  EXPECT_TRUE(file->Encrypted());
  EXPECT_EQ(file->FieldDescs()[0], fields[0]);
  EXPECT_EQ(file->FieldDescs()[1].name, "Name");
  EXPECT_NO_THROW(file->VerifyHeader());
  // Slot 1 is deciphered on read and equals the bytes prepared before writing.
  TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(record->Data(), record->Data() + record->Size()), plain_record);
  file->ReleaseBuffer(record);
}

// ---------------------------------------------------------------------------
// The free list
// ---------------------------------------------------------------------------

TEST_F(DataFileTest, DeletedSlotsAreReusedLastFreedFirst) {
  // Three live slots, 1 to 3, for the free list to work on.
  CreateOrders(3);
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  ASSERT_EQ(file->BufferCount(), 3u);

  // Fetches a slot by number, links it into the free list and releases the buffer.
  auto free_slot = [&](uint32_t number) {
    TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, number);
    ASSERT_NE(record, nullptr);
    file->FreeRecordSlot(*record);
    file->ReleaseBuffer(record);
  };
  free_slot(2);
  // Each freed slot becomes the list head and links to the previous head: after 2 then 3, the list
  // runs 3 → 2 → end.
  EXPECT_EQ(file->FreeRecord(), 2);
  free_slot(3);
  EXPECT_EQ(file->FreeRecord(), 3);
  // A slot freed twice would link to itself.
  TRecord* freed = file->GetRecord(nullptr, kReadNoAhead, false, 3);
  // Slot 3 is already the head, so freeing it again would make it its own link; the file reports
  // corruption instead.
  EXPECT_EQ(ErrorOf([&] { file->FreeRecordSlot(*freed); }), VORLEK_FILECORRUPT);
  file->ReleaseBuffer(freed);
  file->FlushBuffers(false);
  file->WriteHeader(false);

  // On disk: slot 2 free and ending the list, slot 3 free linking to 2, the
  // live slot 1 holding its own number.
  std::vector<uint8_t> raw = Raw();
  // Slot layout on disk: a status byte, then a 4-byte link. A live slot (status 3) links to its
  // own number; a free slot (status 1) links to the next free slot, and 0 ends the list.
  const size_t slot1 = 2048, slot2 = 2048 + 48, slot3 = 2048 + 96;
  EXPECT_EQ(Long(raw, 25), 3);
  EXPECT_EQ(raw[slot1], 3);
  EXPECT_EQ(Long(raw, slot1 + 1), 1);
  EXPECT_EQ(raw[slot2], 1);
  EXPECT_EQ(Long(raw, slot2 + 1), 0);
  EXPECT_EQ(raw[slot3], 1);
  EXPECT_EQ(Long(raw, slot3 + 1), 2);

  // Reuse pops the head first: 3, then 2, and then, with the list empty, a new slot 4 is appended.
  const uint32_t expected_slots[] = {3, 2, 4};
  for (uint32_t expected : expected_slots) {
    TRecord* record = file->AllocateRecordSlot(nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->BufferNo(), expected);
    EXPECT_EQ(record->Status(), kRecordStatusInUse);
    // A taken slot's link is its own number again and its free link is cleared.
    EXPECT_EQ(record->Link(), static_cast<int32_t>(expected));
    EXPECT_EQ(record->NextFree(), 0);
    EXPECT_TRUE(record->Dirty());
    // A reused slot shows nothing of the record that was deleted there.
    EXPECT_EQ(record->Data()[26], 0);
    file->ReleaseBuffer(record);
  }
  EXPECT_EQ(file->Header().FreeListHead(), 0);
  // Four slots exist, so the next new one is 5.
  EXPECT_EQ(file->FreeRecord(), 5);
  EXPECT_EQ(file->BufferCount(), 4u);
  file->FlushBuffers(false);
  file->WriteHeader(false);
  raw = Raw();
  EXPECT_EQ(raw.size(), 2048u + 4 * 48);
  for (uint32_t n = 1; n <= 4; ++n) {
    // All four slots are now live: status 3, linking to their own numbers.
    EXPECT_EQ(raw[2048 + (n - 1) * 48], 3) << n;
    EXPECT_EQ(Long(raw, 2048 + (n - 1) * 48 + 1), static_cast<int32_t>(n)) << n;
  }
}

// A cursor that finds the table unchanged at each check and reads no more
// than asked.
class TQuietCursor : public TCursorServices {
 public:
  // Counts each check and returns whatever the test put in changed.
  bool CheckTableChanged() override {
    ++change_checks;
    return changed;
  }
  // Read-ahead of 1 for records and BLOBs: any batching seen in the tests comes from the free-list
  // allocation itself.
  uint32_t CursorReadAhead(uint8_t) override { return 1; }
  uint32_t GetBlobReadAhead(uint32_t) override { return 1; }
  void DoRepairLog(std::string_view) override {}

  bool changed = false;
  int change_checks = 0;
};

TEST_F(DataFileTest, AFreeListRunningDownTheFileIsReadInBatches) {
  // Every slot freed from the first up, as a DELETE of all records frees
  // them: the list runs from the last slot down to the first.
  constexpr uint32_t kSlots = 80;
  // Freeing slots 1 to 80 in order leaves 80 as the head, each slot linking to the one below it,
  // and 1 ending the list.
  CreateOrders(kSlots);
  {
    TFakeTable table;
    auto file = NewFile(table);
    file->Open();
    for (uint32_t n = 1; n <= kSlots; ++n) {
      TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, n);
      ASSERT_NE(record, nullptr);
      file->FreeRecordSlot(*record);
      file->ReleaseBuffer(record);
    }
    file->FlushBuffers(false);
    file->WriteHeader(false);
    file->Close();
  }
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  ASSERT_EQ(file->Header().FreeListHead(), static_cast<int32_t>(kSlots));
  TQuietCursor cursor;
  // Reads are counted from here, after the open, so only the allocations count.
  const uint64_t reads_before = file->Counters().disk_reads;
  // Allocation follows the list down from 80 to 1; the loop ends when the unsigned counter reaches
  // 0.
  for (uint32_t expected = kSlots; expected >= 1; --expected) {
    TRecord* record = file->AllocateRecordSlot(&cursor);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->BufferNo(), expected);
    EXPECT_EQ(record->Status(), kRecordStatusInUse);
    EXPECT_EQ(record->Link(), static_cast<int32_t>(expected));
    // A reused slot shows nothing of the record that was deleted there.
    EXPECT_EQ(record->Data()[26], 0) << expected;
    file->ReleaseBuffer(record);
  }
  EXPECT_EQ(file->Header().FreeListHead(), 0);
  // The head alone, then the slots below each taken one in batches: a few
  // reads for the whole list, where a read per slot made one each.
  EXPECT_LE(file->Counters().disk_reads - reads_before, kSlots / 8);
  // The list is used up and nothing was appended, so the next new slot is 81.
  EXPECT_EQ(file->FreeRecord(), static_cast<int32_t>(kSlots) + 1);
}

TEST_F(DataFileTest, AFreeListBatchThatFindsTheTableChangedReadsNothing) {
  CreateOrders(3);
  {
    TFakeTable table;
    auto file = NewFile(table);
    file->Open();
    // Slots freed 1, 2, 3 give the list 3 → 2 → 1.
    for (uint32_t n : {1u, 2u, 3u}) {
      TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, n);
      ASSERT_NE(record, nullptr);
      file->FreeRecordSlot(*record);
      file->ReleaseBuffer(record);
    }
    file->FlushBuffers(false);
    file->WriteHeader(false);
    file->Close();
  }
  TFakeTable table;
  // Changes are looked for at each read that misses the cache.
  table.strict_change_detection = false;
  auto file = NewFile(table);
  file->Open();
  TQuietCursor cursor;
  // Takes slot 3 and leaves 2 as the head.
  file->ReleaseBuffer(file->AllocateRecordSlot(&cursor));
  ASSERT_EQ(file->Header().FreeListHead(), 2);
  // The batch below the taken slot runs the change check first: a table
  // changed on disk gives nothing, as a single slot's read does, and the
  // caller starts over from the head it then finds.
  cursor.changed = true;
  const uint64_t reads_before = file->Counters().disk_reads;
  // The cursor now reports a change: allocation returns nullptr with no disk read and keeps the
  // head at 2.
  EXPECT_EQ(file->AllocateRecordSlot(&cursor), nullptr);
  EXPECT_EQ(file->Counters().disk_reads, reads_before);
  EXPECT_EQ(file->Header().FreeListHead(), 2);
  cursor.changed = false;
  // With the change cleared, the retry takes slot 2 and leaves 1 as the head.
  TRecord* record = file->AllocateRecordSlot(&cursor);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->BufferNo(), 2u);
  file->ReleaseBuffer(record);
  EXPECT_EQ(file->Header().FreeListHead(), 1);
}

TEST_F(DataFileTest, WhileBuffersGoOutTheHeaderOnDiskNamesNoSlotTheyFill) {
  CreateOrders(3);
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  for (uint32_t number : {2u, 3u}) {
    TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, number);
    ASSERT_NE(record, nullptr);
    file->FreeRecordSlot(*record);
    file->ReleaseBuffer(record);
  }
  file->FlushBuffers(false);
  file->WriteHeader(false);
  // After freeing 2 then 3, the stored head is 3.
  ASSERT_EQ(Long(Raw(), 25), 3);

  // Slot 3 leaves the free list for a record. Between its buffer and the new
  // header, a kill would leave a header whose free list starts at slot 3:
  // the list reads empty on disk until the header follows.
  file->ReleaseBuffer(file->AllocateRecordSlot(nullptr));
  // The flush writes slot 3, now live, and before it a header whose list is empty, so no header on
  // disk ever names slot 3 as free while it holds a record.
  EXPECT_TRUE(file->FlushBuffers(false));
  std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(Long(raw, 25), 0);
  EXPECT_EQ(raw[2048 + 96], kRecordStatusInUse);
  file->WriteHeader(false);
  // Only the explicit header write stores the new head, 2.
  EXPECT_EQ(Long(Raw(), 25), 2);

  // Without a change of the free list the header is left alone.
  TRecord* record = file->GetRecord(nullptr, kReadNoAhead, false, 1);
  ASSERT_NE(record, nullptr);
  // A plain data change to a live record, with no free-list change in it.
  record->Data()[26] = 0x5A;
  record->SetDirty(true);
  file->ReleaseBuffer(record);
  const std::vector<uint8_t> before = Raw();
  EXPECT_TRUE(file->FlushBuffers(false));
  const std::vector<uint8_t> after = Raw();
  // The first 512 bytes, the header, are unchanged by this flush.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, after.begin()));
}

TEST_F(DataFileTest, ADamagedFreeListIsNeverFollowedIntoLiveRecords) {
  struct TCase {
    const char* what;
    int32_t head;
    int32_t slot2_status;
    int32_t slot2_link;
  };
  // Each case sets the head and the status and link of slot 2 (at 2048 + 48). A head of 1 points
  // at a live slot, which still has status 3 from creation.
  const TCase cases[] = {
      {"head is a live record", 1, 3, 0},
      {"head beyond the slots", 4, 1, 0},
      {"negative head", -2, 1, 0},
      {"link to itself", 2, 1, 2},
      {"link beyond the slots", 2, 1, 9},
      {"negative link", 2, 1, -1},
  };
  for (const TCase& c : cases) {
    CreateOrders(3);
    PatchLong(25, c.head);
    Patch(2048 + 48, {static_cast<uint8_t>(c.slot2_status)});
    PatchLong(2048 + 48 + 1, c.slot2_link);
    TFakeTable table;
    auto file = NewFile(table);
    file->Open();
    // Every damaged list fails the allocation with VORLEK_FILECORRUPT rather than handing out a
    // live record's slot.
    EXPECT_EQ(ErrorOf([&] { file->ReleaseBuffer(file->AllocateRecordSlot(nullptr)); }), VORLEK_FILECORRUPT)
        << c.what;
    file->Close();
    // The file is removed so each case starts from a newly created one.
    fs::remove(path_);
  }
}

TEST_F(DataFileTest, TruncationLeavesTheDefinitionsAndZeroesTheCounters) {
  CreateOrders(3);
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  // Record slots go away but the header and both descriptors stay: the file is back to 2048 bytes.
  file->TruncateBuffers();
  file->WriteHeader(false);
  const std::vector<uint8_t> raw = Raw();
  EXPECT_EQ(raw.size(), 512u + 2 * 768);
  EXPECT_EQ(Long(raw, 0), 1);  // counter reset to 0, then this write
  EXPECT_EQ(Long(raw, 25), 0);
  EXPECT_EQ(Long(raw, 29), 1);
  EXPECT_EQ(Long(raw, 33), 0);
  // The autoinc counter, 17 at creation, is zeroed with the other counters.
  EXPECT_EQ(Long(raw, 37), 0);
  EXPECT_EQ(Long(raw, 41), 0);
  // The record size stays, because the field definitions are unchanged.
  EXPECT_EQ(Word(raw, 45), 48);
  EXPECT_NO_THROW(file->VerifyHeader());
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

TEST_F(DataFileTest, LockBytesLieBeyondAnyFile) {
  // A record lock byte sits at 4294967295 minus the record number, for records 1 to 200000000:
  // 4294967295 - 200000000 = 4094967295. Numbers outside that range give -1.
  EXPECT_EQ(TDataFile::RecordLockOffset(1), 4294967294);
  EXPECT_EQ(TDataFile::RecordLockOffset(200000000), 4094967295);
  EXPECT_EQ(TDataFile::RecordLockOffset(0), -1);
  EXPECT_EQ(TDataFile::RecordLockOffset(200000001), -1);
  // Semaphores 1 to 1024 sit at 4094967295 minus their number, below the lowest record lock byte;
  // 1025 gives -1.
  EXPECT_EQ(TDataFile::SemaphoreLockOffset(1), 4094967294);
  EXPECT_EQ(TDataFile::SemaphoreLockOffset(1024), 4094967295 - 1024);
  EXPECT_EQ(TDataFile::SemaphoreLockOffset(1025), -1);
}

TEST_F(DataFileTest, RecordTableAndSemaphoreLocksExcludeOtherHandles) {
  // Two handles on one file, each with its own table, so their locks conflict as two sessions'
  // would.
  CreateOrders(2);
  TFakeTable table_a, table_b;
  auto a = NewFile(table_a);
  auto b = NewFile(table_b);
  a->Open();
  b->Open();

  ASSERT_TRUE(a->LockRecord(5));
  EXPECT_FALSE(b->LockRecord(5));
  EXPECT_TRUE(b->LockRecord(6));
  EXPECT_FALSE(b->LockTable());  // a's record lock lies inside the table range
  EXPECT_TRUE(b->UnlockRecord(6));
  // Taking a record lock a second time fails even for the handle that holds it.
  EXPECT_FALSE(a->LockRecord(5));  // held already
  EXPECT_TRUE(a->UnlockRecord(5));
  ASSERT_TRUE(b->LockTable());
  // b's table lock covers every record lock byte, from record 1 to record 200000000.
  EXPECT_FALSE(a->LockRecord(1));
  EXPECT_FALSE(a->LockRecord(200000000));
  // Semaphores lie outside the table range.
  EXPECT_TRUE(a->LockSemaphore(1));
  EXPECT_FALSE(b->LockSemaphore(1));
  // Semaphores stay available while the table lock is held, since they lie below the record range.
  EXPECT_TRUE(b->LockSemaphore(1024));
  EXPECT_FALSE(a->LockSemaphore(1025));
  EXPECT_TRUE(b->UnlockTable());
  EXPECT_TRUE(a->LockRecord(1));
  EXPECT_TRUE(a->UnlockSemaphore(1));
  EXPECT_TRUE(b->UnlockSemaphore(1024));
  EXPECT_TRUE(a->UnlockRecord(1));
  // Record 0 has no lock offset, so its lock always fails.
  EXPECT_FALSE(a->LockRecord(0));
}

// ---------------------------------------------------------------------------
// Verify and repair
// ---------------------------------------------------------------------------

constexpr size_t kField1 = 512;
constexpr size_t kField2 = 512 + 768;

// One damage to a freshly created three-record file, and the lines the verify-only repair logs for
// it, in order.
struct TRepairCase {
  const char* what;
  std::function<void(DataFileTest&)> damage;
  std::vector<std::string> lines;  // verify-only form
  // The repair form of each line ends in ", error fixed", or in
  // ", error cannot be fixed" for the lines named here; then the header
  // still fails its verify.
  std::vector<std::string> unfixable = {};
};

// Each case goes through two repair passes. The verify-only pass logs the bare lines; the
// repairing pass logs each line with a suffix for whether it could be repaired. The repaired
// header is written back and checked again on a new open.
TEST_F(DataFileTest, EachFindingHasItsLineAndItsFix) {
  // In "type 0" the Integer stores nothing, so its slot vanishes and Name's offset, the record
  // length and the slot alignment are all reported. The Integer's default, minimum and maximum are
  // patched with texts that do not parse as integers.
  const std::vector<TRepairCase> cases = {
      {"blank name", [](DataFileTest& t) { t.PatchShortString(kField2 + 2, ""); },
       {"Invalid field name (blank) for field # 2 in table header"}},
      {"first character",
       [](DataFileTest& t) { t.PatchShortString(kField2 + 2, "9Name"); },
       {"Invalid field name (first character) for field 9Name in table header"}},
      {"duplicate name",
       // The later field gives way, with a "_" that keeps its first
       // character valid.
       [](DataFileTest& t) { t.PatchShortString(kField2 + 2, "ID"); },
       {"Invalid field name (duplicate) for field ID in table header"}},
      {"type 0",
       [](DataFileTest& t) { t.Patch(kField1 + 164, {0}); },
       // An unknown type stores nothing, so the record layout moves too.
       {"Invalid field data type (Unknown) for field Id in table header",
        "Invalid field offset for field Name in table header", "Invalid physical record length in table header",
        "Physical records not aligned on even record size boundaries"},
       {"Invalid field data type (Unknown) for field Id in table header"}},
      {"size of an Integer",
       [](DataFileTest& t) { t.PatchWord(kField1 + 166, 7); },
       {"Invalid field length for field Id in table header (7)"}},
      {"size of a string above 512",
       [](DataFileTest& t) { t.PatchWord(kField2 + 166, 600); },
       // The repaired size gives a different record: it is reported too.
       {"Invalid field length for field Name in table header (600)", "Invalid physical record length in table header",
        "Physical records not aligned on even record size boundaries", "Physical record count not correct"}},
      {"size 0 of a string",
       [](DataFileTest& t) { t.PatchWord(kField2 + 166, 0); },
       {"Invalid field length for field Name in table header (0)", "Invalid physical record length in table header",
        "Physical records not aligned on even record size boundaries", "Physical record count not correct"},
       {"Invalid field length for field Name in table header (0)"}},
      {"default, minimum, maximum",
       [](DataFileTest& t) {
         t.PatchShortString(kField1 + 378, "abc");
         t.PatchShortString(kField1 + 176, "1.5x");
         t.PatchShortString(kField1 + 277, "12z");
       },
       {"Invalid default value for field Id in table header", "Invalid minimum value for field Id in table header",
        "Invalid maximum value for field Id in table header"}},
      {"decimals", [](DataFileTest& t) { t.Patch(kField2 + 168, {2}); },
       {"Invalid field decimals for field Name in table header"}},
      {"slot offset",
       [](DataFileTest& t) { t.PatchWord(kField2 + 172, 31); },
       {"Invalid field offset for field Name in table header"}},
      {"field number",
       [](DataFileTest& t) { t.PatchWord(kField2 + 0, 7); },
       {"Invalid field number for field Name in table header"}},
      {"record size", [](DataFileTest& t) { t.PatchWord(45, 56); },
       {"Invalid physical record length in table header"}},
      {"alignment", [](DataFileTest& t) { t.Resize(2048 + 3 * 48 + 5); },
       {"Physical records not aligned on even record size boundaries"}},
      {"slot count", [](DataFileTest& t) { t.PatchLong(29, 9); },
       {"Physical record count not correct"}},
      {"free head", [](DataFileTest& t) { t.PatchLong(25, 4); },
       {"Invalid next free record pointer"}},
      {"negative free head", [](DataFileTest& t) { t.PatchLong(25, -1); },
       {"Invalid next free record pointer"}},
      {"BLOB field count", [](DataFileTest& t) { t.PatchWord(49, 3); },
       {"Invalid BLOB field count in table header"}},
  };

  for (const TRepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    CreateOrders(3);
    c.damage(*this);
    std::vector<std::string> fixed_lines;
    for (const std::string& line : c.lines) {
      // A line named in unfixable gets the "cannot be fixed" suffix; every other line gets
      // "fixed".
      const bool unfixable = std::find(c.unfixable.begin(), c.unfixable.end(), line) != c.unfixable.end();
      fixed_lines.push_back(line + (unfixable ? ", error cannot be fixed" : ", error fixed"));
    }
    {
      TFakeTable table;
      auto file = NewFile(table);
      file->Open();
      // The damage must already show in a plain verify.
      EXPECT_EQ(ErrorOf([&] { file->VerifyHeader(); }), VORLEK_HEADERCORRUPT);
      TRecordingLog verify_log;
      // Verify-only: returns false when anything is found and logs the findings without changing
      // the header.
      EXPECT_FALSE(file->RepairHeader(verify_log, true));
      EXPECT_EQ(verify_log.lines, c.lines);
      TRecordingLog repair_log;
      // The repairing pass still returns false, because findings were made, and logs each line
      // with its suffix.
      EXPECT_FALSE(file->RepairHeader(repair_log, false));
      EXPECT_EQ(repair_log.lines, fixed_lines);
      // The repair changed only memory; the header and descriptors must be written for the reopen
      // to see it.
      file->WriteHeader(false);
      file->WriteFieldDescriptors();
      file->Close();
    }
    TFakeTable table;
    auto file = NewFile(table);
    file->Open();
    // When every finding was repairable, the reopened file passes both the verify and a
    // verify-only repair with no lines.
    if (c.unfixable.empty()) {
      EXPECT_NO_THROW(file->VerifyHeader());
      TRecordingLog log;
      EXPECT_TRUE(file->RepairHeader(log, true));
      EXPECT_TRUE(log.lines.empty());
    } else {
      EXPECT_EQ(ErrorOf([&] { file->VerifyHeader(); }), VORLEK_HEADERCORRUPT);
    }
    // A repair always leaves the free list empty; the table repair rebuilds it.
    EXPECT_EQ(file->Header().FreeListHead(), 0);
    file->Close();
    fs::remove(path_);
  }
}

TEST_F(DataFileTest, RepairedNamesAreUniqueAndPassTheNextVerify) {
  // Names that collide, also with what a first repair would make of them.
  std::vector<TFieldDesc> fields = {
      DeclaredField(1, "Total", kFieldTypeInteger),  DeclaredField(2, "TOTAL", kFieldTypeInteger),
      DeclaredField(3, "_Total", kFieldTypeInteger), DeclaredField(4, "total", kFieldTypeInteger),
      DeclaredField(5, "", kFieldTypeInteger),       DeclaredField(6, "Repaired_Fld5", kFieldTypeInteger)};
  {
    TFakeTable table;
    // Created directly, so the colliding names reach the file without any check at creation.
    CreateTable(fields, OrderInfo(), table);
  }
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  TRecordingLog log;
  // Names compare without case. "TOTAL" becomes "_TOTAL", which hits field 3's "_Total" and
  // becomes "__TOTAL"; "total" hits both and becomes "___total". The blank name becomes
  // "Repaired_Fld5", so field 6's own "Repaired_Fld5" becomes "_Repaired_Fld5".
  EXPECT_FALSE(file->RepairHeader(log, false));
  std::vector<std::string> names;
  for (const TFieldDesc& desc : file->FieldDescs()) names.push_back(desc.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Total", "__TOTAL", "_Total", "___total", "Repaired_Fld5",
                                             "_Repaired_Fld5"}));
  // The repaired names must pass the verify both in memory and after a write, close and reopen on
  // the same object.
  EXPECT_NO_THROW(file->VerifyHeader());
  file->WriteHeader(false);
  file->WriteFieldDescriptors();
  file->Close();
  file->Open();
  EXPECT_NO_THROW(file->VerifyHeader());
}

TEST_F(DataFileTest, AnUnknownLocaleFailsTheVerifyWithItsOwnError) {
  TDataFileInfo info = OrderInfo();
  info.locale_id = 0x7777;
  TFakeTable table;
  CreateTable(OrderFields(), info, table);
  auto file = NewFile(table);
  file->Open();
  // An unknown locale gives its own error, not VORLEK_HEADERCORRUPT.
  EXPECT_EQ(ErrorOf([&] { file->VerifyHeader(); }), VORLEK_CANNOTLOADLDDRV);
}

// ---------------------------------------------------------------------------
// Damaged headers
// ---------------------------------------------------------------------------

TEST_F(DataFileTest, DamagedHeadersGiveHeaderCorruptNeverACrash) {
  struct TCase {
    const char* what;
    std::function<void(DataFileTest&)> damage;
    // A stored size is recomputed from the type and a name is read up to its
    // room: damage there is mended in memory, not refused.
    TErrorCode expected = VORLEK_HEADERCORRUPT;
    // What reads and writes rely on holds (CheckStructure, run by every open
    // of the table): only a verify finds the damage.
    bool usable = false;
  };
  // Builders for the common damages; the offset and value are captured by value because the
  // lambdas outlive this call.
  auto word = [](size_t offset, uint16_t value) {
    return [=](DataFileTest& t) { t.PatchWord(offset, value); };
  };
  auto dword = [](size_t offset, int32_t value) {
    return [=](DataFileTest& t) { t.PatchLong(offset, value); };
  };
  // A field count one short of the file, or 0, and a record size of 47 still pass CheckStructure.
  // Only the verify refuses them.
  const TCase cases[] = {
      {"field count 1025", word(47, 1025)},
      {"field count 65535", word(47, 65535)},
      {"more fields than the file holds", word(47, 9)},
      {"field count 1 short of the file", word(47, 1), VORLEK_HEADERCORRUPT, true},
      {"field count 3", word(47, 3)},
      {"field count 0", word(47, 0), VORLEK_HEADERCORRUPT, true},
      {"record size 0", word(45, 0)},
      {"record size 8", word(45, 8)},
      {"record size 24", word(45, 24)},
      {"record size 47", word(45, 47), VORLEK_HEADERCORRUPT, true},
      {"record size 40: fields do not fit", word(45, 40)},
      {"record size 65535", word(45, 65535)},
      {"BLOB block size 0", dword(51, 0)},
      {"BLOB block size 63", dword(51, 63)},
      {"BLOB block size 65537", dword(51, 65537)},
      {"BLOB block size negative", dword(51, -512)},
      {"index page size 0", dword(59, 0)},
      {"index page size 1 << 30", dword(59, 1 << 30)},
      {"BLOB field count 129", word(49, 129)},
      {"BLOB field count 65535", word(49, 65535)},
      {"free head negative", dword(25, -7), VORLEK_HEADERCORRUPT, true},
      {"free head beyond", dword(25, 1 << 30), VORLEK_HEADERCORRUPT, true},
      {"next record 0", dword(29, 0)},
      {"next record negative", dword(29, -100)},
      {"next record huge", dword(29, std::numeric_limits<int32_t>::max())},
      {"slot offset beyond the record", word(kField2 + 172, 60000)},
      {"stored size huge", word(kField2 + 169, 65535), 0},
      {"declared size huge", word(kField2 + 166, 65535)},
      {"field number 0", word(kField1, 0), VORLEK_HEADERCORRUPT, true},
      {"type 0", [](DataFileTest& t) { t.Patch(kField1 + 164, {0}); }},
      {"type 255 with a size", [](DataFileTest& t) { t.Patch(kField1 + 164, {255}); t.PatchWord(kField1 + 166, 9); }},
      {"name length 255", [](DataFileTest& t) { t.Patch(kField1 + 2, {255}); }, 0, true},
      {"file cut inside a record", [](DataFileTest& t) { t.Resize(2048 + 48 + 20); }},
      {"file cut inside the descriptors", [](DataFileTest& t) { t.Resize(1000); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    CreateOrders(3);
    c.damage(*this);
    TFakeTable table;
    {
      // A first handle on the same table checks what CheckStructure refuses: usable cases must
      // pass it, all others must throw VORLEK_HEADERCORRUPT.
      auto checked = NewFile(table);
      EXPECT_EQ(ErrorOf([&] {
                  checked->Open();
                  checked->CheckStructure();
                }),
                c.usable ? VORLEK_NONE : VORLEK_HEADERCORRUPT);
    }
    auto file = NewFile(table);
    // A second handle opens the file and runs the full verify.
    const TErrorCode code = ErrorOf([&] {
      file->Open();
      file->VerifyHeader();
    });
    EXPECT_EQ(code, c.expected);

    // A table opened for repair skips the verify: whatever the header says,
    // reading and allocating slots gives engine errors or works, nothing
    // worse. (The first open may already have refused the file.)
    if (file->IsOpen) {
      TRecordingLog log;
      // The verify-only repair logs lines exactly when the verify threw.
      ErrorOf([&] { file->RepairHeader(log, true); });
      EXPECT_EQ(log.lines.empty(), c.expected == 0);
      // Slots 1 to 4, one past the last, are read with read-ahead, hashed and released. Any engine
      // error is caught, so only a crash would fail the case.
      for (uint32_t n = 1; n <= 4; ++n) {
        ErrorOf([&] {
          TRecord* record = file->GetRecord(nullptr, kReadForward, true, n);
          if (record == nullptr) return;
          (void)ComputeRecordHash(record->Data(), record->Size(), file->FieldDescs());
          (void)record->RecordID();
          file->ReleaseBuffer(record);
        });
      }
      // Slot allocation is tried too, under the same rule.
      ErrorOf([&] { file->ReleaseBuffer(file->AllocateRecordSlot(nullptr)); });
      // Buffers are dropped without writing, so the damaged file is not written to before it is
      // removed.
      file->FreeAllBuffers();
      file->Close();
    }
    fs::remove(path_);
  }
}

TEST_F(DataFileTest, AHeaderChangedByAnotherHandleIsCheckedAgain) {
  CreateOrders(1);
  TFakeTable table;
  auto file = NewFile(table);
  file->Open();
  // Right after the open, the header on disk matches the one in memory.
  EXPECT_FALSE(file->HeaderChanged());
  // A new change counter makes the file see a changed header. The field count of 3000 makes the
  // reread header fail its check with VORLEK_HEADERCORRUPT.
  PatchLong(0, 12345);
  PatchWord(47, 3000);
  EXPECT_EQ(ErrorOf([&] { file->HeaderChanged(); }), VORLEK_HEADERCORRUPT);
}

}  // namespace
}  // namespace vorlek
