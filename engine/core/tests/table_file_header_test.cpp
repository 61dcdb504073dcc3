/*
 * Tests the 512-byte table file header, first as a bare TTableFileHeader image (its little-endian
 * layout, buffer pointer validity, version and signature checks) and then as TTableFile writes,
 * reads, counts, enciphers, truncates, verifies and repairs it. TTestTableFile is an in-memory
 * BLOB-kind file of 64-byte blocks whose hooks count header stamps and definition calls and can
 * make reading the definitions fail, so a test sees which steps Open and WriteHeader ran.
 * Created() fixes the order most tests rely on: create, write the new header, close, open again.
 * The last file test follows when a file object may claim to know the header bytes on disk while
 * other objects, a commit journal and a cipher act on the same file.
 */
#include "engine/core/table_file_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ErrorAndTableOf;
using testing::ErrorOf;
using testing::TRecordingLog;

// Writes two lowercase digits per byte, high nibble first, so byte 0x4a becomes "4a".
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// The expected hex of the default signature digest, compared against the digest itself and against
// its place in written headers.
constexpr char kDefaultDigestHex[] = "4954a12c11fd19f24dba968e48e573cb";

// A table file of 64-byte blocks after the 512-byte header, with the BLOB
// file's header-changed byte.
class TTestTableFile : public TTableFile {
 public:
  explicit TTestTableFile(TTableServices& table, std::string name)
      : TTableFile(table, TTableFileKind::Blob, kBlobHeaderChangedOffset) {
    InMemory = true;
    FileName = std::move(name);
  }

  uint32_t DiskSize() const override { return 64; }
  int64_t FirstBufferOffset() const override { return kTableHeaderSize; }
  // Only the free list head is checked; the message given here is the line the repair log records.
  bool RepairHeader(TRepairLog& log, bool verify_only) override {
    return RepairFreeListHead(log, verify_only, "Invalid free BLOB block pointer in header");
  }

  // When set, the header goes to disk as it stands even if the table has a cipher.
  bool plain_header = false;  // as the data file keeps it
  bool fail_definitions = false;
  int stamps = 0;
  int definitions_made = 0;
  int definitions_read = 0;

 protected:
  // The base rule applies only when the file does not keep its header plain.
  bool EnciphersHeader() const override { return !plain_header && TTableFile::EnciphersHeader(); }
  void StampHeader() override { ++stamps; }
  void InitDefinitions() override { ++definitions_made; }
  void OpenDefinitions() override {
    ++definitions_read;
    // The failure comes after the counter is raised, so a test still sees that OpenDefinitions was
    // reached.
    if (fail_definitions) RaiseHeaderCorrupt();
  }
};

// Restores the engine's default signature when a test changed it.
struct TSignatureGuard {
  // The default comes back in the destructor, so a test that ends early still leaves later tests
  // on the default signature.
  ~TSignatureGuard() { Engine().SetSignature(kDefaultEngineSignature); }
};

class TableFileHeaderTest : public ::testing::Test {
 protected:
  TableFileHeaderTest() { table_.strict_change_detection = false; }
  // Each test deletes its own file by name, whether it passed or not.
  ~TableFileHeaderTest() override { Engine().Files().DeleteFile(Name(), true); }

