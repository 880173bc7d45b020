/* Preloaded into tv-launcher-cli by the end-to-end tests to make one system
 * call fail, as a full disk, a failing drive or another program would:
 *
 *   TV_FAIL_CALL   the kind of call: open, opendir, mkdir, rename, unlink,
 *                  rmdir, read, write, fsync, fallocate
 *   TV_FAIL_UNDER  only calls on paths below this folder count
 *   TV_FAIL_AT     the n-th such call (counted from 0) fails
 *   TV_FAIL_ERRNO  with this error number (EIO when unset)
 *   TV_FAIL_HIT    a file created when the failure is injected, holding the
 *                  path of the failing call, so that a test knows the run
 *                  got that far and where it failed
 *
 * Calls on a file descriptor count by the path the descriptor was opened
 * with. The failing call does nothing but fail. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The next definition of `name`, the C library's own. */
#define REAL(name)                   \
  static __typeof__(name)* real_##name; \
  if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int wanted(const char* kind) {
  const char* call = getenv("TV_FAIL_CALL");
  return call && strcmp(call, kind) == 0;
}

/* Whether this call, of a kind that is wanted, is the one to fail; counts it. */
static int fails(const char* path) {
  const char* under = getenv("TV_FAIL_UNDER");
  const char* at = getenv("TV_FAIL_AT");
  if (!under || !at || !path) return 0;
  size_t n = strlen(under);
  if (strncmp(path, under, n) != 0 || (path[n] != '/' && path[n] != '\0')) return 0;
  static int seen;
  if (__atomic_fetch_add(&seen, 1, __ATOMIC_SEQ_CST) != atoi(at)) return 0;
  const char* hit = getenv("TV_FAIL_HIT");
  if (hit) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(hit, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t (*real_write)(int, const void*, size_t) = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
      (void)!real_write(fd, path, strlen(path));
      close(fd);
    }
  }
  const char* code = getenv("TV_FAIL_ERRNO");
  errno = code ? atoi(code) : EIO;
  return 1;
}

static int fails_fd(const char* kind, int fd) {
  if (!wanted(kind)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return fails(path);
}

static int fails_path(const char* kind, const char* path) { return wanted(kind) && fails(path); }

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* open and open64, fopen and fopen64: the same failure under either name. */
#define FAILING_OPEN(name)                           \
  int name(const char* path, int flags, ...) {       \
    REAL(name);                                      \
    va_list ap;                                      \
    va_start(ap, flags);                             \
    mode_t mode = mode_of(flags, ap);                \
    va_end(ap);                                      \
    if (fails_path("open", path)) return -1;         \
    return real_##name(path, flags, mode);           \
  }
#define FAILING_FOPEN(name)                          \
  FILE* name(const char* path, const char* mode) {   \
    REAL(name);                                      \
    if (fails_path("open", path)) return NULL;       \
    return real_##name(path, mode);                  \
  }

FAILING_OPEN(open)
FAILING_OPEN(open64)
FAILING_FOPEN(fopen)
FAILING_FOPEN(fopen64)

DIR* opendir(const char* path) {
  REAL(opendir);
  if (fails_path("opendir", path)) return NULL;
  return real_opendir(path);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (fails_path("mkdir", path)) return -1;
  return real_mkdir(path, mode);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (fails_path("rename", to)) return -1;
  return real_rename(from, to);
}

int unlink(const char* path) {
  REAL(unlink);
  if (fails_path("unlink", path)) return -1;
  return real_unlink(path);
}

int remove(const char* path) {
  REAL(remove);
  if (fails_path("unlink", path)) return -1;
  return real_remove(path);
}

int rmdir(const char* path) {
  REAL(rmdir);
  if (fails_path("rmdir", path)) return -1;
  return real_rmdir(path);
}

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  if (fails_fd("read", fd)) return -1;
  return real_read(fd, buf, n);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  REAL(pread64);
  if (fails_fd("read", fd)) return -1;
  return real_pread64(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (fails_fd("write", fd)) return -1;
  return real_write(fd, buf, n);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  REAL(pwrite64);
  if (fails_fd("write", fd)) return -1;
  return real_pwrite64(fd, buf, n, at);
}

int fsync(int fd) {
  REAL(fsync);
  if (fails_fd("fsync", fd)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (fails_fd("fsync", fd)) return -1;
  return real_fdatasync(fd);
}

int posix_fallocate64(int fd, off_t at, off_t len) {
  REAL(posix_fallocate64);
  /* Returns the error rather than setting errno. */
  if (fails_fd("fallocate", fd)) return errno;
  return real_posix_fallocate64(fd, at, len);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  REAL(pread);
  if (fails_fd("read", fd)) return -1;
  return real_pread(fd, buf, n, at);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  REAL(pwrite);
  if (fails_fd("write", fd)) return -1;
  return real_pwrite(fd, buf, n, at);
}

int posix_fallocate(int fd, off_t at, off_t len) {
  REAL(posix_fallocate);
  if (fails_fd("fallocate", fd)) return errno;
  return real_posix_fallocate(fd, at, len);
}
