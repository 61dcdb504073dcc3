#include "engine/core/commit_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/core/engine_file.h"
#include "engine/core/file_change_counter.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/folder_listing.h"
#include "engine/lib/os_services.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::vector<uint8_t> ReadBytes(const std::string& name) {
  const std::string text = testing::ReadWholeFile(name);
  return {text.begin(), text.end()};
}

// The journal's layout: a header of 24 bytes whose last 8 hold the group's
// generation, then records of a 12-byte head (kind, payload length, CRC).
constexpr size_t kHeaderSize = 24;
constexpr size_t kGenerationAt = 16;
constexpr size_t kRecordHeadSize = 12;

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

// A journal's bytes with what differs from one group to the next blanked:
// the generation and each record's CRC, which starts from it.
std::vector<uint8_t> WithoutGeneration(std::vector<uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return bytes;
  std::fill_n(bytes.begin() + kGenerationAt, 8, 0);
  for (size_t at = kHeaderSize; at + kRecordHeadSize <= bytes.size();) {
    const uint32_t length = Get32(bytes, at + 4);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), 4, 0);
    at += kRecordHeadSize + length;
  }
  return bytes;
}

void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  testing::WriteWholeFile(name, std::string(bytes.begin(), bytes.end()));
}

class CommitJournalTest : public ::testing::Test {
 protected:
  CommitJournalTest() {
    MakeFile("a.dat", kSize, 1);
    MakeFile("b.dat", kSize, 2);
  }

  std::string Name(const std::string& name) const { return folder_.Path() + name; }
  // A new file of the folder holding size bytes of Pattern(size, seed).
  void MakeFile(const std::string& name, size_t size, uint8_t seed) const {
    TEngineFile file;
    file.FileName = Name(name);
    file.CreateFile();
    const std::vector<uint8_t> bytes = Pattern(size, seed);
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Close();
  }
  std::vector<uint8_t> Content(const std::string& name) const {
    return ReadBytes(Name(name));
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.Path()))
      if (IsCommitJournalName(entry.path().filename().string())) names.push_back(entry.path().string());
    return names;
  }

  // In a child that dies with its journal neither committed nor rolled back:
  // a.dat overwritten at 1000..1499 and grown by 200 bytes, each after its
  // before-image went to the journal. With wait, it tells the parent once
  // done and commits when the parent says so.
  std::string WriteAndDie(bool wait) {
    return testing::RunInChild([&](testing::TChildProcess& child) {
      TEngineFile file;
      file.FileName = Name("a.dat");
      file.Open();
      auto* journal = new TCommitJournal(folder_.Path(), true);  // never destroyed: the process dies
      const std::vector<uint8_t> fresh = Pattern(700, 99);
      journal->BeforeWrite(file, 1000, 500);
      file.WriteAt(1000, fresh.data(), 500);
      journal->BeforeWrite(file, kSize - 100, 300);
      file.WriteAt(kSize - 100, fresh.data(), 300);
      if (!wait) _exit(0);
      child.SignalParent();
      child.WaitForParent();
      journal->Commit();
      delete journal;
    });
  }

  static constexpr size_t kSize = 3000;
  testing::TTempFolder folder_{"commit_journal"};
};

TEST_F(CommitJournalTest, TheNextOpenerPutsBackTheImagesAndCutsWhatWasAdded) {
  const std::vector<uint8_t> before = Content("a.dat");
  WriteAndDie(false);
  ASSERT_EQ(Journals().size(), 1u);
  ASSERT_NE(Content("a.dat"), before);
  ASSERT_EQ(Content("a.dat").size(), kSize + 200);

  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), before);
  EXPECT_TRUE(Journals().empty());
}

