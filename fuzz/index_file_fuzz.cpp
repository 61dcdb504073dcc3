// Opens a damaged index file and works with it as the engine would: open,
// the structure check of every table open, verify, a verify-only repair and,
// when the structure check passed, walks of every B-tree and raw page chain
// the header names and a new page; then a fixing repair after which the file
// must verify. Engine errors are the expected outcome for most inputs; any other
// exception, a crash or a sanitizer report is a fault.
//
// Input forms (first byte):
//   bit 0 clear: patches over a sound index file (with bit 2 an encrypted
//                one): every 3 bytes are a 16-bit offset and a byte value;
//                with bit 1 the file is then cut at the last patched offset.
//   bit 0 set:   the rest of the input is the whole file; its version and
//                signature are made current so that the open reaches the
//                index file's own checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/index_file.h"
#include "engine/core/table_file_header.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/field_map.h"
#include "testing/memory_file.h"
#include "testing/table_file_input.h"

namespace vorlek {
namespace {

constexpr std::string_view kFileName = "fuzz_table.idx";
constexpr std::string_view kPassword = "fuzz";
constexpr uint32_t kPageSize = 1024;

// The table of the file, with the cipher of the encrypted image when asked.
class TFuzzTable : public testing::TFakeTable {
 public:
  explicit TFuzzTable(bool encrypted) : TFakeTable("fuzz_table", "Memory") {
    if (encrypted) UsePassword(kPassword);
  }
};

class TCheckingLog : public TRepairLog {
 public:
  void DoRepairLog(std::string_view line) override {
    if (line.empty() || line.size() > kMaxRepairLogLine) __builtin_trap();
  }
};

using testing::DeleteMemoryFile;
using testing::ReadMemoryFile;
using testing::RunsThrough;
using testing::WriteMemoryFile;

// 1 Integer "Id", 2 String(20) "Name", 3 Memo "Notes", 4 Date "Born".
const testing::TFieldMap& Fields() {
  static const testing::TFieldMap fields = [] {
    testing::TFieldMap made;
    made.Add(1, "Id", kFieldTypeInteger, kFieldSubtypeNone, 4)
        .Add(2, "Name", kFieldTypeString, kFieldSubtypeNone, 21)
        .Add(3, "Notes", kFieldTypeBlob, kFieldSubtypeMemo, kBlobReferenceSize)
        .Add(4, "Born", kFieldTypeDate, kFieldSubtypeNone, 4);
    return made;
  }();
  return fields;
}

std::unique_ptr<TIndexFile> MakeFile(TFuzzTable& table) {
  auto file = std::make_unique<TIndexFile>(table);
  file->InMemory = true;
  file->FileName = std::string(kFileName);
  file->SetPageSize(kPageSize);
  file->SetFieldLookup(Fields().Lookup());
  return file;
}

TIndexDesc Definition(const TIndexFile& file, std::string name, const std::vector<uint16_t>& numbers, bool unique,
                      uint8_t compression) {
  TIndexDesc desc = testing::KeyedIndex(std::move(name), numbers, unique);
  desc.key_compression = compression;
  desc.key_size = static_cast<uint16_t>(ExpectedKeySize(desc, file.FieldLookup()));
  return desc;
}

// Fills a leaf page with count keys of a pattern, values from first_value.
void FillLeaf(TPage& page, uint8_t type, uint32_t count, uint8_t seed, int32_t first_value) {
  page.SetPageType(type);
  std::vector<uint8_t> key(page.KeySize(), 0);
  for (uint32_t n = 0; n < count; ++n) {
    for (size_t i = 0; i < key.size() / 2; ++i) key[i] = static_cast<uint8_t>(seed + (n >> (i % 3)));
    uint32_t position = n;
    page.InsertEntry(key.data(), position);
    page.SetEntryValue(position, first_value + static_cast<int32_t>(n));
    page.AdjustUsedBytes(position, true);
  }
}

// A sound index file: a user-defined primary, three secondaries of every
// compression mode, a full-text index with a raw parameter chain, a two-level
// tree, and one free page.
std::vector<uint8_t> BuildTemplate(bool encrypted) {
  TFuzzTable table(encrypted);
  {
    std::unique_ptr<TIndexFile> file = MakeFile(table);
    file->CreateFile();
    file->SetPrimaryIndex(Definition(*file, "", {1}, true, kKeyCompressionNone));
    file->AddIndex(Definition(*file, "ByName", {2}, false, kKeyCompressionFull));
    TIndexDesc born = Definition(*file, "ByBorn", {4, 1}, true, kKeyCompressionDuplicates);
    born.descending = 1;
    born.descending_flags[0] = 1;
    file->AddIndex(born);
    file->AddIndex(Definition(*file, "ByHash", {kRecordHashFieldNumber}, false, kKeyCompressionTrailing));
    TIndexDesc text = DefaultTextIndexDesc();
    text.key_field_count = 2;
    text.key_field_numbers[0] = 2;
    text.key_field_numbers[1] = 3;
    file->SetIndexDefinition(kTextIndexSlot, text);

    {
      TPinnedPage root = file->GetPage(nullptr, 1, 1);
      TPinnedPage left = file->GetPage(nullptr, 1, 2);
      TPinnedPage right = file->GetPage(nullptr, 1, 3);
      FillLeaf(*left, kPageTypeLeaf, 20, 'a', 1);
      FillLeaf(*right, kPageTypeLeaf, 15, 'm', 21);
      left->SetNextPage(3);
      right->SetPriorPage(2);
      root->SetPageType(kPageTypeRootBranch);
      for (uint32_t n = 0; n < 2; ++n) {
        TPage& child = n == 0 ? *left : *right;
        uint32_t position = n;
        root->InsertEntry(child.GetEntryKey(child.EntryCount()), position);
        root->SetEntryValue(position, static_cast<int32_t>(child.BufferNo()));
        root->SetEntryKeyCount(position, child.EntryCount());
      }
      file->SetRootPage(1, 1);
    }
    for (int32_t number : {4, 5}) {
      TPinnedPage raw = file->GetPage(nullptr, 255, number);
      raw->SetPageType(kPageTypeRaw);
      raw->ResizeToPageSize();
      std::vector<uint8_t> payload(raw->Size(), static_cast<uint8_t>(number));
      raw->SetData(payload.data());
      if (number == 4) raw->SetNextPage(5);
    }
    file->SetDataPage(kTextIndexSlot, 4);
    {
      TPinnedPage leaf = file->GetPage(nullptr, 2, 6);
      FillLeaf(*leaf, kPageTypeRootLeaf, 30, 'A', 1);
      file->SetRootPage(2, 6);
      TPinnedPage hashes = file->GetPage(nullptr, 3, 7);
      FillLeaf(*hashes, kPageTypeRootLeaf, 12, 0, 1);
      file->SetRootPage(3, 7);
      TPinnedPage free_page = file->GetPage(nullptr, 255, 8);
      free_page->SetPageType(kPageTypeLeaf);
      file->SetFreePageHead(8);
    }
    file->FlushBuffers(false);
    file->WriteHeader(false);
    file->WriteIndexDescriptors(false);
    file->Close();
  }
  std::vector<uint8_t> bytes = ReadMemoryFile(kFileName);
  DeleteMemoryFile(kFileName);
  return bytes;
}

// Walks the tree under page of index slot, and the pages next to each, as
// far as budget pages.
void Walk(TIndexFile& file, uint8_t slot, int32_t page, int& budget) {
  if (page == 0 || --budget < 0) return;
  std::vector<int32_t> children;
  int32_t next = 0;
  RunsThrough([&] {
    TPinnedPage pinned = file.GetPage(nullptr, slot, page);
    if (!pinned) return;
    (void)pinned->GetTotalKeyCount();
    (void)pinned->IsOverfull();
    for (uint32_t n = 1; n <= pinned->EntryCount(); ++n) {
      (void)pinned->GetEntryKey(n);
      if (pinned->IsBranch()) children.push_back(pinned->GetEntryValue(n));
    }
    next = pinned->NextPage();
  });
  for (int32_t child : children) Walk(file, slot, child, budget);
  Walk(file, slot, next, budget);
}

void Exercise(const std::vector<uint8_t>& bytes, bool encrypted) {
  WriteMemoryFile(kFileName, bytes);
  TFuzzTable table(encrypted);
  {
    std::unique_ptr<TIndexFile> file = MakeFile(table);
    bool opened = false;
    RunsThrough([&] {
      file->Open();
      opened = true;
    });
    if (opened) {
      // Every open of the table runs it, verifying or not: a table whose file
      // holds fewer pages than its header counts is never read or written.
      const bool usable = RunsThrough([&] { file->CheckStructure(); });
      RunsThrough([&] { file->VerifyHeader(); });
      TCheckingLog log;
      RunsThrough([&] { file->RepairHeader(log, true); });
      int budget = usable ? 64 : 0;
      for (uint32_t slot = 0; slot < kIndexSlotCount && usable; ++slot) {
        if (slot > file->SecondaryCount() && slot != kTextIndexSlot) continue;
        Walk(*file, static_cast<uint8_t>(slot), file->RootPage(static_cast<uint8_t>(slot)), budget);
        Walk(*file, 255, file->DataPage(static_cast<uint8_t>(slot)), budget);
      }
      if (usable) {
        RunsThrough([&] {
          TPinnedPage page = file->GetPage(nullptr, 1, file->FreePageHead());
          if (!page) return;
          page->SetPageType(kPageTypeRootLeaf);
        });
        RunsThrough([&] { file->FlushBuffers(true); });
      }
      bool repaired = false;
      RunsThrough([&] {
        file->FreeAllBuffers();
        TCheckingLog repair_log;
        file->RepairHeader(repair_log, false);
        file->WriteHeader(false);
        file->WriteIndexDescriptors(false);
        repaired = true;
      });
      file->Close();
      // A repaired header must pass the next verify.
      try {
        file = MakeFile(table);
        file->Open();
        file->VerifyHeader();
      } catch (const EVORLEKEngineError& error) {
        if (repaired && error.ErrorCode() == VORLEK_HEADERCORRUPT) __builtin_trap();
      }
      file->Close();
    }
  }
  DeleteMemoryFile(kFileName);
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool encrypted = false;
  const std::vector<uint8_t> bytes = vorlek::testing::TableFileFromInput<vorlek::BuildTemplate>(data, size, encrypted);
  vorlek::Exercise(bytes, encrypted);
  return 0;
}
