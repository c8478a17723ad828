#include "storage/pg/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "records/visible.h"

namespace adr::pg {
namespace {

void drop_notice(void*, const char*) {}

constexpr int kBinary = 1;

// Connection exceptions and the server's shutdowns: the session is over.
bool ends_session(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03";
}

}  // namespace

std::string one_line(const char* text) {
  std::string_view line(text == nullptr ? "" : text);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return visible(reinterpret_cast<const Byte*>(line.data()), line.size());
}

Reply::Reply(PGresult* result, Outcome outcome, std::string lost)
    : result_(result, PQclear), outcome_(outcome), lost_(std::move(lost)) {}

std::string Reply::error() const {
  if (ok()) return "";
  std::string text = lost_;
  if (result_) {
    // The server's errors carry their fields; libpq's own only a message.
    const char* primary = PQresultErrorField(result_.get(), PG_DIAG_MESSAGE_PRIMARY);
    text = one_line(primary != nullptr ? primary : PQresultErrorMessage(result_.get()));
    if (text.empty()) text = std::string("unexpected reply ") + PQresStatus(PQresultStatus(result_.get()));
    if (!sqlstate().empty()) text = "SQLSTATE " + std::string(sqlstate()) + ": " + text;
  }
  return outcome_ == Outcome::kLost ? "session lost: " + text : text;
}

std::string_view Reply::sqlstate() const {
  const char* s = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return s == nullptr ? std::string_view() : std::string_view(s);
}

int Reply::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

std::span<const Byte> Reply::value(int row, int column) const {
  if (!result_ || row >= rows() || column >= PQnfields(result_.get())) return {};
  const char* v = PQgetvalue(result_.get(), row, column);
  return {reinterpret_cast<const Byte*>(v), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

long Reply::changed() const { return result_ ? std::atol(PQcmdTuples(result_.get())) : 0; }

Session::~Session() { close(); }

bool Session::connect(const std::string& conninfo, std::string* why) {
  close();
  // Started, not made in one call, so that the notices are dropped from the first byte
  // the server sends: a server shutting down warns during the startup, which libpq would
  // otherwise print to the caller's stderr.
  conn_ = PQconnectStart(conninfo.c_str());
  owner_ = getpid();
  if (conn_ != nullptr) {
    PQsetNoticeProcessor(conn_, drop_notice, nullptr);
    finish_connecting();
  }
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), nullptr);
    *why = parsed == nullptr ? "the client library rejects the connection string"
           : conn_ == nullptr ? "cannot connect: out of memory"
           : PQerrorMessage(conn_)[0] == '\0' ? "cannot connect: timeout expired"
                                              : "cannot connect: " + one_line(PQerrorMessage(conn_));
    PQconninfoFree(parsed);
    close();
    return false;
  }
  return true;
}

void Session::finish_connecting() {
  // libpq leaves connect_timeout to whoever polls: the whole connection is bounded by it.
  int timeout_ms = -1;
  if (PQconninfoOption* options = PQconninfo(conn_)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr && std::atoi(o->val) > 0)
        timeout_ms = std::max(2, std::atoi(o->val)) * 1000;  // libpq's own floor: 2 seconds.
    }
    PQconninfoFree(options);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(conn_) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    pollfd ready{PQsocket(conn_), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (ready.fd < 0) return;
    int wait_ms = -1;
    if (timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;  // PQstatus stays short of CONNECTION_OK: a failure.
      wait_ms = static_cast<int>(left.count());
    }
    const int n = poll(&ready, 1, wait_ms);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) state = PQconnectPoll(conn_);
  }
}

void Session::close() {
  if (conn_ == nullptr) return;
  if (getpid() != owner_) {
    // The socket is the parent's too: whatever libpq would send on it goes to /dev/null.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool quiet = null >= 0 && dup2(null, PQsocket(conn_)) >= 0;
    if (null >= 0) ::close(null);
    if (!quiet) {
      conn_ = nullptr;  // Left unfreed rather than said goodbye on the parent's session.
      return;
    }
  }
  // The server lets go of a session's advisory locks only once its backend has seen the
  // connection end, a moment after PQfinish returns; released here first, the next open
  // anywhere finds them free at once, as it would find a local file's.
  if (getpid() == owner_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE)
    PQclear(PQexec(conn_, "SELECT pg_advisory_unlock_all()"));
  PQfinish(conn_);
  conn_ = nullptr;
}

