#include "engine/lib/compressed_buffer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace vorlek {
namespace {

constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
// Output room is sized and grown in multiples of this.
constexpr size_t kGrowthGranule = 256;
// Room for the stream header, the checksum and the block headers of
// incompressible data, on top of a tenth of the input.
constexpr size_t kCompressOverhead = 12;
// zlib counts its input and output in unsigned ints; larger buffers are fed
// to it in pieces of at most this size.
constexpr size_t kMaxZlibRun = std::numeric_limits<uInt>::max();

size_t RoundUpToGranule(size_t n) {
  const size_t remainder = n % kGrowthGranule;
  if (remainder == 0) return n;
  if (n > std::numeric_limits<size_t>::max() - (kGrowthGranule - remainder)) throw std::bad_alloc();
  return n + (kGrowthGranule - remainder);
}

size_t CheckedAdd(size_t a, size_t b) {
  if (a > std::numeric_limits<size_t>::max() - b) throw std::bad_alloc();
  return a + b;
}

// The output block being filled. It frees itself unless handed over, so
// every failure leaves nothing behind.
class TOutputBlock {
 public:
  explicit TOutputBlock(size_t capacity) { Resize(capacity); }
  ~TOutputBlock() { std::free(data_); }
  TOutputBlock(const TOutputBlock&) = delete;
  TOutputBlock& operator=(const TOutputBlock&) = delete;

  void Resize(size_t capacity) {
    // Asking for at least one byte keeps a null result meaning "no memory".
    void* grown = std::realloc(data_, std::max<size_t>(capacity, 1));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
  }
  void Grow(size_t by) { Resize(CheckedAdd(capacity_, by)); }

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

