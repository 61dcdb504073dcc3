// The table stream: exact bytes of mode 0, round trips keeping RecordIDs
// and hashes, older stream versions, mode 2 changing and deleting exactly
// the slots its headers name, and every truncation refused with 11312.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/cursor/tests/cursor_test_fixture.h"

namespace vorlek::cursor_test {
namespace {

// Tests for saving a cursor's table to a byte stream and loading it back. The helpers build one
// table of three fields (integer, short string, blob stored in 64-byte blocks), append rows, and
// read every live row into a map keyed by RecordID, hash included, so whole tables can be compared
// after a load. Each test opens Source or Target from the fixture database and gets a stream from
// SaveToStream or builds one by hand with PutLE and PutText. It then passes the stream to
// LoadFromStream and checks the rows, the bytes, the progress reports or the error code that comes
// back.
constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kMemo = 3;

// Source and Target both use this definition, so a stream from one matches the other field by
// field; Name's declared width appears as a 6-byte field size in the stream headers below.
TTableDefinition StreamTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, 5),
                       MakeField(kMemo, "Memo", kFieldTypeBlob)};
  definition.blob_block_size = 64;
  return definition;
}

// A null name leaves Name as InitRecord set it, and an empty memo never opens the blob, so both
// stay null; mode 0 writes a lone 0 flag for each.
void Append(TDataCursor& cursor, int32_t id, const char* name, const std::string& memo) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  cursor.PutField(kId, record.data(), false, false, &id);
  if (name != nullptr) cursor.PutField(kName, record.data(), false, false, name);
  if (!memo.empty()) {
    cursor.OpenBlob(kMemo, record.data(), kBlobOpenReadWrite);
    cursor.PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
  }
  cursor.AppendRecord(record.data());
}

// The defaulted comparison covers all four members, so comparing rows also compares record hashes.
struct TStreamRow {
  int32_t id = 0;
  std::string name;
  std::string memo;
  TMD5Digest hash{};
  bool operator==(const TStreamRow&) const = default;
};

// Rows are keyed by RecordID rather than read order, so equal maps mean the load kept every ID.
// Each blob is opened for read to learn its size and freed before the next record reuses the
// buffer.
std::map<int32_t, TStreamRow> Rows(TDataCursor& cursor) {
  std::map<int32_t, TStreamRow> rows;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    TStreamRow row;
    bool is_null = false;
    cursor.GetField(kId, record.data(), is_null, &row.id);
    std::vector<char> name(16, 0);
    cursor.GetField(kName, record.data(), is_null, name.data());
    row.name = name.data();
    const uint32_t size = cursor.OpenBlob(kMemo, record.data(), kBlobOpenRead);
    row.memo.assign(size, '\0');
    cursor.GetBlob(kMemo, record.data(), false, 0, size, row.memo.data());
    cursor.FreeBlob(kMemo, record.data());
    row.hash = GetRecordHash(record.data());
    rows[GetRecordID(record.data())] = row;
  }
  return rows;
}

