// The bytes a fixed sequence of edits leaves in a table's files: appends,
// modifies and deletes, memos, a primary key and two secondary indexes, with
// and without transactions, in shared and exclusive use, with the default
// caches and with caches so small that they write to make room. How the
// caches find, group and write buffers may change; what reaches the disk
// may not. The digests were taken from the engine before its caches were
// reworked for speed.
//
// The data header's last-update time (the clock at each header write) is
// left out of the digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::Completed;
using cursor_test::MakeField;
using cursor_test::MakeIndex;

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kAmount = 3;
constexpr uint16_t kNotes = 4;
constexpr uint16_t kNameSize = 24;
constexpr const char* kTable = "Ledger";

TTableDefinition LedgerTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kName, "Name", kFieldTypeString, 0, kNameSize),
                       MakeField(kAmount, "Amount", kFieldTypeFloat),
                       MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.primary_index = MakeIndex("", {kId}, true);
  definition.secondary_indexes = {MakeIndex("ByName", {kName}), MakeIndex("ByAmount", {kAmount}, false, {1})};
  definition.index_page_size = 1024;
  definition.blob_block_size = 128;
  return definition;
}

struct TSequence {
  const char* name;
  bool exclusive;
  bool transactions;
  bool small_caches;
  const char* data_digest;
  const char* index_digest;
  const char* blob_digest;
  // A transaction memory so small that the transactions spill most of their
  // records and pages to the session's private directory.
  bool spill = false;
};

// The engine's transaction memory made tiny for the life of the guard, and
// a private directory for the spill files that must be empty again after.
class TTinyTransactionMemory {
 public:
  TTinyTransactionMemory() : saved_(Engine().MaxTransactionBufferSize()) { Engine().SetMaxTransactionBufferSize(4096); }
  ~TTinyTransactionMemory() { Engine().SetMaxTransactionBufferSize(saved_); }
  TTinyTransactionMemory(const TTinyTransactionMemory&) = delete;
  TTinyTransactionMemory& operator=(const TTinyTransactionMemory&) = delete;

  const std::string& PrivateDirectory() const { return folder_.Path(); }
  bool Empty() const { return std::filesystem::is_empty(folder_.Directory()); }

 private:
  uint32_t saved_;
  vorlek::testing::TTempFolder folder_{"bytes_private"};
};

// The engine's cache settings for the life of the guard.
class TCacheSettings {
 public:
  explicit TCacheSettings(bool small) {
    TDataEngine& engine = Engine();
    saved_ = {engine.MaxTableDataBufferSize(), engine.MaxTableIndexBufferSize(), engine.MaxTableBlobBufferSize()};
    if (!small) return;
    // The index cache keeps its default: a BLOB read that misses reaches
    // into the cursor's index for its read-ahead, which must not meet a page
    // of another index it reads anew.
    engine.SetMaxTableDataBufferSize(2048);
    engine.SetMaxTableBlobBufferSize(1024);
  }
  ~TCacheSettings() {
    TDataEngine& engine = Engine();
    engine.SetMaxTableDataBufferSize(saved_[0]);
    engine.SetMaxTableIndexBufferSize(saved_[1]);
    engine.SetMaxTableBlobBufferSize(saved_[2]);
  }
  TCacheSettings(const TCacheSettings&) = delete;
  TCacheSettings& operator=(const TCacheSettings&) = delete;

 private:
  std::vector<uint32_t> saved_;
};

std::string HexDigest(const std::string& bytes) {
  const TMD5Digest digest = MD5DigestBuffer(bytes.data(), bytes.size());
  std::string text;
  char hex[3];
  for (uint8_t byte : digest) {
    std::snprintf(hex, sizeof(hex), "%02x", byte);
    text += hex;
  }
  return text;
}

