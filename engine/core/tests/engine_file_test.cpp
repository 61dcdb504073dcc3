/*
 * Tests TEngineFile, a file object that works either on the engine's list of memory files or on a
 * file on disk, running most tests once for each through a bool parameter. Each test sets InMemory
 * and FileName through Prepare before any open or create. Raised errors are caught by ErrorOf,
 * which yields the error code, or ErrorAndTableOf, which also yields the name recorded with it.
 * Two further suites check how the memory list matches spellings of a name and how a disk file
 * without its write bit is reported.
 */
#include "engine/core/engine_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_lists.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ErrorAndTableOf;
using testing::ErrorOf;
using testing::TTempFolder;

class EngineFileTest : public ::testing::TestWithParam<bool> {
 protected:
  bool InMemory() const { return GetParam(); }

  // A memory-file name unique to this test, or a path in its directory.
  std::string Name(const std::string& name) const {
    // Disk names are paths in this test's temporary folder. Memory names have no folder, so the
    // current test's name is put in front to keep them apart from other tests' files in the shared
    // memory list, e.g. "ShortReadsRaiseUnlessAllowed/Memory_data.dat".
    if (!InMemory()) return folder_ / name;
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name;
  }

  // Must run before Open or CreateFile, since the file chooses its store and its name from these
  // two fields.
  void Prepare(TEngineFile& file, const std::string& name) {
    file.InMemory = InMemory();
    file.FileName = Name(name);
  }

  TTempFolder folder_{"engine_file"};
};

TEST_P(EngineFileTest, OpenOfAMissingNameRaisesNotFoundWithTheName) {
  TEngineFile file;
  Prepare(file, "missing.dat");
  // A missing name raises not-found carrying the file's own name and leaves the object closed.
  auto [code, table] = ErrorAndTableOf([&] { file.Open(); });
  EXPECT_EQ(code, VORLEK_OSENOENT);
  EXPECT_EQ(table, file.FileName);
  EXPECT_FALSE(file.IsOpen);
  EXPECT_FALSE(file.FileExists());
}

TEST_P(EngineFileTest, AnOpenTellsAMissingNameAFolderAndAFileWithoutItsWriteBitApart) {
  // The remaining cases mix spellings: "Locked.DAT" is opened as "locked.dat" and "plain.dat" as
  // "PLAIN.DAT", so the disk open is expected to ignore case, while a folder under the name counts
  // as not found.
  if (InMemory()) GTEST_SKIP() << "folders and attributes belong to files on disk";
  ASSERT_EQ(mkdir(Name("folder.dat").c_str(), 0755), 0);
  std::ofstream(Name("Locked.DAT")) << "locked";
  ASSERT_EQ(chmod(Name("Locked.DAT").c_str(), 0444), 0);
  std::ofstream(Name("plain.dat")) << "plain";
  struct TCase {
    const char* name;
    TErrorCode code;  // 0: opens
    bool read_only_attribute;
  };
  const TCase cases[] = {
      {"missing.dat", VORLEK_OSENOENT, false},
      {"folder.dat", VORLEK_OSENOENT, false},
      {"locked.dat", 0, true},
      {"PLAIN.DAT", 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEngineFile file;
    Prepare(file, c.name);
    EXPECT_EQ(ErrorOf([&] { file.Open(); }), c.code);
    // IsOpen must agree with whether an error was raised, and only opened files go on to the
    // attribute checks and the close.
    EXPECT_EQ(file.IsOpen, c.code == 0);
    if (!file.IsOpen) continue;
    // A file without its write bit still opens, reporting both the attribute and ReadOnly.
    EXPECT_EQ(file.ReadOnlyAttribute, c.read_only_attribute);
    EXPECT_EQ(file.ReadOnly, c.read_only_attribute);
    file.Close();
  }
}

TEST_P(EngineFileTest, ShortReadsRaiseUnlessAllowed) {
  TEngineFile file;
  Prepare(file, "data.dat");
  file.CreateFile();
  ASSERT_TRUE(file.IsOpen);
  // Byte i holds i cut to 8 bits, so the values wrap after 255 and any misplaced range shows up in
  // the comparison.
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  file.Write(bytes.data(), 1000);
  EXPECT_EQ(file.GetSize(), 1000);

  std::vector<uint8_t> read(100);
  file.Seek(kFileSeekStart, 960);
  // Asking for 100 bytes at 960 of 1000 leaves only 40, and without the third argument this short
  // read raises VORLEK_READERR with the file name.
  auto [code, table] = ErrorAndTableOf([&] { file.Read(read.data(), 100); });
  EXPECT_EQ(code, VORLEK_READERR);
  EXPECT_EQ(table, file.FileName);

  file.Seek(kFileSeekStart, 960);
  // With short reads allowed, the count actually read comes back: 1000 − 960 = 40, matching the
  // last 40 bytes written.
  EXPECT_EQ(file.Read(read.data(), 100, true), 40u);
  EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + 40),
            std::vector<uint8_t>(bytes.begin() + 960, bytes.end()));

  // GetSize leaves the position alone.
  file.Seek(kFileSeekStart, 123);
  EXPECT_EQ(file.GetSize(), 1000);
  // A relative seek of 0 returns the current position, which shows that GetSize kept it at 123.
  EXPECT_EQ(file.Seek(kFileSeekCurrent, 0), 123);
  file.Close();
  EXPECT_TRUE(file.FileExists());
  file.DeleteFile();
  EXPECT_FALSE(file.FileExists());
}

