/*
 * Checks the bit-count helpers and TRecordsBitmap, a bitmap of records numbered from 1 up to its
 * size, through its public calls only. BitmapWith and SetRecords build a bitmap from a record list
 * and read it back, so most cases compare plain vectors. Fixed tables cover size changes,
 * out-of-range record numbers, counted walks forward and back, and combining bitmaps of the same
 * or other sizes. Two seeded random runs repeat the same operations on a vector<bool> model and
 * check size, count and every bit. Two tests also watch the sparse list form turn into words past
 * ListLimit and back again after an AND.
 */
#include "engine/lib/records_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "engine/lib/bit_count.h"

namespace vorlek {
namespace {

// Whichever way the processor counts (its instruction or the portable
// form), words of every density count as a bit-by-bit walk does, alone and
// in a run.
TEST(BitCountTest, CountsAgreeWithABitByBitWalk) {
  const uint32_t seed = 20261216;
  // The fixed seed makes a failure repeatable, and the trace also shows which counting path
  // ProcessorCountsBits reports, so a failure points at one path.
  SCOPED_TRACE(::testing::Message() << "seed " << seed << ", instruction " << ProcessorCountsBits());
  std::mt19937_64 random(seed);
  // Edge words come first: no bits, all 64 bits, only the top bit and only the lowest bit.
  std::vector<uint64_t> words = {0, ~uint64_t{0}, uint64_t{1} << 63, 1};
  // Each random word keeps about a quarter of its bits after one AND. Even steps AND in a third
  // word, leaving about one bit in eight, and odd steps AND with all ones, which keeps the
  // quarter, so sparse and denser words are both covered.
  for (int i = 0; i < 200; ++i) words.push_back(random() & random() & (i % 2 == 0 ? random() : ~uint64_t{0}));
  uint64_t total = 0;
  for (const uint64_t word : words) {
    uint32_t walked = 0;
    // The reference count shifts each of the 64 positions down to bit 0 and adds it. It does not
    // depend on either counting path.
    for (int bit = 0; bit < 64; ++bit) walked += static_cast<uint32_t>((word >> bit) & 1);
    ASSERT_EQ(CountWordBits(word), walked) << word;
    total += walked;
  }
  // Counting the whole run at once must give the sum of the single-word counts, and a run of
  // length zero must count 0.
  EXPECT_EQ(CountSetBits(words.data(), words.size()), total);
  EXPECT_EQ(CountSetBits(words.data(), 0), 0u);
}

// Builds a bitmap of the given size and sets each listed record with SetBit. A listed number
// outside 1..size is dropped, as the out-of-range test shows.
TRecordsBitmap BitmapWith(uint32_t size, std::initializer_list<uint32_t> records) {
  TRecordsBitmap bitmap(size);
  for (const uint32_t record : records) bitmap.SetBit(record);
  return bitmap;
}

// Reads back the set records in ascending order by probing 1..Size() with GetBit. Record 0 is
// never probed because numbering starts at 1.
std::vector<uint32_t> SetRecords(const TRecordsBitmap& bitmap) {
  std::vector<uint32_t> records;
  for (uint32_t record = 1; record <= bitmap.Size(); ++record) {
    if (bitmap.GetBit(record)) records.push_back(record);
  }
  return records;
}

TEST(RecordsBitmapTest, ShrinkingClearsRecordsThatFallOutside) {
  TRecordsBitmap bitmap(40);
  bitmap.SetAll();
  ASSERT_EQ(bitmap.CountSet(), 40u);

  // Shrinking 40 set records to 33 leaves exactly records 1..33 set.
  bitmap.SetSize(33);
  EXPECT_EQ(bitmap.CountSet(), 33u);
  EXPECT_TRUE(bitmap.GetBit(33));
  EXPECT_FALSE(bitmap.GetBit(34));

  // Growing again must not bring back 34..40. Shrinking dropped them for good, and records added
  // by growth start clear.
  bitmap.SetSize(40);
  EXPECT_EQ(bitmap.CountSet(), 33u);
  for (uint32_t record = 34; record <= 40; ++record) EXPECT_FALSE(bitmap.GetBit(record)) << record;

  // Across a word boundary of the storage, and down to nothing.
  bitmap.SetSize(200);
  bitmap.SetAll();
  // 65 is 64 plus one, so a single record is kept past the first 64. Growing back to 200 must show
  // only those 65.
  bitmap.SetSize(65);
  bitmap.SetSize(200);
  EXPECT_EQ(bitmap.CountSet(), 65u);
  // Shrinking to zero drops every record, so growing to 10 afterwards shows none set.
  bitmap.SetSize(0);
  bitmap.SetSize(10);
  EXPECT_EQ(bitmap.CountSet(), 0u);
}

TEST(RecordsBitmapTest, WholeBitmapOperationsKeepRecordsPastSizeClear) {
  struct TCase {
    uint32_t size;
  };
  // The sizes sit on both sides of 32, 64 and 128 records, so the last, partly used part of the
  // storage is tried at many fill levels.
  for (const TCase c : {TCase{1}, TCase{31}, TCase{32}, TCase{33}, TCase{63}, TCase{64}, TCase{65}, TCase{128}}) {
    SCOPED_TRACE(c.size);
    TRecordsBitmap bitmap(c.size);
    // Inverting a fresh, all-clear bitmap must set exactly size records. Any unused bits inverted
    // past the size would show up as extra records once the bitmap grows on the next lines.
    bitmap.Invert();
    EXPECT_EQ(bitmap.CountSet(), c.size);
    // Nothing may appear past the size when it grows again.
    bitmap.SetSize(c.size + 70);
    EXPECT_EQ(bitmap.CountSet(), c.size);
    EXPECT_FALSE(bitmap.GetBit(c.size + 1));

    bitmap.SetSize(c.size);
    bitmap.ClearAll();
    EXPECT_EQ(bitmap.CountSet(), 0u);
    bitmap.SetAll();
    EXPECT_EQ(bitmap.CountSet(), c.size);
    bitmap.Invert();
    EXPECT_EQ(bitmap.CountSet(), 0u);

    TRecordsBitmap wider(c.size + 40);
    wider.SetAll();
    // ORing with a bitmap 40 records wider, all set, may only set records up to this bitmap's
    // size. The grow on the next lines proves nothing spilled past it.
    bitmap.OrWith(wider);
    EXPECT_EQ(bitmap.CountSet(), c.size);
    bitmap.SetSize(c.size + 40);
    EXPECT_EQ(bitmap.CountSet(), c.size);
  }
}

TEST(RecordsBitmapTest, RecordNumbersOutsideTheSizeAreIgnored) {
  TRecordsBitmap bitmap(10);
  // 0 is below the first record, 11 is just past size 10, and 64 and the largest uint32_t lie far
  // outside. SetBit must ignore all of them and GetBit must read them as clear.
  for (const uint32_t record : {0u, 11u, 64u, 0xFFFFFFFFu}) {
    bitmap.SetBit(record);
    EXPECT_FALSE(bitmap.GetBit(record)) << record;
  }
  EXPECT_EQ(bitmap.CountSet(), 0u);
}

TEST(RecordsBitmapTest, FindNextAndPrior) {
  // Records 1..32 set, then 36 and 42.
  TRecordsBitmap bitmap(50);
  for (uint32_t record = 1; record <= 32; ++record) bitmap.SetBit(record);
  bitmap.SetBit(36);
  bitmap.SetBit(42);

  struct TCase {
    bool forward;
    uint32_t from;
    uint32_t count;
    bool found;
    uint32_t to;  // the position afterwards (unchanged when not found)
  };
  // FindNext moves to the count-th set record after the position, and FindPrior does the same
  // backwards. On a miss each returns false and leaves the position alone. With 34 records set,
  // from 0 a count of 34 reaches 42 and 35 fails. Backwards from 42 with count 4 passes 36, 32 and
  // 31 and stops at 30. Count 0 never finds anything, and a start past the size, such as 51, walks
  // back from the last record.
  const TCase cases[] = {
      {true, 0, 1, true, 1},
      {true, 0, 20, true, 20},
      {true, 0, 32, true, 32},
      {true, 0, 33, true, 36},
      {true, 0, 34, true, 42},
      {true, 0, 35, false, 0},
      {true, 0, 40, false, 0},
      {true, 32, 1, true, 36},
      {true, 36, 1, true, 42},
      {true, 42, 1, false, 42},
      {true, 50, 1, false, 50},
      {true, 0xFFFFFFFF, 1, false, 0xFFFFFFFF},
      {true, 0, 0, false, 0},
      {false, 1, 1, false, 1},
      {false, 0, 1, false, 0},
      {false, 51, 1, true, 42},
      {false, 0xFFFFFFFF, 2, true, 36},
      {false, 42, 1, true, 36},
      {false, 42, 2, true, 32},
      {false, 42, 4, true, 30},
      {false, 42, 33, true, 1},
      {false, 42, 34, false, 42},
      {false, 33, 32, true, 1},
      {false, 2, 1, true, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.forward ? "next" : "prior") << " from " << c.from << " count "
                                    << c.count);
    uint32_t position = c.from;
    const bool found = c.forward ? bitmap.FindNext(position, c.count) : bitmap.FindPrior(position, c.count);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(position, c.to);
  }

