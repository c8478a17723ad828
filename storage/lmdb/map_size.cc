#include "storage/lmdb/map_size.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "storage/lmdb/file_open.h"
#include "storage/lmdb/packed_put.h"
#include "storage/lmdb/page_layout.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

constexpr std::size_t kPage = 4096;
// The large folios zero_ahead writes, in which the pages a Write takes stand.
constexpr std::size_t kFolio = std::size_t{64} << 10;

std::size_t WholePages(std::size_t size) { return size & ~(kPage - 1); }

// The bytes of address space that a map of `size` needs beyond `now`: a probe mapping
// that reserves them and is let go at once. LMDB's own mmap then needs no more than the
// old map gave back.
bool AddressSpaceFor(std::size_t size, std::size_t now) {
  if (size <= now) return true;
  void* probe =
      mmap(nullptr, size - now, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, size - now);
  return true;
}

}  // namespace

std::size_t map_size_with_room(std::size_t size) {
  // A quarter reserves little beyond a large file (an open's reservation takes a fraction
  // of a millisecond, and a bulk load's no more disk than a quarter over its estimate).
  const std::size_t room = std::max(size / 4, kMapStep);
  return (size + room + kPage - 1) & ~(kPage - 1);
}

std::size_t next_map_size(std::size_t size) {
  // Every growth makes the map anew, so that each page a change meets after it faults again
  // in every updater, the index leaves its random keys reach all over the file included.
  // Doubling keeps growths rare (a session that doubles the file grows it once, against
  // three times by a quarter), while the blocks reserved stay within the pages in use
  // (kMapStepMost for a large file), which the last updater's close gives back.
  const std::size_t step = std::clamp(size, kMapStep, kMapStepMost);
  return (size + step + kPage - 1) & ~(kPage - 1);
}

