// The keyed file on a PostgreSQL server: sharing through the session's advisory locks,
// several updaters changing the file at once, the statuses of an open, and the faults of
// a server: sessions ended by the server, a server stopped mid-session, a statement
// timeout, a commit whose outcome is unknown.
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/adr_io.h"
#include "choice/engine_choice.h"
#include "storage/pg/pg_keyed_file.h"
#include "tests/fault_support.h"
#include "tests/pg_server.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

std::string Status(FileStatus s) { return s.ToString(); }

// Whether `s` is `status` with a reason that holds `part`; the failure message shows both.
::testing::AssertionResult Says(const char* status, const char* part, const FileStatus& s) {
  if (Kinded(s) == status && s.reason().find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Kinded(s) << " \"" << s.reason() << "\", want "
                                       << status << " with \"" << part << "\"";
}

// The record number a read gives ("3"), or "#" and the status.
std::string Next(KeyedFile& f) {
  AdrFileRecord area = Rec(0);
  FileStatus s = f.read_next(area);
  return s.ok() ? std::to_string(std::stoi(std::string(area.begin(), area.begin() + 8)))
                : "#" + s.ToString();
}

// Waits up to ten seconds for `done`.
template <class Fn>
bool Eventually(Fn done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A session of the test's own, outside the engine, while the object lives; a transaction
// it leaves open ends with it.
class PlainSession {
 public:
  explicit PlainSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~PlainSession() { PQfinish(conn_); }
  PlainSession(const PlainSession&) = delete;
  PlainSession& operator=(const PlainSession&) = delete;

  // The first column of the first row of `sql`'s last statement, "" when there is none,
  // "error: ..." when it fails.
  std::string Query(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    std::string answer;
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
      answer = std::string("error: ") + PQerrorMessage(conn_);
    else if (PQntuples(result) > 0)
      answer = PQgetvalue(result, 0, 0);
    PQclear(result);
    return answer;
  }

 private:
  PGconn* conn_;
};

// A session that holds a table lock while it lives, so that a change of the file's session
// waits on the server.
class TableLock : public PlainSession {
 public:
  TableLock(const std::string& conninfo, const std::string& schema) : PlainSession(conninfo) {
    Query("BEGIN; LOCK TABLE " + schema + ".adr_record IN EXCLUSIVE MODE");
  }
};

class PgServerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string why;
    if (!schema_.Make(&why)) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
    std::unique_ptr<KeyedFile> f = Make();
    const FileStatus created = f->open("", OpenMode::kOutput);
    ASSERT_EQ("00", Status(created)) << created.reason();
    for (int n = 1; n <= 5; ++n) ASSERT_EQ("00", Status(f->write(Rec(n))));
    ASSERT_EQ("00", Status(f->close()));
  }
  std::unique_ptr<KeyedFile> Make(const std::string& settings = "") const {
    return make_pg_keyed_file(schema_.Conninfo(settings));
  }
  // Whether a session of this schema waits for a lock on the server.
  bool SessionWaits() const {
    return PgQuery(schema_.cluster()->Conninfo(),
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                   "application_name = '" +
                       schema_.name() + "'") == "1";
  }
  PgSchema schema_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What only the server has beside the rules of every engine (shared_update_test.cc): a
// file of the earlier layout, where the advisory locks bind, and an updater of an earlier
// release, whose locks bind only there; each refusal at once, whatever the deadline. There
// such an updater, which keeps other updaters out, and a new updater refuse each other.
TEST_F(PgServerTest, WhoMayOpenBesideWhom) {
  using M = OpenMode;
  constexpr const char* kShared = nullptr;  // A case of the table on every engine.
  struct Holder {
    const char* what;
    std::vector<M> opens;  // Each through a file of its own.
    bool earlier_updater;
    // What an open for input, input-output and Create gets beside them, on a file of the
    // current layout and of the earlier one.
    const char* current;
    const char* earlier_layout;
    // Whether an earlier release's updater gets in beside them on the earlier layout: "t"
    // or "f".
    const char* earlier;
  };
  const Holder holders[] = {
      {"no one", {}, false, kShared, "00 00 00", "t"},
      {"a reader", {M::kInput}, false, kShared, "00 00 61", "t"},
      {"an updater", {M::kInputOutput}, false, kShared, "00 00 61", "f"},
      {"two updaters and a reader",
       {M::kInputOutput, M::kInputOutput, M::kInput},
       false,
       kShared,
       "00 00 61",
       "f"},
      {"a Create", {M::kOutput}, false, kShared, "61 61 61", "f"},
      // Its advisory lock binds only on a file of the earlier layout, which it can open.
      {"an updater of an earlier release", {}, true, "00 00 00", "00 61 61", nullptr},
  };
  const std::string admin = schema_.cluster()->Conninfo();
  for (bool earlier_layout : {false, true}) {
    for (const Holder& h : holders) {
      if (!earlier_layout && h.current == kShared) continue;
      std::string answers;
      for (M mode : {M::kInput, M::kInputOutput, M::kOutput}) {
        SCOPED_TRACE(std::string(h.what) + ", then an open for mode " +
                     std::to_string(static_cast<int>(mode)) +
                     (earlier_layout ? ", the earlier layout" : ""));
        if (earlier_layout) {
          ASSERT_EQ("", PgQuery(admin, "DROP TABLE IF EXISTS " + schema_.name() + ".adr_change, " +
                                           schema_.name() + ".adr_lock; UPDATE " + schema_.name() +
                                           ".adr_format SET version = '1'"));
        }
        std::vector<std::unique_ptr<KeyedFile>> held;
        for (M held_mode : h.opens) {
          held.push_back(Make());
          ASSERT_EQ("00", Status(held.back()->open("", held_mode)));
        }
        PlainSession earlier(admin);
        if (h.earlier_updater) {
          ASSERT_EQ("t", earlier.Query(EarlierUpdaterLocksQuery(schema_.name())));
        }
        std::unique_ptr<KeyedFile> opener = Make();
        const auto start = std::chrono::steady_clock::now();
        const FileStatus opened = opener->open("", mode);
        answers += (answers.empty() ? "" : " ") + Status(opened);
        if (opened.ToString() == "61") {
          EXPECT_LT(SecondsSince(start), 1.0) << "a refusal waits for nothing";
        }
        if (h.earlier_updater && earlier_layout && mode == M::kInputOutput) {
          EXPECT_TRUE(Says("61", "an updater of an earlier release", opened));
        }
        opener->close();
        if (!h.earlier_updater) {
          EXPECT_EQ(h.earlier, earlier.Query(EarlierUpdaterLocksQuery(schema_.name())));
        }
      }
      EXPECT_EQ(earlier_layout ? h.earlier_layout : h.current, answers)
          << h.what << (earlier_layout ? ", the earlier layout" : "");
    }
  }
}

// The text in field K of `area`, blanks at its end dropped.
std::string Tag(const AdrFileRecord& area) {
  std::string tag(area.begin() + rec::kFieldK.offset, area.begin() + rec::kFieldK.end());
  return tag.erase(tag.find_last_not_of(' ') + 1);
}

void SetTag(AdrFileRecord& area, const std::string& tag) {
  std::memset(area.data() + rec::kFieldK.offset, ' ', rec::kFieldK.length);
  std::memcpy(area.data() + rec::kFieldK.offset, tag.data(), tag.size());
}

// `count` as field F holds it: nine digits.
std::string Count(int count) {
  std::string digits = std::to_string(count);
  return digits.insert(0, rec::kFieldF.length - digits.size(), '0');
}

// Updaters in processes of their own, all at once: each Writes under the next number and
// adds one to a count in record 1 by a ReWrite of the record as it read it, reading again
// when another updater changed it first. Every Write gets a number of its own, higher
// than its updater's earlier ones, and no addition is lost. Under serializable isolation
// the server rolls conflicting changes back, and the engine runs them again.
TEST_F(PgServerTest, UpdatersInProcessesOfTheirOwnChangeTheFileAtOnceAndLoseNothing) {
  constexpr int kUpdaters = 4, kRounds = 30;
  for (const char* settings : {"", "-c default_transaction_isolation=serializable"}) {
    SCOPED_TRACE(std::string("settings \"") + settings + "\"");
    {
      std::unique_ptr<KeyedFile> f = Make();
      ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
      AdrFileRecord end;
      end.fill(0xFF);
      ASSERT_EQ("00", Status(f->write(end)));
      ASSERT_EQ("00", Status(f->write(Rec(1))));
      ASSERT_EQ("00", Status(f->close()));
    }
    int go[2];
    ASSERT_EQ(0, pipe(go));
    std::vector<std::unique_ptr<ChildProcess>> updaters;
    for (int u = 0; u < kUpdaters; ++u) {
      // Sends the number of each Write, or "!" and the status of the request that failed.
      updaters.push_back(std::make_unique<ChildProcess>([&, u](int out) {
        const auto fail = [&](FileStatus s) {
          std::fprintf(stderr, "updater %d: %s\n", u, s.Described().c_str());  // The reason.
          const std::string word = "!" + s.ToString() + "     ";
          return write(out, word.data(), 8) == 8 ? 1 : 2;
        };
        std::unique_ptr<KeyedFile> f = Make(settings);
        if (FileStatus s = f->open("", OpenMode::kInputOutput); !s.ok()) return fail(s);
        char c;
        if (read(go[0], &c, 1) != 1) return 3;
        for (int i = 0; i < kRounds; ++i) {
          AdrFileRecord area = Rec(0);
          SetTag(area, "updater " + std::to_string(u) + " write " + std::to_string(i));
          AdrFileRecord last;
          last.fill(0xFF);
          if (FileStatus s = f->write_next(area, last).write; !s.ok()) return fail(s);
          if (write(out, area.data(), 8) != 8) return 2;
          for (;;) {
            AdrFileRecord read = Rec(1);
            if (FileStatus s = f->read(read); !s.ok()) return fail(s);
            AdrFileRecord added = read;
            const int count = std::atoi(
                std::string(read.begin() + rec::kFieldF.offset, read.begin() + rec::kFieldF.end())
                    .c_str());
            std::memcpy(added.data() + rec::kFieldF.offset, Count(count + 1).data(),
                        rec::kFieldF.length);
            const FileStatus s = f->rewrite(added, &read);
            if (s.ok()) break;
            if (!s.is_record_changed()) return fail(s);
          }
        }
        return f->close().ok() ? 0 : 4;
      }));
    }
    const std::string go_all(kUpdaters, 'g');
    ASSERT_EQ(kUpdaters, write(go[1], go_all.data(), go_all.size()));
    std::map<int, std::string> tag_of;  // Each number given out: the tag of its Write.
    for (int u = 0; u < kUpdaters; ++u) {
      int last = 0, written = 0;
      for (char word[8]; updaters[u]->Read(word, 8); ++written) {
        ASSERT_NE('!', word[0]) << "updater " << u << " answered " << std::string(word + 1, 2);
        const int n = std::stoi(std::string(word, 8));
        EXPECT_LT(last, n) << "updater " << u;
        const std::string tag =
            "updater " + std::to_string(u) + " write " + std::to_string(written);
        EXPECT_TRUE(tag_of.emplace(n, tag).second) << "number " << n << " given out twice";
        last = n;
      }
      EXPECT_EQ("exit 0", DescribeWaitStatus(updaters[u]->Wait())) << "updater " << u;
    }
    close(go[0]);
    close(go[1]);
    ASSERT_EQ(static_cast<std::size_t>(kUpdaters * kRounds), tag_of.size());
    // Numbers 2 on, each once: every Write took the highest number plus one.
    EXPECT_EQ(2, tag_of.begin()->first);
    EXPECT_EQ(1 + kUpdaters * kRounds, tag_of.rbegin()->first);
    std::unique_ptr<KeyedFile> f = Make();
    ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
    for (const auto& [n, tag] : tag_of) {
      AdrFileRecord area = Rec(n);
      ASSERT_EQ("00", Status(f->read(area))) << "number " << n;
      EXPECT_EQ(tag, Tag(area)) << "number " << n;
    }
    AdrFileRecord counted = Rec(1);
    ASSERT_EQ("00", Status(f->read(counted)));
    EXPECT_EQ(Count(kUpdaters * kRounds), std::string(counted.begin() + rec::kFieldF.offset,
                                                      counted.begin() + rec::kFieldF.end()));
  }
}

// A record numbered `number`, blank otherwise.
AdrFileRecord Numbered(const std::string& number) {
  AdrFileRecord area = Rec(0);
  std::memcpy(area.data(), number.data(), rec::kNumber.length);
  return area;
}

// The next number is the highest below the end marker plus one, a deleted highest one
// again; none past 99999999 or after a highest number that is not eight digits, and then
// nothing is stored and the caller's area keeps its number.
TEST_F(PgServerTest, WriteNextTakesTheHighestNumberBelowTheEndMarkerPlusOne) {
  const std::string end(8, '\xFF');
  const struct {
    const char* what;
    std::vector<std::string> numbers;
    std::string deleted;  // After the numbers are written; "" for none.
    const char* status;   // The write's; the start's after "start " where it fails.
    const char* given;    // The number in the area afterwards.
  } cases[] = {
      {"no end marker", {"00000001"}, "", "start 23", "mine...."},
      {"the end marker alone", {end}, "", "00", "00000001"},
      {"1, 2, 3 and the end marker",
       {"00000001", "00000002", "00000003", end},
       "",
       "00",
       "00000004"},
      {"1, 2, 3 with 3 deleted",
       {"00000001", "00000002", "00000003", end},
       "00000003",
       "00",
       "00000003"},
      {"99999998 the highest", {"00000001", "99999998", end}, "", "00", "99999999"},
      {"99999999 the highest", {"00000001", "99999999", end}, "", "24", "mine...."},
      {"a highest number with a letter", {"00000001", "0000001A", end}, "", "24", "mine...."},
      {"a highest number with a byte above ASCII",
       {"00000001", "1234567\xFE", end},
       "",
       "24",
       "mine...."},
  };
  const std::string count = "SELECT count(*) FROM " + schema_.name() + ".adr_record";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KeyedFile> f = Make();
    ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
    for (const std::string& n : c.numbers) ASSERT_EQ("00", Status(f->write(Numbered(n))));
    ASSERT_EQ("00", Status(f->close()));
    ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
    if (!c.deleted.empty()) {
      ASSERT_EQ("00", Status(f->remove(Numbered(c.deleted), nullptr)));
    }
    const std::string before = PgQuery(schema_.cluster()->Conninfo(), count);
    AdrFileRecord area = Numbered("mine....");
    AdrFileRecord last;
    last.fill(0xFF);
    const NumberedWrite done = f->write_next(area, last);
    EXPECT_EQ(c.status, done.start.ok() ? Status(done.write) : "start " + Status(done.start));
    EXPECT_EQ(c.given, std::string(area.begin(), area.begin() + 8));
    if (std::string(c.status) != "00") {
      EXPECT_EQ(before, PgQuery(schema_.cluster()->Conninfo(), count));
    }
    ASSERT_EQ("00", Status(f->close()));
  }
}