TEST_F(CommitJournalTest, AJournalLeftAfterAnEarlierOpenListedTheFolderIsRolledBackAtTheNext) {
  const std::vector<uint8_t> before = Content("a.dat");
  {
    // An open: its steps share one listing, which finds no journal.
    const TFolderListingScope first_open;
    EXPECT_FALSE(FileExistsByFind(Name("a.rpw")));
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  }
  WriteAndDie(false);
  ASSERT_EQ(Journals().size(), 1u);
  {
    const TFolderListingScope next_open;
    EXPECT_FALSE(FileExistsByFind(Name("a.rpw")));
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    EXPECT_EQ(Content("a.dat"), before);
    EXPECT_TRUE(Journals().empty());
    // The rollback changed the folder: the open's later steps see it so.
    std::vector<std::string> names;
    ASSERT_TRUE(ListFolderNames(folder_.Path(), names));
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& name) { return IsCommitJournalName(name); }));
  }
}

// The look at every lock is one stat of a folder found settled and without
// a journal; a journal made after it, however soon, is still found.
TEST_F(CommitJournalTest, AJournalMadeAfterAQuietFolderWasFoundWithoutOneIsRolledBack) {
  const std::vector<uint8_t> before = Content("a.dat");
  for (const int quiet_ms : {0, 80, 1100}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    WriteAndDie(false);
    ASSERT_EQ(Journals().size(), 1u);
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    EXPECT_EQ(Content("a.dat"), before) << "after " << quiet_ms << " ms of quiet";
    EXPECT_TRUE(Journals().empty()) << "after " << quiet_ms << " ms of quiet";
  }
}

TEST_F(CommitJournalTest, AJournalOfOtherFilesIsLeftForTheirOpener) {
  const std::vector<uint8_t> before = Content("a.dat");
  WriteAndDie(false);
  RecoverCommitJournals(folder_.Path(), {Name("b.dat")}, 0, 0);
  EXPECT_NE(Content("a.dat"), before);
  EXPECT_EQ(Journals().size(), 1u);
  // File names compare as the engine compares them: without case.
  RecoverCommitJournals(folder_.Path(), {Name("A.DAT")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), before);
}

// Covering many ranges at once reads their images in one batch; the journal
// must hold exactly the records that covering them one by one writes (the
// same parts skipped, the same pieces, in the same order), so recovery and
// every reader of it see no difference.
TEST_F(CommitJournalTest, CoveringRangesAtOnceWritesTheRecordsOfCoveringThemOneByOne) {
  constexpr size_t kLarge = (size_t{9} << 20) / 2;  // images of more than 1 MiB come in pieces
  MakeFile("c.dat", kLarge, 3);
  std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, 16},          // taken before
      {8, 40},          // half taken before
      {100, 60},        {200, 1},     {201, 59},  // touching the range before
      {4096, 1 << 21},  // two pieces
  };
  // Small ranges close together, as a commit of scattered records has them
  // (read together), over more than one joined read and more than one batch
  // of them takes, and one far off.
  for (int64_t offset = 2110000; offset < 4600000; offset += 300) ranges.emplace_back(offset, 64);
  ranges.emplace_back(kLarge - 3000, 100);
  ranges.emplace_back(kLarge - 10, 30);   // past the old length
  ranges.emplace_back(kLarge + 100, 50);  // wholly past it
  ranges.emplace_back(1000, 50);          // back before ranges taken
  using TRanges = std::vector<std::pair<int64_t, int64_t>>;
  // In file order and apart, as a commit's are, around parts taken before:
  // inside one, over its ends, between two, past the last.
  const TRanges taken_apart = {{0, 16}, {500, 100}, {2000, 10}, {3000, 1000}, {2110000, 64}};
  const TRanges in_order = {{8, 4},    {400, 150},    {590, 20},     {1990, 30},
                            {2500, 2000}, {2109990, 20}, {2110100, 40}, {kLarge - 10, 30}};
  struct TCase {
    const char* name;
    const TRanges* taken_before;
    const TRanges* covered;
  };
  const TRanges header = {{0, 16}};
  const TCase cases[] = {{"any order", &header, &ranges}, {"in file order", &taken_apart, &in_order}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto journal_bytes = [&](bool at_once) {
      TEngineFile file;
      file.FileName = Name("c.dat");
      file.Open();
      TCommitJournal journal(folder_.Path(), false);
      for (const auto& [offset, count] : *test.taken_before) journal.Cover(file, offset, count);
      if (at_once) {
        journal.CoverEach(file, *test.covered);
      } else {
        for (const auto& [offset, count] : *test.covered) journal.Cover(file, offset, count);
      }
      journal.CoverEach(file, {});  // nothing
      // Taken once: covering everything again adds nothing.
      for (const auto& [offset, count] : *test.covered) journal.Cover(file, offset, count);
      journal.CoverEach(file, *test.covered);
      journal.Persist();
      std::vector<uint8_t> bytes = WithoutGeneration(ReadBytes(journal.FileName()));
      journal.Commit();
      file.Close();
      return bytes;
    };
    const std::vector<uint8_t> one_by_one = journal_bytes(false);
    const std::vector<uint8_t> at_once = journal_bytes(true);
    EXPECT_GT(one_by_one.size(), test.covered == &ranges ? size_t{1} << 21 : size_t{2400});
    EXPECT_TRUE(at_once == one_by_one);
    EXPECT_TRUE(Journals().empty());
  }
}

