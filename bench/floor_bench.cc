// The module through ADR__IO side by side with a program of the same work on bare LMDB
// (bench/bare_lmdb.h) and, where it is installed, SQLite (bench/sqlite_file.h), in one
// run, on files of 200,000 and 1,000,000 entries of the varied shape.
//
//   AdrIo_*   one request per iteration through ADR__IO of libadrio.so, a reader opened
//             for input (its snapshot taken per call) or an updater for the writes;
//   Bare_*    the bare program: the reads in the module's semantics (a read transaction
//             renewed per request, a seek of the position, the read, a reset);
//   Floor_*   the floor of a browse: MDB_NEXT on the table plus a 350-byte copy, one
//             read transaction for the whole walk;
//   Sqlite_*  SQLite: a prepared statement per request, a browse one stepped SELECT;
//   Pair_*    a load or an update session, the module's through ADR__IO and the bare
//             program's in turn in each iteration: time and page faults a Write of both.
//
// Unlike bench/lmdb_bench.cc, whose bare LMDB operations run on our own files in their
// format (stored records with sequence numbers and checksum, entries with their sequence
// suffix), Bare_* run on a file of the bare program's own plain shape: the distance
// between the two is what our format and the module cost.
#include <adr_io.h>
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "access/adr_io.h"
#include "bench/bare_lmdb.h"
#include "bench/bench_files.h"
#include "bench/workload.h"
#include "records/digits.h"
#include "records/file_record.h"
#ifdef ADR_BENCH_SQLITE
#include "bench/sqlite_file.h"
#endif

namespace adr::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kWrites = 2000;  // per repetition, onto a fresh copy

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(200'000)->Arg(1'000'000); }
void WriteSizes(benchmark::internal::Benchmark* b) { Sizes(b->Iterations(kWrites)); }
// A full browse before each timed Close: a few per repetition.
void CloseSizes(benchmark::internal::Benchmark* b) {
  Sizes(b->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond));
}

const std::string& BareFile(std::uint64_t count) {
  return other_file("bare-lmdb", count, build_bare_lmdb);
}

// The module through ADR__IO, closed at the end of the benchmark whatever it left open.
struct Module {
  Requests r{ADR__IO};
  ~Module() { r.send(action::kClose); }
  bool Open(const std::string& dir, const char* action) {
    enter(dir);
    return r.send(action) == 'S';
  }
  // Read Next from the start of `key` ("00" the number order) to its end marker.
  bool StartAtFirst(const char* key) {
    r.set_percent(0);
    return r.send(action::kStartAtPercent, key) == 'S';
  }
};

void Fail(benchmark::State& state, const Module& m) {
  state.SkipWithError(std::string(reinterpret_cast<const char*>(m.r.block) + 1, 80).c_str());
}

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The page faults of the timed writes, per write: most of a Write's time on a fresh copy
// where the pages it changes are met for the first time.
struct FaultCount {
  benchmark::State& state;
  long start = Now();
  static long Now() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt + use.ru_majflt;
  }
  ~FaultCount() {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(Now() - start), benchmark::Counter::kAvgIterations);
  }
};

void PerEntry(benchmark::State& state, std::uint64_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_entry"] = static_cast<double>(bytes) / static_cast<double>(state.range(0));
}

// ---- Write: the next entries onto a fresh copy of a file of that many ----

void AdrIo_Write(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.Open(copy_dir(Shape::kVaried, n), action::kOpenInputOutput)) return Fail(state, m);
  const int width = code_width(n * 2);
  std::uint64_t next = n;
  FaultCount faults{state};
  for (auto _ : state) {
    fill_entry(Shape::kVaried, ++next, width, m.r.record);
    if (m.r.send(action::kWrite) != 'S') return Fail(state, m);
  }
}

void Bare_Write(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  const std::string copy = BareFile(n) + ".copy";
  BareLmdb bare;
  copy_to_disk(BareFile(n), copy);
  if (!bare.Open(copy, false, false)) return state.SkipWithError("open");
  const int width = code_width(n * 2);
  std::uint64_t next = n;
  Byte record[kAdrRecordSize] = {};
  FaultCount faults{state};
  for (auto _ : state) {
    fill_entry(Shape::kVaried, ++next, width, record);
    if (!bare.Write(record)) return state.SkipWithError("write");
  }
}

