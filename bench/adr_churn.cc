// adr-churn: the updater that keeps a file at N or N - 1 entries, and a browsing caller,
// through the C entry of libadrio.so, in the working directory's PXADR.DAT.
//
//   adr-churn load N          Create, N Writes of varied entries, Close
//   adr-churn churn SECONDS   Open Input/Output, then for SECONDS: a read of the lowest entry
//                             (Start-Not-Less on key 00, Read Next), its Delete and the Write
//                             of a new entry (numbered above the highest); Close. Prints
//                             the changes made and the changes a second.
//   adr-churn browse SECONDS  Open Input, then for SECONDS: Read Next along key 01 without
//                             pause, from its start again at its end; Close.
// Exit status 0 when every request succeeded, 1 otherwise, 2 for bad arguments.
#include <adr_io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/workload.h"

namespace adr::bench {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(const char* seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
}

// Start-Not-Less on `key` from its lowest value.
bool StartAtFirst(Requests& r, const char* key) {
  std::memset(r.record, 0, kAdrRecordSize);
  return r.send(action::kStartNotLess, key) == 'S';
}

int Churn(Requests& r, const char* seconds) {
  if (r.send(action::kOpenInputOutput) != 'S') return 1;
  const int width = code_width(1000000);
  const Clock::time_point start = Clock::now(), end = Deadline(seconds);
  std::uint64_t changes = 0;
  while (Clock::now() < end) {
    if (!StartAtFirst(r, "00") || r.send(action::kReadNext) != 'S') return 1;
    if (r.send(action::kDelete) != 'S') return 1;
    fill_entry(Shape::kVaried, changes, width, r.record);
    if (r.send(action::kWrite) != 'S') return 1;
    changes += 2;
  }
  const double taken = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu changes, %.0f a second\n", static_cast<unsigned long long>(changes),
              changes / taken);
  return r.send(action::kClose) == 'S' ? 0 : 1;
}

int Browse(Requests& r, const char* seconds) {
  if (r.send(action::kOpenInput) != 'S' || !StartAtFirst(r, "01")) return 1;
  const Clock::time_point end = Deadline(seconds);
  while (Clock::now() < end) {
    const Byte outcome = r.send(action::kReadNext);
    if (outcome != 'S' && !StartAtFirst(r, "01")) return 1;
  }
  return r.send(action::kClose) == 'S' ? 0 : 1;
}

}  // namespace
}  // namespace adr::bench

int main(int argc, char** argv) {
  using namespace adr::bench;
  if (argc != 3) {
    std::fprintf(stderr, "usage: adr-churn load N | churn SECONDS | browse SECONDS\n");
    return 2;
  }
  Requests r{ADR__IO};
  const std::string what = argv[1];
  if (what == "load") return load(r, Shape::kVaried, std::strtoull(argv[2], nullptr, 10)) ? 0 : 1;
  if (what == "churn") return Churn(r, argv[2]);
  if (what == "browse") return Browse(r, argv[2]);
  std::fprintf(stderr, "adr-churn: no such mode: %s\n", argv[1]);
  return 2;
}
