#include "engine/core/buffer_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/core/spare_buffers.h"
#include "engine/lib/bit_count.h"
#include "engine/lib/memory_pages.h"
#include "engine/lib/radix_sort.h"

namespace vorlek {

namespace {

// The most bytes one write transfer stages (whole units; at least one).
constexpr size_t kMaxWriteTransfer = size_t{1} << 20;
// A flush joins runs of dirty units less than this many bytes apart into one
// transfer, the bytes between written back as the file holds them. Below
// the system's page size every page such a transfer touches holds changed
// bytes already, so the disk sees the same pages written as with one
// transfer per run.
constexpr int64_t kMaxJoinedGap = 4096;
// Joined runs cost a read of the bytes between them: a span is joined only
// when it saves at least this many transfers less that read.
constexpr size_t kMinJoinedRuns = 4;
// A flush announces the runs of its spans to the table in batches of spans
// reaching over about this many bytes: one search of the journal's parts
// per batch, not one per run. A batch's spans are staged together, and a
// staging this small stays in the processor's caches from the read that
// fills it to the write that empties it (larger batches measured slower).
constexpr size_t kMaxSpanBatchBytes = kMaxWriteTransfer;
// Reads up to this size stage their units in a buffer the file keeps.
constexpr size_t kKeptReadStaging = TReadStaging::kBlockSize;
// The most bytes one read of a scattered batch moves: neighbouring units go
// as one read up to this size.
constexpr int64_t kMaxScatteredRun = int64_t{1} << 20;
// The most bytes one round of a scattered batch stages, units and the bytes
// between them: a large batch (a key-order scan's read-ahead over many
// leaves, whose records lie all over the file) goes in several rounds.
constexpr int64_t kMaxScatteredStaging = int64_t{1} << 20;
// A copy's neighbours on disk that are neighbours in the caller's out as
// well, at least this many, are read straight into their places: staged,
// each unit would be copied twice (an in-memory table's records are read
// by a copy already). Fewer go with the staged reads, whose gaps join them
// to the units around.
constexpr size_t kMinDirectCopyUnits = 4;
// Spilled images less than this many bytes apart go out and come back as one
// transfer: as with a flush's joined runs, the pages between them are
// touched either way, and a system call per image cost more than the copy.
constexpr int64_t kMaxSpillJoinedGap = 4096;

// From this capacity on, a request served from the cache moves its buffer to
// the recent end of the use order only once the buffer has left the newer
// half of that order. Every replacement comes from the older end, so such a
// buffer cannot go before half the cache has turned over, and it moves when
// a use finds it past that point. Moving it at every use touched its two
// neighbours, scattered over the heap, at each hit (a key-order scan hits
// each record its read-ahead has just brought in). Smaller caches keep the
// exact order.
constexpr uint32_t kApproximateRecencyFrom = 64;

// Whether a hit on a buffer last moved at use_stamp moves it again.
bool HitMovesBuffer(uint32_t capacity, uint64_t last_use_stamp, uint64_t use_stamp) {
  return capacity < kApproximateRecencyFrom || last_use_stamp - use_stamp >= capacity / 2;
}

// The bytes of decoded pages the index file of an in-memory table may cache
// when its configured cache is smaller (see TBufferedFile::CacheCapacity).
constexpr uint32_t kInMemoryIndexCacheBytes = uint32_t{8} << 20;

// The size bits of a packed file's first directory: room for the images
// its own share of the memory holds, so that growing to them does not place
// every entry again at each step.
uint32_t FirstHeldBits(size_t memory_limit, uint32_t image_size) {
  uint32_t first_bits = 6;
  if (image_size != 0) {
    const size_t expected = std::min<size_t>(memory_limit / image_size, size_t{1} << 22);
    while ((size_t{1} << first_bits) < expected * 2) ++first_bits;
  }
  return first_bits;
}

}  // namespace

uint32_t CacheCapacityFor(uint32_t payload_size, uint32_t max_buffer_size, uint32_t max_buffer_count,
                          uint32_t overhead) {
  uint64_t n = max_buffer_count;
  if (payload_size != 0) n = uint64_t{max_buffer_size} / (uint64_t{payload_size} + overhead);
  n = std::min<uint64_t>(n, max_buffer_count);
  return static_cast<uint32_t>(std::max<uint64_t>(n, 1));
}

// ---------------------------------------------------------------------------
// TBuffer
// ---------------------------------------------------------------------------

TBuffer::TBuffer(TBufferedFile& file) : file_(&file) {
  // An index page starts empty and zeroes what it grows into (SetSize), so
  // its room is only reserved: filling it here cost every page of every
  // table open a pass over a whole page. Records and blocks start zeroed.
  if (file.Kind() == TTableFileKind::Index) {
    data_.reserve(file.PayloadSize());
    return;
  }
  data_.resize(file.PayloadSize());
  if (!data_.empty()) std::memset(data_.data(), 0, data_.size());
}

TBuffer::~TBuffer() {
  if (in_chain_) file_->UnlinkBuffer(*this);
}

void TBuffer::SetFlags(bool dirty, uint16_t pin_count) {
  if (in_chain_ && dirty != dirty_) {
    // Into the other chain, at the place its last use gives it there.
    file_->UnlinkBuffer(*this);
    dirty_ = dirty;
    pin_count_ = pin_count;
    file_->LinkByStamp(*this);
    return;
  }
  const bool was_replaceable = Replaceable();
  dirty_ = dirty;
  pin_count_ = pin_count;
  if (in_chain_ && was_replaceable != Replaceable()) {
    if (was_replaceable) --file_->replaceable_in_chain_;
    else ++file_->replaceable_in_chain_;
  }
}

void TBuffer::Pin() { SetFlags(dirty_, static_cast<uint16_t>(pin_count_ + 1)); }

void TBuffer::Unpin() {
  if (pin_count_ > 0) SetFlags(dirty_, static_cast<uint16_t>(pin_count_ - 1));
}

void TBuffer::SetDirty(bool dirty) { SetFlags(dirty, pin_count_); }

void TBuffer::Assign(const TBuffer& other) {
  SetFlags(other.dirty_, pin_count_);
  buffer_no_ = other.buffer_no_;
  std::memcpy(data_.data(), other.data_.data(), std::min(data_.size(), other.data_.size()));
}

void TBuffer::SetData(const void* source) {
  if (!data_.empty()) std::memcpy(data_.data(), source, data_.size());
  SetFlags(true, pin_count_);
}

void TBuffer::GetData(void* target) const {
  if (!data_.empty()) std::memcpy(target, data_.data(), data_.size());
}

void TBuffer::Clear(uint8_t /*argument*/) {
  std::fill(data_.begin(), data_.end(), uint8_t{0});
  SetFlags(false, pin_count_);
}

void TBuffer::LoadFromDisk(uint8_t* image) {
  DecipherDiskImage(image);
  std::memcpy(data_.data(), image, std::min<size_t>(data_.size(), file_->DiskSize()));
  SetFlags(false, pin_count_);
}

bool TBuffer::LoadFromDiskIfSound(uint8_t* image) {
  LoadFromDisk(image);
  return true;
}

void TBuffer::SaveToDisk(uint8_t* image) {
  std::memcpy(image, data_.data(), std::min<size_t>(data_.size(), file_->DiskSize()));
  SetFlags(false, pin_count_);
  EncipherDiskImage(image);
}

bool TBuffer::DiffersFrom(const TBuffer& other) const {
  if (other.data_.size() < data_.size()) return true;
  return !std::equal(data_.begin(), data_.end(), other.data_.begin());
}

bool TBuffer::DiffersFromData(const void* data) const {
  return !data_.empty() && std::memcmp(data_.data(), data, data_.size()) != 0;
}

void TBuffer::SetSize(uint32_t size) {
  if (size == data_.size()) return;
  // A page grows one entry at a time: room for the whole payload at the
  // first growth, where doubling would leave pages of a large transaction
  // holding up to twice their bytes. A compressed page's entries outgrow
  // its payload; beyond it the room doubles, so that filling such a page
  // copies it a few times, not once per entry.
  if (size > data_.capacity()) {
    // Moved with one copy: the block's allocator would move the bytes one
    // by one.
    decltype(data_) grown;
    grown.reserve(std::max<size_t>({size, file_->PayloadSize(), data_.capacity() * 2}));
    grown.resize(data_.size());
    if (!data_.empty()) std::memcpy(grown.data(), data_.data(), data_.size());
    data_.swap(grown);
  }
  // New bytes are zeroed in one fill: resizing with a value would construct
  // them one by one through the block's allocator.
  const size_t old_size = data_.size();
  data_.resize(size);
  if (size > old_size) std::memset(data_.data() + old_size, 0, size - old_size);
}

void TBuffer::Reserve(uint32_t size) {
  if (size <= data_.capacity()) return;
  decltype(data_) grown;
  grown.reserve(size);
  grown.resize(data_.size());
  if (!data_.empty()) std::memcpy(grown.data(), data_.data(), data_.size());
  data_.swap(grown);
}

uint8_t* TBuffer::ResizeForOverwrite(uint32_t size) {
  if (size > data_.capacity()) {
    // The old bytes are not wanted: dropped rather than moved.
    data_.clear();
    data_.reserve(std::max(size, file_->PayloadSize()));
  }
  data_.resize(size);
  return data_.data();
}

void TBuffer::DecipherDiskImage(uint8_t* image) const {
  if (TCryptoContext* cipher = file_->Table().CipherContext())
    Engine().DecryptBuffer(*cipher, image, file_->DiskSize());
}

void TBuffer::EncipherDiskImage(uint8_t* image) const {
  if (TCryptoContext* cipher = file_->Table().CipherContext())
    Engine().EncryptBuffer(*cipher, image, file_->DiskSize());
}

// ---------------------------------------------------------------------------
// TBufferDirectory
// ---------------------------------------------------------------------------

size_t TBufferDirectory::Probe(uint64_t key) const {
  size_t slot = Home(key);
  while (slots_[slot].key != 0 && slots_[slot].key != key) slot = (slot + 1) & mask_;
  return slot;
}

TBuffer* TBufferDirectory::Find(uint32_t number) const {
  if (slots_.empty()) return nullptr;
  const TSlot& slot = slots_[Probe(KeyOf(number))];
  return slot.key != 0 ? slot.buffer : nullptr;
}

TBuffer* TBufferDirectory::Insert(std::unique_ptr<TBuffer> buffer) {
  const uint64_t key = KeyOf(buffer->BufferNo());
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  TSlot& slot = slots_[Probe(key)];
  if (slot.key == key) {
    delete slot.buffer;
  } else {
    slot.key = key;
    ++size_;
  }
  slot.buffer = buffer.release();
  return slot.buffer;
}

std::unique_ptr<TBuffer> TBufferDirectory::Remove(uint32_t number) {
  if (slots_.empty()) return nullptr;
  size_t hole = Probe(KeyOf(number));
  if (slots_[hole].key == 0) return nullptr;
  std::unique_ptr<TBuffer> buffer(slots_[hole].buffer);
  --size_;
  // Entries after the hole that could not sit in it move back into it, so
  // that no probe ever stops short of its entry.
  for (size_t next = (hole + 1) & mask_; slots_[next].key != 0; next = (next + 1) & mask_) {
    const size_t home = Home(slots_[next].key);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = TSlot{};
  return buffer;
}

void TBufferDirectory::Grow() {
  std::vector<TSlot> old = std::move(slots_);
  size_bits_ = old.empty() ? kFirstSizeBits : size_bits_ + 1;
  slots_.assign(size_t{1} << size_bits_, TSlot{});
  mask_ = slots_.size() - 1;
  for (const TSlot& held : old)
    if (held.key != 0) slots_[Probe(held.key)] = held;
}

void TBufferDirectory::Clear() {
  for (const TSlot& held : slots_) delete held.buffer;
  slots_.clear();
  slots_.shrink_to_fit();
  mask_ = 0;
  size_bits_ = 0;
  size_ = 0;
}

std::vector<uint32_t> TBufferDirectory::Numbers() const {
  std::vector<uint32_t> numbers;
  numbers.reserve(size_);
  for (const TSlot& held : slots_)
    if (held.key != 0) numbers.push_back(static_cast<uint32_t>(held.key - 1));
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// ---------------------------------------------------------------------------
// TSpillPositions
// ---------------------------------------------------------------------------

size_t TSpillPositions::Probe(uint32_t number) const {
  size_t entry = Home(number);
  while (entries_[entry].number != 0 && entries_[entry].number != number) entry = (entry + 1) & mask_;
  return entry;
}

uint32_t TSpillPositions::Find(uint32_t number) const {
  if (size_ == 0 || number == 0) return kNone;
  const TEntry& entry = entries_[Probe(number)];
  return entry.number != 0 ? entry.position : kNone;
}

void TSpillPositions::Grow() {
  std::vector<TEntry> old = std::move(entries_);
  bits_ = bits_ == 0 ? kFirstBits : bits_ + 1;
  entries_.assign(size_t{1} << bits_, TEntry{});
  mask_ = entries_.size() - 1;
  for (const TEntry& entry : old)
    if (entry.number != 0) entries_[Probe(entry.number)] = entry;
}

void TSpillPositions::Set(uint32_t number, uint32_t position) {
  if ((size_ + 1) * 2 > entries_.size()) Grow();
  TEntry& entry = entries_[Probe(number)];
  if (entry.number == 0) ++size_;
  entry = TEntry{number, position};
}

void TSpillPositions::Erase(uint32_t number) {
  if (size_ == 0 || number == 0) return;
  size_t hole = Probe(number);
  if (entries_[hole].number == 0) return;
  --size_;
  // Entries after the hole that could not sit in it move back into it, so
  // that no probe ever stops short of its entry.
  for (size_t next = (hole + 1) & mask_; entries_[next].number != 0; next = (next + 1) & mask_) {
    const size_t home = Home(entries_[next].number);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    entries_[hole] = entries_[next];
    hole = next;
  }
  entries_[hole] = TEntry{};
}

void TSpillPositions::Clear() {
  if (entries_.size() > kKeptEntries) {
    entries_.clear();
    entries_.shrink_to_fit();
    mask_ = 0;
    bits_ = 0;
  } else if (size_ != 0) {
    std::fill(entries_.begin(), entries_.end(), TEntry{});
  }
  size_ = 0;
}

// ---------------------------------------------------------------------------
// TPackedImages
// ---------------------------------------------------------------------------

uint8_t* TPackedImages::Image(uint32_t slot) const {
  return blocks_[slot / images_per_block_].get() + size_t{slot % images_per_block_} * image_size_;
}

TPackedImages::~TPackedImages() {
  ReturnBlocks();
  if (budget_ != nullptr) budget_->Leave(*this);
}

void TPackedImages::SetSpill(std::string directory, size_t memory_limit, TPackedImageBudget* budget) {
  // A file kept from an earlier transaction in another directory goes once
  // nothing in it is needed.
  if (directory != spill_directory_ && spilled_count_ == 0) {
    spill_.Close();
    spill_end_ = 0;
    spill_file_bytes_ = 0;
  }
  spill_directory_ = std::move(directory);
  memory_limit_ = memory_limit;
  if (budget != budget_) {
    // Blocks taken from one budget never go to another, nor to none.
    ReturnBlocks();
    if (budget_ != nullptr) budget_->Leave(*this);
    blocks_.clear();
    next_slot_ = 0;
    free_slots_.clear();
    budget_ = budget;
  }
  if (budget_ != nullptr) budget_->Join(*this);
}

void TPackedImages::ReturnBlocks() noexcept {
  if (!BudgetBlocks()) return;
  for (std::unique_ptr<uint8_t[]>& block : blocks_) budget_->GiveBack(std::move(block));
  blocks_.clear();
}

size_t TPackedImages::Probe(uint32_t number) const {
  size_t entry = Home(number);
  while (held_[entry].number != 0 && held_[entry].number != number) entry = (entry + 1) & held_mask_;
  return entry;
}

uint32_t TPackedImages::HeldRank(uint32_t number) const {
  const size_t word = number / 64;
  return held_rank_base_[word] +
         CountWordBits(HeldWord(word) & ((uint64_t{1} << (number % 64)) - 1));
}

uint32_t TPackedImages::HeldSlot(uint32_t number) const {
  if (held_count_ == 0 || number == 0) return kNotHeld;
  if (indexed_by_number_) {
    if (!Contains(number) || IsSpilled(number)) return kNotHeld;
    return slot_by_rank_[HeldRank(number)];
  }
  const THeld& entry = held_[Probe(number)];
  return entry.number != 0 ? entry.slot : kNotHeld;
}

void TPackedImages::IndexByNumber() {
  InsertPendingHeld();
  indexed_by_number_ = false;
  if (held_count_ == 0) return;
  held_rank_base_.resize(packed_bits_.size());
  uint32_t below = 0;
  for (size_t word = 0; word < packed_bits_.size(); ++word) {
    held_rank_base_[word] = below;
    below += CountWordBits(HeldWord(word));
  }
  // One pass over the directory in its own order: each entry lands in a
  // table of four bytes per image, small enough for the processor's caches.
  slot_by_rank_.resize(below);
  for (const THeld& entry : held_)
    if (entry.number != 0) slot_by_rank_[HeldRank(entry.number)] = entry.slot;
  indexed_by_number_ = true;
}

void TPackedImages::GrowHeld() {
  std::vector<THeld> old = std::move(held_);
  // The first directory has room for the images memory holds before they
  // spill: growing to it step by step would place every entry again at each
  // step.
  held_bits_ = old.empty() ? FirstHeldBits(memory_limit_, image_size_) : held_bits_ + 1;
  held_.assign(size_t{1} << held_bits_, THeld{});
  held_mask_ = held_.size() - 1;
  for (const THeld& entry : old)
    if (entry.number != 0) held_[Probe(entry.number)] = entry;
}

void TPackedImages::InsertPendingHeld() {
  if (pending_held_count_ == 0) return;
  while (held_count_ * 2 > held_.size()) GrowHeld();
  for (size_t i = 0; i < pending_held_count_; ++i) __builtin_prefetch(&held_[Home(pending_held_[i].number)], 1);
  for (size_t i = 0; i < pending_held_count_; ++i) held_[Probe(pending_held_[i].number)] = pending_held_[i];
  pending_held_count_ = 0;
}

void TPackedImages::EraseHeld(size_t hole) {
  --held_count_;
  // Entries after the hole that could not sit in it move back into it, so
  // that no probe ever stops short of its entry.
  for (size_t next = (hole + 1) & held_mask_; held_[next].number != 0; next = (next + 1) & held_mask_) {
    const size_t home = Home(held_[next].number);
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    held_[hole] = held_[next];
    hole = next;
  }
  held_[hole] = THeld{};
}

void TPackedImages::SetBit(std::vector<uint64_t>& bits, uint32_t number, bool value) {
  if (number / 64 >= bits.size()) {
    if (!value) return;
    // Doubling: numbers come mostly ascending (appended units).
    bits.resize(std::max<size_t>(size_t{number_limit_} / 64 + 1, bits.size() * 2), 0);
  }
  if (value)
    bits[number / 64] |= uint64_t{1} << (number % 64);
  else
    bits[number / 64] &= ~(uint64_t{1} << (number % 64));
}

uint32_t TPackedImages::NextFrom(uint32_t from) const {
  if (count_ == 0 || from >= number_limit_) return 0;
  size_t word = from / 64;
  uint64_t bits = packed_bits_[word] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++word >= packed_bits_.size()) return 0;
    bits = packed_bits_[word];
  }
  const uint32_t number = static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
  return number < number_limit_ ? number : 0;
}

uint32_t TPackedImages::PreviousBelow(uint32_t below) const {
  if (count_ == 0 || below <= 1) return 0;
  uint32_t last = std::min(below, number_limit_) - 1;  // the highest candidate
  size_t word = last / 64;
  if (word >= packed_bits_.size()) {
    word = packed_bits_.size() - 1;
    last = static_cast<uint32_t>(word * 64 + 63);
  }
  uint64_t bits = packed_bits_[word] & (~uint64_t{0} >> (63 - last % 64));
  while (bits == 0) {
    if (word == 0) return 0;
    bits = packed_bits_[--word];
  }
  return static_cast<uint32_t>(word * 64 + 63 - static_cast<size_t>(std::countl_zero(bits)));
}

void TPackedImages::WriteSpill(uint32_t position, const uint8_t* images, size_t count) {
  const int64_t offset = int64_t{position} * image_size_;
  const int64_t bytes = static_cast<int64_t>(count * image_size_);
  spill_.WriteAt(offset, images, static_cast<size_t>(bytes));
  spill_file_bytes_ = std::max(spill_file_bytes_, offset + bytes);
  ++spill_writes_;
}

void TPackedImages::ReadSpill(uint32_t position, uint8_t* images, size_t count) {
  spill_.ReadAt(int64_t{position} * image_size_, images, count * image_size_);
  ++spill_reads_;
}

void TPackedImages::Read(uint32_t number, uint8_t* target) {
  InsertPendingHeld();
  if (const uint32_t slot = HeldSlot(number); slot != kNotHeld) {
    std::memcpy(target, Image(slot), image_size_);
    return;
  }
  ReadSpill(spill_positions_.Find(number), target, 1);
}

void TPackedImages::ReadRun(uint32_t first, uint32_t count, uint8_t* target) {
  run_numbers_.resize(count);
  for (uint32_t i = 0; i < count; ++i) run_numbers_[i] = first + i;
  ReadPlaced(run_numbers_.data(), count, first, target);
}

void TPackedImages::ReadPlaced(const uint32_t* numbers, size_t count, uint32_t first, uint8_t* target) {
  InsertPendingHeld();
  // The spilled images of a group lie at ascending positions of the spill
  // file, from group_first to group_last, and are read together.
  spilled_group_.clear();
  uint32_t group_first = 0;
  uint32_t group_last = 0;
  auto read_group = [&] {
    if (spilled_group_.empty()) return;
    if (spilled_group_.size() == 1) {
      ReadSpill(group_first, target + size_t{spilled_group_[0].number - first} * image_size_, 1);
    } else {
      const size_t span = size_t{group_last - group_first} + 1;
      if (spill_staging_.size() < span * image_size_) spill_staging_.resize(span * image_size_);
      ReadSpill(group_first, spill_staging_.data(), span);
      for (const TSpilledPlace& place : spilled_group_)
        std::memcpy(target + size_t{place.number - first} * image_size_,
                    spill_staging_.data() + size_t{place.position - group_first} * image_size_, image_size_);
    }
    spilled_group_.clear();
  };
  const size_t max_span = std::max<size_t>(kBlockBytes / image_size_, 1);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t number = numbers[i];
    if (const uint32_t slot = HeldSlot(number); slot != kNotHeld) {
      std::memcpy(target + size_t{number - first} * image_size_, Image(slot), image_size_);
      continue;
    }
    const uint32_t position = spill_positions_.Find(number);
    if (position == TSpillPositions::kNone) Engine().RaiseError(VORLEK_READERR, {.table = spill_.FileName()});
    if (!spilled_group_.empty() &&
        (position <= group_last || int64_t{position - group_last - 1} * image_size_ >= kMaxSpillJoinedGap ||
         size_t{position - group_first} + 1 > max_span))
      read_group();
    if (spilled_group_.empty()) group_first = position;
    group_last = position;
    spilled_group_.push_back(TSpilledPlace{number, position});
  }
  read_group();
}

