#include "engine/core/buffer_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"
#include "testing/fake_table.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ErrorOf;

// The table of every file here, without strict change detection unless a
// test asks for it.
class TFakeTable : public testing::TFakeTable {
 public:
  TFakeTable() : testing::TFakeTable("customer", "sales") { strict_change_detection = false; }

  // What the table's journal would be told is about to change.
  void BeforeFileWrite(TEngineFile& /*file*/, int64_t offset, int64_t count) override {
    if (refuse_writes) Engine().RaiseError(VORLEK_WRITEERR, {.table = "journal"});
    announced.emplace_back(offset, count);
  }

  // The runs of a flush's batch are announced together, each as
  // BeforeFileWrite above as well.
  void BeforeFileWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) override {
    announcements.push_back(ranges);
    testing::TFakeTable::BeforeFileWrites(file, ranges);
  }
  std::vector<std::pair<int64_t, int64_t>> announced;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> announcements;
  bool refuse_writes = false;
};

class TFakeCursor : public TCursorServices {
 public:
  bool CheckTableChanged() override {
    ++change_checks;
    return changed;
  }
  uint32_t CursorReadAhead(uint8_t direction) override {
    last_direction = direction;
    ++record_read_ahead_calls;
    return read_ahead;
  }
  uint32_t GetBlobReadAhead(uint32_t n) override {
    blob_blocks_asked = n;
    return blob_read_ahead;
  }
  void DoRepairLog(std::string_view line) override { log.emplace_back(line); }

  bool changed = false;
  int change_checks = 0;
  uint32_t read_ahead = 1;
  int record_read_ahead_calls = 0;
  uint32_t blob_read_ahead = 1;
  uint32_t blob_blocks_asked = 0;
  uint8_t last_direction = 0;
  std::vector<std::string> log;
};

// One disk transfer: where it started and how many bytes it asked for.
struct TTransfer {
  int64_t offset;
  uint32_t size;
  bool operator==(const TTransfer&) const = default;
};

// A unit of the test file that asks to be kept ahead when its number is one
// the file lists (as an index file's branch pages do). The file is asked
// each time: a spare buffer serves the next file of the class.
class TKeptTestBuffer : public TBuffer {
 public:
  using TBuffer::TBuffer;
  bool KeptAhead() const override;
};

// A buffered file with small units, its buffer count held here, and every
// transfer recorded.
class TTestFile : public TBufferedFile {
 public:
  static constexpr uint32_t kDiskSize = 16;
  static constexpr int64_t kFirstOffset = 40;

  TTestFile(TTableServices& table, TTableFileKind kind = TTableFileKind::Data) : TBufferedFile(table, kind) {}

  void IncBufferCount() override { ++buffer_count; }
  uint32_t DiskSize() const override { return disk_size; }
  int64_t FirstBufferOffset() const override { return kFirstOffset; }
  uint32_t BufferCount() const override { return buffer_count; }
  uint32_t ChangeCounter() const override { return 0; }
  uint32_t CacheCapacity() const override {
    return capacity ? *capacity : TBufferedFile::CacheCapacity();
  }
  uint32_t MaxReadAhead() const override { return max_read_ahead ? *max_read_ahead : TBufferedFile::MaxReadAhead(); }
  uint32_t GrowthStep() const override { return growth_step ? *growth_step : TBufferedFile::GrowthStep(); }
  std::unique_ptr<TBuffer> CreateBuffer() override { return std::make_unique<TKeptTestBuffer>(*this); }

  uint32_t Read(void* buffer, uint32_t count, bool allow_short) override {
    reads.push_back({Seek(kFileSeekCurrent, 0), count});
    return TBufferedFile::Read(buffer, count, allow_short);
  }
  void Write(const void* buffer, uint32_t count) override {
    writes.push_back({Seek(kFileSeekCurrent, 0), count});
    TBufferedFile::Write(buffer, count);
  }
  uint32_t ReadAt(int64_t offset, void* buffer, uint32_t count, bool allow_short) override {
    reads.push_back({offset, count});
    return TBufferedFile::ReadAt(offset, buffer, count, allow_short);
  }
  void WriteAt(int64_t offset, const void* buffer, uint32_t count) override {
    if (failing_write && writes.size() == *failing_write) throw std::runtime_error("write refused");
    writes.push_back({offset, count});
    TBufferedFile::WriteAt(offset, buffer, count);
  }

  uint32_t disk_size = kDiskSize;
  uint32_t buffer_count = 0;
  std::optional<uint32_t> capacity;
  std::optional<uint32_t> max_read_ahead;
  std::optional<uint32_t> growth_step;
  // The numbers of the units kept ahead of the others.
  std::vector<uint32_t> kept_ahead;
  // The write of this index in writes is refused (nothing written).
  std::optional<size_t> failing_write;
  std::vector<TTransfer> reads;
  std::vector<TTransfer> writes;
};

bool TKeptTestBuffer::KeptAhead() const {
  const std::vector<uint32_t>& kept = static_cast<const TTestFile&>(File()).kept_ahead;
  return std::find(kept.begin(), kept.end(), BufferNo()) != kept.end();
}

// The disk image every test writes for buffer n before the cache sees it.
std::vector<uint8_t> Pattern(uint32_t n, uint32_t size = TTestFile::kDiskSize) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i + 1);
  return bytes;
}

std::vector<uint8_t> Contents(const TBuffer& buffer) { return {buffer.Data(), buffer.Data() + buffer.Size()}; }

TTransfer Span(uint32_t first, uint32_t count) {
  return {TTestFile::kFirstOffset + int64_t{first - 1} * TTestFile::kDiskSize, count * TTestFile::kDiskSize};
}

class BufferCacheTest : public ::testing::Test {
 protected:
  BufferCacheTest() : file_(table_) {}

  // Creates the file with buffers 1..count of Pattern content: in memory,
  // or on disk in folder when one is given.
  void MakeFile(uint32_t count, std::optional<uint32_t> capacity = 8, const std::string& folder = {}) {
    file_.InMemory = folder.empty();
    file_.FileName = (folder.empty() ? std::string() : folder + "/") + "BufferCacheTest_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".dat";
    file_.CreateFile();
    std::vector<uint8_t> filler(TTestFile::kFirstOffset, 0xEE);
    file_.TEngineFile::Write(filler.data(), static_cast<uint32_t>(filler.size()));
    for (uint32_t n = 1; n <= count; ++n) file_.TEngineFile::Write(Pattern(n).data(), TTestFile::kDiskSize);
    file_.buffer_count = count;
    file_.capacity = capacity;
    file_.max_read_ahead = 8;
    file_.AfterOpen();
  }
  ~BufferCacheTest() override {
    file_.Close();
    if (!file_.FileName.empty()) Engine().Files().DeleteFile(file_.FileName, true);
  }

  // The disk image of buffer n as the file holds it.
  std::vector<uint8_t> OnDisk(uint32_t n) {
    std::vector<uint8_t> bytes(TTestFile::kDiskSize);
    file_.Seek(kFileSeekStart, file_.BufferOffset(n));
    file_.TEngineFile::Read(bytes.data(), TTestFile::kDiskSize, false);
    return bytes;
  }

  // Gets buffer n without read-ahead and releases it at once.
  void Touch(uint32_t n) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    file_.ReleaseBuffer(buffer);
  }

  // Gets buffer n, fills it with value and releases it dirty.
  void Modify(uint32_t n, uint8_t value) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> bytes(buffer->Size(), value);
    buffer->SetData(bytes.data());
    file_.ReleaseBuffer(buffer);
  }

  TFakeTable table_;
  TTestFile file_;
};

TEST(CacheCapacityTest, FollowsTheSettingsAndNeverFallsToZero) {
  struct TCase {
    uint32_t payload, max_size, max_count, overhead, expected;
  } cases[] = {
      {256, 32768, 8192, kRecordBufferOverhead, 112},   // records of 256 bytes with the defaults
      {4096 - 13, 65536, 8192, kPageBufferOverhead, 15},  // index pages of 4096 bytes
      {40000, 32768, 8192, kRecordBufferOverhead, 1},   // payload larger than the setting: 0 becomes 1
      {0, 32768, 50, kRecordBufferOverhead, 50},        // no payload: the count setting
      {8, 32768, 10, kRecordBufferOverhead, 10},        // the count caps the size
      {16, 32768, 0, kRecordBufferOverhead, 1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CacheCapacityFor(c.payload, c.max_size, c.max_count, c.overhead), c.expected)
        << c.payload << " " << c.max_size << " " << c.max_count;
}

TEST(CacheCapacityTest, KindsTakeTheirOwnSettingsAndValues) {
  TFakeTable table;
  TTestFile data(table, TTableFileKind::Data);
  data.disk_size = 256;
  TTestFile index(table, TTableFileKind::Index);
  index.disk_size = 4096;
  TTestFile blob(table, TTableFileKind::Blob);
  blob.disk_size = 1024;

  EXPECT_EQ(data.PayloadSize(), 256u);
  EXPECT_EQ(index.PayloadSize(), 4096u - 13);
  EXPECT_EQ(blob.PayloadSize(), 1024u - 18);
  EXPECT_EQ(data.CacheCapacity(), 112u);
  EXPECT_EQ(index.CacheCapacity(), 15u);
  EXPECT_EQ(blob.CacheCapacity(), 32768u / (1006 + 56));
  EXPECT_EQ(data.MaxReadAhead(), 56u);
  EXPECT_EQ(index.MaxReadAhead(), 1u);
  EXPECT_EQ(blob.MaxReadAhead(), 1u);
  EXPECT_EQ(data.RecentProbeDepth(), 4u);
  EXPECT_EQ(index.RecentProbeDepth(), 2u);
  EXPECT_EQ(blob.RecentProbeDepth(), 4u);
  EXPECT_EQ(data.GrowthStep(), 64u);
  EXPECT_EQ(index.GrowthStep(), 4u);
  EXPECT_EQ(blob.GrowthStep(), 32u);

  TFakeCursor cursor;
  cursor.read_ahead = 7;
  cursor.blob_read_ahead = 3;
  EXPECT_EQ(data.CursorReadAhead(&cursor, kReadForward), 7u);
  EXPECT_EQ(cursor.record_read_ahead_calls, 1);
  // A BLOB read asks the cursor for blocks, never for its record read-ahead
  // (which counts keys of whatever index the cursor has current).
  EXPECT_EQ(blob.CursorReadAhead(&cursor, kReadBackward), 3u);
  EXPECT_EQ(cursor.record_read_ahead_calls, 1);
  EXPECT_EQ(index.CursorReadAhead(&cursor, kReadForward), 1u);
  EXPECT_EQ(data.CursorReadAhead(nullptr, kReadForward), 1u);
  EXPECT_EQ(cursor.record_read_ahead_calls, 1);

  // An in-memory table's index file holds its decoded pages up to 8 MiB,
  // capped by the count setting; its other files keep their settings.
  constexpr uint32_t kInMemoryIndexCacheBytes = uint32_t{8} << 20;
  TTestFile memory_index(table, TTableFileKind::Index);
  memory_index.disk_size = 4096;
  memory_index.InMemory = true;
  TTestFile memory_data(table, TTableFileKind::Data);
  memory_data.disk_size = 256;
  memory_data.InMemory = true;
  EXPECT_EQ(memory_index.CacheCapacity(), kInMemoryIndexCacheBytes / (4096 - 13 + kPageBufferOverhead));
  EXPECT_EQ(memory_data.CacheCapacity(), 112u);
  EXPECT_EQ(memory_index.MaxReadAhead(), 1u);
  {
    TDataEngine& settings = Engine();
    const uint32_t saved_count = settings.MaxTableIndexBufferCount();
    const uint32_t saved_size = settings.MaxTableIndexBufferSize();
    settings.SetMaxTableIndexBufferCount(100);
    EXPECT_EQ(memory_index.CacheCapacity(), 100u);
    // A configured cache larger than the bound is kept.
    settings.SetMaxTableIndexBufferCount(8192);
    settings.SetMaxTableIndexBufferSize(kInMemoryIndexCacheBytes * 2);
    EXPECT_EQ(memory_index.CacheCapacity(), kInMemoryIndexCacheBytes * 2 / (4096 - 13 + kPageBufferOverhead));
    settings.SetMaxTableIndexBufferCount(saved_count);
    settings.SetMaxTableIndexBufferSize(saved_size);
  }

  TDataEngine& engine = Engine();
  const uint32_t saved = engine.MaxTableDataBufferSize();
  engine.SetMaxTableDataBufferSize(100);  // smaller than one record
  EXPECT_EQ(data.CacheCapacity(), 1u);
  EXPECT_EQ(data.MaxReadAhead(), 1u);
  engine.SetMaxTableDataBufferSize(saved);
}

TEST(BufferCacheCorruptTest, BufferZeroRaisesTheKindsCorruptionError) {
  struct TCase {
    TTableFileKind kind;
    TErrorCode code;
  } cases[] = {{TTableFileKind::Data, VORLEK_FILECORRUPT},
               {TTableFileKind::Index, VORLEK_INDEXCORRUPT},
               {TTableFileKind::Blob, VORLEK_MEMOCORRUPT}};
  for (const TCase& c : cases) {
    TFakeTable table;
    TTestFile file(table, c.kind);
    try {
      (void)file.GetBuffer(nullptr, 0, kReadNoAhead, false, 0);
      ADD_FAILURE() << "no error";
    } catch (const EVORLEKEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), c.code);
      EXPECT_EQ(error.Context().table, "customer");
      EXPECT_EQ(error.Context().database, "sales");
    }
  }
}