  // A default-constructed bitmap has no records, so both walks fail from any start.
  TRecordsBitmap empty;
  uint32_t position = 0;
  EXPECT_FALSE(empty.FindNext(position));
  position = 5;
  EXPECT_FALSE(empty.FindPrior(position));
}

TEST(RecordsBitmapTest, FindNextInBothWalksTheSharedRecordsOnly) {
  struct TCase {
    uint32_t size;
    std::initializer_list<uint32_t> mine;
    uint32_t other_size;
    std::initializer_list<uint32_t> other;
    std::vector<uint32_t> shared;
  };
  // Each case gives both bitmaps and the records expected in both, in order. The last case has an
  // empty other of size zero, so nothing is shared.
  const TCase cases[] = {
      {10, {}, 10, {1, 2}, {}},
      {10, {1, 2, 3}, 10, {2, 3, 4}, {2, 3}},
      // Across words, at word edges, at the last record.
      {200, {1, 64, 65, 128, 129, 200}, 200, {64, 65, 129, 150, 200}, {64, 65, 129, 200}},
      // The other is shorter: records past its size count as clear in it.
      {200, {5, 70, 199}, 70, {5, 70}, {5, 70}},
      {70, {5, 64, 70}, 300, {5, 64, 70, 250}, {5, 64, 70}},
      {100, {99, 100}, 0, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", other size " << c.other_size);
    const TRecordsBitmap mine = BitmapWith(c.size, c.mine);
    const TRecordsBitmap other = BitmapWith(c.other_size, c.other);
    std::vector<uint32_t> found;
    // Starting at 0 puts the first record, 1, within reach of the walk.
    uint32_t record = 0;
    while (mine.FindNextInBoth(other, record)) found.push_back(record);
    EXPECT_EQ(found, c.shared);
    // Past the last one the record stays where it was.
    const uint32_t last = record;
    EXPECT_FALSE(mine.FindNextInBoth(other, record));
    EXPECT_EQ(record, last);
  }
}

TEST(RecordsBitmapTest, CombiningWithBitmapsOfSameAndOtherSizes) {
  struct TCase {
    TRecordsBitmap left;
    TRecordsBitmap right;
    std::vector<uint32_t> anded;
    std::vector<uint32_t> ored;
  };
  // In the shorter-other case, 80 and 99 survive the OR but not the AND, because 70 is the other's
  // last record. In the longer-other case, 34 and 150 set in the right never appear, because the
  // left has only 33 records.
  const TCase cases[] = {
      {BitmapWith(70, {1, 2, 64, 65, 70}), BitmapWith(70, {2, 3, 65, 69}), {2, 65}, {1, 2, 3, 64, 65, 69, 70}},
      {BitmapWith(64, {1, 64}), BitmapWith(64, {64}), {64}, {1, 64}},
      // The other is shorter: its missing records count as clear.
      {BitmapWith(100, {5, 80, 99}), BitmapWith(70, {5, 6, 70}), {5}, {5, 6, 70, 80, 99}},
      // The other is longer: records past this size never appear.
      {BitmapWith(33, {1, 33}), BitmapWith(200, {1, 2, 34, 150}), {1}, {1, 2, 33}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.left.Size());
    TRecordsBitmap anded = c.left;
    anded.AndWith(c.right);
    EXPECT_EQ(SetRecords(anded), c.anded);
    // AND and OR keep the left bitmap's own size whatever the right's size is.
    EXPECT_EQ(anded.Size(), c.left.Size());
    TRecordsBitmap ored = c.left;
    ored.OrWith(c.right);
    EXPECT_EQ(SetRecords(ored), c.ored);
    // Growing the OR result by 200 records must not reveal anything the right bitmap held past the
    // left's size.
    ored.SetSize(c.left.Size() + 200);
    EXPECT_EQ(ored.CountSet(), c.ored.size());
  }
}

TEST(RecordsBitmapTest, AssignTakesSizeAndBits) {
  TRecordsBitmap target = BitmapWith(300, {1, 200, 300});
  const TRecordsBitmap source = BitmapWith(70, {3, 70});
  // Assign takes the source's size of 70 as well as its bits. Records 200 and 300 go, and the
  // regrow to 300 on the following lines shows they do not come back.
  target.Assign(source);
  EXPECT_EQ(target.Size(), 70u);
  EXPECT_EQ(SetRecords(target), (std::vector<uint32_t>{3, 70}));
  target.SetSize(300);
  EXPECT_EQ(SetRecords(target), (std::vector<uint32_t>{3, 70}));

  TRecordsBitmap grown = BitmapWith(5, {5});
  // Assigning a larger source, 129 records into 5, grows the target to hold record 129.
  grown.Assign(BitmapWith(129, {1, 129}));
  EXPECT_EQ(SetRecords(grown), (std::vector<uint32_t>{1, 129}));
}

// Random operations checked against a plain vector of flags.
TEST(RecordsBitmapTest, RandomOperationsAgreeWithASimpleModel) {
  const uint32_t seed = 20240611;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  TRecordsBitmap bitmap;
  std::vector<bool> model(1, false);  // model[0] unused: records are 1-based
  // The model's size is its length minus the unused slot 0.
  auto size = [&] { return static_cast<uint32_t>(model.size() - 1); };
  // Draws evenly from 0 to limit, both ends included.
  auto pick = [&](uint32_t limit) { return std::uniform_int_distribution<uint32_t>(0, limit)(random); };

  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    // Ten outcomes: resize one in ten, set three in ten, clear, invert and combine one each, and
    // the counted walks three in ten.
    switch (pick(9)) {
      case 0: {
        const uint32_t new_size = pick(300);
        bitmap.SetSize(new_size);
        model.resize(new_size + 1, false);
        break;
      }
      case 1:
      case 2:
      case 3: {
        // The draw can give 0 or size+1. Those numbers must leave the bitmap unchanged, which the
        // model mirrors by ignoring them.
        const uint32_t record = pick(size() + 1);
        bitmap.SetBit(record);
        if (record >= 1 && record <= size()) model[record] = true;
        break;
      }
      case 4: {
        const uint32_t record = pick(size() + 1);
        bitmap.ClearBit(record);
        if (record >= 1 && record <= size()) model[record] = false;
        break;
      }
      case 5: {
        bitmap.Invert();
        for (uint32_t r = 1; r <= size(); ++r) model[r] = !model[r];
        break;
      }
      case 6: {
        // The other bitmap has the same size, with each record set on a fair coin.
        TRecordsBitmap other(size());
        std::vector<bool> other_model(model.size(), false);
        for (uint32_t r = 1; r <= size(); ++r) {
          if (pick(1) == 1) {
            other.SetBit(r);
            other_model[r] = true;
          }
        }
        const bool use_and = pick(1) == 1;
        if (use_and) {
          bitmap.AndWith(other);
        } else {
          bitmap.OrWith(other);
        }
        for (uint32_t r = 1; r <= size(); ++r) {
          model[r] = use_and ? (model[r] && other_model[r]) : (model[r] || other_model[r]);
        }
        break;
      }
      default: {
        const uint32_t from = pick(size() + 1);
        const uint32_t count = pick(5) + 1;
        const bool forward = pick(1) == 1;
        // The expected position starts as the start, matching the rule that a miss leaves the
        // position unchanged.
        uint32_t expected = from;
        bool expected_found = false;
        uint32_t seen = 0;
        if (forward) {
          for (uint32_t r = from + 1; r <= size(); ++r) {
            if (model[r] && ++seen == count) {
              expected = r;
              expected_found = true;
              break;
            }
          }
        } else {
          // The test r-- > 1 checks before it decrements, so the first record examined is
          // min(from, size+1) - 1 and the last is 1. For from = size + 1 the walk starts at the
          // last record.
          for (uint32_t r = std::min(from, size() + 1); r-- > 1;) {
            if (model[r] && ++seen == count) {
              expected = r;
              expected_found = true;
              break;
            }
          }
        }
        uint32_t position = from;
        const bool found = forward ? bitmap.FindNext(position, count) : bitmap.FindPrior(position, count);
        ASSERT_EQ(found, expected_found) << (forward ? "next" : "prior") << " from " << from << " count " << count;
        ASSERT_EQ(position, expected);
        break;
      }
    }
    uint32_t model_count = 0;
    for (uint32_t r = 1; r <= size(); ++r) model_count += model[r] ? 1 : 0;
    ASSERT_EQ(bitmap.Size(), size());
    ASSERT_EQ(bitmap.CountSet(), model_count);
    // Records 0 and size+1 are probed too and must always read as clear.
    for (uint32_t r = 0; r <= size() + 1; ++r) ASSERT_EQ(bitmap.GetBit(r), r >= 1 && r <= size() && model[r]) << r;
  }
}