void TPackedImages::Add(uint32_t number, const uint8_t* image, uint32_t image_size) {
  uint8_t* place = Place(number, image_size);
  std::memcpy(place, image, image_size_);
}

uint8_t* TPackedImages::Place(uint32_t number, uint32_t image_size) {
  indexed_by_number_ = false;
  if (count_ == 0 && image_size != image_size_) {
    // A new size (the file's units changed): the old blocks no longer fit.
    Release();
    image_size_ = image_size;
    images_per_block_ = static_cast<uint32_t>(std::max<size_t>(kBlockBytes / std::max<uint32_t>(image_size, 1), 1));
  }
  if (!spill_directory_.empty()) {
    // On a budget a file may hold up to twice its own share (as much as a
    // transaction of records alone needs, where the index packs nothing),
    // and less once the table's files together reach the budget: the
    // directory of a file far past its share would cost as much memory as
    // the other file's images.
    if (budget_ != nullptr && held_count_ != 0 && held_count_ * size_t{image_size_} >= 2 * memory_limit_)
      SpillHeld();
    else if (budget_ != nullptr)
      budget_->MakeRoom();
    else if (held_count_ != 0 && held_count_ * size_t{image_size_} >= memory_limit_)
      SpillHeld();
  }
  uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = next_slot_;
    // Every image is copied in whole before it is read: a new block is not
    // zero-filled first.
    if (slot / images_per_block_ >= blocks_.size()) {
      const size_t block_size = size_t{images_per_block_} * image_size_;
      bool fresh = true;
      blocks_.push_back(BudgetBlocks() ? budget_->TakeBlock(fresh)
                                       : std::make_unique_for_overwrite<uint8_t[]>(block_size));
      // Filled image by image: its pages are mapped in at once rather than
      // faulting one by one on their first writes.
      if (fresh) MapPagesIn(blocks_.back().get(), block_size);
    }
    ++next_slot_;
  }
  if (pending_held_count_ == kPendingHeld) InsertPendingHeld();
  pending_held_[pending_held_count_++] = THeld{number, slot};
  ++held_count_;
  ++count_;
  number_limit_ = std::max(number_limit_, number + 1);
  SetBit(packed_bits_, number, true);
  return Image(slot);
}

