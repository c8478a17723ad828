// Four updaters and four browsing readers at once, each a process of its own with its own
// module run, killed at random, in rounds; after each round the file is held against what
// the updaters were answered. On every backend.
//
// Each entry's content follows from a token in ADR-FIELD-A, so a reader that meets any mix
// of two entries sees it. Each updater logs the begin and the answer of every change to a
// file it appends to, one write per line, with a ticket from a counter all processes share:
// a change took effect between its begin and its answer (or its updater's death).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "choice/engine_choice.h"
#include "tests/adr_io_fixture.h"
#include "tests/fault_support.h"

namespace adr::testing {
namespace {

constexpr int kUpdaters = 4;
constexpr int kReaders = 4;
constexpr int kRounds = 6;
constexpr int kSecondsPerBackend = 15;   // Rounds stop here even before kRounds.
constexpr int kRoundMillis = 1200;       // Each round's run before its survivors are stopped.
constexpr int kKillsPerRound = 3;        // Of the eight processes, at random moments.
constexpr int kChangesPerUpdater = 300;  // Per round, at most.
constexpr int kInitialEntries = 30;
constexpr int kTargetWindow = 40;  // ReWrites and Deletes pick among the newest numbers.
constexpr int kReadsPerBrowse = 25;

// What all processes share: the ticket counter and the stop flag.
struct Shared {
  std::atomic<std::uint64_t> ticket{1};
  std::atomic<bool> stop{false};
};
Shared* MapShared() {
  void* p =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return new (p) Shared;
}

constexpr std::size_t kTokenLength = 12;  // "u3r05-000123", "init-0000001"

// The content of the entry carrying `token`: bytes 38 to 349 of the stored record.
std::string Content(const std::string& token) {
  std::string c(kFileRecordSize - rec::kFieldA.offset, ' ');
  auto put = [&](const Field& f, const std::string& text) {
    c.replace(f.offset - rec::kFieldA.offset, text.size(), text);
  };
  std::uint64_t h = 1469598103934665603ull;
  for (char ch : token) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  auto letters = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i, h /= 26) s += static_cast<char>('a' + h % 26);
    return s;
  };
  put(rec::kFieldA, token);
  put(rec::kFieldB, letters(3));
  put(rec::kFieldC, letters(3) + token);
  put(rec::kFieldD, letters(4) + token);
  put(rec::kFieldF, std::to_string(100'000'000 + h % 900'000'000));
  put(rec::kFieldK, "content of " + token);
  return c;
}
std::string TokenOf(const Byte* record) {
  return std::string(reinterpret_cast<const char*>(record) + rec::kFieldA.offset, kTokenLength);
}
std::string NumberOf(const Byte* record) {
  return std::string(reinterpret_cast<const char*>(record), 8);
}
// True when the entry's content is the one its token makes: whole, not a mix of two.
bool Whole(const Byte* record) {
  return std::memcmp(record + rec::kFieldA.offset, Content(TokenOf(record)).data(),
                     kFileRecordSize - rec::kFieldA.offset) == 0;
}
// Fills an address record with the entry carrying `token`; ADR-NUMBER becomes spaces.
void SetEntry(Byte* record, const std::string& token) {
  std::memset(record, ' ', kAdrRecordSize);
  std::memcpy(record + rec::kFieldA.offset, Content(token).data(),
              kFileRecordSize - rec::kFieldA.offset);
}

// One line of an updater's log. A begin names the change (for a Write, no number yet) and,
// for a ReWrite or Delete, the ticket taken once the Read before it was answered; an
// answer carries the outcome ("S00", "F9C", "F23") and, for a Write, the number given.
struct LogLine {
  std::uint64_t ticket;
  std::uint64_t read_ticket;
  char kind;  // 'B' begin, 'A' answer
  char op;    // 'W' Write, 'R' ReWrite, 'D' Delete
  char outcome[3];
  char number[8];
  char token[kTokenLength];
};

std::string LogName(int round, int updater) {
  return "round" + std::to_string(round) + "-updater" + std::to_string(updater) + ".log";
}

// Child processes report a broken rule on `out` and exit 1.
int Fail(int out, const std::string& why) {
  (void)!write(out, why.data(), why.size());
  return 1;
}

