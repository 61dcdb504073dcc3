// The main cursor behaviours run on a local session and on a remote session
// of an in-process server on 127.0.0.1 (plain, and enciphered with
// compression): navigation in every index order (ascending, descending,
// case-insensitive, compound) with record numbers and moves, Find and Locate
// over a table of keys, edits that move a record in an index order, BLOBs of
// sizes around the transfer and block sizes, and an empty table. Each case
// writes what it saw and the two transcripts must be equal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/remote/tests/local_remote_fixture.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using remote_test::TTranscript;

constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kName = 3;
constexpr uint16_t kMemo = 4;

// A row, or a search key built from it. RecordOf writes Id only when id is not 0 and each optional
// only when it is set, so the fields left out stay as InitRecord leaves them; the Find cases rely
// on this to build keys with only Qty or Name filled.
struct TRow {
  int32_t id = 0;
  std::optional<int32_t> qty;
  std::optional<std::string> name;
};

// Duplicates and NULLs in every secondary key, names differing only in case.
const TRow kRows[] = {
    {1, 5, "pear"},  {2, 3, "Apple"}, {3, 5, "apple"},      {4, std::nullopt, "fig"}, {5, 3, std::nullopt},
    {6, 9, "Fig"},   {7, 1, "kiwi"},  {8, 5, "Banana"},     {9, 3, "banana"},         {10, 0, "cherry"},
    {11, 7, "date"}, {12, 5, "Pear"}, {13, std::nullopt, std::nullopt},
};

// Orders for SetIndexName. The empty name is the one order also run on the table without a primary
// key (see the skip in NavigationInEveryIndexOrder); the others must match the secondary index
// names ItemsTable declares.
const char* const kOrders[] = {"", "ByQty", "ByNameDesc", "ByNameNoCase", "ByQtyName"};

// keyed: Id is the primary key; else the table has a natural order.
TTableDefinition ItemsTable(bool keyed = true) {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                       MakeField(kName, "Name", kFieldTypeString, 0, 20), MakeField(kMemo, "Memo", kFieldTypeBlob)};
  // With keyed, Id alone is the primary key, so ids 1 to 13 give the primary order; without it no
  // primary index is declared and the same rows keep the table's natural order.
  if (keyed) {
    definition.primary_index.key_field_count = 1;
    definition.primary_index.key_field_numbers[0] = kId;
  }
  // ByNameDesc and ByNameNoCase index Name just as a plain index would, differing only in
  // MakeIndex's fourth and fifth arguments; ByQtyName is compound, so rows that share a quantity
  // in kRows are ordered further by Name.
  definition.secondary_indexes = {MakeIndex("ByQty", {kQty}), MakeIndex("ByNameDesc", {kName}, false, {1}),
                                  MakeIndex("ByNameNoCase", {kName}, false, {}, true),
                                  MakeIndex("ByQtyName", {kQty, kName})};
  definition.index_page_size = 1024;
  return definition;
}

// Builds a record image of the cursor's size: zeroed, then InitRecord, then PutField for each
// field the row sets. The name goes through a 21-byte zero-filled buffer and is cut at 20
// characters, the Name field's size, so the text passed always ends; "pear" becomes four letters
// followed by seventeen zeros.
std::vector<uint8_t> RecordOf(TDataCursor& cursor, const TRow& row) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  if (row.id != 0) cursor.PutField(kId, record.data(), false, false, &row.id);
  if (row.qty) cursor.PutField(kQty, record.data(), false, false, &*row.qty);
  if (row.name) {
    std::vector<char> text(21, 0);
    std::memcpy(text.data(), row.name->data(), std::min<size_t>(row.name->size(), 20));
    cursor.PutField(kName, record.data(), false, false, text.data());
  }
  return record;
}

