/*
 * Checks how index pages are saved to and loaded from their on-disk images. A fixture builds pages
 * over an index file that is never opened and fills them the way the B-tree does: insert, set the
 * value, then adjust the used bytes. It saves each page into a byte buffer and loads a fresh page
 * from that buffer. Worked images pin down the byte layout of the duplicate, trailing-zero and
 * full compression modes. A seeded random sweep checks that the kept used-byte count matches the
 * encoding and that every key, value and subtree count survives a round trip. Further cases cover
 * capacities, entry positions, subtree counts, raw pages, layout changes and damaged images, which
 * must raise VORLEK_INDEXCORRUPT and leave the target page unchanged.
 */
#include "engine/core/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"

namespace vorlek {
namespace {

using testing::ErrorOf;

using TKey = std::vector<uint8_t>;

// Pages of an index file that is never opened: encoding and decoding need
// only its page size and its count of allocated pages.
class IndexPageTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kPageSize = 1024;
  // The payload is the room left for entries after the page header; every capacity below is
  // derived from it.
  static constexpr uint32_t kPayload = kPageSize - kPageHeaderSize;
  // Page numbers up to this one count as allocated. Record values in the random test are drawn
  // from 1 to this number, and a link to kAllocatedPages + 1 is treated as past the file.
  static constexpr uint32_t kAllocatedPages = 5000;

  IndexPageTest() : file_(table_) {
    file_.SetPageSize(kPageSize);
    // The next buffer number is one past the last allocated page, so a link to that number is
    // rejected on load.
    file_.Header().SetNextBufferNumber(kAllocatedPages + 1);
  }

  std::unique_ptr<TPage> MakePage(TPageKeyFormat format, uint8_t type) {
    auto page = std::make_unique<TPage>(file_);
    page->SetKeyFormat(format);
    page->SetPageType(type);
    return page;
  }

  // The page's image, saved over room that held fill before.
  std::vector<uint8_t> Encode(TPage& page, uint8_t fill = 0xAA) {
    std::vector<uint8_t> image(kPageSize, fill);
    // SaveToDisk writes into the caller's buffer. The fill value shows which bytes it leaves
    // untouched, and the random test compares two different fills to show it leaves none.
    page.SaveToDisk(image.data());
    return image;
  }

  // A fresh page of the same format loaded from the image.
  std::unique_ptr<TPage> Decode(const TPageKeyFormat& format, std::vector<uint8_t> image) {
    auto page = std::make_unique<TPage>(file_);
    page->SetKeyFormat(format);
    // The caller must pass the key format the image was saved with, because the header written by
    // PageImage holds only the type, count, links and used bytes, not the key size or compression.
    page->LoadFromDisk(image.data());
    return page;
  }

  // Inserts key as entry position + 1 with value, as the B-tree does.
  void Insert(TPage& page, const TKey& key, uint32_t position, int32_t value) {
    // InsertEntry takes a 0-based insertion point and turns position into the 1-based number of
    // the new entry (0 becomes 1). The next two calls use that number.
    page.InsertEntry(key.data(), position);
    page.SetEntryValue(position, value);
    // Used bytes are updated per entry, not recomputed, so every insert and delete in these tests
    // is paired with an AdjustUsedBytes call.
    page.AdjustUsedBytes(position, true);
  }

