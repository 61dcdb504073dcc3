#include "engine/core/base_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/core/physical_file.h"
#include "engine/lib/engine_error.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

enum class TFileKind { kMemory, kDisk };

std::string KindName(const ::testing::TestParamInfo<TFileKind>& info) {
  return info.param == TFileKind::kMemory ? "Memory" : "Disk";
}

using testing::TTempFolder;

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The behaviour every shared file object shows, whatever keeps its bytes.
class BaseFileTest : public ::testing::TestWithParam<TFileKind> {
 protected:
  void SetUp() override {
    if (GetParam() == TFileKind::kMemory)
      file_ = std::make_unique<TMemoryFile>();
    else
      file_ = std::make_unique<TPhysicalFile>();
    file_->FileName = GetParam() == TFileKind::kMemory ? "customer.dat" : scratch_ / "customer.dat";
    file_->Exclusive = true;
    handle_ = file_->CreateNew();
    ASSERT_GT(handle_, 0);
  }

  void WriteAt(int64_t position, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(file_->Seek(handle_, kFileSeekStart, position), position);
    ASSERT_EQ(file_->Write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
  }

  std::vector<uint8_t> ReadAt(int64_t position, uint32_t count) {
    std::vector<uint8_t> bytes(count, 0xEE);
    EXPECT_EQ(file_->Seek(handle_, kFileSeekStart, position), position);
    int64_t moved = file_->Read(handle_, bytes.data(), count);
    EXPECT_GE(moved, 0);
    bytes.resize(static_cast<size_t>(std::max<int64_t>(moved, 0)));
    return bytes;
  }

  void TruncateAt(int64_t position) {
    ASSERT_EQ(file_->Seek(handle_, kFileSeekStart, position), position);
    ASSERT_EQ(file_->Write(handle_, nullptr, 0), 0);
  }

  TTempFolder scratch_{"base_file"};
  std::unique_ptr<TBaseFile> file_;
  int32_t handle_ = 0;
};

TEST_P(BaseFileTest, HandlesAreNumberedFromOneAndNeverReused) {
  EXPECT_EQ(handle_, 1);
  EXPECT_EQ(file_->OpenCount(), 1);
  EXPECT_EQ(file_->GetSize(), 0);

  file_->Exclusive = false;
  int32_t second = file_->Open();
  int32_t third = file_->Open();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(file_->OpenCount(), 3);

  file_->Close(static_cast<uint32_t>(second));
  EXPECT_EQ(file_->OpenCount(), 2);
  // Closing a handle that is not open changes nothing.
  file_->Close(static_cast<uint32_t>(second));
  file_->Close(99);
  EXPECT_EQ(file_->OpenCount(), 2);
  EXPECT_EQ(file_->OpenHandles(), (std::vector<uint32_t>{1, 3}));

  EXPECT_EQ(file_->Open(), 4);
}

TEST_P(BaseFileTest, ReadsStopAtTheEnd) {
  std::vector<uint8_t> bytes = Pattern(100, 3);
  WriteAt(0, bytes);
  EXPECT_EQ(file_->GetSize(), 100);

  EXPECT_EQ(ReadAt(0, 100), bytes);
  EXPECT_TRUE(ReadAt(150, 10).empty());  // past the end
  EXPECT_TRUE(ReadAt(100, 10).empty());  // at the end
  std::vector<uint8_t> tail = ReadAt(60, 100);  // across the end
  EXPECT_EQ(tail, std::vector<uint8_t>(bytes.begin() + 60, bytes.end()));
  // A read across the end leaves the position at the end.
  EXPECT_EQ(file_->Seek(handle_, kFileSeekCurrent, 0), 100);
}

// A positional read gives what a seek and a read give, over block bounds,
// across the end and over a gap a write past the end left.
TEST_P(BaseFileTest, PositionalReadsMatchSeekAndRead) {
  WriteAt(0, Pattern(70000, 5));
  WriteAt(90000, Pattern(100, 9));  // leaves 70000..90000 unwritten
  struct TCase {
    int64_t offset;
    uint32_t count;
  };
  const TCase cases[] = {{0, 1},         {65520, 16},  {65528, 8},   {69990, 20}, {69990, 30000},
                         {89990, 200},   {90099, 5},   {90100, 10},  {95000, 10}};
  for (const TCase& c : cases) {
    const std::vector<uint8_t> expected = ReadAt(c.offset, c.count);
    std::vector<uint8_t> bytes(c.count, 0xEE);
    const int64_t moved = file_->ReadAt(handle_, c.offset, bytes.data(), c.count);
    ASSERT_EQ(moved, static_cast<int64_t>(expected.size())) << c.offset;
    bytes.resize(static_cast<size_t>(moved));
    EXPECT_EQ(bytes, expected) << c.offset;
  }
}

TEST_P(BaseFileTest, SeekOrigins) {
  WriteAt(0, Pattern(50, 1));
  EXPECT_EQ(file_->Seek(handle_, kFileSeekStart, 10), 10);
  EXPECT_EQ(file_->Seek(handle_, kFileSeekCurrent, 5), 15);
  EXPECT_EQ(file_->Seek(handle_, kFileSeekCurrent, -3), 12);
  EXPECT_EQ(file_->Seek(handle_, kFileSeekEnd, 0), 50);
}

TEST_P(BaseFileTest, AskingTheSizeLeavesThePositionAlone) {
  const std::vector<uint8_t> bytes = Pattern(100, 5);
  WriteAt(0, bytes);
  ASSERT_EQ(file_->Seek(handle_, kFileSeekStart, 30), 30);
  EXPECT_EQ(file_->GetSize(), 100);
  EXPECT_EQ(file_->Seek(handle_, kFileSeekCurrent, 0), 30);
  std::vector<uint8_t> read(10, 0xEE);
  ASSERT_EQ(file_->Read(handle_, read.data(), 10), 10);
  EXPECT_EQ(read, std::vector<uint8_t>(bytes.begin() + 30, bytes.begin() + 40));
}

TEST_P(BaseFileTest, WriteAcrossABlockBoundaryReadsBack) {
  std::vector<uint8_t> bytes = Pattern(10, 9);
  WriteAt(65530, bytes);
  EXPECT_EQ(file_->GetSize(), 65540);
  EXPECT_EQ(ReadAt(65530, 10), bytes);
  // The gap before the write reads as zeros.
  EXPECT_EQ(ReadAt(65000, 16), std::vector<uint8_t>(16, 0));

  // A large write spanning several blocks, read back in odd pieces.
  std::vector<uint8_t> big = Pattern(200000, 5);
  WriteAt(1000, big);
  std::vector<uint8_t> whole;
  for (int64_t at = 1000; at < 201000; at += 77777) {
    std::vector<uint8_t> piece = ReadAt(at, 77777);
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  whole.resize(big.size());
  EXPECT_EQ(whole, big);
}

TEST_P(BaseFileTest, AWriteThatGrowsTheFileLeavesZerosAroundItsBytes) {
  // The write starts past the end, inside a block it adds, and ends inside
  // another: the bytes before it and those after it up to any later size
  // read as zeros, whatever the memory of the blocks held before.
  WriteAt(0, Pattern(300000, 9));
  TruncateAt(0);
  WriteAt(0, Pattern(100, 3));
  std::vector<uint8_t> bytes = Pattern(70000, 7);
  WriteAt(70100, bytes);
  EXPECT_EQ(ReadAt(70100, 70000), bytes);
  EXPECT_EQ(ReadAt(100, 70000), std::vector<uint8_t>(70000, 0));
  TruncateAt(300000);
  EXPECT_EQ(ReadAt(140100, 159900), std::vector<uint8_t>(159900, 0));
}

TEST_P(BaseFileTest, TruncationDropsTheTailForGood) {
  WriteAt(0, Pattern(70000, 2));
  TruncateAt(100);
  EXPECT_EQ(file_->GetSize(), 100);
  EXPECT_TRUE(ReadAt(100, 10).empty());

  // Growing again shows zeros where the old bytes were, never the old bytes.
  WriteAt(69990, Pattern(10, 4));
  EXPECT_EQ(file_->GetSize(), 70000);
  std::vector<uint8_t> middle = ReadAt(100, 69890);
  EXPECT_EQ(middle, std::vector<uint8_t>(69890, 0));

  TruncateAt(0);
  EXPECT_EQ(file_->GetSize(), 0);
  WriteAt(50, Pattern(1, 1));
  EXPECT_EQ(ReadAt(0, 50), std::vector<uint8_t>(50, 0));
}

TEST_P(BaseFileTest, TruncationPastTheEndExtendsWithZeros) {
  WriteAt(0, Pattern(10, 1));
  TruncateAt(70000);
  EXPECT_EQ(file_->GetSize(), 70000);
  EXPECT_EQ(ReadAt(69990, 20), std::vector<uint8_t>(10, 0));
}

TEST_P(BaseFileTest, LockRangesExcludeOverlapsForEveryHandle) {
  file_->Exclusive = false;
  uint32_t handle = static_cast<uint32_t>(handle_);
  uint32_t other = static_cast<uint32_t>(file_->Open());

  EXPECT_TRUE(file_->LockRange(handle, 100, 100));    // [100, 199]
  EXPECT_FALSE(file_->LockRange(handle, 150, 1));     // inside
  EXPECT_FALSE(file_->LockRange(handle, 50, 51));     // [50, 100] touches the start
  EXPECT_FALSE(file_->LockRange(handle, 100, 100));   // the same range again
  EXPECT_FALSE(file_->LockRange(other, 199, 5));      // through another handle
  EXPECT_TRUE(file_->LockRange(handle, 200, 10));     // [200, 209] just after
  EXPECT_TRUE(file_->LockRange(other, 0, 100));       // [0, 99] just before
  EXPECT_FALSE(file_->UnlockRange(handle, 150, 1));   // never locked

  EXPECT_TRUE(file_->UnlockRange(handle, 100, 100));
  EXPECT_TRUE(file_->LockRange(other, 150, 1));
  EXPECT_TRUE(file_->UnlockRange(other, 150, 1));
  EXPECT_TRUE(file_->UnlockRange(handle, 200, 10));
  EXPECT_TRUE(file_->UnlockRange(other, 0, 100));
  EXPECT_FALSE(file_->UnlockRange(other, 0, 100));  // already unlocked

  // Ranges far out, as the lock regions near the top of the 64-bit space.
  const int64_t top = INT64_MAX - 65535;
  EXPECT_TRUE(file_->LockRange(handle, top, 65536));
  EXPECT_FALSE(file_->LockRange(handle, INT64_MAX, 1));
  EXPECT_TRUE(file_->UnlockRange(handle, top, 65536));
  EXPECT_FALSE(file_->LockRange(handle, -1, 10));
}

// A range taken over held ranges inside it, and given back except some: the
// two file kinds answer alike.
TEST_P(BaseFileTest, RangeTakenOverHeldRangesIsGivenBackExceptTheKeptOnes) {
  file_->Exclusive = false;
  uint32_t handle = static_cast<uint32_t>(handle_);
  for (int64_t offset : {110, 120, 130}) EXPECT_TRUE(file_->LockRange(handle, offset, 1)) << offset;
  EXPECT_TRUE(file_->LockRange(handle, 95, 10));  // [95, 104] reaches into [100, 199]

  EXPECT_FALSE(file_->LockRangeOver(handle, 100, 100, 3)) << "a range reaches across the start";
  EXPECT_TRUE(file_->UnlockRange(handle, 95, 10));
  EXPECT_FALSE(file_->LockRangeOver(handle, 100, 100, 2)) << "three ranges lie inside";
  EXPECT_TRUE(file_->LockRangeOver(handle, 100, 100, 3));
  EXPECT_FALSE(file_->LockRange(handle, 150, 1));
  EXPECT_FALSE(file_->UnlockRange(handle, 120, 1)) << "part of the range now";

  EXPECT_FALSE(file_->UnlockRangeExcept(handle, 100, 99, {120}, 1)) << "not the range as held";
  EXPECT_FALSE(file_->UnlockRangeExcept(handle, 100, 100, {130, 120}, 1)) << "kept starts must ascend";
  EXPECT_TRUE(file_->UnlockRangeExcept(handle, 100, 100, {100, 130}, 1));
  for (int64_t offset : {101, 110, 120, 199}) {
    EXPECT_TRUE(file_->LockRange(handle, offset, 1)) << offset;
    EXPECT_TRUE(file_->UnlockRange(handle, offset, 1)) << offset;
  }
  EXPECT_FALSE(file_->LockRange(handle, 130, 1));
  EXPECT_TRUE(file_->UnlockRange(handle, 130, 1));
  EXPECT_TRUE(file_->UnlockRange(handle, 100, 1));
  EXPECT_TRUE(file_->LockRangeOver(handle, 100, 100, 0)) << "over nothing held";
  EXPECT_TRUE(file_->UnlockRangeExcept(handle, 100, 100, {}, 1));
  EXPECT_TRUE(file_->LockRange(handle, 100, 100));
  EXPECT_TRUE(file_->UnlockRange(handle, 100, 100));
}

TEST_P(BaseFileTest, ManyRangesUnlockTogetherAndLeaveTheOthersHeld) {
  // Record locks as a transaction takes them: one byte each, downwards from
  // a base as the record numbers rise.
  const uint32_t handle = static_cast<uint32_t>(handle_);
  const int64_t base = int64_t{1} << 40;
  for (int64_t n = 1; n <= 300; ++n) ASSERT_TRUE(file_->LockRange(handle, base - n, 1)) << n;
  EXPECT_FALSE(file_->LockRange(handle, base - 150, 1));
  EXPECT_FALSE(file_->LockRange(handle, base - 301, 2));  // reaches record 300's byte

  // Every even record's byte goes together (ascending offsets, as asked).
  std::vector<int64_t> even;
  for (int64_t n = 300; n >= 2; n -= 2) even.push_back(base - n);
  EXPECT_TRUE(file_->UnlockRanges(handle, even, 1));
  for (int64_t n = 1; n <= 300; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(file_->LockRange(handle, base - n, 1), n % 2 == 0);
  }
  EXPECT_FALSE(file_->UnlockRanges(handle, {base - 1000}, 1));  // never held
  std::vector<int64_t> all;
  for (int64_t n = 300; n >= 1; --n) all.push_back(base - n);
  EXPECT_TRUE(file_->UnlockRanges(handle, all, 1));
  EXPECT_TRUE(file_->LockRange(handle, base - 300, 300));
  EXPECT_TRUE(file_->UnlockRange(handle, base - 300, 300));
}

TEST_P(BaseFileTest, GapsLeftByWritesPastTheEndReadAsZerosUntilWritten) {
  // Over blocks that held other bytes: writes from the highest down, as a
  // commit writes back its appended units, a write inside a gap, more gaps
  // than a file keeps track of one by one, cuts through gaps and growth
  // again. After every step the whole file reads as the model.
  struct TStep {
    int64_t offset;
    uint32_t count;  // 0: the size is set at offset
  };
  std::vector<TStep> steps = {
      {0, 200000}, {100, 0},                        // old bytes past the size
      {150000, 20000}, {130000, 20000}, {110000, 20000},  // from the top down
      {50000, 1000},                                // inside the gap left
      {105000, 10000},                              // over the gap's top
  };
  for (int64_t i = 0; i < 20; ++i) steps.push_back({172000 + i * 3000, 1000});
  steps.push_back({50500, 0});    // a cut inside a written run below a gap
  steps.push_back({40000, 100});  // under the cut, inside a gap
  steps.push_back({230000, 10});  // growth again over the old bytes
  steps.push_back({260000, 0});   // an extension
  steps.push_back({229000, 2000});
  std::vector<uint8_t> model;
  uint8_t seed = 1;
  for (const TStep& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.offset << " " << step.count);
    if (step.count == 0) {
      TruncateAt(step.offset);
      model.resize(static_cast<size_t>(step.offset), 0);
    } else {
      const std::vector<uint8_t> bytes = Pattern(step.count, seed++);
      WriteAt(step.offset, bytes);
      if (model.size() < static_cast<size_t>(step.offset) + step.count) model.resize(step.offset + step.count, 0);
      std::copy(bytes.begin(), bytes.end(), model.begin() + step.offset);
    }
    ASSERT_EQ(file_->GetSize(), static_cast<int64_t>(model.size()));
    ASSERT_EQ(ReadAt(0, static_cast<uint32_t>(model.size())), model);
    // A read that starts and ends inside gaps sees the same bytes.
    if (model.size() > 20000) {
      ASSERT_EQ(ReadAt(10000, 9000), std::vector<uint8_t>(model.begin() + 10000, model.begin() + 19000));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BaseFileTest, ::testing::Values(TFileKind::kMemory, TFileKind::kDisk),
                         KindName);

// ---------------------------------------------------------------------------
// What only memory files do: whole blocks and the 2^31 limit.
// ---------------------------------------------------------------------------

TEST(MemoryFileTest, AllocationGrowsInWholeBlocksAndWriteOfNothingAtZeroFreesThem) {
  TMemoryFile file;
  int32_t handle = file.CreateNew();
  ASSERT_EQ(handle, 1);
  uint32_t h = static_cast<uint32_t>(handle);
  std::vector<uint8_t> bytes(10, 0x5A);
  file.Seek(h, kFileSeekStart, 65530);
  EXPECT_EQ(file.Write(h, bytes.data(), 10), 10);
  EXPECT_EQ(file.Size(), 65540);
  EXPECT_EQ(file.Allocated(), 131056u);

  // Truncating to a non-zero size keeps the blocks.
  file.Seek(h, kFileSeekStart, 10);
  EXPECT_EQ(file.Write(h, nullptr, 0), 0);
  EXPECT_EQ(file.Allocated(), 131056u);

  file.Seek(h, kFileSeekStart, 0);
  EXPECT_EQ(file.Write(h, nullptr, 0), 0);
  EXPECT_EQ(file.Size(), 0);
  EXPECT_EQ(file.Allocated(), 0u);

  // CreateNew starts from nothing as well.
  file.Seek(h, kFileSeekStart, 0);
  EXPECT_EQ(file.Write(h, bytes.data(), 10), 10);
  file.Close(h);
  EXPECT_GT(file.CreateNew(), 0);
  EXPECT_EQ(file.Allocated(), 0u);
  EXPECT_EQ(file.Size(), 0);
}

TEST(MemoryFileTest, ASmallFileHoldsAboutItsSizeAndKeepsItsBytesAsItGrows) {
  TMemoryFile file;
  const uint32_t h = static_cast<uint32_t>(file.CreateNew());
  struct TStep {
    int64_t offset;
    uint32_t count;
    uint32_t allocated;  // after the write
  };
  const TStep steps[] = {
      {0, 10, 4096},        // one step
      {5000, 100, 8192},    // doubled
      {8200, 10, 16384},    // doubled again
      {40000, 10, 40960},   // its size, when that is more than double
      {60000, 10, 65528},   // capped at one whole block
      {65520, 20, 131056},  // two whole blocks
      {200000, 1, 262112},
  };
  std::vector<uint8_t> model;
  uint8_t value = 1;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.offset);
    const std::vector<uint8_t> bytes(step.count, value++);
    file.Seek(h, kFileSeekStart, step.offset);
    ASSERT_EQ(file.Write(h, bytes.data(), step.count), step.count);
    EXPECT_EQ(file.Allocated(), step.allocated);
    if (model.size() < static_cast<size_t>(step.offset) + step.count) model.resize(step.offset + step.count, 0);
    std::copy(bytes.begin(), bytes.end(), model.begin() + step.offset);
    std::vector<uint8_t> read(model.size(), 0xEE);
    file.Seek(h, kFileSeekStart, 0);
    ASSERT_EQ(file.Read(h, read.data(), static_cast<uint32_t>(read.size())), static_cast<int64_t>(read.size()));
    EXPECT_EQ(read, model);
  }
}

TEST(MemoryFileTest, HandlesKeepTheirOwnPositions) {
  TMemoryFile file;
  uint32_t first = static_cast<uint32_t>(file.CreateNew());
  uint32_t second = static_cast<uint32_t>(file.Open());
  std::vector<uint8_t> bytes = Pattern(20, 1);
  EXPECT_EQ(file.Write(first, bytes.data(), 20), 20);
  EXPECT_EQ(file.HandlePosition(first), 20);
  EXPECT_EQ(file.HandlePosition(second), 0);
  std::vector<uint8_t> read(20);
  EXPECT_EQ(file.Read(second, read.data(), 20), 20);
  EXPECT_EQ(read, bytes);
  // An unknown handle reads nothing, seeks to 0 and cannot write.
  EXPECT_EQ(file.Read(77, read.data(), 20), 0);
  EXPECT_EQ(file.Seek(77, kFileSeekStart, 5), 0);
  EXPECT_EQ(file.Write(77, bytes.data(), 20), -1);
}

// The write stamp moves with every change of the bytes (a write, a cut, a
// new start) and with nothing else, to a number no memory file showed
// before; a disk file keeps none.
TEST(MemoryFileTest, TheWriteStampMovesWithEveryChangeOfTheBytesOnly) {
  TMemoryFile file;
  TMemoryFile other;
  const uint32_t h = static_cast<uint32_t>(file.CreateNew());
  std::set<uint64_t> seen{other.WriteStamp()};
  const auto moved = [&] { return seen.insert(file.WriteStamp()).second; };
  EXPECT_TRUE(moved());
  const std::vector<uint8_t> bytes = Pattern(20, 1);
  std::vector<uint8_t> read(20);
  struct TStep {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  const TStep steps[] = {
      {"a write", [&] { file.WriteAt(h, 0, bytes.data(), 20); }, true},
      {"a read", [&] { file.ReadAt(h, 0, read.data(), 20); }, false},
      {"a seek and the size", [&] {
         file.Seek(h, kFileSeekStart, 5);
         (void)file.GetSize();
       }, false},
      {"a cut", [&] {
         file.Seek(h, kFileSeekStart, 10);
         file.Write(h, nullptr, 0);
       }, true},
      {"a new start", [&] {
         file.Close(h);
         file.CreateNew();
       }, true},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(moved(), step.moves);
  }
  EXPECT_EQ(TPhysicalFile().WriteStamp(), 0u);
}

TEST(MemoryFileTest, GrowthPastTheLimitIsRefusedNotWrapped) {
  TMemoryFile file;
  uint32_t h = static_cast<uint32_t>(file.CreateNew());
  std::vector<uint8_t> bytes(16, 1);
  struct TCase {
    int64_t position;
    uint32_t count;
  };
  const TCase refused[] = {
      {TMemoryFile::kMaxMemoryFileSize - 8, 16},  // ends past the limit
      {TMemoryFile::kMaxMemoryFileSize, 0},       // truncation to the limit
      {int64_t{1} << 40, 16},                     // far past
      {-16, 16},                                  // before the start
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.position);
    file.Seek(h, kFileSeekStart, c.position);
    EXPECT_EQ(file.Write(h, bytes.data(), c.count), -1);
    EXPECT_EQ(file.Size(), 0);
    EXPECT_EQ(file.Allocated(), 0u);
  }
}

// ---------------------------------------------------------------------------
// What only disk files do: the read-only attribute and the shared OS handle.
// ---------------------------------------------------------------------------

TEST(PhysicalFileTest, ReadOnlyAttributeOpensForReadingOnly) {
  TTempFolder scratch("base_file");
  std::string name = scratch / "locked.dat";
  {
    TPhysicalFile creator;
    creator.FileName = name;
    uint32_t h = static_cast<uint32_t>(creator.CreateNew());
    std::vector<uint8_t> bytes = Pattern(32, 1);
    ASSERT_EQ(creator.Write(h, bytes.data(), 32), 32);
    creator.Close(h);
    EXPECT_FALSE(creator.IsOSHandleOpen());
  }
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);

