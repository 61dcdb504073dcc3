#pragma once
// The open table as the files of one table see it, for tests and fuzz targets
// that work with a table file alone: the names errors carry, the flags the
// files set, the session settings and the cipher the test chooses; and a
// repair log that keeps its lines.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/table_services.h"
#include "engine/lib/md5.h"

namespace vorlek::testing {

class TFakeTable : public TTableServices {
 public:
  TFakeTable(std::string table_name, std::string database_name)
      : table_name(std::move(table_name)), database_name(std::move(database_name)) {}
  TFakeTable(const TFakeTable&) = delete;
  TFakeTable& operator=(const TFakeTable&) = delete;
  virtual ~TFakeTable() = default;

  bool InTransaction() const override { return in_transaction; }
  bool WrittenSinceOpen() const override { return written; }
  void SetWritten() override { written = true; }
  void SetModified() override { modified = true; }
  bool ForceBufferFlush() const override { return force_flush; }
  bool StrictChangeDetection() const override { return strict_change_detection; }
  TCryptoContext* CipherContext() override { return cipher.get(); }
  std::string TableName() const override { return table_name; }
  std::string DatabaseName() const override { return database_name; }

  // Enciphers the table's files with the cipher keyed by the password's
  // digest, as an open table does once a password matched.
  void UsePassword(std::string_view password) {
    const TMD5Digest digest = MD5DigestString(password);
    cipher = Engine().CryptoInit(digest.data(), static_cast<uint32_t>(digest.size()));
  }

  std::string table_name;
  std::string database_name;
  bool in_transaction = false;
  bool written = false;
  bool modified = false;
  bool force_flush = false;
  bool strict_change_detection = true;
  std::unique_ptr<TCryptoContext> cipher;
};

// A table that also answers the data file's password checks with the
// passwords its session knows: the first that matches becomes the table's
// cipher; none raises VORLEK_NOTSUFFTABLERIGHTS naming the table.
class TFakePasswordTable : public TFakeTable, public TTablePasswords {
 public:
  using TFakeTable::TFakeTable;

  void CheckPassword(const TPasswordCheck& check) override {
    for (const std::string& password : passwords) {
      if (PasswordCheckMatches(password, check)) {
        UsePassword(password);
        return;
      }
    }
    Engine().RaiseError(VORLEK_NOTSUFFTABLERIGHTS, {.table = TableName()});
  }

  std::vector<std::string> passwords;
};

// A verify or repair report, line by line.
class TRecordingLog : public TRepairLog {
 public:
  void DoRepairLog(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace vorlek::testing