TEST_P(EngineFileTest, ClosedFileRaisesOnTransfersAndAnswersZeroElsewhere) {
  TEngineFile file;
  Prepare(file, "closed.dat");
  uint8_t byte = 0;
  // A file never opened raises on Read even when short reads are allowed, and on Write; the calls
  // below answer 0 or false, or do nothing.
  EXPECT_EQ(ErrorOf([&] { file.Read(&byte, 1, true); }), VORLEK_READERR);
  EXPECT_EQ(ErrorOf([&] { file.Write(&byte, 1); }), VORLEK_WRITEERR);
  EXPECT_EQ(file.Seek(kFileSeekEnd, 0), 0);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_FALSE(file.LockBytes(true, 0, 1));
  file.Flush();
  file.Close();  // closing twice is harmless
  file.Close();
}

TEST_P(EngineFileTest, SharingConflictsAndFilesInUseRaiseAccessDenied) {
  TEngineFile owner;
  Prepare(owner, "shared.dat");
  // Creating and closing first makes sure the file exists before the opens below.
  owner.CreateFile();
  owner.Close();

  owner.Exclusive = true;
  owner.Open();
  TEngineFile second;
  Prepare(second, "shared.dat");
  // While the owner holds it exclusively, a second open is refused with access denied carrying the
  // second file's name.
  EXPECT_EQ(ErrorAndTableOf([&] { second.Open(); }), std::make_pair(VORLEK_OSEACCES, second.FileName));
  EXPECT_FALSE(second.IsOpen);
  owner.Close();

  owner.Exclusive = false;
  owner.Open();
  second.Open();
  // Two shared opens point to the same base file but get different handles.
  EXPECT_EQ(second.BaseFile(), owner.BaseFile());
  EXPECT_NE(second.Handle(), owner.Handle());
  // Delete, rename and create are refused while another user has the file open.
  EXPECT_EQ(ErrorOf([&] { second.DeleteFile(); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { second.RenameFile(Name("other.dat")); }), VORLEK_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { second.CreateFile(); }), VORLEK_OSEACCES);

  // Byte locks are the file's: the second user is refused the first's range.
  EXPECT_TRUE(owner.LockBytes(true, 10, 5));
  EXPECT_FALSE(second.LockBytes(true, 12, 1));
  // Called with false, LockBytes releases the range, after which the second user gets the byte it
  // was refused.
  EXPECT_TRUE(owner.LockBytes(false, 10, 5));
  EXPECT_TRUE(second.LockBytes(true, 12, 1));
  EXPECT_TRUE(second.LockBytes(false, 12, 1));
  owner.Close();
  second.Close();

  // With both users closed, the rename goes through, the owner's FileName follows it, and the old
  // name held by second no longer exists.
  owner.RenameFile(Name("renamed.dat"));
  EXPECT_EQ(owner.FileName, Name("renamed.dat"));
  EXPECT_TRUE(owner.FileExists());
  EXPECT_FALSE(second.FileExists());
  owner.DeleteFile();
}

