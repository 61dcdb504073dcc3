// Client file names: accepted only as plain files inside the database folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/core/client_file_names.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using vorlek::testing::RaisedBy;

TEST(ClientFileNames, OnlyPlainFilesInTheFolder) {
  vorlek::testing::TTempFolder folder("client_files");
  vorlek::testing::TTempFolder outside("client_files_outside");
  // A symlink named away inside the folder points at the outside folder, so away/orders.txt starts
  // inside yet reaches a file outside it.
  ASSERT_EQ(symlink(outside.Path().c_str(), (folder.Path() + "away").c_str()), 0);
  // link.txt looks like a plain name but is a symlink to x.txt in the outside folder, so it must
  // be refused.
  ASSERT_EQ(symlink((outside.Path() + "x.txt").c_str(), (folder.Path() + "link.txt").c_str()), 0);
  struct TCase {
    std::string name;
    bool accepted;
  };
  // A leading .. with no separator, as in ..orders.csv, is still a plain name; .. as a whole name,
  // either kind of slash, absolute or drive paths, a newline, the listed extensions in either
  // case, and vorlek.lck in either case are refused.
  const TCase cases[] = {
      {"orders.txt", true},
      {"orders", true},
      {"..orders.csv", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../orders.txt", false},
      {"..\\orders.txt", false},
      {"/etc/passwd", false},
      {"sub/orders.txt", false},
      {"away/orders.txt", false},
      {"C:orders.txt", false},
      {"link.txt", false},
      {std::string("a\nb"), false},
      {"t.dat", false},
      {"t.IDX", false},
      {"t.blb", false},
      {"t.dbk", false},
      {"t.ibk", false},
      {"t.bbk", false},
      {"t.dup", false},
      {"t.iup", false},
      {"t.bup", false},
      {"vorlek.lck", false},
      {"VORLEK.LCK", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both codes are tried, because a refusal must raise the code the caller passed.
    for (const TErrorCode code : {VORLEK_EXPORTERROR, VORLEK_IMPORTERROR}) {
      std::string path;
      // An error code of 0 means the call raised nothing.
      const TEngineErrorContext error = RaisedBy([&] { path = ClientFilePath(folder.Path(), c.name, code, "t"); });
      if (c.accepted) {
        EXPECT_EQ(error.code, 0);
        // folder.Path() already ends in a separator, so the accepted path is the folder with the
        // name appended unchanged.
        EXPECT_EQ(path, folder.Path() + c.name);
      } else {
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.table, "t");
      }
    }
  }
}

}  // namespace
}  // namespace vorlek
