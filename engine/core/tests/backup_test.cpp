// Backup and restore: the round trip of a database of several tables (one
// with BLOBs, one with a password) byte for byte, the file layout, the log
// lines and progress steps, backups written under a foreign signature, damaged
// and truncated backup files (an error, never a crash, never a file outside
// the directory, never a half-replaced table), and the locks a backup holds.
#include "engine/core/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/core/session.h"
#include "engine/core/tests/transactions_test_support.h"
#include "engine/core/transactions.h"
#include "engine/lib/conversions.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"

namespace vorlek::transaction_test {
namespace {

constexpr char kPassword[] = "Open Sesame";
const std::vector<std::string> kAllTables{"items", "parts.dat", "secrets"};

// What the directory's events reported.
struct TEvents {
  // Message lines in the order the directory reported them, times and all.
  std::vector<std::string> lines;
  // Each progress report as a pair of its step text and its percent, in arrival order.
  std::vector<std::pair<std::string, uint16_t>> progress;

  // These static trampolines match the directory's event signature. The void* is the TEvents that
  // Attach registered, so the object must outlive every backup or restore that reports through it.
  static void OnMessage(void* data, std::string_view text) { static_cast<TEvents*>(data)->lines.emplace_back(text); }
  static void OnProgress(void* data, std::string_view step, uint16_t percent) {
    static_cast<TEvents*>(data)->progress.emplace_back(step, percent);
  }
  void Attach(TDataDirectory& directory) {
    directory.SetMessageEvent({&OnMessage, this});
    directory.SetProgressEvent({&OnProgress, this});
  }
  void Clear() {
    lines.clear();
    progress.clear();
  }
};

// rfind from position 0 can only match at the very start, so this is a prefix test with no scan
// past the first character.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------------------
// A backup file taken apart and put together again (level 0 only: the
// content of every file follows its size as it is)
// ---------------------------------------------------------------------------

struct TImageFile {
  std::string name;
  int64_t size = 0;
  std::string content;
};

struct TImageSection {
  int32_t blob_field_count = 0;
  std::vector<TImageFile> files;  // data, index, BLOB
};

struct TBackupImage {
  std::string digest;
  int64_t version = 0;
  double time = 0;
  std::string description;
  int32_t table_count = 0;
  std::vector<std::string> names;
  std::vector<TImageSection> sections;
  std::string rest;  // bytes after the last section
};

class TImageReader {
 public:
  explicit TImageReader(const std::string& bytes) : bytes_(bytes) {}
  // Take throws std::out_of_range rather than reading past the end. ParseBackup is therefore only
  // run on whole images; damaged bytes are built with SerializeBackup instead.
  std::string Take(size_t count) {
    if (position_ + count > bytes_.size()) throw std::out_of_range("short image");
    std::string piece = bytes_.substr(position_, count);
    position_ += count;
    return piece;
  }
  int32_t Int32() { return ReadInt32Value(reinterpret_cast<const uint8_t*>(Take(4).data())); }
  int64_t Int64() { return ReadInt64Value(reinterpret_cast<const uint8_t*>(Take(8).data())); }
  double Double() { return ReadDoubleValue(reinterpret_cast<const uint8_t*>(Take(8).data())); }
  // The length byte goes through uint8_t so that a length of 128..255 is not taken as a negative
  // char. A name is therefore 0..255 bytes.
  std::string ShortString() { return Take(static_cast<uint8_t>(Take(1)[0])); }
  std::string Rest() { return Take(bytes_.size() - position_); }

