// Upgrade: tables of every old version, written here byte by byte from the
// old layouts, come out in the current format with their records, BLOBs,
// defaults, indexes, stop words and passwords; damaged old files raise an
// engine error and leave the folder exactly as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/data_file.h"
#include "engine/core/session.h"
#include "engine/cursor/table_upgrade.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/core/table_replacement.h"
#include "testing/child_process.h"
#include "testing/kept_journals.h"
#include "testing/old_table_writer.h"
#include "testing/temp_folder.h"

namespace vorlek::cursor_test {
namespace {

using vorlek::testing::OldBlob;
using vorlek::testing::OldInt32;
using vorlek::testing::OldScaledDigits;
using vorlek::testing::OldText;
using vorlek::testing::TOldField;
using vorlek::testing::TOldRecord;
using vorlek::testing::TOldTable;
using vorlek::testing::TOldTableFiles;
using vorlek::testing::TOldValue;

constexpr const char* kTable = "Parts";
// Field numbers are 1-based positions in PartsTable's field list: kId is fields[0] and kSeen is
// fields[6]. ReservedFieldNamesAreRenamedAndLogged relies on this when it renames fields[1], [5]
// and [6] and reads them back as kName, kMade and kSeen.
constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kPrice = 3;
constexpr uint16_t kMemo = 4;
constexpr uint16_t kSerial = 5;
constexpr uint16_t kMade = 6;
constexpr uint16_t kSeen = 7;

// One expected row, used both to write the old records and to check the upgraded ones.
struct TPart {
  int32_t id;
  std::string name;
  int64_t price_digits;  // two decimals
  std::string memo;
};

// A function-local static, so every call returns the same vector. Tests index it (Parts()[1]) and
// keep pointers to its elements in maps, and those pointers stay valid for the whole run.
const std::vector<TPart>& Parts() {
  static const std::vector<TPart> parts = {
      {7, "washer", 1999, "flat steel washer, 8 mm"},
      // A word with a digit, in the full-text index of version 5.
      {3, "bolt m8", 250, std::string(300, 'b') + " long memo over several blocks"},
      {5, "nut", -1234, ""},
      {9, "spring", 100000, "coil"},
  };
  return parts;
}

// Size, scale and default are zero or empty unless given; only the arguments are set here, and
// flags such as required are set by the caller.
TOldField OldField(std::string name, TFieldType type, TFieldSubtype subtype = 0, uint8_t size = 0,
                   uint8_t scale = 0, std::string default_value = {}) {
  TOldField field;
  field.name = std::move(name);
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  field.scale = scale;
  field.default_value = std::move(default_value);
  return field;
}

// A table of the version with every kind of conversion: BCD, a BLOB, an
// AutoInc stored NULL, date and timestamp defaults, a secondary index, and
// one deleted slot.
TOldTable PartsTable(uint8_t version) {
  // Seven fields, four live records and one deleted slot, whatever the version; only version 5
  // adds a full-text field and stop words.
  TOldTable table;
  table.version = version;
  table.fields = {
      OldField("Id", kFieldTypeInteger),
      OldField("Name", kFieldTypeString, 0, 20),
      OldField("Price", kFieldTypeBcd, 0, 0, 2, "1.5"),
      OldField("Memo", kFieldTypeBlob, 99),
      OldField("Serial", kFieldTypeInteger, kFieldSubtypeAutoInc),
      // Version 5 stored defaults as today already.
      OldField("Made", kFieldTypeDate, 0, 0, 0, version <= 4 ? "DATE" : "CURRENT_DATE"),
      OldField("Seen", kFieldTypeTimestamp, 0, 0, 0, version <= 4 ? "NOW" : "CURRENT_TIMESTAMP"),
  };
  // Id is the one required field.
  table.fields[0].required = true;
  // Versions 0 to 2 get an explicitly described primary index: unnamed and unique on Id. From
  // version 3 on, default_primary is set and the first index entry is left default-constructed,
  // while ByName gets compression 1.
  if (version <= 2) {
    table.indexes = {{.name = "", .fields = {kId}, .unique = true}, {.name = "ByName", .fields = {kName}}};
  } else {
    table.default_primary = true;
    table.indexes = {{}, {.name = "ByName", .fields = {kName}, .compression = 1}};
  }
  // Pre-incremented below, so the four live records store serials 101 to 104; the test later
  // checks only that each is not null and above 100.
  int32_t serial = 100;
  for (const TPart& part : Parts()) {
    TOldRecord record;
    // RecordIDs are id * 10: 70, 30, 50 and 90 in writing order, read back after the upgrade as
    // 30, 50, 70, 90.
    record.record_id = part.id * 10;
    // Version 5 stored BCD values as today.
    const TBcdImage bcd = CurrencyToBcd(part.price_digits * 100, 2);
    // Values go in field order. Name takes 21 bytes for its size-20 field, the empty memo of "nut"
    // becomes an empty TOldValue, Made holds 730000 + id (read back unchanged), and Seen is left
    // unset so it comes back null.
    record.values = {OldInt32(part.id), OldText(part.name, 21),
                     version <= 4 ? TOldValue(OldScaledDigits(part.price_digits, 2))
                                  : TOldValue(std::vector<uint8_t>(bcd.begin(), bcd.end())),
                     part.memo.empty() ? TOldValue() : TOldValue(OldBlob(part.memo)), OldInt32(++serial),
                     OldInt32(730000 + part.id), std::nullopt};
    table.records.push_back(record);
  }
  // A deleted slot in the middle: its bytes are garbage.
  TOldRecord deleted;
  // RecordID 999 and the values -1 and "gone" must never reappear; the expected map has no key
  // 999, so reading this slot back would fail the ASSERT.
  deleted.deleted = true;
  deleted.record_id = 999;
  deleted.values = {OldInt32(-1), OldText("gone", 21), std::nullopt, std::nullopt, OldInt32(-1), std::nullopt,
                    std::nullopt};
  // Inserted at index 2, the slot order becomes washer, bolt m8, deleted, nut, spring. That puts
  // RecordIDs 70, 30 and 90 in slots 1, 2 and 5, the stamps the version test expects.
  table.records.insert(table.records.begin() + 2, deleted);
  // The highest live RecordID, 90.
  table.last_record_id = 90;
  if (version == 5) {
    table.text_fields = {kName};
    std::vector<std::string> words;
    // Enough words for a chain of two parameter pages.
    for (int i = 0; i < 700; ++i) words.push_back("stopword" + std::to_string(i));
    table.stop_words = words;
  }
  return table;
}

// Log callback: the void* must point to a std::vector<std::string>, and Upgrade passes it &lines
// together with this function.
void AppendLine(void* lines, std::string_view line) {
  static_cast<std::vector<std::string>*>(lines)->emplace_back(line);
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  // The stream's buffer is read to its end, so the vector holds every byte of the file.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncating makes a shorter image fully replace a longer file already there.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every file of the folder with its bytes (the lock file and kept journals
// aside).
std::map<std::string, std::vector<uint8_t>> FolderImage(const std::string& folder) {
  // A std::map keyed by file name, so two images compare equal only when the same names hold the
  // same bytes, whatever order the directory lists them in.
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // These are skipped, so before-and-after comparisons look only at the other files of the
    // folder.
    if (name.ends_with(".lck") || vorlek::testing::IsKeptJournal(entry.path())) continue;
    files[name] = ReadWhole(entry.path());
  }
  return files;
}

// Each test gets a fresh temporary folder, a session and the "Works" database opened on that
// folder; the destructor frees the session.
class TableUpgradeTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, folder_ then session_ then directory_, which is
  // the order OpenDatabase needs: the folder path and the session must exist first.
  TableUpgradeTest()
      : folder_("upgrade"),
        session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Works", folder_.Path(), false, false)) {}
  ~TableUpgradeTest() override { Engine().FreeSession(&session_); }