// Renders Id, Qty and Name as "id|qty|name" with NULL for null fields, e.g. row {4, no Qty, "fig"}
// gives "4|NULL|fig", and a search key with id 0 shows NULL in the first place. The name buffer is
// zeroed so that a null or short name still ends.
std::string RowText(TDataCursor& cursor, const uint8_t* record) {
  std::string text;
  for (uint16_t field : {kId, kQty}) {
    bool is_null = false;
    int32_t value = 0;
    cursor.GetField(field, record, is_null, &value);
    text += is_null ? "NULL" : std::to_string(value);
    text += "|";
  }
  bool is_null = false;
  char name[21] = {};
  cursor.GetField(kName, record, is_null, name);
  return text + (is_null ? "NULL" : name);
}

// A TTranscript that also makes, fills and prints the items tables; every line it writes goes into
// the transcript that is compared between the local and the remote session.
class TCursorRun : public TTranscript {
 public:
  using TTranscript::TTranscript;

  std::unique_ptr<TDataCursor> Open(const std::string& table) {
    auto cursor = std::make_unique<TDataCursor>(Database());
    cursor->SetTableName(table);
    cursor->OpenCursor();
    return cursor;
  }

  // The table is created through a separate exclusive cursor, which the inner block destroys
  // before the shared cursor returned to the caller is opened. With with_rows, the kRows rows are
  // appended in array order.
  std::unique_ptr<TDataCursor> CreateItems(const std::string& table, bool with_rows = true, bool keyed = true) {
    {
      TDataCursor creator(Database());
      creator.SetTableName(table);
      creator.SetExclusive(true);
      creator.CreateTable(ItemsTable(keyed), true);
    }
    auto cursor = Open(table);
    if (with_rows) {
      for (const TRow& row : kRows) {
        std::vector<uint8_t> record = RecordOf(*cursor, row);
        cursor->AppendRecord(record.data());
      }
    }
    return cursor;
  }

  // The current record, or the read status when there is none.
  void WriteCurrent(TDataCursor& cursor, const std::string& label) {
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    // Read without a lock (false). The bof and eof marks are added so that a read at either edge
    // can be told apart from one in the middle.
    const TReadStatus status = cursor.GetCurrentRecord(record.data(), false);
    Write(label + " " + (status == kReadOK ? RowText(cursor, record.data()) : "status " + std::to_string(status)) +
          (cursor.IsBOF() ? " bof" : "") + (cursor.IsEOF() ? " eof" : ""));
  }

  // The rows forward with their record numbers, then backward.
  void WriteOrder(TDataCursor& cursor) {
    // The forward lines give each row's record number as the cursor reports it after the read. The
    // backward line lists only ids, starting from SetToEnd, so both directions must agree on the
    // same rows.
    Write("count " + std::to_string(cursor.GetRecordCount()));
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK)
      Write("  #" + std::to_string(cursor.GetRecordNumber()) + " " + RowText(cursor, record.data()));
    std::string backward = "backward";
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == kReadOK) {
      bool is_null = false;
      int32_t id = 0;
      cursor.GetField(kId, record.data(), is_null, &id);
      backward += " " + std::to_string(id);
    }
    Write(backward);
  }
};

class RemoteCursorBehaviours : public remote_test::LocalRemoteTest {
 protected:
  template <class Work>
  void CompareCursorRuns(Work&& work) {
    // Runs work once per session inside the base Compare. The TCursorRun gets that session's
    // database and another_session, through which the two-session test opens its second cursor,
    // and its lines are copied back because Compare compares the transcript's own lines.
    Compare([&](TTranscript& transcript) {
      TCursorRun run(transcript.Database());
      run.another_session = transcript.another_session;
      work(run);
      transcript.Lines() = run.Lines();
    });
  }
};