// ---- A load and an update session: ours and the bare program's in turn in each iteration,
// few iterations (a load of 1,000,000 takes seconds), the time column ours ----

// What one side's compared part took.
struct Cost {
  double seconds = 0;
  long faults = 0;  // minor and major, of the whole process
};

// Measures from its making to stop(). It syncs first, so that neither side's part starts
// with the dirty pages of what came before it (the other side's run, a copy) to write back.
class Meter {
 public:
  Meter() {
    sync();
    start_ = Clock::now();
    faults_ = FaultCount::Now();
  }
  Cost stop() const { return {Since(start_), FaultCount::Now() - faults_}; }

 private:
  Clock::time_point start_;
  long faults_ = 0;
};

// One side of a case: `writes` Writes, onto a new file (entries 0) or in a session opened
// on a copy of the file of `entries`; `cost` is what its Meter measured. False on a failure.
using Side = bool (*)(std::uint64_t entries, std::uint64_t writes, Cost& cost);
struct Pair {
  Side ours, bare;
};

// The varied entries after the first `entries`, written through `write` (false on a failure).
template <class Write>
bool WriteNext(std::uint64_t entries, std::uint64_t writes, Byte* record, Write write) {
  const int width = code_width(entries * 2);
  for (std::uint64_t n = entries + 1; n <= entries + writes; ++n) {
    fill_entry(Shape::kVaried, n, width, record);
    if (!write()) return false;
  }
  return true;
}

// A load: Create, Close, Open I-O, the Writes, Close (bench/workload.h), in a new folder.
bool AdrIoLoad(std::uint64_t, std::uint64_t writes, Cost& cost) {
  enter(empty_dir("load-adrio"));
  Module m;
  const Meter meter;
  const bool ok = load(m.r, Shape::kVaried, writes);
  cost = meter.stop();
  return ok;
}
// The bare program's: its file made, the Writes, the close.
bool BareLoad(std::uint64_t, std::uint64_t writes, Cost& cost) {
  const std::string path = empty_dir("load-bare") + "/file";
  const Meter meter;
  const bool ok = build_bare_lmdb(path, writes);
  cost = meter.stop();
  return ok;
}

// An update session opened afresh on a fresh copy: the Open I-O and the Writes (not the
// Close). A copy's first open walks it (its close stamp names another file), so the copy is
// opened and closed once before, untimed: the session compared is opened on a file closed
// cleanly.
bool AdrIoSession(std::uint64_t entries, std::uint64_t writes, Cost& cost) {
  Module m;
  if (!m.Open(copy_dir(Shape::kVaried, entries), action::kOpenInputOutput) ||
      m.r.send(action::kClose) != 'S')
    return false;
  const Meter meter;
  const bool ok =
      m.r.send(action::kOpenInputOutput) == 'S' &&
      WriteNext(entries, writes, m.r.record, [&] { return m.r.send(action::kWrite) == 'S'; });
  cost = meter.stop();
  return ok;
}
bool BareSession(std::uint64_t entries, std::uint64_t writes, Cost& cost) {
  const std::string copy = BareFile(entries) + ".copy";
  copy_to_disk(BareFile(entries), copy);
  BareLmdb bare;
  Byte record[kAdrRecordSize] = {};
  const Meter meter;
  const bool ok = bare.Open(copy, false, false) &&
                  WriteNext(entries, writes, record, [&] { return bare.Write(record); });
  cost = meter.stop();
  return ok;
}