TEST_F(BufferCacheTest, AppendGivesAZeroFilledCleanBufferAndRaisesTheCount) {
  MakeFile(3);
  TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->BufferNo(), 4u);
  EXPECT_EQ(Contents(*buffer), std::vector<uint8_t>(TTestFile::kDiskSize, 0));
  EXPECT_FALSE(buffer->Dirty());
  EXPECT_EQ(buffer->PinCount(), 1);
  EXPECT_EQ(file_.BufferCount(), 4u);
  EXPECT_EQ(file_.Counters().requests_served, 1u);
  EXPECT_EQ(file_.Counters().read_requests, 0u);
  EXPECT_TRUE(file_.reads.empty());
  file_.ReleaseBuffer(buffer);
  EXPECT_EQ(buffer->PinCount(), 0);
  file_.ReleaseBuffer(nullptr);  // ignored
}

TEST_F(BufferCacheTest, AHitIsServedWithoutReading) {
  MakeFile(5);
  TBuffer* first = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Contents(*first), Pattern(2));
  TBuffer* again = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 2);
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->PinCount(), 2);
  EXPECT_EQ(file_.Counters().read_requests, 1u);
  EXPECT_EQ(file_.Counters().disk_reads, 1u);
  EXPECT_EQ(file_.Counters().bytes_read, TTestFile::kDiskSize);
  EXPECT_EQ(file_.Counters().requests_served, 1u);
  EXPECT_EQ(file_.reads, std::vector<TTransfer>{Span(2, 1)});
}

TEST_F(BufferCacheTest, ALargeCacheMovesAHitBufferOnlyOnceItIsInTheOlderHalf) {
  // Large enough for the cache to keep its order approximately.
  constexpr uint32_t kCapacity = 128;
  MakeFile(kCapacity + kCapacity / 2 + 1, kCapacity);
  std::vector<uint32_t> order;
  for (uint32_t n = 1; n <= kCapacity; ++n) {
    Touch(n);
    order.push_back(n);
  }
  ASSERT_EQ(file_.RecentUseOrder(), order);
  // Among the newer half: served where it stands.
  const uint32_t recent = kCapacity - kCapacity / 4;
  Touch(recent);
  EXPECT_EQ(file_.RecentUseOrder(), order);
  // In the older half: moved to the recent end.
  const uint32_t old = 2;
  Touch(old);
  order.erase(std::find(order.begin(), order.end(), old));
  order.push_back(old);
  EXPECT_EQ(file_.RecentUseOrder(), order);
  EXPECT_EQ(file_.Counters().disk_reads, kCapacity);
  // Replacements go from the older end: 1, then the others in their order;
  // neither of the two used again goes while a quarter of the cache turns over.
  for (uint32_t n = kCapacity + 1; n <= kCapacity + kCapacity / 4; ++n) Touch(n);
  const std::vector<uint32_t> cached = file_.CachedBufferNumbers();
  EXPECT_FALSE(std::binary_search(cached.begin(), cached.end(), 1u));
  EXPECT_TRUE(std::binary_search(cached.begin(), cached.end(), old));
  EXPECT_TRUE(std::binary_search(cached.begin(), cached.end(), recent));
  EXPECT_EQ(cached.size(), size_t{kCapacity});
}

TEST_F(BufferCacheTest, BuffersChangingChainsKeepTheirPlaceByLastUse) {
  // Hits in the newer half keep their stamps, so buffers made dirty there
  // join the dirty chain at its oldest end, its newest end and anywhere
  // between, and join the clean chain the same way when flushed.
  constexpr uint32_t kCapacity = 256;
  MakeFile(kCapacity, kCapacity);
  std::vector<uint32_t> order;
  for (uint32_t n = 1; n <= kCapacity; ++n) {
    Touch(n);
    order.push_back(n);
  }
  constexpr uint32_t kHalf = kCapacity / 2;
  for (uint32_t i = 0; i < kHalf; ++i) {
    const uint32_t n = kHalf + 1 + (i * 37) % kHalf;  // 37 is prime to 128: each once
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    buffer->SetDirty(true);
    file_.ReleaseBuffer(buffer);
    ASSERT_EQ(file_.RecentUseOrder(), order) << "after dirtying " << n;
  }
  file_.FlushBuffers(false);
  EXPECT_EQ(file_.RecentUseOrder(), order);
}

TEST_F(BufferCacheTest, ReplacesTheLeastRecentlyUsedCleanUnpinnedBuffer) {
  MakeFile(10, 3);
  Touch(1);
  Touch(2);
  Touch(3);
  Touch(1);  // 1 becomes the most recent
  EXPECT_EQ(file_.RecentUseOrder(), (std::vector<uint32_t>{2, 3, 1}));
  Touch(4);  // replaces 2
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(file_.RecentUseOrder(), (std::vector<uint32_t>{3, 1, 4}));

  TBuffer* pinned = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 3);  // pinned, most recent
  ASSERT_NE(pinned, nullptr);
  Modify(1, 0x55);  // dirty
  Touch(5);         // 4 is the only clean unpinned buffer
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_TRUE(file_.writes.empty());
  EXPECT_EQ(file_.Capacity(), 3u);
  file_.ReleaseBuffer(pinned);
}

TEST_F(BufferCacheTest, AMissWithEveryBufferDirtyWritesThemInRunsThenReplacesOne) {
  MakeFile(10, 3);
  Modify(4, 0xA4);
  Modify(5, 0xA5);
  Modify(7, 0xA7);
  Touch(9);
  // The highest run first: what lies further out goes to disk before what
  // may point at it.
  EXPECT_EQ(file_.writes, (std::vector<TTransfer>{Span(7, 1), Span(4, 2)}));
  EXPECT_EQ(file_.Counters().run_writes, 2u);
  EXPECT_TRUE(table_.written);
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{5, 7, 9}));  // 4 was the least recent
  EXPECT_EQ(OnDisk(4), std::vector<uint8_t>(TTestFile::kDiskSize, 0xA4));
  EXPECT_EQ(OnDisk(5), std::vector<uint8_t>(TTestFile::kDiskSize, 0xA5));
  EXPECT_EQ(OnDisk(7), std::vector<uint8_t>(TTestFile::kDiskSize, 0xA7));
  // The dirty data survived its replacement.
  TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 4);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Contents(*buffer), std::vector<uint8_t>(TTestFile::kDiskSize, 0xA4));
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, DirtyBuffersAreWrittenInRunsOfConsecutiveNumbers) {
  MakeFile(12, 20);
  for (uint32_t n : {9u, 4u, 3u, 5u}) Modify(n, static_cast<uint8_t>(0xB0 + n));
  Touch(6);  // clean, between the runs
  file_.writes.clear();
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(file_.writes, (std::vector<TTransfer>{Span(9, 1), Span(3, 3)}));
  EXPECT_EQ(file_.Counters().run_writes, 2u);
  for (uint32_t n : {3u, 4u, 5u, 9u})
    EXPECT_EQ(OnDisk(n), std::vector<uint8_t>(TTestFile::kDiskSize, static_cast<uint8_t>(0xB0 + n))) << n;
  EXPECT_EQ(OnDisk(6), Pattern(6));
  EXPECT_FALSE(file_.FlushBuffers(false));  // nothing left
  EXPECT_EQ(file_.writes.size(), 2u);
}

