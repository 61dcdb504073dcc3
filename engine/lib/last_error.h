#pragma once
// The thread's last operating-system error, in the Win32 numbering that the
// engine's error mapping reads. The operating-system layer sets it right after
// a failing system call; callers read it through OSErrorToEngineError.
#include <cstdint>

namespace vorlek {

// Win32 error numbers the engine distinguishes.
inline constexpr uint32_t kOSErrorFileNotFound = 2;
inline constexpr uint32_t kOSErrorPathNotFound = 3;
inline constexpr uint32_t kOSErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kOSErrorAccessDenied = 5;
inline constexpr uint32_t kOSErrorInvalidHandle = 6;
inline constexpr uint32_t kOSErrorNotEnoughMemory = 8;
inline constexpr uint32_t kOSErrorOutOfMemory = 14;
inline constexpr uint32_t kOSErrorInvalidDrive = 15;
inline constexpr uint32_t kOSErrorNotSameDevice = 17;
inline constexpr uint32_t kOSErrorSharingViolation = 32;
inline constexpr uint32_t kOSErrorLockViolation = 33;
inline constexpr uint32_t kOSErrorHandleEOF = 38;
inline constexpr uint32_t kOSErrorNetworkAccessDenied = 65;
inline constexpr uint32_t kOSErrorInvalidParameter = 87;
inline constexpr uint32_t kOSErrorDiskFull = 112;
inline constexpr uint32_t kOSErrorAlreadyExists = 183;
inline constexpr uint32_t kOSErrorNotLocked = 158;
inline constexpr uint32_t kOSErrorFilenameTooLong = 206;

uint32_t GetLastOSError();
void SetLastOSError(uint32_t error);

// Maps an errno value to the Win32 number above (unknown values pass through
// offset by 100000 so that they never collide with a mapped number).
uint32_t Win32ErrorFromErrno(int errno_value);

// Sets the thread's last error from errno; call right after the failing call.
void SaveErrno();

}  // namespace vorlek
