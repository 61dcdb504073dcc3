#include "engine/core/file_lists.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/physical_file.h"
#include "engine/lib/engine_error.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kNotFound = -static_cast<int32_t>(VORLEK_OSENOENT);
constexpr int32_t kInUse = -static_cast<int32_t>(VORLEK_OSEACCES);

class FileListsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  void MakeDiskFile(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  // Opens without asking for read-only access.
  int32_t Open(const std::string& name, bool exclusive, bool in_memory, TBaseFile*& file) {
    bool read_only = false;
    bool read_only_attribute = false;
    return lists_.OpenBaseFile(name, false, false, exclusive, read_only, read_only_attribute, in_memory,
                               file);
  }

  testing::TTempFolder folder_{"file_lists"};
  TFileLists lists_;
};

TEST_F(FileListsTest, TwoSharedOpensOfADiskFileShareOneObjectAndOneOSHandle) {
  MakeDiskFile("customer.dat", "0123456789");
  TBaseFile* first = nullptr;
  TBaseFile* second = nullptr;
  int32_t h1 = Open(Path("customer.dat"), false, false, first);
  // Another spelling of the same name finds the same object.
  int32_t h2 = Open("  " + Path("CUSTOMER.DAT") + " ", false, false, second);
  ASSERT_GT(h1, 0);
  ASSERT_GT(h2, 0);
  EXPECT_EQ(first, second);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(first->OpenCount(), 2);
  EXPECT_EQ(lists_.Count(false), 1u);
  auto* physical = dynamic_cast<TPhysicalFile*>(first);
  ASSERT_NE(physical, nullptr);

  EXPECT_EQ(lists_.CloseBaseFile(first, static_cast<uint32_t>(h1), false), 0);
  EXPECT_TRUE(physical->IsOSHandleOpen());
  EXPECT_EQ(lists_.Count(false), 1u);
  EXPECT_EQ(lists_.CloseBaseFile(second, static_cast<uint32_t>(h2), false), 0);
  // The object is gone with its last user; the file stays on disk.
  EXPECT_EQ(lists_.Count(false), 0u);
  EXPECT_TRUE(fs::exists(Path("customer.dat")));
  EXPECT_EQ(lists_.CloseBaseFile(first, static_cast<uint32_t>(h2), false), kNotFound);
}

TEST_F(FileListsTest, ExclusiveConflictsAreRefusedInBothListsAndBothDirections) {
  MakeDiskFile("orders.dat", "x");
  TBaseFile* memory = nullptr;
  ASSERT_GT(lists_.CreateBaseFile("orders.dat", false, false, true, memory), 0);
  ASSERT_EQ(lists_.CloseBaseFile(memory, 1, true), 0);

  struct TCase {
    std::string name;
    bool in_memory;
  };
  for (const TCase& c : {TCase{Path("orders.dat"), false}, TCase{"orders.dat", true}}) {
    SCOPED_TRACE(c.name);
    TBaseFile* file = nullptr;
    TBaseFile* other = nullptr;
    // Held exclusively: a shared open and an exclusive open both fail.
    int32_t held = Open(c.name, true, c.in_memory, file);
    ASSERT_GT(held, 0);
    EXPECT_EQ(Open(c.name, false, c.in_memory, other), kInUse);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(Open(c.name, true, c.in_memory, other), kInUse);
    EXPECT_EQ(lists_.CloseBaseFile(file, static_cast<uint32_t>(held), c.in_memory), 0);

    // Held shared: an exclusive open fails, a create fails, a delete and a
    // rename fail.
    held = Open(c.name, false, c.in_memory, file);
    ASSERT_GT(held, 0);
    EXPECT_EQ(Open(c.name, true, c.in_memory, other), kInUse);
    EXPECT_EQ(lists_.CreateBaseFile(c.name, false, false, c.in_memory, other), kInUse);
    EXPECT_EQ(lists_.DeleteFile(c.name, c.in_memory), kInUse);
    EXPECT_EQ(lists_.RenameFile(c.name, c.name + ".new", c.in_memory), kInUse);
    EXPECT_EQ(lists_.CloseBaseFile(file, static_cast<uint32_t>(held), c.in_memory), 0);
  }
}