// A set holds few records as a list (or the few it leaves out, inverted)
// and turns into words once the list passes its limit; an AND with a list
// answers with a list again.
TEST(RecordsBitmapTest, ListTurnsIntoWordsPastItsLimit) {
  const uint32_t size = 256 * 100;
  // The assertion fixes the limit at 100 for 25600 records, so the counts below are exact.
  const uint32_t limit = TRecordsBitmap::ListLimit(size);
  ASSERT_EQ(limit, 100u);
  struct TCase {
    const char* name;
    bool inverted;  // start from every record and clear, else set
  };
  for (const TCase c : {TCase{"set", false}, TCase{"left out", true}}) {
    SCOPED_TRACE(c.name);
    TRecordsBitmap set(size);
    if (c.inverted) set.SetAll();
    // Backwards, so that the list takes them out of order.
    for (uint32_t i = limit; i >= 1; --i) c.inverted ? set.ClearBit(i * 7) : set.SetBit(i * 7);
    // With exactly limit changes, the records 7, 14 up to 700, the bitmap is still in the list
    // form, either set records or left-out ones.
    EXPECT_FALSE(set.IsDense());
    EXPECT_EQ(set.CountSet(), c.inverted ? size - limit : limit);
    // The change of record 25600, beyond the 100 already listed, passes the limit and turns the
    // bitmap into words.
    c.inverted ? set.ClearBit(size) : set.SetBit(size);
    EXPECT_TRUE(set.IsDense());
    EXPECT_EQ(set.CountSet(), c.inverted ? size - limit - 1 : limit + 1);
    EXPECT_EQ(set.GetBit(7), !c.inverted);
    EXPECT_EQ(set.GetBit(8), c.inverted);

    TRecordsBitmap few(size);
    for (const uint32_t record : {7u, 8u, 700u, size}) few.SetBit(record);
    // ANDing with a four-record list brings the result back to a list. Set case: {7, 700, 25600}
    // remain. Left-out case: only 8 remains, since 7, 700 and 25600 were cleared.
    set.AndWith(few);
    EXPECT_FALSE(set.IsDense());
    EXPECT_EQ(SetRecords(set), c.inverted ? (std::vector<uint32_t>{8}) : (std::vector<uint32_t>{7, 700, size}));
  }
}