// A ReWrite or Delete of a record as a read handed it over, when another session changed
// it, deleted it or left it as it was, that session's transaction ending before the
// request or while the request waits for it: the request meets the record as the other
// session left it. A ReWrite of a record not handed over (blind) goes ahead.
TEST_F(PgServerTest, AChangeOfTheRecordHandedOverMeetsAnotherSessionsChangeFirst) {
  const struct {
    const char* what;
    bool remove, handed_over;
  } requests[] = {
      {"ReWrite", false, true}, {"Delete", true, true}, {"blind ReWrite", false, false}};
  const std::string update = "UPDATE " + schema_.name() + ".adr_record SET data = ";
  const std::string theirs =
      "overlay(data PLACING 'theirs'::bytea FROM " + std::to_string(rec::kFieldK.offset + 1) + ")";
  const std::string of_3 = " WHERE key1 = '00000003'";
  const struct {
    const char* what;
    std::string change;  // Of record 3, in the other session's transaction.
    const char* end;
    std::array<const char*, 3> status;  // What each request gets.
  } cases[] = {
      {"changes it", update + theirs + of_3, "COMMIT", {"9C", "9C", "00"}},
      {"deletes it",
       "DELETE FROM " + schema_.name() + ".adr_record" + of_3,
       "COMMIT",
       {"23", "23", "23"}},
      {"rolls its change back", update + theirs + of_3, "ROLLBACK", {"00", "00", "00"}},
      {"stores the same bytes again", update + "data" + of_3, "COMMIT", {"00", "00", "00"}},
  };
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  for (const auto& c : cases) {
    for (std::size_t r = 0; r < std::size(requests); ++r) {
      for (bool while_waiting : {false, true}) {
        const auto& request = requests[r];
        SCOPED_TRACE(std::string("the other session ") + c.what +
                     (while_waiting ? " while the " : " before the ") + request.what + " waits");
        f->remove(Rec(3), nullptr);
        ASSERT_EQ("00", Status(f->write(Rec(3))));
        AdrFileRecord handed = Rec(3);
        ASSERT_EQ("00", Status(f->read(handed)));
        AdrFileRecord mine = handed;
        SetTag(mine, "mine");
        const AdrFileRecord* over = request.handed_over ? &handed : nullptr;
        const auto run = [&] {
          return request.remove ? f->remove(mine, over) : f->rewrite(mine, over);
        };
        PlainSession other(schema_.cluster()->Conninfo());
        ASSERT_EQ("", other.Query("BEGIN; " + c.change));
        FileStatus answer;
        if (while_waiting) {
          std::thread waiting([&] { answer = run(); });
          EXPECT_TRUE(Eventually([&] { return SessionWaits(); }));
          other.Query(c.end);
          waiting.join();
        } else {
          other.Query(c.end);
          answer = run();
        }
        EXPECT_EQ(c.status[r], Status(answer));
        // The record as the request left it, or as the other session did.
        AdrFileRecord now = Rec(3);
        const std::string found = Status(f->read(now));
        const bool gone = answer.is_invalid_key() || (answer.ok() && request.remove);
        EXPECT_EQ(gone          ? "23"
                  : answer.ok() ? "00 mine"
                                : "00 theirs",
                  gone ? found : found + " " + Tag(now));
      }
    }
  }
}

