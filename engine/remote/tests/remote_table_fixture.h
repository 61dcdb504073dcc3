/*
 * Sets up a fixture that switches the engine to server mode and runs an in-process data server
 * over a temp folder holding a small keyed table. It also keeps a local session on the same
 * folder, so tests can compare what the server did with what is on disk. Tests log clients in with
 * LoggedIn and open the database and a cursor with OpenBooks and OpenItems. Replies are parsed
 * with ReadTableDescription and ReadState, which consume parameters in wire order, so each must be
 * called exactly where the reply reaches its items. PutPosition sends a read state back as a
 * request position. The destructor drops the cursor, the server and the local session before
 * restoring the saved engine type.
 */
#pragma once
// A server over a database folder holding one small keyed table, clients of
// users with different rights, a local session on the same folder to compare
// with, and the cursor state of the replies as the client reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/tests/frame_client.h"
#include "testing/field_descs.h"
#include "testing/temp_folder.h"

namespace vorlek::remote_test {

using namespace std::chrono_literals;

// The cursor state of a reply (what the client copies into its cursor).
struct TCursorStateItems {
  // Each byte field holds one reply parameter as sent; ReadState checks both positions against
  // kCursorPositionImageSize and the header against kTableHeaderSize.
  std::vector<uint8_t> index_position;
  std::vector<uint8_t> record_position;
  uint32_t record_count = 0;
  std::vector<uint8_t> data_header;
  std::vector<uint8_t> bookmark;
  bool bof = false;
  bool eof = false;
};

// Copies the next parameter's bytes into an owned vector, so the result stays usable after the
// reader moves on.
inline std::vector<uint8_t> ParamBytes(TFrameReader& reply) {
  const std::span<const uint8_t> bytes = reply.NextParam();
  return {bytes.begin(), bytes.end()};
}

// index_position: the first item when the caller has read it already.
inline TCursorStateItems ReadState(TFrameReader& reply, std::vector<uint8_t> index_position = {}) {
  TCursorStateItems state;
  // An empty vector means the item is read here, so the reads below stay in wire order either way.
  state.index_position = index_position.empty() ? ParamBytes(reply) : std::move(index_position);
  state.record_position = ParamBytes(reply);
  // The count travels as a plain 32-bit value, not as a length-prefixed parameter like its
  // neighbours.
  state.record_count = reply.NextUInt32();
  state.data_header = ParamBytes(reply);
  state.bookmark = ParamBytes(reply);
  state.bof = reply.NextBool();
  state.eof = reply.NextBool();
  // The width checks come after every read and are non-fatal, so a wrong width fails the test
  // while the state is still returned fully read.
  EXPECT_EQ(state.index_position.size(), kCursorPositionImageSize);
  EXPECT_EQ(state.record_position.size(), kCursorPositionImageSize);
  EXPECT_EQ(state.data_header.size(), kTableHeaderSize);
  return state;
}

// The table description ahead of the state in an open reply, item by item.
struct TTableDescriptionItems {
  uint8_t kind_flag = 0;
  bool read_only = false;
  std::vector<uint8_t> data_header;
  std::string description;
  std::vector<std::vector<uint8_t>> fields;
  std::vector<uint8_t> index_header;
  // Slots 0..the secondary count, then the text-index slot.
  std::vector<std::vector<uint8_t>> indexes;
  std::vector<uint8_t> blob_header;
};

// Reads a table description, checking each item's width (the text comes
// only to clients of 4.16 or later).
inline TTableDescriptionItems ReadTableDescription(TFrameReader& reply, bool with_text = true) {
  TTableDescriptionItems items;
  items.kind_flag = reply.NextUInt8();
  items.read_only = reply.NextBool();
  items.data_header = ParamBytes(reply);
  EXPECT_EQ(items.data_header.size(), kTableHeaderSize);
  // Without a whole data header the field count cannot be read, so parsing stops and the later
  // items stay empty.
  if (items.data_header.size() != kTableHeaderSize) return items;
  if (with_text) items.description = reply.NextText();
  // The field count in the data header decides how many field descriptors follow; the fixture's
  // three-field table gives three kFieldDescSize parameters.
  const uint16_t field_count = ReadUInt16Value(items.data_header.data() + kDataHeaderFieldCountOffset);
  for (uint16_t i = 0; i < field_count; ++i) {
    items.fields.push_back(ParamBytes(reply));
    EXPECT_EQ(items.fields.back().size(), kFieldDescSize);
  }
  items.index_header = ParamBytes(reply);
  EXPECT_EQ(items.index_header.size(), kTableHeaderSize);
  if (items.index_header.size() != kTableHeaderSize) return items;
  // The secondary count in the index header sizes the index list that follows.
  const uint8_t secondary_count = items.index_header[kIndexSecondaryCountOffset];
  // Slots run from 0 to secondary_count + 1 inclusive, so one secondary index gives three
  // descriptors: slot 0, slot 1 and the text-index slot 2. The 32-bit counter lets a count of 255
  // reach 256 without wrapping.
  for (uint32_t slot = 0; slot <= secondary_count + 1u; ++slot) {
    items.indexes.push_back(ParamBytes(reply));
    EXPECT_EQ(items.indexes.back().size(), kIndexDescSize);
  }
  // The blob header is the last item of the description; the cursor state follows it.
  items.blob_header = ParamBytes(reply);
  EXPECT_EQ(items.blob_header.size(), kTableHeaderSize);
  return items;
}

// The table "items" (id INTEGER primary key, name VARCHAR(20), qty INTEGER)
// with the rows (id, "name<id>", id * 10) for id 1..5.
class RemoteTableTest : public ::testing::Test {
 protected:
  // Field numbers start at 1 and are used both to declare the table and to address fields in
  // PutField and GetField.
  static constexpr uint16_t kIdField = 1;
  static constexpr uint16_t kNameField = 2;
  static constexpr uint16_t kQtyField = 3;

