#pragma once
// The per-file cache of a table's fixed-size units: records of the data file,
// pages of the index file, blocks of the BLOB file.
//
// Buffers are numbered from 1; buffer n lies on disk at
// FirstBufferOffset() + (n - 1) * DiskSize(). Each cached unit is a TBuffer,
// found by number in a directory indexed by it and kept in least-recently-used order for
// replacement. Misses read runs of consecutive units in one transfer; dirty
// units go back in runs of consecutive numbers, one transfer each, or, when
// many runs lie less than a page apart (a commit of edits scattered over the
// file), several runs in one transfer with the bytes between them written
// back as the file holds them.
//
// The recency order lives in three chains, clean buffers, clean buffers kept
// ahead (an index file's branch pages) and dirty ones, each ordered by the
// stamp of its buffers' last use: a replacement takes the oldest clean
// unpinned buffer without passing the dirty ones (inside a transaction
// nearly every buffer is dirty, and a walk past them per miss made a
// transaction's edits cost more the more edits it had made) or the kept
// ones, and a flush finds the dirty buffers without looking at the clean
// ones.
//
// The transaction rule: inside a transaction the cache writes nothing on its
// own. When every buffer is dirty or pinned it grows instead, so a rollback
// only has to drop the cache to forget the transaction's changes. In the
// data and index files a dirty buffer older than every clean one counts as
// the one to replace as well: the clean buffers of a cache full of dirty
// ones are what a read has just brought in, still to be asked for. The data
// and index files stop growing at a number of buffers (at most
// kPackAfterBuffers; the engine's transaction memory sets it): the least
// recently used dirty unit is packed away as its disk image into large
// blocks of memory (TPackedImages) and its buffer reused. Past the packed
// images' share of that memory they move on to a spill file of the session
// (TSpillFile), never to the table file: other users must not see bytes of
// a transaction that has not committed. A packed unit is still the cache's:
// a request finds it without reading the table file or checking for
// changes, a read never overwrites it, the flush writes it with the others.
// A transaction of millions of new records then holds a bounded amount of
// memory and its units' disk bytes in its private file.
//
// The three file kinds plug their formats in through the virtual operations
// (sizes, offsets, header counters, buffer classes); the defaults below carry
// the values every kind shares or that depend only on the kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine_file.h"
#include "engine/core/known_disk_state.h"
#include "engine/core/packed_image_budget.h"
#include "engine/core/read_staging.h"
#include "engine/core/spill_file.h"
#include "engine/core/table_services.h"

