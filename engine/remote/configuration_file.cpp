/*
 * Turns the configuration model into the bytes of the server configuration file and back, and
 * reads and writes that file on disk. WriteConfigurationStream and ReadConfigurationStream walk
 * the items in one fixed order, through a small writer and a bounds-checking reader, with version
 * tests deciding which fields exist. TConfigurationFile puts an 8-byte version before the stream.
 * From 4.00 on it compresses and enciphers the stream with a cipher built in SetPassword, which
 * the constructor calls so Encode and Decode always have one. Read and Write move the file bytes,
 * and Write passes the backup name along with the data.
 */
#include "engine/remote/configuration_file.h"

#include <cstring>
#include <utility>

#include "engine/lib/durable_file.h"
#include "engine/lib/field_types.h"
#include "engine/lib/last_error.h"
#include "engine/lib/md5.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The smallest stream image of one list entry, so a count can be checked
// against the bytes left before anything is allocated for it.
constexpr size_t kTextMinSize = 4;
// A user's fixed part is four texts (name, stored text, Password, Description) and the
// Administrator flag, so 4*4+1 = 17 bytes. The version-gated MaxConnections word is left out so
// the bound holds for every version.
constexpr size_t kUserMinSize = 4 * kTextMinSize + 1;
// A database is its name and Path texts plus the 4-byte count of its users; the version-gated
// Description is not counted.
constexpr size_t kDatabaseMinSize = 2 * kTextMinSize + 4;
// One granted user is a name text and the 32-bit Rights.
constexpr size_t kEntryUserMinSize = kTextMinSize + 4;
// A procedure is its name text and the 4-byte count of its users.
constexpr size_t kProcedureMinSize = kTextMinSize + 4;
// An event is its name and Description texts plus the fixed record: RunKind 1, four date-times 32,
// Interval slot 4, weekday flags 7, two bytes, month flags 12 and LastRun 8, giving
// 8+1+32+4+7+1+1+12+8 = 74 bytes.
constexpr size_t kEventMinSize = 2 * kTextMinSize + 1 + 4 * 8 + 4 + 7 + 1 + 1 + 12 + 8;

// Only layouts before the first packed version scramble text bytes; reader and writer each decide
// this once, from the version.
bool ScramblesTexts(int64_t version) { return version < kConfigFirstPackedVersion; }

// Appends each encoding to a growing byte buffer. Fixed-width values go through the library's
// value writers, and Text scrambles its bytes when the version needs it.
class TStreamWriter {
 public:
  explicit TStreamWriter(int64_t version) : scramble_(ScramblesTexts(version)) {}

  void Byte(uint8_t value) { bytes_.push_back(value); }
  void Flag(bool value) { Byte(value ? 1 : 0); }
  void Word(uint16_t value) { Put(2, [&](uint8_t* at) { WriteUInt16Value(at, value); }); }
  // The unsigned value is written through the signed 32-bit writer, and the reader's DWord casts
  // it back to unsigned.
  void DWord(uint32_t value) { Put(4, [&](uint8_t* at) { WriteInt32Value(at, static_cast<int32_t>(value)); }); }
  void DateTime(TDateTime value) { Put(8, [&](uint8_t* at) { WriteDoubleValue(at, value); }); }
  void Count(size_t count) { DWord(static_cast<uint32_t>(count)); }
  void Text(std::string_view text) {
    // The model never holds longer texts; cutting here keeps the file
    // readable whatever happens above.
    const std::string_view stored = text.substr(0, kMaxConfigTextLength);
    // The length prefix is that of the cut text, so the prefix and the bytes that follow always
    // agree.
    Count(stored.size());
    const size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), stored.begin(), stored.end());
    // Scrambling runs in place over only the bytes just appended, starting at the offset recorded
    // before the insert.
    if (scramble_) ScrambleBytes(bytes_.data() + at, stored.size(), kPlainLayoutTextSeed);
  }
  void Texts(const std::vector<std::string>& texts) {
    Count(texts.size());
    for (const std::string& text : texts) Text(text);
  }
  template <size_t N>
  void Flags(const std::array<bool, N>& flags) {
    for (bool flag : flags) Flag(flag);
  }

  // Moves the buffer out; call it once, after the last item.
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  // Grows the buffer first, then lets the callback fill the new tail, so each value lands right
  // after the previous one.
  template <typename F>
  void Put(size_t size, F write) {
    bytes_.resize(bytes_.size() + size);
    write(bytes_.data() + bytes_.size() - size);
  }

  bool scramble_;
  std::vector<uint8_t> bytes_;
};

