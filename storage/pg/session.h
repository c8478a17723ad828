// One session with the database server, through libpq: statements by name with binary
// parameters and binary rows, and what went wrong when a statement fails.
#ifndef ADR_STORAGE_PG_SESSION_H_
#define ADR_STORAGE_PG_SESSION_H_

#include <libpq-fe.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/layout.h"

namespace adr::pg {

// kLost: the session is gone (the server went away, ended the session, or the connection
// broke); with it went its locks and its prepared statements.
enum class Outcome { kOk, kError, kLost };

// What one statement answered.
class Reply {
 public:
  Reply() : Reply(nullptr, Outcome::kLost) {}
  // `lost` is libpq's word for a session that ended without a result.
  Reply(PGresult* result, Outcome outcome, std::string lost = "");

  Outcome outcome() const { return outcome_; }
  bool ok() const { return outcome_ == Outcome::kOk; }
  // The error's SQLSTATE, "" when there is none.
  std::string_view sqlstate() const;
  // What went wrong, on one line: "SQLSTATE 42501: permission denied for table adr_format"
  // (the server's first line), after "session lost: " when the session is gone; "" when
  // the statement succeeded.
  std::string error() const;
  // The server's first line of an error alone, "" when there is none.
  std::string message() const;
  // The constraint an error names, "" when none.
  std::string_view constraint() const;
  int rows() const;
  // Column `column` of row `row`, binary.
  std::span<const Byte> value(int row, int column) const;
  // The rows an INSERT, UPDATE or DELETE changed.
  long changed() const;

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
  Outcome outcome_;
  std::string lost_;
};

// The first line of `text`, trailing blanks dropped, every byte that is not printable
// ASCII as \xNN (visible()): a reason is one line of plain text.
std::string one_line(const char* text);

// One item of a pipeline: a query of fixed text without parameters, a statement to prepare
// under a name, or (`params` set) the prepared statement `name` run with binary parameters.
struct PipelineItem {
  std::string_view name;  // Empty for a query.
  std::string_view sql;
  // Runs in one transaction with the next item: an error here skips the next.
  bool joins_next = false;
  std::optional<std::span<const std::span<const Byte>>> params;
};

// Not thread-safe. Nothing is printed: the server's notices are dropped from the moment the
// session is made. (Those it sends while the session starts, such as a warning about a
// role's setting it cannot apply, libpq hands to its own printer before then.)
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The bound on every later request (and connection): a request the server has not
  // answered within `limit` ends the session, lost; zero (the default) waits as long as
  // the server takes.
  void set_deadline(std::chrono::milliseconds limit) { limit_ = limit; }

  // Connects as `conninfo` (keywords or URI, libpq's defaults and environment beneath it),
  // trying its hosts in order, each within the string's connect_timeout (else within the
  // deadline); false, with why in `why`, when the client library rejects the string (the
  // fault is named, the string's words are not: it may hold a password), or no host can be
  // reached or accepts the session (libpq's first line for each host, which names the
  // server and its answer).
  bool connect(const std::string& conninfo, std::string* why);
  // Connects as `conninfo` to the server `other` is connected to (its host and port alone,
  // whatever hosts the string names).
  bool connect_beside(const Session& other, const std::string& conninfo, std::string* why);
  bool connected() const { return conn_ != nullptr; }
  // Whether the server said it is a hot standby (reported at the connection: no round trip).
  bool in_hot_standby() const;
  // Whether the session still looks alive without asking the server: false once the server
  // has ended it (its goodbye or the connection's end waits on the socket). No round trip.
  bool looks_alive() const;
  // Whether a transaction block is open (a listing's moment), failed or not: a statement
  // that fails there cannot be run again on its own. No round trip.
  bool in_transaction() const;
  // Ends the session (and with it its locks). In a forked child the parent's session is
  // left to the parent: the child's copy is dropped without a word to the server.
  void close();

  // Runs the prepared statement `name` with binary parameters, rows in binary: one round trip.
  Reply run(const char* name, std::initializer_list<std::span<const Byte>> params) {
    return run_with(name, {params.begin(), params.size()});
  }
  Reply run_with(const char* name, std::span<const std::span<const Byte>> params);
  // Runs fixed text without parameters; several statements run as one transaction.
  Reply run_script(const std::string& sql);
  // Runs `sql`, fixed text of a COPY ... FROM STDIN, and sends it the bytes `next` gives,
  // chunk after chunk, until it gives an empty one: the copy's reply.
  Reply copy_in(const std::string& sql, const std::function<std::span<const Byte>()>& next);
  // Sends every item, each in a transaction of its own, and reads their replies: one round
  // trip for all. Queries answer their rows in binary.
  std::vector<Reply> run_pipeline(const std::vector<PipelineItem>& items);

 private:
  using Clock = std::chrono::steady_clock;

  Reply Classify(PGresult* result);
  // Ends a session that broke without a result, answering libpq's word for it.
  std::string End();
  Reply Lost();

  // One host's connection (`keywords` and `values` as PQconnectStartParams takes them)
  // made within `limit` (zero: no bound); libpq's word for its failure otherwise.
  bool ConnectOne(const std::vector<const char*>& keywords, const std::vector<const char*>& values,
                  std::chrono::milliseconds limit, std::string* why);
  // Starts the deadline of a request.
  void Begin();
  // The next result of the request in flight, null after its last one; null with the
  // session ended when the deadline passes first (expired_).
  PGresult* Next();
  // Sends what libpq holds and waits until a result can be read without blocking: false
  // when the deadline passes first.
  bool Await();
  // The results of a request up to its end: the last one (an error stops a request).
  Reply Collect();

  bool Connect(const std::string& conninfo, const Session* beside, std::string* why);

  PGconn* conn_ = nullptr;
  pid_t owner_ = 0;  // The process that connected.
  std::chrono::milliseconds limit_{0};
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
};

}  // namespace adr::pg

#endif  // ADR_STORAGE_PG_SESSION_H_
