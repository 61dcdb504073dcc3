#pragma once
// The index file of a table: the definitions of its indexes and the B-tree
// pages of all of them. The B-tree algorithms belong to the cursor; this file
// keeps the header with the root of every tree, the 32 descriptors (held as
// far as they are used, see index_slots.h), and the cache of pages.
//
// File layout:
//
//   offset  size   content
//   ------  -----  -----------------------------------------------------------
//        0    512  header (enciphered as one unit when the table is encrypted)
//      512  24576  32 descriptors of 768 bytes, slot i at 512 + 768 x i
//                  (enciphered as one 24576-byte unit)
//    25088    ...  pages, page n at 25088 + (n - 1) x page size
//
// Header beyond the common part (integers little-endian):
//
//   offset  width       field
//   ------  ----------  --------------------------------------------------------
//       25  4, signed   free-page head: first page of the chain of free pages
//       29  4, signed   next page number: allocated pages + 1
//       33  1           secondary count, 0..30: slots 1..count are in use
//       34  32 x 4      root pages, signed: root of the B-tree of slot i at
//                       34 + 4 x i; 0 = empty index
//      162  32 x 4      data pages, signed: first of a chain of raw pages with
//                       data kept for slot i at 162 + 4 x i; 0 = none (slot 31
//                       keeps its full-text parameters there)
//      290  1           header changed
//  291..511             zero
//
// The page size is the data header's; the table hands it over, with a way to
// look up its fields, before the file is opened or created.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/core/index_desc.h"
#include "engine/core/index_page.h"
#include "engine/core/index_slots.h"
#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/lib/recycled_blocks.h"

namespace vorlek {

inline constexpr int64_t kIndexDescriptorsOffset = 512;
inline constexpr uint32_t kIndexDescriptorsSize = kIndexSlotCount * kIndexDescSize;  // 24576
inline constexpr int64_t kIndexFirstPageOffset = kIndexDescriptorsOffset + kIndexDescriptorsSize;  // 25088

inline constexpr uint32_t kIndexSecondaryCountOffset = 33;
inline constexpr uint32_t kIndexRootPagesOffset = 34;
inline constexpr uint32_t kIndexDataPagesOffset = 162;
static_assert(kIndexDataPagesOffset + 4 * kIndexSlotCount == kIndexHeaderChangedOffset);

// A page pinned in the cache for the life of the guard.
class TPinnedPage {
 public:
  TPinnedPage() = default;
  TPinnedPage(TBufferedFile& file, TPage* page) : file_(&file), page_(page) {}
  ~TPinnedPage() { Release(); }
  TPinnedPage(TPinnedPage&& other) noexcept : file_(other.file_), page_(other.page_) { other.page_ = nullptr; }
  TPinnedPage& operator=(TPinnedPage&& other) noexcept;
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;

  TPage* Get() const { return page_; }
  TPage* operator->() const { return page_; }
  TPage& operator*() const { return *page_; }
  explicit operator bool() const { return page_ != nullptr; }
  // Unpins now.
  void Release();

 private:
  TBufferedFile* file_ = nullptr;
  TPage* page_ = nullptr;
};

class TIndexFile : public TTableFile {
 public:
  explicit TIndexFile(TTableServices& table);
  // A statement's answer table makes and frees one each time (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TIndexFile>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TIndexFile>::Give(block, size); }

  // ----- What the table hands over -----

  // The data header's index page size; set before Open and CreateFile.
  uint32_t PageSize() const { return page_size_; }
  void SetPageSize(uint32_t page_size) { page_size_ = page_size; }
  // The table's fields by number, for the definition checks.
  void SetFieldLookup(TIndexFieldLookup fields) { fields_ = std::move(fields); }
  const TIndexFieldLookup& FieldLookup() const { return fields_; }

  // ----- Life -----

  // A page size outside the data header's range (1024..16384) is 8961. Then the common open; the
  // secondary count must be 30 at most (8961) and the descriptors are read.
  void Open() override;
  // A page size outside 1024..16384 is 9487. Creates the file with a new
  // header, the default primary index in slot 0 and an empty "Sys Text" in
  // slot 31, and writes header and descriptors: the file is 25088 bytes.
  void CreateFile() override;
  // The same with the descriptors left unwritten, for a table's creation:
  // it sets the table's definitions next and writes the block once.
  void CreateFileWithoutDescriptors();

  // ----- Header -----

  // Slots 0..31; another slot raises 8965.
  int32_t RootPage(uint8_t slot) const;
  void SetRootPage(uint8_t slot, int32_t page);
  int32_t DataPage(uint8_t slot) const;
  void SetDataPage(uint8_t slot, int32_t page);
  uint8_t SecondaryCount() const { return Header().Image()[kIndexSecondaryCountOffset]; }
  // More than 30 raises 9487.
  void SetSecondaryCount(uint8_t count);
  // The first free page, or the next page number when none is free: the
  // page a new page of the B-tree takes.
  int32_t FreePageHead() const;
  void SetFreePageHead(int32_t page);
  uint32_t AllocatedPages() const { return BufferCount(); }

  // ----- Descriptors -----

  // Slots 0..31; another slot raises 8965.
  const TIndexDesc& IndexDescriptor(uint8_t slot) const;
  bool DescriptorsChanged() const { return descriptors_changed_; }
  // True when slot 0 is the default primary (keyed on the RecordID).
  bool HasNoPrimaryKeyFields() const { return HasRecordIDFirst(descriptors_[kPrimaryIndexSlot]); }
  // The slot 0..secondary count of that name (case-insensitive, trimmed), -1
  // when there is none.
  int32_t FindIndex(std::string_view name) const;