  // Shrinks the block to size bytes and gives it up; an empty result is
  // freed and handed over as null.
  uint8_t* Release(size_t size) {
    if (size == 0) {
      std::free(data_);
    } else if (size < capacity_) {
      // A shrink that fails leaves the larger block, which is still valid.
      if (void* shrunk = std::realloc(data_, size)) data_ = static_cast<uint8_t*>(shrunk);
    }
    uint8_t* result = size == 0 ? nullptr : data_;
    data_ = nullptr;
    capacity_ = 0;
    return result;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

[[noreturn]] void RaiseZlibError(const char* prefix, int code) {
  throw std::runtime_error(std::string(prefix) + zError(code));
}

// Points the stream at the unread input and the free output room, each cut to
// what zlib can count.
void SetWindows(z_stream& stream, const uint8_t* input, size_t in_length, size_t consumed,
                TOutputBlock& output, size_t produced) {
  stream.next_in = const_cast<Bytef*>(input + consumed);
  stream.avail_in = static_cast<uInt>(std::min(in_length - consumed, kMaxZlibRun));
  stream.next_out = output.data() + produced;
  stream.avail_out = static_cast<uInt>(std::min(output.capacity() - produced, kMaxZlibRun));
}

// The deflate states of this thread, one per level (-1..9), kept from one
// buffer to the next. A state is about a quarter of a megabyte; making and
// freeing one per buffer cost far more than the compression of a small
// buffer (the heap gave the memory back to the system and took it again each
// time). deflateReset makes a kept state compress exactly as a new one.
class TDeflateStates {
 public:
  TDeflateStates() = default;
  ~TDeflateStates() {
    for (TSlot& slot : slots_)
      if (slot.ready) deflateEnd(&slot.stream);
  }
  TDeflateStates(const TDeflateStates&) = delete;
  TDeflateStates& operator=(const TDeflateStates&) = delete;

  // A state at the level, ready for a new stream; nullptr for a level zlib
  // does not know (then the caller makes its own, which reports the error).
  z_stream* Take(int level) {
    if (level < -1 || level > 9) return nullptr;
    TSlot& slot = slots_[static_cast<size_t>(level + 1)];
    if (slot.ready) {
      if (deflateReset(&slot.stream) == Z_OK) return &slot.stream;
      Drop(&slot.stream);
    }
    slot.stream = z_stream{};
    if (deflateInit2(&slot.stream, level, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      return nullptr;
    slot.ready = true;
    return &slot.stream;
  }

  // Frees a state that failed, so the next buffer starts from a new one.
  void Drop(z_stream* stream) {
    for (TSlot& slot : slots_) {
      if (slot.ready && &slot.stream == stream) {
        deflateEnd(&slot.stream);
        slot.ready = false;
      }
    }
  }

 private:
  struct TSlot {
    z_stream stream{};
    bool ready = false;
  };
  std::array<TSlot, 11> slots_{};
};

TDeflateStates& ThreadDeflateStates() {
  thread_local TDeflateStates states;
  return states;
}

constexpr char kCompressionError[] = "Compression error: ";
constexpr char kDecompressionError[] = "Decompression error: ";

}  // namespace

size_t CompressionStartCapacity(size_t in_length) {
  return RoundUpToGranule(CheckedAdd(CheckedAdd(in_length, in_length / 10), kCompressOverhead));
}

size_t DecompressionGrowthStep(size_t in_length) {
  return std::max(RoundUpToGranule(in_length), kGrowthGranule);
}

void CompressBuffer(const void* in_buffer, size_t in_length, int level, size_t& out_size,
                    uint8_t*& out_buffer) {
  out_size = 0;
  out_buffer = nullptr;
  const auto* input = static_cast<const uint8_t*>(in_buffer);
  // The first guess covers incompressible data, so one deflate call is the rule.
  TOutputBlock output(CompressionStartCapacity(in_length));

  TDeflateStates& states = ThreadDeflateStates();
  z_stream* kept = states.Take(level);
  z_stream own{};
  if (kept == nullptr) {
    const int result = deflateInit2(&own, level, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result < 0) RaiseZlibError(kCompressionError, result);
  }
  z_stream& stream = kept != nullptr ? *kept : own;

  size_t consumed = 0;
  size_t produced = 0;
  try {
    for (;;) {
      if (produced == output.capacity()) output.Grow(kGrowthGranule);
      SetWindows(stream, input, in_length, consumed, output, produced);
      const uInt offered_in = stream.avail_in;
      const uInt offered_out = stream.avail_out;
      const bool last_input = in_length - consumed == offered_in;
      const int result = deflate(&stream, last_input ? Z_FINISH : Z_NO_FLUSH);
      consumed += offered_in - stream.avail_in;
      produced += offered_out - stream.avail_out;
      if (result == Z_STREAM_END) break;
      if (result < 0) RaiseZlibError(kCompressionError, result);
    }
  } catch (...) {
    if (kept != nullptr) {
      states.Drop(kept);
    } else {
      deflateEnd(&own);
    }
    throw;
  }
  if (kept == nullptr) {
    const int result = deflateEnd(&own);
    if (result < 0) RaiseZlibError(kCompressionError, result);
  }

  out_buffer = output.Release(produced);
  out_size = produced;
}

void DecompressBuffer(const void* in_buffer, size_t in_length, size_t& out_size,
                      uint8_t*& out_buffer, size_t max_out_size) {
  out_size = 0;
  out_buffer = nullptr;
  const auto* input = static_cast<const uint8_t*>(in_buffer);
  // The output grows in steps as large as the input, so a stream that expands
  // k times takes about k calls. An empty input still gets one step of room.
  const size_t step = DecompressionGrowthStep(in_length);
  TOutputBlock output(step);

  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(std::min(in_length, kMaxZlibRun));
  int result = inflateInit2(&stream, kWindowBits);
  if (result < 0) RaiseZlibError(kDecompressionError, result);

  size_t consumed = 0;
  size_t produced = 0;
  try {
    for (;;) {
      if (produced == output.capacity()) output.Grow(step);
      SetWindows(stream, input, in_length, consumed, output, produced);
      const uInt offered_in = stream.avail_in;
      const uInt offered_out = stream.avail_out;
      result = inflate(&stream, Z_NO_FLUSH);
      consumed += offered_in - stream.avail_in;
      produced += offered_out - stream.avail_out;
      // Checked before the end too: a small stream that inflates past the
      // limit is refused without holding much more than the limit.
      if (produced > max_out_size)
        throw std::runtime_error(std::string(kDecompressionError) + "output over its limit");
      if (result == Z_STREAM_END) break;
      // A stream that asks for a preset dictionary cannot be inflated here;
      // retrying would grow the output forever.
      if (result < 0 || result == Z_NEED_DICT) RaiseZlibError(kDecompressionError, result);
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  result = inflateEnd(&stream);
  if (result < 0) RaiseZlibError(kDecompressionError, result);

  out_buffer = output.Release(produced);
  out_size = produced;
}

void FreeBufferAndNil(uint8_t*& buffer) {
  std::free(buffer);
  buffer = nullptr;
}

void FreeBufferAndNil(void*& buffer) {
  std::free(buffer);
  buffer = nullptr;
}

}  // namespace vorlek