// A close lets go of the session's locks before it returns: the next open anywhere finds
// them free at once, as it finds a local file's.
TEST_F(PgServerTest, AClosedFileIsFreeForTheNextOpenAtOnce) {
  std::unique_ptr<KeyedFile> a = Make(), b = Make();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ("00", Status(a->open("", OpenMode::kInputOutput))) << "round " << round;
    ASSERT_EQ("00", Status(a->close()));
    ASSERT_EQ("00", Status(b->open("", OpenMode::kOutput))) << "round " << round;
    ASSERT_EQ("00", Status(b->write(Rec(1))));
    ASSERT_EQ("00", Status(b->close()));
  }
}

TEST_F(PgServerTest, ADeadClientsLocksGoWithItsSession) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<KeyedFile> f = Make();
    char c = f->open("", OpenMode::kInputOutput).ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  std::unique_ptr<KeyedFile> f = Make();
  EXPECT_EQ("61", Status(f->open("", OpenMode::kOutput)));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return f->open("", OpenMode::kOutput).ok(); }));
  close(ready[0]);
  close(ready[1]);
}

TEST_F(PgServerTest, AForkedChildLeavesItsParentsSessionAlone) {
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  ASSERT_EQ("00", Status(f->start(KeyNumber::kNumber, Relation::kFirst, Rec(0))));
  EXPECT_EQ("1", Next(*f));
  const int status = RunInChild([&] {
    AdrFileRecord area = Rec(2);
    const bool closed = !f->is_open() && f->read(area).ToString() == "47" &&
                        f->write(Rec(8)).ToString() == "48" && f->close().ToString() == "42";
    // Its own session: a reader beside the parent, the updater.
    const bool own = f->open("", OpenMode::kInput).ok() && f->read(area).ok();
    f.reset();
    return closed && own ? 0 : 1;
  });
  EXPECT_EQ("exit 0", DescribeWaitStatus(status));
  EXPECT_EQ("2", Next(*f));
  EXPECT_EQ("00", Status(f->write(Rec(9))));
  EXPECT_EQ("00", Status(f->close()));
}