  // Reads the 24576 bytes at 512 (deciphered as one unit), takes slots
  // 0..secondary count and 31, clears descriptors-changed.
  void ReadIndexDescriptors();
  // When forced or changed: writes slots 0..secondary count and 31 in one
  // 24576-byte block (the other slots zero), enciphered when encrypted, and
  // flushes it to the system under the session's ForceBufferFlush. The first
  // write to a plain file just made writes the used slots and slot 31 alone:
  // the slots between read as zeros already. -> true when written.
  bool WriteIndexDescriptors(bool force);
  // A remote table's descriptors as its server sent them; descriptors
  // unchanged, nothing is written.
  void InstallIndexDescriptors(const std::array<TIndexDesc, kIndexSlotCount>& descriptors);

  // Makes the definition the primary index (unnamed, unique) with an empty
  // tree: 9993 when a user-defined primary exists, 9487 for more than 128
  // key fields, 12292 for a BLOB key field. Nothing changes on an error.
  void SetPrimaryIndex(const TIndexDesc& definition);
  // Adds the definition as slot secondary count + 1 with an empty tree: 9487
  // with 30 secondaries already or more than 128 key fields, 10010 without a
  // name, 10022 for an invalid first character, 10027 for a name taken,
  // 12292 for a BLOB key field. The name is cut to 60. Nothing changes on an
  // error. -> the new slot.
  uint8_t AddIndex(const TIndexDesc& definition);
  // Replaces the slot's definition (name, key size, flags, compression, key
  // fields, text-index flag) and empties its tree.
  void SetIndexDefinition(uint8_t slot, const TIndexDesc& definition);
  // Replaces only name, key field numbers and descending flags.
  void UpdateIndexDefinition(uint8_t slot, const TIndexDesc& definition);
  // remove and a secondary slot: the slots above move down one (descriptor,
  // root and data page) and the secondary count drops. Otherwise the index is
  // emptied: root 0, and slot 0 becomes the default primary (nothing changes
  // when it is that already).
  void DeleteIndex(uint8_t slot, bool remove);

  // ----- Pages -----

  // The key settings a page of index number index takes: from descriptor
  // index for a slot, none for 128, 255 or any other number. A descriptor
  // whose key size exceeds what the page size allows, or whose compression
  // is unknown, raises 8965.
  TPageKeyFormat PageKeyFormat(uint8_t index) const;
  // Page number of index number index, pinned: 1..allocated pages, or the
  // next page number (a new empty page). Another number raises 8965. Empty
  // when the cursor's change check found the table changed on disk.
  TPinnedPage GetPage(TCursorServices* cursor, uint8_t index, int64_t number);
  // Page number of index number index, pinned, for a read ahead of the walk
  // that will want it (PeekBuffer): empty, with nothing raised and nothing
  // cached, for a number past the allocated pages or a page that would not
  // load. The caller checks what the page is.
  TPinnedPage PeekPage(uint8_t index, int64_t number);

  // ----- Checks -----

  // The common check of the free-page head, then every slot in use (each
  // slot 0..30 sound, secondary names distinct, root and data page pointers
  // valid) and slot 31: 8961 at the first fault.
  void VerifyHeader() override;
  // Logs each finding and (unless verify_only) fixes it; removes the slots
  // found beyond repair and stamps the current version. -> true when nothing
  // was wrong.
  bool RepairHeader(TRepairLog& log, bool verify_only) override;

  // ----- Slots of the buffered file -----

  std::unique_ptr<TBuffer> CreateBuffer() override;
  // 9479 once the file has reached the engine's maximum file size.
  void CheckNewBuffer() override;
  uint32_t DiskSize() const override { return page_size_; }
  int64_t FirstBufferOffset() const override { return kIndexFirstPageOffset; }

 protected:
  void InitDefinitions() override;
  void OpenDefinitions() override;
  // Every root and data page pointer 0 besides the common reset.
  void ResetHeaderCounters() override;

 private:
  void CheckSlot(uint8_t slot) const;
  [[noreturn]] void RaiseIndexCorrupt() const;
  void CheckPageSize(TErrorCode code);
  // Raises a definition error with the table's names, the index and field.
  [[noreturn]] void RaiseDefinitionError(const TIndexDefinitionFault& fault, std::string_view index_name);
  void SetPagePointer(uint32_t offset, int32_t page);
  void MarkDefinitionsChanged();
  // Repair of one slot 0..30 or of slot 31; -> true when it was sound.
  bool RepairSlot(uint8_t slot, TRepairLog& log, bool verify_only);
  bool RepairTextSlot(TRepairLog& log, bool verify_only);
  bool RepairKeyFields(TIndexDesc& desc, bool text_index, TRepairLog& log, bool verify_only);
  bool RepairPagePointers(uint8_t slot, TRepairLog& log, bool verify_only);

  uint32_t page_size_ = 0;
  TIndexFieldLookup fields_;
  TIndexSlots descriptors_;
  bool descriptors_changed_ = false;
  // False from the creation of the file until its descriptor block is first
  // written: until then the file ends at its header.
  bool descriptor_block_on_file_ = true;
};

}  // namespace vorlek
