// Reading records (cursor_reading.h): the current, next and prior record of
// the view with their status words, blocks and runs of records, and the
// read-ahead that brings the next steps' records into the cache, of a
// local cursor.
#include "engine/cursor/cursor_reading.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/session.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_key_range.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_table_slots.h"
#include "engine/lib/field_types.h"
#include "engine/lib/radix_sort.h"

namespace vorlek {

namespace {

bool SameRecordVersion(const uint8_t* seen, const uint8_t* stored) {
  // The hash stands for the field values; the RecordID tells two records
  // with equal values apart.
  return GetRecordHash(seen) == GetRecordHash(stored) && GetRecordID(seen) == GetRecordID(stored);
}

// Sorts numbers ascending (radix_sort.h) through scratch, which ends the
// size of numbers.
void SortRecordNumbers(std::vector<uint32_t>& numbers, std::vector<uint32_t>& scratch) {
  RadixSortBy(numbers, scratch, [](uint32_t number) { return number; });
}

// The most record bytes a key-order step copies into the window at once:
// the longest run of neighbours (one transfer), and the largest batch of
// records scattered over the file (the window lies outside the cache, so
// its batch need not fit half of it). A batch this large lies dense enough
// in a table of some MB for the reads of close records to join into a few
// long transfers, and gives each system call thousands of records where the
// cache's read-ahead gave it a few hundred. A quarter of this bound measured
// about half as fast on a randomly appended table of 100 000 rows.
constexpr size_t kMaxWindowBytes = size_t{1} << 20;
// A scattered batch of a larger table grows to this share of the data file,
// up to kMaxLargeWindowBytes. Once a batch lies dense enough for its reads
// to join, each batch reads about the whole file's span: a fixed share keeps
// a key-order scan at a fixed number of such passes, where a fixed bound
// made its reads grow with the square of the table (a randomly appended
// table of 1 000 000 rows was read about 60 times over). Those passes are
// most of such a scan's cost: on that table (88 MB of records) a share of a
// sixteenth (16 passes) measured a fifth slower than a sixth, and a quarter
// with a bound of 32 MB gained little more.
constexpr size_t kLargeWindowShare = 6;
constexpr size_t kMaxLargeWindowBytes = size_t{16} << 20;

// The bound in bytes of a key-order batch of a table whose data file holds
// file_bytes.
size_t WindowBoundFor(uint64_t file_bytes) {
  const uint64_t share = file_bytes / kLargeWindowShare;
  return static_cast<size_t>(std::clamp<uint64_t>(share, kMaxWindowBytes, kMaxLargeWindowBytes));
}

}  // namespace

TCursorReading::TCursorReading(const TParts& parts)
    : errors_(parts.errors),
      services_(parts.services),
      session_(parts.session),
      buffers_(parts.buffers),
      open_state_(parts.open_state),
      table_slots_(parts.table_slots),
      fields_(parts.fields),
      filters_(parts.filters),
      blobs_(parts.blobs),
      table_(parts.open_state.TableView()),
      navigator_(parts.navigator),
      index_(parts.index),
      range_(parts.range),
      locks_(parts.locks) {}

template <class Body>
void TCursorReading::WithinRead(Body&& body, bool refresh) {
  try {
    if (refresh) locks_.RefreshView();
    body();
  } catch (...) {
    try {
      locks_.EndRead();
    } catch (...) {
    }
    throw;
  }
  locks_.EndRead();
}

void TCursorReading::CheckOpen() const {
  if (!open_state_.IsOpen() || table_ == nullptr) errors_.RaiseCursorError(VORLEK_OSEBADF);
}

void TCursorReading::CurrentBookmark(uint8_t* bookmark) const {
  navigator_.WriteBookmark(bookmark);
}

// ---------------------------------------------------------------------------
// The current record
// ---------------------------------------------------------------------------

// A record slot through the cache; when the change check keeps it back it
// is tried again, at last without the check. Never nullptr.
TRecord* TCursorReading::FetchRecordSlot(uint32_t n, uint8_t direction) {
  // The change check may keep the slot back once (the table changed on disk
  // and its caches were dropped); the second try reads it.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (TRecord* slot = table_slots_.GetRecordBuffer(n, direction, true)) return slot;
  TRecord* slot = table_->GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  if (slot == nullptr) errors_.RaiseCursorError(VORLEK_FILECORRUPT);
  if (!open_state_.KeepDeletedSlots() && !slot->IsFree()) slot->SetNextFreeWithoutDirty(static_cast<int32_t>(n));
  return slot;
}

// Brings the records of numbers (ascending) into the cache, at most the
// data file's read-ahead limit per batch read, and calls visit(n, slot)
// for each in turn (slot pinned for the call only). A set of scattered
// records is read as batches of those records alone: a run read from each
// would load the records between them as well.
void TCursorReading::VisitRecordSlots(const std::vector<uint32_t>& numbers,
                                   const std::function<void(uint32_t n, TRecord& slot)>& visit) {
  const size_t batch = std::max<uint32_t>(table_->DataFile().ReadAheadLimit(), 1);
  // Writers get the table between every K records of a long visit.
  TCursorWalkYield yield(locks_, static_cast<uint32_t>(std::min<size_t>(numbers.size(), UINT32_MAX)));
  std::vector<uint32_t> wanted;
  for (size_t first = 0; first < numbers.size(); first += batch) {
    const size_t last = std::min(numbers.size(), first + batch);
    if (last - first > 1) {
      wanted.assign(numbers.begin() + static_cast<std::ptrdiff_t>(first),
                    numbers.begin() + static_cast<std::ptrdiff_t>(last));
      // False (the table changed on disk and its caches are gone) leaves
      // each record to its own read below.
      (void)table_->DataFile().ReadScattered(&services_, 0, wanted);
    }
    for (size_t i = first; i < last; ++i) {
      TRecord* slot = FetchRecordSlot(numbers[i], kReadNoAhead);
      try {
        visit(numbers[i], *slot);
      } catch (...) {
        table_slots_.ReleaseRecordBuffer(slot);
        throw;
      }
      table_slots_.ReleaseRecordBuffer(slot);
      yield.Step();
    }
  }
}

bool TCursorReading::IsLiveSlot(uint32_t n, uint8_t direction) {
  if (n < 1 || n > table_slots_.GetPhysicalRecordCount()) return false;
  ReadAheadVisible(n, direction);
  TRecord* slot = FetchRecordSlot(n, direction);
  const bool live = !slot->IsFree();
  table_slots_.ReleaseRecordBuffer(slot);
  return live;
}

void TCursorReading::LoadCurrentRecord(uint8_t direction, bool stepping) {
  buffers_.FitCurrent(fields_.GetRecordSize());
  std::vector<uint8_t>& current = buffers_.Current();
  const uint32_t n = navigator_.RecordPosition().record_number;
  if ((navigator_.IsBOF() && navigator_.IsEOF()) || !navigator_.RecordPosition().valid || n < 1 ||
      n > table_slots_.GetPhysicalRecordCount()) {
    std::fill(current.begin(), current.end(), 0);
    return;
  }
  buffers_.SetBlobScanDirection(stepping ? direction : kReadNoAhead);
  if (stepping && TakeFromWindow(n, current)) return;
  // A step in key order onto a record the cache lacks: it comes with the
  // records of the next steps, as one batch into the window.
  if (stepping && direction != kReadNoAhead && !table_->DataFile().Holds(n) && WindowAheadInKeyOrder(n, direction) &&
      TakeFromWindow(n, current))
    return;
  TRecord* slot = FetchRecordSlot(n, direction);
  const size_t size = std::min<size_t>(slot->Size(), current.size());
  std::memcpy(current.data(), slot->Data(), size);
  std::fill(current.begin() + static_cast<std::ptrdiff_t>(size), current.end(), 0);
  table_slots_.ReleaseRecordBuffer(slot);
  fields_.ComputeFields(current.data());
}

// Before a step in index order reads record n, which the cache lacks:
// copies n and the records of the leaf's next entries in that direction
// into the window. False, nothing held, when there is no batch to make (n
// is the last entry, the view is not in index order) or the copy could not
// be made; the step then reads n through the cache.
bool TCursorReading::WindowAheadInKeyOrder(uint32_t n, uint8_t direction) {
  // Records that lie on disk in another order than the index's (appended in
  // random key order, say) are never neighbours for the cache's run read.
  // The leaf names the records the next steps will want, and the leaves
  // after it the ones after those: they are read now, under one change
  // check, instead of one miss, and one check, per step. A batch of a few
  // leaves' records lies spread over the whole file; the records of many
  // leaves lie close enough for the batch to read them in ranges.
  //
  // Records that do follow each other on disk (an answer stored in its
  // index's order, a table appended in key order) are read in longer runs
  // than the cache's read-ahead: they come in one transfer each way, and
  // none of them takes a cache buffer, its directory entry and use order
  // from records that are read again. The first run is the cache's
  // read-ahead (a positioning may read no further); a scan that carries on
  // where a run ended gets twice the last one, up to a bound in bytes.
  // Scattered batches grow the same way: a scan that took the whole last
  // batch gets twice as many records in the next, up to the same bound. A
  // batch whose records lay closer together than the file's reads join
  // read the whole span of the file already: the next one costs that same
  // pass at any size, and takes the bound at once instead of three or four
  // more doublings, each a pass of its own.
  if (!navigator_.InIndexOrder() || !navigator_.IndexPosition().valid ||
      navigator_.PositionIndex() != index_.number ||
      navigator_.IndexPosition().page < 1 || uint32_t(navigator_.IndexPosition().page) > table_->GetIndexPageCount())
    return false;
  const uint32_t limit = table_->DataFile().ReadAheadLimit();
  if (limit <= 1) return false;
  const bool forward = direction != kReadBackward;
  const uint32_t record_size = std::max<uint32_t>(fields_.GetRecordSize(), 1);
  const uint64_t file_bytes = uint64_t{table_slots_.GetPhysicalRecordCount()} * record_size;
  const size_t most = std::max<size_t>(limit, WindowBoundFor(file_bytes) / record_size);
  size_t run_limit = limit;
  if (last_run_size_ > 0 && n == (forward ? last_run_end_ + 1 : last_run_end_ - 1))
    run_limit = std::min(std::max<size_t>(limit, 2 * last_run_size_), most);
  last_run_size_ = 0;
  // The last batch all taken (no write or change found since: either would
  // have emptied the window) means a scan that carries on.
  const TRecordWindow& window = buffers_.Window();
  size_t scattered_limit = limit;
  if (!window.Empty() && window.Size() == 0) {
    scattered_limit = std::min(std::max<size_t>(limit, 2 * window.Held()), most);
    if (uint64_t{window.Held()} * TBufferedFile::kMaxScatteredGap >= file_bytes) scattered_limit = most;
  }
  std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
  wanted.clear();
  // Whether the batch is so far one run of neighbours on disk.
  bool run = true;
  {
    // Read without the change check: the copy below makes it, before any
    // record is taken.
    TPinnedPage page = table_->GetIndexPage(nullptr, index_.number, navigator_.IndexPosition().page);
    if (!page || !page->IsLeaf() || navigator_.IndexPosition().entry < 1 ||
        navigator_.IndexPosition().entry > page->EntryCount() ||
        page->GetEntryValue(navigator_.IndexPosition().entry) != static_cast<int32_t>(n))
      return false;
    const uint32_t physical = table_slots_.GetPhysicalRecordCount();
    wanted.push_back(n);
    const auto full = [&] { return wanted.size() >= (run ? run_limit : scattered_limit); };
    // A run that met a record out of its line where a scattered batch would
    // be full already.
    bool ended = false;
    uint32_t entry = navigator_.IndexPosition().entry;
    const TPageKeyFormat format = page->KeyFormat();
    int32_t page_number = navigator_.IndexPosition().page;
    for (;;) {
      while (!full() && (forward ? entry < page->EntryCount() : entry > 1)) {
        entry = forward ? entry + 1 : entry - 1;
        const int32_t record = page->GetEntryValue(entry);
        // A filtered view's steps never reach the records it hides.
        if (record < 1 || static_cast<uint32_t>(record) > physical ||
            (navigator_.BitmapNavigation() && !navigator_.VisibleRecords().GetBit(static_cast<uint32_t>(record))))
          continue;
        if (run && static_cast<uint32_t>(record) != (forward ? wanted.back() + 1 : wanted.back() - 1)) {
          // Past the cache's read-ahead a scattered batch stops.
          if (wanted.size() >= limit) {
            ended = true;
            break;
          }
          run = false;
        }
        wanted.push_back(static_cast<uint32_t>(record));
      }
      if (ended || full() || (forward ? entry < page->EntryCount() : entry > 1)) break;
      // On to the next leaf, as the steps will go, when it is sound: a leaf
      // that would not load, or that the steps would not take as the next
      // one, ends the read-ahead quietly. The step that reaches it reads it
      // itself and reports what it finds, as it would without the read-ahead.
      const int32_t neighbour = forward ? page->NextPage() : page->PriorPage();
      if (neighbour == 0) break;
      TPinnedPage after = table_->IndexFile().PeekPage(index_.number, neighbour);
      if (!after || after->KeyFormat() != format || !after->IsLeaf() || after->EntryCount() == 0 ||
          (forward ? after->PriorPage() : after->NextPage()) != page_number)
        break;
      page = std::move(after);
      page_number = neighbour;
      entry = forward ? 0 : page->EntryCount() + 1u;
    }
  }
  // Held in the steps' order outside the cache.
  if (!FillWindow(wanted)) return false;
  if (run) {
    last_run_end_ = wanted.back();
    last_run_size_ = wanted.size();
  }
  return true;
}

// Before record n of a filtered view in natural order is read on a step:
// when it is not cached, reads it and the view's next visible records in
// that direction (up to the data file's read-ahead limit) with one batch,
// under one change check. The records of a selective filter lie far
// apart: one read, and one check, each would cost a system call or three
// per record.
void TCursorReading::ReadAheadVisible(uint32_t n, uint8_t direction) {
  if (!navigator_.BitmapNavigation() || navigator_.InIndexOrder()) return;
  ReadAheadSetBits(navigator_.VisibleRecords(), n, direction);
}

// The same as ReadAheadVisible for the set records of any bitmap (a scan of
// known candidates).
void TCursorReading::ReadAheadSetBits(const TRecordsBitmap& records, uint32_t n, uint8_t direction) {
  if (direction == kReadNoAhead) return;
  TDataFile& file = table_->DataFile();
  if (file.Holds(n)) return;
  const uint32_t limit = file.ReadAheadLimit();
  if (limit <= 1) return;
  std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
  wanted.clear();
  wanted.push_back(n);
  const bool forward = direction != kReadBackward;
  uint32_t next = n;
  while (wanted.size() < limit && (forward ? records.FindNext(next) : records.FindPrior(next)))
    wanted.push_back(next);
  if (!forward) std::reverse(wanted.begin(), wanted.end());
  // False (the table changed on disk and its caches are gone) leaves the
  // record's own read to read anew.
  (void)file.ReadScattered(&services_, 0, wanted);
}

// A pass through the physical slots in file order (index fill, rebuild,
// verify, restructure): when slot n is not cached, it and the slots after
// it up to last (at most the read-ahead limit) come in one transfer, under
// one change check, instead of one read per slot.
void TCursorReading::ReadSlotsAhead(uint32_t n, uint32_t last) {
  if (table_ == nullptr || n > last) return;
  TDataFile& file = table_->DataFile();
  if (file.Holds(n)) return;
  const uint32_t limit = file.ReadAheadLimit();
  if (limit <= 1) return;
  std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
  wanted.clear();
  for (uint32_t next = n; next <= last && wanted.size() < limit; ++next) wanted.push_back(next);
  // False (the table changed on disk and its caches are gone) leaves each
  // slot to its own read.
  (void)file.ReadScattered(&services_, 0, wanted);
}

namespace {

// Into wanted, the records of numbers[from..] a batch reads ahead: at most
// the read-ahead limit of them (half the cache, so that a batch is never
// pushed out by itself before the walk reaches its last record) and at most
// most, each one the file has, and with uncached_only none that the cache
// holds already. -> the end of the numbers the batch covers.
size_t ListAhead(TDataFile& file, uint32_t physical, const std::vector<uint32_t>& numbers, size_t from,
                 bool uncached_only, std::vector<uint32_t>& wanted, size_t most = SIZE_MAX) {
  const size_t end =
      std::min(numbers.size(), from + std::min<size_t>(std::max<uint32_t>(file.ReadAheadLimit(), 1), most));
  wanted.clear();
  // Room for the whole batch at once, not grown entry by entry.
  wanted.reserve(end - from);
  for (size_t i = from; i < end; ++i)
    if (numbers[i] >= 1 && numbers[i] <= physical && !(uncached_only && file.Holds(numbers[i])))
      wanted.push_back(numbers[i]);
  return end;
}

// The uncached records of wanted brought into the cache in one batch of
// reads, in file order so that neighbours share a read. False from the read
// (the table changed on disk and its caches are gone) leaves each record to
// its own read, which reports what it finds.
void ReadBatchInFileOrder(TDataFile& file, TCursorServices* cursor, std::vector<uint32_t>& wanted,
                          std::vector<uint32_t>& scratch) {
  SortRecordNumbers(wanted, scratch);
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  (void)file.ReadScattered(cursor, 0, wanted);
}

}  // namespace

// A walk of a listed set of records (ReadListedRecord): the uncached ones of
// numbers[from..], at most the read-ahead limit, come in one batch under one
// change check. -> the end of the numbers the batch covered.
size_t TCursorReading::ReadListedAhead(const std::vector<uint32_t>& numbers, size_t from) {
  CheckOpen();
  if (from >= numbers.size()) return numbers.size();
  TDataFile& file = table_->DataFile();
  std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
  const size_t end = ListAhead(file, table_slots_.GetPhysicalRecordCount(), numbers, from, true, wanted);
  // A single record costs its own read no more than a batch of one.
  if (wanted.size() < 2) return end;
  // Inside the read bracket, as the records' own reads would be (under strict
  // change detection the batch is read under the read lock).
  WithinRead([&] { ReadBatchInFileOrder(file, &services_, wanted, buffers_.ReadAheadSorting()); });
  return end;
}

size_t TCursorReading::WindowListedAhead(const std::vector<uint32_t>& numbers, size_t from) {
  CheckOpen();
  if (from >= numbers.size()) return numbers.size();
  std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
  const size_t end =
      ListAhead(table_->DataFile(), table_slots_.GetPhysicalRecordCount(), numbers, from, false, wanted);
  // Inside the read bracket, as the records' own reads would be.
  bool filled = false;
  WithinRead([&] { filled = FillWindow(wanted); });
  return filled ? end : ReadListedAhead(numbers, from);
}

bool TCursorReading::ReadListedRun(const std::vector<uint32_t>& numbers, size_t from, uint64_t view, bool past_cache,
                                   const uint8_t* standing, uint32_t& count, uint8_t* records) {
  CheckOpen();
  const size_t most = count;
  count = 0;
  const size_t record_size = fields_.GetRecordSize();
  if (standing != nullptr && from > 0 && navigator_.SeekPhysicalRecord(numbers[from - 1])) {
    navigator_.SetEnds(false, false);
    buffers_.FitCurrent(record_size);
    std::memcpy(buffers_.Current().data(), standing, record_size);
  }
  if (from >= numbers.size() || most == 0) return true;
  TDataFile& file = table_->DataFile();
  size_t end = from;
  bool current = true;
  WithinRead([&] {
    // Refreshed at this bracket or since the list was made: the caller's
    // filter answers instead, from the last record read.
    if (locks_.ViewRefreshCount() != view) {
      current = false;
      return;
    }
    const uint32_t physical = table_slots_.GetPhysicalRecordCount();
    const auto held = [&](uint32_t n) { return n >= 1 && n <= physical; };
    std::vector<uint32_t>& wanted = buffers_.ReadAheadNumbers();
    end = ListAhead(file, physical, numbers, from, false, wanted, most);
    // A run of one record is read through the cache, where a statement run
    // again finds it; an in-memory table's record is a copy either way, and
    // its cache would only hold a second one (and make room for it).
    const size_t fewest = file.InMemory ? 1 : 2;
    const bool copied = past_cache && wanted.size() >= fewest && wanted.size() == end - from &&
                        file.CopyUnits(&services_, wanted, records, record_size);
    if (!copied) {
      ListAhead(file, physical, numbers, from, true, wanted, most);
      if (wanted.size() >= 2) ReadBatchInFileOrder(file, &services_, wanted, buffers_.ReadAheadSorting());
    }
    const bool computed = fields_.HasComputedFields();
    uint32_t last = 0;
    uint8_t* last_image = nullptr;
    for (size_t i = from; i < end; ++i) {
      const uint32_t n = numbers[i];
      uint8_t* image = records + (i - from) * record_size;
      if (!held(n)) {
        // Gone from the file: passed over as a free slot is.
        std::memset(image, 0, record_size);
        SetRecordStatus(image, kRecordStatusFree);
        continue;
      }
      if (copied) {
        // A live slot's link is its own number, as a fetch of the slot sets it.
        if (!open_state_.KeepDeletedSlots() && vorlek::GetRecordStatus(image) != kRecordStatusFree)
          SetRecordLink(image, static_cast<int32_t>(n));
      } else {
        TRecord* slot = FetchRecordSlot(n, kReadNoAhead);
        const size_t size = std::min<size_t>(slot->Size(), record_size);
        std::memcpy(image, slot->Data(), size);
        std::memset(image + size, 0, record_size - size);
        table_slots_.ReleaseRecordBuffer(slot);
      }
      if (computed) fields_.ComputeFields(image);
      last = n;
      last_image = image;
    }
    // A change the reads' own check found: the images may be older than it.
    if (locks_.ViewRefreshCount() != view) {
      current = false;
      return;
    }
    if (last != 0) {
      navigator_.SeekPhysicalRecord(last);
      navigator_.SetEnds(false, false);
      buffers_.SetBlobScanDirection(kReadNoAhead);
      buffers_.FitCurrent(record_size);
      std::memcpy(buffers_.Current().data(), last_image, record_size);
    }
  });
  if (!current) return false;
  count = static_cast<uint32_t>(end - from);
  return true;
}

void TCursorReading::ReadAfterPositioning(uint8_t mode) {
  LoadCurrentRecord(mode);
  navigator_.SettleOnVisible(mode);
}

void TCursorReading::ReadPhysicalRecord(uint32_t n) {
  CheckOpen();
  // A read that misses the cache takes the read lock for its change check.
  WithinRead(
      [&] {
        if (!navigator_.SeekPhysicalRecord(n)) {
          navigator_.SetNoCurrentRecord();
          return;
        }
        navigator_.SetEnds(false, false);
        LoadCurrentRecord(kReadNoAhead);
      },
      false);
}

// 8709, 8705, 8706 or 0 from BOF and EOF.
TReadStatus TCursorReading::PositionStatus() const {
  if (navigator_.IsBOF() && navigator_.IsEOF()) return kReadNoCurrentRecord;
  if (navigator_.IsBOF()) return kReadBOF;
  if (navigator_.IsEOF()) return kReadEOF;
  return kReadOK;
}

void TCursorReading::RaiseStatus(TReadStatus status, std::string_view extra) const {
  if (status == kReadOK) return;
  errors_.RaiseCursorError(status, {.message = extra});
}

// The current record into buffer for status 0, else zeros.
void TCursorReading::CopyCurrentRecord(TReadStatus status, uint8_t* buffer) const {
  if (buffer == nullptr) return;
  if (status == kReadOK)
    std::memcpy(buffer, buffers_.Current().data(), fields_.GetRecordSize());
  else
    std::memset(buffer, 0, fields_.GetRecordSize());
}

// The lock branch of GetCurrentRecord: 8708 unless the record under the
// position is still the version seen (its RecordHash and RecordID).
void TCursorReading::CheckRecordForEdit(const uint8_t* seen) {
  // The record under the position, refreshed by the read bracket: deleted,
  // or no longer the version the caller read, it cannot be edited.
  std::copy(buffers_.Current().begin(), buffers_.Current().end(), buffers_.Edit().begin());
  if (vorlek::GetRecordStatus(buffers_.Edit().data()) == kRecordStatusFree ||
      !SameRecordVersion(seen, buffers_.Edit().data()))
    errors_.RaiseCursorError(VORLEK_KEYORRECDELETED);
  if (session_.LockProtocol() == TLockProtocol::Optimistic || navigator_.IsBOF() || navigator_.IsEOF())
    return;
  // An exclusive cursor takes no record locks: nobody else can edit.
  if (open_state_.Exclusive()) return;
  const uint32_t n = navigator_.RecordPosition().record_number;
  locks_.LockRecordUnderRead(n);
  // What counts is the record as stored once the lock is held: another user
  // may have changed it between the refresh and the lock.
  try {
    TRecord* slot = FetchRecordSlot(n, kReadNoAhead);
    const size_t size = std::min<size_t>(slot->Size(), buffers_.Edit().size());
    std::memcpy(buffers_.Edit().data(), slot->Data(), size);
    table_slots_.ReleaseRecordBuffer(slot);
  } catch (...) {
    locks_.UnlockRecord(n, true);
    throw;
  }
  if (vorlek::GetRecordStatus(buffers_.Edit().data()) == kRecordStatusFree ||
      !SameRecordVersion(seen, buffers_.Edit().data())) {
    locks_.UnlockRecord(n, true);
    errors_.RaiseCursorError(VORLEK_KEYORRECDELETED);
  }
}

TReadStatus TCursorReading::GetCurrentRecord(uint8_t* buffer, bool lock) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    if (lock) {
      CheckRecordForEdit(buffer);
    } else {
      LoadCurrentRecord(kReadNoAhead);
      navigator_.SettleOnVisible(kReadForward);
    }
    status = PositionStatus();
    // The caller now knows the record that took a lost one's place as the
    // current record: the next step leaves it.
    if (status == kReadOK) navigator_.ClearAfterLostRecord();
  });
  CopyCurrentRecord(status, buffer);
  return status;
}