// A bulk load replaces the file in one transaction: refused while the file is open, and a
// load the server fails part of the way (a number twice) leaves the file as it was. The
// loaded records stand in the order of their sequence numbers, and writes after them.
TEST_F(PgServerTest, ABulkLoadReplacesTheFileWholeOrNotAtAll) {
  // Each record with the same sequence number in every key (the keys are all spaces).
  const auto load = [&](std::initializer_list<std::pair<int, std::uint64_t>> numbered) {
    std::vector<LoadRecord> records;
    for (auto [n, seq] : numbered) records.push_back({Rec(n), {seq, seq, seq, seq}});
    return Status(make_pg_keyed_file(schema_.conninfo())->load("", records, {}));
  };
  const auto in_order = [&](KeyNumber key) {
    std::unique_ptr<KeyedFile> f = Make();
    std::string numbers;
    if (!f->open("", OpenMode::kInput).ok() || !f->start(key, Relation::kFirst, Rec(0)).ok())
      return numbers;
    for (std::string n = Next(*f); n[0] != '#'; n = Next(*f)) numbers += n + " ";
    return numbers;
  };
  std::unique_ptr<KeyedFile> reader = Make();
  ASSERT_EQ("00", Status(reader->open("", OpenMode::kInput)));
  EXPECT_EQ("61", load({{7, 1}}));
  ASSERT_EQ("00", Status(reader->close()));
  EXPECT_EQ("22", load({{7, 1}, {8, 2}, {8, 3}}));
  EXPECT_EQ("1 2 3 4 5 ", in_order(KeyNumber::kNumber));

  ASSERT_EQ("00", load({{7, 20}, {9, 10}}));
  EXPECT_EQ("7 9 ", in_order(KeyNumber::kNumber));
  EXPECT_EQ("9 7 ", in_order(KeyNumber::kKey02));
  std::unique_ptr<KeyedFile> f = make_pg_keyed_file(schema_.conninfo());
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  AdrFileRecord area = Rec(7);
  ASSERT_EQ("00", Status(f->read(area)));
  DuplicateOrder order;
  f->last_order(order);
  EXPECT_EQ((DuplicateOrder{20, 20, 20, 20}), order);
  ASSERT_EQ("00", Status(f->write(Rec(10))));
  ASSERT_EQ("00", Status(f->close()));
  EXPECT_EQ("9 7 10 ", in_order(KeyNumber::kFieldF));
}

// While a load holds the file (its tables made anew, its records on their way), every open
// and a Create answer "61" at once, however long the load takes and the deadline is.
TEST_F(PgServerTest, OpensBesideALoadAreRefusedAtOnce) {
  std::vector<LoadRecord> records;
  for (int n = 1; n <= 3 * 4096; ++n) records.push_back({Rec(n), {1, 1, 1, 1}});
  std::vector<std::string> answers;
  const auto during_load = [&](std::size_t done, std::size_t) {
    if (done != 4096) return;
    for (OpenMode mode : {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput}) {
      std::unique_ptr<KeyedFile> opener = Make();
      const auto start = std::chrono::steady_clock::now();
      const FileStatus opened = opener->open("", mode);
      answers.push_back(Status(opened) + (SecondsSince(start) < 1.0 ? " at once" : " late") +
                        (opened.reason().find("a Create holds the file") != std::string::npos ||
                                 opened.reason().find("has the file open") != std::string::npos
                             ? ""
                             : ": " + opened.reason()));
    }
  };
  ASSERT_EQ("00", Status(make_pg_keyed_file(schema_.conninfo())->load("", records, during_load)));
  EXPECT_EQ((std::vector<std::string>{"61 at once", "61 at once", "61 at once"}), answers);
}

// A file of the earlier layout (format mark 1, no change tokens) opens and changes as it
// did, and a Create makes it a file of the current one.
TEST_F(PgServerTest, AFileOfTheEarlierLayoutOpensAndChangesAsBefore) {
  const std::string admin = schema_.cluster()->Conninfo();
  ASSERT_EQ("", PgQuery(admin, "DROP TABLE " + schema_.name() + ".adr_change; UPDATE " +
                                   schema_.name() + ".adr_format SET version = '1'"));
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  EXPECT_EQ("00", Status(f->write(Rec(6))));
  EXPECT_EQ("22", Status(f->write(Rec(6))));
  EXPECT_EQ("00", Status(f->rewrite(Rec(2), nullptr)));
  EXPECT_EQ("00", Status(f->remove(Rec(3), nullptr)));
  ASSERT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  EXPECT_EQ("1", Next(*f));
  EXPECT_EQ("2", Next(*f));
  EXPECT_EQ("4", Next(*f));
  EXPECT_EQ("5", Next(*f));
  EXPECT_EQ("6", Next(*f));
  ASSERT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  ASSERT_EQ("00", Status(f->close()));
  EXPECT_EQ("2", PgQuery(admin, "SELECT version FROM " + schema_.name() + ".adr_format"));
  EXPECT_EQ("0", PgQuery(admin, "SELECT count(*) FROM " + schema_.name() + ".adr_change"));
}

// The least rights of a reader and of an updater, as server.md gives them, for `role` on
// the file in `schema`.
std::string GrantReader(const std::string& schema, const std::string& role) {
  return "GRANT USAGE ON SCHEMA " + schema + " TO " + role + "; GRANT SELECT ON " + schema +
         ".adr_format, " + schema + ".adr_record, " + schema + ".adr_lock TO " + role + ";";
}
std::string GrantUpdater(const std::string& schema, const std::string& role) {
  return GrantReader(schema, role) + " GRANT INSERT, UPDATE, DELETE ON " + schema +
         ".adr_record TO " + role + "; GRANT SELECT, INSERT, UPDATE, DELETE ON " + schema +
         ".adr_change TO " + role + "; GRANT USAGE ON SEQUENCE " + schema + ".adr_sequence TO " +
         role + ";";
}

