#pragma once
// What the buffered files of a table need of the objects above them.
//
// The buffer cache sits below the open table and the cursor, yet it must ask
// them a few questions: is the table inside a transaction, may a short read be
// tolerated, which cipher protects the buffers, has another process changed
// the table, how far does the cursor want to read ahead. These small
// interfaces carry exactly those questions, so the storage layer depends on
// nothing above it; the open table and the cursor implement them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/lib/os_services.h"

namespace vorlek {

class TCryptoContext;
enum class TTableFileKind : uint8_t;
class TEngineFile;
class TPackedImageBudget;

// Read directions of GetBuffer: no read-ahead, forward, backward (every value
// above kReadForward reads backward).
inline constexpr uint8_t kReadNoAhead = 0;
inline constexpr uint8_t kReadForward = 1;
inline constexpr uint8_t kReadBackward = 2;

// The longest line a maintenance report carries.
inline constexpr size_t kMaxRepairLogLine = 255;

// The table a buffered file belongs to.
// The read a cache miss makes right after its change check. The check reads
// the data header under the table's read lock, and the miss's own read is
// made under that same lock: both go to the system in one batch, so that a
// look-up that misses costs one call for them instead of two. The header
// still decides: what the batch brought is used only when the check found
// no change (otherwise every cached unit is dropped and the miss starts
// over). done tells that read ran, read.moved what it moved (-1 failed).
struct TChangeCheckCompanion {
  TEngineFile* file = nullptr;
  TFileRead read;
  bool done = false;
};

class TTableServices {
 public:
  // Inside a transaction nothing is written: the caches grow instead.
  virtual bool InTransaction() const = 0;
  // The table has written buffers to its files since it was opened (a short
  // read past the end is then expected while exclusive or in a transaction).
  virtual bool WrittenSinceOpen() const = 0;
  virtual void SetWritten() = 0;
  // The table holds its write lock and its change check ran under it:
  // nobody else writes its files until the lock goes, so what a read brings
  // from them stays the disk's bytes until the table's own writes.
  virtual bool DiskSettledUnderWriteLock() const { return false; }
  // A header of the table was written or changed; cleared when it closes.
  // A table may keep this and the written flag in one byte.
  virtual void SetModified() = 0;
  // Session settings: flush every write to the operating system; do not run
  // the change check on every cache miss.
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  // The cipher of the table's password, or nullptr when the table is not
  // encrypted.
  virtual TCryptoContext* CipherContext() = 0;
  // The names an error of the table's files carries.
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;
  // Before a file of that kind writes its dirty buffers to make room in its
  // cache: the table writes first the buffers of the files they point into
  // (BLOB blocks before records, records before keys).
  virtual void WriteBuffersPointedAt(TTableFileKind /*kind*/) {}
  // Right before count bytes at offset of one of the table's files are
  // written (count 0: the file is cut at offset): a table that commits
  // through a journal takes the bytes' before-image into it here.
  virtual void BeforeFileWrite(TEngineFile& /*file*/, int64_t /*offset*/, int64_t /*count*/) {}
  // BeforeFileWrite of each range (offset, count) in turn (ascending, each
  // count > 0): the runs a flush is about to write, announced together, so
  // that a journal looks its parts up once for all of them.
  virtual void BeforeFileWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    for (const auto& [offset, count] : ranges) BeforeFileWrite(file, offset, count);
  }
  // Offers the read a cache miss makes next to the change check about to
  // run (nullptr withdraws it); see TChangeCheckCompanion. A table without
  // such a check ignores it.
  virtual void OfferChangeCheckCompanion(TChangeCheckCompanion* /*companion*/) {}
  // The directory (with its trailing separator) where a transaction's dirty
  // units go once they outgrow the memory a file may hold them in; empty:
  // they stay in memory.
  virtual std::string SpillDirectory() const { return {}; }
  // The budget the packed images of the table's files share, or nullptr:
  // each file holds its own share.
  virtual TPackedImageBudget* PackedImageBudget() { return nullptr; }

 protected:
  ~TTableServices() = default;
};

// Where the findings of a verify or repair run go, one line each.
class TRepairLog {
 public:
  virtual void DoRepairLog(std::string_view line) = 0;

 protected:
  ~TRepairLog() = default;
};

// Writes one finding: as given when only verifying, else followed by
// ", error fixed" (the repair form); cut to kMaxRepairLogLine characters.
inline void LogRepairFinding(TRepairLog& log, std::string_view finding, bool verify_only) {
  std::string line(finding);
  if (!verify_only) line += ", error fixed";
  if (line.size() > kMaxRepairLogLine) line.resize(kMaxRepairLogLine);
  log.DoRepairLog(line);
}

// Full-text keys a user of the table collected to put into the index later,
// all at once and in key order. The table has them loaded before the
// full-text index is used and before a commit writes, and dropped by a
// rollback (engine/core/data_table.h).
class TDeferredTextKeys {
 public:
  // Puts the collected keys into the full-text index.
  virtual void LoadDeferredTextKeys() = 0;
  // Forgets them: their records are rolled back.
  virtual void DropDeferredTextKeys() noexcept = 0;

 protected:
  ~TDeferredTextKeys() = default;
};

// Keys of non-unique indexes that a user of the table collected from the
// records a large transaction appended, to put them into their trees later,
// sorted: inserted in arrival order, keys in random order would each reach
// a leaf of their own, which a transaction larger than its memory has
// packed away or spilled. The table has them loaded before any of those
// indexes is used and before a commit writes, and dropped by a rollback
// (engine/core/data_table.h).
class TDeferredIndexKeys {
 public:
  // Puts the collected keys into their indexes.
  virtual void LoadDeferredIndexKeys() = 0;
  // Forgets them: their records are rolled back.
  virtual void DropDeferredIndexKeys() noexcept = 0;

 protected:
  ~TDeferredIndexKeys() = default;
};

// The cursor on whose behalf a buffer is read.
class TCursorServices : public TRepairLog {
 public:
  // False while the cursor holds its table locked; otherwise takes the table's
  // read lock and tells whether another user changed the table's files (the
  // headers are then re-read and stale buffers dropped).
  virtual bool CheckTableChanged() = 0;
  // How many buffers the cursor wants read in one transfer in this direction
  // (kReadForward or kReadBackward); the file caps it at its read-ahead limit.
  virtual uint32_t CursorReadAhead(uint8_t direction) = 0;
  // How many blocks the BLOB file reads in one transfer for the cursor: the
  // smaller of n (the blocks the read asks for) and what the cursor allows.
  // It answers from those counts alone: a BLOB read never reads a record or
  // an index page to size itself.
  virtual uint32_t GetBlobReadAhead(uint32_t n) = 0;

 protected:
  ~TCursorServices() = default;
};

}  // namespace vorlek