// Every order (and the natural order of a table without a primary key):
// the rows with their record numbers both ways, jumps to record numbers
// (past the end too), and moves by counts; then the same within a key range.
TEST_P(RemoteCursorBehaviours, NavigationInEveryIndexOrder) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    std::unique_ptr<TDataCursor> natural;
    run.Step([&] { cursor = run.CreateItems("items"); });
    run.Step([&] { natural = run.CreateItems("natural", true, false); });
    // A failed Step leaves the pointer empty, and going on would dereference it, so the work ends
    // here with whatever the transcript already holds.
    if (!cursor || !natural) return;
    for (const char* order : kOrders) {
      for (TDataCursor* table : {cursor.get(), natural.get()}) {
        // The unkeyed table runs only the empty order.
        if (table == natural.get() && order[0] != 0) continue;
        run.Write(std::string("case order '") + order + "'" + (table == natural.get() ? " natural" : ""));
        run.Step([&] {
          table->SetIndexName(order);
          run.Write("index " + std::to_string(table->CurrentIndexNumber()));
          run.WriteOrder(*table);
          // kRows has 13 rows, so 1 and 13 are the edges, 6 lies inside and 14 is past the end;
          // SetToRecordNumber's answer and the position it leaves are written for each.
          for (uint32_t n : {1u, 6u, 13u, 14u}) {
            run.Write("to " + std::to_string(n) + (table->SetToRecordNumber(n) ? " yes" : " no"));
            run.WriteCurrent(*table, "  at");
          }
          table->SetToBegin();
          // The moves add up from SetToBegin: the first three (net +6) stay inside the 13 rows,
          // then +100 and -100 run past either end, with -4 between them, so the behaviour at both
          // edges is compared.
          for (int32_t n : {3, -2, 5, 100, -4, -100}) {
            table->MoveBy(n);
            run.WriteCurrent(*table, "moved " + std::to_string(n));
          }
        });
      }
    }
    run.Write("case a range of ByQty");
    run.Step([&] {
      cursor->SetIndexName("ByQty");
      // Range ends for ByQty: id 0 and no name leave only Qty set, and with one key field SetRange
      // compares Qty alone, so the range spans Qty 3 to 5. If both ends are included, that is 7
      // rows (Qty 3: ids 2, 5, 9; Qty 5: ids 1, 3, 8, 12), which is why record numbers 7 and 8 are
      // tried.
      const std::vector<uint8_t> low = RecordOf(*cursor, {0, 3, std::nullopt});
      const std::vector<uint8_t> high = RecordOf(*cursor, {0, 5, std::nullopt});
      cursor->SetRange(low.data(), 1, 0, high.data(), 1, 0);
      run.WriteOrder(*cursor);
      for (uint32_t n : {1u, 4u, 7u, 8u}) {
        run.Write("to " + std::to_string(n) + (cursor->SetToRecordNumber(n) ? " yes" : " no"));
        run.WriteCurrent(*cursor, "  at");
      }
      // Lifts the range so the cursor ends the run on the whole index.
      cursor->ResetRange();
    });
  });
}

// Find over the primary and secondary keys: whole keys, leading fields,
// partial strings, misses, and nearest (the first key not less).
struct TFindCase {
  // The order to search in; key is a row turned into a key by RecordOf; field_count is how many
  // leading key fields are compared; partial is a prefix length (0 for a whole match), equal to
  // the key text's length in each partial case below; nearest settles a miss on the first key not
  // less.
  const char* order;
  TRow key;
  uint16_t field_count;
  uint16_t partial;
  bool nearest;
};

