// Crash rounds: a child process writes, rewrites and deletes entries through the C entry
// and reports each change before it asks and once it is answered; the parent kills it
// with SIGKILL at a random moment. After every kill the file must open cleanly, hold
// every answered change, hold the one change in flight wholly or not at all, and find
// every entry by each of its keys.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "access/adr_io.h"
#include "tests/address_model.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

// One report of the child: before a request ('?') and after its answer ('!').
struct Report {
  char phase;
  char action[2];
  char answer[3];  // FC-STATUS and FC-FILE-STATUS, after the answer.
  Byte record[kAdrRecordSize];
};

// Text from a small alphabet, so that keys repeat and rewrites move entries among
// duplicates.
void Scramble(std::mt19937& rng, Byte* record, std::uint64_t serial) {
  std::memset(record + rec::kNumber.end(), ' ', kAdrRecordSize - rec::kNumber.end());
  for (Field f : {rec::kFieldA, rec::kFieldB, rec::kFieldC, rec::kFieldD})
    for (std::size_t i = 0; i < 3; ++i) record[f.offset + i] = "aAbBcC"[rng() % 6];
  for (std::size_t i = 0; i < rec::kFieldF.length; ++i) record[rec::kFieldF.offset + i] = '0';
  record[rec::kFieldF.end() - 1] = static_cast<Byte>('0' + rng() % 4);
  std::string tag = "change " + std::to_string(serial);
  std::memcpy(record + rec::kFieldK.offset, tag.data(), tag.size());
}

// The child: opens the file for input-output and changes it until it is killed.
int Changer(int out, unsigned seed, std::vector<std::string> numbers) {
  std::mt19937 rng(seed);
  CRequest r;
  auto report = [&](char phase, const char* action, const std::string& answer) {
    Report m{};
    m.phase = phase;
    std::memcpy(m.action, action, 2);
    std::memcpy(m.answer, answer.data(), std::min<std::size_t>(answer.size(), 3));
    std::memcpy(m.record, r.record.data(), kAdrRecordSize);
    return write(out, &m, sizeof m) == sizeof m;
  };
  // An open answers "S"; its file status is that of the last read of the key bounds.
  if (std::string a = r.Call(action::kOpenInputOutput); a[0] != 'S') {
    std::fprintf(stderr, "child: open answered %s\n", a.c_str());
    return 1;
  }
  for (std::uint64_t serial = 0;; ++serial) {
    unsigned pick = rng() % 100;
    const char* action = pick < 50 ? "09" : pick < 75 ? "08" : pick < 95 ? "10" : "04";
    if (numbers.size() > 200 && pick < 50) action = "10";
    if (numbers.empty() && (action[0] == '1' || action[1] == '8')) action = "09";
    Scramble(rng, r.record.data(), serial);
    std::size_t victim = numbers.empty() ? 0 : rng() % numbers.size();
    if (action[1] == '8' || action[0] == '1')
      std::memcpy(r.record.data(), numbers[victim].data(), rec::kNumber.length);
    if (!report('?', action, "")) return 1;
    std::string answer = r.Call(action);
    if (!report('!', action, answer)) return 1;
    if (answer != "S00") {
      std::fprintf(stderr, "child: %.2s answered %s\n", action, answer.c_str());
      return 1;
    }
    if (action[1] == '9') numbers.push_back(AddressModel::Number(r.record.data()));
    if (action[0] == '1') numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(victim));
    if (action[1] == '4' && r.Call(action::kOpenInputOutput)[0] != 'S') return 1;
  }
}

// The model with the change asked by `asked` applied, as an answer "00" would have left
// it; `answered` is the report of that answer, when there is one. A write takes the number
// its answer gives, else the next number; a delete clears the caller's record, so its
// number is the one asked for.
AddressModel Applied(AddressModel model, const Report& asked, const Report* answered) {
  std::array<Byte, kAdrRecordSize> record;
  std::memcpy(record.data(), asked.record, kAdrRecordSize);
  std::string action(asked.action, 2);
  if (action == "09") {
    std::optional<std::string> next = model.NextNumber();
    if (answered != nullptr) {
      std::memcpy(record.data(), answered->record, rec::kNumber.length);
    } else if (next) {
      std::memcpy(record.data(), next->data(), next->size());
    }
    model.Write(record.data());
  } else if (action == "08") {
    model.Rewrite(record.data());
  } else if (action == "10") {
    model.Delete(AddressModel::Number(record.data()));
  }
  return model;
}

class CrashTest : public TempDirTest {};

