// The engine's floor: the bare LMDB operations each keyed-file service needs, one
// transaction per service call as the keyed file makes them, on the same files and in
// their on-disk format (storage/lmdb/format.h), without the keyed file's own work.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "access/adr_io.h"
#include "bench/bench_files.h"
#include "bench/workload.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

// The keyed file's own modes (a file opened for input leaves out MDB_WRITEMAP).
constexpr unsigned kFlags =
    MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP | MDB_NORDAHEAD;
constexpr std::size_t kStoredSize = kFileRecordSize + 4 * 8 + 4;
const char* const kIndexes[] = {"key2", "key3", "key4", "key5"};

MDB_val Val(const void* p, std::size_t n) { return MDB_val{n, const_cast<void*>(p)}; }

// What any reader of a record does with it: copies its bytes out.
void Use(const MDB_val& v) {
  Byte out[kStoredSize];
  std::memcpy(out, v.mv_data, v.mv_size < sizeof out ? v.mv_size : sizeof out);
  benchmark::DoNotOptimize(out);
}

// An environment on PXADR.DAT of the working directory with its databases.
struct Env {
  MDB_env* env = nullptr;
  MDB_txn* read = nullptr;
  MDB_cursor* cursor = nullptr;
  MDB_dbi format = 0, records = 0, index[4] = {};

  bool Open(unsigned extra) {
    if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 8) != 0 ||
        mdb_env_set_mapsize(
            env, std::filesystem::file_size(kFileName) + (std::size_t{256} << 20)) != 0 ||
        mdb_env_open(env, kFileName, kFlags | extra, 0666) != 0)
      return false;
    MDB_txn* txn;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
    bool ok = mdb_dbi_open(txn, "format", 0, &format) == 0 &&
              mdb_dbi_open(txn, "records", 0, &records) == 0;
    for (int i = 0; ok && i < 4; ++i) ok = mdb_dbi_open(txn, kIndexes[i], 0, &index[i]) == 0;
    ok = ok && mdb_txn_commit(txn) == 0;
    ok = ok && mdb_txn_begin(env, nullptr, MDB_RDONLY, &read) == 0 &&
         mdb_cursor_open(read, records, &cursor) == 0;
    if (ok) mdb_txn_reset(read);
    return ok;
  }
  void Close() {
    if (cursor != nullptr) mdb_cursor_close(cursor);
    if (read != nullptr) mdb_txn_abort(read);
    if (env != nullptr) mdb_env_close(env);
    cursor = nullptr;
    read = nullptr;
    env = nullptr;
  }
  ~Env() { Close(); }

  // A read transaction renewed for one call, and the cursor on `dbi` in it.
  MDB_cursor* Begin(MDB_dbi dbi) {
    mdb_txn_renew(read);
    mdb_cursor_renew(read, cursor);
    if (dbi != records) {
      mdb_cursor_close(cursor);
      mdb_cursor_open(read, dbi, &cursor);
    }
    return cursor;
  }
  void End(MDB_dbi dbi) {
    if (dbi != records) {
      mdb_cursor_close(cursor);
      mdb_cursor_open(read, records, &cursor);
    }
    mdb_txn_reset(read);
  }
};

// Everything an open of the module asks of the file: the environment and its databases,
// the format mark, the highest number, and the first and last entry of each key.
void Lmdb_Open(benchmark::State& state) {
  enter(file_dir(Shape::kVaried, state.range(0)));
  const Byte high[kMaxKeyLength + 8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (auto _ : state) {
    Env e;
    if (!e.Open(MDB_RDONLY)) return state.SkipWithError("open");
    MDB_txn* txn;
    mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn);
    MDB_val k = Val("version", 7), v;
    mdb_get(txn, e.format, &k, &v);
    MDB_cursor* c;
    mdb_cursor_open(txn, e.records, &c);
    k = Val(high, 8);
    mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    mdb_cursor_get(c, &k, &v, MDB_PREV);
    mdb_cursor_close(c);
    for (MDB_dbi dbi : e.index) {
      mdb_cursor_open(txn, dbi, &c);
      for (MDB_cursor_op op : {MDB_FIRST, MDB_SET_RANGE}) {
        k = Val(high, 10);
        mdb_cursor_get(c, &k, &v, op);
        if (op == MDB_SET_RANGE) mdb_cursor_get(c, &k, &v, MDB_PREV);
        MDB_val rk = v, rv;
        mdb_get(txn, e.records, &rk, &rv);
        Use(rv);
      }
      mdb_cursor_close(c);
    }
    mdb_txn_abort(txn);
    state.PauseTiming();
    e.Close();
    state.ResumeTiming();
  }
}

void Lmdb_Get(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  enter(file_dir(Shape::kVaried, n));
  Env e;
  if (!e.Open(MDB_RDONLY)) return state.SkipWithError("open");
  Random random(1);
  Byte number[8];
  for (auto _ : state) {
    write_digits(1 + random.below(n), number, 8);
    mdb_txn_renew(e.read);
    MDB_val k = Val(number, 8), v;
    if (mdb_get(e.read, e.records, &k, &v) != 0) return state.SkipWithError("get");
    Use(v);
    mdb_txn_reset(e.read);
  }
}