// The records of a large commit go out a chunk at a time as they are taken,
// not held until the first overwrite: a commit's memory stays the chunk's,
// whatever it covers. Each way of covering, the journal written that way
// still puts every byte back.
TEST_F(CommitJournalTest, CoveringMoreThanAChunkWritesAsItGoesAndStillPutsEverythingBack) {
  constexpr size_t kLarge = size_t{3} << 20;
  MakeFile("c.dat", kLarge, 5);
  const std::vector<uint8_t> before = Content("c.dat");
  // Scattered small ranges (one record each) and one range of two pieces.
  using TRanges = std::vector<std::pair<int64_t, int64_t>>;
  TRanges scattered;
  for (int64_t offset = 0; offset < int64_t{kLarge}; offset += 200) scattered.emplace_back(offset, 88);
  const TRanges whole = {{0, int64_t{kLarge}}};
  for (const TRanges* ranges : {static_cast<const TRanges*>(&scattered), &whole}) {
    SCOPED_TRACE(ranges == &scattered ? "scattered" : "whole");
    TEngineFile file;
    file.FileName = Name("c.dat");
    file.Open();
    {
      TCommitJournal journal(folder_.Path(), true);
      journal.CoverEach(file, *ranges);
      ASSERT_TRUE(journal.Active());
      EXPECT_GE(fs::file_size(journal.FileName()), size_t{1} << 20);
      journal.Persist();
      const std::vector<uint8_t> fresh = Pattern(kLarge, 77);
      for (const auto& [offset, count] : *ranges) {
        journal.BeforeWrite(file, offset, count);
        file.WriteAt(offset, fresh.data() + offset, static_cast<uint32_t>(count));
      }
      ASSERT_NE(Content("c.dat"), before);
      journal.RollBack();
    }
    file.Close();
    EXPECT_EQ(Content("c.dat"), before);
    EXPECT_TRUE(Journals().empty());
  }
}