void TPackedImages::SpillHeld() {
  indexed_by_number_ = false;
  InsertPendingHeld();
  std::vector<THeld> entries;
  entries.reserve(held_count_);
  for (const THeld& entry : held_)
    if (entry.number != 0) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), [](const THeld& a, const THeld& b) { return a.number < b.number; });
  if (!spill_.IsOpen()) {
    spill_.Create(spill_directory_);
    spill_end_ = 0;
    spill_file_bytes_ = 0;
  }
  // Appended in number order, up to a block's bytes per write.
  const size_t max_span = std::max<size_t>(kBlockBytes / image_size_, 1);
  if (spill_staging_.size() < max_span * image_size_) spill_staging_.resize(max_span * image_size_);
  for (size_t i = 0; i < entries.size(); i += max_span) {
    const size_t chunk = std::min(max_span, entries.size() - i);
    for (size_t k = 0; k < chunk; ++k)
      std::memcpy(spill_staging_.data() + k * image_size_, Image(entries[i + k].slot), image_size_);
    WriteSpill(spill_end_ + static_cast<uint32_t>(i), spill_staging_.data(), chunk);
  }
  for (size_t k = 0; k < entries.size(); ++k)
    spill_positions_.Set(entries[k].number, spill_end_ + static_cast<uint32_t>(k));
  spill_end_ += static_cast<uint32_t>(entries.size());
  // Written whole: only now do the images leave memory.
  for (const THeld& entry : entries) SetBit(spilled_, entry.number, true);
  spilled_count_ += entries.size();
  std::fill(held_.begin(), held_.end(), THeld{});
  held_count_ = 0;
  free_slots_.clear();
  next_slot_ = 0;
  // The memory is the table's: another file may need it before this one,
  // the directory's grown slots as much as the blocks.
  ReturnBlocks();
  if (budget_ != nullptr && held_bits_ > FirstHeldBits(memory_limit_, image_size_)) {
    held_.clear();
    held_.shrink_to_fit();
    held_mask_ = 0;
    held_bits_ = 0;
  }
}

void TPackedImages::Remove(uint32_t number) {
  if (count_ == 0 || number == 0 || !Contains(number)) return;
  indexed_by_number_ = false;
  InsertPendingHeld();
  if (held_count_ != 0) {
    const size_t entry = Probe(number);
    if (held_[entry].number != 0) {
      free_slots_.push_back(held_[entry].slot);
      EraseHeld(entry);
      SetBit(packed_bits_, number, false);
      if (--count_ == 0) Clear();
      return;
    }
  }
  if (!IsSpilled(number)) return;
  // Its place in the spill file stays unused until the file is next
  // emptied.
  spill_positions_.Erase(number);
  SetBit(spilled_, number, false);
  SetBit(packed_bits_, number, false);
  --spilled_count_;
  if (--count_ == 0) Clear();
}

void TPackedImages::Clear() {
  indexed_by_number_ = false;
  pending_held_count_ = 0;
  held_rank_base_.clear();
  slot_by_rank_.clear();
  // The blocks and the directory stay for the next transaction up to the
  // memory the images may hold: a file that packs once packs again, and
  // fresh memory costs the system's zero-fill of every page on first touch.
  // Shared blocks wait in the budget instead.
  ReturnBlocks();
  const size_t block_size = size_t{images_per_block_} * image_size_;
  const size_t kept_blocks = block_size == 0 ? 0 : memory_limit_ / block_size;
  if (blocks_.size() > kept_blocks) {
    blocks_.resize(kept_blocks);
    if (kept_blocks == 0) blocks_.shrink_to_fit();
  }
  next_slot_ = 0;
  free_slots_.clear();
  if ((blocks_.empty() && budget_ == nullptr) || (budget_ != nullptr && held_bits_ > FirstHeldBits(memory_limit_, image_size_))) {
    held_.clear();
    held_.shrink_to_fit();
    held_mask_ = 0;
    held_bits_ = 0;
  } else if (held_count_ != 0) {
    std::fill(held_.begin(), held_.end(), THeld{});
  }
  held_count_ = 0;
  spilled_.clear();
  spilled_.shrink_to_fit();
  packed_bits_.clear();
  packed_bits_.shrink_to_fit();
  spilled_count_ = 0;
  spill_staging_.clear();
  spill_staging_.shrink_to_fit();
  count_ = 0;
  number_limit_ = 0;
  spill_positions_.Clear();
  spill_end_ = 0;
  // The file stays for the next spill, which writes over it: freeing its
  // blocks and taking them again at every transaction cost more than
  // writing. What a large transaction grew past the kept size goes back.
  if (spill_file_bytes_ > kKeptSpillBytes && spill_.CutTo(kKeptSpillBytes)) spill_file_bytes_ = kKeptSpillBytes;
}

void TPackedImages::Release() {
  Clear();
  spill_.Close();
  spill_file_bytes_ = 0;
  ReturnBlocks();
  blocks_.clear();
  blocks_.shrink_to_fit();
  free_slots_.shrink_to_fit();
  held_.clear();
  held_.shrink_to_fit();
  held_mask_ = 0;
  held_bits_ = 0;
  held_rank_base_.shrink_to_fit();
  slot_by_rank_.shrink_to_fit();
}


// ---------------------------------------------------------------------------
// TBufferedFile: life
// ---------------------------------------------------------------------------

// Marks the disk range of a read run for the life of the read, so that a
// flush started by a replacement while the run is handed out leaves those
// buffers alone: the staged images of the run would overwrite what it wrote.
class TBufferedFile::TReadingRun {
 public:
  TReadingRun(TBufferedFile& file, int64_t start, int64_t size) : file_(file) {
    file_.reading_run_start_ = start;
    file_.reading_run_size_ = size;
  }
  ~TReadingRun() {
    file_.reading_run_start_ = 0;
    file_.reading_run_size_ = 0;
  }
  TReadingRun(const TReadingRun&) = delete;
  TReadingRun& operator=(const TReadingRun&) = delete;

 private:
  TBufferedFile& file_;
};

TBufferedFile::TBufferedFile(TTableServices& table, TTableFileKind kind) : table_(&table), kind_(kind) {}

TBufferedFile::~TBufferedFile() {
  // The file's own class is gone here (no payload size to ask), so the
  // buffers are freed rather than kept as spares; a closed file has none.
  for (TChain* chain : {&clean_chain_, &kept_chain_, &dirty_chain_})
    for (TBuffer* buffer = chain->oldest; buffer != nullptr; buffer = buffer->newer_) buffer->in_chain_ = false;
  buffers_.Clear();
  packed_.Clear();
}

void TBufferedFile::Open() {
  if (IsOpen) return;
  TEngineFile::Open();
}

void TBufferedFile::Close() {
  FreeAllBuffers();
  packed_.Release();
  TEngineFile::Close();
}

void TBufferedFile::CreateFile() {
  ++content_epoch_;
  known_disk_.Forget();
  TEngineFile::CreateFile();
}

void TBufferedFile::CopyFromFile(std::string_view source_name, const TFileProgressEvent& progress,
                                 uint16_t progress_step) {
  ++content_epoch_;
  known_disk_.Forget();
  TEngineFile::CopyFromFile(source_name, progress, progress_step);
}

void TBufferedFile::CopyFromFileObject(TEngineFile& source, int64_t size, const TFileProgressEvent& progress,
                                       uint16_t progress_step) {
  ++content_epoch_;
  known_disk_.Forget();
  TEngineFile::CopyFromFileObject(source, size, progress, progress_step);
}

void TBufferedFile::Write(const void* buffer, uint32_t count) {
  // The position is the file's shared one, which the caller holds under the
  // file lock from its seek to this write.
  const int64_t offset = Seek(kFileSeekCurrent, 0);
  table_->BeforeFileWrite(*this, offset, count);
  const uint64_t before = content_epoch_;
  known_disk_.BeforeOwnWrite(before, offset, count);
  ++content_epoch_;
  TEngineFile::Write(buffer, count);
  known_disk_.AfterOwnWrite(before, content_epoch_);
}

void TBufferedFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  if (count != 0 && !changes_announced_) table_->BeforeFileWrite(*this, offset, count);
  const uint64_t before = content_epoch_;
  known_disk_.BeforeOwnWrite(before, offset, count);
  ++content_epoch_;
  TEngineFile::WriteAt(offset, buffer, count);
  known_disk_.AfterOwnWrite(before, content_epoch_);
}

bool TBufferedFile::KnownDiskBytes(int64_t offset, void* buffer, uint32_t count) const {
  return IsOpen && !InMemory && known_disk_.Bytes(content_epoch_, offset, buffer, count);
}

int64_t TBufferedFile::KnownOrAskedSize() {
  // A file in memory is shared by the objects of every session on it, whose
  // writes this one does not see.
  if (!IsOpen || InMemory) return GetSize();
  const int64_t known = known_disk_.Length(content_epoch_);
  if (known >= 0) return known;
  const int64_t size = GetSize();
  known_disk_.NoteLength(content_epoch_, size);
  return size;
}

