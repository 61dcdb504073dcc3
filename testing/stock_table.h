#pragma once
// The stock table of the tests that stop a table operation part way (a
// killed process, a cut of the machine's power): records with a name under
// two indexes and a memo, in small pages and blocks so that every operation
// writes many units of each file, and a user of its folder that fills a
// table and reads back what a fresh process finds of one.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/child_process.h"
#include "testing/own_engine.h"

namespace vorlek::testing::stock {

constexpr uint16_t kId = 1;
constexpr uint16_t kName = 2;
constexpr uint16_t kNotes = 3;
constexpr uint16_t kNameSize = 12;

inline TTableDefinition StockTable() {
  TTableDefinition definition;
  definition.fields = {cursor_test::MakeField(kId, "Id", kFieldTypeInteger),
                       cursor_test::MakeField(kName, "Name", kFieldTypeString, 0, kNameSize),
                       cursor_test::MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.secondary_indexes = {cursor_test::MakeIndex("ById", {kId}, true),
                                  cursor_test::MakeIndex("ByName", {kName})};
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// The stock table restructured with longer names, without a backup.
inline TAlterTableDefinition WiderNames() {
  TAlterTableDefinition definition;
  definition.fields = cursor_test::Completed(StockTable()).fields;
  definition.fields[1].size = kNameSize + 8;
  definition.secondary_indexes = StockTable().secondary_indexes;
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  definition.no_backup = true;
  return definition;
}

// The memo of a record's version: its size and letter change with both.
inline std::string Memo(int32_t id, int32_t version) {
  return std::string(static_cast<size_t>((id * 37 + version * 101) % 300),
                     static_cast<char>('a' + (id + version) % 26));
}

// How Read writes a present table's first line.
enum class TReadHeader : uint8_t {
  // "present" alone.
  Plain,
  // "present, names of " and the size of the Name field: a restructure shows.
  NameSize,
};

// One user of the folder: a session and its directory.
class TStockUser {
 public:
  explicit TStockUser(const std::string& path)
      : session_(Engine().CreateSession()), directory_(session_.OpenDatabase("Stock", path, false, false)) {
    session_.SetLockRetryCount(100);
    session_.SetLockWaitTime(5);
  }
  ~TStockUser() { Engine().FreeSession(&session_); }
  TStockUser(const TStockUser&) = delete;
  TStockUser& operator=(const TStockUser&) = delete;

  TDataSession& Session() { return session_; }
  TDataDirectory& Directory() { return directory_; }

  std::unique_ptr<TDataCursor> Cursor(const char* table, bool exclusive) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(table);
    cursor->SetExclusive(exclusive);
    return cursor;
  }

  // Sets the record's fields to the version of the record with the id.
  static void Put(TDataCursor& cursor, uint8_t* record, int32_t id, int32_t version) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, id);
    cursor.PutField(kId, record, false, false, bytes);
    const std::string name = "n" + std::to_string((id * 7 + version) % 50);
    cursor.PutField(kName, record, false, false, name.c_str());
    const std::string memo = Memo(id, version);
    cursor.OpenBlob(kNotes, record, kBlobOpenReadWrite);
    cursor.TruncateBlob(kNotes, record, false, 0);
    cursor.PutBlob(kNotes, record, false, 0, static_cast<uint32_t>(memo.size()), memo.data());
  }

  // Creates the table with the ids 1 to record_count, each in its first
  // version.
  void Fill(const char* table, int32_t record_count) {
    directory_.CloseTable(directory_.CreateTable(table, false, cursor_test::Completed(StockTable())), false, false,
                          false, false);
    auto cursor = Cursor(table, true);
    cursor->OpenCursor();
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (int32_t id = 1; id <= record_count; ++id) {
      cursor->InitRecord(record.data());
      Put(*cursor, record.data(), id, 0);
      cursor->AppendRecord(record.data());
    }
    cursor->CloseCursor();
  }