// Runs the fixed edits of the sequence on a new table in folder.
void WriteLedger(const std::string& folder, const TSequence& sequence, const std::string& private_folder) {
  TDataSession& session = Engine().CreateSession();
  if (!private_folder.empty()) session.SetPrivateDirectory(private_folder);
  {
    TDataDirectory& directory = session.OpenDatabase("Bytes", folder, false, false);
    directory.CloseTable(directory.CreateTable(kTable, false, Completed(LedgerTable())), false, false, false, false);
    TDataCursor cursor(directory);
    cursor.SetTableName(kTable);
    cursor.SetExclusive(sequence.exclusive);
    cursor.OpenCursor();

    std::mt19937 random(4242);
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::vector<int32_t> with_notes;
    std::vector<int32_t> without_notes;
    auto fill = [&](int32_t id, bool notes) {
      uint8_t bytes[8];
      WriteInt32Value(bytes, id);
      cursor.PutField(kId, record.data(), false, false, bytes);
      const std::string name = "name-" + std::to_string(random() % 997);
      cursor.PutField(kName, record.data(), false, false, name.c_str());
      WriteDoubleValue(bytes, static_cast<double>(random() % 10000) / 8);
      cursor.PutField(kAmount, record.data(), false, false, bytes);
      if (!notes) return;
      const std::string memo(random() % 900, static_cast<char>('a' + random() % 26));
      cursor.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
      cursor.TruncateBlob(kNotes, record.data(), false, 0);
      cursor.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
    };
    auto stand_on = [&](int32_t id) {
      cursor.SwitchToIndex(kPrimaryIndexSlot);
      std::fill(record.begin(), record.end(), uint8_t{0});
      uint8_t bytes[4];
      WriteInt32Value(bytes, id);
      cursor.PutField(kId, record.data(), false, false, bytes);
      std::vector<uint8_t> key(cursor.GetBookmarkSize(), 0);
      cursor.BuildKey(record.data(), key.data());
      ASSERT_TRUE(cursor.SetToBookmark(key.data(), false, false)) << id;
      ASSERT_EQ(cursor.GetCurrentRecord(record.data(), false), kReadOK);
      ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
    };
    auto take = [&](std::vector<int32_t>& ids) {
      const size_t picked = random() % ids.size();
      const int32_t id = ids[picked];
      ids[picked] = ids.back();
      ids.pop_back();
      return id;
    };

    int32_t next_id = 1;
    for (int batch = 0; batch < 30; ++batch) {
      if (sequence.transactions) StartTransaction(directory, {});
      for (int step = 0; step < 100; ++step) {
        const uint32_t action = random() % 10;
        if (action < 6 || without_notes.size() < 10 || with_notes.size() < 10) {
          // Appends in a key order that is not the append order.
          const int32_t id = static_cast<int32_t>((next_id++ * 7919) % 100003);
          const bool notes = random() % 2 == 0;
          cursor.InitRecord(record.data());
          fill(id, notes);
          cursor.AppendRecord(record.data());
          (notes ? with_notes : without_notes).push_back(id);
        } else if (action < 8) {
          std::vector<int32_t>& ids = random() % 2 == 0 ? with_notes : without_notes;
          const int32_t id = ids[random() % ids.size()];
          const bool had_notes = &ids == &with_notes;
          stand_on(id);
          // A record without a memo keeps it NULL, so that no record that
          // is deleted later holds a chain.
          fill(id, had_notes);
          cursor.ModifyRecord(record.data());
        } else {
          stand_on(take(without_notes));
          cursor.DeleteRecord(record.data());
        }
      }
      if (sequence.transactions) CommitTransaction(directory, false, true);
    }
  }
  Engine().FreeSession(&session);
}

class CursorFileBytesTest : public ::testing::TestWithParam<TSequence> {};

TEST_P(CursorFileBytesTest, AFixedSequenceOfEditsWritesTheSameBytes) {
  const TSequence& sequence = GetParam();
  const vorlek::testing::TTempFolder folder("bytes");
  {
    const TCacheSettings caches(sequence.small_caches);
    std::unique_ptr<TTinyTransactionMemory> memory;
    if (sequence.spill) memory = std::make_unique<TTinyTransactionMemory>();
    WriteLedger(folder.Path(), sequence, memory ? memory->PrivateDirectory() : std::string());
    if (memory) {
      EXPECT_TRUE(memory->Empty()) << "spill files left behind";
    }
  }
  std::string data = vorlek::testing::ReadWholeFile(folder / "Ledger.dat");
  ASSERT_GT(data.size(), kDataHeaderLastUpdateOffset + 8u);
  data.replace(kDataHeaderLastUpdateOffset, 8, 8, '\0');
  EXPECT_EQ(HexDigest(data), sequence.data_digest) << "data file";
  EXPECT_EQ(HexDigest(vorlek::testing::ReadWholeFile(folder / "Ledger.idx")), sequence.index_digest) << "index file";
  EXPECT_EQ(HexDigest(vorlek::testing::ReadWholeFile(folder / "Ledger.blb")), sequence.blob_digest) << "BLOB file";
}

