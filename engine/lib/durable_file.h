#pragma once
// Whole files that must survive a crash: a small file rewritten in one piece
// (a server's configuration, say) is never seen half-written, and a file that
// could not be read is moved out of the way instead of being overwritten.
//
// These calls keep the operating-system layer's conventions: a false or empty
// result leaves the thread's last error (engine/lib/last_error.h) set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

// Replaces the file's content with size bytes so that, whenever the process
// or the machine stops, the name holds either the whole old content or the
// whole new one. The bytes go to a fresh temporary file beside it (mode 0600:
// only the owner may read it), which is flushed to disk and then renamed over
// the name; the directory is flushed last. When previous_copy_name is not
// empty and the file exists, its old content is first kept under that name
// the same way, replacing an older copy. On failure the name is untouched and
// no temporary file is left.
bool WriteFileDurably(std::string_view name, const void* data, size_t size,
                      std::string_view previous_copy_name);

// Flushes the directory that holds the file named, so that the renames,
// creations and removals made in it survive a power cut. False on failure.
bool FlushDirectoryOf(std::string_view name);

// Flushes the named file's content to disk through a descriptor of its own
// (its other users' descriptors may be closed by now). False on failure.
bool FlushFileByName(std::string_view name);

// The whole file into bytes. False when it cannot be opened or read (last
// error 2 when it does not exist) or when it is longer than max_size bytes
// (last error 8, not enough memory).
bool ReadFileLimited(std::string_view name, size_t max_size, std::vector<uint8_t>& bytes);

// Renames the file to name + ".bad", or ".bad1", ".bad2" ... when that is
// taken, never replacing anything. The new name, or "" on failure.
std::string SetFileAside(std::string_view name);

// True when the name exists as a file (not a directory).
bool RegularFileExists(std::string_view name);

// Creates the directory with every missing parent; true when it exists
// afterwards.
bool ForceDirectories(std::string_view path);

// The name made absolute against the current directory, with "/" between its
// parts and "." and ".." parts resolved.
std::string ExpandFileName(std::string_view name);

}  // namespace vorlek