namespace vorlek {

class TBufferedFile;

enum class TTableFileKind : uint8_t { Data = 0, Index = 1, Blob = 2 };

// Inside a transaction a file that packs its dirty units (see above) grows
// its cache up to this many buffers before it packs, fewer when half the
// engine's transaction memory holds fewer; never fewer than
// kMinPackAfterBuffers (the pages an edit pins at once).
inline constexpr uint32_t kPackAfterBuffers = 4096;
inline constexpr uint32_t kMinPackAfterBuffers = 16;

// What the cache counts per buffer, beyond the payload, when it sizes itself.
inline constexpr uint32_t kRecordBufferOverhead = 36;
inline constexpr uint32_t kPageBufferOverhead = 56;  // index pages and BLOB blocks

// Bytes of each unit on disk that are not payload (the unit's own header).
inline constexpr uint32_t kRecordDiskHeaderSize = 0;
inline constexpr uint32_t kPageDiskHeaderSize = 13;
inline constexpr uint32_t kBlockDiskHeaderSize = 18;

// The number of buffers a cache holds: max_buffer_size div (payload size +
// overhead), or max_buffer_count when the payload size is 0; never more than
// max_buffer_count and never less than 1.
uint32_t CacheCapacityFor(uint32_t payload_size, uint32_t max_buffer_size, uint32_t max_buffer_count,
                          uint32_t overhead);

// The allocator of a buffer's data block: an element made without a value is
// left as it is, so that a block about to be overwritten whole (an index page
// decoded from its image) is not zero-filled first. Every other growth gives
// its value (SetSize: zero).
template <class T>
struct TOverwriteAllocator : std::allocator<T> {
  TOverwriteAllocator() noexcept = default;
  template <class U>
  TOverwriteAllocator(const TOverwriteAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = TOverwriteAllocator<U>;
  };
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// One cached unit. Its data block holds the payload (Size() bytes); the disk
// image may be larger (the unit's own header), which the subclasses lay out.
class TBuffer {
 public:
  // The size is the file's payload size.
  explicit TBuffer(TBufferedFile& file);
  virtual ~TBuffer();

  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies the dirty flag, the number and min(own, other's size) data bytes.
  virtual void Assign(const TBuffer& other);
  // Copies Size() bytes in and marks the buffer dirty.
  virtual void SetData(const void* source);
  virtual void GetData(void* target) const;
  // Zero-fills the data; clean. The argument is what the caller of GetBuffer
  // passed (an index page takes its key settings from it).
  virtual void Clear(uint8_t argument);
  // Fills the payload from a disk image (DiskSize() bytes, deciphered here in
  // place when the table is encrypted); clean.
  virtual void LoadFromDisk(uint8_t* image);
  // LoadFromDisk, where a kind that checks its images gives false instead of
  // raising for one that does not fit, the buffer as it was. The default
  // loads as LoadFromDisk does.
  virtual bool LoadFromDiskIfSound(uint8_t* image);
  // Writes the payload into a disk image and enciphers the whole image when
  // the table is encrypted; clean.
  virtual void SaveToDisk(uint8_t* image);
  // True when the data differ from the other's (over this buffer's size).
  virtual bool DiffersFrom(const TBuffer& other) const;
  // True when the data differ from Size() bytes at data.
  virtual bool DiffersFromData(const void* data) const;
  // A unit the cache keeps ahead of the others of its file when it picks
  // one to replace: an index file's branch pages, which every look-up
  // passes on its way to a leaf.
  virtual bool KeptAhead() const { return false; }

  void SetBufferNo(uint32_t number) { buffer_no_ = number; }
  // Reallocates the data block when the size changes (new bytes are zero).
  void SetSize(uint32_t size);
  // Room for size bytes, so that growing to them copies the block no more
  // (a page filled entry by entry whose final size its filler can tell).
  void Reserve(uint32_t size);
  void Pin();
  void Unpin();

  TBufferedFile& File() const { return *file_; }
  uint32_t BufferNo() const { return buffer_no_; }
  uint32_t Size() const { return static_cast<uint32_t>(data_.size()); }
  // The bytes the data block holds room for without a new allocation.
  uint32_t Capacity() const { return static_cast<uint32_t>(data_.capacity()); }
  uint8_t* Data() { return data_.data(); }
  const uint8_t* Data() const { return data_.data(); }
  uint16_t PinCount() const { return pin_count_; }
  bool Dirty() const { return dirty_; }
  void SetDirty(bool dirty);

 protected:
  // The table's cipher over a whole disk image of the file (nothing when the
  // table is not encrypted). Subclasses that lay out their own images call
  // these in their LoadFromDisk / SaveToDisk.
  void DecipherDiskImage(uint8_t* image) const;
  void EncipherDiskImage(uint8_t* image) const;
  // SetSize for a caller that writes every byte of the block next: what the
  // block held before (and new bytes) are not zeroed.
  uint8_t* ResizeForOverwrite(uint32_t size);

 private:
  friend class TBufferedFile;

  // A clean, unpinned buffer may be replaced. Every change of the two flags
  // goes through here so the file knows how many of its buffers are free to
  // replace without walking the chain.
  bool Replaceable() const { return !dirty_ && pin_count_ == 0; }
  void SetFlags(bool dirty, uint16_t pin_count);

  TBufferedFile* file_;
  bool dirty_ = false;
  uint16_t pin_count_ = 0;
  uint32_t buffer_no_ = 0;
  std::vector<uint8_t, TOverwriteAllocator<uint8_t>> data_;
  // The recency chain of the buffer's kind (clean or dirty); only buffers of
  // the cache are in one. The stamp orders both chains alike.
  TBuffer* older_ = nullptr;
  TBuffer* newer_ = nullptr;
  uint64_t use_stamp_ = 0;
  bool in_chain_ = false;
  // In the chain of clean units kept ahead (see TBufferedFile): fixed when
  // the buffer is linked, so that it leaves the chain it is in.
  bool in_kept_chain_ = false;
};

// The cached buffers by number, owned: an open-addressing table of (number,
// buffer) pairs, at most half full, probed linearly. A lookup touches one
// small slot, so a cache of thousands of records spread over a large file (a
// scan in key order of records appended in random order) stays in the
// processor's caches, where a table indexed by number spreads them over as
// much memory as the file has records. Numbers are scattered over the slots
// by a multiplicative hash: consecutive numbers in consecutive slots would
// make one long run of the units a transaction appends, and every removal
// from it would walk the whole run.
class TBufferDirectory {
 public:
  TBufferDirectory() = default;
  ~TBufferDirectory() { Clear(); }
  TBufferDirectory(const TBufferDirectory&) = delete;
  TBufferDirectory& operator=(const TBufferDirectory&) = delete;

  TBuffer* Find(uint32_t number) const;
  // Takes the buffer in under its number (one held there before is freed).
  TBuffer* Insert(std::unique_ptr<TBuffer> buffer);
  // nullptr when none is held under number.
  std::unique_ptr<TBuffer> Remove(uint32_t number);
  void Clear();
  size_t Size() const { return size_; }
  // The numbers held, ascending.
  std::vector<uint32_t> Numbers() const;

 private:
  struct TSlot {
    uint64_t key = 0;  // the number + 1; 0: empty
    TBuffer* buffer = nullptr;
  };
  static constexpr uint32_t kFirstSizeBits = 4;

  static uint64_t KeyOf(uint32_t number) { return uint64_t{number} + 1; }
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - size_bits_));
  }
  // The slot holding key, or the empty slot where the probe ends.
  size_t Probe(uint64_t key) const;
  void Grow();

  std::vector<TSlot> slots_;
  size_t mask_ = 0;
  uint32_t size_bits_ = 0;
  size_t size_ = 0;
};

