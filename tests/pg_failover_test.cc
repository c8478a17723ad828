// The server's file when the server, or the way to it, fails: a Create cut off at any
// send, sessions that cannot write, a server that stops answering, a file made anew under
// a reader on a standby, and a failover to a synchronous standby.
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/adr_io.h"
#include "choice/engine_choice.h"
#include "choice/settings.h"
#include "storage/pg/pg_keyed_file.h"
#include "tests/adr_io_fixture.h"
#include "tests/pg_server.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `s` is `status` with a reason that holds `part`; the failure message shows both.
::testing::AssertionResult Says(const char* status, const char* part, const FileStatus& s) {
  if (Kinded(s) == status && s.reason().find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Kinded(s) << " \"" << s.reason() << "\", want "
                                       << status << " with \"" << part << "\"";
}

// The environment is the process's: opens in several threads take turns with it.
std::mutex environment;

// One caller of the module: each call answers "S 00 message" (flag, file status, message;
// an open that succeeds is "S" with the status of its last step).
class Caller {
 public:
  Caller() : io_(make_keyed_file()) { record_.fill(' '); }

  // Create and the opens read ADR_DATABASE: `conninfo` is set for them.
  std::string Open(const char* action, const std::string& conninfo) {
    std::lock_guard<std::mutex> hold(environment);
    setenv(kDatabaseVariable, conninfo.c_str(), 1);
    const std::string reply = Call(action);
    unsetenv(kDatabaseVariable);
    return reply;
  }
  std::string Call(const char* action) {
    std::memcpy(block_.data() + fc::kAction.offset, action, 2);
    io_.call(block_.data(), record_.data());
    std::string message(block_.begin() + fc::kMessage.offset, block_.begin() + fc::kMessage.end());
    message.erase(message.find_last_not_of(' ') + 1);
    return std::string(1, static_cast<char>(block_[0])) + " " +
           std::string(block_.begin() + fc::kFileStatus.offset,
                       block_.begin() + fc::kFileStatus.end()) +
           " " + message;
  }
  // Why the last request failed (ADR__REASON's text), for a failure message.
  const std::string& Reason() const { return io_.reason(); }
  // A Write of a blank record (field K `tag`): the module numbers it. "S 00 ..." with the
  // number in `number`.
  std::string Write(std::string* number, const std::string& tag = "") {
    record_.fill(' ');
    Tag(tag);
    const std::string reply = Call(action::kWrite);
    number->assign(record_.begin(), record_.begin() + 8);
    return reply;
  }
  // The record area, which an Open and a failed change may overwrite.
  std::array<Byte, kAdrRecordSize>& record() { return record_; }
  // Field K of the record area, as the next change sends it.
  void Tag(const std::string& tag) {
    std::memset(record_.data() + rec::kFieldK.offset, ' ', rec::kFieldK.length);
    std::memcpy(record_.data() + rec::kFieldK.offset, tag.data(), tag.size());
  }
  std::string Read(const std::string& number) {
    std::memcpy(record_.data(), number.data(), 8);
    return Call(action::kRead);
  }
  // Which of the records 1 to 9 a Read finds: "12345".
  std::string Present() {
    std::string present;
    for (char n = '1'; n <= '9'; ++n)
      if (Read(std::string("0000000") + n)[0] == 'S') present += n;
    return present;
  }

 private:
  AdrIo io_;
  std::array<Byte, kFcBlockSize> block_{};
  std::array<Byte, kAdrRecordSize> record_{};
};

// ADR_SERVER_TIMEOUT for one test.
class ServerTimeout {
 public:
  explicit ServerTimeout(const char* seconds) { setenv("ADR_SERVER_TIMEOUT", seconds, 1); }
  ~ServerTimeout() { unsetenv("ADR_SERVER_TIMEOUT"); }
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file of `count` records made through the module at `conninfo`.
void MakeFiveRecords(const std::string& conninfo, int count = 5) {
  Caller c;
  ASSERT_EQ('S', c.Open(action::kCreate, conninfo)[0]);
  std::string number;
  for (int i = 0; i < count; ++i) ASSERT_EQ("S 00", c.Write(&number).substr(0, 4));
  ASSERT_EQ("S 00", c.Call(action::kClose).substr(0, 4));
}

// How many records of the file at `conninfo` (its search path's) hold `where` ("" all but
// the end marker), and how many of them have field K `tag`.
std::string CountRecords(const std::string& conninfo, const std::string& where) {
  return PgQuery(conninfo,
                 "SELECT count(*) FROM adr_record WHERE key1 <> '\\xffffffffffffffff'::bytea" +
                     (where.empty() ? "" : " AND " + where));
}
std::string Tagged(const std::string& tag) {
  return "rtrim(encode(substring(data FROM " + std::to_string(rec::kFieldK.offset + 1) + " FOR " +
         std::to_string(rec::kFieldK.length) + "), 'escape')) = '" + tag + "'";
}
std::string Numbered(const std::string& number) {
  return "key1 = convert_to('" + number + "', 'SQL_ASCII')";
}

class PgFaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string why;
    if (!schema_.Make(&why)) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
  }
  // The schema's connection string with `conninfo`'s host in front of it.
  std::string Through(const PgProxy& proxy) const {
    return proxy.Conninfo("application_name=" + schema_.name() +
                          " options='-c search_path=" + schema_.name() + "'");
  }
  PgSchema schema_;
};

