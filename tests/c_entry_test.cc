// The C entry as callers meet it: null arguments, several threads at once, a fork while
// the file is open. Each case runs in a child process, so that a crash is a failure
// with its signal rather than the end of the test program.
#include <adr_io.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    if (r.Call("01") != "S10") return "create answered " + Text(r);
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
      if (r.block != block || r.record != record) return std::string(c.name) + ": changed bytes";
    }
    // The file is still open: none of the refused closes ran.
    if (r.Call("04") != "S00") return "close answered " + Text(r);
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
    if (opener.Call("01") != "S10" || opener.Call("04") != "S00" || opener.Call("03") != "S10")
      return "the open answered " + Text(opener);
    std::array<std::string, kThreads> problems;
    std::array<std::vector<std::string>, kThreads> numbers;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &problems, &numbers] {
        CRequest r;
        for (int i = 0; i < kWritesPerThread && problems[t].empty(); ++i) {
          const std::string text = "thread " + std::to_string(t) + " entry " + std::to_string(i);
          std::memset(r.record.data(), ' ', r.record.size());
          std::memcpy(r.record.data() + rec::kFieldC.offset, text.data(), text.size());
          if (r.Call("09") != "S00") problems[t] = "write answered " + Text(r);
          const std::string number(reinterpret_cast<const char*>(r.record.data()), 8);
          std::memset(r.record.data() + rec::kFieldC.offset, 'x', text.size());
          if (problems[t].empty() && r.Call("05") != "S00") problems[t] = "read answered " + Text(r);
          if (problems[t].empty() &&
              std::memcmp(r.record.data() + rec::kFieldC.offset, text.data(), text.size()) != 0)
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
      return "numbers given: " + std::to_string(given.size()) + ", from " + *given.begin() +
             " to " + *given.rbegin();
    return opener.Call("04") == "S00" ? std::string() : "close answered " + Text(opener);
  }));
}

// A process may end while other threads are still calling: the module ends after the
// request in progress and the process exits cleanly.
TEST_F(CEntryTest, ExitWhileOtherThreadsCallEndsCleanly) {
  CreateEmptyFile();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
      CRequest opener;
      if (opener.Call("02") != "S10") return 1;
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
    }))) << "round " << round;
  }
}

}  // namespace
}  // namespace adr::testing