 private:
  // Only a reference to the bytes is kept, so the reader must not outlive the string it was given.
  const std::string& bytes_;
  size_t position_ = 0;
};

// The fields are read in file order: a 16-byte digest, the version, the time, the description, the
// table count, every table name, then one section per table. Whatever follows the last section
// lands in rest.
TBackupImage ParseBackup(const std::string& bytes) {
  TImageReader reader(bytes);
  TBackupImage image;
  image.digest = reader.Take(16);
  image.version = reader.Int64();
  image.time = reader.Double();
  image.description = reader.ShortString();
  image.table_count = reader.Int32();
  for (int32_t i = 0; i < image.table_count; ++i) image.names.push_back(reader.ShortString());
  for (int32_t i = 0; i < image.table_count; ++i) {
    TImageSection section;
    TImageFile data;
    data.name = reader.ShortString();
    // In a section the BLOB field count sits between the data file's name and its size, not at the
    // section's start.
    section.blob_field_count = reader.Int32();
    data.size = reader.Int64();
    data.content = reader.Take(static_cast<size_t>(data.size));
    section.files.push_back(data);
    // After the data file a section holds one more file (the index) without BLOB fields, or two
    // (index, then BLOB) with them. Items, with count 1, gets three files; parts, with count 0,
    // gets two.
    for (int file = 0; file < (section.blob_field_count > 0 ? 2 : 1); ++file) {
      TImageFile next;
      next.name = reader.ShortString();
      next.size = reader.Int64();
      next.content = reader.Take(static_cast<size_t>(next.size));
      section.files.push_back(next);
    }
    image.sections.push_back(section);
  }
  image.rest = reader.Rest();
  return image;
}

// Mirrors ParseBackup field for field. The sizes are written as stored and are not taken from the
// content, so a damage case can make a size and its content disagree.
std::string SerializeBackup(const TBackupImage& image) {
  std::string bytes = image.digest;
  auto int32 = [&](int32_t value) {
    uint8_t b[4];
    WriteInt32Value(b, value);
    bytes.append(reinterpret_cast<const char*>(b), 4);
  };
  auto int64 = [&](int64_t value) {
    uint8_t b[8];
    WriteInt64Value(b, value);
    bytes.append(reinterpret_cast<const char*>(b), 8);
  };
  auto short_string = [&](const std::string& text) {
    bytes.push_back(static_cast<char>(text.size()));
    bytes += text;
  };
  int64(image.version);
  uint8_t time[8];
  WriteDoubleValue(time, image.time);
  bytes.append(reinterpret_cast<const char*>(time), 8);
  short_string(image.description);
  int32(image.table_count);
  for (const std::string& name : image.names) short_string(name);
  for (const TImageSection& section : image.sections) {
    for (size_t file = 0; file < section.files.size(); ++file) {
      short_string(section.files[file].name);
      // The BLOB field count goes out right after the first file's name, the place ParseBackup
      // reads it from.
      if (file == 0) int32(section.blob_field_count);
      int64(section.files[file].size);
      bytes += section.files[file].content;
    }
  }
  // Appending rest unchanged lets an image that was parsed and left alone serialize back to the
  // same bytes.
  return bytes + image.rest;
}

// ---------------------------------------------------------------------------
// The fixture: a database of three tables in a folder, backups in another
// ---------------------------------------------------------------------------

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TUser creator(folder_.Path(), kPassword);
    TDataDirectory& directory = creator.Directory();
    // Items gets a memo field, so it has a BLOB file; parts has none. The two shapes give sections
    // of three files and of two.
    for (const auto& [name, with_memo] : {std::pair{"items", true}, std::pair{"parts", false}}) {
      TDataTable& table = directory.CreateTable(name, false, ValueTable(with_memo));
      directory.CloseTable(table, false, false, false, false);
    }
    TTableDefinition secret = ValueTable(false);
    secret.encrypted = true;
    secret.password = kPassword;
    TDataTable& secrets = directory.CreateTable("secrets", false, secret);
    directory.CloseTable(secrets, false, false, false, false);
    // Offset 0 writes records 1 and 2 only, plus a BLOB block in items: the state every backup in
    // these tests is taken of.
    Fill(creator, 0);
  }

  // Values offset + 1.. in every table, and a BLOB block.
  static void Fill(TUser& user, int32_t offset) {
    for (const char* name : {"items", "parts", "secrets"}) {
      TDataTable& table = user.Open(name);
      WriteValue(table, 1, offset + 1);
      WriteValue(table, 2, offset + 2);
      if (offset != 0) WriteValue(table, 3, offset + 3);
      // Only a table with BLOB fields (items) gets a block written, so only its BLOB file changes
      // with the offset.
      if (table.GetBlobFieldCount() > 0) WriteBlobBlock(table, "memo " + std::to_string(offset));
      user.Directory().CloseTable(table, false, false, false, false);
    }
  }

  std::string BackupName(const std::string& name = "nightly.bkp") const { return backups_.Path() + name; }