int Updater(int out, Shared* shared, int round, int id, unsigned seed, int highest) {
  const int log = ::open(LogName(round, id).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::mt19937 rng(seed);
  CRequest r;
  if (std::string got = r.Call(action::kOpenInputOutput); got != "S00")
    return Fail(out, "open answered " + got);
  auto append = [&](char kind, char op, const std::string& outcome, const std::string& number,
                    const std::string& token, std::uint64_t read_ticket = 0) {
    LogLine l{shared->ticket.fetch_add(1), read_ticket, kind, op, {}, {}, {}};
    std::memcpy(l.outcome, outcome.data(), std::min<std::size_t>(3, outcome.size()));
    std::memcpy(l.number, number.data(), std::min<std::size_t>(8, number.size()));
    std::memcpy(l.token, token.data(), std::min(kTokenLength, token.size()));
    return write(log, &l, sizeof l) == sizeof l;
  };
  for (int i = 0; i < kChangesPerUpdater && !shared->stop; ++i) {
    char token[kTokenLength + 1];
    std::snprintf(token, sizeof token, "u%dr%02d-%06d", id, round, i);
    const unsigned pick = rng() % 10;
    if (pick < 4) {
      SetEntry(r.record.data(), token);
      if (!append('B', 'W', "", "", token)) return Fail(out, "log write failed");
      std::string got = r.Call(action::kWrite);
      if (got != "S00") return Fail(out, "write answered " + got);
      highest = std::max(highest, std::stoi(NumberOf(r.record.data())));
      if (!append('A', 'W', got, NumberOf(r.record.data()), token))
        return Fail(out, "log write failed");
      continue;
    }
    const char op = pick < 8 ? 'R' : 'D';
    const std::string number =
        RecordNumber(std::max(1, highest - static_cast<int>(rng() % kTargetWindow)));
    std::memcpy(r.record.data(), number.data(), 8);
    if (std::string got = r.Call(action::kRead); got != "S00") {
      if (got == "F23") continue;
      return Fail(out, "read answered " + got);
    }
    const std::uint64_t read_ticket = shared->ticket.fetch_add(1);
    if (!Whole(r.record.data())) return Fail(out, "read a torn entry " + number);
    const std::string handed_over = TokenOf(r.record.data());
    usleep(rng() % 1000);  // Room for another updater to change it meanwhile.
    if (op == 'R') {
      SetEntry(r.record.data(), token);
      std::memcpy(r.record.data(), number.data(), 8);
    }
    if (!append('B', op, "", number, op == 'R' ? token : "", read_ticket))
      return Fail(out, "log write failed");
    std::string got = r.Call(op == 'R' ? action::kRewrite : action::kDelete);
    if (got != "S00" && got != "F9C" && got != "F23")
      return Fail(out, std::string(1, op) + " answered " + got);
    if (!append('A', op, got, number, "")) return Fail(out, "log write failed");
    if (got == "F9C") {
      // Refused: someone else changed or deleted the entry since it was read.
      std::memcpy(r.record.data(), number.data(), 8);
      std::string again = r.Call(action::kRead);
      if (again == "S00" && TokenOf(r.record.data()) == handed_over)
        return Fail(out, "refused a change of " + number + " that no one had changed");
    }
  }
  std::string closed = r.Call(action::kClose);
  return closed == "S00" ? 0 : Fail(out, "close answered " + closed);
}

// Browses from random places in random keys until stopped; every entry it meets is whole.
int Reader(int out, Shared* shared, unsigned seed) {
  std::mt19937 rng(seed);
  CRequest r;
  if (std::string got = r.Call(action::kOpenInput); got != "S00")
    return Fail(out, "open answered " + got);
  while (!shared->stop) {
    char token[kTokenLength + 1];
    std::snprintf(token, sizeof token, "x%011u", static_cast<unsigned>(rng()));
    SetEntry(r.record.data(), token);
    std::memcpy(r.record.data(), RecordNumber(1 + static_cast<int>(rng() % 2000)).data(), 8);
    const std::string key = "0" + std::to_string(rng() % 5);
    std::memcpy(r.block.data() + fc::kKey.offset, key.data(), 2);
    std::string got = r.Call(action::kStartNotLess);
    if (got == "F23") continue;
    if (got != "S00") return Fail(out, "start in key " + key + " answered " + got);
    for (int i = 0; i < kReadsPerBrowse; ++i) {
      got = r.Call(action::kReadNext);
      if (got[0] == 'E') break;
      if (got != "S00") return Fail(out, "read next answered " + got);
      if (!Whole(r.record.data()))
        return Fail(out, "met a torn entry " + NumberOf(r.record.data()));
    }
  }
  std::string closed = r.Call(action::kClose);
  return closed == "S00" ? 0 : Fail(out, "close answered " + closed);
}

// A change as the logs tell it: it took effect, if at all, between `begin` and `end`; a
// ReWrite or Delete read its entry before `read`.
struct Change {
  int updater;
  char op;
  std::string number, token;  // A Write killed before its answer has no number.
  std::uint64_t read, begin, end;
  bool answered;  // Answered "S00"; else killed before its answer and maybe made.
};
struct RoundLog {
  std::vector<Change> made;       // Answered "S00" or in flight at a kill.
  std::set<std::string> refused;  // Tokens of ReWrites answered "F9C" or "F23".
  std::string problem;
};

RoundLog ReadLogs(int round, const std::uint64_t (&killed_at)[kUpdaters]) {
  RoundLog log;
  for (int id = 0; id < kUpdaters; ++id) {
    const std::string bytes = FileBytes(LogName(round, id).c_str());
    std::vector<LogLine> lines(bytes.size() / sizeof(LogLine));
    // An updater killed before its first line leaves an empty log.
    if (!lines.empty()) std::memcpy(lines.data(), bytes.data(), lines.size() * sizeof(LogLine));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const LogLine& b = lines[i];
      Change c{id,
               b.op,
               std::string(b.number, 8),
               std::string(b.token, kTokenLength),
               b.read_ticket,
               b.ticket,
               0,
               false};
      if (c.op == 'W') c.number.clear();
      if (i + 1 < lines.size()) {
        const LogLine& a = lines[++i];
        c.end = a.ticket;
        const std::string outcome(a.outcome, 3);
        if (outcome != "S00") {
          if (c.op == 'R') log.refused.insert(c.token);
          continue;
        }
        c.answered = true;
        if (c.op == 'W') c.number.assign(a.number, 8);
      } else if (killed_at[id] != 0) {
        c.end = killed_at[id];
      } else {
        log.problem += "updater " + std::to_string(id) + " left a change unanswered; ";
        continue;
      }
      log.made.push_back(c);
    }
  }
  return log;
}