void TBufferedFile::AfterOpen() {
  counters_.requests_served = 0;
  counters_.read_requests = 0;
  counters_.disk_reads = 0;
  counters_.run_writes = 0;
  capacity_ = CacheCapacity();
  read_ahead_limit_ = std::max<uint32_t>(MaxReadAhead(), 1);
  // A quarter of the transaction memory for buffers. An index page takes
  // up to twice its disk size decoded, and one that is packed costs a
  // decode to come back where a spilled one costs two system calls: the
  // index file keeps the other three quarters as packed pages. Records are
  // appended in number order, and their spill costs one large write per
  // block: the data file keeps only a quarter packed.
  const uint64_t memory = Engine().MaxTransactionBufferSize();
  const uint64_t unit_cost = kind_ == TTableFileKind::Data ? uint64_t{DiskSize()} + kRecordBufferOverhead
                                                           : uint64_t{DiskSize()} * 2 + kPageBufferOverhead;
  pack_after_buffers_ =
      static_cast<uint32_t>(std::clamp<uint64_t>(memory / 4 / unit_cost, kMinPackAfterBuffers, kPackAfterBuffers));
  packed_memory_limit_ = static_cast<size_t>(kind_ == TTableFileKind::Data ? memory / 4 : memory / 4 * 3);
  // Together the two shares are the whole memory: the table's budget, which
  // either file may use while the other holds less than its share.
  if (TPackedImageBudget* budget = table_->PackedImageBudget()) budget->SetLimit(static_cast<size_t>(memory));
  scan_read_ahead_limit_ = std::max<uint32_t>(read_ahead_limit_, capacity_ / 2);
}

// ---------------------------------------------------------------------------
// Per-kind values
// ---------------------------------------------------------------------------

std::unique_ptr<TBuffer> TBufferedFile::CreateBuffer() { return std::make_unique<TBuffer>(*this); }

void TBufferedFile::RaiseCorrupt() {
  TErrorCode code = VORLEK_FILECORRUPT;
  if (kind_ == TTableFileKind::Index) code = VORLEK_INDEXCORRUPT;
  if (kind_ == TTableFileKind::Blob) code = VORLEK_MEMOCORRUPT;
  const std::string database = table_->DatabaseName();
  const std::string table = table_->TableName();
  Engine().RaiseError(code, {.database = database, .table = table});
}

uint32_t TBufferedFile::CacheCapacity() const {
  TDataEngine& engine = Engine();
  switch (kind_) {
    case TTableFileKind::Data:
      return CacheCapacityFor(PayloadSize(), engine.MaxTableDataBufferSize(), engine.MaxTableDataBufferCount(),
                              kRecordBufferOverhead);
    case TTableFileKind::Index: {
      const uint32_t configured = CacheCapacityFor(PayloadSize(), engine.MaxTableIndexBufferSize(),
                                                   engine.MaxTableIndexBufferCount(), kPageBufferOverhead);
      if (!InMemory) return configured;
      // The pages of an in-memory table cost no transfer, but a miss still
      // copies the page out of the memory file and decodes it: a look-up by
      // key at a random leaf of a table larger than the configured cache
      // paid that at every descent. The decoded working set of such an
      // index is held up to its own bound (the buffers come only as they
      // are used; the count setting still caps it).
      return std::max(configured, CacheCapacityFor(PayloadSize(), kInMemoryIndexCacheBytes,
                                                   engine.MaxTableIndexBufferCount(), kPageBufferOverhead));
    }
    case TTableFileKind::Blob:
      break;
  }
  return CacheCapacityFor(PayloadSize(), engine.MaxTableBlobBufferSize(), engine.MaxTableBlobBufferCount(),
                          kPageBufferOverhead);
}

uint32_t TBufferedFile::MaxReadAhead() const {
  if (kind_ != TTableFileKind::Data) return 1;
  return std::max<uint32_t>(CacheCapacity() / 2, 1);
}

uint32_t TBufferedFile::PayloadSize() const {
  uint32_t unit_header = kRecordDiskHeaderSize;
  if (kind_ == TTableFileKind::Index) unit_header = kPageDiskHeaderSize;
  if (kind_ == TTableFileKind::Blob) unit_header = kBlockDiskHeaderSize;
  const uint32_t disk_size = DiskSize();
  return disk_size > unit_header ? disk_size - unit_header : 0;
}

uint32_t TBufferedFile::RecentProbeDepth() const { return kind_ == TTableFileKind::Index ? 2 : 4; }

uint32_t TBufferedFile::GrowthStep() const {
  switch (kind_) {
    case TTableFileKind::Data:
      return 64;
    case TTableFileKind::Index:
      return 4;
    case TTableFileKind::Blob:
      break;
  }
  return 32;
}

bool TBufferedFile::PacksDirtyUnits() const { return kind_ != TTableFileKind::Blob; }

uint32_t TBufferedFile::CursorReadAhead(TCursorServices* cursor, uint8_t direction) {
  if (kind_ == TTableFileKind::Index || cursor == nullptr) return 1;
  // The cursor's record read-ahead counts keys of its current index from its
  // position; a BLOB read may come in the middle of an edit that has
  // switched indexes under that position, so it asks for blocks instead.
  if (kind_ == TTableFileKind::Blob) return cursor->GetBlobReadAhead(1);
  return cursor->CursorReadAhead(direction);
}

// ---------------------------------------------------------------------------
// Lookup and replacement
// ---------------------------------------------------------------------------

int64_t TBufferedFile::BufferOffset(uint32_t number) const {
  return FirstBufferOffset() + (int64_t{number} - 1) * int64_t{DiskSize()};
}

int64_t TBufferedFile::FileSizeFromBuffers() const {
  return FirstBufferOffset() + int64_t{BufferCount()} * int64_t{DiskSize()};
}

std::vector<uint32_t> TBufferedFile::CachedBufferNumbers() const {
  return buffers_.Numbers();
}

std::vector<uint32_t> TBufferedFile::RecentUseOrder() const {
  // The chains merged by their stamps.
  std::vector<std::pair<uint64_t, uint32_t>> by_stamp;
  for (const TChain* chain : {&clean_chain_, &kept_chain_, &dirty_chain_})
    for (const TBuffer* buffer = chain->oldest; buffer != nullptr; buffer = buffer->newer_)
      by_stamp.emplace_back(buffer->use_stamp_, buffer->BufferNo());
  std::sort(by_stamp.begin(), by_stamp.end());
  std::vector<uint32_t> numbers;
  numbers.reserve(by_stamp.size());
  for (const auto& [stamp, number] : by_stamp) numbers.push_back(number);
  return numbers;
}

void TBufferedFile::LinkRecent(TBuffer& buffer) {
  buffer.use_stamp_ = ++last_use_stamp_;
  ChooseChain(buffer);
  if (buffer.in_kept_chain_) ++kept_in_chain_;
  TChain& chain = ChainOf(buffer);
  buffer.older_ = chain.newest;
  buffer.newer_ = nullptr;
  if (chain.newest != nullptr) chain.newest->newer_ = &buffer;
  else chain.oldest = &buffer;
  chain.newest = &buffer;
  buffer.in_chain_ = true;
  if (buffer.Replaceable()) ++replaceable_in_chain_;
}

void TBufferedFile::LinkByStamp(TBuffer& buffer) {
  ChooseChain(buffer);
  if (buffer.in_kept_chain_) ++kept_in_chain_;
  TChain& chain = ChainOf(buffer);
  // A buffer changes chains mostly right after its use, so its place lies
  // near the newest end; a flush of old buffers finds theirs near the
  // oldest, and a walk that dirties the records it read ahead somewhere
  // between. Walked from both ends at once, the place costs twice its
  // distance from the nearer end, wherever it lies.
  const uint64_t stamp = buffer.use_stamp_;
  TBuffer* from_newest = chain.newest;
  TBuffer* from_oldest = chain.oldest;
  TBuffer* before = nullptr;  // the buffer to link after; nullptr: first
  for (;;) {
    if (from_newest == nullptr || from_newest->use_stamp_ <= stamp) {
      before = from_newest;
      break;
    }
    // A newer buffer is in the chain, so the walk from the oldest end
    // stops at it at the latest.
    if (from_oldest->use_stamp_ >= stamp) {
      before = from_oldest->older_;
      break;
    }
    from_newest = from_newest->older_;
    from_oldest = from_oldest->newer_;
  }
  TBuffer* after = before != nullptr ? before->newer_ : chain.oldest;
  buffer.older_ = before;
  buffer.newer_ = after;
  if (before != nullptr) before->newer_ = &buffer;
  else chain.oldest = &buffer;
  if (after != nullptr) after->older_ = &buffer;
  else chain.newest = &buffer;
  buffer.in_chain_ = true;
  if (buffer.Replaceable()) ++replaceable_in_chain_;
}

void TBufferedFile::MergeIntoChains(const std::vector<TBuffer*>& by_stamp) {
  for (TBuffer* buffer : by_stamp) {
    if (buffer->in_chain_) continue;
    ChooseChain(*buffer);
    if (buffer->in_kept_chain_) ++kept_in_chain_;
  }
  for (TChain* chain_of_pass : {&clean_chain_, &kept_chain_, &dirty_chain_}) {
    TChain& chain = *chain_of_pass;
    // The first chain buffer not older than the one to link. The buffers a
    // flush relinks are nearly always among the most recently used, and a
    // chain can hold every unit of the cache (hundreds of small records):
    // the place of the oldest of them is looked for from the newest end.
    TBuffer* next = nullptr;
    for (TBuffer* buffer : by_stamp) {
      if (buffer->in_chain_ || &ChainOf(*buffer) != &chain) continue;
      for (TBuffer* probe = chain.newest; probe != nullptr && probe->use_stamp_ >= buffer->use_stamp_;
           probe = probe->older_)
        next = probe;
      break;
    }
    for (TBuffer* buffer : by_stamp) {
      if (buffer->in_chain_ || &ChainOf(*buffer) != &chain) continue;
      while (next != nullptr && next->use_stamp_ < buffer->use_stamp_) next = next->newer_;
      TBuffer* before = next != nullptr ? next->older_ : chain.newest;
      buffer->older_ = before;
      buffer->newer_ = next;
      if (before != nullptr) before->newer_ = buffer;
      else chain.oldest = buffer;
      if (next != nullptr) next->older_ = buffer;
      else chain.newest = buffer;
      buffer->in_chain_ = true;
      if (buffer->Replaceable()) ++replaceable_in_chain_;
    }
  }
}

void TBufferedFile::UnlinkBuffer(TBuffer& buffer) {
  if (!buffer.in_chain_) return;
  TChain& chain = ChainOf(buffer);
  if (buffer.older_ != nullptr) buffer.older_->newer_ = buffer.newer_;
  else chain.oldest = buffer.newer_;
  if (buffer.newer_ != nullptr) buffer.newer_->older_ = buffer.older_;
  else chain.newest = buffer.older_;
  buffer.older_ = nullptr;
  buffer.newer_ = nullptr;
  buffer.in_chain_ = false;
  if (buffer.Replaceable()) --replaceable_in_chain_;
  if (buffer.in_kept_chain_) {
    buffer.in_kept_chain_ = false;
    --kept_in_chain_;
  }
}

void TBufferedFile::MoveToRecentEnd(TBuffer& buffer) {
  if (ChainOf(buffer).newest == &buffer && buffer.use_stamp_ == last_use_stamp_) return;
  UnlinkBuffer(buffer);
  LinkRecent(buffer);
}

TBuffer* TBufferedFile::FindCached(uint32_t number) const {
  return buffers_.Find(number);
}

