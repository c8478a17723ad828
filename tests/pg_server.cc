/*
 * Drives a cluster script through the shell and builds test helpers on the socket folder it
 * prints. A start or standby command answers with an absolute path on success and otherwise with
 * text that becomes the caller's reason. The shared cluster is resolved once per process, and each
 * schema borrows it for its setup, its connection strings and its cleanup. The proxy runs one
 * background thread that pairs every accepted TCP connection with a connection to the cluster's
 * Unix socket, and atomics carry the test's orders to that thread.
 */
#include "tests/pg_server.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace adr::testing {
namespace {

// The output of `command`, its last newline dropped; false when it fails.
bool RunScript(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  out->clear();
  while (fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  // The wait status is zero only for a normal exit with code 0. The text read so far stays in
  // `out` even on failure, which lets callers report it as the reason.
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
  // The redirection puts the script's error messages into `dir`, so a zero exit alone is not
  // enough: the text must also begin with a slash to count as a folder.
  if (!RunScript(Script("start " + std::to_string(getpid()) + " " + options + " 2>&1"), &dir) ||
      dir.empty() || dir[0] != '/') {
    *why = dir.empty() ? "no PostgreSQL server could be started" : dir;
    return nullptr;
  }
  return std::make_unique<PgCluster>(dir, true);
}

PgCluster::~PgCluster() {
  std::string ignored;  // A cluster left behind is stopped by its watcher.
  // Only clusters made by Start or StartStandby are owned; one merely wrapped around a folder
  // keeps running.
  if (owned_) RunScript(Script("stop " + dir_), &ignored);
}

std::string PgCluster::Conninfo(const std::string& extra) const {
  return "host=" + dir_ + " dbname=postgres user=postgres " + extra;
}

std::unique_ptr<PgCluster> PgCluster::StartStandby(std::string* why) const {
  std::string dir;
  if (!RunScript(Script("standby " + std::to_string(getpid()) + " " + dir_ + " 2>&1"), &dir) ||
      dir.empty() || dir[0] != '/') {
    *why = dir.empty() ? "no standby could be started" : dir;
    return nullptr;
  }
  return std::make_unique<PgCluster>(dir, true);
}

bool PgCluster::Promote() const {
  std::string out;
  return RunScript(Script("promote " + dir_), &out);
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
  // The initializer runs once, even with concurrent first calls. A failure is remembered too, and
  // `reason` is static so that every later caller gets the same explanation.
  static const std::unique_ptr<PgCluster> cluster = [] {
    // The suite's server: its folder, or why there is none, in the file ctest names.
    if (const char* state = std::getenv("ADR_TEST_PG_STATE")) {
      std::string line;
      std::getline(std::ifstream(state), line);
      // Not owned, so the end of this process leaves the suite's server running for other test
      // programs.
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
    // By default libpq prints notices to stderr; this drops them, such as those a cascading drop
    // raises.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(r);
    } else if (PQntuples(r) > 0 && PQnfields(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
  }
  // A failed connection attempt still returns an object that must be released, so this runs on
  // both paths.
  PQfinish(conn);
  return out;
}

std::string EarlierUpdaterLocksQuery(const std::string& schema) {
  const std::string oid = "'" + schema + "'::regnamespace::oid::bigint";
  // The tag fills the high 32 bits and the oid the low ones: for oid 16400 (hex 4010) the first
  // key is hex 4144524600004010.
  return "SELECT pg_try_advisory_lock_shared(x'41445246'::bigint << 32 | " + oid +
         ") AND pg_try_advisory_lock(x'41445255'::bigint << 32 | " + oid + ")";
}

bool PgSchema::Make(std::string* why) {
  static std::atomic<int> counter{0};
  cluster_ = SharedPgCluster(why);
  if (cluster_ == nullptr) return false;
  // The process id separates test programs running at once and the counter separates objects
  // within one, giving names such as adr_t4321_0.
  name_ = "adr_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  conninfo_ = Conninfo("");
  // CREATE SCHEMA returns no rows, so any text that comes back is an error.
  const std::string made = PgQuery(cluster_->Conninfo(), "CREATE SCHEMA " + name_);
  if (!made.empty()) *why = made;
  return made.empty();
}

// Needs a cluster from Make. `settings` lands inside the single-quoted options value, so a bare
// quote in it would end that value early.
std::string PgSchema::Conninfo(const std::string& settings) const {
  return cluster_->Conninfo("application_name=" + name_ + " options='-c search_path=" + name_ +
                            " " + settings + "'");
}

PgSchema::~PgSchema() {
  if (cluster_ != nullptr)
    PgQuery(cluster_->Conninfo(), "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
}

void PgSchema::TerminateSessions() const {
  // This query's own session does not carry the schema's application_name, so it is not among
  // those ended. The server waits up to 10000 ms for each backend to exit.
  PgQuery(cluster_->Conninfo(),
          "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
          "WHERE application_name = '" +
              name_ + "'");
}

PgProxy::PgProxy(const PgCluster& cluster) : socket_(cluster.dir() + "/.s.PGSQL.5432") {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port was left at zero, so the kernel picks a free one and getsockname reads it back.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener_, 16) == 0 &&
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

PgProxy::~PgProxy() {
  // Run notices the flag within about one 20 ms poll timeout. Joining before the close keeps the
  // thread from polling a closed descriptor.
  stop_ = true;
  thread_.join();
  close(listener_);
}

std::string PgProxy::Conninfo(const std::string& extra) const {
  // Encryption is off so that libpq sends no negotiation request first, which would count as a
  // send.
  return "host=127.0.0.1 port=" + std::to_string(port_) +
         " dbname=postgres user=postgres sslmode=disable gssencmode=disable " + extra;
}

void PgProxy::CutAfter(int sends) {
  sends_ = 0;
  cut_ = false;
  cut_after_ = sends;
}

void PgProxy::Run() {
  struct Pair {
    int caller, server;
  };
  std::vector<Pair> pairs;
  const auto drop = [](Pair& p) {
    close(p.caller);
    close(p.server);
    p.caller = p.server = -1;
  };
  while (!stop_) {
    // Rebuilt every round: slot 0 is the listener, and pair k takes slots 2k+1 and 2k+2. While
    // stalled only the listener is polled, and unread data waits in the sockets.
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    if (!stalled_) {
      for (const Pair& p : pairs) {
        fds.push_back({p.caller, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int caller = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
      if (caller >= 0 && connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Appended behind the pairs already in `fds`, so their indexes hold; the new pair is first
        // polled in the next round.
        pairs.push_back({caller, server});
      } else {
        if (caller >= 0) close(caller);
        close(server);
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Slots 3 and 4 both give pair 1.
      Pair& p = pairs[(i - 1) / 2];
      // The pair may have been dropped earlier in this round, leaving a closed descriptor in
      // `fds`.
      if (p.caller < 0) continue;
      const bool from_caller = fds[i].fd == p.caller;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of stream, an error or a short write on either side closes both.
      if (n <= 0 || write(from_caller ? p.server : p.caller, buf, n) != n) {
        drop(p);
        continue;
      }
      // With a limit of 2, the first chunk makes the count 1 and the second is forwarded, then
      // everything is cut. The count is not reset here, so later sends cut again until CutAfter is
      // called.
      if (from_caller && cut_after_ > 0 && ++sends_ >= cut_after_) {
        cut_ = true;
        for (Pair& each : pairs)
          if (each.caller >= 0) drop(each);
      }
    }
    // Erasing waits until the loop is done because slots map to pairs by position.
    std::erase_if(pairs, [](const Pair& p) { return p.caller < 0; });
  }
  for (Pair& p : pairs)
    if (p.caller >= 0) drop(p);
}

}  // namespace adr::testing
