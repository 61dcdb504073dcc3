/*
 * Exercises TIndexFile on an in-memory file, built fresh for each test from a fake table and a
 * five-field lookup. A created file is a 512-byte header followed by 32 descriptor slots of 768
 * bytes, 25088 bytes in all, with pages of kPageSize bytes after that. Slot 0 holds the primary,
 * slots 1 to 30 the secondaries and slot 31 the text index. Definitions are checked as in the
 * descriptor tests, and failures raise engine errors that name the table and database. WriteHeader
 * and WriteIndexDescriptors store the definitions, and Reopen reads them back. VerifyHeader raises
 * on damage; RepairHeader logs it and, unless only checking, fixes it.
 */
#include "engine/core/index_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_lists.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/field_map.h"

namespace vorlek {
namespace {

using testing::ErrorOf;
using testing::RaisedBy;
using testing::TRecordingLog;

// The table's fields: 1 Integer "id", 2 String(20) "name", 3 Memo "notes",
// 4 Graphic "photo", 5 Date "born".
testing::TFieldMap TableFields() {
  // Field 5 here is a Date, where the descriptor tests had a BCD.
  testing::TFieldMap fields;
  fields.Add(1, "id", kFieldTypeInteger, kFieldSubtypeNone, 4)
      .Add(2, "name", kFieldTypeString, kFieldSubtypeNone, 21)
      .Add(3, "notes", kFieldTypeBlob, kFieldSubtypeMemo, kBlobReferenceSize)
      .Add(4, "photo", kFieldTypeBlob, kFieldSubtypeGraphic, kBlobReferenceSize)
      .Add(5, "born", kFieldTypeDate, kFieldSubtypeNone, 4);
  return fields;
}

constexpr uint32_t kPageSize = 4096;

class IndexFileTest : public ::testing::Test {
 public:
  // A file object is built before each test. The destructor closes the file and deletes it by
  // name, so no test sees another's data.
  IndexFileTest() : fields_(TableFields()) { file_ = MakeFile(); }
  ~IndexFileTest() override {
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
  }