bool TBufferedFile::Holds(uint32_t number) const {
  return buffers_.Find(number) != nullptr || packed_.Contains(number);
}

void TBufferedFile::RefileLoaded(TBuffer& buffer) {
  if (!buffer.in_chain_ || buffer.dirty_ || buffer.in_kept_chain_ == buffer.KeptAhead()) return;
  UnlinkBuffer(buffer);
  LinkByStamp(buffer);
}

TBuffer* TBufferedFile::FindVictim() {
  if (replaceable_in_chain_ == 0) return nullptr;
  // Pinned buffers are passed: few, and only while they are in use. So are
  // units kept ahead (branch pages) while they fill no more than all but
  // two buffers of the cache: a small index cache that replaced by use
  // alone lost the upper levels of the tree to the leaves of scattered
  // look-ups, and each look-up read its path again. Past that the oldest
  // of them goes, so the leaves always have room.
  const uint32_t kept_limit = capacity_ > 4 ? capacity_ - 2 : capacity_ / 2;
  TBuffer* victim = nullptr;
  for (TBuffer* buffer = clean_chain_.oldest; buffer != nullptr;) {
    TBuffer* const newer = buffer->newer_;
    if (buffer->pin_count_ == 0) {
      if (!buffer->KeptAhead()) {
        victim = buffer;
        break;
      }
      // Linked before it held its page: it joins the kept units, and the
      // next search does not pass it again.
      UnlinkBuffer(*buffer);
      LinkByStamp(*buffer);
    }
    buffer = newer;
  }
  if (victim != nullptr && kept_in_chain_ <= kept_limit) return victim;
  for (TBuffer* buffer = kept_chain_.oldest; buffer != nullptr; buffer = buffer->newer_)
    if (buffer->pin_count_ == 0) return buffer;
  return victim;
}

TBuffer* TBufferedFile::OldestUnpinnedDirty() const {
  TBuffer* oldest = dirty_chain_.oldest;
  while (oldest != nullptr && oldest->pin_count_ > 0) oldest = oldest->newer_;
  return oldest;
}

TBuffer* TBufferedFile::PackOldestDirty() {
  TBuffer* oldest = OldestUnpinnedDirty();
  if (oldest == nullptr) return nullptr;
  const uint32_t number = oldest->BufferNo();
  const uint32_t disk_size = DiskSize();
  if (packed_.Size() == 0)
    packed_.SetSpill(table_->SpillDirectory(), packed_memory_limit_, table_->PackedImageBudget());
  // Images of another size are left from units of another layout.
  if (packed_.Size() != 0 && packed_.ImageSize() != disk_size) RaiseCorrupt();
  // The image a flush would write now, kept instead of written; saving
  // makes the buffer clean, and so a victim. Not packed when the spill
  // file refuses to make room: the buffer keeps the change.
  uint8_t* image = packed_.Place(number, disk_size);
  // Out of its chain while it is saved, and left out: it is the caller's
  // victim, relinked at the recent end as a new buffer. Linked into the
  // clean chain by its old stamp it walked past every clean buffer a read
  // had just brought in.
  UnlinkBuffer(*oldest);
  try {
    // As a flush stages it: the bytes a unit does not fill are zero. A
    // record saves its bytes whole, so only what lies past them is cleared
    // (a pack per appended record in a large transaction, each image new to
    // the processor's cache: writing it twice cost a second pass).
    const size_t saved = kind_ == TTableFileKind::Data ? std::min<size_t>(oldest->Size(), disk_size) : 0;
    std::memset(image + saved, 0, disk_size - saved);
    oldest->SaveToDisk(image);
  } catch (...) {
    packed_.Remove(number);
    oldest->SetDirty(true);
    LinkByStamp(*oldest);
    throw;
  }
  return oldest;
}

TBuffer* TBufferedFile::UnpackUnit(uint32_t number, uint8_t clear_argument) {
  if (!packed_.Contains(number)) return nullptr;
  if (packed_.ImageSize() != DiskSize()) RaiseCorrupt();
  // Copied first: loading deciphers in place, and making room may pack
  // other units (into their own staging) or, outside a transaction, write
  // this one.
  unpack_staging_.resize(packed_.ImageSize());
  packed_.Read(number, unpack_staging_.data());
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(number, clear_argument);
  buffer->LoadFromDisk(unpack_staging_.data());
  buffer->SetDirty(true);
  packed_.Remove(number);
  return InsertCached(std::move(buffer));
}

TBuffer* TBufferedFile::InsertCached(std::unique_ptr<TBuffer> buffer) {
  return buffers_.Insert(std::move(buffer));
}

std::unique_ptr<TBuffer> TBufferedFile::RemoveCached(TBuffer& buffer) {
  // One probe finds and takes it out: every replacement passes here, and a
  // probe of the directory is a cache miss of the processor's.
  std::unique_ptr<TBuffer> removed = buffers_.Remove(buffer.BufferNo());
  if (removed.get() != &buffer) {
    // Another buffer under that number: the directory is out of step with
    // the chains. It goes back, and the cache reports itself corrupt.
    if (removed != nullptr) buffers_.Insert(std::move(removed));
    RaiseCorrupt();
  }
  return removed;
}

std::unique_ptr<TBuffer> TBufferedFile::ObtainBuffer(uint32_t number, uint8_t clear_argument) {
  // A record buffer another file of this class let go serves as a new one
  // (see spare_buffers.h): it is this class's, cleared below as a replaced
  // buffer is.
  auto new_buffer = [this] {
    if (kind_ == TTableFileKind::Data) {
      if (std::unique_ptr<TBuffer> spare = TSpareBuffers::OfThisThread().Take(typeid(*this), PayloadSize())) {
        spare->file_ = this;
        return spare;
      }
    }
    return CreateBuffer();
  };
  if (buffers_.Size() < capacity_) {
    std::unique_ptr<TBuffer> buffer = new_buffer();
    buffer->Clear(clear_argument);
    buffer->SetBufferNo(number);
    LinkRecent(*buffer);
    return buffer;
  }
  TBuffer* victim = FindVictim();
  // A unit kept ahead (a branch page) that would have to give way inside a
  // transaction stays, and the cache grows instead, within the buffers the
  // transaction may hold anyway: a tree whose branch level alone fills a
  // small cache otherwise read part of it again at every look-up. The
  // transaction's lock keeps every writer out, so nothing kept goes stale
  // meanwhile; its end cuts the cache back to its capacity.
  if (victim != nullptr && victim->KeptAhead() && table_->InTransaction() && buffers_.Size() < pack_after_buffers_)
    victim = nullptr;
  // Inside a transaction nearly every buffer is dirty, and the few clean ones
  // are mostly what the last read has just brought in: taking the oldest of
  // them would make a read-ahead run or a scattered batch replace its own
  // units one by one before they are asked for, and each would be read again
  // alone. So the least recently used buffer of either kind gives way: a
  // dirty one that is older than every clean one is packed (or the cache
  // grows up to the packing limit) and the clean one stays.
  if (victim != nullptr && table_->InTransaction() && PacksDirtyUnits()) {
    const TBuffer* oldest_dirty = OldestUnpinnedDirty();
    if (oldest_dirty != nullptr && oldest_dirty->use_stamp_ < victim->use_stamp_) victim = nullptr;
  }
  // Outside a transaction dirty buffers may go to disk to make room; inside
  // one nothing is written and the cache grows instead, or packs.
  if (victim == nullptr && !table_->InTransaction()) {
    table_->WriteBuffersPointedAt(kind_);
    FlushBuffers(true);
    victim = FindVictim();
  }
  if (victim == nullptr && table_->InTransaction() && buffers_.Size() >= pack_after_buffers_ && PacksDirtyUnits())
    victim = PackOldestDirty();
  if (victim != nullptr) {
    std::unique_ptr<TBuffer> buffer = RemoveCached(*victim);
    MoveToRecentEnd(*buffer);
    buffer->Clear(clear_argument);
    buffer->SetBufferNo(number);
    return buffer;
  }
  capacity_ += std::max<uint32_t>(GrowthStep(), 1);
  std::unique_ptr<TBuffer> buffer = new_buffer();
  buffer->Clear(clear_argument);
  buffer->SetBufferNo(number);
  LinkRecent(*buffer);
  return buffer;
}

// ---------------------------------------------------------------------------
// GetBuffer, ReleaseBuffer
// ---------------------------------------------------------------------------

TBuffer* TBufferedFile::GetBuffer(TCursorServices* cursor, uint8_t clear_argument, uint8_t direction,
                                  bool allow_read_ahead, uint32_t number) {
  if (number == 0) RaiseCorrupt();
  const uint32_t buffer_count = BufferCount();
  if (uint64_t{number} == uint64_t{buffer_count} + 1) return AppendBuffer(clear_argument, number);

  if (TBuffer* hit = FindCached(number)) {
    if (HitMovesBuffer(capacity_, last_use_stamp_, hit->use_stamp_)) MoveToRecentEnd(*hit);
    ++counters_.requests_served;
    hit->Pin();
    return hit;
  }
  // A packed unit is a hit as well: newer than the disk, and the cache's.
  if (packed_.Size() != 0) {
    if (TBuffer* unpacked = UnpackUnit(number, clear_argument)) {
      ++counters_.requests_served;
      unpacked->Pin();
      return unpacked;
    }
  }

  // A miss may be the first sign that another process changed the table:
  // then every cached buffer is stale and the caller must start over. A read
  // of one unit, whose place is known before the check (the read-ahead of a
  // record scan asks the cursor, which may read pages), goes with the
  // check's header read in one batch.
  const bool asks_cursor = allow_read_ahead && direction != kReadNoAhead && kind_ != TTableFileKind::Index;
  TChangeCheckCompanion companion;
  if (cursor != nullptr && !table_->StrictChangeDetection()) {
    if (!asks_cursor) {
      const TReadPlan plan = PlanRead(number, direction, 1);
      if (plan.staging_kept) companion = {this, TFileRead{plan.position, read_staging_.Data(), plan.run_size, 0}};
    }
    struct TOffer {
      TTableServices& table;
      ~TOffer() { table.OfferChangeCheckCompanion(nullptr); }
    } offer{*table_};
    table_->OfferChangeCheckCompanion(companion.file != nullptr ? &companion : nullptr);
    if (cursor->CheckTableChanged()) return nullptr;
  }

  uint32_t count = 1;
  if (allow_read_ahead && direction != kReadNoAhead) {
    int64_t wanted = std::min<int64_t>(CursorReadAhead(cursor, direction), scan_read_ahead_limit_);
    wanted = std::min<int64_t>(wanted, int64_t{buffer_count} + 1 - int64_t{number});
    count = static_cast<uint32_t>(std::max<int64_t>(wanted, 1));
  }
  TBuffer* buffer = ReadBuffers(number, clear_argument, direction, count, companion.done ? &companion : nullptr);
  if (buffer == nullptr || buffer->BufferNo() != number) RaiseCorrupt();
  buffer->Pin();
  return buffer;
}

TBuffer* TBufferedFile::AppendBuffer(uint8_t clear_argument, uint32_t number) {
  CheckNewBuffer();
  // A copy of that number can only be left over from before the file was cut
  // back; its content no longer exists.
  if (TBuffer* stale = FindCached(number)) {
    if (stale->pin_count_ > 0) RaiseCorrupt();
    RemoveCached(*stale);
  }
  packed_.Remove(number);
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(number, clear_argument);
  buffer->Pin();
  TBuffer* result = InsertCached(std::move(buffer));
  ++counters_.requests_served;
  IncBufferCount();
  return result;
}

