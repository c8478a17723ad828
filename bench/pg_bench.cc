// The module on a PostgreSQL server against a bare libpq loop doing the least each request
// needs on the same server (one keyset SELECT for a browse read or a start, one INSERT
// committed for a write), and the loader's work on the server against the local file.
// The module is reached through ADR__IO, the C entry of libadrio.so, with ADR_DATABASE
// naming the server's file, as a caller reaches it. The server is a throwaway cluster of
// its own with the default durability (fsync on, synchronous_commit on), on a Unix socket.
#include <adr_io.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/workload.h"
#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

constexpr std::uint64_t kEntries = 10'000;
constexpr std::uint64_t kTied = 3'000;
constexpr char kDatabase[] = "ADR_DATABASE";

// The output of `command`, its last newline dropped; false when it fails.
bool Run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char line[512];
  out->clear();
  while (fgets(line, sizeof line, p) != nullptr) *out += line;
  const int rc = pclose(p);
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return rc == 0;
}

// The cluster (stopped with this process), and the schemas holding the files.
struct Server {
  std::string dir;  // The cluster's folder and socket; empty when none started.
  std::string why;

  Server() {
    const std::string script = ADR_PG_CLUSTER_SCRIPT;
    if (!Run(script + " start " + std::to_string(getpid()) + " 2>&1", &why) || why.empty() ||
        why[0] != '/') {
      if (why.empty()) why = "no PostgreSQL server could be started";
      return;
    }
    dir.swap(why);
  }
  ~Server() {
    std::string ignored;  // A cluster left behind is stopped by its watcher.
    if (!dir.empty()) Run(std::string(ADR_PG_CLUSTER_SCRIPT) + " stop " + dir, &ignored);
  }
  // A connection string for the cluster's socket with server settings ("-c name=value").
  std::string conninfo(const std::string& settings = "") const {
    return "host=" + dir + " dbname=postgres user=postgres options='" + settings + "'";
  }
  // A new, empty schema; ADR_DATABASE names it from now on.
  std::string use_schema(const std::string& schema) const {
    PGconn* conn = PQconnectdb(conninfo().c_str());
    const std::string sql = "SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema +
                            " CASCADE; CREATE SCHEMA " + schema;
    PQclear(PQexec(conn, sql.c_str()));
    PQfinish(conn);
    setenv(kDatabase, conninfo("-c search_path=" + schema).c_str(), 1);
    return conninfo("-c search_path=" + schema);
  }
};

const Server& server() {
  static const Server s;
  return s;
}

// One benchmark's requests through the entry; the module outlives the benchmark, so the
// file is closed whatever it left.
struct Module {
  Requests r{ADR__IO};
  ~Module() { r.send(action::kClose); }
  Byte send(const char* action, const char* key = nullptr) { return r.send(action, key); }
};

// The browse file, built once: kEntries varied entries in schema "browse".
const std::string& browse_file() {
  static const std::string conninfo = [] {
    std::string c = server().use_schema("browse");
    Module m;
    load(m.r, Shape::kVaried, kEntries);
    return c;
  }();
  setenv(kDatabase, conninfo.c_str(), 1);
  return conninfo;
}

bool ready(benchmark::State& state) {
  if (!server().dir.empty()) return true;
  state.SkipWithError(("no PostgreSQL server: " + server().why).c_str());
  return false;
}

// A bare session on the browse file with one statement prepared.
struct Bare {
  PGconn* conn;
  explicit Bare(const std::string& conninfo, const char* sql)
      : conn(PQconnectdb(conninfo.c_str())) {
    PQclear(PQprepare(conn, "s", sql, 0, nullptr));
  }
  ~Bare() { PQfinish(conn); }
  // Runs "s" with binary parameters; false when it fails.
  PGresult* run(int n, const char* const* values, const int* lengths) const {
    static const int formats[] = {1, 1, 1, 1, 1};
    return PQexecPrepared(conn, "s", n, values, lengths, formats, 1);
  }
};

void PgAdrIo_ReadNext(benchmark::State& state) {
  if (!ready(state)) return;
  browse_file();
  Module m;
  m.send(action::kOpenInput);
  m.r.set_percent(0);
  m.send(action::kStartAtPercent, "01");
  for (auto _ : state) {
    if (m.send(action::kReadNext) != 'S') {
      state.PauseTiming();
      m.send(action::kStartAtPercent, "01");
      state.ResumeTiming();
    }
  }
}

// The keyset step a browse read needs, walking key "01" (key 3) by its entries.
void PgBare_ReadNext(benchmark::State& state) {
  if (!ready(state)) return;
  Bare b(browse_file(),
         "SELECT key3, seq3, data FROM adr_record WHERE (key3, seq3) > ($1, $2) ORDER BY key3, "
         "seq3 LIMIT 1");
  Byte key[kMaxKeyLength] = {}, seq[8] = {};
  int key_length = 0;
  for (auto _ : state) {
    const char* values[] = {reinterpret_cast<const char*>(key), reinterpret_cast<const char*>(seq)};
    const int lengths[] = {key_length, 8};
    PGresult* r = b.run(2, values, lengths);
    if (PQntuples(r) == 1) {
      key_length = PQgetlength(r, 0, 0);
      std::memcpy(key, PQgetvalue(r, 0, 0), key_length);
      std::memcpy(seq, PQgetvalue(r, 0, 1), 8);
      benchmark::DoNotOptimize(PQgetvalue(r, 0, 2));
    } else {
      key_length = 0;
      std::memset(seq, 0, 8);
    }
    PQclear(r);
  }
}