  static std::string FileName() {
    // Naming the file after the running test keeps each test's file apart.
    return std::string("IndexFileTest_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".idx";
  }

  // Page size and field lookup are set here, before the caller's CreateFile or Open.
  std::unique_ptr<TIndexFile> MakeFile() {
    auto file = std::make_unique<TIndexFile>(table_);
    file->InMemory = true;
    file->FileName = FileName();
    file->SetPageSize(kPageSize);
    file->SetFieldLookup(fields_.Lookup());
    return file;
  }

  // A new object is opened, so everything after this reads only what reached the file.
  void Reopen() {
    file_->Close();
    file_ = MakeFile();
    file_->Open();
  }

  std::vector<uint8_t> ReadBytes(int64_t offset, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    file_->Seek(kFileSeekStart, offset);
    // The qualified base-class Read gets the bytes as stored; the encryption test shows they come
    // back enciphered.
    file_->TEngineFile::Read(bytes.data(), count, false);
    return bytes;
  }

  void WriteBytes(int64_t offset, const std::vector<uint8_t>& bytes) {
    file_->Seek(kFileSeekStart, offset);
    file_->TEngineFile::Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  // A secondary definition with its key size computed from the fields.
  TIndexDesc Definition(std::string name, const std::vector<uint16_t>& numbers, bool unique = false) {
    TIndexDesc desc = testing::KeyedIndex(std::move(name), numbers, unique);
    desc.key_size = static_cast<uint16_t>(ExpectedKeySize(desc, file_->FieldLookup()));
    return desc;
  }

  testing::TFieldMap fields_;
  testing::TFakeTable table_{"parts", "stock"};
  std::unique_ptr<TIndexFile> file_;
};

TEST_F(IndexFileTest, NewFileHoldsTheDefaultPrimaryAndTheTextIndex) {
  file_->CreateFile();
  // 512 header bytes + 32 × 768 descriptor bytes = 25088. There are no pages yet, so the size
  // worked out from the buffers matches.
  EXPECT_EQ(file_->GetSize(), 25088);
  EXPECT_EQ(file_->FileSizeFromBuffers(), 25088);

  const std::vector<uint8_t> header = ReadBytes(0, 512);
  // Byte 8 holds the format version 6, and the signature digest follows from byte 9 up to the free
  // page head at 25.
  EXPECT_EQ(header[8], 6);
  EXPECT_TRUE(std::equal(Engine().SignatureDigest().begin(), Engine().SignatureDigest().end(), header.begin() + 9));
  EXPECT_EQ(ReadInt32Value(header.data() + 25), 0);  // no free page
  EXPECT_EQ(ReadInt32Value(header.data() + 29), 1);  // next page 1
  for (uint32_t i = 33; i < 290; ++i) EXPECT_EQ(header[i], 0) << i;  // no secondaries, empty trees
  // Byte 290 is left unchecked; the rest of the header is zero.
  for (uint32_t i = 291; i < 512; ++i) EXPECT_EQ(header[i], 0) << i;

  const std::vector<uint8_t> slots = ReadBytes(512, 24576);
  std::vector<uint8_t> expected(24576, 0);
  uint8_t* primary = expected.data();
  primary[61] = 5;       // key size: the RecordID's null byte and 4 bytes
  primary[128] = 1;      // unique
  primary[130] = 1;      // one key field ...
  primary[259] = 0xFF;   // ... number 65535, the RecordID
  primary[260] = 0xFF;
  // Slot 31 starts at 31 × 768 = 23808 into the descriptor area.
  uint8_t* text = expected.data() + 31 * 768;
  text[0] = 8;
  std::copy(kTextIndexName.begin(), kTextIndexName.end(), text + 1);
  text[61] = 68;         // key size
  text[129] = 3;         // full compression
  text[515] = 1;         // text index: no subtree counts
  EXPECT_EQ(slots, expected);

  // Both default descriptors read back. With a stored free page of 0, FreePageHead reports 1, the
  // next page.
  Reopen();
  EXPECT_EQ(file_->SecondaryCount(), 0);
  EXPECT_EQ(file_->IndexDescriptor(0), DefaultPrimaryIndexDesc());
  EXPECT_EQ(file_->IndexDescriptor(31), DefaultTextIndexDesc());
  EXPECT_TRUE(file_->HasNoPrimaryKeyFields());
  EXPECT_EQ(file_->FreePageHead(), 1);
  file_->VerifyHeader();
}

TEST_F(IndexFileTest, DefinitionsAreCheckedThenStored) {
  file_->CreateFile();
  // A user primary on the id field replaces the default one, so the file no longer reports a
  // primary without key fields.
  TIndexDesc primary = Definition("", {1}, true);
  file_->SetPrimaryIndex(primary);
  EXPECT_FALSE(file_->HasNoPrimaryKeyFields());
  // Secondaries take the free slots in order, 1 and then 2. "IDX " keeps its trailing blank, which
  // makes "idx" clash with it below.
  EXPECT_EQ(file_->AddIndex(Definition("ByName", {2, 5})), 1);
  EXPECT_EQ(file_->AddIndex(Definition("IDX ", {5})), 2);

  struct TCase {
    const char* what;
    std::function<void()> call;
    TErrorCode code;
    std::string field;
  } cases[] = {
      {"a second user-defined primary", [&] { file_->SetPrimaryIndex(Definition("", {2}, true)); },
       VORLEK_PRIMARYKEYREDEFINE, ""},
      {"a name taken", [&] { file_->AddIndex(Definition("idx", {1})); }, VORLEK_INDEXEXISTS, ""},
      {"a digit first", [&] { file_->AddIndex(Definition("1abc", {1})); }, VORLEK_INVALIDINDEXNAME, ""},
      {"no name", [&] { file_->AddIndex(Definition("", {1})); }, VORLEK_INDEXNAMEREQUIRED, ""},
      {"a memo key field", [&] { file_->AddIndex(Definition("ByNotes", {1, 3})); }, VORLEK_SEARCHCOLREQD, "notes"},
  };
  // Each failing call raises an error carrying the fake table's "parts" and "stock" names, and a
  // bad key field also gives the field's name.
  for (const TCase& c : cases) {
    const TEngineErrorContext error = RaisedBy(c.call);
    EXPECT_EQ(error.code, c.code) << c.what;
    EXPECT_EQ(error.table, "parts") << c.what;
    EXPECT_EQ(error.database, "stock") << c.what;
    EXPECT_EQ(error.field, c.field) << c.what;
  }
  EXPECT_EQ(file_->SecondaryCount(), 2);  // nothing changed on the errors

  // The first write stores the pending definitions and returns true; the second has nothing
  // changed to write and returns false.
  EXPECT_TRUE(file_->WriteIndexDescriptors(false));
  EXPECT_FALSE(file_->WriteIndexDescriptors(false));
  file_->WriteHeader(false);
  Reopen();
  EXPECT_EQ(file_->SecondaryCount(), 2);
  EXPECT_EQ(file_->IndexDescriptor(0), (Definition("", {1}, true)));
  EXPECT_EQ(file_->IndexDescriptor(1), Definition("ByName", {2, 5}));
  // FindIndex compares names as SameIndexName does, gives 0 for the nameless primary and -1 when
  // no slot matches.
  EXPECT_EQ(file_->FindIndex("idx"), 2);
  EXPECT_EQ(file_->FindIndex(" byname"), 1);
  EXPECT_EQ(file_->FindIndex(""), 0);
  EXPECT_EQ(file_->FindIndex("none"), -1);
  file_->VerifyHeader();

  // Emptying the primary brings back the RecordID primary.
  file_->SetRootPage(0, 0);
  file_->DeleteIndex(0, false);
  EXPECT_EQ(file_->IndexDescriptor(0), DefaultPrimaryIndexDesc());
  file_->SetPrimaryIndex(Definition("", {2}, true));  // allowed again
}

TEST_F(IndexFileTest, RemovingTheFirstOfThirtySecondaries) {
  file_->CreateFile();
  // Root pages 100 + i and data pages 200 + i make the shift after the deletion traceable.
  for (int i = 1; i <= 30; ++i) {
    const uint8_t slot = file_->AddIndex(Definition("I" + std::to_string(i), {1}));
    file_->SetRootPage(slot, 100 + i);
    file_->SetDataPage(slot, 200 + i);
  }
  // With slots 1 to 30 full, a 31st secondary is refused. A primary with 129 key fields is refused
  // as well.
  EXPECT_EQ(RaisedBy([&] { file_->AddIndex(Definition("I31", {1})); }).code, VORLEK_INDEXLIMIT);
  TIndexDesc wide = Definition("Wide", {1});
  wide.key_field_count = 129;
  EXPECT_EQ(RaisedBy([&] { file_->SetPrimaryIndex(wide); }).code, VORLEK_INDEXLIMIT);

  // Deleting slot 1 moves slots 2 to 30 down one place together with their pages. Slot s then
  // holds "I" + (s + 1), root 101 + s and data 201 + s; slot 1, for example, holds I2 with pages
  // 102 and 202.
  file_->DeleteIndex(1, true);
  EXPECT_EQ(file_->SecondaryCount(), 29);
  for (uint8_t slot = 1; slot <= 29; ++slot) {
    EXPECT_EQ(file_->IndexDescriptor(slot).name, "I" + std::to_string(slot + 1));
    EXPECT_EQ(file_->RootPage(slot), 101 + slot);
    EXPECT_EQ(file_->DataPage(slot), 201 + slot);
  }
  // The freed slot 30 is cleared to an empty descriptor with no pages, and slot 31 keeps the text
  // index. Slot 32 is past the slots, so asking for its root raises an error.
  EXPECT_EQ(file_->IndexDescriptor(30), TIndexDesc{});
  EXPECT_EQ(file_->RootPage(30), 0);
  EXPECT_EQ(file_->DataPage(30), 0);
  EXPECT_EQ(file_->IndexDescriptor(31), DefaultTextIndexDesc());
  EXPECT_EQ(RaisedBy([&] { file_->RootPage(32); }).code, VORLEK_INDEXCORRUPT);
}

// Each case starts from a new file with secondaries A and B and page 1 allocated, so the next page
// is 2. A root page of 2 or a free page head of 3 then points past the file. Only the undamaged
// case passes VerifyHeader.
TEST_F(IndexFileTest, VerifyFindsEachFault) {
  struct TCase {
    const char* what;
    std::function<void(IndexFileTest&)> damage;
  } cases[] = {
      {"nothing", [](IndexFileTest&) {}},
      {"list 1, 0, 5", [](IndexFileTest& t) {
         TIndexDesc desc = t.Definition("A", {1});
         // The count stays 1, but number 5 sits in the third word, after a zero.
         desc.key_field_numbers[2] = 5;
         t.file_->SetIndexDefinition(1, desc);
       }},
      {"a stored key size that is off", [](IndexFileTest& t) {
         TIndexDesc desc = t.Definition("A", {1});
         // 5 bytes covers the integer alone, below the 9 computed for this non-unique index.
         desc.key_size = 5;
         t.file_->SetIndexDefinition(1, desc);
       }},
      {"a field the table lacks", [](IndexFileTest& t) { t.file_->UpdateIndexDefinition(1, t.Definition("A", {9})); }},
      {"two secondaries of one name", [](IndexFileTest& t) { t.file_->UpdateIndexDefinition(2, t.Definition("a ", {1})); }},
      {"a root page past the file", [](IndexFileTest& t) { t.file_->SetRootPage(2, 2); }},
      {"a data page below 0", [](IndexFileTest& t) { t.file_->SetDataPage(0, -1); }},
      {"a free page head past the file", [](IndexFileTest& t) { t.file_->SetFreePageHead(3); }},
      {"a named primary", [](IndexFileTest& t) {
         TIndexDesc desc = DefaultPrimaryIndexDesc();
         desc.name = "P";
         t.file_->UpdateIndexDefinition(0, desc);
       }},
      {"an integer field in the text index", [](IndexFileTest& t) {
         TIndexDesc desc = DefaultTextIndexDesc();
         desc.key_field_count = 1;
         desc.key_field_numbers[0] = 1;
         t.file_->SetIndexDefinition(31, desc);
       }},
      {"a text index of another name", [](IndexFileTest& t) {
         TIndexDesc desc = DefaultTextIndexDesc();
         desc.name = "Words";
         t.file_->SetIndexDefinition(31, desc);
       }},
  };
  // Closing, deleting and recreating gives each case a fresh file.
  for (const TCase& c : cases) {
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
    file_ = MakeFile();
    file_->CreateFile();
    file_->AddIndex(Definition("A", {1}));
    file_->AddIndex(Definition("B", {2, 5}, true));
    // Getting page 1 allocates it, and releasing the pin leaves it cached.
    TPinnedPage page = file_->GetPage(nullptr, 1, 1);  // one page allocated
    page.Release();
    c.damage(*this);
    const TErrorCode expected = std::string(c.what) == "nothing" ? 0 : VORLEK_HEADERCORRUPT;
    EXPECT_EQ(RaisedBy([&] { file_->VerifyHeader(); }).code, expected) << c.what;
  }
}

TEST_F(IndexFileTest, RepairLogsThenFixes) {
  file_->CreateFile();
  file_->AddIndex(Definition("Good", {1}));
  file_->AddIndex(Definition("Twice", {2}));
  file_->AddIndex(Definition("Memo", {1}));
  file_->AddIndex(Definition("Wide", {1}));
  file_->AddIndex(Definition("Gap", {1, 5}));
  // Damage written the way a broken file would hold it.
  file_->UpdateIndexDefinition(2, Definition("9lives", {2}));
  TIndexDesc memo = Definition("Memo", {1, 3});
  memo.key_size = 10;
  file_->SetIndexDefinition(3, memo);
  TIndexDesc wide = Definition("Wide", {});
  for (int i = 0; i < 70; ++i) wide.key_field_numbers[i] = 2;  // 70 x 22 bytes: too long for the page
  wide.key_field_count = 70;
  file_->SetIndexDefinition(4, wide);
  // Gap keeps the key size 14 computed for fields 1 and 5 (5 + 5 + 4 for a non-unique index). It
  // now lists 1, 0, 5 with a count of 2, so both its size and its count are reported.
  TIndexDesc gap = Definition("Gap", {1, 5});
  gap.key_field_numbers[1] = 0;
  gap.key_field_numbers[2] = 5;
  file_->SetIndexDefinition(5, gap);
  // Root page 7 and a free page head of -4 both lie outside a file with no pages.
  file_->SetRootPage(1, 7);
  file_->SetFreePageHead(-4);
  // The text index gets a foreign name and a date key field.
  TIndexDesc text = DefaultTextIndexDesc();
  text.name = "Words";
  text.key_field_count = 2;
  text.key_field_numbers[0] = 2;
  text.key_field_numbers[1] = 5;  // a date: not text
  file_->SetIndexDefinition(31, text);

  TRecordingLog verify_log;
  // With true, RepairHeader only reports: it logs each finding, fixes nothing and returns false.
  // Findings come with the free page pointer first, then the slots in order, then the text index.
  EXPECT_FALSE(file_->RepairHeader(verify_log, true));
  const std::vector<std::string> findings = {
      "Invalid free index page pointer",
      "Invalid root page pointer for index Good",
      "Invalid index name for index 9lives",
      "Invalid field number 3 in index Memo",
      "Invalid key size of 10 for index Memo",
      "Invalid key size of 1540 for index Wide",
      "Invalid key size of 14 for index Gap",
      "Invalid key field count of 2 for index Gap",
      "Invalid index definition for index Words",
      "Invalid field number 5 in index Words",
  };
  EXPECT_EQ(verify_log.lines, findings);
  EXPECT_EQ(RaisedBy([&] { file_->VerifyHeader(); }).code, VORLEK_HEADERCORRUPT);  // nothing was fixed

  TRecordingLog repair_log;
  // Each line now says how the fault was fixed. A bad name gets a leading underscore and a bad
  // field is dropped from its index. An index whose key cannot fit the page is removed. The text
  // index gets its default name back, which its later line already uses.
  EXPECT_FALSE(file_->RepairHeader(repair_log, false));
  const std::vector<std::string> fixed = {
      "Invalid free index page pointer, error fixed",
      "Invalid root page pointer for index Good, error fixed",
      "Invalid index name for index 9lives, error fixed",
      "Invalid field number 3 in index Memo, error fixed and field removed from index",
      "Invalid key size of 10 for index Memo, error fixed",
      "Invalid key size of 1540 for index Wide, error fixed and index removed",
      "Invalid key size of 14 for index Gap, error fixed",
      "Invalid key field count of 2 for index Gap, error fixed",
      "Invalid index definition for index Words, error fixed",
      "Invalid field number 5 in index Sys Text, error fixed and field removed from index",
  };
  EXPECT_EQ(repair_log.lines, fixed);
  // Removing Wide from slot 4 moves Gap down into it. Gap keeps only field 1, and the text index
  // keeps only the string field.
  EXPECT_EQ(file_->SecondaryCount(), 4);  // "Wide" removed
  EXPECT_EQ(file_->IndexDescriptor(2).name, "_9lives");
  EXPECT_EQ(file_->IndexDescriptor(4).name, "Gap");
  EXPECT_EQ(file_->IndexDescriptor(4).key_field_count, 1);
  EXPECT_EQ(file_->IndexDescriptor(31).key_field_count, 1);
  // DescriptorsChanged reports the repairs as changes that still need writing.
  EXPECT_EQ(file_->DescriptorsChanged(), true);
  file_->VerifyHeader();

  TRecordingLog clean_log;
  // A second check over the repaired header logs nothing and returns true. The writes and the
  // reopen then show the repair is kept on disk.
  EXPECT_TRUE(file_->RepairHeader(clean_log, true));
  EXPECT_TRUE(clean_log.lines.empty());
  file_->WriteHeader(false);
  file_->WriteIndexDescriptors(false);
  Reopen();
  file_->VerifyHeader();
}

// Of the two clashing names, the first, in slot 1, gets the underscore and slot 2 keeps "same". A
// primary with a name and a zero key field is reset to the default primary.
TEST_F(IndexFileTest, RepairOfPrimaryAndDuplicates) {
  file_->CreateFile();
  file_->AddIndex(Definition("Same", {1}));
  file_->AddIndex(Definition("Other", {1}));
  file_->UpdateIndexDefinition(2, Definition("same", {1}));
  TIndexDesc primary = DefaultPrimaryIndexDesc();
  primary.key_field_numbers[0] = 0;
  primary.name = "P";
  file_->SetIndexDefinition(0, primary);

  TRecordingLog log;
  EXPECT_FALSE(file_->RepairHeader(log, false));
  const std::vector<std::string> expected = {
      "Invalid primary index definition, error fixed",
      "Duplicate index name for index Same, error fixed",
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_EQ(file_->IndexDescriptor(0), DefaultPrimaryIndexDesc());
  EXPECT_EQ(file_->IndexDescriptor(1).name, "_Same");
  EXPECT_EQ(file_->IndexDescriptor(2).name, "same");
  file_->VerifyHeader();
}

TEST_F(IndexFileTest, ARepairedHeaderPassesTheNextVerify) {
  // Damage each repair must leave either fixed or removed; found by the
  // index-file fuzz target. Slots: 1 "ByName" on the name (not unique),
  // 2 "ById" on the id (unique).
  struct TCase {
    const char* what;
    std::function<void(IndexFileTest&)> damage;
    // A secondary whose only key field is unusable is removed, leaving 1. A bad primary is reset
    // instead, so both secondaries stay.
    uint8_t secondaries_left;
  } cases[] = {
      {"nothing", [](IndexFileTest&) {}, 2},
      {"a non-unique index whose only key field number is 0", [](IndexFileTest& t) {
         TIndexDesc desc = t.file_->IndexDescriptor(1);
         desc.key_field_numbers[0] = 0;
         t.file_->SetIndexDefinition(1, desc);
       }, 1},
      {"a non-unique index whose only key field the table lacks", [](IndexFileTest& t) {
         TIndexDesc desc = t.file_->IndexDescriptor(1);
         desc.key_field_numbers[0] = 9;
         t.file_->SetIndexDefinition(1, desc);
       }, 1},
      {"a non-unique index keyed on a memo", [](IndexFileTest& t) {
         TIndexDesc desc = t.file_->IndexDescriptor(1);
         desc.key_field_numbers[0] = 3;
         t.file_->SetIndexDefinition(1, desc);
       }, 1},
      {"a unique index whose only key field number is 0", [](IndexFileTest& t) {
         TIndexDesc desc = t.file_->IndexDescriptor(2);
         desc.key_field_numbers[0] = 0;
         t.file_->SetIndexDefinition(2, desc);
       }, 1},
      {"a primary keyed on a field the table lacks", [](IndexFileTest& t) {
         TIndexDesc desc = t.Definition("", {9}, true);
         t.file_->SetIndexDefinition(0, desc);
       }, 2},
  };
  for (const TCase& c : cases) {
    file_->Close();
    Engine().Files().DeleteFile(FileName(), true);
    file_ = MakeFile();
    file_->CreateFile();
    file_->AddIndex(Definition("ByName", {2}));
    file_->AddIndex(Definition("ById", {1}, true));
    c.damage(*this);
    // The damage is written and the file reopened, so the repair works from what was read back.
    file_->WriteHeader(true);
    file_->WriteIndexDescriptors(true);
    Reopen();

    TRecordingLog log;
    // Only the undamaged case needs no repair and returns true. No log line may report a fault
    // that cannot be fixed.
    EXPECT_EQ(file_->RepairHeader(log, false), std::string(c.what) == "nothing") << c.what;
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("cannot be fixed"), std::string::npos) << line;
    file_->WriteHeader(false);
    file_->WriteIndexDescriptors(false);
    Reopen();
    // After the repair is written and reopened, VerifyHeader must pass, and the primary must not
    // be left with key field number 0.
    EXPECT_EQ(ErrorOf([&] { file_->VerifyHeader(); }), VORLEK_NONE) << c.what;
    EXPECT_EQ(file_->SecondaryCount(), c.secondaries_left) << c.what;
    EXPECT_FALSE(file_->IndexDescriptor(0).key_field_numbers[0] == 0) << c.what;
  }
}

TEST_F(IndexFileTest, DamagedFilesDoNotOpen) {
  file_->CreateFile();
  file_->Close();
  // The bytes are changed through a plain view of the file, which opens
  // whatever the file holds.
  TEngineFile raw;
  raw.InMemory = true;
  raw.FileName = FileName();
  raw.Open();
  // patch writes the bytes at offset and returns what was there, so a second call undoes the
  // damage. An empty list changes nothing; it serves the cases whose damage is the page size given
  // to the file object.
  auto patch = [&](int64_t offset, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> original(bytes.size());
    if (bytes.empty()) return original;
    raw.Seek(kFileSeekStart, offset);
    raw.Read(original.data(), static_cast<uint32_t>(original.size()));
    raw.Seek(kFileSeekStart, offset);
    raw.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return original;
  };
  struct TCase {
    const char* what;
    int64_t offset;
    std::vector<uint8_t> bytes;
    uint32_t page_size;
    TErrorCode code;
  } cases[] = {
      {"31 secondary indexes", 33, {31}, kPageSize, VORLEK_HEADERCORRUPT},
      {"255 secondary indexes", 33, {255}, kPageSize, VORLEK_HEADERCORRUPT},
      {"an older version", 8, {5}, kPageSize, VORLEK_OLDVERSION},
      {"an unknown version", 8, {7}, kPageSize, VORLEK_BADSIGNATURE},
      {"a page size of 0", 0, {}, 0, VORLEK_HEADERCORRUPT},
      {"a page size of 16385", 0, {}, 16385, VORLEK_HEADERCORRUPT},
  };
  // Byte 33 holds the secondary count, which may be at most 30. Byte 8 holds the version: 5 is
  // reported as an old version and 7 as a bad signature. Page sizes of 0 and 16385 are refused,
  // and a failed Open leaves the file closed.
  for (const TCase& c : cases) {
    const std::vector<uint8_t> original = patch(c.offset, c.bytes);
    file_ = MakeFile();
    file_->SetPageSize(c.page_size);
    EXPECT_EQ(RaisedBy([&] { file_->Open(); }).code, c.code) << c.what;
    EXPECT_FALSE(file_->IsOpen) << c.what;
    // Restoring the bytes gives the next case a sound file, as the open after the loop confirms.
    patch(c.offset, original);
  }
  file_ = MakeFile();
  file_->Open();  // sound again
  file_->Close();

  // A file cut inside its descriptors cannot be read.
  raw.Seek(kFileSeekStart, 4000);
  // Writing no bytes at offset 4000 cuts the file there, inside the 25088 bytes of header and
  // descriptors.
  raw.Write(nullptr, 0);
  raw.Close();
  file_ = MakeFile();
  EXPECT_EQ(RaisedBy([&] { file_->Open(); }).code, VORLEK_READERR);
}

TEST_F(IndexFileTest, PagesThroughTheCache) {
  file_->CreateFile();
  const uint8_t slot = file_->AddIndex(Definition("ByName", {2}));
  const uint32_t key_size = file_->IndexDescriptor(slot).key_size;
  {
    // Asking for the free page head allocates page 1 for the index. The page takes its key size
    // and uniqueness from the slot's descriptor.
    TPinnedPage root = file_->GetPage(nullptr, slot, file_->FreePageHead());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->KeySize(), key_size);
    EXPECT_FALSE(root->KeyFormat().unique);
    root->SetPageType(kPageTypeRootLeaf);
    std::vector<uint8_t> key(key_size, 0);
    // Each key differs by a letter in byte 1 and by n in its last byte. position is passed by
    // reference, and its value after the insert places the entry value and the used-byte count.
    for (uint32_t n = 0; n < 50; ++n) {
      key[1] = static_cast<uint8_t>('a' + n % 26);
      key[key_size - 1] = static_cast<uint8_t>(n);
      uint32_t position = n;
      root->InsertEntry(key.data(), position);
      root->SetEntryValue(position, static_cast<int32_t>(n + 1));
      root->AdjustUsedBytes(position, true);
    }
    file_->SetRootPage(slot, root->BufferNo());
  }
  // The one page in use is flushed after the 25088 bytes of header and descriptors.
  EXPECT_EQ(file_->AllocatedPages(), 1u);
  EXPECT_TRUE(file_->FlushBuffers(false));
  file_->WriteHeader(false);
  EXPECT_TRUE(file_->WriteIndexDescriptors(false));
  EXPECT_EQ(file_->GetSize(), 25088 + kPageSize);

  Reopen();
  file_->VerifyHeader();
  TPinnedPage root = file_->GetPage(nullptr, slot, file_->RootPage(slot));
  ASSERT_TRUE(root);
  ASSERT_EQ(root->EntryCount(), 50);
  // Entries read back from 1 in insertion order. Entry 27 is n = 26, whose letter is 'a' + 26 % 26
  // = 'a', and entry 50 holds n + 1 = 50.
  EXPECT_EQ(root->GetEntryKey(27)[1], 'a' + 26 % 26);
  EXPECT_EQ(root->GetEntryValue(50), 50);
  root.Release();

  // Page 0 is not a page, and page 3 lies past the next page, 2.
  EXPECT_EQ(RaisedBy([&] { file_->GetPage(nullptr, slot, 0); }).code, VORLEK_INDEXCORRUPT);
  EXPECT_EQ(RaisedBy([&] { file_->GetPage(nullptr, slot, 3); }).code, VORLEK_INDEXCORRUPT);

  // A descriptor whose keys cannot fit three to a page has no readable pages.
  TIndexDesc huge = file_->IndexDescriptor(slot);
  // 1362 exceeds the 1361 allowed at 4096-byte pages. Clearing the cache forces a fresh read,
  // which fails and caches nothing.
  huge.key_size = 1362;
  file_->SetIndexDefinition(slot, huge);
  file_->FreeAllBuffers();
  EXPECT_EQ(RaisedBy([&] { file_->GetPage(nullptr, slot, 1); }).code, VORLEK_INDEXCORRUPT);
  EXPECT_EQ(file_->CachedBufferCount(), 0u);

  // Emptying the file leaves header and descriptors, with every tree gone.
  file_->SetDataPage(31, 1);
  file_->TruncateBuffers();
  EXPECT_EQ(file_->GetSize(), 25088);
  EXPECT_EQ(file_->AllocatedPages(), 0u);
  EXPECT_EQ(file_->RootPage(slot), 0);
  EXPECT_EQ(file_->DataPage(31), 0);
  EXPECT_EQ(file_->SecondaryCount(), 1);
}

TEST_F(IndexFileTest, DamagedPagesAndAFullFile) {
  file_->CreateFile();
  const uint8_t slot = file_->AddIndex(Definition("ById", {1}, true));
  {
    TPinnedPage root = file_->GetPage(nullptr, slot, 1);
    // A branch root whose one entry points to child page 2, which is not allocated yet.
    root->SetPageType(kPageTypeRootBranch);
    std::vector<uint8_t> key(root->KeySize(), 1);
    uint32_t position = 0;
    root->InsertEntry(key.data(), position);
    root->SetEntryValue(position, 2);  // a child the file does not have
  }
  // With the cache cleared, the root is read from the file. Loading it fails because its child
  // lies past the file, and nothing stays cached.
  file_->FlushBuffers(false);
  file_->FreeAllBuffers();
  EXPECT_EQ(RaisedBy([&] { file_->GetPage(nullptr, slot, 1); }).code, VORLEK_INDEXCORRUPT);
  EXPECT_EQ(file_->CachedBufferCount(), 0u);
  {
    // Allocating page 2 makes the child exist, so the same root now loads and its entry 1 still
    // points to 2.
    TPinnedPage child = file_->GetPage(nullptr, slot, 2);  // now it has
    child->SetPageType(kPageTypeLeaf);
  }
  file_->FlushBuffers(false);
  file_->FreeAllBuffers();
  EXPECT_EQ(file_->GetPage(nullptr, slot, 1)->GetEntryValue(1), 2);

  // The file may not grow past the engine's largest file.
  const int64_t pages_at_limit = (Engine().MaxFileSize() - 25088) / kPageSize;
  file_->Header().SetNextBufferNumber(static_cast<int32_t>(pages_at_limit + 2));
  EXPECT_GT(file_->FileSizeFromBuffers(), Engine().MaxFileSize());
  EXPECT_EQ(RaisedBy([&] { file_->GetPage(nullptr, slot, file_->FreePageHead()); }).code, VORLEK_TABLEFULL);
}

TEST_F(IndexFileTest, EncryptedPagesDifferOnDiskAndReadBackEqual) {
  const std::string password = "secret";
  // The cipher is set on the table before CreateFile, and the header, descriptors and pages are
  // then written through it.
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(password.data()),
                                      static_cast<uint32_t>(password.size()));
  file_->CreateFile();
  const uint8_t slot = file_->AddIndex(Definition("ByBorn", {5}, true));
  std::vector<uint8_t> plain_image;
  {
    TPinnedPage page = file_->GetPage(nullptr, slot, 1);
    page->SetPageType(kPageTypeRootLeaf);
    std::vector<uint8_t> key(page->KeySize(), 0x41);
    uint32_t position = 0;
    page->InsertEntry(key.data(), position);
    page->SetEntryValue(position, 1234);
    file_->SetRootPage(slot, 1);
  }
  file_->FlushBuffers(false);
  file_->WriteHeader(false);
  file_->WriteIndexDescriptors(false);

