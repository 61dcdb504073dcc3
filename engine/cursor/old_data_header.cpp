/*
 * Builds a current-layout data header from the 127-byte header of a table of versions 0..5.
 * ConvertOldDataHeader first fills a TTableFileHeader with the fields every table file shares,
 * then sets the data-file fields through a TDataFileHeader made from that image. The returned
 * header is common's image, read only after all data fields are set. The description and the
 * password come through ReadOldShortString, which unscrambles them when the old header's encrypted
 * byte is set.
 */
#include "engine/cursor/old_data_header.h"

#include <array>
#include <cstring>

#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The short string at offset, unscrambled first when the header is encrypted.
std::string ReadOldShortString(const TTableFileHeader::TImage& old_header, uint32_t offset, uint32_t length,
                               bool scrambled) {
  // Room is sized for the longer text plus its length byte; the static_assert keeps the password
  // within it.
  std::array<uint8_t, 1 + kOldDataHeaderDescriptionLength> room{};
  static_assert(kOldDataHeaderPasswordLength <= kOldDataHeaderDescriptionLength);
  // The length byte is copied with the text because both were scrambled together as one run.
  std::memcpy(room.data(), old_header.data() + offset, 1 + length);
  // Unscrambling runs before the length is read, since the length byte is scrambled too.
  if (scrambled) ScrambleBytes(room.data(), 1 + length, kOldHeaderScrambleSeedHigh, kOldHeaderScrambleSeedLow);
  return ReadShortString(room.data(), length);
}

}  // namespace

TConvertedDataHeader ConvertOldDataHeader(const TTableFileHeader::TImage& old_header,
                                          const TMD5Digest& signature_digest) {
  const uint8_t* old = old_header.data();
  TConvertedDataHeader converted;
  TTableFileHeader common(kDataHeaderChangedOffset);
  // The old counter is read as a signed dword and kept bit for bit as unsigned.
  common.SetChangeCounter(static_cast<uint32_t>(ReadInt32Value(old + kOldDataHeaderChangeCounterOffset)));
  common.SetVersion(old[kOldDataHeaderVersionOffset]);
  common.SetSignatureDigest(signature_digest);
  common.SetFreeListHead(ReadInt32Value(old + kOldDataHeaderFreeRecordOffset));
  common.SetNextBufferNumber(ReadInt32Value(old + kOldDataHeaderNextRecordOffset));

  TDataFileHeader data(common.Image());
  const int32_t last_record_id = ReadInt32Value(old + kOldDataHeaderLastRecordIDOffset);
  data.SetLastRecordID(last_record_id);
  // The last autoinc starts at the last RecordID, since these versions handed out AutoInc values
  // from it.
  data.SetLastAutoInc(last_record_id);
  data.SetRecordCount(0);
  data.SetRecordSize(ReadUInt16Value(old + kOldDataHeaderRecordSizeOffset));
  data.SetFieldCount(ReadUInt16Value(old + kOldDataHeaderFieldCountOffset));
  data.SetBlobFieldCount(ReadUInt16Value(old + kOldDataHeaderBlobFieldCountOffset));
  data.SetBlobBlockSize(ReadInt32Value(old + kOldDataHeaderBlobBlockSizeOffset));
  data.SetBlobStamp(ReadInt32Value(old + kOldDataHeaderBlobStampOffset));
  data.SetIndexPageSize(kOldTableIndexPageSize);
  data.SetStoredLastUpdate(ReadDoubleValue(old + kOldDataHeaderLastUpdateOffset));

  const bool encrypted = old[kOldDataHeaderEncryptedOffset] != 0;
  data.SetDescription(
      ReadOldShortString(old_header, kOldDataHeaderDescriptionOffset, kOldDataHeaderDescriptionLength, encrypted));
  data.SetEncrypted(encrypted);
  // The password check is left zero; an encrypted table's password text goes back to the caller in
  // converted.password.
  data.SetPasswordCheck(TPasswordCheck{});
  if (encrypted) {
    converted.password =
        ReadOldShortString(old_header, kOldDataHeaderPasswordOffset, kOldDataHeaderPasswordLength, true);
  }
  // The locale ID is stored as two words, low word first; they are joined into one dword.
  data.SetLocaleID(MakeLongValue(ReadUInt16Value(old + kOldDataHeaderLocaleLowOffset),
                                 ReadUInt16Value(old + kOldDataHeaderLocaleHighOffset)));
  data.SetUserMajorVersion(ReadUInt16Value(old + kOldDataHeaderUserMajorVersionOffset));
  data.SetUserMinorVersion(ReadUInt16Value(old + kOldDataHeaderUserMinorVersionOffset));
  converted.header = common.Image();
  return converted;
}

}  // namespace vorlek