  // The file is built from the fake table, so table_ is declared before file_ and is therefore
  // constructed first.
  testing::TFakeTable table_{"parts", "stock"};
  TIndexFile file_;
};

TKey Bytes(std::initializer_list<uint8_t> bytes) { return TKey(bytes); }

TEST_F(IndexPageTest, LeadingDuplicatesOfTwoKeys) {
  auto page_owner = MakePage({4, true, false, kKeyCompressionDuplicates}, kPageTypeRootLeaf);
  TPage& page = *page_owner;
  // Entry 1 has no predecessor, so d is 0 and all 4 key bytes are stored: 1 + 4 + 4 = 9 bytes.
  Insert(page, Bytes({0x41, 0x41, 0x41, 0x42}), 0, 7);
  Insert(page, Bytes({0x41, 0x41, 0x41, 0x43}), 1, 8);
  EXPECT_EQ(page.EncodedEntrySize(1), 9u);
  // Entry 2 shares 0x41 0x41 0x41 with entry 1, so d = 3 and only 0x43 is kept: 1 + 1 + 4 = 6
  // bytes, 15 in all.
  EXPECT_EQ(page.EncodedEntrySize(2), 6u);
  EXPECT_EQ(page.UsedBytes(), 15u);

  const std::vector<uint8_t> image = Encode(page);
  // Header: type 3 for this root leaf, the count 2 in two little-endian bytes, prior and next
  // pages 0, and used bytes 15. The entries start after these 13 bytes.
  const std::vector<uint8_t> expected = {3,    2,    0,    0, 0, 0, 0, 0, 0, 0, 0, 15, 0,  // header
                                         0,    0x41, 0x41, 0x41, 0x42, 7, 0, 0, 0,          // d, key, record
                                         3,    0x43, 8,    0,    0,    0};                  // d, 1 key byte, record
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
  // Room past the entries is zeroed over the 0xAA fill, so nothing stale in the buffer reaches the
  // image.
  EXPECT_TRUE(std::all_of(image.begin() + expected.size(), image.end(), [](uint8_t b) { return b == 0; }));

  auto copy_owner = Decode(page.KeyFormat(), image);
  TPage& copy = *copy_owner;
  ASSERT_EQ(copy.EntryCount(), 2);
  // GetEntryKey returns all 4 bytes, so the decoded page rebuilds the key from the 3 shared bytes
  // and the 1 kept byte.
  EXPECT_EQ(TKey(copy.GetEntryKey(2), copy.GetEntryKey(2) + 4), Bytes({0x41, 0x41, 0x41, 0x43}));
  EXPECT_EQ(copy.GetEntryValue(2), 8);
  EXPECT_EQ(copy.GetLeadingDuplicates(2), 3);
  EXPECT_EQ(copy.UsedBytes(), 15u);
}

TEST_F(IndexPageTest, TrailingZerosNeverTakeTheRecordIDSuffix) {
  // Non-unique, K = 9: 5 key bytes and the 4-byte RecordID suffix, all zero
  // but the first byte.
  auto page_owner = MakePage({9, false, false, kKeyCompressionTrailing}, kPageTypeLeaf);
  TPage& page = *page_owner;
  // Non-unique keys end in a 4-byte RecordID suffix. Trailing-zero compression stores that suffix
  // even when it is all zero.
  Insert(page, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 3);
  EXPECT_EQ(page.GetTrailingZeros(1), 4);  // bytes 1..4; the suffix stays
  const std::vector<uint8_t> image = Encode(page);
  // t = 4, then key byte 1, the four suffix bytes and record 3: 1 + 1 + 4 + 4 = 10 bytes.
  const std::vector<uint8_t> entry = {4, 1, 0, 0, 0, 0, 3, 0, 0, 0};  // t, kept byte, suffix, record
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), image.begin() + kPageHeaderSize));
  EXPECT_EQ(page.UsedBytes(), 10u);

  // With the same key unique, the trailing zeros run to the last byte.
  auto unique_owner = MakePage({9, true, false, kKeyCompressionTrailing}, kPageTypeLeaf);
  TPage& unique = *unique_owner;
  Insert(unique, Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 3);
  // Without a suffix, t covers all 8 zero bytes, leaving one kept byte: 1 + 1 + 4 = 6 bytes.
  EXPECT_EQ(unique.GetTrailingZeros(1), 8);
  EXPECT_EQ(unique.UsedBytes(), 6u);
}

TEST_F(IndexPageTest, FullCompressionOfAShortRest) {
  // Non-unique, K = 6: once d leaves 4 bytes or fewer, t is 0 and the rest
  // is kept whole.
  auto page_owner = MakePage({6, false, false, kKeyCompressionFull}, kPageTypeLeaf);
  TPage& page = *page_owner;
  Insert(page, Bytes({5, 5, 0, 0, 0, 1}), 0, 1);
  Insert(page, Bytes({5, 5, 0, 0, 0, 2}), 1, 2);
  // The keys share 5 of 6 bytes, so only 1 byte is left, which is 4 or fewer.
  EXPECT_EQ(page.GetLeadingDuplicates(2), 5);
  EXPECT_EQ(page.GetTrailingZeros(2), 0);
  // The entry is d, t, one key byte and the record: 1 + 1 + 1 + 4 = 7 bytes.
  EXPECT_EQ(page.EncodedEntrySize(2), 7u);
  auto copy_owner = Decode(page.KeyFormat(), Encode(page));
  TPage& copy = *copy_owner;
  EXPECT_EQ(TKey(copy.GetEntryKey(2), copy.GetEntryKey(2) + 6), Bytes({5, 5, 0, 0, 0, 2}));
}

// One kind of page in the random sweep: a page type, plus whether its format drops subtree counts,
// as the full-text branch does.
struct TPageKind {
  const char* name;
  uint8_t type;
  bool no_counts;
};