// A file open only through a parked handle is not in use: each use of its
// name closes the parked handle, whose owner then finds it gone; a handle
// nobody disturbed comes back into use.
TEST_F(FileListsTest, AParkedHandleGivesWayToEveryUseOfTheName) {
  const struct {
    const char* use;
    bool in_memory;
  } cases[] = {{"exclusive open", false}, {"exclusive open", true}, {"delete", false}, {"delete", true},
               {"rename", false},         {"create", false},        {"exists", false}, {"none", false},
               {"none", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.use) + (c.in_memory ? " in memory" : " on disk"));
    const std::string name = c.in_memory ? std::string("parked.dat") : Path("parked.dat");
    TBaseFile* file = nullptr;
    if (c.in_memory) {
      ASSERT_GT(lists_.CreateBaseFile(name, false, false, true, file), 0);
      lists_.CloseBaseFile(file, 1, true);
    } else {
      MakeDiskFile("parked.dat", "0123456789");
    }
    const int32_t handle = Open(name, false, c.in_memory, file);
    ASSERT_GT(handle, 0);
    const uint64_t serial = file->Serial();
    uint64_t parked_serial = 0;
    ASSERT_EQ(lists_.ParkBaseFile(file, static_cast<uint32_t>(handle), c.in_memory, parked_serial), 0);
    EXPECT_EQ(parked_serial, serial);
    bool taken_over = true;
    TBaseFile* other = nullptr;
    const std::string use = c.use;
    if (use == "exclusive open") {
      const int32_t other_handle = Open(name, true, c.in_memory, other);
      EXPECT_GT(other_handle, 0);
      lists_.CloseBaseFile(other, static_cast<uint32_t>(other_handle), c.in_memory);
    } else if (use == "delete") {
      EXPECT_EQ(lists_.DeleteFile(name, c.in_memory), 0);
    } else if (use == "rename") {
      EXPECT_EQ(lists_.RenameFile(name, Path("moved.dat"), false), 0);
      EXPECT_EQ(lists_.DeleteFile(Path("moved.dat"), false), 0);
    } else if (use == "create") {
      const int32_t other_handle = lists_.CreateBaseFile(name, false, false, false, other);
      EXPECT_GT(other_handle, 0);
      lists_.CloseBaseFile(other, static_cast<uint32_t>(other_handle), false);
    } else if (use == "exists") {
      // Another process deletes it: the list no longer vouches for it.
      ASSERT_EQ(unlink(Path("parked.dat").c_str()), 0);
      EXPECT_FALSE(lists_.FileExists(name, false));
      MakeDiskFile("parked.dat", "new");
    } else {
      taken_over = false;
    }
    if (taken_over) {
      EXPECT_LT(lists_.ResumeBaseFile(file, serial, static_cast<uint32_t>(handle), c.in_memory), 0);
    } else {
      EXPECT_EQ(lists_.ResumeBaseFile(file, serial, static_cast<uint32_t>(handle), c.in_memory), 0);
      lists_.CloseBaseFile(file, static_cast<uint32_t>(handle), c.in_memory);
    }
    lists_.DeleteFile(name, c.in_memory);
    EXPECT_EQ(lists_.Count(false), 0u);
  }
}