// Reads front to back from a position that only advances. Every read goes through Take, which
// raises EConfigurationCorrupt instead of reading past the end.
class TStreamReader {
 public:
  TStreamReader(std::span<const uint8_t> bytes, int64_t version)
      : bytes_(bytes), scramble_(ScramblesTexts(version)) {}

  uint8_t Byte() { return *Take(1); }
  bool Flag() { return Byte() != 0; }
  uint16_t Word() { return ReadUInt16Value(Take(2)); }
  uint32_t DWord() { return static_cast<uint32_t>(ReadInt32Value(Take(4))); }
  TDateTime DateTime() { return ReadDoubleValue(Take(8)); }
  // A count of entries each at least min_entry_size bytes long.
  size_t Count(size_t min_entry_size) {
    const uint32_t count = DWord();
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 20 bytes
    // left and entries of at least 9 bytes, 20/9 = 2, so a count of 3 fails before any vector is
    // sized.
    if (count > Remaining() / min_entry_size) Fail("a count larger than the data left");
    return count;
  }
  std::string Text() {
    const uint32_t length = DWord();
    // The length is checked before Take, so an oversized length fails with this message rather
    // than as an early end of the stream.
    if (length > kMaxConfigTextLength) Fail("a text longer than 255 characters");
    const uint8_t* at = Take(length);
    std::string text(reinterpret_cast<const char*>(at), length);
    // Unscrambles the copy and leaves the input bytes untouched.
    if (scramble_) ScrambleBytes(text.data(), text.size(), kPlainLayoutTextSeed);
    return text;
  }
  std::vector<std::string> Texts() {
    // The vector is sized only after Count has checked the number against the bytes left.
    std::vector<std::string> texts(Count(kTextMinSize));
    for (std::string& text : texts) text = Text();
    return texts;
  }
  template <size_t N>
  void Flags(std::array<bool, N>& flags) {
    for (bool& flag : flags) flag = Flag();
  }

  [[noreturn]] void Fail(const std::string& what) const {
    // The reported position is how far the reader had got when it failed; for a bad count or text
    // length, that is just past the 32-bit field.
    throw EConfigurationCorrupt("configuration stream corrupt at byte " + std::to_string(position_) + ": " + what);
  }