// Many runs of changed units less than a page apart (a commit of edits
// spread over the file) go in one transfer with the bytes between them as the
// file holds them; the table hears of the changed runs alone. Fewer runs, or
// runs a page or more apart, go one transfer each, the highest first.
TEST_F(BufferCacheTest, ManyRunsLessThanAPageApartAreWrittenInOneTransfer) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> changed;  // ascending
    std::vector<TTransfer> writes;
  };
  const TCase cases[] = {
      {"five runs a few units apart", {10, 11, 14, 17, 20, 25}, {Span(10, 16)}},
      {"three runs", {10, 13, 16}, {Span(16, 1), Span(13, 1), Span(10, 1)}},
      {"runs a page apart", {10, 267, 524, 781}, {Span(781, 1), Span(524, 1), Span(267, 1), Span(10, 1)}},
      {"two spans", {10, 12, 14, 16, 400, 402, 404, 406},
       {Span(400, 7), Span(10, 7)}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    file_.Close();
    if (!file_.FileName.empty()) Engine().Files().DeleteFile(file_.FileName, true);
    MakeFile(800, 64);
    for (const uint32_t n : test.changed) Modify(n, static_cast<uint8_t>(n));
    file_.writes.clear();
    table_.announced.clear();
    EXPECT_TRUE(file_.FlushBuffers(false));
    EXPECT_EQ(file_.writes, test.writes);
    // Announced: each run of consecutive changed units, nothing between.
    std::vector<std::pair<int64_t, int64_t>> runs;
    for (size_t i = 0; i < test.changed.size(); ++i) {
      const TTransfer unit = Span(test.changed[i], 1);
      if (i > 0 && test.changed[i] == test.changed[i - 1] + 1)
        runs.back().second += unit.size;
      else
        runs.emplace_back(unit.offset, unit.size);
    }
    std::sort(table_.announced.begin(), table_.announced.end());
    EXPECT_EQ(table_.announced, runs);
    for (uint32_t n = 1; n <= 800; ++n) {
      const bool changed = std::binary_search(test.changed.begin(), test.changed.end(), n);
      ASSERT_EQ(OnDisk(n), changed ? std::vector<uint8_t>(TTestFile::kDiskSize, static_cast<uint8_t>(n)) : Pattern(n))
          << "unit " << n;
    }
    EXPECT_EQ(file_.GetSize(), file_.FileSizeFromBuffers());
  }

  // Refused before the transfer: nothing is written and every unit keeps
  // its change for the next flush.
  file_.Close();
  Engine().Files().DeleteFile(file_.FileName, true);
  MakeFile(100, 64);
  for (const uint32_t n : {10u, 12u, 14u, 16u, 18u}) Modify(n, 0x6E);
  file_.writes.clear();
  table_.refuse_writes = true;
  EXPECT_EQ(ErrorOf([&] { file_.FlushBuffers(false); }), VORLEK_WRITEERR);
  EXPECT_TRUE(file_.writes.empty());
  table_.refuse_writes = false;
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(file_.writes, std::vector<TTransfer>{Span(10, 9)});
  for (const uint32_t n : {10u, 12u, 14u, 16u, 18u}) EXPECT_EQ(OnDisk(n), std::vector<uint8_t>(TTestFile::kDiskSize, 0x6E));
  EXPECT_EQ(OnDisk(11), Pattern(11));
}

// A flush announces the runs of its spans together, ascending, before the
// first write, and each once: a journal looks up what it has taken once for
// all of them (one look-up per run showed in a large commit's profile).
TEST_F(BufferCacheTest, AFlushAnnouncesItsRunsTogetherBeforeTheFirstWrite) {
  MakeFile(800, 64);
  // Two joined spans and one lone unit far off, written run by run.
  const std::vector<uint32_t> changed = {10, 12, 14, 16, 400, 401, 403, 405, 407, 700};
  for (const uint32_t n : changed) Modify(n, static_cast<uint8_t>(n));
  table_.announcements.clear();
  table_.announced.clear();
  EXPECT_TRUE(file_.FlushBuffers(false));

  std::vector<std::pair<int64_t, int64_t>> runs;
  for (const uint32_t n : {10u, 12u, 14u, 16u, 400u, 403u, 405u, 407u, 700u}) {
    const TTransfer unit = Span(n, 1);
    runs.emplace_back(unit.offset, n == 400 ? 2 * unit.size : unit.size);
  }
  ASSERT_EQ(table_.announcements.size(), 1u);
  EXPECT_EQ(table_.announcements[0], runs);
  EXPECT_EQ(table_.announced, runs);
  for (uint32_t n = 1; n <= 800; ++n) {
    const bool is_changed = std::find(changed.begin(), changed.end(), n) != changed.end();
    ASSERT_EQ(OnDisk(n), is_changed ? std::vector<uint8_t>(TTestFile::kDiskSize, static_cast<uint8_t>(n)) : Pattern(n))
        << "unit " << n;
  }
}

TEST_F(BufferCacheTest, AStrictFlushRefusesADirtyPinnedBuffer) {
  MakeFile(4);
  TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 2);
  ASSERT_NE(buffer, nullptr);
  std::vector<uint8_t> bytes(buffer->Size(), 0x77);
  buffer->SetData(bytes.data());
  EXPECT_FALSE(file_.FlushBuffers(true));  // skipped while pinned
  EXPECT_EQ(ErrorOf([&] { file_.FlushBuffers(false); }), VORLEK_FILECORRUPT);
  EXPECT_TRUE(buffer->Dirty());
  file_.ReleaseBuffer(buffer);
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(OnDisk(2), bytes);
}

TEST_F(BufferCacheTest, InsideATransactionTheCacheGrowsAndWritesNothing) {
  MakeFile(10, 3);
  file_.growth_step = 4;
  table_.in_transaction = true;
  Modify(1, 1);
  Modify(2, 2);
  Modify(3, 3);
  Touch(4);
  EXPECT_TRUE(file_.writes.empty());
  EXPECT_EQ(file_.Capacity(), 7u);
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{1, 2, 3, 4}));

  // After the transaction the flush writes them, and the cache trims back.
  table_.in_transaction = false;
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(file_.writes, std::vector<TTransfer>{Span(1, 3)});
  file_.ShrinkCache();
  EXPECT_EQ(file_.CachedBufferCount(), 3u);
  EXPECT_EQ(file_.Capacity(), 3u);
}

// More units kept ahead (branch pages) than a small cache holds besides the
// units passing through (leaves): outside a transaction the oldest kept one
// gives way, so the walk reads some of them again; inside one the cache
// grows to keep them all, and the end of the transaction cuts it back.
TEST_F(BufferCacheTest, InsideATransactionUnitsKeptAheadStayAndTheCacheGrows) {
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside");
    file_.Close();
    file_.reads.clear();
    MakeFile(40, 5);
    file_.growth_step = 1;
    file_.kept_ahead = {1, 2, 3, 4, 5, 6};
    table_.in_transaction = in_transaction;
    for (uint32_t leaf = 10; leaf < 30; ++leaf) {
      for (const uint32_t kept : file_.kept_ahead) Touch(kept);
      Touch(leaf);
    }
    const auto kept_reads = std::count_if(file_.reads.begin(), file_.reads.end(), [](const TTransfer& read) {
      return read.offset < Span(7, 1).offset;
    });
    if (in_transaction) {
      EXPECT_EQ(kept_reads, 6);
      EXPECT_EQ(file_.reads.size(), 26u);
      EXPECT_GE(file_.Capacity(), 7u);
    } else {
      EXPECT_GT(kept_reads, 6);
      EXPECT_EQ(file_.Capacity(), 5u);
    }
    table_.in_transaction = false;
    file_.ShrinkCache();
    EXPECT_EQ(file_.CachedBufferCount(), 5u);
    EXPECT_EQ(file_.Capacity(), 5u);
  }
}

// A transaction larger than kPackAfterBuffers: the records beyond it are
// packed, not held in buffers of their own; nothing is written before the
// commit, and the commit writes what an unpacked cache writes.
TEST_F(BufferCacheTest, ALargeTransactionPacksDirtyRecordsAndWritesThemAtTheCommit) {
  constexpr uint32_t kOld = 3000;
  constexpr uint32_t kNew = 4000;
  MakeFile(kOld, 3);
  table_.in_transaction = true;
  TFakeCursor cursor;
  std::map<uint32_t, std::vector<uint8_t>> expected;
  for (uint32_t n = 1; n <= kOld; n += 2) {
    Modify(n, static_cast<uint8_t>(n));
    expected[n] = std::vector<uint8_t>(TTestFile::kDiskSize, static_cast<uint8_t>(n));
  }
  for (uint32_t n = kOld + 1; n <= kOld + kNew; ++n) {
    TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    buffer->SetData(Pattern(n + 7).data());
    file_.ReleaseBuffer(buffer);
    expected[n] = Pattern(n + 7);
  }
  EXPECT_GT(file_.PackedUnitCount(), 0u);
  EXPECT_LE(file_.CachedBufferCount(), size_t{kPackAfterBuffers} + file_.GrowthStep());
  EXPECT_EQ(file_.CachedBufferCount() + file_.PackedUnitCount(), expected.size());

  // A packed record comes back as it was, without a read or a change check;
  // changed again, it is written once, with its last content.
  const size_t reads = file_.reads.size();
  TBuffer* packed = file_.GetBuffer(&cursor, 0, kReadForward, true, 1);
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(Contents(*packed), expected[1]);
  EXPECT_TRUE(packed->Dirty());
  file_.ReleaseBuffer(packed);
  Modify(3, 0xA3);
  expected[3] = std::vector<uint8_t>(TTestFile::kDiskSize, 0xA3);
  EXPECT_EQ(file_.reads.size(), reads);
  EXPECT_EQ(cursor.change_checks, 0);
  // A forward read over packed records keeps them as they are.
  cursor.read_ahead = 8;
  TBuffer* clean = file_.GetBuffer(&cursor, 0, kReadForward, true, 2);
  ASSERT_NE(clean, nullptr);
  EXPECT_EQ(Contents(*clean), Pattern(2));
  file_.ReleaseBuffer(clean);
  EXPECT_TRUE(file_.writes.empty());

  table_.in_transaction = false;
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(file_.PackedUnitCount(), 0u);
  for (const TTransfer& write : file_.writes) EXPECT_LE(write.size, uint32_t{1} << 20);
  for (uint32_t n = 1; n <= kOld + kNew; ++n) {
    const auto found = expected.find(n);
    ASSERT_EQ(OnDisk(n), found != expected.end() ? found->second : Pattern(n)) << "unit " << n;
  }
  // The new records lie in one run, written in one transfer (with the
  // changed old ones below them, a record apart, joined to it).
  const TTransfer appended = Span(kOld + 1, kNew);
  EXPECT_NE(std::find_if(file_.writes.begin(), file_.writes.end(),
                         [&](const TTransfer& write) {
                           return write.offset <= appended.offset &&
                                  write.offset + write.size >= appended.offset + appended.size;
                         }),
            file_.writes.end());
}

// Packed units of an encrypted table are kept enciphered, as the flush
// would stage them, and come back deciphered.
TEST_F(BufferCacheTest, PackedRecordsOfAnEncryptedTableAreWrittenEnciphered) {
  constexpr uint32_t kCount = kPackAfterBuffers + 700;
  MakeFile(0, 3);
  table_.UsePassword("packed");
  table_.in_transaction = true;
  for (uint32_t n = 1; n <= kCount; ++n) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    buffer->SetData(Pattern(n).data());
    file_.ReleaseBuffer(buffer);
  }
  ASSERT_GT(file_.PackedUnitCount(), 0u);
  Modify(1, 0x11);  // unpacked and changed again
  table_.in_transaction = false;
  EXPECT_TRUE(file_.FlushBuffers(false));
  for (uint32_t n = 1; n <= kCount; ++n) {
    std::vector<uint8_t> expected = n == 1 ? std::vector<uint8_t>(TTestFile::kDiskSize, 0x11) : Pattern(n);
    Engine().EncryptBuffer(*table_.cipher, expected.data(), TTestFile::kDiskSize);
    ASSERT_EQ(OnDisk(n), expected) << "unit " << n;
  }
  file_.FreeAllBuffers();
  TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, kCount);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Contents(*buffer), Pattern(kCount));
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, ARollbackForgetsPackedRecords) {
  constexpr uint32_t kCount = kPackAfterBuffers + 500;
  MakeFile(kCount, 3);
  table_.in_transaction = true;
  for (uint32_t n = 1; n <= kCount; ++n) Modify(n, 0x5C);
  EXPECT_GT(file_.PackedUnitCount(), 0u);
  file_.FreeAllBuffers();
  table_.in_transaction = false;
  EXPECT_EQ(file_.PackedUnitCount(), 0u);
  EXPECT_FALSE(file_.FlushBuffers(false));
  EXPECT_TRUE(file_.writes.empty());
  for (uint32_t n : {1u, 2u, kCount}) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Contents(*buffer), Pattern(n));
    file_.ReleaseBuffer(buffer);
  }
}