TReadStatus TCursorReading::CloneCurrentRecord(uint8_t* buffer) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    LoadCurrentRecord(kReadNoAhead);
    navigator_.SettleOnVisible(kReadForward);
    if (navigator_.IsBOF() && navigator_.IsEOF()) {
      status = kReadNoCurrentRecord;
      return;
    }
    if (buffer == nullptr) return;
    // Only the values go over: the copy is to be appended as a new record,
    // so its header stays zero and an AutoInc field stays NULL to get a new
    // value.
    std::memset(buffer, 0, fields_.GetRecordSize());
    std::vector<uint8_t> value;
    for (uint16_t position = 1; position <= fields_.GetFieldCount(); ++position) {
      const TFieldDesc& desc = fields_.GetFieldDescChecked(position);
      if (desc.type == kFieldTypeInteger && desc.subtype == kFieldSubtypeAutoInc) continue;
      bool is_null = true;
      value.assign(std::max<size_t>(desc.physical_size, 8), 0);
      fields_.GetField(desc.number, buffers_.Current().data(), is_null, value.data());
      if (is_null) continue;
      if (desc.type == kFieldTypeBlob)
        CloneBlobValue(desc.number, buffer);
      else
        fields_.PutField(desc.number, buffer, false, true, value.data());
    }
  });
  if (status != kReadOK && buffer != nullptr) std::memset(buffer, 0, fields_.GetRecordSize());
  return status;
}