// The runs a flush announces together (CoverWrites) go into the journal as
// Cover would put them one by one, taken before or not: the same records,
// flushed once for all of them.
TEST_F(CommitJournalTest, RunsCoveredTogetherMakeTheJournalCoveringThemOneByOneMakes) {
  constexpr size_t kLarge = size_t{1} << 20;
  MakeFile("c.dat", kLarge, 5);
  using TRanges = std::vector<std::pair<int64_t, int64_t>>;
  TRanges runs;  // one record every 200 bytes, as a commit of scattered edits has them
  for (int64_t offset = 100; offset < int64_t{kLarge} - 1000; offset += 200) runs.emplace_back(offset, 88);
  runs.emplace_back(int64_t{kLarge} - 50, 100);  // past the old length in part
  TRanges first_half(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2));
  TRanges every_third;
  for (size_t i = 0; i < runs.size(); i += 3) every_third.push_back(runs[i]);
  struct TCase {
    const char* name;
    const TRanges* taken_before;  // covered before the runs are announced
  };
  const TRanges none;
  const TCase cases[] = {
      {"nothing taken before", &none},
      {"every run taken before", &runs},
      {"the first half taken before", &first_half},
      {"every third run taken before", &every_third},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto journal_bytes = [&](bool together) {
      TEngineFile file;
      file.FileName = Name("c.dat");
      file.Open();
      TCommitJournal journal(folder_.Path(), false);
      journal.CoverEach(file, *test.taken_before);
      if (together) {
        journal.CoverWrites(file, runs);
      } else {
        for (const auto& [offset, count] : runs) journal.BeforeWrite(file, offset, count);
      }
      std::vector<uint8_t> bytes = WithoutGeneration(ReadBytes(journal.FileName()));
      journal.Commit();
      file.Close();
      return bytes;
    };
    const std::vector<uint8_t> one_by_one = journal_bytes(false);
    EXPECT_GT(one_by_one.size(), runs.size() * 88);
    EXPECT_TRUE(journal_bytes(true) == one_by_one);
  }
  EXPECT_TRUE(Journals().empty());
}

TEST_F(CommitJournalTest, ARecordCutByTheKillEndsTheJournal) {
  const std::vector<uint8_t> before = Content("a.dat");
  WriteAndDie(false);
  const std::vector<std::string> journals = Journals();
  ASSERT_EQ(journals.size(), 1u);
  // The kill came while the second image went out: its record is cut (or
  // its bytes damaged) and the file's second part was never overwritten.
  const std::vector<uint8_t> written = Content("a.dat");
  std::vector<uint8_t> expected = before;
  expected.resize(kSize + 200);
  std::copy(written.begin() + (kSize - 100), written.end(), expected.begin() + (kSize - 100));
  for (int damage = 0; damage < 2; ++damage) {
    SCOPED_TRACE(damage == 0 ? "cut" : "damaged");
    testing::TTempFolder copy("commit_journal_copy");
    for (const auto& entry : fs::directory_iterator(folder_.Path()))
      fs::copy_file(entry.path(), copy.Path() + entry.path().filename().string());
    const std::string journal = copy.Path() + fs::path(journals[0]).filename().string();
    if (damage == 0) {
      fs::resize_file(journal, fs::file_size(journal) - 5);
    } else {
      std::vector<uint8_t> bytes = ReadBytes(journal);
      bytes[bytes.size() - 3] ^= 0xFF;
      WriteBytes(journal, bytes);
    }
    RecoverCommitJournals(copy.Path(), {copy.Path() + "a.dat"}, 0, 0);
    std::vector<uint8_t> restored = ReadBytes(copy.Path() + "a.dat");
    // The first image is back, the second part stays as the file had it,
    // and the file is cut back to its old length.
    ASSERT_EQ(restored.size(), kSize);
    EXPECT_TRUE(std::equal(restored.begin(), restored.begin() + (kSize - 100), before.begin()));
    EXPECT_TRUE(std::equal(restored.begin() + (kSize - 100), restored.end(), written.begin() + (kSize - 100)));
    for (const auto& entry : fs::directory_iterator(copy.Path()))
      EXPECT_FALSE(IsCommitJournalName(entry.path().filename().string()));
  }
}

