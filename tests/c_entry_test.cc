// The C entry as callers meet it: null arguments, several threads at once, a fork while
// the file is open. Each case runs in a child process, so that a crash is a failure
// with its signal rather than the end of the test program.
#include <adr_io.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/adr_io.h"
#include "access/reason.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

using CEntryTest = TempDirTest;

std::string Text(const CRequest& r) {
  return Visible(r.block.data() + fc::kMessage.offset, fc::kMessage.length);
}

// An open request is refused when either argument is null: the call returns
// ADR_IO_NULL_ARGUMENT and neither argument nor the module state changes.
TEST_F(CEntryTest, NullArgumentsChangeNothing) {
  EXPECT_EQ("", RunCheckInChild([] {
              CRequest r;
              if (r.Call(action::kCreate) != "S10") return "create answered " + Text(r);
              std::memcpy(r.block.data() + fc::kAction.offset, "04", 2);  // Close, were it run.
              const auto block = r.block;
              const auto record = r.record;
              struct Case {
                const char* name;
                unsigned char* block;
                unsigned char* record;
              } cases[] = {{"null record", r.block.data(), nullptr},
                           {"null block", nullptr, r.record.data()},
                           {"both null", nullptr, nullptr}};
              for (const Case& c : cases) {
                if (ADR__IO(c.block, c.record) != ADR_IO_NULL_ARGUMENT)
                  return std::string(c.name) + ": not refused";
                if (r.block != block || r.record != record)
                  return std::string(c.name) + ": changed bytes";
              }
              // The file is still open: none of the refused closes ran.
              if (r.Call(action::kClose) != "S00") return "close answered " + Text(r);
              return std::string();
            }));
}

constexpr int kThreads = 4;
constexpr int kWritesPerThread = 150;

// Each thread writes entries of its own and reads each one back by the number it was
// given, all at once; every reply is as for a single caller, and together the numbers
// are 1 to kThreads * kWritesPerThread, each given once.
TEST_F(CEntryTest, ConcurrentCallersAreServedOneAtATime) {
  EXPECT_EQ("", RunCheckInChild([] {
              CRequest opener;
              if (opener.Call(action::kCreate) != "S10" || opener.Call(action::kClose) != "S00" ||
                  opener.Call(action::kOpenInputOutput) != "S10")
                return "the open answered " + Text(opener);
              std::array<std::string, kThreads> problems;
              std::array<std::vector<std::string>, kThreads> numbers;
              std::vector<std::thread> threads;
              for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([t, &problems, &numbers] {
                  CRequest r;
                  for (int i = 0; i < kWritesPerThread && problems[t].empty(); ++i) {
                    const std::string text =
                        "thread " + std::to_string(t) + " entry " + std::to_string(i);
                    std::memset(r.record.data(), ' ', r.record.size());
                    std::memcpy(r.record.data() + rec::kFieldC.offset, text.data(), text.size());
                    if (r.Call(action::kWrite) != "S00") problems[t] = "write answered " + Text(r);
                    const std::string number(reinterpret_cast<const char*>(r.record.data()), 8);
                    std::memset(r.record.data() + rec::kFieldC.offset, 'x', text.size());
                    if (problems[t].empty() && r.Call(action::kRead) != "S00")
                      problems[t] = "read answered " + Text(r);
                    if (problems[t].empty() && std::memcmp(r.record.data() + rec::kFieldC.offset,
                                                           text.data(), text.size()) != 0)
                      problems[t] = number + " reads back as another entry";
                    numbers[t].push_back(number);
                  }
                });
              }
              for (std::thread& th : threads) th.join();
              std::set<std::string> given;
              for (int t = 0; t < kThreads; ++t) {
                if (!problems[t].empty()) return "thread " + std::to_string(t) + ": " + problems[t];
                given.insert(numbers[t].begin(), numbers[t].end());
              }
              const std::size_t total = kThreads * kWritesPerThread;
              char last[9];
              std::snprintf(last, sizeof last, "%08zu", total);
              if (given.size() != total || *given.begin() != "00000001" || *given.rbegin() != last)
                return "numbers given: " + std::to_string(given.size()) + ", from " +
                       *given.begin() + " to " + *given.rbegin();
              return opener.Call(action::kClose) == "S00" ? std::string()
                                                          : "close answered " + Text(opener);
            }));
}