// A BLOB field of the current record into a new open BLOB of the copy.
void TCursorReading::CloneBlobValue(uint16_t field_number, uint8_t* copy) {
  // The value is read through a BLOB opened on a scratch copy of the current
  // record (opening writes the BLOB's handle into the slot), and written
  // into a new open BLOB whose handle the copy's slot takes.
  std::vector<uint8_t> source = buffers_.Current();
  const uint32_t size = blobs_.OpenBlob(field_number, source.data(), kBlobOpenRead, false, false, false);
  std::vector<uint8_t> bytes(size);
  try {
    if (size > 0) blobs_.GetBlob(field_number, source.data(), false, 0, size, bytes.data());
  } catch (...) {
    try {
      blobs_.FreeBlob(field_number, source.data(), false, 0);
    } catch (...) {
    }
    throw;
  }
  blobs_.FreeBlob(field_number, source.data(), false, 0);
  blobs_.OpenBlob(field_number, copy, kBlobOpenReadWrite, false, false, false);
  if (size > 0) blobs_.PutBlob(field_number, copy, false, 0, size, bytes.data());
}

TReadStatus TCursorReading::GetNextRecord(uint8_t* buffer) {
  CheckOpen();
  // A table this cursor alone has open (a statement's answer, read back row
  // by row) has no read bracket to pass and no other user's change to find.
  if (open_state_.Exclusive()) {
    // The first step from the start lands where setting it there stood;
    // past a table's only record, the next one finds the end.
    if (navigator_.StepFromKeptBegin()) {
      CopyCurrentRecord(kReadOK, buffer);
      return kReadOK;
    }
    if (navigator_.StepPastKeptSole()) {
      CopyCurrentRecord(kReadEOF, buffer);
      return kReadEOF;
    }
    // A step inside the leaf already copied goes straight to the next
    // entry's record.
    if (navigator_.StepAlongLeafCopy()) {
      if (!TakeSteppedRecord(buffer)) {
        LoadCurrentRecord(kReadForward, true);
        CopyCurrentRecord(kReadOK, buffer);
      }
      return kReadOK;
    }
  }
  TReadStatus status = kReadOK;
  WithinRead([&] {
    navigator_.MoveSteps(1);
    navigator_.SettleOnVisible(kReadForward);
    KeepStepInView(true);
    status = navigator_.IsEOF() ? kReadEOF : kReadOK;
  });
  CopyCurrentRecord(status, buffer);
  return status;
}

