/* A preloaded library (LD_PRELOAD) that sits between the engine and the kernel for the
 * calls that make a file durable or change its length: msync, fsync, fdatasync, ftruncate,
 * posix_fallocate and fallocate. It serves two kinds of test:
 *
 * - Failure: while ADR_FAIL_SYNC is set in the environment (read at every call), msync,
 *   fsync and fdatasync fail with EIO without syncing anything, as a failing disk would.
 *
 * - Recording: with ADR_RECORD_LOG (a log path) and ADR_RECORD_FILE (the watched file's
 *   path) set, every sync of the watched file is recorded before it is passed on, and
 *   every length change after it: the pages that changed since the previous record, the
 *   file's length, and for a sync the byte range it makes durable. A test rebuilds from
 *   the log the file's content at each record and what was durable before it, and makes
 *   crash images from the two. The program under test adds records of its own (what it
 *   was answered) with adr_interposer_note(), found by dlsym, so that notes and syncs
 *   stand in one order.
 *
 * The log's layout is in sync_log.h.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/sync_log.h"

enum { kPageSize = SYNC_LOG_PAGE_SIZE };

/* The content of the watched file as of the last record. */
static unsigned char* g_seen;
static uint64_t g_seen_size;
/* The last writable shared map of the watched file. */
static unsigned char* g_map;
static size_t g_map_size;
static int g_recording; /* guards against recursion through our own calls */

/* The next definition of `name`, below this library (POSIX lets dlsym give functions). */
#define REAL(name, type) (__extension__(type) dlsym(RTLD_NEXT, name))

static int sync_fails(void) { return getenv("ADR_FAIL_SYNC") != NULL; }

static int is_watched_fd(int fd) {
  const char* path = getenv("ADR_RECORD_FILE");
  struct stat a, b;
  if (path == NULL || getenv("ADR_RECORD_LOG") == NULL) return 0;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int write_all(int fd, const void* data, size_t size) {
  const unsigned char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Whether page `p` of `now` differs from what the previous record saw (zeros past it). */
static int page_changed(const unsigned char* now, uint64_t p) {
  static const unsigned char zero[kPageSize];
  const unsigned char* old = p * kPageSize < g_seen_size ? g_seen + p * kPageSize : zero;
  return memcmp(now + p * kPageSize, old, kPageSize) != 0;
}

/* Appends one record with the pages that differ from what the previous record saw (read
 * through the page cache, which the map shares). */
static void add_record(uint32_t kind, uint64_t offset, uint64_t length, const void* note,
                       uint64_t note_size) {
  const char* path = getenv("ADR_RECORD_FILE");
  const char* log_path = getenv("ADR_RECORD_LOG");
  if (path == NULL || log_path == NULL || g_recording) return;
  g_recording = 1;
  int saved_errno = errno;
  int file = open(path, O_RDONLY | O_CLOEXEC);
  int log = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st;
  unsigned char* now = NULL;
  uint64_t size = 0;
  if (file >= 0 && fstat(file, &st) == 0) {
    size = (uint64_t)st.st_size;
    now = calloc(1, size + kPageSize);
    if (now != NULL && size > 0 && pread(file, now, size, 0) != (ssize_t)size) size = 0;
  }
  if (log >= 0 && now != NULL) {
    struct sync_log_record h = {kind, 0, offset, length, size, note_size};
    uint64_t pages = (size + kPageSize - 1) / kPageSize;
    for (uint64_t p = 0; p < pages; ++p) h.page_count += page_changed(now, p);
    write_all(log, &h, sizeof h);
    if (note_size > 0) write_all(log, note, note_size);
    for (uint64_t p = 0; p < pages; ++p) {
      if (!page_changed(now, p)) continue;
      write_all(log, &p, sizeof p);
      write_all(log, now + p * kPageSize, kPageSize);
    }
    free(g_seen);
    g_seen = now;
    g_seen_size = size;
    now = NULL;
  }
  free(now);
  if (file >= 0) close(file);
  if (log >= 0) close(log);
  errno = saved_errno;
  g_recording = 0;
}

/* For the program under test: a note in the log, between the syncs around it. */
__attribute__((visibility("default"))) void adr_interposer_note(const void* data, size_t size) {
  add_record(SYNC_LOG_NOTE, 0, 0, data, size);
}

/* Records the first content of the watched file, so that the first sync shows only what
 * changed since the program began. */
__attribute__((constructor)) static void start_recording(void) {
  add_record(SYNC_LOG_LENGTH, 0, 0, NULL, 0);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* map = REAL("mmap", void* (*)(void*, size_t, int, int, int, off_t))(addr, length, prot,
                                                                           flags, fd, offset);
  if (map != MAP_FAILED && fd >= 0 && (prot & PROT_WRITE) && (flags & MAP_SHARED) && offset == 0 &&
      is_watched_fd(fd)) {
    g_map = map;
    g_map_size = length;
  }
  return map;
}
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}

int msync(void* addr, size_t length, int flags) {
  if (sync_fails()) {
    errno = EIO;
    return -1;
  }
  unsigned char* p = addr;
  if (g_map != NULL && p >= g_map && p < g_map + g_map_size && (flags & MS_SYNC))
    add_record(SYNC_LOG_SYNC, (uint64_t)(p - g_map), length, NULL, 0);
  return REAL("msync", int (*)(void*, size_t, int))(addr, length, flags);
}

int fsync(int fd) {
  if (sync_fails()) {
    errno = EIO;
    return -1;
  }
  if (is_watched_fd(fd)) add_record(SYNC_LOG_SYNC, 0, UINT64_MAX, NULL, 0);
  return REAL("fsync", int (*)(int))(fd);
}

int fdatasync(int fd) {
  if (sync_fails()) {
    errno = EIO;
    return -1;
  }
  if (is_watched_fd(fd)) add_record(SYNC_LOG_SYNC, 0, UINT64_MAX, NULL, 0);
  return REAL("fdatasync", int (*)(int))(fd);
}

int ftruncate(int fd, off_t length) {
  int rc = REAL("ftruncate", int (*)(int, off_t))(fd, length);
  if (rc == 0 && is_watched_fd(fd)) add_record(SYNC_LOG_LENGTH, 0, 0, NULL, 0);
  return rc;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int posix_fallocate(int fd, off_t offset, off_t length) {
  int rc = REAL("posix_fallocate", int (*)(int, off_t, off_t))(fd, offset, length);
  if (rc == 0 && is_watched_fd(fd)) add_record(SYNC_LOG_LENGTH, 0, 0, NULL, 0);
  return rc;
}
int posix_fallocate64(int fd, off_t offset, off_t length) {
  return posix_fallocate(fd, offset, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  int rc = REAL("fallocate", int (*)(int, int, off_t, off_t))(fd, mode, offset, length);
  if (rc == 0 && is_watched_fd(fd)) add_record(SYNC_LOG_LENGTH, 0, 0, NULL, 0);
  return rc;
}
int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}
