#pragma once
// The server configuration file (".scf") and its previous copy (".scb").
//
// File:
//
//   offset  size  content
//   ------  ----  --------------------------------------------------------------
//        0     8  file version, signed 64-bit fixed point with 4 decimals,
//                 42200 (4.22) when written; never enciphered
//        8   ...  the configuration stream, compressed (a plain zlib stream at
//                 level 9) and then enciphered in place: whole 8-byte blocks
//                 with the configuration cipher (Blowfish-CBC keyed with the
//                 MD5 digest of the configuration password), a tail shorter
//                 than 8 bytes left as it is. No length is stored.
//
// Stream (integers little-endian): a text is a 32-bit length n <= 255 and n
// bytes; a list of texts a 32-bit count and the texts; a date-time an 8-byte
// double; a flag one byte (0 or 1 written, any non-zero read as set).
//
//   #   item                     encoding
//   --  -----------------------  ----------------------------------------------
//    1  allowed address patterns list of texts
//    2  blocked address patterns list of texts
//    3  DenyLogins               flag
//    4  MaxConnections           16-bit
//    5  ConnectionTimeout        16-bit
//    6  DeadSessionInterval      16-bit
//    7  DeadSessionExpiration    16-bit
//    8  MaxDeadSessions          16-bit
//    9  TempDirectory            text
//   10  users                    32-bit count; per user: name, stored text,
//                                Password, Description (texts), Administrator
//                                (flag), MaxConnections (16-bit, from 4.09)
//   11  databases                32-bit count; per database: name, Description
//                                (from 4.22), Path (texts), 32-bit count of
//                                users, per user: name (text), Rights (32-bit)
//   12  procedures (from 4.05)   32-bit count; per procedure: name (text),
//                                32-bit count of users, per user as above
//   13  events (from 4.00)       32-bit count; per event: name and the record
//                                below
//
// Event record:
//
//   size  field
//   ----  ------------------------------------------------------------------
//    var  Description (text)
//      1  RunKind
//     32  StartDate, EndDate, StartTime, EndTime (date-times)
//      4  Interval in the low 2 bytes; the high 2 bytes repeat weekday flags 1
//         and 2 and are ignored on reading
//      7  weekday flags, Sunday first
//      1  day byte
//      1  weekday byte
//     12  month flags, January first
//      8  LastRun (date-time)
//
// Older layouts, by the version:
// - below 4.00: items 1 to 11 stand plain after the version (neither
//   compressed nor enciphered), every text's bytes scrambled (ScrambleBytes
//   with kPlainLayoutTextSeed); no user MaxConnections (100), no database
//   Description;
// - 4.00 to 4.04: compressed and enciphered, without item 12;
// - 4.05 to 4.21: the current layout without the version-gated fields it
//   predates.
//
// Reading is strict, since a damaged file must never load as a different
// configuration: a short stream, a count that the remaining bytes cannot
// hold, a text over 255 characters, a name given twice, a file or stream
// beyond its size limit, or a version newer than this server's makes the
// file corrupt.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/remote/configuration.h"

namespace vorlek {

inline constexpr int64_t kConfigFileVersion = 42200;              // 4.22
inline constexpr int64_t kConfigFirstPackedVersion = 40000;       // 4.00: compressed and enciphered
inline constexpr int64_t kConfigProceduresVersion = 40500;        // item 12 from 4.05
inline constexpr int64_t kConfigUserMaxConnectionsVersion = 40900;  // 4.09
inline constexpr int64_t kConfigDatabaseDescriptionVersion = 42200;  // 4.22
inline constexpr size_t kConfigVersionSize = 8;
inline constexpr int kConfigCompressionLevel = 9;
// The fixed two-byte seed of the oldest layout's text scrambling.
inline constexpr uint16_t kPlainLayoutTextSeed = 0x5AC3;
// No real configuration comes near these sizes; they bound what a damaged or
// hostile file can make the server allocate.
inline constexpr size_t kMaxConfigFileSize = 16u << 20;
inline constexpr size_t kMaxConfigStreamSize = 64u << 20;

inline constexpr std::string_view kConfigFileExtension = ".scf";
inline constexpr std::string_view kConfigBackupExtension = ".scb";
inline constexpr std::string_view kDefaultConfigFileBaseName = "vorsvc";
// Keys the file when the server is given no configuration password. Peers'
// files rely on it; the server warns while it is in use.
inline constexpr std::string_view kDefaultConfigPassword = "marrowquint";

// A configuration file or stream that cannot be what the server wrote.
class EConfigurationCorrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "vorsvc.scf" for an empty name; else the name with ".scf" appended unless
// it already ends with ".scf" in any letter case.
std::string ConfigurationFileName(std::string_view server_config_file_name);
// The previous copy's name: a final ".scf" replaced by ".scb", else ".scb"
// appended.
std::string ConfigurationBackupName(std::string_view file_name);

// The stream of items 1..13 in the layout of the version (any version from
// 0 on; the server writes kConfigFileVersion). Below 4.00 the texts are
// scrambled and items 12 and 13 are left out.
std::vector<uint8_t> WriteConfigurationStream(const TConfigurationData& data, int64_t version);
// The inverse; raises EConfigurationCorrupt. Bytes after the last item are
// ignored.
TConfigurationData ReadConfigurationStream(std::span<const uint8_t> stream, int64_t version);

// The file of one configuration password.
class TConfigurationFile {
 public:
  TConfigurationFile(TDataEngine& engine, std::string file_name, std::string_view password);
  ~TConfigurationFile();

  const std::string& FileName() const { return file_name_; }
  std::string BackupFileName() const { return ConfigurationBackupName(file_name_); }
  const std::string& Password() const { return password_; }
  bool UsesBuiltInPassword() const { return password_ == kDefaultConfigPassword; }
  // Empty means the built-in password. True when the key changed (the
  // texts differ in any byte).
  bool SetPassword(std::string_view password);

  // The file's bytes for the data, in the layout of the version.
  std::vector<uint8_t> Encode(const TConfigurationData& data, int64_t version = kConfigFileVersion);
  // Raises EConfigurationCorrupt, or the engine's error of a failed
  // decompression.
  TConfigurationData Decode(std::span<const uint8_t> file_bytes);

  // Reads and decodes the named file (this file or its copy); false when it
  // does not exist, raises when it cannot be read or decoded.
  bool Read(std::string_view name, TConfigurationData& data);
  // Writes the data durably, keeping the file's old content as the previous
  // copy. Raises VORLEK_WRITEERR naming the file.
  void Write(const TConfigurationData& data);

 private:
  TDataEngine& engine_;
  std::string file_name_;
  std::string password_;
  std::unique_ptr<TCryptoContext> cipher_;
};

}  // namespace vorlek
