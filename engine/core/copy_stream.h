#pragma once
// The whole-file copy stream: the content of backup files and table copies,
// and of files sent to and from a server.
//
// Layout (byte offsets from the start of the stream; integers little-endian):
//
//   offset  size  content
//   0       16    tag: the MD5 digest of "XBAEKI_TNYJ" (compressed streams only)
//   16      1     compression level 1-9
//   17      4     chunk 1: length L of the compressed bytes, signed 32-bit, > 0
//   21      L     chunk 1: zlib stream of at most kCopyChunkSize source bytes
//   ...           further chunks in the same form
//
// At level 0 there is no tag and no level byte: the stream is the plain file
// content. A stream whose first 16 bytes are not the tag is read as plain
// content, so a plain file that happens to begin with the tag bytes is read as
// a compressed stream.
//
// The functions below run on shared file objects and their handles; the
// TEngineFile copy operations call them. The whole-file forms create or open
// the other file through the engine's file lists and return 0 or minus an
// engine error code when that fails; every other failure is raised: 9217 /
// 9218 for a failed read or write, 15001 when compression fails, 15002 for a
// damaged stream (a chunk that does not uncompress, a length out of range, a
// stream that ends inside a chunk).
//
// A copy holds the source's and the destination's file locks for its whole
// run, source first. The other file of a whole-file copy is created or opened
// before either lock is taken and closed after both are released, so the file
// lists' lock is never taken inside a file lock.
#include <cstdint>
#include <string_view>

#include "engine/core/base_file.h"
#include "engine/lib/md5.h"
#include "engine/lib/method_pointer.h"

namespace vorlek {

// Called with the name of the table file being copied and the percent done.
using TFileProgressEvent = TMethod<void(std::string_view file_name, uint16_t percent)>;

inline constexpr uint32_t kCopyChunkSize = 65528;  // source bytes per chunk
// The largest compressed chunk a reader accepts.
inline constexpr uint32_t kCopyMaxCompressedChunk = 2 * kCopyChunkSize;
inline constexpr uint32_t kCopyStreamTagSize = 16;
inline constexpr uint32_t kCopyStreamLevelOffset = 16;
inline constexpr uint32_t kCopyStreamHeaderSize = 17;  // tag and level byte
inline constexpr uint32_t kCopyChunkLengthSize = 4;
// The text whose digest tags a compressed stream; part of the file format.
inline constexpr std::string_view kCopyStreamTagText = "XBAEKI_TNYJ";

const TMD5Digest& CopyStreamTag();

// One open file taking part in a copy, with the name its errors carry.
struct TCopyFile {
  TBaseFile* file = nullptr;
  uint32_t handle = 0;
  std::string_view name;
};

// Progress reporting: called with 0 at the start, after a chunk whenever the
// percent has advanced by at least step since the last call, and with 100 at
// the end. The percent is the truncation of 100 x bytes processed / stream
// bytes (100 for an empty stream).
struct TCopyProgress {
  TFileProgressEvent event;
  uint16_t step = 0;
  std::string_view file_name;
};

// The whole of source into a new file (created, replacing any file of that
// name nobody has open), as a stream at level 0-9. -> 0 or minus an error code.
int32_t CopyFileCompressed(const TCopyFile& source, std::string_view destination_name,
                           bool destination_in_memory, int level, const TCopyProgress& progress);
// Fills destination from the start with the content of the named file: a
// stream written by CopyFileCompressed or a plain file. The source is opened
// exclusively; destination is cut to the copied length. -> 0 or minus an
// error code.
int32_t CopyFileUncompressed(const TCopyFile& destination, std::string_view source_name,
                             bool source_in_memory, const TCopyProgress& progress);
// The whole of source as one stream at destination's current position.
void CopyFileObjectCompressed(const TCopyFile& source, const TCopyFile& destination, int level,
                              const TCopyProgress& progress);
// Reads exactly one stream of a file of size content bytes from source's
// current position into destination (from its start, cut to size).
void CopyFileObjectUncompressed(const TCopyFile& source, const TCopyFile& destination, int64_t size,
                                const TCopyProgress& progress);
// Reads one stream of size content bytes from source's current position and
// drops it; compressed chunks are uncompressed, which checks them.
void SkipFileObjectStream(const TCopyFile& source, int64_t size);

}  // namespace vorlek
