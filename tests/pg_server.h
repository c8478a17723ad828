// PostgreSQL servers for the tests (tests/pg/cluster.sh): the suite's shared one, a
// private one a test may stop and start, and a schema of its own per test.
#ifndef ADR_TESTS_PG_SERVER_H_
#define ADR_TESTS_PG_SERVER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace adr::testing {

class PgCluster {
 public:
  // Starts a private cluster with extra server options ("-c name=value ..."), stopped
  // and removed with the object or, at the latest, when this process ends; null, with
  // the reason in `why`, when none can be started.
  static std::unique_ptr<PgCluster> Start(const std::string& options, std::string* why);
  // A cluster someone else runs, in `dir`.
  explicit PgCluster(std::string dir, bool owned = false) : dir_(std::move(dir)), owned_(owned) {}
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A streaming standby of this cluster (pg_basebackup -R), owned as Start's are; null,
  // with the reason in `why`, when none can be started.
  std::unique_ptr<PgCluster> StartStandby(std::string* why) const;
  // Makes a standby the primary, once it has left recovery.
  bool Promote() const;

  // The folder of the cluster's socket.
  const std::string& dir() const { return dir_; }
  // A libpq connection string for the cluster's socket, followed by `extra`.
  std::string Conninfo(const std::string& extra = "") const;
  // Stops the server at once, as a crash would; starts it again.
  bool Pause() const;
  bool Resume() const;

 private:
  std::string dir_;
  bool owned_;
};

// The server the whole suite shares (started by ctest for the run), or, for a test
// program run on its own, one it starts at first use; null, with the reason in `why`.
const PgCluster* SharedPgCluster(std::string* why);

// Runs fixed SQL text through a connection of its own; the first column of the first row,
// "" when there is none, "error: ..." when it fails.
std::string PgQuery(const std::string& conninfo, const std::string& sql);

// The statement with which an updater of an earlier release takes the locks of the file in
// `schema` at its open: the file lock shared and the update lock exclusive, each keyed by
// its tag ("ADRF", "ADRU") above the schema's oid. It answers "t" when it got both; the
// locks are the session's until it ends.
std::string EarlierUpdaterLocksQuery(const std::string& schema);

// A schema of its own on the shared server, dropped with the object: the place of one
// test's address file. The connection string selects it through the search path and
// names the sessions after it (application_name), so a test can find their backends.
class PgSchema {
 public:
  // False, with the reason in `why`, when there is no server.
  bool Make(std::string* why);
  ~PgSchema();

  const std::string& name() const { return name_; }
  const std::string& conninfo() const { return conninfo_; }
  // The connection string with further server settings ("-c name=value ...").
  std::string Conninfo(const std::string& settings) const;
  const PgCluster* cluster() const { return cluster_; }
  // Ends every session of this schema's connection string: pg_terminate_backend.
  void TerminateSessions() const;

 private:
  const PgCluster* cluster_ = nullptr;
  std::string name_;
  std::string conninfo_;
};

// A TCP proxy of the test's own on 127.0.0.1 in front of a cluster's socket, which counts
// what callers send and can cut their connections or stop forwarding, as a network would.
class PgProxy {
 public:
  explicit PgProxy(const PgCluster& cluster);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  // A connection string through the proxy (plain TCP, no TLS), followed by `extra`.
  std::string Conninfo(const std::string& extra = "") const;
  // From now on, cuts every connection once the callers' sends number `sends` (each
  // chunk read from a caller is one send, forwarded before the cut); zero: never.
  void CutAfter(int sends);
  // Whether a cut happened since the last CutAfter.
  bool cut() const { return cut_; }
  // Stops (true) or resumes forwarding in both directions; connections stay open, and new
  // ones are accepted but not answered.
  void Stall(bool stalled) { stalled_ = stalled; }

 private:
  void Run();

  std::string socket_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> cut_after_{0};
  std::atomic<int> sends_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace adr::testing

#endif  // ADR_TESTS_PG_SERVER_H_
