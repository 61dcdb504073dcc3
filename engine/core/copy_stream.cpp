/*
 * Writes and reads the whole-file copy stream. WriteStream turns a source file either into its
 * plain bytes or into a tagged header followed by length-prefixed compressed chunks.
 * ReadStreamStart detects that header, and the readers undo the chunks one at a time through
 * ReadChunk. Every I/O step goes through small helpers that raise an engine error instead of
 * returning a failure, so a caller sees either a full copy or an exception. TProgressReporter
 * turns processed byte counts into percent calls on the caller's event. Each public entry point
 * holds the source's file lock, then the destination's, around the work.
 */
#include "engine/core/copy_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/file_lists.h"

namespace vorlek {

namespace {

// ---------------------------------------------------------------------------
// Transfers that raise
// ---------------------------------------------------------------------------

[[noreturn]] void RaiseCopyError(TErrorCode code, std::string_view name) {
  Engine().RaiseError(code, {.table = name});
}

// -> bytes read (fewer only at the end of the file).
uint32_t ReadSome(const TCopyFile& source, void* buffer, uint32_t count) {
  int64_t moved = source.file->Read(source.handle, buffer, count);
  // A negative count or one larger than asked is a read failure. A short count is returned as it
  // is, and the caller decides whether it marks the end.
  if (moved < 0 || moved > int64_t{count}) RaiseCopyError(VORLEK_READERR, source.name);
  return static_cast<uint32_t>(moved);
}

void WriteAll(const TCopyFile& destination, const void* buffer, uint32_t count) {
  if (count == 0) return;  // a write of nothing would truncate
  if (destination.file->Write(destination.handle, buffer, count) != int64_t{count})
    RaiseCopyError(VORLEK_WRITEERR, destination.name);
}

// Returns the new absolute position, so a seek by 0 from the end yields the file size and a seek
// by 0 from the current position yields the current offset.
int64_t SeekTo(const TCopyFile& file, uint16_t origin, int64_t offset) {
  int64_t position = file.file->Seek(file.handle, origin, offset);
  if (position < 0) RaiseCopyError(VORLEK_READERR, file.name);
  return position;
}

// The destination ends where the copy ended, so nothing of an older, longer
// content survives behind it.
void TruncateAt(const TCopyFile& destination, int64_t length) {
  SeekTo(destination, kFileSeekStart, length);
  // A zero-byte write at the sought position is what cuts the file there, and it must report 0
  // bytes moved.
  if (destination.file->Write(destination.handle, nullptr, 0) != 0)
    RaiseCopyError(VORLEK_WRITEERR, destination.name);
}

// Stores the bytes low first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void PutInt32LE(uint8_t* target, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) target[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t GetInt32LE(const uint8_t* source) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= uint32_t{source[i]} << (8 * i);
  return static_cast<int32_t>(bits);
}

// ---------------------------------------------------------------------------
// Progress
// ---------------------------------------------------------------------------

class TProgressReporter {
 public:
  // progress_ is held by reference, so the TCopyProgress must outlive the reporter.
  // ReadObjectStream's local silent object meets this.
  TProgressReporter(const TCopyProgress& progress, int64_t total) : progress_(progress), total_(total) {}

  void Start() { Report(0); }
  void Advance(int64_t processed) {
    uint16_t percent = Percent(processed);
    // With step 10 and a last report of 20, a percent of 29 stays silent and 30 is reported. With
    // step 0, every chunk reports.
    if (percent >= last_ + progress_.step) Report(percent);
  }
  void Finish() { Report(100); }

 private:
  uint16_t Percent(int64_t processed) const {
    // An empty or unsized stream counts as done. Start still reports 0 directly, without passing
    // through here.
    if (total_ <= 0 || processed >= total_) return 100;
    if (processed <= 0) return 0;
    // This guards processed * 100 against overflow. For example, processed 1000 of total 4000
    // gives 25.
    if (processed <= std::numeric_limits<int64_t>::max() / 100)
      return static_cast<uint16_t>(processed * 100 / total_);
    return static_cast<uint16_t>(processed / (total_ / 100));  // total_ > processed > 2^56 here
  }
  void Report(uint16_t percent) {
    last_ = percent;
    if (progress_.event) progress_.event(progress_.file_name, percent);
  }

