// ADR-IO operations, one request per iteration, on files of 625, 100,000 and 1,000,000
// entries (writes also at 10,000).
//
// AdrIo_* send each request through ADR__IO, the C entry of libadrio.so, as every caller
// does: the process-wide module with the engine the environment chooses (here the local
// file: ADR_DATABASE is unset), behind the entry's check of its arguments and its lock.
// ModuleDirect_* build a module of their own on the LMDB engine and call it directly: the
// module's own cost, without what the entry and the engine's selection add.
#include <adr_io.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "access/adr_io.h"
#include "bench/bench_files.h"
#include "bench/workload.h"
#include "records/digits.h"
#include "storage/lmdb/lmdb_keyed_file.h"

namespace adr::bench {
namespace {

enum class Door { kEntry, kModuleDirect };

// One benchmark's way to the module with its own request block and record. The module
// behind the entry outlives the benchmark, so the file is closed whatever it left.
struct Module {
  std::unique_ptr<AdrIo> direct;
  Byte block[kFcBlockSize] = {};
  Byte record[kAdrRecordSize] = {};

  explicit Module(Door door = Door::kEntry) {
    if (door == Door::kModuleDirect) {
      direct = std::make_unique<AdrIo>(make_lmdb_keyed_file());
    } else {
      unsetenv("ADR_DATABASE");
    }
  }
  ~Module() { send(action::kClose); }

  Byte send(const char* action, const char* key = nullptr) {
    std::memcpy(block + fc::kAction.offset, action, fc::kAction.length);
    if (key != nullptr) std::memcpy(block + fc::kKey.offset, key, fc::kKey.length);
    if (direct) {
      direct->call(block, record);
    } else {
      ADR__IO(block, record);
    }
    return block[fc::kStatus.offset];
  }
  void percent(std::uint64_t p) {
    write_digits(p, block + fc::kPercent.offset, fc::kPercent.length);
  }
  bool open(const std::string& dir, const char* action = "02") {
    enter(dir);
    return send(action) == 'S';
  }
};

void Fail(benchmark::State& state, const Module& m) {
  state.SkipWithError(std::string(reinterpret_cast<const char*>(m.block) + 1, 80).c_str());
}

// How many of the file's pages are in the page cache.
double ResidentPages(const char* path) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  double pages = 0;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> in_core((st.st_size + 4095) / 4096);
    if (map != MAP_FAILED && mincore(map, st.st_size, in_core.data()) == 0)
      for (unsigned char c : in_core) pages += c & 1;
    if (map != MAP_FAILED) munmap(map, st.st_size);
  }
  if (fd >= 0) close(fd);
  return pages;
}

void Evict(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (fd >= 0) close(fd);
}

// Open Input of a file closed cleanly, evicted from the page cache before each open
// (`evicted`) or left in it, with ADR_VERIFY=full (`walk`), or changed since its close
// (`changed`: a chmod to its own mode, which changes nothing but its change time).
// pages_read: the file's pages the open brought into the page cache, counted when it
// started from none.
void Open(benchmark::State& state, bool evicted, bool walk, bool changed = false) {
  const std::string& dir = file_dir(Shape::kVaried, state.range(0));
  enter(dir);
  if (walk) setenv("ADR_VERIFY", "full", 1);
  Module m;
  double pages = 0;
  struct stat st;
  if (changed && stat(kFileName, &st) != 0) return state.SkipWithError("stat");
  for (auto _ : state) {
    if (evicted || changed) {
      state.PauseTiming();
      if (evicted) Evict(kFileName);
      if (changed) chmod(kFileName, st.st_mode & 07777);
      state.ResumeTiming();
    }
    if (m.send(action::kOpenInput) != 'S') return Fail(state, m);
    state.PauseTiming();
    if (evicted) pages += ResidentPages(kFileName);
    m.send(action::kClose);
    state.ResumeTiming();
  }
  unsetenv("ADR_VERIFY");
  if (evicted)
    state.counters["pages_read"] = benchmark::Counter(pages, benchmark::Counter::kAvgIterations);
  if (evicted) warm(kFileName);  // For the benchmarks after this one.
}
void AdrIo_OpenInCache(benchmark::State& state) { Open(state, false, false); }
void AdrIo_OpenEvicted(benchmark::State& state) { Open(state, true, false); }
void AdrIo_OpenWalked(benchmark::State& state) { Open(state, false, true); }
void AdrIo_OpenChanged(benchmark::State& state) { Open(state, false, false, true); }

// The catch-up after a Start-Equal on key "04" naming the last entry of the loader's
// shape, where every entry shares the key value: the Start-Equal and the Read Next that
// hands over the named entry.
void CatchUpLastDuplicate(benchmark::State& state, Door door) {
  const std::uint64_t n = state.range(0);
  Module m(door);
  if (!m.open(file_dir(Shape::kLoader, n))) return Fail(state, m);
  Byte last[rec::kNumber.length];
  write_digits(n, last, sizeof last);
  for (auto _ : state) {
    std::memcpy(m.record + rec::kNumber.offset, last, sizeof last);
    if (m.send(action::kStartEqual, "04") != 'S' || m.send(action::kReadNext) != 'S')
      return Fail(state, m);
  }
  if (std::memcmp(m.record + rec::kNumber.offset, last, sizeof last) != 0)
    state.SkipWithError("the catch-up handed over another entry");
}
void AdrIo_CatchUpLastDuplicate(benchmark::State& state) {
  CatchUpLastDuplicate(state, Door::kEntry);
}
void ModuleDirect_CatchUpLastDuplicate(benchmark::State& state) {
  CatchUpLastDuplicate(state, Door::kModuleDirect);
}

