// adr-updaters: several updaters at once on one file, each a process of its own through
// the C entry of libadrio.so, on the local file and on a PostgreSQL server in one run.
//
//   adr-updaters [SECONDS] [server]
//                            each measurement is SECONDS (default 2) of work, all processes
//                            starting together on a fresh file of kEntries entries, and
//                            each figure the median of kRepetitions; "server": the server
//                            alone, not the local file:
//                            - Writes per second of 1, 2, 4 and 8 updaters at once, and
//                              each updater's time per Write;
//                            - a reader's Read Next alone and beside three updaters;
//                            - on the server, a bare committed single-row INSERT of the
//                              same row against the module's Write, with synchronous_commit
//                              on and off.
// The server is a throwaway cluster of its own with the default durability (fsync and
// synchronous_commit on), on a Unix socket; its files are built with synchronous_commit off.
//
// The bare INSERT is what the module's Write stores, the least a caller can do for it: one
// libpq session, the statement prepared once, the row in binary parameters (the 350 bytes,
// the same sequence number for keys 2 to 5), one autocommitted INSERT per row into a file's
// own adr_record (the same table, indexes and generated keys). The module's Write adds its
// numbering (the highest number and the end marker read in the same statement), its change
// token (a row and an index entry in adr_change, and the pruning probe) and the call through
// ADR__IO.
#include <adr_io.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

#include "bench/workload.h"
#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kEntries = 2'000;
constexpr int kRepetitions = 3;
constexpr int kWidth = 8;  // Code letters of every entry written: room for any run.
constexpr char kDatabase[] = "ADR_DATABASE";

// What the parent and its workers share: the start and stop of one measurement.
struct Control {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
};
Control* control;

// What one worker did: operations and the seconds it spent on them.
struct Count {
  std::size_t worker = 0;
  std::uint64_t ops = 0;
  double seconds = 0;
};

enum class Work { kWrite, kReadNext, kBareInsert };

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
  fill_entry(Shape::kVaried, kEntries + 1 + worker + 16 * i, kWidth, r.record);
}

// One worker's loop: `ops` until the parent stops it, timed from the common start.
Count loop(Work work, std::uint64_t worker, const std::string& bare_conninfo) {
  Requests r{ADR__IO};
  PGconn* conn = nullptr;
  if (work == Work::kBareInsert) {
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
  const auto t0 = Clock::now();
  for (; !control->stop; ++c.ops) {
    switch (work) {
      case Work::kWrite:
        fill(r, worker, c.ops);
        if (r.send(action::kWrite) != 'S') _exit(2);
        break;
      case Work::kReadNext:
        if (r.send(action::kReadNext) != 'S') r.send(action::kStartAtPercent, "01");
        break;
      case Work::kBareInsert: {
        fill(r, worker, c.ops);
        write_digits(kEntries + 1 + c.ops, r.record + rec::kNumber.offset, rec::kNumber.length);
        AdrFileRecord stored;
        build_file_record(r.record, stored);
        Byte seq[8];
        put_big_endian64(kEntries + 1 + c.ops, seq);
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
  }
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (conn != nullptr) PQfinish(conn);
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

// A fresh file of kEntries entries; on the server in `schema`, built unsynced.
void fresh_file(const Server* server, const std::string& schema) {
  if (server != nullptr) {
    PGconn* conn = PQconnectdb(("host=" + server->dir + " dbname=postgres user=postgres").c_str());
    PQclear(PQexec(conn, ("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema +
                          " CASCADE; CREATE SCHEMA " + schema)
                             .c_str()));
    PQfinish(conn);
    setenv(kDatabase, server->conninfo(schema, "-c synchronous_commit=off").c_str(), 1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    Requests r{ADR__IO};
    _exit(load(r, Shape::kVaried, kEntries) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (status != 0) std::exit(1);
  if (server != nullptr) setenv(kDatabase, server->conninfo(schema).c_str(), 1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every figure kRepetitions times, the measurements of one repetition after each other so
// that a change of the machine's load falls on all of them alike; medians printed.
void run_engine(const char* engine, const Server* server, double seconds) {
  constexpr int kUpdaterCounts[] = {1, 2, 4, 8};
  std::vector<double> writes_per_second[4], write_us[4], read_alone, read_beside, bare[2],
      single_write[2];
  for (int rep = 0; rep < kRepetitions; ++rep) {
    for (int i = 0; i < 4; ++i) {
      const int n = kUpdaterCounts[i];
      fresh_file(server, "updaters" + std::to_string(n));
      double total = 0, us = 0;
      for (const Count& c : measure(std::vector<Work>(n, Work::kWrite), seconds))
        total += per_second(c), us += micros_per_op(c) / n;
      writes_per_second[i].push_back(total);
      write_us[i].push_back(us);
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
  const double one = median(writes_per_second[0]);
  for (int i = 0; i < 4; ++i)
    std::printf("%-6s %d updater%s  %9.0f writes/s  %6.2fx one updater   %8.1f us per write each\n",
                engine, kUpdaterCounts[i], i == 0 ? " " : "s", median(writes_per_second[i]),
                median(writes_per_second[i]) / one, median(write_us[i]));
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
  if (argc <= 2 || std::string(argv[2]) != "server") run_engine("local", nullptr, seconds);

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