const TSequence kSequences[] = {
    {"Shared", false, false, false,
     "0d50f40a2a8b6a9cd6c7c998d6f55db6", "ef2580b14af29a652efa44aa955e5cab", "21bf33b901cf673405dbed2df3c7e52f"},
    {"SharedInTransactions", false, true, false,
     "4417f3047aebcae0289ed1cd91d3cc9a", "d5698dd48049a2e62b7ce64d56dc2304", "019d56faddc31b69c72fd68e509ac04b"},
    {"Exclusive", true, false, false,
     "a9283460019e0611917e6d105a69aa4f", "507670cbd8c47853a090ccccc4cfed4c", "2d52319e0ef1e1669f5c2b778afd6bad"},
    {"ExclusiveSmallCaches", true, false, true,
     "a9283460019e0611917e6d105a69aa4f", "507670cbd8c47853a090ccccc4cfed4c", "2d52319e0ef1e1669f5c2b778afd6bad"},
    {"SharedInTransactionsSmallCaches", false, true, true,
     "4417f3047aebcae0289ed1cd91d3cc9a", "d5698dd48049a2e62b7ce64d56dc2304", "019d56faddc31b69c72fd68e509ac04b"},
    {"SharedInTransactionsSpilled", false, true, false,
     "4417f3047aebcae0289ed1cd91d3cc9a", "d5698dd48049a2e62b7ce64d56dc2304", "019d56faddc31b69c72fd68e509ac04b", true},
};