// Random pages of every kind and compression mode, filled by inserts and
// deletes at random positions: the used bytes the page keeps must be what it
// encodes to, and decoding must give back every key, value and count.
TEST_F(IndexPageTest, RoundTripsOfRandomPages) {
  // The seed is fixed and printed in every failure message, so a failing page can be rebuilt.
  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  const TPageKind kinds[] = {
      {"leaf", kPageTypeLeaf, false},          {"root leaf", kPageTypeRootLeaf, false},
      {"branch", kPageTypeBranch, false},      {"root branch", kPageTypeRootBranch, false},
      {"text branch", kPageTypeBranch, true},
  };
  const uint16_t key_sizes[] = {1, 4, 5, 9, 37, 300};
  int pages = 0;
  // A page the cache reuses keeps its old block: whatever it held must not
  // show through a load. Its bytes are spoilt after every load.
  auto reused = std::make_unique<TPage>(file_);
  for (const TPageKind& kind : kinds) {
    for (uint8_t compression = 0; compression <= kMaxKeyCompression; ++compression) {
      for (bool unique : {true, false}) {
        for (uint16_t key_size : key_sizes) {
          // A non-unique key needs the RecordID suffix plus at least one key byte, so shorter key
          // sizes are skipped for it.
          if (!unique && key_size < kNonUniqueKeySuffixSize + 1) continue;
          // pages counts every round, including rounds that stopped early on an overfull insert.
          for (int round = 0; round < 4; ++round, ++pages) {
            const TPageKeyFormat format{key_size, unique, kind.no_counts, compression};
            auto page_owner = MakePage(format, kind.type);
            TPage& page = *page_owner;
            std::vector<std::pair<TKey, int32_t>> model;
            std::vector<uint32_t> counts;
            // Keys from a small alphabet, with shared heads and zero tails.
            auto random_key = [&] {
              TKey key(key_size, 0);
              // The first length bytes are drawn from {0, 1, 2} and the rest stay zero, which
              // gives shared heads and runs of trailing zeros. A length of 0 yields an all-zero
              // key.
              const uint32_t length = std::uniform_int_distribution<uint32_t>(0, key_size)(random);
              for (uint32_t i = 0; i < length; ++i) key[i] = static_cast<uint8_t>(random() % 3);
              // Non-unique keys get a random suffix in their last 4 bytes, each byte zero a
              // quarter of the time, so trailing zeros sometimes reach into it.
              if (!unique)
                for (uint32_t i = key_size - 4; i < key_size; ++i)
                  key[i] = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
              return key;
            };
            const int steps = 20 + static_cast<int>(random() % 200);
            for (int step = 0; step < steps; ++step) {
              // Once the page has entries, one step in four deletes a random one.
              if (!model.empty() && random() % 4 == 0) {
                uint32_t position = 1 + static_cast<uint32_t>(random() % model.size());
                // Used bytes are taken off while the entry is still present. DeleteEntry may then
                // move position (to the new count when the last entry goes), so the entry number
                // is saved first.
                page.AdjustUsedBytes(position, false);
                const uint32_t removed = position;
                page.DeleteEntry(position);
                model.erase(model.begin() + (removed - 1));
                counts.erase(counts.begin() + (removed - 1));
                continue;
              }
              const TKey key = random_key();
              const auto position = static_cast<uint32_t>(random() % (model.size() + 1));
              // Values stay within 1..kAllocatedPages, because on branch pages the value is a
              // child page, and the load rejects child 0 or pages past the file.
              const auto value = static_cast<int32_t>(1 + random() % kAllocatedPages);
              // Counts are set on every kind of page. Leaf and full-text pages ignore them, as
              // SubtreeCounts shows.
              const uint32_t count = static_cast<uint32_t>(random());
              Insert(page, key, position, value);
              page.SetEntryKeyCount(position + 1, count);
              // An insert that overfills the page is undone and filling stops, so the model never
              // holds an entry the page cannot encode.
              if (page.IsOverfull()) {
                uint32_t undo = position + 1;
                page.AdjustUsedBytes(undo, false);
                page.DeleteEntry(undo);
                break;
              }
              model.insert(model.begin() + position, {key, value});
              counts.insert(counts.begin() + position, count);
            }
            const std::string where = std::string(kind.name) + " mode " + std::to_string(compression) +
                                      (unique ? " unique" : " non-unique") + " K=" + std::to_string(key_size) +
                                      " round " + std::to_string(round) + " (seed " + std::to_string(seed) + ")";
            ASSERT_EQ(page.EntryCount(), model.size()) << where;
            const uint32_t kept_used = page.UsedBytes();
            const std::vector<uint8_t> image = Encode(page);
            // Every byte of the image is the page's, whatever its room held.
            EXPECT_EQ(Encode(page, 0x55), image) << where;
            // Saving clears the dirty flag and leaves the kept used-byte count unchanged.
            EXPECT_FALSE(page.Dirty()) << where;
            EXPECT_EQ(page.UsedBytes(), kept_used) << where;
            auto copy_owner = Decode(format, image);
            TPage& copy = *copy_owner;
            ASSERT_EQ(copy.EntryCount(), model.size()) << where;
            EXPECT_EQ(copy.PageType(), kind.type) << where;
            EXPECT_EQ(copy.UsedBytes(), kept_used) << where;
            for (uint32_t n = 1; n <= model.size(); ++n) {
              const TKey decoded(copy.GetEntryKey(n), copy.GetEntryKey(n) + key_size);
              ASSERT_EQ(decoded, model[n - 1].first) << where << " entry " << n;
              EXPECT_EQ(copy.GetEntryValue(n), model[n - 1].second) << where << " entry " << n;
              // Only branch pages carry subtree counts, and a full-text branch reads 0 whatever
              // was set.
              if (page.IsBranch()) {
                EXPECT_EQ(copy.GetEntryKeyCount(n), kind.no_counts ? 0 : counts[n - 1]) << where << " entry " << n;
              }
              // Entry 1 has no predecessor, so only later entries have d and t to compare.
              if (page.IsCompressedLeaf() && n > 1) {
                EXPECT_EQ(copy.GetLeadingDuplicates(n), page.GetLeadingDuplicates(n)) << where << " entry " << n;
                EXPECT_EQ(copy.GetTrailingZeros(n), page.GetTrailingZeros(n)) << where << " entry " << n;
              }
            }
            // Encoding the decoded page gives the same image again.
            EXPECT_EQ(Encode(copy), image) << where;
            // Loaded over a spoilt block, the page holds the same bytes.
            reused->SetKeyFormat(format);
            std::vector<uint8_t> again = image;
            // The reused page still holds the previous round's block, spoilt with 0xEE. After this
            // load its size and bytes must match a fresh decode exactly.
            reused->LoadFromDisk(again.data());
            ASSERT_EQ(reused->Size(), copy.Size()) << where;
            EXPECT_EQ(std::memcmp(reused->Data(), copy.Data(), copy.Size()), 0) << where;
            EXPECT_EQ(reused->UsedBytes(), kept_used) << where;
            // Spoiling the block after the check makes the next round load over garbage.
            std::memset(reused->Data(), 0xEE, reused->Size());
          }
        }
      }
    }
  }
  // Guards against skipped formats and early stops leaving too few pages for the sweep to mean
  // much.
  EXPECT_GT(pages, 300);
}

