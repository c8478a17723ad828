#include "tests/pg_server.h"

#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace adr::testing {
namespace {

// The output of `command`, its last newline dropped; false when it fails.
bool RunScript(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  out->clear();
  while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  const int rc = pclose(p);
  while (!out->empty() && out->back() == '\n') out->pop_back();
  return rc == 0;
}

std::string Script(const std::string& args) {
  return std::string(ADR_PG_CLUSTER_SCRIPT) + " " + args;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Start(const std::string& options, std::string* why) {
  std::string dir;
  if (!RunScript(Script("start " + std::to_string(getpid()) + " " + options + " 2>&1"), &dir) ||
      dir.empty() || dir[0] != '/') {
    *why = dir.empty() ? "no PostgreSQL server could be started" : dir;
    return nullptr;
  }
  return std::make_unique<PgCluster>(dir, true);
}

PgCluster::~PgCluster() {
  std::string ignored;  // A cluster left behind is stopped by its watcher.
  if (owned_) RunScript(Script("stop " + dir_), &ignored);
}

std::string PgCluster::Conninfo(const std::string& extra) const {
  return "host=" + dir_ + " dbname=postgres user=postgres " + extra;
}

bool PgCluster::Pause() const {
  std::string out;
  return RunScript(Script("pause " + dir_), &out);
}

bool PgCluster::Resume() const {
  std::string out;
  return RunScript(Script("resume " + dir_), &out);
}

const PgCluster* SharedPgCluster(std::string* why) {
  static std::string reason;
  static const std::unique_ptr<PgCluster> cluster = [] {
    // The suite's server: its folder, or why there is none, in the file ctest names.
    if (const char* state = std::getenv("ADR_TEST_PG_STATE")) {
      std::string line;
      std::getline(std::ifstream(state), line);
      if (!line.empty() && line[0] == '/') return std::make_unique<PgCluster>(line);
      reason = line.empty() ? "the suite's PostgreSQL server did not start" : line;
      return std::unique_ptr<PgCluster>();
    }
    return PgCluster::Start("-c fsync=off", &reason);
  }();
  if (!cluster) *why = reason;
  return cluster.get();
}

std::string PgQuery(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("error: ") + PQerrorMessage(conn);
  } else {
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(r);
    } else if (PQntuples(r) > 0 && PQnfields(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
  }
  PQfinish(conn);
  return out;
}

bool PgSchema::Make(std::string* why) {
  static std::atomic<int> counter{0};
  cluster_ = SharedPgCluster(why);
  if (cluster_ == nullptr) return false;
  name_ = "adr_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  conninfo_ = Conninfo("");
  const std::string made = PgQuery(cluster_->Conninfo(), "CREATE SCHEMA " + name_);
  if (!made.empty()) *why = made;
  return made.empty();
}

std::string PgSchema::Conninfo(const std::string& settings) const {
  return cluster_->Conninfo("application_name=" + name_ + " options='-c search_path=" + name_ + " " +
                            settings + "'");
}

PgSchema::~PgSchema() {
  if (cluster_ != nullptr) PgQuery(cluster_->Conninfo(), "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
}

void PgSchema::TerminateSessions() const {
  PgQuery(cluster_->Conninfo(), "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
                                "WHERE application_name = '" + name_ + "'");
}

}  // namespace adr::testing
