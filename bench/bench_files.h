// The files the benchmarks run on, built once per run and reused by every benchmark.
#ifndef ADR_BENCH_BENCH_FILES_H_
#define ADR_BENCH_BENCH_FILES_H_

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/workload.h"

namespace adr::bench {

// The directory that holds PXADR.DAT with `count` entries of `shape`, built through the
// module on first use. Files live under $ADR_BENCH_DIR when it is set (and are kept
// there for the next run), otherwise in a new temporary directory removed at exit.
const std::string& file_dir(Shape shape, std::uint64_t count);

// A directory holding a fresh copy of that file (copy_to_disk), for benchmarks that change it.
const std::string& copy_dir(Shape shape, std::uint64_t count);

// An empty directory `name` under the benchmarks' folder (emptied first where it was there),
// for benchmarks that make a new file.
std::string empty_dir(const std::string& name);

// The path of a file of another program's (`kind` names it: "bare-lmdb", "sqlite") with
// `count` entries, built by `build(path, count)` on first use and kept beside ours.
using Build = bool (*)(const std::string& path, std::uint64_t count);
const std::string& other_file(const std::string& kind, std::uint64_t count, Build build);

// The sizes the benchmarks run at: reads at 625, 100,000 and 1,000,000 entries, writes
// also at 10,000 (a fixed count of writes per repetition, onto a fresh copy).
void Sizes(benchmark::internal::Benchmark* b);
void WriteSizes(benchmark::internal::Benchmark* b);

// Reads the file at `path` once, so that the benchmarks find it in the page cache.
void warm(const std::string& path);

// Makes `dir` the working directory: the module's file name has no directory part.
void enter(const std::string& dir);

}  // namespace adr::bench

#endif  // ADR_BENCH_BENCH_FILES_H_
