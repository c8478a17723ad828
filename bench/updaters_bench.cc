// adr-updaters: several updaters at once on one file, each a process of its own through
// the C entry of libadrio.so, on the local file and on a PostgreSQL server in one run.
//
//   adr-updaters [SECONDS [updaters|server [N]]]
//                            each measurement is SECONDS (default 2) of work, all processes
//                            starting together on a fresh file, and each figure the
//                            median of kRepetitions:
//                            - Writes per second of 1, 2, 4 and 8 updaters at once, and
//                              each updater's time per Write; on the local file also the
//                              99th percentile and the longest of a Write's times (the
//                              last bucket, 100 ms, holds all longer), the smallest and largest
//                              share of the Writes one updater got (times the count of
//                              updaters: 1 is an even share), and the CPU time per Write
//                              of all updaters together; beside each, bare LMDB's program
//                              of the same work (bare_lmdb.h) in as many processes;
//                            - a reader's Read Next alone and beside three updaters;
//                            - on the server, a bare committed single-row INSERT of the
//                              same row against the module's Write, with synchronous_commit
//                              on and off.
// "updaters": the local file's several updaters alone; "server": the server alone; N:
// of the updater counts only N (and one, the measure of the others), for a profile.
// The local file is a copy of one file of kLocalEntries entries for every measurement, and
// the bare program's a copy of its own file of as many; the server's is built afresh with
// kServerEntries.
// The server is a throwaway cluster of its own with the default durability (fsync and
// synchronous_commit on), on a Unix socket; its files are built with synchronous_commit off.
//
// The bare INSERT is what the module's Write stores, the least a caller can do for it: one
// libpq session, the statement prepared once, the row in binary parameters (the 350 bytes,
// the same sequence number for keys 2 to 5), one autocommitted INSERT per row into a file's
// own adr_record (the same table, indexes and generated keys). The module's Write adds its
// numbering (the highest number and the end marker read in the same statement), its change
// token (a row and an index entry in adr_change) and the call through ADR__IO.
#include <adr_io.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bare_lmdb.h"
#include "bench/workload.h"
#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kLocalEntries = 100'000;
constexpr std::uint64_t kServerEntries = 2'000;
constexpr int kRepetitions = 3;
constexpr int kWidth = 8;  // Code letters of every entry written: room for any run.
constexpr char kDatabase[] = "ADR_DATABASE";
constexpr char kFileName[] = "PXADR.DAT";
constexpr char kBareFile[] = "bare.lmdb";
constexpr int kMaxWorkers = 8;
// Each operation's time, in buckets of kBucketMicros up to the last, which holds the rest.
constexpr int kBuckets = 20'000;
constexpr double kBucketMicros = 5;

// What the parent and its workers share: the start and stop of one measurement, and the
// times of each worker's operations.
struct Control {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::uint32_t times[kMaxWorkers][kBuckets];
};
Control* control;

// What one worker did: operations, the seconds it spent on them, and its CPU time.
struct Count {
  std::size_t worker = 0;
  std::uint64_t ops = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double faults = 0;  // page faults, minor and major
};

enum class Work { kWrite, kBareWrite, kReadNext, kBareInsert };

// This process's CPU seconds and page faults so far.
std::pair<double, double> cpu_and_faults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {s(ru.ru_utime) + s(ru.ru_stime), static_cast<double>(ru.ru_minflt + ru.ru_majflt)};
}

