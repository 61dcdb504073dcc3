#pragma once
// One page of an index B-tree, as the index file's cache holds it.
//
// On disk a page is page-size bytes (page n at 25088 + (n - 1) x page size;
// the whole image, header included, is enciphered when the table is
// encrypted). Integers little-endian:
//
//   offset  width        field
//   ------  -----------  -------------------------------------------------------
//        0  1            page type: 0 root branch, 1 branch, 2 leaf, 3 root
//                        leaf, 4 raw
//        1  2, unsigned  entry count
//        3  4, signed    prior page on the same level, 0 = none
//        7  4, signed    next page on the same level, 0 = none
//       11  2, unsigned  used bytes: what the encoded entries take (compressed
//                        leaf pages only; 0 otherwise)
//       13  page - 13    entries, packed one after another; the rest is zero
//
// Encoded entries (K = the index's key size; d = leading key bytes equal to
// the previous entry's key, t = trailing zero key bytes left out):
//
//   page kind                          encoded entry                    size
//   ---------------------------------  -------------------------------  -------------
//   branch with subtree counts         key + child + subtree count      K + 8
//   branch without (full-text index)   key + child                      K + 4
//   leaf, no compression               key + record number              K + 4
//   leaf, leading duplicates           d + key bytes d.. + record       K - d + 5
//   leaf, trailing zeros               t + kept key bytes + record      K - t + 5
//   leaf, both                         d + t + kept key bytes + record  K - d - t + 6
//
// Kept key bytes: bytes d..K-t-1 for a unique index (d = 0 without leading
// compression). A non-unique key ends in the 4-byte RecordID suffix, which
// is never left out: the kept bytes are d..K-t-5 and then K-4..K-1, and t
// counts zeros backwards from byte K-5; when K - d is 4 or less, t is 0 and
// the kept bytes are d..K-1. d and t are at most 254. The first entry's d
// byte is written but means nothing: its key is always whole.
//
// A raw page (type 4) carries page size - 13 bytes of the index's own data,
// stored and loaded unchanged.
//
// In memory the keys stay whole, so that searches compare fixed-width keys;
// each entry takes K + 10 bytes of the buffer's data block:
//
//   offset  width  part
//   ------  -----  ------------------------------------------------------------
//        0  K      key image
//        K  4      value: record number (leaf) or child page (branch), signed
//    K + 4  4      subtree count: keys below the child (branch pages with
//                  counts), unsigned
//    K + 8  1      d (compressed leaf pages)
//    K + 9  1      t (compressed leaf pages)
//
// A leaf page without key compression (K of at least 4) has neither counts
// nor d and t: its entries take K + 4 bytes, the key and the record number,
// laid out as on disk. Such a page loads with one copy of its entries, and
// a cache of them keeps more keys in the same memory.
#include <cstdint>

#include "engine/core/buffer_cache.h"

namespace vorlek {

class TIndexFile;

inline constexpr uint32_t kPageTypeOffset = 0;
inline constexpr uint32_t kPageEntryCountOffset = 1;
inline constexpr uint32_t kPagePriorPageOffset = 3;
inline constexpr uint32_t kPageNextPageOffset = 7;
inline constexpr uint32_t kPageUsedBytesOffset = 11;
inline constexpr uint32_t kPageHeaderSize = 13;
static_assert(kPageHeaderSize == kPageDiskHeaderSize);

inline constexpr uint8_t kPageTypeRootBranch = 0;
inline constexpr uint8_t kPageTypeBranch = 1;
inline constexpr uint8_t kPageTypeLeaf = 2;
inline constexpr uint8_t kPageTypeRootLeaf = 3;
inline constexpr uint8_t kPageTypeRaw = 4;

// Index numbers a page may be set up for that name no index: such a page has
// no key settings at all.
inline constexpr uint8_t kNoIndexPage = 128;
inline constexpr uint8_t kNoIndexPageAlternative = 255;

// The in-memory entry beyond its key.
inline constexpr uint32_t kEntryValueSize = 4;
inline constexpr uint32_t kEntryKeyCountSize = 4;
inline constexpr uint32_t kEntryOverhead = kEntryValueSize + kEntryKeyCountSize + 2;  // value, subtree count, d, t
// Encoded bytes beyond the kept key bytes.
inline constexpr uint32_t kBranchEntryExtra = 8;         // child + subtree count
inline constexpr uint32_t kPlainEntryExtra = 4;          // child or record number
// The most leading or trailing bytes one count byte stands for.
inline constexpr uint32_t kMaxCompressedRun = 254;

// The settings of its index that decide how a page encodes its entries.
struct TPageKeyFormat {
  uint16_t key_size = 0;
  bool unique = false;
  bool no_counts = false;  // the full-text index keeps no subtree counts
  uint8_t compression = 0;

