#include "engine/core/base_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "engine/core/memory_block_pool.h"
#include "engine/lib/memory_pages.h"
#include "engine/lib/recycled_blocks.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/last_error.h"

namespace vorlek {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Handle numbers travel in the 32-bit signed result of CreateNew / Open.
constexpr uint32_t kMaxHandleNumber = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
constexpr uint16_t kMaxOpenCount = std::numeric_limits<uint16_t>::max();

uint64_t NextFileSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBaseFile
// ---------------------------------------------------------------------------

TBaseFile::TBaseFile() : serial_(NextFileSerial()) { InitCriticalSection(&file_lock_); }

TBaseFile::~TBaseFile() { DoneCriticalSection(&file_lock_); }

int32_t TBaseFile::FailWithLastOSError() {
  return -static_cast<int32_t>(EngineErrors().SaveOSError());
}

int32_t TBaseFile::FailWithOSError(uint32_t os_error) {
  SetLastOSError(os_error);
  return FailWithLastOSError();
}

TBaseFile::THandleRecord* TBaseFile::FindHandle(uint32_t handle) {
  for (THandleRecord& record : handles_)
    if (record.handle == handle) return &record;
  return nullptr;
}

const TBaseFile::THandleRecord* TBaseFile::FindHandle(uint32_t handle) const {
  for (const THandleRecord& record : handles_)
    if (record.handle == handle) return &record;
  return nullptr;
}

std::vector<uint32_t> TBaseFile::OpenHandles() const {
  TCriticalSectionGuard guard(file_lock_);
  std::vector<uint32_t> numbers;
  for (const THandleRecord& record : handles_) numbers.push_back(record.handle);
  return numbers;
}

int64_t TBaseFile::HandlePosition(uint32_t handle) const {
  TCriticalSectionGuard guard(file_lock_);
  const THandleRecord* record = FindHandle(handle);
  return record != nullptr ? record->position : -1;
}

int32_t TBaseFile::AddHandle() {
  // Numbers are never reused, so a file opened two billion times runs out of
  // them; refusing is better than handing out a number that reads as an error.
  if (open_count_ == kMaxOpenCount || last_handle_ == kMaxHandleNumber)
    return FailWithOSError(kOSErrorTooManyOpenFiles);
  try {
    handles_.push_back({last_handle_ + 1, 0});
  } catch (const std::bad_alloc&) {
    return FailWithOSError(kOSErrorNotEnoughMemory);
  }
  ++last_handle_;
  ++open_count_;
  return static_cast<int32_t>(last_handle_);
}

int64_t TBaseFile::GetSize() {
  TCriticalSectionGuard guard(file_lock_);
  return size_;
}

int32_t TBaseFile::CreateNew() {
  TCriticalSectionGuard guard(file_lock_);
  int32_t handle = AddHandle();
  if (handle > 0) size_ = 0;
  return handle;
}

int32_t TBaseFile::Open() {
  TCriticalSectionGuard guard(file_lock_);
  return AddHandle();
}

void TBaseFile::Close(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  auto found = std::find_if(handles_.begin(), handles_.end(),
                            [handle](const THandleRecord& record) { return record.handle == handle; });
  // A handle that is not open must not lower the count: that would close the
  // file under the users still holding it.
  if (found == handles_.end()) return;
  if (found->parked) --parked_count_;
  handles_.erase(found);
  --open_count_;
}

int32_t TBaseFile::ParkHandle(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr || record->parked) return FailWithOSError(kOSErrorInvalidHandle);
  record->parked = true;
  ++parked_count_;
  return 0;
}

int32_t TBaseFile::ResumeHandle(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr || !record->parked) return FailWithOSError(kOSErrorInvalidHandle);
  record->parked = false;
  --parked_count_;
  return 0;
}

void TBaseFile::DropParkedHandles() {
  TCriticalSectionGuard guard(file_lock_);
  std::erase_if(handles_, [](const THandleRecord& record) { return record.parked; });
  open_count_ = static_cast<uint16_t>(open_count_ - parked_count_);
  parked_count_ = 0;
}

int32_t TBaseFile::Rename(std::string_view new_name) {
  TCriticalSectionGuard guard(file_lock_);
  FileName = std::string(new_name);
  return 0;
}

int32_t TBaseFile::Delete() { return 0; }

