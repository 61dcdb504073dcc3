/* The C library's file calls, defined again in the power-cut test program so
 * that every call the program makes (the engine's own, and those of the
 * shared C++ library, since the program exports these names) passes the
 * recorder first. The recorder makes the real call and notes what changed on
 * disk; with no recording running it only makes the call. Written in C: the
 * C library declares these names with attributes a C++ definition could not
 * repeat. Only names declared here are passed through; a call the recorder
 * cannot see (a copy done by the kernel, say) is noted as unknown. */
#define _GNU_SOURCE
/* The checked variants of these calls are inline wrappers in the headers
 * that a definition here would clash with; the checked entry points
 * (__open_2 and the like) are defined below instead. */
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "testing/power_cut/file_calls.h"

static mode_t mode_of(int flags, va_list* rest) {
  if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) return (mode_t)va_arg(*rest, int);
  return 0;
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, &rest);
  va_end(rest);
  return vorlek_recorded_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, &rest);
  va_end(rest);
  return vorlek_recorded_openat(AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, &rest);
  va_end(rest);
  return vorlek_recorded_openat(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = mode_of(flags, &rest);
  va_end(rest);
  return vorlek_recorded_openat(folder, path, flags, mode);
}

int __open_2(const char* path, int flags) { return vorlek_recorded_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return vorlek_recorded_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int folder, const char* path, int flags) { return vorlek_recorded_openat(folder, path, flags, 0); }
int __openat64_2(int folder, const char* path, int flags) { return vorlek_recorded_openat(folder, path, flags, 0); }

int creat(const char* path, mode_t mode) {
  return vorlek_recorded_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return vorlek_recorded_openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int mkstemp(char* pattern) { return vorlek_recorded_mkostemps(pattern, 0, 0); }
int mkstemp64(char* pattern) { return vorlek_recorded_mkostemps(pattern, 0, 0); }
int mkostemp(char* pattern, int flags) { return vorlek_recorded_mkostemps(pattern, 0, flags); }
int mkostemp64(char* pattern, int flags) { return vorlek_recorded_mkostemps(pattern, 0, flags); }
int mkstemps(char* pattern, int suffix) { return vorlek_recorded_mkostemps(pattern, suffix, 0); }
int mkostemps(char* pattern, int suffix, int flags) { return vorlek_recorded_mkostemps(pattern, suffix, flags); }

int close(int fd) { return vorlek_recorded_close(fd); }

ssize_t write(int fd, const void* bytes, size_t count) {
  const struct iovec part = {(void*)bytes, count};
  return vorlek_recorded_writev(fd, &part, 1, -1);
}
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  const struct iovec part = {(void*)bytes, count};
  return vorlek_recorded_writev(fd, &part, 1, offset);
}
ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  const struct iovec part = {(void*)bytes, count};
  return vorlek_recorded_writev(fd, &part, 1, offset);
}
ssize_t writev(int fd, const struct iovec* parts, int count) { return vorlek_recorded_writev(fd, parts, count, -1); }
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  return vorlek_recorded_writev(fd, parts, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t offset) {
  return vorlek_recorded_writev(fd, parts, count, offset);
}

int ftruncate(int fd, off_t size) { return vorlek_recorded_ftruncate(fd, size); }
int ftruncate64(int fd, off_t size) { return vorlek_recorded_ftruncate(fd, size); }
int truncate(const char* path, off_t size) { return vorlek_recorded_truncate(path, size); }
int truncate64(const char* path, off_t size) { return vorlek_recorded_truncate(path, size); }

int fsync(int fd) { return vorlek_recorded_fsync(fd, 0); }
int fdatasync(int fd) { return vorlek_recorded_fsync(fd, 1); }
int syncfs(int fd) { return vorlek_recorded_unknown_fd(fd, "syncfs"); }

int rename(const char* from, const char* to) { return vorlek_recorded_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }
int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  return vorlek_recorded_renameat2(from_folder, from, to_folder, to, 0);
}
int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
  return vorlek_recorded_renameat2(from_folder, from, to_folder, to, flags);
}
int link(const char* from, const char* to) { return vorlek_recorded_linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
  return vorlek_recorded_linkat(from_folder, from, to_folder, to, flags);
}
int unlink(const char* path) { return vorlek_recorded_unlinkat(AT_FDCWD, path, 0); }
int unlinkat(int folder, const char* path, int flags) { return vorlek_recorded_unlinkat(folder, path, flags); }
int remove(const char* path) { return vorlek_recorded_unlinkat(AT_FDCWD, path, -1); }

ssize_t sendfile(int to, int from, off_t* offset, size_t count) {
  return vorlek_recorded_copy(to, from, offset, count, "sendfile");
}
ssize_t sendfile64(int to, int from, off_t* offset, size_t count) {
  return vorlek_recorded_copy(to, from, offset, count, "sendfile");
}
ssize_t copy_file_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t count, unsigned int flags) {
  return vorlek_recorded_copy_range(from, from_offset, to, to_offset, count, flags);
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
  return vorlek_recorded_fallocate(fd, mode, offset, length);
}
int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return vorlek_recorded_fallocate(fd, mode, offset, length);
}