  bool operator==(const TPageKeyFormat&) const = default;
};

class TPage : public TBuffer {
 public:
  explicit TPage(TIndexFile& file);

  // ----- Slots of the buffer -----

  // Copies the header fields and key settings of another page, then its data.
  void Assign(const TBuffer& other) override;
  // An empty page of index number index: header fields zero, the index's key
  // settings (none for 128, 255 or a number beyond the slots).
  void Clear(uint8_t index) override;
  // Deciphers the image when encrypted and decodes it. Anything that does
  // not fit the page or the index (an unknown type, a count or compressed
  // length that runs past the page, a child or neighbour page the file does
  // not have) raises 8965 and leaves the page as it was.
  void LoadFromDisk(uint8_t* image) override;
  // The same, where an image that does not fit gives false (nothing raised,
  // the page as it was).
  bool LoadFromDiskIfSound(uint8_t* image) override;
  // Encodes into the image (the rest of it zero) and enciphers it when
  // encrypted; clean. The leading and trailing counts are taken from the keys
  // as they are now. A page whose entries do not fit raises 8965 and stays
  // dirty.
  void SaveToDisk(uint8_t* image) override;
  // Branch pages stay cached ahead of leaves: a look-up then reads at most
  // its leaf, inside a transaction always (the cache grows to keep them),
  // outside one while they fit in all but two of the cache's pages.
  bool KeptAhead() const override { return IsBranch(); }

  // ----- Key settings -----

  const TPageKeyFormat& KeyFormat() const { return format_; }
  // Sets the key settings directly (a page made outside the cache); the
  // entries are dropped.
  void SetKeyFormat(const TPageKeyFormat& format);
  uint16_t KeySize() const { return format_.key_size; }
  // Bytes one entry takes in the data block (see the layouts above).
  uint32_t EntrySize() const { return entry_size_; }
  // Bytes of entries a page holds: page size - 13.
  uint32_t PagePayload() const;

  // ----- Header -----

  uint8_t PageType() const { return page_type_; }
  void SetPageType(uint8_t type);
  bool IsBranch() const { return page_type_ < kPageTypeLeaf; }
  bool IsLeaf() const { return page_type_ == kPageTypeLeaf || page_type_ == kPageTypeRootLeaf; }
  bool IsRaw() const { return page_type_ == kPageTypeRaw; }
  bool IsRoot() const { return page_type_ == kPageTypeRootBranch || page_type_ == kPageTypeRootLeaf; }
  // Leaf pages of an index with key compression.
  bool IsCompressedLeaf() const { return IsLeaf() && format_.compression != 0; }

  uint16_t EntryCount() const { return entry_count_; }
  // Resizes the entry array; new entries are zero.
  void SetEntryCount(uint16_t count);
  int32_t PriorPage() const { return prior_page_; }
  void SetPriorPage(int32_t page);
  int32_t NextPage() const { return next_page_; }
  void SetNextPage(int32_t page);
  uint32_t UsedBytes() const { return used_bytes_; }

  // ----- Entries, numbered from 1; a number outside 1..count raises 8965 -----

  uint8_t* GetEntryKey(uint32_t n);
  const uint8_t* GetEntryKey(uint32_t n) const;
  // Copies KeySize() bytes.
  void SetEntryKey(const uint8_t* key, uint32_t n);
  // 0 on an empty page.
  int32_t GetEntryValue(uint32_t n) const;
  // Ignored on an empty page.
  void SetEntryValue(uint32_t n, int32_t value);
  // SetEntryKey and SetEntryValue of one entry in one call: a page filled
  // entry by entry (a load of sorted keys) is checked and marked once per
  // entry instead of twice.
  void SetEntry(uint32_t n, const uint8_t* key, int32_t value);
  // Every entry's key into keys (KeySize() bytes apart) and its value into
  // values (EntryCount() of each), the page's size checked once.
  void CopyEntries(uint8_t* keys, int32_t* values) const;
  // position: the entries before the new one (0..count). The key goes into
  // entry position + 1 with value and counts zero; position becomes that
  // entry's number.
  void InsertEntry(const uint8_t* key, uint32_t& position);
  // Removes entry position; position is lowered to the new count when it
  // exceeds it.
  void DeleteEntry(uint32_t& position);