// One step in an index from a kept entry: seek it again, step, fetch the record.
void Step(benchmark::State& state, bool forward) {
  enter(file_dir(Shape::kVaried, state.range(0)));
  Env e;
  if (!e.Open(MDB_RDONLY)) return state.SkipWithError("open");
  const MDB_dbi dbi = e.index[1];  // key 3: FC-KEY "01"
  Byte pos[kMaxKeyLength + 8];
  std::size_t pos_size = 0;
  for (auto _ : state) {
    MDB_cursor* c = e.Begin(dbi);
    MDB_val k = Val(pos, pos_size), v;
    int rc = pos_size == 0 ? mdb_cursor_get(c, &k, &v, forward ? MDB_FIRST : MDB_LAST)
                           : mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    if (rc == 0 && pos_size != 0) rc = mdb_cursor_get(c, &k, &v, forward ? MDB_NEXT : MDB_PREV);
    if (rc == 0) {
      std::memcpy(pos, k.mv_data, pos_size = k.mv_size);
      MDB_val rk = v, rv;
      mdb_get(e.read, e.records, &rk, &rv);
      Use(rv);
    } else {
      pos_size = 0;
    }
    e.End(dbi);
  }
}
void Lmdb_Next(benchmark::State& state) { Step(state, true); }
void Lmdb_Prev(benchmark::State& state) { Step(state, false); }

// A start: one seek in the index of key 2 (FC-KEY "02"); with `then_next`, the read
// that follows: the seek again and the record's fetch.
void Seek(benchmark::State& state, bool then_next) {
  const std::uint64_t n = state.range(0);
  enter(file_dir(Shape::kVaried, n));
  Env e;
  if (!e.Open(MDB_RDONLY)) return state.SkipWithError("open");
  const MDB_dbi dbi = e.index[0];
  const Pool pool(n, 2);
  AdrFileRecord area;
  Byte pos[kMaxKeyLength + 8];
  for (auto _ : state) {
    build_file_record(pool.next(), area);
    MDB_cursor* c = e.Begin(dbi);
    MDB_val k = Val(area.data() + rec::kKey02.offset, rec::kKey02.length), v;
    int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    if (rc == 0) std::memcpy(pos, k.mv_data, k.mv_size);
    const std::size_t size = k.mv_size;
    e.End(dbi);
    if (then_next && rc == 0) {
      c = e.Begin(dbi);
      k = Val(pos, size);
      mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
      MDB_val rk = v, rv;
      mdb_get(e.read, e.records, &rk, &rv);
      Use(rv);
      e.End(dbi);
    }
  }
}
void Lmdb_Seek(benchmark::State& state) { Seek(state, false); }
void Lmdb_SeekNext(benchmark::State& state) { Seek(state, true); }

// A write as the module makes it: the highest number before the end marker (one read
// transaction), then the record, its four index entries and the sequence counter in one
// committed write transaction.
void Write(benchmark::State& state, Shape shape) {
  const std::uint64_t n = state.range(0);
  enter(copy_dir(shape, n));
  Env e;
  if (!e.Open(0)) return state.SkipWithError("open");
  const int width = code_width(n * 2);
  Byte record[kAdrRecordSize];
  std::memset(record, 0xFF, sizeof record);
  Byte stored[kStoredSize] = {};
  AdrFileRecord area;
  const Byte high[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint64_t seq = std::uint64_t{1} << 40;
  for (auto _ : state) {
    MDB_cursor* c = e.Begin(e.records);
    MDB_val k = Val(high, 8), v;
    mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    mdb_cursor_get(c, &k, &v, MDB_PREV);
    const std::uint64_t next = *parse_digits(static_cast<const Byte*>(k.mv_data), 8) + 1;
    e.End(e.records);
    fill_entry(shape, next, width, record);
    write_digits(next, record, 8);
    build_file_record(record, area);
    std::memcpy(stored, area.data(), kFileRecordSize);
    MDB_txn* txn;
    mdb_txn_begin(e.env, nullptr, 0, &txn);
    k = Val(stored, 8);
    v = Val(stored, kStoredSize);
    int rc = mdb_put(txn, e.records, &k, &v, MDB_NOOVERWRITE);
    for (int alt = 0; rc == 0 && alt < 4; ++alt) {
      const Field f = key_field(static_cast<KeyNumber>(alt + 2));
      Byte entry[kMaxKeyLength + 8];
      std::memcpy(entry, area.data() + f.offset, f.length);
      for (int i = 0; i < 8; ++i) entry[f.length + i] = static_cast<Byte>(seq >> (56 - 8 * i));
      MDB_val ek = Val(entry, f.length + 8), ev = Val(stored, 8);
      rc = mdb_put(txn, e.index[alt], &ek, &ev, MDB_NOOVERWRITE);
    }
    ++seq;
    Byte counter[8] = {};
    MDB_val sk = Val("next-sequence", 13), sv = Val(counter, 8);
    if (rc == 0) rc = mdb_put(txn, e.format, &sk, &sv, 0);
    if (rc != 0 || mdb_txn_commit(txn) != 0) return state.SkipWithError("write");
  }
}
void Lmdb_WriteLoaderShaped(benchmark::State& state) { Write(state, Shape::kLoader); }
void Lmdb_WriteVaried(benchmark::State& state) { Write(state, Shape::kVaried); }

BENCHMARK(Lmdb_Open)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(Lmdb_Get)->Apply(Sizes);
BENCHMARK(Lmdb_Next)->Apply(Sizes);
BENCHMARK(Lmdb_Prev)->Apply(Sizes);
BENCHMARK(Lmdb_Seek)->Apply(Sizes);
BENCHMARK(Lmdb_SeekNext)->Apply(Sizes);
BENCHMARK(Lmdb_WriteLoaderShaped)->Apply(WriteSizes);
BENCHMARK(Lmdb_WriteVaried)->Apply(WriteSizes);

}  // namespace
}  // namespace adr::bench