  const TCopyProgress& progress_;
  int64_t total_;
  uint16_t last_ = 0;
};

// ---------------------------------------------------------------------------
// Writing a stream
// ---------------------------------------------------------------------------

void WriteStream(const TCopyFile& source, const TCopyFile& destination, int level,
                 const TCopyProgress& progress) {
  // The level must fit the single header byte, so anything above 255 is raised as a compression
  // failure.
  if (level > std::numeric_limits<uint8_t>::max()) RaiseCopyError(VORLEK_COMPRESS, source.name);
  // The size is measured by seeking to the end, then the source is rewound, so the whole file is
  // copied whatever its earlier position.
  int64_t size = SeekTo(source, kFileSeekEnd, 0);
  SeekTo(source, kFileSeekStart, 0);
  TProgressReporter reporter(progress, size);
  reporter.Start();
  if (level > 0) {
    std::array<uint8_t, kCopyStreamHeaderSize> header{};
    std::copy(CopyStreamTag().begin(), CopyStreamTag().end(), header.begin());
    // The tag fills the first bytes and the level goes at its fixed offset right after.
    header[kCopyStreamLevelOffset] = static_cast<uint8_t>(level);
    WriteAll(destination, header.data(), kCopyStreamHeaderSize);
  }
  std::vector<uint8_t> chunk(kCopyChunkSize);
  int64_t processed = 0;
  uint32_t moved;
  do {
    moved = ReadSome(source, chunk.data(), kCopyChunkSize);
    // A file whose size is an exact multiple of the chunk size needs one more read, which returns
    // 0. For a 65528-byte file, the first read moves 65528, the loop repeats, the next read moves
    // 0, and the loop ends here.
    if (moved == 0) break;
    if (level <= 0) {
      WriteAll(destination, chunk.data(), moved);
    } else {
      std::vector<uint8_t> compressed = Engine().CompressBuffer(chunk.data(), moved, level);
      // A chunk the reader would refuse must not be written in the first place.
      if (compressed.empty() || compressed.size() > kCopyMaxCompressedChunk)
        RaiseCopyError(VORLEK_COMPRESS, source.name);
      std::array<uint8_t, kCopyChunkLengthSize> length{};
      PutInt32LE(length.data(), static_cast<int32_t>(compressed.size()));
      WriteAll(destination, length.data(), kCopyChunkLengthSize);
      WriteAll(destination, compressed.data(), static_cast<uint32_t>(compressed.size()));
    }
    processed += moved;
    reporter.Advance(processed);
  } while (moved == kCopyChunkSize);
  reporter.Finish();
}

// ---------------------------------------------------------------------------
// Reading a stream
// ---------------------------------------------------------------------------

[[noreturn]] void RaiseDamaged(const TCopyFile& source) { RaiseCopyError(VORLEK_UNCOMPRESS, source.name); }

// level is 0 for plain content and also for a tagged header whose level byte is 0; both are then
// read as plain. tagged lets a caller subtract the header size.
struct TStreamStart {
  bool tagged = false;
  int level = 0;  // 0: plain content follows
};

// Reads the tag and the level byte when the stream starts with the tag; else
// puts the source back where it was: plain content.
TStreamStart ReadStreamStart(const TCopyFile& source) {
  // The current position is remembered because object streams start in the middle of a file, and
  // plain content must be reread from there.
  int64_t start = SeekTo(source, kFileSeekCurrent, 0);
  std::array<uint8_t, kCopyStreamTagSize> tag{};
  uint32_t moved = ReadSome(source, tag.data(), kCopyStreamTagSize);
  // A source shorter than the tag also counts as plain content.
  if (moved != kCopyStreamTagSize || !std::equal(tag.begin(), tag.end(), CopyStreamTag().begin())) {
    SeekTo(source, kFileSeekStart, start);
    return {};
  }
  uint8_t level = 0;
  // A tag with no level byte after it is a damaged stream.
  if (ReadSome(source, &level, 1) != 1) RaiseDamaged(source);
  return {true, level};
}

// One compressed chunk uncompressed into chunk. at_end_allowed: the end of
// the source before a length is the end of the stream (false returned).
bool ReadChunk(const TCopyFile& source, std::vector<uint8_t>& buffer, std::vector<uint8_t>& chunk,
               int32_t& stored_length, bool at_end_allowed) {
  std::array<uint8_t, kCopyChunkLengthSize> length_bytes{};
  uint32_t moved = ReadSome(source, length_bytes.data(), kCopyChunkLengthSize);
  // Only a clean end, with no length bytes at all, may end the stream. Part of a length is damage.
  if (moved == 0 && at_end_allowed) return false;
  if (moved != kCopyChunkLengthSize) RaiseDamaged(source);
  stored_length = GetInt32LE(length_bytes.data());
  // Where an end is allowed, a zero length also ends the stream.
  if (stored_length == 0 && at_end_allowed) return false;
  // The accepted range is 1 to kCopyMaxCompressedChunk, and the callers' buffers are at least that
  // large, so the read below fits.
  if (stored_length <= 0 || static_cast<uint32_t>(stored_length) > kCopyMaxCompressedChunk)
    RaiseDamaged(source);
  uint32_t length = static_cast<uint32_t>(stored_length);
  if (ReadSome(source, buffer.data(), length) != length) RaiseDamaged(source);
  chunk = Engine().UncompressBuffer(buffer.data(), length);
  // Every chunk holds at most one piece of source bytes.
  if (chunk.size() > kCopyChunkSize) RaiseDamaged(source);
  return true;
}

// Reads one stream of size content bytes; writes it to destination when one
// is given (from its start, cut to size), else drops it.
void ReadObjectStream(const TCopyFile& source, const TCopyFile* destination, int64_t size,
                      const TCopyProgress* progress) {
  // A negative size cannot match any stream.
  if (size < 0) RaiseDamaged(source);
  int level = ReadStreamStart(source).level;
  // silent has no event, so a reporter built on it calls nothing.
  TCopyProgress silent;
  TProgressReporter reporter(progress != nullptr ? *progress : silent, size);
  if (destination != nullptr) {
    SeekTo(*destination, kFileSeekStart, 0);
    // Progress is reported only when the content goes somewhere. A skip stays silent.
    reporter.Start();
  }
  std::vector<uint8_t> buffer(std::max(kCopyMaxCompressedChunk, kCopyChunkSize));
  std::vector<uint8_t> chunk;
  int64_t count = 0;
  // The loop stops at size exactly: whatever follows belongs to the next stream.
  while (count < size) {
    const uint8_t* bytes;
    uint32_t moved;
    if (level > 0) {
      int32_t stored_length = 0;
      // The end is not allowed here: the source or a zero length ending the stream before size
      // bytes have come is damage.
      ReadChunk(source, buffer, chunk, stored_length, false);
      // A chunk larger than what remains disagrees with the given size. For example, with size
      // 100, count 0 and a 120-byte chunk, the stream is damaged.
      if (static_cast<int64_t>(chunk.size()) > size - count) RaiseDamaged(source);
      bytes = chunk.data();
      moved = static_cast<uint32_t>(chunk.size());
    } else {
      // Plain content is read in pieces of at most what remains. A size of 70000 is read as 65528
      // bytes, then 4472.
      uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(kCopyChunkSize, size - count));
      moved = ReadSome(source, buffer.data(), wanted);
      if (moved == 0) RaiseCopyError(VORLEK_READERR, source.name);  // the stream ended early
      bytes = buffer.data();
    }
    if (destination != nullptr) WriteAll(*destination, bytes, moved);
    count += moved;
    if (destination != nullptr) reporter.Advance(count);
  }
  if (destination != nullptr) {
    // count equals size here, so the destination ends exactly at the stream's content.
    TruncateAt(*destination, count);
    reporter.Finish();
  }
}

