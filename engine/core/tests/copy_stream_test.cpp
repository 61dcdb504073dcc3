/*
 * Tests how TEngineFile writes and reads copy streams, which can hold a file either as plain bytes
 * or as compressed chunks. A compressed stream begins with CopyStreamTag() in its first 16 bytes
 * and the level byte at offset 16. After that header come chunks, each a 4-byte little-endian
 * length followed by that many bytes of zlib data. The fixture creates memory and disk files,
 * keeps them open in files_, and deletes every memory file it named when the test ends. The tests
 * read the streams back with zlib and through the copy methods, and they cover chunk boundaries,
 * damaged input, streams embedded in one file, progress callbacks and open-file conflicts.
 */
#include "engine/core/copy_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/engine_file.h"
#include "engine/core/file_lists.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/md5.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using TBytes = std::vector<uint8_t>;

using testing::ErrorOf;

// Content that compresses, but not to nothing.
TBytes Content(size_t size, uint32_t seed) {
  // A fixed seed makes the same size and seed produce the same bytes, so a test can rebuild the
  // expected content later, as the last test does with Content(10, 1).
  std::mt19937 random(seed);
  TBytes bytes(size);
  // Only the 16 letters 'a' to 'p' occur, so deflate shrinks the data but cannot reduce it to a
  // few bytes.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(random() % 16 + 'a');
  return bytes;
}

// The output can never exceed room, because uncompress fails instead of writing more. That failure
// makes the EXPECT_EQ fail, so an oversized chunk shows up as a test failure.
TBytes Inflate(const uint8_t* data, size_t length, size_t room) {
  TBytes out(room);
  uLongf out_length = room;
  EXPECT_EQ(uncompress(out.data(), &out_length, data, length), Z_OK);
  out.resize(out_length);
  return out;
}

TBytes Deflate(const TBytes& bytes) {
  // compressBound gives the largest size deflate can produce, so compress2 always has enough room.
  // The resize below then trims the buffer to the real length.
  uLongf length = compressBound(bytes.size());
  TBytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, bytes.data(), bytes.size(), 6), Z_OK);
  out.resize(length);
  return out;
}

