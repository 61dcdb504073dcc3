#include "engine/cursor/edit_undo.h"

namespace vorlek {

namespace {

// The room of the thread's last log, empty while a log holds it (an edit
// inside another's undo, say, starts with room of its own).
struct TSpareRoom {
  std::vector<TEditUndo::TStep> steps;
  std::vector<uint8_t> bytes;
};
thread_local TSpareRoom spare_room;

}  // namespace

TEditUndo::TEditUndo() {
  steps_.swap(spare_room.steps);
  bytes_.swap(spare_room.bytes);
  steps_.clear();
  bytes_.clear();
}

TEditUndo::~TEditUndo() {
  steps_.clear();
  bytes_.clear();
  if (spare_room.steps.capacity() < steps_.capacity()) spare_room.steps.swap(steps_);
  if (spare_room.bytes.capacity() < bytes_.capacity()) spare_room.bytes.swap(bytes_);
}

TEditUndo::TStep& TEditUndo::Add(TRun run) {
  TStep& step = steps_.emplace_back();
  step.run = run;
  return step;
}

void TEditUndo::KeepImage(int which, const uint8_t* bytes, size_t size) {
  const size_t at = bytes_.size();
  bytes_.insert(bytes_.end(), bytes, bytes + size);
  steps_.back().image_at[which] = at;
}

void TEditUndo::Undo(TCursorEditing& editing) noexcept {
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    try {
      step->run(editing, *step, *this);
    } catch (...) {
    }
  }
  steps_.clear();
  bytes_.clear();
}

}  // namespace vorlek