// Runs ours, then the bare program's, once an iteration; reports for each µs and page
// faults a Write over its compared part, and ours / bare of the time.
void Paired(benchmark::State& state, Pair pair, std::uint64_t entries, std::uint64_t writes) {
  Cost ours, bare;
  for (auto _ : state) {
    Cost o, b;
    if (!pair.ours(entries, writes, o)) return state.SkipWithError("ours: a request failed");
    if (!pair.bare(entries, writes, b)) return state.SkipWithError("bare: a write failed");
    state.SetIterationTime(o.seconds);
    ours.seconds += o.seconds, ours.faults += o.faults;
    bare.seconds += b.seconds, bare.faults += b.faults;
  }
  const double count = static_cast<double>(state.iterations() * writes);
  state.counters["us"] = ours.seconds * 1e6 / count;
  state.counters["bare_us"] = bare.seconds * 1e6 / count;
  state.counters["ratio"] = ours.seconds / bare.seconds;
  state.counters["faults"] = static_cast<double>(ours.faults) / count;
  state.counters["bare_faults"] = static_cast<double>(bare.faults) / count;
}
void Pair_Load(benchmark::State& state) { Paired(state, {AdrIoLoad, BareLoad}, 0, state.range(0)); }
void Pair_Session(benchmark::State& state) {
  Paired(state, {AdrIoSession, BareSession}, state.range(0), state.range(1));
}
void PairShape(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

// ---- Read Next on key "01" (key 3, rising with the number), on key "02" (key 2, in no
// order of the numbers), and in number order (key 1, "00") ----

void AdrIo_ReadNext(benchmark::State& state, const char* key) {
  Module m;
  if (!m.Open(file_dir(Shape::kVaried, state.range(0)), action::kOpenInput) || !m.StartAtFirst(key))
    return Fail(state, m);
  for (auto _ : state) {
    if (m.r.send(action::kReadNext) != 'S') {
      state.PauseTiming();
      m.StartAtFirst(key);
      state.ResumeTiming();
    }
  }
}
void AdrIo_ReadNextKey01(benchmark::State& state) { AdrIo_ReadNext(state, "01"); }
void AdrIo_ReadNextKey02(benchmark::State& state) { AdrIo_ReadNext(state, "02"); }
void AdrIo_ReadNextByNumber(benchmark::State& state) { AdrIo_ReadNext(state, "00"); }

void Bare_ReadNext(benchmark::State& state, KeyNumber key) {
  BareLmdb bare;
  if (!bare.Open(BareFile(state.range(0)), false, true)) return state.SkipWithError("open");
  Byte record[kFileRecordSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare.ReadNext(key, record));
    benchmark::DoNotOptimize(record);
  }
}
void Bare_ReadNextKey01(benchmark::State& state) { Bare_ReadNext(state, KeyNumber::kKey01); }
void Bare_ReadNextKey02(benchmark::State& state) { Bare_ReadNext(state, KeyNumber::kKey02); }
void Bare_ReadNextByNumber(benchmark::State& state) { Bare_ReadNext(state, KeyNumber::kNumber); }

// ---- Start Not Less at the value of a random entry on key "01" or by number, then one
// Read Next: two calls, two snapshots ----

void AdrIo_StartReadNext(benchmark::State& state, const char* key) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.Open(file_dir(Shape::kVaried, n), action::kOpenInput)) return Fail(state, m);
  const Pool pool(n, 2);
  for (auto _ : state) {
    std::memcpy(m.r.record, pool.next(), kAdrRecordSize);
    if (m.r.send(action::kStartNotLess, key) != 'S' || m.r.send(action::kReadNext) != 'S')
      return Fail(state, m);
  }
}
void AdrIo_StartReadNextKey01(benchmark::State& state) { AdrIo_StartReadNext(state, "01"); }
void AdrIo_StartReadNextByNumber(benchmark::State& state) { AdrIo_StartReadNext(state, "00"); }

// The same values, the key's bytes taken from the stored record as the module builds it.
void Bare_StartReadNext(benchmark::State& state, KeyNumber key) {
  const std::uint64_t n = state.range(0);
  BareLmdb bare;
  if (!bare.Open(BareFile(n), false, true)) return state.SkipWithError("open");
  const Pool pool(n, 2);
  AdrFileRecord stored;
  Byte record[kFileRecordSize];
  for (auto _ : state) {
    build_file_record(pool.next(), stored);
    if (!bare.StartNotLess(key, stored.data() + key_field(key).offset) ||
        !bare.ReadNext(key, record))
      return state.SkipWithError("start or read");
    benchmark::DoNotOptimize(record);
  }
}
void Bare_StartReadNextKey01(benchmark::State& state) {
  Bare_StartReadNext(state, KeyNumber::kKey01);
}
void Bare_StartReadNextByNumber(benchmark::State& state) {
  Bare_StartReadNext(state, KeyNumber::kNumber);
}