void AppendInt32(TBytes& bytes, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  // Writes the bytes least significant first. For example, -5 becomes the bits 0xFFFFFFFB and is
  // stored as FB FF FF FF.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

int32_t Int32At(const TBytes& bytes, size_t offset) {
  uint32_t bits = 0;
  // Reverses AppendInt32, so Int32At(AppendInt32 of v) returns v for any int32 value.
  for (int i = 0; i < 4; ++i) bits |= uint32_t{bytes[offset + i]} << (8 * i);
  return static_cast<int32_t>(bits);
}

TBytes Tagged(int level) {
  // Builds a header with no chunks: the tag followed by one level byte.
  TBytes bytes(CopyStreamTag().begin(), CopyStreamTag().end());
  bytes.push_back(static_cast<uint8_t>(level));
  return bytes;
}

// Progress calls as they came.
struct TProgressLog {
  std::vector<std::pair<std::string, uint16_t>> calls;

  // This is a plain function pointer that gets the log back through the data pointer. Event()
  // passes this, so the log must outlive every copy call that was handed its event.
  static void Record(void* data, std::string_view name, uint16_t percent) {
    static_cast<TProgressLog*>(data)->calls.emplace_back(std::string(name), percent);
  }
  TFileProgressEvent Event() { return {&TProgressLog::Record, this}; }
};

class CopyStreamTest : public ::testing::Test {
 protected:
  ~CopyStreamTest() override {
    // files_ is emptied first so that every open TEngineFile is destroyed before its memory file
    // is deleted.
    files_.clear();
    for (const std::string& name : memory_names_) Engine().Files().DeleteFile(name, true);
  }

  // A memory file name unique to this test.
  std::string MemoryName(const std::string& name) {
    // Putting the test name in front keeps memory files from separate tests apart. Recording the
    // name lets the destructor delete the file.
    std::string full = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name;
    memory_names_.push_back(full);
    return full;
  }
  std::string DiskName(const std::string& name) const { return folder_ / name; }

  // Creates the file with the content and leaves it open.
  TEngineFile& Make(const std::string& name, bool in_memory, const TBytes& content) {
    // Each file is held through a unique_ptr, so the returned reference stays valid while files_
    // grows.
    files_.push_back(std::make_unique<TEngineFile>());
    TEngineFile& file = *files_.back();
    file.InMemory = in_memory;
    file.FileName = name;
    // The file is left open and positioned after the written content. Later tests depend on it
    // staying open.
    file.CreateFile();
    if (!content.empty()) file.Write(content.data(), static_cast<uint32_t>(content.size()));
    return file;
  }

  // The whole content of a file, from a fresh open.
  static TBytes Contents(const std::string& name, bool in_memory) {
    TEngineFile file;
    file.InMemory = in_memory;
    file.FileName = name;
    file.Open();
    TBytes bytes(static_cast<size_t>(file.GetSize()));
    // GetSize is taken before this seek, and the read starts from offset 0. When a file is passed
    // in, the overload below therefore also leaves that file's position changed.
    file.Seek(kFileSeekStart, 0);
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }

  static TBytes Contents(TEngineFile& file) {
    TBytes bytes(static_cast<size_t>(file.GetSize()));
    file.Seek(kFileSeekStart, 0);
    if (!bytes.empty()) file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
  }

  testing::TTempFolder folder_{"copy_stream"};
  std::vector<std::string> memory_names_;
  std::vector<std::unique_ptr<TEngineFile>> files_;
};

TEST_F(CopyStreamTest, TagIsTheDigestOfTheFormatText) {
  EXPECT_EQ(CopyStreamTag(), MD5DigestString("XBAEKI_TNYJ"));
}

TEST_F(CopyStreamTest, ChunksHoldAtMost65528SourceBytes) {
  struct TCase {
    size_t size;
    std::vector<size_t> chunk_sources;
  };
  const TCase cases[] = {
      {65528, {65528}},
      {65529, {65528, 1}},
      {0, {}},
      {131056, {65528, 65528}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.size);
    TBytes content = Content(c.size, 7);
    TEngineFile& source = Make(MemoryName("source" + std::to_string(c.size)), true, content);
    std::string target = MemoryName("stream" + std::to_string(c.size));
    // Level 6 with no progress event, so the 0 step is never used.
    source.CopyToFile(target, 6, {}, 0);

    TBytes stream = Contents(target, true);
    // A zero-size source still gets a full header, and the chunk loop then expects no chunks.
    ASSERT_GE(stream.size(), kCopyStreamHeaderSize);
    EXPECT_EQ(TBytes(stream.begin(), stream.begin() + 16), TBytes(CopyStreamTag().begin(), CopyStreamTag().end()));
    EXPECT_EQ(stream[16], 6);
    size_t at = kCopyStreamHeaderSize;
    TBytes restored;
    // Each chunk must inflate to exactly its expected size. For example, 65529 bytes give one
    // chunk of 65528 and one of 1, and joined together they equal the source.
    for (size_t expected : c.chunk_sources) {
      ASSERT_LE(at + 4, stream.size());
      int32_t length = Int32At(stream, at);
      ASSERT_GT(length, 0);
      at += 4;
      TBytes piece = Inflate(stream.data() + at, static_cast<size_t>(length), kCopyChunkSize);
      EXPECT_EQ(piece.size(), expected);
      restored.insert(restored.end(), piece.begin(), piece.end());
      at += static_cast<size_t>(length);
    }
    // The stream has no end marker after the last chunk. The file simply ends.
    EXPECT_EQ(at, stream.size());  // nothing after the last chunk
    EXPECT_EQ(restored, content);
  }
}

TEST_F(CopyStreamTest, LevelZeroIsThePlainContent) {
  TBytes content = Content(70000, 3);
  TEngineFile& source = Make(DiskName("plain.dat"), false, content);
  source.CopyToFile(DiskName("copy.dat"), 0, {}, 0);
  EXPECT_EQ(Contents(DiskName("copy.dat"), false), content);

  // Reading it back finds no tag and copies it as it is.
  TEngineFile& restored = Make(DiskName("restored.dat"), false, Content(90000, 4));
  // The target starts with 90000 bytes and the copy brings 70000. Comparing the whole file shows
  // that the 20000 bytes left over from before are gone.
  restored.CopyFromFile(DiskName("copy.dat"), {}, 0);
  EXPECT_EQ(Contents(restored), content);  // cut to the copied length
}

TEST_F(CopyStreamTest, WholeFileRoundTripsAtEveryLevelAndSize) {
  for (int level : {0, 1, 6, 9}) {
    // The sizes sit on both sides of the 65528-byte chunk limit, and include the empty case.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65527}, size_t{65528}, size_t{65529}, size_t{200000}}) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " size " << size);
      std::string suffix = std::to_string(level) + "_" + std::to_string(size);
      TBytes content = Content(size, static_cast<uint32_t>(size + level));
      TEngineFile& source = Make(MemoryName("src" + suffix), true, content);
      std::string stream_name = MemoryName("stream" + suffix);
      source.CopyToFile(stream_name, level, {}, 0);
      // The destination held more than the stream brings: nothing of it stays.
      TEngineFile& target = Make(MemoryName("dst" + suffix), true, Content(size + 1000, 99));
      target.CopyFromFile(stream_name, {}, 0);
      EXPECT_EQ(Contents(target), content);
    }
  }
}