// A Create and a load make the file's objects anew and keep what was granted on them: the
// reader reads, the updater changes the file, after each as before; a load of a file of the
// earlier layout gives the updater what it needs of the new adr_change.
TEST_F(PgServerTest, GrantsOnTheFileSurviveACreateAndALoad) {
  const std::string admin = schema_.cluster()->Conninfo();
  const std::string reader = schema_.name() + "_reader", updater = schema_.name() + "_updater";
  ASSERT_EQ("", PgQuery(admin, "CREATE ROLE " + reader + " LOGIN; CREATE ROLE " + updater +
                                   " LOGIN; " + GrantReader(schema_.name(), reader) +
                                   GrantUpdater(schema_.name(), updater)));
  const auto as = [&](const std::string& role) {
    return make_pg_keyed_file(schema_.cluster()->Conninfo(
        "user=" + role + " options='-c search_path=" + schema_.name() + "'"));
  };
  // What each role gets: "reader input, reader update, updater's write".
  const auto rights = [&](int n) {
    std::unique_ptr<KeyedFile> r = as(reader), u = as(updater);
    std::string got = Status(r->open("", OpenMode::kInput));
    r->close();
    got += " " + Status(r->open("", OpenMode::kInputOutput)) + " ";
    const FileStatus opened = u->open("", OpenMode::kInputOutput);
    got += opened.ok() ? Status(u->write(Rec(n))) : Status(opened) + " " + opened.reason();
    u->close();
    return got;
  };
  const auto load = [&] {
    std::vector<LoadRecord> records;
    for (int n = 1; n <= 3; ++n) records.push_back({Rec(n), {1, 1, 1, 1}});
    return Status(Make()->load("", records, {}));
  };
  EXPECT_EQ("00 37 00", rights(10));
  // One of an updater's rights is not enough (a list of rights asks for any one of them).
  const std::string inserter = schema_.name() + "_inserter";
  ASSERT_EQ(
      "", PgQuery(admin, "CREATE ROLE " + inserter + " LOGIN; " +
                             GrantUpdater(schema_.name(), inserter) + " REVOKE UPDATE, DELETE ON " +
                             schema_.name() + ".adr_record FROM " + inserter));
  EXPECT_EQ("37", Status(as(inserter)->open("", OpenMode::kInputOutput)));
  std::unique_ptr<KeyedFile> owner = Make();
  ASSERT_EQ("00", Status(owner->open("", OpenMode::kOutput)));
  ASSERT_EQ("00", Status(owner->close()));
  EXPECT_EQ("00 37 00", rights(11)) << "after a Create";
  ASSERT_EQ("00", load());
  EXPECT_EQ("00 37 00", rights(12)) << "after a load";
  // A file of the earlier layout has neither adr_change nor adr_lock; its roles keep their
  // rights on both once a load has made them.
  ASSERT_EQ("", PgQuery(admin, "DROP TABLE " + schema_.name() + ".adr_change, " + schema_.name() +
                                   ".adr_lock; UPDATE " + schema_.name() +
                                   ".adr_format SET version = '1'"));
  EXPECT_EQ("00 37 00", rights(13)) << "the earlier layout";
  ASSERT_EQ("00", load());
  EXPECT_EQ("00 37 00", rights(14)) << "after a load of the earlier layout";
  // A view of the user's own on the tables: the Create is refused for it, the file kept.
  ASSERT_EQ("", PgQuery(admin, "CREATE VIEW " + schema_.name() + ".mine AS SELECT key1 FROM " +
                                   schema_.name() + ".adr_record"));
  EXPECT_TRUE(Says("30 input-output", "depend", owner->open("", OpenMode::kOutput)));
  EXPECT_EQ("4", PgQuery(admin, "SELECT count(*) FROM " + schema_.name() + ".mine"));
  PgQuery(admin, "DROP OWNED BY " + reader + ", " + updater + ", " + inserter + "; DROP ROLE " +
                     reader + ", " + updater + ", " + inserter);
}

// A role without rights on the file takes what locks it can in a session of its own: the
// file's table lock is refused it, and the advisory locks it holds (both keys, exclusive)
// keep no open, Create, load or check of the file out. On a file of the earlier layout they
// still do (its exposure until a reload).
TEST_F(PgServerTest, ARoleWithoutRightsCanNeitherTakeTheFilesLockNorKeepOthersOut) {
  const std::string admin = schema_.cluster()->Conninfo();
  const std::string outsider = schema_.name() + "_outsider", user = schema_.name() + "_user";
  ASSERT_EQ("",
            PgQuery(admin, "CREATE ROLE " + outsider + " LOGIN; CREATE ROLE " + user +
                               " LOGIN; GRANT USAGE ON SCHEMA " + schema_.name() + " TO " + user));
  for (const std::string& role : {outsider, user}) {
    SCOPED_TRACE(role);
    PlainSession session(admin + " user=" + role);
    for (const char* mode : {"ACCESS SHARE", "ACCESS EXCLUSIVE"}) {
      EXPECT_TRUE(session
                      .Query("BEGIN; LOCK TABLE " + schema_.name() + ".adr_lock IN " + mode +
                             " MODE NOWAIT")
                      .starts_with("error: ERROR:  permission denied for"));
      session.Query("ROLLBACK");
    }
  }
  PlainSession squatter(admin + " user=" + outsider);
  const std::string oid = "'" + schema_.name() + "'::regnamespace::oid::bigint";
  ASSERT_EQ("t",
            squatter.Query("SELECT pg_try_advisory_lock(x'41445246'::bigint << 32 | " + oid +
                           ") AND pg_try_advisory_lock(x'41445255'::bigint << 32 | " + oid + ")"));
  for (OpenMode mode : {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput}) {
    std::unique_ptr<KeyedFile> f = Make();
    const FileStatus opened = f->open("", mode);
    EXPECT_EQ("00", Status(opened)) << static_cast<int>(mode) << " " << opened.reason();
    if (mode == OpenMode::kOutput) EXPECT_EQ("00", Status(f->write(Rec(1))));
    f->close();
  }
  const std::vector<LoadRecord> records = {{Rec(1), {1, 1, 1, 1}}, {Rec(2), {2, 2, 2, 2}}};
  EXPECT_EQ("00", Status(Make()->load("", records, {})));
  const KeyedFileCheck checked = Make()->check("", {});
  EXPECT_TRUE(checked.opened) << (checked.problems.empty() ? "" : checked.problems[0]);

  ASSERT_EQ("", PgQuery(admin, "DROP TABLE " + schema_.name() + ".adr_change, " + schema_.name() +
                                   ".adr_lock; UPDATE " + schema_.name() +
                                   ".adr_format SET version = '1'"));
  EXPECT_TRUE(Says("61", "a Create holds the file", Make()->open("", OpenMode::kInput)));
  PgQuery(admin, "DROP OWNED BY " + user + "; DROP ROLE " + outsider + ", " + user);
}

