// Loads arbitrary bytes as a table stream into a small in-memory table in
// each mode. A load error (11312, or 9985 for a field name the table lacks)
// is the expected outcome for malformed input; any other exception, a crash
// or a read past the stream is a fault.
//
// Input: one byte, the mode (taken modulo 3), then the stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

TFieldDesc Field(uint16_t number, const char* name, TFieldType type, uint16_t size = 0) {
  TFieldDesc field;
  field.number = number;
  field.name = name;
  field.type = type;
  field.size = size;
  return field;
}

TDataDirectory& Database() {
  static TDataSession& session = Engine().CreateSession();
  static TDataDirectory& directory = [] () -> TDataDirectory& {
    TDataDirectory& opened = session.OpenDatabase("Memory", "/table-stream-fuzz/", false, false);
    TDataCursor cursor(opened);
    cursor.SetTableName("T");
    cursor.SetExclusive(true);
    TTableDefinition definition;
    definition.fields = {Field(1, "Id", kFieldTypeInteger), Field(2, "Name", kFieldTypeString, 8),
                         Field(3, "Memo", kFieldTypeBlob), Field(4, "Large", kFieldTypeLargeInt)};
    definition.blob_block_size = 64;
    cursor.CreateTable(definition, true);
    return opened;
  }();
  return directory;
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlek;
  if (size < 1) return 0;
  TDataCursor cursor(Database());
  cursor.SetTableName("T");
  cursor.SetExclusive(true);
  cursor.OpenCursor();
  cursor.EmptyTable();
  try {
    cursor.LoadFromStream(std::span<const uint8_t>(data + 1, size - 1), static_cast<uint8_t>(data[0] % 3), false,
                          false);
  } catch (const EVORLEKEngineError&) {
  }
  cursor.CloseCursor();
  return 0;
}