TEST_F(CopyStreamTest, PlainFileStartingWithTheTagIsReadAsCompressed) {
  // The tag, a level byte and a zero length: an empty compressed stream.
  TBytes lookalike = Tagged(5);
  // The zero length ends the stream, so the trailing "plain" bytes are never read as content, and
  // the 3-byte target ends up empty.
  AppendInt32(lookalike, 0);
  lookalike.insert(lookalike.end(), {'p', 'l', 'a', 'i', 'n'});
  std::string name = MemoryName("lookalike");
  Make(name, true, lookalike).Close();
  TEngineFile& target = Make(MemoryName("target"), true, TBytes{1, 2, 3});
  target.CopyFromFile(name, {}, 0);
  EXPECT_TRUE(Contents(target).empty());

  // With anything else behind the tag it is a damaged stream, not plain bytes.
  TBytes damaged = Tagged(5);
  damaged.insert(damaged.end(), {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'});
  std::string damaged_name = MemoryName("damaged");
  Make(damaged_name, true, damaged).Close();
  // Once the tag is found the reader never falls back to a plain copy. Text in place of a length
  // gives VORLEK_UNCOMPRESS.
  EXPECT_EQ(ErrorOf([&] { target.CopyFromFile(damaged_name, {}, 0); }), VORLEK_UNCOMPRESS);
}

TEST_F(CopyStreamTest, DamagedStreamsRaiseEngineErrors) {
  TBytes good_chunk = Deflate(Content(100, 1));
  TBytes too_big = Deflate(Content(kCopyChunkSize + 10, 2));
  struct TCase {
    const char* what;
    TBytes stream;
  };
  std::vector<TCase> cases;
  // Only the 16 tag bytes are present and the level byte is missing.
  cases.push_back({"tag without level", TBytes(CopyStreamTag().begin(), CopyStreamTag().end())});
  {
    TBytes s = Tagged(6);
    // Only 2 of the 4 length bytes are present.
    s.insert(s.end(), {1, 0});
    cases.push_back({"length cut short", s});
  }
  {
    TBytes s = Tagged(6);
    AppendInt32(s, -5);
    cases.push_back({"negative length", s});
  }
  {
    TBytes s = Tagged(6);
    AppendInt32(s, static_cast<int32_t>(kCopyMaxCompressedChunk + 1));
    // The stated length is exactly one more than kCopyMaxCompressedChunk, and enough bytes follow
    // to satisfy it. The only fault is the size itself.
    s.resize(s.size() + kCopyMaxCompressedChunk + 1, 0);
    cases.push_back({"length larger than the buffer", s});
  }
  {
    TBytes s = Tagged(6);
    // The length claims 1000 bytes, but only the deflated 100-byte chunk follows.
    AppendInt32(s, 1000);
    s.insert(s.end(), good_chunk.begin(), good_chunk.end());
    cases.push_back({"length beyond the end", s});
  }
  {
    TBytes s = Tagged(6);
    AppendInt32(s, static_cast<int32_t>(good_chunk.size()));
    TBytes broken = good_chunk;
    // The first two bytes, the zlib header, are kept, so the damage lies in the deflate data and
    // the checksum.
    for (size_t i = 2; i < broken.size(); ++i) broken[i] ^= 0x5A;
    s.insert(s.end(), broken.begin(), broken.end());
    cases.push_back({"chunk that does not uncompress", s});
  }
  {
    TBytes s = Tagged(6);
    AppendInt32(s, static_cast<int32_t>(too_big.size()));
    // The chunk is valid zlib, but it inflates to 10 bytes more than kCopyChunkSize.
    s.insert(s.end(), too_big.begin(), too_big.end());
    cases.push_back({"chunk of more than 65528 bytes", s});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = MemoryName(std::string("case ") + c.what);
    Make(name, true, c.stream).Close();
    TEngineFile& target = Make(MemoryName(std::string("target ") + c.what), true, {});
    EXPECT_EQ(ErrorOf([&] { target.CopyFromFile(name, {}, 0); }), VORLEK_UNCOMPRESS);

    // The same bytes as an embedded stream of a 100-byte file.
    TEngineFile& container = Make(MemoryName(std::string("container ") + c.what), true, c.stream);
    container.Seek(kFileSeekStart, 0);
    // Each damaged case must fail in the same way through all three entry points: opening by name,
    // copying an embedded object, and skipping one. The seeks put the container back at offset 0
    // between calls.
    EXPECT_EQ(ErrorOf([&] { target.CopyFromFileObject(container, 100, {}, 0); }), VORLEK_UNCOMPRESS);
    container.Seek(kFileSeekStart, 0);
    EXPECT_EQ(ErrorOf([&] { target.SkipFileObject(container, 100); }), VORLEK_UNCOMPRESS);
  }

  // A chunk that brings more than the stated content size is damage too.
  TBytes s = Tagged(6);
  AppendInt32(s, static_cast<int32_t>(good_chunk.size()));
  s.insert(s.end(), good_chunk.begin(), good_chunk.end());
  TEngineFile& container = Make(MemoryName("oversized"), true, s);
  TEngineFile& target = Make(MemoryName("oversized target"), true, {});
  container.Seek(kFileSeekStart, 0);
  // good_chunk inflates to 100 bytes, which is over the stated 50. The -1 case below must be
  // refused for the same chunk.
  EXPECT_EQ(ErrorOf([&] { target.CopyFromFileObject(container, 50, {}, 0); }), VORLEK_UNCOMPRESS);
  container.Seek(kFileSeekStart, 0);
  EXPECT_EQ(ErrorOf([&] { target.CopyFromFileObject(container, -1, {}, 0); }), VORLEK_UNCOMPRESS);

  // A plain stream that ends before its content size is a short read.
  TEngineFile& plain = Make(MemoryName("plain short"), true, Content(30, 5));
  plain.Seek(kFileSeekStart, 0);
  // Thirty untagged bytes are read as a plain stream. Asking for 100 runs out of data, which gives
  // VORLEK_READERR rather than VORLEK_UNCOMPRESS.
  EXPECT_EQ(ErrorOf([&] { target.CopyFromFileObject(plain, 100, {}, 0); }), VORLEK_READERR);
}

TEST_F(CopyStreamTest, StreamsFollowEachOtherInOneFile) {
  // As a backup lays them out: each stream after the size of its content.
  struct TSection {
    size_t size;
    int level;
  };
  // The sections mix both formats, empty content, and a chunk exactly at the limit. Indices 1, 3
  // and 5 are skipped later, and the rest are restored.
  const TSection sections[] = {{70000, 6}, {0, 6}, {10, 0}, {0, 0}, {65528, 9}, {5, 1}};
  std::vector<TBytes> contents;
  TEngineFile& backup = Make(MemoryName("backup"), true, {});
  int index = 0;
  for (const TSection& section : sections) {
    contents.push_back(Content(section.size, static_cast<uint32_t>(index)));
    TEngineFile& table = Make(MemoryName("table" + std::to_string(index++)), true, contents.back());
    TBytes size_bytes;
    AppendInt32(size_bytes, static_cast<int32_t>(section.size));
    backup.Write(size_bytes.data(), 4);
    table.CopyToFileObject(backup, section.level, {}, 0);
    // Seeking to the end means the next size value lands after this stream, whatever position
    // CopyToFileObject leaves behind.
    backup.Seek(kFileSeekEnd, 0);
  }
  uint8_t trailer[3] = {'e', 'n', 'd'};
  backup.Write(trailer, 3);

  backup.Seek(kFileSeekStart, 0);
  index = 0;
  for (const TSection& section : sections) {
    SCOPED_TRACE(index);
    uint8_t size_bytes[4];
    backup.Read(size_bytes, 4);
    int32_t size = Int32At(TBytes(size_bytes, size_bytes + 4), 0);
    EXPECT_EQ(size, static_cast<int32_t>(section.size));
    if (index % 2 == 1) {
      // The file skips inside itself. The trailer check at the end proves that every skip and
      // every restore stopped exactly where its stream ended, including plain sections, whose
      // length comes only from the size value.
      backup.SkipFileObject(backup, size);
    } else {
      // The target starts with 80000 bytes, more than any section holds, so leftover bytes would
      // show in the comparison.
      TEngineFile& restored = Make(MemoryName("restored" + std::to_string(index)), true, Content(80000, 1));
      restored.CopyFromFileObject(backup, size, {}, 0);
      EXPECT_EQ(Contents(restored), contents[static_cast<size_t>(index)]);
    }
    ++index;
  }
  uint8_t end[3];
  EXPECT_EQ(backup.Read(end, 3), 3u);
  EXPECT_EQ(TBytes(end, end + 3), TBytes(trailer, trailer + 3));
}

TEST_F(CopyStreamTest, ProgressStartsAtZeroEndsAtHundredAndKeepsToTheStep) {
  // With 20 full chunks plus 5 bytes there are 21 chunks in total.
  TBytes content = Content(20 * kCopyChunkSize + 5, 8);
  TEngineFile& source = Make(MemoryName("progress source"), true, content);
  for (uint16_t step : {uint16_t{0}, uint16_t{10}, uint16_t{50}}) {
    SCOPED_TRACE(step);
    TProgressLog log;
    std::string stream = MemoryName("progress stream" + std::to_string(step));
    source.CopyToFile(stream, 6, log.Event(), step);
    ASSERT_GE(log.calls.size(), 2u);
    EXPECT_EQ(log.calls.front().second, 0);
    EXPECT_EQ(log.calls.back().second, 100);
    for (size_t i = 1; i + 1 < log.calls.size(); ++i) {
      // Every reported percentage between the first and the last must be at least step above the
      // one before it.
      EXPECT_GE(log.calls[i].second, log.calls[i - 1].second + step);
      EXPECT_EQ(log.calls[i].first, source.FileName);
    }
    if (step == 0) {
      // With step 0 the expected calls are the 0, one per chunk, and the 100, which is 21 + 2.
      EXPECT_EQ(log.calls.size(), 21u + 2u);  // every chunk
    }

    TProgressLog back;
    TEngineFile& target = Make(MemoryName("progress target" + std::to_string(step)), true, {});
    target.CopyFromFile(stream, back.Event(), step);
    // When reading back, progress is reported under the target's name, not the stream's.
    EXPECT_EQ(back.calls.front(), std::make_pair(target.FileName, uint16_t{0}));
    EXPECT_EQ(back.calls.back(), std::make_pair(target.FileName, uint16_t{100}));
  }

  // An empty file reports 0 and 100 and nothing that divides by zero.
  TEngineFile& empty = Make(MemoryName("empty"), true, {});
  for (int level : {0, 6}) {
    TProgressLog log;
    std::string stream = MemoryName("empty stream" + std::to_string(level));
    empty.CopyToFile(stream, level, log.Event(), 10);
    TProgressLog back;
    TEngineFile& target = Make(MemoryName("empty target" + std::to_string(level)), true, {});
    target.CopyFromFile(stream, back.Event(), 10);
    TProgressLog object;
    TEngineFile& holder = Make(MemoryName("empty holder" + std::to_string(level)), true, {});
    empty.CopyToFileObject(holder, level, {}, 0);
    holder.Seek(kFileSeekStart, 0);
    target.CopyFromFileObject(holder, 0, object.Event(), 10);
    for (TProgressLog* l : {&log, &back, &object}) {
      // Each of the three paths must report exactly two calls, 0 and 100, for an empty file.
      ASSERT_EQ(l->calls.size(), 2u);
      EXPECT_EQ(l->calls[0].second, 0);
      EXPECT_EQ(l->calls[1].second, 100);
    }
  }
}

TEST_F(CopyStreamTest, OtherFileFailuresRaiseTheirCodes) {
  TEngineFile& source = Make(MemoryName("exists"), true, Content(10, 1));
  // That memory name is recorded but never created.
  EXPECT_EQ(ErrorOf([&] { source.CopyFromFile(MemoryName("no such file"), {}, 0); }), VORLEK_OSENOENT);
  TEngineFile& busy = Make(MemoryName("busy"), true, {});
  // busy is still open from Make, so writing a stream over it fails with VORLEK_OSEACCES.
  EXPECT_EQ(ErrorOf([&] { source.CopyToFile(busy.FileName, 6, {}, 0); }), VORLEK_OSEACCES);
  // A source in use elsewhere cannot be opened exclusively for a restore.
  EXPECT_EQ(ErrorOf([&] { busy.CopyFromFile(source.FileName, {}, 0); }), VORLEK_OSEACCES);
  // After a failure both files are free again.
  source.Close();
  // This succeeds only once source is closed, which shows that the failed calls above left no lock
  // on either file.
  busy.CopyFromFile(source.FileName, {}, 0);
  EXPECT_EQ(Contents(busy), Content(10, 1));
}

}  // namespace
}  // namespace vorlek