// The server, when one could be started: its socket folder, and the schema in use.
struct Server {
  std::string dir;
  std::string conninfo(const std::string& schema, const std::string& settings = "") const {
    return "host=" + dir + " dbname=postgres user=postgres options='-c search_path=" + schema +
           " " + settings + "'";
  }
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The entries a worker writes: varied entries numbered after every other worker's.
void fill(Requests& r, std::uint64_t worker, std::uint64_t i) {
  fill_entry(Shape::kVaried, kLocalEntries + 1 + worker + 16 * i, kWidth, r.record);
}

// One worker's loop: `ops` until the parent stops it, timed from the common start.
Count loop(Work work, std::uint64_t worker, const std::string& bare_conninfo) {
  Requests r{ADR__IO};
  PGconn* conn = nullptr;
  BareLmdb bare;
  if (work == Work::kBareWrite) {
    if (!bare.Open(kBareFile, false, false)) _exit(1);
  } else if (work == Work::kBareInsert) {
    conn = PQconnectdb(bare_conninfo.c_str());
    PQclear(PQprepare(
        conn, "s",
        "INSERT INTO adr_record (data, seq2, seq3, seq4, seq5) VALUES ($1, $2, $2, $2, $2)", 0,
        nullptr));
  } else if (r.send(work == Work::kWrite ? action::kOpenInputOutput : action::kOpenInput) != 'S') {
    _exit(1);
  }
  if (work == Work::kReadNext) {
    r.set_percent(0);
    r.send(action::kStartAtPercent, "01");
  }
  control->ready.fetch_add(1);
  while (!control->go) usleep(100);
  Count c{worker};
  std::uint32_t* times = control->times[worker];
  std::fill(times, times + kBuckets, 0);
  const auto [cpu0, faults0] = cpu_and_faults();
  const auto t0 = Clock::now();
  for (auto before = t0; !control->stop; ++c.ops) {
    switch (work) {
      case Work::kWrite:
        fill(r, worker, c.ops);
        if (r.send(action::kWrite) != 'S') _exit(2);
        break;
      case Work::kBareWrite:
        fill(r, worker, c.ops);
        if (!bare.Write(r.record)) _exit(2);
        break;
      case Work::kReadNext:
        if (r.send(action::kReadNext) != 'S') r.send(action::kStartAtPercent, "01");
        break;
      case Work::kBareInsert: {
        fill(r, worker, c.ops);
        write_digits(kServerEntries + 1 + c.ops, r.record + rec::kNumber.offset,
                     rec::kNumber.length);
        AdrFileRecord stored;
        build_file_record(r.record, stored);
        Byte seq[8];
        put_big_endian64(kServerEntries + 1 + c.ops, seq);
        const char* values[] = {reinterpret_cast<const char*>(stored.data()),
                                reinterpret_cast<const char*>(seq)};
        const int lengths[] = {static_cast<int>(kFileRecordSize), 8};
        const int formats[] = {1, 1};
        PGresult* res = PQexecPrepared(conn, "s", 2, values, lengths, formats, 1);
        if (PQresultStatus(res) != PGRES_COMMAND_OK) _exit(3);
        PQclear(res);
        break;
      }
    }
    const auto after = Clock::now();
    const double us = std::chrono::duration<double, std::micro>(after - before).count();
    ++times[std::min(kBuckets - 1, static_cast<int>(us / kBucketMicros))];
    before = after;
  }
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto [cpu1, faults1] = cpu_and_faults();
  c.cpu_seconds = cpu1 - cpu0;
  c.faults = faults1 - faults0;
  if (conn != nullptr) PQfinish(conn);
  if (work == Work::kBareWrite)
    bare.Close();
  else
    r.send(action::kClose);
  return c;
}

// Runs `works` in processes of their own at once for `seconds`; what each did, in order.
std::vector<Count> measure(const std::vector<Work>& works, double seconds,
                           const std::string& bare_conninfo = "") {
  new (control) Control;
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < works.size(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // Never outlives a run that failed.
      ::close(fds[0]);
      Count c = loop(works[i], i, bare_conninfo);
      _exit(write(fds[1], &c, sizeof c) == sizeof c ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  while (control->ready < static_cast<int>(works.size())) {
    int status = 0;
    if (waitpid(-1, &status, WNOHANG) > 0) {
      std::fprintf(stderr, "a worker could not open the file (wait status %d)\n", status);
      std::exit(1);
    }
    usleep(1000);
  }
  control->go = true;
  usleep(static_cast<useconds_t>(seconds * 1e6));
  control->stop = true;
  std::vector<Count> counts(works.size());
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a worker failed (wait status %d)\n", status);
      std::exit(1);
    }
    Count c;  // In the order the workers ended.
    if (read(fds[0], &c, sizeof c) != sizeof c) std::exit(1);
    counts[c.worker] = c;
  }
  ::close(fds[0]);
  return counts;
}

double per_second(const Count& c) { return c.ops / c.seconds; }
double micros_per_op(const Count& c) { return c.seconds * 1e6 / c.ops; }

// The local file and the bare program's, each built once, that every measurement copies.
constexpr char kLocalSource[] = "source.dat";
constexpr char kBareSource[] = "source.lmdb";

// Builds `path` in a child process of its own (`build` answers whether it succeeded).
template <class Build>
void in_child(Build build) {
  const pid_t pid = fork();
  if (pid == 0) _exit(build() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (status != 0) std::exit(1);
}

void build_sources() {
  in_child([] {
    Requests r{ADR__IO};
    return load(r, Shape::kVaried, kLocalEntries);
  });
  std::filesystem::rename(kFileName, kLocalSource);
  in_child([] { return build_bare_lmdb(kBareSource, kLocalEntries); });
}

// `file` made a fresh copy of `source`, without what its last users left beside it.
void fresh_copy(const char* source, const std::string& file) {
  for (const char* side : {"", "-lock", "-gate", "-closed"}) std::filesystem::remove(file + side);
  copy_to_disk(source, file);
}

// A fresh file: a copy of the local one, or on the server one of kServerEntries entries
// in `schema`, built unsynced.
void fresh_file(const Server* server, const std::string& schema) {
  if (server == nullptr) return fresh_copy(kLocalSource, kFileName);
  PGconn* conn = PQconnectdb(("host=" + server->dir + " dbname=postgres user=postgres").c_str());
  PQclear(PQexec(conn, ("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema +
                        " CASCADE; CREATE SCHEMA " + schema)
                           .c_str()));
  PQfinish(conn);
  setenv(kDatabase, server->conninfo(schema, "-c synchronous_commit=off").c_str(), 1);
  in_child([] {
    Requests r{ADR__IO};
    return load(r, Shape::kVaried, kServerEntries);
  });
  setenv(kDatabase, server->conninfo(schema).c_str(), 1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What N updaters at once did, in total.
struct Together {
  double writes_per_second = 0, us_each = 0, p99_us = 0, max_us = 0, cpu_us = 0, faults = 0;
  double least_share = 0, most_share = 0;  // times N: 1 is an even share
};

Together sum_up(const std::vector<Count>& counts) {
  Together t;
  const double n = static_cast<double>(counts.size());
  std::uint64_t ops = 0;
  double cpu = 0, faults = 0;
  for (const Count& c : counts) {
    t.writes_per_second += per_second(c);
    t.us_each += micros_per_op(c) / n;
    ops += c.ops;
    cpu += c.cpu_seconds;
    faults += c.faults;
  }
  t.cpu_us = cpu * 1e6 / static_cast<double>(ops);
  t.faults = faults / static_cast<double>(ops);
  t.least_share = n, t.most_share = 0;
  for (const Count& c : counts) {
    const double share = static_cast<double>(c.ops) / static_cast<double>(ops) * n;
    t.least_share = std::min(t.least_share, share);
    t.most_share = std::max(t.most_share, share);
  }
  // The 99th percentile over every operation of every worker.
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets && t.p99_us == 0; ++b) {
    for (std::size_t w = 0; w < counts.size(); ++w) seen += control->times[w][b];
    if (static_cast<double>(seen) >= 0.99 * static_cast<double>(ops))
      t.p99_us = (b + 1) * kBucketMicros;
  }
  for (int b = 0; b < kBuckets; ++b) {
    for (std::size_t w = 0; w < counts.size(); ++w)
      if (control->times[w][b] != 0) t.max_us = (b + 1) * kBucketMicros;
  }
  return t;
}

// The medians of each figure of kRepetitions measurements.
Together median_of(const std::vector<Together>& runs) {
  auto of = [&](double Together::*field) {
    std::vector<double> v;
    for (const Together& t : runs) v.push_back(t.*field);
    return median(v);
  };
  return {of(&Together::writes_per_second),
          of(&Together::us_each),
          of(&Together::p99_us),
          of(&Together::max_us),
          of(&Together::cpu_us),
          of(&Together::faults),
          of(&Together::least_share),
          of(&Together::most_share)};
}

constexpr int kUpdaterCounts[] = {1, 2, 4, 8};

// The local file: 1, 2, 4 and 8 updaters through the module and as many of the bare
// program, each on a fresh copy, one after the other within each repetition.
void run_local_updaters(double seconds, int only) {
  build_sources();
  std::vector<Together> ours[4], bare[4];
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (int i = 0; i < 4; ++i) {
      const int n = kUpdaterCounts[i];
      if (only != 0 && n != only && n != 1) continue;
      fresh_file(nullptr, "");
      ours[i].push_back(sum_up(measure(std::vector<Work>(n, Work::kWrite), seconds)));
      fresh_copy(kBareSource, kBareFile);
      bare[i].push_back(sum_up(measure(std::vector<Work>(n, Work::kBareWrite), seconds)));
    }
  }
  const Together ours_one = median_of(ours[0]), bare_one = median_of(bare[0]);
  for (int i = 0; i < 4; ++i) {
    if (ours[i].empty()) continue;
    const Together o = median_of(ours[i]), b = median_of(bare[i]);
    auto line = [&](const char* who, const Together& t, const Together& one) {
      std::printf(
          "local %-6s %d updater%s %7.0f writes/s %5.2fx one  p99 %6.0f us  max %6.0f us"
          "  share %.2f-%.2f  cpu %5.1f us  faults %5.2f per write\n",
          who, kUpdaterCounts[i], i == 0 ? " " : "s", t.writes_per_second,
          t.writes_per_second / one.writes_per_second, t.p99_us, t.max_us, t.least_share,
          t.most_share, t.cpu_us, t.faults);
    };
    line("module", o, ours_one);
    line("bare", b, bare_one);
  }
}

// Every figure kRepetitions times, the measurements of one repetition after each other so
// that a change of the machine's load falls on all of them alike; medians printed.
void run_engine(const char* engine, const Server* server, double seconds) {
  std::vector<double> writes_per_second[4], write_us[4], read_alone, read_beside, bare[2],
      single_write[2];
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (int i = 0; server != nullptr && i < 4; ++i) {
      const int n = kUpdaterCounts[i];
      fresh_file(server, "updaters" + std::to_string(n));
      const Together t = sum_up(measure(std::vector<Work>(n, Work::kWrite), seconds));
      writes_per_second[i].push_back(t.writes_per_second);
      write_us[i].push_back(t.us_each);
    }
    fresh_file(server, "reader");
    read_alone.push_back(micros_per_op(measure({Work::kReadNext}, seconds)[0]));
    fresh_file(server, "reader_beside");
    read_beside.push_back(micros_per_op(
        measure({Work::kReadNext, Work::kWrite, Work::kWrite, Work::kWrite}, seconds)[0]));
    if (server == nullptr) continue;
    for (int off = 0; off < 2; ++off) {
      const std::string settings = off ? "-c synchronous_commit=off" : "";
      fresh_file(server, "bare");
      bare[off].push_back(micros_per_op(
          measure({Work::kBareInsert}, seconds, server->conninfo("bare", settings))[0]));
      fresh_file(server, "single");
      setenv(kDatabase, server->conninfo("single", settings).c_str(), 1);
      single_write[off].push_back(micros_per_op(measure({Work::kWrite}, seconds)[0]));
    }
  }
  for (int i = 0; server != nullptr && i < 4; ++i)
    std::printf("%-6s %d updater%s  %9.0f writes/s  %6.2fx one updater   %8.1f us per write each\n",
                engine, kUpdaterCounts[i], i == 0 ? " " : "s", median(writes_per_second[i]),
                median(writes_per_second[i]) / median(writes_per_second[0]), median(write_us[i]));
  std::printf("%-6s reader's Read Next     %8.1f us alone, %8.1f us beside 3 updaters (%.2fx)\n",
              engine, median(read_alone), median(read_beside),
              median(read_beside) / median(read_alone));
  if (server == nullptr) return;
  for (int off = 0; off < 2; ++off)
    std::printf(
        "%-6s bare committed INSERT %8.1f us, module Write %8.1f us (%.2fx),"
        " synchronous_commit %s\n",
        engine, median(bare[off]), median(single_write[off]),
        median(single_write[off]) / median(bare[off]), off ? "off" : "on");
}

}  // namespace
}  // namespace adr::bench

int main(int argc, char** argv) {
  using namespace adr::bench;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  void* page =
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  control = static_cast<Control*>(page);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("adr-updaters-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  unsetenv(kDatabase);
  const bool server_alone = argc > 2 && std::strcmp(argv[2], "server") == 0;
  if (!server_alone) run_local_updaters(seconds, argc > 3 ? std::atoi(argv[3]) : 0);
  if (argc > 2 && std::strcmp(argv[2], "updaters") == 0) {
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
  }
  if (!server_alone) run_engine("local", nullptr, seconds);

  Server server{run(std::string(ADR_PG_CLUSTER_SCRIPT) + " start " + std::to_string(getpid()))};
  if (server.dir.empty() || server.dir[0] != '/') {
    std::printf("server: none could be started\n");
  } else {
    run_engine("server", &server, seconds);
    run(std::string(ADR_PG_CLUSTER_SCRIPT) + " stop " + server.dir);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