 private:
  size_t Remaining() const { return bytes_.size() - position_; }
  const uint8_t* Take(size_t size) {
    if (size > Remaining()) Fail("the stream ends early");
    const uint8_t* at = bytes_.data() + position_;
    position_ += size;
    return at;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool scramble_;
};

// Inserts a default entry under the name and returns it for the caller to fill. A name already
// present fails the read, and the message uses the stored key because name has been moved from.
template <typename T>
T& AddUnique(TNameMap<T>& map, std::string name, const TStreamReader& reader) {
  auto [it, added] = map.try_emplace(std::move(name));
  if (!added) reader.Fail("the name '" + it->first + "' given twice");
  return it->second;
}

// Writes one list of granted users as a count followed by name and Rights pairs, the shape
// ReadEntryUsers reads.
void WriteEntryUsers(TStreamWriter& writer, const TNameMap<TAccountGrant>& users) {
  writer.Count(users.size());
  for (const auto& [name, user] : users) {
    writer.Text(name);
    writer.DWord(user.Rights);
  }
}

void ReadEntryUsers(TStreamReader& reader, TNameMap<TAccountGrant>& users) {
  const size_t count = reader.Count(kEntryUserMinSize);
  for (size_t i = 0; i < count; ++i) {
    std::string name = reader.Text();
    // Since C++17 the right side of = is evaluated first, so the Rights are read before the name
    // is inserted and checked for a repeat.
    AddUnique(users, std::move(name), reader).Rights = reader.DWord();
  }
}

void WriteEvent(TStreamWriter& writer, const TConfigEvent& event) {
  writer.Text(event.Description);
  writer.Byte(event.RunKind);
  writer.DateTime(event.StartDate);
  writer.DateTime(event.EndDate);
  writer.DateTime(event.StartTime);
  writer.DateTime(event.EndTime);
  writer.Word(event.Interval);
  // These two flags fill the high half of the 32-bit Interval slot, which the reader takes as one
  // DWord. The record keeps its size even though the reader drops them.
  writer.Flag(event.weekday_flags[0]);
  writer.Flag(event.weekday_flags[1]);
  writer.Flags(event.weekday_flags);
  writer.Byte(event.day_byte);
  writer.Byte(event.weekday_byte);
  writer.Flags(event.month_flags);
  writer.DateTime(event.LastRun);
}

void ReadEvent(TStreamReader& reader, TConfigEvent& event) {
  event.Description = reader.Text();
  event.RunKind = reader.Byte();
  event.StartDate = reader.DateTime();
  event.EndDate = reader.DateTime();
  event.StartTime = reader.DateTime();
  event.EndTime = reader.DateTime();
  // Only the low 16 bits are kept; the upper two bytes are the two flags written after Interval.
  event.Interval = static_cast<uint16_t>(reader.DWord() & 0xFFFF);
  reader.Flags(event.weekday_flags);
  event.day_byte = reader.Byte();
  event.weekday_byte = reader.Byte();
  reader.Flags(event.month_flags);
  event.LastRun = reader.DateTime();
}

// Accepts versions from 0 through the current one. A negative or newer version counts as
// corruption, both when reading and when encoding.
void CheckVersion(int64_t version) {
  if (version < 0 || version > kConfigFileVersion)
    throw EConfigurationCorrupt("unknown configuration file version " + std::to_string(version));
}

}  // namespace

std::string ConfigurationFileName(std::string_view server_config_file_name) {
  // Only a blank-only name falls back to the default base name; any other name is used as given,
  // without trimming.
  const std::string_view base =
      TrimBlanks(server_config_file_name).empty() ? kDefaultConfigFileBaseName : server_config_file_name;
  return ChangeFileExtension(base, kConfigFileExtension, kConfigFileExtension);
}

std::string ConfigurationBackupName(std::string_view file_name) {
  return ChangeFileExtension(file_name, kConfigFileExtension, kConfigBackupExtension);
}

// Writes the items in the one order ReadConfigurationStream reads them. Each version test here
// must match the one there, or later items would be read from the wrong bytes.
std::vector<uint8_t> WriteConfigurationStream(const TConfigurationData& data, int64_t version) {
  TStreamWriter writer(version);
  const TConfigSettings& settings = data.settings;
  writer.Texts(settings.allowed_addresses);
  writer.Texts(settings.blocked_addresses);
  writer.Flag(settings.DenyLogins);
  writer.Word(settings.MaxConnections);
  writer.Word(settings.ConnectionTimeout);
  writer.Word(settings.DeadSessionInterval);
  writer.Word(settings.DeadSessionExpiration);
  writer.Word(settings.MaxDeadSessions);
  writer.Text(settings.TempDirectory);

  writer.Count(data.users.size());
  for (const auto& [name, user] : data.users) {
    writer.Text(name);
    writer.Text(user.stored_text);
    writer.Text(user.Password);
    writer.Text(user.Description);
    writer.Flag(user.Administrator);
    // Versions before the per-user limit omit the field entirely, rather than writing it as zero.
    if (version >= kConfigUserMaxConnectionsVersion) writer.Word(user.MaxConnections);
  }

  writer.Count(data.databases.size());
  for (const auto& [name, database] : data.databases) {
    writer.Text(name);
    if (version >= kConfigDatabaseDescriptionVersion) writer.Text(database.Description);
    writer.Text(database.Path);
    WriteEntryUsers(writer, database.users);
  }

  if (version >= kConfigProceduresVersion) {
    writer.Count(data.procedures.size());
    for (const auto& [name, procedure] : data.procedures) {
      writer.Text(name);
      WriteEntryUsers(writer, procedure.users);
    }
  }

  // Events exist from the first packed version on; older streams end after the databases.
  if (version >= kConfigFirstPackedVersion) {
    writer.Count(data.events.size());
    for (const auto& [name, event] : data.events) {
      writer.Text(name);
      WriteEvent(writer, event);
    }
  }
  return writer.Take();
}