  // The current test's name makes the file name, so "VerifyAndRepairTheFreeListHead" works on
  // "TableFileHeaderTest_VerifyAndRepairTheFreeListHead.blb" and no two tests share a file.
  std::string Name() const {
    return std::string("TableFileHeaderTest_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           ".blb";
  }

  // The file's bytes as they lie on disk.
  std::vector<uint8_t> Raw(TTableFile& file, int64_t offset = 0, uint32_t count = kTableHeaderSize) {
    std::vector<uint8_t> bytes(count);
    // Reads through the file itself rather than its header object, so an enciphered header comes
    // back enciphered.
    file.Seek(kFileSeekStart, offset);
    file.Read(bytes.data(), count);
    return bytes;
  }

  // Creates the file, writes its new header and opens it again shared (a
  // file is created exclusively).
  std::unique_ptr<TTestTableFile> Created() {
    auto file = std::make_unique<TTestTableFile>(table_, Name());
    file->CreateFile();
    // A new header has changes to write, so this first write must report true.
    EXPECT_TRUE(file->WriteHeader(false));
    file->Close();
    // Reopening runs the header read and the definitions, as any later user of the file would.
    file->Open();
    return file;
  }

  testing::TFakeTable table_{"orders", "shop"};
};

TEST(TableFileHeaderImageTest, TheDefaultSignatureDigest) {
  // The default signature's digest is 16 bytes long.
  EXPECT_EQ(Hex(DefaultSignatureDigest().data(), 16), kDefaultDigestHex);
}

TEST(TableFileHeaderImageTest, TheCommonPartIsLaidOutLittleEndian) {
  TTableFileHeader header(kDataHeaderChangedOffset);
  // Initialize fills in version 6 and the given digest; the setters below then place known values
  // in the other fields.
  header.Initialize(DefaultSignatureDigest());
  header.SetChangeCounter(0x04030201);
  header.SetFreeListHead(-2);
  header.SetNextBufferNumber(0x11223344);
  const uint8_t* image = header.Image().data();
  // Bytes 0 to 3 hold the change counter low byte first; byte 8 holds the version.
  const std::vector<uint8_t> expected_start = {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 6};
  EXPECT_EQ(std::vector<uint8_t>(image, image + 9), expected_start);
  EXPECT_EQ(Hex(image + kHeaderSignatureDigestOffset, 16), kDefaultDigestHex);
  // Bytes 25 to 28 hold the free list head -2 as 0xFFFFFFFE, little-endian, and bytes 29 to 32 the
  // next buffer number.
  EXPECT_EQ(std::vector<uint8_t>(image + 25, image + 33),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(image[kDataHeaderChangedOffset], 1);
  EXPECT_EQ(header.ChangeCounter(), 0x04030201u);
  EXPECT_EQ(header.FreeListHead(), -2);
  EXPECT_EQ(header.NextBufferNumber(), 0x11223344);
  // Allocated buffers is one less than the next buffer number: 0x11223344 - 1 = 0x11223343.
  EXPECT_EQ(header.AllocatedBuffers(), 0x11223343u);

  header.SetChangeCounter(0xFFFFFFFF);
  // The counter is unsigned 32-bit: 0xFFFFFFFF plus one is 0.
  header.CountChange();  // wraps
  EXPECT_EQ(header.ChangeCounter(), 0u);
}

TEST(TableFileHeaderImageTest, BufferPointerValidity) {
  struct TCase {
    int32_t next, pointer;
    bool valid;
  } cases[] = {
      {1, 0, true},  {1, 1, false},  {1, -1, false},  // no buffers: only 0
      {6, 0, true},  {6, 1, true},   {6, 5, true},    {6, 6, false}, {6, -1, false},
      {0, 0, true},  {0, 1, false},  {-3, 0, true},   {-3, 1, false},
  };
  TTableFileHeader header(kIndexHeaderChangedOffset);
  for (const TCase& c : cases) {
    header.SetNextBufferNumber(c.next);
    // Zero is always valid; any other pointer must lie from 1 up to next - 1, so next 6 admits 1
    // to 5 and next 1, 0 or -3 admits only 0.
    EXPECT_EQ(header.IsValidBufferPointer(c.pointer), c.valid) << c.next << " " << c.pointer;
  }
}

TEST(TableFileHeaderImageTest, VersionAndSignatureCheck) {
  const TMD5Digest custom = MD5DigestString("ALPHA");
  const TMD5Digest other = MD5DigestString("BETA");
  struct TCase {
    uint8_t version;
    TMD5Digest file_digest, engine_digest;
    TErrorCode expected;
  } cases[] = {
      {6, DefaultSignatureDigest(), DefaultSignatureDigest(), 0},
      {6, DefaultSignatureDigest(), custom, 0},  // the default signature opens everywhere
      {6, custom, custom, 0},
      {6, custom, other, VORLEK_BADSIGNATURE},
      {6, custom, DefaultSignatureDigest(), VORLEK_BADSIGNATURE},
      {5, DefaultSignatureDigest(), DefaultSignatureDigest(), VORLEK_OLDVERSION},
      {0, DefaultSignatureDigest(), DefaultSignatureDigest(), VORLEK_OLDVERSION},
      {7, DefaultSignatureDigest(), DefaultSignatureDigest(), VORLEK_BADSIGNATURE},
      {255, DefaultSignatureDigest(), DefaultSignatureDigest(), VORLEK_BADSIGNATURE},
  };
  TTableFileHeader header(kBlobHeaderChangedOffset);
  for (const TCase& c : cases) {
    header.SetVersion(c.version);
    header.SetSignatureDigest(c.file_digest);
    // A version below 6 gives VORLEK_OLDVERSION and one above 6 VORLEK_BADSIGNATURE; at version 6
    // the digests must match unless the file carries the default digest.
    EXPECT_EQ(header.CheckVersionAndSignature(c.engine_digest), c.expected) << int(c.version);
  }
}

TEST_F(TableFileHeaderTest, ANewHeaderIsWrittenAndReadBackByteExact) {
  auto file = Created();
  // Creating runs InitDefinitions once and the reopen runs OpenDefinitions once; the one write
  // stamped the header once.
  EXPECT_EQ(file->definitions_made, 1);
  EXPECT_EQ(file->definitions_read, 1);
  EXPECT_EQ(file->stamps, 1);
  EXPECT_TRUE(table_.modified);
  // The reopen read the header afresh, so the file object no longer holds changes of its own.
  EXPECT_FALSE(file->Header().Changed());

  std::vector<uint8_t> expected(kTableHeaderSize, 0);
  // Byte 0 is the low byte of the change counter, raised from 0 to 1 by the write.
  expected[0] = 1;  // the write counted
  expected[kHeaderVersionOffset] = 6;
  const TMD5Digest& digest = DefaultSignatureDigest();
  std::copy(digest.begin(), digest.end(), expected.begin() + kHeaderSignatureDigestOffset);
  // With no buffers yet, the next buffer number is 1.
  expected[kHeaderNextBufferOffset] = 1;
  expected[kBlobHeaderChangedOffset] = 1;  // written as changed
  EXPECT_EQ(Raw(*file), expected);
  // The digest starts at byte 9, right after the version byte.
  EXPECT_EQ(Hex(Raw(*file).data() + 9, 16), kDefaultDigestHex);

  TTestTableFile reader(table_, Name());
  reader.Open();
  EXPECT_TRUE(reader.IsOpen);
  EXPECT_EQ(reader.definitions_read, 1);
  // The reader clears the flag only in its own image; the disk copy keeps the 1.
  expected[kBlobHeaderChangedOffset] = 0;  // readers clear it
  EXPECT_EQ(std::vector<uint8_t>(reader.Header().Image().begin(), reader.Header().Image().end()), expected);
  EXPECT_EQ(reader.ChangeCounter(), 1u);
  EXPECT_EQ(reader.BufferCount(), 0u);
  // A capacity of at least one shows the buffer cache was set up by Open.
  EXPECT_GE(reader.Capacity(), 1u);  // the cache was set up
}

TEST_F(TableFileHeaderTest, AForcedWriteOfAnUnchangedHeaderCountsAndWritesTheFlagAsZero) {
  auto file = Created();
  table_.modified = false;
  // An unforced write of an unchanged header writes nothing, leaves the counter on disk at 1 and
  // leaves the table unmarked.
  EXPECT_FALSE(file->WriteHeader(false));  // nothing changed, nothing written
  EXPECT_EQ(Raw(*file)[0], 1);
  EXPECT_FALSE(table_.modified);

  EXPECT_TRUE(file->WriteHeader(true));
  std::vector<uint8_t> image = Raw(*file);
  // A forced write counts a change, 1 to 2, yet writes the flag as 0 because the header had no
  // unwritten change.
  EXPECT_EQ(image[0], 2);
  EXPECT_EQ(image[kBlobHeaderChangedOffset], 0);
  EXPECT_EQ(file->stamps, 2);
  EXPECT_TRUE(table_.modified);
}

TEST_F(TableFileHeaderTest, AHeaderChangeNoticeCountsWithoutWriting) {
  auto file = Created();
  table_.modified = false;
  file->NoteHeaderChange();
  // The notice raises the counter in memory from 1 to 2 and marks header and table as changed,
  // while the disk still holds 1.
  EXPECT_EQ(file->ChangeCounter(), 2u);
  EXPECT_TRUE(file->Header().Changed());
  EXPECT_TRUE(table_.modified);
  EXPECT_EQ(Raw(*file)[0], 1);
  EXPECT_TRUE(file->WriteHeader(false));
  // Writing the changed header counts once more, 2 to 3, so a noticed change and its write count
  // as two.
  EXPECT_EQ(Raw(*file)[0], 3);
}

TEST_F(TableFileHeaderTest, HeaderChangedComparesTheCounterOnDisk) {
  auto writer = Created();
  TTestTableFile reader(table_, Name());
  reader.Open();
  // Just after its read, the reader's counter equals the one on disk.
  EXPECT_FALSE(reader.HeaderChanged());
  writer->WriteHeader(true);
  // The writer's forced write raised the disk counter to 2, which the reader sees as a change.
  EXPECT_TRUE(reader.HeaderChanged());
  // Reading ChangeCounter took the disk value, so the next check finds no change.
  EXPECT_EQ(reader.ChangeCounter(), 2u);
  EXPECT_FALSE(reader.HeaderChanged());
}

TEST_F(TableFileHeaderTest, OpenRefusesOtherVersionsAndNamesTheFile) {
  struct TCase {
    uint8_t version;
    TErrorCode code;
  } cases[] = {{5, VORLEK_OLDVERSION}, {7, VORLEK_BADSIGNATURE}, {255, VORLEK_BADSIGNATURE}, {6, 0}};
  for (const TCase& c : cases) {
    auto file = Created();
    file->Header().SetVersion(c.version);
    // A forced write puts the tampered version on disk for the next reader.
    file->WriteHeader(true);
    TTestTableFile reader(table_, Name());
    auto [code, table] = ErrorAndTableOf([&] { reader.Open(); });
    EXPECT_EQ(code, c.code) << int(c.version);
    EXPECT_EQ(reader.IsOpen, c.code == 0);
    if (c.code != 0) {
      // A refused version or signature names the file in the error, and OpenDefinitions is never
      // reached.
      EXPECT_EQ(table, Name());
      EXPECT_EQ(reader.definitions_read, 0);
    }
  }
}

TEST_F(TableFileHeaderTest, CustomSignaturesTieFilesToTheirEngine) {
  TSignatureGuard guard;
  Engine().SetSignature("ALPHA");
  auto file = Created();
  // A custom signature is stored as the MD5 digest of its text.
  EXPECT_EQ(file->Header().SignatureDigest(), MD5DigestString("ALPHA"));
  file->Close();

  Engine().SetSignature("BETA");
  TTestTableFile reader(table_, Name());
  EXPECT_EQ(ErrorOf([&] { reader.Open(); }), VORLEK_BADSIGNATURE);
  Engine().SetSignature("ALPHA");
  // The reader that failed can open again once the engine carries the matching signature.
  reader.Open();
  EXPECT_TRUE(reader.IsOpen);
  reader.Close();

  // A file made under the default signature opens under any.
  Engine().SetSignature(kDefaultEngineSignature);
  // The file is made again under the default signature, so its header carries the default digest.
  file = Created();
  file->Close();
  Engine().SetSignature("BETA");
  reader.Open();
  EXPECT_TRUE(reader.IsOpen);
}

TEST_F(TableFileHeaderTest, FailedDefinitionsLeaveTheFileClosed) {
  auto file = Created();
  TTestTableFile reader(table_, Name());
  reader.fail_definitions = true;
  auto [code, table] = ErrorAndTableOf([&] { reader.Open(); });
  // A failure in the definitions names the table rather than the file, and Open leaves the file
  // closed.
  EXPECT_EQ(code, VORLEK_HEADERCORRUPT);
  EXPECT_EQ(table, "orders");
  EXPECT_FALSE(reader.IsOpen);
}

TEST_F(TableFileHeaderTest, EncryptedTablesEncipherTheHeaderOnDiskOnly) {
  const std::string key = "key";
  // Setting the table's cipher makes the header go to disk enciphered, while the file object keeps
  // it plain.
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(key.data()),
                                      static_cast<uint32_t>(key.size()));
  auto file = Created();
  std::vector<uint8_t> plain(file->Header().Image().begin(), file->Header().Image().end());
  // The reopen cleared the flag in the image; the disk still carries the 1 it was written with.
  plain[kBlobHeaderChangedOffset] = 1;  // as it was written, cleared by the read
  std::vector<uint8_t> image = Raw(*file);
  EXPECT_NE(image, plain);
  // Deciphering the 512 disk bytes with the table's cipher must give back exactly the plain image.
  Engine().DecryptBuffer(*table_.cipher, image.data(), kTableHeaderSize);
  EXPECT_EQ(image, plain);

  TTestTableFile reader(table_, Name());
  reader.Open();
  EXPECT_EQ(reader.Header().Version(), 6);
  EXPECT_EQ(reader.Header().SignatureDigest(), DefaultSignatureDigest());

  // A file that keeps its header plain (the data file) writes it as it is.
  file->plain_header = true;
  file->WriteHeader(true);
  // With plain_header set, the version byte and the counter, now 2, can be read straight from
  // disk.
  EXPECT_EQ(Raw(*file)[kHeaderVersionOffset], 6);
  EXPECT_EQ(Raw(*file)[0], 2);
}

TEST_F(TableFileHeaderTest, AppendingCountsInTheHeaderAndTruncationResetsIt) {
  auto file = Created();
  // AfterOpen runs before any buffer is taken, as in TUnitFile's constructor.
  file->AfterOpen();
  for (uint32_t n = 1; n <= 3; ++n) {
    TBuffer* buffer = file->GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    // Each appended buffer raises the next buffer number to n + 1 and marks the header as changed.
    EXPECT_EQ(file->Header().NextBufferNumber(), static_cast<int32_t>(n + 1));
    EXPECT_TRUE(file->Header().Changed());
    std::vector<uint8_t> bytes(buffer->Size(), static_cast<uint8_t>(n));
    buffer->SetData(bytes.data());
    file->ReleaseBuffer(buffer);
  }
  file->FlushBuffers(false);
  file->Header().SetFreeListHead(2);
  file->Header().SetVersion(5);
  file->WriteHeader(false);
  // Three 64-byte blocks after the header give 512 + 3 * 64 = 704 bytes, the size
  // FileSizeFromBuffers works out.
  EXPECT_EQ(file->GetSize(), file->FileSizeFromBuffers());
  EXPECT_EQ(file->GetSize(), 512 + 3 * 64);

  table_.modified = false;
  file->FreeAllBuffers();
  // Truncation cuts the file back to its header and rebuilds that header fresh: next buffer 1,
  // free head 0 and version 6, dropping the version 5 written above.
  file->TruncateBuffers();
  EXPECT_EQ(file->GetSize(), 512);
  EXPECT_EQ(file->Header().NextBufferNumber(), 1);
  EXPECT_EQ(file->Header().FreeListHead(), 0);
  EXPECT_EQ(file->Header().Version(), 6);
  EXPECT_TRUE(file->Header().Changed());
  // The rebuilt header counts as an unwritten change, and the table is marked as modified.
  EXPECT_TRUE(table_.modified);
}

TEST_F(TableFileHeaderTest, VerifyAndRepairTheFreeListHead) {
  auto file = Created();
  // A head of 0 in a file with no buffers passes, which matches the pointer rule above.
  file->VerifyHeader();  // head 0 in an empty file
  file->Header().SetFreeListHead(1);
  // With next buffer number 1, head 1 points past the last buffer.
  EXPECT_EQ(ErrorOf([&] { file->VerifyHeader(); }), VORLEK_HEADERCORRUPT);

  TRecordingLog log;
  // A verify-only pass logs the finding, changes nothing and returns false.
  EXPECT_FALSE(file->RepairHeader(log, true));
  EXPECT_EQ(file->Header().FreeListHead(), 1);
  // The repair pass sets the head to 0, logs the finding with its fix and still returns false for
  // the fault it found.
  EXPECT_FALSE(file->RepairHeader(log, false));
  EXPECT_EQ(file->Header().FreeListHead(), 0);
  // The now sound header returns true and adds no line to the log.
  EXPECT_TRUE(file->RepairHeader(log, false));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Invalid free BLOB block pointer in header",
                                                 "Invalid free BLOB block pointer in header, error fixed"}));
}

