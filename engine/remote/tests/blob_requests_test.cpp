// The BLOB requests against a server over loopback frames, in the order a
// client uses them: a BLOB opened for writing, its new value sent with the
// append, then opened again and read back; the stored value is what a local
// session reads. Lengths that do not match and handles the record does not
// name get error replies.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/blob_buffer.h"
#include "engine/core/record_image.h"
#include "engine/remote/tests/remote_table_fixture.h"

namespace vorlek {
namespace {

using remote_test::ParamBytes;
using remote_test::ReadState;
using remote_test::RemoteTableTest;
using remote_test::ReadTableDescription;
using remote_test::TCursorStateItems;
using remote_test::TTableDescriptionItems;
using remote_test::TFrameClient;

// Creates a table named notes, with an integer key field 1 and a memo BLOB in field kNoteField,
// then keeps notes_ open on it so tests can lay out and read record images locally.
class BlobRequests : public RemoteTableTest {
 protected:
  static constexpr uint16_t kNoteField = 2;

  BlobRequests() {
    TTableDefinition definition;
    definition.fields = {testing::DeclaredField(1, "id", kFieldTypeInteger),
                         testing::DeclaredField(kNoteField, "note", kFieldTypeBlob)};
    definition.fields[1].subtype = kFieldSubtypeMemo;
    definition.primary_index.key_field_count = 1;
    definition.primary_index.key_field_numbers[0] = 1;
    TDataCursor creator(*local_);
    creator.SetTableName("notes");
    creator.SetExclusive(true);
    creator.CreateTable(definition, true);
    notes_ = std::make_unique<TDataCursor>(*local_);
    notes_->SetTableName("notes");
    notes_->OpenCursor();
  }
  ~BlobRequests() override { notes_.reset(); }

  // Opens the books database and a cursor on notes through the server. It returns the cursor
  // handle and fills state from the open reply, which later APPENDRECORD and GETCURRECORD calls
  // send back through PutPosition.
  uint32_t OpenNotes(TFrameClient& client, TCursorStateItems& state) {
    const uint32_t database = OpenBooks(client);
    TFrameReader created = client.Call(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.PutUInt32(database); });
    const uint32_t cursor = created.NextUInt32();
    TFrameReader opened = client.Call(REQUEST_OPENCURSOR, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutText("notes");
      w.PutBool(false);
      w.PutBool(false);
    });
    EXPECT_EQ(opened.Code(), 0);
    const TTableDescriptionItems description = ReadTableDescription(opened);
    // The BLOB field makes the BLOB header the BLOB file's.
    EXPECT_NE(description.blob_header, std::vector<uint8_t>(kTableHeaderSize, 0));
    state = ReadState(opened);
    return cursor;
  }

  // Opens the note of the record; the record as the server gave it back and
  // the bytes.
  std::pair<std::vector<uint8_t>, std::string> OpenNote(TFrameClient& client, uint32_t cursor,
                                                         const std::vector<uint8_t>& record, uint8_t mode) {
    // OPENBLOB body: cursor, field, record image, mode and two flags. The reply returns the record
    // image with the BLOB slot filled in, then the length, and the bytes only when the length is
    // above 0.
    TFrameReader reply = client.Call(REQUEST_OPENBLOB, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutUInt16(kNoteField);
      w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
      w.PutUInt8(mode);
      w.PutBool(false);
      w.PutBool(false);
    });
    EXPECT_EQ(reply.Code(), 0);
    // On a failed open, an empty record and empty text are returned.
    if (reply.Code() != 0) return {};
    std::vector<uint8_t> opened = ParamBytes(reply);
    const uint32_t length = reply.NextUInt32();
    std::string bytes;
    if (length > 0) {
      const std::span<const uint8_t> data = reply.NextParam();
      bytes.assign(data.begin(), data.end());
    }
    return {opened, bytes};
  }

  // Reads the slot word at the note field's offset plus kBlobSlotFirstBlockOffset. The offset
  // comes from notes_, whose layout matches the table the server opened.
  int32_t SlotWord(const std::vector<uint8_t>& record) const {
    return ReadInt32Value(record.data() + notes_->GetFieldDesc(kNoteField).offset + kBlobSlotFirstBlockOffset);
  }

  std::unique_ptr<TDataCursor> notes_;
};