  // The files of each table of the database, by table.
  std::map<std::string, std::map<std::string, std::string>> FilesByTable() const {
    std::map<std::string, std::map<std::string, std::string>> tables;
    // Files are grouped under the base name of each file, so the map is keyed by table ("parts")
    // and holds that table's files with their bytes.
    for (const auto& [name, bytes] : TableFiles(folder_.Path())) tables[ExtractFileBaseName(name, {})][name] = bytes;
    return tables;
  }

  TQuickRetries quick_retries_;
  // The backups live in a folder of their own, so that TableFiles of the database folder never
  // counts a backup file as a table file.
  TTempFolder folder_{"trans"};
  TTempFolder backups_{"trans"};
};

TEST_F(BackupTest, RoundTripRestoresEveryFileByteForByte) {
  // Level 0 stores each file as it is; level 6 is the second level this loop covers. The second
  // pass starts from the files the first restore brought back, which must equal original again.
  for (uint8_t level : {0, 6}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Taken inside the loop, so each level compares its restore against the files as they stood
    // right before its own backup.
    const auto original = TableFiles(folder_.Path());
    TUser user(folder_.Path(), kPassword);
    TDataDirectory& directory = user.Directory();
    TEvents events;
    events.Attach(directory);
    const std::string display = directory.GetDisplayName();

    const TDateTime before = CurrentLocalDateTime();
    // On failure the last message line carries the error, which the streamed text shows.
    ASSERT_TRUE(BackupDatabase(directory, BackupName(), "nightly", level, kAllTables)) << events.lines.back();
    const TDateTime after = CurrentLocalDateTime();

    // The log, line by line (the times aside).
    auto size_of = [&](const char* file) { return std::to_string(original.at(file).size()); };
    std::vector<std::string> expected{"Backup file " + BackupName() + " created"};
    for (const char* table : {"items", "parts", "secrets"}) {
      const std::string name(table);
      expected.push_back("Starting backup of table " + name);
      expected.push_back("Backing up table " + name + " (data) " + size_of((name + ".dat").c_str()) + " bytes");
      expected.push_back("Backing up table " + name + " (index) " + size_of((name + ".idx").c_str()) + " bytes");
      if (name == "items")
        expected.push_back("Backing up table " + name + " (BLOBs) " + size_of((name + ".blb").c_str()) + " bytes");
      expected.push_back("Backup of table " + name + " completed");
    }
    // Two more lines than expected: the opening and the closing line. They carry times, so only
    // their prefixes are checked.
    ASSERT_EQ(events.lines.size(), expected.size() + 2);
    EXPECT_TRUE(StartsWith(events.lines.front(), "Backup of database " + display + " started at "));
    EXPECT_TRUE(StartsWith(events.lines.back(), "Backup of database " + display + " completed at "));
    EXPECT_EQ(std::vector<std::string>(events.lines.begin() + 1, events.lines.end() - 1), expected);

    // Progress: every table file from 0 to 100, under the file's step text.
    std::map<std::string, std::vector<uint16_t>> steps;
    // Reports are grouped by step text, keeping their order within each step.
    for (const auto& [step, percent] : events.progress) steps[step].push_back(percent);
    const std::set<std::string> kSteps{"items (data)",   "items (indexes)",   "items (BLOBs)", "parts (data)",
                                       "parts (indexes)", "secrets (data)", "secrets (indexes)"};
    std::set<std::string> seen;
    for (const auto& [step, percents] : steps) {
      seen.insert(step);
      // Each file's step must open at 0 and close at 100, whatever it reports in between.
      EXPECT_EQ(percents.front(), 0) << step;
      EXPECT_EQ(percents.back(), 100) << step;
    }
    // The BLOB step appears only for items, the one table with a BLOB file, so seven steps in all.
    EXPECT_EQ(seen, kSteps);

    TBackupInfo info;
    ASSERT_TRUE(GetBackupInfo(directory, BackupName(), info));
    EXPECT_EQ(info.description, "nightly");
    EXPECT_EQ(info.table_names, (std::vector<std::string>{"items", "parts", "secrets"}));
    EXPECT_GE(info.backup_time, before);
    EXPECT_LE(info.backup_time, after);

    Fill(user, 100);
    ASSERT_NE(TableFiles(folder_.Path()), original);

    events.Clear();
    ASSERT_TRUE(RestoreDatabase(directory, BackupName(), kAllTables)) << events.lines.back();
    EXPECT_EQ(TableFiles(folder_.Path()), original) << "every file back, no file left over";
    expected = {"Backup file " + BackupName() + " read"};
    for (const char* table : {"items", "parts", "secrets"}) {
      const std::string name(table);
      expected.push_back("Starting restore of table " + name);
      expected.push_back("Restoring table " + name + " (data) " + size_of((name + ".dat").c_str()) + " bytes");
      expected.push_back("Restoring table " + name + " (indexes) " + size_of((name + ".idx").c_str()) + " bytes");
      if (name == "items")
        expected.push_back("Restoring table " + name + " (BLOBs) " + size_of((name + ".blb").c_str()) + " bytes");
      expected.push_back("Restore of table " + name + " completed");
    }
    ASSERT_EQ(events.lines.size(), expected.size() + 2);
    EXPECT_TRUE(StartsWith(events.lines.front(), "Restore of database " + display + " started at "));
    EXPECT_TRUE(StartsWith(events.lines.back(), "Restore of database " + display + " completed at "));
    EXPECT_EQ(std::vector<std::string>(events.lines.begin() + 1, events.lines.end() - 1), expected);
    seen.clear();
    for (const auto& [step, percent] : events.progress) seen.insert(step);
    EXPECT_EQ(seen, kSteps) << "a restore reports the table files, not the files it writes first";
  }

  // The restored tables open and read; the encrypted one only with its password.
  TUser stranger(folder_.Path());
  // The restored encrypted table still needs its password: a session without one gets the rights
  // error.
  EXPECT_EQ(ErrorOf([&] { stranger.Open("secrets"); }), VORLEK_NOTSUFFTABLERIGHTS);
  TUser reader(folder_.Path(), kPassword);
  for (const char* name : {"items", "parts", "secrets"}) {
    TDataTable& table = reader.Open(name);
    EXPECT_EQ(table.GetRecordCount(), 2) << name;
    EXPECT_EQ(ReadValue(table, 2), 2) << name;
    reader.Directory().CloseTable(table, false, false, false, false);
  }
}