// A Create whose connection is cut after each of its sends in turn, up to one that comes
// through whole: every time, the next Open finds the earlier file with all its records or
// the complete new one (its end marker, no records), never tables without an end marker.
TEST_F(PgFaultTest, ACreateCutOffAtAnySendLeavesTheEarlierFileOrTheWholeNewOne) {
  PgProxy proxy(*schema_.cluster());
  std::set<std::string> seen;
  bool whole = false;
  for (int sends = 1; !whole && sends < 100; ++sends) {
    SCOPED_TRACE("cut after send " + std::to_string(sends));
    MakeFiveRecords(schema_.conninfo());
    proxy.CutAfter(sends);
    Caller creator;
    creator.Open(action::kCreate, Through(proxy));
    creator.Call(action::kClose);
    whole = !proxy.cut();
    // The server ends the cut session (and drops its lock) once it sees the connection end.
    Caller reader;
    std::string opened;
    for (int i = 0;
         i < 100 &&
         (opened = reader.Open(action::kOpenInput, schema_.conninfo())).substr(0, 4) == "F 61";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ('S', opened[0]) << opened;
    const std::string present = reader.Present();
    EXPECT_TRUE(present == "12345" || present == "") << present;
    if (whole) EXPECT_EQ("", present);
    seen.insert(present);
    reader.Call(action::kClose);
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(2u, seen.size()) << "both outcomes, as the cut moves past the commit";
}

// Opens that change the file on a session whose transactions are read-only answer "37" and
// hold nothing: the real updater gets in beside the refused caller. A role that may not use
// the schema gets "37" too (it sees no schema there), and a missing schema is "35" at an
// open, "30" at a Create.
TEST_F(PgFaultTest, SessionsThatMayNotHaveTheFileAnswer37AndHoldNothing) {
  MakeFiveRecords(schema_.conninfo());
  const std::string read_only = schema_.Conninfo("-c default_transaction_read_only=on");
  const std::string role = schema_.name() + "_nouse";
  const std::string admin = schema_.cluster()->Conninfo();
  ASSERT_EQ("", PgQuery(admin, "CREATE ROLE " + role + " LOGIN"));
  const std::string no_usage = schema_.cluster()->Conninfo(
      "user=" + role + " options='-c search_path=" + schema_.name() + "'");
  const std::string nowhere = schema_.cluster()->Conninfo("options='-c search_path=adr_nowhere'");
  struct Case {
    const char* what;
    const std::string& conninfo;
    OpenMode mode;
    const char* status;
    const char* reason;
  } cases[] = {
      {"read-only, input-output", read_only, OpenMode::kInputOutput, "37",
       "SQLSTATE 25006: this session cannot write: its transactions are read-only"},
      {"read-only, Create", read_only, OpenMode::kOutput, "37", "this session cannot write"},
      {"read-only, input", read_only, OpenMode::kInput, "00", ""},
      {"no usage, input", no_usage, OpenMode::kInput, "37",
       "SQLSTATE 42501: permission denied for schema "},
      {"no usage, Create", no_usage, OpenMode::kOutput, "37", "permission denied for schema"},
      {"no schema, input", nowhere, OpenMode::kInput, "35", "no schema of the search path exists"},
      {"no schema, Create", nowhere, OpenMode::kOutput, "30 input-output",
       "no schema of the search path exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KeyedFile> refused = make_pg_keyed_file(c.conninfo);
    EXPECT_TRUE(Says(c.status, c.reason, refused->open("", c.mode)));
    std::unique_ptr<KeyedFile> updater = make_pg_keyed_file(schema_.conninfo());
    EXPECT_EQ("00", updater->open("", OpenMode::kInputOutput).ToString());
    updater->close();
    refused->close();
  }
  PgQuery(admin, "DROP ROLE " + role);
}

// A connection string libpq rejects is named by its fault; its words (a password among
// them) are withheld.
TEST(PgConnectionStringTest, ARejectedStringNamesTheFaultNotItsWords) {
  const struct {
    const char* conninfo;
    const char* reason;
  } cases[] = {
      {"host=/nowhere password=adr secret",
       "missing \"=\" after (withheld) in connection info string"},
      {"host=/nowhere adr_secret=1", "invalid connection option (withheld)"},
      {"host=/nowhere password='adr_secret", "unterminated quoted string"},
      {"postgresql://u:adr_secret@[::1", "the client library rejects the connection string: "},
  };
  for (const auto& c : cases) {
    const FileStatus s = make_pg_keyed_file(c.conninfo)->open("", OpenMode::kInput);
    EXPECT_TRUE(Says("30 input-output", c.reason, s)) << c.conninfo;
    EXPECT_EQ(std::string::npos, s.reason().find("secret")) << s.reason();
  }
}

// ADR_SERVER_TIMEOUT as the open receives it: any positive value bounds, at least a
// millisecond and at most a million seconds; 0 is no bound; anything else the default.
TEST(ServerDeadlineTest, AnyPositiveValueBounds) {
  const std::pair<const char*, long> cases[] = {
      {"2.5", 2500},
      {"0.0001", 1},
      {"0.001", 1},
      {"0", 0},
      {"-1", 30000},
      {"soon", 30000},
      {"0.0005", 1},
      {"1e3", 1000000},
      {"-0", 0},
      {"nan", 30000},
      {"1e-400", 1},
      {"1e7", 1000000000},
      {"1e400", 1000000000},
      {"inf", 1000000000},
      {"2.5s", 30000},
      {"-1e-400", 30000},
  };
  for (auto [text, ms] : cases) {
    ServerTimeout timeout(text);
    EXPECT_EQ(ms, settings_from_environment().open.server_deadline.count()) << text;
  }
}

// The process id of the newest session of the schema's connection string that is not in a
// transaction (the session an open file's requests go to; the one beside it holds the lock).
std::string NewestBackend(const PgSchema& schema) {
  return PgQuery(schema.cluster()->Conninfo(),
                 "SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema.name() +
                     "' AND state = 'idle' ORDER BY backend_start DESC LIMIT 1");
}

// A backend stopped mid-session: the Read answers "30" within the deadline, and the file
// counts as failed until it is closed and opened again.
TEST_F(PgFaultTest, AStoppedBackendAnswers30WithinTheDeadline) {
  std::optional<ServerTimeout> timeout(std::in_place, "1");
  MakeFiveRecords(schema_.conninfo());
  Caller c;
  ASSERT_EQ('S', c.Open(action::kOpenInput, schema_.conninfo())[0]);
  // The open file's request session: neither the one beside it that holds the file's lock
  // nor a session of the making of the file, which may linger a moment after its close.
  const std::string pid = NewestBackend(schema_);
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(0, kill(std::stoi(pid), SIGSTOP));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ("F 30 Address File-Read: Failed.", c.Read("00000002"));
  const double waited = SecondsSince(start);
  kill(std::stoi(pid), SIGCONT);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ("F 30", c.Read("00000002").substr(0, 4));
  EXPECT_EQ("S 00", c.Call(action::kClose).substr(0, 4));
  timeout.reset();  // The open again under the usual deadline: a busy machine may need more.
  ASSERT_EQ('S', c.Open(action::kOpenInput, schema_.conninfo())[0]) << c.Reason();
  EXPECT_EQ("S 00", c.Read("00000002").substr(0, 4));
}

// A network that stops forwarding: a request answers "30" within the deadline, and so does
// a connection; a second host of the string is tried once the first used up its own
// connect_timeout.
TEST_F(PgFaultTest, ANetworkThatStopsForwardingAnswers30WithinTheDeadline) {
  ServerTimeout timeout("1");
  MakeFiveRecords(schema_.conninfo());
  PgProxy proxy(*schema_.cluster());
  Caller c;
  ASSERT_EQ('S', c.Open(action::kOpenInputOutput, Through(proxy))[0]);
  proxy.Stall(true);
  Clock::time_point start = Clock::now();
  std::string number;
  EXPECT_EQ("F 30", c.Write(&number).substr(0, 4));
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ("S 00", c.Call(action::kClose).substr(0, 4));
  start = Clock::now();
  EXPECT_EQ("F 30", c.Open(action::kOpenInput, Through(proxy)).substr(0, 4));
  EXPECT_LT(SecondsSince(start), 3.0);
  // Each host within its own connect_timeout (2 s, libpq's floor), the second one reached.
  const std::string two_hosts =
      "host=127.0.0.1," + schema_.cluster()->dir() +
      " port=" + Through(proxy).substr(Through(proxy).find("port=") + 5, 5) +
      ",5432 connect_timeout=2 dbname=postgres user=postgres sslmode=disable"
      " options='-c search_path=" +
      schema_.name() + "'";
  {
    ServerTimeout longer("10");
    start = Clock::now();
    EXPECT_EQ('S', c.Open(action::kOpenInput, two_hosts)[0]);
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ("S 00", c.Read("00000003").substr(0, 4));
  }
  proxy.Stall(false);
}

// The answer to each message of a Write, a ReWrite and a Delete lost in turn (the proxy
// cuts the connection once the server has it), the program closing, opening again and
// resending the change each time: every change is found once, each resend answering "00"
// as the change itself would have, a resent Write with the number it was stored under.
TEST_F(PgFaultTest, ChangesWhoseAnswersAreLostAreFoundOnceAfterTheirResends) {
  ServerTimeout timeout("5");
  constexpr int kRecords = 20;
  MakeFiveRecords(schema_.conninfo(), kRecords);
  PgProxy proxy(*schema_.cluster());
  Caller c;
  ASSERT_EQ('S', c.Open(action::kOpenInputOutput, Through(proxy))[0]);
  int lost = 0;
  // The step's answer once it is not lost, after a Close and an Open for each lost one: the
  // step sent again with the record area as it was the first time.
  const auto answered = [&](const std::function<std::string()>& step) {
    const std::array<Byte, kAdrRecordSize> area = c.record();
    std::string reply;
    for (int tries = 0; tries < 5 && (c.record() = area, reply = step()).substr(0, 4) == "F 30";
         ++tries) {
      ++lost;
      proxy.CutAfter(0);
      c.Call(action::kClose);
      for (int i = 0; i < 100 && c.Open(action::kOpenInputOutput, Through(proxy))[0] != 'S'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return reply.substr(0, 4);
  };
  for (int k = 1, lost_before = -1; lost != lost_before; ++k) {
    SCOPED_TRACE("the answer to message " + std::to_string(k) + " lost");
    lost_before = lost;
    const std::string tag = std::to_string(k);
    char victim[9];
    std::snprintf(victim, sizeof victim, "%08d", k);
    proxy.CutAfter(k);
    std::string number;
    EXPECT_EQ("S 00", answered([&] { return c.Write(&number, "W" + tag); }));
    EXPECT_EQ("S 00", answered([&] { return c.Read(number); }));
    c.Tag("R" + tag);
    EXPECT_EQ("S 00", answered([&] { return c.Call(action::kRewrite); }));
    EXPECT_EQ("S 00", answered([&] { return c.Read(victim); }));
    EXPECT_EQ("S 00", answered([&] { return c.Call(action::kDelete); }));
    proxy.CutAfter(0);
    EXPECT_EQ("1", CountRecords(schema_.conninfo(), Tagged("R" + tag)));
    EXPECT_EQ("1", CountRecords(schema_.conninfo(), Tagged("R" + tag) + " AND " + Numbered(number)))
        << number;
    EXPECT_EQ("0", CountRecords(schema_.conninfo(), Tagged("W" + tag)));
    EXPECT_EQ("0", CountRecords(schema_.conninfo(), Numbered(victim)));
    EXPECT_EQ(std::to_string(kRecords), CountRecords(schema_.conninfo(), ""));
  }
  EXPECT_GE(lost, 5);
}

// 4 and then 8 updaters at once, each Writing in a loop: every number is given once, and a
// Write answered before another was sent has the lower number (the numbering rule, however
// the updaters collide and wait their turn on the server).
TEST_F(PgFaultTest, UpdatersAtOnceNumberTheirWritesInTheOrderAnswered) {
  constexpr int kWrites = 40;
  for (int updaters : {4, 8}) {
    SCOPED_TRACE(std::to_string(updaters) + " updaters");
    MakeFiveRecords(schema_.conninfo());
    struct Written {
      int sent, answered;  // Places in one order of events shared by all updaters.
      int number;
    };
    std::atomic<int> events{0};
    std::vector<std::vector<Written>> written(updaters);
    std::vector<std::string> failures(updaters);
    std::vector<std::thread> threads;
    for (int u = 0; u < updaters; ++u) {
      threads.emplace_back([&, u] {
        Caller c;
        if (const std::string opened = c.Open(action::kOpenInputOutput, schema_.conninfo());
            opened[0] != 'S') {
          failures[u] = "open: " + opened;
          return;
        }
        for (int i = 0; i < kWrites; ++i) {
          std::string number;
          const int sent = events++;
          const std::string reply = c.Write(&number, "u" + std::to_string(u));
          const int answered = events++;
          if (reply.substr(0, 4) != "S 00") {
            failures[u] = "write: " + reply;
            break;
          }
          written[u].push_back({sent, answered, std::stoi(number)});
        }
        c.Call(action::kClose);
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<Written> all;
    for (int u = 0; u < updaters; ++u) {
      EXPECT_EQ("", failures[u]);
      all.insert(all.end(), written[u].begin(), written[u].end());
    }
    std::set<int> numbers;
    for (const Written& w : all) numbers.insert(w.number);
    EXPECT_EQ(all.size(), numbers.size()) << "a number given twice";
    EXPECT_EQ(std::to_string(5 + updaters * kWrites), CountRecords(schema_.conninfo(), ""));
    int out_of_order = 0;
    for (const Written& a : all)
      for (const Written& b : all)
        if (a.answered < b.sent && a.number >= b.number) ++out_of_order;
    EXPECT_EQ(0, out_of_order);
  }
}

// A backend stopped past the deadline with a Write, then a ReWrite, in its socket: each
// resent through a new session, the stopped backend let go on afterwards. The Write is
// stored once (the stopped attempt fails on the change's token); the ReWrite, whose record
// a third program changed in between, answers "9C", and the third program's change stays.
TEST_F(PgFaultTest, ChangesResentPastAStoppedBackendAreAppliedOnce) {
  ServerTimeout timeout("1");
  MakeFiveRecords(schema_.conninfo());
  Caller c;
  // Each open followed by `read`, then the change made of `change` on the record area.
  const auto stop_and_resend = [&](const std::function<void()>& read,
                                   const std::function<std::string()>& change,
                                   const std::function<void()>& between) {
    EXPECT_EQ('S', c.Open(action::kOpenInputOutput, schema_.conninfo())[0]);
    read();
    const std::string pid = NewestBackend(schema_);
    EXPECT_EQ(0, kill(std::stoi(pid), SIGSTOP));
    std::string answers = change().substr(0, 4);
    between();
    c.Call(action::kClose);
    EXPECT_EQ('S', c.Open(action::kOpenInputOutput, schema_.conninfo())[0]);
    read();
    answers += ", " + change().substr(0, 4);
    kill(std::stoi(pid), SIGCONT);
    // The stopped backend runs what it was sent, then sees its connection gone.
    for (int i = 0; i < 200 && !PgQuery(schema_.cluster()->Conninfo(),
                                        "SELECT pid FROM pg_stat_activity WHERE pid = " + pid)
                                    .empty();
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Call(action::kClose);
    return answers;
  };
  std::string number;
  EXPECT_EQ("F 30, S 00", stop_and_resend([] {}, [&] { return c.Write(&number, "once"); }, [] {}));
  EXPECT_EQ("00000006", number);
  EXPECT_EQ("1", CountRecords(schema_.conninfo(), Tagged("once")));
  EXPECT_EQ("6", CountRecords(schema_.conninfo(), ""));

  Caller third;
  EXPECT_EQ("F 30, F 9C",
            stop_and_resend([&] { c.Read("00000003"); },
                            [&] {
                              c.Tag("mine");
                              return c.Call(action::kRewrite);
                            },
                            [&] {
                              ASSERT_EQ(
                                  'S', third.Open(action::kOpenInputOutput, schema_.conninfo())[0]);
                              ASSERT_EQ("S 00", third.Read("00000003").substr(0, 4));
                              third.Tag("theirs");
                              ASSERT_EQ("S 00", third.Call(action::kRewrite).substr(0, 4));
                              third.Call(action::kClose);
                            }));
  EXPECT_EQ("1",
            CountRecords(schema_.conninfo(), Tagged("theirs") + " AND " + Numbered("00000003")));
  EXPECT_EQ("0", CountRecords(schema_.conninfo(), Tagged("mine")));
}

// A primary with a streaming standby, for the tests that need both.
class PgStandbyStressTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string why;
    primary_ = PgCluster::Start("-c fsync=off", &why);
    if (!primary_) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
    standby_ = primary_->StartStandby(&why);
    ASSERT_TRUE(standby_) << why;
    // Synchronous from here on: each commit waits until the standby has applied it.
    ASSERT_EQ("",
              PgQuery(primary_->Conninfo(), "ALTER SYSTEM SET synchronous_standby_names = '*'"));
    ASSERT_EQ("",
              PgQuery(primary_->Conninfo(), "ALTER SYSTEM SET synchronous_commit = remote_apply"));
    ASSERT_EQ("t", PgQuery(primary_->Conninfo(), "SELECT pg_reload_conf()"));
    for (int i = 0;
         i < 100 &&
         PgQuery(primary_->Conninfo(),
                 "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") != "1";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ("1", PgQuery(primary_->Conninfo(),
                           "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'"));
  }
  // Both servers, primary first, with `attrs` as target_session_attrs.
  std::string BothHosts(const char* attrs) const {
    return "host=" + primary_->dir() + "," + standby_->dir() +
           " dbname=postgres user=postgres connect_timeout=2 "
           "target_session_attrs=" +
           attrs;
  }
  std::unique_ptr<PgCluster> primary_, standby_;
};

// target_session_attrs=standby takes a reader to the standby, which refuses updates "37".
// A Create on the primary makes the file anew under that reader (the standby's locks are
// its own): its next requests answer "F" "30", never the new file, until Close and Open.
TEST_F(PgStandbyStressTest, AReaderOnAStandbyNeverSeesAnotherFileSilently) {
  ServerTimeout timeout("5");
  MakeFiveRecords(primary_->Conninfo());
  Caller reader;
  ASSERT_EQ('S', reader.Open(action::kOpenInput, BothHosts("standby"))[0]);
  EXPECT_EQ("S 00", reader.Read("00000004").substr(0, 4));
  EXPECT_EQ("t", PgQuery(standby_->Conninfo(), "SELECT pg_is_in_recovery()"));
  Caller refused;
  EXPECT_EQ("F 37", refused.Open(action::kOpenInputOutput, standby_->Conninfo()).substr(0, 4));
  EXPECT_EQ("F 37", refused.Open(action::kCreate, BothHosts("standby")).substr(0, 4));

  std::unique_ptr<KeyedFile> engine_reader = make_pg_keyed_file(standby_->Conninfo());
  ASSERT_EQ("00",
            engine_reader->open("", OpenMode::kInput, settings_from_environment().open).ToString());
  Caller creator;
  ASSERT_EQ('S', creator.Open(action::kCreate, primary_->Conninfo())[0]);
  ASSERT_EQ("S 00", creator.Call(action::kClose).substr(0, 4));
  AdrFileRecord area = Rec(4);
  EXPECT_TRUE(
      Says("30 input-output",
           "read: SQLSTATE 0A000: cached plan must not change result type (the file was made anew",
           engine_reader->read(area)));
  EXPECT_TRUE(Says("30 input-output", "the file was made anew", engine_reader->read_next(area)));
  EXPECT_EQ("F 30 Address File-Read: Failed.", reader.Read("00000004"));
  EXPECT_EQ("F 30", reader.Call(action::kReadNext).substr(0, 4));
  EXPECT_EQ("S 00", reader.Call(action::kClose).substr(0, 4));
  ASSERT_EQ('S', reader.Open(action::kOpenInput, BothHosts("standby"))[0]);
  EXPECT_EQ("F 23", reader.Read("00000004").substr(0, 4));
}

// A listing on a standby that holds back recovery beyond max_standby_streaming_delay is
// cancelled by the server: adr-dump answers "30" with the server's reason and exits 2, and
// its --output file is not written; never a part of the file with exit status 0.
TEST_F(PgStandbyStressTest, AListingCancelledByRecoveryOnAStandbyExits2) {
  ServerTimeout timeout("10");
  ASSERT_EQ(
      "", PgQuery(standby_->Conninfo(), "ALTER SYSTEM SET max_standby_streaming_delay = '100ms'"));
  ASSERT_EQ("t", PgQuery(standby_->Conninfo(), "SELECT pg_reload_conf()"));
  setenv(kDatabaseVariable, primary_->Conninfo().c_str(), 1);
  LoadEntries(50000);
  setenv(kDatabaseVariable, standby_->Conninfo().c_str(), 1);
  ProgramRun listing;
  std::thread dump([&] { listing = RunProgram(ADR_DUMP_PATH, {"--csv", "-o", "listing.csv"}); });
  // Once the listing's transaction has begun on the standby (a wait for it, not a guess of
  // how long a start takes): rows its snapshot sees deleted and vacuumed away on the
  // primary, whose cleanup the standby must replay.
  const std::string begun =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"
      " AND xact_start IS NOT NULL AND pid <> pg_backend_pid()";
  for (int i = 0; i < 1000 && PgQuery(standby_->Conninfo(), begun) == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("", PgQuery(primary_->Conninfo(), "DELETE FROM adr_record WHERE seq2 <= 10000"));
  EXPECT_EQ("", PgQuery(primary_->Conninfo(), "VACUUM adr_record"));
  dump.join();
  unsetenv(kDatabaseVariable);
  EXPECT_EQ(2, listing.exit_status) << listing.err;
  EXPECT_NE(std::string::npos, listing.err.find("file status 30")) << listing.err;
  // The server's reason where it cancels a read; where it ends the session between two
  // reads, the client has only libpq's word, and the standby is named.
  EXPECT_TRUE(listing.err.find("conflict with recovery") != std::string::npos ||
              listing.err.find("max_standby_streaming_delay") != std::string::npos)
      << listing.err;
  EXPECT_EQ("", FileBytes("listing.csv"));
}

// The primary killed mid-workload and the synchronous standby promoted: every Write
// answered "00" is on the new primary; the one in flight answered "30"; an Open before the
// promotion answers "30" and never takes the standby for update; after Close and Open the
// updater reaches the new primary, and the Write in flight resent there is stored once.
TEST_F(PgStandbyStressTest, FailoverToASynchronousStandbyLosesNoAnsweredWrite) {
  ServerTimeout timeout("3");
  const std::string both = BothHosts("read-write");
  Caller updater;
  ASSERT_EQ('S', updater.Open(action::kCreate, both)[0]);
  std::vector<std::string> answered;
  std::atomic<bool> stop_readers{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      Caller reader;
      if (reader.Open(action::kOpenInput, r == 0 ? BothHosts("standby") : both)[0] != 'S') return;
      while (!stop_readers) {
        const std::string reply = reader.Read("00000001");
        if (reply[0] == 'S') ++reads;
        if (reply.substr(0, 4) == "F 30") break;  // Its server went away.
      }
      reader.Call(action::kClose);
    });
  }
  std::string in_flight;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    primary_->Pause();
  });
  const Clock::time_point start = Clock::now();
  for (std::string number; SecondsSince(start) < 20;) {
    const std::string reply = updater.Write(&number);
    if (reply.substr(0, 4) != "S 00") {
      in_flight = reply;
      break;
    }
    answered.push_back(number);
  }
  killer.join();
  EXPECT_EQ("F 30", in_flight.substr(0, 4));
  EXPECT_GT(answered.size(), 10u);
  EXPECT_EQ("S 00", updater.Call(action::kClose).substr(0, 4));

  // No host accepts writes until the promotion: refused, within the deadline.
  const Clock::time_point before = Clock::now();
  EXPECT_EQ("F 30", updater.Open(action::kOpenInputOutput, both).substr(0, 4));
  EXPECT_LT(SecondsSince(before), 8.0);
  ASSERT_TRUE(standby_->Promote());
  ASSERT_EQ('S', updater.Open(action::kOpenInputOutput, both)[0]);
  EXPECT_EQ("f", PgQuery(standby_->Conninfo(), "SELECT pg_is_in_recovery()"));
  for (const std::string& number : answered)
    ASSERT_EQ("S 00", updater.Read(number).substr(0, 4)) << number;
  // The Write in flight, resent: stored once, whether its first attempt reached the standby
  // or not.
  std::string resent;
  EXPECT_EQ("S 00", updater.Write(&resent).substr(0, 4));
  EXPECT_EQ(std::to_string(answered.size() + 1), CountRecords(standby_->Conninfo(), ""));
  stop_readers = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  RecordProperty("answered_writes", static_cast<int>(answered.size()));
}

}  // namespace
}  // namespace adr::testing