TEST_F(BlobRequests, AValueWrittenThroughTheServerIsStoredAndReadBack) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenNotes(*client, state);
  std::vector<uint8_t> record(notes_->GetRecordSize(), 0);
  const int32_t id = 7;
  // Field 1 is set to 7 in a zeroed record, so the note slot is empty and the BLOB opens with no
  // bytes.
  notes_->PutField(1, record.data(), false, true, &id);

  auto [opened, empty] = OpenNote(*client, cursor, record, kBlobOpenReadWrite);
  EXPECT_TRUE(empty.empty());
  const int32_t word = SlotWord(opened);
  ASSERT_LT(word, 0);  // the server's handle of the open BLOB
  const std::string text = "a note written remotely";
  // The record image carrying the server's handle is appended, followed by one BLOB: its handle, a
  // flag, the declared length and the bytes.
  TFrameReader appended = client->Call(REQUEST_APPENDRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutParam(opened.data(), static_cast<uint32_t>(opened.size()));
    for (int i = 0; i < 5; ++i) w.PutBool(i < 2);
    w.PutUInt32(1);
    // The handle travels as the negated slot word; a word of -3 would be sent as 3.
    w.PutUInt32(static_cast<uint32_t>(-word));
    w.PutBool(false);
    w.PutUInt32(static_cast<uint32_t>(text.size()));
    w.PutParam(text.data(), static_cast<uint32_t>(text.size()));
  });
  ASSERT_EQ(appended.Code(), 0);
  state = ReadState(appended);
  // BLOBs the append left open on this cursor are freed before the record is read back.
  EXPECT_EQ(client->Call(REQUEST_FREEALLBLOBS, [&](TFrameWriter& w) {
                  w.PutUInt32(cursor);
                  w.PutBool(true);
                }).Code(),
            0);

  // Read back through the server: the stored record, its note opened.
  TFrameReader current = client->Call(REQUEST_GETCURRECORD, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    PutPosition(w, state);
    w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
    w.PutBool(false);
  });
  ASSERT_EQ(current.Code(), 0);
  ASSERT_EQ(current.NextUInt16(), kReadOK);
  ReadState(current);
  const std::vector<uint8_t> stored = ParamBytes(current);
  auto [reopened, bytes] = OpenNote(*client, cursor, stored, kBlobOpenRead);
  EXPECT_EQ(bytes, text);
  // The size reported for the reopened note equals the length of the text.
  TFrameReader size = client->Call(REQUEST_GETBLOBSIZE, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt16(kNoteField);
    w.PutParam(reopened.data(), static_cast<uint32_t>(reopened.size()));
    w.PutBool(false);
  });
  ASSERT_EQ(size.Code(), 0);
  EXPECT_EQ(size.NextUInt32(), text.size());
  EXPECT_EQ(client->Call(REQUEST_FREEBLOB, [&](TFrameWriter& w) {
                  w.PutUInt32(cursor);
                  w.PutUInt16(kNoteField);
                  w.PutParam(reopened.data(), static_cast<uint32_t>(reopened.size()));
                  w.PutBool(false);
                  w.PutUInt8(0);
                }).Code(),
            0);

  // And through a local session.
  TDataSession& session = Engine().CreateSession();
  {
    TDataCursor local(session.OpenDatabase("check", data_.Directory(), false, false));
    local.SetTableName("notes");
    local.OpenCursor();
    local.SetToBegin();
    std::vector<uint8_t> row(local.GetRecordSize(), 0);
    ASSERT_EQ(local.GetNextRecord(row.data()), kReadOK);
    // OpenBlob returns the length used to size the read buffer.
    const uint32_t length = local.OpenBlob(kNoteField, row.data(), kBlobOpenRead);
    std::string local_text(length, '\0');
    local.GetBlob(kNoteField, row.data(), false, 0, length, local_text.data());
    local.FreeBlob(kNoteField, row.data());
    EXPECT_EQ(local_text, text);
  }
  Engine().FreeSession(&session);
}

TEST_F(BlobRequests, LengthsThatDoNotMatchAndUnknownHandlesAreRefused) {
  auto client = LoggedIn();
  TCursorStateItems state;
  const uint32_t cursor = OpenNotes(*client, state);
  std::vector<uint8_t> record(notes_->GetRecordSize(), 0);
  auto [opened, empty] = OpenNote(*client, cursor, record, kBlobOpenReadWrite);
  const int32_t word = SlotWord(opened);

  // PUTBLOB declares 100 bytes but sends 5, which is refused with VORLEK_UNCOMPRESS.
  TFrameReader put = client->Call(REQUEST_PUTBLOB, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt16(kNoteField);
    w.PutParam(opened.data(), static_cast<uint32_t>(opened.size()));
    w.PutUInt32(0);
    w.PutUInt32(100);
    w.PutParam("short", 5);
    w.PutBool(false);
  });
  EXPECT_EQ(put.Code(), VORLEK_UNCOMPRESS);
  // Open mode 9 is refused with the same code.
  TFrameReader bad_mode = client->Call(REQUEST_OPENBLOB, [&](TFrameWriter& w) {
    w.PutUInt32(cursor);
    w.PutUInt16(kNoteField);
    w.PutParam(record.data(), static_cast<uint32_t>(record.size()));
    w.PutUInt8(9);
    w.PutBool(false);
    w.PutBool(false);
  });
  EXPECT_EQ(bad_mode.Code(), VORLEK_UNCOMPRESS);

  // Sends an append with one BLOB whose handle and declared length are chosen by the caller; the
  // record image is the opened one.
  auto append = [&](uint32_t handle, uint32_t length, std::string_view bytes) {
    return client
        ->Call(REQUEST_APPENDRECORD,
               [&](TFrameWriter& w) {
                 w.PutUInt32(cursor);
                 PutPosition(w, state);
                 w.PutParam(opened.data(), static_cast<uint32_t>(opened.size()));
                 for (int i = 0; i < 5; ++i) w.PutBool(i < 2);
                 w.PutUInt32(1);
                 w.PutUInt32(handle);
                 w.PutBool(false);
                 w.PutUInt32(length);
                 w.PutParam(bytes.data(), static_cast<uint32_t>(bytes.size()));
               })
        .Code();
  };
  // A handle one past the open BLOB's names nothing and is refused with VORLEK_REMOTEINVREQUEST.
  // The real handle with 10 declared but 2 sent gets VORLEK_UNCOMPRESS.
  EXPECT_EQ(append(static_cast<uint32_t>(-word) + 1, 2, "ab"), VORLEK_REMOTEINVREQUEST);
  EXPECT_EQ(append(static_cast<uint32_t>(-word), 10, "ab"), VORLEK_UNCOMPRESS);
  // Neither refused append stored a record.
  EXPECT_EQ(notes_->GetTableRecordCount(), 0);
}

}  // namespace
}  // namespace vorlek