  // "absent" when the directory lists no such table; else "present" (with
  // the header asked for) and every record with its memo in Id order.
  // Problems found on the way (an index walking other records, a table that
  // does not verify, a file of an unlisted table) go to problems.
  std::string Read(const char* table, std::string& problems, TReadHeader header = TReadHeader::Plain) {
    std::vector<std::string> names;
    directory_.GetTableNames(names);
    const bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return name == table || std::filesystem::path(name).stem() == table;
    });
    if (!listed) {
      for (const auto& entry : std::filesystem::directory_iterator(directory_.Path()))
        if (entry.path().stem() == table) problems += "unlisted file " + entry.path().filename().string() + "\n";
      return "absent\n";
    }
    std::ostringstream text;
    {
      auto cursor = Cursor(table, false);
      cursor->OpenCursor();
      text << "present";
      if (header == TReadHeader::NameSize) text << ", names of " << cursor->GetFieldDesc(kName).size;
      text << "\n";
      std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
      size_t count = 0;
      cursor->SwitchToIndex(1);
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == kReadOK) {
        ++count;
        bool is_null = false;
        uint8_t bytes[4];
        cursor->GetField(kId, record.data(), is_null, bytes);
        char name[64] = {};
        cursor->GetField(kName, record.data(), is_null, name);
        const uint32_t size = cursor->OpenBlob(kNotes, record.data(), kBlobOpenRead);
        std::string memo(size, '\0');
        if (size != 0) cursor->GetBlob(kNotes, record.data(), false, 0, size, memo.data());
        cursor->FreeBlob(kNotes, record.data());
        text << ReadInt32Value(bytes) << ' ' << name << ' ' << memo << '\n';
      }
      size_t by_name = 0;
      cursor->SwitchToIndex(2);
      cursor->SetToBegin();
      while (cursor->GetNextRecord(record.data()) == kReadOK) ++by_name;
      if (by_name != count)
        problems += "the name index of " + std::string(table) + " walks " + std::to_string(by_name) + " of " +
                    std::to_string(count) + " records\n";
      cursor->CloseCursor();
    }
    auto verifier = Cursor(table, true);
    std::vector<std::string> lines;
    verifier->SetRepairLogEvent({&OnLog, &lines});
    if (!verifier->RepairTable(true, false, false, true, false)) {
      problems += std::string(table) + " does not verify:\n";
      for (const std::string& line : lines) problems += "  " + line + "\n";
    }
    return text.str();
  }

 private:
  static void OnLog(void* data, std::string_view line) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(line);
  }

  TDataSession& session_;
  TDataDirectory& directory_;
};

// Files no process may keep once a fresh one opened the folder and its
// tables: journals, claims and markers of a dead operation, its temporary
// tables (a data file of none of the tables named).
inline std::string Leftovers(const std::string& path, const std::vector<std::string>& tables) {
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    const std::string stem = entry.path().stem().string();
    const std::string extension = entry.path().extension().string();
    const bool known = std::find(tables.begin(), tables.end(), stem) != tables.end();
    if (name.starts_with("~journal.") || extension == ".rpw" || extension == ".rpl" || extension == ".rpn" ||
        (extension == ".dat" && !known))
      found += "left over: " + name + "\n";
  }
  return found;
}

// The table read by a user of its own; an engine error raised on the way is
// a problem.
inline std::string ReadOrNote(const std::string& path, const char* table, std::string& problems,
                              TReadHeader header = TReadHeader::Plain) {
  try {
    TStockUser user(path);
    return user.Read(table, problems, header);
  } catch (const EVORLEKEngineError& error) {
    problems += std::string(table) + " raised " + std::to_string(error.ErrorCode()) + ": " + error.what() + "\n";
  }
  return {};
}

// What a fresh process finds in the folder: -> the dump read makes there
// (noting the problems it finds in its argument). Those problems and the
// files left over (see Leftovers) go to problems.
inline std::string CheckInFreshProcess(const std::string& path, const std::vector<std::string>& tables,
                                       const std::function<std::string(std::string& problems)>& read,
                                       std::string& problems) {
  const std::string output = RunInChild(InOwnEngine([&](TChildProcess& child) {
    std::string found_problems;
    const std::string dump = read(found_problems);
    child.Say(found_problems + "\x1e" + dump);
  }));
  const size_t split = output.find('\x1e');
  if (split == std::string::npos) {
    problems += "the checking process failed: " + output;
    return {};
  }
  problems += output.substr(0, split) + Leftovers(path, tables);
  return output.substr(split + 1);
}

}  // namespace vorlek::testing::stock