TEST_F(BackupTest, LevelZeroStoresEachFileAfterItsSize) {
  const auto files = TableFiles(folder_.Path());
  TUser user(folder_.Path(), kPassword);
  ASSERT_TRUE(BackupDatabase(user.Directory(), BackupName(), "plain", 0, kAllTables));
  const TBackupImage image = ParseBackup(ReadWholeFile(BackupName()));
  const auto& digest = Engine().SignatureDigest();
  // The first 16 bytes of the backup file are the engine's signature digest, stored as raw bytes.
  EXPECT_EQ(image.digest, std::string(digest.begin(), digest.end()));
  EXPECT_EQ(image.version, kBackupFileVersion);
  EXPECT_EQ(image.names, (std::vector<std::string>{"items", "parts", "secrets"}));
  ASSERT_EQ(image.sections.size(), 3u);
  EXPECT_EQ(image.sections[0].blob_field_count, 1);
  EXPECT_EQ(image.sections[1].blob_field_count, 0);
  for (const TImageSection& section : image.sections) {
    for (const TImageFile& file : section.files) {
      ASSERT_TRUE(files.count(file.name)) << file.name;
      EXPECT_EQ(file.size, static_cast<int64_t>(files.at(file.name).size())) << file.name;
      EXPECT_EQ(file.content, files.at(file.name)) << file.name;
    }
  }
  // A level 0 file ends with the last section, with no trailer after it.
  EXPECT_TRUE(image.rest.empty()) << "nothing follows the last section";
}