// Where each spilled image lies in the spill file, by buffer number: an
// open-addressing table of (number, position) pairs, at most half full,
// probed linearly; number 0 marks an empty entry (units are numbered from
// 1). Groups of eight consecutive numbers have their home in one stretch of
// entries (a cache line): a commit asks for the positions in number order.
class TSpillPositions {
 public:
  static constexpr uint32_t kNone = ~uint32_t{0};
  // The position of number's image, kNone when it has none.
  uint32_t Find(uint32_t number) const;
  // Number has no position yet.
  void Set(uint32_t number, uint32_t position);
  void Erase(uint32_t number);
  // Forgets every position; a small table keeps its memory.
  void Clear();
  size_t Size() const { return size_; }

 private:
  struct TEntry {
    uint32_t number = 0;
    uint32_t position = 0;
  };
  static constexpr uint32_t kGroupBits = 3;
  static constexpr uint32_t kFirstBits = 6;
  // Tables up to this many entries stay allocated across Clear.
  static constexpr size_t kKeptEntries = size_t{1} << 16;
  size_t Home(uint32_t number) const {
    const uint64_t group = ((uint64_t{number} >> kGroupBits) * 0x9E3779B97F4A7C15ull) >> (64 - (bits_ - kGroupBits));
    return static_cast<size_t>(group << kGroupBits | (number & ((uint32_t{1} << kGroupBits) - 1)));
  }
  size_t Probe(uint32_t number) const;
  void Grow();

  std::vector<TEntry> entries_;
  size_t mask_ = 0;
  uint32_t bits_ = 0;
  size_t size_ = 0;
};

// Disk images of dirty units by buffer number, of one size. Up to a memory
// limit they are held in blocks of about 1 MiB: adding or dropping one
// allocates nothing while its block has room, and each costs its image and
// eight bytes of directory. Past the limit (and with a spill directory
// given) every held image moves to the spill file in one pass, sorted by
// number, and the blocks are used again; a spilled image costs one bit and
// an entry of TSpillPositions in memory. Reading one back reads the file.
// The images of a table's files may share one budget instead
// (TPackedImageBudget): the limit is then the table's, the file holding the
// most spills, and its blocks go back to the budget for the other file to
// use.
//
// The spill file is written densely: each pass appends its images one after
// another, in number order, in transfers of up to a block, and positions
// are kept per image. The file grows with what was spilled, not with the
// table (a file laid out like the table, with holes between the scattered
// images of a large transaction, took longer to free at the commit than the
// commit's own writes). When the images are cleared the file stays open for
// the next transaction, which writes over it; a transaction that grew it
// past kKeptSpillBytes leaves it cut back to that size. A commit reads back
// the images of a span of the table in number order: the images one pass
// spilled lie in that order, and those less than a page apart in the file
// come back with one read.
class TPackedImages {
 public:
  TPackedImages() = default;
  ~TPackedImages();
  TPackedImages(const TPackedImages&) = delete;
  TPackedImages& operator=(const TPackedImages&) = delete;

  // Where images beyond memory_limit bytes go: directory (with its trailing
  // separator) of the spill file, created when first needed; empty: they all
  // stay in memory. With a budget the images count against the budget's
  // limit instead, and their memory is the budget's. Takes effect at the
  // next spill.
  void SetSpill(std::string directory, size_t memory_limit, TPackedImageBudget* budget = nullptr);
  bool Contains(uint32_t number) const { return number < number_limit_ && TestBit(packed_bits_, number); }
  // The lowest packed number from `from` on, 0 when there is none.
  uint32_t NextFrom(uint32_t from) const;
  // The highest packed number below `below`, 0 when there is none.
  uint32_t PreviousBelow(uint32_t below) const;
  // Copies the image of number, which is packed, into target (ImageSize()
  // bytes); a spilled image that cannot be read back raises 9217.
  void Read(uint32_t number, uint8_t* target);
  // The images of count consecutive numbers from first, each packed, one
  // after another into target: the spilled ones of a run in one read.
  void ReadRun(uint32_t first, uint32_t count, uint8_t* target);
  // The images of count numbers (ascending, each packed) into target, the
  // image of number n at (n - first) x ImageSize(); the bytes between them
  // are left as they are. Spilled images less than a page apart come back
  // with one read.
  void ReadPlaced(const uint32_t* numbers, size_t count, uint32_t first, uint8_t* target);
  // Takes a copy of the image of number, which is not packed yet. Every
  // image has the size of the first one after Clear. A failed spill (9218)
  // leaves every image where it was and this one not packed.
  void Add(uint32_t number, const uint8_t* image, uint32_t image_size);
  // Add without the copy: makes room for the image of number and returns
  // where its ImageSize() bytes go, for the caller to write at once (a
  // buffer saves its image straight there instead of into a staging copy
  // first). The number counts as packed from here on; a caller that fails
  // to write the image removes it again.
  uint8_t* Place(uint32_t number, uint32_t image_size);
  void Remove(uint32_t number);
  // Until the images next change (an image placed, removed or spilled, or
  // every one cleared), Read and ReadPlaced find the held images by their
  // rank among the packed numbers instead of probing the directory: a flush
  // reads every image once in number order, and a probe of a directory of
  // megabytes costs a cache miss per image. The index costs four bytes per
  // image held in memory (spilled ones are found by their bit).
  void IndexByNumber();
  // Drops every image. The memory blocks are kept for the next images, up
  // to the memory limit, and the spill file for the next spill, cut back to
  // kKeptSpillBytes.
  void Clear();
  // Clear, and the memory is given back; the spill file is closed and
  // deleted.
  void Release();
  // The most bytes a spill file keeps from one transaction to the next.
  static constexpr int64_t kKeptSpillBytes = int64_t{16} << 20;
  // Bytes the open spill file holds, 0 when none is open.
  int64_t SpillFileBytes() const { return spill_file_bytes_; }
  size_t Size() const { return count_; }
  // Images in the spill file (the others are held in memory).
  size_t SpilledCount() const { return spilled_count_; }
  uint32_t ImageSize() const { return image_size_; }
  // Every packed number is below this one.
  uint32_t NumberLimit() const { return number_limit_; }
  // The spill file's name while it is open, else empty.
  const std::string& SpillFileName() const { return spill_.FileName(); }
  // Transfers to and from spill files since the images were made.
  uint64_t SpillWrites() const { return spill_writes_; }
  uint64_t SpillReads() const { return spill_reads_; }
  // Bytes of images held in memory, and the file's own share of the
  // memory (the limit without a budget).
  size_t HeldBytes() const { return held_count_ * size_t{image_size_}; }
  size_t MemoryLimit() const { return memory_limit_; }
  // Images are held and a spill directory is given.
  bool CanSpill() const { return held_count_ != 0 && !spill_directory_.empty(); }
  // Every held image to the spill file, then the blocks are free again
  // (given back to the budget, when there is one).
  void SpillHeld();