// Id 0 in a key leaves Id unset, so the fourth case searches the primary key with a NULL Id and
// nearest. Id 50 is beyond every id, tried both as a plain miss and as nearest. No row has Qty 4,
// and the ByQty case without a Qty searches with a NULL Qty, which rows 4 and 13 hold.
const TFindCase kFindCases[] = {
    {"", {7, std::nullopt, std::nullopt}, 1, 0, false},
    {"", {50, std::nullopt, std::nullopt}, 1, 0, false},
    {"", {50, std::nullopt, std::nullopt}, 1, 0, true},
    {"", {0, std::nullopt, std::nullopt}, 1, 0, true},
    {"ByQty", {0, 5, std::nullopt}, 1, 0, false},
    {"ByQty", {0, 4, std::nullopt}, 1, 0, false},
    {"ByQty", {0, 4, std::nullopt}, 1, 0, true},
    {"ByQty", {0, std::nullopt, std::nullopt}, 1, 0, false},
    {"ByNameDesc", {0, std::nullopt, "fig"}, 1, 0, false},
    {"ByNameDesc", {0, std::nullopt, "ba"}, 1, 2, false},
    {"ByNameDesc", {0, std::nullopt, "dz"}, 1, 0, true},
    {"ByNameNoCase", {0, std::nullopt, "APPLE"}, 1, 0, false},
    {"ByNameNoCase", {0, std::nullopt, "PE"}, 1, 2, false},
    {"ByNameNoCase", {0, std::nullopt, "zz"}, 1, 0, true},
    {"ByQtyName", {0, 5, "apple"}, 2, 0, false},
    {"ByQtyName", {0, 5, "P"}, 2, 1, false},
    {"ByQtyName", {0, 3, std::nullopt}, 1, 0, false},
    {"ByQtyName", {0, 6, "a"}, 2, 0, true},
};

// Locate over one or two fields, exact, case-insensitive and partial, in the
// primary and in a secondary order.
struct TLocateCase {
  // The order Locate runs in, the field numbers it compares, a row giving their values, whether
  // text compares without case, and a prefix length.
  const char* order;
  std::vector<uint16_t> fields;
  TRow values;
  bool case_insensitive;
  uint16_t partial;
};

// The kQty case without a value looks for a NULL Qty. In the last case, among the Qty 3 rows (ids
// 2, 5 and 9) only id 9 has a name starting with "b" in either case.
const TLocateCase kLocateCases[] = {
    {"", {kName}, {0, std::nullopt, "apple"}, false, 0},
    {"", {kName}, {0, std::nullopt, "APPLE"}, true, 0},
    {"", {kName}, {0, std::nullopt, "BA"}, true, 2},
    {"", {kName}, {0, std::nullopt, "zz"}, false, 0},
    {"", {kQty, kName}, {0, 5, "Pear"}, false, 0},
    {"", {kQty}, {0, std::nullopt, std::nullopt}, false, 0},
    {"ByNameDesc", {kName}, {0, std::nullopt, "fig"}, true, 0},
    {"ByNameDesc", {kQty}, {0, 3, std::nullopt}, false, 0},
    {"ByQtyName", {kQty, kName}, {0, 3, "b"}, true, 1},
};

TEST_P(RemoteCursorBehaviours, FindAndLocateOverATableOfKeys) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] { cursor = run.CreateItems("items"); });
    if (!cursor) return;
    // One buffer serves every case; Find, Locate and GetNextRecord fill it.
    std::vector<uint8_t> found(cursor->GetRecordSize(), 0);
    for (const TFindCase& c : kFindCases) {
      run.Write(std::string("case find in '") + c.order + "' " + RowText(*cursor, RecordOf(*cursor, c.key).data()) +
                " fields " + std::to_string(c.field_count) + " partial " + std::to_string(c.partial) +
                (c.nearest ? " nearest" : ""));
      run.Step([&] {
        cursor->SetIndexName(c.order);
        const std::vector<uint8_t> key = RecordOf(*cursor, c.key);
        // Cleared so that a case never shows bytes left over from the previous one.
        std::fill(found.begin(), found.end(), 0);
        const bool hit = cursor->Find(key.data(), c.field_count, c.partial, c.nearest, found.data());
        run.Write(std::string(hit ? "hit " + RowText(*cursor, found.data()) : "miss"));
        // Where Find left the cursor and which record follows it, so the position after a hit, a
        // miss and a nearest search is compared as well.
        run.WriteCurrent(*cursor, "  at");
        if (cursor->GetNextRecord(found.data()) == kReadOK) run.Write("  next " + RowText(*cursor, found.data()));
      });
    }
    for (const TLocateCase& c : kLocateCases) {
      run.Write(std::string("case locate in '") + c.order + "' " + RowText(*cursor, RecordOf(*cursor, c.values).data()) +
                " fields " + std::to_string(c.fields.size()) + (c.case_insensitive ? " nocase" : "") + " partial " +
                std::to_string(c.partial));
      run.Step([&] {
        cursor->SetIndexName(c.order);
        // Every Locate starts from the beginning of the order, so where a hit lands does not
        // depend on the previous case.
        cursor->SetToBegin();
        const std::vector<uint8_t> values = RecordOf(*cursor, c.values);
        const bool hit = cursor->Locate(c.fields, values.data(), c.case_insensitive, c.partial, found.data());
        run.Write(std::string(hit ? "hit " + RowText(*cursor, found.data()) : "miss"));
        run.WriteCurrent(*cursor, "  at");
      });
    }
    run.Write("case locate an unknown field");
    run.Step([&] {
      // The table's fields are 1 to 4, so field 9 tests how each session answers a field number
      // the table lacks.
      const std::vector<uint8_t> values = RecordOf(*cursor, {});
      cursor->Locate({9}, values.data(), false, 0, found.data());
    });
  });
}

