// The same script of cursor, filter, BLOB and SQL operations run on a local
// session and on a remote session of an in-process server on 127.0.0.1
// (plain, and enciphered with compression) writes the same transcript. Each
// step writes what it saw (rows, counts, found or not, error codes); the two
// transcripts are compared step by step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "engine/sql/query_statement.h"
#include "testing/field_descs.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

// These are field numbers in the column order of the CREATE TABLE in the "create" step: id, name,
// qty, memo.
constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kQty = 3;
constexpr uint16_t kMemo = 4;

// Writes each byte as two lowercase hex digits after "0x". For example, the bytes {0x1F, 0xA0}
// give "0x1fa0".
std::string HexText(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// What one run works with, and what it has written so far.
class TScriptRun {
 public:
  explicit TScriptRun(TDataDirectory& database) : database_(database) {}

  TDataDirectory& Database() { return database_; }
  void Write(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& Lines() const { return lines_; }

  // Runs SQL with Integer parameters; writes the rows affected and, for a
  // result, its rows.
  void Sql(const std::string& sql, const std::vector<int32_t>& values = {}) {
    // Each call prepares and runs a statement of its own, so no prepared state carries over
    // between lines of a step.
    TQueryStatement statement(database_);
    statement.Prepare(sql);
    std::vector<TFieldDesc> params;
    std::vector<uint8_t> buffer;
    // Each parameter takes one leading byte set to 1 followed by the Int32 value, at the next free
    // offset of buffer. If the physical size is 4, p1 sits at offset 0 with its value at 1 to 4,
    // and p2 sits at offset 5.
    for (size_t i = 0; i < values.size(); ++i) {
      TFieldDesc param = testing::SizedField(kFieldTypeInteger);
      param.number = static_cast<uint16_t>(i + 1);
      param.name = "p" + std::to_string(i + 1);
      param.offset = static_cast<uint32_t>(buffer.size());
      buffer.resize(buffer.size() + 1 + param.physical_size, 0);
      buffer[param.offset] = 1;
      WriteInt32Value(buffer.data() + param.offset + 1, values[i]);
      params.push_back(param);
    }
    TDataCursor* result = nullptr;
    std::string plan;
    // Only text that begins with "SELECT" asks for a result cursor. Every other statement is
    // reported by its affected row count.
    const bool returns_rows = sql.starts_with("SELECT");
    statement.Execute(result, params, buffer, nullptr, returns_rows, plan);
    if (result == nullptr) {
      Write("affected " + std::to_string(statement.RowsAffected()));
      return;
    }
    // A result is written as its record count followed by one line per row, read forward.
    Write("rows " + std::to_string(result->GetRecordCount()));
    WriteRows(*result, true);
  }

  // The rows of a cursor from its start (or its end, backwards).
  void WriteRows(TDataCursor& cursor, bool forward) {
    // The record buffer is sized to the cursor's record size, so the same buffer serves every row
    // read.
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    if (forward) {
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) Write("  " + RowText(cursor, record));
    } else {
      cursor.SetToEnd();
      while (cursor.GetPriorRecord(record.data()) == kReadOK) Write("  " + RowText(cursor, record));
    }
  }

  // Every field as text; a BLOB as its size and the sum of its bytes.
  static std::string RowText(TDataCursor& cursor, std::vector<uint8_t>& record) {
    std::string text;
    // Field numbers start at 1, and the fields are joined with "|".
    for (uint16_t i = 1; i <= cursor.GetFieldCount(); ++i) {
      const TFieldDesc& field = cursor.GetFieldDesc(i);
      if (i > 1) text += "|";
      if (field.type == kFieldTypeBlob) {
        // A BLOB is opened, read whole, summed and freed again. For example, a memo of "hello"
        // gives "blob5/532".
        const uint32_t size = cursor.OpenBlob(i, record.data(), kBlobOpenRead);
        std::vector<uint8_t> bytes(size);
        if (size > 0) cursor.GetBlob(i, record.data(), false, 0, size, bytes.data());
        uint64_t sum = 0;
        for (uint8_t byte : bytes) sum += byte;
        cursor.FreeBlob(i, record.data());
        text += "blob" + std::to_string(size) + "/" + std::to_string(sum);
        continue;
      }
      bool is_null = false;
      // The 8 extra zero bytes make sure a string that fills the field is still terminated when it
      // is appended as C text.
      std::vector<uint8_t> value(field.physical_size + 8, 0);
      cursor.GetField(i, record.data(), is_null, value.data());
      if (is_null)
        text += "NULL";
      else if (field.type == kFieldTypeInteger)
        text += std::to_string(ReadInt32Value(value.data()));
      else if (field.type == kFieldTypeString)
        text += reinterpret_cast<const char*>(value.data());
      else
        text += HexText(value.data(), field.physical_size);
    }
    return text;
  }

 private:
  TDataDirectory& database_;
  std::vector<std::string> lines_;
};

// A record image of items with the values given (NULL where absent).
std::vector<uint8_t> Row(TDataCursor& cursor, std::optional<int32_t> id, std::optional<std::string> name = {},
                         std::optional<int32_t> qty = {}) {
  // InitRecord sets a blank record, and only the values given are put. Any field not given keeps
  // whatever InitRecord left.
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  if (id) cursor.PutField(kId, record.data(), false, false, &*id);
  if (name) {
    std::vector<char> text(cursor.GetFieldDesc(kName).physical_size + 1, 0);
    // The name is cut to the field's physical size, and the extra zero byte terminates it.
    std::memcpy(text.data(), name->data(), std::min(name->size(), text.size() - 1));
    cursor.PutField(kName, record.data(), false, false, text.data());
  }
  if (qty) cursor.PutField(kQty, record.data(), false, false, &*qty);
  return record;
}

std::unique_ptr<TDataCursor> OpenItems(TScriptRun& run) {
  // Each step opens its own cursor on "items" in its default order, and the cursor is closed when
  // the step ends.
  auto cursor = std::make_unique<TDataCursor>(run.Database());
  cursor->SetTableName("items");
  cursor->OpenCursor();
  return cursor;
}

struct TStep {
  const char* name;
  std::function<void(TScriptRun&)> run;
};

// The steps run in this order against one database and build on each other. Later steps rely on
// the rows, ids, memos and the index that earlier steps left.
const std::vector<TStep>& Script() {
  static const std::vector<TStep> steps = {
      {"create",
       [](TScriptRun& run) {
         run.Sql("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), qty INTEGER, memo BLOB)");
         run.Sql("CREATE INDEX byname ON items (name)");
       }},
      {"insert with parameters",
       [](TScriptRun& run) {
         const char* names[] = {"pear", "Apple", "fig", "apricot", "Banana", "cherry",
                                "date", "Grape", "kiwi", "lime",    "mango",  "Nectarine"};
         // The qty of each row is derived from its id as (id * 37) % 100. That gives 37 for id 1,
         // 74 for id 2, 11 for id 3 and 44 for id 12.
         for (int32_t id = 1; id <= 12; ++id)
           run.Sql("INSERT INTO items (id, name, qty) VALUES (?, '" + std::string(names[id - 1]) + "', ?)",
                   {id, (id * 37) % 100});
       }},
      {"select with a parameter", [](TScriptRun& run) { run.Sql("SELECT id, name, qty FROM items WHERE qty > ? ORDER BY name DESC", {40}); }},
      {"select an aggregate", [](TScriptRun& run) { run.Sql("SELECT COUNT(*), SUM(qty), MIN(name) FROM items WHERE id BETWEEN ? AND ?", {2, 9}); }},
      {"update and delete with parameters",
       [](TScriptRun& run) {
         // Adds 5 to the qty of ids 1 to 4, then deletes id 12, which leaves 11 rows.
         run.Sql("UPDATE items SET qty = qty + ? WHERE id <= ?", {5, 4});
         run.Sql("DELETE FROM items WHERE id = ?", {12});
         run.Sql("SELECT id, qty FROM items ORDER BY id");
       }},
      {"transactions",
       [](TScriptRun& run) {
         // The delete inside this transaction is rolled back, so the count that follows should
         // still be 11.
         run.Sql("START TRANSACTION WITH items");
         run.Sql("DELETE FROM items WHERE id > ?", {8});
         run.Sql("ROLLBACK");
         run.Sql("SELECT COUNT(*) FROM items");
         run.Sql("START TRANSACTION");
         run.Sql("UPDATE items SET name = 'plum' WHERE id = ?", {1});
         run.Sql("COMMIT");
         run.Sql("SELECT name FROM items WHERE id = ?", {1});
       }},
      {"field and index descriptors",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         run.Write("fields " + std::to_string(cursor->GetFieldCount()) + " record " +
                   std::to_string(cursor->GetRecordSize()));
         for (uint16_t i = 1; i <= cursor->GetFieldCount(); ++i) {
           const TFieldDesc& field = cursor->GetFieldDesc(i);
           run.Write("  " + field.name + " type " + std::to_string(field.type) + " size " +
                     std::to_string(field.physical_size) + " at " + std::to_string(field.offset) +
                     (field.required ? " required" : ""));
         }
         run.Write("indexes " + std::to_string(cursor->GetIndexCount()));
         // This asks for every slot from 0 up to and including the index count, so it writes one
         // more descriptor line than the count.
         for (uint8_t slot = 0; slot <= cursor->GetIndexCount(); ++slot) {
           const TIndexDesc& index = cursor->GetIndexDesc(slot);
           run.Write("  " + std::to_string(slot) + " '" + index.name + "' key " + std::to_string(index.key_size) +
                     " first field " + std::to_string(index.key_field_numbers[0]));
         }
         // The field number is looked up by a name written in upper case, while the table declares
         // it as "name".
         run.Write("name field " + std::to_string(cursor->GetTableFieldNumber("NAME")));
       }},
      {"navigation",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         run.Write("count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, true);
         run.WriteRows(*cursor, false);
         std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
         // The cursor is moved to record number 4, and then the current record is read without a
         // lock.
         run.Write(std::string("to 4 ") + (cursor->SetToRecordNumber(4) ? "yes" : "no"));
         cursor->GetCurrentRecord(record.data(), false);
         run.Write("at " + TScriptRun::RowText(*cursor, record));
       }},
      {"find and locate",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         std::vector<uint8_t> found(cursor->GetRecordSize(), 0);
         for (int32_t id : {3, 7, 50}) {
           std::vector<uint8_t> key = Row(*cursor, id);
           // The key is a record image with only id set. The last arguments choose an exact find
           // for 3, 7 and 50 here, and a nearest find for 50 just after.
           const bool hit = cursor->Find(key.data(), 1, 0, false, found.data());
           run.Write("find " + std::to_string(id) + " " + (hit ? TScriptRun::RowText(*cursor, found) : "none"));
         }
         std::vector<uint8_t> key = Row(*cursor, 50);
         const bool nearest = cursor->Find(key.data(), 1, 0, true, found.data());
         run.Write(std::string("nearest ") + (nearest ? "hit" : "miss"));
         struct TLocate {
           const char* name;
           bool case_insensitive;
           uint16_t partial;
         };
         // Locate is tried with case on and off and with partial lengths of 0 and 2, where one of
         // them ("zz") is meant to match no name.
         for (const TLocate& wanted : {TLocate{"apple", false, 0}, TLocate{"apple", true, 0},
                                       TLocate{"AP", true, 2}, TLocate{"Ba", false, 2}, TLocate{"zz", true, 2}}) {
           std::vector<uint8_t> record = Row(*cursor, {}, wanted.name);
           const bool hit = cursor->Locate({kName}, record.data(), wanted.case_insensitive, wanted.partial, found.data());
           run.Write(std::string("locate ") + wanted.name + " " + (hit ? TScriptRun::RowText(*cursor, found) : "none"));
         }
         std::vector<uint8_t> both = Row(*cursor, 5, "Banana");
         const bool hit = cursor->Locate({kId, kName}, both.data(), false, 0, found.data());
         run.Write(std::string("locate two ") + (hit ? TScriptRun::RowText(*cursor, found) : "none"));
       }},
      {"ranges",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         std::vector<uint8_t> low = Row(*cursor, 3);
         std::vector<uint8_t> high = Row(*cursor, 8);
         // The range runs from id 3 to id 8 on the current order's key.
         cursor->SetRange(low.data(), 1, 0, high.data(), 1, 0);
         run.Write("range count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, true);
         cursor->ResetRange();
         run.Write("reset count " + std::to_string(cursor->GetRecordCount()));
         // Here the low bound of 9 lies above the high bound of 8, so the count and the backward
         // read show what an empty range gives.
         std::vector<uint8_t> exclusive_low = Row(*cursor, 9);
         cursor->SetRange(exclusive_low.data(), 1, 0, high.data(), 1, 0);
         run.Write("empty range count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, false);
       }},
      {"filters",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         TFilter* filter = cursor->AddFilter({.text = "qty > 40 AND name <> 'fig'"});
         cursor->ActivateFilter(filter);
         run.Write("filtered count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, true);
         // The second filter is activated on top of the first, so the rows written are those that
         // both filters let through.
         TFilter* second = cursor->AddFilter({.text = "UPPER(name) LIKE 'A%'", .case_insensitive = true});
         cursor->ActivateFilter(second);
         run.WriteRows(*cursor, true);
         cursor->DropFilter(nullptr);
         run.Write("unfiltered count " + std::to_string(cursor->GetRecordCount()));
         // A filter with broken text is expected to throw. Its error code is written so that both
         // transcripts must agree on the code.
         const bool bad = [&] {
           try {
             cursor->AddFilter({.text = "qty >"});
             return false;
           } catch (const EVORLEKEngineError& error) {
             run.Write("bad filter " + std::to_string(error.ErrorCode()));
             return true;
           }
         }();
         run.Write(bad ? "refused" : "accepted");
       }},
      {"edits and BLOBs",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
         std::vector<uint8_t> key = Row(*cursor, 4);
         cursor->Find(key.data(), 1, 0, false, record.data());
         // The record with id 4 is read again with the lock flag set, and the result of that read
         // is written.
         run.Write("locked " + std::to_string(cursor->GetCurrentRecord(record.data(), true)));
         const int32_t qty = 999;
         cursor->PutField(kQty, record.data(), false, false, &qty);
         std::string memo(3000, 'x');
         // The memo is 3000 bytes of a to z repeating, so the letter at byte i is 'a' + i % 26.
         for (size_t i = 0; i < memo.size(); ++i) memo[i] = static_cast<char>('a' + i % 26);
         run.Write("opened " + std::to_string(cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite)));
         cursor->PutBlob(kMemo, record.data(), false, 0, static_cast<uint32_t>(memo.size()), memo.data());
         run.Write("written");
         cursor->ModifyRecord(record.data());
         run.Write("modified");
         key = Row(*cursor, 6);
         cursor->Find(key.data(), 1, 0, false, record.data());
         // Deletes the current record, which is id 6 as found just above.
         cursor->DeleteRecord(nullptr);
         run.Write("deleted");
         std::vector<uint8_t> added = Row(*cursor, 20, "quince", 1);
         cursor->OpenBlob(kMemo, added.data(), kBlobOpenReadWrite);
         cursor->PutBlob(kMemo, added.data(), false, 0, 5, "hello");
         // The new row's memo is written into the record image before AppendRecord stores it.
         cursor->AppendRecord(added.data());
         run.Write("appended");
         std::vector<uint8_t> duplicate = Row(*cursor, 20, "again", 2);
         // A second row with id 20 breaks the primary key. The error code, or an acceptance, is
         // written so that both sides must behave the same.
         try {
           cursor->AppendRecord(duplicate.data());
           run.Write("duplicate accepted");
         } catch (const EVORLEKEngineError& error) {
           run.Write("duplicate " + std::to_string(error.ErrorCode()));
         }
         run.WriteRows(*cursor, true);
         // A part of a BLOB read from an offset.
         key = Row(*cursor, 4);
         cursor->Find(key.data(), 1, 0, false, record.data());
         cursor->OpenBlob(kMemo, record.data(), kBlobOpenRead);
         char part[11] = {};
         // Only 5 of the 10 bytes asked for lie before the end of the 3000-byte memo. Since 2995 %
         // 26 is 5, the text read should be "fghij".
         const uint32_t read = cursor->GetBlob(kMemo, record.data(), false, 2995, 10, part);
         cursor->FreeBlob(kMemo, record.data());
         run.Write("part " + std::to_string(read) + " " + part);
         run.Sql("SELECT id FROM items WHERE memo IS NOT NULL ORDER BY id");
       }},
      {"secondary index order",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         // Switches the order to the byname index. The number of the current index and the size of
         // a bookmark are written, since both may differ between the primary and the secondary
         // order.
         cursor->SetIndexName("byname");
         run.Write("index " + std::to_string(cursor->CurrentIndexNumber()) + " bookmark " +
                   std::to_string(cursor->GetBookmarkSize()));
         run.WriteRows(*cursor, true);
         run.WriteRows(*cursor, false);
         // A bookmark of the index order brings the cursor back.
         std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
         cursor->SetToBegin();
         // Reads three rows in name order, so the bookmark marks the third name.
         for (int i = 0; i < 3; ++i) cursor->GetNextRecord(record.data());
         std::vector<uint8_t> bookmark(cursor->GetBookmarkSize(), 0);
         cursor->GetBookmark(bookmark.data());
         cursor->SetToEnd();
         run.Write(std::string("back ") + (cursor->SetToBookmark(bookmark.data(), false, false) ? "yes" : "no"));
         cursor->GetCurrentRecord(record.data(), false);
         run.Write("at " + TScriptRun::RowText(*cursor, record));
         // A range on the index's key, then back to the primary order.
         std::vector<uint8_t> low = Row(*cursor, {}, "B");
         std::vector<uint8_t> high = Row(*cursor, {}, "K");
         // The bounds are record images that hold only a name, B and K, on the name index's key.
         cursor->SetRange(low.data(), 1, 1, high.data(), 1, 1);
         run.Write("range count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, true);
         cursor->ResetRange();
         // An empty index name returns the cursor to the primary order.
         cursor->SetIndexName("");
         run.Write("primary again " + std::to_string(cursor->CurrentIndexNumber()));
         run.WriteRows(*cursor, true);
       }},
      {"filter naming columns on an index order",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         cursor->SetIndexName("byname");
         // The filter names columns other than the key of the current index.
         TFilter* filter = cursor->AddFilter({.text = "id >= 5 AND qty < 90 AND name IS NOT NULL"});
         cursor->ActivateFilter(filter);
         run.Write("filtered count " + std::to_string(cursor->GetRecordCount()));
         run.WriteRows(*cursor, false);
         std::vector<uint8_t> found(cursor->GetRecordSize(), 0);
         std::vector<uint8_t> wanted = Row(*cursor, {}, "MANGO");
         // This is a case-insensitive locate of "MANGO" under the filter. Id 11's name is "mango"
         // with a qty of 7, so that row passes the filter.
         const bool hit = cursor->Locate({kName}, wanted.data(), true, 0, found.data());
         run.Write(std::string("locate ") + (hit ? TScriptRun::RowText(*cursor, found) : "none"));
       }},
      {"BLOB rewrite and truncate",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
         std::vector<uint8_t> key = Row(*cursor, 20);
         cursor->Find(key.data(), 1, 0, false, record.data());
         cursor->GetCurrentRecord(record.data(), true);
         run.Write("size " + std::to_string(cursor->OpenBlob(kMemo, record.data(), kBlobOpenReadWrite)));
         // The memo of id 20 is "hello", so writing " world" at offset 5 grows it to 11 bytes,
         // "hello world".
         cursor->PutBlob(kMemo, record.data(), false, 5, 6, " world");
         run.Write("grown " + std::to_string(cursor->GetBlobSize(kMemo, record.data(), false)));
         // Truncating to 8 bytes leaves "hello wo". The 9th byte of bytes stays zero, so the text
         // read is terminated.
         cursor->TruncateBlob(kMemo, record.data(), false, 8);
         char bytes[9] = {};
         run.Write("read " + std::to_string(cursor->GetBlob(kMemo, record.data(), false, 0, 8, bytes)) + " " + bytes);
         cursor->ModifyRecord(record.data());
         // Finding the row again reads it from the table, so the memo written shows what
         // ModifyRecord stored.
         cursor->Find(key.data(), 1, 0, false, record.data());
         run.Write("stored " + TScriptRun::RowText(*cursor, record));
       }},
      {"bookmarks",
       [](TScriptRun& run) {
         auto cursor = OpenItems(run);
         std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
         std::vector<uint8_t> key = Row(*cursor, 5);
         // The bookmark is taken at id 5, the cursor then moves to the last row, and the bookmark
         // must bring it back to id 5 so that the following row reads as next.
         cursor->Find(key.data(), 1, 0, false, record.data());
         std::vector<uint8_t> bookmark(cursor->GetBookmarkSize(), 0);
         cursor->GetBookmark(bookmark.data());
         cursor->SetToEnd();
         cursor->GetPriorRecord(record.data());
         run.Write("last " + TScriptRun::RowText(*cursor, record));
         run.Write(std::string("back ") + (cursor->SetToBookmark(bookmark.data(), false, false) ? "yes" : "no"));
         cursor->GetCurrentRecord(record.data(), false);
         run.Write("at " + TScriptRun::RowText(*cursor, record));
         cursor->GetNextRecord(record.data());
         run.Write("next " + TScriptRun::RowText(*cursor, record));
       }},
  };
  return steps;
}