TReadStatus TCursorReading::GetPriorRecord(uint8_t* buffer) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    navigator_.MoveSteps(-1);
    navigator_.SettleOnVisible(kReadBackward);
    KeepStepInView(false);
    status = navigator_.IsBOF() ? kReadBOF : kReadOK;
  });
  CopyCurrentRecord(status, buffer);
  return status;
}

// Without strict change detection a step does not look at the files, but a
// read that misses the cache does, under the table's read lock: when it
// finds another user's change, the caches are dropped and the record comes
// from the files as that user left it, while the step chose it by bitmaps
// and key bounds made before. Such a record may fail the view's condition.
// Only then (the cursor's change counters fell behind the table's) is the
// record judged on its own image: a cached step with nothing changed costs
// one comparison of the counters.
bool TCursorReading::InViewAsRead(uint32_t n, const uint8_t* record) {
  return !locks_.HasTableChanged() || filters_.ViewAccepts(n, record);
}

// A step onto a record that fails the view as read brings the view up to
// date (bitmaps rebuilt, the position found again from the index entry it
// stood on, so that no record that kept matching is passed over) and is
// taken again from there.
void TCursorReading::KeepStepInView(bool forward) {
  const int32_t step = forward ? 1 : -1;
  const uint8_t direction = forward ? kReadForward : kReadBackward;
  while (!navigator_.IsBOF() && !navigator_.IsEOF() &&
         !InViewAsRead(navigator_.RecordPosition().record_number, buffers_.Current().data())) {
    locks_.UpdateChangeState();
    navigator_.MoveSteps(step);
    navigator_.SettleOnVisible(direction);
  }
}

