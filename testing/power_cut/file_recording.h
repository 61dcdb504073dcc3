#pragma once
// A record of every change a process makes to the files of one folder, and
// the folder a power cut at any step of it would leave.
//
// The recording is made by the redefined file calls of file_calls.c, linked
// into the program that records: every create, write, cut, flush (of a file
// or of the folder), rename, link and delete in the folder becomes a step.
// A power cut keeps only what was made durable: a file's writes and cuts up
// to its last flush, and the folder's entries (creations, renames, links,
// deletes) as of the folder's last flush. What was not flushed is lost,
// kept, or torn (some of its 512-byte sectors written, others not).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorlek::testing {

enum class TFileStepKind : uint8_t {
  // A file in the folder when the recording began (name, bytes: its content).
  Exists,
  // A new, empty file (name).
  Create,
  // bytes written at offset.
  Write,
  // The file cut or extended to offset bytes.
  Cut,
  // The file's content flushed to disk.
  Flush,
  // The folder's entries flushed to disk (name: the folder).
  FlushFolder,
  // name renamed to new_name, replacing what new_name named.
  Rename,
  // new_name made a second name of the file name names.
  Link,
  // name removed.
  Delete,
  // A change the recorder cannot follow (bytes: what it was).
  Unknown,
};

struct TFileStep {
  TFileStepKind kind = TFileStepKind::Unknown;
  // The file the step changes, numbered by the recording (0: none).
  uint32_t file = 0;
  // Names are relative to the recorded folder.
  std::string name;
  std::string new_name;
  int64_t offset = 0;
  std::string bytes;
};

std::string Describe(const TFileStep& step);

// Starts recording the changes under folder (a path with or without its
// trailing separator); its files become the first steps. One recording at a
// time, in one process.
void StartFileRecording(const std::string& folder);
// Ends the recording: its steps.
std::vector<TFileStep> StopFileRecording();

void SaveFileSteps(const std::vector<TFileStep>& steps, const std::string& file_name);
std::vector<TFileStep> LoadFileSteps(const std::string& file_name);

// How a cut treats what was not flushed.
// NewestOnly: of each file's unflushed writes only its newest reached the
// disk (the system writes out in an order of its own), its unflushed cuts
// none.
enum class TUnflushed : uint8_t { Lost, Kept, NewestOnly, Random };

// The files (name -> content) the folder holds after a power cut right
// before steps[cut] (cut == steps.size(): after the last). With Random each
// unflushed write is lost, kept or torn and each unflushed cut is made or
// not, and the folder's names may be on disk as of a later step than its
// last flush (its changes written out in order up to that step), all drawn
// from seed.
std::map<std::string, std::string> FolderAfterCut(const std::vector<TFileStep>& steps, size_t cut,
                                                  TUnflushed unflushed, uint64_t seed = 0);

// The files as the process left them at the end of the steps, with no cut.
std::map<std::string, std::string> FolderAsShown(const std::vector<TFileStep>& steps);

// Replaces every file of folder with files.
void WriteFolder(const std::string& folder, const std::map<std::string, std::string>& files);
// The files of folder, name -> content.
std::map<std::string, std::string> ReadFolder(const std::string& folder);

}  // namespace vorlek::testing
