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
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/adr_io.h"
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

}  // namespace
}  // namespace adr::testing