bool TBaseFile::Flush() { return true; }

// Reads never move a handle past the size: a read across the end stops there
// and returns what was left; a handle outside [0, size] reads nothing.
int64_t TBaseFile::BaseRead(THandleRecord& record, uint32_t count) {
  if (record.position < 0 || record.position > size_) return 0;
  int64_t left = size_ - record.position;
  if (int64_t{count} <= left) {
    record.position += count;
    return count;
  }
  record.position = size_;
  return left;
}

// The caller has checked that position + count stays within int64 range.
int64_t TBaseFile::BaseWrite(THandleRecord& record, uint32_t count) {
  if (count == 0) {
    size_ = record.position;
    return 0;
  }
  int64_t end = record.position + count;
  if (end > size_) size_ = end;
  record.position = end;
  return count;
}

int64_t TBaseFile::Read(uint32_t handle, void* /*buffer*/, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  return BaseRead(*record, count);
}

int64_t TBaseFile::Write(uint32_t handle, const void* /*buffer*/, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) {
    FailWithOSError(kOSErrorInvalidHandle);
    return -1;
  }
  if (record->position < 0 || record->position > kInt64Max - count) {
    FailWithOSError(kOSErrorInvalidParameter);
    return -1;
  }
  return BaseWrite(*record, count);
}

int64_t TBaseFile::ReadAt(uint32_t handle, int64_t offset, void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  Seek(handle, kFileSeekStart, offset);
  return Read(handle, buffer, count);
}

void TBaseFile::ReadEachAt(uint32_t handle, TFileRead* reads, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    TFileRead& read = reads[i];
    read.moved = read.count > 0 && read.count <= std::numeric_limits<uint32_t>::max()
                     ? ReadAt(handle, read.offset, read.buffer, static_cast<uint32_t>(read.count))
                     : -1;
  }
}

int64_t TBaseFile::WriteAt(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  Seek(handle, kFileSeekStart, offset);
  return Write(handle, buffer, count);
}

int64_t TBaseFile::Seek(uint32_t handle, uint16_t origin, int64_t offset) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  // Positions wrap instead of overflowing; a wrapped position is negative or
  // far past the end, reads nothing and cannot be written at.
  auto wrap = [](uint64_t value) { return static_cast<int64_t>(value); };
  switch (origin) {
    case kFileSeekStart: record->position = offset; break;
    case kFileSeekCurrent:
      record->position = wrap(static_cast<uint64_t>(record->position) + static_cast<uint64_t>(offset));
      break;
    case kFileSeekEnd:
      record->position = wrap(static_cast<uint64_t>(size_) - static_cast<uint64_t>(offset));
      break;
    default: break;
  }
  return record->position;
}

namespace {

// The first range starting at or below offset.
template <class Ranges>
auto FirstAtOrBelow(Ranges& ranges, int64_t offset) {
  return std::lower_bound(ranges.begin(), ranges.end(), offset,
                          [](const auto& range, int64_t start) { return range.start > start; });
}

}  // namespace