TEST_F(BackupTest, EmptyListsAndTablesLeftOut) {
  const auto original = FilesByTable();
  TUser user(folder_.Path(), kPassword);
  TDataDirectory& directory = user.Directory();
  ASSERT_TRUE(BackupDatabase(directory, BackupName(), "all", 6, kAllTables));

  // A backup of no table is the header alone.
  ASSERT_TRUE(BackupDatabase(directory, BackupName("empty.bkp"), "none", 6, {}));
  // For a backup of no tables: digest 16, version 8, time 8, the description "none" as a length
  // byte 1 plus 4 characters, and a table count of 4. That is 41 bytes, and no names follow.
  EXPECT_EQ(ReadWholeFile(BackupName("empty.bkp")).size(), 16u + 8 + 8 + 1 + 4 + 4);
  TBackupInfo info;
  // The list is filled with a stale name first, to show that GetBackupInfo replaces the list
  // rather than appending to it.
  info.table_names = {"stale"};
  ASSERT_TRUE(GetBackupInfo(directory, BackupName("empty.bkp"), info));
  EXPECT_EQ(info.description, "none");
  EXPECT_TRUE(info.table_names.empty());

  Fill(user, 100);
  const auto modified = FilesByTable();

  // A list naming none of the backup's tables reads the whole file and
  // writes nothing.
  const std::vector<std::string> nothing{"other"};
  // The restore still succeeds although no table matches the list. The map compare shows that no
  // file changed.
  ASSERT_TRUE(RestoreDatabase(directory, BackupName(), nothing));
  EXPECT_EQ(FilesByTable(), modified);

  // Only the listed table comes back, also when it was deleted meanwhile;
  // the others are read over.
  directory.DeleteTable("parts");
  // Given in upper case: this restore finds the table "parts" in the backup though the case
  // differs.
  const std::vector<std::string> parts{"PARTS"};
  ASSERT_TRUE(RestoreDatabase(directory, BackupName(), parts));
  const auto restored = FilesByTable();
  EXPECT_EQ(restored.at("parts"), original.at("parts"));
  EXPECT_EQ(restored.at("items"), modified.at("items"));
  EXPECT_EQ(restored.at("secrets"), modified.at("secrets"));
}

TEST_F(BackupTest, BackupCommitsAnOpenTransactionFirst) {
  TUser user(folder_.Path(), kPassword);
  TDataDirectory& directory = user.Directory();
  TDataTable& parts = user.Open("parts");
  // A write is left pending in an open transaction. The backup must commit it first, and
  // afterwards the directory is out of the transaction with the data file as on disk.
  StartTransaction(directory, {});
  WriteValue(parts, 1, 77);
  const std::vector<std::string> tables{"parts"};
  ASSERT_TRUE(BackupDatabase(directory, BackupName(), "", 0, tables));
  EXPECT_FALSE(directory.InTransaction());
  const TBackupImage image = ParseBackup(ReadWholeFile(BackupName()));
  EXPECT_EQ(image.sections[0].files[0].content, ReadWholeFile(folder_.Path() + "parts.dat"));
  directory.CloseTable(parts, false, false, false, false);
}

TEST_F(BackupTest, BackupHoldsEachTablesReadLockWhileCopyingIt) {
  TUser user(folder_.Path(), kPassword);
  TUser writer(folder_.Path());
  TDataTable& others_items = writer.Open("items");
  const int32_t lock_id = others_items.LockID();
  ASSERT_GT(lock_id, 0);

  // The probe runs inside the backup, from its progress event, and records what another user could
  // do to items at that moment.
  struct TProbe {
    TUser* writer;
    TDataTable* table;
    int32_t lock_id;
    bool reader_area_free = true;
    TErrorCode write_error = 0;
    bool probed = false;
  } probe{&writer, &others_items, lock_id};
  TDirectoryProgressEvent event{[](void* data, std::string_view step, uint16_t percent) {
                                  auto* p = static_cast<TProbe*>(data);
                                  // It runs once only, at 0 percent of items' data step, while
                                  // that table is being copied.
                                  if (step != "items (data)" || percent != 0 || p->probed) return;
                                  p->probed = true;
                                  // A write lock of the table's reader area would take every
                                  // reader byte: one is held.
                                  TDataDirectoryLocks& locks = *p->writer->Directory().Locks();
                                  const int64_t area = Engine().TableReaderAreaStart(p->lock_id);
                                  // The write lock of the whole reader area fails while the backup
                                  // holds one byte of it. If it did succeed it is released at
                                  // once, so the backup is not disturbed.
                                  p->reader_area_free = locks.LockRange(0, 0, kTableReaderAreaSize, area);
                                  if (p->reader_area_free) locks.UnlockRange(kTableReaderAreaSize, area);
                                  // The other user's table write lock is expected to fail with
                                  // VORLEK_WRITELOCK while the backup copies the table.
                                  p->write_error = ErrorOf([&] { p->table->WriteLock(); });
                                },
                                &probe};
  user.Directory().SetProgressEvent(event);
  const std::vector<std::string> tables{"items"};
  ASSERT_TRUE(BackupDatabase(user.Directory(), BackupName(), "", 0, tables));
  ASSERT_TRUE(probe.probed);
  EXPECT_FALSE(probe.reader_area_free);
  EXPECT_EQ(probe.write_error, VORLEK_WRITELOCK);

  // Everything is given back at the end.
  WriteValue(others_items, 1, 5);
  StartTransaction(writer.Directory(), {});
  EXPECT_TRUE(writer.Directory().InTransaction());
  RollbackTransaction(writer.Directory());
  writer.Directory().CloseTable(others_items, false, false, false, false);
}