INSTANTIATE_TEST_SUITE_P(Sequences, CursorFileBytesTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<TSequence>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A larger table: thousands of rows appended in random key order in one
// transaction, changes of the key and of other fields, a transaction rolled
// back between two committed ones, with caches small enough that every file
// replaces buffers while the edits run. The digests pin the bytes the
// engine wrote when this sequence was added.
// ---------------------------------------------------------------------------

struct TRollbackSequence {
  const char* name;
  bool exclusive;
  bool small_caches;
  int32_t rows;  // appended in the first transaction
  const char* data_digest;
  const char* index_digest;
  const char* blob_digest;
  bool spill = false;  // as in TSequence
};

void WriteLedgerWithRollback(const std::string& folder, const TRollbackSequence& sequence,
                             const std::string& private_folder) {
  TDataSession& session = Engine().CreateSession();
  if (!private_folder.empty()) session.SetPrivateDirectory(private_folder);
  {
    TDataDirectory& directory = session.OpenDatabase("Bytes", folder, false, false);
    directory.CloseTable(directory.CreateTable(kTable, false, Completed(LedgerTable())), false, false, false, false);
    TDataCursor cursor(directory);
    cursor.SetTableName(kTable);
    cursor.SetExclusive(sequence.exclusive);
    cursor.OpenCursor();

    std::mt19937 random(1213);
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    std::vector<uint8_t> key(cursor.GetBookmarkSize(), 0);
    uint8_t bytes[8];
    auto put_id = [&](int32_t id) {
      WriteInt32Value(bytes, id);
      cursor.PutField(kId, record.data(), false, false, bytes);
    };
    auto put_other_fields = [&]() {
      const std::string name = "row-" + std::to_string(random() % 1999);
      cursor.PutField(kName, record.data(), false, false, name.c_str());
      WriteDoubleValue(bytes, static_cast<double>(random() % 50000) / 4);
      cursor.PutField(kAmount, record.data(), false, false, bytes);
    };
    auto put_memo = [&]() {
      const std::string memo(40 + random() % 700, static_cast<char>('a' + random() % 26));
      cursor.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
      cursor.TruncateBlob(kNotes, record.data(), false, 0);
      cursor.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
    };
    auto stand_on = [&](int32_t id) {
      cursor.SwitchToIndex(kPrimaryIndexSlot);
      std::fill(record.begin(), record.end(), uint8_t{0});
      put_id(id);
      cursor.BuildKey(record.data(), key.data());
      ASSERT_TRUE(cursor.SetToBookmark(key.data(), false, false)) << id;
      ASSERT_EQ(cursor.GetCurrentRecord(record.data(), false), kReadOK);
      ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
    };
    // The live keys; keys changed by an edit take values above every
    // appended one.
    std::vector<int32_t> live(static_cast<size_t>(sequence.rows));
    for (int32_t i = 0; i < sequence.rows; ++i) live[static_cast<size_t>(i)] = i * 3 + 1;
    std::shuffle(live.begin(), live.end(), random);
    int32_t next_key = sequence.rows * 3 + 10;
    auto pick = [&]() { return live[random() % live.size()]; };

    auto edits = [&](int count) {
      for (int step = 0; step < count; ++step) {
        const uint32_t action = random() % 10;
        if (action < 2) {
          const int32_t id = next_key++;
          cursor.InitRecord(record.data());
          put_id(id);
          put_other_fields();
          if (random() % 3 == 0) put_memo();
          cursor.AppendRecord(record.data());
          live.push_back(id);
        } else if (action < 5) {
          stand_on(pick());
          put_other_fields();
          if (random() % 4 == 0) put_memo();
          cursor.ModifyRecord(record.data());
        } else if (action < 7) {
          const size_t at = random() % live.size();
          stand_on(live[at]);
          live[at] = next_key++;
          put_id(live[at]);
          if (random() % 2 == 0) put_other_fields();
          cursor.ModifyRecord(record.data());
        } else {
          const size_t at = random() % live.size();
          stand_on(live[at]);
          live[at] = live.back();
          live.pop_back();
          cursor.DeleteRecord(record.data());
        }
      }
    };

    StartTransaction(directory, {});
    for (int32_t id : live) {
      cursor.InitRecord(record.data());
      put_id(id);
      put_other_fields();
      if (random() % 4 == 0) put_memo();
      cursor.AppendRecord(record.data());
    }
    CommitTransaction(directory, false, true);

    edits(800);  // each edit on its own

    StartTransaction(directory, {});
    edits(600);
    CommitTransaction(directory, false, true);

    // Forgotten: the keys it used stay used, so the edits after it differ
    // from a run without it only in what the rollback left behind.
    const std::vector<int32_t> live_before = live;
    StartTransaction(directory, {});
    edits(600);
    RollbackTransaction(directory);
    live = live_before;
    cursor.SetToBegin();

    StartTransaction(directory, {});
    edits(300);
    CommitTransaction(directory, false, true);
  }
  Engine().FreeSession(&session);
}

// Caches small enough for a table of a few thousand rows to replace
// buffers of all three files.
class TSmallCaches {
 public:
  TSmallCaches() {
    TDataEngine& engine = Engine();
    saved_ = {engine.MaxTableDataBufferSize(), engine.MaxTableIndexBufferSize(), engine.MaxTableBlobBufferSize()};
    engine.SetMaxTableDataBufferSize(4096);
    engine.SetMaxTableBlobBufferSize(2048);
  }
  ~TSmallCaches() {
    TDataEngine& engine = Engine();
    engine.SetMaxTableDataBufferSize(saved_[0]);
    engine.SetMaxTableIndexBufferSize(saved_[1]);
    engine.SetMaxTableBlobBufferSize(saved_[2]);
  }
  TSmallCaches(const TSmallCaches&) = delete;
  TSmallCaches& operator=(const TSmallCaches&) = delete;

 private:
  std::vector<uint32_t> saved_;
};

class CursorFileBytesRollbackTest : public ::testing::TestWithParam<TRollbackSequence> {};

TEST_P(CursorFileBytesRollbackTest, KeyChangesAndARollbackWriteTheSameBytes) {
  const TRollbackSequence& sequence = GetParam();
  const vorlek::testing::TTempFolder folder("bytes");
  {
    std::unique_ptr<TSmallCaches> caches;
    if (sequence.small_caches) caches = std::make_unique<TSmallCaches>();
    std::unique_ptr<TTinyTransactionMemory> memory;
    if (sequence.spill) memory = std::make_unique<TTinyTransactionMemory>();
    WriteLedgerWithRollback(folder.Path(), sequence, memory ? memory->PrivateDirectory() : std::string());
    if (memory) {
      EXPECT_TRUE(memory->Empty()) << "spill files left behind";
    }
  }
  std::string data = vorlek::testing::ReadWholeFile(folder / "Ledger.dat");
  ASSERT_GT(data.size(), kDataHeaderLastUpdateOffset + 8u);
  data.replace(kDataHeaderLastUpdateOffset, 8, 8, '\0');
  EXPECT_EQ(HexDigest(data), sequence.data_digest) << "data file";
  EXPECT_EQ(HexDigest(vorlek::testing::ReadWholeFile(folder / "Ledger.idx")), sequence.index_digest) << "index file";
  EXPECT_EQ(HexDigest(vorlek::testing::ReadWholeFile(folder / "Ledger.blb")), sequence.blob_digest) << "BLOB file";
}

const TRollbackSequence kRollbackSequences[] = {
    {"Shared", false, false, 4000,
     "2eff5aa5bd723c015f2511774b2ab83d", "4b34e8e217bb9cbbc5de9fb2bd4b06dd", "7f0e6d00263c2fd8f42f29c9b90407e7"},
    {"SharedSmallCaches", false, true, 4000,
     "2eff5aa5bd723c015f2511774b2ab83d", "4b34e8e217bb9cbbc5de9fb2bd4b06dd", "7f0e6d00263c2fd8f42f29c9b90407e7"},
    {"Exclusive", true, false, 4000,
     "0c251df4f3e44d5ea15b600a9a8bce90", "5adec697db708ff959b2dc534ff115e9", "6fc65fce9cad9afd656dca4798d9f2a9"},
    {"ExclusiveSmallCaches", true, true, 4000,
     "0c251df4f3e44d5ea15b600a9a8bce90", "5adec697db708ff959b2dc534ff115e9", "6fc65fce9cad9afd656dca4798d9f2a9"},
    // More new records in one transaction than a cache holds in buffers.
    {"SharedLarge", false, false, 9000,
     "5231168b32dde1678f2156fe26d1732f", "1b597c0ab93a66fd4d1dc8ae453856f8", "d88e738d037f2dd7f4e8ea11ac28f4b3"},
    {"ExclusiveLargeSmallCaches", true, true, 9000,
     "f086d0e5ae2a608c9bdda7e50b18104d", "283d3e8c46b6d4483495ff19d68c685b", "87792f6f1ed35b778c80dfef30c11274"},
    // The same bytes when the transactions spill their records and pages.
    {"SharedSpilled", false, false, 4000,
     "2eff5aa5bd723c015f2511774b2ab83d", "4b34e8e217bb9cbbc5de9fb2bd4b06dd", "7f0e6d00263c2fd8f42f29c9b90407e7", true},
    {"ExclusiveSpilled", true, false, 4000,
     "0c251df4f3e44d5ea15b600a9a8bce90", "5adec697db708ff959b2dc534ff115e9", "6fc65fce9cad9afd656dca4798d9f2a9", true},
    {"SharedLargeSpilled", false, false, 9000,
     "5231168b32dde1678f2156fe26d1732f", "1b597c0ab93a66fd4d1dc8ae453856f8", "d88e738d037f2dd7f4e8ea11ac28f4b3", true},
    {"ExclusiveLargeSmallCachesSpilled", true, true, 9000,
     "f086d0e5ae2a608c9bdda7e50b18104d", "283d3e8c46b6d4483495ff19d68c685b", "87792f6f1ed35b778c80dfef30c11274", true},
};

INSTANTIATE_TEST_SUITE_P(Sequences, CursorFileBytesRollbackTest, ::testing::ValuesIn(kRollbackSequences),
                         [](const ::testing::TestParamInfo<TRollbackSequence>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlek
