#pragma once
// TBookWriter: makes a book's two tables in a directory and fills them. The
// sample book's generator, the tests and the benchmark write books through
// it. Texts are code page 1256 bytes; the tables are created under the
// Persian locale, whose code page that is.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class TDataCursor;
class TDataDirectory;
class TDataSession;
class TQueryStatement;

// Persian (code page 1256).
inline constexpr uint32_t kBookLocaleId = 0x0429;

class TBookWriter {
 public:
  // Opens the directory (which must exist) and creates both tables in it,
  // replacing tables of the same names.
  explicit TBookWriter(const std::string& data_path);
  ~TBookWriter();
  TBookWriter(const TBookWriter&) = delete;
  TBookWriter& operator=(const TBookWriter&) = delete;

  void AddGroup(int32_t id, int32_t father_id, std::string_view name, int32_t order);
  // group_id empty: the answer's group is NULL.
  void AddAnswer(int32_t id, std::optional<int32_t> group_id, std::string_view summary);
  // Runs any statement on the book's directory.
  void Run(const std::string& sql);

 private:
  TDataSession* session_;
  TDataDirectory* directory_;
  std::unique_ptr<TQueryStatement> statement_;
  // A cursor on each table while the book is written: the tables stay open.
  std::vector<std::unique_ptr<TDataCursor>> open_tables_;
};

}  // namespace vorlek