// Whether someone else could take the file exclusively now: a descriptor of
// its own asks as another process would.
bool ExclusiveFree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// A parked disk file keeps its share lock for a moment, for a resume that
// follows at once, and gives it up as a close would have: by itself soon
// after, at once to another user of the process, and within the wait of an
// exclusive request of another process.
TEST_F(FileListsTest, AParkedFilesShareLockLastsOnlyUntilSomeoneElseAsks) {
  MakeDiskFile("parked.dat", "0123456789");
  const std::string name = Path("parked.dat");
  const auto park = [&](TBaseFile*& file, int32_t& handle) {
    handle = Open(name, false, false, file);
    ASSERT_GT(handle, 0);
    uint64_t serial = 0;
    ASSERT_EQ(lists_.ParkBaseFile(file, static_cast<uint32_t>(handle), false, serial), 0);
  };
  const auto resume = [&](TBaseFile* file, int32_t handle) {
    return lists_.ResumeBaseFile(file, file->Serial(), static_cast<uint32_t>(handle), false);
  };
  TBaseFile* file = nullptr;
  int32_t handle = 0;

  // Resumed at once: the lock is held again, whether it was kept or taken
  // anew, and the name was looked at.
  park(file, handle);
  ASSERT_EQ(resume(file, handle), 0);
  EXPECT_TRUE(file->ResumeStamp().has_value());
  EXPECT_FALSE(ExclusiveFree(name));
  lists_.CloseBaseFile(file, static_cast<uint32_t>(handle), false);
  EXPECT_TRUE(ExclusiveFree(name));

  // Left alone, it is given up with no further call; the resume takes it
  // anew.
  park(file, handle);
  bool freed = false;
  for (int i = 0; i < 10000 && !freed; ++i) {
    freed = ExclusiveFree(name);
    if (!freed) usleep(1000);
  }
  EXPECT_TRUE(freed);
  ASSERT_EQ(resume(file, handle), 0);
  EXPECT_TRUE(file->ResumeStamp().has_value());
  EXPECT_FALSE(ExclusiveFree(name));
  lists_.CloseBaseFile(file, static_cast<uint32_t>(handle), false);

  // Another engine of the process opens it exclusively at once; the parked
  // handle then finds it taken.
  park(file, handle);
  TFileLists other_engine;
  TBaseFile* other = nullptr;
  bool read_only = false;
  bool read_only_attribute = false;
  const int32_t other_handle =
      other_engine.OpenBaseFile(name, false, false, true, read_only, read_only_attribute, false, other);
  EXPECT_GT(other_handle, 0);
  EXPECT_LT(resume(file, handle), 0);
  if (other_handle > 0) other_engine.CloseBaseFile(other, static_cast<uint32_t>(other_handle), false);

  // Another process does the same, and deletes it. It was forked while this
  // process's lock lingered, and parks a file of its own as well.
  MakeDiskFile("own.dat", "x");
  park(file, handle);
  const std::string output = testing::RunInChild([&](testing::TChildProcess& child) {
    TFileLists own;
    TBaseFile* opened = nullptr;
    bool child_read_only = false;
    bool child_read_only_attribute = false;
    int32_t opened_handle =
        own.OpenBaseFile(name, false, false, true, child_read_only, child_read_only_attribute, false, opened);
    child.Check(opened_handle > 0, "the exclusive open was refused");
    if (opened_handle > 0) own.CloseBaseFile(opened, static_cast<uint32_t>(opened_handle), false);
    child.Check(own.DeleteFile(name, false) == 0, "the delete was refused");
    opened_handle = own.OpenBaseFile(Path("own.dat"), false, false, false, child_read_only,
                                     child_read_only_attribute, false, opened);
    uint64_t serial = 0;
    child.Check(opened_handle > 0 && own.ParkBaseFile(opened, static_cast<uint32_t>(opened_handle), false, serial) == 0 &&
                    own.ResumeBaseFile(opened, serial, static_cast<uint32_t>(opened_handle), false) == 0,
                "a file of its own did not park and resume");
    if (opened_handle > 0) own.CloseBaseFile(opened, static_cast<uint32_t>(opened_handle), false);
  });
  EXPECT_EQ(output, "");
  EXPECT_LT(resume(file, handle), 0);
  EXPECT_EQ(lists_.Count(false), 0u);
}