  // The BLOB file is written only when the built image has bytes;
  // DamagedOldFilesRaiseAndChangeNothing writes it unconditionally instead.
  void WriteOld(const TOldTable& table) {
    const TOldTableFiles files = table.Build();
    WriteWhole(folder_.Path() + kTable + ".dat", files.data);
    WriteWhole(folder_.Path() + kTable + ".idx", files.index);
    if (!files.blob.empty()) WriteWhole(folder_.Path() + kTable + ".blb", files.blob);
  }

  // Exclusive by default, because UpgradeTable on a shared cursor raises VORLEK_NEEDEXCLACCESS
  // (GuardsOfTheCursor).
  std::unique_ptr<TDataCursor> Cursor(bool exclusive = true) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(kTable);
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  // Runs the upgrade and returns its log.
  std::vector<std::string> Upgrade() {
    std::vector<std::string> lines;
    auto cursor = Cursor();
    // Every log line of the upgrade, and of the repair it runs, lands in lines, in the order
    // given.
    cursor->SetRepairLogEvent({&AppendLine, &lines});
    cursor->UpgradeTable(true, true);
    return lines;
  }

  const std::string& Folder() const { return folder_.Path(); }

  vorlek::testing::TTempFolder folder_;
  TDataSession& session_;
  TDataDirectory& directory_;
};

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

// Every version, plain and encrypted.
class TableUpgradeVersionTest : public TableUpgradeTest,
                                public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(TableUpgradeVersionTest, RecordsBlobsDefaultsIndexesAndLogLines) {
  // The parameter is (version 0 to 5, encrypted or not).
  const uint8_t version = static_cast<uint8_t>(std::get<0>(GetParam()));
  TOldTable table = PartsTable(version);
  if (std::get<1>(GetParam())) {
    // The session gets the same password before the upgrade, so the old files can be read.
    table.encrypted = true;
    table.password = "cellar door";
    session_.AddPassword("cellar door");
  }
  WriteOld(table);
  const std::vector<std::string> log = Upgrade();

  // The log: the upgrade's own lines in order, the repair between.
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.front().starts_with("Upgrade of table Parts to version 4.00 started at ")) << log.front();
  EXPECT_TRUE(log.back().starts_with("Upgrade of table Parts to version 4.00 completed at ")) << log.back();
  // Each must appear as a whole line. "5 records" counts the old slots, four live plus the deleted
  // one, while GetRecordCount below gives 4.
  for (const char* line :
       {"Field definitions of Parts upgraded to latest table version 4.00",
        "5 records of Parts upgraded to latest table version 4.00",
        "Index definitions of Parts upgraded to latest table version 4.00",
        "BLOB header of Parts upgraded to latest table version 4.00"}) {
    EXPECT_TRUE(HasLine(log, line)) << line;
  }
  EXPECT_TRUE(HasLineStarting(log, "Repair of table Parts started at "));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.ends_with(" BLOB blocks of Parts upgraded to latest table version 4.00");
  }));
  // The repair finds only the counters the upgrade leaves to it.
  for (const std::string& line : log) {
    if (line.ends_with(", error fixed")) {
      EXPECT_TRUE(line.starts_with("Invalid total record count of 0") ||
                  line.starts_with("Invalid next available auto-increment value"))
          << line;
    }
  }

  // The old files stay under the upgrade extensions.
  for (const char* kept : {"Parts.dup", "Parts.iup", "Parts.bup"})
    EXPECT_TRUE(std::filesystem::exists(Folder() + kept)) << kept;

  // Reopened after the upgrade cursor is gone; an error here would mean the new files do not open.
  auto cursor = Cursor();
  cursor->OpenCursor();
  TTableFileHeader::TImage header{};
  cursor->GetDataHeader(header);
  // The version byte of the new header must be the current one; encryption must match the
  // parameter.
  EXPECT_EQ(header[kHeaderVersionOffset], kCurrentTableVersion);
  EXPECT_EQ(TDataFileHeader(header).Encrypted(), std::get<1>(GetParam()));
  // Four live records; the deleted slot is not carried over.
  EXPECT_EQ(cursor->GetRecordCount(), 4u);

  // Definitions: the odd BLOB subtype reset, defaults in today's words.
  EXPECT_EQ(cursor->GetFieldDesc(kMemo).subtype, kFieldSubtypeNone);
  EXPECT_EQ(cursor->GetFieldDesc(kName).description, "about Name");
  // Versions up to 4 wrote "DATE" and "NOW"; every version must come out with today's keywords,
  // and the Price default "1.5" unchanged.
  EXPECT_EQ(cursor->GetFieldDesc(kMade).default_value, "CURRENT_DATE");
  EXPECT_EQ(cursor->GetFieldDesc(kSeen).default_value, "CURRENT_TIMESTAMP");
  EXPECT_EQ(cursor->GetFieldDesc(kPrice).default_value, "1.5");

  // Records in RecordID order, through the primary index of each version.
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  // Keyed by RecordID: 30 to bolt m8, 50 to nut, 70 to washer, 90 to spring.
  std::map<int32_t, const TPart*> expected;
  for (const TPart& part : Parts()) expected[part.id * 10] = &part;
  cursor->SetToBegin();
  size_t seen = 0;
  std::map<int32_t, int32_t> stamps;
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    const int32_t record_id = GetRecordID(record.data());
    ASSERT_TRUE(expected.count(record_id)) << record_id;
    const TPart& part = *expected[record_id];
    ++seen;
    bool is_null = false;
    int32_t id = 0;
    cursor->GetField(kId, record.data(), is_null, &id);
    EXPECT_EQ(id, part.id);
    // Zero-filled and larger than the 20-character field, so STREQ finds a terminator.
    std::vector<char> name(32, 0);
    cursor->GetField(kName, record.data(), is_null, name.data());
    EXPECT_STREQ(name.data(), part.name.c_str());
    std::vector<uint8_t> price(64, 0);
    cursor->GetFieldBytes(kPrice, record.data(), price.data());
    const TBcdImage expected_price = CurrencyToBcd(part.price_digits * 100, 2);
    // The comparison starts one byte into the field bytes, so the first byte is not compared.
    EXPECT_TRUE(std::equal(expected_price.begin(), expected_price.end(), price.begin() + 1)) << part.name;
    int32_t serial = 0;
    cursor->GetField(kSerial, record.data(), is_null, &serial);
    EXPECT_FALSE(is_null);
    // The AutoInc column kept a value for each record.
    EXPECT_GT(serial, 100);
    int32_t made = 0;
    cursor->GetField(kMade, record.data(), is_null, &made);
    EXPECT_EQ(made, 730000 + part.id);
    // Seen was never written, so it must read back null; the price buffer is reused only as
    // scratch space.
    cursor->GetField(kSeen, record.data(), is_null, price.data());
    EXPECT_TRUE(is_null);
    // OpenBlob gives the size, and the whole BLOB is read from offset 0. The empty memo of "nut"
    // must come back as an empty string.
    const uint32_t size = cursor->OpenBlob(kMemo, record.data(), kBlobOpenRead);
    std::string memo(size, '\0');
    cursor->GetBlob(kMemo, record.data(), false, 0, size, memo.data());
    cursor->FreeBlob(kMemo, record.data());
    EXPECT_EQ(memo, part.memo);
    // The raw slot bytes hold the BLOB stamp at kBlobSlotStampOffset.
    std::vector<uint8_t> slot(64, 0);
    cursor->GetFieldBytes(kMemo, record.data(), slot.data());
    stamps[record_id] = ReadInt32Value(slot.data() + kBlobSlotStampOffset);
  }
  EXPECT_EQ(seen, Parts().size());
  // Stamps are checked only up to version 3.
  if (version <= 3) {
    // Stamps from the old slot order: one BLOB field, so slot r has stamp r
    // (the deleted slot 3 in between).
    EXPECT_EQ(stamps[70], 1);
    EXPECT_EQ(stamps[30], 2);
    EXPECT_EQ(stamps[90], 5);
  }

  // The secondary index was rebuilt from the records.
  cursor->SetIndexName("ByName");
  cursor->SetToBegin();
  std::vector<std::string> names;
  while (cursor->GetNextRecord(record.data()) == kReadOK) {
    std::vector<char> name(32, 0);
    bool is_null = false;
    cursor->GetField(kName, record.data(), is_null, name.data());
    names.emplace_back(name.data());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"bolt m8", "nut", "spring", "washer"}));

  // Version 5 kept its stop words across the renumbered pages.
  if (version == 5) {
    EXPECT_EQ(cursor->GetStopWords().Count(), 700);
    EXPECT_GE(cursor->GetStopWords().IndexOf("stopword699"), 0);
  }
  cursor->CloseCursor();
  // A repair of the upgraded table must also succeed.
  EXPECT_TRUE(Cursor()->RepairTable(true, false, false, false, false));
}

