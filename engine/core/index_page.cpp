#include "engine/core/index_page.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/lib/field_types.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// Offsets inside one in-memory entry, after its key.
constexpr uint32_t kEntryValueOffset = 0;
constexpr uint32_t kEntryKeyCountOffset = 4;
constexpr uint32_t kEntryLeadingOffset = 8;
constexpr uint32_t kEntryTrailingOffset = 9;

// The value and count fields of an in-memory entry (little-endian, as the
// disk image has them), read in place: the sums over a branch page's subtree
// counts run on every descent, where a call per entry showed in profiles.
uint32_t ReadEntryField(const uint8_t* field) {
  uint32_t value;
  std::memcpy(&value, field, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// Copies of a fixed count of bytes between two separate blocks, chosen once
// per page. The encoded entries of many indexes are short (an integer key
// and its record number take 9 bytes): up to 64 bytes are moved by two
// overlapping fixed-size copies, without a call per entry.
template <uint32_t kPart>
struct TOverlappingCopy {
  uint32_t count;
  void operator()(uint8_t* target, const uint8_t* source) const {
    uint8_t head[kPart];
    uint8_t tail[kPart];
    std::memcpy(head, source, kPart);
    std::memcpy(tail, source + count - kPart, kPart);
    std::memcpy(target, head, kPart);
    std::memcpy(target + count - kPart, tail, kPart);
  }
};

struct TCallCopy {
  uint32_t count;
  void operator()(uint8_t* target, const uint8_t* source) const { std::memcpy(target, source, count); }
};

// Where an entry's kept key bytes come from and go to: a head run
// [head_start, head_end) of the key, then (non-unique keys) the 4-byte
// RecordID suffix at the end of the key; the t zeros lie between the two.
struct TKeptRuns {
  uint32_t head_start = 0;
  uint32_t head_end = 0;
  uint32_t suffix_length = 0;
};

// The runs of a key of size key_size with d leading and t trailing bytes left
// out, or false when d and t cannot belong to such a key.
bool KeptRunsFor(uint32_t key_size, bool unique, uint32_t leading, uint32_t trailing, TKeptRuns& runs) {
  if (leading > key_size || leading > kMaxCompressedRun || trailing > kMaxCompressedRun) return false;
  const uint32_t rest = key_size - leading;
  if (unique || rest <= kNonUniqueKeySuffixSize) {
    // A non-unique key with no more than its suffix left keeps it all.
    if (!unique && trailing != 0) return false;
    if (trailing > rest) return false;
    runs = {leading, key_size - trailing, 0};
    return true;
  }
  if (trailing > rest - kNonUniqueKeySuffixSize) return false;
  runs = {leading, key_size - kNonUniqueKeySuffixSize - trailing, kNonUniqueKeySuffixSize};
  return true;
}

// Reads the page image front to back and refuses to go past its end.
class TImageReader {
 public:
  TImageReader(const uint8_t* image, uint32_t size) : image_(image), size_(size) {}

  bool Has(uint32_t count) const { return count <= size_ - position_; }
  uint8_t Byte() { return image_[position_++]; }
  void Copy(uint8_t* target, uint32_t count) {
    if (count != 0) std::memcpy(target, image_ + position_, count);
    position_ += count;
  }
  void Skip(uint32_t count) { position_ += count; }
  uint32_t Position() const { return position_; }

 private:
  const uint8_t* image_;
  uint32_t size_;
  uint32_t position_ = 0;
};

// The encoding side: pieces put one after another into room bytes. The
// caller asks Fits of a piece whole before putting any of it.
class TImageWriter {
 public:
  TImageWriter(uint8_t* image, uint32_t room) : image_(image), room_(room) {}

  bool Fits(uint32_t count) const { return count <= room_ - position_; }
  void Byte(uint8_t value) { image_[position_++] = value; }
  void Copy(const uint8_t* source, uint32_t count) {
    if (count != 0) std::memcpy(image_ + position_, source, count);
    position_ += count;
  }
  uint32_t Position() const { return position_; }

 private:
  uint8_t* image_;
  uint32_t room_;
  uint32_t position_ = 0;
};

}  // namespace

TPage::TPage(TIndexFile& file) : TBuffer(file) { SetSize(0); }

uint32_t TPage::EntrySizeFor(uint8_t type, const TPageKeyFormat& format) {
  const uint32_t key_size = format.key_size;
  const bool leaf = type == kPageTypeLeaf || type == kPageTypeRootLeaf;
  // A search reads the first 8 bytes of an entry whole (see the index
  // tree's short keys): a shorter compact entry keeps the full layout.
  if (leaf && format.compression == kKeyCompressionNone && key_size + kEntryValueSize >= sizeof(uint64_t))
    return key_size + kEntryValueSize;
  return key_size + kEntryOverhead;
}

TIndexFile& TPage::IndexFile() const { return static_cast<TIndexFile&>(File()); }

void TPage::RaiseCorrupt() const {
  const std::string database = File().Table().DatabaseName();
  const std::string table = File().Table().TableName();
  Engine().RaiseError(VORLEK_INDEXCORRUPT, {.database = database, .table = table});
}

uint32_t TPage::PagePayload() const { return File().PayloadSize(); }

// ---------------------------------------------------------------------------
// Slots of the buffer
// ---------------------------------------------------------------------------

void TPage::Assign(const TBuffer& other) {
  if (const auto* page = dynamic_cast<const TPage*>(&other)) {
    page_type_ = page->page_type_;
    entry_count_ = page->entry_count_;
    prior_page_ = page->prior_page_;
    next_page_ = page->next_page_;
    used_bytes_ = page->used_bytes_;
    format_ = page->format_;
    entry_size_ = page->entry_size_;
    SetSize(page->Size());
  }
  TBuffer::Assign(other);
}

void TPage::Clear(uint8_t index) {
  // The format first: a damaged descriptor raises before the page changes.
  const TPageKeyFormat format = IndexFile().PageKeyFormat(index);
  page_type_ = 0;
  entry_count_ = 0;
  prior_page_ = 0;
  next_page_ = 0;
  used_bytes_ = 0;
  format_ = format;
  FixEntrySize();
  SetSize(0);
  TBuffer::Clear(index);
}

void TPage::SetKeyFormat(const TPageKeyFormat& format) {
  format_ = format;
  FixEntrySize();
  entry_count_ = 0;
  used_bytes_ = 0;
  SetSize(0);
  SetDirty(true);
}

void TPage::LoadFromDisk(uint8_t* image) {
  DecipherDiskImage(image);
  if (!DecodeImage(image)) RaiseCorrupt();
}

bool TPage::LoadFromDiskIfSound(uint8_t* image) {
  DecipherDiskImage(image);
  return DecodeImage(image);
}

bool TPage::DecodeImage(const uint8_t* image) {
  const uint32_t disk_size = File().DiskSize();
  if (disk_size < kPageHeaderSize) return false;
  const uint8_t type = image[kPageTypeOffset];
  const uint16_t count = ReadUInt16Value(image + kPageEntryCountOffset);
  const int32_t prior = ReadInt32Value(image + kPagePriorPageOffset);
  const int32_t next = ReadInt32Value(image + kPageNextPageOffset);
  const uint32_t payload = disk_size - kPageHeaderSize;
  const uint32_t allocated = File().BufferCount();
  // A neighbour or child the file does not have would make the B-tree read
  // past the end of the file, or append a page while it means to read one.
  auto is_page = [allocated](int32_t page) { return page > 0 && static_cast<uint32_t>(page) <= allocated; };
  if (type > kPageTypeRaw) return false;
  if ((prior != 0 && !is_page(prior)) || (next != 0 && !is_page(next))) return false;

  // Everything that can refuse the image is checked before the page changes;
  // then the entries are decoded straight into the page's block, which is
  // neither zero-filled first nor staged elsewhere (a look-up that misses the
  // cache loads a page or two, and the copies showed in its profile).
  const bool branch = type < kPageTypeLeaf;
  const uint32_t key_size = format_.key_size;
  const uint32_t entry_size = EntrySizeFor(type, format_);
  const uint8_t* encoded = image + kPageHeaderSize;
  size_t decoded_size = 0;
  uint32_t fixed_extra = 0;  // uncompressed entries: the encoded bytes after the key
  bool compressed = false;
  uint32_t used = 0;
  if (type == kPageTypeRaw) {
    decoded_size = payload;
  } else if (count != 0) {
    if (key_size > MaxIndexKeySizeFor(disk_size) || format_.compression > kMaxKeyCompression) return false;
    compressed = !branch && format_.compression != kKeyCompressionNone;
    const bool leading = compressed && format_.compression != kKeyCompressionTrailing;
    const bool trailing = compressed && format_.compression != kKeyCompressionDuplicates;
    // The smallest an entry can be encoded in: the count must fit the page
    // before anything is allocated for it.
    uint32_t smallest = key_size + kPlainEntryExtra;
    if (branch && !format_.no_counts) smallest = key_size + kBranchEntryExtra;
    if (compressed) smallest = kPlainEntryExtra + 1 + (leading && trailing ? 1 : 0);
    if (uint64_t{count} * smallest > payload) return false;
    decoded_size = size_t{count} * entry_size;
    if (compressed) {
      if (!DecodeCompressedEntries(encoded, payload, count, nullptr, used)) return false;
    } else {
      // Uncompressed entries have the smallest size: the check above covers them.
      fixed_extra = smallest - key_size;
      if (branch) {
        for (uint32_t n = 0; n < count; ++n) {
          const uint8_t* child = encoded + size_t{n} * smallest + key_size + kEntryValueOffset;
          if (!is_page(ReadInt32Value(child))) return false;
        }
      }
    }
  }

  uint8_t* entries = ResizeForOverwrite(static_cast<uint32_t>(decoded_size));
  if (type == kPageTypeRaw) {
    std::memcpy(entries, encoded, payload);
  } else if (compressed) {
    // Checked above: the same walk cannot fail now.
    uint32_t decoded_used = 0;
    (void)DecodeCompressedEntries(encoded, payload, count, entries, decoded_used);
  } else if (entry_size == key_size + fixed_extra) {
    // Entries laid out as on disk: one copy.
    if (decoded_size != 0) std::memcpy(entries, encoded, decoded_size);
  } else {
    // The bytes of an in-memory entry the encoding does not carry are zero;
    // their count is a constant per page kind, so that clearing them is a
    // store or two rather than a call per entry.
    const uint32_t encoded_size = key_size + fixed_extra;
    auto copy_entries = [&](auto zero_bytes, auto copy) {
      for (uint32_t n = 0; n < count; ++n) {
        uint8_t* entry = entries + size_t{n} * entry_size;
        copy(entry, encoded + size_t{n} * encoded_size);
        std::memset(entry + encoded_size, 0, decltype(zero_bytes)::value);
      }
    };
    auto with_zeros = [&](auto zero_bytes) {
      if (encoded_size >= 8 && encoded_size <= 16)
        copy_entries(zero_bytes, TOverlappingCopy<8>{encoded_size});
      else if (encoded_size > 16 && encoded_size <= 32)
        copy_entries(zero_bytes, TOverlappingCopy<16>{encoded_size});
      else if (encoded_size > 32 && encoded_size <= 64)
        copy_entries(zero_bytes, TOverlappingCopy<32>{encoded_size});
      else
        copy_entries(zero_bytes, TCallCopy{encoded_size});
    };
    if (fixed_extra == kBranchEntryExtra)
      with_zeros(std::integral_constant<uint32_t, kEntryOverhead - kBranchEntryExtra>{});
    else
      with_zeros(std::integral_constant<uint32_t, kEntryOverhead - kPlainEntryExtra>{});
  }
  page_type_ = type;
  entry_size_ = entry_size;
  entry_count_ = count;
  prior_page_ = prior;
  next_page_ = next;
  used_bytes_ = used;
  SetDirty(false);
  return true;
}

bool TPage::DecodeCompressedEntries(const uint8_t* encoded, uint32_t payload, uint32_t count, uint8_t* entries,
                                    uint32_t& used) const {
  const uint32_t key_size = format_.key_size;
  const uint32_t entry_size = key_size + kEntryOverhead;
  const bool leading = HasLeadingCompression();
  const bool trailing = HasTrailingCompression();
  TImageReader reader(encoded, payload);
  for (uint32_t n = 1; n <= count; ++n) {
    uint32_t d = 0;
    uint32_t t = 0;
    if (leading) {
      if (!reader.Has(1)) return false;
      d = reader.Byte();
      if (n == 1) d = 0;  // the first key is always whole
    }
    if (trailing) {
      if (!reader.Has(1)) return false;
      t = reader.Byte();
    }
    TKeptRuns runs;
    if (!KeptRunsFor(key_size, format_.unique, d, t, runs)) return false;
    const uint32_t head_length = runs.head_end - runs.head_start;
    if (!reader.Has(head_length + runs.suffix_length + kEntryValueSize)) return false;
    if (entries == nullptr) {
      reader.Skip(head_length + runs.suffix_length + kEntryValueSize);
      continue;
    }
    uint8_t* key = entries + size_t{n - 1} * entry_size;
    uint8_t* tail = key + key_size;
    if (d != 0) std::memcpy(key, key - entry_size, d);
    reader.Copy(key + runs.head_start, head_length);
    // The t zeros between head and suffix.
    std::memset(key + runs.head_end, 0, key_size - runs.suffix_length - runs.head_end);
    reader.Copy(key + key_size - runs.suffix_length, runs.suffix_length);
    reader.Copy(tail + kEntryValueOffset, kEntryValueSize);
    std::memset(tail + kEntryKeyCountOffset, 0, kEntryKeyCountSize);
    tail[kEntryLeadingOffset] = static_cast<uint8_t>(d);
    tail[kEntryTrailingOffset] = static_cast<uint8_t>(t);
  }
  // What the entries take, as decoded: the stored figure is not trusted.
  used = reader.Position();
  return true;
}

void TPage::SaveToDisk(uint8_t* image) {
  const uint32_t disk_size = File().DiskSize();
  if (disk_size < kPageHeaderSize) RaiseCorrupt();
  const uint32_t payload = disk_size - kPageHeaderSize;
  const uint32_t key_size = format_.key_size;
  // The entries go straight to their places after the header: a page is
  // saved at every flush of its changes, and gathering its entries aside
  // first cost each save an allocation and a second copy. A failed save
  // leaves the image unfinished; the callers drop it.
  TImageWriter encoded(image + kPageHeaderSize, payload);

  if (IsRaw()) {
    encoded.Copy(Data(), std::min(Size(), payload));
  } else if (entry_count_ != 0) {
    // What the decoder would refuse is never written.
    if (key_size > MaxIndexKeySizeFor(disk_size) || format_.compression > kMaxKeyCompression) RaiseCorrupt();
    if (Size() < size_t{entry_count_} * EntrySize()) RaiseCorrupt();
    const bool compressed = IsCompressedLeaf();
    if (compressed) {
      // d and t from the keys as they stand, so that a key rewritten in place
      // can never be stored against stale counts.
      for (uint32_t n = 1; n <= entry_count_; ++n) RecountEntry(n, n - 1);
    }
    const uint32_t counts = (HasLeadingCompression() ? 1u : 0u) + (HasTrailingCompression() ? 1u : 0u);
    for (uint32_t n = 1; n <= entry_count_; ++n) {
      const uint8_t* key = Entry(n);
      const uint8_t* tail = key + key_size;
      // An overfull page must be split before it is written.
      if (!compressed) {
        const uint32_t extra = IsBranch() && !format_.no_counts ? kBranchEntryExtra : kPlainEntryExtra;
        if (!encoded.Fits(key_size + extra)) RaiseCorrupt();
        encoded.Copy(key, key_size + extra);
      } else {
        const uint32_t d = tail[kEntryLeadingOffset];
        const uint32_t t = tail[kEntryTrailingOffset];
        TKeptRuns runs;
        if (!KeptRunsFor(key_size, format_.unique, d, t, runs)) RaiseCorrupt();
        const uint32_t head_length = runs.head_end - runs.head_start;
        if (!encoded.Fits(counts + head_length + runs.suffix_length + kEntryValueSize)) RaiseCorrupt();
        if (HasLeadingCompression()) encoded.Byte(static_cast<uint8_t>(d));
        if (HasTrailingCompression()) encoded.Byte(static_cast<uint8_t>(t));
        encoded.Copy(key + runs.head_start, head_length);
        encoded.Copy(key + key_size - runs.suffix_length, runs.suffix_length);
        encoded.Copy(tail + kEntryValueOffset, kEntryValueSize);
      }
    }
    used_bytes_ = compressed ? encoded.Position() : 0;
  }

  std::memset(image, 0, kPageHeaderSize);
  std::memset(image + kPageHeaderSize + encoded.Position(), 0, payload - encoded.Position());
  image[kPageTypeOffset] = page_type_;
  WriteUInt16Value(image + kPageEntryCountOffset, entry_count_);
  WriteInt32Value(image + kPagePriorPageOffset, prior_page_);
  WriteInt32Value(image + kPageNextPageOffset, next_page_);
  WriteUInt16Value(image + kPageUsedBytesOffset, static_cast<uint16_t>(IsRaw() ? 0 : used_bytes_));
  SetDirty(false);
  EncipherDiskImage(image);
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

void TPage::SetPageType(uint8_t type) {
  const uint32_t old_size = entry_size_;
  const bool entries_kept = page_type_ != kPageTypeRaw && type != kPageTypeRaw && entry_count_ != 0;
  page_type_ = type;
  FixEntrySize();
  if (entries_kept && entry_size_ != old_size) {
    // A leaf becomes a branch or back with its entries: each keeps its key
    // and value; a count, d and t it gains are zero.
    if (Size() < size_t{entry_count_} * old_size) RaiseCorrupt();
    const std::vector<uint8_t> old(Data(), Data() + size_t{entry_count_} * old_size);
    const uint32_t kept = uint32_t{format_.key_size} + kEntryValueSize;
    uint8_t* entries = ResizeForOverwrite(static_cast<uint32_t>(size_t{entry_count_} * entry_size_));
    for (uint32_t n = 0; n < entry_count_; ++n) {
      uint8_t* entry = entries + size_t{n} * entry_size_;
      std::memcpy(entry, old.data() + size_t{n} * old_size, kept);
      std::memset(entry + kept, 0, entry_size_ - kept);
    }
  }
  SetDirty(true);
}

void TPage::SetEntryCount(uint16_t count) {
  entry_count_ = count;
  SetSize(static_cast<uint32_t>(size_t{count} * EntrySize()));
  SetDirty(true);
}

void TPage::SetPriorPage(int32_t page) {
  prior_page_ = page;
  SetDirty(true);
}

void TPage::SetNextPage(int32_t page) {
  next_page_ = page;
  SetDirty(true);
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

void TPage::CheckEntry(uint32_t n) const {
  if (n < 1 || n > entry_count_ || Size() < size_t{n} * EntrySize()) RaiseCorrupt();
}

uint8_t* TPage::GetEntryKey(uint32_t n) {
  CheckEntry(n);
  return Entry(n);
}

const uint8_t* TPage::GetEntryKey(uint32_t n) const {
  CheckEntry(n);
  return Entry(n);
}

void TPage::SetEntryKey(const uint8_t* key, uint32_t n) {
  CheckEntry(n);
  if (format_.key_size != 0) std::memcpy(Entry(n), key, format_.key_size);
  SetDirty(true);
}

int32_t TPage::GetEntryValue(uint32_t n) const {
  if (entry_count_ == 0) return 0;
  CheckEntry(n);
  return static_cast<int32_t>(ReadEntryField(Entry(n) + format_.key_size + kEntryValueOffset));
}

void TPage::SetEntryValue(uint32_t n, int32_t value) {
  if (entry_count_ == 0) return;
  CheckEntry(n);
  WriteInt32Value(Entry(n) + format_.key_size + kEntryValueOffset, value);
  SetDirty(true);
}

void TPage::SetEntry(uint32_t n, const uint8_t* key, int32_t value) {
  CheckEntry(n);
  uint8_t* entry = Entry(n);
  if (format_.key_size != 0) std::memcpy(entry, key, format_.key_size);
  WriteInt32Value(entry + format_.key_size + kEntryValueOffset, value);
  if (!Dirty()) SetDirty(true);
}

void TPage::CopyEntries(uint8_t* keys, int32_t* values) const {
  if (entry_count_ == 0) return;
  CheckEntry(entry_count_);
  const uint32_t key_size = format_.key_size;
  const uint8_t* entry = Entry(1);
  for (uint32_t n = 0; n < entry_count_; ++n, entry += entry_size_) {
    std::memcpy(keys + size_t{n} * key_size, entry, key_size);
    values[n] = static_cast<int32_t>(ReadEntryField(entry + key_size + kEntryValueOffset));
  }
}

void TPage::InsertEntry(const uint8_t* key, uint32_t& position) {
  if (position > entry_count_ || entry_count_ == UINT16_MAX) RaiseCorrupt();
  const uint32_t entry_size = EntrySize();
  const size_t old_size = size_t{entry_count_} * entry_size;
  // A page takes the entry that overfills it before it splits: an
  // uncompressed one gets room for that many entries at its first growth,
  // so that the entry does not move the page into a block twice its size
  // (a new allocation and a copy for every page an insert run fills).
  if (old_size + entry_size > Capacity() && !IsCompressedLeaf())
    Reserve(static_cast<uint32_t>(std::max<size_t>(old_size + entry_size, size_t{GetCapacity() + 1} * entry_size)));
  SetSize(static_cast<uint32_t>(old_size + entry_size));
  uint8_t* slot = Data() + size_t{position} * entry_size;
  std::memmove(slot + entry_size, slot, old_size - size_t{position} * entry_size);
  std::memset(slot, 0, entry_size);
  if (format_.key_size != 0) std::memcpy(slot, key, format_.key_size);
  ++entry_count_;
  ++position;
  SetDirty(true);
}

void TPage::DeleteEntry(uint32_t& position) {
  CheckEntry(position);
  const uint32_t entry_size = EntrySize();
  uint8_t* slot = Entry(position);
  const size_t after = size_t{entry_count_ - position} * entry_size;
  std::memmove(slot, slot + entry_size, after);
  --entry_count_;
  SetSize(static_cast<uint32_t>(size_t{entry_count_} * entry_size));
  if (position > entry_count_) position = entry_count_;
  SetDirty(true);
}

uint32_t TPage::GetEntryKeyCount(uint32_t n) const {
  if (!IsBranch()) return 1;
  if (entry_count_ == 0) return 0;
  CheckEntry(n);
  return ReadEntryField(Entry(n) + format_.key_size + kEntryKeyCountOffset);
}

void TPage::SetEntryKeyCount(uint32_t n, uint32_t count) {
  if (!IsBranch() || format_.no_counts || entry_count_ == 0) return;
  CheckEntry(n);
  WriteInt32Value(Entry(n) + format_.key_size + kEntryKeyCountOffset, static_cast<int32_t>(count));
  SetDirty(true);
}

void TPage::IncEntryKeyCount(uint32_t n) {
  if (!IsBranch() || format_.no_counts || entry_count_ == 0) return;
  SetEntryKeyCount(n, GetEntryKeyCount(n) + 1);
}

void TPage::DecEntryKeyCount(uint32_t n) {
  if (!IsBranch() || format_.no_counts || entry_count_ == 0) return;
  SetEntryKeyCount(n, GetEntryKeyCount(n) - 1);
}

uint32_t TPage::GetTotalKeyCount() const {
  if (!IsBranch()) return entry_count_;
  return SumKeyCounts(entry_count_);
}

uint32_t TPage::GetKeysBefore(uint32_t n) const {
  if (n <= 1) return 0;
  const uint32_t before = std::min<uint32_t>(n - 1, entry_count_);
  if (!IsBranch()) return before;
  return SumKeyCounts(before);
}

uint32_t TPage::SumKeyCounts(uint32_t count) const {
  if (count == 0) return 0;
  CheckEntry(count);
  const uint32_t entry_size = EntrySize();
  const uint8_t* field = Entry(1) + format_.key_size + kEntryKeyCountOffset;
  uint32_t total = 0;
  for (uint32_t n = 0; n < count; ++n, field += entry_size) total += ReadEntryField(field);
  return total;
}

uint8_t TPage::GetLeadingDuplicates(uint32_t n) const {
  CheckEntry(n);
  return HasEntryTail() ? Entry(n)[format_.key_size + kEntryLeadingOffset] : 0;
}

uint8_t TPage::GetTrailingZeros(uint32_t n) const {
  CheckEntry(n);
  return HasEntryTail() ? Entry(n)[format_.key_size + kEntryTrailingOffset] : 0;
}

// ---------------------------------------------------------------------------
// Room and the used-byte bookkeeping of compressed leaf pages
// ---------------------------------------------------------------------------

uint32_t TPage::GetCapacity() const {
  const uint32_t extra = IsBranch() && !format_.no_counts ? kBranchEntryExtra : kPlainEntryExtra;
  return PagePayload() / (uint32_t{format_.key_size} + extra);
}

bool TPage::IsOverfull() const {
  if (IsCompressedLeaf()) return used_bytes_ > PagePayload();
  return entry_count_ > GetCapacity();
}

bool TPage::HasLeadingCompression() const {
  return format_.compression == kKeyCompressionDuplicates || format_.compression == kKeyCompressionFull;
}

bool TPage::HasTrailingCompression() const {
  return format_.compression == kKeyCompressionTrailing || format_.compression == kKeyCompressionFull;
}

uint8_t TPage::LeadingDuplicatesAgainst(uint32_t n, uint32_t previous) const {
  if (previous == 0 || !HasLeadingCompression()) return 0;
  return static_cast<uint8_t>(CountEqualBytes(Entry(previous), Entry(n), format_.key_size));
}

uint8_t TPage::TrailingZerosWith(uint32_t n, uint32_t leading) const {
  if (!HasTrailingCompression()) return 0;
  const uint32_t key_size = format_.key_size;
  if (leading > key_size) return 0;
  const uint8_t* key = Entry(n);
  const uint32_t rest = key_size - leading;
  if (format_.unique) return static_cast<uint8_t>(CountTrailingZeroBytes(key + leading, rest));
  // The RecordID suffix always stays: count back from the byte before it.
  if (rest <= kNonUniqueKeySuffixSize) return 0;
  return static_cast<uint8_t>(CountTrailingZeroBytes(key + leading, rest - kNonUniqueKeySuffixSize));
}

void TPage::RecountEntry(uint32_t n, uint32_t previous) {
  if (!HasEntryTail()) return;
  const uint8_t d = LeadingDuplicatesAgainst(n, previous);
  const uint8_t t = TrailingZerosWith(n, d);
  uint8_t* tail = Entry(n) + format_.key_size;
  tail[kEntryLeadingOffset] = d;
  tail[kEntryTrailingOffset] = t;
}

uint32_t TPage::EncodedSizeFor(uint32_t leading, uint32_t trailing) const {
  const uint32_t key_size = format_.key_size;
  if (IsBranch()) return key_size + (format_.no_counts ? kPlainEntryExtra : kBranchEntryExtra);
  if (IsRaw()) return 0;
  if (!HasLeadingCompression()) leading = 0;
  if (!HasTrailingCompression()) trailing = 0;
  // Counts no key of this size can have are clamped to the whole key.
  leading = std::min(leading, key_size);
  trailing = std::min(trailing, key_size - leading);
  const uint32_t count_bytes = (HasLeadingCompression() ? 1 : 0) + (HasTrailingCompression() ? 1 : 0);
  return key_size - leading - trailing + count_bytes + kPlainEntryExtra;
}

uint32_t TPage::EncodedEntrySize(uint32_t n) const {
  // The first entry's key is always stored whole, whatever its d says.
  const uint32_t leading = n == 1 ? 0 : GetLeadingDuplicates(n);
  return EncodedSizeFor(leading, GetTrailingZeros(n));
}

void TPage::AdjustUsedBytes(uint32_t n, bool inserted) {
  if (!IsCompressedLeaf()) {
    used_bytes_ = 0;
    return;
  }
  CheckEntry(n);
  auto add = [this](uint32_t size) { used_bytes_ += size; };
  auto subtract = [this](uint32_t size) { used_bytes_ = used_bytes_ > size ? used_bytes_ - size : 0; };
  const bool next_depends = HasLeadingCompression() && n < entry_count_;
  if (inserted) {
    RecountEntry(n, n - 1);
    add(EncodedEntrySize(n));
    if (next_depends) {
      subtract(EncodedEntrySize(n + 1));
      RecountEntry(n + 1, n);
      add(EncodedEntrySize(n + 1));
    }
  } else {
    subtract(EncodedEntrySize(n));
    if (next_depends) {
      // Entry n goes: its successor will follow entry n - 1.
      subtract(EncodedEntrySize(n + 1));
      // (against nothing when n is 1: it becomes the first entry).
      RecountEntry(n + 1, n - 1);
      add(EncodedEntrySize(n + 1));
    }
  }
  SetDirty(true);
}

void TPage::CalcUsedBytes() {
  uint32_t used = 0;
  if (IsCompressedLeaf())
    for (uint32_t n = 1; n <= entry_count_; ++n) used += EncodedEntrySize(n);
  used_bytes_ = used;
}

void TPage::ResizeToPageSize() { SetSize(PagePayload()); }

}  // namespace vorlek