std::size_t room_to_grow(int fd, std::size_t file_size, std::size_t wanted) {
  std::size_t room = wanted;
  struct stat st;
  struct statvfs fs;
  if (fstat(fd, &st) == 0 && fstatvfs(fd, &fs) == 0) {
    // The blocks the file has already count towards its new length.
    const std::size_t allocated = static_cast<std::size_t>(st.st_blocks) * 512;
    const std::size_t free_bytes = static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
    room = std::min(room, std::max(allocated, file_size) + free_bytes);
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    room = std::min(room, static_cast<std::size_t>(limit.rlim_cur));
  room = WholePages(room);
  return room > file_size ? room : file_size;
}

int reserve_file(int fd, std::size_t size) {
  FileGrowthScope scope;
  return posix_fallocate(fd, 0, static_cast<off_t>(size));
}

namespace {
std::atomic<std::uint64_t> g_map_generation{0};
}  // namespace

std::uint64_t map_generation() { return g_map_generation.load(std::memory_order_acquire); }

int remap(MDB_env* env, std::size_t size, bool* lost) {
  MDB_envinfo info;
  unsigned flags = 0;
  mdb_filehandle_t fd;
  if (int rc = mdb_env_info(env, &info); rc != 0) return rc;
  if (int rc = mdb_env_get_flags(env, &flags); rc != 0) return rc;
  if (int rc = mdb_env_get_fd(env, &fd); rc != 0) return rc;
  struct stat st;
  if (flags & MDB_RDONLY) {
    // A read-only map never changes the file. The newest meta page names the size another
    // process grew the map to; the file is at least as long (it is reserved before its
    // map grows).
    std::size_t wanted = size;
    if (wanted == 0 && fstat(fd, &st) == 0) wanted = static_cast<std::size_t>(st.st_size);
    if (!AddressSpaceFor(wanted, info.me_mapsize)) return ENOMEM;
    g_map_generation.fetch_add(1, std::memory_order_acq_rel);
    const int rc = mdb_env_set_mapsize(env, size);
    if (rc != 0) *lost = true;
    return rc;
  }
  // A writable map: LMDB cuts or lengthens the file to the map's size (MDB_WRITEMAP), or
  // writes pages past its end (a bulk load). Under the resize lock the file's length is
  // what every process's map was last made to, and this map is never made shorter:
  // another process's map may reach that far.
  ResizeLock resize(fd);
  if (fstat(fd, &st) != 0) return errno;
  const std::size_t wanted = std::max(size, WholePages(static_cast<std::size_t>(st.st_size)));
  if (!AddressSpaceFor(wanted, info.me_mapsize)) return ENOMEM;
  if (wanted > static_cast<std::size_t>(st.st_size)) {
    if (int rc = reserve_file(fd, wanted); rc != 0) return rc;
  }
  g_map_generation.fetch_add(1, std::memory_order_acq_rel);
  const int rc = mdb_env_set_mapsize(env, wanted);
  if (rc != 0) *lost = true;
  return rc;
}

std::size_t zero_ahead(const MDB_envinfo& info, int fd, std::size_t page_size,
                       std::size_t zeroed_to) {
  // Written from the first folio boundary past the last page in use, a folio at a time.
  static const Byte zeros[kFolio] = {};
  const std::size_t in_use = (info.me_last_pgno + 1) * page_size;
  if (zeroed_to >= in_use + kZeroAhead / 2) return zeroed_to;
  std::size_t at = std::max(zeroed_to, (in_use + kFolio - 1) & ~(kFolio - 1));
  const std::size_t end = std::min(info.me_mapsize, at + kZeroAhead) & ~(kFolio - 1);
  // A write that fails is not tried again before the pages in use reach this far.
  for (; at < end; at += kFolio) {
    if (pwrite(fd, zeros, kFolio, static_cast<off_t>(at)) != static_cast<ssize_t>(kFolio))
      return end;
  }
  return at;
}

unsigned char* map_start(MDB_env* env, const void* inside, std::size_t* size) {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0) return nullptr;
  const std::size_t psize = stat.ms_psize;
  // The map is aligned to the system's pages, and so are LMDB's pages only when they are one.
  if (psize != static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) return nullptr;
  auto* page =
      reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(inside) & ~(psize - 1));
  const auto pgno = Native<std::uint64_t>(page + lmdb_page::kNumber);
  if (pgno >= info.me_mapsize / psize) return nullptr;
  unsigned char* start = page - pgno * psize;
  // A damaged page number may name no page of this process: looked at only where mapped.
  if (msync(start, psize, MS_ASYNC) != 0) return nullptr;
  *size = info.me_mapsize;
  return Native<std::uint64_t>(start + lmdb_page::kNumber) == 0 ? start : nullptr;
}

void map_for_writing(unsigned char* map, std::size_t from, std::size_t to) {
  for (std::size_t at = from; at < to; at = (at + kFolio) & ~(kFolio - 1)) {
    // An atomic or of zero is a write that changes no byte, whoever reads the page meanwhile.
    __atomic_fetch_or(reinterpret_cast<std::uint32_t*>(map + at), 0u, __ATOMIC_RELAXED);
  }
}

unsigned char* FileMap::Start(MDB_txn* txn) {
  const std::uint64_t generation = map_generation();
  if (start_generation_ == generation && start_ != nullptr) return start_;
  // A key of the main database stands in a page of the map: no change has taken one yet.
  MDB_dbi main = 0;
  MDB_cursor* cursor = nullptr;
  MDB_val key, data;
  start_ = nullptr;
  if (mdb_dbi_open(txn, nullptr, 0, &main) == 0 && mdb_cursor_open(txn, main, &cursor) == 0) {
    std::size_t size = 0;
    if (mdb_cursor_get(cursor, &key, &data, MDB_FIRST) == 0)
      start_ = map_start(env_, key.mv_data, &size);
    mdb_cursor_close(cursor);
  }
  start_generation_ = generation;
  return start_;
}

