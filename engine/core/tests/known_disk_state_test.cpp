#include "engine/core/known_disk_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/core/commit_journal.h"
#include "engine/core/engine_file.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

std::vector<uint8_t> Bytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return bytes;
}

// What the state answers for the 4 KiB unit at 4096, and the length, after
// a unit and a length were noted at epoch 1 and then one event came.
TEST(KnownDiskStateTest, OwnWritesKeepWhatTheyLeaveAndAnythingElseForgets) {
  const std::vector<uint8_t> unit = Bytes(4096, 7);
  struct TCase {
    const char* name;
    // Returns the epoch the state is asked at.
    uint64_t (*event)(TKnownDiskState& state);
    bool unit_known;
    int64_t length;  // -1: not known
  };
  const TCase cases[] = {
      {"nothing happened", [](TKnownDiskState&) -> uint64_t { return 1; }, true, 8192},
      {"a write elsewhere",
       [](TKnownDiskState& state) -> uint64_t {
         state.BeforeOwnWrite(1, 0, 512);
         state.AfterOwnWrite(1, 2);
         return 2;
       },
       true, 8192},
      {"an append past the end",
       [](TKnownDiskState& state) -> uint64_t {
         state.BeforeOwnWrite(1, 8192, 100);
         state.AfterOwnWrite(1, 2);
         return 2;
       },
       true, 8292},
      {"a write over a byte of the unit",
       [](TKnownDiskState& state) -> uint64_t {
         state.BeforeOwnWrite(1, 8191, 1);
         state.AfterOwnWrite(1, 2);
         return 2;
       },
       false, 8192},
      {"a cut inside the unit",
       [](TKnownDiskState& state) -> uint64_t {
         state.BeforeOwnWrite(1, 5000, 0);
         state.AfterOwnWrite(1, 2);
         return 2;
       },
       false, 5000},
      {"a write that failed", [](TKnownDiskState& state) -> uint64_t {
         state.BeforeOwnWrite(1, 0, 512);
         return 2;  // the epoch moved, the write never ended
       },
       false, -1},
      {"a write it did not see begin", [](TKnownDiskState& state) -> uint64_t {
         state.AfterOwnWrite(1, 2);
         return 3;
       },
       false, -1},
      {"the buffers dropped (another user's change)", [](TKnownDiskState&) -> uint64_t { return 2; }, false, -1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    TKnownDiskState state;
    state.NoteLength(1, 8192);
    state.NoteImage(1, 4096, unit.data(), unit.size());
    const uint64_t epoch = test.event(state);
    std::vector<uint8_t> got(100, 0);
    EXPECT_EQ(state.Bytes(epoch, 4096 + 50, got.data(), 100), test.unit_known);
    if (test.unit_known) {
      EXPECT_EQ(got, std::vector<uint8_t>(unit.begin() + 50, unit.begin() + 150));
    }
    EXPECT_EQ(state.Length(epoch), test.length);
  }
}

// A journal covers a run of units the object read or wrote one at a time:
// neighbouring images answer together, a gap between them does not.
TEST(KnownDiskStateTest, RangesTheImagesHoldTogetherAreAnswered) {
  TKnownDiskState state;
  const std::vector<uint8_t> first = Bytes(4096, 1);
  const std::vector<uint8_t> second = Bytes(4096, 2);
  const std::vector<uint8_t> apart = Bytes(4096, 3);
  state.NoteImage(1, 0, first.data(), first.size());
  state.NoteImage(1, 4096, second.data(), second.size());
  state.NoteImage(1, 12288, apart.data(), apart.size());
  std::vector<uint8_t> got(200);
  ASSERT_TRUE(state.Bytes(1, 4000, got.data(), 200)) << "across two neighbours";
  std::vector<uint8_t> expected(first.end() - 96, first.end());
  expected.insert(expected.end(), second.begin(), second.begin() + 104);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(state.Bytes(1, 8100, got.data(), 200)) << "into the gap";
  std::vector<uint8_t> wide(12288);
  EXPECT_FALSE(state.Bytes(1, 4096, wide.data(), 12288)) << "over the gap";
  EXPECT_FALSE(state.Bytes(1, 16300, got.data(), 200)) << "past the last";
  EXPECT_TRUE(state.Bytes(1, 4096, got.data(), 200));
  // The oldest image makes room for the newest once every place is taken.
  for (int i = 2; i < 6; ++i) {
    const std::vector<uint8_t> more = Bytes(4096, static_cast<uint8_t>(10 + i));
    state.NoteImage(1, int64_t{4096} * i, more.data(), more.size());
  }
  EXPECT_FALSE(state.Bytes(1, 0, got.data(), 200));
  EXPECT_TRUE(state.Bytes(1, 4096 * 5, got.data(), 200));
}

// A journal put back in this process writes the file by its name, past the
// object: what the object knew of it goes.
TEST(KnownDiskStateTest, AJournalPutBackForgetsEverything) {
  testing::TTempFolder folder{"known_disk_state"};
  TEngineFile file;
  file.FileName = folder.Path() + "a.dat";
  file.CreateFile();
  const std::vector<uint8_t> bytes = Bytes(1000, 3);
  file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.Close();
  file.Open();

  TKnownDiskState state;
  state.NoteLength(1, 1000);
  state.NoteImage(1, 0, bytes.data(), 512);
  {
    TCommitJournal journal(folder.Path(), false);
    journal.BeforeWrite(file, 0, 100);
    file.WriteAt(0, bytes.data() + 500, 100);
    journal.RollBack();
  }
  file.Close();
  std::vector<uint8_t> got(10);
  EXPECT_FALSE(state.Bytes(1, 0, got.data(), 10));
  EXPECT_EQ(state.Length(1), -1);
}

}  // namespace
}  // namespace vorlek