 private:
  static constexpr size_t kBlockBytes = TPackedImageBudget::kBlockBytes;
  // The directory of held images: open addressing over (number, slot),
  // at most half full; number 0 marks an empty entry (units are numbered
  // from 1).
  struct THeld {
    uint32_t number = 0;
    uint32_t slot = 0;
  };
  uint8_t* Image(uint32_t slot) const;
  // Units are packed mostly in runs of consecutive numbers (records
  // appended, a free list taken back, a range of records edited): a group
  // of kHeldGroup consecutive numbers has its home in one stretch of that
  // many entries (a cache line), and only the groups are scattered by a
  // multiplicative hash. Scattering every number made each unit packed,
  // found or dropped a cache miss of its own in a directory of megabytes.
  static constexpr uint32_t kHeldGroupBits = 3;
  size_t Home(uint32_t number) const {
    const uint64_t group =
        ((uint64_t{number} >> kHeldGroupBits) * 0x9E3779B97F4A7C15ull) >> (64 - (held_bits_ - kHeldGroupBits));
    return static_cast<size_t>(group << kHeldGroupBits | (number & ((uint32_t{1} << kHeldGroupBits) - 1)));
  }
  // The entry of number, or the empty one where its probe ends.
  size_t Probe(uint32_t number) const;
  static constexpr uint32_t kNotHeld = ~uint32_t{0};
  // The slot of number's image held in memory; kNotHeld when it is spilled
  // or not packed.
  uint32_t HeldSlot(uint32_t number) const;
  // Among the held images, how many have a lower number (number is held).
  uint32_t HeldRank(uint32_t number) const;
  // Bit w of word: the number w x 64 + bit is held in memory.
  uint64_t HeldWord(size_t word) const {
    return packed_bits_[word] & ~(word < spilled_.size() ? spilled_[word] : uint64_t{0});
  }
  // Puts the entries placed since the last call into the directory. A
  // transaction packs records in the order it edits them, scattered over a
  // directory of megabytes: the homes of a group of entries are fetched
  // together, where one entry after another cost a cache miss each.
  void InsertPendingHeld();
  void EraseHeld(size_t entry);
  void GrowHeld();
  static bool TestBit(const std::vector<uint64_t>& bits, uint32_t number) {
    return number / 64 < bits.size() && ((bits[number / 64] >> (number % 64)) & 1) != 0;
  }
  // Sets or clears number's bit, growing bits to number_limit_ first.
  void SetBit(std::vector<uint64_t>& bits, uint32_t number, bool value);
  bool IsSpilled(uint32_t number) const { return TestBit(spilled_, number); }
  // count images at position (counted in images) of the spill file.
  void WriteSpill(uint32_t position, const uint8_t* images, size_t count);
  void ReadSpill(uint32_t position, uint8_t* images, size_t count);
  // The blocks go back to the budget (when its blocks fit the images).
  void ReturnBlocks() noexcept;
  bool BudgetBlocks() const {
    return budget_ != nullptr && size_t{images_per_block_} * image_size_ <= TPackedImageBudget::kBlockBytes;
  }