// Runs the script, one transcript per step; a step that fails writes its
// error code and the script goes on.
std::vector<std::vector<std::string>> RunScript(TDataDirectory& database) {
  std::vector<std::vector<std::string>> transcripts;
  for (const TStep& step : Script()) {
    // Each step gets a fresh TScriptRun and a transcript of its own. The database is the same for
    // every step, so a failed step can change what later steps see.
    TScriptRun run(database);
    try {
      step.run(run);
    } catch (const EVORLEKEngineError& error) {
      // The error text is written as well as the code, so the two sides must agree on both.
      run.Write("error " + std::to_string(error.ErrorCode()) + " " + error.what());
    }
    transcripts.push_back(run.Lines());
  }
  return transcripts;
}

// These are the wire options for the remote session. The two values given below are plain, and
// enciphered with compression level 6.
struct TWireSetup {
  bool encryption = false;
  uint8_t compression = 0;
};

class LocalRemoteDifferential : public ::testing::TestWithParam<TWireSetup> {
 protected:
  void SetUp() override {
    // The server runs its clients' SQL only in a server engine, which checks
    // each table's right; the local session shares that engine.
    saved_engine_type_ = Engine().EngineType();
    // The engine type is saved first so that TearDown can restore it for the tests that follow.
    Engine().SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("shop", remote_data_.Directory());
    accounts->SetDatabaseRights("shop", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    // This must be the same password that RemoteDatabase gives the session, or enciphered frames
    // would not decode.
    options.encryption_password = "wire secret";
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    server_->StartMainServer();
  }
  void TearDown() override {
    // The sessions are freed before the server is reset, and the engine type is restored last.
    for (TDataSession* session : sessions_) Engine().FreeSession(session);
    server_.reset();
    Engine().SetEngineType(saved_engine_type_);
  }

  TDataDirectory& LocalDatabase() {
    TDataSession& session = Engine().CreateSession();
    sessions_.push_back(&session);
    // Answer tables go to the private folder, else to the current one.
    session.SetPrivateDirectory(local_private_.Path());
    // The local side uses a folder apart from the server's data folder, so both runs start from
    // empty tables.
    return session.OpenDatabase("shop", local_data_.Path(), false, false);
  }
  TDataDirectory& RemoteDatabase() {
    TDataSession& session = Engine().CreateSession();
    sessions_.push_back(&session);
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->MainPort());
    session.SetRemoteTimeout(30);
    session.SetRemoteEncryption(GetParam().encryption);
    session.SetRemoteEncryptionPassword("wire secret");
    session.SetRemoteCompression(GetParam().compression);
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser("alice");
    link.SetRemotePassword("pw");
    // The path is empty because the server finds the directory of "shop" in its own accounts.
    return session.OpenDatabase("shop", "", false, false);
  }