std::string Session::End() {
  std::string why = conn_ == nullptr ? "no session" : one_line(PQerrorMessage(conn_));
  if (why.empty()) why = "the connection broke";
  close();
  return why;
}

Reply Session::Lost() { return Reply(nullptr, Outcome::kLost, End()); }

Reply Session::Classify(PGresult* result) {
  if (result == nullptr) return Lost();
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return Reply(result, Outcome::kOk);
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const bool over = PQstatus(conn_) == CONNECTION_BAD || ends_session(sqlstate ? sqlstate : "");
  if (over) close();  // The result outlives the connection.
  return Reply(result, over ? Outcome::kLost : Outcome::kError);
}

Reply Session::run(const char* name, std::initializer_list<std::span<const Byte>> params) {
  if (conn_ == nullptr) return Lost();
  constexpr std::size_t kMaxParams = 4;
  const char* values[kMaxParams];
  int lengths[kMaxParams];
  int formats[kMaxParams];
  int n = 0;
  for (std::span<const Byte> p : params) {
    if (n == static_cast<int>(kMaxParams)) break;
    values[n] = reinterpret_cast<const char*>(p.data());
    lengths[n] = static_cast<int>(p.size());
    formats[n] = kBinary;
    ++n;
  }
  return Classify(PQexecPrepared(conn_, name, n, values, lengths, formats, kBinary));
}

Reply Session::run_script(const std::string& sql) {
  if (conn_ == nullptr) return Lost();
  return Classify(PQexec(conn_, sql.c_str()));
}

Reply Session::copy_in(const std::string& sql, const std::function<std::span<const Byte>()>& next) {
  if (conn_ == nullptr) return Lost();
  PGresult* started = PQexec(conn_, sql.c_str());
  if (started == nullptr || PQresultStatus(started) != PGRES_COPY_IN) return Classify(started);
  PQclear(started);
  bool sent = true;
  for (std::span<const Byte> chunk = next(); sent && !chunk.empty(); chunk = next()) {
    sent = PQputCopyData(conn_, reinterpret_cast<const char*>(chunk.data()),
                         static_cast<int>(chunk.size())) == 1;
  }
  // A copy not sent whole is ended as failed: the server keeps none of it.
  if (PQputCopyEnd(conn_, sent ? nullptr : "not sent whole") != 1) return Lost();
  PGresult* result = PQgetResult(conn_);
  for (PGresult* more; result != nullptr && (more = PQgetResult(conn_)) != nullptr;) PQclear(more);
  return Classify(result);
}

std::vector<Reply> Session::run_pipeline(const std::vector<PipelineItem>& items) {
  std::vector<Reply> replies;
  const auto lost_from_here = [&] {
    const std::string why = End();
    while (replies.size() < items.size()) replies.emplace_back(nullptr, Outcome::kLost, why);
    return std::move(replies);
  };
  if (conn_ == nullptr || PQenterPipelineMode(conn_) != 1) return lost_from_here();
  for (const PipelineItem& item : items) {
    const std::string sql(item.sql);
    const int sent = item.name.empty()
                         ? PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, kBinary)
                         : PQsendPrepare(conn_, std::string(item.name).c_str(), sql.c_str(), 0, nullptr);
    if (sent != 1 || PQpipelineSync(conn_) != 1) return lost_from_here();
  }
  // Each item answers its result, a null between commands, then its sync point.
  for (std::size_t i = 0; i < items.size(); ++i) {
    PGresult* first = nullptr;
    for (int nulls = 0;;) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        if (PQstatus(conn_) == CONNECTION_BAD || ++nulls > 2) {
          if (first != nullptr) PQclear(first);
          return lost_from_here();
        }
        continue;
      }
      nulls = 0;
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      if (first == nullptr) {
        first = r;
      } else {
        PQclear(r);
      }
    }
    replies.push_back(Classify(first));
    if (replies.back().outcome() == Outcome::kLost) return lost_from_here();
  }
  if (PQexitPipelineMode(conn_) != 1) return lost_from_here();
  return replies;
}

}  // namespace adr::pg
