#include "storage/lmdb/map_size.h"

#include <fcntl.h>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {

std::size_t next_map_size(std::size_t size) {
  std::size_t step = size / 16 > kMapStep ? size / 16 : kMapStep;
  return (size + step + 4095) & ~std::size_t{4095};
}

int reserve_file(int fd, std::size_t size) {
  return posix_fallocate(fd, 0, static_cast<off_t>(size));
}

FileStatus LmdbKeyedFile::Impl::SizeForUpdate(std::size_t file_size) {
  MDB_envinfo info;
  MDB_stat stat;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  if (int rc = mdb_env_stat(env_, &stat); rc != 0) return io_error("mdb_env_stat", rc);
  const std::size_t size = next_map_size((info.me_last_pgno + 1) * stat.ms_psize);
  if (size > file_size && reserve_file(file_.fd, size) != 0) return FileStatus::Ok();
  const int rc = mdb_env_set_mapsize(env_, size);
  return rc == 0 ? FileStatus::Ok() : io_error("mdb_env_set_mapsize", rc);
}

FileStatus LmdbKeyedFile::Impl::MapAtLeast(std::size_t size) {
  MDB_envinfo info;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  if (size <= info.me_mapsize) return FileStatus::Ok();
  if (int rc = reserve_file(file_.fd, size); rc != 0)
    return io_error("posix_fallocate", rc);
  if (int rc = mdb_env_set_mapsize(env_, size); rc != 0)
    return io_error("mdb_env_set_mapsize", rc);
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::GrowMap() {
  int dead = 0;
  mdb_reader_check(env_, &dead);
  MDB_envinfo info;
  if (int rc = mdb_env_info(env_, &info); rc != 0) return io_error("mdb_env_info", rc);
  return MapAtLeast(next_map_size(info.me_mapsize));
}

}  // namespace adr
