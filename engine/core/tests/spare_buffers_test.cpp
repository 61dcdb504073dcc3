/*
 * Tests a per-thread pool of spare buffers. When a file closes, its released buffers go into
 * TSpareBuffers::OfThisThread(), and a later file of the same class, kind and disk size takes them
 * back through GetBuffer, cleared and bound to itself. TUnitFile is an in-memory TBufferedFile
 * whose Append fills and releases buffers and returns their addresses, so a test can tell whether
 * a later GetBuffer handed back the same objects. The fixture empties the pool before and after
 * each test, because the pool outlives every file and would otherwise carry buffers from one test
 * into the next.
 */
#include "engine/core/spare_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/core/buffer_cache.h"
#include "engine/core/data_engine.h"
#include "testing/fake_table.h"

namespace vorlek {
namespace {

// A file of small units kept in memory; its buffers are plain TBuffers.
class TUnitFile : public TBufferedFile {
 public:
  TUnitFile(TTableServices& table, TTableFileKind kind, uint32_t disk_size, std::string name)
      : TBufferedFile(table, kind), disk_size_(disk_size) {
    // InMemory and FileName are set before CreateFile and AfterOpen run, since those two calls act
    // on the file as configured here.
    InMemory = true;
    FileName = std::move(name);
    CreateFile();
    AfterOpen();
  }
  // Close runs here even when a test already closed the file, as the first test does; the pool
  // still holds five there afterwards, so the second Close gives it nothing more.
  ~TUnitFile() override {
    Close();
    Engine().Files().DeleteFile(FileName, true);
  }

  // Each appended buffer bumps the count that BufferCount reports, so the next Append asks for the
  // following number.
  void IncBufferCount() override { ++buffer_count_; }
  uint32_t DiskSize() const override { return disk_size_; }
  // Buffers start at offset 0: this file has no header before its first buffer.
  int64_t FirstBufferOffset() const override { return 0; }
  uint32_t BufferCount() const override { return buffer_count_; }
  uint32_t ChangeCounter() const override { return 0; }

  // Appends count buffers, each written full of its number and released;
  // their addresses.
  std::set<const TBuffer*> Append(uint32_t count) {
    std::set<const TBuffer*> made;
    for (uint32_t i = 0; i < count; ++i) {
      // Asking for the number one past the current count makes GetBuffer supply a new buffer,
      // which may come from the spare pool.
      TBuffer* buffer = GetBuffer(nullptr, 0, kReadNoAhead, false, buffer_count_ + 1);
      // Each byte is the buffer number cut to 8 bits, so buffer 3 is 24 bytes of 3; a reused
      // buffer that still showed these bytes would not have been cleared.
      const std::vector<uint8_t> bytes(buffer->Size(), static_cast<uint8_t>(buffer->BufferNo()));
      buffer->SetData(bytes.data());
      made.insert(buffer);
      ReleaseBuffer(buffer);
    }
    return made;
  }

 private:
  uint32_t disk_size_;
  uint32_t buffer_count_ = 0;
};

// The same file under another class: its buffers are not the first one's.
class TOtherUnitFile : public TUnitFile {
 public:
  using TUnitFile::TUnitFile;
};

class SpareBuffersTest : public ::testing::Test {
 protected:
  // Release empties this thread's pool on both ends of every test, so HeldCount starts at 0.
  SpareBuffersTest() { TSpareBuffers::OfThisThread().Release(); }
  ~SpareBuffersTest() override { TSpareBuffers::OfThisThread().Release(); }