// ---------------------------------------------------------------------------
// Record blocks
// ---------------------------------------------------------------------------

// bookmarks nullptr: the records alone.
TReadStatus TCursorReading::FillBlock(bool forward, uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  const uint32_t wanted = count;
  const uint32_t bookmark_size = navigator_.BookmarkSize();
  count = 0;
  for (uint32_t i = 0; i < wanted; ++i) {
    // Forward from the first slot, backward from the last.
    const uint32_t slot = forward ? i : wanted - 1 - i;
    uint8_t* record = records + size_t{slot} * fields_.GetRecordSize();
    uint8_t* bookmark = bookmarks != nullptr ? bookmarks + size_t{slot} * bookmark_size : nullptr;
    navigator_.MoveSteps(forward ? 1 : -1);
    navigator_.SettleOnVisible(forward ? kReadForward : kReadBackward);
    KeepStepInView(forward);
    if (forward ? navigator_.IsEOF() : navigator_.IsBOF()) {
      std::memset(record, 0, fields_.GetRecordSize());
      if (bookmarks != nullptr) std::memset(bookmark, 0, bookmark_size);
      return forward ? kReadEOF : kReadBOF;
    }
    std::memcpy(record, buffers_.Current().data(), fields_.GetRecordSize());
    if (bookmarks != nullptr) CurrentBookmark(bookmark);
    ++count;
  }
  return kReadOK;
}