// Range(0, 6) gives versions 0 to 5; combined with Bool, that makes 12 instances.
INSTANTIATE_TEST_SUITE_P(Versions, TableUpgradeVersionTest, ::testing::Combine(::testing::Range(0, 6), ::testing::Bool()));

TEST_F(TableUpgradeTest, EncryptedTableNeedsItsPasswordAndKeepsIt) {
  TOldTable table = PartsTable(3);
  table.encrypted = true;
  table.password = "se-same";
  WriteOld(table);
  // Snapshot before the failing attempts, compared after both.
  const auto before = FolderImage(Folder());

  // Unknown: 10498, and the event asked once with a wrong answer changes
  // nothing either.
  EXPECT_EQ(ErrorOf([&] { Upgrade(); }), VORLEK_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // Carries the counter and the session into the callback through its data pointer.
  struct TAsk {
    int* asked;
    TDataSession* session;
  } ask{&asked, &session_};
  session_.SetPasswordCallback({[](void* data) {
                                  auto* a = static_cast<TAsk*>(data);
                                  ++*a->asked;
                                  a->session->AddPassword("wrong");
                                  // The callback answers once with a wrong password and returns
                                  // true; the upgrade still fails, and asked stays at 1 for that
                                  // attempt.
                                  return true;
                                },
                                &ask});
  EXPECT_EQ(ErrorOf([&] { Upgrade(); }), VORLEK_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, 1);
  // Cleared before ask, a stack object, goes out of scope, and before the later opens.
  session_.SetPasswordCallback({});
  EXPECT_EQ(FolderImage(Folder()), before);

  // The right password makes the next upgrade pass.
  session_.AddPassword("se-same");
  Upgrade();
  auto cursor = Cursor();
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetRecordCount(), 4u);
  std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), kReadOK);
  // Parts()[1]'s memo, 300 'b's and more, spans several BLOB blocks, so this reads a chained BLOB.
  const uint32_t size = cursor->OpenBlob(kMemo, record.data(), kBlobOpenRead);
  std::string memo(size, '\0');
  cursor->GetBlob(kMemo, record.data(), false, 0, size, memo.data());
  cursor->FreeBlob(kMemo, record.data());
  EXPECT_EQ(memo, Parts()[1].memo);  // RecordID 30 comes first
  TTableFileHeader::TImage header{};
  cursor->GetDataHeader(header);
  EXPECT_TRUE(TDataFileHeader(header).Encrypted());
  EXPECT_EQ(TDataFileHeader(header).Description(), "Old table");
  cursor->CloseCursor();

  // The new files are enciphered: another session without the password is
  // refused.
  TDataSession& other = Engine().CreateSession();
  {
    TDataCursor stranger(other.OpenDatabase("Works", Folder(), false, false));
    stranger.SetTableName(kTable);
    EXPECT_EQ(ErrorOf([&] { stranger.OpenCursor(); }), VORLEK_NOTSUFFTABLERIGHTS);
  }
  Engine().FreeSession(&other);
}

