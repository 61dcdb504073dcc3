#pragma once
// Whole-buffer compression: a buffer becomes a plain zlib stream (deflate,
// window bits 15, memory level 8, default strategy) and back. No length or
// header of the engine's own is added; whoever stores a compressed buffer
// keeps its sizes.
//
// Output blocks are malloc heap blocks handed to the caller, who frees them
// with FreeBufferAndNil. Failures throw std::runtime_error with the text
// "Compression error: " or "Decompression error: " followed by zlib's message
// for the code; the out buffer is then null and the out size 0. (The engine's
// compression hooks turn these into engine errors.)
#include <cstddef>
#include <cstdint>

namespace vorlek {

// Compresses in_length bytes at zlib level 0..9 (or -1 for zlib's default)
// into a new block of exactly out_size bytes.
void CompressBuffer(const void* in_buffer, size_t in_length, int level, size_t& out_size,
                    uint8_t*& out_buffer);

// Inflates the zlib stream of in_length bytes into a new block of exactly
// out_size bytes. An empty result gives a null block. Bytes after the end of
// the stream are ignored. A stream that inflates to more than max_out_size
// bytes fails like a damaged one (readers of outside data pass a limit, so a
// few bytes cannot make them allocate without bound).
void DecompressBuffer(const void* in_buffer, size_t in_length, size_t& out_size,
                      uint8_t*& out_buffer, size_t max_out_size = SIZE_MAX);

// The output room CompressBuffer starts with for in_length bytes: the input
// plus a tenth plus the zlib overhead, rounded up to a multiple of 256.
size_t CompressionStartCapacity(size_t in_length);
// The room DecompressBuffer starts with and grows by: the input length
// rounded up to a multiple of 256 (at least 256).
size_t DecompressionGrowthStep(size_t in_length);

// Frees the heap block held in buffer, when there is one, and sets it to null.
void FreeBufferAndNil(uint8_t*& buffer);
void FreeBufferAndNil(void*& buffer);

}  // namespace vorlek