void TCursorReading::CompactBlock(uint32_t wanted, uint32_t count, uint8_t* records, uint8_t* bookmarks) const {
  if (count >= wanted) return;
  const uint32_t bookmark_size = navigator_.BookmarkSize();
  const uint32_t first = wanted - count;
  std::memmove(records, records + size_t{first} * fields_.GetRecordSize(), size_t{count} * fields_.GetRecordSize());
  std::memmove(bookmarks, bookmarks + size_t{first} * bookmark_size, size_t{count} * bookmark_size);
}

TReadStatus TCursorReading::ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    navigator_.GoToBegin();
    status = FillBlock(true, count, records, bookmarks);
  });
  return status;
}

TReadStatus TCursorReading::ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] { status = FillBlock(true, count, records, bookmarks); });
  return status;
}

TReadStatus TCursorReading::ReadNextRecordRun(uint32_t& count, uint8_t* records, uint32_t* numbers, bool past_cache,
                                           bool slots_past_cache) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    uint32_t first = 0;
    if (navigator_.IsBOF() && count > 0) {
      // The first step positions on the first visible record.
      first = 1;
      status = FillBlock(true, first, records, nullptr);
      if (first > 0 && numbers != nullptr) numbers[0] = navigator_.RecordPosition().record_number;
      if (status != kReadOK) {
        count = first;
        return;
      }
    }
    uint32_t rest = count - first;
    uint8_t* more = records + size_t{first} * fields_.GetRecordSize();
    uint32_t* more_numbers = numbers != nullptr ? numbers + first : nullptr;
    if (StepsEveryKey()) {
      status = FillRunInKeyOrder(rest, more, past_cache);
      if (more_numbers != nullptr) std::copy_n(buffers_.RunNumbers().begin(), rest, more_numbers);
    } else if (StepsEverySlot()) {
      status = FillRunInPhysicalOrder(rest, more, more_numbers, slots_past_cache);
    } else if (more_numbers == nullptr) {
      status = FillBlock(true, rest, more, nullptr);
    } else {
      // Step by step, each record's number taken where the step left it.
      const uint32_t asked = rest;
      rest = 0;
      while (rest < asked) {
        uint32_t one = 1;
        status = FillBlock(true, one, more + size_t{rest} * fields_.GetRecordSize(), nullptr);
        if (one == 0) break;
        more_numbers[rest++] = navigator_.RecordPosition().record_number;
        if (status != kReadOK) break;
      }
    }
    count = first + rest;
  });
  return status;
}