TEST_F(TableUpgradeTest, ReservedFieldNamesAreRenamedAndLogged) {
  TOldTable table = PartsTable(4);
  // fields[1] is Name, fields[5] Made and fields[6] Seen.
  table.fields[1].name = "recordid";
  table.fields[5].name = "RecordHash";
  table.fields[6].name = "_RecordHash";
  WriteOld(table);
  const std::vector<std::string> log = Upgrade();
  EXPECT_TRUE(HasLine(log, "Field name 'recordid' is a reserved field name and has been changed to '_recordid'"));
  // "RecordHash" becomes "_RecordHash2" because "_RecordHash" is already taken by Seen, which
  // keeps its name.
  EXPECT_TRUE(
      HasLine(log, "Field name 'RecordHash' is a reserved field name and has been changed to '_RecordHash2'"));
  auto cursor = Cursor();
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDesc(kName).name, "_recordid");
  EXPECT_EQ(cursor->GetFieldDesc(kMade).name, "_RecordHash2");
  EXPECT_EQ(cursor->GetFieldDesc(kSeen).name, "_RecordHash");
}

TEST_F(TableUpgradeTest, CurrentTableIsLoggedAndLeftAlone) {
  // A table created today in the folder, already at the current version.
  TTableDefinition definition;
  definition.fields = {MakeField(1, "Id", kFieldTypeInteger)};
  Cursor()->CreateTable(definition, false);
  const auto before = FolderImage(Folder());
  const std::vector<std::string> log = Upgrade();
  // The whole log is this one line, and no file changes.
  EXPECT_EQ(log, (std::vector<std::string>{"Parts is already at the highest table version of 4.00, upgrade aborted"}));
  EXPECT_EQ(FolderImage(Folder()), before);
}

