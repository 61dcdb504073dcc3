#pragma once
// What a record edit changed, undone last change first when a later step of
// the edit fails.
//
// A step is a plain function with the few values it needs: numbers, an
// object that outlives the edit's undo, and up to two byte images (a record,
// a key) copied into the log's own bytes. No step allocates on its own, and
// the log takes over the room of the thread's last log: an edit that
// succeeds, the common case, pays for the copies of its images and nothing
// else.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek {

class TCursorEditing;

class TEditUndo {
 public:
  struct TStep;
  using TRun = void (*)(TCursorEditing& editing, const TStep& step, const TEditUndo& log);
  struct TStep {
    TRun run = nullptr;
    uint32_t number = 0;
    uint8_t index = 0;
    int32_t values[3] = {0, 0, 0};
    const void* object = nullptr;
    // The images, as offsets into the log's bytes.
    size_t image_at[2] = {0, 0};
  };

  TEditUndo();
  ~TEditUndo();
  TEditUndo(const TEditUndo&) = delete;
  TEditUndo& operator=(const TEditUndo&) = delete;

  // A new step; its values are filled in by the caller before the next Add.
  TStep& Add(TRun run);
  // A copy of size bytes as image which (0 or 1) of the step last added.
  void KeepImage(int which, const uint8_t* bytes, size_t size);
  const uint8_t* Image(const TStep& step, int which) const { return bytes_.data() + step.image_at[which]; }

  bool Empty() const { return steps_.empty(); }
  // Runs every step, the last added first, each even when one before it
  // failed: the edit's own error is the one reported.
  void Undo(TCursorEditing& editing) noexcept;
  // Undoes the edit and, when anything had changed, writes the restored
  // state back to the files (a failure of that write leaves the edit's own
  // error as the one reported).
  template <class WriteBack>
  void UndoAndWriteBack(TCursorEditing& editing, WriteBack&& write_back) noexcept {
    const bool changed = !Empty();
    Undo(editing);
    if (!changed) return;
    try {
      write_back();
    } catch (...) {
    }
  }

 private:
  std::vector<TStep> steps_;
  std::vector<uint8_t> bytes_;
};

}  // namespace vorlek
