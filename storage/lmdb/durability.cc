#include "storage/lmdb/durability.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "records/big_endian.h"
#include "records/digits.h"
#include "storage/lmdb/crc32c.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/page_check.h"
#include "storage/lmdb/side_file.h"

namespace adr {
namespace {

MDB_val MarkKey() {
  return MDB_val{sizeof format::kClosedAtKey - 1, const_cast<char*>(format::kClosedAtKey)};
}

}  // namespace

bool closed_cleanly(int fd) {
  NamedValue mark = peek_named_value(fd, format::kFormatDb, format::kClosedAtKey);
  return mark.found && mark.value.size() == format::kSeqSize &&
         get_big_endian64(reinterpret_cast<const Byte*>(mark.value.data())) == mark.txn_id;
}

std::string close_stamp_path(const std::string& real_path) { return real_path + "-closed"; }

namespace {

// The size below which a walk at the next open costs less than a tick of the clock.
constexpr off_t kWalkRatherThanWaitBelow = off_t{8} << 20;

// The file system's clock, in the type of the times it stamps on a file.
using FileTime = decltype(stat::st_ctim);

std::uint64_t nanoseconds(const FileTime& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::array<std::uint8_t, kCloseStampSize> encode_close_stamp(const struct stat& st,
                                                             std::uint64_t written_at) {
  std::array<std::uint8_t, kCloseStampSize> stamp{};
  std::memcpy(stamp.data(), "ADRCLOSE", 8);
  const std::uint64_t fields[] = {static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size),
                                  nanoseconds(st.st_mtim),
                                  nanoseconds(st.st_ctim),
                                  written_at};
  for (std::size_t i = 0; i < std::size(fields); ++i)
    put_big_endian64(fields[i], stamp.data() + 8 + 8 * i);
  const std::uint32_t crc = crc32c(stamp.data(), 56);
  for (int i = 0; i < 4; ++i) stamp[56 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return stamp;
}

void write_close_stamp(const std::string& real_path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  // A large file waits, at most a tick of the clock, until the clock has passed its change
  // time, so that the next open need not walk it; a small one is walked at the next open
  // in less time than the wait would take.
  FileTime now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  for (int ms = 0; ms < 100 && st.st_size > kWalkRatherThanWaitBelow &&
                   nanoseconds(now) <= nanoseconds(st.st_ctim);
       ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
  }
  // Without room or rights the stamp stays as it was; the next open walks.
  const auto stamp = encode_close_stamp(st, nanoseconds(now));
  (void)write_side_file(close_stamp_path(real_path), st, stamp);
}

bool close_stamp_matches(const std::string& real_path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const int in = open_side_file_to_read(close_stamp_path(real_path));
  if (in < 0) return false;
  // Another user's stamp is none: whoever may only write the folder cannot vouch for the file.
  struct stat side;
  if (fstat(in, &side) != 0 || !side_file_ours(side, st)) {
    ::close(in);
    return false;
  }
  std::array<std::uint8_t, kCloseStampSize + 1> stored{};
  const ssize_t n = pread(in, stored.data(), stored.size(), 0);
  ::close(in);
  if (n != static_cast<ssize_t>(kCloseStampSize)) return false;
  const std::uint64_t written_at = get_big_endian64(stored.data() + 48);
  const auto now = encode_close_stamp(st, written_at);
  return std::memcmp(stored.data(), now.data(), now.size()) == 0 &&
         nanoseconds(st.st_ctim) < written_at;
}

int commit_durably(MDB_env* env, MDB_txn* txn) {
  unsigned flags = 0;
  if (mdb_env_get_flags(env, &flags) != 0 || mdb_env_set_flags(env, MDB_NOSYNC, 0) != 0) {
    mdb_txn_abort(txn);
    return EIO;
  }
  int rc = mdb_txn_commit(txn);
  if (flags & MDB_NOSYNC) mdb_env_set_flags(env, MDB_NOSYNC, 1);
  return rc;
}

int CleanMark::PutIn(MDB_txn* txn) {
  gone_.pending() = false;
  Byte id[format::kSeqSize];
  put_big_endian64(mdb_txn_id(txn), id);
  MDB_val k = MarkKey(), v{sizeof id, id};
  return mdb_put(txn, format_, &k, &v, 0);
}

int CleanMark::RemoveIn(MDB_txn* txn, bool* removed) {
  *removed = false;
  if (gone_.pending()) return 0;
  MDB_val k = MarkKey();
  int rc = mdb_del(txn, format_, &k, nullptr);
  *removed = rc == 0;
  if (rc == MDB_NOTFOUND) rc = 0;
  if (rc == 0) gone_.pending() = true;
  return rc;
}

bool rewrite_pages_in_use(MDB_env* env, int fd) {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0) return false;
  const std::size_t length = (info.me_last_pgno + 1) * stat.ms_psize;
  // The page cache, which the map shares, still holds what the failed flush could not
  // write: read it and write it back, so that it is dirty again.
  std::vector<Byte> buffer(std::size_t{1} << 20);
  for (std::size_t at = 0; at < length;) {
    const std::size_t n = std::min(buffer.size(), length - at);
    if (!read_fully(fd, buffer.data(), n, static_cast<off_t>(at)) ||
        !write_fully(fd, buffer.data(), n, static_cast<off_t>(at)))
      return false;
    at += n;
  }
  return true;
}

}  // namespace adr
