// The cursor's record buffers: sized together, released together.
#include "engine/cursor/cursor_record_buffers.h"

#include <algorithm>

namespace vorlek {

// The window is cleared first, so no read-ahead record outlives the old size. assign then
// zero-fills all four buffers at the new size.
void TCursorRecordBuffers::Allocate(size_t size) {
  window_.Clear();
  for (std::vector<uint8_t>* buffer : {&current_, &edit_, &new_, &work_}) buffer->assign(size, 0);
}

void TCursorRecordBuffers::Resize(size_t size) {
  window_.Clear();
  for (std::vector<uint8_t>* buffer : {&current_, &edit_, &new_, &work_}) buffer->resize(size, 0);
}

// Clear(false) empties the window, then shrink_to_fit gives back the vectors' capacity as well as
// their size.
void TCursorRecordBuffers::Free() {
  window_.Clear(false);
  for (std::vector<uint8_t>* buffer : {&current_, &edit_, &new_, &work_}) {
    buffer->clear();
    buffer->shrink_to_fit();
  }
}

// Leaves the bytes alone when the size already matches; any other size replaces them all with
// zeros.
void TCursorRecordBuffers::FitCurrent(size_t size) {
  if (current_.size() != size) current_.assign(size, 0);
}

void TCursorRecordBuffers::ClearEdit() { std::fill(edit_.begin(), edit_.end(), 0); }

}  // namespace vorlek