TEST_P(EngineFileTest, TemporaryFileGoesWithItsLastUser) {
  {
    TEngineFile file;
    Prepare(file, "temp.dat");
    // Temporary must be set before CreateFile; a fresh object probing the same name afterwards
    // shows that the destructor removed the file.
    file.Temporary = true;
    file.CreateFile();
    EXPECT_TRUE(file.FileExists());
  }  // destroyed while open: closed, and deleted as temporary
  TEngineFile probe;
  Prepare(probe, "temp.dat");
  EXPECT_FALSE(probe.FileExists());
}

// The list of memory files finds a file under every spelling of its name it
// takes as the same (either separator, either case of ASCII letters, blanks
// around it) and under no other, among neighbours on both sides of it.
TEST(EngineFileMemoryListTest, FindsEverySpellingOfANameAndNoOther) {
  // The process id makes the names unique to this run within the engine's memory list; the created
  // names mix separators and case and include near neighbours such as "t.datx" and "a0.dat".
  const std::string root = "lists_" + std::to_string(getpid());
  const std::vector<std::string> created = {root + "/a/Table1.dat", root + "/a/table2.DAT", root + "\\b\\x.dat",
                                            root + "/a/t.dat", root + "/a/t.datx", root + "/a0.dat"};
  for (const std::string& name : created) {
    TEngineFile file;
    file.InMemory = true;
    file.FileName = name;
    file.CreateFile();
  }
  const struct {
    std::string probe;
    bool found;
  } cases[] = {
      {root + "/a/Table1.dat", true},      {root + "\\a\\TABLE1.dat", true}, {"  " + root + "/a/table1.dat ", true},
      {root + "/A/TABLE2.dat", true},      {root + "/b/X.DAT", true},          {root + "\\a/t.dat", true},
      {root + "/a/t.da", false},           {root + "/a/t.datxy", false},       {root + "/a/Table3.dat", false},
      {root + "/a/Table1.dat/", false},    {root + "a/Table1.dat", false},     {root + "/a0.DAT", true},
      {root + "/a_/Table1.dat", false},    {root + "/a/t_dat", false},
  };
  // The second argument of FileExists selects the memory list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    EXPECT_EQ(Engine().Files().FileExists(c.probe, true), c.found);
  }
  // Every created memory file is deleted again, so no other test finds it in the shared list.
  for (const std::string& name : created) {
    TEngineFile file;
    file.InMemory = true;
    file.FileName = name;
    file.DeleteFile();
    EXPECT_FALSE(file.FileExists());
  }
}

// Runs each EngineFileTest once in memory and once on disk, naming the instances Memory and Disk.
INSTANTIATE_TEST_SUITE_P(Kinds, EngineFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "Disk"; });

TEST(EngineFileDiskTest, ReadOnlyAttributeIsReportedAndWritesRaise) {
  TTempFolder folder("engine_file");
  std::string name = folder / "fixed.dat";
  std::ofstream(name, std::ios::binary) << "read me";
  // Without its write bit, the file is opened read-only and reports the attribute.
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);
  {
    TEngineFile file;
    file.FileName = name;
    file.Open();
    EXPECT_TRUE(file.ReadOnly);
    EXPECT_TRUE(file.ReadOnlyAttribute);
    char text[7];
    EXPECT_EQ(file.Read(text, 7), 7u);
    EXPECT_EQ(std::string(text, 7), "read me");
    // A write through a file opened read-only raises VORLEK_WRITEERR.
    EXPECT_EQ(ErrorOf([&] { file.Write(text, 7); }), VORLEK_WRITEERR);
  }
  // The write bit comes back after the file object has been destroyed at the end of the block
  // above.
  chmod(name.c_str(), 0644);
}

}  // namespace
}  // namespace vorlek