TEST_F(IndexPageTest, Capacities) {
  // Capacity is the payload divided by the uncompressed entry size: the key plus a 4-byte value,
  // plus a 4-byte count on branches that keep counts. Compression does not raise it. With a
  // 13-byte header the payload is 1011, and a 337-byte key gives 345-byte branch entries, so 2
  // fit.
  struct TCase {
    const char* what;
    TPageKeyFormat format;
    uint8_t type;
    uint32_t capacity;
  } cases[] = {
      {"branch with counts", {20, true, false, 0}, kPageTypeBranch, kPayload / 28},
      {"root branch with counts", {20, true, false, 0}, kPageTypeRootBranch, kPayload / 28},
      {"branch of the full-text index", {68, false, true, 3}, kPageTypeBranch, kPayload / 72},
      {"leaf", {20, true, false, 0}, kPageTypeLeaf, kPayload / 24},
      {"compressed root leaf", {20, true, false, 3}, kPageTypeRootLeaf, kPayload / 24},
      {"largest key of the page size", {337, true, false, 0}, kPageTypeBranch, 2},
  };
  for (const TCase& c : cases) EXPECT_EQ(MakePage(c.format, c.type)->GetCapacity(), c.capacity) << c.what;

  // An uncompressed page is overfull one entry past its capacity.
  auto leaf_owner = MakePage({20, true, false, 0}, kPageTypeLeaf);
  TPage& leaf = *leaf_owner;
  const TKey key(20, 7);
  for (uint32_t n = 0; n < leaf.GetCapacity(); ++n) Insert(leaf, key, n, 1);
  EXPECT_FALSE(leaf.IsOverfull());
  // One entry past capacity.
  Insert(leaf, key, leaf.EntryCount(), 1);
  EXPECT_TRUE(leaf.IsOverfull());
  // Saving an overfull page raises instead of producing an image.
  EXPECT_EQ(ErrorOf([&] { Encode(leaf); }), VORLEK_INDEXCORRUPT);
  EXPECT_TRUE(leaf.Dirty());  // nothing of it reached the image
}