TEST_F(TableUpgradeTest, CopiesOfAnEarlierUpgradeAreReplaced) {
  // Built separately to compare against the backups after the upgrade.
  const TOldTableFiles files = PartsTable(1).Build();
  WriteOld(PartsTable(1));
  // Stale three-byte .dup and .bup files must be overwritten with the old images; .iup is created
  // new.
  WriteWhole(Folder() + "Parts.dup", {'o', 'l', 'd'});
  WriteWhole(Folder() + "Parts.bup", {'o', 'l', 'd'});
  Upgrade();
  EXPECT_EQ(ReadWhole(Folder() + "Parts.dup"), files.data);
  EXPECT_EQ(ReadWhole(Folder() + "Parts.iup"), files.index);
  EXPECT_EQ(ReadWhole(Folder() + "Parts.bup"), files.blob);
  // Nothing else is left behind: no temporary table, no marker.
  std::vector<std::string> names;
  // FolderImage is a std::map, so the names come out sorted and the vector comparison does not
  // depend on directory order.
  for (const auto& [name, bytes] : FolderImage(Folder())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Parts.blb", "Parts.bup", "Parts.dat", "Parts.dup", "Parts.idx",
                                             "Parts.iup"}));
}

TEST_F(TableUpgradeTest, GuardsOfTheCursor) {
  WriteOld(PartsTable(2));
  // Checked before any work: a shared cursor raises VORLEK_NEEDEXCLACCESS.
  EXPECT_EQ(ErrorOf([&] { Cursor(false)->UpgradeTable(false, false); }), VORLEK_NEEDEXCLACCESS);
}