// A commit whose write fails half way leaves every packed record it has not
// written still packed, and the next flush writes all of them, whether it
// wrote them the first time or not.
TEST_F(BufferCacheTest, AFlushFailingHalfWayKeepsThePackedRecordsForTheNext) {
  // Records further apart than a page: each goes out in a write of its own.
  constexpr uint32_t kCount = 60000;
  constexpr uint32_t kStride = 300;
  const uint32_t engine_memory = Engine().MaxTransactionBufferSize();
  Engine().SetMaxTransactionBufferSize(1024);
  MakeFile(kCount, 3);
  Engine().SetMaxTransactionBufferSize(engine_memory);
  table_.in_transaction = true;
  std::map<uint32_t, uint8_t> changed;
  for (uint32_t n = 1; n <= kCount; n += kStride) {
    const auto value = static_cast<uint8_t>(n % 251 + 1);
    Modify(n, value);
    changed[n] = value;
  }
  ASSERT_GT(file_.PackedUnitCount(), 0u);
  table_.in_transaction = false;
  file_.failing_write = 50;
  EXPECT_THROW(file_.FlushBuffers(false), std::runtime_error);
  EXPECT_EQ(file_.writes.size(), 50u);
  EXPECT_GT(file_.PackedUnitCount(), 0u);
  file_.failing_write.reset();
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(file_.PackedUnitCount(), 0u);
  for (uint32_t n = 1; n <= kCount; ++n) {
    const auto found = changed.find(n);
    ASSERT_EQ(OnDisk(n), found != changed.end() ? std::vector<uint8_t>(TTestFile::kDiskSize, found->second) : Pattern(n))
        << "unit " << n;
  }
  EXPECT_FALSE(file_.FlushBuffers(false));
}

TEST_F(BufferCacheTest, RecordsAndIndexPagesArePackedButBlobBlocksNever) {
  TTestFile index(table_, TTableFileKind::Index);
  TTestFile blob(table_, TTableFileKind::Blob);
  EXPECT_TRUE(file_.PacksDirtyUnits());
  EXPECT_TRUE(index.PacksDirtyUnits());
  EXPECT_FALSE(blob.PacksDirtyUnits());
}

// Images past the memory limit wait in the spill file and come back
// unchanged one by one or as runs that mix held and spilled ones; dropping
// the last one keeps the file for the next images, and a release deletes it.
TEST(PackedImagesTest, ImagesPastTheMemoryLimitGoToTheSpillFileAndComeBack) {
  constexpr uint32_t kSize = 24;
  const testing::TTempFolder folder("packed");
  TPackedImages images;
  images.SetSpill(folder.Path(), 4 * kSize);
  std::map<uint32_t, std::vector<uint8_t>> expected;
  auto add = [&](uint32_t number, uint8_t round) {
    std::vector<uint8_t> image = Pattern(number * 7 + round, kSize);
    images.Add(number, image.data(), kSize);
    expected[number] = image;
  };
  for (uint32_t number = 1; number <= 40; ++number) add(number, 0);
  EXPECT_GT(images.SpilledCount(), 20u);
  EXPECT_LT(images.SpilledCount(), images.Size());
  ASSERT_FALSE(images.SpillFileName().empty());
  EXPECT_TRUE(std::filesystem::exists(images.SpillFileName()));
  // Spilled numbers taken out and packed again (held now), others dropped.
  for (uint32_t number : {3u, 4u, 17u}) {
    images.Remove(number);
    add(number, 1);
  }
  for (uint32_t number : {9u, 10u, 33u}) {
    images.Remove(number);
    expected.erase(number);
    EXPECT_FALSE(images.Contains(number));
  }
  EXPECT_EQ(images.Size(), expected.size());
  for (const auto& [number, image] : expected) {
    ASSERT_TRUE(images.Contains(number)) << number;
    std::vector<uint8_t> read(kSize);
    images.Read(number, read.data());
    EXPECT_EQ(read, image) << number;
  }
  std::vector<uint8_t> run(8 * kSize);
  images.ReadRun(1, 8, run.data());
  for (uint32_t number = 1; number <= 8; ++number)
    EXPECT_EQ(std::vector<uint8_t>(run.begin() + (number - 1) * kSize, run.begin() + number * kSize), expected[number])
        << number;
  const std::string spill_name = images.SpillFileName();
  for (const auto& [number, image] : expected) images.Remove(number);
  EXPECT_EQ(images.Size(), 0u);
  EXPECT_EQ(images.SpillFileName(), spill_name);
  images.Release();
  EXPECT_TRUE(images.SpillFileName().empty());
  EXPECT_FALSE(std::filesystem::exists(spill_name));
}

TEST(PackedImagesTest, ASpillFileCutShortRaisesAReadErrorNamingIt) {
  constexpr uint32_t kSize = 24;
  const testing::TTempFolder folder("packed");
  TPackedImages images;
  images.SetSpill(folder.Path(), kSize);
  for (uint32_t number = 1; number <= 10; ++number) images.Add(number, Pattern(number, kSize).data(), kSize);
  ASSERT_GT(images.SpilledCount(), 0u);
  const std::string spill_name = images.SpillFileName();
  std::filesystem::resize_file(spill_name, 0);
  std::vector<uint8_t> read(kSize);
  const TEngineErrorContext error = testing::RaisedBy([&] { images.Read(1, read.data()); });
  EXPECT_EQ(error.code, VORLEK_READERR);
  EXPECT_EQ(error.table, spill_name);
  images.Release();
  EXPECT_FALSE(std::filesystem::exists(spill_name));
}

TEST(PackedImagesTest, WithoutASpillDirectoryEveryImageStaysInMemory) {
  constexpr uint32_t kSize = 24;
  TPackedImages images;
  images.SetSpill("", 0);
  for (uint32_t number = 1; number <= 10; ++number) images.Add(number, Pattern(number, kSize).data(), kSize);
  EXPECT_EQ(images.SpilledCount(), 0u);
  EXPECT_TRUE(images.SpillFileName().empty());
  std::vector<uint8_t> read(kSize);
  images.Read(10, read.data());
  EXPECT_EQ(read, Pattern(10, kSize));
}

// A process killed in the middle of a transaction leaves its spill file
// behind, full of images. The next spill in that directory deletes it, and
// the images of the new file, written densely however scattered their
// numbers, come back as they were, round after round in the one file.
TEST(PackedImagesTest, ASpillFileLeftByAKilledProcessGoesAndTheNewOneIsReused) {
  constexpr uint32_t kSize = 24;
  constexpr uint32_t kImages = 40;
  const testing::TTempFolder folder("packed");
  auto spill_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
      if (entry.path().filename().string().rfind(kSpillFilePrefix, 0) == 0) names.push_back(entry.path().string());
    return names;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TPackedImages images;
    images.SetSpill(folder.Path(), 4 * kSize);
    for (uint32_t n = 1; n <= kImages; ++n) images.Add(n * 1000, Pattern(n + 77, kSize).data(), kSize);
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> leftovers = spill_files();
  ASSERT_EQ(leftovers.size(), 1u);
  ASSERT_GT(std::filesystem::file_size(leftovers[0]), 0u);

  TPackedImages images;
  images.SetSpill(folder.Path(), 4 * kSize);
  std::string spill_name;
  for (uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << int{round});
    for (uint32_t n = 1; n <= kImages; ++n) images.Add(n * 1000, Pattern(n * 3 + round, kSize).data(), kSize);
    ASSERT_GT(images.SpilledCount(), kImages / 2);
    if (round == 0) spill_name = images.SpillFileName();
    EXPECT_EQ(images.SpillFileName(), spill_name);
    EXPECT_EQ(spill_files(), std::vector<std::string>{spill_name});
    // As large as what went there, not as the numbers' reach.
    EXPECT_EQ(std::filesystem::file_size(spill_name), size_t{images.SpilledCount()} * kSize);
    std::vector<uint8_t> read(kSize);
    for (uint32_t n = 1; n <= kImages; ++n) {
      images.Read(n * 1000, read.data());
      ASSERT_EQ(read, Pattern(n * 3 + round, kSize)) << n;
    }
    images.Clear();
  }
  images.Release();
  EXPECT_TRUE(spill_files().empty());
}

// Images scattered over the numbers (the records a large UPDATE changes)
// go to the spill file one after another, however far apart their numbers
// lie, and come back with a transfer per stretch of the file, not one per
// image. Read back into a span, each image lands at its place and the bytes
// between are left alone.
TEST(PackedImagesTest, ScatteredImagesSpillAndComeBackInAFewTransfers) {
  struct TCase {
    uint32_t image_size;
    uint32_t stride;  // every stride-th number is packed
    uint64_t max_writes;
    uint64_t max_reads;
  };
  constexpr uint32_t kImages = 300;
  constexpr uint32_t kHeldImages = 30;  // the memory limit, in images
  const TCase cases[] = {
      {88, 1, 10, 1},              // consecutive: one write per spill, one read
      {88, 10, 10, 1},             // 792 bytes apart: joined both ways
      {24, 100, 10, 1},            // 2 376 bytes apart: joined
      {88, 100, 10, 1},            // 8 712 bytes apart: together in the file all the same
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "image size " << c.image_size << ", stride " << c.stride);
    const testing::TTempFolder folder("packed");
    TPackedImages images;
    images.SetSpill(folder.Path(), size_t{kHeldImages} * c.image_size);
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < kImages; ++i) {
      const uint32_t number = 1 + i * c.stride;
      numbers.push_back(number);
      images.Add(number, Pattern(number, c.image_size).data(), c.image_size);
    }
    EXPECT_GE(images.SpilledCount(), kImages - kHeldImages);
    EXPECT_LE(images.SpillWrites(), c.max_writes);
    const size_t span = size_t{numbers.back()} * c.image_size;
    std::vector<uint8_t> target(span, 0xEE);
    const uint64_t reads_before = images.SpillReads();
    images.ReadPlaced(numbers.data(), numbers.size(), 1, target.data());
    EXPECT_LE(images.SpillReads() - reads_before, c.max_reads);
    size_t next = 0;
    for (uint32_t number = 1; number <= numbers.back(); ++number) {
      const auto place = target.begin() + std::ptrdiff_t{number - 1} * c.image_size;
      const std::vector<uint8_t> found(place, place + c.image_size);
      if (next < numbers.size() && numbers[next] == number) {
        ASSERT_EQ(found, Pattern(number, c.image_size)) << number;
        ++next;
      } else {
        ASSERT_EQ(found, std::vector<uint8_t>(c.image_size, 0xEE)) << number;
      }
    }
  }
}