// Clearing a listed record leaves a hole that repeats the record before it
// until the list is next tidied: walks and counts pass over holes, and a
// record set again fills one.
TEST(RecordsBitmapTest, WalksPassOverClearedRecordsOfAList) {
  for (const bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "left out" : "set");
    TRecordsBitmap set(256 * 64);
    if (inverted) set.SetAll();
    // In the left-out form a record is put by clearing it, so "on" always means a listed record in
    // either form.
    auto put = [&](uint32_t record, bool on) { on != inverted ? set.SetBit(record) : set.ClearBit(record); };
    for (uint32_t record = 10; record <= 100; record += 10) put(record, true);
    put(20, false);
    put(10, false);
    put(40, false);
    ASSERT_FALSE(set.IsDense());
    uint32_t record = 0;
    if (!inverted) {
      // Records 30 and 50..100 remain. The second record after 0 is 50, the second before 60 is
      // 30, and nothing lies before 30.
      EXPECT_EQ(set.CountSet(), 7u);
      ASSERT_TRUE(set.FindNext(record, 2));
      EXPECT_EQ(record, 50u);
      ASSERT_TRUE(set.FindPrior(record = 60, 2));
      EXPECT_EQ(record, 30u);
      EXPECT_FALSE(set.FindPrior(record));
    } else {
      // Left out: 30 and 50 to 100.
      EXPECT_EQ(set.CountSet(), set.Size() - 7);
      // 30 is left out, so three steps from 28 pass 29 and 31 and stop at 32. Back from 52, 50 is
      // left out, so the walk passes 51 and 49 and stops at 48.
      ASSERT_TRUE(set.FindNext(record = 28, 3));
      EXPECT_EQ(record, 32u);
      ASSERT_TRUE(set.FindPrior(record = 52, 3));
      EXPECT_EQ(record, 48u);
    }
    // Putting 20 again fills its hole: 20 reads as put, 10 stays cleared, and the count rises to
    // 8.
    put(20, true);
    EXPECT_TRUE(set.GetBit(20) != inverted);
    EXPECT_FALSE(set.GetBit(10) != inverted);
    EXPECT_EQ(set.CountSet(), inverted ? set.Size() - 8 : 8u);
  }
}