  uint32_t image_size_ = 0;
  uint32_t images_per_block_ = 1;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  // Slots never used since the blocks were last emptied start here.
  uint32_t next_slot_ = 0;
  std::vector<uint32_t> free_slots_;
  std::vector<THeld> held_;
  size_t held_mask_ = 0;
  uint32_t held_bits_ = 0;
  // Counts the pending entries too.
  size_t held_count_ = 0;
  // Entries placed and not yet in the directory (see InsertPendingHeld);
  // every look at the directory puts them in first.
  static constexpr size_t kPendingHeld = 16;
  THeld pending_held_[kPendingHeld];
  size_t pending_held_count_ = 0;
  // By number, one bit: the image is in the spill file.
  std::vector<uint64_t> spilled_;
  // By number, one bit: the image is packed, held or spilled. A look-up
  // of a number that is not packed (most of a read's, and every number a
  // flush passes on its way through the file) is one bit, not a probe of
  // the directory.
  std::vector<uint64_t> packed_bits_;
  size_t spilled_count_ = 0;
  // The index IndexByNumber makes: per word of the bits, the held images
  // below it; per held image in number order, its slot.
  std::vector<uint32_t> held_rank_base_;
  std::vector<uint32_t> slot_by_rank_;
  bool indexed_by_number_ = false;
  size_t count_ = 0;
  uint32_t number_limit_ = 0;
  std::string spill_directory_;
  size_t memory_limit_ = 0;
  TPackedImageBudget* budget_ = nullptr;
  TSpillFile spill_;
  TSpillPositions spill_positions_;
  // The position the next spilled image goes to, and the bytes the file
  // holds (written by this transaction or an earlier one).
  uint32_t spill_end_ = 0;
  int64_t spill_file_bytes_ = 0;
  std::vector<uint8_t> spill_staging_;
  // Scratch of ReadRun and ReadPlaced, kept across calls.
  std::vector<uint32_t> run_numbers_;
  struct TSpilledPlace {
    uint32_t number;
    uint32_t position;
  };
  std::vector<TSpilledPlace> spilled_group_;
  uint64_t spill_writes_ = 0;
  uint64_t spill_reads_ = 0;
};

// What the cache has done since the file was opened.
struct TCacheCounters {
  uint64_t requests_served = 0;  // served without reading (hits and appends)
  uint64_t read_requests = 0;
  uint64_t disk_reads = 0;
  uint64_t bytes_read = 0;  // kept across opens
  uint64_t run_writes = 0;
};

class TBufferedFile : public TEngineFile {
 public:
  // Units of a scattered batch (ReadScattered, CopyUnits) at most this many
  // bytes apart go as one read: the kernel copies the bytes between for less
  // than a system call costs. Those bytes are dropped, never cached. A batch
  // whose units lie closer than this on average reads its whole span.
  static constexpr int64_t kMaxScatteredGap = 4096;

  TBufferedFile(TTableServices& table, TTableFileKind kind);
  ~TBufferedFile() override;

  // Nothing when the file is already open.
  void Open() override;
  // Every write of the file passes the table's BeforeFileWrite first.
  void Write(const void* buffer, uint32_t count) override;
  void WriteAt(int64_t offset, const void* buffer, uint32_t count) override;
  // Frees every buffer without writing it (the table flushes before closing).
  void Close() override;
  void CreateFile() override;
  // Copies in bytes past the cache: what it knew of the file goes.
  void CopyFromFile(std::string_view source_name, const TFileProgressEvent& progress,
                    uint16_t progress_step) override;
  void CopyFromFileObject(TEngineFile& source, int64_t size, const TFileProgressEvent& progress,
                          uint16_t progress_step) override;
  // The units the last flushes wrote, as they wrote them (TKnownDiskState).
  bool KnownDiskBytes(int64_t offset, void* buffer, uint32_t count) const override;
  // The length this object set or last asked, while it holds
  // (TKnownDiskState); else asked of the system.
  int64_t KnownOrAskedSize() override;

  // ----- The cache -----

  // The buffer of that number, pinned once. Number BufferCount() + 1 appends
  // a zero-filled, clean buffer and counts it in the header. On a miss the
  // cursor's change check runs first (unless the session detects changes
  // strictly); nullptr means the table changed on disk and nothing was read.
  // direction kReadNoAhead, kReadForward or kReadBackward; the cursor's
  // read-ahead applies only with allow_read_ahead. cursor may be nullptr
  // (no change check, no read-ahead).
  [[nodiscard]] TBuffer* GetBuffer(TCursorServices* cursor, uint8_t clear_argument, uint8_t direction,
                                   bool allow_read_ahead, uint32_t number);
  // Unpins; nullptr is ignored.
  void ReleaseBuffer(TBuffer* buffer);
  // Writes every dirty unpinned buffer in runs of consecutive numbers; true
  // when anything was written. Without skip_pinned a dirty pinned buffer is
  // corruption. The runs go out from the highest numbers down: units
  // appended at the end are on disk before the older units that point at
  // them, so a writer killed half-way leaves no pointer past the end of the
  // file.
  bool FlushBuffers(bool skip_pinned);
  // Appends count units after the last, given as their plain disk images
  // (DiskSize() bytes each, back to back), in one write straight to the file
  // that the cache never sees: for a file that only its one user reads, who
  // would otherwise pass every new unit through the cache only to write it
  // out. The header counts them; an enciphered table's units are enciphered
  // on the way. A cached or packed copy of those numbers can only be left
  // from before the file was cut back, and goes.
  void WriteAppendedUnits(const uint8_t* images, uint32_t count);
  // Frees every buffer, written or not.
  void FreeAllBuffers();
  // The disk ranges (offset, length) a flush would write now: the dirty and
  // packed units, consecutive ones joined.
  std::vector<std::pair<int64_t, int64_t>> DirtyRanges() const;
  // Evicts clean unpinned buffers until no more than CacheCapacity() remain,
  // then sets the capacity to max(count, CacheCapacity()).
  void ShrinkCache();
  // The size the file must have: FirstBufferOffset() + BufferCount() * DiskSize().
  int64_t FileSizeFromBuffers() const;
  // Cuts the file after FirstBufferOffset() (flushed to the system under the
  // session's ForceBufferFlush) and sets the table's written flag. The format
  // files also reset their header counters.
  virtual void TruncateBuffers();
  // Run by the format files' open: resets the counters (not bytes read) and
  // fixes the cache capacity and the read-ahead limit.
  void AfterOpen();