  // Header, descriptors and page are all enciphered on disk.
  std::vector<uint8_t> header = ReadBytes(0, 512);
  // The raw version byte differs from 6. Deciphering the 512 header bytes with the same cipher
  // restores 6 and a secondary count of 1 at byte 33.
  EXPECT_NE(header[8], 6);
  Engine().DecryptBuffer(*table_.cipher, header.data(), 512);
  EXPECT_EQ(header[8], 6);
  EXPECT_EQ(header[33], 1);
  std::vector<uint8_t> slots = ReadBytes(512, 24576);
  EXPECT_NE(slots[61], 5);
  Engine().DecryptBuffer(*table_.cipher, slots.data(), 24576);
  EXPECT_EQ(slots[61], 5);
  // Slot 1 starts 768 bytes into the descriptor area.
  EXPECT_EQ(ReadIndexDesc(slots.data() + 768), file_->IndexDescriptor(slot));
  const std::vector<uint8_t> disk_page = ReadBytes(25088, kPageSize);
  std::vector<uint8_t> page_image = disk_page;
  Engine().DecryptBuffer(*table_.cipher, page_image.data(), kPageSize);
  EXPECT_NE(disk_page, page_image);
  // A plain page starts with its type byte, then a 16-bit entry count at offset 1, and its first
  // key at kPageHeaderSize.
  EXPECT_EQ(page_image[0], kPageTypeRootLeaf);
  EXPECT_EQ(ReadUInt16Value(page_image.data() + 1), 1);
  EXPECT_EQ(page_image[kPageHeaderSize], 0x41);

  // After reopening, the file deciphers its own reads, so the entry comes back as written.
  Reopen();
  file_->VerifyHeader();
  EXPECT_EQ(file_->SecondaryCount(), 1);
  TPinnedPage page = file_->GetPage(nullptr, slot, file_->RootPage(slot));
  ASSERT_EQ(page->EntryCount(), 1);
  EXPECT_EQ(page->GetEntryKey(1)[0], 0x41);
  EXPECT_EQ(page->GetEntryValue(1), 1234);
}

}  // namespace
}  // namespace vorlek