// Edits in a secondary order: a change of key moves the record and the
// cursor with it; a delete leaves the cursor between its neighbours; an
// append stands on the new record; a duplicate primary key and a cancelled
// edit change nothing.
TEST_P(RemoteCursorBehaviours, EditsMoveRecordsInTheIndexOrder) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] { cursor = run.CreateItems("items"); });
    if (!cursor) return;
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (const char* order : {"ByQty", "ByNameDesc"}) {
      run.Write(std::string("case edits in '") + order + "'");
      run.Step([&] {
        cursor->SetIndexName(order);
        // Record 4 of each order is edited, so ByQty and ByNameDesc each move a different row.
        cursor->SetToRecordNumber(4);
        // A lock needs the caller's earlier read of the record in the buffer.
        const TReadStatus read = cursor->GetCurrentRecord(record.data(), false);
        run.Write("read " + std::to_string(read) + " " + RowText(*cursor, record.data()));
        // The second read, with true, locks the record just read; its status is written.
        run.Write("locked " + std::to_string(cursor->GetCurrentRecord(record.data(), true)));
        const int32_t qty = 8;
        cursor->PutField(kQty, record.data(), false, false, &qty);
        cursor->PutField(kName, record.data(), false, false, "melon");
        // Qty 8 and the name "melon" give the record a new key in either order, so ModifyRecord
        // moves it; the position, record number and next record written afterwards show whether
        // the cursor moved with it.
        cursor->ModifyRecord(record.data());
        run.WriteCurrent(*cursor, "modified, at");
        run.Write("number " + std::to_string(cursor->GetRecordNumber()));
        run.Write("next " + std::to_string(cursor->GetNextRecord(record.data())));
        run.Write("  " + RowText(*cursor, record.data()));
        cursor->SetToRecordNumber(2);
        // Deleting record 2 from where the cursor stands leaves the cursor between its neighbours,
        // which the following read shows.
        cursor->DeleteRecord(nullptr);
        run.WriteCurrent(*cursor, "deleted, at");
        run.Write("next " + std::to_string(cursor->GetNextRecord(record.data())));
        run.Write("  " + RowText(*cursor, record.data()));
        // order[2] is 'Q' only for "ByQty", so the two passes append ids 30 and 31, and the second
        // pass does not repeat the first pass's primary key.
        std::vector<uint8_t> added = RecordOf(*cursor, {order[2] == 'Q' ? 30 : 31, 4, "grape"});
        cursor->AppendRecord(added.data());
        run.WriteCurrent(*cursor, "appended, at");
        run.Write("number " + std::to_string(cursor->GetRecordNumber()));
        // Id 1 already exists; the append runs in its own Step so that its failure is recorded and
        // the outer step goes on.
        std::vector<uint8_t> duplicate = RecordOf(*cursor, {1, 2, "dup"});
        run.Step([&] { cursor->AppendRecord(duplicate.data()); });
        cursor->SetToBegin();
        cursor->GetNextRecord(record.data());
        // Lock, change, then cancel: the order written next shows whether CancelRecord dropped the
        // change to Qty.
        run.Write("locked " + std::to_string(cursor->GetCurrentRecord(record.data(), true)));
        const int32_t other = 99;
        cursor->PutField(kQty, record.data(), false, false, &other);
        cursor->CancelRecord();
        run.WriteOrder(*cursor);
      });
    }
  });
}