void TBufferedFile::WriteAppendedUnits(const uint8_t* images, uint32_t count) {
  if (count == 0) return;
  const uint32_t disk_size = DiskSize();
  const uint32_t first = BufferCount() + 1;
  for (uint32_t i = 0; i < count; ++i) {
    CheckNewBuffer();
    if (TBuffer* stale = FindCached(first + i)) {
      if (stale->pin_count_ > 0) RaiseCorrupt();
      RemoveCached(*stale);
    }
    if (packed_.Size() != 0) packed_.Remove(first + i);
    IncBufferCount();
  }
  const size_t size = size_t{count} * disk_size;
  if (TCryptoContext* cipher = table_->CipherContext()) {
    std::vector<uint8_t> enciphered(images, images + size);
    for (uint32_t i = 0; i < count; ++i) Engine().EncryptBuffer(*cipher, enciphered.data() + size_t{i} * disk_size, disk_size);
    WriteAt(BufferOffset(first), enciphered.data(), static_cast<uint32_t>(size));
  } else {
    WriteAt(BufferOffset(first), images, static_cast<uint32_t>(size));
  }
  table_->SetWritten();
}

void TBufferedFile::ReleaseBuffer(TBuffer* buffer) {
  if (buffer != nullptr) buffer->Unpin();
}

// ---------------------------------------------------------------------------
// Reading runs
// ---------------------------------------------------------------------------

TBufferedFile::TReadPlan TBufferedFile::PlanRead(uint32_t number, uint8_t direction, uint32_t count) {
  const uint32_t disk_size = DiskSize();
  if (disk_size == 0) RaiseCorrupt();
  const bool backward = direction > kReadForward;
  // A backward run ends with the wanted buffer; it must not reach in front of
  // buffer 1, where the header and definitions lie (or before the file).
  if (backward) count = std::min(count, number);
  // One transfer holds at most what a 32-bit count can move.
  count = std::min(count, std::numeric_limits<uint32_t>::max() / disk_size);
  count = std::max<uint32_t>(count, 1);
  TReadPlan plan;
  plan.first = backward ? number - count + 1 : number;
  plan.count = count;
  plan.run_size = count * disk_size;
  plan.position = BufferOffset(plan.first);
  // The kept staging serves the small reads of a scan; a read run inside
  // another's hand-out (never the case today) would take a fresh one.
  plan.staging_kept = plan.run_size <= kKeptReadStaging && reading_run_size_ == 0;
  return plan;
}

TBuffer* TBufferedFile::ReadBuffers(uint32_t number, uint8_t clear_argument, uint8_t direction, uint32_t count,
                                    const TChangeCheckCompanion* companion) {
  ++counters_.read_requests;
  const uint32_t disk_size = DiskSize();
  const bool backward = direction > kReadForward;
  const TReadPlan plan = PlanRead(number, direction, count);
  count = plan.count;
  const uint32_t first = plan.first;
  const uint32_t run_size = plan.run_size;
  const int64_t position = plan.position;

  std::vector<uint8_t> fresh_staging;
  if (!plan.staging_kept) fresh_staging.resize(run_size);
  uint8_t* const staging = plan.staging_kept ? read_staging_.Data() : fresh_staging.data();
  TReadingRun reading_run(*this, position, run_size);
  // The change check's batch may have read exactly this run already, under
  // the read lock this read relies on; anything short of it is read again,
  // so that a failure is reported as the ordinary read reports it.
  const bool read_with_check = companion != nullptr && companion->done && companion->read.offset == position &&
                               companion->read.buffer == staging && companion->read.count == int64_t{run_size} &&
                               companion->read.moved == int64_t{run_size};
  const uint32_t bytes_read = read_with_check ? run_size : ReadAt(position, staging, run_size, true);
  const uint32_t units = bytes_read / disk_size;
  // Past the end of the file lie only buffers this table appended and has not
  // written yet: it holds them back while exclusive or inside a transaction,
  // and any unit it holds in the cache is one of them. Anything else missing
  // means the file is damaged.
  if (bytes_read != run_size && !((Exclusive || table_->InTransaction()) && table_->WrittenSinceOpen())) {
    for (uint32_t n = first + units; n < first + count; ++n)
      if (FindCached(n) == nullptr && !packed_.Contains(n))
        Engine().RaiseError(VORLEK_READERR, {.table = FileName});
  }
  ++counters_.disk_reads;
  counters_.bytes_read += bytes_read;

  if (units == 0) return nullptr;
  // Read where nobody else writes until this object does: the journal of
  // the edit takes its before-images from here rather than reading the units
  // again (before handing out, which may decipher the staging in place).
  if (!InMemory && table_->DiskSettledUnderWriteLock())
    known_disk_.NoteImage(content_epoch_, position, staging, size_t{units} * disk_size);
  const uint32_t last = first + units - 1;
  // The wanted buffer is handed out last, so that replacements made for the
  // others can never take it.
  TBuffer* result = nullptr;
  if (!backward) {
    for (uint32_t n = last; n >= number; --n) {
      result = HandOut(n, clear_argument, staging + size_t{n - first} * disk_size);
      if (n == number) break;
    }
  } else {
    const uint32_t stop = std::min(last, number);
    for (uint32_t n = first; n <= stop; ++n)
      result = HandOut(n, clear_argument, staging + size_t{n - first} * disk_size);
  }
  return result;
}

template <class Take>
void TBufferedFile::ReadScatteredRounds(Take&& take) {
  const uint32_t disk_size = DiskSize();
  // BufferOffset's terms, asked once: both are virtual, and a batch places
  // thousands of units.
  const int64_t first_offset = FirstBufferOffset();
  const auto offset_of = [&](uint32_t number) { return first_offset + (int64_t{number} - 1) * int64_t{disk_size}; };
  ++counters_.read_requests;
  const size_t units = scattered_numbers_.size();
  scattered_read_of_.resize(units);
  // Neighbours on disk, and units a few KB apart, go as one read: the kernel
  // copies a range for about the cost of one unit. A batch goes in rounds of
  // at most kMaxScatteredStaging staged bytes; each round's reads are planned
  // first, their staging follows one after another, sized for the plan.
  for (size_t begin = 0; begin < units;) {
    scattered_reads_.clear();
    int64_t staged = 0;
    size_t end = begin;
    for (; end < units; ++end) {
      const uint32_t number = scattered_numbers_[end];
      if (end > begin && number > scattered_numbers_[end - 1]) {
        TFileRead& read = scattered_reads_.back();
        const int64_t gap = int64_t{number - scattered_numbers_[end - 1] - 1} * disk_size;
        if (gap <= kMaxScatteredGap) {
          // A round full to the gap ends here: the next one takes the unit
          // with its neighbours, where reading it alone would cost a read
          // each for it and every close unit left in this round.
          if (staged + gap + disk_size > kMaxScatteredStaging) break;
          if (read.count + gap + disk_size <= kMaxScatteredRun) {
            read.count += gap + disk_size;
            staged += gap + disk_size;
            scattered_read_of_[end] = static_cast<uint32_t>(scattered_reads_.size() - 1);
            continue;
          }
        }
      }
      if (end > begin && staged + disk_size > kMaxScatteredStaging) break;
      scattered_reads_.push_back(TFileRead{offset_of(number), nullptr, int64_t{disk_size}, 0});
      staged += disk_size;
      scattered_read_of_[end] = static_cast<uint32_t>(scattered_reads_.size() - 1);
    }
    // Staged apart from the run reads': handing a unit out may make room by
    // a flush, and what that flush sets off may read a run meanwhile.
    if (scattered_staging_.size() < static_cast<size_t>(staged))
      scattered_staging_.resize(static_cast<size_t>(staged));
    uint8_t* stage = scattered_staging_.data();
    for (TFileRead& read : scattered_reads_) {
      read.buffer = stage;
      stage += read.count;
    }
    ReadEachAt(scattered_reads_.data(), scattered_reads_.size());
    ++counters_.disk_reads;
    for (const TFileRead& read : scattered_reads_)
      if (read.moved > 0) counters_.bytes_read += static_cast<uint64_t>(read.moved);
    for (size_t i = begin; i < end; ++i) {
      const TFileRead& read = scattered_reads_[scattered_read_of_[i]];
      // The unit's bytes start this far into its read.
      const int64_t start = offset_of(scattered_numbers_[i]) - read.offset;
      if (read.moved < start + int64_t{disk_size}) {
        if (!take(i, nullptr)) return;
        continue;
      }
      if (!take(i, static_cast<uint8_t*>(read.buffer) + start)) return;
    }
    begin = end;
  }
}

bool TBufferedFile::ReadScattered(TCursorServices* cursor, uint8_t clear_argument,
                                  const std::vector<uint32_t>& numbers) {
  const uint32_t disk_size = DiskSize();
  if (disk_size == 0) RaiseCorrupt();
  const uint32_t buffer_count = BufferCount();
  scattered_numbers_.clear();
  for (const uint32_t number : numbers) {
    if (number < 1 || number > buffer_count || FindCached(number) != nullptr) continue;
    if (packed_.Contains(number)) continue;
    scattered_numbers_.push_back(number);
  }
  if (scattered_numbers_.empty()) return true;
  if (cursor != nullptr && !table_->StrictChangeDetection() && cursor->CheckTableChanged()) return false;
  ReadScatteredRounds([&](size_t i, uint8_t* image) {
    if (image != nullptr) HandOut(scattered_numbers_[i], clear_argument, image);
    return true;
  });
  return true;
}

