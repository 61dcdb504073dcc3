/*
 * Builds, in memory, the data, index and BLOB files of a small table in an old format, so that
 * upgrade tests can open them. The caller fills in a TOldTable and calls Build. BuildBlobs must
 * run before BuildData: it lays out each record's BLOB chains and leaves the first block and stamp
 * of each BLOB value in the mutable blob_refs_ and last_stamp_, and BuildData then writes these
 * into the record slots and the data header. BuildIndex works from the index list alone. When
 * encrypted is set, each run of bytes is scrambled only after all of its contents are written.
 */
#pragma once
// A writer of tables in the formats of versions 0..5, for the upgrade tests:
// the three files of a small table built byte by byte from the old layouts
// (old_data_header.h, old_table_layout.h), scrambled where an encrypted old
// table scrambles.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_page.h"
#include "engine/cursor/old_data_header.h"
#include "engine/cursor/old_table_layout.h"
#include "engine/lib/field_types.h"
#include "engine/lib/text_utils.h"

namespace vorlek::testing {

struct TOldField {
  std::string name;
  TFieldType type = kFieldTypeInteger;
  TFieldSubtype subtype = 0;
  uint8_t size = 0;
  uint8_t scale = 0;
  bool required = false;
  uint8_t character_case = 0;
  std::string min_value;
  std::string max_value;
  std::string default_value;
};

struct TOldIndex {
  std::string name;
  std::vector<uint16_t> fields;
  bool unique = false;
  bool descending = false;
  bool case_insensitive = false;
  uint8_t compression = 0;
};

// NULL, or the old value image (for a BLOB field: the value itself).
using TOldValue = std::optional<std::vector<uint8_t>>;

// The entries of values match fields by position: BuildData reads values[i] for every field i, so
// each record needs one entry per field. A deleted record is written with status byte 1 instead of
// 3.
struct TOldRecord {
  int32_t record_id = 0;
  std::vector<TOldValue> values;
  bool deleted = false;
};

struct TOldTableFiles {
  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
  std::vector<uint8_t> blob;  // empty without BLOB fields
};

inline std::vector<uint8_t> OldInt32(int32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), value);
  return bytes;
}

// Zero-filled bytes of length room, with the text cut to room - 1 bytes so a zero always follows
// it: for room 5, "abcdef" gives "abcd" and then one zero.
inline std::vector<uint8_t> OldText(const std::string& text, uint32_t room) {
  std::vector<uint8_t> bytes(room, 0);
  std::copy_n(text.begin(), std::min<size_t>(text.size(), room - 1), bytes.begin());
  return bytes;
}

// A BCD value of versions 0..4: the digits, then the count of decimals.
inline std::vector<uint8_t> OldScaledDigits(int64_t digits, uint8_t decimals) {
  std::vector<uint8_t> bytes(8);
  const int64_t magnitude = digits < 0 ? -digits : digits;
  const int64_t value = magnitude * 10 + decimals;
  WriteInt64Value(bytes.data(), digits < 0 ? -value : value);
  return bytes;
}

inline std::vector<uint8_t> OldBlob(const std::string& text) { return {text.begin(), text.end()}; }

// Public settings that Build turns into files. The version decides the layouts: 0..2 use the early
// descriptor offsets, 0..4 refer to BLOB blocks by byte offset, 4 and later write owner stamps,
// and only 5 writes text fields and stop-word pages.
class TOldTable {
 public:
  uint8_t version = 0;
  bool encrypted = false;
  std::string password;
  std::string description = "Old table";
  uint32_t locale_id = 0;
  // Counts the block header, so the payload per block is this size minus kBlockHeaderSize.
  uint32_t blob_block_size = 100;
  // Written to the data header as given, whatever record ids the records carry.
  int32_t last_record_id = 0;
  std::vector<TOldField> fields;
  // indexes[0] is the primary index; with default_primary (versions 3..5)
  // it is the RecordID index whatever it says.
  std::vector<TOldIndex> indexes;
  bool default_primary = false;
  std::vector<uint16_t> text_fields;                 // version 5
  std::optional<std::vector<std::string>> stop_words;  // version 5: written as parameter pages
  std::vector<TOldRecord> records;

  // This order is required: BuildData reads the BLOB references and the last stamp that BuildBlobs
  // stores.
  TOldTableFiles Build() const {
    TOldTableFiles files;
    BuildBlobs(files);
    BuildData(files);
    BuildIndex(files);
    return files;
  }