TEST_F(CommitJournalTest, EveryRecordCarriesTheZlibCrcOfItsGenerationHeadAndPayload) {
  // The checksum is part of the file format: journals left by any build are
  // read by any other, so it stays CRC-32 exactly as zlib computes it.
  WriteAndDie(false);
  const std::vector<std::string> journals = Journals();
  ASSERT_EQ(journals.size(), 1u);
  const std::vector<uint8_t> bytes = ReadBytes(journals[0]);
  ASSERT_GE(bytes.size(), kHeaderSize);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("VRKJRNL\2", 8));
  EXPECT_EQ(Get32(bytes, kGenerationAt) % 2, 1u) << "a running group's generation is odd";
  auto get32 = [&](size_t at) { return Get32(bytes, at); };
  size_t records = 0;
  for (size_t at = kHeaderSize; at + kRecordHeadSize <= bytes.size();) {
    const uint32_t length = get32(at + 4);
    ASSERT_LE(at + kRecordHeadSize + length, bytes.size());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, bytes.data() + kGenerationAt, 8);
    crc = crc32(crc, bytes.data() + at, 8);
    crc = crc32(crc, bytes.data() + at + kRecordHeadSize, length);
    EXPECT_EQ(get32(at + 8), static_cast<uint32_t>(crc)) << "record at " << at;
    ++records;
    at += kRecordHeadSize + length;
  }
  // The file record and the two images.
  EXPECT_EQ(records, 3u);
}

TEST_F(CommitJournalTest, AJournalWhoseWriterStillRunsIsNotRolledBack) {
  testing::TChildProcess writer([&](testing::TChildProcess& child) {
    TEngineFile file;
    file.FileName = Name("a.dat");
    file.Open();
    TCommitJournal journal(folder_.Path(), false);
    const std::vector<uint8_t> fresh = Pattern(500, 99);
    journal.BeforeWrite(file, 1000, 500);
    file.WriteAt(1000, fresh.data(), 500);
    child.SignalParent();
    child.WaitForParent();
    journal.Commit();
  });
  ASSERT_TRUE(writer.WaitForChild());
  const std::vector<uint8_t> written = Content("a.dat");
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 2, 1);
  EXPECT_EQ(Content("a.dat"), written);
  EXPECT_EQ(Journals().size(), 1u);
  writer.Go();
  EXPECT_EQ(writer.Finish(), "");
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(Content("a.dat"), written);
}

TEST_F(CommitJournalTest, AFailedGroupRolledBackInProcessLeavesTheFileAsBefore) {
  const std::vector<uint8_t> before = Content("a.dat");
  TEngineFile file;
  file.FileName = Name("a.dat");
  file.Open();
  {
    TCommitJournal journal(folder_.Path(), false);
    const std::vector<uint8_t> fresh = Pattern(500, 99);
    journal.BeforeWrite(file, 0, 500);
    file.WriteAt(0, fresh.data(), 500);
    // Cut at 2000: the bytes after it are taken first.
    journal.BeforeWrite(file, 2000, 0);
    file.Seek(kFileSeekStart, 2000);
    file.Write(fresh.data(), 0);
    EXPECT_EQ(file.GetSize(), 2000);
  }  // neither committed nor rolled back: the destructor puts it back
  file.Close();
  EXPECT_EQ(Content("a.dat"), before);
  EXPECT_TRUE(Journals().empty());
}

// While a table of the folder is open in the process (the folder held), a
// commit keeps its journal, emptied, and the next commit writes it again.
class KeptJournalTest : public CommitJournalTest {
 protected:
  // One group in this process: a.dat at offset overwritten with 100 bytes
  // of Pattern(seed).
  void Commit(int64_t offset, uint8_t seed) {
    TEngineFile file;
    file.FileName = Name("a.dat");
    file.Open();
    TCommitJournal journal(folder_.Path(), false);
    const std::vector<uint8_t> fresh = Pattern(100, seed);
    journal.BeforeWrite(file, offset, 100);
    file.WriteAt(offset, fresh.data(), 100);
    journal.Commit();
    file.Close();
  }
  // In a child holding the folder: a group committed at 0, then (unless
  // only_commit) a second one at 1000 cut by the kill.
  void CommitThenDie(bool only_commit) {
    testing::RunInChild([&](testing::TChildProcess&) {
      HoldCommitJournals(folder_.Path());
      Commit(0, 50);
      if (only_commit) _exit(0);
      TEngineFile file;
      file.FileName = Name("a.dat");
      file.Open();
      auto* journal = new TCommitJournal(folder_.Path(), false);  // never destroyed: the process dies
      const std::vector<uint8_t> fresh = Pattern(300, 60);
      journal->BeforeWrite(file, 1000, 100);
      file.WriteAt(1000, fresh.data(), 100);
      journal->BeforeWrite(file, kSize, 200);
      file.WriteAt(kSize, fresh.data() + 100, 200);
      _exit(0);
    });
  }
  // a.dat as the child's first group left it.
  std::vector<uint8_t> AfterFirstGroup(std::vector<uint8_t> bytes) const {
    const std::vector<uint8_t> fresh = Pattern(100, 50);
    std::copy(fresh.begin(), fresh.end(), bytes.begin());
    return bytes;
  }
};