// Number -> token of every entry, end marker aside, read through the keyed file.
std::string ReadFile(std::map<std::string, std::string>* entries) {
  std::unique_ptr<KeyedFile> f = make_keyed_file();
  FileStatus s = f->open(kFileName, OpenMode::kInput);
  if (!s.ok()) return "open for input answered " + s.ToString();
  AdrFileRecord area{};
  if (!(s = f->start(KeyNumber::kNumber, Relation::kNotLess, area)).ok())
    return "start answered " + s.ToString();
  std::string problem;
  while ((s = f->read_next(area)).ok()) {
    if (area[0] == 0xFF) continue;
    if (!Whole(area.data())) problem += "entry " + Visible(area.data(), 8) + " is torn; ";
    (*entries)[NumberOf(area.data())] = TokenOf(area.data());
  }
  if (!s.is_at_end()) problem += "walk answered " + s.ToString() + "; ";
  f->close();
  return problem;
}

// Holds the file after a round against the logs: each entry is what the last change of
// its number made (any of them that no answered change surely followed), a killed Write
// may be there once, a refused change never; Writes that began after another was answered
// got a higher number, unless that one's number was deleted in between.
std::string HoldAgainstLogs(const std::map<std::string, std::string>& before, const RoundLog& log,
                            const std::map<std::string, std::string>& after) {
  std::string problems;
  std::map<std::string, std::vector<const Change*>> by_number;
  std::set<std::string> killed_writes;
  for (const Change& c : log.made) {
    if (c.number.empty()) {
      killed_writes.insert(c.token);
    } else {
      by_number[c.number].push_back(&c);
    }
  }
  std::set<std::string> numbers;
  for (const auto* m : {&before, &after})
    for (const auto& [n, t] : *m) numbers.insert(n);
  for (const auto& [n, cs] : by_number) numbers.insert(n);
  const std::string kAbsent;
  std::set<std::string> seen_tokens;
  for (const std::string& n : numbers) {
    const auto& cs = by_number[n];
    auto surely_followed = [&](std::uint64_t end) {
      return std::any_of(cs.begin(), cs.end(),
                         [&](const Change* d) { return d->answered && d->begin > end; });
    };
    std::set<std::string> allowed;
    if (!surely_followed(0)) allowed.insert(before.count(n) ? before.at(n) : kAbsent);
    for (const Change* c : cs)
      if (!surely_followed(c->end)) allowed.insert(c->op == 'D' ? kAbsent : c->token);
    auto it = after.find(n);
    const std::string& got = it == after.end() ? kAbsent : it->second;
    if (!seen_tokens.insert(got).second && got != kAbsent)
      problems += "token " + got + " stored twice; ";
    if (allowed.count(got)) continue;
    if (allowed.count(kAbsent) && killed_writes.count(got)) continue;
    problems += "entry " + n + " holds " + (got.empty() ? "nothing" : got) + ", expected one of";
    for (const std::string& a : allowed) problems += " " + (a.empty() ? "nothing" : a);
    problems += "; ";
  }
  for (const auto& [n, t] : after)
    if (log.refused.count(t)) problems += "refused change " + t + " stored at " + n + "; ";
  // No update lost unseen: a ReWrite or Delete went ahead only when no other change of its
  // entry was surely made between its Read and its request.
  for (const Change& a : log.made) {
    if (a.op == 'W' || !a.answered) continue;
    for (const Change* b : by_number[a.number])
      if (b->updater != a.updater && b->answered && b->begin > a.read && b->end < a.begin)
        problems += "change " + std::string(1, a.op) + " of " + a.number + " by updater " +
                    std::to_string(a.updater) + " went ahead over the " + std::string(1, b->op) +
                    " of updater " + std::to_string(b->updater) +
                    " between its Read and its request; ";
  }

  for (const Change& w1 : log.made) {
    if (w1.op != 'W' || !w1.answered) continue;
    for (const Change& w2 : log.made) {
      if (w2.op != 'W' || !w2.answered || w2.begin <= w1.end || w2.number > w1.number) continue;
      const bool deleted_between =
          std::any_of(log.made.begin(), log.made.end(), [&](const Change& d) {
            return d.op == 'D' && d.number == w1.number && d.end > w1.end && d.begin < w2.end;
          });
      if (!deleted_between)
        problems += "write " + w2.token + " got " + w2.number + " after " + w1.token + " got " +
                    w1.number + "; ";
    }
  }
  return problems;
}

