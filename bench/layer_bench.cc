// The LMDB engine built directly, without the module: the keyed-file services each ADR-IO
// operation calls, on the same files.
#include <benchmark/benchmark.h>

#include <cstring>

#include "access/adr_io.h"
#include "bench/bench_files.h"
#include "bench/workload.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "storage/lmdb/lmdb_keyed_file.h"

namespace adr::bench {
namespace {

constexpr KeyNumber kBrowseKey = KeyNumber::kKey01;  // FC-KEY "01"
constexpr KeyNumber kStartKey = KeyNumber::kKey02;   // FC-KEY "02"

// Enters the directory before the open because kFileName is relative to it. On failure the state
// is already marked as skipped, so callers just return.
bool Open(benchmark::State& state, LmdbKeyedFile& file, const std::string& dir, OpenMode mode) {
  enter(dir);
  FileStatus s = file.open(kFileName, mode);
  if (!s.ok()) state.SkipWithError(("open: " + s.ToString()).c_str());
  return s.ok();
}

void LmdbEngine_Open(benchmark::State& state) {
  enter(file_dir(Shape::kVaried, state.range(0)));
  LmdbKeyedFile file;
  for (auto _ : state) {
    if (!file.open(kFileName, OpenMode::kInput).ok()) return state.SkipWithError("open");
    // Each iteration needs a closed file to open, but the close is kept out of the measured time.
    state.PauseTiming();
    (void)file.close();  // Input: nothing to flush, nothing to report.
    state.ResumeTiming();
  }
}

void LmdbEngine_Read(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  LmdbKeyedFile file;
  if (!Open(state, file, file_dir(Shape::kVaried, n), OpenMode::kInput)) return;
  Random random(1);
  AdrFileRecord area;
  for (auto _ : state) {
    // The number to look for goes into the area's first bytes before each read. The 1 + keeps zero
    // out of the draw, and a number the file lacks ends the benchmark.
    write_digits(1 + random.below(n), area.data(), rec::kNumber.length);
    if (!file.read(area).ok()) return state.SkipWithError("read");
  }
}

// Walks the file one entry per iteration and goes back to its starting end when a read fails, so
// the iterations may outnumber the entries. With 625 entries, the 626th forward read finds the
// end: that read is timed, the restart is not.
void Step(benchmark::State& state, bool forward) {
  LmdbKeyedFile file;
  if (!Open(state, file, file_dir(Shape::kVaried, state.range(0)), OpenMode::kInput)) return;
  AdrFileRecord area;
  auto restart = [&] {
    // The reads reuse the area, so the start key is filled in again each time. Zeros with not-less
    // lead to the first entry; 0xFF with equal stands on the end marker, from where read_previous
    // gets the last one.
    area.fill(forward ? 0 : 0xFF);
    (void)file.start(kBrowseKey, forward ? Relation::kNotLess : Relation::kEqual, area);
  };
  restart();
  for (auto _ : state) {
    if (!(forward ? file.read_next(area) : file.read_previous(area)).ok()) {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
  }
}
void LmdbEngine_ReadNext(benchmark::State& state) { Step(state, true); }
void LmdbEngine_ReadPrevious(benchmark::State& state) { Step(state, false); }

// Times a start by key, alone or with the read that follows. A start that finds nothing is not an
// error here: its status is kept as the result, and the read is left out.
void Start(benchmark::State& state, Relation relation, bool then_next) {
  const std::uint64_t n = state.range(0);
  LmdbKeyedFile file;
  if (!Open(state, file, file_dir(Shape::kVaried, n), OpenMode::kInput)) return;
  // The keys are built before the loop so that only the engine's calls are timed. The index wraps,
  // so iteration 4096 uses the first area again.
  std::vector<AdrFileRecord> areas(4096);
  const Pool pool(n, 2);
  for (auto& a : areas) build_file_record(pool.next(), a);
  std::size_t i = 0;
  AdrFileRecord area;
  for (auto _ : state) {
    FileStatus s = file.start(kStartKey, relation, areas[i++ % areas.size()]);
    // Reads into an area of its own, so the prepared keys stay as they are for the next round.
    if (then_next && s.ok()) s = file.read_next(area);
    benchmark::DoNotOptimize(s);
  }
}
void LmdbEngine_StartEqual(benchmark::State& state) { Start(state, Relation::kEqual, false); }
void LmdbEngine_StartGreater(benchmark::State& state) { Start(state, Relation::kGreater, false); }
void LmdbEngine_StartNotLess(benchmark::State& state) { Start(state, Relation::kNotLess, false); }
void LmdbEngine_StartNotLessReadNext(benchmark::State& state) {
  Start(state, Relation::kNotLess, true);
}

// What the module's Write asks of the file: the start on the end marker, the read of the
// entry before it (the highest number), the write.
void Write(benchmark::State& state, Shape shape) {
  const std::uint64_t n = state.range(0);
  LmdbKeyedFile file;
  if (!Open(state, file, copy_dir(shape, n), OpenMode::kInputOutput)) return;
  const int width = code_width(n * 2);
  Byte record[kAdrRecordSize];
  std::memset(record, 0xFF, sizeof record);
  AdrFileRecord area;
  for (auto _ : state) {
    // After the first iteration the area holds the record just written, so the end marker's key
    // must be set again.
    area.fill(0xFF);
    if (!file.start(KeyNumber::kNumber, Relation::kEqual, area).ok() ||
        !file.read_previous(area).ok())
      return state.SkipWithError("last number");
    // Each round sees the write before it: on a copy of 100,000 entries the first new number is
    // 100,001, the next 100,002. An empty file has no last entry to count from and would stop at
    // the check above.
    const std::uint64_t next = *parse_digits(area.data(), rec::kNumber.length) + 1;
    fill_entry(shape, next, width, record);
    // No module stands in between to give the number, so it is put at the front of the record
    // before the file record is built from it.
    write_digits(next, record, rec::kNumber.length);
    build_file_record(record, area);
    if (!file.write(area).ok()) return state.SkipWithError("write");
  }
  (void)file.close();  // After the timed loop; the benchmark's file is thrown away.
}
void LmdbEngine_WriteLoaderShaped(benchmark::State& state) { Write(state, Shape::kLoader); }
void LmdbEngine_WriteVaried(benchmark::State& state) { Write(state, Shape::kVaried); }

BENCHMARK(LmdbEngine_Open)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(LmdbEngine_Read)->Apply(Sizes);
BENCHMARK(LmdbEngine_ReadNext)->Apply(Sizes);
BENCHMARK(LmdbEngine_ReadPrevious)->Apply(Sizes);
BENCHMARK(LmdbEngine_StartEqual)->Apply(Sizes);
BENCHMARK(LmdbEngine_StartGreater)->Apply(Sizes);
BENCHMARK(LmdbEngine_StartNotLess)->Apply(Sizes);
BENCHMARK(LmdbEngine_StartNotLessReadNext)->Apply(Sizes);
// WriteSizes fixes the iterations at 2000, so each run adds the same number of entries; a copy of
// 625 ends with 2,625.
BENCHMARK(LmdbEngine_WriteLoaderShaped)->Apply(WriteSizes);
BENCHMARK(LmdbEngine_WriteVaried)->Apply(WriteSizes);

}  // namespace
}  // namespace adr::bench