// A process may end while other threads are still calling: the module ends after the
// request in progress and the process exits cleanly.
TEST_F(CEntryTest, ExitWhileOtherThreadsCallEndsCleanly) {
  CreateEmptyFile();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
                CRequest opener;
                if (opener.Call(action::kOpenInput) != "S10") return 1;
                for (int t = 0; t < kThreads; ++t) {
                  std::thread([] {
                    CRequest r;
                    for (;;) {
                      std::memcpy(r.record.data(), "00000001", 8);
                      r.Call(r.record[8] & 1 ? "05" : "06");
                    }
                  }).detach();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::exit(0);
              })))
        << "round " << round;
  }
}

// Writes `count` entries whose ADR-FIELD-C says who wrote them; "" or what failed.
std::string WriteEntries(CRequest& r, const std::string& writer, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string text = writer + " " + std::to_string(i);
    std::memset(r.record.data(), ' ', r.record.size());
    std::memcpy(r.record.data() + rec::kFieldC.offset, text.data(), text.size());
    if (r.Call(action::kWrite) != "S00")
      return writer + " write " + std::to_string(i) + ": " + Text(r);
  }
  return "";
}

std::string OpenForUpdate(CRequest& r) {
  if (r.Call(action::kCreate) != "S10" || r.Call(action::kClose) != "S00" ||
      r.Call(action::kOpenInputOutput) != "S10")
    return "the open answered " + Text(r);
  return "";
}

// The requests of a child whose parent has the file open for update: the inherited file
// counts as closed, so each answers as on a closed file, and the child's own open and
// create find the file in use. Returns "" or the first answer that differs.
std::string ChildRequestsAnswerAsOnAClosedFile() {
  CRequest r;
  std::memcpy(r.record.data(), "00000001", 8);
  const struct {
    const char* action;
    const char* answer;   // FC-STATUS and FC-FILE-STATUS, or FC-STATUS alone.
    const char* message;  // Part of the reply's message.
  } requests[] = {
      {"04", "F", "File is already closed."},  // The module state shows "C" at once.
      {"05", "S47", ""},
      {"06", "S47", ""},
      {"09", "S47", ""},  // Write finds no highest number on a closed file.
      {"08", "S49", ""},
      {"10", "S49", ""},
      {"02", "S", ""},  // Its own open, beside the parent's.
      {"04", "S", ""},
      {"01", "F61", "Fatal error:  Cannot create Address File!"},
  };
  for (const auto& q : requests) {
    const std::string answer = r.Call(q.action);
    if (answer.compare(0, std::strlen(q.answer), q.answer) != 0 ||
        Text(r).find(q.message) == std::string::npos)
      return std::string("request ") + q.action + " answered " + answer + " " + Text(r);
  }
  return "";
}

// A child of a process that has the file open for update never changes, syncs, cuts or
// closes that file: whether it exits at once (running every exit-time destructor) or
// sends requests first, the parent goes on writing unharmed and the file holds exactly
// the parent's entries.
TEST_F(CEntryTest, ForkedChildLeavesTheParentsFileAlone) {
  const struct {
    const char* name;
    std::string (*child)();
  } cases[] = {
      {"child exits at once", [] { return std::string(); }},
      {"child sends requests", ChildRequestsAnswerAsOnAClosedFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", RunCheckInChild([&] {
                CRequest r;
                std::string problem = OpenForUpdate(r);
                if (problem.empty()) problem = WriteEntries(r, "before", 20);
                if (!problem.empty()) return problem;
                struct stat before {};
                stat(kFileName, &before);
                const std::string child = RunCheckInChild([&] {
                  const std::string found = c.child();
                  std::fflush(nullptr);
                  if (!found.empty()) return found;
                  std::exit(0);  // Static destructors run, as in any program that ends.
                });
                if (child != "" && child != "the child ended with exit 0")
                  return "in the child: " + child;
                struct stat after {};
                stat(kFileName, &after);
                if (after.st_size != before.st_size)
                  return std::string("the child changed the file's size");
                if (!(problem = WriteEntries(r, "after", 200)).empty()) return problem;
                if (r.Call(action::kClose) != "S00") return "close answered " + Text(r);
                AddressModel content;
                if (!(problem = CheckWholeFile(kFileName, &content)).empty()) return problem;
                return content.entries().size() == 221
                           ? std::string()
                           : "entries: " + std::to_string(content.entries().size());
              }));
  }
}