// Bounded by ADR_CRASH_ROUNDS (default 60) and ADR_CRASH_SECONDS (default 20).
TEST_F(CrashTest, KilledWriterLosesNothingAnsweredAndHalfAppliesNothing) {
  const int rounds = EnvInt("ADR_CRASH_ROUNDS", 60);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(EnvInt("ADR_CRASH_SECONDS", 20));
  ASSERT_NO_FATAL_FAILURE(CreateEmptyFile());
  AddressModel model;
  model.Create();
  std::mt19937 rng(20240605);
  int round = 0, in_flight_applied = 0, in_flight_absent = 0;
  long long answered = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> numbers;
    for (const auto& [number, stored] : model.entries())
      if (number != kEndMarkerNumber) numbers.push_back(number);
    const unsigned seed = rng();
    // Kill after some reports, or at once (during the open), then after a short pause.
    const int kill_after = rng() % 8 == 0 ? 0 : static_cast<int>(rng() % 400);
    const int pause_us = static_cast<int>(rng() % 300);
    ChildProcess child([&](int out) { return Changer(out, seed, numbers); });
    std::vector<Report> reports;
    Report m;
    bool killed = false;
    while (true) {
      if (!killed && static_cast<int>(reports.size()) >= kill_after) {
        usleep(static_cast<useconds_t>(pause_us));
        child.Kill();
        killed = true;
      }
      if (!child.Read(&m, sizeof m)) break;
      reports.push_back(m);
    }
    int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself: " << DescribeWaitStatus(status);

    // Every answered change is in the model; the one asked and not answered may or may
    // not have happened.
    const Report* in_flight = nullptr;
    for (const Report& r : reports) {
      if (r.phase == '?') {
        in_flight = &r;
      } else {
        ASSERT_EQ("S00", std::string(r.answer, 3)) << std::string(r.action, 2);
        if (in_flight == nullptr) FAIL() << "an answer without its request";
        model = Applied(model, *in_flight, &r);
        in_flight = nullptr;
        ++answered;
      }
    }
    AddressModel content;
    std::string problem = CheckWholeFile("PXADR.DAT", &content);
    ASSERT_EQ("", problem);
    if (content == model) {
      if (in_flight != nullptr) ++in_flight_absent;
      continue;
    }
    ASSERT_NE(nullptr, in_flight) << "the file differs from what was answered:\n"
                                  << DescribeDifference(model, content);
    AddressModel with = Applied(model, *in_flight, nullptr);
    ASSERT_TRUE(content == with) << "the change in flight (" << std::string(in_flight->action, 2)
                                 << ") is half applied or something else changed:\n"
                                 << DescribeDifference(with, content);
    model = with;
    ++in_flight_applied;
  }
  std::printf(
      "crash rounds: %d, answered changes: %lld, in flight at the kill: %d applied, %d not\n",
      round, answered, in_flight_applied, in_flight_absent);
  EXPECT_GE(round, std::min(rounds, 5));
}

// Kills during Create: a child creates the file again and again (Create, Close) and is
// killed at a random moment. Every kill leaves the earlier file, with its entries, or a
// complete new one, and no other file beside it but the one new file a kill cut short.
TEST_F(CrashTest, KilledCreateLeavesTheEarlierFileOrACompleteNewOne) {
  const int rounds = EnvInt("ADR_CREATE_KILL_ROUNDS", 150);
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
              CRequest r;
              if (r.Call(action::kCreate) != "S10" || r.Call(action::kClose) != "S00" ||
                  r.Call(action::kOpenInputOutput) != "S10")
                return 1;
              for (int i = 0; i < 3; ++i) {
                std::memset(r.record.data(), ' ', r.record.size());
                if (r.Call(action::kWrite) != "S00") return 1;
              }
              return r.Call(action::kClose) == "S00" ? 0 : 1;
            })));
  namespace fs = std::filesystem;
  fs::copy_file(kFileName, "earlier");
  std::mt19937 rng(20241223);
  int earlier = 0, renewed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::copy_file("earlier", kFileName, fs::copy_options::overwrite_existing);
    ChildProcess child([](int) {
      for (CRequest r;;) {
        r.Call(action::kCreate);
        r.Call(action::kClose);
      }
      return 0;
    });
    usleep(static_cast<useconds_t>(rng() % 3000));
    child.Kill();
    child.Wait();
    AddressModel content;
    ASSERT_EQ("", CheckWholeFile(kFileName, &content));
    const std::size_t entries = content.entries().size() - 1;  // Less the end marker.
    ASSERT_TRUE(entries == 3 || entries == 0) << entries << " entries";
    ++(entries == 3 ? earlier : renewed);
    for (const auto& f : fs::directory_iterator("."))
      ASSERT_TRUE(f.path() == "./earlier" || f.path() == "./PXADR.DAT" ||
                  f.path() == "./PXADR.DAT.new" || f.path() == "./PXADR.DAT-lock" ||
                  f.path() == "./PXADR.DAT-closed" || f.path() == "./PXADR.DAT-gate" ||
                  f.path() == "./PXADR.DAT-holders")
          << f.path();
  }
  std::printf("create kills: %d left the earlier file, %d a new one\n", earlier, renewed);
}

}  // namespace
}  // namespace adr::testing
