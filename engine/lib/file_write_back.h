#pragma once
// Starting the disk writes of bytes already written to a file, without
// waiting for them: a group of writes that ends with a flush lets the
// device work on its first parts while the engine still prepares the
// later ones, and the flush then waits only for what is left.
#include <cstdint>

#include "engine/lib/os_services.h"

namespace vorlek {

// Asks the system to start writing count bytes at offset of the file to
// its device. Only a hint: it neither waits nor makes anything durable (a
// flush still must), and a closed handle or a system that refuses is
// passed over, the last error untouched.
void StartFileWriteBack(TFileHandle handle, int64_t offset, int64_t count);
// The same for a descriptor of the system's own.
void StartDescriptorWriteBack(int fd, int64_t offset, int64_t count);

}  // namespace vorlek