  testing::TFakeTable table_{"answer", "memory"};
};

TEST_F(SpareBuffersTest, AClosedFilesRecordsServeTheNextFileOfItsClassCleared) {
  std::set<const TBuffer*> first_made;
  {
    TUnitFile first(table_, TTableFileKind::Data, 24, "SpareBuffersFirst.dat");
    first_made = first.Append(5);
    first.Close();
  }
  // All five released buffers of the closed file now sit in the pool, none pinned.
  EXPECT_EQ(TSpareBuffers::OfThisThread().HeldCount(), 5u);

  TUnitFile second(table_, TTableFileKind::Data, 24, "SpareBuffersSecond.dat");
  for (uint32_t n = 1; n <= 5; ++n) {
    TBuffer* buffer = second.GetBuffer(nullptr, 0, kReadNoAhead, false, n);
    // A reused buffer must be one of the first file's objects, yet report the new file, its new
    // number, no dirty state, a single pin and zeroed bytes.
    EXPECT_TRUE(first_made.contains(buffer)) << n;
    EXPECT_EQ(&buffer->File(), &second);
    EXPECT_EQ(buffer->BufferNo(), n);
    EXPECT_FALSE(buffer->Dirty());
    EXPECT_EQ(buffer->PinCount(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(buffer->Data(), buffer->Data() + buffer->Size()), std::vector<uint8_t>(24, 0));
    second.ReleaseBuffer(buffer);
  }
  // The five requests drained the pool and left all five buffers in the second file's cache.
  EXPECT_EQ(TSpareBuffers::OfThisThread().HeldCount(), 0u);
  EXPECT_EQ(second.CachedBufferCount(), 5u);
}

// Each case differs from the first file in exactly one of payload size, dynamic class or file
// kind, and in every case the second file must make fresh buffers.
TEST_F(SpareBuffersTest, OnlyAFileOfTheSameClassKindAndSizeTakesThem) {
  struct TCase {
    const char* name;
    TTableFileKind kind;
    uint32_t disk_size;
    bool other_class;
  } cases[] = {
      {"another payload size", TTableFileKind::Data, 32, false},
      {"another file class", TTableFileKind::Data, 24, true},
      {"index pages", TTableFileKind::Index, 24, false},
      {"BLOB blocks", TTableFileKind::Blob, 24, false},
  };
  for (const TCase& c : cases) {
    // The previous case's second file gave its three buffers to the pool when it was destroyed;
    // they are dropped here so the count below holds only the first file's three.
    TSpareBuffers::OfThisThread().Release();
    std::set<const TBuffer*> first_made;
    {
      TUnitFile first(table_, TTableFileKind::Data, 24, "SpareBuffersFirst.dat");
      first_made = first.Append(3);
    }
    ASSERT_EQ(TSpareBuffers::OfThisThread().HeldCount(), 3u) << c.name;
    // The dynamic class decides the match, so TOtherUnitFile is built behind the same TUnitFile
    // pointer.
    std::unique_ptr<TUnitFile> second =
        c.other_class ? std::make_unique<TOtherUnitFile>(table_, c.kind, c.disk_size, "SpareBuffersSecond.dat")
                      : std::make_unique<TUnitFile>(table_, c.kind, c.disk_size, "SpareBuffersSecond.dat");
    for (const TBuffer* made : second->Append(3)) EXPECT_FALSE(first_made.contains(made)) << c.name;
    // The second file took none of the three spares, so the pool still holds them.
    EXPECT_EQ(TSpareBuffers::OfThisThread().HeldCount(), 3u) << c.name;
  }
}

TEST_F(SpareBuffersTest, PinnedBuffersAreFreedAndTheSparesStayWithinTheirBound) {
  {
    TUnitFile file(table_, TTableFileKind::Data, 24, "SpareBuffersPinned.dat");
    file.Append(2);
    // Buffer 1 is still pinned when the file closes; only the unpinned buffer 2 reaches the pool.
    TBuffer* pinned = file.GetBuffer(nullptr, 0, kReadNoAhead, false, 1);
    ASSERT_NE(pinned, nullptr);
    file.Close();
  }
  EXPECT_EQ(TSpareBuffers::OfThisThread().HeldCount(), 1u);

  TSpareBuffers& spares = TSpareBuffers::OfThisThread();
  spares.Release();
  const uint32_t disk_size = 4000;
  // Each spare costs its disk size plus a fixed overhead against the byte bound; with a bound of
  // 41000 and an overhead of 100, 41000 / 4100 gives 10 buffers.
  const size_t fitting = kMaxSpareBufferBytes / (disk_size + kRecordBufferOverhead);
  TUnitFile file(table_, TTableFileKind::Data, disk_size, "SpareBuffersMany.dat");
  // Ten buffers more than fit are offered; the pool keeps only as many as the bound allows.
  for (size_t i = 0; i < fitting + 10; ++i) spares.Give(typeid(file), disk_size, file.CreateBuffer());
  EXPECT_EQ(spares.HeldCount(), fitting);
  EXPECT_LE(TSpareBuffers::OfThisThread().HeldBytes(), kMaxSpareBufferBytes);
}

}  // namespace
}  // namespace vorlek
