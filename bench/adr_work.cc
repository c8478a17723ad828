// adr-work: the comparison workloads through the C entry of libadrio.so, one per process,
// in the working directory's PXADR.DAT.
//
//   adr-work load N [varied]   Create, Close, Open Input/Output, N Writes, Close: the
//                              loader's requests at any N (loader shape unless "varied")
//   adr-work browse            Open Input; keys "01" to "03" each read from first to last
//                              with Read Next and from last to first with Read Prior
//   adr-work read N            Open Input; N Reads of random record numbers
//   adr-work start N           Open Input; N Start-Not-Less on a random key "02" value
//                              of the varied shape, each followed by a Read Next
//   adr-work percent N         Open Input; N Start-at-Percent on key "01" + Read Next
//   adr-work catchup           Open Input; a Start-Equal on key "04" naming the highest
//                              entry, and the Read Next that hands it over: in the loader
//                              shape, the last of as many duplicates as entries
//
// Prints the count of requests, the in-process time and, with ADR_WORK_MEMORY=1, the
// peak and final resident memory, to standard error. Exit status 1 when a request
// answered other than expected.
#include <adr_io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/workload.h"
#include "records/digits.h"

namespace adr::bench {
namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(
      stderr,
      "usage: adr-work load N [varied] | browse | read N | start N | percent N | catchup\n");
  return 2;
}

// Opens for input and returns the highest record number (0 when the open failed).
std::uint64_t open_input(Requests& r) {
  if (r.send(action::kOpenInput) != 'S') return 0;
  std::memset(r.record, 0xFF, kAdrRecordSize);
  r.set_percent(100'000'000);
  r.send(action::kStartAtPercent,
         "00");  // Start-at-Percent 100 on the record number: at the end marker
  if (r.send(action::kReadPrior) != 'S') return 0;  // Read Prior: the highest entry
  return parse_digits(r.record + rec::kNumber.offset, rec::kNumber.length).value_or(0);
}

int run(int argc, char** argv, std::uint64_t* requests) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  const std::uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  Requests r{ADR__IO};
  int failures = 0;
  if (what == "load") {
    const Shape shape =
        argc > 3 && std::string(argv[3]) == "varied" ? Shape::kVaried : Shape::kLoader;
    *requests = n + 4;
    return load(r, shape, n) ? 0 : 1;
  }
  const std::uint64_t last = open_input(r);
  if (last == 0) return 1;
  Random random(12345);
  if (what == "browse") {
    for (const char* key : {"01", "02", "03"}) {
      r.set_percent(0);
      r.send(action::kStartAtPercent, key);
      while (r.send(action::kReadNext) == 'S') ++*requests;
      r.set_percent(100'000'000);
      r.send(action::kStartAtPercent, key);
      while (r.send(action::kReadPrior) == 'S') ++*requests;
      if (r.block[fc::kStatus.offset] != 'E') ++failures;
    }
  } else if (what == "read") {
    for (std::uint64_t i = 0; i < n; ++i, ++*requests) {
      const std::uint64_t want = 1 + random.below(last);
      write_digits(want, r.record + rec::kNumber.offset, rec::kNumber.length);
      if (r.send(action::kRead) != 'S') ++failures;
    }
  } else if (what == "start") {
    const int width = code_width(last);
    for (std::uint64_t i = 0; i < n; ++i, *requests += 2) {
      fill_entry(Shape::kVaried, 1 + random.below(last), width, r.record);
      Byte want[10];
      std::memcpy(want, r.record + rec::kFieldA.offset, 6);
      std::memcpy(want + 6, r.record + rec::kFieldB.offset, 4);
      for (Byte& b : want) b = (b >= 'A' && b <= 'Z') ? b + 32 : b;
      if (r.send(action::kStartNotLess, "02") != 'S' || r.send(action::kReadNext) != 'S' ||
          std::memcmp(r.record + rec::kKey02.offset, want, sizeof want) != 0)
        ++failures;
    }
  } else if (what == "percent") {
    for (std::uint64_t i = 0; i < n; ++i, *requests += 2) {
      r.set_percent(random.below(100'000'001));
      if (r.send(action::kStartAtPercent, "01") != 'S' || r.send(action::kReadNext) == 'F')
        ++failures;
    }
  } else if (what == "catchup") {
    Byte want[rec::kNumber.length];
    write_digits(last, want, sizeof want);
    std::memcpy(r.record + rec::kNumber.offset, want, sizeof want);
    *requests = 2;
    if (r.send(action::kStartEqual, "04") != 'S' || r.send(action::kReadNext) != 'S' ||
        std::memcmp(r.record + rec::kNumber.offset, want, sizeof want) != 0)
      ++failures;
  } else {
    return usage();
  }
  r.send(action::kClose);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace adr::bench

int main(int argc, char** argv) {
  const auto t0 = adr::bench::Clock::now();
  std::uint64_t requests = 0;
  const int rc = adr::bench::run(argc, argv, &requests);
  const double ms =
      std::chrono::duration<double, std::milli>(adr::bench::Clock::now() - t0).count();
  std::fprintf(stderr, "adr-work %s requests=%llu inproc-ms=%.1f\n", argc > 1 ? argv[1] : "",
               static_cast<unsigned long long>(requests), ms);
  if (const char* m = std::getenv("ADR_WORK_MEMORY"); m != nullptr && *m == '1') {
    adr::bench::Memory mem = adr::bench::memory();
    std::fprintf(stderr, "adr-work memory-kib peak=%ld anonymous=%ld file-mapped=%ld\n", mem.peak,
                 mem.anonymous, mem.file);
  }
  return rc;
}
