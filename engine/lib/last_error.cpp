/*
 * Keeps each thread's last operating-system error as a Win32 number and converts errno values into
 * that numbering. SaveErrno maps the current errno and stores it, while the getter and setter read
 * or overwrite the stored number directly.
 */
#include "engine/lib/last_error.h"

#include <cerrno>

namespace vorlek {

namespace {
// thread_local, so a failure on one thread never shows in another; each thread starts at 0.
thread_local uint32_t t_last_os_error = 0;
}

uint32_t GetLastOSError() { return t_last_os_error; }

void SetLastOSError(uint32_t error) { t_last_os_error = error; }

uint32_t Win32ErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0: return 0;
    case ENOENT: return kOSErrorFileNotFound;
    case ENOTDIR: return kOSErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kOSErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kOSErrorAccessDenied;
    case EBADF: return kOSErrorInvalidHandle;
    case ENOMEM: return kOSErrorNotEnoughMemory;
    case ENODEV: return kOSErrorInvalidDrive;
    case EXDEV: return kOSErrorNotSameDevice;
    case EWOULDBLOCK: return kOSErrorSharingViolation;
    case EEXIST: return kOSErrorAlreadyExists;
    case EINVAL: return kOSErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kOSErrorDiskFull;
    case ENAMETOOLONG: return kOSErrorFilenameTooLong;
    // Unlisted values are shifted rather than dropped, so an unlisted errno of 99 becomes 100099.
    default: return 100000u + static_cast<uint32_t>(errno_value);
  }
}

void SaveErrno() { t_last_os_error = Win32ErrorFromErrno(errno); }

}  // namespace vorlek