bool TBufferedFile::CopyUnits(TCursorServices* cursor, const std::vector<uint32_t>& numbers, uint8_t* out,
                              size_t stride) {
  const uint32_t disk_size = DiskSize();
  if (disk_size == 0) RaiseCorrupt();
  const uint32_t buffer_count = BufferCount();
  // Whether the units read from the disk enter the cache as well.
  bool adopt = false;
  const auto place = [&](size_t at, const uint8_t* image, size_t size) {
    uint8_t* target = out + at * stride;
    const size_t copied = std::min(size, stride);
    std::memcpy(target, image, copied);
    std::memset(target + copied, 0, stride - copied);
  };
  // The runs of the copies (sorted) that are consecutive both on disk and
  // in out are read straight into out; the other units stay in the list.
  // False when a read came back short or failed.
  const auto copy_direct_runs = [&](TCryptoContext* cipher) {
    const auto number_of = [&](size_t i) { return static_cast<uint32_t>(scattered_copies_[i] >> 32); };
    const auto place_of = [&](size_t i) { return static_cast<uint32_t>(scattered_copies_[i]); };
    const size_t max_run_units = std::max<size_t>(static_cast<size_t>(kMaxScatteredRun / disk_size), 1);
    // The runs read here leave the list; the units left keep their order.
    scattered_reads_.clear();
    size_t left = 0;
    for (size_t i = 0; i < scattered_copies_.size();) {
      size_t end = i + 1;
      while (end < scattered_copies_.size() && end - i < max_run_units && number_of(end) == number_of(end - 1) + 1 &&
             place_of(end) == place_of(end - 1) + 1)
        ++end;
      if (end - i >= kMinDirectCopyUnits) {
        scattered_reads_.push_back(TFileRead{BufferOffset(number_of(i)), out + size_t{place_of(i)} * disk_size,
                                             static_cast<int64_t>((end - i) * disk_size), 0});
      } else {
        for (size_t k = i; k < end; ++k) scattered_copies_[left++] = scattered_copies_[k];
      }
      i = end;
    }
    scattered_copies_.resize(left);
    if (scattered_reads_.empty()) return true;
    ++counters_.read_requests;
    ReadEachAt(scattered_reads_.data(), scattered_reads_.size());
    ++counters_.disk_reads;
    bool whole = true;
    for (const TFileRead& read : scattered_reads_) {
      if (read.moved > 0) counters_.bytes_read += static_cast<uint64_t>(read.moved);
      if (read.moved != read.count) whole = false;
    }
    if (!whole) return false;
    if (cipher != nullptr)
      for (const TFileRead& read : scattered_reads_)
        for (int64_t at = 0; at < read.count; at += disk_size)
          Engine().DecryptBuffer(*cipher, static_cast<uint8_t*>(read.buffer) + at, disk_size);
    if (adopt)
      for (const TFileRead& read : scattered_reads_)
        for (int64_t at = 0; at < read.count; at += disk_size)
          AdoptCopiedUnit(static_cast<uint32_t>((read.offset + at - FirstBufferOffset()) / disk_size) + 1,
                          static_cast<const uint8_t*>(read.buffer) + at);
    return true;
  };
  // A cached unit is newer than the disk, or as new: its copy is taken. The
  // others are read in file order, so that neighbours share a read, each
  // with its place in out. Should the change check below find the table
  // changed, the caller starts over through the cache.
  scattered_copies_.clear();
  // A long ascending run (a walk in physical or key order) asked of a cache
  // that holds few of the file's units meets those few in one pass over
  // their sorted numbers: a probe of the cache per unit cost more than
  // copying the unit.
  const bool merge_cached = numbers.size() > 4 * buffers_.Size() && std::is_sorted(numbers.begin(), numbers.end());
  const std::vector<uint32_t> cached_numbers = merge_cached ? buffers_.Numbers() : std::vector<uint32_t>{};
  auto next_cached = cached_numbers.begin();
  for (size_t at = 0; at < numbers.size(); ++at) {
    const uint32_t number = numbers[at];
    if (number < 1 || number > buffer_count || packed_.Contains(number)) return false;
    if (merge_cached) {
      while (next_cached != cached_numbers.end() && *next_cached < number) ++next_cached;
      if (next_cached == cached_numbers.end() || *next_cached != number) {
        scattered_copies_.push_back((uint64_t{number} << 32) | at);
        continue;
      }
    }
    if (const TBuffer* cached = FindCached(number)) {
      place(at, cached->Data(), cached->Size());
      ++counters_.requests_served;
      continue;
    }
    scattered_copies_.push_back((uint64_t{number} << 32) | at);
  }
  if (!scattered_copies_.empty()) {
    if (cursor != nullptr && !table_->StrictChangeDetection() && cursor->CheckTableChanged()) return false;
    adopt = AdoptsCopiedRun(cursor, scattered_copies_.size());
    // A run in physical order comes sorted already. Each unit is asked for
    // once, so the order by unit number is the order of the whole entries.
    if (!std::is_sorted(scattered_copies_.begin(), scattered_copies_.end()))
      RadixSortBy(scattered_copies_, sort_scratch_, [](uint64_t copy) { return static_cast<uint32_t>(copy >> 32); });
    TCryptoContext* const cipher = table_->CipherContext();
    if (stride == disk_size && !copy_direct_runs(cipher)) return false;
    if (scattered_copies_.empty()) return true;
    scattered_numbers_.clear();
    for (const uint64_t copy : scattered_copies_) scattered_numbers_.push_back(static_cast<uint32_t>(copy >> 32));
    bool whole = true;
    ReadScatteredRounds([&](size_t i, uint8_t* image) {
      if (image == nullptr) return whole = false;
      if (cipher != nullptr) Engine().DecryptBuffer(*cipher, image, disk_size);
      place(static_cast<uint32_t>(scattered_copies_[i]), image, disk_size);
      if (adopt) AdoptCopiedUnit(scattered_numbers_[i], image);
      return true;
    });
    if (!whole) return false;
  }
  return true;
}

bool TBufferedFile::AdoptsCopiedRun(const TCursorServices* cursor, size_t units) const {
  // A run no longer than one read-ahead stays in the cache as a read
  // through it would have left it: a statement that reads the same few
  // records again (a range asked anew) then finds them there, with no read
  // and, all of them cached, no change check of its own (the check that
  // took the table back vouches for the cache). A longer run would push out
  // what others use. The copies are taken only where that costs no write:
  // outside a transaction, into room or clean buffers the cache can spare.
  // An in-memory table's units are read by a copy already.
  if (cursor == nullptr || InMemory || table_->InTransaction() || units > read_ahead_limit_) return false;
  const size_t room = buffers_.Size() < capacity_ ? capacity_ - buffers_.Size() : 0;
  return units <= room + replaceable_in_chain_;
}

void TBufferedFile::AdoptCopiedUnit(uint32_t number, const uint8_t* payload) {
  if (number < 1 || number > BufferCount() || FindCached(number) != nullptr || packed_.Contains(number)) return;
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(number, 0);
  if (buffer->Size() != 0) std::memcpy(buffer->Data(), payload, buffer->Size());
  InsertCached(std::move(buffer));
}

TBuffer* TBufferedFile::PeekBuffer(uint8_t clear_argument, uint32_t number) {
  if (number < 1 || number > BufferCount()) return nullptr;
  if (TBuffer* hit = FindCached(number)) {
    if (HitMovesBuffer(capacity_, last_use_stamp_, hit->use_stamp_)) MoveToRecentEnd(*hit);
    ++counters_.requests_served;
    hit->Pin();
    return hit;
  }
  // A packed unit comes back through its own request; a cache with nothing
  // to replace would have to write to make room.
  if (packed_.Contains(number) || (buffers_.Size() >= capacity_ && replaceable_in_chain_ == 0)) return nullptr;
  const uint32_t disk_size = DiskSize();
  if (disk_size == 0) return nullptr;
  if (peek_staging_.size() < disk_size) peek_staging_.resize(disk_size);
  // A failed or short read shows in moved; nothing is raised.
  TFileRead read{BufferOffset(number), peek_staging_.data(), int64_t{disk_size}, 0};
  ++counters_.read_requests;
  ReadEachAt(&read, 1);
  ++counters_.disk_reads;
  if (read.moved > 0) counters_.bytes_read += static_cast<uint64_t>(read.moved);
  if (read.moved != int64_t{disk_size}) return nullptr;
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(number, clear_argument);
  // Refused, the buffer leaves unlinked and the cache holds nothing of it.
  if (!buffer->LoadFromDiskIfSound(peek_staging_.data())) return nullptr;
  TBuffer* peeked = InsertCached(std::move(buffer));
  peeked->Pin();
  return peeked;
}

TBuffer* TBufferedFile::HandOut(uint32_t number, uint8_t clear_argument, uint8_t* image) {
  if (TBuffer* cached = FindCached(number)) {
    // A dirty copy is newer than the disk, and a pinned one is in use: both
    // stay as they are.
    if (!cached->dirty_ && cached->pin_count_ == 0) {
      cached->LoadFromDisk(image);
      RefileLoaded(*cached);
    }
    return cached;
  }
  if (packed_.Size() != 0) {
    if (TBuffer* unpacked = UnpackUnit(number, clear_argument)) return unpacked;
  }
  std::unique_ptr<TBuffer> buffer = ObtainBuffer(number, clear_argument);
  buffer->LoadFromDisk(image);
  RefileLoaded(*buffer);
  return InsertCached(std::move(buffer));
}

bool TBufferedFile::InReadingRun(uint32_t number) const {
  if (reading_run_size_ == 0) return false;
  const int64_t offset = BufferOffset(number);
  return offset >= reading_run_start_ && offset < reading_run_start_ + reading_run_size_;
}

// ---------------------------------------------------------------------------
// Writing runs
// ---------------------------------------------------------------------------

bool TBufferedFile::FlushBuffers(bool skip_pinned) {
  std::vector<TBuffer*> by_stamp;
  for (TBuffer* buffer = dirty_chain_.oldest; buffer != nullptr; buffer = buffer->newer_) {
    if (buffer->pin_count_ > 0) {
      if (!skip_pinned) RaiseCorrupt();
      continue;
    }
    if (InReadingRun(buffer->BufferNo())) continue;
    by_stamp.push_back(buffer);
  }
  if (by_stamp.empty() && packed_.Size() == 0) return false;
  const uint32_t disk_size = DiskSize();
  if (disk_size == 0) RaiseCorrupt();
  if (packed_.Size() != 0 && packed_.ImageSize() != disk_size) RaiseCorrupt();

  // The buffers leave the chains while they are written and come back in
  // one merge by their stamps (clean, or dirty again after a failed write):
  // one by one, each would search its place in a chain as long as the flush.
  std::vector<TBuffer*> by_number = by_stamp;
  for (TBuffer* buffer : by_stamp) UnlinkBuffer(*buffer);
  struct TRelink {
    TBufferedFile& file;
    const std::vector<TBuffer*>& buffers;
    ~TRelink() { file.MergeIntoChains(buffers); }
  } relink{*this, by_stamp};
  std::sort(by_number.begin(), by_number.end(),
            [](const TBuffer* a, const TBuffer* b) { return a->BufferNo() < b->BufferNo(); });

  // The units go out from the highest number down, the buffers and the
  // packed images merged by number (a number is never both), in runs of
  // consecutive numbers. A transfer stages its units once more in memory:
  // the commit of a large transaction, whose appended units form one long
  // run, would otherwise hold all of them twice at its peak.
  const size_t max_run = std::max<size_t>(kMaxWriteTransfer / disk_size, 1);
  size_t buffers_left = by_number.size();
  uint32_t packed_below = packed_.NumberLimit();  // packed numbers left lie below
  auto next_packed = [&]() -> uint32_t {  // the highest packed number left, 0 for none
    for (;;) {
      const uint32_t number = packed_.PreviousBelow(packed_below);
      if (number == 0 || !InReadingRun(number)) return number;
      packed_below = number;
    }
  };
  BeforeWritingBuffers();
  // The packed images are read in number order and leave only once every
  // one is written: removed one by one as they went out, each removal would
  // probe the directory again and spoil the index. A flush that fails half
  // way leaves the written ones packed too, to be written again (same bytes).
  // Only while a read is in progress may some stay behind; the written ones
  // are then noted and removed at the end.
  written_packed_.clear();
  const bool every_packed_goes = reading_run_size_ == 0;
  if (packed_.Size() != 0 && every_packed_goes) packed_.IndexByNumber();
  TStaging staging;
  TStaging run_staging;
  // The units of one span (see WriteSpans), descending: runs of consecutive
  // numbers less than kMaxJoinedGap bytes apart, within one transfer.
  std::vector<TOutgoing> span;
  // The spans of one batch, each ascending, and the bytes they reach over.
  std::vector<TOutgoing> batch;
  std::vector<size_t> batch_starts;
  size_t batch_bytes = 0;
  bool wrote = false;
  auto write_batch = [&] {
    if (batch.empty()) return;
    WriteSpans(batch, batch_starts, staging, run_staging);
    batch.clear();
    batch_starts.clear();
    batch_bytes = 0;
    wrote = true;
  };
  auto write_span = [&] {
    if (span.empty()) return;
    batch_starts.push_back(batch.size());
    batch.insert(batch.end(), span.rbegin(), span.rend());
    batch_bytes += size_t{span.front().number - span.back().number + 1} * disk_size;
    span.clear();
    if (batch_bytes >= kMaxSpanBatchBytes) write_batch();
  };
  for (;;) {
    const uint32_t packed = packed_.Size() != 0 ? next_packed() : 0;
    const uint32_t buffered = buffers_left > 0 ? by_number[buffers_left - 1]->BufferNo() : 0;
    if (packed == 0 && buffered == 0) break;
    TOutgoing unit{};
    if (buffered > packed) {
      unit = {buffered, by_number[--buffers_left]};
    } else {
      unit = {packed, nullptr};
      packed_below = packed;
    }
    if (!span.empty()) {
      const int64_t gap = int64_t{span.back().number - unit.number - 1} * disk_size;
      const size_t reach = size_t{span.front().number - unit.number} + 1;
      if (gap >= kMaxJoinedGap || reach > max_run) write_span();
    }
    span.push_back(unit);
  }
  write_span();
  write_batch();
  if (every_packed_goes) {
    // Every one written: a list of their numbers would cost four bytes per
    // unit of a transaction of millions.
    if (packed_.Size() != 0) packed_.Clear();
  } else {
    for (uint32_t number : written_packed_) packed_.Remove(number);
  }
  written_packed_.clear();
  return wrote;
}

