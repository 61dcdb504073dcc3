// The maintenance requests against a server over loopback frames: export,
// copy, streams and verification by a user with the rights; refused to one
// without them; files outside the database folder and destinations the
// client did not open refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/core/field_desc_image.h"
#include "engine/remote/tests/remote_table_fixture.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::TCursorStateItems;
using remote_test::TFrameClient;

// Frame builders for the maintenance requests; most return only the reply's error code, with 0
// meaning success, while Delimited returns the whole reply so a caller can read the texts after
// the code.
class MaintenanceRequests : public RemoteTableTest {
 protected:
  TErrorCode Export(TFrameClient& client, uint32_t cursor, const std::string& file) {
    return Delimited(client, REQUEST_EXPORTTABLE, cursor, file).Code();
  }

  // An export or an import of the table's three columns to or from file.
  TFrameReader Delimited(TFrameClient& client, uint16_t request, uint32_t cursor, const std::string& file) {
    // Writes the cursor, file name, separator, a column count of 3, one field descriptor image per
    // column, date and time formats, decimal point and two flags, for both REQUEST_EXPORTTABLE and
    // REQUEST_IMPORTTABLE.
    return client.Call(request,
              [&](TFrameWriter& w) {
                w.PutUInt32(cursor);
                w.PutText(file);
                // The separator is sent as exactly one byte, without a terminating zero; the
                // decimal point below is sent the same way.
                w.PutParam(",", 1);
                w.PutUInt16(3);
                // One buffer of kFieldDescSize bytes is refilled by WriteFieldDescImage for each
                // field before it is put, so three images go out from it.
                std::vector<uint8_t> image(kFieldDescSize);
                // Field numbers start at 1, so fields 1, 2 and 3 match the count of 3 written just
                // before.
                for (uint16_t field = 1; field <= 3; ++field) {
                  WriteFieldDescImage(local_cursor_->GetFieldDesc(field), image.data());
                  w.PutParam(image.data(), kFieldDescSize);
                }
                w.PutText("yyyy-mm-dd");
                w.PutText("hh:mm:ss");
                w.PutParam(".", 1);
                w.PutBool(false);
                w.PutBool(false);
              });
  }

  TErrorCode Copy(TFrameClient& client, uint32_t cursor, const std::string& database, const std::string& table) {
    return client
        .Call(REQUEST_COPYTABLE,
              [&](TFrameWriter& w) {
                w.PutUInt32(cursor);
                w.PutText(database);
                w.PutText(table);
                w.PutBool(true);
                w.PutBool(false);
              })
        .Code();
  }

  // Opens the books database on this client and creates a cursor on it; the first uint32 in the
  // reply is the new cursor's id, read without checking the reply code.
  uint32_t NewCursor(TFrameClient& client) {
    const uint32_t database = OpenBooks(client);
    return client.Call(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.PutUInt32(database); }).NextUInt32();
  }

  // Looks for the table's data file, the name plus the engine's data extension, in the folder
  // data_.
  bool TableExists(const std::string& name) {
    return std::filesystem::exists(data_ / (name + Engine().TableDataExtension()));
  }
};

TEST_F(MaintenanceRequests, ExportWritesOnlyInsideTheDatabaseFolder) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  // A plain name is written into data_, so the file is read back from there.
  ASSERT_EQ(Export(*client, cursor, "out.csv"), 0);
  std::ifstream file(data_ / "out.csv");
  int lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  // Five lines, the same count the stream test finds after loading this table's stream into an
  // emptied copy.
  EXPECT_EQ(lines, 5);
}

// A file that is not a plain name in the database folder is refused with the
// error and the reason a local EXPORT or IMPORT gives, not as a right the
// user lacks.
TEST_F(MaintenanceRequests, ExportAndImportRefuseOtherFilesAsLocally) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  // Parent steps, an absolute path, a subfolder path, an empty name and two plain names must all
  // be refused for both export and import.
  for (const std::string name :
       {"../out.csv", "/tmp/out.csv", "items.dat", "sub/../../x.csv", "sub/x.csv", "", "vorlek.lck"}) {
    for (const auto& [request, error] : {std::pair{REQUEST_EXPORTTABLE, VORLEK_EXPORTERROR},
                                         std::pair{REQUEST_IMPORTTABLE, VORLEK_IMPORTERROR}}) {
      TFrameReader reply = Delimited(*client, request, cursor, name);
      EXPECT_EQ(reply.Code(), error) << request << " " << name;
      // The texts after the code are read only when the code matched, since another reply may
      // carry none.
      if (reply.Code() != error) continue;
      // The reason is the sixth text of the reply, so five are skipped first.
      for (int text = 0; text < 5; ++text) (void)reply.NextText();
      EXPECT_EQ(reply.NextText(), "The file must be a plain file name in the database folder") << name;
    }
  }
  // The first name must not have left a file one folder above data_.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_.Directory()) / ".." / "out.csv"));
}

