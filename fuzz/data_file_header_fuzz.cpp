// Opens a damaged data file and works with it as the engine would: open,
// verify, a verify-only and a fixing repair, record reads, slot allocation
// and release. Engine errors are the expected outcome for most inputs; any
// other exception, a crash or a sanitizer report is a fault.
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

namespace vorlek {
namespace {

constexpr std::string_view kFileName = "fuzz_table.dat";
constexpr std::string_view kPassword = "fuzz";

class TFuzzTable : public TTableServices, public TTablePasswords {
 public:
  bool IsRemote() const override { return false; }
  bool InTransaction() const override { return false; }
  bool WrittenSinceOpen() const override { return written_; }
  void SetWritten() override { written_ = true; }
  void SetModified() override {}
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  TCryptoContext* CipherContext() override { return cipher_.get(); }
  std::string TableName() const override { return "fuzz_table"; }
  std::string DatabaseName() const override { return "Memory"; }

  void CheckPassword(const TPasswordCheck& check) override {
    if (!PasswordCheckMatches(kPassword, check)) Engine().RaiseError(VORLEK_NOTSUFFTABLERIGHTS);
    UsePassword();
  }
  void UsePassword() {
    const TMD5Digest digest = MD5DigestString(kPassword);
    cipher_ = Engine().CryptoInit(digest.data(), static_cast<uint32_t>(digest.size()));
  }

 private:
  bool written_ = false;
  std::unique_ptr<TCryptoContext> cipher_;
};

class TCheckingLog : public TRepairLog {
 public:
  void DoRepairLog(std::string_view line) override {
    if (line.empty() || line.size() > kMaxRepairLogLine) __builtin_trap();
    if (line.find("cannot be fixed") != std::string_view::npos) unfixable = true;
  }
  bool unfixable = false;
};

template <class Call>
void Try(Call call) {
  try {
    call();
  } catch (const EVORLEKEngineError&) {
  }
}

TFieldDesc Field(uint16_t number, const char* name, TFieldType type, uint16_t size = 0) {
  TFieldDesc desc;
  desc.number = number;
  desc.name = name;
  desc.type = type;
  desc.size = size;
  return desc;
}

void WriteMemoryFile(const std::vector<uint8_t>& bytes) {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(kFileName);
  file.CreateFile();
  if (!bytes.empty()) file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
}

std::vector<uint8_t> ReadMemoryFile() {
  TEngineFile file;
  file.InMemory = true;
  file.FileName = std::string(kFileName);
  file.Open();
  std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
  file.Seek(kFileSeekStart, 0);
  if (!bytes.empty()) file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
  return bytes;
}

void DeleteMemoryFile() { Engine().Files().DeleteFile(kFileName, true); }

// A sound table of every kind of slot, with three records, the second free.
std::vector<uint8_t> BuildTemplate(bool encrypted) {
  TFuzzTable table;
  if (encrypted) table.UsePassword();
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
    const TFieldDesc fields[] = {Field(1, "Id", kFieldTypeInteger), Field(2, "Name", kFieldTypeString, 12),
                                 Field(3, "Notes", kFieldTypeBlob), Field(4, "Price", kFieldTypeBcd),
                                 Field(5, "Stamp", kFieldTypeTimestamp)};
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
  std::vector<uint8_t> bytes = ReadMemoryFile();
  DeleteMemoryFile();
  return bytes;
}

std::vector<uint8_t> MakeInput(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t mode = data[0];
  if ((mode & 1) != 0) {
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= kHeaderFreeListHeadOffset) {
      bytes[kHeaderVersionOffset] = kCurrentTableVersion;
      const TMD5Digest& digest = DefaultSignatureDigest();
      std::memcpy(bytes.data() + kHeaderSignatureDigestOffset, digest.data(), digest.size());
    }
    return bytes;
  }
  static const std::vector<uint8_t> plain = BuildTemplate(false);
  static const std::vector<uint8_t> encrypted = BuildTemplate(true);
  std::vector<uint8_t> bytes = (mode & 4) != 0 ? encrypted : plain;
  size_t last_offset = bytes.size();
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const size_t offset = (data[i] | size_t{data[i + 1]} << 8) % (bytes.size() + 256);
    if (offset >= bytes.size()) bytes.resize(offset + 1, 0);
    bytes[offset] = data[i + 2];
    last_offset = offset;
  }
  if ((mode & 2) != 0) bytes.resize(last_offset);
  return bytes;
}

void Exercise(const std::vector<uint8_t>& bytes) {
  WriteMemoryFile(bytes);
  TFuzzTable table;
  TCheckingLog log;
  {
    TDataFile file(table, table);
    file.InMemory = true;
    file.FileName = std::string(kFileName);
    bool opened = false;
    Try([&] {
      file.Open();
      opened = true;
    });
    if (opened) {
      Try([&] { file.VerifyHeader(); });
      Try([&] { file.RepairHeader(log, true); });
      for (uint32_t n = 1; n <= 4; ++n) {
        Try([&] {
          TRecord* record = file.GetRecord(nullptr, kReadForward, true, n);
          if (record == nullptr) return;
          (void)ComputeRecordHash(record->Data(), record->Size(), file.FieldDescs());
          (void)record->RecordID();
          (void)record->NextFree();
          file.ReleaseBuffer(record);
        });
      }
      // A header counting far more slots than the file holds would have an
      // append write gigabytes past the end; the engine never appends to a
      // table whose header failed its verify before repairing it.
      const bool may_append = file.FileSizeFromBuffers() <= file.GetSize();
      for (int round = 0; round < 2 && may_append; ++round) {
        Try([&] {
          TRecord* record = file.AllocateRecordSlot(nullptr);
          if (record == nullptr) return;
          record->SetRecordID(file.NextRecordID());
          file.FreeRecordSlot(*record);
          file.ReleaseBuffer(record);
        });
      }
      Try([&] { file.FlushBuffers(true); });
      TCheckingLog repair_log;
      bool repaired = false;
      Try([&] {
        file.RepairHeader(repair_log, false);
        file.WriteHeader(false);
        file.WriteFieldDescriptors();
        repaired = true;
      });
      Try([&] { (void)file.FieldDescByName("Name"); });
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
  DeleteMemoryFile();
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(vorlek::MakeInput(data, size));
  return 0;
}