class UpdateStressTest : public AdrIoBackendTest {};

TEST_P(UpdateStressTest, UpdatersAndReadersKilledAtRandomKeepEveryAnsweredChange) {
  std::random_device device;
  const unsigned seed =
      static_cast<unsigned>(EnvInt("ADR_STRESS_SEED", static_cast<int>(device() >> 1)));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ADR_STRESS_SEED repeats it)");
  std::mt19937 rng(seed);
  Shared* shared = MapShared();

  Call(action::kCreate);
  Call(action::kClose);
  Call(action::kOpenInputOutput);
  for (int i = 1; i <= kInitialEntries; ++i) {
    SetEntry(record.data(),
             "init-" + std::string(7 - std::to_string(i).size(), '0') + std::to_string(i));
    Call(action::kWrite);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  Call(action::kClose);
  std::map<std::string, std::string> entries;
  ASSERT_EQ("", ReadFile(&entries));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSecondsPerBackend);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    shared->stop = false;
    const int highest = entries.empty() ? 1 : std::stoi(entries.rbegin()->first);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int id = 0; id < kUpdaters; ++id) {
      const unsigned s = rng();
      children.push_back(std::make_unique<ChildProcess>(
          [=](int out) { return Updater(out, shared, round, id, s, highest); }));
    }
    for (int id = 0; id < kReaders; ++id) {
      const unsigned s = rng();
      children.push_back(
          std::make_unique<ChildProcess>([=](int out) { return Reader(out, shared, s); }));
    }

    std::vector<std::pair<int, std::size_t>> kills;  // (milliseconds into the round, child)
    for (int k = 0; k < kKillsPerRound; ++k)
      kills.push_back({static_cast<int>(rng() % kRoundMillis), rng() % children.size()});
    std::sort(kills.begin(), kills.end());
    std::uint64_t killed_at[kUpdaters] = {};
    std::set<std::size_t> killed;  // Those a kill ended; one that had ended by itself is not.
    const auto round_start = std::chrono::steady_clock::now();
    for (const auto& [ms, child] : kills) {
      std::this_thread::sleep_until(round_start + std::chrono::milliseconds(ms));
      if (killed.count(child)) continue;
      children[child]->Kill();
      if (!WIFSIGNALED(children[child]->Wait())) continue;
      killed.insert(child);
      if (child < kUpdaters) killed_at[child] = shared->ticket.fetch_add(1);
    }
    std::this_thread::sleep_until(round_start + std::chrono::milliseconds(kRoundMillis));
    shared->stop = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (killed.count(i)) continue;
      const int status = children[i]->Wait();
      std::string why;
      char c;
      while (children[i]->Read(&c, 1)) why += c;
      EXPECT_EQ("exit 0", DescribeWaitStatus(status))
          << (i < kUpdaters ? "updater " : "reader ") << i % kUpdaters << ": " << why;
    }
    // A killed session's statement may still run on the server: end it before looking.
    if (backend() == Backend::kPg) schema_.TerminateSessions();

    const RoundLog log = ReadLogs(round, killed_at);
    EXPECT_EQ("", log.problem);
    std::map<std::string, std::string> after;
    ASSERT_EQ("", ReadFile(&after));
    EXPECT_EQ("", HoldAgainstLogs(entries, log, after));
    KeyedFileCheck check = make_keyed_file()->check(kFileName, {});
    EXPECT_TRUE(check.ok()) << (check.problems.empty() ? "not readable" : check.problems.front());
    if (HasFailure()) break;
    entries.swap(after);
  }
  munmap(shared, sizeof(Shared));
}

ADR_ON_EVERY_BACKEND(UpdateStressTest);

}  // namespace
}  // namespace adr::testing
