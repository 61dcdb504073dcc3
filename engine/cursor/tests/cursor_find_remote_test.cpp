// Find, Locate, SetRange and ResetRange of a client cursor: each one request
// after the position block, the cursor state read back, and the record a
// find or locate ended on copied out only when the reply carries it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/tests/recording_link.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::ErrorOf;
using cursor_test::MakeField;
using cursor_test::TRecordingLink;
using TParams = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> Bytes16(uint16_t value) {
  std::vector<uint8_t> bytes(2);
  WriteUInt16Value(bytes.data(), value);
  return bytes;
}

TTableDefinition KeyedTable() {
  TTableDefinition definition;
  definition.fields.push_back(MakeField(1, "Id", kFieldTypeInteger));
  definition.fields.push_back(MakeField(2, "Name", kFieldTypeString, 0, 10));
  return definition;
}

class RemoteCursorFindTest : public ::testing::Test {
 protected:
  RemoteCursorFindTest() : session_(Engine().CreateSession()) {
    session_.SetSessionType(TSessionType::Remote);
    auto link = std::make_unique<TRecordingLink>();
    link_ = link.get();
    session_.SetRemoteLink(std::move(link));
    TDataDirectory& directory = session_.OpenDatabase("Shop", "", false, false);
    const TTableDefinition definition = Completed(KeyedTable());
    header_ = cursor_test::RemoteHeaderImage(definition);
    link_->replies.push_back({cursor_test::UInt32Bytes(77)});  // create
    cursor_ = std::make_unique<TDataCursor>(directory);
    cursor_->SetTableName("people");
    cursor_test::OpenRemoteCursor(*link_, *cursor_, definition, Reply({{}}, true));
  }
  ~RemoteCursorFindTest() override {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // A reply: leading items, the cursor state (both
  // positions, the count, the header, the bookmark, BOF, EOF), trailing items.
  TParams Reply(TParams trailing, bool open = false, TParams leading = {}) {
    TParams reply = open ? TParams{} : leading;
    const std::vector<uint8_t> position(kCursorPositionImageSize, 0);
    reply.push_back(position);
    reply.push_back(position);
    reply.push_back(cursor_test::UInt32Bytes(3));
    reply.push_back(header_);
    reply.push_back(std::vector<uint8_t>(cursor_ != nullptr ? cursor_->GetBookmarkSize() : kNaturalOrderBookmarkSize, 0));
    reply.push_back({0});
    reply.push_back({0});
    reply.insert(reply.end(), trailing.begin(), trailing.end());
    return reply;
  }

  // What every one of these requests starts with: the handle and the
  // position block.
  TParams Head() {
    return {cursor_test::UInt32Bytes(77), std::vector<uint8_t>(cursor_->GetBookmarkSize(), 0), {0}, {0}};
  }

  TDataSession& session_;
  TRecordingLink* link_ = nullptr;
  std::vector<uint8_t> header_;
  std::unique_ptr<TDataCursor> cursor_;
};

TEST_F(RemoteCursorFindTest, FindSendsTheKeyRecordAndCopiesTheRecordFound) {
  std::vector<uint8_t> key(cursor_->GetRecordSize(), 0);
  key[0] = 1;
  std::vector<uint8_t> found(cursor_->GetRecordSize(), 0x5A);
  std::vector<uint8_t> result(cursor_->GetRecordSize(), 0);
  link_->replies.push_back(Reply({found}, false, {{1}}));
  EXPECT_TRUE(cursor_->Find(key.data(), 1, 3, true, result.data()));
  ASSERT_EQ(link_->requests.size(), 1u);
  EXPECT_EQ(link_->requests[0].code, kRequestFind);
  TParams expected = Head();
  expected.insert(expected.end(), {key, Bytes16(1), Bytes16(3), {1}});
  EXPECT_EQ(link_->requests[0].params, expected);
  EXPECT_EQ(result, found);

  // Nothing found and no record in the reply: the result stays as it was.
  std::vector<uint8_t> untouched(cursor_->GetRecordSize(), 0x11);
  link_->replies.push_back(Reply({{}}, false, {{0}}));
  EXPECT_FALSE(cursor_->Find(key.data(), 0, 0, false, untouched.data()));
  EXPECT_EQ(untouched, std::vector<uint8_t>(cursor_->GetRecordSize(), 0x11));

  // A record of the wrong size is a damaged reply.
  link_->replies.push_back(Reply({{1, 2, 3}}, false, {{1}}));
  EXPECT_EQ(ErrorOf([&] { cursor_->Find(key.data(), 0, 0, false, result.data()); }), VORLEK_UNCOMPRESS);
}

TEST_F(RemoteCursorFindTest, LocateSendsUpTo128FieldNumbers) {
  std::vector<uint8_t> values(cursor_->GetRecordSize(), 0);
  std::vector<uint8_t> found(cursor_->GetRecordSize(), 0x42);
  std::vector<uint8_t> result(cursor_->GetRecordSize(), 0);
  link_->replies.push_back(Reply({found}, false, {{1}}));
  EXPECT_TRUE(cursor_->Locate({2, 1}, values.data(), true, 4, result.data()));
  std::vector<uint8_t> numbers(256, 0);
  WriteUInt16Value(numbers.data(), 2);
  WriteUInt16Value(numbers.data() + 2, 1);
  TParams expected = Head();
  expected.insert(expected.end(), {Bytes16(2), numbers, values, {1}, Bytes16(4), {1}});
  EXPECT_EQ(link_->requests[0].code, kRequestLocate);
  EXPECT_EQ(link_->requests[0].params, expected);
  EXPECT_EQ(result, found);

  // No result wanted: the reply ends with the state.
  link_->replies.push_back(Reply({}, false, {{0}}));
  EXPECT_FALSE(cursor_->Locate({1}, values.data(), false, 0, nullptr));
  EXPECT_EQ(link_->requests[1].params.back(), std::vector<uint8_t>{0});

  // 129 fields never leave the client.
  const std::vector<uint16_t> too_many(129, 1);
  EXPECT_EQ(ErrorOf([&] { cursor_->Locate(too_many, values.data(), false, 0, nullptr); }), VORLEK_INTERNALLIMIT);
  EXPECT_EQ(link_->requests.size(), 2u);
}

TEST_F(RemoteCursorFindTest, RangesSendBothEndsAndAnOpenEndAsNothing) {
  std::vector<uint8_t> start(cursor_->GetRecordSize(), 0);
  start[0] = 1;
  link_->replies.push_back(Reply({}));
  cursor_->SetRange(start.data(), 1, 0, nullptr, 0, 0);
  TParams expected = Head();
  expected.insert(expected.end(), {start, Bytes16(1), Bytes16(0), {}, Bytes16(0), Bytes16(0)});
  EXPECT_EQ(link_->requests[0].code, kRequestSetRange);
  EXPECT_EQ(link_->requests[0].params, expected);

  link_->replies.push_back(Reply({}));
  cursor_->ResetRange();
  EXPECT_EQ(link_->requests[1].code, kRequestResetRange);
  EXPECT_EQ(link_->requests[1].params, Head());
}

}  // namespace
}  // namespace vorlek