// BLOBs of sizes around the transfer and block sizes: written in pieces,
// read back in pieces at odd offsets, read past the end, cut and grown.
TEST_P(RemoteCursorBehaviours, BlobsOfManySizesReadBackTheSame) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] { cursor = run.CreateItems("memos", false); });
    if (!cursor) return;
    // Sizes run from empty to well past the 32768-byte write pieces and the 12345-byte read
    // pieces; 70000, for example, is written as pieces of 32768, 32768 and 4464 bytes.
    const uint32_t kSizes[] = {0, 1, 255, 4096, 70000, 300000};
    // A byte pattern that varies with both position and size, taken mod 251 so that it does not
    // repeat every 256 bytes; for size 255, byte 0 is 255 % 251 = 4 and byte 1 is 286 % 251 = 35.
    auto byte_at = [](uint32_t size, uint32_t i) { return static_cast<uint8_t>((i * 31u + size) % 251u); };
    int32_t id = 0;
    for (uint32_t size : kSizes) {
      ++id;
      run.Write("case blob of " + std::to_string(size));
      run.Step([&] {
        // Qty is size % 1000 only so that rows differ; 70000 and 300000 both give 0.
        std::vector<uint8_t> record = RecordOf(*cursor, {id, static_cast<int32_t>(size % 1000), "memo"});
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i) bytes[i] = byte_at(size, i);
        // The BLOB is opened for writing on the unsaved record image and filled before
        // AppendRecord stores it; size 0 skips the write loop and stores an empty BLOB.
        run.Write("opened " + std::to_string(cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite)));
        for (uint32_t offset = 0; offset < size; offset += 32768)
          cursor->PutBlob(kMemo, record.data(), false, offset, std::min<uint32_t>(32768, size - offset), bytes.data() + offset);
        cursor->AppendRecord(record.data());
        const std::vector<uint8_t> key = RecordOf(*cursor, {id, std::nullopt, std::nullopt});
        std::vector<uint8_t> stored(cursor->GetRecordSize(), 0);
        // The record is found again by Id, and its BLOB is read from that copy rather than from
        // the image that was written.
        run.Write(std::string("found ") + (cursor->Find(key.data(), 1, 0, false, stored.data()) ? "yes" : "no"));
        run.Write("size " + std::to_string(cursor->OpenBlob(kMemo, stored.data(), kBlobOpenRead)));
        std::vector<uint8_t> back(size + 10, 0);
        uint32_t read = 0;
        // Reads in 12345-byte pieces while offset < size + 5, each asking for up to size + 10 -
        // offset bytes, which always fits the buffer, so the last read asks for bytes past the end
        // and read sums what came back. Size 0 makes one 10-byte read at 0, and size 255 one
        // 265-byte read.
        for (uint32_t offset = 0; offset < size + 5; offset += 12345)
          read += cursor->GetBlob(kMemo, stored.data(), false, offset, std::min<uint32_t>(12345, size + 10 - offset),
                                  back.data() + offset);
        // Only the first size bytes are compared with what was written.
        back.resize(size);
        run.Write("read " + std::to_string(read) + (back == bytes ? " same" : " different"));
        char beyond[4] = {};
        // A read that starts one byte past the end; its count is written.
        run.Write("past the end " + std::to_string(cursor->GetBlob(kMemo, stored.data(), false, size + 1, 4, beyond)));
        cursor->FreeBlob(kMemo, stored.data());
        // Cut to half, then grown past the end with zeros between.
        run.Write("locked " + std::to_string(cursor->GetCurrentRecord(stored.data(), true)));
        cursor->OpenBlob(kMemo, stored.data(), kBlobOpenReadWrite);
        cursor->TruncateBlob(kMemo, stored.data(), false, size / 2);
        // Writing 3 bytes at size / 2 + 100 leaves a 100-byte gap after the cut; for example, size
        // 255 is cut to 127 and grows to 230.
        cursor->PutBlob(kMemo, stored.data(), false, size / 2 + 100, 3, "end");
        run.Write("grown " + std::to_string(cursor->GetBlobSize(kMemo, stored.data(), false)));
        cursor->ModifyRecord(stored.data());
        // The modified record is found again so that the size and bytes come from what was stored.
        cursor->Find(key.data(), 1, 0, false, stored.data());
        const uint32_t new_size = cursor->OpenBlob(kMemo, stored.data(), kBlobOpenRead);
        std::vector<uint8_t> after(new_size, 0);
        if (new_size > 0) cursor->GetBlob(kMemo, stored.data(), false, 0, new_size, after.data());
        cursor->FreeBlob(kMemo, stored.data());
        uint64_t sum = 0;
        // A polynomial hash over the bytes, wrapping in uint64_t, puts the stored BLOB into the
        // transcript as one number.
        for (uint8_t byte : after) sum = sum * 31 + byte;
        run.Write("stored " + std::to_string(new_size) + " hash " + std::to_string(sum));
      });
    }
  });
}