// Damage done to a well-formed old table, the code it raises.
struct TDamage {
  // Label for SCOPED_TRACE, version of the table to damage, the change made to the built images,
  // and the error code expected.
  const char* what;
  uint8_t version;
  std::function<void(TOldTableFiles&)> damage;
  TErrorCode code;
};

// Writes a 32-bit value at a byte offset into the image.
void PutInt32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) { WriteInt32Value(bytes.data() + offset, value); }

TEST_F(TableUpgradeTest, DamagedOldFilesRaiseAndChangeNothing) {
  // Old records start after the field descriptors: kOldFieldDescsOffset plus seven early-size
  // descriptors, one for each field of PartsTable.
  const uint32_t early_record_start = kOldFieldDescsOffset + 7 * kOldFieldDescSizeEarly;
  const std::vector<TDamage> damages = {
      {"data file cut inside the records", 2, [](TOldTableFiles& f) { f.data.resize(f.data.size() - 5); },
       VORLEK_FILECORRUPT},
      {"data file cut inside the header", 4, [](TOldTableFiles& f) { f.data.resize(100); }, VORLEK_HEADERCORRUPT},
      {"no fields", 1, [](TOldTableFiles& f) { WriteUInt16Value(f.data.data() + kOldDataHeaderFieldCountOffset, 0); },
       VORLEK_HEADERCORRUPT},
      {"record count beyond the file", 3,
       [](TOldTableFiles& f) { PutInt32(f.data, kOldDataHeaderNextRecordOffset, 1000000); }, VORLEK_FILECORRUPT},
      {"slot offset past the old record", 0,
       [](TOldTableFiles& f) {
         // The first field descriptor is Id's; 60000 puts its slot far beyond any record.
         WriteUInt16Value(f.data.data() + kOldFieldDescsOffset + kOldFieldEarlySlotOffset, 60000);
       },
       VORLEK_FILECORRUPT},
      {"BLOB block size 0", 1, [](TOldTableFiles& f) { PutInt32(f.data, kOldDataHeaderBlobBlockSizeOffset, 0); },
       VORLEK_HEADERCORRUPT},
      {"BLOB offset inside the header", 1,
       [&](TOldTableFiles& f) {
         // The BLOB slot of the first record (Memo is field 4: 9 + 5 + 22 + 9).
         PutInt32(f.data, early_record_start + 45 + kOldBlobFirstBlockOffset, 100);
       },
       VORLEK_MEMOCORRUPT},
      {"BLOB file cut", 4, [](TOldTableFiles& f) { f.blob.resize(f.blob.size() - 50); }, VORLEK_MEMOCORRUPT},
      {"BLOB next block inside the header", 2,
       [](TOldTableFiles& f) { PutInt32(f.blob, kOldBlobNextBlockOffset, 10); }, VORLEK_MEMOCORRUPT},
      {"too many secondary indexes", 3, [](TOldTableFiles& f) { f.index[kOldIndexSecondaryCountOffset] = 40; },
       VORLEK_HEADERCORRUPT},
      {"index on a field that does not exist", 2,
       [](TOldTableFiles& f) {
         // One early descriptor past kOldIndexDescsOffset is the second index, ByName; field 77 is
         // not among the seven.
         WriteUInt16Value(f.index.data() + kOldIndexDescsOffset + kOldIndexDescSizeEarly + kOldIndexEarlyFieldsOffset,
                          77);
       },
       VORLEK_HEADERCORRUPT},
      {"index file cut", 5, [](TOldTableFiles& f) { f.index.resize(1000); }, VORLEK_HEADERCORRUPT},
      {"parameter chain loops", 5,
       [](TOldTableFiles& f) {
         // The chain is 3 -> 2; 2 now leads back to 3.
         PutInt32(f.index, kOldIndexFirstPageOffset + kOldIndexPageSize + kPageNextPageOffset, 3);
       },
       VORLEK_HEADERCORRUPT},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.what);
    // Removing and recreating the folder keeps files from an earlier case, including any backups,
    // out of this one.
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directory(Folder());
    TOldTableFiles files = PartsTable(damage.version).Build();
    damage.damage(files);
    WriteWhole(Folder() + "Parts.dat", files.data);
    WriteWhole(Folder() + "Parts.idx", files.index);
    // Written even when empty, unlike WriteOld.
    WriteWhole(Folder() + "Parts.blb", files.blob);
    const auto before = FolderImage(Folder());
    // ErrorContextOf gives both the code and the table the error names.
    const TEngineErrorContext error = ErrorContextOf([&] { Upgrade(); });
    EXPECT_EQ(error.code, damage.code);
    // The table name is checked only when something was raised; a case that raises nothing already
    // fails on the code.
    if (error.code != 0) {
      EXPECT_EQ(error.table, kTable);
    }
    // Whatever the failure, the folder must be byte for byte as it was.
    EXPECT_EQ(FolderImage(Folder()), before);
  }
}