void Floor_StepByNumber(benchmark::State& state) {
  BareLmdb bare;
  if (!bare.Open(BareFile(state.range(0)), false, true)) return state.SkipWithError("open");
  Byte record[kFileRecordSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(bare.StepInOneTransaction(record));
    benchmark::DoNotOptimize(record);
  }
}

// ---- Read by a random number ----

void AdrIo_ReadByNumber(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.Open(file_dir(Shape::kVaried, n), action::kOpenInput)) return Fail(state, m);
  Random random(1);
  for (auto _ : state) {
    write_digits(1 + random.below(n), m.r.record + rec::kNumber.offset, rec::kNumber.length);
    if (m.r.send(action::kRead) != 'S') return Fail(state, m);
  }
}

void Bare_ReadByNumber(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  BareLmdb bare;
  if (!bare.Open(BareFile(n), false, true)) return state.SkipWithError("open");
  Random random(1);
  Byte number[rec::kNumber.length], record[kFileRecordSize];
  for (auto _ : state) {
    write_digits(1 + random.below(n), number, sizeof number);
    if (!bare.ReadByNumber(number, record)) return state.SkipWithError("read");
  }
}

// ---- The file's used bytes (one iteration: the figures are counters) ----

void AdrIo_UsedBytes(benchmark::State& state) {
  const std::string path = file_dir(Shape::kVaried, state.range(0)) + "/" + kFileName;
  for (auto _ : state) PerEntry(state, lmdb_used_bytes(path));
}
void Bare_UsedBytes(benchmark::State& state) {
  for (auto _ : state) PerEntry(state, lmdb_used_bytes(BareFile(state.range(0))));
}

// ---- Close after a full browse in number order (manual time: the Close alone) ----

void AdrIo_CloseAfterBrowse(benchmark::State& state) {
  Module m;
  const std::string& dir = file_dir(Shape::kVaried, state.range(0));
  for (auto _ : state) {
    if (!m.Open(dir, action::kOpenInput) || !m.StartAtFirst("00")) return Fail(state, m);
    while (m.r.send(action::kReadNext) == 'S') {
    }
    const Clock::time_point start = Clock::now();
    if (m.r.send(action::kClose) != 'S') return Fail(state, m);
    state.SetIterationTime(Since(start));
  }
}

void Bare_CloseAfterBrowse(benchmark::State& state) {
  const std::string& path = BareFile(state.range(0));
  for (auto _ : state) {
    BareLmdb bare;
    if (!bare.Open(path, false, true)) return state.SkipWithError("open");
    benchmark::DoNotOptimize(bare.BrowseAll());
    const Clock::time_point start = Clock::now();
    bare.Close();
    state.SetIterationTime(Since(start));
  }
}

BENCHMARK(AdrIo_Write)->Apply(WriteSizes);
BENCHMARK(Bare_Write)->Apply(WriteSizes);
BENCHMARK(Pair_Load)->ArgName("entries")->Arg(200'000)->Arg(1'000'000)->Iterations(1)->Apply(
    PairShape);