  // ----- Per-kind operations -----

  virtual std::unique_ptr<TBuffer> CreateBuffer();
  // Data file 8962, index file 8965, BLOB file 8963, with the table's names.
  [[noreturn]] virtual void RaiseCorrupt();
  // Before an append (the data file refuses when the table is full).
  virtual void CheckNewBuffer() {}
  // Counts one more allocated buffer in the header.
  virtual void IncBufferCount() = 0;
  // CacheCapacityFor with the engine's settings of the kind.
  virtual uint32_t CacheCapacity() const;
  // Runs once per flush that has buffers to write, before the first one (the
  // table files guard their free lists here).
  virtual void BeforeWritingBuffers() {}
  // Data file: max(CacheCapacity() div 2, 1); index and BLOB files: 1.
  virtual uint32_t MaxReadAhead() const;
  virtual uint32_t DiskSize() const = 0;
  // DiskSize() less the unit's own header (0, 13, 18 bytes by kind).
  virtual uint32_t PayloadSize() const;
  virtual int64_t FirstBufferOffset() const = 0;
  // Allocated buffers (the header's next buffer number - 1).
  virtual uint32_t BufferCount() const = 0;
  virtual uint32_t ChangeCounter() const = 0;
  // Most recent buffers a lookup tried before the sorted list: 4, 2, 4 by
  // kind. The hash table answers in one probe; kept as the kind's setting.
  virtual uint32_t RecentProbeDepth() const;
  // Buffers added when nothing can be replaced: 64, 4, 32 by kind.
  virtual uint32_t GrowthStep() const;
  // Whether a transaction packs dirty units beyond its buffer limit instead
  // of growing the cache without bound: records and index pages; not BLOB
  // blocks.
  virtual bool PacksDirtyUnits() const;
  // The read-ahead the cursor chooses (data and BLOB files), 1 for the index
  // file or without a cursor.
  virtual uint32_t CursorReadAhead(TCursorServices* cursor, uint8_t direction);

  // ----- State -----

  TTableServices& Table() const { return *table_; }
  TTableFileKind Kind() const { return kind_; }
  // Where buffer number starts on disk.
  int64_t BufferOffset(uint32_t number) const;
  // The number of buffers the cache holds before it replaces one.
  uint32_t Capacity() const { return capacity_; }
  // The most buffers one read transfers (MaxReadAhead() fixed at open).
  uint32_t ReadAheadLimit() const { return read_ahead_limit_; }
  // Brings the units of these numbers that are neither cached nor packed
  // into the cache with one batch of reads (a key-order scan's next records
  // lie anywhere in the file: one read each would cost a system call each).
  // Numbers past the file are passed over, and so is a unit whose read comes
  // back short or fails: its own request reads it again and reports what the
  // read found. On a miss the cursor's change check runs first, as in
  // GetBuffer: false means the table changed on disk and nothing was read.
  bool ReadScattered(TCursorServices* cursor, uint8_t clear_argument, const std::vector<uint32_t>& numbers);
  // The units of these numbers copied into out, one every stride bytes (at
  // most stride bytes of each, the rest zeroed), the ones read from the file
  // left out of the cache: a walk that reads each record once would only
  // push out what others use. A cached unit is copied from the cache, newer
  // than the disk or as new. The change check runs as in ReadScattered.
  // False, with out unfinished, when the table changed on disk, or a unit
  // lies past the file, is packed away or comes back short: the caller then
  // reads through the cache, which reports what it finds.
  bool CopyUnits(TCursorServices* cursor, const std::vector<uint32_t>& numbers, uint8_t* out, size_t stride);
  // Puts a unit's payload, as a copy made by CopyUnits gave it, into the
  // cache as a clean buffer when the cache holds nothing of that number
  // (cached or packed): its request then reads nothing. The caller answers
  // for the copy still being the unit's current bytes (no other user writes
  // the table, and the unit was not changed since the copy).
  void AdoptCopiedUnit(uint32_t number, const uint8_t* payload);
  // Whether CopyUnits puts the units it reads from the disk into the cache
  // as well (units of them, none cached now).
  bool AdoptsCopiedRun(const TCursorServices* cursor, size_t units) const;
  // The buffer of that number, pinned, when reading it ahead of its use
  // costs no error and no write: cached, or read from the disk whole and
  // accepted by LoadFromDiskIfSound into a buffer the cache can spare
  // without writing. Otherwise nullptr, with nothing raised and nothing of
  // the image cached: the ordinary request, when it comes, reads the unit
  // and reports what it finds. No change check: the caller reads under the
  // one a read it has just made ran.
  [[nodiscard]] TBuffer* PeekBuffer(uint8_t clear_argument, uint32_t number);
  // The most buffers a forward scan's read transfers: half the cache, for
  // every kind (at least ReadAheadLimit()). A scan wants the units after the
  // one it misses, where a look-up or a BLOB's own chain wants only those
  // it names; the cursor decides which of the two a read is.
  uint32_t ScanReadAheadLimit() const { return scan_read_ahead_limit_; }
  const TCacheCounters& Counters() const { return counters_; }
  // Moves on with every write to the file and every drop of its buffers (a
  // change found on disk, a close): a copy of disk images taken outside the
  // cache is good only while this stays as it was when the copy was read.
  uint64_t ContentEpoch() const { return content_epoch_; }
  // Counts one read of units made outside the cache as a disk read.
  void CountUncachedRead(uint64_t bytes) {
    ++counters_.read_requests;
    ++counters_.disk_reads;
    counters_.bytes_read += bytes;
  }
  // The unit is in the cache (or packed away): a request for it reads
  // nothing.
  bool Holds(uint32_t number) const;
  size_t CachedBufferCount() const { return buffers_.Size(); }
  // The numbers of the cached buffers, ascending.
  std::vector<uint32_t> CachedBufferNumbers() const;
  // The cached buffers' numbers from the least to the most recently used.
  std::vector<uint32_t> RecentUseOrder() const;
  // A cached buffer taken for new contents (a free record slot reused) as
  // the most recently used: made dirty next, it then joins the dirty chain
  // at its newest end, where its stamp from the read ahead of it walked back
  // past the units taken since.
  void MarkRecentlyUsed(TBuffer& buffer) { MoveToRecentEnd(buffer); }
  // Dirty units packed away inside a transaction (not in the two above).
  size_t PackedUnitCount() const { return packed_.Size(); }
  // Of those, the units waiting in the spill file, and its name (empty when
  // none is open).
  size_t SpilledUnitCount() const { return packed_.SpilledCount(); }
  const std::string& SpillFileName() const { return packed_.SpillFileName(); }

