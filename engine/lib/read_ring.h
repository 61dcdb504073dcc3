#pragma once
// Batches of positioned reads handed to the kernel together, through a
// submission ring of the calling thread (Linux io_uring), so that a batch of
// reads costs a system call or two instead of one each. A scan in key order
// reads hundreds of small records from all over the file per index leaf, and
// a system call costs far more than copying one of them.
//
// The reads are the kernel's own: the same page cache as pread, a short count
// at the end of the file, an error code where pread would fail. Nothing here
// touches file contents through memory of its own, so no read can fault.
// Where the system refuses rings (an old kernel, a sandbox that forbids
// them), or a ring fails, the caller reads one at a time.
#include <cstddef>
#include <cstdint>

#include "engine/lib/os_services.h"

namespace vorlek {

// Runs the reads on the descriptor in one batch. Each read's moved receives
// what the kernel's one read moved (possibly short of count, 0 at the end of
// the file) or minus the errno it failed with; reads the ring never ran are
// left with kReadNotRun. False when no ring can run on this thread: nothing
// was read.
inline constexpr int64_t kReadNotRun = INT64_MIN;
bool RunReadBatch(int fd, TFileRead* reads, size_t count);
// The same with each read on its own descriptor (fds[i] for reads[i]): reads
// of several files in one batch.
bool RunReadBatchOnFiles(const int* fds, TFileRead* reads, size_t count);

}  // namespace vorlek