void TBufferedFile::NoteWrittenPacked(const TOutgoing* units, size_t count) {
  if (reading_run_size_ == 0) return;
  for (size_t i = 0; i < count; ++i)
    if (units[i].buffer == nullptr) written_packed_.push_back(units[i].number);
}

void TBufferedFile::WriteSpans(const std::vector<TOutgoing>& units, const std::vector<size_t>& span_starts,
                               TStaging& staging, TStaging& run_staging) {
  const uint32_t disk_size = DiskSize();
  const size_t spans = span_starts.size();
  auto span_end = [&](size_t s) { return s + 1 < spans ? span_starts[s + 1] : units.size(); };
  auto span_bytes = [&](size_t s) {
    return size_t{units[span_end(s) - 1].number - units[span_starts[s]].number + 1} * disk_size;
  };
  // Where each span of one transfer lies in staging (kNotStaged: the span
  // goes out run by run).
  constexpr size_t kNotStaged = ~size_t{0};
  std::vector<size_t> staged_at(spans, kNotStaged);
  size_t staging_size = 0;
  for (size_t s = 0; s < spans; ++s) {
    size_t runs = 1;
    for (size_t i = span_starts[s] + 1; i < span_end(s); ++i)
      if (units[i].number != units[i - 1].number + 1) ++runs;
    if (runs < kMinJoinedRuns) continue;
    staged_at[s] = staging_size;
    staging_size += span_bytes(s);
  }
  // The bytes of the one-transfer spans as the file holds them: the bytes
  // between their runs go back unchanged, under the same write lock as the
  // runs, so that the table's journal and every other user see only the
  // runs change. Bytes past the end of the file read as the zeros a gap
  // there would read as.
  if (staging.capacity() < staging_size) {
    // Fresh room, the old bytes not moved over (none of them is wanted), and
    // mapped in at once instead of page by page as the reads fill it.
    TStaging fresh;
    fresh.reserve(staging_size);
    staging.swap(fresh);
    MapPagesIn(staging.data(), staging.capacity());
  }
  staging.resize(staging_size);
  std::vector<TFileRead> reads;
  for (size_t s = 0; s < spans; ++s)
    if (staged_at[s] != kNotStaged)
      reads.push_back(TFileRead{BufferOffset(units[span_starts[s]].number), staging.data() + staged_at[s],
                                static_cast<int64_t>(span_bytes(s)), 0});
  if (!reads.empty()) ReadEachAt(reads.data(), reads.size());
  for (TFileRead& read : reads) {
    // A failed read is made again the ordinary way, which reports it.
    if (read.moved < 0) read.moved = ReadAt(read.offset, read.buffer, static_cast<uint32_t>(read.count), true);
    auto* bytes = static_cast<uint8_t*>(read.buffer);
    if (read.moved < read.count) std::memset(bytes + read.moved, 0, static_cast<size_t>(read.count - read.moved));
  }
  // Every run of the batch, ascending.
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (size_t s = spans; s-- > 0;) {
    for (size_t i = span_starts[s]; i < span_end(s);) {
      size_t j = i + 1;
      while (j < span_end(s) && units[j].number == units[j - 1].number + 1) ++j;
      runs.emplace_back(BufferOffset(units[i].number), int64_t{disk_size} * static_cast<int64_t>(j - i));
      i = j;
    }
  }
  table_->BeforeFileWrites(*this, runs);
  // Announced: the writes below do not announce their runs again.
  struct TAnnounced {
    bool& flag;
    explicit TAnnounced(bool& announced) : flag(announced) { flag = true; }
    ~TAnnounced() { flag = false; }
  } announced(changes_announced_);
  for (size_t s = 0; s < spans; ++s) {
    const TOutgoing* span = units.data() + span_starts[s];
    const size_t count = span_end(s) - span_starts[s];
    if (staged_at[s] == kNotStaged) {
      // From the highest run down, as the flush goes.
      for (size_t to = count; to > 0;) {
        size_t from = to - 1;
        while (from > 0 && span[from].number == span[from - 1].number + 1) --from;
        WriteRun(span + from, to - from, run_staging);
        to = from;
      }
      continue;
    }
    uint8_t* images = staging.data() + staged_at[s];
    try {
      StageUnits(span, count, images);
      WriteAt(BufferOffset(span[0].number), images, static_cast<uint32_t>(span_bytes(s)));
      known_disk_.NoteImage(content_epoch_, BufferOffset(span[0].number), images, span_bytes(s));
    } catch (...) {
      for (size_t i = 0; i < count; ++i)
        if (span[i].buffer != nullptr) span[i].buffer->SetDirty(true);
      throw;
    }
    NoteWrittenPacked(span, count);
    table_->SetWritten();
    ++counters_.run_writes;
  }
}

void TBufferedFile::StageUnits(const TOutgoing* units, size_t count, uint8_t* images) {
  const uint32_t disk_size = DiskSize();
  const uint32_t first = units[0].number;
  staged_packed_.clear();
  for (size_t i = 0; i < count; ++i) {
    if (units[i].buffer != nullptr)
      units[i].buffer->SaveToDisk(images + size_t{units[i].number - first} * disk_size);
    else
      staged_packed_.push_back(units[i].number);
  }
  if (!staged_packed_.empty()) packed_.ReadPlaced(staged_packed_.data(), staged_packed_.size(), first, images);
}

void TBufferedFile::WriteRun(const TOutgoing* run, size_t count, TStaging& staging) {
  const uint32_t disk_size = DiskSize();
  const uint32_t run_size = static_cast<uint32_t>(count * disk_size);
  staging.assign(run_size, 0);
  try {
    StageUnits(run, count, staging.data());
    WriteAt(BufferOffset(run[0].number), staging.data(), run_size);
    known_disk_.NoteImage(content_epoch_, BufferOffset(run[0].number), staging.data(), run_size);
  } catch (...) {
    // Saving cleared their dirty flags; a failed write must not let the
    // cache forget changes that never reached the disk. Packed images stay
    // packed until they are written.
    for (size_t i = 0; i < count; ++i)
      if (run[i].buffer != nullptr) run[i].buffer->SetDirty(true);
    throw;
  }
  // Written, a packed unit is no longer the cache's once the flush ends.
  NoteWrittenPacked(run, count);
  table_->SetWritten();
  ++counters_.run_writes;
}

// ---------------------------------------------------------------------------
// Discarding, trimming, truncating
// ---------------------------------------------------------------------------

void TBufferedFile::FreeAllBuffers() {
  ++content_epoch_;
  known_disk_.Forget();
  // Records whose size is the file's go to the thread's spares, for the
  // next cache of this class to take instead of allocating (a statement's
  // tables close at every execution). Their bytes are cleared when taken.
  TSpareBuffers* spares = kind_ == TTableFileKind::Data && buffers_.Size() > 0 ? &TSpareBuffers::OfThisThread() : nullptr;
  const uint32_t payload_size = spares != nullptr ? PayloadSize() : 0;
  // Unlinked first: the buffers' destructors must not walk freed neighbours.
  for (TChain* chain : {&clean_chain_, &kept_chain_, &dirty_chain_}) {
    for (TBuffer* buffer = chain->oldest; buffer != nullptr;) {
      TBuffer* const newer = buffer->newer_;
      buffer->in_chain_ = false;
      if (spares != nullptr && buffer->pin_count_ == 0 && buffer->Size() == payload_size &&
          buffers_.Find(buffer->buffer_no_) == buffer) {
        std::unique_ptr<TBuffer> spare = buffers_.Remove(buffer->buffer_no_);
        spare->dirty_ = false;
        spare->buffer_no_ = 0;
        spare->older_ = nullptr;
        spare->newer_ = nullptr;
        spare->use_stamp_ = 0;
        spares->Give(typeid(*this), payload_size, std::move(spare));
      }
      buffer = newer;
    }
    *chain = TChain{};
  }
  buffers_.Clear();
  packed_.Clear();
  replaceable_in_chain_ = 0;
  kept_in_chain_ = 0;
}

std::vector<std::pair<int64_t, int64_t>> TBufferedFile::DirtyRanges() const {
  // The dirty buffers (no more than the cache holds) sorted, the packed
  // units in number order as they are found: a list of every number would
  // cost four bytes per unit of a large transaction at its commit.
  std::vector<uint32_t> buffered;
  for (const TBuffer* buffer = dirty_chain_.oldest; buffer != nullptr; buffer = buffer->newer_)
    buffered.push_back(buffer->BufferNo());
  std::sort(buffered.begin(), buffered.end());
  std::vector<std::pair<int64_t, int64_t>> ranges;
  const int64_t disk_size = DiskSize();
  uint32_t first = 0;  // the current range's numbers: first..last; 0: none yet
  uint32_t last = 0;
  auto take = [&](uint32_t number) {
    if (first != 0 && number == last + 1) {
      last = number;
      return;
    }
    if (first != 0) ranges.emplace_back(BufferOffset(first), int64_t{last - first + 1} * disk_size);
    first = number;
    last = number;
  };
  size_t next_buffered = 0;
  for (uint32_t number = packed_.NextFrom(1); number != 0; number = packed_.NextFrom(number + 1)) {
    while (next_buffered < buffered.size() && buffered[next_buffered] < number) take(buffered[next_buffered++]);
    take(number);
  }
  while (next_buffered < buffered.size()) take(buffered[next_buffered++]);
  if (first != 0) ranges.emplace_back(BufferOffset(first), int64_t{last - first + 1} * disk_size);
  return ranges;
}

void TBufferedFile::ShrinkCache() {
  const uint32_t target = CacheCapacity();
  if (buffers_.Size() > target) {
    // The victims, least recently used first, leave in one pass: removing
    // them one by one shifted the whole list each time.
    const size_t excess = buffers_.Size() - target;
    std::vector<TBuffer*> victims;
    auto collect = [&] {
      victims.clear();
      for (const TChain* chain : {&clean_chain_, &kept_chain_})
        for (TBuffer* buffer = chain->oldest; buffer != nullptr && victims.size() < excess; buffer = buffer->newer_)
          if (buffer->Replaceable()) victims.push_back(buffer);
    };
    collect();
    if (victims.size() < excess && !table_->InTransaction() && FlushBuffers(true)) collect();
    for (TBuffer* victim : victims) RemoveCached(*victim);
  }
  capacity_ = std::max<uint32_t>(static_cast<uint32_t>(buffers_.Size()), target);
}

void TBufferedFile::TruncateBuffers() {
  {
    TEngineFileLock lock(*this);
    Seek(kFileSeekStart, FirstBufferOffset());
    const uint8_t nothing = 0;
    Write(&nothing, 0);  // a write of no bytes sets the end of the file
  }
  if (table_->ForceBufferFlush()) Flush();
  table_->SetWritten();
}

}  // namespace vorlek