// A run of ReadNextRecordRun in physical order, standing on a slot: each
// slot the steps would visit is fetched once, where a step fetches it to
// test it and again to read it. The cursor ends on the run's last record.
// past_cache: slots not in the cache are copied from the file without
// entering it.
bool TCursorReading::StepsEverySlot() const {
  return !navigator_.InIndexOrder() && !navigator_.FilteredKeysInUse() && !navigator_.IsBOF() && !navigator_.IsEOF() &&
         !navigator_.AfterLostRecord() &&
         navigator_.RecordPosition().valid && navigator_.PositionIndex() == kNaturalOrder;
}

namespace {

// The slot the next step from slot n would stand on, as StepOnce takes it:
// the next visible one under a bitmap, else the next slot; false past the
// last slot.
bool NextStepSlot(const TCursorNavigator& navigator, uint32_t physical, uint32_t& n) {
  if (navigator.BitmapNavigation()) {
    if (!navigator.VisibleRecords().FindNext(n)) return false;
  } else if (n >= physical) {
    return false;
  } else {
    ++n;
  }
  return n >= 1 && n <= physical;
}

}  // namespace

// The slots past_cache copies: false, with nothing of the view moved, when
// the copy cannot be made (the caller then reads through the cache).
bool TCursorReading::CopyRunSlots(uint32_t wanted, uint8_t* records, uint32_t* numbers, uint32_t& count, uint32_t& n,
                               bool& ended) {
  // The slots the next steps would stand on, as StepOnce takes them.
  const uint32_t physical = table_slots_.GetPhysicalRecordCount();
  std::vector<uint32_t>& run_numbers = buffers_.RunNumbers();
  run_numbers.clear();
  uint32_t next = n;
  bool end = false;
  while (run_numbers.size() < wanted - count) {
    if (!NextStepSlot(navigator_, physical, next)) {
      end = true;
      break;
    }
    run_numbers.push_back(next);
  }
  const uint32_t record_size = fields_.GetRecordSize();
  if (!run_numbers.empty()) {
    uint8_t* copied = records + size_t{count} * record_size;
    if (!table_->DataFile().CopyUnits(&services_, run_numbers, copied, record_size)) return false;
    buffers_.SetBlobScanDirection(kReadForward);
    // The free slots' copies drop out; the live ones close up in order.
    // Most tables have no computed field: the run is not asked per record.
    const bool computed = fields_.HasComputedFields();
    uint32_t last_live = 0;
    for (size_t i = 0; i < run_numbers.size(); ++i) {
      const uint8_t* image = copied + i * record_size;
      if (vorlek::GetRecordStatus(image) == kRecordStatusFree) continue;
      uint8_t* record = records + size_t{count} * record_size;
      if (record != image) std::memmove(record, image, record_size);
      // A live slot's link is its own number, as a fetch of the slot sets it.
      if (!open_state_.KeepDeletedSlots()) SetRecordLink(record, static_cast<int32_t>(run_numbers[i]));
      if (computed) fields_.ComputeFields(record);
      if (!InViewAsRead(run_numbers[i], record)) continue;
      if (numbers != nullptr) numbers[count] = run_numbers[i];
      last_live = run_numbers[i];
      ++count;
    }
    // The cursor stands on the last record copied, as the steps leave it
    // (a seek reads its slot, which enters the cache: once per run).
    if (last_live != 0) navigator_.SeekPhysicalRecord(last_live);
    n = run_numbers.back();
  }
  ended = end;
  return true;
}

TReadStatus TCursorReading::FillRunInPhysicalOrder(uint32_t& count, uint8_t* records, uint32_t* numbers,
                                                bool past_cache) {
  const uint32_t wanted = count;
  count = 0;
  const uint32_t physical = table_slots_.GetPhysicalRecordCount();
  uint32_t n = navigator_.RecordPosition().record_number;
  bool ended = false;
  while (count < wanted) {
    if (past_cache) {
      // Until a copy cannot be made: then the rest through the cache, which
      // reads what it finds and reports it.
      if (CopyRunSlots(wanted, records, numbers, count, n, ended)) {
        if (ended) break;
        continue;
      }
      past_cache = false;
    }
    if (!NextStepSlot(navigator_, physical, n)) {
      ended = true;
      break;
    }
    ReadAheadVisible(n, kReadForward);
    TRecord* slot = FetchRecordSlot(n, kReadForward);
    if (slot->IsFree()) {
      table_slots_.ReleaseRecordBuffer(slot);
      continue;
    }
    uint8_t* record = records + size_t{count} * fields_.GetRecordSize();
    const size_t size = std::min<size_t>(slot->Size(), fields_.GetRecordSize());
    std::memcpy(record, slot->Data(), size);
    std::memset(record + size, 0, fields_.GetRecordSize() - size);
    table_slots_.ReleaseRecordBuffer(slot);
    navigator_.SeekPhysicalRecord(n);
    buffers_.SetBlobScanDirection(kReadForward);
    fields_.ComputeFields(record);
    if (!InViewAsRead(n, record)) continue;
    if (numbers != nullptr) numbers[count] = n;
    ++count;
  }
  if (count > 0) {
    buffers_.FitCurrent(fields_.GetRecordSize());
    std::memcpy(buffers_.Current().data(), records + size_t{count - 1} * fields_.GetRecordSize(),
                fields_.GetRecordSize());
  }
  if (!ended) return kReadOK;
  // As a step that finds nothing further: the last record read again, EOF.
  navigator_.SetEOF(true);
  LoadCurrentRecord(kReadForward, true);
  return kReadEOF;
}

// A run of ReadNextRecordRun stepped along the current index, whose every
// key is visible (no range, no bitmap, no filtered keys): the run's keys
// are stepped first and its records then copied together, neighbours on
// disk in one transfer. The cursor ends on the run's last record, as that
// many steps leave it. False when the view is not such a walk.
bool TCursorReading::StepsEveryKey() const {
  return navigator_.InIndexOrder() && !index_.text_index && !navigator_.BitmapNavigation() && !range_.Active() &&
         !navigator_.FilteredKeysInUse() && !navigator_.IsBOF() && !navigator_.IsEOF() &&
         !navigator_.AfterLostRecord() && navigator_.IndexPosition().valid &&
         navigator_.PositionIndex() == index_.number;
}