// Random packs, re-packs and drops over a few hundred numbers with room for
// a dozen images in memory: the spill passes write stretches over numbers
// that earlier passes spilled, and what comes back, one by one or placed
// into a span, is always the last image packed; the packed numbers are
// found in order both ways.
TEST(PackedImagesTest, ImagesSpilledInManyPassesAgreeWithAModel) {
  constexpr uint32_t kSize = 24;
  constexpr uint32_t kNumbers = 400;
  const uint32_t seed = 20261214;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const testing::TTempFolder folder("packed");
  TPackedImages images;
  images.SetSpill(folder.Path(), 12 * kSize);
  std::map<uint32_t, std::vector<uint8_t>> model;
  for (uint32_t step = 0; step < 4000; ++step) {
    const uint32_t number = 1 + random() % kNumbers;
    if (model.count(number) != 0) {
      images.Remove(number);
      model.erase(number);
      if (random() % 3 == 0) continue;
    }
    std::vector<uint8_t> image = Pattern(number * 5 + step, kSize);
    images.Add(number, image.data(), kSize);
    model[number] = std::move(image);
    if (step % 500 != 499) continue;
    ASSERT_EQ(images.Size(), model.size());
    std::vector<uint32_t> numbers;
    for (const auto& [held, unused] : model) numbers.push_back(held);
    std::vector<uint32_t> ascending;
    for (uint32_t n = images.NextFrom(1); n != 0; n = images.NextFrom(n + 1)) ascending.push_back(n);
    ASSERT_EQ(ascending, numbers) << "step " << step;
    std::vector<uint32_t> descending;
    for (uint32_t n = images.PreviousBelow(kNumbers + 100); n != 0; n = images.PreviousBelow(n)) descending.push_back(n);
    ASSERT_EQ(descending, std::vector<uint32_t>(numbers.rbegin(), numbers.rend())) << "step " << step;
    std::vector<uint8_t> target(size_t{kNumbers} * kSize, 0);
    images.ReadPlaced(numbers.data(), numbers.size(), 1, target.data());
    std::vector<uint8_t> one(kSize);
    for (const auto& [held, expected] : model) {
      const auto place = target.begin() + std::ptrdiff_t{held - 1} * kSize;
      ASSERT_EQ(std::vector<uint8_t>(place, place + kSize), expected) << "step " << step << ", number " << held;
      images.Read(held, one.data());
      ASSERT_EQ(one, expected) << "step " << step << ", number " << held;
    }
  }
  EXPECT_GT(images.SpilledCount(), 0u);
}

// Indexed by number, held and spilled images read back as they were, and
// any change to the images (one placed below the others, one removed, a
// spill) makes reads find them through the directory again, never through
// an index that no longer fits.
TEST(PackedImagesTest, ImagesIndexedByNumberReadBackThroughEveryChange) {
  constexpr uint32_t kSize = 24;
  const testing::TTempFolder folder("packed");
  TPackedImages images;
  images.SetSpill(folder.Path(), 64 * kSize);
  std::map<uint32_t, std::vector<uint8_t>> model;
  uint32_t round = 0;
  auto add = [&](uint32_t number) {
    if (model.count(number) != 0) images.Remove(number);
    std::vector<uint8_t> image = Pattern(number * 11 + round, kSize);
    images.Add(number, image.data(), kSize);
    model[number] = std::move(image);
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(images.Size(), model.size());
    std::vector<uint32_t> numbers;
    for (const auto& [number, unused] : model) numbers.push_back(number);
    const uint32_t last = numbers.back();
    std::vector<uint8_t> target(size_t{last} * kSize, 0);
    images.ReadPlaced(numbers.data(), numbers.size(), 1, target.data());
    std::vector<uint8_t> one(kSize);
    for (const auto& [number, expected] : model) {
      const auto place = target.begin() + std::ptrdiff_t{number - 1} * kSize;
      ASSERT_EQ(std::vector<uint8_t>(place, place + kSize), expected) << "number " << number;
      images.Read(number, one.data());
      ASSERT_EQ(one, expected) << "number " << number;
    }
  };
  // Scattered numbers past one spill: some held, some spilled.
  for (uint32_t number = 5; number < 1000; number += 7) add(number);
  ASSERT_GT(images.SpilledCount(), 0u);
  ASSERT_LT(images.SpilledCount(), images.Size());
  images.IndexByNumber();
  check("indexed");
  struct TChange {
    const char* name;
    std::function<void()> change;
  };
  const TChange changes[] = {
      {"one placed below every other", [&] { add(1); }},
      {"one placed between two", [&] { add(13); }},
      {"a held one removed", [&] {
         const uint32_t last = model.rbegin()->first;
         images.Remove(last);
         model.erase(last);
       }},
      {"a spilled one packed again", [&] { add(5); }},
      {"enough placed to spill again", [&] {
         for (uint32_t number = 2000; number < 2200; number += 2) add(number);
       }},
  };
  for (const TChange& change : changes) {
    ++round;
    images.IndexByNumber();
    change.change();
    check(change.name);
    images.IndexByNumber();
    check(change.name);
  }
}

// The memory of emptied images serves the next ones: whether they were all
// removed (a commit) or cleared at once (a rollback), no image of an earlier
// round is found again, and every new one reads back as it was added; a new
// image size starts afresh.
TEST(PackedImagesTest, ImagesOfALaterRoundNeverMeetTheEarliersInTheirReusedMemory) {
  constexpr uint32_t kSize = 24;
  TPackedImages images;
  images.SetSpill("", size_t{4} << 20);
  struct TRound {
    uint32_t first;
    uint32_t count;
    uint32_t size;
    bool clear;  // else removed one by one
  };
  const TRound rounds[] = {{1, 3000, kSize, false}, {500, 1000, kSize, true}, {1, 5000, kSize, true},
                           {2000, 10, kSize, false}, {7, 300, 40, false},     {1, 3000, kSize, false}};
  uint8_t round_no = 0;
  for (const TRound& round : rounds) {
    SCOPED_TRACE(round_no);
    ++round_no;
    for (uint32_t number = round.first; number < round.first + round.count; ++number)
      images.Add(number, Pattern(number * 3 + round_no, round.size).data(), round.size);
    EXPECT_EQ(images.Size(), round.count);
    EXPECT_EQ(images.ImageSize(), round.size);
    for (uint32_t number : {1u, 6u, 499u, 1999u, 2010u, 5000u, 5001u})
      EXPECT_EQ(images.Contains(number), number >= round.first && number < round.first + round.count) << number;
    std::vector<uint8_t> read(round.size);
    for (uint32_t number = round.first; number < round.first + round.count; ++number) {
      images.Read(number, read.data());
      ASSERT_EQ(read, Pattern(number * 3 + round_no, round.size)) << number;
    }
    if (round.clear) {
      images.Clear();
    } else {
      for (uint32_t number = round.first + round.count; number-- > round.first;) images.Remove(number);
    }
    EXPECT_EQ(images.Size(), 0u);
    EXPECT_FALSE(images.Contains(round.first));
  }
  images.Release();
  EXPECT_EQ(images.Size(), 0u);
  images.Add(9, Pattern(9, kSize).data(), kSize);
  std::vector<uint8_t> read(kSize);
  images.Read(9, read.data());
  EXPECT_EQ(read, Pattern(9, kSize));
}

TEST_F(BufferCacheTest, ShrinkingInsideATransactionKeepsDirtyBuffers) {
  MakeFile(10, 2);
  file_.growth_step = 2;
  table_.in_transaction = true;
  for (uint32_t n = 1; n <= 4; ++n) Modify(n, static_cast<uint8_t>(n));
  file_.ShrinkCache();
  EXPECT_TRUE(file_.writes.empty());
  EXPECT_EQ(file_.CachedBufferCount(), 4u);
  EXPECT_EQ(file_.Capacity(), 4u);
}

// Inside a transaction the cache is full of dirty buffers; the units a read
// brings in are the only clean ones. They must stay until they are asked
// for, whether the cache still grows or already packs: taking them as the
// replacements for one another left only the last, and every other one was
// read again alone.
TEST_F(BufferCacheTest, InsideATransactionUnitsJustReadAreNotReplacedByOneAnother) {
  struct TCase {
    const char* name;
    uint32_t transaction_memory;  // 0: the engine's setting
    bool scattered;               // a scattered batch, else a read-ahead run
  };
  const TCase cases[] = {
      {"growing, scattered batch", 0, true},
      {"growing, read-ahead run", 0, false},
      {"packing, scattered batch", 1024, true},
      {"packing, read-ahead run", 1024, false},
  };
  const uint32_t engine_memory = Engine().MaxTransactionBufferSize();
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.transaction_memory != 0) Engine().SetMaxTransactionBufferSize(test.transaction_memory);
    file_.Close();
    if (!file_.FileName.empty()) Engine().Files().DeleteFile(file_.FileName, true);
    file_.reads.clear();
    file_.writes.clear();
    MakeFile(200, 8);
    Engine().SetMaxTransactionBufferSize(engine_memory);
    file_.growth_step = 1;
    table_.in_transaction = true;
    for (uint32_t n = 1; n <= 40; ++n) Modify(n, static_cast<uint8_t>(n));
    if (test.transaction_memory != 0) {
      ASSERT_GT(file_.PackedUnitCount(), 0u);
    }

    TFakeCursor cursor;
    std::vector<uint32_t> wanted;
    if (test.scattered) {
      wanted = {60, 75, 90, 105, 120, 135, 150, 165, 180, 195};
      ASSERT_TRUE(file_.ReadScattered(&cursor, 0, wanted));
    } else {
      for (uint32_t n = 100; n < 108; ++n) wanted.push_back(n);  // the read-ahead limit
      cursor.read_ahead = static_cast<uint32_t>(wanted.size());
      TBuffer* first = file_.GetBuffer(&cursor, 0, kReadForward, true, wanted.front());
      ASSERT_NE(first, nullptr);
      file_.ReleaseBuffer(first);
    }
    const uint64_t read_requests = file_.Counters().read_requests;
    for (const uint32_t n : wanted) {
      TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, n);
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(Contents(*buffer), Pattern(n)) << n;
      file_.ReleaseBuffer(buffer);
    }
    EXPECT_EQ(file_.Counters().read_requests, read_requests);
    EXPECT_TRUE(file_.writes.empty());

    // The commit still writes every change, packed or not.
    table_.in_transaction = false;
    EXPECT_TRUE(file_.FlushBuffers(false));
    for (uint32_t n = 1; n <= 40; ++n)
      ASSERT_EQ(OnDisk(n), std::vector<uint8_t>(TTestFile::kDiskSize, static_cast<uint8_t>(n))) << n;
    EXPECT_EQ(OnDisk(41), Pattern(41));
  }
}