// A short session, a few a repetition; a long one, one.
BENCHMARK(Pair_Session)
    ->ArgNames({"entries", "writes"})
    ->Args({1'000'000, 2'000})
    ->Iterations(5)
    ->Apply(PairShape);
BENCHMARK(Pair_Session)
    ->ArgNames({"entries", "writes"})
    ->Args({1'000'000, 200'000})
    ->Iterations(1)
    ->Apply(PairShape);
BENCHMARK(AdrIo_ReadNextKey01)->Apply(Sizes);
BENCHMARK(Bare_ReadNextKey01)->Apply(Sizes);
BENCHMARK(AdrIo_ReadNextKey02)->Apply(Sizes);
BENCHMARK(Bare_ReadNextKey02)->Apply(Sizes);
BENCHMARK(AdrIo_ReadNextByNumber)->Apply(Sizes);
BENCHMARK(Bare_ReadNextByNumber)->Apply(Sizes);
BENCHMARK(AdrIo_StartReadNextKey01)->Apply(Sizes);
BENCHMARK(Bare_StartReadNextKey01)->Apply(Sizes);
BENCHMARK(AdrIo_StartReadNextByNumber)->Apply(Sizes);
BENCHMARK(Bare_StartReadNextByNumber)->Apply(Sizes);
BENCHMARK(Floor_StepByNumber)->Apply(Sizes);
BENCHMARK(AdrIo_ReadByNumber)->Apply(Sizes);
BENCHMARK(Bare_ReadByNumber)->Apply(Sizes);
BENCHMARK(AdrIo_UsedBytes)->Apply(Sizes)->Iterations(1);
BENCHMARK(Bare_UsedBytes)->Apply(Sizes)->Iterations(1);
BENCHMARK(AdrIo_CloseAfterBrowse)->Apply(CloseSizes);
BENCHMARK(Bare_CloseAfterBrowse)->Apply(CloseSizes);

#ifdef ADR_BENCH_SQLITE
const std::string& SqliteFileOf(std::uint64_t count) {
  return other_file("sqlite", count, build_sqlite);
}

void Sqlite_Write(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  const std::string copy = SqliteFileOf(n) + ".copy";
  copy_to_disk(SqliteFileOf(n), copy);
  SqliteFile db;
  if (!db.Open(copy, false)) return state.SkipWithError("open");
  const int width = code_width(n * 2);
  std::uint64_t next = n;
  Byte record[kAdrRecordSize] = {};
  for (auto _ : state) {
    fill_entry(Shape::kVaried, ++next, width, record);
    if (!db.Write(record)) return state.SkipWithError("write");
  }
}

void Sqlite_ReadNext(benchmark::State& state, KeyNumber key) {
  SqliteFile db;
  if (!db.Open(SqliteFileOf(state.range(0)), false)) return state.SkipWithError("open");
  Byte record[kFileRecordSize];
  for (auto _ : state) benchmark::DoNotOptimize(db.ReadNext(key, record));
}
void Sqlite_ReadNextKey01(benchmark::State& state) { Sqlite_ReadNext(state, KeyNumber::kKey01); }
void Sqlite_ReadNextByNumber(benchmark::State& state) {
  Sqlite_ReadNext(state, KeyNumber::kNumber);
}

void Sqlite_ReadByNumber(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  SqliteFile db;
  if (!db.Open(SqliteFileOf(n), false)) return state.SkipWithError("open");
  Random random(1);
  Byte record[kFileRecordSize];
  for (auto _ : state)
    if (!db.ReadByNumber(1 + random.below(n), record)) return state.SkipWithError("read");
}

void Sqlite_UsedBytes(benchmark::State& state) {
  SqliteFile db;
  if (!db.Open(SqliteFileOf(state.range(0)), false)) return state.SkipWithError("open");
  for (auto _ : state) PerEntry(state, db.UsedBytes());
}

void Sqlite_CloseAfterBrowse(benchmark::State& state) {
  const std::string& path = SqliteFileOf(state.range(0));
  for (auto _ : state) {
    SqliteFile db;
    if (!db.Open(path, false)) return state.SkipWithError("open");
    Byte record[kFileRecordSize];
    while (db.ReadNext(KeyNumber::kNumber, record)) {
    }
    const Clock::time_point start = Clock::now();
    db.Close();
    state.SetIterationTime(Since(start));
  }
}

BENCHMARK(Sqlite_Write)->Apply(WriteSizes);
BENCHMARK(Sqlite_ReadNextKey01)->Apply(Sizes);
BENCHMARK(Sqlite_ReadNextByNumber)->Apply(Sizes);
BENCHMARK(Sqlite_ReadByNumber)->Apply(Sizes);
BENCHMARK(Sqlite_UsedBytes)->Apply(Sizes)->Iterations(1);
BENCHMARK(Sqlite_CloseAfterBrowse)->Apply(CloseSizes);
#endif

}  // namespace
}  // namespace adr::bench