// Writes the lowest byte first, for example 42200 (0xA4D8) as D8 A4 followed by six zero bytes
// when bytes is 8.
void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutText(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

class TableStreamTest : public ::testing::Test {
 protected:
  TableStreamTest() {
    database_.CreateTable("Source", StreamTable());
    database_.CreateTable("Target", StreamTable());
  }
  TTestDatabase database_;
};

TEST_F(TableStreamTest, ModeZeroBytesAreExact) {
  auto source = database_.Open("Source", true);
  Append(*source, 7, "ab", "xyz");
  Append(*source, -1, nullptr, "");
  const std::vector<uint8_t> stream = source->SaveToStream(0, false);

  std::vector<uint8_t> expected;
  const TMD5Digest digest = MD5DigestString(Engine().EngineSignature());
  expected.insert(expected.end(), digest.begin(), digest.end());
  // Stream version, then the 2-byte field count.
  PutLE(expected, 42200, 8);
  PutLE(expected, 3, 2);
  // Each field header is a type byte, a 2-byte size, a zero byte, a name-length byte and the name;
  // Name's 5-character width becomes size 6.
  expected.push_back(kFieldTypeInteger), PutLE(expected, 4, 2), expected.push_back(0), expected.push_back(2);
  PutText(expected, "Id");
  expected.push_back(kFieldTypeString), PutLE(expected, 6, 2), expected.push_back(0), expected.push_back(4);
  PutText(expected, "Name");
  expected.push_back(kFieldTypeBlob), PutLE(expected, 8, 2), expected.push_back(0), expected.push_back(4);
  PutText(expected, "Memo");
  // 7, "ab", "xyz"
  expected.push_back(1), PutLE(expected, 7, 4);
  // A string is written at its full width of 6 bytes, with "ab" padded by zeros.
  expected.push_back(1), PutText(expected, std::string("ab\0\0\0\0", 6));
  expected.push_back(1), PutLE(expected, 3, 4), PutText(expected, "xyz");
  // -1, NULL, NULL
  expected.push_back(1), PutLE(expected, 0xFFFFFFFF, 4);
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(stream, expected);
}

TEST_F(TableStreamTest, ModeOneRoundTripKeepsRecordIDsAndHashes) {
  auto source = database_.Open("Source", true);
  // Every third row gets a null name, and memo lengths run from 20 to 240 bytes, so most blobs
  // span several 64-byte blocks.
  for (int32_t i = 1; i <= 12; ++i) Append(*source, i, i % 3 == 0 ? nullptr : "nm", std::string(i * 20u, 'a' + i));
  std::vector<uint8_t> record(source->GetRecordSize(), 0);
  source->SetToBegin();
  // The fourth read lands on the fourth record, which is then deleted so the stream must leave it
  // out.
  for (int i = 0; i < 4; ++i) source->GetNextRecord(record.data());
  source->DeleteRecord(nullptr);
  const auto before = Rows(*source);
  const std::vector<uint8_t> stream = source->SaveToStream(1, false);

  auto target = database_.Open("Target", true);
  std::vector<uint16_t> progress;
  // The callback gets the progress vector back through its data pointer; the last value reported
  // must be 100.
  target->SetProgressEvent({[](void* data, uint16_t percent) {
                              static_cast<std::vector<uint16_t>*>(data)->push_back(percent);
                            },
                            &progress});
  target->LoadFromStream(stream, 1, false, false);
  EXPECT_EQ(Rows(*target), before);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  target->CloseCursor();
  // After the cursor is closed, the repair pass must report success on the loaded table.
  EXPECT_TRUE(target->RepairTable(true, false, false, false, false));
}

TEST_F(TableStreamTest, OlderVersionsReadOneByteSizesAndComputeHashes) {
  for (int64_t version : {40100, 41700}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> stream;
    const TMD5Digest digest = MD5DigestString(kDefaultEngineSignature);
    stream.insert(stream.end(), digest.begin(), digest.end());
    PutLE(stream, static_cast<uint64_t>(version), 8);
    PutLE(stream, 2, 2);
    // Fields in another order than the table's; Memo missing.
    stream.push_back(kFieldTypeString), PutLE(stream, 6, version < 40200 ? 1 : 2), stream.push_back(0);
    stream.push_back(4), PutText(stream, "name");
    stream.push_back(kFieldTypeInteger), PutLE(stream, 4, version < 40200 ? 1 : 2), stream.push_back(0);
    stream.push_back(2), PutText(stream, "ID");
    PutLE(stream, 9, 4), PutLE(stream, 33, 4), stream.push_back(kRecordStatusInUse);  // no hash before 41800
    stream.push_back(1), PutText(stream, std::string("cd\0\0\0\0", 6));
    stream.push_back(1), PutLE(stream, 5, 4);

    auto target = database_.Open("Target", true);
    target->EmptyTable();
    target->LoadFromStream(stream, 1, false, false);
    const auto rows = Rows(*target);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows.count(33), 1u);
    EXPECT_EQ(rows.at(33).id, 5);
    EXPECT_EQ(rows.at(33).name, "cd");
    std::vector<uint8_t> record(target->GetRecordSize(), 0);
    target->SetToBegin();
    ASSERT_EQ(target->GetNextRecord(record.data()), kReadOK);
    // These versions carry no hash, so the load must store the same hash that ComputeRecordHash
    // derives.
    EXPECT_EQ(GetRecordHash(record.data()), target->ComputeRecordHash(record.data()));
  }
}

TEST_F(TableStreamTest, ModeTwoChangesAndDeletesTheSlotsItsHeadersName) {
  auto source = database_.Open("Source", true);
  auto target = database_.Open("Target", true);
  for (int32_t i = 1; i <= 5; ++i) {
    Append(*source, i, "s", "memo");
    // Target starts with the same five slots but different names and no memos, so each surviving
    // row must end up with the source's values.
    Append(*target, i, "t", "");
  }
  // Slot 1 deleted first, then slot 3: slot 3's free link names slot 1.
  std::vector<uint8_t> record(source->GetRecordSize(), 0);
  for (uint32_t slot : {1u, 3u}) {
    source->SetToPhysicalRecord(slot);
    source->DeleteRecord(nullptr);
  }
  const std::vector<uint8_t> stream = source->SaveToStream(2, false);
  target->LoadFromStream(stream, 2, false, false);
  const auto rows = Rows(*target);
  std::vector<int32_t> ids;
  for (const auto& [id, row] : rows) {
    ids.push_back(row.id);
    EXPECT_EQ(row.name, "s");
    EXPECT_EQ(row.memo, "memo");
  }
  // Slots 1 and 3 held ids 1 and 3, so after the deletes are carried over only 2, 4 and 5 remain.
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 4, 5}));
}

