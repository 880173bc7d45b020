/* Preloaded into tv-launcher-cli by the end-to-end tests: records, in order,
 * every flush to the disk and every rename the program makes, one line each
 * in the file named by TV_SYNC_LOG ("fsync <path>", "syncfs <path>",
 * "rename <from> <to>", "mkdir <path>"), so a test can tell what was on the
 * disk before a rename made it count.
 *
 * With TV_KILL_UNDER set to a folder and TV_KILL_AT_DELETE to n, the program
 * kills itself just before its n-th deletion (counted from 0) of an entry
 * below that folder, so that a test stops it at an exact step. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(const char* what, const char* a, const char* b) {
  const char* log = getenv("TV_SYNC_LOG");
  if (!log) return;
  char line[8192];
  int n = b ? snprintf(line, sizeof line, "%s %s %s\n", what, a, b) : snprintf(line, sizeof line, "%s %s\n", what, a);
  if (n <= 0 || n >= (int)sizeof line) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write per line: O_APPEND keeps the lines of several threads whole. */
  (void)!write(fd, line, (size_t)n);
  close(fd);
}

static void record_fd(const char* what, int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return;
  path[n] = '\0';
  record(what, path, NULL);
}

/* Calls the real `symbol` and records a flush that succeeded. */
static int flush(const char* symbol, const char* what, int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, symbol);
  int r = real(fd);
  if (r == 0) record_fd(what, fd);
  return r;
}

int fsync(int fd) { return flush("fsync", "fsync", fd); }
int fdatasync(int fd) { return flush("fdatasync", "fsync", fd); }
int syncfs(int fd) { return flush("syncfs", "syncfs", fd); }

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int r = real(from, to);
  if (r == 0) record("rename", from, to);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t);
  if (!real) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  int r = real(path, mode);
  if (r == 0) record("mkdir", path, NULL);
  return r;
}

/* Dies at the chosen deletion below the chosen folder. */
static void before_delete(const char* path) {
  const char* under = getenv("TV_KILL_UNDER");
  const char* at = getenv("TV_KILL_AT_DELETE");
  if (!under || !at) return;
  size_t n = strlen(under);
  if (strncmp(path, under, n) != 0 || path[n] != '/') return;
  static int seen;
  if (__atomic_fetch_add(&seen, 1, __ATOMIC_SEQ_CST) == atoi(at)) kill(getpid(), SIGKILL);
}

int remove(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
  before_delete(path);
  return real(path);
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  before_delete(path);
  return real(path);
}

int rmdir(const char* path) {
  static int (*real)(const char*);
  if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  before_delete(path);
  return real(path);
}