 private:
  friend class TBuffer;
  class TReadingRun;

  // One recency chain: oldest and newest buffer.
  struct TChain {
    TBuffer* oldest = nullptr;
    TBuffer* newest = nullptr;
  };

  TBuffer* AppendBuffer(uint8_t clear_argument, uint32_t number);
  // The cached buffer of that number; nullptr on a miss.
  TBuffer* FindCached(uint32_t number) const;
  // The run ReadBuffers reads for a request: its first unit and count, where
  // it lies and how long it is, and whether it goes into the kept staging.
  struct TReadPlan {
    uint32_t first = 0;
    uint32_t count = 0;
    int64_t position = 0;
    uint32_t run_size = 0;
    bool staging_kept = false;
  };
  TReadPlan PlanRead(uint32_t number, uint8_t direction, uint32_t count);
  // Reads count units around number (see GetBuffer) and returns the last one
  // handed out, which is number when the read found it. A companion the
  // change check has read for exactly that run saves the read.
  TBuffer* ReadBuffers(uint32_t number, uint8_t clear_argument, uint8_t direction, uint32_t count,
                       const TChangeCheckCompanion* companion = nullptr);
  // Puts one unit of a read run into the cache.
  TBuffer* HandOut(uint32_t number, uint8_t clear_argument, uint8_t* image);
  // A buffer for number, linked as the most recently used but not in the
  // table: new, a replaced clean one, or new after the cache grew.
  std::unique_ptr<TBuffer> ObtainBuffer(uint32_t number, uint8_t clear_argument);
  // The least recently used buffer that is neither dirty nor pinned, passing
  // units kept ahead while they fill no more than all but two buffers.
  TBuffer* FindVictim();
  TBuffer* InsertCached(std::unique_ptr<TBuffer> buffer);
  std::unique_ptr<TBuffer> RemoveCached(TBuffer& buffer);
  // The least recently used dirty buffer that is not pinned; nullptr: none.
  TBuffer* OldestUnpinnedDirty() const;
  // The least recently used dirty unpinned buffer, packed away and clean;
  // nullptr when every dirty buffer is pinned.
  TBuffer* PackOldestDirty();
  // The packed unit of that number, back in a dirty buffer of the cache
  // (linked as the most recently used); nullptr when it is not packed.
  TBuffer* UnpackUnit(uint32_t number, uint8_t clear_argument);
  // One unit a flush writes: a dirty buffer or a packed image.
  struct TOutgoing {
    uint32_t number;
    TBuffer* buffer;  // nullptr for a packed image
  };
  // Staging whose growth leaves the new bytes as they are: a span's staging
  // is read into whole.
  using TStaging = std::vector<uint8_t, TOverwriteAllocator<uint8_t>>;
  // Writes count units of consecutive numbers with one transfer.
  void WriteRun(const TOutgoing* run, size_t count, TStaging& staging);
  // The packed units a write has just put on disk: they leave the packed
  // images once the whole flush is written (see FlushBuffers).
  void NoteWrittenPacked(const TOutgoing* units, size_t count);
  // Writes a batch of spans, units[span_starts[i]] up to the next start
  // (each span ascending: runs of consecutive numbers less than a page
  // apart; the spans descending, as the flush goes). A span of enough runs
  // goes out with one transfer, the bytes between its runs read and written
  // back unchanged; the others run by run from the highest down. The spans
  // of the batch are read together first, and the table hears of every run
  // of the batch at once (BeforeFileWrites) before the first write; of the
  // runs only.
  void WriteSpans(const std::vector<TOutgoing>& units, const std::vector<size_t>& span_starts, TStaging& staging,
                  TStaging& run_staging);
  // The disk images of count units (ascending) into images, the image of
  // unit n at (n - units[0].number) x DiskSize(); the bytes between them
  // are left as they are. The packed ones come back together, so that the
  // spilled images of a span are read in a few transfers.
  void StageUnits(const TOutgoing* units, size_t count, uint8_t* images);
  bool InReadingRun(uint32_t number) const;