TEST_F(IndexPageTest, SharedPrefixesHoldMoreThanTheUncompressedCapacity) {
  // Non-unique, K = 40, full compression. The keys differ only in bytes 38 and 39, so d stays
  // large and each entry takes far less than its plain 44 bytes.
  auto page_owner = MakePage({40, false, false, kKeyCompressionFull}, kPageTypeLeaf);
  TPage& page = *page_owner;
  const uint32_t plain_capacity = page.GetCapacity();
  TKey key(40, 0x61);
  uint32_t n = 0;
  // Three times the plain capacity bounds the loop in case the page never overfills.
  for (; n < 3 * plain_capacity; ++n) {
    key[39] = static_cast<uint8_t>(n);
    key[38] = static_cast<uint8_t>(n >> 8);
    Insert(page, key, n, static_cast<int32_t>(n + 1));
    if (page.IsOverfull()) break;
  }
  EXPECT_GT(n, plain_capacity);
  // The entry that overfilled the page went past the payload by at most 12 bytes.
  EXPECT_LE(page.UsedBytes(), kPayload + 12);
  uint32_t last = page.EntryCount();
  // Removing the overfilling entry brings the page back within its payload.
  page.AdjustUsedBytes(last, false);
  page.DeleteEntry(last);
  EXPECT_FALSE(page.IsOverfull());
  auto copy_owner = Decode(page.KeyFormat(), Encode(page));
  TPage& copy = *copy_owner;
  EXPECT_EQ(copy.EntryCount(), page.EntryCount());
  // Values were n + 1, so the last entry's value equals the entry count.
  EXPECT_EQ(copy.GetEntryValue(copy.EntryCount()), static_cast<int32_t>(copy.EntryCount()));
}

TEST_F(IndexPageTest, PositionsOfInsertAndDelete) {
  auto page_owner = MakePage({2, true, false, 0}, kPageTypeLeaf);
  TPage& page = *page_owner;
  uint32_t position = 0;
  // On an empty page, insertion point 0 makes this entry number 1.
  page.InsertEntry(Bytes({2, 2}).data(), position);
  EXPECT_EQ(position, 1u);
  position = 0;
  page.InsertEntry(Bytes({1, 1}).data(), position);
  EXPECT_EQ(position, 1u);
  // Insertion point 2 with two entries appends, so position becomes 3.
  position = 2;
  page.InsertEntry(Bytes({3, 3}).data(), position);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(page.GetEntryKey(1)[0], 1);
  EXPECT_EQ(page.GetEntryKey(2)[0], 2);
  EXPECT_EQ(page.GetEntryKey(3)[0], 3);

  position = 3;  // the last entry: the position drops to the new count
  page.DeleteEntry(position);
  EXPECT_EQ(position, 2u);
  // Deleting the first entry leaves position at 1, which now names the old entry 2.
  position = 1;
  page.DeleteEntry(position);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(page.GetEntryKey(1)[0], 2);

  position = 5;
  // With 1 entry, only insertion points 0 and 1 are valid, so 5 raises.
  EXPECT_EQ(ErrorOf([&] { page.InsertEntry(Bytes({9, 9}).data(), position); }), VORLEK_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { page.GetEntryKey(2); }), VORLEK_INDEXCORRUPT);
  // Entry numbers start at 1, so 0 is out of range just like 2.
  EXPECT_EQ(ErrorOf([&] { page.GetEntryKey(0); }), VORLEK_INDEXCORRUPT);

  auto empty_owner = MakePage({2, true, false, 0}, kPageTypeLeaf);
  TPage& empty = *empty_owner;
  // An empty page reads value 0 for entry 1 instead of raising.
  EXPECT_EQ(empty.GetEntryValue(1), 0);
  empty.SetEntryValue(1, 5);  // ignored
  EXPECT_EQ(empty.EntryCount(), 0);
}

TEST_F(IndexPageTest, SubtreeCounts) {
  auto branch_owner = MakePage({3, true, false, 0}, kPageTypeBranch);
  TPage& branch = *branch_owner;
  EXPECT_EQ(branch.GetEntryKeyCount(1), 0u);  // empty branch page
  for (uint32_t n = 0; n < 4; ++n) {
    Insert(branch, TKey(3, static_cast<uint8_t>(n)), n, static_cast<int32_t>(n + 1));
    // The counts are 10, 20, 30 and 40.
    branch.SetEntryKeyCount(n + 1, 10 * (n + 1));
  }
  branch.IncEntryKeyCount(2);
  branch.DecEntryKeyCount(4);
  // After +1 on entry 2 and −1 on entry 4 the counts are 10, 21, 30 and 39.
  EXPECT_EQ(branch.GetEntryKeyCount(2), 21u);
  EXPECT_EQ(branch.GetTotalKeyCount(), 10u + 21 + 30 + 39);
  EXPECT_EQ(branch.GetKeysBefore(1), 0u);
  // GetKeysBefore(n) sums entries 1 to n − 1: 10 + 21 = 31. n = count + 1 gives the total, 100.
  EXPECT_EQ(branch.GetKeysBefore(3), 31u);
  EXPECT_EQ(branch.GetKeysBefore(5), 100u);

  auto leaf_owner = MakePage({3, true, false, 0}, kPageTypeLeaf);
  TPage& leaf = *leaf_owner;
  for (uint32_t n = 0; n < 4; ++n) Insert(leaf, TKey(3, 1), n, 1);
  leaf.SetEntryKeyCount(1, 50);  // no counts on leaf pages
  // Each leaf entry counts as one key, so totals and keys-before are plain entry counts.
  EXPECT_EQ(leaf.GetEntryKeyCount(1), 1u);
  EXPECT_EQ(leaf.GetTotalKeyCount(), 4u);
  EXPECT_EQ(leaf.GetKeysBefore(3), 2u);

  auto text_owner = MakePage({3, false, true, 3}, kPageTypeBranch);
  TPage& text = *text_owner;
  Insert(text, TKey(3, 1), 0, 1);
  text.SetEntryKeyCount(1, 50);  // the full-text index keeps none
  EXPECT_EQ(text.GetEntryKeyCount(1), 0u);
}