  // The engine type is saved first so the destructor can put it back for later tests.
  RemoteTableTest() : saved_engine_type_(Engine().EngineType()) {
    // The server's SQL checks rights only in a server engine.
    Engine().SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false);
    accounts->AddUser("reader", "pw", false);
    accounts->AddDatabase("books", data_.Directory());
    // The first user gets every right and the second only Read, so tests can compare a refused
    // write with an allowed one.
    accounts->SetDatabaseRights("books", "alice", kAllDatabaseRights);
    accounts->SetDatabaseRights("books", "reader", RightBit(TDatabaseRight::Read));
    // The server takes ownership of the accounts, so a raw pointer is kept before the move; it is
    // valid only while server_ lives.
    accounts_ = accounts.get();
    TServerOptions options;
    options.name = "Shelf";
    options.description = "The test server";
    options.private_root = private_.Directory();
    // A zero delay keeps tests that fail a login from waiting.
    options.failed_login_delay = 0ms;
    server_ = std::make_unique<TDataServer>(Engine(), std::move(options), std::move(accounts));

    // The local session opens the same folder the server serves, to create and seed the table and
    // later check its contents.
    local_session_ = &Engine().CreateSession();
    local_ = &local_session_->OpenDatabase("local", data_.Directory(), false, false);
    TTableDefinition definition;
    definition.fields = {testing::DeclaredField(kIdField, "id", kFieldTypeInteger),
                         testing::DeclaredField(kNameField, "name", kFieldTypeString, 20),
                         testing::DeclaredField(kQtyField, "qty", kFieldTypeInteger)};
    definition.primary_index.key_field_count = 1;
    definition.primary_index.key_field_numbers[0] = kIdField;
    TDataCursor creator(*local_);
    creator.SetTableName("items");
    creator.SetExclusive(true);
    creator.CreateTable(definition, true);
    // This cursor stays open for the fixture's life; Row, RowSize and IntField rely on its record
    // layout.
    local_cursor_ = std::make_unique<TDataCursor>(*local_);
    local_cursor_->SetTableName("items");
    local_cursor_->OpenCursor();
    // Each row is (id, "name<id>", id * 10); for example, id 3 gives ("name3", 30).
    for (int32_t id = 1; id <= 5; ++id) {
      std::vector<uint8_t> record = Row(id, "name" + std::to_string(id), id * 10);
      local_cursor_->AppendRecord(record.data());
    }
  }
  // The cursor goes before the server and the session it belongs to; the engine type is restored
  // last, matching the constructor, which changed it first.
  ~RemoteTableTest() override {
    local_cursor_.reset();
    server_.reset();
    Engine().FreeSession(local_session_);
    Engine().SetEngineType(saved_engine_type_);
  }

  // A record image of the table.
  std::vector<uint8_t> Row(int32_t id, const std::string& name, int32_t qty) {
    // The record starts zero-filled at the table's record size, then each field is put into it.
    std::vector<uint8_t> record(local_cursor_->GetRecordSize(), 0);
    TDataCursor& cursor = *local_cursor_;
    cursor.PutField(kIdField, record.data(), false, true, &id);
    // The name is copied into a zero-filled 21-byte buffer, with at most 20 characters copied, so
    // the last byte always ends the text; a 25-character name keeps only its first 20.
    std::vector<char> text(21, 0);
    std::memcpy(text.data(), name.data(), std::min<size_t>(name.size(), 20));
    cursor.PutField(kNameField, record.data(), false, true, text.data());
    cursor.PutField(kQtyField, record.data(), false, true, &qty);
    return record;
  }
  uint16_t RowSize() const { return local_cursor_->GetRecordSize(); }

