#pragma once
// Every change the engine makes to a table's files on disk (a creation, a
// write, a cut, a rename, a delete, a commit journal's creation or removal)
// passes one counter of the process, so that a test can stop the process dead
// at exactly the Nth change and check what the next process finds: the only
// way to reach each instant of a commit in turn. Unarmed it costs one atomic
// increment per change.
#include <cstdint>

namespace vorlek {

// The changes counted since the process started (or the last reset).
uint64_t FileChangeCount();
void ResetFileChangeCount();
// The process kills itself (SIGKILL, nothing flushed, no handler run) right
// before the change that would make the count reach n; 0 disarms.
void StopProcessAtFileChange(uint64_t n);
// Counts one change that is about to be made.
void CountFileChange();

}  // namespace vorlek