// The list forms against a plain vector of flags: sets large enough to stay
// lists, records set and cleared in bursts out of order, combined with
// lists, inverted lists and words of the same and other sizes, and walked
// by counts that cross runs of left-out records.
TEST(RecordsBitmapTest, ListFormsAgreeWithASimpleModel) {
  const uint32_t seed = 20261216;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  auto pick = [&](uint32_t limit) { return std::uniform_int_distribution<uint32_t>(0, limit)(random); };

  // Keeps a bitmap and its flag model in step. Every change made through Resize, Put or All
  // updates both, including the rule that out-of-range records change nothing.
  struct TModelled {
    TRecordsBitmap set;
    std::vector<bool> flags = std::vector<bool>(1, false);  // [0] unused
    uint32_t Size() const { return static_cast<uint32_t>(flags.size() - 1); }
    void Resize(uint32_t size) {
      set.SetSize(size);
      flags.resize(size + 1, false);
    }
    void Put(uint32_t record, bool on) {
      on ? set.SetBit(record) : set.ClearBit(record);
      if (record >= 1 && record <= Size()) flags[record] = on;
    }
    void All(bool on) {
      on ? set.SetAll() : set.ClearAll();
      std::fill(flags.begin() + 1, flags.end(), on);
    }
  };
  // A set of the given size in one of the forms: few records, all but few,
  // or about half (words).
  auto make_other = [&](uint32_t size) {
    TModelled other;
    other.Resize(size);
    // Form 0 sets a few records, form 1 sets all and clears a few, and form 2 sets each record on
    // a coin, which is too many for a list.
    const uint32_t form = pick(2);
    if (form == 1) other.All(true);
    // Forms 0 and 1 touch up to size/128 + 2 records, so 34 at 4096 records. Form 2 touches every
    // record.
    const uint32_t touches = form == 2 ? size : pick(size / 128 + 2);
    for (uint32_t i = 0; i < touches; ++i) {
      const uint32_t record = form == 2 ? i + 1 : pick(size) + 1;
      other.Put(record, form == 2 ? pick(1) == 1 : form == 0);
    }
    return other;
  };

  TModelled bitmap;
  // 4096 records is large enough for many changes to stay in the list form.
  bitmap.Resize(4096);
  // Steps that ended in each form: the walk must have tried both.
  int as_list = 0;
  int as_words = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t size = bitmap.Size();
    switch (pick(11)) {
      case 0:
        // A shrink starts from at least 50, so a set of 10 records draws a new size from 10 to 50
        // and may grow.
        bitmap.Resize(pick(1) == 1 ? size + pick(40) : std::max<uint32_t>(size, 50) - pick(40));
        break;
      case 1:
      case 2: {
        // A burst in no order, set or cleared, around one spot or anywhere.
        const bool on = pick(1) == 1;
        // The burst lands either within 20 records after this spot, possibly just past the size,
        // or anywhere from 0 to size+1.
        const uint32_t spot = pick(size);
        for (uint32_t i = pick(12); i > 0; --i) bitmap.Put(pick(1) == 1 ? spot + pick(20) : pick(size + 1), on);
        break;
      }
      case 3:
        bitmap.set.Invert();
        for (uint32_t r = 1; r <= size; ++r) bitmap.flags[r] = !bitmap.flags[r];
        break;
      case 4:
        bitmap.All(pick(1) == 1);
        break;
      case 5:
      case 6: {
        // About one combine in four uses another size, up to 100 records past this one.
        const uint32_t other_size = pick(3) == 0 ? pick(size + 100) : size;
        const TModelled other = make_other(other_size);
        const bool use_and = pick(1) == 1;
        use_and ? bitmap.set.AndWith(other.set) : bitmap.set.OrWith(other.set);
        for (uint32_t r = 1; r <= size; ++r) {
          // Records past the other's size count as clear in it.
          const bool theirs = r <= other.Size() && other.flags[r];
          bitmap.flags[r] = use_and ? bitmap.flags[r] && theirs : bitmap.flags[r] || theirs;
        }
        break;
      }
      case 7: {
        const TModelled other = make_other(pick(3) == 0 ? pick(size + 100) : size);
        // 0 marks "none found", because records start at 1.
        uint32_t expected = 0;
        const uint32_t from = pick(size);
        for (uint32_t r = from + 1; r <= size && expected == 0; ++r)
          if (bitmap.flags[r] && r <= other.Size() && other.flags[r]) expected = r;
        uint32_t position = from;
        ASSERT_EQ(bitmap.set.FindNextInBoth(other.set, position), expected != 0) << "from " << from;
        ASSERT_EQ(position, expected != 0 ? expected : from);
        break;
      }
      default: {
        const uint32_t from = pick(size + 2);
        // About one walk in four uses a large count, up to half the size, so it crosses long runs
        // of left-out records.
        const uint32_t count = pick(3) == 0 ? pick(size / 2) + 1 : pick(4) + 1;
        const bool forward = pick(1) == 1;
        uint32_t expected = from;
        bool expected_found = false;
        uint32_t seen = 0;
        if (forward) {
          for (uint32_t r = from + 1; r <= size && !expected_found; ++r)
            if (bitmap.flags[r] && ++seen == count) expected = r, expected_found = true;
        } else {
          for (uint32_t r = std::min(from, size + 1); r-- > 1 && !expected_found;)
            if (bitmap.flags[r] && ++seen == count) expected = r, expected_found = true;
        }
        uint32_t position = from;
        const bool found = forward ? bitmap.set.FindNext(position, count) : bitmap.set.FindPrior(position, count);
        ASSERT_EQ(found, expected_found) << (forward ? "next" : "prior") << " from " << from << " count " << count;
        ASSERT_EQ(position, expected);
        break;
      }
    }
    uint32_t model_count = 0;
    for (uint32_t r = 1; r <= bitmap.Size(); ++r) model_count += bitmap.flags[r] ? 1 : 0;
    ASSERT_EQ(bitmap.set.Size(), bitmap.Size());
    ASSERT_EQ(bitmap.set.CountSet(), model_count);
    // Tallies which form each step ended in, for the checks at the end.
    ++(bitmap.set.IsDense() ? as_words : as_list);
    // The full sweep of every bit runs only on every tenth step. Size and count are checked on
    // each step.
    if (step % 10 == 0) {
      for (uint32_t r = 0; r <= bitmap.Size() + 1; ++r)
        ASSERT_EQ(bitmap.set.GetBit(r), r >= 1 && r <= bitmap.Size() && bitmap.flags[r]) << r;
    }
  }
  // Both forms must have been reached often, or the run has not tested the list form against the
  // words.
  EXPECT_GT(as_list, 1000);
  EXPECT_GT(as_words, 300);
}

}  // namespace
}  // namespace vorlek
