// adr-share: an updater and readers in processes of their own on one file, through the C
// entry of libadrio.so, in the working directory's PXADR.DAT.
//
//   adr-share N W      builds a file of N varied entries, then measures
//                      - the updater's per-write cost (W Writes) alone and with four reader
//                        processes browsing key "01" at full speed beside it;
//                      - a reader's per-read cost alone and beside the updater;
//                      - the file's size after W Writes alone and with an idle reader (open,
//                        one read, then nothing) beside them.
// Prints wall-clock and CPU time per operation; on a machine with fewer cores than
// processes, the CPU time is the figure to compare.
#include <adr_io.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/workload.h"

namespace adr::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReaders = 4;

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double wall_ns = 0, cpu_ns = 0;
};

// W Writes of new varied entries after entry `first`, timed; the file open for update.
Cost writes(std::uint64_t first, std::uint64_t w) {
  Requests r{ADR__IO};
  if (r.send(adr::action::kOpenInputOutput) != 'S') std::exit(1);
  const int width = code_width(first + w);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (std::uint64_t i = 1; i <= w; ++i) {
    fill_entry(Shape::kVaried, first + i, width, r.record);
    if (r.send(adr::action::kWrite) != 'S') std::exit(1);
  }
  Cost cost{std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / w,
            (cpu_seconds() - c0) * 1e9 / w};
  r.send(adr::action::kClose);
  return cost;
}

// Browses key "01" forward and backward until `stop` is set (SIGTERM), then reports its
// per-read cost on `out`.
volatile sig_atomic_t stop = 0;
[[noreturn]] void reader(int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // Never outlives a benchmark that failed.
  signal(SIGTERM, [](int) { stop = 1; });
  Requests r{ADR__IO};
  if (r.send(adr::action::kOpenInput) != 'S') _exit(1);
  std::uint64_t reads = 0;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (bool forward = true; !stop; forward = !forward) {
    r.set_percent(forward ? 0 : 100'000'000);
    r.send(adr::action::kStartAtPercent, "01");
    while (!stop && r.send(forward ? "06" : "07") == 'S') ++reads;
  }
  Cost cost{std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reads,
            (cpu_seconds() - c0) * 1e9 / reads};
  r.send(adr::action::kClose);
  if (write(out, &cost, sizeof cost) != sizeof cost) _exit(1);
  _exit(0);
}

struct Readers {
  std::vector<pid_t> pids;
  int in = -1;
  explicit Readers(int n) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        ::close(fds[0]);
        reader(fds[1]);
      }
      pids.push_back(pid);
    }
    ::close(fds[1]);
    in = fds[0];
    usleep(200'000);  // The readers open and start browsing.
  }
  // Stops them and returns their mean per-read cost.
  Cost finish() {
    for (pid_t pid : pids) kill(pid, SIGTERM);
    Cost mean;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      Cost c;
      if (read(in, &c, sizeof c) != sizeof c) std::exit(1);
      mean.wall_ns += c.wall_ns / pids.size();
      mean.cpu_ns += c.cpu_ns / pids.size();
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    ::close(in);
    return mean;
  }
};

long file_size() {
  struct stat st;
  return stat("PXADR.DAT", &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void print(const char* what, Cost c) {
  std::printf("%-44s %9.0f ns wall %9.0f ns cpu\n", what, c.wall_ns, c.cpu_ns);
}

}  // namespace
}  // namespace adr::bench

int main(int argc, char** argv) {
  using namespace adr::bench;
  if (argc < 3) {
    std::fprintf(stderr, "usage: adr-share N W\n");
    return 2;
  }
  const std::uint64_t n = std::strtoull(argv[1], nullptr, 10),
                      w = std::strtoull(argv[2], nullptr, 10);
  auto build = [n] {
    Requests r{ADR__IO};
    if (!load(r, Shape::kVaried, n)) std::exit(1);
  };
  build();
  print("updater alone, per write", writes(n, w));
  {
    Readers alone(1);
    sleep(2);
    print("reader alone, per read", alone.finish());
  }
  build();
  Readers browsing(kReaders);
  Cost beside = writes(n, w);
  Cost reads = browsing.finish();
  print("updater beside 4 browsing readers, per write", beside);
  print("reader beside the updater, per read", reads);

  build();
  writes(n, w);
  const long alone_size = file_size();
  build();
  pid_t idle = fork();
  if (idle == 0) {
    Requests r{ADR__IO};
    if (r.send(adr::action::kOpenInput) != 'S') _exit(1);
    r.send(adr::action::kStartAtPercent, "01");
    r.send(adr::action::kReadNext);
    pause();
    _exit(0);
  }
  usleep(200'000);
  writes(n, w);
  const long beside_size = file_size();
  kill(idle, SIGKILL);
  waitpid(idle, nullptr, 0);
  std::printf("file after %llu writes: alone %ld bytes, with an idle reader %ld bytes (%.3f x)\n",
              static_cast<unsigned long long>(w), alone_size, beside_size,
              static_cast<double>(beside_size) / alone_size);
  return 0;
}