TEST_F(BufferCacheTest, BackwardReadAheadReadsTheRunEndingWithTheWantedBuffer) {
  MakeFile(20, 16);
  Modify(8, 0x88);          // a dirty copy
  TBuffer* pinned = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 7);
  ASSERT_NE(pinned, nullptr);
  pinned->Data()[0] = 0x70;  // a pinned copy that differs from the disk
  file_.reads.clear();

  TFakeCursor cursor;
  cursor.read_ahead = 5;
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadBackward, true, 10);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(cursor.last_direction, kReadBackward);
  EXPECT_EQ(buffer->BufferNo(), 10u);
  EXPECT_EQ(Contents(*buffer), Pattern(10));
  EXPECT_EQ(file_.reads, std::vector<TTransfer>{Span(6, 5)});
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(file_.RecentUseOrder().back(), 10u);
  for (uint32_t n : {6u, 9u}) {
    TBuffer* other = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    EXPECT_EQ(Contents(*other), Pattern(n));
    file_.ReleaseBuffer(other);
  }
  TBuffer* dirty = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 8);
  EXPECT_EQ(Contents(*dirty), std::vector<uint8_t>(TTestFile::kDiskSize, 0x88));
  EXPECT_TRUE(dirty->Dirty());
  EXPECT_EQ(pinned->Data()[0], 0x70);
  EXPECT_EQ(file_.reads.size(), 1u);
  file_.ReleaseBuffer(dirty);
  file_.ReleaseBuffer(pinned);
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, AFlushDuringAReadLeavesTheRunBeingReadAlone) {
  MakeFile(10, 2);
  file_.growth_step = 2;
  Modify(3, 0x33);
  TBuffer* pinned = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 10);
  ASSERT_NE(pinned, nullptr);
  // Reading 2-4 needs room while 3 is dirty and 10 pinned: writing 3 now and
  // handing out its staged image afterwards would undo the change.
  TFakeCursor cursor;
  cursor.read_ahead = 3;
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadForward, true, 2);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(file_.writes.empty());
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{2, 3, 4, 10}));
  file_.ReleaseBuffer(buffer);
  file_.ReleaseBuffer(pinned);
  TBuffer* three = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 3);
  EXPECT_EQ(Contents(*three), std::vector<uint8_t>(TTestFile::kDiskSize, 0x33));
  EXPECT_TRUE(three->Dirty());
  file_.ReleaseBuffer(three);
  EXPECT_TRUE(file_.FlushBuffers(false));
  EXPECT_EQ(OnDisk(3), std::vector<uint8_t>(TTestFile::kDiskSize, 0x33));
}

TEST_F(BufferCacheTest, AFailedWriteKeepsTheBuffersDirty) {
  MakeFile(6);
  Modify(2, 0x22);
  Modify(3, 0x23);
  file_.TEngineFile::Close();  // the writes of the flush now fail
  EXPECT_EQ(ErrorOf([&] { file_.FlushBuffers(false); }), VORLEK_WRITEERR);
  EXPECT_EQ(file_.CachedBufferCount(), 2u);
  for (uint32_t n : {2u, 3u}) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    EXPECT_TRUE(buffer->Dirty()) << n;
    file_.ReleaseBuffer(buffer);
  }
  file_.FreeAllBuffers();
}

TEST_F(BufferCacheTest, ReadAheadStaysInsideTheFile) {
  struct TCase {
    uint8_t direction;
    uint32_t read_ahead, number;
    TTransfer expected;
  } cases[] = {
      {kReadForward, 5, 8, Span(8, 3)},     // buffers 8-10 exist
      {kReadForward, 5, 2, Span(2, 5)},
      {kReadBackward, 5, 3, Span(1, 3)},    // never the header in front of buffer 1
      {kReadBackward, 5, 1, Span(1, 1)},
      {kReadBackward, 20, 9, Span(8, 2)},   // also limited by the buffers after it
      {kReadForward, 50, 1, Span(1, 8)},    // and by the file's read-ahead limit
      {kReadNoAhead, 5, 4, Span(4, 1)},
      {kReadForward, 0, 4, Span(4, 1)},     // a cursor asking for none still gets one
  };
  for (const TCase& c : cases) {
    MakeFile(10, 16);
    TFakeCursor cursor;
    cursor.read_ahead = c.read_ahead;
    TBuffer* buffer = file_.GetBuffer(&cursor, 0, c.direction, true, c.number);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->BufferNo(), c.number);
    EXPECT_EQ(Contents(*buffer), Pattern(c.number));
    ASSERT_EQ(file_.reads.size(), 1u) << int(c.direction) << " " << c.number;
    EXPECT_EQ(file_.reads[0], c.expected) << int(c.direction) << " " << c.number;
    file_.ReleaseBuffer(buffer);
    file_.Close();
    file_.reads.clear();
  }
}

TEST_F(BufferCacheTest, ReadAheadIsOnlyTakenWhenAllowed) {
  MakeFile(10, 16);
  TFakeCursor cursor;
  cursor.read_ahead = 4;
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadForward, false, 2);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(file_.reads, std::vector<TTransfer>{Span(2, 1)});
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, AMissRunsTheChangeCheckFirst) {
  MakeFile(6);
  TFakeCursor cursor;
  Touch(1);
  TBuffer* hit = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, 1);
  EXPECT_EQ(cursor.change_checks, 0);  // hits never check
  file_.ReleaseBuffer(hit);

  cursor.changed = true;
  EXPECT_EQ(file_.GetBuffer(&cursor, 0, kReadNoAhead, false, 3), nullptr);
  EXPECT_EQ(cursor.change_checks, 1);
  EXPECT_EQ(file_.CachedBufferNumbers(), std::vector<uint32_t>{1});
  EXPECT_EQ(file_.reads.size(), 1u);

  // Under strict change detection the session checks elsewhere.
  table_.strict_change_detection = true;
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, 3);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(cursor.change_checks, 1);
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, AScatteredReadBringsTheMissingUnitsInOneBatch) {
  MakeFile(12, 16);
  file_.buffer_count = 14;  // the header counts two buffers the disk lacks
  TFakeCursor cursor;
  Touch(3);
  Modify(4, 0x5A);
  const uint64_t requests = file_.Counters().read_requests;
  ASSERT_TRUE(file_.ReadScattered(&cursor, 0, {2, 3, 4, 7, 11, 13, 20}));
  EXPECT_EQ(cursor.change_checks, 1);
  EXPECT_EQ(file_.Counters().read_requests, requests + 1);
  // Cached units stay as they are; a short read and a number past the file
  // bring nothing.
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{2, 3, 4, 7, 11}));
  for (const uint32_t n : {2u, 7u, 11u}) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    EXPECT_EQ(Contents(*buffer), Pattern(n)) << n;
    file_.ReleaseBuffer(buffer);
  }
  TBuffer* modified = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 4);
  EXPECT_EQ(Contents(*modified), std::vector<uint8_t>(TTestFile::kDiskSize, 0x5A));
  EXPECT_TRUE(modified->Dirty());
  file_.ReleaseBuffer(modified);
  // The unit the disk lacks: its own read reports it.
  EXPECT_EQ(ErrorOf([&] { (void)file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 13); }), VORLEK_READERR);

  // Nothing missing: no check, no read.
  EXPECT_TRUE(file_.ReadScattered(&cursor, 0, {2, 7}));
  EXPECT_EQ(cursor.change_checks, 1);
  // Changed on disk: nothing read.
  cursor.changed = true;
  EXPECT_FALSE(file_.ReadScattered(&cursor, 0, {5, 6}));
  EXPECT_EQ(cursor.change_checks, 2);
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{2, 3, 4, 7, 11}));
}

TEST_F(BufferCacheTest, AScatteredReadTakesUnitsAFewKilobytesApartInOneRangeAndCachesOnlyThoseWanted) {
  MakeFile(600, 32);
  TFakeCursor cursor;
  Modify(5, 0x5A);
  const uint64_t bytes_before = file_.Counters().bytes_read;
  // 2, 9 and 266 lie at most 4 KB apart (256 units of 16 bytes between 9
  // and 266) and go as one range; 524 lies 257 units past 266 and goes alone.
  ASSERT_TRUE(file_.ReadScattered(&cursor, 0, {2, 9, 266, 524}));
  EXPECT_EQ(file_.Counters().bytes_read - bytes_before, uint64_t{(266 - 2 + 1) + 1} * TTestFile::kDiskSize);
  // The units between are dropped: the dirty one keeps its bytes.
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{2, 5, 9, 266, 524}));
  for (const uint32_t n : {2u, 9u, 266u, 524u}) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    EXPECT_EQ(Contents(*buffer), Pattern(n)) << n;
    EXPECT_FALSE(buffer->Dirty()) << n;
    file_.ReleaseBuffer(buffer);
  }
  TBuffer* modified = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 5);
  EXPECT_EQ(Contents(*modified), std::vector<uint8_t>(TTestFile::kDiskSize, 0x5A));
  EXPECT_TRUE(modified->Dirty());
  file_.ReleaseBuffer(modified);
}

// A batch spread over more bytes than one round stages (a key-order scan's
// read-ahead over many leaves) goes in several rounds of range reads, and
// still caches exactly the units wanted, each with its own bytes.
TEST_F(BufferCacheTest, AScatteredBatchSpreadOverMegabytesGoesInRoundsAndCachesOnlyThoseWanted) {
  constexpr uint32_t kUnits = 200000;  // 3.2 MB of 16-byte units
  constexpr uint32_t kEvery = 100;     // 1.6 KB apart: one range within each round
  MakeFile(kUnits, 4000);
  TFakeCursor cursor;
  std::vector<uint32_t> wanted;
  for (uint32_t n = 1; n <= kUnits; n += kEvery) wanted.push_back(n);
  const uint64_t disk_reads = file_.Counters().disk_reads;
  const uint64_t bytes_before = file_.Counters().bytes_read;
  ASSERT_TRUE(file_.ReadScattered(&cursor, 0, wanted));
  EXPECT_EQ(cursor.change_checks, 1);
  const uint64_t rounds = file_.Counters().disk_reads - disk_reads;
  EXPECT_GE(rounds, 3u);
  EXPECT_LE(rounds, 5u);
  // Each round reads from its first unit to its last: all but the gaps
  // between rounds.
  const uint64_t span = uint64_t{wanted.back() - wanted.front() + 1} * TTestFile::kDiskSize;
  EXPECT_LE(file_.Counters().bytes_read - bytes_before, span);
  EXPECT_GE(file_.Counters().bytes_read - bytes_before, span - rounds * kEvery * TTestFile::kDiskSize);
  EXPECT_EQ(file_.CachedBufferNumbers(), wanted);
  for (const uint32_t n : wanted) {
    TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    EXPECT_EQ(Contents(*buffer), Pattern(n)) << n;
    file_.ReleaseBuffer(buffer);
  }
}

