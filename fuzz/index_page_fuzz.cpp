// Decodes an index page image under the key settings the input chooses, then
// works with what came out as the B-tree would: entry reads, counts, inserts
// and deletes with the used-byte bookkeeping, encoding and decoding again.
// Engine errors are the expected outcome for most inputs; any other
// exception, a crash or a sanitizer report is a fault, and so is a page that
// encodes and decodes to other keys than it held.
//
// Input: 8 bytes of settings, then the page image (cut or zero-filled to the
// page size):
//   0..1  key size (any 16-bit value; the decoder must refuse what the page
//         size cannot hold)
//   2     bit 0 unique, bit 1 no subtree counts, bits 2..3 page size 1024 <<
//         n, bits 4..7 the operations run after a successful decode
//   3     compression (any value; 0..3 are known)
//   4..7  allocated pages of the file (the largest valid page pointer)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/index_file.h"
#include "engine/core/index_page.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"

namespace vorlek {
namespace {

constexpr size_t kSettingsSize = 8;

using testing::RunsThrough;

// The entries as the page holds them: keys and values, or a raw page's
// payload (whose entry count means nothing).
std::vector<uint8_t> Keys(const TPage& page) {
  if (page.IsRaw()) return {page.Data(), page.Data() + page.Size()};
  std::vector<uint8_t> keys;
  for (uint32_t n = 1; n <= page.EntryCount(); ++n) {
    const uint8_t* key = page.GetEntryKey(n);
    keys.insert(keys.end(), key, key + page.KeySize());
    const int32_t value = page.GetEntryValue(n);
    keys.insert(keys.end(), reinterpret_cast<const uint8_t*>(&value),
                reinterpret_cast<const uint8_t*>(&value) + sizeof value);
  }
  return keys;
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < kSettingsSize) return;
  const uint16_t key_size = ReadUInt16Value(data);
  const uint8_t flags = data[2];
  const uint32_t page_size = 1024u << ((flags >> 2) & 3);
  const uint32_t operations = flags >> 4;
  TPageKeyFormat format;
  format.key_size = key_size;
  format.unique = (flags & 1) != 0;
  format.no_counts = (flags & 2) != 0;
  format.compression = data[3];
  const auto allocated = static_cast<uint32_t>(ReadInt32Value(data + 4)) & 0x7FFFFFFF;

  testing::TFakeTable table("fuzz_table", "Memory");
  TIndexFile file(table);
  file.SetPageSize(page_size);
  file.Header().SetNextBufferNumber(static_cast<int32_t>(allocated == 0x7FFFFFFF ? allocated : allocated + 1));

  std::vector<uint8_t> image(page_size, 0);
  std::memcpy(image.data(), data + kSettingsSize, std::min(size - kSettingsSize, size_t{page_size}));

  auto page = std::make_unique<TPage>(file);
  page->SetKeyFormat(format);
  if (!RunsThrough([&] { page->LoadFromDisk(image.data()); })) return;

  // Whatever decoded must encode and decode to the same entries.
  const std::vector<uint8_t> keys = Keys(*page);
  (void)page->GetTotalKeyCount();
  (void)page->GetKeysBefore(page->EntryCount());
  (void)page->IsOverfull();
  std::vector<uint8_t> encoded(page_size, 0);
  if (RunsThrough([&] { page->SaveToDisk(encoded.data()); })) {
    auto copy = std::make_unique<TPage>(file);
    copy->SetKeyFormat(format);
    if (!RunsThrough([&] { copy->LoadFromDisk(encoded.data()); })) __builtin_trap();
    if (Keys(*copy) != keys) __builtin_trap();
  }

  // Some edits as the B-tree makes them, then the same round trip.
  if (page->IsRaw()) return;
  std::vector<uint8_t> key(key_size, 0);
  size_t cursor = kSettingsSize;
  for (uint32_t step = 0; step < operations && step < 8; ++step) {
    const uint8_t choice = cursor < size ? data[cursor++] : 0;
    for (auto& byte : key) byte = cursor < size ? data[cursor++] : 0;
    RunsThrough([&] {
      if ((choice & 1) != 0 && page->EntryCount() > 0) {
        uint32_t position = 1 + choice % page->EntryCount();
        page->AdjustUsedBytes(position, false);
        page->DeleteEntry(position);
      } else {
        uint32_t position = page->EntryCount() == 0 ? 0 : choice % (page->EntryCount() + 1u);
        page->InsertEntry(key.data(), position);
        page->SetEntryValue(position, 1);
        page->SetEntryKeyCount(position, choice);
        page->AdjustUsedBytes(position, true);
      }
    });
  }
  const std::vector<uint8_t> edited = Keys(*page);
  if (RunsThrough([&] { page->SaveToDisk(encoded.data()); })) {
    auto copy = std::make_unique<TPage>(file);
    copy->SetKeyFormat(format);
    if (!RunsThrough([&] { copy->LoadFromDisk(encoded.data()); })) {
      // Only a child the file does not have may stop a page just written.
      if (!page->IsBranch()) __builtin_trap();
      return;
    }
    if (Keys(*copy) != edited) __builtin_trap();
  }
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