// An empty table: every movement ends at an edge, every search misses.
TEST_P(RemoteCursorBehaviours, AnEmptyTableAnswersAtTheEdges) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> cursor;
    run.Step([&] { cursor = run.CreateItems("empty", false); });
    if (!cursor) return;
    // The primary order and a secondary order that sorts Name descending.
    for (const char* order : {"", "ByNameDesc"}) {
      run.Write(std::string("case empty in '") + order + "'");
      run.Step([&] {
        cursor->SetIndexName(order);
        run.WriteOrder(*cursor);
        std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
        cursor->SetToBegin();
        run.Write("next " + std::to_string(cursor->GetNextRecord(record.data())));
        cursor->SetToEnd();
        run.Write("prior " + std::to_string(cursor->GetPriorRecord(record.data())));
        run.Write(std::string("to 1 ") + (cursor->SetToRecordNumber(1) ? "yes" : "no"));
        cursor->MoveBy(2);
        run.WriteCurrent(*cursor, "moved");
        // Find with nearest and a case-insensitive Locate on Name both run against a table with no
        // rows.
        const std::vector<uint8_t> key = RecordOf(*cursor, {1, 1, "a"});
        run.Write(std::string("find ") + (cursor->Find(key.data(), 1, 0, true, record.data()) ? "hit" : "miss"));
        run.Write(std::string("locate ") + (cursor->Locate({kName}, key.data(), true, 0, record.data()) ? "hit" : "miss"));
      });
    }
  });
}