// The session beside an open file's that holds its lock, ended by the server: the file
// is no longer held, and its next request answers "30" until Close and Open.
TEST_F(PgServerTest, AFileWhoseLockSessionEndedFailsUntilItIsOpenedAgain) {
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  ASSERT_EQ("1", PgQuery(schema_.cluster()->Conninfo(),
                         "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity"
                         " WHERE application_name = '" +
                             schema_.name() + "' AND state = 'idle in transaction'"));
  AdrFileRecord area = Rec(2);
  EXPECT_TRUE(
      Says("30 input-output", "the session holding the file's lock was lost", f->read(area)));
  EXPECT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  EXPECT_EQ("00", Status(f->read(area)));
}

// The reporting view shows each field as text in the database's encoding (UTF-8 here), a
// byte that is no character there, a control byte and the backslash as \xNN; the end marker
// left out; every change followed; no change through it.
TEST_F(PgServerTest, TheReportingViewShowsEachFieldAsText) {
  const std::string view = schema_.name() + ".adr_fields";
  using namespace std::string_literals;
  const struct {
    std::string bytes;  // Field K's first bytes.
    const char* shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},
      {"tab\x09 back\\slash \0."s, "tab\\x09 back\\x5cslash \\x00."},
  };
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  for (int n = 1; n <= 4; ++n) {
    AdrFileRecord area = Rec(n);
    const std::string& bytes = cases[n - 1].bytes;
    std::memcpy(area.data() + rec::kFieldK.offset, bytes.data(), bytes.size());
    ASSERT_EQ("00", Status(f->write(area)));
  }
  AdrFileRecord marker;
  marker.fill(0xFF);
  ASSERT_EQ("00", Status(f->write(marker)));
  ASSERT_EQ("00", Status(f->close()));
  const std::string admin = schema_.cluster()->Conninfo();
  const auto shown = [&](const std::string& column, const std::string& number) {
    return PgQuery(admin, "SELECT rtrim(" + column + ") FROM " + view + " WHERE adr_number = '" +
                              number + "'");
  };
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(cases[n - 1].shown, shown("adr_field_k", "0000000" + std::to_string(n)));
  EXPECT_EQ(std::string(rec::kFieldF.length, ' '),
            PgQuery(admin, "SELECT adr_field_f FROM " + view + " WHERE adr_number = '00000001'"));
  EXPECT_EQ("4", PgQuery(admin, "SELECT count(*) FROM " + view));
  EXPECT_EQ("15",
            PgQuery(admin,
                    "SELECT count(*) FROM information_schema.columns WHERE "
                    "table_schema = '" +
                        schema_.name() + "' AND table_name = 'adr_fields' AND data_type = 'text'"));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  AdrFileRecord changed = Rec(1);
  std::memcpy(changed.data() + rec::kFieldK.offset, "changed", 7);
  ASSERT_EQ("00", Status(f->rewrite(changed, nullptr)));
  ASSERT_EQ("00", Status(f->remove(Rec(2), nullptr)));
  ASSERT_EQ("00", Status(f->close()));
  EXPECT_EQ("changed", shown("adr_field_k", "00000001"));
  EXPECT_EQ("3", PgQuery(admin, "SELECT count(*) FROM " + view));
  for (const std::string& change :
       {"DELETE FROM " + view, "UPDATE " + view + " SET adr_field_k = 'x'",
        "INSERT INTO " + view + " (adr_number) VALUES ('00000009')"}) {
    EXPECT_TRUE(PgQuery(admin, change).find("adr_fields is read-only") != std::string::npos)
        << change;
  }
  EXPECT_EQ("3", PgQuery(admin, "SELECT count(*) FROM " + view));
}

// Change tokens older than a day are pruned as the changes go on: every 64th change deletes
// up to 128 of them; the tokens of the day stay.
TEST_F(PgServerTest, OldChangeTokensArePrunedAsChangesGoOn) {
  const std::string admin = schema_.cluster()->Conninfo();
  const std::string table = schema_.name() + ".adr_change";
  // 200 tokens stamped two days ago, and the five of the fixture's Writes.
  ASSERT_EQ("", PgQuery(admin, "INSERT INTO " + table +
                                   " SELECT int8send(((extract(epoch FROM now()) - 172800) *"
                                   " 1000000)::int8) || int8send(n), '00000000' FROM"
                                   " generate_series(1, 200) n"));
  const std::string old = "SELECT count(*) FROM " + table + " WHERE number = '00000000'";
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  for (int i = 0; i < 63; ++i) ASSERT_EQ("00", Status(f->rewrite(Rec(1), nullptr)));
  EXPECT_EQ("200", PgQuery(admin, old));
  ASSERT_EQ("00", Status(f->rewrite(Rec(1), nullptr)));
  EXPECT_EQ("72", PgQuery(admin, old));
  EXPECT_EQ("69", PgQuery(admin, "SELECT count(*) FROM " + table + " WHERE number <> '00000000'"));
  f->close();
}

// Each open that fails says why: the connection's failure as libpq tells it (never the
// connection string, which may hold a password), or the step and the server's answer.
TEST_F(PgServerTest, OpenAnswersForWhatTheServerHolds) {
  const std::string admin = schema_.cluster()->Conninfo();
  const std::string other = schema_.name() + "_other";
  const std::string role = schema_.name() + "_reader";
  ASSERT_EQ("", PgQuery(admin, "CREATE SCHEMA " + other));
  const std::string search_other = "options='-c search_path=" + other + "'";
  const std::string other_conninfo = schema_.cluster()->Conninfo(search_other);
  struct Case {
    const char* what;
    std::string conninfo;
    std::string prepare;  // SQL run first
    const char* input;
    const char* update;
    const char* reason;  // Part of the reason of both
  };
  const Case cases[] = {
      {"unreachable server", "host=/nonexistent/adr dbname=postgres user=postgres", "",
       "30 input-output", "30 input-output",
       "cannot connect: connection to server on socket \"/nonexistent/adr/.s.PGSQL.5432\" "
       "failed: "},
      {"a string the client library rejects", "host=/nonexistent/adr password=adr_secret x", "",
       "30 input-output", "30 input-output", "the client library rejects the connection string"},
      {"an option the server rejects", schema_.cluster()->Conninfo("options='-c adr_nosuch=1'"), "",
       "30 input-output", "30 input-output", "unrecognized configuration parameter \"adr_nosuch\""},
      {"no such schema", schema_.cluster()->Conninfo("options='-c search_path=adr_nowhere'"), "",
       "35", "35", "no schema of the search path exists"},
      {"no tables", other_conninfo, "", "35", "35",
       "the tables are missing: SQLSTATE 42P01: relation \"adr_format\" does not exist"},
      {"another format", other_conninfo,
       "CREATE TABLE " + other + ".adr_format (name text, version text); INSERT INTO " + other +
           ".adr_format VALUES ('ADR-ADDRESS-TABLES', '3')",
       "39", "39", "its mark is ADR-ADDRESS-TABLES 3"},
      {"no privilege on the tables",
       schema_.cluster()->Conninfo("user=" + role + " " + search_other),
       "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + other + " TO " + role, "37", "37",
       "reading the format mark: SQLSTATE 42501: permission denied for table adr_format"},
      {"our mark, other tables", other_conninfo,
       "UPDATE " + other + ".adr_format SET version = '1'; CREATE TABLE " + other +
           ".adr_record (data bytea); CREATE SEQUENCE " + other + ".adr_sequence",
       "39", "39", "not an address file of this format: preparing adr_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.prepare.empty()) {
      ASSERT_EQ("", PgQuery(admin, c.prepare));
    }
    for (auto [mode, want] :
         {std::pair{OpenMode::kInput, c.input}, std::pair{OpenMode::kInputOutput, c.update}}) {
      std::unique_ptr<KeyedFile> f = make_pg_keyed_file(c.conninfo);
      const FileStatus opened = f->open("", mode);
      EXPECT_TRUE(Says(want, c.reason, opened));
      EXPECT_EQ(std::string::npos, opened.reason().find("adr_secret"));
      EXPECT_FALSE(f->is_open());
    }
  }
  EXPECT_TRUE(Says("30 input-output", "cannot connect: ",
                   make_pg_keyed_file("host=/nonexistent/adr")->open("", OpenMode::kOutput)));
  EXPECT_TRUE(
      Says("30 input-output", "no schema of the search path exists",
           make_pg_keyed_file(schema_.cluster()->Conninfo("options='-c search_path=adr_nowhere'"))
               ->open("", OpenMode::kOutput)));
  // Create makes an address file of whatever stood there.
  std::unique_ptr<KeyedFile> f = make_pg_keyed_file(other_conninfo);
  ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  ASSERT_EQ("00", Status(f->write(Rec(7))));
  ASSERT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  EXPECT_EQ("7", Next(*f));
  f->close();
  PgQuery(admin, "DROP SCHEMA " + other + " CASCADE; DROP ROLE " + role);
}