void AdrIo_ReadByNumber(benchmark::State& state) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.open(file_dir(Shape::kVaried, n))) return Fail(state, m);
  Random random(1);
  for (auto _ : state) {
    write_digits(1 + random.below(n), m.record + rec::kNumber.offset, rec::kNumber.length);
    if (m.send(action::kRead) != 'S') return Fail(state, m);
  }
}

// Read Next or Read Prior through key "01", starting again at the far end when the
// file runs out (once per pass, outside the timing).
void Browse(benchmark::State& state, bool forward, Door door = Door::kEntry) {
  Module m(door);
  if (!m.open(file_dir(Shape::kVaried, state.range(0)))) return Fail(state, m);
  auto restart = [&] {
    m.percent(forward ? 0 : 100'000'000);
    m.send(action::kStartAtPercent, "01");
  };
  restart();
  for (auto _ : state) {
    if (m.send(forward ? "06" : "07") != 'S') {
      state.PauseTiming();
      restart();
      state.ResumeTiming();
    }
  }
}
void AdrIo_ReadNext(benchmark::State& state) { Browse(state, true); }
void AdrIo_ReadPrior(benchmark::State& state) { Browse(state, false); }
// AdrIo_ReadNext without what the entry adds: its check of the arguments, its lock and
// the engine's selection.
void ModuleDirect_ReadNext(benchmark::State& state) { Browse(state, true, Door::kModuleDirect); }

// A start on key "02" at the value of a random entry; `then_next` adds a Read Next.
void Start(benchmark::State& state, const char* action, bool then_next) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.open(file_dir(Shape::kVaried, n))) return Fail(state, m);
  const Pool pool(n, 2);
  for (auto _ : state) {
    std::memcpy(m.record, pool.next(), kAdrRecordSize);
    const Byte s = m.send(action, "02");
    if (s == 'F' && action[1] != '3') return Fail(state, m);  // Greater may find none.
    if (then_next) m.send(action::kReadNext);
  }
}
void AdrIo_StartEqual(benchmark::State& state) { Start(state, "12", false); }
void AdrIo_StartGreater(benchmark::State& state) { Start(state, "13", false); }
void AdrIo_StartNotLess(benchmark::State& state) { Start(state, "14", false); }
void AdrIo_StartGreaterOrEqual(benchmark::State& state) { Start(state, "15", false); }
void AdrIo_StartNotLessReadNext(benchmark::State& state) { Start(state, "14", true); }

void Percent(benchmark::State& state, bool then_next) {
  Module m;
  if (!m.open(file_dir(Shape::kVaried, state.range(0)))) return Fail(state, m);
  Random random(3);
  for (auto _ : state) {
    m.percent(random.below(100'000'001));
    if (m.send(action::kStartAtPercent, "01") != 'S') return Fail(state, m);
    if (then_next) m.send(action::kReadNext);
  }
}
void AdrIo_StartAtPercent(benchmark::State& state) { Percent(state, false); }
void AdrIo_StartAtPercentReadNext(benchmark::State& state) { Percent(state, true); }

// Writes of the next entries onto a fresh copy of a file of that many entries.
void Write(benchmark::State& state, Shape shape) {
  const std::uint64_t n = state.range(0);
  Module m;
  if (!m.open(copy_dir(shape, n), "03")) return Fail(state, m);
  const int width = code_width(n * 2);
  std::uint64_t next = n;
  for (auto _ : state) {
    fill_entry(shape, ++next, width, m.record);
    if (m.send(action::kWrite) != 'S') return Fail(state, m);
  }
}
void AdrIo_WriteLoaderShaped(benchmark::State& state) { Write(state, Shape::kLoader); }
void AdrIo_WriteVaried(benchmark::State& state) { Write(state, Shape::kVaried); }
// Each write on disk before it returns.
void AdrIo_WriteVariedSynced(benchmark::State& state) {
  setenv("ADR_SYNC", "commit", 1);
  Write(state, Shape::kVaried);
  unsetenv("ADR_SYNC");
}

BENCHMARK(AdrIo_OpenInCache)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(AdrIo_OpenEvicted)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(AdrIo_OpenWalked)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(AdrIo_OpenChanged)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(AdrIo_CatchUpLastDuplicate)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModuleDirect_CatchUpLastDuplicate)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(AdrIo_ReadByNumber)->Apply(Sizes);
BENCHMARK(AdrIo_ReadNext)->Apply(Sizes);
BENCHMARK(AdrIo_ReadPrior)->Apply(Sizes);
BENCHMARK(ModuleDirect_ReadNext)->Apply(Sizes);
BENCHMARK(AdrIo_StartEqual)->Apply(Sizes);
BENCHMARK(AdrIo_StartGreater)->Apply(Sizes);
BENCHMARK(AdrIo_StartNotLess)->Apply(Sizes);
BENCHMARK(AdrIo_StartGreaterOrEqual)->Apply(Sizes);
BENCHMARK(AdrIo_StartNotLessReadNext)->Apply(Sizes);
BENCHMARK(AdrIo_StartAtPercent)->Apply(Sizes);
BENCHMARK(AdrIo_StartAtPercentReadNext)->Apply(Sizes);
BENCHMARK(AdrIo_WriteLoaderShaped)->Apply(WriteSizes);
BENCHMARK(AdrIo_WriteVaried)->Apply(WriteSizes);
BENCHMARK(AdrIo_WriteVariedSynced)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace adr::bench