// Two sessions on the same table: a table lock held by one refuses the
// other, a stale copy cannot be edited, a rolled-back transaction leaves
// nothing and a committed one is seen by the other session.
TEST_P(RemoteCursorBehaviours, TwoSessionsSeeLocksAndTransactionsAlike) {
  CompareCursorRuns([](TCursorRun& run) {
    std::unique_ptr<TDataCursor> first;
    run.Step([&] { first = run.CreateItems("shared"); });
    if (!first) return;
    TDataDirectory& other_database = run.another_session();
    // The second cursor lives on the other session the transcript provides and is opened in a
    // Step, so a failure there is recorded.
    auto second = std::make_unique<TDataCursor>(other_database);
    run.Step([&] {
      second->SetTableName("shared");
      second->OpenCursor();
    });
    std::vector<uint8_t> record(first->GetRecordSize(), 0);
    // Finds a row by Id through the given cursor into the shared buffer and writes the row or a
    // miss.
    auto find = [&](TDataCursor& cursor, int32_t id) {
      const std::vector<uint8_t> key = RecordOf(cursor, {id, std::nullopt, std::nullopt});
      const bool hit = cursor.Find(key.data(), 1, 0, false, record.data());
      run.Write("find " + std::to_string(id) + (hit ? " hit " + RowText(cursor, record.data()) : " miss"));
    };
    run.Write("case table locks");
    run.Step([&] {
      // While first holds the table lock, the second session's LockTable runs in its own Step and
      // its outcome is recorded; after UnlockTable it is tried again and then released.
      first->LockTable();
      run.Step([&] { second->LockTable(); });
      first->UnlockTable();
      run.Step([&] { second->LockTable(); });
      run.Step([&] { second->UnlockTable(); });
    });
    run.Write("case a stale copy");
    run.Step([&] {
      // first keeps a copy of row 6 read before the second session changes that row's Qty to 66.
      // Locking with that copy is the stale case, recorded in its own Step, and the final find
      // shows the values now stored.
      std::vector<uint8_t> stale(first->GetRecordSize(), 0);
      const std::vector<uint8_t> key = RecordOf(*first, {6, std::nullopt, std::nullopt});
      first->Find(key.data(), 1, 0, false, stale.data());
      find(*second, 6);
      run.Write("locked " + std::to_string(second->GetCurrentRecord(record.data(), true)));
      const int32_t qty = 66;
      second->PutField(kQty, record.data(), false, false, &qty);
      second->ModifyRecord(record.data());
      run.Step([&] { run.Write("stale lock " + std::to_string(first->GetCurrentRecord(stale.data(), true))); });
      run.Step([&] { first->CancelRecord(); });
      find(*first, 6);
    });
    // The rolled-back pass runs first, then the committed one; ids 41 and 40 and Qty 55 and 77
    // tell the two passes apart.
    for (const bool commit : {false, true}) {
      run.Write(std::string("case a transaction ") + (commit ? "committed" : "rolled back"));
      run.Step([&] {
        const std::vector<std::string> tables = {"shared"};
        // The transaction names only "shared"; the edit to row 5 and the append both go through
        // first inside it.
        StartTransaction(run.Database(), tables);
        find(*first, 5);
        run.Write("locked " + std::to_string(first->GetCurrentRecord(record.data(), true)));
        const int32_t qty = commit ? 77 : 55;
        first->PutField(kQty, record.data(), false, false, &qty);
        first->ModifyRecord(record.data());
        std::vector<uint8_t> added = RecordOf(*first, {commit ? 40 : 41, 1, "txn"});
        first->AppendRecord(added.data());
        if (commit)
          CommitTransaction(run.Database(), false, true);
        else
          RollbackTransaction(run.Database());
        find(*first, 5);
        // Read through a cursor of a fresh session (one that has read
        // nothing before).
        TDataCursor fresh(run.another_session());
        fresh.SetTableName("shared");
        fresh.OpenCursor();
        find(fresh, 5);
        find(fresh, commit ? 40 : 41);
        // The count shows whether the append survived: kRows gives 13 rows, so a kept row 40 makes
        // 14 in the commit pass.
        run.Write("count " + std::to_string(fresh.GetRecordCount()));
      });
    }
    second.reset();
  });
}

// Each test runs twice: on a plain connection, and with encryption on and compression set to 6.
INSTANTIATE_TEST_SUITE_P(Wire, RemoteCursorBehaviours,
                         ::testing::Values(remote_test::TWireSetup{},
                                           remote_test::TWireSetup{.encryption = true, .compression = 6}),
                         remote_test::WireSetupName);

}  // namespace
}  // namespace vorlek
