#pragma once
// The size of an open file asked of its handle, for the table opens that
// learn the sizes of their files again at every open of a statement.
#include "engine/lib/os_services.h"

namespace vorlek {

// The bytes in the file, -1 on failure (the last error set). The file
// position stays where it is: one system call instead of a seek to the end
// and a seek back.
int64_t GetFileHandleSize(TFileHandle handle);

}  // namespace vorlek