// Closes a handle that a whole-file copy opened, once the copy's locks are left.
class THandleCloser {
 public:
  THandleCloser(TBaseFile* file, uint32_t handle, bool in_memory)
      : file_(file), handle_(handle), in_memory_(in_memory) {}
  // Closing in the destructor runs both on a normal return and when an error is raised.
  ~THandleCloser() { Engine().Files().CloseBaseFile(file_, handle_, in_memory_); }
  THandleCloser(const THandleCloser&) = delete;
  THandleCloser& operator=(const THandleCloser&) = delete;

 private:
  TBaseFile* file_;
  uint32_t handle_;
  bool in_memory_;
};

}  // namespace

const TMD5Digest& CopyStreamTag() {
  // The digest is computed once, on the first call, under C++'s thread-safe initialization of
  // function-local statics.
  static const TMD5Digest tag = MD5DigestString(kCopyStreamTagText);
  return tag;
}

int32_t CopyFileCompressed(const TCopyFile& source, std::string_view destination_name,
                           bool destination_in_memory, int level, const TCopyProgress& progress) {
  TBaseFile* created = nullptr;
  int32_t handle = Engine().Files().CreateBaseFile(destination_name, false, false, destination_in_memory, created);
  // A negative handle is minus an engine error code and is passed back unchanged.
  if (handle < 0) return handle;
  // The closer is declared before the lock guards, so it is destroyed after they release, and the
  // handle is closed outside both file locks.
  THandleCloser closer(created, static_cast<uint32_t>(handle), destination_in_memory);
  TCopyFile destination{created, static_cast<uint32_t>(handle), destination_name};
  TCriticalSectionGuard source_lock(source.file->FileLock());
  TCriticalSectionGuard destination_lock(created->FileLock());
  WriteStream(source, destination, level, progress);
  return 0;
}