// Notices the server sends while the session starts (here every debug message it has) are
// dropped as every later one is: libpq printed them to the caller's stderr.
TEST_F(PgServerTest, NoticesDuringTheConnectionAreNeverPrinted) {
  ::testing::internal::CaptureStderr();
  std::unique_ptr<KeyedFile> f = Make("-c client_min_messages=debug5");
  EXPECT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  EXPECT_EQ("00", Status(f->close()));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// A request on an open file that fails says why: who holds the file, the statement and
// the server's answer on a live session, a session the server ended. Nothing is printed
// meanwhile, not even the notices a Create's drops of missing tables draw.
TEST_F(PgServerTest, EachFailureOfAnOpenFileSaysWhy) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ("", PgQuery(schema_.conninfo(),
                        "DROP TABLE adr_record, adr_format CASCADE; DROP SEQUENCE adr_sequence"));
  std::unique_ptr<KeyedFile> updater = Make("-c statement_timeout=200"), other = Make();
  ASSERT_EQ("00", Status(updater->open("", OpenMode::kOutput)));
  ASSERT_EQ("00", Status(updater->write(Rec(3))));
  ASSERT_EQ("00", Status(updater->close()));
  ASSERT_EQ("00", Status(updater->open("", OpenMode::kInputOutput)));
  AdrFileRecord area = Rec(3);
  const struct {
    const char* what;
    std::function<FileStatus()> request;
    const char* status;
    const char* reason;
  } cases[] = {
      {"a Create beside the updater", [&] { return other->open("", OpenMode::kOutput); }, "61",
       "in use: another session has the file open"},
      {"a statement that fails on a live session",
       [&] {
         TableLock lock(schema_.cluster()->Conninfo(), schema_.name());
         return updater->rewrite(Rec(3), nullptr);
       },
       "30 input-output", "rewrite: SQLSTATE 57014: canceling statement due to statement timeout"},
      {"a session the server ended",
       [&] {
         schema_.TerminateSessions();
         return updater->read(area);
       },
       // libpq tells the server's word for it, or only that the connection closed.
       "30 input-output", "read: session lost: "},
      {"a request after the session was lost", [&] { return updater->write(Rec(9)); },
       "30 input-output", "the session was lost earlier"},
  };
  for (const auto& c : cases) EXPECT_TRUE(Says(c.status, c.reason, c.request())) << c.what;
  EXPECT_EQ("00", Status(updater->close()));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

TEST_F(PgServerTest, SessionEndedMidBrowseFailsTheFileUntilItIsOpenedAgain) {
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  ASSERT_EQ("00", Status(f->start(KeyNumber::kNumber, Relation::kNotLess, Rec(0))));
  EXPECT_EQ("1", Next(*f));
  EXPECT_EQ("2", Next(*f));
  schema_.TerminateSessions();
  EXPECT_EQ("#30", Next(*f));
  // No reconnection behind the caller's back: the locks went with the session.
  AdrFileRecord area = Rec(1);
  EXPECT_EQ("30", Status(f->read(area)));
  EXPECT_EQ("30", Status(f->start(KeyNumber::kNumber, Relation::kFirst, Rec(0))));
  EXPECT_EQ("30", Status(f->write(Rec(9))));
  EXPECT_TRUE(f->is_open());
  EXPECT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  ASSERT_EQ("00", Status(f->start(KeyNumber::kNumber, Relation::kGreater, Rec(2))));
  EXPECT_EQ("3", Next(*f));
}

TEST_F(PgServerTest, SessionEndedMidWriteLeavesNothingWritten) {
  std::unique_ptr<KeyedFile> f = Make();
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  FileStatus written;
  {
    TableLock lock(schema_.cluster()->Conninfo(), schema_.name());
    std::thread writer([&] { written = f->write(Rec(6)); });
    const bool waits = Eventually([&] { return SessionWaits(); });
    schema_.TerminateSessions();
    writer.join();
    ASSERT_TRUE(waits);
  }
  EXPECT_EQ("30", Status(written));
  EXPECT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  AdrFileRecord area = Rec(6);
  EXPECT_EQ("23", Status(f->read(area)));
}

TEST_F(PgServerTest, TheModuleFailsEveryRequestAfterALostSessionUntilCloseAndOpen) {
  setenv(kDatabaseVariable, schema_.conninfo().c_str(), 1);
  AdrIo io(make_keyed_file());
  std::array<Byte, kFcBlockSize> block{};
  std::array<Byte, kAdrRecordSize> record{};
  const auto call = [&](const char* action) {
    std::memcpy(block.data() + fc::kAction.offset, action, 2);
    io.call(block.data(), record.data());
    std::string message(block.begin() + fc::kMessage.offset, block.begin() + fc::kMessage.end());
    message.erase(message.find_last_not_of(' ') + 1);
    return std::string(1, static_cast<char>(block[0])) + " " +
           std::string(block.begin() + fc::kFileStatus.offset,
                       block.begin() + fc::kFileStatus.end()) +
           " " + message;
  };
  call(action::kCreate);  // A file the module made: the end marker and three entries.
  for (int i = 0; i < 3; ++i) {
    record.fill(' ');
    ASSERT_EQ('S', call(action::kWrite)[0]);
  }
  call(action::kClose);
  ASSERT_EQ("S 00 Address File-Open Input: Successful file operation.", call(action::kOpenInput));
  schema_.TerminateSessions();
  EXPECT_EQ("F 30 Address File-Read Next: Failed.", call(action::kReadNext));
  std::memcpy(record.data(), "00000001", 8);
  EXPECT_EQ("F 30 Address File-Read: Failed.", call(action::kRead));
  EXPECT_EQ("F 30 Address File-Open Input: File is already open.", call(action::kOpenInput));
  EXPECT_EQ("S 00 Address File-Close: Successful file operation.", call(action::kClose));
  EXPECT_EQ("S 00 Address File-Open Input: Successful file operation.", call(action::kOpenInput));
  std::memcpy(record.data(), "00000003", 8);
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", call(action::kRead));
  unsetenv(kDatabaseVariable);
}

// The engine's library sets the kind of each status it gives; through the module's door it
// arrives as made: a record that is not whole, or the server's word for damaged pages, is
// damage, a session lost an input-output error.
TEST_F(PgServerTest, TheKindOfAStatusCrossesTheEngineLibrary) {
  ASSERT_EQ("", PgQuery(schema_.conninfo(),
                        "ALTER TABLE adr_record DROP CONSTRAINT adr_record_data_check; "
                        "UPDATE adr_record SET data = substring(data FROM 1 FOR 10) "
                        "WHERE key1 = '00000003'::bytea; "
                        "CREATE FUNCTION adr_damaged() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'damaged page' USING ERRCODE = 'XX001'; END$$; "
                        "CREATE TRIGGER adr_damaged BEFORE DELETE ON adr_record "
                        "FOR EACH ROW EXECUTE FUNCTION adr_damaged()"));
  setenv(kDatabaseVariable, schema_.conninfo().c_str(), 1);
  const std::unique_ptr<KeyedFile> f = make_keyed_file();
  const FileStatus opened = f->open("", OpenMode::kInputOutput);
  unsetenv(kDatabaseVariable);
  ASSERT_EQ("00", Status(opened));
  AdrFileRecord area = Rec(3);
  const FileStatus damaged = f->read(area);
  EXPECT_EQ("30 damage", Kinded(damaged)) << damaged.reason();
  EXPECT_EQ("read: the record is not whole (10 bytes, or its order missing)", damaged.reason());
  const FileStatus refused = f->remove(Rec(2), nullptr);
  EXPECT_EQ("30 damage", Kinded(refused)) << refused.reason();
  schema_.TerminateSessions();
  area = Rec(2);
  EXPECT_EQ("30 input-output", Kinded(f->read(area)));
  EXPECT_EQ("00", Status(f->close()));
}

TEST_F(PgServerTest, StatementTimeoutAnswers30AndKeepsTheFileOpen) {
  std::unique_ptr<KeyedFile> f = Make("-c statement_timeout=200");
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInputOutput)));
  {
    TableLock lock(schema_.cluster()->Conninfo(), schema_.name());
    EXPECT_EQ("30", Status(f->rewrite(Rec(3), nullptr)));
  }
  EXPECT_EQ("00", Status(f->rewrite(Rec(3), nullptr)));
  EXPECT_EQ("00", Status(f->remove(Rec(3), nullptr)));
}

