/*
 * Checks the path helpers against tables of inputs and expected outputs, with slash and backslash
 * treated as equal separators throughout. Each table row runs every helper under test on one
 * input, and the input is streamed into the failure message so a failing row names itself. The
 * cases cover empty strings, doubled separators, dots in directory names, extension matching that
 * ignores case, and surrounding spaces.
 */
#include "engine/lib/path_utils.h"

#include <gtest/gtest.h>

namespace vorlek {
namespace {

// The split falls after the last separator of either kind. The extension is taken only from the
// name part, so "dir.v2/orders" has none and "orders.tar.gz" gives only ".gz".
TEST(PathUtilsTest, NormalizeAndSplitWithBothSeparators) {
  EXPECT_EQ(NormalizePathDelimiters("C:\\data\\sub/x.dat"), "C:/data/sub/x.dat");
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
    const char* extension;
  } const cases[] = {
      {"/var/db/orders.dat", "/var/db/", "orders.dat", ".dat"},
      {"\\var\\db\\orders.dat", "\\var\\db\\", "orders.dat", ".dat"},
      {"db\\sub/orders", "db\\sub/", "orders", ""},
      {"orders.tar.gz", "", "orders.tar.gz", ".gz"},
      {"dir.v2/orders", "dir.v2/", "orders", ""},  // a dot in a directory is no extension
      {"dir.v2\\orders", "dir.v2\\", "orders", ""},
      {"data/", "data/", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFilePath(c.path), c.directory) << c.path;
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFileExtension(c.path), c.extension) << c.path;
  }
}

// A separator is added only when the directory lacks one, and a leading one on the file part is
// dropped. An added separator is a slash, so "/var/db" plus "\\t.dat" gives "/var/db/t.dat".
TEST(PathUtilsTest, JoinPath) {
  EXPECT_EQ(JoinPath("/var/db", "t.dat"), "/var/db/t.dat");
  EXPECT_EQ(JoinPath("/var/db/", "t.dat"), "/var/db/t.dat");
  EXPECT_EQ(JoinPath("C:\\db\\", "t.dat"), "C:\\db\\t.dat");
  EXPECT_EQ(JoinPath("/var/db", "\\t.dat"), "/var/db/t.dat");
  EXPECT_EQ(JoinPath("", "t.dat"), "t.dat");
}

// A given extension matches regardless of case and is removed once: "orders.dat.dat" keeps one
// ".dat". An empty extension removes whatever the name ends with, but never a dot inside a
// directory, as in "a.b\\orders".
TEST(PathUtilsTest, Extensions) {
  struct Case {
    const char* name;
    const char* extension;
    const char* without;
  } const removals[] = {
      {"orders.dat", ".dat", "orders"},         {"orders.DAT", ".dat", "orders"},
      {"orders.idx", ".dat", "orders.idx"},     {"orders.idx", "", "orders"},
      {"orders", ".dat", "orders"},             {"a.b\\orders", "", "a.b\\orders"},
      {"db/orders.dat", ".dat", "db/orders"},   {"orders.dat.dat", ".dat", "orders.dat"},
  };
  for (const Case& c : removals) {
    EXPECT_EQ(RemoveFileExtension(c.name, c.extension), c.without) << c.name << " " << c.extension;
  }

  // Spaces are trimmed and a matching old extension is replaced. Otherwise the new one is
  // appended, so "orders.idx" becomes "orders.idx.dat". The result takes the new extension's case:
  // "vorsvc.SCF" gives "vorsvc.scf".
  struct ChangeCase {
    const char* name;
    const char* old_extension;
    const char* new_extension;
    const char* result;
  } const changes[] = {
      {" orders.dat ", ".dat", ".tmp", "orders.tmp"},
      {"orders.DAT", ".dat", ".tmp", "orders.tmp"},
      {"orders", ".dat", ".dat", "orders.dat"},
      {"orders.idx", ".dat", ".dat", "orders.idx.dat"},
      {"vorsvc", ".scf", ".scf", "vorsvc.scf"},
      {"vorsvc.SCF", ".scf", ".scf", "vorsvc.scf"},
      {"conf\\vorsvc.scf", ".scf", ".scb", "conf\\vorsvc.scb"},
      {"conf.d/vorsvc", ".scf", ".scb", "conf.d/vorsvc.scb"},
  };
  for (const ChangeCase& c : changes) {
    EXPECT_EQ(ChangeFileExtension(c.name, c.old_extension, c.new_extension), c.result) << c.name;
  }

  // The directory goes first, then the extension is removed by the same rules as
  // RemoveFileExtension.
  EXPECT_EQ(ExtractFileBaseName("C:\\db\\Orders.dat", ".dat"), "Orders");
  EXPECT_EQ(ExtractFileBaseName("/db/Orders.DAT", ".dat"), "Orders");
  EXPECT_EQ(ExtractFileBaseName("/db/Orders.idx", ".dat"), "Orders.idx");
  EXPECT_EQ(ExtractFileBaseName("Orders.idx", ""), "Orders");
}