TEST_F(FileListsTest, MissingFilesAreReportedAsNotFound) {
  TBaseFile* file = nullptr;
  EXPECT_EQ(Open("nowhere.dat", false, true, file), kNotFound);
  EXPECT_EQ(Open(Path("nowhere.dat"), false, false, file), kNotFound);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(lists_.Count(false), 0u);  // the failed object was freed
  EXPECT_EQ(lists_.DeleteFile("nowhere.dat", true), kNotFound);
  EXPECT_EQ(lists_.DeleteFile(Path("nowhere.dat"), false), kNotFound);
  EXPECT_EQ(lists_.RenameFile("nowhere.dat", "else.dat", true), kNotFound);
  EXPECT_EQ(lists_.RenameFile(Path("nowhere.dat"), Path("else.dat"), false), kNotFound);
  EXPECT_FALSE(lists_.FileExists("nowhere.dat", true));
  EXPECT_FALSE(lists_.FileExists(Path("nowhere.dat"), false));
  EXPECT_FALSE(lists_.FileExists(folder_.Directory(), false));  // a directory is not a file
  TMemoryFile stranger;
  EXPECT_EQ(lists_.CloseBaseFile(&stranger, 1, true), kNotFound);
}

TEST_F(FileListsTest, MemoryFilesOutliveTheirUsersUnlessTemporary) {
  const std::vector<uint8_t> content = {1, 2, 3, 4, 5};
  TBaseFile* file = nullptr;
  int32_t handle = lists_.CreateBaseFile("Parts.dat", false, false, true, file);
  ASSERT_EQ(handle, 1);
  ASSERT_EQ(file->Write(1, content.data(), 5), 5);
  EXPECT_EQ(lists_.CloseBaseFile(file, 1, true), 0);
  EXPECT_TRUE(lists_.FileExists("parts.dat", true));

  TBaseFile* again = nullptr;
  handle = Open("PARTS.DAT", false, true, again);
  EXPECT_EQ(again, file);
  EXPECT_EQ(handle, 2);  // numbers go on across closes
  std::vector<uint8_t> read(5);
  EXPECT_EQ(again->Read(2, read.data(), 5), 5);
  EXPECT_EQ(read, content);
  EXPECT_EQ(lists_.CloseBaseFile(again, 2, true), 0);

  TBaseFile* temporary = nullptr;
  ASSERT_GT(lists_.CreateBaseFile("scratch.dat", false, true, true, temporary), 0);
  EXPECT_TRUE(lists_.FileExists("scratch.dat", true));
  EXPECT_EQ(lists_.CloseBaseFile(temporary, 1, true), 0);
  EXPECT_FALSE(lists_.FileExists("scratch.dat", true));

  // Creating over a closed memory file empties it.
  ASSERT_GT(lists_.CreateBaseFile("parts.dat", false, false, true, file), 0);
  EXPECT_EQ(file->GetSize(), 0);
  EXPECT_EQ(lists_.CloseBaseFile(file, 3, true), 0);

  EXPECT_EQ(lists_.DeleteFile("parts.dat", true), 0);
  EXPECT_FALSE(lists_.FileExists("parts.dat", true));
  EXPECT_EQ(lists_.Count(true), 0u);
}

TEST_F(FileListsTest, TemporaryDiskFileIsDeletedAtItsLastClose) {
  TBaseFile* file = nullptr;
  int32_t handle = lists_.CreateBaseFile(Path("temp.dat"), false, true, false, file);
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(lists_.FileExists(Path("temp.dat"), false));
  EXPECT_TRUE(fs::exists(Path("temp.dat")));
  EXPECT_EQ(lists_.CloseBaseFile(file, static_cast<uint32_t>(handle), false), 0);
  EXPECT_FALSE(fs::exists(Path("temp.dat")));
  EXPECT_EQ(lists_.Count(false), 0u);
}