TEST_F(IndexPageTest, RawPagesCarryTheirPayloadUnchanged) {
  auto page_owner = MakePage({}, kPageTypeRaw);
  TPage& page = *page_owner;
  // A raw page has no entries. Its data is sized to the whole payload before SetData fills it.
  page.ResizeToPageSize();
  ASSERT_EQ(page.Size(), kPayload);
  std::vector<uint8_t> payload(kPayload);
  for (uint32_t i = 0; i < kPayload; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  page.SetData(payload.data());
  page.SetNextPage(12);
  const std::vector<uint8_t> image = Encode(page);
  EXPECT_EQ(Encode(page, 0x55), image);
  EXPECT_EQ(image[0], kPageTypeRaw);
  // The payload follows the header unchanged, and the next-page link travels in the header.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin() + kPageHeaderSize));
  auto copy_owner = Decode({}, image);
  TPage& copy = *copy_owner;
  EXPECT_TRUE(copy.IsRaw());
  EXPECT_EQ(copy.NextPage(), 12);
  ASSERT_EQ(copy.Size(), kPayload);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), copy.Data()));
}

TEST_F(IndexPageTest, KeysRewrittenInPlaceAreStoredWhole) {
  // The B-tree may rewrite a key by position; the counts of the next entry
  // kept in memory then no longer fit, and must not decide what is stored.
  auto page_owner = MakePage({6, true, false, kKeyCompressionFull}, kPageTypeLeaf);
  TPage& page = *page_owner;
  Insert(page, Bytes({1, 2, 3, 0, 0, 0}), 0, 1);
  // Entry 2 shares 1, 2, 3 with entry 1, so the d kept for it is 3.
  Insert(page, Bytes({1, 2, 3, 4, 0, 0}), 1, 2);
  page.SetEntryKey(Bytes({9, 9, 9, 9, 9, 9}).data(), 1);
  // Both keys are rewritten in place. The saved d and t must come from the current keys, or entry
  // 2 would be stored as a tail of the 9s.
  page.SetEntryKey(Bytes({1, 2, 3, 4, 5, 6}).data(), 2);
  auto copy_owner = Decode(page.KeyFormat(), Encode(page));
  TPage& copy = *copy_owner;
  EXPECT_EQ(TKey(copy.GetEntryKey(1), copy.GetEntryKey(1) + 6), Bytes({9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(TKey(copy.GetEntryKey(2), copy.GetEntryKey(2) + 6), Bytes({1, 2, 3, 4, 5, 6}));
}

// A leaf without key compression holds its entries in memory as its image
// does (key, then record number), so that a load is one copy and a cached
// page takes no more memory than its entries' encoding. Other pages, and a
// leaf whose key is too short for a search's 8-byte reads, keep the counts,
// d and t after each value.
TEST_F(IndexPageTest, PlainLeavesHoldTheirEntriesAsEncoded) {
  // Expected entry sizes. A plain leaf stores the key and a 4-byte record: 40 + 4 = 44, 5 + 4 = 9
  // and 4 + 4 = 8. The 2-byte leaf and the other pages add a 4-byte count and one byte each for d
  // and t: 2 + 10 = 12 and 40 + 10 = 50.
  struct TCase {
    const char* what;
    TPageKeyFormat format;
    uint8_t type;
    uint32_t entry_size;
  } cases[] = {
      {"plain leaf", {40, false, false, kKeyCompressionNone}, kPageTypeLeaf, 44},
      {"plain root leaf", {5, true, false, kKeyCompressionNone}, kPageTypeRootLeaf, 9},
      {"leaf of a 4-byte key", {4, true, false, kKeyCompressionNone}, kPageTypeLeaf, 8},
      {"leaf of a 2-byte key", {2, true, false, kKeyCompressionNone}, kPageTypeLeaf, 12},
      {"compressed leaf", {40, false, false, kKeyCompressionFull}, kPageTypeLeaf, 50},
      {"branch", {40, false, false, kKeyCompressionNone}, kPageTypeBranch, 50},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto page_owner = MakePage(c.format, c.type);
    TPage& page = *page_owner;
    const uint32_t key_size = c.format.key_size;
    for (uint32_t n = 0; n < 6; ++n) {
      TKey key(key_size, 0);
      // The first bytes of the six keys differ, so compression finds no shared head to drop.
      for (uint32_t i = 0; i < key_size; ++i) key[i] = static_cast<uint8_t>(n * 31 + i);
      Insert(page, key, n, static_cast<int32_t>(100 + n));
    }
    EXPECT_EQ(page.EntrySize(), c.entry_size);
    const std::vector<uint8_t> image = Encode(page);
    auto copy_owner = Decode(c.format, image);
    TPage& copy = *copy_owner;
    EXPECT_EQ(copy.EntrySize(), c.entry_size);
    ASSERT_EQ(copy.Size(), 6 * c.entry_size);
    // The copy holds the same in-memory entry bytes as the built page, whichever layout applies.
    EXPECT_EQ(std::memcmp(copy.Data(), page.Data(), copy.Size()), 0);
    for (uint32_t n = 1; n <= 6; ++n) {
      EXPECT_EQ(copy.GetEntryValue(n), static_cast<int32_t>(99 + n));
      EXPECT_EQ(copy.GetLeadingDuplicates(n), page.GetLeadingDuplicates(n));
      EXPECT_EQ(copy.GetTrailingZeros(n), page.GetTrailingZeros(n));
    }
    // Saving the copy gives back the same image, so the load lost nothing the save needs.
    EXPECT_EQ(Encode(copy), image);
  }
}

// A page whose type changes between leaf and branch while it has entries
// (the layouts above differ) keeps every key and value; a subtree count it
// gains is zero, and its image is the one of a page built as that type.
TEST_F(IndexPageTest, EntriesSurviveAChangeBetweenLeafAndBranch) {
  struct TCase {
    const char* what;
    uint8_t from;
    uint8_t to;
    uint8_t compression;
  } cases[] = {
      {"leaf to branch", kPageTypeLeaf, kPageTypeBranch, kKeyCompressionNone},
      {"root branch to root leaf", kPageTypeRootBranch, kPageTypeRootLeaf, kKeyCompressionNone},
      {"root leaf to leaf", kPageTypeRootLeaf, kPageTypeLeaf, kKeyCompressionNone},
      {"compressed leaf to branch", kPageTypeLeaf, kPageTypeBranch, kKeyCompressionDuplicates},
  };
  const uint16_t key_size = 12;
  // Keys differ in byte 0, and everything after byte 5 is zero, which gives the compressed case
  // tails to drop.
  const auto key_of = [](uint32_t n) {
    TKey key(key_size, 0);
    key[0] = static_cast<uint8_t>(1 + n);
    key[5] = static_cast<uint8_t>(n * 3);
    return key;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TPageKeyFormat format{key_size, true, false, c.compression};
    auto changed_owner = MakePage(format, c.from);
    auto built_owner = MakePage(format, c.to);
    TPage& changed = *changed_owner;
    TPage& built = *built_owner;
    for (uint32_t n = 0; n < 5; ++n) {
      Insert(changed, key_of(n), n, static_cast<int32_t>(10 + n));
      Insert(built, key_of(n), n, static_cast<int32_t>(10 + n));
    }
    changed.SetPageType(c.to);
    // Used bytes are recomputed on both pages after the layout switch, so the images are compared
    // on equal terms.
    changed.CalcUsedBytes();
    built.CalcUsedBytes();
    ASSERT_EQ(changed.EntryCount(), 5u);
    for (uint32_t n = 1; n <= 5; ++n) {
      EXPECT_EQ(TKey(changed.GetEntryKey(n), changed.GetEntryKey(n) + key_size), key_of(n - 1));
      EXPECT_EQ(changed.GetEntryValue(n), static_cast<int32_t>(9 + n));
      // Counts the page gains must match those of the page built as the new type, where Insert
      // never sets a count.
      EXPECT_EQ(changed.GetEntryKeyCount(n), built.GetEntryKeyCount(n));
    }
    // Equal images show the type change left nothing of the old layout behind.
    EXPECT_EQ(Encode(changed), Encode(built));
  }
}

// Header and entries of a damaged page image.
std::vector<uint8_t> PageImage(uint32_t size, uint8_t type, uint16_t count, std::vector<uint8_t> entries,
                               int32_t prior = 0, int32_t next = 0) {
  // The image starts zeroed. Header fields go at the offsets the page reads, entries follow
  // kPageHeaderSize, and the used-bytes field stays 0.
  std::vector<uint8_t> image(size, 0);
  image[0] = type;
  WriteUInt16Value(image.data() + 1, count);
  WriteInt32Value(image.data() + 3, prior);
  WriteInt32Value(image.data() + 7, next);
  std::copy(entries.begin(), entries.end(), image.begin() + kPageHeaderSize);
  return image;
}

TEST_F(IndexPageTest, DamagedImagesRaiseAndLeaveThePageAlone) {
  const TPageKeyFormat plain{4, true, false, 0};
  const TPageKeyFormat counts{4, true, false, 0};
  const TPageKeyFormat dup{4, true, false, kKeyCompressionDuplicates};
  const TPageKeyFormat trail{8, false, false, kKeyCompressionTrailing};
  const TPageKeyFormat full{8, true, false, kKeyCompressionFull};
  // Worked cases: a plain K = 4 leaf holds kPayload / 8 entries, so one more runs past the page. A
  // second duplicate entry with d = 5 or 255 exceeds K = 4. t = 5 on a non-unique K = 8 key
  // reaches into its 4-byte suffix. d = 6 with t = 3 covers 9 of 8 bytes. 200 zeroed entries of at
  // least 9 bytes each run past the payload.
  struct TCase {
    const char* what;
    TPageKeyFormat format;
    std::vector<uint8_t> image;
  } cases[] = {
      {"an unknown page type", plain, PageImage(kPageSize, 5, 0, {})},
      {"an entry count past the page", plain, PageImage(kPageSize, kPageTypeLeaf, kPayload / 8 + 1, {})},
      {"the largest entry count", dup, PageImage(kPageSize, kPageTypeLeaf, 65535, {})},
      {"a prior page past the file", plain, PageImage(kPageSize, kPageTypeLeaf, 0, {}, kAllocatedPages + 1)},
      {"a next page below 0", plain, PageImage(kPageSize, kPageTypeRaw, 0, {}, 0, -3)},
      {"a child page 0", counts, PageImage(kPageSize, kPageTypeBranch, 1, {1, 2, 3, 4, 0, 0, 0, 0, 9, 0, 0, 0})},
      {"the next page as a child", counts,
       PageImage(kPageSize, kPageTypeRootBranch, 1, {1, 2, 3, 4, 0x89, 0x13, 0, 0, 9, 0, 0, 0})},
      {"leading duplicates beyond the key", dup,
       PageImage(kPageSize, kPageTypeLeaf, 2, {0, 1, 2, 3, 4, 1, 0, 0, 0, 5, 1, 0, 0, 0})},
      {"leading duplicates of 255", dup,
       PageImage(kPageSize, kPageTypeLeaf, 2, {0, 1, 2, 3, 4, 1, 0, 0, 0, 255, 1, 0, 0, 0})},
      {"trailing zeros into the RecordID suffix", trail,
       PageImage(kPageSize, kPageTypeLeaf, 1, {5, 1, 2, 3, 4, 1, 0, 0, 0})},
      {"leading and trailing together beyond the key", full,
       PageImage(kPageSize, kPageTypeLeaf, 2, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 0, 0, 6, 3, 1, 0, 0, 0})},
      {"compressed entries running off the page", dup,
       PageImage(kPageSize, kPageTypeLeaf, 200, std::vector<uint8_t>(kPayload, 0))},
      {"a key size the page size cannot hold", {338, true, false, 0},
       PageImage(kPageSize, kPageTypeLeaf, 1, std::vector<uint8_t>(342, 1))},
      {"an unknown compression", {4, true, false, 4}, PageImage(kPageSize, kPageTypeLeaf, 1, {1, 2, 3, 4, 1, 0, 0, 0})},
  };
  for (const TCase& c : cases) {
    // Every case loads over a root leaf holding one entry valued 77.
    auto page_owner = MakePage(c.format, kPageTypeRootLeaf);
    TPage& page = *page_owner;
    Insert(page, TKey(c.format.key_size, 3), 0, 77);
    std::vector<uint8_t> image = c.image;
    // After the raise, the type, count and entry value must all be as they were before the load.
    EXPECT_EQ(ErrorOf([&] { page.LoadFromDisk(image.data()); }), VORLEK_INDEXCORRUPT) << c.what;
    EXPECT_EQ(page.PageType(), kPageTypeRootLeaf) << c.what;
    EXPECT_EQ(page.EntryCount(), 1) << c.what;
    EXPECT_EQ(page.GetEntryValue(1), 77) << c.what;
  }

  // The stored used-byte count is not trusted: what the entries take is.
  std::vector<uint8_t> image = PageImage(kPageSize, kPageTypeLeaf, 2, {0, 1, 2, 3, 4, 1, 0, 0, 0, 3, 9, 2, 0, 0, 0});
  // Had the stored 60000 been used, the page would read as overfull.
  WriteUInt16Value(image.data() + kPageUsedBytesOffset, 60000);
  auto page_owner = Decode(dup, image);
  TPage& page = *page_owner;
  // Entry 1 takes 9 bytes, and entry 2 with d = 3 takes 1 + 1 + 4 = 6, for 15.
  EXPECT_EQ(page.UsedBytes(), 15u);
  EXPECT_FALSE(page.IsOverfull());
  EXPECT_EQ(TKey(page.GetEntryKey(2), page.GetEntryKey(2) + 4), Bytes({1, 2, 3, 9}));
}

}  // namespace
}  // namespace vorlek