  // A field's slot holds one flag byte followed by this many value bytes.
  uint32_t OldValueSize(const TOldField& field) const {
    return OldFieldValueSize(version, field.type, FieldStoredSize(field.type, field.subtype, field.size));
  }

 private:
  bool HasBlobOffsets() const { return version <= 4; }
  // For versions 0..4, a block number n other than 0 becomes the offset of that block after the
  // 512-byte header. With 100-byte blocks, block 1 is 512 and block 3 is 712. Block 0 stays 0,
  // which means no block.
  int64_t BlockRef(int64_t block) const {
    if (block == 0 || !HasBlobOffsets()) return block;
    return 512 + (block - 1) * int64_t{blob_block_size};
  }
  void Scramble(uint8_t* run, size_t length) const {
    if (encrypted) ScrambleBytes(run, length, kOldDataScrambleSeedHigh, kOldDataScrambleSeedLow);
  }

  // The BLOB file; the first block and stamp of each record's BLOB values.
  void BuildBlobs(TOldTableFiles& files) const {
    const bool has_blobs =
        std::any_of(fields.begin(), fields.end(), [](const TOldField& f) { return f.type == kFieldTypeBlob; });
    if (!has_blobs) return;
    const uint32_t payload = blob_block_size - kBlockHeaderSize;
    files.blob.assign(512, 0);
    int32_t next_block = 1;
    int32_t stamp = 0;
    blob_refs_.clear();
    for (const TOldRecord& record : records) {
      std::vector<std::pair<int32_t, int32_t>> refs;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].type != kFieldTypeBlob) continue;
        const TOldValue& value = record.values[i];
        // NULL and empty values both get reference (0, 0) and no blocks. BuildData still sets the
        // slot's flag byte whenever a value is present, even an empty one.
        if (!value || value->empty()) {
          refs.emplace_back(0, 0);
          continue;
        }
        ++stamp;
        // Rounds up: with a payload of P bytes, a value of 2P + 1 bytes takes 3 blocks.
        const uint32_t blocks = static_cast<uint32_t>((value->size() + payload - 1) / payload);
        const int32_t first = next_block;
        for (uint32_t k = 0; k < blocks; ++k) {
          std::vector<uint8_t> block(blob_block_size, 0);
          const int32_t number = first + static_cast<int32_t>(k);
          // The first block's prior link and the last block's next link are 0. All other links go
          // through BlockRef, so they are byte offsets in versions 0..4.
          WriteInt32Value(block.data() + kBlockPriorOffset, static_cast<int32_t>(k == 0 ? 0 : BlockRef(number - 1)));
          WriteInt32Value(block.data() + kBlockNextOffset,
                          static_cast<int32_t>(k + 1 == blocks ? 0 : BlockRef(number + 1)));
          const size_t start = size_t{k} * payload;
          const size_t used = std::min<size_t>(payload, value->size() - start);
          WriteUInt16Value(block.data() + kBlockUsedBytesOffset, static_cast<uint16_t>(used));
          WriteInt32Value(block.data() + kBlockOwnerStampOffset, version >= 4 ? stamp : 0);
          // Only the first block of a chain carries the whole value size.
          WriteInt32Value(block.data() + kBlockBlobSizeOffset, k == 0 ? static_cast<int32_t>(value->size()) : 0);
          std::copy_n(value->begin() + static_cast<std::ptrdiff_t>(start), used, block.begin() + kBlockHeaderSize);
          // The block header and the payload are scrambled as two separate runs.
          Scramble(block.data(), kBlockHeaderSize);
          Scramble(block.data() + kBlockHeaderSize, payload);
          files.blob.insert(files.blob.end(), block.begin(), block.end());
        }
        next_block += static_cast<int32_t>(blocks);
        refs.emplace_back(first, stamp);
      }
      // One list per record, in the order of the BLOB fields, which BuildData walks with its
      // blob_ordinal counter.
      blob_refs_.push_back(std::move(refs));
    }
    last_stamp_ = stamp;
    uint8_t* header = files.blob.data();
    WriteInt32Value(header + kOldBlobChangeCounterOffset, 5);
    WriteInt32Value(header + kOldBlobFreeHeadOffset, 0);
    // Points past the last block written. The header is filled in only now, because this value is
    // known only after all chains are laid out.
    WriteInt32Value(header + kOldBlobNextBlockOffset, static_cast<int32_t>(BlockRef(next_block)));
    Scramble(header, 512);
  }

  void BuildData(TOldTableFiles& files) const {
    std::vector<uint16_t> slots;
    // Each field's slot starts after the slot of the field before it: a field with a value size of
    // V moves the next slot V + 1 bytes further on.
    uint32_t offset = kOldRecordHeaderSize;
    uint16_t blob_fields = 0;
    for (const TOldField& field : fields) {
      slots.push_back(static_cast<uint16_t>(offset));
      offset += 1 + OldValueSize(field);
      if (field.type == kFieldTypeBlob) ++blob_fields;
    }
    const uint32_t record_size = offset + 3;  // a little room at the end, as old tables had

    std::vector<uint8_t>& data = files.data;
    data.assign(kOldDataHeaderSize, 0);
    uint8_t* old = data.data();
    WriteInt32Value(old + kOldDataHeaderChangeCounterOffset, 41);
    WriteInt32Value(old + kOldDataHeaderBlobBlockSizeOffset, static_cast<int32_t>(blob_block_size));
    old[kOldDataHeaderVersionOffset] = version;
    WriteInt32Value(old + kOldDataHeaderFreeRecordOffset, 0);
    // Records fill slots 1 to N, so the next free slot is N + 1.
    WriteInt32Value(old + kOldDataHeaderNextRecordOffset, static_cast<int32_t>(records.size()) + 1);
    WriteInt32Value(old + kOldDataHeaderLastRecordIDOffset, last_record_id);
    WriteUInt16Value(old + kOldDataHeaderRecordSizeOffset, static_cast<uint16_t>(record_size));
    WriteUInt16Value(old + kOldDataHeaderFieldCountOffset, static_cast<uint16_t>(fields.size()));
    WriteUInt16Value(old + kOldDataHeaderBlobFieldCountOffset, blob_fields);
    WriteDoubleValue(old + kOldDataHeaderLastUpdateOffset, 36000.5);
    WriteShortString(old + kOldDataHeaderDescriptionOffset, kOldDataHeaderDescriptionLength, description);
    old[kOldDataHeaderEncryptedOffset] = encrypted ? 1 : 0;
    WriteShortString(old + kOldDataHeaderPasswordOffset, kOldDataHeaderPasswordLength, password);
    // Each run is one byte longer than the text room, so it covers the byte that WriteShortString
    // puts before the text.
    if (encrypted) {
      ScrambleBytes(old + kOldDataHeaderDescriptionOffset, 1 + kOldDataHeaderDescriptionLength,
                    kOldHeaderScrambleSeedHigh, kOldHeaderScrambleSeedLow);
      ScrambleBytes(old + kOldDataHeaderPasswordOffset, 1 + kOldDataHeaderPasswordLength, kOldHeaderScrambleSeedHigh,
                    kOldHeaderScrambleSeedLow);
    }
    // The locale id is stored as two 16-bit halves, low half first.
    WriteUInt16Value(old + kOldDataHeaderLocaleLowOffset, static_cast<uint16_t>(locale_id & 0xFFFF));
    WriteUInt16Value(old + kOldDataHeaderLocaleHighOffset, static_cast<uint16_t>(locale_id >> 16));
    WriteUInt16Value(old + kOldDataHeaderUserMajorVersionOffset, 3);
    WriteUInt16Value(old + kOldDataHeaderUserMinorVersionOffset, 7);
    WriteInt32Value(old + kOldDataHeaderBlobStampOffset, last_stamp_);

    // One descriptor per field follows the header, numbered from 1 in field order. Its size
    // depends on the version.
    const uint32_t desc_size = OldFieldDescSize(version);
    std::vector<uint8_t> descs(size_t{desc_size} * fields.size(), 0);
    for (size_t i = 0; i < fields.size(); ++i) {
      const TOldField& field = fields[i];
      uint8_t* at = descs.data() + i * desc_size;
      WriteUInt16Value(at + kOldFieldNumberOffset, static_cast<uint16_t>(i + 1));
      WriteShortString(at + kOldFieldNameOffset, kOldNameRoom, field.name);
      WriteShortString(at + kOldFieldDescriptionOffset, kOldShortTextRoom, "about " + field.name);
      at[kOldFieldTypeOffset] = field.type;
      at[kOldFieldSubtypeOffset] = field.subtype;
      at[kOldFieldSizeOffset] = field.size;
      at[kOldFieldScaleOffset] = field.scale;
      // Versions 0..2 use the early offsets. The character case field exists only from version 4.
      const bool early = version <= 2;
      WriteUInt16Value(at + (early ? kOldFieldEarlySlotOffset : kOldFieldLateSlotOffset), slots[i]);
      at[early ? kOldFieldEarlyRequiredOffset : kOldFieldLateRequiredOffset] = field.required ? 1 : 0;
      if (version >= 4) at[kOldFieldLateCharacterCaseOffset] = field.character_case;
      WriteShortString(at + (early ? kOldFieldEarlyMinimumOffset : kOldFieldLateMinimumOffset), kOldShortTextRoom,
                       field.min_value);
      WriteShortString(at + (early ? kOldFieldEarlyMaximumOffset : kOldFieldLateMaximumOffset), kOldShortTextRoom,
                       field.max_value);
      WriteShortString(at + (early ? kOldFieldEarlyDefaultOffset : kOldFieldLateDefaultOffset), kOldShortTextRoom,
                       field.default_value);
    }
    // All descriptors together are scrambled as one run.
    Scramble(descs.data(), descs.size());
    data.insert(data.end(), descs.begin(), descs.end());

    for (size_t r = 0; r < records.size(); ++r) {
      const TOldRecord& record = records[r];
      std::vector<uint8_t> image(record_size, 0);
      image[kOldRecordStatusOffset] = record.deleted ? 1 : 3;
      WriteInt32Value(image.data() + kOldRecordIDOffset, record.record_id);
      size_t blob_ordinal = 0;
      for (size_t i = 0; i < fields.size(); ++i) {
        uint8_t* slot = image.data() + slots[i];
        const TOldValue& value = record.values[i];
        // A BLOB slot holds the presence flag and the first block reference, plus the stamp from
        // version 4 on. It never holds the value itself.
        if (fields[i].type == kFieldTypeBlob) {
          const auto [first, stamp] = blob_refs_[r][blob_ordinal++];
          slot[0] = value ? 1 : 0;
          WriteInt32Value(slot + kOldBlobFirstBlockOffset, static_cast<int32_t>(BlockRef(first)));
          if (version >= 4) WriteInt32Value(slot + kOldBlobStampOffset, stamp);
          continue;
        }
        // A NULL leaves the slot all zeros. A longer value is cut to the field's value size, and a
        // shorter one keeps the zero fill after it.
        if (!value) continue;
        slot[0] = 1;
        std::copy_n(value->begin(), std::min<size_t>(value->size(), OldValueSize(fields[i])), slot + 1);
      }
      // Each record image is scrambled as its own run.
      Scramble(image.data(), image.size());
      data.insert(data.end(), image.begin(), image.end());
    }
  }

  void BuildIndex(TOldTableFiles& files) const {
    const bool early = version <= 2;
    std::vector<uint8_t>& index = files.index;
    index.assign(OldIndexHeaderSize(version), 0);
    uint8_t* header = index.data();
    WriteInt32Value(header + kOldIndexChangeCounterOffset, 9);
    // The first entry of indexes is the primary index, so only the entries after it count as
    // secondary.
    header[kOldIndexSecondaryCountOffset] = static_cast<uint8_t>(indexes.empty() ? 0 : indexes.size() - 1);
    const uint32_t desc_size = early ? kOldIndexDescSizeEarly : kOldIndexDescSizeLate;
    for (size_t slot = 0; slot < indexes.size(); ++slot) {
      const TOldIndex& desc = indexes[slot];
      uint8_t* at = header + kOldIndexDescsOffset + slot * desc_size;
      WriteShortString(at + kOldIndexNameOffset, kOldNameRoom, desc.name);
      at[kOldIndexKeySizeOffset] = 99;  // the old key size means nothing today
      if (early) {
        at[kOldIndexEarlyDescendingOffset] = desc.descending;
        at[kOldIndexEarlyCaseInsensitiveOffset] = desc.case_insensitive;
        at[kOldIndexEarlyUniqueOffset] = desc.unique;
        at[kOldIndexEarlyFieldCountOffset] = static_cast<uint8_t>(desc.fields.size());
      } else {
        at[kOldIndexLateDescendingOffset] = desc.descending;
        at[kOldIndexLateCaseInsensitiveOffset] = desc.case_insensitive;
        at[kOldIndexLateUniqueOffset] = desc.unique;
        at[kOldIndexLateCompressionOffset] = desc.compression;
        at[kOldIndexLateFieldCountOffset] = static_cast<uint8_t>(desc.fields.size());
      }
      // The field numbers of a key are stored as 16-bit values, 2 bytes apart, in key order.
      for (size_t i = 0; i < desc.fields.size(); ++i)
        WriteUInt16Value(at + (early ? kOldIndexEarlyFieldsOffset : kOldIndexLateFieldsOffset) + 2 * i,
                         desc.fields[i]);
    }
    if (!early) header[kOldDefaultPrimaryOffset] = default_primary ? 1 : 0;
    std::vector<std::vector<uint8_t>> pages;
    if (version == 5) {
      header[kOldTextKeyFieldCountOffset] = static_cast<uint8_t>(text_fields.size());
      for (size_t i = 0; i < text_fields.size(); ++i)
        WriteUInt16Value(header + kOldTextKeyFieldsOffset + 2 * i, text_fields[i]);
      if (stop_words) pages = ParamPages(*stop_words);
      // Page 1 stands for an old B-tree page; the chain runs backwards from
      // the last page, so its new numbers differ from the old ones.
      if (!pages.empty()) WriteInt32Value(header + kOldTextParamsPageOffset, static_cast<int32_t>(pages.size()) + 1);
    }
    // The header is scrambled before any pages are added, and each page is scrambled on its own.
    Scramble(header, index.size());
    if (!pages.empty()) {
      // Page 1 stays zero. Parameter page k goes to number pages + 1 - k. With 3 pages, the header
      // names page 4, which links to 3, which links to 2, and page 2 links to 0.
      index.resize(kOldIndexFirstPageOffset + (pages.size() + 1) * kOldIndexPageSize, 0);
      for (size_t k = 0; k < pages.size(); ++k) {
        std::vector<uint8_t> page = pages[k];
        const int32_t number = static_cast<int32_t>(pages.size() + 1 - k);
        WriteInt32Value(page.data() + kPageNextPageOffset, k + 1 < pages.size() ? number - 1 : 0);
        Scramble(page.data(), page.size());
        std::copy(page.begin(), page.end(), index.begin() + kOldIndexFirstPageOffset + (number - 1) * kOldIndexPageSize);
      }
    }
  }

  // The full-text parameters as a stream over raw pages: the stop-word
  // count, each word with its length, then the two default character sets.
  static std::vector<std::vector<uint8_t>> ParamPages(const std::vector<std::string>& words) {
    // The stream always holds the count and both character sets, so at least one page comes out.
    std::vector<uint8_t> stream;
    auto put = [&](int32_t value) {
      const std::vector<uint8_t> bytes = OldInt32(value);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    put(static_cast<int32_t>(words.size()));
    for (const std::string& word : words) {
      put(static_cast<int32_t>(word.size()));
      stream.insert(stream.end(), word.begin(), word.end());
    }
    for (const char* set : {" \t\r\n.,;:", "0123456789"}) {
      put(32);
      std::vector<uint8_t> image(32, 0);
      // Each set is a 32-byte bitmap with bit c % 8 of byte c / 8 set for each character c. For
      // example, '.' (46) sets bit 6 of byte 5.
      for (const char* c = set; *c != 0; ++c) image[static_cast<uint8_t>(*c) / 8] |= uint8_t(1u << (*c % 8));
      stream.insert(stream.end(), image.begin(), image.end());
    }
    const size_t payload = kOldIndexPageSize - kPageHeaderSize;
    std::vector<std::vector<uint8_t>> pages;
    // Each page carries up to payload bytes after its raw-page header, and the last page is
    // zero-filled after its data.
    for (size_t start = 0; start < stream.size(); start += payload) {
      std::vector<uint8_t> page(kOldIndexPageSize, 0);
      page[kPageTypeOffset] = kPageTypeRaw;
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(start), std::min(payload, stream.size() - start),
                  page.begin() + kPageHeaderSize);
      pages.push_back(std::move(page));
    }
    return pages;
  }

  // These are mutable because Build is const. BuildBlobs fills them and BuildData reads them.
  // blob_refs_ holds one list of (first block, stamp) pairs per record.
  mutable std::vector<std::vector<std::pair<int32_t, int32_t>>> blob_refs_;
  mutable int32_t last_stamp_ = 0;
};

}  // namespace vorlek::testing