TEST_F(BackupTest, FailuresAreLoggedAndLeaveNothingBehind) {
  TUser user(folder_.Path(), kPassword);
  TDataDirectory& directory = user.Directory();
  TEvents events;
  events.Attach(directory);
  const std::string display = directory.GetDisplayName();

  // A table that does not exist: no backup file is left.
  const std::vector<std::string> missing{"items", "missing"};
  // The list names a table that does not exist. The backup fails with 11010 in the last log line,
  // and the partly written backup file is gone.
  EXPECT_FALSE(BackupDatabase(directory, BackupName(), "", 6, missing));
  EXPECT_TRUE(StartsWith(events.lines.back(), "Error during backup of database " + display + " - "));
  EXPECT_NE(events.lines.back().find("11010"), std::string::npos) << events.lines.back();
  EXPECT_FALSE(fs::exists(BackupName()));

  // A missing backup file: no information, no restore.
  TBackupInfo info;
  EXPECT_FALSE(GetBackupInfo(directory, BackupName(), info));
  // A missing file fails both the information call and the restore, and the restore logs its error
  // line.
  EXPECT_FALSE(RestoreDatabase(directory, BackupName(), kAllTables));
  EXPECT_TRUE(StartsWith(events.lines.back(), "Error during restore of database " + display + " - "));

  // A table another user has open cannot be replaced; its files stay.
  ASSERT_TRUE(BackupDatabase(directory, BackupName(), "", 6, kAllTables));
  Fill(user, 100);
  const auto modified = FilesByTable();
  TUser other(folder_.Path());
  TDataTable& items = other.Open("items");
  const std::vector<std::string> tables{"items"};
  // Another user has items open, so the restore fails with 11013. The compare shows every table
  // still as modified.
  EXPECT_FALSE(RestoreDatabase(directory, BackupName(), tables));
  EXPECT_NE(events.lines.back().find("11013"), std::string::npos) << events.lines.back();
  EXPECT_EQ(FilesByTable(), modified) << "the old files stay, the new ones are gone";
  other.Directory().CloseTable(items, false, false, false, false);

  // The locks were given back after every failure.
  StartTransaction(other.Directory(), {});
  EXPECT_TRUE(other.Directory().InTransaction());
  RollbackTransaction(other.Directory());
}

TEST_F(BackupTest, AForeignSignatureIsRefused) {
  TUser user(folder_.Path(), kPassword);
  TDataDirectory& directory = user.Directory();
  TEvents events;
  events.Attach(directory);
  ASSERT_TRUE(BackupDatabase(directory, BackupName(), "", 0, kAllTables));
  Fill(user, 100);
  const auto modified = TableFiles(folder_.Path());

  std::string bytes = ReadWholeFile(BackupName());
  // The digest of another signature replaces the first 16 bytes. Both calls must refuse the file
  // (12036 in the log), and no table file changes.
  const TMD5Digest foreign = MD5DigestString("SOMEONE_ELSE");
  bytes.replace(0, 16, std::string(foreign.begin(), foreign.end()));
  WriteWholeFile(BackupName(), bytes);

  TBackupInfo info;
  EXPECT_FALSE(GetBackupInfo(directory, BackupName(), info));
  EXPECT_FALSE(RestoreDatabase(directory, BackupName(), kAllTables));
  EXPECT_NE(events.lines.back().find("12036"), std::string::npos) << events.lines.back();
  EXPECT_EQ(TableFiles(folder_.Path()), modified);

  // The default signature's digest is always accepted.
  const TMD5Digest standard = MD5DigestString(kDefaultEngineSignature);
  bytes.replace(0, 16, std::string(standard.begin(), standard.end()));
  WriteWholeFile(BackupName(), bytes);
  EXPECT_TRUE(GetBackupInfo(directory, BackupName(), info));
}

