#pragma once
// Disk files of a test: a fresh folder removed with everything in it, and the
// whole-file reads and writes a test makes there.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlek::testing {

// A fresh folder "vorlek_<purpose>_XXXXXX" under the system's temporary
// directory. Tests make files read-only and folders unwritable; the write bits
// of the folder and of its entries are restored before it is removed, so that
// the removal does not depend on who runs the tests.
class TTempFolder {
 public:
  explicit TTempFolder(std::string_view purpose) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vorlek_" + std::string(purpose) + "_XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
    directory_ = pattern;
    path_ = pattern + "/";
  }
  ~TTempFolder() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(directory_, fs::perms::owner_all, ignored);
    for (const auto& entry : fs::directory_iterator(directory_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    fs::remove_all(directory_, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  // The folder with its trailing separator, as the engine writes directory
  // paths.
  const std::string& Path() const { return path_; }
  // The folder without the trailing separator.
  const std::string& Directory() const { return directory_; }
  // The full name of entry inside the folder.
  std::string operator/(std::string_view entry) const { return path_ + std::string(entry); }

 private:
  std::string directory_;
  std::string path_;
};

// The bytes of a file; "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content of a file, making it when missing.
inline void WriteWholeFile(const std::string& name, std::string_view content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace vorlek::testing
