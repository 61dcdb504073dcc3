#pragma once
// Whole blocks of in-memory files kept between files.
//
// An in-memory table lives in blocks taken from the heap as it grows and
// given back when it goes. A statement's answer of many rows is such a table,
// made and dropped at each execution: its blocks, released to the system
// and taken again, come back as fresh pages that the system maps and zeroes
// one by one on the first write, which costs more than writing the rows into
// them. The blocks of a file that goes are kept here instead, up to a bound,
// and handed to the next file that grows.
//
// A kept block holds whatever its last file wrote into it: a memory file
// never shows the bytes of a block it did not write or zero (see
// TMemoryFile), so a kept block serves as a new one does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorlek {

class TMemoryBlockPool {
 public:
  // Blocks kept at most, all of one size (a memory file's whole block): a
  // few answers of a hundred thousand rows with their indexes.
  static constexpr size_t kMaxKeptBlocks = 384;

  // The pool of the process: memory files of every engine draw on it.
  static TMemoryBlockPool& Shared();

  // Moves kept blocks of block_size bytes to the end of blocks until it
  // holds wanted blocks or none is left. Allocates nothing: blocks has room
  // for wanted blocks.
  void TakeInto(std::vector<std::unique_ptr<uint8_t[]>>& blocks, size_t wanted, size_t block_size);
  // Keeps as many of the blocks (each of block_size bytes) as there is room
  // for; the others are freed. Never throws: a file's destruction calls it.
  void Keep(std::vector<std::unique_ptr<uint8_t[]>>& blocks, size_t block_size) noexcept;

 private:
  TMemoryBlockPool();

  struct TState;
  TState* state_;
};

}  // namespace vorlek
