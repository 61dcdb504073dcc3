/*
 * Tests the file helpers that store configuration: WriteFileDurably replaces a file's content all
 * at once and can keep the content it replaced under a second name. They also cover
 * ReadFileLimited, which refuses files over a byte limit, SetFileAside, which renames a bad file
 * under a new .bad name, and the directory and path helpers. Each test works in its own
 * TTempFolder and reads results back through ReadWholeFile. Counting directory entries after a
 * write shows that no temporary file was left behind.
 */
#include "engine/lib/durable_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/lib/last_error.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ReadWholeFile;
using testing::TTempFolder;

// An empty previous name means the write keeps no copy of the old content.
bool Write(const std::string& name, const std::string& text, const std::string& previous = "") {
  return WriteFileDurably(name, text.data(), text.size(), previous);
}

// Counts every entry in the folder, so any leftover temporary file raises the count.
size_t EntryCount(const TTempFolder& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.Directory())) ++count;
  return count;
}

// Each write replaces the content whole, keeps the content before it as the
// previous copy, leaves no temporary file and is readable by the owner only.
TEST(DurableFileTest, WritesReplaceWholeAndKeepThePreviousContent) {
  TTempFolder folder("durable");
  const std::string name = folder / "server.scf";
  const std::string copy = folder / "server.scb";
  ASSERT_TRUE(Write(name, "first", copy));
  EXPECT_EQ(ReadWholeFile(name), "first");
  // The first write has no earlier content, so it must not create the copy.
  EXPECT_FALSE(RegularFileExists(copy));  // nothing to keep yet
  ASSERT_TRUE(Write(name, "second", copy));
  ASSERT_TRUE(Write(name, "third!", copy));
  EXPECT_EQ(ReadWholeFile(name), "third!");
  // After the third write, the copy holds the second content; the first content is gone.
  EXPECT_EQ(ReadWholeFile(copy), "second");
  EXPECT_EQ(EntryCount(folder), 2u);
  for (const std::string& file : {name, copy}) {
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    // Only the permission bits are compared, and both the file and its copy must be 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
}

// A write that cannot finish (the file size limit stands in for a full disk)
// leaves the old content and its copy as they were, and no temporary file.
TEST(DurableFileTest, FailedWriteLeavesTheOldFiles) {
  TTempFolder folder("durable");
  const std::string name = folder / "server.scf";
  const std::string copy = folder / "server.scb";
  ASSERT_TRUE(Write(name, "old", copy));
  ASSERT_TRUE(Write(name, "current", copy));
  // Runs in a child process so that the lowered file size limit and the ignored signal do not
  // affect the test process.
  const std::string output = testing::RunInChild([&](testing::TChildProcess& child) {
    // Without this, going past RLIMIT_FSIZE would kill the child with SIGXFSZ instead of making
    // the write fail.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    // 1000 bytes exceed the 100-byte limit, so the write must fail and must set a last OS error.
    child.Check(!Write(name, std::string(1000, 'x'), copy), "an oversized write succeeded");
    child.Check(GetLastOSError() != 0, "no last error");
  });
  // An empty result means that neither Check in the child reported its message.
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadWholeFile(name), "current");
  EXPECT_EQ(ReadWholeFile(copy), "old");
  EXPECT_EQ(EntryCount(folder), 2u);
}

TEST(DurableFileTest, ReadIsLimited) {
  TTempFolder folder("durable");
  const std::string name = folder / "f";
  ASSERT_TRUE(Write(name, "12345"));
  std::vector<uint8_t> bytes;
  // A limit equal to the file size is accepted.
  EXPECT_TRUE(ReadFileLimited(name, 5, bytes));
  EXPECT_EQ(bytes.size(), 5u);
  EXPECT_FALSE(ReadFileLimited(name, 4, bytes));
  // A refused read leaves the output empty and does not hold a partial read.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ReadFileLimited(folder / "missing", 100, bytes));
  EXPECT_EQ(GetLastOSError(), kOSErrorFileNotFound);
}

// Setting a file aside never replaces an earlier bad copy.
TEST(DurableFileTest, SetAsideNeverReplaces) {
  TTempFolder folder("durable");
  const std::string name = folder / "server.scf";
  ASSERT_TRUE(Write(name, "bad one"));
  // The first set-aside takes the plain .bad suffix.
  EXPECT_EQ(SetFileAside(name), name + ".bad");
  ASSERT_TRUE(Write(name, "bad two"));
  // .bad already exists, so the next one gets a numbered name.
  EXPECT_EQ(SetFileAside(name), name + ".bad1");
  EXPECT_FALSE(RegularFileExists(name));
  EXPECT_EQ(ReadWholeFile(name + ".bad"), "bad one");
  EXPECT_EQ(ReadWholeFile(name + ".bad1"), "bad two");
  // Once nothing is left under the name, an empty string reports that nothing was moved.
  EXPECT_EQ(SetFileAside(name), "");
}

TEST(DurableFileTest, DirectoriesAndExpandedNames) {
  TTempFolder folder("durable");
  const std::string deep = folder / "a/b/c";
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Calling it again on an existing path still succeeds.
  EXPECT_TRUE(ForceDirectories(deep));
  ASSERT_TRUE(Write(folder / "file", "x"));
  // A regular file in the path makes creating the directory fail.
  EXPECT_FALSE(ForceDirectories(folder / "file/sub"));
  // ".." removes the previous part, and a backslash is treated as a separator.
  EXPECT_EQ(ExpandFileName("/x/y/../z\\w"), "/x/z/w");
  EXPECT_EQ(ExpandFileName("data"), (std::filesystem::current_path() / "data").string());
}

}  // namespace
}  // namespace vorlek
