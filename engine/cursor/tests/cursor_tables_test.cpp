/*
 * Tests the data cursor's table-level operations: create, delete, rename and empty, reading the
 * header of a closed table (including old-format and encrypted tables), and the remote-session
 * path where each operation becomes a request. The parameterized fixture runs each test twice,
 * once on a temporary disk folder and once on an in-memory database. It opens the directory in a
 * fresh session, and at teardown it deletes the tables it made and frees the session. Helpers
 * write raw bytes into table files to plant damaged or old-format tables, and read a closed
 * table's header through a shared cursor. Remote tests queue replies on a recording link before
 * each call, then check the recorded request codes and parameter lists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_tables.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/old_data_header.h"
#include "engine/cursor/table_definition.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

using cursor_test::AppendThroughStorage;
using cursor_test::Bytes;
using cursor_test::TRecordingLink;
using cursor_test::UInt16Bytes;
using cursor_test::UInt32Bytes;
using cursor_test::ErrorContextOf;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::UniqueMemoryPath;

namespace fs = std::filesystem;

// Name (String 20), Amount (Integer), Notes (memo); indexed on Name.
TTableDefinition OrdersTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Name", kFieldTypeString, 0, 20), MakeField(2, "Amount", kFieldTypeInteger),
                       MakeField(3, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  // Field 1 is Name, so this secondary index keys on Name; an opened table shows it in slot 1,
  // after the RecordID primary in slot 0.
  definition.secondary_indexes = {MakeIndex("ByName", {1})};
  definition.index_page_size = 4096;
  definition.blob_block_size = 512;
  return definition;
}

// Has no BLOB field, so a create makes no .blb file, and no secondary index, so an opened table
// reports an index count of 0.
TTableDefinition OneFieldTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Only", kFieldTypeSmallInt)};
  // This 1024 is accepted, while the 100-byte page size a test sets below is refused with
  // VORLEK_INDEXLIMIT.
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// A fresh disk folder, removed with the object.
class TTempFolder {
 public:
  TTempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder, so
    // the pattern's buffer is passed writable through data().
    std::string pattern = (fs::temp_directory_path() / "vorlek_tables_XXXXXX").string();
    path_ = IncludeTrailingBackslash(mkdtemp(pattern.data()));
  }
  ~TTempFolder() {
    // Errors go into an error_code instead of being thrown, because a destructor must not throw; a
    // folder that cannot be removed is left behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copying is deleted so two objects never remove the same folder.
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Every test runs on disk and in the in-memory database.
class CursorTablesTest : public ::testing::TestWithParam<bool> {
 protected:
  // Members initialize in declaration order (folder_, then session_, then directory_), so the disk
  // folder exists before OpenDatabase takes its path; the Memory case still creates the folder but
  // never uses it.
  CursorTablesTest()
      : session_(Engine().CreateSession()),
        directory_(InMemory() ? session_.OpenDatabase("Memory", UniqueMemoryPath(), false, false)
                              : session_.OpenDatabase("Shop", folder_.Path(), false, false)) {}
  ~CursorTablesTest() override {
    // Memory files outlive the session: delete what the test made.
    cursor_test::DeleteAllTables(directory_);
    // The session is freed only after its tables are gone; folder_ is destroyed after this body
    // runs, so the disk folder is removed last.
    Engine().FreeSession(&session_);
  }

  // True for the Memory instantiation and false for Disk.
  bool InMemory() const { return GetParam(); }

  // Cursors start closed. Exclusive is the default because create and empty refuse a shared cursor
  // with VORLEK_NEEDEXCLACCESS.
  std::unique_ptr<TDataCursor> NewCursor(const std::string& name, bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  void Create(const std::string& name, const TTableDefinition& definition, bool overwrite = false) {
    // The temporary cursor is dropped at once, which is enough because CreateTable leaves the
    // cursor closed.
    NewCursor(name)->CreateTable(definition, overwrite);
  }

  std::string FileName(const std::string& name) const { return directory_.Path() + name; }

  // Asks the engine's file layer, so one check covers both disk and memory files.
  bool FileExists(const std::string& name) { return Engine().Files().FileExists(FileName(name), InMemory()); }

  // Writes bytes at offset of one of the directory's files.
  void PatchFile(const std::string& name, int64_t offset, const void* bytes, uint32_t count) {
    TEngineFile file;
    file.InMemory = InMemory();
    file.FileName = FileName(name);
    // Open, not CreateFile, so the file keeps its length and only the count bytes at offset
    // change; this is how tests damage a single header byte.
    file.Open();
    file.Seek(kFileSeekStart, offset);
    file.Write(bytes, count);
    file.Close();
  }

  // CreateFile makes a file holding exactly these bytes, so a test can plant an old-format data
  // file that no create could produce.
  void WriteNewFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    TEngineFile file;
    file.InMemory = InMemory();
    file.FileName = FileName(name);
    file.CreateFile();
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Close();
  }

  // Reads the header of the closed table, so the count reflects what is on file without opening
  // the table.
  uint16_t FieldCountOf(const std::string& name) {
    TTableFileHeader::TImage image = ClosedHeader(name);
    return TDataFileHeader(image).FieldCount();
  }

  // A shared cursor is enough for the header read. The returned text is the password that unlocked
  // the table (empty for an unencrypted one) and is copied out only when password is given; errors
  // from GetDataHeader reach the caller.
  TTableFileHeader::TImage ClosedHeader(const std::string& name, std::string* password = nullptr) {
    TTableFileHeader::TImage header{};
    const std::string text = NewCursor(name, false)->GetDataHeader(header);
    if (password != nullptr) *password = text;
    return header;
  }

  // The order of these three members matters; see the constructor.
  TTempFolder folder_;
  TDataSession& session_;
  TDataDirectory& directory_;
};

// The name generator turns the bool into a readable suffix, so each case shows up as .../Memory or
// .../Disk.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, CursorTablesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

// ---------------------------------------------------------------------------
// Create
// ---------------------------------------------------------------------------

TEST_P(CursorTablesTest, CreateThenReadTheHeaderOfTheClosedTable) {
  // The page and block sizes are set off a multiple of 8 to show the rounding: 4097 becomes 4104
  // and 100 becomes 104, each the next multiple of 8, just as the record size of 61 becomes 64.
  TTableDefinition definition = OrdersTable();
  definition.index_page_size = 4097;  // rounded up to 4104
  definition.blob_block_size = 100;   // rounded up to 104
  definition.locale_id = 1033;
  definition.user_major_version = 3;
  definition.user_minor_version = 7;
  definition.description = "Orders of the shop";
  definition.last_autoinc = 41;
  auto cursor = NewCursor("orders");
  cursor->CreateTable(definition, false);
  // CreateTable writes the files and leaves the cursor closed; OrdersTable has a BLOB field, so
  // all three files exist.
  EXPECT_FALSE(cursor->IsOpen());
  for (const char* file : {"orders.dat", "orders.idx", "orders.blb"}) EXPECT_TRUE(FileExists(file)) << file;

  TTableFileHeader::TImage image{};
  // An unencrypted table gives an empty password text.
  EXPECT_EQ(cursor->GetDataHeader(image), "");
  // The image is read in two ways: as the common header for the version, then as the data header
  // for everything else.
  TTableFileHeader common(kDataHeaderChangedOffset);
  common.Image() = image;
  EXPECT_EQ(common.Version(), kCurrentTableVersion);
  const TDataFileHeader header(common.Image());
  EXPECT_EQ(header.FieldCount(), 3);
  EXPECT_EQ(header.BlobFieldCount(), 1);
  EXPECT_EQ(header.RecordSize(), 25 + 22 + 5 + 9 + 3);  // 61 rounded up to 64
  EXPECT_EQ(header.IndexPageSize(), 4104);
  EXPECT_EQ(header.BlobBlockSize(), 104);
  EXPECT_EQ(header.LocaleID(), 1033u);
  EXPECT_EQ(header.UserMajorVersion(), 3);
  EXPECT_EQ(header.UserMinorVersion(), 7);
  EXPECT_EQ(header.Description(), "Orders of the shop");
  EXPECT_EQ(header.LastAutoInc(), 41);
  EXPECT_EQ(header.RecordCount(), 0);
  EXPECT_FALSE(header.Encrypted());

  // The header accessors of a closed cursor read the same header.
  EXPECT_EQ(cursor->GetIndexPageSize(), 4104);
  EXPECT_EQ(cursor->GetLastAutoInc(), 41);

  // Opened, the table has the completed definition.
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldCount(), 3);
  // Fields are laid out in definition order, so Notes starts after the bytes before it: 25 + 22 +
  // 5 = 52.
  EXPECT_EQ(cursor->GetFieldDesc(3).offset, 25 + 22 + 5);
  EXPECT_EQ(cursor->Table().GetIndexCount(), 1);
  const TIndexDesc& by_name = cursor->Table().GetIndexDefinition(1);
  EXPECT_EQ(by_name.name, "ByName");
  // The ByName key holds Name's 22 bytes plus 4 more, 26 in all.
  EXPECT_EQ(by_name.key_size, 22 + 4);
  EXPECT_EQ(cursor->Table().GetIndexDefinition(0).key_size, 5);  // the RecordID primary
  TTableFileHeader::TImage open_image{};
  // The header read also works on an open cursor and gives the same rounded page size.
  EXPECT_EQ(cursor->GetDataHeader(open_image), "");
  EXPECT_EQ(TDataFileHeader(open_image).IndexPageSize(), 4104);
}

TEST_P(CursorTablesTest, CreateStoresTheFullTextParameters) {
  // The engine defaults are what a table created without full-text arguments must store.
  TLocaleStringList default_words;
  TCharSet default_spaces;
  TCharSet default_includes;
  Engine().GetDefaultTextIndexParams(default_words, default_spaces, default_includes);

  Create("plain", OrdersTable());
  {
    auto cursor = NewCursor("plain");
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetStopWords().Count(), default_words.Count());
    EXPECT_EQ(cursor->GetSpaceChars(), default_spaces);
    EXPECT_EQ(cursor->GetIncludeChars(), default_includes);
  }

  // The list has a duplicate and mixed case. The stored order alpha, Beta, zeta ignores case; by
  // byte value "Beta" would come first, since 'B' sorts before 'a'.
  const std::vector<std::string> words = {"zeta", "alpha", "Beta", "alpha"};
  const TCharSet includes = StringToCharSet("abc");
  // Spaces are passed as an empty set, which counts as not given; the empty word list below, by
  // contrast, counts as given.
  NewCursor("tuned")->CreateTable(OrdersTable(), false, &words, TCharSet{}, includes);
  auto cursor = NewCursor("tuned");
  cursor->OpenCursor();
  const TLocaleStringList& stored = cursor->GetStopWords();
  ASSERT_EQ(stored.Count(), 3);  // sorted, the duplicate dropped
  EXPECT_EQ(stored.Strings(0), "alpha");
  EXPECT_EQ(stored.Strings(1), "Beta");
  EXPECT_EQ(stored.Strings(2), "zeta");
  EXPECT_EQ(cursor->GetSpaceChars(), default_spaces);  // not given: the default kept
  EXPECT_EQ(cursor->GetIncludeChars(), includes);

  // An empty list given is an empty list.
  const std::vector<std::string> none;
  NewCursor("bare")->CreateTable(OrdersTable(), false, &none);
  auto bare = NewCursor("bare");
  bare->OpenCursor();
  EXPECT_EQ(bare->GetStopWords().Count(), 0);
}

// Each guard fires before any file exists: for a shared cursor, for a read-only cursor, and for a
// definition whose field takes the reserved name RecordID.
TEST_P(CursorTablesTest, CreateGuardsComeBeforeAnyFile) {
  auto shared = NewCursor("guarded", false);
  EXPECT_EQ(ErrorOf([&] { shared->CreateTable(OrdersTable(), false); }), VORLEK_NEEDEXCLACCESS);
  auto read_only = NewCursor("guarded");
  read_only->SetReadOnly(true);
  EXPECT_EQ(ErrorOf([&] { read_only->CreateTable(OrdersTable(), false); }), VORLEK_OSEACCES);

  TTableDefinition bad = OrdersTable();
  bad.fields[1].name = "RecordID";
  // The error context names the table, the offending field, and the database by its display name.
  const TEngineErrorContext error = ErrorContextOf([&] { NewCursor("guarded")->CreateTable(bad, false); });
  EXPECT_EQ(error.code, VORLEK_INVALIDFIELDNAME);
  EXPECT_EQ(error.table, "guarded");
  EXPECT_EQ(error.field, "RecordID");
  EXPECT_EQ(error.database, directory_.GetDisplayName());
  EXPECT_FALSE(FileExists("guarded.dat"));

  Create("open", OrdersTable());
  auto open = NewCursor("open");
  open->OpenCursor();
  // A cursor that holds its table open cannot recreate it, even with overwrite.
  EXPECT_EQ(ErrorOf([&] { open->CreateTable(OrdersTable(), true); }), VORLEK_TABLEOPEN);
}

TEST_P(CursorTablesTest, CreateOverAnExistingTable) {
  Create("stock", OrdersTable());
  // Without overwrite, the existing table is refused and keeps its three fields.
  const TEngineErrorContext error = ErrorContextOf([&] { Create("stock", OneFieldTable()); });
  EXPECT_EQ(error.code, VORLEK_TABLEEXISTS);
  EXPECT_EQ(error.table, "stock");
  EXPECT_EQ(FieldCountOf("stock"), 3);  // untouched

  // A definition error never reaches the existing table, overwrite or not.
  TTableDefinition bad = OneFieldTable();
  // Definition checks run before overwrite is considered, so this refusal leaves the old table as
  // it was.
  bad.index_page_size = 100;
  EXPECT_EQ(ErrorOf([&] { Create("stock", bad, true); }), VORLEK_INDEXLIMIT);
  EXPECT_EQ(FieldCountOf("stock"), 3);

  // With overwrite and a valid definition, the table is replaced: both its header and its opened
  // descriptors change.
  Create("stock", OneFieldTable(), true);
  TTableFileHeader::TImage image = ClosedHeader("stock");
  const TDataFileHeader header(image);
  EXPECT_EQ(header.FieldCount(), 1);
  EXPECT_EQ(header.IndexPageSize(), 1024);
  auto cursor = NewCursor("stock");
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDesc(1).name, "Only");
  EXPECT_EQ(cursor->Table().GetIndexCount(), 0);
}

// ---------------------------------------------------------------------------
// Delete and rename
// ---------------------------------------------------------------------------

TEST_P(CursorTablesTest, DeleteRemovesEveryFile) {
  Create("gone", OrdersTable());
  auto open = NewCursor("gone");
  open->OpenCursor();
  // An open table refuses deletion, and its files stay.
  EXPECT_EQ(ErrorOf([&] { open->DeleteTable(); }), VORLEK_TABLEOPEN);
  EXPECT_TRUE(FileExists("gone.dat"));
  open->CloseCursor();

  // Delete accepts a shared cursor once no cursor holds the table open.
  NewCursor("gone", false)->DeleteTable();
  for (const char* file : {"gone.dat", "gone.idx", "gone.blb"}) EXPECT_FALSE(FileExists(file)) << file;
  EXPECT_FALSE(directory_.TableExists("gone", false, false));

  // A table without BLOB fields has no BLOB file to delete.
  Create("small", OneFieldTable());
  EXPECT_FALSE(FileExists("small.blb"));
  NewCursor("small")->DeleteTable();
  EXPECT_FALSE(FileExists("small.dat"));
  // A second delete finds no files and reports VORLEK_OSENOENT.
  EXPECT_EQ(ErrorOf([&] { NewCursor("small")->DeleteTable(); }), VORLEK_OSENOENT);
}

TEST_P(CursorTablesTest, RenameMovesEveryFile) {
  Create("draft", OrdersTable());
  auto open = NewCursor("draft");
  open->OpenCursor();
  // Renaming an open table is refused before any file moves.
  EXPECT_EQ(ErrorOf([&] { open->RenameTable("final"); }), VORLEK_TABLEOPEN);
  EXPECT_FALSE(FileExists("final.dat"));
  open->CloseCursor();

  // All three files take the new name, and the renamed table opens with its fields and index
  // intact.
  NewCursor("draft")->RenameTable("final");
  for (const char* file : {"draft.dat", "draft.idx", "draft.blb"}) EXPECT_FALSE(FileExists(file)) << file;
  for (const char* file : {"final.dat", "final.idx", "final.blb"}) EXPECT_TRUE(FileExists(file)) << file;
  auto renamed = NewCursor("final");
  renamed->OpenCursor();
  EXPECT_EQ(renamed->GetFieldCount(), 3);
  EXPECT_EQ(renamed->Table().GetIndexDefinition(1).name, "ByName");
}

TEST_P(CursorTablesTest, UnreadableTablesAreNeitherDeletedNorRenamed) {
  // Each entry changes one byte of the data file: one inside the signature digest, one raising the
  // version past kCurrentTableVersion. Both are reported as VORLEK_BADSIGNATURE.
  const struct {
    const char* what;
    int64_t offset;
    uint8_t byte;
  } kDamages[] = {
      {"foreign signature", kHeaderSignatureDigestOffset + 3, 0xEE},
      {"version from the future", kHeaderVersionOffset, kCurrentTableVersion + 1},
  };
  for (const auto& damage : kDamages) {
    // Overwrite lets each pass replace the table the previous pass damaged.
    Create("damaged", OrdersTable(), true);
    PatchFile("damaged.dat", damage.offset, &damage.byte, 1);
    EXPECT_EQ(ErrorOf([&] { NewCursor("damaged")->DeleteTable(); }), VORLEK_BADSIGNATURE) << damage.what;
    EXPECT_EQ(ErrorOf([&] { NewCursor("damaged")->RenameTable("other"); }), VORLEK_BADSIGNATURE) << damage.what;
    // Neither failing call touched a file, and the rename created no target.
    for (const char* file : {"damaged.dat", "damaged.idx", "damaged.blb"})
      EXPECT_TRUE(FileExists(file)) << damage.what << " " << file;
    EXPECT_FALSE(FileExists("other.dat")) << damage.what;
  }
}

TEST_P(CursorTablesTest, EncryptedTablesNeedTheirPassword) {
  TTableDefinition definition = OrdersTable();
  definition.encrypted = true;
  definition.password = "Sesame";
  Create("vault", definition);  // the password joins the session

  std::string password;
  TTableFileHeader::TImage image = ClosedHeader("vault", &password);
  EXPECT_EQ(password, "Sesame");
  // The header stores a check of the password, not the text itself; PasswordCheckMatches tests a
  // text against that check.
  EXPECT_TRUE(PasswordCheckMatches("Sesame", TDataFileHeader(image).PasswordCheck()));

  // With the session's passwords gone, both the header read and the delete are refused, and the
  // data file survives.
  session_.RemoveAllPasswords();
  EXPECT_EQ(ErrorOf([&] { ClosedHeader("vault"); }), VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(ErrorOf([&] { NewCursor("vault")->DeleteTable(); }), VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_TRUE(FileExists("vault.dat"));

  // The password event is asked once; a wrong answer is not enough.
  struct TAsker {
    TDataSession* session;
    std::string answer;
    int asked = 0;
  } asker{&session_, "sesame"};
  TPasswordCallback callback;
  // Each call counts itself, adds the current answer to the session's passwords, and returns true.
  callback.code = [](void* data) {
    auto& self = *static_cast<TAsker*>(data);
    ++self.asked;
    self.session->AddPassword(self.answer);
    return true;
  };
  callback.data = &asker;
  session_.SetPasswordCallback(callback);
  // "sesame" differs in case from the stored password, so the read still fails after the
  // callback's single call.
  EXPECT_EQ(ErrorOf([&] { ClosedHeader("vault"); }), VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asker.asked, 1);
  asker.answer = "Sesame";
  // With the right answer the header reads: its encrypted byte is 1, and the returned text is the
  // password that unlocked it.
  EXPECT_EQ(ClosedHeader("vault", &password)[kDataHeaderEncryptedOffset], 1);
  EXPECT_EQ(password, "Sesame");
  EXPECT_EQ(asker.asked, 2);
  // The callback points at asker on this test's stack, but the session lives until the fixture's
  // destructor, so the callback is cleared before the test returns.
  session_.SetPasswordCallback({});
}

// ---------------------------------------------------------------------------
// Old table versions
// ---------------------------------------------------------------------------

std::vector<uint8_t> OldHeader(uint8_t version, bool encrypted, const std::string& description,
                               const std::string& password) {
  // A zeroed 600-byte buffer, of which tests copy the first TImage-size bytes; fields are placed
  // at the old layout's offsets.
  std::vector<uint8_t> bytes(600, 0);
  uint8_t* old = bytes.data();
  // Each field gets a distinct value, so a misplaced mapping shows up in the checks.
  WriteInt32Value(old + kOldDataHeaderChangeCounterOffset, 77);
  WriteInt32Value(old + kOldDataHeaderBlobBlockSizeOffset, 256);
  old[kOldDataHeaderVersionOffset] = version;
  WriteInt32Value(old + kOldDataHeaderFreeRecordOffset, 2);
  WriteInt32Value(old + kOldDataHeaderNextRecordOffset, 6);
  WriteInt32Value(old + kOldDataHeaderLastRecordIDOffset, 1234);
  WriteUInt16Value(old + kOldDataHeaderRecordSizeOffset, 48);
  WriteUInt16Value(old + kOldDataHeaderFieldCountOffset, 4);
  WriteUInt16Value(old + kOldDataHeaderBlobFieldCountOffset, 1);
  WriteDoubleValue(old + kOldDataHeaderLastUpdateOffset, 36000.5);
  WriteShortString(old + kOldDataHeaderDescriptionOffset, kOldDataHeaderDescriptionLength, description);
  old[kOldDataHeaderEncryptedOffset] = encrypted ? 1 : 0;
  WriteShortString(old + kOldDataHeaderPasswordOffset, kOldDataHeaderPasswordLength, password);
  // Scrambling covers one byte more than each text's length constant, starting at the text's
  // offset; ConvertOldDataHeader has to undo that same span.
  if (encrypted) {
    ScrambleBytes(old + kOldDataHeaderDescriptionOffset, 1 + kOldDataHeaderDescriptionLength,
                  kOldHeaderScrambleSeedHigh, kOldHeaderScrambleSeedLow);
    ScrambleBytes(old + kOldDataHeaderPasswordOffset, 1 + kOldDataHeaderPasswordLength, kOldHeaderScrambleSeedHigh,
                  kOldHeaderScrambleSeedLow);
  }
  // The locale is split into two 16-bit halves; read back as one value, it is 0x0001 << 16 |
  // 0x0409 = 0x00010409.
  WriteUInt16Value(old + kOldDataHeaderLocaleLowOffset, 0x0409);
  WriteUInt16Value(old + kOldDataHeaderLocaleHighOffset, 0x0001);
  WriteUInt16Value(old + kOldDataHeaderUserMajorVersionOffset, 2);
  WriteUInt16Value(old + kOldDataHeaderUserMinorVersionOffset, 9);
  WriteInt32Value(old + kOldDataHeaderBlobStampOffset, 555);
  return bytes;
}

TEST(OldDataHeaderTest, MapsEveryFieldIntoTheCurrentLayout) {
  const std::vector<uint8_t> bytes = OldHeader(4, false, "Old stock", "");
  TTableFileHeader::TImage old{};
  std::memcpy(old.data(), bytes.data(), old.size());
  // Any digest will do, since the conversion stores whichever one it is given.
  const TMD5Digest digest = MD5DigestString("another engine");
  TConvertedDataHeader converted = ConvertOldDataHeader(old, digest);
  TTableFileHeader common(kDataHeaderChangedOffset);
  common.Image() = converted.header;
  const TDataFileHeader header(common.Image());
  EXPECT_EQ(common.ChangeCounter(), 77u);
  EXPECT_EQ(common.Version(), 4);
  EXPECT_EQ(common.SignatureDigest(), digest);
  // The old free-record and next-record values become a free list head of 2 and a next buffer
  // number of 6.
  EXPECT_EQ(common.FreeListHead(), 2);
  EXPECT_EQ(common.NextBufferNumber(), 6);
  EXPECT_EQ(header.LastRecordID(), 1234);
  // The auto-increment counter starts at the old last record ID, 1234.
  EXPECT_EQ(header.LastAutoInc(), 1234);
  EXPECT_EQ(header.RecordCount(), 0);
  EXPECT_EQ(header.RecordSize(), 48);
  EXPECT_EQ(header.FieldCount(), 4);
  EXPECT_EQ(header.BlobFieldCount(), 1);
  EXPECT_EQ(header.BlobBlockSize(), 256);
  EXPECT_EQ(header.BlobStamp(), 555);
  // Values OldHeader never writes come out fixed: a record count of 0, an index page size of 4096,
  // and an empty password check.
  EXPECT_EQ(header.IndexPageSize(), 4096);
  EXPECT_EQ(header.StoredLastUpdate(), 36000.5);
  EXPECT_EQ(header.Description(), "Old stock");
  EXPECT_FALSE(header.Encrypted());
  EXPECT_EQ(header.PasswordCheck(), TPasswordCheck{});
  EXPECT_EQ(header.LocaleID(), 0x00010409u);
  EXPECT_EQ(header.UserMajorVersion(), 2);
  EXPECT_EQ(header.UserMinorVersion(), 9);
  EXPECT_EQ(converted.password, "");

  // An encrypted header's description and password are unscrambled; the
  // longest description that fits the old room survives whole.
  const std::string long_description(kOldDataHeaderDescriptionLength, 'd');
  const std::vector<uint8_t> secret = OldHeader(2, true, long_description, "open up");
  std::memcpy(old.data(), secret.data(), old.size());
  converted = ConvertOldDataHeader(old, digest);
  common.Image() = converted.header;
  EXPECT_EQ(TDataFileHeader(common.Image()).Description(), long_description);
  EXPECT_TRUE(TDataFileHeader(common.Image()).Encrypted());
  EXPECT_EQ(converted.password, "open up");
}

TEST_P(CursorTablesTest, HeaderOfAnOldTableInTheCurrentShape) {
  // Read through a cursor, the header carries the engine's own signature digest.
  WriteNewFile("legacy.dat", OldHeader(4, false, "Legacy", ""));
  TTableFileHeader::TImage image = ClosedHeader("legacy");
  TTableFileHeader common(kDataHeaderChangedOffset);
  common.Image() = image;
  const TDataFileHeader header(common.Image());
  EXPECT_EQ(common.Version(), 4);
  EXPECT_EQ(common.SignatureDigest(), Engine().SignatureDigest());
  EXPECT_EQ(header.IndexPageSize(), 4096);
  EXPECT_EQ(header.RecordCount(), 0);
  EXPECT_EQ(header.LastAutoInc(), header.LastRecordID());
  EXPECT_EQ(header.Description(), "Legacy");

  // An encrypted old table is known by its password text.
  WriteNewFile("locked.dat", OldHeader(3, true, "Locked", "pass"));
  EXPECT_EQ(ErrorOf([&] { ClosedHeader("locked"); }), VORLEK_NOTSUFFTABLERIGHTS);
  session_.AddPassword("pass");
  std::string password;
  // Once AddPassword supplies the password, the read succeeds and returns that same text.
  image = ClosedHeader("locked", &password);
  EXPECT_EQ(password, "pass");
  common.Image() = image;
  EXPECT_EQ(TDataFileHeader(common.Image()).Description(), "Locked");
}

// ---------------------------------------------------------------------------
// Create and keep open
// ---------------------------------------------------------------------------

// Definitions of the shapes a created table takes: BLOB fields and a
// secondary index, a keyed primary of mixed directions as a sorted answer
// has, a table of one field with a locale and a description.
std::vector<std::pair<std::string, TTableDefinition>> CreatedShapes() {
  // Adds field types OrdersTable lacks: BCD with 2 decimals, date, large integer, and fixed bytes.
  TTableDefinition keyed;
  keyed.fields = {MakeField(1, "Name", kFieldTypeString, 0, 30), MakeField(2, "Price", kFieldTypeBcd, 0, 20),
                  MakeField(3, "Day", kFieldTypeDate), MakeField(4, "Count", kFieldTypeLargeInt),
                  MakeField(5, "Raw", kFieldTypeBytes, 0, 7)};
  keyed.fields[1].decimals = 2;
  keyed.primary_index = MakeIndex("", {3, 1, kRecordIDFieldNumber}, true, {1, 0, 0}, true);
  keyed.secondary_indexes = {MakeIndex("ByCount", {4}, false, {1})};
  keyed.index_page_size = 2048;
  TTableDefinition plain = OneFieldTable();
  plain.locale_id = 1033;
  plain.description = "One field";
  plain.last_autoinc = 9;
  // The names serve both as table names and as scoped-trace labels.
  return {{"orders", OrdersTable()}, {"keyed", keyed}, {"plain", plain}};
}

// What an open table holds of its definition: descriptors and headers.
struct THeldTableState {
  // Holds the field descriptors from 1 to the field count and every index slot, not just the used
  // ones, so unused slots must match too.
  std::vector<TFieldDesc> fields;
  std::array<TIndexDesc, kIndexSlotCount> indexes{};
  TTableFileHeader::TImage data_header{};
  TTableFileHeader::TImage index_header{};
  TTableFileHeader::TImage blob_header{};
  uint16_t record_size = 0;
  int32_t record_count = 0;
  uint8_t index_count = 0;
  // Defaulted equality compares every member, including the whole header images.
  bool operator==(const THeldTableState&) const = default;
};

THeldTableState HeldState(const TDataTable& table) {
  THeldTableState state;
  for (uint16_t position = 1; position <= table.GetFieldCount(); ++position)
    state.fields.push_back(*table.GetFieldDescriptor(position));
  for (uint8_t slot = 0; slot < kIndexSlotCount; ++slot) state.indexes[slot] = table.IndexFile().IndexDescriptor(slot);
  state.data_header = table.GetDataHeader();
  state.index_header = table.GetIndexHeader();
  // Only tables with BLOB fields have a BLOB header; otherwise blob_header stays zero-filled on
  // both sides of a comparison.
  if (table.GetBlobFieldCount() > 0) state.blob_header = table.GetBlobHeader();
  state.record_size = table.GetRecordSize();
  state.record_count = table.GetRecordCount();
  state.index_count = table.GetIndexCount();
  return state;
}

TEST_P(CursorTablesTest, CreatedTableHoldsWhatAReadBackOfItsFilesGives) {
  // Each definition is copied out of its pair, so validation works on the copy. The table is
  // created at the directory level, closed, and reopened, and the state held right after the
  // create must equal the state read back from the files.
  for (auto [name, definition] : CreatedShapes()) {
    SCOPED_TRACE(name);
    ValidateTableDefinition(definition, {.table = name, .database = "Shop"});
    TDataTable& created = directory_.CreateTable(name, false, definition);
    const THeldTableState held = HeldState(created);
    directory_.CloseTable(created, false, false, false, false);
    TDataTable& opened = directory_.OpenTable(name, "", true, false, false, false, false, false);
    const THeldTableState read_back = HeldState(opened);
    // Fields and indexes are compared first, so a failure shows which part differs.
    EXPECT_TRUE(read_back.fields == held.fields);
    EXPECT_TRUE(read_back.indexes == held.indexes);
    EXPECT_TRUE(read_back == held);
    directory_.CloseTable(opened, false, false, false, false);
  }
}

TEST_P(CursorTablesTest, CreateTableOpenLeavesTheCursorAsAnOpenOfTheWrittenTable) {
  // CreateTableOpen on one cursor is compared with CreateTable plus OpenCursor on another cursor
  // under a second name.
  for (const auto& [name, definition] : CreatedShapes()) {
    SCOPED_TRACE(name);
    auto held = NewCursor(name);
    TCursorTables(*held).CreateTableOpen(definition);
    auto closed = NewCursor(name + "_closed");
    closed->CreateTable(definition, false);
    closed->OpenCursor();
    ASSERT_TRUE(held->IsOpen());
    EXPECT_TRUE(HeldState(held->Table()).fields == HeldState(closed->Table()).fields);
    EXPECT_TRUE(HeldState(held->Table()).indexes == HeldState(closed->Table()).indexes);
    ASSERT_EQ(held->GetFieldCount(), closed->GetFieldCount());
    for (uint16_t number = 1; number <= held->GetFieldCount(); ++number) {
      TFieldDesc mine = held->GetFieldDesc(number);
      TFieldDesc theirs = closed->GetFieldDesc(number);
      mine.origin.clear();  // names the table
      theirs.origin.clear();
      EXPECT_TRUE(mine == theirs) << number;
    }
    EXPECT_EQ(held->GetRecordSize(), closed->GetRecordSize());
    // Both cursors sit on the same index and at the same ends.
    EXPECT_EQ(held->CurrentIndexNumber(), closed->CurrentIndexNumber());
    EXPECT_EQ(held->IsBOF(), closed->IsBOF());
    EXPECT_EQ(held->IsEOF(), closed->IsEOF());
    EXPECT_EQ(held->GetTableRecordCount(), 0);
    EXPECT_EQ(held->GetStopWords().Count(), closed->GetStopWords().Count());
    EXPECT_EQ(held->GetSpaceChars(), closed->GetSpaceChars());
    EXPECT_EQ(held->GetIncludeChars(), closed->GetIncludeChars());

    // A record written through the held cursor and its full-text parameters
    // reach the files at its close, as after an ordinary open.
    AppendThroughStorage(*held, std::vector<uint8_t>(held->GetRecordSize(), 0));
    // Taken before the close, so the count the reader sees is checked against the held cursor's
    // own default list.
    const uint32_t default_words = held->GetStopWords().Count();
    held->CloseCursor();
    auto reader = NewCursor(name, false);
    reader->OpenCursor();
    EXPECT_EQ(reader->GetTableRecordCount(), 1);
    EXPECT_EQ(reader->GetStopWords().Count(), default_words);
  }
  // The name of an existing table is refused, as CreateTable refuses it.
  auto again = NewCursor("plain");
  EXPECT_EQ(ErrorOf([&] { TCursorTables(*again).CreateTableOpen(OneFieldTable()); }), VORLEK_TABLEEXISTS);
  EXPECT_FALSE(again->IsOpen());
}

// The defaults a new table takes are made only when asked for: unread, they
// still reach the index file at close, after an emptying too.
TEST_P(CursorTablesTest, UnreadDefaultFullTextParametersReachTheFiles) {
  TLocaleStringList default_words;
  TCharSet default_spaces;
  TCharSet default_includes;
  Engine().GetDefaultTextIndexParams(default_words, default_spaces, default_includes);
  // Three ways to create: CreateTable; CreateTableOpen; and CreateTableOpen followed by EmptyTable
  // before the close.
  const struct {
    const char* name;
    bool held;
    bool emptied;
  } cases[] = {{"closed", false, false}, {"held", true, false}, {"held_emptied", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = NewCursor(c.name);
    if (c.held) {
      TCursorTables(*created).CreateTableOpen(OrdersTable());
      if (c.emptied) created->EmptyTable();
      // The held cursor counts its unwritten defaults as changed, even after an emptying, so its
      // close writes them.
      EXPECT_TRUE(created->TextIndexParamsChanged());
      created->CloseCursor();
    } else {
      created->CreateTable(OrdersTable(), false);
    }
    auto reader = NewCursor(c.name, false);
    reader->OpenCursor();
    const TLocaleStringList& stored = reader->GetStopWords();
    ASSERT_EQ(stored.Count(), default_words.Count());
    for (int i = 0; i < stored.Count(); ++i) EXPECT_EQ(stored.Strings(i), default_words.Strings(i)) << i;
    EXPECT_EQ(reader->GetSpaceChars(), default_spaces);
    EXPECT_EQ(reader->GetIncludeChars(), default_includes);
    // Once read back from the files, nothing is pending.
    EXPECT_FALSE(reader->TextIndexParamsChanged());
  }
}

// ---------------------------------------------------------------------------
// Empty
// ---------------------------------------------------------------------------

TEST_P(CursorTablesTest, EmptyKeepsTheDefinitionAndCutsTheFilesBack) {
  // Two stop words are given at create, and the emptying must keep them.
  const std::vector<std::string> words = {"and", "the"};
  NewCursor("ledger")->CreateTable(OrdersTable(), false, &words);
  int64_t fresh_data = 0;
  int64_t fresh_index = 0;
  int64_t fresh_blob = 0;
  {
    auto cursor = NewCursor("ledger");
    cursor->OpenCursor();
    fresh_data = cursor->Table().GetDataFileSize();
    fresh_index = cursor->Table().GetIndexFileSize();
    fresh_blob = cursor->Table().GetBlobFileSize();
  }
  // The fresh data file size is fixed at 512 + 3 * 768 = 2816 bytes, the size the emptying must
  // return to.
  EXPECT_EQ(fresh_data, 512 + 3 * 768);

  auto shared = NewCursor("ledger", false);
  shared->OpenCursor();
  // A shared cursor cannot empty the table.
  EXPECT_EQ(ErrorOf([&] { shared->EmptyTable(); }), VORLEK_NEEDEXCLACCESS);
  shared->CloseCursor();

  auto cursor = NewCursor("ledger");
  cursor->OpenCursor();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    const int32_t amount = i * 10;
    // Amount is field 2, an integer; the three records get 0, 10 and 20.
    cursor->PutField(2, record.data(), false, false, &amount);
    AppendThroughStorage(*cursor, record);
  }
  {
    // One BLOB block is allocated and marked dirty so the flush grows the BLOB file; the block
    // object ends with the braces, before the flush.
    TPinnedBlock block = cursor->AllocateBlobBlock();
    block->SetDirty(true);
  }
  // The flush writes all three files, so the size checks below see the grown files.
  cursor->FlushBuffers(true, false, true, true, true);
  ASSERT_EQ(cursor->GetTableRecordCount(), 3);
  EXPECT_GT(cursor->Table().GetDataFileSize(), fresh_data);
  EXPECT_GT(cursor->Table().GetIndexFileSize(), fresh_index);
  EXPECT_GT(cursor->Table().GetBlobFileSize(), fresh_blob);

  // The emptying resets the counts, the last record ID and the position, and cuts the data and
  // BLOB files back to their fresh sizes.
  cursor->EmptyTable();
  EXPECT_EQ(cursor->GetTableRecordCount(), 0);
  EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0u);
  EXPECT_EQ(cursor->GetRecordCount(), 0u);
  EXPECT_EQ(cursor->GetLastRecordID(), 0);
  EXPECT_TRUE(cursor->IsBOF());
  EXPECT_EQ(cursor->Table().GetDataFileSize(), fresh_data);
  // Right after the emptying, the index file measures 25088 bytes, not fresh_index; only after the
  // reopen below is it at its fresh size again.
  EXPECT_EQ(cursor->Table().GetIndexFileSize(), 25088);
  EXPECT_EQ(cursor->Table().GetBlobFileSize(), fresh_blob);
  cursor->CloseCursor();

  // Reopened shared, the table still has its definition, its index and its stop words.
  cursor->SetExclusive(false);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetTableRecordCount(), 0);
  EXPECT_EQ(cursor->GetFieldCount(), 3);
  EXPECT_EQ(cursor->Table().GetIndexCount(), 1);
  EXPECT_EQ(cursor->Table().GetIndexDefinition(1).name, "ByName");
  EXPECT_EQ(cursor->Table().GetIndexFileSize(), fresh_index);  // the parameters' page again
  const TLocaleStringList& stored = cursor->GetStopWords();
  ASSERT_EQ(stored.Count(), 2);
  EXPECT_EQ(stored.Strings(0), "and");
  EXPECT_EQ(stored.Strings(1), "the");
}

// ---------------------------------------------------------------------------
// Remote sessions
// ---------------------------------------------------------------------------

class RemoteCursorTablesTest : public ::testing::Test {
 protected:
  // The session is made remote and given a recording link. The session owns the link, while link_
  // keeps a raw pointer for queuing replies and reading requests for as long as the session lives.
  RemoteCursorTablesTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    // The remote database is opened with an empty path.
    directory_ = &session_.OpenDatabase("Shop", "", false, false);
  }
  ~RemoteCursorTablesTest() override { Engine().FreeSession(&session_); }

  // Each new cursor queues the 0x1234 handle reply first, so any replies a test adds come after
  // it.
  std::unique_ptr<TDataCursor> NewCursor(const std::string& name) {
    link_->replies.push_back({UInt32Bytes(0x1234)});  // the server cursor's handle
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    return cursor;
  }

  TDataSession& session_;
  TRecordingLink* link_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

TEST_F(RemoteCursorTablesTest, CreateSendsTheCompletedDefinition) {
  auto cursor = NewCursor("orders");
  TTableDefinition definition = OrdersTable();
  definition.index_page_size = 4097;
  definition.description = "Remote";
  const std::vector<std::string> words = {"a", "b"};
  // Overwrite is true, with two stop words, the space set " ," and an empty include set; the page
  // size of 4097 shows the rounding in what is sent.
  cursor->CreateTable(definition, true, &words, StringToCharSet(" ,"), TCharSet{});
  EXPECT_FALSE(cursor->IsOpen());
  EXPECT_FALSE(Engine().Files().FileExists("orders.dat", false));  // the server's files, not ours

  ASSERT_GE(link_->requests.size(), 3u);
  // p[0] is the handle 0x1234 from the reply that NewCursor queued.
  const TRecordingLink::TRequest& create = link_->requests[1];
  ASSERT_EQ(create.code, 470);
  const auto& p = create.params;
  // handle, name, temporary, locale, versions, encrypted, password,
  // description, sizes, last autoinc, 1 + 2 stop words, 2 sets, overwrite,
  // field count, 3 fields, index count, primary, 1 secondary, full-text.
  ASSERT_EQ(p.size(), 1u + 1 + 1 + 1 + 2 + 1 + 1 + 1 + 3 + 3 + 2 + 1 + 1 + 3 + 1 + 1 + 1 + 1);
  // Traced from the count: p[9] to p[11] are the page size, block size and last autoinc; p[12] is
  // the word count 2, with the words at p[13] and p[14]; the sets are at p[15] and p[16];
  // overwrite is at p[17]; the field count at p[18]; the fields at p[19] to p[21]; the index count
  // at p[22]; and the three index descriptors at p[23] to p[25].
  EXPECT_EQ(ReadInt32Value(p[0].data()), 0x1234);
  EXPECT_EQ(p[1], Bytes("orders"));
  EXPECT_EQ(p[2], std::vector<uint8_t>{0});
  EXPECT_EQ(p[8], Bytes("Remote"));
  // The page size is sent already rounded: 4097 becomes 4104.
  EXPECT_EQ(ReadInt32Value(p[9].data()), 4104);
  EXPECT_EQ(ReadInt32Value(p[12].data()), 2);
  EXPECT_EQ(p[13], Bytes("a"));
  EXPECT_EQ(p[15], Bytes(" ,"));
  EXPECT_EQ(p[16], Bytes(""));
  EXPECT_EQ(p[17], std::vector<uint8_t>{1});
  EXPECT_EQ(ReadUInt16Value(p[18].data()), 3);
  TFieldDesc notes;
  ReadFieldDescImage(p[21].data(), notes);
  EXPECT_EQ(notes.name, "Notes");
  // Descriptors are completed before they are sent, so Notes carries its computed offset of 52.
  EXPECT_EQ(notes.offset, 25 + 22 + 5);
  EXPECT_EQ(p[22], std::vector<uint8_t>{1});
  EXPECT_EQ(ReadIndexDesc(p[23].data()).key_size, 5);
  EXPECT_EQ(ReadIndexDesc(p[24].data()).key_size, 22 + 4);
  // The full-text index descriptor goes last, even though the definition names no such index.
  EXPECT_EQ(ReadIndexDesc(p[25].data()).name, "Sys Text");
  EXPECT_EQ(link_->requests[2].code, 160);  // the cursor closed again

  // Without overwrite a table the server has is refused before any request.
  link_->existing_tables = {"orders"};
  link_->requests.clear();
  EXPECT_EQ(ErrorOf([&] { cursor->CreateTable(OrdersTable(), false); }), VORLEK_TABLEEXISTS);
  EXPECT_TRUE(link_->requests.empty());
}

// Progress handler: the event's data pointer is the vector to append to.
void NoteProgress(void* seen, uint16_t percent) { static_cast<std::vector<uint16_t>*>(seen)->push_back(percent); }

TEST_F(RemoteCursorTablesTest, AlterSendsTheNewDefinitionAndServesItsCallbacks) {
  auto cursor = NewCursor("orders");
  TAlterTableDefinition definition;
  const TTableDefinition orders = OrdersTable();
  definition.fields = orders.fields;
  definition.secondary_indexes = orders.secondary_indexes;
  definition.description = "Altered";
  // One stop word, so the count parameter is 1 and the word follows it.
  definition.stop_words = std::vector<std::string>{"x"};
  definition.no_backup = true;
  std::vector<uint16_t> seen;
  cursor->SetProgressEvent({&NoteProgress, &seen});
  // The server reports progress once, then answers.
  link_->replies.push_back({UInt16Bytes(kCallbackProgress), UInt16Bytes(50)});
  link_->replies.push_back({});
  // Set to 1 to match the single progress reply queued above.
  link_->callback_replies = 1;
  cursor->AlterTable(definition);
  EXPECT_EQ(seen, std::vector<uint16_t>{50});

  // Request 1 carries the definition. Traced from the count: p[8] and p[9] are the sizes, p[10]
  // the last autoinc, p[11] and p[12] the stop words, p[13] and p[14] the sets, p[15] no backup,
  // p[16] and p[17] the two wishes, p[18] the field count, and p[22] the index count.
  const TRecordingLink::TRequest& alter = link_->requests[1];
  ASSERT_EQ(alter.code, 480);
  const auto& p = alter.params;
  // handle, name, locale, versions, encrypted, password, description, sizes,
  // last autoinc, 1 + 1 stop word, 2 sets, no backup, 2 wishes, field
  // count, 3 fields, index count, primary, 1 secondary, full-text.
  ASSERT_EQ(p.size(), 1u + 1 + 1 + 2 + 1 + 1 + 1 + 3 + 2 + 2 + 1 + 2 + 1 + 3 + 1 + 1 + 1 + 1);
  EXPECT_EQ(p[1], Bytes("orders"));
  EXPECT_EQ(p[7], Bytes("Altered"));
  EXPECT_EQ(ReadInt32Value(p[10].data()), -1);  // last autoinc kept
  EXPECT_EQ(ReadInt32Value(p[11].data()), 1);
  EXPECT_EQ(p[12], Bytes("x"));
  EXPECT_EQ(p[15], std::vector<uint8_t>{1});  // no backup
  EXPECT_EQ(p[16], std::vector<uint8_t>{1});  // progress wanted
  EXPECT_EQ(p[17], std::vector<uint8_t>{0});  // no data-loss handler
  EXPECT_EQ(ReadUInt16Value(p[18].data()), 3);
  EXPECT_EQ(p[22], std::vector<uint8_t>{1});
}

// Both operations read the header first; each queued reply pair is a header image and a password
// text.
TEST_F(RemoteCursorTablesTest, DeleteAndRenameReadTheHeaderFirst) {
  auto cursor = NewCursor("orders");
  TTableFileHeader::TImage header{};
  // Only the version byte is set, to the current version; the rest of the image stays zero.
  header[kHeaderVersionOffset] = kCurrentTableVersion;
  link_->replies.push_back({std::vector<uint8_t>(header.begin(), header.end()), Bytes("")});
  cursor->DeleteTable();
  link_->replies.push_back({std::vector<uint8_t>(header.begin(), header.end()), Bytes("pw")});
  cursor->RenameTable("archive");

  // Five requests: request 0, then a header read and the delete, then another header read and the
  // rename.
  ASSERT_EQ(link_->requests.size(), 5u);
  EXPECT_EQ(link_->requests[1].code, 440);
  EXPECT_EQ(link_->requests[1].params[1], Bytes("orders"));
  EXPECT_EQ(link_->requests[2].code, 520);
  EXPECT_EQ(link_->requests[2].params[1], Bytes("orders"));
  EXPECT_EQ(link_->requests[3].code, 440);
  EXPECT_EQ(link_->requests[4].code, 530);
  EXPECT_EQ(link_->requests[4].params[1], Bytes("orders"));
  EXPECT_EQ(link_->requests[4].params[2], Bytes("archive"));
}

TEST_F(RemoteCursorTablesTest, UpgradeSendsTheNameAndBothFlags) {
  auto cursor = NewCursor("orders");
  link_->replies.push_back({});
  cursor->UpgradeTable(true, false);
  ASSERT_EQ(link_->requests.size(), 2u);
  const TRecordingLink::TRequest& upgrade = link_->requests[1];
  EXPECT_EQ(upgrade.code, 500);
  ASSERT_EQ(upgrade.params.size(), 4u);
  EXPECT_EQ(ReadInt32Value(upgrade.params[0].data()), 0x1234);
  EXPECT_EQ(upgrade.params[1], Bytes("orders"));
  // The flags are sent as one byte each, in argument order: true, then false.
  EXPECT_EQ(upgrade.params[2], std::vector<uint8_t>{1});
  EXPECT_EQ(upgrade.params[3], std::vector<uint8_t>{0});
  // The upgrade leaves the cursor closed.
  EXPECT_FALSE(cursor->IsOpen());
}

// A pass on a remote cursor is one request, made only after the checks a
// local cursor's pass makes: a cursor that does not hold its table
// exclusively is refused before anything reaches the server.
TEST_F(RemoteCursorTablesTest, PassesAreOneRequestAfterTheLocalChecks) {
  // Each case gives the request code it must send, whether it needs an exclusive cursor, the reply
  // to queue, and the call to run.
  struct TCase {
    const char* name;
    uint16_t code;
    bool needs_exclusive;
    std::vector<std::vector<uint8_t>> reply;
    std::function<void(TDataCursor&)> run;
  };
  const std::vector<uint8_t> stream = {1, 2, 3};
  const std::vector<TCase> cases = {
      {"optimize", 540, true, {}, [](TDataCursor& c) { EXPECT_EQ(c.OptimizeTable("ByName", true, false), 0u); }},
      {"verify", 490, true, {{1}}, [](TDataCursor& c) { EXPECT_TRUE(c.RepairTable(true, false, false, false, false)); }},
      {"repair", 490, true, {{0}}, [](TDataCursor& c) { EXPECT_FALSE(c.RepairTable(false, true, false, true, true)); }},
      {"save stream", 590, false, {stream}, [&](TDataCursor& c) { EXPECT_EQ(c.SaveToStream(2, false), stream); }},
      {"load stream", 580, false, {}, [&](TDataCursor& c) { c.LoadFromStream(stream, 1, false, false); }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case runs with a shared cursor first, then an exclusive one.
    for (const bool exclusive : {false, true}) {
      auto cursor = NewCursor("orders");
      cursor->SetExclusive(exclusive);
      // Cleared after NewCursor, so only the pass's own requests are counted.
      link_->requests.clear();
      // Only optimize, verify and repair need exclusive access; the stream cases also run on the
      // shared cursor.
      if (!exclusive && test.needs_exclusive) {
        EXPECT_EQ(ErrorOf([&] { test.run(*cursor); }), VORLEK_NEEDEXCLACCESS);
        EXPECT_TRUE(link_->requests.empty());
        continue;
      }
      link_->replies.push_back(test.reply);
      test.run(*cursor);
      ASSERT_EQ(link_->requests.size(), 1u);
      EXPECT_EQ(link_->requests[0].code, test.code);
      EXPECT_FALSE(cursor->IsOpen());
    }
  }
}

// The session is remote, but no link is ever set.
TEST(RemoteWithoutLinkTest, EveryOperationRefusesToPretend) {
  TDataSession& session = Engine().CreateSession();
  session.SetSessionType(TSessionType::Remote);
  {
    // The directory and cursor live in this inner scope, so both are destroyed before the session
    // is freed.
    TDataDirectory directory(session, "", "Shop");
    TDataCursor cursor(directory, true);
    cursor.SetTableName("orders");
    cursor.SetExclusive(true);
    TTableFileHeader::TImage header{};
    // Each operation fails with VORLEK_REMOTECONNECT, including the header read.
    EXPECT_EQ(ErrorOf([&] { cursor.CreateTable(OrdersTable(), false); }), VORLEK_REMOTECONNECT);
    EXPECT_EQ(ErrorOf([&] { cursor.DeleteTable(); }), VORLEK_REMOTECONNECT);
    EXPECT_EQ(ErrorOf([&] { cursor.UpgradeTable(false, false); }), VORLEK_REMOTECONNECT);
    EXPECT_EQ(ErrorOf([&] { cursor.RenameTable("x"); }), VORLEK_REMOTECONNECT);
    EXPECT_EQ(ErrorOf([&] { cursor.GetDataHeader(header); }), VORLEK_REMOTECONNECT);
  }
  Engine().FreeSession(&session);
}

}  // namespace
}  // namespace vorlek