// Fills a fresh TConfigurationData, so fields that an older version lacks keep that type's
// defaults.
TConfigurationData ReadConfigurationStream(std::span<const uint8_t> stream, int64_t version) {
  CheckVersion(version);
  TStreamReader reader(stream, version);
  TConfigurationData data;
  TConfigSettings& settings = data.settings;
  settings.allowed_addresses = reader.Texts();
  settings.blocked_addresses = reader.Texts();
  settings.DenyLogins = reader.Flag();
  settings.MaxConnections = reader.Word();
  settings.ConnectionTimeout = reader.Word();
  settings.DeadSessionInterval = reader.Word();
  settings.DeadSessionExpiration = reader.Word();
  settings.MaxDeadSessions = reader.Word();
  settings.TempDirectory = reader.Text();

  // Each list count is bounded by its entry minimum before the loop, so a damaged count cannot run
  // the loop beyond what the bytes left could hold.
  const size_t user_count = reader.Count(kUserMinSize);
  for (size_t i = 0; i < user_count; ++i) {
    std::string name = reader.Text();
    // The name is read before AddUnique inserts it; the remaining fields are then read straight
    // into the stored entry.
    TAccountUser& user = AddUnique(data.users, std::move(name), reader);
    user.stored_text = reader.Text();
    user.Password = reader.Text();
    user.Description = reader.Text();
    user.Administrator = reader.Flag();
    if (version >= kConfigUserMaxConnectionsVersion) user.MaxConnections = reader.Word();
  }

  const size_t database_count = reader.Count(kDatabaseMinSize);
  for (size_t i = 0; i < database_count; ++i) {
    std::string name = reader.Text();
    TAccountDatabase& database = AddUnique(data.databases, std::move(name), reader);
    if (version >= kConfigDatabaseDescriptionVersion) database.Description = reader.Text();
    database.Path = reader.Text();
    ReadEntryUsers(reader, database.users);
  }

  if (version >= kConfigProceduresVersion) {
    const size_t procedure_count = reader.Count(kProcedureMinSize);
    for (size_t i = 0; i < procedure_count; ++i) {
      std::string name = reader.Text();
      ReadEntryUsers(reader, AddUnique(data.procedures, std::move(name), reader).users);
    }
  }

  if (version >= kConfigFirstPackedVersion) {
    const size_t event_count = reader.Count(kEventMinSize);
    for (size_t i = 0; i < event_count; ++i) {
      std::string name = reader.Text();
      ReadEvent(reader, AddUnique(data.events, std::move(name), reader));
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

TConfigurationFile::TConfigurationFile(TDataEngine& engine, std::string file_name, std::string_view password)
    : engine_(engine), file_name_(std::move(file_name)) {
  // Calling SetPassword here creates the cipher, since cipher_ starts empty and Encode and Decode
  // dereference it.
  SetPassword(password);
}

TConfigurationFile::~TConfigurationFile() = default;

bool TConfigurationFile::SetPassword(std::string_view password) {
  // An empty password and the built-in key text give the same key, so switching between them
  // reports no change.
  const std::string_view key_text = password.empty() ? kDefaultConfigPassword : password;
  // The cipher is rebuilt only when none exists yet or when the key text differs from the current
  // one in some byte.
  if (cipher_ && key_text == password_) return false;
  // The cipher is keyed with the MD5 digest of the key text, not with the text itself.
  const TMD5Digest digest = MD5DigestString(key_text);
  cipher_ = engine_.CryptoInit(digest.data(), static_cast<uint32_t>(digest.size()));
  password_ = std::string(key_text);
  return true;
}

std::vector<uint8_t> TConfigurationFile::Encode(const TConfigurationData& data, int64_t version) {
  CheckVersion(version);
  std::vector<uint8_t> stream = WriteConfigurationStream(data, version);
  // The 8-byte version comes first and is never enciphered, so Decode can pick the layout before
  // touching the rest.
  std::vector<uint8_t> file(kConfigVersionSize);
  WriteInt64Value(file.data(), version);
  // Layouts before 4.00 are stored plain after the version.
  if (version < kConfigFirstPackedVersion) {
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
  }
  std::vector<uint8_t> packed =
      engine_.CompressBuffer(stream.data(), static_cast<uint32_t>(stream.size()), kConfigCompressionLevel);
  // Compression comes before enciphering, and Decode undoes them in reverse order. The ciphertext
  // replaces the compressed bytes in place, so no length is added.
  engine_.EncryptBuffer(*cipher_, packed.data(), static_cast<uint32_t>(packed.size()));
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

TConfigurationData TConfigurationFile::Decode(std::span<const uint8_t> file_bytes) {
  // Both size limits are checked before any decoding, so a truncated or oversized file fails
  // before anything is copied or unpacked.
  if (file_bytes.size() < kConfigVersionSize)
    throw EConfigurationCorrupt("configuration file shorter than its version");
  if (file_bytes.size() > kMaxConfigFileSize) throw EConfigurationCorrupt("configuration file too large");
  const int64_t version = ReadInt64Value(file_bytes.data());
  CheckVersion(version);
  const std::span<const uint8_t> rest = file_bytes.subspan(kConfigVersionSize);
  if (version < kConfigFirstPackedVersion) return ReadConfigurationStream(rest, version);
  // The bytes are copied because decryption works in place and the input span is read-only.
  std::vector<uint8_t> packed(rest.begin(), rest.end());
  engine_.DecryptBuffer(*cipher_, packed.data(), static_cast<uint32_t>(packed.size()));
  // Decompression is capped at kMaxConfigStreamSize, so a small file cannot expand into an
  // unbounded buffer.
  const std::vector<uint8_t> stream =
      engine_.UncompressBuffer(packed.data(), static_cast<uint32_t>(packed.size()), kMaxConfigStreamSize);
  return ReadConfigurationStream(stream, version);
}

bool TConfigurationFile::Read(std::string_view name, TConfigurationData& data) {
  std::vector<uint8_t> bytes;
  if (!ReadFileLimited(name, kMaxConfigFileSize, bytes)) {
    // The OS error is taken right after the failed read, while it still belongs to that read.
    const uint32_t error = GetLastOSError();
    // A missing file or folder returns false; any other failure raises.
    if (error == kOSErrorFileNotFound || error == kOSErrorPathNotFound) return false;
    // An out-of-memory error from the limited read is reported as an oversized file.
    if (error == kOSErrorNotEnoughMemory) throw EConfigurationCorrupt("configuration file too large");
    throw EConfigurationCorrupt("cannot read the configuration file (OS error " + std::to_string(error) + ")");
  }
  // Decode raises on damaged content, so data is assigned only for a file that decoded completely.
  data = Decode(bytes);
  return true;
}

void TConfigurationFile::Write(const TConfigurationData& data) {
  const std::vector<uint8_t> bytes = Encode(data);
  if (!WriteFileDurably(file_name_, bytes.data(), bytes.size(), BackupFileName())) {
    // SaveOSError comes first, so the failed write's OS error is recorded before RaiseError raises
    // VORLEK_WRITEERR naming the file.
    engine_.SaveOSError();
    engine_.RaiseError(VORLEK_WRITEERR, {.table = file_name_});
  }
}

}  // namespace vorlek