  // Subtree count on a branch page (0 when it is empty), 1 on a leaf page.
  uint32_t GetEntryKeyCount(uint32_t n) const;
  // These act only on a branch page with counts that has entries.
  void SetEntryKeyCount(uint32_t n, uint32_t count);
  void IncEntryKeyCount(uint32_t n);
  void DecEntryKeyCount(uint32_t n);
  // Branch: sum of the subtree counts; leaf: the entry count.
  uint32_t GetTotalKeyCount() const;
  // Branch: the subtree counts of entries 1..n-1; leaf: n - 1.
  uint32_t GetKeysBefore(uint32_t n) const;

  // The d and t kept for entry n (compressed leaf pages).
  uint8_t GetLeadingDuplicates(uint32_t n) const;
  uint8_t GetTrailingZeros(uint32_t n) const;

  // ----- Room -----

  // Branch with counts: payload div (K + 8); otherwise payload div (K + 4).
  uint32_t GetCapacity() const;
  // A compressed leaf page whose used bytes exceed the payload, any other
  // page whose count exceeds its capacity.
  bool IsOverfull() const;
  // Keeps the used bytes of a compressed leaf page right around an insert
  // (after entry n went in) or a delete (before entry n goes): the entry's
  // encoded size and its effect on the next entry's d and t. Other pages
  // keep 0.
  void AdjustUsedBytes(uint32_t n, bool inserted);
  // Used bytes from the stored d and t of every entry.
  void CalcUsedBytes();
  // Encoded size of entry n from its stored d and t.
  uint32_t EncodedEntrySize(uint32_t n) const;
  // The data block as large as the payload (raw pages).
  void ResizeToPageSize();

 private:
  TIndexFile& IndexFile() const;
  [[noreturn]] void RaiseCorrupt() const;
  void CheckEntry(uint32_t n) const;
  // LoadFromDisk of a deciphered image; false, the page unchanged, for an
  // image that does not fit (the cases listed there).
  bool DecodeImage(const uint8_t* image);
  // Decodes count entries of a compressed leaf from the encoded payload into
  // entries (count x EntrySize() bytes, every one written); with entries
  // nullptr it only checks them. used: the encoded bytes they take. False for
  // an entry that does not fit the key or runs past the payload.
  bool DecodeCompressedEntries(const uint8_t* encoded, uint32_t payload, uint32_t count, uint8_t* entries,
                               uint32_t& used) const;
  // The subtree counts of entries 1..count of a branch page, added up.
  uint32_t SumKeyCounts(uint32_t count) const;
  // The entry size of a page of this type and key format.
  static uint32_t EntrySizeFor(uint8_t type, const TPageKeyFormat& format);
  // The entry size for the current type and format.
  void FixEntrySize() { entry_size_ = EntrySizeFor(page_type_, format_); }
  // Whether the entries carry the subtree count, d and t after the value.
  bool HasEntryTail() const { return entry_size_ == uint32_t{format_.key_size} + kEntryOverhead; }
  uint8_t* Entry(uint32_t n) { return Data() + size_t{n - 1} * EntrySize(); }
  const uint8_t* Entry(uint32_t n) const { return Data() + size_t{n - 1} * EntrySize(); }
  // d of entry n against entry previous (0 when previous is 0).
  uint8_t LeadingDuplicatesAgainst(uint32_t n, uint32_t previous) const;
  // t of entry n for a given d.
  uint8_t TrailingZerosWith(uint32_t n, uint32_t leading) const;
  // Sets d and t of entry n against entry previous, as its mode keeps them.
  void RecountEntry(uint32_t n, uint32_t previous);
  uint32_t EncodedSizeFor(uint32_t leading, uint32_t trailing) const;
  bool HasLeadingCompression() const;
  bool HasTrailingCompression() const;

  uint8_t page_type_ = 0;
  uint16_t entry_count_ = 0;
  int32_t prior_page_ = 0;
  int32_t next_page_ = 0;
  uint32_t used_bytes_ = 0;
  TPageKeyFormat format_;
  uint32_t entry_size_ = kEntryOverhead;
};

}  // namespace vorlek