TEST_F(KeptJournalTest, ACommitEndsItsJournalAndTheNextWritesTheSameFile) {
  // Ended: the generation in its header moved on to the even number after
  // the group's, which no record of it carries.
  auto ended = [](const std::string& journal) {
    const std::vector<uint8_t> bytes = ReadBytes(journal);
    return bytes.size() >= kHeaderSize && Get32(bytes, kGenerationAt) % 2 == 0;
  };
  HoldCommitJournals(folder_.Path());
  Commit(0, 10);
  const std::vector<std::string> kept = Journals();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(ended(kept[0]));
  Commit(500, 20);
  EXPECT_EQ(Journals(), kept);
  EXPECT_TRUE(ended(kept[0]));
  // An empty journal of a running process is neither rolled back nor
  // removed, by this process or another.
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(testing::RunInChild([&](testing::TChildProcess&) {
              RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
            }),
            "");
  EXPECT_EQ(Journals(), kept);
  ReleaseCommitJournals(folder_.Path());
  EXPECT_TRUE(Journals().empty());
}

TEST_F(KeptJournalTest, AKilledWritersKeptJournalIsRolledBackWhenActiveAndRemovedWhenEmpty) {
  const std::vector<uint8_t> before = Content("a.dat");
  for (const bool only_commit : {true, false}) {
    SCOPED_TRACE(only_commit ? "killed after a commit" : "killed while the kept journal was written again");
    WriteBytes(Name("a.dat"), before);
    CommitThenDie(only_commit);
    ASSERT_EQ(Journals().size(), 1u);
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    EXPECT_EQ(Content("a.dat"), AfterFirstGroup(before));
    EXPECT_TRUE(Journals().empty());
  }
}

// A kept journal is written again from its start: records of an earlier,
// longer group still lie past the new ones, each at the place a record of
// the new group would take next. A writer killed in the shorter group must
// have only its own records put back, never the earlier group's.
TEST_F(KeptJournalTest, AnEarlierGroupsRecordsLeftInAKeptJournalAreNeverPutBack) {
  const std::vector<uint8_t> before = Content("a.dat");
  std::vector<uint8_t> after_first = before;
  testing::RunInChild([&](testing::TChildProcess&) {
    HoldCommitJournals(folder_.Path());
    TEngineFile file;
    file.FileName = Name("a.dat");
    file.Open();
    const std::vector<uint8_t> fresh = Pattern(kSize, 40);
    {
      TCommitJournal journal(folder_.Path(), false);
      for (const int64_t offset : {0, 1000, 2000}) {
        journal.BeforeWrite(file, offset, 100);
        file.WriteAt(offset, fresh.data() + offset, 100);
      }
      journal.Commit();
    }
    auto* journal = new TCommitJournal(folder_.Path(), false);  // never destroyed: the process dies
    const std::vector<uint8_t> second = Pattern(100, 90);
    journal->BeforeWrite(file, 0, 100);
    file.WriteAt(0, second.data(), 100);
    _exit(0);
  });
  const std::vector<uint8_t> fresh = Pattern(kSize, 40);
  for (const size_t offset : {0, 1000, 2000}) std::copy_n(fresh.begin() + offset, 100, after_first.begin() + offset);
  ASSERT_EQ(Journals().size(), 1u);
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), after_first);
  EXPECT_TRUE(Journals().empty());
}

