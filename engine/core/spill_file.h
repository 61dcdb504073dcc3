#pragma once
// A private file a transaction moves the disk images of its dirty units to
// when they outgrow the memory it may hold them in. The table files see
// nothing of a transaction before its commit; this file is where the images
// wait instead of memory.
//
// The file lies in the session's private directory under the name
// "~spill.<process>.<sequence>". Its owner (TPackedImages) appends images to
// it and keeps where each one went, so the file is as large as what was
// spilled, written densely: a file laid out like the table, with holes
// between scattered images, cost as much to free as the commit itself. It is
// held open exclusively for its whole life; the owner keeps it from one
// transaction to the next, writing over what the last one left, and cuts it
// back when a transaction grew it large. It is deleted when it closes (the
// table's close).
//
// A process killed during a transaction leaves its file behind: it holds
// only images no table ever pointed at. The next spill file created in the
// same directory deletes such leftovers first; the files of live users are
// open, and the system refuses to delete them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/lib/os_services.h"

namespace vorlek {

inline constexpr std::string_view kSpillFilePrefix = "~spill.";

class TSpillFile {
 public:
  TSpillFile() = default;
  ~TSpillFile() { Close(); }
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  bool IsOpen() const { return handle_ != kInvalidFileHandle; }
  // The file's full name while it is open, else empty.
  const std::string& FileName() const { return name_; }

  // Creates the file in directory (with its trailing separator) after
  // deleting what killed processes left there; 9218 naming the file when it
  // cannot be created.
  void Create(std::string_view directory);
  // count bytes at offset; 9218 naming the file when they do not all go out.
  void WriteAt(int64_t offset, const void* data, size_t count);
  // count bytes from offset; 9217 naming the file when they do not all come
  // back (a failed or short read).
  void ReadAt(int64_t offset, void* data, size_t count);
  // Cuts the file to size bytes, giving the rest back to the file system;
  // false when the system refused (the file is then as it was).
  bool CutTo(int64_t size) noexcept;
  // Closes and deletes the file; nothing when it is not open.
  void Close() noexcept;

 private:
  TFileHandle handle_ = kInvalidFileHandle;
  std::string name_;
};

// Deletes the spill files in directory that no live user holds open.
void DeleteLeftoverSpillFiles(std::string_view directory);

}  // namespace vorlek