// Each callback call records the physical record and error kind, and returns the preset action.
struct TLoadErrors {
  std::vector<std::pair<uint32_t, uint8_t>> seen;  // physical record, kind
  uint8_t action = 0;
};
void OnLoadError(void* data, uint32_t, uint32_t n, const uint8_t*, const uint8_t*, const std::exception&, uint8_t kind,
                 bool, uint8_t& action) {
  auto& errors = *static_cast<TLoadErrors*>(data);
  errors.seen.emplace_back(n, kind);
  action = errors.action;
}

TEST_F(TableStreamTest, ModeTwoLoadErrorsGoToTheEventWhoseActionDecides) {
  auto source = database_.Open("Source", true);
  for (int32_t i = 1; i <= 5; ++i) Append(*source, i, "s", "");
  const std::vector<uint8_t> stream = source->SaveToStream(2, false);
  auto target = database_.Open("Target", true);
  // Target has only three slots, so the stream's slots 4 and 5 have nothing to change.
  for (int32_t i = 1; i <= 3; ++i) Append(*target, i, "t", "");

  TLoadErrors errors;
  target->SetStreamProgressEvent({&OnLoadError, &errors});
  // Fail: the first slot the target lacks ends the load.
  EXPECT_EQ(ErrorOf([&] { target->LoadFromStream(stream, 2, false, true); }), VORLEK_RECNOTFOUND);
  EXPECT_EQ(errors.seen, (std::vector<std::pair<uint32_t, uint8_t>>{{4, 1}}));
  // Abort: silently.
  errors = {{}, 1};
  EXPECT_THROW(target->LoadFromStream(stream, 2, false, true), EEngineAbort);
  // Go on with the next record.
  errors = {{}, 3};
  target->LoadFromStream(stream, 2, false, true);
  // With action 3 both missing slots are reported and skipped, while slots 1 to 3 take the
  // source's names.
  EXPECT_EQ(errors.seen, (std::vector<std::pair<uint32_t, uint8_t>>{{4, 1}, {5, 1}}));
  const auto rows = Rows(*target);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& [id, row] : rows) EXPECT_EQ(row.name, "s");
}

TEST_F(TableStreamTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  auto source = database_.Open("Source", true);
  Append(*source, 1, "a", "some memo text");
  Append(*source, 2, nullptr, "");
  const std::vector<uint8_t> stream = source->SaveToStream(1, false);
  auto target = database_.Open("Target", true);
  uint32_t refused = 0;
  // Sizes stop one byte short of the whole stream. EmptyTable runs before each try so rows left by
  // an earlier cut cannot affect the next one.
  for (size_t size = 1; size < stream.size(); ++size) {
    target->EmptyTable();
    // A copy of exactly that size: a read past it is an address fault.
    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    const TErrorCode code = ErrorOf([&] { target->LoadFromStream(cut, 1, false, false); });
    EXPECT_TRUE(code == 0 || code == VORLEK_LOADSTREAMERROR) << size << ": " << code;
    if (code != 0) ++refused;
  }
  // Only the cuts at a record's end load.
  EXPECT_EQ(refused, stream.size() - 1 - 2);
}

TEST_F(TableStreamTest, StreamFaultsCarryTheirTexts) {
  auto target = database_.Open("Target", true);
  // Sixteen zero bytes do not match the signature digest, so loading stops at the header.
  std::vector<uint8_t> stream(16, 0);
  EXPECT_EQ(ErrorContextOf([&] { target->LoadFromStream(stream, 0, false, false); }).code, VORLEK_LOADSTREAMERROR);
  const TMD5Digest digest = MD5DigestString(Engine().EngineSignature());
  stream.assign(digest.begin(), digest.end());
  PutLE(stream, 42200, 8);
  PutLE(stream, 1, 2);
  // A field named Id declared as a blob, while the table's Id is an integer, with a 4-byte blob
  // value after it.
  stream.push_back(kFieldTypeBlob), PutLE(stream, 8, 2), stream.push_back(0), stream.push_back(2);
  PutText(stream, "Id");
  stream.push_back(1), PutLE(stream, 4, 4), PutText(stream, "abcd");
  const TEngineErrorContext error = ErrorContextOf([&] { target->LoadFromStream(stream, 0, false, false); });
  EXPECT_EQ(error.code, VORLEK_LOADSTREAMERROR);
  EXPECT_NE(error.message.find("Invalid data value in stream data"), std::string::npos) << error.message;
  // 26 bytes keep the digest (16), version (8) and field count (2) and drop the field header, so a
  // new one can be written.
  stream.resize(26);
  stream.push_back(kFieldTypeInteger), PutLE(stream, 4, 2), stream.push_back(0), stream.push_back(4);
  PutText(stream, "Nope");
  // A field name the table lacks is reported as out of range rather than as a stream error.
  EXPECT_EQ(ErrorOf([&] { target->LoadFromStream(stream, 0, false, false); }), VORLEK_OUTOFRANGE);
}

}  // namespace
}  // namespace vorlek::cursor_test