TEST_F(MaintenanceRequests, CopyNeedsTheCreateRightOnADatabaseTheClientOpened) {
  auto reader = LoggedIn("reader");
  const uint32_t reader_cursor = OpenItems(*reader);
  // The reader is refused before anything is created, so no "copied" table appears.
  EXPECT_EQ(Copy(*reader, reader_cursor, "", "copied"), VORLEK_REMOTENOTAUTH);
  EXPECT_FALSE(TableExists("copied"));

  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  // A destination the client never opened and a name that climbs out are both refused as a missing
  // right, not with the export-style error.
  EXPECT_EQ(Copy(*client, cursor, "/tmp", "copied"), VORLEK_REMOTENOTAUTH);
  EXPECT_EQ(Copy(*client, cursor, "", "../copied"), VORLEK_REMOTENOTAUTH);
  ASSERT_EQ(Copy(*client, cursor, "", "copied"), 0);
  EXPECT_TRUE(TableExists("copied"));
}

TEST_F(MaintenanceRequests, AStreamSavedIsLoadedIntoAnotherTable) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  // The stream comes back as a byte parameter; ParamBytes copies it out of the reply.
  TFrameReader saved = client->Call(REQUEST_SAVETOSTREAM, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt8(0);
    w.PutBool(false);
  });
  ASSERT_EQ(saved.Code(), 0);
  const std::vector<uint8_t> stream = ParamBytes(saved);
  EXPECT_FALSE(stream.empty());

  // The copy gives "target" the same columns; emptying it afterwards means the five records
  // counted below can only come from the stream.
  ASSERT_EQ(Copy(*client, cursor, "", "target"), 0);
  const uint32_t target = NewCursor(*client);
  TFrameReader opened = client->Call(REQUEST_OPENCURSOR, [&](TFrameWriter& w) {
    w.PutUInt32(target);
    w.PutText("target");
    w.PutBool(true);
    w.PutBool(false);
  });
  ASSERT_EQ(opened.Code(), 0);
  ASSERT_EQ(client->Call(REQUEST_EMPTYTABLE, [&](TFrameWriter& w) { w.PutUInt32(target); }).Code(), 0);
  auto load = [&](TFrameClient& who, uint32_t on, uint32_t announced) {
    return who
        .Call(REQUEST_LOADFROMSTREAM,
              [&](TFrameWriter& w) {
                w.PutUInt32(on);
                w.PutUInt32(announced);
                w.PutParam(stream.data(), static_cast<uint32_t>(stream.size()));
                w.PutUInt8(0);
                w.PutBool(false);
                w.PutBool(false);
              })
        .Code();
  };
  // The announced length must be the length sent.
  EXPECT_EQ(load(*client, target, static_cast<uint32_t>(stream.size()) + 1), VORLEK_UNCOMPRESS);
  // With the true length the load succeeds on the emptied table.
  EXPECT_EQ(load(*client, target, static_cast<uint32_t>(stream.size())), 0);
  // The reply to SETTOBEGIN carries the cursor state, read here for its record count.
  TFrameReader size = client->Call(REQUEST_SETTOBEGIN, [&](TFrameWriter& w) { w.PutUInt32(target); });
  ASSERT_EQ(size.Code(), 0);
  EXPECT_EQ(ReadState(size).record_count, 5u);

  auto reader = LoggedIn("reader");
  const uint32_t reader_cursor = OpenItems(*reader);
  // The reader holds its own cursor on items yet is refused the load.
  EXPECT_EQ(load(*reader, reader_cursor, static_cast<uint32_t>(stream.size())), VORLEK_REMOTENOTAUTH);
}

TEST_F(MaintenanceRequests, VerificationNeedsTheMaintainRight) {
  auto client = LoggedIn();
  const uint32_t cursor = OpenItems(*client);
  ASSERT_EQ(Copy(*client, cursor, "", "checked"), 0);
  auto verify = [&](TFrameClient& who, uint32_t on) {
    return who.Call(REQUEST_REPAIRTABLE, [&](TFrameWriter& w) {
      w.PutUInt32(on);
      w.PutText("checked");
      w.PutBool(true);
      w.PutBool(false);
      w.PutBool(false);
      w.PutBool(false);
      w.PutBool(false);
    });
  };
  // Each client verifies through a cursor it created itself; the first value after the code is
  // true for the freshly copied table.
  TFrameReader verified = verify(*client, NewCursor(*client));
  ASSERT_EQ(verified.Code(), 0);
  EXPECT_TRUE(verified.NextBool());
  auto reader = LoggedIn("reader");
  // The same request from the reader is refused as a missing right.
  EXPECT_EQ(verify(*reader, NewCursor(*reader)).Code(), VORLEK_REMOTENOTAUTH);
}

}  // namespace
}  // namespace vorlek