  // A null field reads as -1, so a null and a stored -1 look the same; the seeded rows hold only
  // positive values.
  int32_t IntField(const std::vector<uint8_t>& record, uint16_t field) const {
    bool is_null = true;
    int32_t value = 0;
    local_cursor_->GetField(field, record.data(), is_null, &value);
    return is_null ? -1 : value;
  }

  // The table's rows (id, qty) in key order, read through a fresh local
  // session.
  std::vector<std::pair<int32_t, int32_t>> LocalRows() {
    // A separate session reads the folder as it is on disk, apart from the fixture's open cursor
    // and the server.
    TDataSession& session = Engine().CreateSession();
    std::vector<std::pair<int32_t, int32_t>> rows;
    {
      TDataCursor cursor(session.OpenDatabase("check", data_.Directory(), false, false));
      cursor.SetTableName("items");
      cursor.OpenCursor();
      cursor.SetToBegin();
      std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
      while (cursor.GetNextRecord(record.data()) == kReadOK)
        rows.emplace_back(IntField(record, kIdField), IntField(record, kQtyField));
    }
    Engine().FreeSession(&session);
    return rows;
  }

  // The handshake comes before the login. A failed login fails the test, but the client is still
  // returned.
  std::unique_ptr<TFrameClient> LoggedIn(const std::string& user = "alice") {
    auto client = std::make_unique<TFrameClient>(*server_);
    client->Handshake();
    EXPECT_EQ(client->Login(user, "pw").Code(), 0);
    return client;
  }

  // Returns the database handle from the reply, or 0 when the open fails.
  uint32_t OpenBooks(TFrameClient& client) {
    TFrameReader reply = client.Call(REQUEST_OPENDATADIR, [](TFrameWriter& writer) {
      writer.PutText("books");
      writer.PutBool(false);
    });
    EXPECT_EQ(reply.Code(), 0);
    return reply.Code() == 0 ? reply.NextUInt32() : 0;
  }

  // A server cursor opened on "items"; state receives the open's state.
  uint32_t OpenItems(TFrameClient& client, TCursorStateItems* state = nullptr,
                     TTableDescriptionItems* description = nullptr) {
    const uint32_t database = OpenBooks(client);
    TFrameReader created = client.Call(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.PutUInt32(database); });
    EXPECT_EQ(created.Code(), 0);
    const uint32_t cursor = created.NextUInt32();
    TFrameReader opened = client.Call(REQUEST_OPENCURSOR, [&](TFrameWriter& w) {
      w.PutUInt32(cursor);
      w.PutText("items");
      w.PutBool(false);
      w.PutBool(false);
    });
    EXPECT_EQ(opened.Code(), 0);
    // On failure the reply body is not parsed, and the bare cursor handle is returned.
    if (opened.Code() != 0) return cursor;
    // In an open reply the table description comes before the cursor state.
    TTableDescriptionItems open_description = ReadTableDescription(opened);
    if (description != nullptr) *description = std::move(open_description);
    TCursorStateItems open_state = ReadState(opened);
    // One trailing one-byte parameter follows the state, and nothing may come after it.
    EXPECT_EQ(opened.NextParam().size(), 1u);
    EXPECT_TRUE(opened.AtEnd());
    if (state != nullptr) *state = open_state;
    return cursor;
  }

  // Writes bookmark, bof and eof, the same trailing items in the same order ReadState reads them,
  // as the position a request carries.
  static void PutPosition(TFrameWriter& writer, const TCursorStateItems& state) {
    writer.PutParam(state.bookmark.data(), static_cast<uint32_t>(state.bookmark.size()));
    writer.PutBool(state.bof);
    writer.PutBool(state.eof);
  }

  TEngineType saved_engine_type_;
  testing::TTempFolder data_{"remote_rows"};
  testing::TTempFolder private_{"remote_rows_private"};
  TMemoryAccounts* accounts_ = nullptr;
  std::unique_ptr<TDataServer> server_;
  TDataSession* local_session_ = nullptr;
  TDataDirectory* local_ = nullptr;
  std::unique_ptr<TDataCursor> local_cursor_;
};

}  // namespace vorlek::remote_test