int32_t CopyFileUncompressed(const TCopyFile& destination, std::string_view source_name,
                             bool source_in_memory, const TCopyProgress& progress) {
  TBaseFile* opened = nullptr;
  bool read_only = true;
  bool read_only_attribute = false;
  int32_t handle = Engine().Files().OpenBaseFile(source_name, false, false, true, read_only,
                                                 read_only_attribute, source_in_memory, opened);
  if (handle < 0) return handle;
  THandleCloser closer(opened, static_cast<uint32_t>(handle), source_in_memory);
  TCopyFile source{opened, static_cast<uint32_t>(handle), source_name};
  TCriticalSectionGuard source_lock(opened->FileLock());
  TCriticalSectionGuard destination_lock(destination.file->FileLock());

  // For a tagged stream, stream_size counts the chunk bytes, lengths included, and progress is
  // measured against it. A file of 17 + 4 + 100 bytes has a stream_size of 104, and its single
  // chunk reaches 104, which is 100%.
  int64_t stream_size = SeekTo(source, kFileSeekEnd, 0);
  SeekTo(source, kFileSeekStart, 0);
  TStreamStart start = ReadStreamStart(source);
  int level = start.level;
  if (start.tagged) stream_size -= kCopyStreamHeaderSize;
  TProgressReporter sized(progress, stream_size);
  sized.Start();
  // The destination is filled from its start, whatever its earlier position.
  SeekTo(destination, kFileSeekStart, 0);

  std::vector<uint8_t> buffer(std::max(kCopyMaxCompressedChunk, kCopyChunkSize));
  std::vector<uint8_t> chunk;
  int64_t written = 0;
  int64_t processed = 0;
  if (level > 0) {
    int32_t stored_length = 0;
    while (ReadChunk(source, buffer, chunk, stored_length, true)) {
      WriteAll(destination, chunk.data(), static_cast<uint32_t>(chunk.size()));
      written += static_cast<int64_t>(chunk.size());
      // Progress counts stored bytes, not uncompressed ones, so it matches stream_size.
      processed += int64_t{stored_length} + kCopyChunkLengthSize;
      sized.Advance(processed);
    }
  } else {
    uint32_t moved;
    do {
      moved = ReadSome(source, buffer.data(), kCopyChunkSize);
      // The final empty read writes nothing, because WriteAll returns early on a count of 0.
      WriteAll(destination, buffer.data(), moved);
      written += moved;
      processed += moved;
      if (moved > 0) sized.Advance(processed);
    } while (moved == kCopyChunkSize);
  }
  // Content of an older, longer destination is cut off at the written length.
  TruncateAt(destination, written);
  sized.Finish();
  return 0;
}

void CopyFileObjectCompressed(const TCopyFile& source, const TCopyFile& destination, int level,
                              const TCopyProgress& progress) {
  // The locks are taken source first, in the same order as in every other entry point.
  TCriticalSectionGuard source_lock(source.file->FileLock());
  TCriticalSectionGuard destination_lock(destination.file->FileLock());
  WriteStream(source, destination, level, progress);
}

void CopyFileObjectUncompressed(const TCopyFile& source, const TCopyFile& destination, int64_t size,
                                const TCopyProgress& progress) {
  TCriticalSectionGuard source_lock(source.file->FileLock());
  TCriticalSectionGuard destination_lock(destination.file->FileLock());
  ReadObjectStream(source, &destination, size, &progress);
}

void SkipFileObjectStream(const TCopyFile& source, int64_t size) {
  TCriticalSectionGuard source_lock(source.file->FileLock());
  // Without a destination, the chunks are still read and uncompressed. This moves the source past
  // the stream and checks each chunk.
  ReadObjectStream(source, nullptr, size, nullptr);
}

}  // namespace vorlek