// Once the parent has closed the file, the child opens it like any other process.
TEST_F(CEntryTest, ForkedChildOpensTheFileOnceTheParentHasClosedIt) {
  EXPECT_EQ("", RunCheckInChild([] {
              CRequest r;
              std::string problem = OpenForUpdate(r);
              if (!problem.empty()) return problem;
              int closed[2], checked[2];
              if (pipe(closed) != 0 || pipe(checked) != 0) return std::string("no pipe");
              ChildProcess child([&](int out) {
                ::close(closed[1]);
                std::string found = ChildRequestsAnswerAsOnAClosedFile();
                (void)!write(checked[1], "c", 1);  // The parent holds the file until then.
                char c;
                if (found.empty() && read(closed[0], &c, 1) != 1)
                  found = "the parent did not close";
                CRequest own;
                if (found.empty() && own.Call(action::kOpenInputOutput).front() != 'S')
                  found = "the open answered " + Text(own);
                if (found.empty()) found = WriteEntries(own, "child", 1);
                if (found.empty() && own.Call(action::kClose) != "S00")
                  found = "the close answered " + Text(own);
                found.resize(200, ' ');
                return write(out, found.data(), found.size()) == 200 ? 0 : 1;
              });
              ::close(closed[0]);
              ::close(checked[1]);
              signal(SIGPIPE, SIG_IGN);  // A child that gave up early is reported below.
              if (!(problem = WriteEntries(r, "parent", 5)).empty()) return problem;
              char c;
              if (read(checked[0], &c, 1) != 1)
                return "the child ended with " + DescribeWaitStatus(child.Wait());
              if (r.Call(action::kClose) != "S00") return "close answered " + Text(r);
              (void)!write(closed[1], "c", 1);
              std::string found(200, ' ');
              if (!child.Read(found.data(), found.size()))
                return "the child ended with " + DescribeWaitStatus(child.Wait());
              found.erase(found.find_last_not_of(' ') + 1);
              if (!found.empty()) return "in the child: " + found;
              AddressModel content;
              if (!(problem = CheckWholeFile(kFileName, &content)).empty()) return problem;
              return content.entries().size() == 7
                         ? std::string()
                         : "entries: " + std::to_string(content.entries().size());
            }));
}

// A fork while another thread is inside a request: the child's first request neither
// waits for a lock no thread of its own holds nor finds a request half done.
TEST_F(CEntryTest, ForkWhileAnotherThreadCallsDoesNotHangTheChild) {
  EXPECT_EQ("", RunCheckInChild([] {
              CRequest r;
              std::string problem = OpenForUpdate(r);
              if (!problem.empty()) return problem;
              std::atomic<bool> stop{false};
              std::thread writer([&] {
                CRequest w;
                for (int i = 0; !stop && WriteEntries(w, "thread", 1).empty(); ++i) {
                }
              });
              for (int round = 0; round < 50 && problem.empty(); ++round) {
                problem = RunCheckInChild([] {
                  alarm(10);  // A child that hangs is killed, and the failure names the signal.
                  CRequest c;
                  return c.Call(action::kRead) == "S47" ? std::string()
                                                        : "the read answered " + Text(c);
                });
              }
              stop = true;
              writer.join();
              return problem;
            }));
}

// ---- ADR__REASON ------------------------------------------------------------------------