TEST_F(FileListsTest, ReadOnlyAttributeComesBackFromTheOpen) {
  MakeDiskFile("fixed.dat", "abc");
  ASSERT_EQ(chmod(Path("fixed.dat").c_str(), 0444), 0);
  bool read_only = false;
  bool read_only_attribute = false;
  TBaseFile* file = nullptr;
  int32_t handle = lists_.OpenBaseFile(Path("fixed.dat"), false, false, false, read_only,
                                       read_only_attribute, false, file);
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(read_only);
  EXPECT_TRUE(read_only_attribute);
  // A second user asking for writing learns that the file is read-only too.
  bool second_read_only = false;
  bool second_attribute = false;
  TBaseFile* second = nullptr;
  int32_t second_handle = lists_.OpenBaseFile(Path("fixed.dat"), false, false, false, second_read_only,
                                              second_attribute, false, second);
  ASSERT_GT(second_handle, 0);
  EXPECT_TRUE(second_read_only);
  EXPECT_TRUE(second_attribute);
  lists_.CloseBaseFile(file, static_cast<uint32_t>(handle), false);
  lists_.CloseBaseFile(second, static_cast<uint32_t>(second_handle), false);
}

TEST_F(FileListsTest, FindOpenFileKeepsTheListSorted) {
  for (const char* name : {"delta.dat", "Alpha.dat", "charlie.dat", "BRAVO.dat"}) {
    TBaseFile* file = nullptr;
    ASSERT_GT(lists_.CreateBaseFile(name, false, false, true, file), 0) << name;
  }
  struct TCase {
    const char* name;
    bool found;
    size_t index;
  };
  const TCase cases[] = {
      {"alpha.dat", true, 0}, {" bravo.DAT ", true, 1}, {"Charlie.dat", true, 2},
      {"delta.dat", true, 3}, {"aaa.dat", false, 0},    {"c.dat", false, 2},
      {"zulu.dat", false, 4},
  };
  for (const TCase& c : cases) {
    size_t index = 99;
    EXPECT_EQ(lists_.FindOpenFile(c.name, true, index), c.found) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  size_t index = 0;
  EXPECT_FALSE(lists_.FindOpenFile("alpha.dat", false, index));  // the other list
}

TEST_F(FileListsTest, RenameMovesTheFileAndRefusesTakenNames) {
  TBaseFile* file = nullptr;
  ASSERT_GT(lists_.CreateBaseFile("a.dat", false, false, true, file), 0);
  lists_.CloseBaseFile(file, 1, true);
  TBaseFile* other = nullptr;
  ASSERT_GT(lists_.CreateBaseFile("m.dat", false, false, true, other), 0);
  lists_.CloseBaseFile(other, 1, true);

  EXPECT_EQ(lists_.RenameFile("a.dat", "M.DAT", true), kInUse);  // taken
  EXPECT_EQ(lists_.RenameFile("a.dat", "z.dat", true), 0);
  size_t index = 0;
  EXPECT_FALSE(lists_.FindOpenFile("a.dat", true, index));
  EXPECT_TRUE(lists_.FindOpenFile("z.dat", true, index));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(file->FileName, "z.dat");

  // A disk file nobody has open is renamed on disk; an existing target stays.
  MakeDiskFile("old.dat", "1");
  MakeDiskFile("taken.dat", "2");
  EXPECT_EQ(lists_.RenameFile(Path("old.dat"), Path("taken.dat"), false), kInUse);
  EXPECT_EQ(lists_.RenameFile(Path("old.dat"), Path("new.dat"), false), 0);
  EXPECT_FALSE(fs::exists(Path("old.dat")));
  EXPECT_TRUE(fs::exists(Path("new.dat")));
  EXPECT_EQ(lists_.DeleteFile(Path("new.dat"), false), 0);
  EXPECT_FALSE(fs::exists(Path("new.dat")));
}

// Only a memory file listed under a rewrite claim's or a replacement
// marker's name (or a name cut short, whose end is unknown), however it got
// there, tells the opens of memory tables to look for leftovers; disk files
// and other names never do, and the answer stays once given.
TEST_F(FileListsTest, MemoryLeftoverNamesAreNotedHoweverTheyEnterTheList) {
  enum class TWay { kCreate, kRename, kPutBack };
  struct TCase {
    const char* name;
    bool in_memory;
    TWay way;
    bool noted;
  };
  const std::string long_name = std::string(kMaxShortStringLength + 4, 'n') + ".dat";
  const TCase cases[] = {
      {"a.dat", true, TWay::kCreate, false},
      {"a.idx", true, TWay::kRename, false},
      {"a.dat", true, TWay::kPutBack, false},
      {"a.rpn", true, TWay::kRename, false},
      {"a.rpw", false, TWay::kCreate, false},
      {"a.rpw", true, TWay::kCreate, true},
      {" A.RPW ", true, TWay::kCreate, true},
      {"a.rpl", true, TWay::kRename, true},
      {"a.rpw", true, TWay::kPutBack, true},
      {"a.RPL", true, TWay::kPutBack, true},
      {long_name.c_str(), true, TWay::kCreate, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFileLists lists;
    const std::string target = c.in_memory ? std::string(c.name) : Path(c.name);
    TBaseFile* file = nullptr;
    int32_t handle = 0;
    if (c.way == TWay::kCreate) {
      handle = lists.CreateBaseFile(target, false, false, c.in_memory, file);
      ASSERT_GT(handle, 0);
    } else {
      handle = lists.CreateBaseFile("before.dat", false, false, true, file);
      ASSERT_GT(handle, 0);
      if (c.way == TWay::kRename) {
        ASSERT_EQ(lists.CloseBaseFile(file, static_cast<uint32_t>(handle), true), 0);
        ASSERT_EQ(lists.RenameFile("before.dat", target, true), 0);
      } else {
        std::unique_ptr<TBaseFile> taken = lists.TakeOutMemoryFile(file);
        ASSERT_NE(taken, nullptr);
        EXPECT_FALSE(lists.MemoryLeftoverNamesListed());
        ASSERT_EQ(lists.PutBackMemoryFile(taken, target), 0);
      }
    }
    EXPECT_EQ(lists.MemoryLeftoverNamesListed(), c.noted);
    if (c.in_memory || c.way != TWay::kCreate) continue;
    lists.CloseBaseFile(file, static_cast<uint32_t>(handle), false);
    EXPECT_EQ(lists.DeleteFile(target, false), 0);
  }
}

TEST_F(FileListsTest, GetFileNamesMatchesMasksInBothLists) {
  for (const char* name : {"Orders.dat", "orders.idx", "Parts.dat", "p.blb"}) {
    TBaseFile* file = nullptr;
    ASSERT_GT(lists_.CreateBaseFile(name, false, false, true, file), 0);
    lists_.CloseBaseFile(file, 1, true);
    MakeDiskFile(name, "x");
  }
  std::vector<std::string> names = {"left over"};
  lists_.GetFileNames("*.dat", names, true, true);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat", "Parts.dat"}));
  lists_.GetFileNames("%.DAT", names, true, false);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders", "Parts"}));
  lists_.GetFileNames("_.blb", names, true, true);
  EXPECT_EQ(names, (std::vector<std::string>{"p.blb"}));
  lists_.GetFileNames("orders.*", names, true, true);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat", "orders.idx"}));
  // What follows the last run is matched with its letters folded and its "_"
  // as any one character, like the rest of the mask.
  lists_.GetFileNames("%RDERS.Dat", names, true, true);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat"}));
  lists_.GetFileNames("%s.d_t", names, true, true);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat", "Parts.dat"}));

  lists_.GetFileNames(Path("*.dat"), names, false, true);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders.dat", "Parts.dat"}));
  lists_.GetFileNames(Path("*.dat"), names, false, false);
  EXPECT_EQ(names, (std::vector<std::string>{"Orders", "Parts"}));
}

}  // namespace
}  // namespace vorlek
