/* The recorder's side of the redefined file calls (file_calls.c): each makes
 * the real call and, while a recording runs, notes the change it made in the
 * recorded folder. */
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

int vorlek_recorded_openat(int folder, const char* path, int flags, mode_t mode);
int vorlek_recorded_mkostemps(char* pattern, int suffix, int flags);
int vorlek_recorded_close(int fd);
/* offset -1: at the descriptor's position. */
ssize_t vorlek_recorded_writev(int fd, const struct iovec* parts, int count, off_t offset);
int vorlek_recorded_ftruncate(int fd, off_t size);
int vorlek_recorded_truncate(const char* path, off_t size);
/* data_only: fdatasync. */
int vorlek_recorded_fsync(int fd, int data_only);
int vorlek_recorded_renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags);
int vorlek_recorded_linkat(int from_folder, const char* from, int to_folder, const char* to, int flags);
/* flags -1: remove(), a file or an empty folder. */
int vorlek_recorded_unlinkat(int folder, const char* path, int flags);
int vorlek_recorded_unknown_fd(int fd, const char* call);
ssize_t vorlek_recorded_copy(int to, int from, off_t* offset, size_t count, const char* call);
ssize_t vorlek_recorded_copy_range(int from, off_t* from_offset, int to, off_t* to_offset, size_t count,
                                   unsigned int flags);
int vorlek_recorded_fallocate(int fd, int mode, off_t offset, off_t length);

#ifdef __cplusplus
}
#endif
