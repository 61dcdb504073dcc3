// Opens a damaged data file and works with it as the engine would: open,
// the structure check of every table open, verify, a verify-only and a fixing
// repair, and, when the structure check passed, record reads, field values
// copied out and back by their descriptors, slot allocation and release.
// Engine errors are the expected outcome for most inputs; any other
// exception, a crash or a sanitizer report is a fault.
//
// Input forms (first byte):
//   bit 0 clear: patches over a sound table image (one with BLOB fields, or
//                with bit 2 an encrypted one): every 3 bytes are a 16-bit
//                offset and a byte value; with bit 1 the file is then cut at
//                the last patched offset. This keeps most of a file sound and
//                reaches the deep checks quickly.
//   bit 0 set:   the rest of the input is the whole file; its version and
//                signature are made current so that the open reaches the
//                data file's own checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/engine_file.h"
#include "engine/core/record_image.h"
#include "engine/core/table_file_header.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/field_descs.h"
#include "testing/memory_file.h"
#include "testing/table_file_input.h"

namespace vorlek {
namespace {

constexpr std::string_view kFileName = "fuzz_table.dat";
constexpr std::string_view kPassword = "fuzz";

// The table of the file; its session knows the password of the encrypted
// image.
class TFuzzTable : public testing::TFakePasswordTable {
 public:
  TFuzzTable() : TFakePasswordTable("fuzz_table", "Memory") { passwords = {std::string(kPassword)}; }
};

class TCheckingLog : public TRepairLog {
 public:
  void DoRepairLog(std::string_view line) override {
    if (line.empty() || line.size() > kMaxRepairLogLine) __builtin_trap();
    if (line.find("cannot be fixed") != std::string_view::npos) unfixable = true;
  }
  bool unfixable = false;
};

using testing::DeclaredField;
using testing::DeleteMemoryFile;
using testing::ReadMemoryFile;
using testing::RunsThrough;
using testing::WriteMemoryFile;


// A sound table of every kind of slot, with three records, the second free.
std::vector<uint8_t> BuildTemplate(bool encrypted) {
  TFuzzTable table;
  if (encrypted) table.UsePassword(kPassword);
  {
    TDataFile file(table, table);
    file.InMemory = true;
    file.FileName = std::string(kFileName);
    file.CreateFile();
    TDataFileInfo info;
    info.index_page_size = 4096;
    info.blob_block_size = 512;
    info.description = "fuzz";
    info.encrypted = encrypted;
    if (encrypted) info.password_check = PasswordCheckFor(kPassword);
    file.SetTableInfo(info);
    const TFieldDesc fields[] = {DeclaredField(1, "Id", kFieldTypeInteger),
                                 DeclaredField(2, "Name", kFieldTypeString, 12),
                                 DeclaredField(3, "Notes", kFieldTypeBlob), DeclaredField(4, "Price", kFieldTypeBcd),
                                 DeclaredField(5, "Stamp", kFieldTypeTimestamp)};
    file.CreateHeader(fields);
    file.WriteHeader(true);
    file.WriteFieldDescriptors();
    for (int n = 1; n <= 3; ++n) {
      TRecord* record = file.AllocateRecordSlot(nullptr);
      record->SetRecordID(file.NextRecordID());
      record->Data()[25] = 1;
      WriteInt32Value(record->Data() + 26, n);
      record->SetRecordHash(ComputeRecordHash(record->Data(), record->Size(), file.FieldDescs()));
      file.IncRecordCount();
      file.ReleaseBuffer(record);
    }
    TRecord* second = file.GetRecord(nullptr, kReadNoAhead, false, 2);
    file.FreeRecordSlot(*second);
    file.ReleaseBuffer(second);
    file.FlushBuffers(false);
    file.WriteHeader(false);
    file.Close();
  }
  std::vector<uint8_t> bytes = ReadMemoryFile(kFileName);
  DeleteMemoryFile(kFileName);
  return bytes;
}

void Exercise(const std::vector<uint8_t>& bytes) {
  WriteMemoryFile(kFileName, bytes);
  TFuzzTable table;
  TCheckingLog log;
  {
    TDataFile file(table, table);
    file.InMemory = true;
    file.FileName = std::string(kFileName);
    bool opened = false;
    RunsThrough([&] {
      file.Open();
      opened = true;
    });
    if (opened) {
      // Every open of the table runs it, verifying or not, before anything
      // is read or written with the descriptors (the verify recomputes the
      // stored sizes in memory, so it comes first).
      const bool usable = RunsThrough([&] { file.CheckStructure(); });
      RunsThrough([&] { file.VerifyHeader(); });
      RunsThrough([&] { file.RepairHeader(log, true); });
      for (uint32_t n = 1; n <= 4 && usable; ++n) {
        RunsThrough([&] {
          TRecord* record = file.GetRecord(nullptr, kReadForward, true, n);
          if (record == nullptr) return;
          (void)ComputeRecordHash(record->Data(), record->Size(), file.FieldDescs());
          (void)record->RecordID();
          (void)record->NextFree();
          // As the cursor reads and writes a value: its stored size at its
          // slot, which the structure check keeps inside the record.
          for (const TFieldDesc& desc : file.FieldDescs()) {
            if (desc.computed) continue;
            if (size_t{desc.offset} + 1 + desc.physical_size > record->Size()) __builtin_trap();
            std::vector<uint8_t> value(desc.physical_size);
            if (value.empty()) continue;
            std::memcpy(value.data(), record->Data() + desc.offset + 1, value.size());
            std::memcpy(record->Data() + desc.offset + 1, value.data(), value.size());
          }
          file.ReleaseBuffer(record);
        });
      }
      // The structure check holds the file to at least the slots its header
      // counts, so an append never writes past a hole.
      for (int round = 0; round < 2 && usable; ++round) {
        RunsThrough([&] {
          TRecord* record = file.AllocateRecordSlot(nullptr);
          if (record == nullptr) return;
          record->SetRecordID(file.NextRecordID());
          file.FreeRecordSlot(*record);
          file.ReleaseBuffer(record);
        });
      }
      RunsThrough([&] { file.FlushBuffers(true); });
      TCheckingLog repair_log;
      bool repaired = false;
      RunsThrough([&] {
        file.RepairHeader(repair_log, false);
        file.WriteHeader(false);
        file.WriteFieldDescriptors();
        repaired = true;
      });
      RunsThrough([&] { (void)file.FieldDescByName("Name"); });
      file.Close();
      // A header the repair fixed completely must pass the next verify.
      try {
        file.Open();
        file.VerifyHeader();
      } catch (const EVORLEKEngineError& error) {
        if (repaired && !repair_log.unfixable && error.ErrorCode() == VORLEK_HEADERCORRUPT) __builtin_trap();
      }
      file.Close();
    }
  }
  DeleteMemoryFile(kFileName);
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool encrypted = false;
  vorlek::Exercise(vorlek::testing::TableFileFromInput<vorlek::BuildTemplate>(data, size, encrypted));
  return 0;
}