// A copy puts each unit's newest bytes in its place of out, whether it lies
// in a run of neighbours (on disk and in out), alone, in the cache (dirty
// or clean) or out of order, for a stride of the unit's size or larger (the
// rest of each place zero); the cache takes in nothing it did not hold, and
// a unit the disk lacks makes the copy refuse.
TEST_F(BufferCacheTest, CopiedUnitsHoldTheirNewestBytesWhereverTheyLie) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> numbers;
    uint32_t stride;
    bool copied;
  } cases[] = {
      {"one run", {1, 2, 3, 4, 5, 6, 7, 8}, TTestFile::kDiskSize, true},
      {"runs and strays", {2, 3, 4, 5, 9, 11, 12, 13, 14, 15, 16, 30}, TTestFile::kDiskSize, true},
      {"the cached among a run", {5, 6, 7, 8, 9, 10}, TTestFile::kDiskSize, true},
      {"the cached among a long run", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       TTestFile::kDiskSize, true},
      {"out of order", {20, 19, 18, 17, 1, 2, 3, 4, 5}, TTestFile::kDiskSize, true},
      {"a repeated unit", {6, 6, 7, 8, 9, 10}, TTestFile::kDiskSize, true},
      {"a wider stride", {1, 2, 3, 4, 5, 6}, TTestFile::kDiskSize + 5, true},
      {"a run reaching past the disk", {30, 31, 32, 33, 34, 35}, TTestFile::kDiskSize, false},
  };
  for (const bool enciphered : {false, true}) {
    if (enciphered) table_.UsePassword("copied");
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enciphered ? ", enciphered" : ""));
      if (!file_.FileName.empty()) {
        file_.Close();
        Engine().Files().DeleteFile(file_.FileName, true);
      }
      MakeFile(32);
      // The disk holds 34 units, the header counts 35.
      file_.TEngineFile::WriteAt(file_.BufferOffset(33), Pattern(33).data(), TTestFile::kDiskSize);
      file_.buffer_count = 35;
      if (enciphered) {
        // Every unit on disk enciphered, as the table writes them.
        for (uint32_t n = 1; n <= 33; ++n) {
          std::vector<uint8_t> image = Pattern(n);
          Engine().EncryptBuffer(*table_.cipher, image.data(), TTestFile::kDiskSize);
          file_.TEngineFile::WriteAt(file_.BufferOffset(n), image.data(), TTestFile::kDiskSize);
        }
      }
      Modify(7, 0x5A);
      Touch(9);
      const std::vector<uint32_t> cached = file_.CachedBufferNumbers();
      TFakeCursor cursor;
      std::vector<uint8_t> out(c.numbers.size() * c.stride, 0xCC);
      ASSERT_EQ(file_.CopyUnits(&cursor, c.numbers, out.data(), c.stride), c.copied);
      EXPECT_EQ(file_.CachedBufferNumbers(), cached);
      if (!c.copied) continue;
      for (size_t i = 0; i < c.numbers.size(); ++i) {
        const uint32_t n = c.numbers[i];
        std::vector<uint8_t> expected = n == 7 ? std::vector<uint8_t>(TTestFile::kDiskSize, 0x5A) : Pattern(n);
        expected.resize(c.stride, 0);
        const uint8_t* place = out.data() + i * c.stride;
        EXPECT_EQ(std::vector<uint8_t>(place, place + c.stride), expected) << "unit " << n;
      }
    }
  }
}

// A copy made outside the cache and adopted back is served without a read,
// clean, with the bytes the disk holds (deciphered); a unit the cache holds
// already (dirty here, newer than any copy) or the file lacks is left alone.
TEST_F(BufferCacheTest, AnAdoptedCopyIsServedWithoutReadingAndANewerUnitStays) {
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "plain");
    if (!file_.FileName.empty()) {
      file_.Close();
      Engine().Files().DeleteFile(file_.FileName, true);
    }
    if (enciphered) table_.UsePassword("adopted");
    MakeFile(12);
    for (uint32_t n = 1; enciphered && n <= 12; ++n) {
      std::vector<uint8_t> image = Pattern(n);
      Engine().EncryptBuffer(*table_.cipher, image.data(), TTestFile::kDiskSize);
      file_.TEngineFile::WriteAt(file_.BufferOffset(n), image.data(), TTestFile::kDiskSize);
    }
    Modify(5, 0x5A);
    TFakeCursor cursor;
    std::vector<uint8_t> copy(TTestFile::kDiskSize, 0);
    ASSERT_TRUE(file_.CopyUnits(&cursor, {3}, copy.data(), TTestFile::kDiskSize));
    const std::vector<uint8_t> other(TTestFile::kDiskSize, 0x33);
    file_.AdoptCopiedUnit(3, copy.data());
    file_.AdoptCopiedUnit(5, other.data());
    file_.AdoptCopiedUnit(13, other.data());
    EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{3, 5}));
    const uint64_t reads = file_.Counters().read_requests;
    TBuffer* adopted = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, 3);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(file_.Counters().read_requests, reads);
    EXPECT_FALSE(adopted->Dirty());
    EXPECT_EQ(Contents(*adopted), Pattern(3));
    file_.ReleaseBuffer(adopted);
    TBuffer* newer = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, 5);
    EXPECT_TRUE(newer->Dirty());
    EXPECT_EQ(Contents(*newer), std::vector<uint8_t>(TTestFile::kDiskSize, 0x5A));
    file_.ReleaseBuffer(newer);
  }
}

// On a disk file, units a copy reads from the disk enter the cache as well
// when they are no more than one read-ahead (8 here) and fit in room or clean
// buffers: copied again, they are read no more. A longer copy, one inside a
// transaction and one the cache has no clean room for leave it as it was.
TEST_F(BufferCacheTest, ACopyNoLongerThanAReadAheadStaysInTheCacheOfADiskFile) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> numbers;
    bool in_transaction;
    uint32_t dirty;  // units 11.. made dirty first
    std::vector<uint32_t> cached_after;
  } cases[] = {
      {"a run", {1, 2, 3, 4, 5}, false, 0, {1, 2, 3, 4, 5}},
      {"strays and a run", {2, 6, 7, 8, 9, 14}, false, 0, {2, 6, 7, 8, 9, 14}},
      {"longer than a read-ahead", {1, 2, 3, 4, 5, 6, 7, 8, 9}, false, 0, {}},
      {"inside a transaction", {1, 2, 3, 4, 5}, true, 0, {}},
      {"too few clean buffers", {1, 2, 3, 4, 5}, false, 4, {11, 12, 13, 14}},
  };
  const testing::TTempFolder folder("copied");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    file_.Close();
    std::filesystem::remove_all(folder.Path());
    std::filesystem::create_directories(folder.Path());
    MakeFile(20, 8, folder.Path());
    for (uint32_t n = 11; n < 11 + c.dirty; ++n) Modify(n, 0x5A);
    table_.in_transaction = c.in_transaction;
    TFakeCursor cursor;
    std::vector<uint8_t> out(c.numbers.size() * TTestFile::kDiskSize, 0);
    ASSERT_TRUE(file_.CopyUnits(&cursor, c.numbers, out.data(), TTestFile::kDiskSize));
    EXPECT_EQ(file_.CachedBufferNumbers(), c.cached_after);
    for (uint32_t n : c.cached_after) {
      if (n >= 11 && n < 11 + c.dirty) continue;
      TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadNoAhead, false, n);
      EXPECT_FALSE(buffer->Dirty());
      EXPECT_EQ(Contents(*buffer), Pattern(n)) << n;
      file_.ReleaseBuffer(buffer);
    }
    const uint64_t reads = file_.Counters().read_requests;
    std::fill(out.begin(), out.end(), uint8_t{0});
    ASSERT_TRUE(file_.CopyUnits(&cursor, c.numbers, out.data(), TTestFile::kDiskSize));
    for (size_t i = 0; i < c.numbers.size(); ++i)
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + i * TTestFile::kDiskSize, out.begin() + (i + 1) * TTestFile::kDiskSize),
                Pattern(c.numbers[i]));
    EXPECT_EQ(file_.Counters().read_requests == reads, !c.cached_after.empty() && c.dirty == 0);
    table_.in_transaction = false;
  }
  file_.Close();
  file_.FileName.clear();
}

// A unit read ahead of its use (an index leaf the scan will reach) is taken
// only when it can be had without an error: past the file, or short on disk,
// it is nothing, raised nowhere, and the cache holds nothing of it.
TEST_F(BufferCacheTest, APeekedUnitIsCachedWhenItReadsWholeAndIsNothingOtherwise) {
  MakeFile(10, 8);
  file_.buffer_count = 12;  // the header counts two units the disk lacks
  struct TCase {
    const char* what;
    uint32_t number;
    bool found;
  };
  const std::vector<TCase> cases = {
      {"on disk", 4, true}, {"short on disk", 11, false}, {"past the file", 13, false}, {"number 0", 0, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TBuffer* buffer = nullptr;
    EXPECT_EQ(ErrorOf([&] { buffer = file_.PeekBuffer(0, c.number); }), VORLEK_NONE);
    ASSERT_EQ(buffer != nullptr, c.found);
    EXPECT_EQ(file_.Holds(c.number), c.found);
    if (buffer == nullptr) continue;
    EXPECT_EQ(Contents(*buffer), Pattern(c.number));
    EXPECT_EQ(buffer->PinCount(), 1u);
    file_.ReleaseBuffer(buffer);
    // Cached now: a second peek reads nothing.
    const uint64_t reads = file_.Counters().read_requests;
    TBuffer* again = file_.PeekBuffer(0, c.number);
    EXPECT_EQ(again, buffer);
    EXPECT_EQ(file_.Counters().read_requests, reads);
    file_.ReleaseBuffer(again);
  }
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{4}));
}

TEST_F(BufferCacheTest, AShortReadIsAnErrorUnlessTheMissingBuffersAreHeldBack) {
  MakeFile(10, 16);
  file_.buffer_count = 12;  // the header counts two buffers the disk lacks
  TFakeCursor cursor;
  cursor.read_ahead = 4;
  EXPECT_EQ(ErrorOf([&] { (void)file_.GetBuffer(&cursor, 0, kReadForward, true, 9); }), VORLEK_READERR);
  EXPECT_EQ(ErrorOf([&] { (void)file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 11); }), VORLEK_READERR);

  // Exclusive (or inside a transaction) after writing, a short run is
  // expected; the wanted buffer must still be there.
  file_.Exclusive = true;
  table_.written = true;
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadForward, true, 9);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Contents(*buffer), Pattern(9));
  EXPECT_EQ(file_.CachedBufferNumbers(), (std::vector<uint32_t>{9, 10}));
  file_.ReleaseBuffer(buffer);
  EXPECT_EQ(ErrorOf([&] { (void)file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 11); }), VORLEK_FILECORRUPT);
}

TEST_F(BufferCacheTest, ReadAheadAcrossBuffersAppendedButNotYetWrittenSucceeds) {
  MakeFile(10, 16);
  table_.in_transaction = true;  // nothing written since the open
  Modify(11, 0x11);              // appended, held in the cache
  Touch(2);
  Touch(3);
  TFakeCursor cursor;
  cursor.read_ahead = 4;
  file_.reads.clear();
  TBuffer* buffer = file_.GetBuffer(&cursor, 0, kReadForward, true, 9);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(file_.reads, std::vector<TTransfer>{Span(9, 3)});
  EXPECT_EQ(Contents(*buffer), Pattern(9));
  file_.ReleaseBuffer(buffer);
  TBuffer* appended = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 11);
  EXPECT_EQ(Contents(*appended), std::vector<uint8_t>(TTestFile::kDiskSize, 0x11));
  file_.ReleaseBuffer(appended);
}