// Every damaged backup file fails with an engine error, writes nothing outside
// the directory, and leaves each table either whole from the backup or as it
// was: no file of a table is replaced alone, no temporary file stays.
class DamagedBackupTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    original_ = FilesByTable();
    TUser user(folder_.Path(), kPassword);
    ASSERT_TRUE(BackupDatabase(user.Directory(), BackupName("plain.bkp"), "x", 0, kAllTables));
    ASSERT_TRUE(BackupDatabase(user.Directory(), BackupName("packed.bkp"), "x", 6, kAllTables));
    Fill(user, 100);
    modified_ = FilesByTable();
  }

  // Restores the bytes as a backup file: false, and every table whole.
  void ExpectRefused(const std::string& bytes, const std::string& label) {
    SCOPED_TRACE(label);
    WriteWholeFile(BackupName("damaged.bkp"), bytes);
    TUser user(folder_.Path(), kPassword);
    TEvents events;
    events.Attach(user.Directory());
    TBackupInfo info;
    // Its result is not checked; the call only has to return on damaged bytes without crashing.
    GetBackupInfo(user.Directory(), BackupName("damaged.bkp"), info);  // must not crash either
    // "evil" is on the list, so a damaged name such as "../evil.dat" that a reader would take for
    // a table named evil is asked for as well.
    const std::vector<std::string> tables{"items", "parts", "secrets", "evil"};
    EXPECT_FALSE(RestoreDatabase(user.Directory(), BackupName("damaged.bkp"), tables));
    ASSERT_FALSE(events.lines.empty());
    EXPECT_TRUE(StartsWith(events.lines.back(), "Error during restore of database ")) << events.lines.back();
    EXPECT_NE(events.lines.back().find("VORLEK Engine Error"), std::string::npos) << events.lines.back();

    const auto now = FilesByTable();
    ASSERT_EQ(now.size(), original_.size()) << "no table appeared or vanished";
    for (const auto& [table, files] : now) {
      // Each table is whole from the backup (original_) or untouched (modified_). A mix of old and
      // new files matches neither.
      EXPECT_TRUE(files == original_.at(table) || files == modified_.at(table)) << table;
    }
    // No file may appear one folder up, where a name such as "../evil.dat" would point.
    const fs::path parent = fs::path(ExcludeTrailingBackslash(folder_.Path())).parent_path();
    EXPECT_FALSE(fs::exists(parent / "evil.dat"));
    EXPECT_FALSE(fs::exists(parent / "evil.idx"));
    // Only regular files may remain in the database folder. A name such as "sub/parts.dat" must
    // not leave a sub-folder behind.
    for (const auto& entry : fs::directory_iterator(folder_.Path()))
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    // Put the tables back as they were before the next case.
    for (const auto& [table, files] : modified_)
      for (const auto& [name, content] : files) WriteWholeFile(folder_.Path() + name, content);
  }

  std::map<std::string, std::map<std::string, std::string>> original_;
  std::map<std::string, std::map<std::string, std::string>> modified_;
};