  testing::TTempFolder local_data_{"differential_local"};
  testing::TTempFolder remote_data_{"differential_remote"};
  testing::TTempFolder private_{"differential_private"};
  testing::TTempFolder local_private_{"differential_local_private"};
  TEngineType saved_engine_type_{};
  std::unique_ptr<TDataServer> server_;
  std::vector<TDataSession*> sessions_;
};

TEST_P(LocalRemoteDifferential, TheScriptWritesTheSameTranscript) {
  // The local run goes first. The two runs touch different folders, so neither sees the other's
  // tables.
  const std::vector<std::vector<std::string>> local = RunScript(LocalDatabase());
  const std::vector<std::vector<std::string>> remote = RunScript(RemoteDatabase());
  ASSERT_EQ(local.size(), Script().size());
  ASSERT_EQ(remote.size(), Script().size());
  for (size_t i = 0; i < Script().size(); ++i) {
    // Each remote step's transcript must equal the local one, line for line.
    EXPECT_EQ(remote[i], local[i]) << "step: " << Script()[i].name;
    // A step that fails locally is a fault of the script, not a difference.
    for (const std::string& line : local[i]) EXPECT_FALSE(line.starts_with("error ")) << Script()[i].name << ": " << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, LocalRemoteDifferential,
                         ::testing::Values(TWireSetup{}, TWireSetup{.encryption = true, .compression = 6}),
                         [](const ::testing::TestParamInfo<TWireSetup>& info) {
                           // These names give the test cases the suffixes Plain and
                           // EncryptedCompressed.
                           return info.param.encryption ? std::string("EncryptedCompressed") : std::string("Plain");
                         });

}  // namespace
}  // namespace vorlek