void PgAdrIo_StartNotLess(benchmark::State& state) {
  if (!ready(state)) return;
  browse_file();
  Module m;
  m.send(action::kOpenInput);
  Pool pool(kEntries, 7);
  for (auto _ : state) {
    std::memcpy(m.r.record, pool.next(), kAdrRecordSize);
    if (m.send(action::kStartNotLess, "01") != 'S') state.SkipWithError("start failed");
  }
}

// The keyset SELECT a start needs: the first entry of key "01" not below the value.
void PgBare_StartNotLess(benchmark::State& state) {
  if (!ready(state)) return;
  Bare b(browse_file(),
         "SELECT key3, seq3 FROM adr_record WHERE key3 >= $1 ORDER BY key3, seq3 LIMIT 1");
  Pool pool(kEntries, 7);
  for (auto _ : state) {
    AdrFileRecord stored;
    build_file_record(pool.next(), stored);  // The key as the module derives it.
    const char* values[] = {reinterpret_cast<const char*>(stored.data() + rec::kKey01.offset)};
    const int lengths[] = {static_cast<int>(rec::kKey01.length)};
    PQclear(b.run(1, values, lengths));
  }
}

void PgAdrIo_Write(benchmark::State& state) {
  if (!ready(state)) return;
  server().use_schema("writes");
  Module m;
  m.send(action::kCreate);
  std::uint64_t n = 0;
  const int width = code_width(kEntries * 100);
  for (auto _ : state) {
    fill_entry(Shape::kVaried, ++n, width, m.r.record);
    if (m.send(action::kWrite) != 'S') state.SkipWithError("write failed");
  }
}

// The catch-up after a Start-Equal on key "04" naming the last of kTied entries that all
// share its value (the loader's shape): the Start-Equal and the Read Next that hands over
// the named entry. The file is built once, its commits unsynced: only the set-up needs it.
void PgAdrIo_CatchUpLastDuplicate(benchmark::State& state) {
  if (!ready(state)) return;
  static const std::string conninfo = [] {
    std::string c = server().use_schema("ties");
    setenv(kDatabase, server().conninfo("-c search_path=ties -c synchronous_commit=off").c_str(),
           1);
    Requests r{ADR__IO};
    load(r, Shape::kLoader, kTied);
    return c;
  }();
  setenv(kDatabase, conninfo.c_str(), 1);
  Module m;
  if (m.send(action::kOpenInput) != 'S') return state.SkipWithError("open failed");
  Byte last[rec::kNumber.length];
  write_digits(kTied, last, sizeof last);
  for (auto _ : state) {
    std::memcpy(m.r.record + rec::kNumber.offset, last, sizeof last);
    if (m.send(action::kStartEqual, "04") != 'S' || m.send(action::kReadNext) != 'S')
      return state.SkipWithError("catch-up failed");
  }
  if (std::memcmp(m.r.record + rec::kNumber.offset, last, sizeof last) != 0)
    state.SkipWithError("the catch-up handed over another entry");
}

// One INSERT committed: the record and its four sequence numbers.
void PgBare_Insert(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string conninfo = server().use_schema("bare_writes");
  {
    Module m;  // The same tables, made by a Create.
    m.send(action::kCreate);
  }
  Bare b(conninfo,
         "INSERT INTO adr_record (data, seq2, seq3, seq4, seq5) VALUES ($1, $2, $2, $2, $2)");
  std::uint64_t n = 0;
  const int width = code_width(kEntries * 100);
  Byte record[kAdrRecordSize];
  std::memset(record, ' ', sizeof record);
  for (auto _ : state) {
    ++n;
    fill_entry(Shape::kVaried, n, width, record);
    write_digits(n, record + rec::kNumber.offset, rec::kNumber.length);
    AdrFileRecord stored;
    build_file_record(record, stored);
    Byte seq[8];
    put_big_endian64(n, seq);
    const char* values[] = {reinterpret_cast<const char*>(stored.data()),
                            reinterpret_cast<const char*>(seq)};
    const int lengths[] = {static_cast<int>(kFileRecordSize), 8};
    PQclear(b.run(2, values, lengths));
  }
}

// The loader's work at 10,000 varied entries (Create, Close, Open, the writes, Close), on
// the server (Pg) and on the local file (Local), in a fresh file each time.
void Load10000(benchmark::State& state) {
  const bool on_server = state.range(0) == 1;
  if (on_server && !ready(state)) return;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "adr-pg-bench-local";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  for (auto _ : state) {
    state.PauseTiming();
    if (on_server) {
      server().use_schema("load");
    } else {
      unsetenv(kDatabase);
    }
    Requests r{ADR__IO};
    state.ResumeTiming();
    if (!load(r, Shape::kVaried, kEntries)) state.SkipWithError("load failed");
  }
  state.SetLabel(on_server ? "Pg" : "Local");
  unsetenv(kDatabase);
}

BENCHMARK(PgAdrIo_ReadNext);
BENCHMARK(PgBare_ReadNext);
BENCHMARK(PgAdrIo_StartNotLess);
BENCHMARK(PgBare_StartNotLess);
BENCHMARK(PgAdrIo_Write);
BENCHMARK(PgBare_Insert);
BENCHMARK(PgAdrIo_CatchUpLastDuplicate)->Unit(benchmark::kMillisecond);
BENCHMARK(Load10000)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace adr::bench
