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
#include "storage/pg/sqlstate.h"

namespace adr::pg {
namespace {

void drop_notice(void*, const char*) {}

constexpr int kBinary = 1;

// A statement's parameters as libpq takes them: binary, at most kMaxParams.
struct Params {
  static constexpr std::size_t kMaxParams = 4;
  const char* values[kMaxParams];
  int lengths[kMaxParams];
  int formats[kMaxParams];
  int n = 0;

  explicit Params(std::span<const std::span<const Byte>> params) {
    for (std::span<const Byte> p : params) {
      if (n == static_cast<int>(kMaxParams)) break;
      values[n] = reinterpret_cast<const char*>(p.data());
      lengths[n] = static_cast<int>(p.size());
      formats[n] = kBinary;
      ++n;
    }
  }
};

// Connection exceptions and the server's shutdowns: the session is over.
bool ends_session(std::string_view sqlstate) {
  return sqlstate.starts_with(kConnectionExceptionClass) || sqlstate == kAdminShutdown ||
         sqlstate == kCrashShutdown || sqlstate == kCannotConnectNow;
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
    if (text.empty())
      text = std::string("unexpected reply ") + PQresStatus(PQresultStatus(result_.get()));
    if (!sqlstate().empty()) text = "SQLSTATE " + std::string(sqlstate()) + ": " + text;
  }
  return outcome_ == Outcome::kLost ? "session lost: " + text : text;
}

std::string Reply::message() const {
  const char* primary =
      result_ ? PQresultErrorField(result_.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return one_line(primary);
}

std::string_view Reply::constraint() const {
  const char* c = result_ ? PQresultErrorField(result_.get(), PG_DIAG_CONSTRAINT_NAME) : nullptr;
  return c == nullptr ? std::string_view() : std::string_view(c);
}

std::string_view Reply::sqlstate() const {
  const char* s = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return s == nullptr ? std::string_view() : std::string_view(s);
}

int Reply::rows() const { return result_ ? PQntuples(result_.get()) : 0; }

std::span<const Byte> Reply::value(int row, int column) const {
  if (!result_ || row >= rows() || column >= PQnfields(result_.get())) return {};
  const char* v = PQgetvalue(result_.get(), row, column);
  return {reinterpret_cast<const Byte*>(v),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

long Reply::changed() const { return result_ ? std::atol(PQcmdTuples(result_.get())) : 0; }

Session::~Session() { close(); }

namespace {

// "within 2.5 s"
std::string within(std::chrono::milliseconds limit) {
  std::string seconds =
      std::to_string(limit.count() / 1000) + "." + std::to_string(limit.count() % 1000 / 100);
  if (seconds.ends_with(".0")) seconds.resize(seconds.size() - 2);
  return "within " + seconds + " s";
}

std::vector<std::string> split_list(const char* list) {
  std::vector<std::string> items;
  std::string_view rest(list == nullptr ? "" : list);
  if (rest.empty()) return items;
  for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;
       rest.remove_prefix(comma + 1))
    items.emplace_back(rest.substr(0, comma));
  items.emplace_back(rest);
  return items;
}

// libpq's complaint about a connection string with the string's own words withheld (a
// password may be among them): quoted text stays only when it is "=" or one of libpq's
// keywords.
std::string withhold_words(const char* complaint) {
  std::string text = one_line(complaint), out;
  PQconninfoOption* known = PQconndefaults();
  const auto keyword = [&](std::string_view word) {
    for (PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o)
      if (word == o->keyword) return true;
    return false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t close = text[i] == '"' ? text.find('"', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += text[i++];
      continue;
    }
    const std::string_view word(text.data() + i + 1, close - i - 1);
    out +=
        word == "=" || keyword(word) ? "\"" + std::string(word) + "\"" : std::string("(withheld)");
    i = close + 1;
  }
  PQconninfoFree(known);
  return out;
}

}  // namespace

bool Session::connect(const std::string& conninfo, std::string* why) {
  return Connect(conninfo, nullptr, why);
}

bool Session::connect_beside(const Session& other, const std::string& conninfo, std::string* why) {
  if (other.conn_ == nullptr) {
    *why = "no session to connect beside";
    return false;
  }
  return Connect(conninfo, &other, why);
}

bool Session::in_hot_standby() const {
  const char* standby = conn_ != nullptr ? PQparameterStatus(conn_, "in_hot_standby") : nullptr;
  return standby != nullptr && std::string_view(standby) == "on";
}

bool Session::looks_alive() const {
  if (conn_ == nullptr) return false;
  pollfd ready{PQsocket(conn_), POLLIN, 0};
  return poll(&ready, 1, 0) == 0;
}

bool Session::in_transaction() const {
  if (conn_ == nullptr) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool Session::Connect(const std::string& conninfo, const Session* beside, std::string* why) {
  close();
  char* complaint = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &complaint);
  if (parsed == nullptr) {
    *why = "the client library rejects the connection string: " +
           (complaint != nullptr ? withhold_words(complaint) : std::string("out of memory"));
    PQfreemem(complaint);
    return false;
  }
  // The hosts and ports, from the string or else from libpq's defaults (PGHOST, PGPORT).
  PQconninfoOption* defaults = PQconndefaults();
  const auto setting = [&](std::string_view keyword) -> const char* {
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
      if (keyword == o->keyword && o->val != nullptr) return o->val;
    for (PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o)
      if (keyword == o->keyword && o->val != nullptr) return o->val;
    return nullptr;
  };
  // Beside another session: its server alone.
  const auto of_beside = [&](char* (*part)(const PGconn*)) -> const char* {
    const char* value = part(beside->conn_);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  const std::vector<std::string> hosts = split_list(beside ? of_beside(PQhost) : setting("host")),
                                 addrs = split_list(beside ? of_beside(PQhostaddr)
                                                           : setting("hostaddr")),
                                 ports = split_list(beside ? of_beside(PQport) : setting("port"));
  const char* attrs = beside ? "any" : setting("target_session_attrs");
  const char* timeout = setting("connect_timeout");
  // libpq's floor for connect_timeout: 2 seconds.
  const std::chrono::milliseconds per_host =
      timeout != nullptr && std::atoi(timeout) > 0
          ? std::chrono::seconds(std::max(2, std::atoi(timeout)))
          : limit_;
  // One attempt per host, each bounded on its own, as libpq bounds them; "prefer-standby"
  // tries every host as a standby first, as libpq does.
  const std::size_t count = std::max<std::size_t>({1, hosts.size(), addrs.size()});
  const bool prefer_standby = attrs != nullptr && std::string_view(attrs) == "prefer-standby";
  const auto pick = [&](const std::vector<std::string>& list, std::size_t i) -> const char* {
    return list.empty()       ? nullptr
           : list.size() == 1 ? list[0].c_str()
           : i < list.size()  ? list[i].c_str()
                              : "";
  };
  // The session names its client's process where the connection string names no
  // application: who holds the file can be told from the server (holders_query).
  const std::string application = "adrio pid " + std::to_string(getpid());
  std::string failures;
  bool made = false;
  for (int pass = prefer_standby ? 0 : 1; pass < 2 && !made; ++pass) {
    for (std::size_t i = 0; i < count && !made; ++i) {
      std::vector<const char*> keywords, values;
      for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        const std::string_view k(o->keyword);
        if (o->val == nullptr || k == "host" || k == "hostaddr" || k == "port" ||
            k == "target_session_attrs")
          continue;
        keywords.push_back(o->keyword);
        values.push_back(o->val);
      }
      for (auto [keyword, value] :
           {std::pair{"host", pick(hosts, i)}, std::pair{"hostaddr", pick(addrs, i)},
            std::pair{"port", pick(ports, i)},
            std::pair{"target_session_attrs", pass == 0 ? "standby" : attrs},
            std::pair{"fallback_application_name", application.c_str()}}) {
        if (value == nullptr || (count > 1 && value[0] == '\0')) continue;
        keywords.push_back(keyword);
        values.push_back(value);
      }
      keywords.push_back(nullptr);
      values.push_back(nullptr);
      std::string failed;
      made = ConnectOne(keywords, values, per_host, &failed);
      if (!made) failures += (failures.empty() ? "" : "; ") + failed;
    }
  }
  PQconninfoFree(defaults);
  PQconninfoFree(parsed);
  if (!made) *why = "cannot connect: " + failures;
  return made;
}

bool Session::ConnectOne(const std::vector<const char*>& keywords,
                         const std::vector<const char*>& values, std::chrono::milliseconds limit,
                         std::string* why) {
  // Started, not made in one call, so that the notices are dropped from the first byte
  // the server sends: a server shutting down warns during the startup, which libpq would
  // otherwise print to the caller's stderr.
  conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
  owner_ = getpid();
  if (conn_ == nullptr) {
    *why = "out of memory";
    return false;
  }
  PQsetNoticeProcessor(conn_, drop_notice, nullptr);
  const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(conn_) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
         state != PGRES_POLLING_FAILED) {
    pollfd ready{PQsocket(conn_),
                 static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (ready.fd < 0) break;
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;  // PQstatus stays short of CONNECTION_OK: a failure.
      wait_ms = static_cast<int>(left.count());
    }
    const int n = poll(&ready, 1, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) state = PQconnectPoll(conn_);
  }
  if (PQstatus(conn_) == CONNECTION_OK && PQsetnonblocking(conn_, 1) == 0) return true;
  const std::string said = one_line(PQerrorMessage(conn_));
  const char* host = PQhost(conn_);
  *why = !said.empty() ? said
                       : std::string("no answer from ") + (host != nullptr ? host : "the server") +
                             " " + within(limit);
  PQfinish(conn_);
  conn_ = nullptr;
  return false;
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
  // anywhere finds them free at once, as it would find a local file's. Within the deadline:
  // a server that does not answer is left to notice the connection end.
  if (getpid() == owner_ && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    Begin();
    if (PQsendQuery(conn_, "SELECT pg_advisory_unlock_all()") == 1) {
      while (PGresult* r = Next()) PQclear(r);
    }
  }
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

void Session::Begin() {
  expired_ = false;
  deadline_ = limit_.count() > 0 ? Clock::now() + limit_ : Clock::time_point::max();
}

bool Session::Await() {
  for (;;) {
    const int flushed = PQflush(conn_);  // 0: all sent; 1: more to send.
    if (flushed < 0 || (flushed == 0 && !PQisBusy(conn_)))
      return true;  // A failure is a result too.
    pollfd ready{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    int wait_ms = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    const int n = poll(&ready, 1, wait_ms);
    if (n < 0 && errno != EINTR) return true;
    if (n > 0 && (ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0 && PQconsumeInput(conn_) != 1)
      return true;
  }
}

PGresult* Session::Next() {
  if (conn_ == nullptr) return nullptr;
  if (!Await()) {
    // The outcome of the request is unknown; the session is given up, as if it had broken.
    expired_ = true;
    PQfinish(conn_);  // Non-blocking: a goodbye that does not fit is not waited for.
    conn_ = nullptr;
    return nullptr;
  }
  return PQgetResult(conn_);
}

Reply Session::Collect() {
  PGresult* last = nullptr;
  for (PGresult* r; (r = Next()) != nullptr;) {
    if (last != nullptr) PQclear(last);
    last = r;
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) break;
  }
  if (expired_) {
    if (last != nullptr) PQclear(last);
    return Lost();
  }
  return Classify(last);
}

std::string Session::End() {
  std::string why = expired_           ? "no answer from the server " + within(limit_)
                    : conn_ == nullptr ? "no session"
                                       : one_line(PQerrorMessage(conn_));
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
  const bool over = conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD ||
                    ends_session(sqlstate ? sqlstate : "");
  if (over) close();  // The result outlives the connection.
  return Reply(result, over ? Outcome::kLost : Outcome::kError);
}

Reply Session::run_with(const char* name, std::span<const std::span<const Byte>> params) {
  if (conn_ == nullptr) return Lost();
  const Params p(params);
  Begin();
  if (PQsendQueryPrepared(conn_, name, p.n, p.values, p.lengths, p.formats, kBinary) != 1)
    return Lost();
  return Collect();
}

Reply Session::run_script(const std::string& sql) {
  if (conn_ == nullptr) return Lost();
  Begin();
  if (PQsendQuery(conn_, sql.c_str()) != 1) return Lost();
  return Collect();
}

Reply Session::copy_in(const std::string& sql, const std::function<std::span<const Byte>()>& next) {
  if (conn_ == nullptr) return Lost();
  Begin();
  if (PQsendQuery(conn_, sql.c_str()) != 1) return Lost();
  PGresult* started = Next();
  if (started == nullptr || PQresultStatus(started) != PGRES_COPY_IN) {
    for (PGresult* more; started != nullptr && (more = Next()) != nullptr;) PQclear(more);
    return expired_ ? Lost() : Classify(started);
  }
  PQclear(started);
  // Non-blocking: libpq answers 0 while its buffer is full, until some of it is sent.
  const auto put = [&](const std::function<int()>& step) {
    for (int r; (r = step()) != 1;) {
      if (r < 0 || !Await()) return false;
    }
    return true;
  };
  bool sent = true;
  for (std::span<const Byte> chunk = next(); sent && !chunk.empty(); chunk = next()) {
    sent = put([&] {
      return PQputCopyData(conn_, reinterpret_cast<const char*>(chunk.data()),
                           static_cast<int>(chunk.size()));
    });
  }
  // A copy not sent whole is ended as failed: the server keeps none of it.
  if (!put([&] { return PQputCopyEnd(conn_, sent ? nullptr : "not sent whole"); })) return Lost();
  return Collect();
}

std::vector<Reply> Session::run_pipeline(const std::vector<PipelineItem>& items) {
  std::vector<Reply> replies;
  const auto lost_from_here = [&] {
    const std::string why = End();
    while (replies.size() < items.size()) replies.emplace_back(nullptr, Outcome::kLost, why);
    return std::move(replies);
  };
  if (conn_ == nullptr || PQenterPipelineMode(conn_) != 1) return lost_from_here();
  Begin();
  for (const PipelineItem& item : items) {
    const std::string sql(item.sql), name(item.name);
    int sent = 0;
    if (item.params) {
      const Params p(*item.params);
      sent = PQsendQueryPrepared(conn_, name.c_str(), p.n, p.values, p.lengths, p.formats, kBinary);
    } else if (name.empty()) {
      sent = PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, kBinary);
    } else {
      sent = PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr);
    }
    if (sent != 1 || (!item.joins_next && PQpipelineSync(conn_) != 1)) return lost_from_here();
  }
  // Each item answers its result and a null; an item that ends a transaction, its sync
  // point after that.
  for (const PipelineItem& item : items) {
    PGresult* first = nullptr;
    for (int nulls = 0;;) {
      PGresult* r = Next();
      if (r == nullptr) {
        if (expired_ || conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD || ++nulls > 2) {
          if (first != nullptr) PQclear(first);
          return lost_from_here();
        }
        if (first != nullptr && item.joins_next) break;
        continue;
      }
      nulls = 0;
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        if (first != nullptr) break;
        continue;
      }
      // An error after the item's result is its transaction's commit failing at the sync
      // point (a serialization failure, say): nothing of the item holds, and that error is
      // its answer.
      if (first == nullptr) {
        first = r;
      } else if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
        PQclear(first);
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