// Each record's RecordID, Id, Name and Memo.
using TPartRows = std::map<int32_t, std::string>;

// The table as a user of its folder finds it after a kill: the next open
// finishes a swap cut short. Either the old files are there, byte for byte,
// and the table refuses to open as too old, or it opens and holds the
// upgraded records; never a mix, never none.
void ExpectOldOrUpgraded(const std::string& folder, const TOldTableFiles& old_files) {
  // A fresh session, so nothing cached by the process that ran or was killed during the upgrade is
  // used.
  TDataSession& session = Engine().CreateSession();
  {
    TDataDirectory& directory = session.OpenDatabase("Works", folder, false, false);
    TDataCursor cursor(directory);
    cursor.SetTableName(kTable);
    cursor.SetExclusive(true);
    // Opening exclusively; VORLEK_OLDVERSION means the old files must still be there unchanged.
    const TErrorCode code = ErrorOf([&] { cursor.OpenCursor(); });
    if (code == VORLEK_OLDVERSION) {
      EXPECT_EQ(ReadWhole(folder + "Parts.dat"), old_files.data);
      EXPECT_EQ(ReadWhole(folder + "Parts.idx"), old_files.index);
      EXPECT_EQ(ReadWhole(folder + "Parts.blb"), old_files.blob);
    } else {
      // Any error other than VORLEK_OLDVERSION fails the check.
      ASSERT_EQ(code, 0);
      TPartRows rows;
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) {
        bool is_null = false;
        std::vector<char> name(32, 0);
        cursor.GetField(kName, record.data(), is_null, name.data());
        const uint32_t size = cursor.OpenBlob(kMemo, record.data(), kBlobOpenRead);
        std::string memo(size, '\0');
        cursor.GetBlob(kMemo, record.data(), false, 0, size, memo.data());
        cursor.FreeBlob(kMemo, record.data());
        rows[GetRecordID(record.data())] = std::string(name.data()) + "/" + memo;
      }
      TPartRows expected;
      for (const TPart& part : Parts()) expected[part.id * 10] = part.name + "/" + part.memo;
      EXPECT_EQ(rows, expected);
      cursor.CloseCursor();
      // An upgraded table must also have its three backups.
      for (const char* kept : {"Parts.dup", "Parts.iup", "Parts.bup"})
        EXPECT_TRUE(std::filesystem::exists(folder + kept)) << kept;
    }
    // In both outcomes no Parts.rpl may remain after the open.
    EXPECT_FALSE(std::filesystem::exists(folder + "Parts.rpl"));
  }
  Engine().FreeSession(&session);
}

// Uses its own session, so it can run in a child process without the fixture; the cursor's scope
// ends before the session is freed.
void UpgradeIn(const std::string& folder) {
  TDataSession& session = Engine().CreateSession();
  {
    TDataCursor cursor(session.OpenDatabase("Works", folder, false, false));
    cursor.SetTableName(kTable);
    cursor.SetExclusive(true);
    cursor.UpgradeTable(false, false);
  }
  Engine().FreeSession(&session);
}

