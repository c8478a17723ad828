// The local file's figures, read without the file's locks: beside readers and updaters in
// a snapshot of LMDB's reader table, and where the table cannot be used only while no
// updater has the file open. A Create or a compaction writes another file (the new one
// beside it), so the figures answer while one holds the file.

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/file_record.h"
#include "storage/lmdb/bare_reader.h"
#include "storage/lmdb/durability.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/holder_record.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/lmdb/reason.h"
#include "storage/lmdb/side_file.h"

namespace adr {
namespace {

using namespace format;

constexpr MDB_dbi kFreeDbi = 0;  // LMDB's free list, a database of its own.

// The pages LMDB's free list holds in the snapshot of `txn`: each of its values is a count
// of page numbers, then the numbers.
std::uint64_t FreePages(MDB_txn* txn) {
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn, kFreeDbi, &cursor) != 0) return 0;
  std::uint64_t pages = 0;
  MDB_val k, v;
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
    if (v.mv_size >= sizeof(std::size_t)) pages += *static_cast<const std::size_t*>(v.mv_data);
  mdb_cursor_close(cursor);
  return pages;
}

FileFigures Figures(const char* path, int fd, const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (PageCheckResult meta = check_meta_pages(fd, size); !meta.good())
    return {page_status(meta), {}};
  const bool clean = closed_cleanly(fd);
  const std::string real = real_path(path);
  const bool table = reader_table_usable(real.c_str());
  if (!table && updater_live(fd))
    return {FileStatus::InUse("an updater without the lock table has the file open"), {}};
  BareReader reader;
  if (FileStatus s = reader.Open(real, fd, st, table); !s.ok()) return {s, {}};
  // The pages these figures read, checked in their snapshot: the main database (which holds
  // the databases' counts), the format mark and the free list.
  const std::vector<std::string_view> trees = {"", kFormatDb};
  PageCheckResult pages{PageVerdict::kGone,
                        "the file changes too fast for its pages to be checked"};
  for (int attempt = 0; attempt < 16 && pages.verdict == PageVerdict::kGone; ++attempt) {
    if (FileStatus s = reader.Begin(); !s.ok()) return {s, {}};
    pages = walk_snapshot(fd, reader.txn(), &trees);
    if (pages.verdict == PageVerdict::kGone) reader.Reset();
  }
  if (!pages.good()) return {page_status(pages), {}};
  MDB_dbi records_db;
  int version = 0;
  if (FileStatus s = reader.ReadFormat(&version, &records_db); !s.ok()) return {s, {}};
  MDB_txn* begun = reader.txn();
  MDB_env* made = reader.env();
  int rc = 0;
  MDB_stat records, env_stat;
  MDB_envinfo info;
  if ((rc = mdb_stat(begun, records_db, &records)) != 0 ||
      (rc = mdb_env_stat(made, &env_stat)) != 0 || (rc = mdb_env_info(made, &info)) != 0)
    return {io_error("mdb_stat", rc), {}};
  Byte marker[kNumberSize];
  std::fill(std::begin(marker), std::end(marker), Byte{0xFF});
  MDB_val k{sizeof marker, marker}, v;
  const bool has_marker = mdb_get(begun, records_db, &k, &v) == 0;
  const std::uint64_t page = env_stat.ms_psize;
  FileFigures figures{FileStatus::Ok(), {}};
  figures.lines = {
      {"entries", std::to_string(records.ms_entries - (has_marker ? 1 : 0))},
      {"file bytes", std::to_string(size)},
      {"used bytes", std::to_string((info.me_last_pgno + 1) * page)},
      {"free bytes", std::to_string(FreePages(begun) * page)},
      {"format version", std::to_string(version)},
      {"closed cleanly", clean ? "yes" : "no"},
      {"holders", std::to_string(read_holder_record(real).size())},
      {"reader table", side_file_rights_note(lock_file_path(real.c_str()), st)},
  };
  return figures;
}

}  // namespace

FileFigures LmdbKeyedFile::figures(const char* path, const OpenOptions&) {
  int fd = -1;
  struct stat st;
  if (FileStatus opened = open_descriptor(path, OpenMode::kInput, &fd, &st); !opened.ok())
    return {opened, {}};
  FileFigures figures =
      st.st_size == 0 ? FileFigures{FileStatus::Foreign("an empty file: not an address file"), {}}
                      : Figures(path, fd, st);
  ::close(fd);
  return figures;
}

FileHolders LmdbKeyedFile::holders(const char* path, const OpenOptions&) {
  struct stat st;
  if (stat(path, &st) != 0)
    return {errno == ENOENT ? FileStatus::Missing(failed("stat", errno)) : io_error("stat", errno),
            {}};
  return {FileStatus::Ok(), read_holder_record(real_path(path))};
}

}  // namespace adr