std::size_t FileMap::BeforeChange(MDB_txn* txn, std::uint64_t txn_id, std::size_t from) {
  const bool others_changed = txn_id != last_txn_id_ + 1;
  last_txn_id_ = txn_id;
  if (!others_changed && until_look_ > 0) {
    --until_look_;
    return zeroed_to_ = from;
  }
  until_look_ = kLookEvery - 1;
  MDB_envinfo info;
  if (page_size_ == 0 || mdb_env_info(env_, &info) != 0) return zeroed_to_ = from;
  // Within the map, which is never longer than the file (its blocks reserved): a newest
  // meta page that names more is refused by LMDB as the transaction begins.
  const std::size_t in_use = std::min((info.me_last_pgno + 1) * page_size_, info.me_mapsize);
  // The pages the others took since this updater's last look, mapped for writing before
  // this change first reads them; a map made anew since then maps nothing yet.
  const std::uint64_t generation = map_generation();
  if (others_changed && seen_generation_ == generation && seen_to_ != 0 && seen_to_ < in_use &&
      in_use - seen_to_ <= kMapForWritingAtMost) {
    if (unsigned char* start = Start(txn); start != nullptr)
      map_for_writing(start, seen_to_, in_use);
  }
  seen_to_ = in_use;
  seen_generation_ = generation;
  return zeroed_to_ = zero_ahead(info, fd_, page_size_, from);
}

FileGrowthScope::FileGrowthScope() {
  sigset_t xfsz, pending;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &xfsz, &old_mask_);
  pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

FileGrowthScope::~FileGrowthScope() {
  sigset_t xfsz, pending;
  sigemptyset(&xfsz);
  sigaddset(&xfsz, SIGXFSZ);
  // The signal a growth raised is this thread's own, so the wait takes it at once.
  if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
    int taken = 0;
    sigwait(&xfsz, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void FileMap::Open(MDB_env* env, int fd) {
  *this = FileMap();
  env_ = env;
  fd_ = fd;
  page_size_ = writable_page_size(env);
}

FileStatus FileMap::SizeForUpdate() {
  MDB_envinfo info;
  MDB_stat stat;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  if (int rc = mdb_env_stat(env_, &stat); rc != 0) return io_error("mdb_env_stat", rc);
  // Without room (the disk, the file size limit, the address space) the file opens as it
  // is: only a change that needs a page fails.
  const int rc = remap(env_, map_size_with_room((info.me_last_pgno + 1) * stat.ms_psize), &lost_);
  return rc == 0 || !lost_ ? FileStatus::Ok() : io_error("mdb_env_set_mapsize", rc);
}

FileStatus FileMap::AtLeast(std::size_t size) {
  MDB_envinfo info;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  if (size <= info.me_mapsize) return FileStatus::Ok();
  if (int rc = remap(env_, size, &lost_); rc != 0)
    return io_error(lost_ ? "mdb_env_set_mapsize" : "growing the file and its map", rc);
  until_look_ = 0;  // The zeros can reach further now.
  return FileStatus::Ok();
}

FileStatus FileMap::Grow() {
  int dead = 0;
  mdb_reader_check(env_, &dead);
  MDB_envinfo info;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  const std::size_t size = room_to_grow(fd_, info.me_mapsize, next_map_size(info.me_mapsize));
  if (size <= info.me_mapsize)
    return FileStatus::IoError(
        "no room for the file to grow: the disk is full or the file at its size limit");
  return AtLeast(size);
}

FileStatus FileMap::AdoptGrown() {
  // Another process's commits reach past this map: it grew the file first.
  MDB_envinfo before, after;
  if (int rc = mdb_env_info(env_, &before); rc != 0) return io_error("mdb_env_info", rc);
  if (int rc = remap(env_, 0, &lost_); rc != 0)
    return io_error(lost_ ? "mdb_env_set_mapsize" : "mapping the grown file", rc);
  if (int rc = mdb_env_info(env_, &after); rc != 0) return io_error("mdb_env_info", rc);
  // A file that is shorter than the pages another process committed is damaged.
  if (after.me_mapsize <= before.me_mapsize)
    return FileStatus::Damaged("another process's commits reach past the end of the file");
  until_look_ = 0;
  return FileStatus::Ok();
}

}  // namespace adr