TEST(TableUpgradeKillTest, AKillAtEveryStepOfTheSwapLeavesTheOldOrTheUpgradedTable) {
  // One set of old images, rewritten into a fresh folder for every run.
  const TOldTableFiles old_files = PartsTable(3).Build();
  auto write_old = [&](const std::string& folder) {
    WriteWhole(folder + "Parts.dat", old_files.data);
    WriteWhole(folder + "Parts.idx", old_files.index);
    WriteWhole(folder + "Parts.blb", old_files.blob);
  };
  size_t steps = 0;
  {
    const vorlek::testing::TTempFolder folder("upgrade_steps");
    write_old(folder.Path());
    // The first run only counts how many times the step hook fires during a whole upgrade.
    TTableReplacement::SetStepHook([&](std::string_view) { ++steps; });
    UpgradeIn(folder.Path());
    TTableReplacement::SetStepHook({});
  }
  // The swap must have at least seven steps for this test to mean anything.
  ASSERT_GE(steps, 7u);
  // Inclusive bound: steps + 1 runs, the last with no kill at all.
  for (size_t kill_at = 0; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("kill before step " + std::to_string(kill_at));
    const vorlek::testing::TTempFolder folder("upgrade_kill");
    write_old(folder.Path());
    const std::string output = vorlek::testing::RunInChild([&](vorlek::testing::TChildProcess&) {
      size_t step = 0;
      TTableReplacement::SetStepHook([&](std::string_view) {
        // The kill_at-th hook call kills the child: with kill_at 2, the third call raises SIGKILL,
        // so the step it announces never happens.
        if (step++ == kill_at) raise(SIGKILL);
      });
      UpgradeIn(folder.Path());
    });
    // Output must be empty exactly when the child ran to the end, the case kill_at == steps.
    EXPECT_EQ(output.empty(), kill_at == steps) << output;
    ExpectOldOrUpgraded(folder.Path(), old_files);
  }
}

TEST(TableUpgradeKillTest, AKillAtARandomMomentLeavesTheOldOrTheUpgradedTable) {
  const TOldTableFiles old_files = PartsTable(4).Build();
  // Fixed seed, so every run pauses for the same times.
  std::mt19937 random(20261213);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const vorlek::testing::TTempFolder folder("upgrade_random_kill");
    WriteWhole(folder.Path() + "Parts.dat", old_files.data);
    WriteWhole(folder.Path() + "Parts.idx", old_files.index);
    WriteWhole(folder.Path() + "Parts.blb", old_files.blob);
    {
      vorlek::testing::TChildProcess child([&](vorlek::testing::TChildProcess& self) {
        // The first signal tells the parent the upgrade is about to start; the parent waits for it
        // before timing its pause.
        self.SignalParent();
        UpgradeIn(folder.Path());
        self.Say("done");
        self.SignalParent();
        // A child that finished waits here, so it is killed after "done" and the table must then
        // be upgraded.
        self.WaitForParent();
      });
      ASSERT_TRUE(child.WaitForChild());
      // 0 to just under 3,000,000 ns, so under 3 ms after the start.
      const timespec pause{0, static_cast<long>(random() % 3'000'000)};
      nanosleep(&pause, nullptr);
    }  // SIGKILL
    ExpectOldOrUpgraded(folder.Path(), old_files);
  }
}

TEST(ConvertOldValueTextTest, DatesTimesAndNumbersInTodaysForm) {
  // Saved so the engine's own format settings can be restored at the end.
  TFormatSettings saved;
  Engine().SaveFormatSettings(saved);
  TFormatSettings month_first = saved;
  // Month-first dates with "/" and a comma as the decimal separator, so "12/31/1999" and "2,5" are
  // valid old text.
  month_first.short_date_format = "m/d/yyyy";
  month_first.date_separator = '/';
  month_first.decimal_separator = ',';
  Engine().RestoreFormatSettings(month_first);
  struct TCase {
    const char* text;
    TFieldType type;
    const char* expected;
  };
  // Keywords match in any case and map by their word: "DATE" on a timestamp gives CURRENT_DATE.
  // Text that does not parse, and fields of other types such as strings or integers, pass through
  // unchanged.
  const TCase cases[] = {
      {"", kFieldTypeDate, ""},
      {"12/31/1999", kFieldTypeDate, "1999-12-31"},
      {"date", kFieldTypeDate, "CURRENT_DATE"},
      {"not a date", kFieldTypeDate, "not a date"},
      {"TIME", kFieldTypeTime, "CURRENT_TIME"},
      {"Now", kFieldTypeTimestamp, "CURRENT_TIMESTAMP"},
      {"DATE", kFieldTypeTimestamp, "CURRENT_DATE"},
      {"TIME", kFieldTypeTimestamp, "CURRENT_TIME"},
      {"2,5", kFieldTypeFloat, "2.5"},
      {"12,3456", kFieldTypeBcd, "12.3456"},
      {"abc", kFieldTypeFloat, "abc"},
      {"NOW", kFieldTypeString, "NOW"},
      {"12/31/1999", kFieldTypeInteger, "12/31/1999"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ConvertOldValueText(c.text, c.type), c.expected) << c.text;
  // Only EXPECTs come before, so this line runs even when a case fails.
  Engine().RestoreFormatSettings(saved);
}

}  // namespace
}  // namespace vorlek::cursor_test