  TChain& ChainOf(const TBuffer& buffer) {
    return buffer.dirty_ ? dirty_chain_ : buffer.in_kept_chain_ ? kept_chain_ : clean_chain_;
  }
  // Picks the chain a buffer about to be linked goes to.
  static void ChooseChain(TBuffer& buffer) { buffer.in_kept_chain_ = !buffer.dirty_ && buffer.KeptAhead(); }
  // A buffer whose contents have just been loaded moves to the chain they
  // ask for (it was linked before it held them).
  void RefileLoaded(TBuffer& buffer);
  // Links as the most recently used buffer (a new stamp).
  void LinkRecent(TBuffer& buffer);
  // Links into the chain of its kind at the place of its stamp.
  void LinkByStamp(TBuffer& buffer);
  void UnlinkBuffer(TBuffer& buffer);
  // Links buffers that are out of their chains (given in stamp order) into
  // the chains of their kinds, in one pass over each chain.
  void MergeIntoChains(const std::vector<TBuffer*>& by_stamp);
  void MoveToRecentEnd(TBuffer& buffer);
  // Reads the units of scattered_numbers_ (at least one) in rounds of
  // batched reads and gives take(i, image) each one's image in the staging,
  // or nullptr for a unit whose read came back short; take returns false to
  // stop.
  template <class Take>
  void ReadScatteredRounds(Take&& take);

  TTableServices* table_;
  TTableFileKind kind_;
  TBufferDirectory buffers_;
  TPackedImages packed_;
  // Inside a transaction: the buffers the cache grows to before it packs,
  // and the bytes of packed images it holds before they spill (fixed at
  // open from the engine's transaction memory).
  uint32_t pack_after_buffers_ = kPackAfterBuffers;
  size_t packed_memory_limit_ = 0;
  // The image being unpacked: it is staged, since unpacking one unit may
  // make room by packing another (saved straight into its packed place).
  std::vector<uint8_t> unpack_staging_;
  // The packed numbers StageUnits reads back.
  std::vector<uint32_t> staged_packed_;
  // The packed numbers the running flush has written so far, noted only
  // while a read is in progress (see FlushBuffers).
  std::vector<uint32_t> written_packed_;
  // The batch of ReadScattered, kept between reads: a key-order scan reads
  // one batch per record it misses.
  std::vector<uint32_t> scattered_numbers_;
  std::vector<TFileRead> scattered_reads_;
  // For each unit of the batch, the read that carries it.
  std::vector<uint32_t> scattered_read_of_;
  // CopyUnits's units to read: number << 32 | place in the caller's out.
  std::vector<uint64_t> scattered_copies_;
  std::vector<uint64_t> sort_scratch_;
  std::vector<uint8_t> scattered_staging_;
  std::vector<uint8_t> peek_staging_;
  // The staging of reads of up to kKeptReadStaging bytes, kept between
  // reads: a scan misses once per record.
  TReadStaging read_staging_;
  uint32_t capacity_ = 0;
  uint32_t read_ahead_limit_ = 1;
  uint32_t scan_read_ahead_limit_ = 1;
  // Clean buffers are kept in two chains: the units kept ahead (branch
  // pages) apart from the others, so that the victim search of every miss
  // does not walk past all of them to reach the oldest leaf.
  TChain clean_chain_;
  TChain kept_chain_;
  TChain dirty_chain_;
  uint32_t kept_in_chain_ = 0;
  uint64_t last_use_stamp_ = 0;
  uint64_t content_epoch_ = 0;
  // What the file holds on disk as this object's own writes left it.
  TKnownDiskState known_disk_;
  // Buffers of the two clean chains that are unpinned: when there are none,
  // the victim search needs no walk.
  uint32_t replaceable_in_chain_ = 0;
  // Set while a flush writes a span whose runs it has announced to the table
  // itself (the bytes between them do not change).
  bool changes_announced_ = false;
  // The disk range of the run being read; a flush leaves buffers there alone.
  int64_t reading_run_start_ = 0;
  int64_t reading_run_size_ = 0;
  TCacheCounters counters_;
};

}  // namespace vorlek