// A journal as a writer of either version leaves it: the header, then
// records (kind, file number, position, the rest of the payload), each
// with its CRC (from the generation's in the second version).
std::vector<uint8_t> JournalOf(int version, uint64_t generation,
                               const std::vector<std::tuple<uint32_t, uint32_t, int64_t, std::vector<uint8_t>>>& records) {
  std::vector<uint8_t> journal = {'V', 'R', 'K', 'J', 'R', 'N', 'L', static_cast<uint8_t>(version), 0x39, 0x30, 0, 0, 0, 0, 0, 0};
  auto put32 = [](std::vector<uint8_t>& to, uint32_t value) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  auto put64 = [&](std::vector<uint8_t>& to, uint64_t value) {
    put32(to, static_cast<uint32_t>(value));
    put32(to, static_cast<uint32_t>(value >> 32));
  };
  uLong start = crc32(0L, Z_NULL, 0);
  if (version == 2) {
    std::vector<uint8_t> bytes;
    put64(bytes, generation);
    journal.insert(journal.end(), bytes.begin(), bytes.end());
    start = crc32(start, bytes.data(), 8);
  }
  for (const auto& [kind, number, position, tail] : records) {
    std::vector<uint8_t> payload;
    put32(payload, number);
    put64(payload, static_cast<uint64_t>(position));
    payload.insert(payload.end(), tail.begin(), tail.end());
    std::vector<uint8_t> head;
    put32(head, kind);
    put32(head, static_cast<uint32_t>(payload.size()));
    uLong crc = crc32(start, head.data(), 8);
    crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    put32(head, static_cast<uint32_t>(crc));
    journal.insert(journal.end(), head.begin(), head.end());
    journal.insert(journal.end(), payload.begin(), payload.end());
  }
  return journal;
}

std::vector<uint8_t> NameBytes(const std::string& name) { return {name.begin(), name.end()}; }

// A journal of the first version (a 16-byte header, no generation in the
// CRC), as an earlier build left it when killed, is still put back.
TEST_F(CommitJournalTest, AJournalOfTheFirstVersionIsStillPutBack) {
  const std::vector<uint8_t> before = Content("a.dat");
  const std::vector<uint8_t> journal =
      JournalOf(1, 0, {{1, 1, static_cast<int64_t>(kSize), NameBytes("a.dat")},
                       {2, 1, 1000, std::vector<uint8_t>(before.begin() + 1000, before.begin() + 1100)}});
  std::vector<uint8_t> changed = before;
  const std::vector<uint8_t> fresh = Pattern(300, 33);
  std::copy_n(fresh.begin(), 100, changed.begin() + 1000);
  changed.insert(changed.end(), fresh.begin() + 100, fresh.end());
  WriteBytes(Name("a.dat"), changed);
  WriteBytes(Name("~journal.12345.1"), journal);
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), before);
  EXPECT_TRUE(Journals().empty());
}

// A journal names files of its own folder only. One that names a path out
// of it (planted, or damaged into a valid record) is refused with the
// journal's error, and nothing outside the folder is written.
TEST_F(CommitJournalTest, AJournalNamingAFileOutsideItsFolderIsRefused) {
  testing::TTempFolder outside{"commit_journal_outside"};
  const std::string victim = outside.Path() + "victim.dat";
  WriteBytes(victim, Pattern(500, 5));
  const std::string relative =
      "../" + fs::path(outside.Path()).parent_path().filename().string() + "/victim.dat";
  for (const std::string& name : {relative, std::string(".."), std::string("")}) {
    SCOPED_TRACE(name);
    WriteBytes(Name("~journal.12345.1"),
               JournalOf(2, 7,
                         {{1, 1, static_cast<int64_t>(kSize), NameBytes("a.dat")},
                          {1, 2, 100, NameBytes(name)},
                          {2, 2, 0, std::vector<uint8_t>(50, 0xEE)}}));
    try {
      RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
      ADD_FAILURE() << "no error";
    } catch (const EVORLEKEngineError& error) {
      EXPECT_EQ(error.ErrorCode(), VORLEK_WRITEERR);
    }
    EXPECT_EQ(ReadBytes(victim), Pattern(500, 5));
    fs::remove(Name("~journal.12345.1"));
  }
}