// This thread's reason as ADR__REASON fills it, with its trailing spaces dropped; "(not
// space-padded)" when a byte after the text is not a space.
std::string Reason() {
  std::array<unsigned char, ADR_REASON_SIZE + 1> area;
  area.fill('#');
  if (ADR__REASON(area.data()) != 0) return "(refused)";
  if (area[ADR_REASON_SIZE] != '#') return "(past the area)";
  std::string text(reinterpret_cast<const char*>(area.data()), ADR_REASON_SIZE);
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Each request ends with the answer and the reason wanted: `reason` is the reason's
// beginning, and the rest of it must be spaces when `whole`.
struct ReasonCase {
  const char* name;
  std::function<std::string(CRequest&)> last;  // Sends the requests; returns the last answer.
  std::string answer;
  const char* reason;
  bool whole;
};

std::string Open(CRequest& r, const char* action) {
  CreateEmptyFile();
  return r.Call(action);
}

std::string WriteOne(CRequest& r) {
  std::memset(r.record.data(), ' ', r.record.size());
  return r.Call(action::kWrite);
}

// A file open for update in another process: the answer to this process's Create.
std::string CreateBesideAnUpdater(CRequest& r) {
  CreateEmptyFile();
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return "no pipe";
  ChildProcess holder([&](int) {
    CRequest own;
    char c;
    return own.Call(action::kOpenInputOutput)[0] == 'S' && write(ready[1], "r", 1) == 1 &&
                   read(done[0], &c, 1) == 1
               ? 0
               : 1;
  });
  char c;
  if (read(ready[0], &c, 1) != 1) return "the holder did not open";
  const std::string answer = r.Call(action::kCreate);
  (void)!write(done[1], "d", 1);
  return answer;
}

// ReWrite of an entry that another process changed since this one read it.
std::string RewriteOfAChangedEntry(CRequest& r) {
  CreateEmptyFile();
  int go[2];
  if (pipe(go) != 0) return "no pipe";
  ChildProcess changer([&](int) {
    CRequest own;
    char c;
    if (read(go[0], &c, 1) != 1) return 1;
    if (own.Call(action::kOpenInputOutput)[0] != 'S') return 1;
    std::memcpy(own.record.data(), "00000001", 8);
    if (own.Call(action::kRead) != "S00") return 2;
    std::memcpy(own.record.data() + rec::kFieldC.offset, "changed", 7);
    return own.Call(action::kRewrite) == "S00" && own.Call(action::kClose) == "S00" ? 0 : 3;
  });
  if (r.Call(action::kOpenInputOutput)[0] != 'S' || WriteOne(r) != "S00" ||
      r.Call(action::kRead) != "S00")
    return "no entry to change";
  if (write(go[1], "g", 1) != 1 || changer.Wait() != 0) return "the other updater failed";
  return r.Call(action::kRewrite);
}

// The reason after a failure of each class of the statuses table, after a class-4 "S",
// after a refusal made without a file operation, and spaces after every other answer.
TEST_F(CEntryTest, TheReasonFollowsTheThreadsLastRequest) {
  const ReasonCase cases[] = {
      {"no request yet", [](CRequest&) { return std::string("none"); }, "none", "", true},
      {"a Create", [](CRequest& r) { return r.Call(action::kCreate); }, "S10", "", true},
      {"a failure, then a success",
       [](CRequest& r) {
         r.Call(action::kOpenInput);
         return Open(r, action::kOpenInput);
       },
       "S10", "", true},
      {"an open of no file", [](CRequest& r) { return r.Call(action::kOpenInput); }, "F35",
       "file status 35, no such file: ", false},
      {"an open of a foreign file",
       [](CRequest& r) {
         WriteBytes(kFileName, std::string(8192, 'x'));
         return r.Call(action::kOpenInput);
       },
       "F39", "file status 39, not an address file of this format", false},
      {"a Read of a number not in the file",
       [](CRequest& r) {
         Open(r, action::kOpenInput);
         std::memcpy(r.record.data(), "00000099", 8);
         return r.Call(action::kRead);
       },
       "F23", "file status 23, no entry with that number or key", false},
      {"a Read on a closed file", [](CRequest& r) { return r.Call(action::kRead); }, "S47",
       "file status 47, the file is not open", false},
      {"a Write on a file open for input",
       [](CRequest& r) {
         Open(r, action::kOpenInput);
         return WriteOne(r);
       },
       "S48", "file status 48, the file is not open for output", false},
      {"a Delete on a file open for input",
       [](CRequest& r) {
         Open(r, action::kOpenInput);
         return r.Call(action::kDelete);
       },
       "S49", "file status 49, the file is not open for input-output", false},
      {"a Create beside an updater", CreateBesideAnUpdater, "F61",
       "file status 61, in use by another process", false},
      {"a ReWrite of an entry changed since", RewriteOfAChangedEntry, "F9C",
       "file status 9C, changed by another program since it was read; nothing was changed", false},
      {"an open of an open file",
       [](CRequest& r) {
         Open(r, action::kOpenInput);
         return r.Call(action::kOpenInput);
       },
       "F10", "the file is already open in this process; close it first", true},
      {"a Close of a closed file", [](CRequest& r) { return r.Call(action::kClose); },
       std::string("F\0\0", 3), "the file is not open in this process; there is nothing to close",
       true},
      {"an FC-KEY outside 00..04",
       [](CRequest& r) {
         Open(r, action::kOpenInput);
         std::memcpy(r.block.data() + fc::kKey.offset, "0\x07", 2);
         return r.Call(action::kStartNotLess);
       },
       "F10", "FC-KEY \"0\\x07\" is not a key of reference \"00\" to \"04\"", true},
      {"an FC-ACTION outside 01..15", [](CRequest& r) { return r.Call("16"); },
       std::string("F\0\0", 3), "FC-ACTION \"16\" is not an action \"01\" to \"15\"", true},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(kFileName);
    EXPECT_EQ("", RunCheckInChild([&] {
                CRequest r;
                const std::string answer = c.last(r);
                if (answer != c.answer) return "answered " + Visible(answer) + " " + Text(r);
                const std::string reason = Reason();
                const bool matches = c.whole ? reason == c.reason : reason.starts_with(c.reason);
                return matches ? std::string() : "the reason is [" + reason + "]";
              }));
  }
}

// Each thread has its own reason: another thread's success leaves it, and it is the
// reason of the thread's own last request.
TEST_F(CEntryTest, EachThreadHasTheReasonOfItsOwnLastRequest) {
  EXPECT_EQ("", RunCheckInChild([] {
              CRequest r;
              if (r.Call(action::kRead) != "S47") return "the read answered " + Text(r);
              std::string other;
              std::thread([&] {
                CRequest own;
                other = own.Call(action::kCreate) == "S10" ? Reason() : "create: " + Text(own);
              }).join();
              if (!other.empty()) return "the other thread's reason is [" + other + "]";
              const std::string mine = Reason();
              return mine.starts_with("file status 47") ? std::string() : "mine is [" + mine + "]";
            }));
}

// A connection string's password or user information never reaches the reason, neither
// from the server engine nor from any text the module passes on.
TEST_F(CEntryTest, TheReasonWithholdsTheConnectionStringsSecrets) {
  for (const std::string database :
       {"host=" + dir() + "/no-server password=sekrit99 connect_timeout=2",
        "postgresql://someone:sekrit99@/adr?host=" + dir() + "/no-server",
        "host=" + dir() + "/no-server password='sek rit99"}) {
    SCOPED_TRACE(database);
    EXPECT_EQ("", RunCheckInChild([&] {
                setenv("ADR_DATABASE", database.c_str(), 1);
                CRequest r;
                if (r.Call(action::kOpenInput) != "F30") return "the open answered " + Text(r);
                const std::string reason = Reason();
                return reason.starts_with("file status 30, input-output error: ") &&
                               reason.find("sekrit") == std::string::npos &&
                               reason.find("someone") == std::string::npos
                           ? std::string()
                           : "the reason is [" + reason + "]";
              }));
  }
  const struct {
    const char* text;
    const char* shown;
  } texts[] = {
      {"password=sekrit host=h", "password=(withheld) host=h"},
      {"user=u password = 'sek rit' port=1", "user=u password = (withheld) port=1"},
      {"PGPASSWORD: \"x y\" or Password: z", "PGPASSWORD: (withheld) or Password: (withheld)"},
      {"at postgresql://u:sekrit@host/db", "at postgresql://(withheld)@host/db"},
      {"see https://example.org/path@x", "see https://example.org/path@x"},
      {"password authentication failed for user \"u\"",
       "password authentication failed for user \"u\""},
  };
  for (const auto& t : texts) EXPECT_EQ(t.shown, withhold_secrets(t.text));
}

// A reason longer than the area is cut before a character it cannot hold whole; control
// characters become spaces.
TEST_F(CEntryTest, TheReasonFillsTheAreaWithWholeCharacters) {
  std::array<Byte, kReasonSize> area;
  const std::string long_text = std::string(kReasonSize - 1, 'a') + "\xc3\x9f" + "tail";
  fill_reason(long_text, area.data());
  EXPECT_EQ(std::string(kReasonSize - 1, 'a') + " ",
            std::string(reinterpret_cast<const char*>(area.data()), area.size()));
  fill_reason("two\nlines\x7f", area.data());
  EXPECT_EQ("two lines ", std::string(reinterpret_cast<const char*>(area.data()), 10));
  EXPECT_EQ(ADR_IO_NULL_ARGUMENT, ADR__REASON(nullptr));
}

}  // namespace
}  // namespace adr::testing