// A server of its own, which this test stops and starts.
TEST(PgPrivateServerTest, ServerStoppedMidSessionFailsTheFileUntilItIsOpenedAgain) {
  std::string why;
  std::unique_ptr<PgCluster> cluster = PgCluster::Start("-c fsync=off", &why);
  if (!cluster) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
  std::unique_ptr<KeyedFile> f = make_pg_keyed_file(cluster->Conninfo());
  ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  for (int n = 1; n <= 3; ++n) ASSERT_EQ("00", Status(f->write(Rec(n))));
  ASSERT_EQ("00", Status(f->start(KeyNumber::kNumber, Relation::kFirst, Rec(0))));
  EXPECT_EQ("1", Next(*f));
  ASSERT_TRUE(cluster->Pause());
  EXPECT_EQ("#30", Next(*f));
  EXPECT_EQ("30", Status(f->write(Rec(4))));
  ASSERT_TRUE(cluster->Resume());
  // The server is back, the session is not.
  EXPECT_EQ("#30", Next(*f));
  EXPECT_EQ("00", Status(f->close()));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  ASSERT_EQ("00", Status(f->start(KeyNumber::kNumber, Relation::kFirst, Rec(0))));
  EXPECT_EQ("1", Next(*f));
  EXPECT_EQ("2", Next(*f));
  EXPECT_EQ("3", Next(*f));
  EXPECT_EQ("#10", Next(*f));
}

// A commit the server made but never confirmed: the server waits for a standby that does
// not exist, and the session is ended during that wait. The caller gets "30"; the change
// is there, which a read of its record number tells.
TEST(PgPrivateServerTest, CommitWithUnknownOutcomeAnswers30AndAReadTellsTheOutcome) {
  std::string why;
  std::unique_ptr<PgCluster> cluster =
      PgCluster::Start("-c synchronous_standby_names=nobody", &why);
  if (!cluster) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
  const std::string local =
      cluster->Conninfo("application_name=adr_waits options='-c synchronous_commit=local'");
  std::unique_ptr<KeyedFile> f = make_pg_keyed_file(local);
  ASSERT_EQ("00", Status(f->open("", OpenMode::kOutput)));
  ASSERT_EQ("00", Status(f->close()));
  std::unique_ptr<KeyedFile> waiting =
      make_pg_keyed_file(cluster->Conninfo("application_name=adr_waits"));
  ASSERT_EQ("00", Status(waiting->open("", OpenMode::kInputOutput)));
  FileStatus written;
  std::thread writer([&] { written = waiting->write(Rec(1)); });
  const bool waits = Eventually([&] {
    return PgQuery(cluster->Conninfo(),
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'") == "1";
  });
  PgQuery(cluster->Conninfo(),
          "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
          "WHERE application_name = 'adr_waits'");
  writer.join();
  ASSERT_TRUE(waits);
  EXPECT_EQ("30", Status(written));
  ASSERT_EQ("00", Status(f->open("", OpenMode::kInput)));
  AdrFileRecord area = Rec(1);
  EXPECT_EQ("00", Status(f->read(area)));
}

}  // namespace
}  // namespace adr::testing