TEST_F(DamagedBackupTest, DamagedFieldsAreRefused) {
  // The cases damage the level 0 file, the only kind ParseBackup can take apart.
  const TBackupImage good = ParseBackup(ReadWholeFile(BackupName("plain.bkp")));
  const struct {
    const char* label;
    std::function<void(TBackupImage&)> damage;
  } kCases[] = {
      {"negative table count", [](TBackupImage& b) { b.table_count = -1; }},
      {"table count beyond the file", [](TBackupImage& b) { b.table_count = 1'000'000'000; }},
      {"more sections announced than written", [](TBackupImage& b) { b.table_count = 4, b.names.push_back("x"); }},
      {"negative BLOB field count", [](TBackupImage& b) { b.sections[1].blob_field_count = -1; }},
      {"BLOB field count beyond 128", [](TBackupImage& b) { b.sections[1].blob_field_count = 129; }},
      {"negative size", [](TBackupImage& b) { b.sections[0].files[0].size = -1; }},
      {"huge size", [](TBackupImage& b) { b.sections[0].files[0].size = std::numeric_limits<int64_t>::max(); }},
      {"size beyond its content", [](TBackupImage& b) { b.sections[2].files[1].size += 3; }},
      {"size short of its content", [](TBackupImage& b) { b.sections[0].files[1].size -= 1; }},
      {"data file in the parent folder", [](TBackupImage& b) { b.sections[0].files[0].name = "../evil.dat"; }},
      {"index file in the parent folder", [](TBackupImage& b) { b.sections[0].files[1].name = "../items.idx"; }},
      {"data file in a sub-folder", [](TBackupImage& b) { b.sections[1].files[0].name = "sub/parts.dat"; }},
      {"backslash path", [](TBackupImage& b) { b.sections[1].files[0].name = "..\\evil.dat"; }},
      {"absolute path", [](TBackupImage& b) { b.sections[1].files[1].name = "/tmp/parts.idx"; }},
      {"index file of another table", [](TBackupImage& b) { b.sections[2].files[1].name = "parts.idx"; }},
      {"index file named as the data file", [](TBackupImage& b) { b.sections[1].files[1].name = "parts.dat"; }},
      {"BLOB file named as the index file", [](TBackupImage& b) { b.sections[0].files[2].name = "items.idx"; }},
      {"empty file name", [](TBackupImage& b) { b.sections[2].files[1].name = ""; }},
      {"control character", [](TBackupImage& b) { b.sections[2].files[1].name = "secrets\n.idx"; }},
  };
  for (const auto& c : kCases) {
    // Each case damages a fresh copy, so one case's damage never carries into the next.
    TBackupImage damaged = good;
    c.damage(damaged);
    ExpectRefused(SerializeBackup(damaged), c.label);
  }
}

TEST_F(DamagedBackupTest, TruncatedFilesAreRefused) {
  for (const char* name : {"plain.bkp", "packed.bkp"}) {
    const std::string bytes = ReadWholeFile(BackupName(name));
    // Cuts through the header (its fields end at 16, 24, 32, 34 and 38),
    // then cuts spread over the sections.
    std::vector<size_t> cuts{0, 15, 16, 23, 31, 32, 33, 35, 38, 41, 45, 52};
    // The step is a twentieth of the file, at least 1. A file of 2000 bytes is cut at 60, 160, 260
    // and so on, about 20 cuts over the sections.
    for (size_t cut = 60; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 20)) cuts.push_back(cut);
    // A file one byte short of whole must fail too.
    cuts.push_back(bytes.size() - 1);
    for (size_t cut : cuts) ExpectRefused(bytes.substr(0, cut), std::string(name) + " cut at " + std::to_string(cut));
  }
}

TEST_F(BackupTest, MemoryDatabaseRoundTrip) {
  // The process id keeps the memory path apart from other test processes that run at the same
  // time.
  const std::string path = "/vorlek-backup-memory-" + std::to_string(GetProcessIdValue()) + "/";
  TDataSession& session = Engine().CreateSession();
  {
    TDataDirectory memory(session, path, "Memory");
    TDataTable& created = memory.CreateTable("notes", false, ValueTable(true));
    memory.CloseTable(created, false, false, false, false);
    auto open = [&]() -> TDataTable& { return memory.OpenTable("notes", {}, false, false, false, false, false, true); };
    TDataTable& notes = open();
    WriteValue(notes, 1, 41);
    WriteBlobBlock(notes, "kept in memory");
    memory.CloseTable(notes, false, false, false, false);

    const std::vector<std::string> tables{"notes"};
    ASSERT_TRUE(BackupDatabase(memory, BackupName(), "memory", 6, tables));
    TDataTable& changed = open();
    WriteValue(changed, 1, 42);
    memory.CloseTable(changed, false, false, false, false);

    ASSERT_TRUE(RestoreDatabase(memory, BackupName(), tables));
    TDataTable& restored = open();
    EXPECT_EQ(ReadValue(restored, 1), 41);
    memory.CloseTable(restored, false, false, false, false);
    std::vector<std::string> names;
    memory.GetTableNames(names);
    // Only "notes" is listed after the restore: no extra table appeared from the restore's work.
    EXPECT_EQ(names, std::vector<std::string>{"notes"});
    memory.DeleteTable("notes");
  }
  Engine().FreeSession(&session);
  // Once the table is deleted and the session freed, nothing exists on disk under the memory path.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace vorlek::transaction_test