// A forked child shares its parent's open journals and their locks: it must
// write a journal of its own, or its parent would take the journal the child
// died with for one of its own and never roll it back.
TEST_F(KeptJournalTest, AForkedChildWritesAJournalOfItsOwn) {
  const std::vector<uint8_t> before = Content("a.dat");
  HoldCommitJournals(folder_.Path());
  Commit(2000, 10);
  const std::vector<std::string> kept = Journals();
  ASSERT_EQ(kept.size(), 1u);
  std::vector<uint8_t> expected = before;
  const std::vector<uint8_t> parents = Pattern(100, 10);
  std::copy(parents.begin(), parents.end(), expected.begin() + 2000);
  CommitThenDie(false);
  ASSERT_EQ(Journals().size(), 2u);
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), AfterFirstGroup(expected));
  EXPECT_EQ(Journals(), kept);
  ReleaseCommitJournals(folder_.Path());
}

// The look at every lock keeps a folder holding only journals of this
// process as settled: a dead writer's journal made after it is still found.
TEST_F(KeptJournalTest, ADeadWritersJournalBesideKeptOnesIsFoundAfterAQuietFolder) {
  HoldCommitJournals(folder_.Path());
  for (const int quiet_ms : {0, 80}) {
    Commit(2000, 10);
    const std::vector<uint8_t> before = Content("a.dat");
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    WriteAndDie(false);
    ASSERT_EQ(Journals().size(), 2u);
    RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
    EXPECT_EQ(Content("a.dat"), before) << "after " << quiet_ms << " ms of quiet";
    EXPECT_EQ(Journals().size(), 1u) << "after " << quiet_ms << " ms of quiet";
  }
  ReleaseCommitJournals(folder_.Path());
  EXPECT_TRUE(Journals().empty());
}

// The look at every lock takes a folder whose only journal is another
// running process's emptied one as settled while that journal stays empty:
// once its writer fills it again and dies, the next look rolls it back.
TEST_F(KeptJournalTest, AnotherProcesssKeptJournalFilledAgainByAWriterThatDiedIsRolledBack) {
  const std::vector<uint8_t> before = Content("a.dat");
  testing::TChildProcess child([&](testing::TChildProcess& self) {
    HoldCommitJournals(folder_.Path());
    Commit(0, 50);
    self.SignalParent();
    if (!self.WaitForParent()) return;
    TEngineFile file;
    file.FileName = Name("a.dat");
    file.Open();
    auto* journal = new TCommitJournal(folder_.Path(), false);  // never destroyed: the process dies
    const std::vector<uint8_t> fresh = Pattern(100, 60);
    journal->BeforeWrite(file, 1000, 100);
    file.WriteAt(1000, fresh.data(), 100);
    _exit(0);
  });
  ASSERT_TRUE(child.WaitForChild());
  ASSERT_EQ(Journals().size(), 1u);
  // Found empty and held, then left settled: the later looks stat it.
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), AfterFirstGroup(before));
  child.Go();
  EXPECT_EQ(child.Finish(), "");
  ASSERT_NE(Content("a.dat"), AfterFirstGroup(before));
  RecoverCommitJournals(folder_.Path(), {Name("a.dat")}, 0, 0);
  EXPECT_EQ(Content("a.dat"), AfterFirstGroup(before));
  EXPECT_TRUE(Journals().empty());
}

}  // namespace
}  // namespace vorlek
