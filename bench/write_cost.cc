// The instructions of a Write, counted by callgrind: the module through ADR__IO or the
// bare program of the same work (bench/bare_lmdb.h), on a copy of a file of the varied
// shape. Each side's Writes run in a function of their own for --toggle-collect:
//
//   valgrind --tool=callgrind --toggle-collect='*ModuleWrites*' adr-write-cost adrio FILE N WARM
//   COUNT valgrind --tool=callgrind --toggle-collect='*BareWrites*' adr-write-cost bare FILE N WARM
//   COUNT
//
// FILE is the module's PXADR.DAT or the bare program's file of N entries (adr-floor
// keeps both in $ADR_BENCH_DIR), copied first to a new folder under $TMPDIR (or /tmp)
// that the run removes at its end; WARM Writes come before the COUNT that are the ones to
// compare, and both are collected: the figure is the total over WARM + COUNT Writes.
//
// It also prints the page faults of the open and the Writes together, per Write (the open's
// count with them, so that none moved into the open escapes). The module's copy is opened
// for update and closed once before, untimed: a copy is walked at its first open (its close
// stamp names another file), and a session opened afresh on a file closed cleanly is the
// state to compare.
#include <adr_io.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench/bare_lmdb.h"
#include "bench/workload.h"

namespace adr::bench {
namespace {

int g_width = 0;

[[gnu::noinline]] bool ModuleWrites(Requests& r, std::uint64_t from, std::uint64_t count) {
  for (std::uint64_t n = from; n < from + count; ++n) {
    fill_entry(Shape::kVaried, n, g_width, r.record);
    if (r.send(action::kWrite) != 'S') return false;
  }
  return true;
}

[[gnu::noinline]] bool BareWrites(BareLmdb& bare, std::uint64_t from, std::uint64_t count) {
  Byte record[kAdrRecordSize] = {};
  for (std::uint64_t n = from; n < from + count; ++n) {
    fill_entry(Shape::kVaried, n, g_width, record);
    if (!bare.Write(record)) return false;
  }
  return true;
}

long Faults() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_minflt + use.ru_majflt;
}

void PrintFaults(long from, std::uint64_t writes) {
  const long faults = Faults() - from;
  std::fprintf(stderr, "faults, the open and %llu Writes: %ld, %.3f a Write\n",
               static_cast<unsigned long long>(writes), faults,
               writes == 0 ? 0.0 : static_cast<double>(faults) / static_cast<double>(writes));
}

int Run(int argc, char** argv) {
  const bool module = argc == 6 && std::strcmp(argv[1], "adrio") == 0;
  if (argc != 6 || (!module && std::strcmp(argv[1], "bare") != 0)) {
    std::fprintf(stderr, "usage: adr-write-cost adrio|bare FILE N WARM COUNT\n");
    return 2;
  }
  const std::uint64_t entries = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t warm = std::strtoull(argv[4], nullptr, 10),
                      count = std::strtoull(argv[5], nullptr, 10);
  g_width = code_width(entries);
  // The copy goes to a folder of this run's own, removed at the end: no file of the
  // caller's is written over.
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path from = fs::absolute(argv[2], error);
  const char* tmp = std::getenv("TMPDIR");
  std::string folder =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/adr-write-cost-XXXXXX";
  if (error || mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) {
    std::perror("adr-write-cost: a folder for the copy");
    return 2;
  }
  const std::string copy = module ? "PXADR.DAT" : "bare-copy";
  fs::copy_file(from, copy, error);
  bool ok = !error;
  if (!ok) {
    std::fprintf(stderr, "adr-write-cost: %s: %s\n", from.c_str(), error.message().c_str());
  } else if (module) {
    Requests r{ADR__IO};
    ok = r.send(action::kOpenInputOutput) == 'S' && r.send(action::kClose) == 'S';
    const long from = Faults();
    ok = ok && r.send(action::kOpenInputOutput) == 'S' && ModuleWrites(r, entries + 1, warm) &&
         ModuleWrites(r, entries + 1 + warm, count);
    if (ok) PrintFaults(from, warm + count);
    ok = r.send(action::kClose) == 'S' && ok;
  } else {
    BareLmdb bare;
    const long from = Faults();
    ok = bare.Open(copy, false, false) && BareWrites(bare, entries + 1, warm) &&
         BareWrites(bare, entries + 1 + warm, count);
    if (ok) PrintFaults(from, warm + count);
  }
  if (!ok && !error) std::fprintf(stderr, "adr-write-cost: a request failed\n");
  fs::remove_all(folder, error);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace adr::bench

int main(int argc, char** argv) { return adr::bench::Run(argc, argv); }
