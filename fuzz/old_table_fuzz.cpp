// Upgrades arbitrary old-format tables in the in-memory database. An engine
// error (VORLEK_HEADERCORRUPT, VORLEK_FILECORRUPT, VORLEK_MEMOCORRUPT for
// damaged files, VORLEK_NOTSUFFTABLERIGHTS for a password the session does
// not know, VORLEK_BADSIGNATURE for a foreign header) is the expected outcome for
// malformed input; any other exception, a crash, a hang or a read past a
// buffer is a fault. An upgrade that succeeds must leave a table that
// verifies and whose records all read.
//
// Input: one mode byte. Mode even: the rest is the three old files, the data
// file's and the index file's lengths first as two 16-bit numbers. Mode odd:
// a well-formed table of version (mode / 2) % 6 is built and the rest is a
// list of patches, each a 32-bit offset into the three files laid end to end
// and the byte to put there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/old_table_writer.h"

namespace vorlek {
namespace {

constexpr const char* kPath = "/old-table-fuzz/";

TDataSession& Session() {
  static TDataSession& session = [] () -> TDataSession& {
    TDataSession& created = Engine().CreateSession();
    created.AddPassword("fuzz");
    return created;
  }();
  return session;
}

TDataDirectory& Database() {
  static TDataDirectory& directory = Session().OpenDatabase("Memory", kPath, false, false);
  return directory;
}

void PutFile(const std::string& name, const uint8_t* bytes, size_t size) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(kPath) + name;
  file.CreateFile();
  if (size > 0) file.Write(bytes, static_cast<uint32_t>(size));
  file.Close();
}

void RemoveFile(const std::string& name) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(kPath) + name;
  if (file.FileExists()) file.DeleteFile();
}

testing::TOldTableFiles WellFormed(uint8_t version) {
  using namespace vorlek::testing;
  TOldTable table;
  table.version = version;
  table.encrypted = version % 2 == 1;
  table.password = "fuzz";
  TOldField id;
  id.name = "Id";
  id.type = kFieldTypeInteger;
  TOldField name;
  name.name = "Name";
  name.type = kFieldTypeString;
  name.size = 12;
  TOldField price;
  price.name = "Price";
  price.type = kFieldTypeBcd;
  price.scale = 2;
  TOldField memo;
  memo.name = "Memo";
  memo.type = kFieldTypeBlob;
  table.fields = {id, name, price, memo};
  TOldIndex primary;
  primary.fields = {1};
  primary.unique = true;
  TOldIndex by_name;
  by_name.name = "ByName";
  by_name.fields = {2};
  table.indexes = {primary, by_name};
  if (version == 5) {
    table.text_fields = {2};
    table.stop_words = std::vector<std::string>{"a", "the"};
  }
  for (int32_t i = 1; i <= 3; ++i) {
    TOldRecord record;
    record.record_id = i;
    std::vector<uint8_t> price_image = version <= 4 ? OldScaledDigits(i * 125, 2) : std::vector<uint8_t>(34, 0);
    record.values = {OldInt32(i), OldText("n" + std::to_string(i), 13), price_image,
                     OldBlob(std::string(static_cast<size_t>(i) * 70, 'm'))};
    table.records.push_back(record);
  }
  table.last_record_id = 3;
  return table.Build();
}

// Every record of the upgraded table reads, with its BLOBs.
void ReadAll() {
  TDataCursor cursor(Database());
  cursor.SetTableName("Old");
  cursor.OpenCursor();
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  std::vector<uint8_t> blob;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    for (uint16_t number = 1; number <= cursor.GetFieldCount(); ++number) {
      if (cursor.GetFieldDesc(number).type != kFieldTypeBlob) continue;
      const uint32_t size = cursor.OpenBlob(number, record.data(), kBlobOpenRead);
      blob.resize(size);
      if (size > 0) cursor.GetBlob(number, record.data(), false, 0, size, blob.data());
      cursor.FreeBlob(number, record.data());
    }
  }
  cursor.CloseCursor();
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlek;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> files[3];
  if (mode % 2 == 0) {
    if (size < 5) return 0;
    const size_t data_size = std::min<size_t>(ReadUInt16Value(data + 1), size - 5);
    const size_t index_size = std::min<size_t>(ReadUInt16Value(data + 3), size - 5 - data_size);
    files[0].assign(data + 5, data + 5 + data_size);
    files[1].assign(data + 5 + data_size, data + 5 + data_size + index_size);
    files[2].assign(data + 5 + data_size + index_size, data + size);
  } else {
    testing::TOldTableFiles built = WellFormed(static_cast<uint8_t>((mode / 2) % 6));
    files[0] = std::move(built.data);
    files[1] = std::move(built.index);
    files[2] = std::move(built.blob);
    const size_t total = files[0].size() + files[1].size() + files[2].size();
    for (size_t at = 1; at + 5 <= size; at += 5) {
      size_t offset = static_cast<uint32_t>(ReadInt32Value(data + at)) % total;
      for (auto& file : files) {
        if (offset < file.size()) {
          file[offset] = data[at + 4];
          break;
        }
        offset -= file.size();
      }
    }
  }
  PutFile("Old.dat", files[0].data(), files[0].size());
  PutFile("Old.idx", files[1].data(), files[1].size());
  PutFile("Old.blb", files[2].data(), files[2].size());

  TDataCursor cursor(Database());
  cursor.SetTableName("Old");
  cursor.SetExclusive(true);
  bool upgraded = false;
  try {
    cursor.UpgradeTable(false, false);
    upgraded = true;
  } catch (const EVORLEKEngineError&) {
  }
  // A header of version 6 or above is logged and left alone.
  const bool was_old = files[0].size() > 8 && files[0][8] < 6;
  if (upgraded && was_old) {
    try {
      ReadAll();
      TDataCursor verify(Database());
      verify.SetTableName("Old");
      verify.SetExclusive(true);
      std::vector<std::string> lines;
      verify.SetRepairLogEvent({[](void* data, std::string_view line) {
                                  static_cast<std::vector<std::string>*>(data)->emplace_back(line);
                                },
                                &lines});
      if (!verify.RepairTable(true, false, false, false, false)) {
        for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "upgraded table does not verify\n");
        __builtin_trap();
      }
    } catch (const EVORLEKEngineError& error) {
      // The repair that closed the upgrade left a table that does not read.
      std::fprintf(stderr, "upgraded table does not read or verify: %s\n", error.what());
      __builtin_trap();
    }
  }
  // Everything the run left: the table, its old files, a temporary table.
  std::vector<std::string> names;
  Database().GetTableNames(names);
  for (const std::string& name : names) {
    try {
      Database().DeleteTable(name);
    } catch (const EVORLEKEngineError&) {
    }
  }
  for (const char* name : {"Old.dat", "Old.idx", "Old.blb", "Old.dup", "Old.iup", "Old.bup"}) RemoveFile(name);
  return 0;
}
