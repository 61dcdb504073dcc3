// The read staging of buffered files: a block given back when a file closes
// serves the next file opened in the same thread, open files never share a
// block, and another thread never gets the blocks this thread keeps.
#include "engine/core/read_staging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

TEST(ReadStagingTest, ClosedFileBlockServesNextOpenInThread) {
  uint8_t* first = nullptr;
  {
    TReadStaging staging;
    first = staging.Data();
    ASSERT_NE(first, nullptr);
    // The whole block is writable.
    std::memset(first, 0xA5, TReadStaging::kBlockSize);
    EXPECT_EQ(staging.Data(), first);  // taken once, kept while open
  }
  TReadStaging next;
  EXPECT_EQ(next.Data(), first);
}

TEST(ReadStagingTest, UnusedStagingTakesNoBlock) {
  uint8_t* kept = nullptr;
  {
    TReadStaging used;
    kept = used.Data();
  }
  { TReadStaging unused; }  // never read through: gives nothing back
  TReadStaging again;
  EXPECT_EQ(again.Data(), kept);
}

TEST(ReadStagingTest, KeptBlocksComeBackOnceAndStayInThread) {
  const size_t opened = TReadStaging::kKeptBlocks + 4;
  std::set<uint8_t*> blocks;
  {
    std::vector<std::unique_ptr<TReadStaging>> files;
    for (size_t i = 0; i < opened; ++i) {
      files.push_back(std::make_unique<TReadStaging>());
      blocks.insert(files.back()->Data());
    }
    EXPECT_EQ(blocks.size(), opened);  // open files never share a block
  }
  // As many files again: the kept blocks come back first, each once.
  std::vector<std::unique_ptr<TReadStaging>> files;
  std::set<uint8_t*> again;
  for (size_t i = 0; i < opened; ++i) {
    files.push_back(std::make_unique<TReadStaging>());
    uint8_t* block = files.back()->Data();
    if (i < TReadStaging::kKeptBlocks) {
      EXPECT_EQ(blocks.count(block), 1u) << i;
    }
    again.insert(block);
  }
  EXPECT_EQ(again.size(), opened);
  files.clear();

  // A block this thread keeps is never handed to another thread while kept.
  uint8_t* mine = nullptr;
  {
    TReadStaging staging;
    mine = staging.Data();
  }
  uint8_t* theirs = nullptr;
  std::thread other([&] {
    TReadStaging staging;
    theirs = staging.Data();
  });
  other.join();
  EXPECT_NE(theirs, mine);
}

}  // namespace
}  // namespace vorlek