// A commit's journal takes a header's before-image from what the file
// object knows of it; a stale image would be put back over the header by a
// rollback. Known: right after the header was read or written; unknown once
// any other write of this process reached the file (another object of the
// same shared file), for an enciphered header, and outside the header.
TEST_F(TableFileHeaderTest, TheHeaderOnDiskIsKnownOnlyUntilAnotherWriteOfTheProcess) {
  testing::TTempFolder folder("known_header");
  const std::string name = folder.Path() + "orders.blb";
  auto open_file = [&] {
    auto file = std::make_unique<TTestTableFile>(table_, name);
    // A real file on disk lets two objects open the same file and write it independently.
    file->InMemory = false;
    return file;
  };
  auto writer = open_file();
  writer->CreateFile();
  writer->WriteHeader(false);
  writer->Close();
  writer->Open();
  // The header stays plain so the known bytes can be compared byte for byte with the raw disk
  // bytes.
  writer->plain_header = true;
  std::vector<uint8_t> known(kTableHeaderSize);
  auto known_equals_disk = [&](TTestTableFile& file) {
    // False means the object does not know the bytes; true obliges the known copy to equal the
    // disk exactly.
    if (!file.KnownDiskBytes(0, known.data(), kTableHeaderSize)) return false;
    EXPECT_EQ(known, Raw(file));
    return true;
  };
  EXPECT_TRUE(writer->WriteHeader(true));
  EXPECT_TRUE(known_equals_disk(*writer));
  // A range reaching past the header's end is never known, even right after a write.
  EXPECT_FALSE(writer->KnownDiskBytes(kTableHeaderSize - 4, known.data(), 8));

  auto other = open_file();
  other->plain_header = true;
  other->Open();
  // A freshly opened object knows the header it has just read.
  EXPECT_TRUE(known_equals_disk(*other));
  other->WriteHeader(true);
  // The other object's write changed the disk behind the writer, so the writer no longer knows its
  // header.
  EXPECT_FALSE(writer->KnownDiskBytes(0, known.data(), kTableHeaderSize));
  // Reading the header again makes it known again.
  writer->ReadHeader();
  EXPECT_TRUE(known_equals_disk(*writer));
  // A journal put back writes the file by its name, past the object: the
  // header the object wrote since is not known any more.
  {
    const std::vector<uint8_t> covered = Raw(*writer);
    TCommitJournal journal(folder.Path(), false);
    // The journal keeps the header bytes as they are now and restores them on RollBack.
    journal.Cover(*writer, 0, kTableHeaderSize);
    journal.Persist();
    writer->WriteHeader(true);
    journal.RollBack();
    // The rollback put the covered bytes back over the header written after it was taken.
    EXPECT_EQ(Raw(*writer), covered);
    EXPECT_FALSE(writer->KnownDiskBytes(0, known.data(), kTableHeaderSize));
  }
  writer->ReadHeader();
  EXPECT_TRUE(known_equals_disk(*writer));
  // A write past the header: the header is not known any more either (the
  // stamp does not say where a write went).
  const std::vector<uint8_t> unit(64, 7);
  // The other object writes the first 64-byte block only; the writer's header bytes themselves
  // stay as they were.
  other->WriteAt(kTableHeaderSize, unit.data(), static_cast<uint32_t>(unit.size()));
  EXPECT_FALSE(writer->KnownDiskBytes(0, known.data(), kTableHeaderSize));

  writer->ReadHeader();
  const std::string key = "key";
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(key.data()),
                                      static_cast<uint32_t>(key.size()));
  writer->plain_header = false;
  writer->WriteHeader(true);
  // Once the header is enciphered on disk, the object does not claim to know it.
  EXPECT_FALSE(writer->KnownDiskBytes(0, known.data(), kTableHeaderSize));
  other->Close();
  writer->Close();
  table_.cipher.reset();
}

// The tests repeat across the failure: a finding with true is logged bare and only cut, one with
// false gets a suffix before the cut.
TEST(RepairLogTest, FindingsAreCutTo255Characters) {
  TRecordingLog log;
  LogRepairFinding(log, std::string(300, 'x'), true);
  LogRepairFinding(log, std::string(250, 'y'), false);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].size(), 255u);
  // The line is cut to 255 after the suffix is added, so the 250 y's leave room for just five
  // characters of it, ", err".
  EXPECT_EQ(log.lines[1], std::string(250, 'y') + ", err");
}

}  // namespace
}  // namespace vorlek
