// Recovers a dead writer's journal of any content: the input is written as
// the only journal of a folder that holds one small table file, and the
// recovery of that file's journals runs. An engine error (a journal that
// cannot be put back) is an expected outcome; any other exception, a crash
// or a sanitizer report is a fault, and so is a write to any file but the
// folder's own (the folder holds nothing else; a file beside it must stay as
// it was).
//
// Input: the journal's bytes, as a writer of either version leaves them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/core/commit_journal.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

constexpr size_t kTableSize = 4096;
constexpr size_t kBesideSize = 64;

void Recover(const uint8_t* data, size_t size) {
  testing::TTempFolder parent("journal_fuzz");
  const std::string folder = parent.Path() + "db/";
  std::filesystem::create_directory(folder);
  testing::WriteWholeFile(folder + "t.dat", std::string(kTableSize, 'T'));
  testing::WriteWholeFile(parent.Path() + "t.dat", std::string(kBesideSize, 'B'));
  testing::WriteWholeFile(folder + "~journal.1.1", std::string(reinterpret_cast<const char*>(data), size));
  (void)testing::RunsThrough([&] { RecoverCommitJournals(folder, {folder + "t.dat"}, 0, 0); });
  if (testing::ReadWholeFile(parent.Path() + "t.dat") != std::string(kBesideSize, 'B')) std::abort();
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Recover(data, size);
  return 0;
}