  TPhysicalFile file;
  file.FileName = name;
  int32_t handle = file.Open();
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(file.ReadOnly);
  EXPECT_TRUE(file.ReadOnlyAttribute);
  uint32_t h = static_cast<uint32_t>(handle);
  std::vector<uint8_t> bytes(32);
  file.Seek(h, kFileSeekStart, 0);
  EXPECT_EQ(file.Read(h, bytes.data(), 32), 32);
  EXPECT_EQ(file.Write(h, bytes.data(), 32), -1);

  // A later user asking for writing is told the truth about the shared handle.
  file.ReadOnly = false;
  ASSERT_GT(file.Open(), 0);
  EXPECT_TRUE(file.ReadOnly);
}

TEST(PhysicalFileTest, MissingFileAndSharingConflictsGiveEngineCodes) {
  TTempFolder scratch("base_file");
  TPhysicalFile missing;
  missing.FileName = scratch / "nothing.dat";
  EXPECT_EQ(missing.Open(), -static_cast<int32_t>(VORLEK_OSENOENT));
  EXPECT_EQ(missing.Delete(), -static_cast<int32_t>(VORLEK_OSENOENT));

  TPhysicalFile holder;
  holder.FileName = scratch / "held.dat";
  ASSERT_GT(holder.CreateNew(), 0);  // created without sharing

  TPhysicalFile second;
  second.FileName = holder.FileName;
  EXPECT_EQ(second.Open(), -static_cast<int32_t>(VORLEK_OSEACCES));
  EXPECT_EQ(second.Delete(), -static_cast<int32_t>(VORLEK_OSEACCES));
  EXPECT_FALSE(second.IsOSHandleOpen());

  // A rename never replaces an existing file.
  TPhysicalFile other;
  other.FileName = scratch / "other.dat";
  ASSERT_GT(other.CreateNew(), 0);
  other.Close(1);
  holder.Close(1);
  EXPECT_EQ(other.Rename(holder.FileName), -static_cast<int32_t>(VORLEK_OSEACCES));
  EXPECT_EQ(other.Rename(scratch / "renamed.dat"), 0);
  EXPECT_EQ(other.FileName, scratch / "renamed.dat");
  EXPECT_TRUE(fs::exists(scratch / "renamed.dat"));
  EXPECT_EQ(other.Delete(), 0);
  EXPECT_FALSE(fs::exists(scratch / "renamed.dat"));
}

}  // namespace
}  // namespace vorlek