TReadStatus TCursorReading::FillRunInKeyOrder(uint32_t& count, uint8_t* records, bool past_cache) {
  const uint32_t wanted = count;
  count = 0;
  std::vector<uint32_t>& run_numbers = buffers_.RunNumbers();
  run_numbers.clear();
  const bool ended = !navigator_.StepKeys(wanted, run_numbers);
  const size_t n = run_numbers.size();
  buffers_.SetBlobScanDirection(kReadForward);
  if (n > 0) {
    const uint32_t physical = table_slots_.GetPhysicalRecordCount();
    const bool inside = std::all_of(run_numbers.begin(), run_numbers.end(),
                                    [&](uint32_t number) { return number >= 1 && number <= physical; });
    // Past the cache the records come straight from the batch's reads; the
    // cache is spared taking in, and making room for, records no one reads
    // again. Otherwise they come into the cache with one batch of reads, as
    // a scan's read-ahead brings them: a look-up of the same records that
    // follows the walk (a table joined with itself) finds them there. False
    // (the table changed on disk) leaves each to its own read below.
    const bool copied =
        inside && past_cache && table_->DataFile().CopyUnits(&services_, run_numbers, records, fields_.GetRecordSize());
    if (inside && !copied) (void)table_->DataFile().ReadScattered(&services_, 0, run_numbers);
    if (!copied) {
      // Each record from the cache, which reads a missing one anew and
      // reports what it finds.
      for (size_t i = 0; i < n; ++i) {
        uint8_t* record = records + i * fields_.GetRecordSize();
        if (run_numbers[i] < 1 || run_numbers[i] > physical) {
          std::memset(record, 0, fields_.GetRecordSize());
          continue;
        }
        TRecord* slot = FetchRecordSlot(run_numbers[i], kReadForward);
        const size_t size = std::min<size_t>(slot->Size(), fields_.GetRecordSize());
        std::memcpy(record, slot->Data(), size);
        std::memset(record + size, 0, fields_.GetRecordSize() - size);
        table_slots_.ReleaseRecordBuffer(slot);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      uint8_t* record = records + i * fields_.GetRecordSize();
      // A live slot's link is its own number, as a fetch of the slot sets it.
      if (!open_state_.KeepDeletedSlots() && vorlek::GetRecordStatus(record) != kRecordStatusFree)
        SetRecordLink(record, static_cast<int32_t>(run_numbers[i]));
      fields_.ComputeFields(record);
    }
    buffers_.FitCurrent(fields_.GetRecordSize());
    std::memcpy(buffers_.Current().data(), records + (n - 1) * fields_.GetRecordSize(), fields_.GetRecordSize());
    count = static_cast<uint32_t>(n);
  }
  if (!ended) return kReadOK;
  navigator_.SetEOF(true);
  return kReadEOF;
}

TReadStatus TCursorReading::ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  CheckOpen();
  const uint32_t wanted = count;
  TReadStatus status = kReadOK;
  WithinRead([&] { status = FillBlock(false, count, records, bookmarks); });
  if (compact) CompactBlock(wanted, count, records, bookmarks);
  return status;
}

TReadStatus TCursorReading::ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  CheckOpen();
  const uint32_t wanted = count;
  TReadStatus status = kReadOK;
  WithinRead([&] {
    navigator_.GoToEnd();
    status = FillBlock(false, count, records, bookmarks);
  });
  if (compact) CompactBlock(wanted, count, records, bookmarks);
  return status;
}

TReadStatus TCursorReading::ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  TReadStatus status = kReadOK;
  WithinRead([&] {
    // The block starts with record n itself: one step back before the fill.
    if (navigator_.GoToRecordNumber(n)) {
      navigator_.MoveSteps(-1);
      navigator_.SetEOF(false);
    }
    status = FillBlock(true, count, records, bookmarks);
  });
  return status;
}

TReadStatus TCursorReading::ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                                 uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  const uint32_t bookmark_size = navigator_.BookmarkSize();
  const std::vector<uint8_t> wanted_bookmark(bookmark, bookmark + bookmark_size);
  TReadStatus status = kReadOK;
  WithinRead([&] {
    if (!navigator_.GoToBookmark(wanted_bookmark.data(), false)) {
      count = 0;
      status = kReadEOF;
      return;
    }
    navigator_.MoveSteps(-1);
    navigator_.SetEOF(false);
    status = FillBlock(true, count, records, bookmarks);
    if (return_to_bookmark) navigator_.GoToBookmark(wanted_bookmark.data(), true);
  });
  return status;
}

TReadStatus TCursorReading::RefreshRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  CheckOpen();
  const uint32_t bookmark_size = navigator_.BookmarkSize();
  const uint32_t wanted = count;
  WithinRead([&] {
    count = 0;
    std::vector<uint8_t> wanted_bookmark(bookmark_size);
    for (uint32_t i = 0; i < wanted; ++i) {
      uint8_t* record = records + size_t{i} * fields_.GetRecordSize();
      uint8_t* bookmark = bookmarks + size_t{i} * bookmark_size;
      std::memcpy(wanted_bookmark.data(), bookmark, bookmark_size);
      if (!navigator_.GoToBookmark(wanted_bookmark.data(), false)) {
        std::memset(record, 0, fields_.GetRecordSize());
        record[0] = kBlockSlotNotDone;
        WriteInt32Value(record + kBlockSlotStatusOffset, kReadRecordChanged);
        continue;
      }
      std::memcpy(record, buffers_.Current().data(), fields_.GetRecordSize());
      record[0] = kBlockSlotDone;
      CurrentBookmark(bookmark);
      ++count;
    }
  });
  return kReadOK;
}

}  // namespace vorlek