// Include keeps a separator already there and adds a slash otherwise, so "" gives "/".
// StripTrailingBackslashes does not trim spaces, so " /var/db/ " stays unchanged because it ends
// in a space.
TEST(PathUtilsTest, TrailingAndLeadingSeparators) {
  struct Case {
    const char* path;
    const char* included;
    const char* excluded;
    const char* one_leading_removed;
    const char* leading_removed;
    const char* trimmed;
    const char* trailing_stripped;
  } const cases[] = {
      {"/var/db", "/var/db/", "/var/db", "var/db", "var/db", "var/db", "/var/db"},
      {" /var/db/ ", "/var/db/", "/var/db", "var/db/", "var/db/", "var/db", " /var/db/ "},
      {"C:\\db\\", "C:\\db\\", "C:\\db", "C:\\db\\", "C:\\db\\", "C:\\db", "C:\\db"},
      {"\\\\srv\\db\\\\", "\\\\srv\\db\\\\", "\\\\srv\\db\\", "\\srv\\db\\\\", "srv\\db\\\\",
       "srv\\db", "\\\\srv\\db"},
      {"//a//", "//a//", "//a/", "/a//", "a//", "a", "//a"},
      {"", "/", "", "", "", "", ""},
      {"\\", "\\", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IncludeTrailingBackslash(c.path), c.included) << "'" << c.path << "'";
    EXPECT_EQ(ExcludeTrailingBackslash(c.path), c.excluded) << "'" << c.path << "'";
    EXPECT_EQ(RemoveLeadingBackslash(c.path), c.one_leading_removed) << "'" << c.path << "'";
    EXPECT_EQ(RemoveLeadingBackslashes(c.path), c.leading_removed) << "'" << c.path << "'";
    EXPECT_EQ(TrimBackslashes(c.path), c.trimmed) << "'" << c.path << "'";
    EXPECT_EQ(StripTrailingBackslashes(c.path), c.trailing_stripped) << "'" << c.path << "'";
  }
}

// A separator anywhere makes a directory path, while "my.db" does not. The memory name matches
// "Memory" in any case once spaces and outer separators go, but not "Memory2" or "x\\Memory".
TEST(PathUtilsTest, DirectoryAndMemoryNames) {
  struct Case {
    const char* text;
    bool directory;
    bool memory;
  } const cases[] = {
      {"C:\\data", true, false}, {".\\data", true, false},   {"./data", true, false},
      {"/srv/db", true, false},  {"mydb", false, false},     {"my.db", false, false},
      {"Memory", false, true},   {"\\memory\\", true, true}, {"\\\\MEMORY\\\\\\", true, true},
      {"/memory/", true, true},  {" Memory ", false, true},  {"Memory2", false, false},
      {"x\\Memory", true, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDirectoryPath(c.text), c.directory) << "'" << c.text << "'";
    EXPECT_EQ(IsMemoryDirectory(c.text), c.memory) << "'" << c.text << "'";
  }
  EXPECT_EQ(kBackslashText, "\\");
  EXPECT_EQ(kSlashText, "/");
  EXPECT_EQ(kDriveDelimiterText, ":");
  EXPECT_EQ(kExtensionDelimiterText, ".");
}

}  // namespace
}  // namespace vorlek