// The ranges are kept sorted by start, highest first, and never overlap, so a
// new range only has to be checked against its two neighbours at the
// insertion point. Highest first because record n's lock byte lies below
// record n - 1's: the locks of records appended in a row go at the end, and a
// transaction's thousands of them cost no move of the ones before.
bool TBaseFile::LockRange(uint32_t /*handle*/, int64_t offset, int64_t length) {
  TCriticalSectionGuard guard(file_lock_);
  if (offset < 0 || length < 0 || (length > 0 && length - 1 > kInt64Max - offset)) return false;
  int64_t last_byte = offset + (length - 1);
  auto at = FirstAtOrBelow(lock_ranges_, offset);
  if (at != lock_ranges_.end() && at->start == offset) return false;
  if (at != lock_ranges_.end() && at->last_byte >= offset) return false;
  if (at != lock_ranges_.begin() && std::prev(at)->start <= last_byte) return false;
  try {
    lock_ranges_.insert(at, {offset, last_byte, length});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TBaseFile::UnlockRange(uint32_t /*handle*/, int64_t offset, int64_t /*length*/) {
  TCriticalSectionGuard guard(file_lock_);
  auto at = FirstAtOrBelow(lock_ranges_, offset);
  if (at == lock_ranges_.end() || at->start != offset) return false;
  lock_ranges_.erase(at);
  return true;
}

bool TBaseFile::UnlockRanges(uint32_t handle, const std::vector<int64_t>& offsets, int64_t length) {
  if (!std::is_sorted(offsets.begin(), offsets.end())) {
    bool all = true;
    for (int64_t offset : offsets)
      if (!UnlockRange(handle, offset, length)) all = false;
    return all;
  }
  // One pass over the list, both walked from the highest start down: a
  // commit's many record locks go in time linear in the list.
  TCriticalSectionGuard guard(file_lock_);
  bool all = true;
  auto wanted = offsets.rbegin();
  size_t kept = 0;
  for (size_t i = 0; i < lock_ranges_.size(); ++i) {
    const int64_t start = lock_ranges_[i].start;
    for (; wanted != offsets.rend() && *wanted > start; ++wanted) all = false;  // not held
    if (wanted != offsets.rend() && *wanted == start) {
      ++wanted;
      continue;
    }
    lock_ranges_[kept++] = lock_ranges_[i];
  }
  if (wanted != offsets.rend()) all = false;
  lock_ranges_.resize(kept);
  return all;
}

bool TBaseFile::LockRangeOver(uint32_t /*handle*/, int64_t offset, int64_t length, size_t held_inside) {
  TCriticalSectionGuard guard(file_lock_);
  if (offset < 0 || length < 1 || length - 1 > kInt64Max - offset) return false;
  const int64_t last_byte = offset + (length - 1);
  // Highest first: the ranges inside are a run from the first one starting
  // at or below the last byte down to the first one starting below offset.
  auto first = FirstAtOrBelow(lock_ranges_, last_byte);
  auto end = first;
  while (end != lock_ranges_.end() && end->start >= offset) {
    if (end->last_byte > last_byte) return false;
    ++end;
  }
  if (end != lock_ranges_.end() && end->last_byte >= offset) return false;  // reaches across the start
  if (static_cast<size_t>(end - first) != held_inside) return false;
  try {
    if (first == end) {
      lock_ranges_.insert(first, {offset, last_byte, length});
    } else {
      *first = {offset, last_byte, length};
      lock_ranges_.erase(std::next(first), end);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool TBaseFile::UnlockRangeExcept(uint32_t /*handle*/, int64_t offset, int64_t length,
                                  const std::vector<int64_t>& keep_offsets, int64_t keep_length) {
  TCriticalSectionGuard guard(file_lock_);
  auto at = FirstAtOrBelow(lock_ranges_, offset);
  if (at == lock_ranges_.end() || at->start != offset || at->length != length || keep_length < 1) return false;
  const int64_t last_byte = at->last_byte;
  int64_t from = offset;
  for (int64_t keep : keep_offsets) {
    if (keep < from || keep_length - 1 > last_byte - keep) return false;
    from = keep + keep_length;
  }
  std::vector<TLockRange> kept;
  try {
    kept.reserve(keep_offsets.size());
    // Asked for in ascending order, kept highest first as the list is.
    for (auto keep = keep_offsets.rbegin(); keep != keep_offsets.rend(); ++keep)
      kept.push_back({*keep, *keep + (keep_length - 1), keep_length});
    at = lock_ranges_.erase(at);
    lock_ranges_.insert(at, kept.begin(), kept.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TMemoryFile
// ---------------------------------------------------------------------------

namespace {

// Stamps are unique across every memory file of the process, so that no
// file ever shows a stamp another one (or an earlier life of it) had.
uint64_t NextWriteStamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

void TMemoryFile::MoveWriteStamp() { write_stamp_.store(NextWriteStamp(), std::memory_order_release); }

TMemoryFile::TMemoryFile() : write_stamp_(NextWriteStamp()) {}

TMemoryFile::~TMemoryFile() {
  // Below one block the file holds a single shorter block: no whole one.
  if (allocated_ >= kMemoryFileBlockSize)
    TMemoryBlockPool::Shared().Keep(blocks_, kMemoryFileBlockSize);
  else if (!blocks_.empty())
    TRecycledByteBlocks::Give(blocks_[0], allocated_);
}

bool TMemoryFile::Allocate(int64_t n) {
  if (n < 1) {
    if (allocated_ >= kMemoryFileBlockSize)
      TMemoryBlockPool::Shared().Keep(blocks_, kMemoryFileBlockSize);
    else if (!blocks_.empty())
      TRecycledByteBlocks::Give(blocks_[0], allocated_);
    blocks_.clear();
    allocated_ = 0;
    unzeroed_.clear();
    return true;
  }
  if (n <= int64_t{allocated_}) return true;
  try {
    if (n < kMemoryFileBlockSize) {
      // A small file (an answer table of a few rows, say) gets a first block
      // of about its size, doubled as it grows, instead of a whole block for
      // each of its files. Not zeroed, as the whole blocks below are not.
      const uint32_t room = static_cast<uint32_t>(std::min<int64_t>(
          std::max({RoundUpToMultiple(n, kMemoryFileFirstBlockStep), int64_t{allocated_} * 2}),
          kMemoryFileBlockSize));
      // A statement's answer makes its files afresh at every execution:
      // their first blocks are of the sizes the last one gave back.
      auto grown = TRecycledByteBlocks::Take(room);
      if (allocated_ > 0) std::memcpy(grown.get(), blocks_[0].get(), allocated_);
      if (blocks_.empty()) {
        blocks_.push_back(std::move(grown));
      } else {
        TRecycledByteBlocks::Give(blocks_[0], allocated_);
        blocks_[0] = std::move(grown);
      }
      allocated_ = room;
      return true;
    }
    if (allocated_ > 0 && allocated_ < kMemoryFileBlockSize) {
      // The short first block becomes a whole one before blocks are added.
      auto whole = std::make_unique_for_overwrite<uint8_t[]>(kMemoryFileBlockSize);
      std::memcpy(whole.get(), blocks_[0].get(), allocated_);
      TRecycledByteBlocks::Give(blocks_[0], allocated_);
      blocks_[0] = std::move(whole);
      allocated_ = kMemoryFileBlockSize;
    }
    const int64_t rounded = RoundUpToMultiple(n, kMemoryFileBlockSize);
    size_t wanted = static_cast<size_t>(rounded / kMemoryFileBlockSize);
    blocks_.reserve(wanted);
    // Blocks a dropped file left are already mapped: the fresh ones after
    // them cost a page fault for every page of their first write.
    TMemoryBlockPool::Shared().TakeInto(blocks_, wanted, kMemoryFileBlockSize);
    allocated_ = static_cast<uint32_t>(blocks_.size() * kMemoryFileBlockSize);
    while (blocks_.size() < wanted) {
      // Not zeroed: the growth that reaches the new bytes writes or zeroes
      // them (a large write would otherwise fill its blocks twice). The
      // writes that follow fill a whole block: its pages are mapped in at
      // once rather than faulted in one by one.
      blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kMemoryFileBlockSize));
      MapPagesIn(blocks_.back().get(), kMemoryFileBlockSize);
      allocated_ = static_cast<uint32_t>(blocks_.size() * kMemoryFileBlockSize);
    }
  } catch (const std::bad_alloc&) {
    // Blocks appended so far stay, within the rounding.
    return false;
  }
  return true;
}

void TMemoryFile::ZeroRange(int64_t from, int64_t to) {
  to = std::min<int64_t>(to, allocated_);
  while (from < to) {
    size_t block = static_cast<size_t>(from / kMemoryFileBlockSize);
    uint32_t within = static_cast<uint32_t>(from % kMemoryFileBlockSize);
    int64_t run = std::min<int64_t>(kMemoryFileBlockSize - within, to - from);
    std::memset(blocks_[block].get() + within, 0, static_cast<size_t>(run));
    from += run;
  }
}

void TMemoryFile::NoteUnzeroed(int64_t from, int64_t to) {
  if (from >= to) return;
  if (unzeroed_.size() < kMaxUnzeroedRanges) {
    try {
      unzeroed_.push_back({from, to});
      return;
    } catch (const std::bad_alloc&) {
      // Zeroed at once below, as when too many are noted.
    }
  }
  ZeroRange(from, to);
}

void TMemoryFile::TakeWritten(int64_t from, int64_t to) {
  for (size_t i = 0; i < unzeroed_.size();) {
    TUnzeroed& range = unzeroed_[i];
    if (range.end <= from || range.start >= to) {
      ++i;
    } else if (from <= range.start && to >= range.end) {
      range = unzeroed_.back();
      unzeroed_.pop_back();
    } else if (from <= range.start) {
      range.start = to;
      ++i;
    } else if (to >= range.end) {
      range.end = from;
      ++i;
    } else {
      // The write lands inside: the part above it is noted on its own.
      const int64_t upper_end = range.end;
      range.end = from;
      NoteUnzeroed(to, upper_end);
      ++i;
    }
  }
}

void TMemoryFile::CutUnzeroed(int64_t size) {
  for (size_t i = 0; i < unzeroed_.size();) {
    TUnzeroed& range = unzeroed_[i];
    if (range.start >= size) {
      range = unzeroed_.back();
      unzeroed_.pop_back();
    } else {
      range.end = std::min(range.end, size);
      ++i;
    }
  }
}

int32_t TMemoryFile::CreateNew() {
  TCriticalSectionGuard guard(file_lock_);
  MoveWriteStamp();
  Allocate(0);
  return TBaseFile::CreateNew();
}

int64_t TMemoryFile::Read(uint32_t handle, void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  return ReadFromPosition(*record, buffer, count);
}

// The seek and the read of the base class each took the critical section
// and looked the handle up again (two virtual calls more): a record or page
// a table's cache misses is read this way, with the header of the change
// check, at every miss.
int64_t TMemoryFile::ReadAt(uint32_t handle, int64_t offset, void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  record->position = offset;
  return ReadFromPosition(*record, buffer, count);
}

int64_t TMemoryFile::ReadFromPosition(THandleRecord& record, void* buffer, uint32_t count) {
  int64_t start = record.position;
  int64_t moved = BaseRead(record, count);
  auto* target = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < moved) {
    int64_t offset = start + done;
    size_t block = static_cast<size_t>(offset / kMemoryFileBlockSize);
    uint32_t within = static_cast<uint32_t>(offset % kMemoryFileBlockSize);
    int64_t run = std::min<int64_t>(kMemoryFileBlockSize - within, moved - done);
    std::memcpy(target + done, blocks_[block].get() + within, static_cast<size_t>(run));
    done += run;
  }
  for (const TUnzeroed& range : unzeroed_) {
    const int64_t from = std::max(range.start, start);
    const int64_t to = std::min(range.end, start + moved);
    if (from < to) std::memset(target + (from - start), 0, static_cast<size_t>(to - from));
  }
  return moved;
}

int64_t TMemoryFile::Write(uint32_t handle, const void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  THandleRecord* record = FindHandle(handle);
  if (record == nullptr) {
    FailWithOSError(kOSErrorInvalidHandle);
    return -1;
  }
  int64_t start = record->position;
  // Checked before anything changes: the block arithmetic is 32-bit, and a
  // file past that limit must fail rather than wrap onto its own start.
  if (start < 0 || start > kMaxMemoryFileSize - 1 - int64_t{count}) {
    FailWithOSError(kOSErrorNotEnoughMemory);
    return -1;
  }
  MoveWriteStamp();
  if (count == 0) {
    // A cut leaves the bytes past the new size as they are: the growth that
    // reaches them again zeroes them.
    const int64_t old_size = Size();
    if (start == 0) {
      Allocate(0);
    } else if (start < old_size) {
      CutUnzeroed(start);
    } else if (start > old_size) {
      if (!Allocate(start)) {
        FailWithOSError(kOSErrorNotEnoughMemory);
        return -1;
      }
      ZeroRange(old_size, start);
    }
    return BaseWrite(*record, 0);
  }
  const int64_t old_size = Size();
  if (!Allocate(start + count)) {
    FailWithOSError(kOSErrorNotEnoughMemory);
    return -1;
  }
  // A write past the end leaves zeros between the old end and its bytes;
  // they are noted, not written: the next writes of a write-back fill them.
  TakeWritten(start, start + count);
  if (start > old_size) NoteUnzeroed(old_size, start);
  const auto* source = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t offset = start + done;
    size_t block = static_cast<size_t>(offset / kMemoryFileBlockSize);
    uint32_t within = static_cast<uint32_t>(offset % kMemoryFileBlockSize);
    int64_t run = std::min<int64_t>(kMemoryFileBlockSize - within, count - done);
    std::memcpy(blocks_[block].get() + within, source + done, static_cast<size_t>(run));
    done += run;
  }
  return BaseWrite(*record, count);
}

}  // namespace vorlek