TEST_F(BufferCacheTest, FreeAllTruncateAndTheSizeFromBuffers) {
  MakeFile(6);
  Modify(2, 0x22);
  file_.FreeAllBuffers();
  EXPECT_EQ(file_.CachedBufferCount(), 0u);
  EXPECT_TRUE(file_.RecentUseOrder().empty());
  Touch(2);
  EXPECT_TRUE(file_.writes.empty());  // the dirty copy was dropped, not written

  EXPECT_EQ(file_.FileSizeFromBuffers(), TTestFile::kFirstOffset + 6 * TTestFile::kDiskSize);
  EXPECT_EQ(file_.GetSize(), file_.FileSizeFromBuffers());
  file_.TruncateBuffers();
  EXPECT_EQ(file_.GetSize(), TTestFile::kFirstOffset);
  EXPECT_TRUE(table_.written);
}

TEST_F(BufferCacheTest, EncryptedTablesKeepEnciphedImagesOnDisk) {
  const std::string key = "secret";
  table_.cipher = Engine().CryptoInit(reinterpret_cast<const uint8_t*>(key.data()),
                                      static_cast<uint32_t>(key.size()));
  MakeFile(4);
  Modify(3, 0x33);
  EXPECT_TRUE(file_.FlushBuffers(false));
  std::vector<uint8_t> plain(TTestFile::kDiskSize, 0x33);
  std::vector<uint8_t> image = OnDisk(3);
  EXPECT_NE(image, plain);
  Engine().DecryptBuffer(*table_.cipher, image.data(), TTestFile::kDiskSize);
  EXPECT_EQ(image, plain);
  // A fresh read deciphers the unit again.
  file_.FreeAllBuffers();
  TBuffer* buffer = file_.GetBuffer(nullptr, 0, kReadNoAhead, false, 3);
  EXPECT_EQ(Contents(*buffer), plain);
  file_.ReleaseBuffer(buffer);
}

TEST_F(BufferCacheTest, BufferOperations) {
  MakeFile(2);
  std::unique_ptr<TBuffer> a = file_.CreateBuffer();
  std::unique_ptr<TBuffer> b = file_.CreateBuffer();
  EXPECT_EQ(a->Size(), TTestFile::kDiskSize);
  std::vector<uint8_t> bytes = Pattern(5);
  a->SetData(bytes.data());
  a->SetBufferNo(5);
  EXPECT_TRUE(a->Dirty());
  EXPECT_TRUE(a->DiffersFrom(*b));
  EXPECT_FALSE(a->DiffersFromData(bytes.data()));
  b->Assign(*a);
  EXPECT_EQ(b->BufferNo(), 5u);
  EXPECT_TRUE(b->Dirty());
  EXPECT_FALSE(b->DiffersFrom(*a));
  std::vector<uint8_t> out(TTestFile::kDiskSize);
  b->GetData(out.data());
  EXPECT_EQ(out, bytes);
  b->Clear(0);
  EXPECT_FALSE(b->Dirty());
  EXPECT_TRUE(b->DiffersFromData(bytes.data()));
  b->SetSize(4);
  EXPECT_EQ(b->Size(), 4u);
  b->Unpin();
  EXPECT_EQ(b->PinCount(), 0);  // never below 0
}

// ---------------------------------------------------------------------------
// Property test: random gets, changes, pins, flushes and transactions against
// a map of the expected contents, on a memory file and on a disk file.
// ---------------------------------------------------------------------------

class BufferCachePropertyTest : public ::testing::TestWithParam<bool> {};

TEST_P(BufferCachePropertyTest, TheCacheAgreesWithASimpleModel) {
  const bool in_memory = GetParam();
  const uint32_t seed = 20240611u + (in_memory ? 0u : 1u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

  std::optional<testing::TTempFolder> folder;
  TFakeTable table;
  TTestFile file(table);
  file.InMemory = in_memory;
  if (in_memory) {
    file.FileName = "BufferCacheProperty.dat";
  } else {
    folder.emplace("cache");
    file.FileName = *folder / "property.dat";
  }
  file.CreateFile();
  std::vector<uint8_t> filler(TTestFile::kFirstOffset, 0);
  file.TEngineFile::Write(filler.data(), static_cast<uint32_t>(filler.size()));
  std::map<uint32_t, std::vector<uint8_t>> model;
  for (uint32_t n = 1; n <= 12; ++n) {
    model[n] = Pattern(n);
    file.TEngineFile::Write(model[n].data(), TTestFile::kDiskSize);
  }
  file.buffer_count = 12;
  file.capacity = 4;
  file.growth_step = 2;
  file.max_read_ahead = 4;
  file.AfterOpen();

  TFakeCursor cursor;
  std::vector<TBuffer*> held;
  size_t writes_before_transaction = 0;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const uint32_t action = below(100);
    if (action < 45) {  // get, maybe change, keep or release
      const bool append = below(12) == 0;
      const uint32_t number = append ? file.buffer_count + 1 : 1 + below(file.buffer_count);
      cursor.read_ahead = 1 + below(5);
      const uint8_t direction = static_cast<uint8_t>(below(3));
      TBuffer* buffer = file.GetBuffer(&cursor, 0, direction, below(2) == 0, number);
      ASSERT_NE(buffer, nullptr);
      ASSERT_EQ(buffer->BufferNo(), number);
      if (append) model[number] = std::vector<uint8_t>(TTestFile::kDiskSize, 0);
      ASSERT_EQ(Contents(*buffer), model[number]);
      // Now and then a unit starts or stops asking to be kept ahead (a page
      // that becomes a branch or a leaf) while it is cached.
      if (below(8) == 0) {
        auto kept = std::find(file.kept_ahead.begin(), file.kept_ahead.end(), number);
        if (kept == file.kept_ahead.end()) file.kept_ahead.push_back(number);
        else file.kept_ahead.erase(kept);
      }
      if (append || below(2) == 0) {
        std::vector<uint8_t> bytes(TTestFile::kDiskSize);
        for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
        buffer->SetData(bytes.data());
        model[number] = bytes;
      }
      if (held.size() < 3 && below(3) == 0) held.push_back(buffer);
      else file.ReleaseBuffer(buffer);
    } else if (action < 70) {
      if (!held.empty()) {
        const size_t index = below(static_cast<uint32_t>(held.size()));
        file.ReleaseBuffer(held[index]);
        held.erase(held.begin() + static_cast<ptrdiff_t>(index));
      }
    } else if (action < 78) {
      if (!table.in_transaction) file.FlushBuffers(true);
    } else if (action < 86) {
      table.in_transaction = !table.in_transaction;
      writes_before_transaction = file.writes.size();
      if (!table.in_transaction) {  // commit
        file.FlushBuffers(true);
        if (held.empty()) file.ShrinkCache();
      }
    } else if (action < 90) {
      if (held.empty() && !table.in_transaction) {
        file.FlushBuffers(false);
        file.FreeAllBuffers();
      }
    } else {
      // A pinned buffer changed in place.
      if (!held.empty()) {
        TBuffer* buffer = held[below(static_cast<uint32_t>(held.size()))];
        buffer->Data()[below(TTestFile::kDiskSize)] ^= 0x5A;
        buffer->SetDirty(true);
        model[buffer->BufferNo()] = Contents(*buffer);
      }
    }

    // Invariants: the sorted list is sorted and the chain holds exactly it;
    // the cache never holds more than its capacity.
    std::vector<uint32_t> numbers = file.CachedBufferNumbers();
    ASSERT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<uint32_t>()) ==
                numbers.end());
    std::vector<uint32_t> order = file.RecentUseOrder();
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order, numbers);
    ASSERT_LE(numbers.size(), file.Capacity());
    // Inside a transaction nothing reaches the disk.
    if (table.in_transaction) {
      ASSERT_EQ(file.writes.size(), writes_before_transaction);
    }
  }

  for (TBuffer* buffer : held) file.ReleaseBuffer(buffer);
  table.in_transaction = false;
  file.FlushBuffers(false);
  ASSERT_EQ(file.GetSize(), file.FileSizeFromBuffers());
  for (const auto& [number, expected] : model) {
    std::vector<uint8_t> bytes(TTestFile::kDiskSize);
    file.Seek(kFileSeekStart, file.BufferOffset(number));
    file.TEngineFile::Read(bytes.data(), TTestFile::kDiskSize, false);
    ASSERT_EQ(bytes, expected) << "buffer " << number;
  }
  file.Close();
  if (in_memory) Engine().Files().DeleteFile(file.FileName, true);
}

INSTANTIATE_TEST_SUITE_P(Files, BufferCachePropertyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Memory") : std::string("Disk");
                         });

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// The directory against a plain map under random inserts, replacements and
// removals, dense and spread numbers alike, through growth and the moving
// back of entries after a removal (the wrap at the table's end included).
TEST(BufferDirectory, FindsWhatAMapWouldUnderRandomChanges) {
  TFakeTable table;
  TTestFile file(table);
  struct TCase {
    uint32_t seed;
    uint32_t number_limit;  // numbers drawn from 0..limit - 1
  };
  for (const TCase& run : {TCase{1, 64}, TCase{2, 5000}, TCase{3, 0xFFFFFFFFu}}) {
    TBufferDirectory directory;
    std::map<uint32_t, const TBuffer*> model;
    std::mt19937 random(run.seed);
    for (int step = 0; step < 30000; ++step) {
      const uint32_t number = static_cast<uint32_t>(random() % run.number_limit);
      const bool grow_phase = (step / 5000) % 2 == 0;
      if (random() % 100 < (grow_phase ? 70u : 30u)) {
        auto buffer = std::make_unique<TBuffer>(file);
        buffer->SetBufferNo(number);
        model[number] = directory.Insert(std::move(buffer));
      } else {
        std::unique_ptr<TBuffer> removed = directory.Remove(number);
        auto held = model.find(number);
        ASSERT_EQ(removed.get(), held == model.end() ? nullptr : held->second) << "step " << step;
        if (held != model.end()) model.erase(held);
      }
      ASSERT_EQ(directory.Size(), model.size());
      const uint32_t probe = static_cast<uint32_t>(random() % run.number_limit);
      auto held = model.find(probe);
      ASSERT_EQ(directory.Find(probe), held == model.end() ? nullptr : held->second) << "step " << step;
    }
    for (const auto& [number, buffer] : model) ASSERT_EQ(directory.Find(number), buffer);
    std::vector<uint32_t> numbers;
    for (const auto& entry : model) numbers.push_back(entry.first);
    EXPECT_EQ(directory.Numbers(), numbers);
    directory.Clear();
    EXPECT_EQ(directory.Size(), 0u);
    EXPECT_EQ(directory.Find(numbers.empty() ? 1 : numbers.front()), nullptr);
  }
}

}  // namespace
}  // namespace vorlek
