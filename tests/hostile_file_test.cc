// Hostile files and disks: a PXADR.DAT that is not an address file, a truncated or
// damaged copy of a real one, a disk that fills during writes, a folder without write
// permission. Each case runs in a child process, so that a crash shows as a failure of
// the case instead of ending the test program.
#include <adr_io.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "choice/settings.h"
#include "loader/loader.h"
#include "storage/lmdb/durability.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/lmdb/salvage.h"
#include "tests/address_model.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

// A close stamp's time of writing long after any change: a stamp forged by a test is
// trusted as a clean close's would be.
constexpr std::uint64_t kLongAfter = ~std::uint64_t{0};

constexpr char kPath[] = "PXADR.DAT";

// What a child found in a file; the exit code of the child.
enum Outcome {
  kIntact = 0,      // Opened; everything read back as written.
  kDamageReported,  // Opened; some reads answered "30" for damage, none returned it as data.
  kRefused,         // The open answered "39", or "30" for damage.
  kDamageReturned,  // A read answered "00" with bytes that were never written.
  kWrongStatus,     // An answer outside those above.
};

const char* OutcomeName(int status) {
  if (!WIFEXITED(status)) return "crash";
  switch (WEXITSTATUS(status)) {
    case kIntact:
      return "intact";
    case kDamageReported:
      return "damage reported";
    case kRefused:
      return "refused";
    case kDamageReturned:
      return "damage returned as good data";
    default:
      return "wrong status";
  }
}

// Opens the file through the module and, when it opens, reads every entry by number and
// walks every key both ways through the keyed file, comparing each record read with
// `good`. Then, for input-output, changes the file and checks what it reads back.
int Examine(const AddressModel& good, bool update) {
  {
    CRequest r;
    std::string opened = r.Call(update ? "03" : "02");
    if (opened[0] != 'S') {
      if (opened == "F39" || opened == "F30") return kRefused;
      std::fprintf(stderr, "open answered %s\n", opened.c_str());
      return kWrongStatus;
    }
    r.Call(action::kClose);
  }
  LmdbKeyedFile f;
  FileStatus s = f.open(kPath, update ? OpenMode::kInputOutput : OpenMode::kInput,
                        settings_from_environment().open);
  if (!s.ok()) {
    if (s == FileStatus::Foreign() || s.is_damage()) return kRefused;
    std::fprintf(stderr, "keyed-file open answered %s\n", s.ToString().c_str());
    return kWrongStatus;
  }
  bool reported = false;
  auto check = [&](FileStatus st, const AdrFileRecord& area) {
    if (st.ok()) {
      auto it = good.entries().find(AddressModel::Number(area.data()));
      if (it == good.entries().end() ||
          std::memcmp(it->second.data(), area.data(), kFileRecordSize) != 0)
        return false;
    } else if (st.is_damage()) {
      reported = true;
    }
    return true;
  };
  AdrFileRecord area;
  for (const auto& [number, stored] : good.entries()) {
    std::memcpy(area.data(), number.data(), number.size());
    s = f.read(area);
    if (!check(s, area)) return kDamageReturned;
    if (!s.ok() && !s.is_damage() && s != FileStatus::NotFound()) {
      std::fprintf(stderr, "read of %s answered %s\n", number.c_str(), s.ToString().c_str());
      return kWrongStatus;
    }
  }
  for (int k = 1; k <= kKeyCount; ++k) {
    for (bool forward : {true, false}) {
      area.fill(forward ? 0x00 : 0xFF);
      s = f.start(static_cast<KeyNumber>(k), forward ? Relation::kNotLess : Relation::kEqual, area);
      if (s.is_damage()) reported = true;
      if (!s.ok()) continue;
      for (std::size_t i = 0; i <= good.size() + 1; ++i) {
        s = forward ? f.read_next(area) : f.read_previous(area);
        if (!check(s, area)) return kDamageReturned;
        if (!s.ok()) break;
      }
    }
  }
  if (update) {
    AdrFileRecord r;
    r.fill(' ');
    std::memcpy(r.data(), "00000007", 8);
    std::memcpy(r.data() + rec::kFieldK.offset, "rewritten", 9);
    FileStatus rewritten = f.rewrite(r, nullptr);
    if (rewritten.is_damage()) reported = true;
    std::memcpy(r.data(), "00000008", 8);
    if (f.remove(r, nullptr).is_damage()) reported = true;
    std::memcpy(r.data(), "00099999", 8);
    if (f.write(r).is_damage()) reported = true;
    std::memcpy(r.data(), "00000007", 8);
    s = f.read(r);
    if (rewritten.ok() && s.ok() &&
        std::memcmp(r.data() + rec::kFieldK.offset, "rewritten", 9) != 0)
      return kDamageReturned;
  }
  f.close();
  return reported ? kDamageReported : kIntact;
}

class HostileFileTest : public TempDirTest {
 protected:
  // The loader's file of 625 entries, its bytes and its content. The damage is done to a
  // cleanly closed file, which a plain open trusts: every open here walks the pages.
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("ADR_VERIFY", "full", 1);
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] { return run_loader(ADR__IO); })));
    real_ = FileBytes(kPath);
    ASSERT_EQ("", CheckWholeFile(kPath, &good_));
    ASSERT_EQ(626u, good_.size());
  }
  void TearDown() override {
    unsetenv("ADR_VERIFY");
    TempDirTest::TearDown();
  }

  // Puts `bytes` in place of the file and examines it in a child; the file's bytes must
  // be as they were unless the child updated it.
  std::string Try(const std::string& bytes, bool update) {
    WriteBytes(kPath, bytes);
    int status = RunInChild([&] { return Examine(good_, update); });
    if (!update && FileBytes(kPath) != bytes) return "bytes changed";
    return OutcomeName(status) + (WIFEXITED(status) ? "" : ": " + DescribeWaitStatus(status));
  }

  std::string real_;
  AddressModel good_;
};

TEST_F(HostileFileTest, ForeignShortAndTruncatedFilesAreRefused) {
  std::map<std::string, std::string> cases = {
      {"text file", "Dear reader,\nthis is not an address file.\n" + std::string(9000, 'x')},
      {"zero bytes", ""},
      {"one byte", "\x01"},
  };
  const std::size_t page = 4096;
  const std::size_t pages = real_.size() / page;
  for (std::size_t cut = 1; cut < pages; cut += cut < 4 || cut + 4 > pages ? 1 : 7) {
    cases["cut at page " + std::to_string(cut)] = real_.substr(0, cut * page);
    cases["cut inside page " + std::to_string(cut)] = real_.substr(0, cut * page + 1000);
  }
  cases["last byte gone"] = real_.substr(0, real_.size() - 1);
  std::map<std::string, int> tally;
  for (const auto& [name, bytes] : cases) {
    for (bool update : {false, true}) {
      std::string got = Try(bytes, update);
      ++tally[got];
      EXPECT_EQ("refused", got) << name << (update ? " (input-output)" : " (input)");
    }
  }
  std::printf("foreign and truncated files:");
  for (const auto& [what, n] : tally) std::printf(" %s %d;", what.c_str(), n);
  std::printf("\n");
}

// A hole holds zero bytes, where no stored record begins: the search of a file's bytes for
// intact records, which tells a damaged address file from a foreign one and salvages it,
// passes over holes and finds the records past one as anywhere else. Reading the zeros, a
// sparse file of terabytes held an open, --stat or a salvage for hours.
TEST_F(HostileFileTest, TheSearchForStoredRecordsPassesOverHoles) {
  constexpr off_t kHole = off_t{1} << 42;  // 4 TiB, none of it on disk.
  const int fd = ::open(kPath, O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  if (ftruncate(fd, kHole) != 0 || lseek(fd, 0, SEEK_DATA) >= 0 || errno != ENXIO) {
    ::close(fd);
    GTEST_SKIP() << "no sparse file of 4 TiB here, or its holes cannot be told";
  }
  LmdbKeyedFile f;
  EXPECT_EQ(FileStatus::Foreign(), f.open(kPath, OpenMode::kInput));
  EXPECT_EQ(0u, salvage_file(kPath).copies);

  // The loader's file past the hole, its header pages zero: damaged, and salvaged whole.
  const std::string body = real_.substr(2 * 4096);
  ASSERT_EQ(static_cast<ssize_t>(body.size()), pwrite(fd, body.data(), body.size(), kHole + 12345));
  ::close(fd);
  EXPECT_TRUE(f.open(kPath, OpenMode::kInput).is_damage());
  const SalvageResult salvaged = salvage_file(kPath);
  ASSERT_TRUE(salvaged.status.ok()) << salvaged.status.ToString();
  ASSERT_EQ(good_.size(), salvaged.records.size());
  for (const LoadRecord& r : salvaged.records) {
    const std::string number(reinterpret_cast<const char*>(r.record.data()), 8);
    const auto it = good_.entries().find(number);
    ASSERT_NE(it, good_.entries().end()) << number;
    EXPECT_EQ(0, std::memcmp(it->second.data(), r.record.data(), kFileRecordSize)) << number;
  }
}

void Put16(std::string& bytes, std::size_t at, std::uint16_t v) { std::memcpy(&bytes[at], &v, 2); }
std::uint16_t Get16(const std::string& bytes, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, &bytes[at], 2);
  return v;
}
std::uint64_t Get64(const std::string& bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, &bytes[at], 8);
  return v;
}

// Each kind of damage that LMDB itself would trust, made on purpose: all are refused at
// open with "30". Unchecked, the first lost an entry without a trace and the others
// crashed the process (SIGSEGV, SIGBUS, an assertion's abort) or looped.
// The root of the records' tree of a file with two levels (a branch page), reached as
// LMDB does from the newer meta page and the main database, and the leaf its first node
// leads to: their offsets in `bytes`, npos when the tree is not so.
std::pair<std::size_t, std::size_t> FirstRecordsLeaf(const std::string& bytes) {
  const std::size_t meta = Get64(bytes, 144) < Get64(bytes, 4096 + 144) ? 4096 : 0;
  const std::size_t main_root = Get64(bytes, meta + 128) * 4096;
  for (std::size_t i = 0; i < (Get16(bytes, main_root + 12) - 16u) / 2; ++i) {
    std::size_t node = main_root + Get16(bytes, main_root + 16 + 2 * i);
    std::size_t key_size = Get16(bytes, node + 6);
    if (bytes.compare(node + 8, key_size, "records") != 0) continue;
    if (Get16(bytes, node + 8 + key_size + 6) != 2) break;
    const std::size_t branch = Get64(bytes, node + 8 + key_size + 40) * 4096;
    const std::size_t branch_node = branch + Get16(bytes, branch + 16);
    return {branch, (Get64(bytes, branch_node) & 0xFFFFFFFFFFFF) * 4096};
  }
  return {std::string::npos, std::string::npos};
}

TEST_F(HostileFileTest, DamagedPagesThatLmdbWouldTrustAreRefusedAtOpen) {
  const auto [branch, leaf] = FirstRecordsLeaf(real_);
  ASSERT_NE(std::string::npos, branch) << "the records' tree has not two levels";
  const std::size_t branch_node = branch + Get16(real_, branch + 16);
  const std::size_t leaf_node = leaf + Get16(real_, leaf + 16);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"a leaf claims one entry fewer",
       [&](std::string& b) { Put16(b, leaf + 12, Get16(b, leaf + 12) - 2); }},
      {"a leaf claims more entries than it has room for",
       [&](std::string& b) { Put16(b, leaf + 12, 4000); }},
      {"a node past the end of its page", [&](std::string& b) { Put16(b, leaf + 16, 4094); }},
      {"a key longer than its page", [&](std::string& b) { Put16(b, leaf_node + 6, 0xFFFF); }},
      {"a record longer than its page", [&](std::string& b) { Put16(b, leaf_node + 2, 0x00FF); }},
      {"a leaf marked as a branch", [&](std::string& b) { b[leaf + 10] = 1; }},
      {"a child page past the end of the file",
       [&](std::string& b) { Put16(b, branch_node + 2, 0x7FFF); }},
      {"a child page that is its own parent",
       [&](std::string& b) {
         std::uint64_t self = branch / 4096;
         std::memcpy(&b[branch_node], &self, 4);
         Put16(b, branch_node + 4, 0);
       }},
      {"a page that holds another page's number", [&](std::string& b) { b[leaf] ^= 1; }},
  };
  for (const Case& c : cases) {
    std::string bytes = real_;
    c.damage(bytes);
    for (bool update : {false, true})
      EXPECT_EQ("refused", Try(bytes, update))
          << c.name << (update ? " (input-output)" : " (input)");
    // The refusal names the page that fails its check.
    WriteBytes(kPath, bytes);
    LmdbKeyedFile f;
    const FileStatus s = f.open(kPath, OpenMode::kInput, settings_from_environment().open);
    EXPECT_EQ("30 damage", Kinded(s)) << c.name;
    EXPECT_EQ(0u, s.reason().find("damaged page ")) << c.name << ": " << s.reason();
  }
}

// A plain open trusts a file that was closed cleanly only while its close stamp shows it
// unchanged since: damage written after the close (a copy, a stray dd) is walked and
// refused, as is any file after an update session that did not end in a close, and every
// file with ADR_VERIFY=full. A change the file system does not see (here: the stamp made
// again to match the damaged file, as a raw write to the disk would leave it) goes unseen
// by a plain open, whose cost then does not grow with the file, but not by adr-dump, which
// walks every file it lists.
TEST_F(HostileFileTest, PlainOpenWalksEveryFileChangedSinceItsCleanClose) {
  struct Case {
    const char* verify;  // ADR_VERIFY, or none
    bool killed_updater;
    bool unseen;  // the change leaves the close stamp matching
    const char* open;
  };
  const Case cases[] = {
      {nullptr, false, false, "refused"}, {"FULL", false, false, "refused"},
      {"full", false, false, "refused"},  {nullptr, true, false, "refused"},
      {"", true, false, "refused"},       {nullptr, false, true, "opened"},
      {"full", false, true, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verify ? c.verify : "(unset)") +
                 (c.killed_updater ? ", killed" : "") + (c.unseen ? ", unseen" : ""));
    WriteBytes(kPath, real_);
    if (c.killed_updater) {
      // Ends without a close, as a kill would: _exit runs no destructor.
      ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
                  CRequest r;
                  return r.Call(action::kOpenInputOutput)[0] == 'S' &&
                                 r.Call(action::kWrite) == "S00"
                             ? 0
                             : 1;
                })));
    }
    std::string bytes = FileBytes(kPath);
    const std::size_t leaf = FirstRecordsLeaf(bytes).second;
    ASSERT_NE(std::string::npos, leaf);
    bytes[leaf] ^= 1;  // The page holds another page's number.
    WriteBytes(kPath, bytes);
    if (c.unseen) {
      struct stat st;
      ASSERT_EQ(0, stat(kPath, &st));
      const auto stamp = encode_close_stamp(st, kLongAfter);
      WriteBytes("PXADR.DAT-closed", std::string(stamp.begin(), stamp.end()));
    }
    c.verify ? setenv("ADR_VERIFY", c.verify, 1) : unsetenv("ADR_VERIFY");
    int status = RunInChild([] {
      CRequest r;
      std::string answer = r.Call(action::kOpenInput);
      return answer[0] == 'S' ? 0 : answer == "F30" ? 1 : 2;
    });
    EXPECT_EQ(c.open, WIFEXITED(status) && WEXITSTATUS(status) < 2
                          ? (WEXITSTATUS(status) == 0 ? "opened" : "refused")
                          : DescribeWaitStatus(status));
    // A listing checks the pages it reads whatever a plain open would trust (a count of
    // every entry reads none: the snapshot's own figure).
    const ProgramRun dump = RunProgram(ADR_DUMP_PATH, {"-f", kPath, "--csv"});
    EXPECT_EQ(2, dump.exit_status) << dump.err;
    EXPECT_NE(std::string::npos, dump.err.find("damaged page")) << dump.err;
  }
}

// Damage written into a cleanly closed copy, as a copy damaged in transit or a mistaken
// dd leaves it: a range of pages zeroed, a few bytes zeroed, light random damage. Without
// ADR_VERIFY every open walks the changed file; none crashes the caller or the tools.
// Once a plain open trusted such a copy: LMDB's assertion or SIGSEGV at the first read.
TEST_F(HostileFileTest, DamageWrittenAfterACleanCloseIsWalked) {
  unsetenv("ADR_VERIFY");
  std::vector<std::pair<std::string, std::string>> cases;
  auto zeroed = [&](std::size_t at, std::size_t n) {
    std::string b = real_;
    if (at < b.size()) std::memset(&b[at], 0, std::min(n, b.size() - at));
    return b;
  };
  const std::size_t pages = real_.size() / 4096;
  cases.emplace_back("pages 49 to 72 zeroed", zeroed(49 * 4096, 24 * 4096));
  for (std::size_t p = 2; p < pages; p += 5)
    cases.emplace_back("22 bytes zeroed in page " + std::to_string(p), zeroed(p * 4096 + 100, 22));
  std::mt19937 rng(20);
  for (int i = 0; i < EnvInt("ADR_CLOSED_DAMAGE_ROUNDS", 40); ++i) {
    std::string b = real_;
    for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
      b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
    cases.emplace_back("light random damage " + std::to_string(i), b);
  }
  for (const auto& [name, bytes] : cases) {
    std::string got = Try(bytes, false);
    EXPECT_TRUE(got == "intact" || got == "damage reported" || got == "refused")
        << name << ": " << got;
    for (const char* key : {"00", "01", "02", "03", "04"}) {
      ProgramRun dump = RunProgram(ADR_DUMP_PATH, {"-f", kPath, "-k", key});
      EXPECT_NE(-1, dump.exit_status) << name << ", key " << key << ": killed by a signal";
    }
  }
}

// Puts `bytes` in place of the file with a close stamp that matches them: a change the
// file system did not see (a raw write to the disk), which a plain open trusts.
void WriteUnseen(const std::string& bytes) {
  WriteBytes(kPath, bytes);
  struct stat st;
  ASSERT_EQ(0, stat(kPath, &st));
  const auto stamp = encode_close_stamp(st, kLongAfter);
  WriteBytes("PXADR.DAT-closed", std::string(stamp.begin(), stamp.end()));
}

// A browse by record number that meets damage no open saw answers "F" there and moves on
// at the next read: never the same failure over and over, never "E" before the entries
// past the damage that a read by number still finds. The damage: the branch page's link to
// the second leaf leads past the end of the file, so that LMDB cannot step onto that leaf
// (and entries 1 and 2 swapped their keys, the order broken). Once the read after such
// damage failed the same way for ever.
TEST_F(HostileFileTest, ABrowseMovesOnPastDamageItMeets) {
  unsetenv("ADR_VERIFY");
  const auto [branch, leaf] = FirstRecordsLeaf(real_);
  ASSERT_NE(std::string::npos, branch);
  std::string bytes = real_;
  ASSERT_GE(Get16(bytes, branch + 12), 16u + 2 * 3) << "the branch has fewer than three leaves";
  Put16(bytes, branch + Get16(bytes, branch + 16 + 2) + 2, 0x7FFF);
  const std::size_t node1 = leaf + Get16(bytes, leaf + 16 + 2),
                    node2 = leaf + Get16(bytes, leaf + 16 + 2 * 2);
  ASSERT_EQ(8u, Get16(bytes, node1 + 6));
  for (std::size_t i = 0; i < 8; ++i) std::swap(bytes[node1 + 8 + i], bytes[node2 + 8 + i]);
  ASSERT_NO_FATAL_FAILURE(WriteUnseen(bytes));
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "read next" : "read prior");
    const std::string outcome = RunCheckInChild([&]() -> std::string {
      std::set<std::string> browsed;
      std::string last;
      int failures = 0, failures_in_a_row = 0;
      {
        CRequest r;
        if (r.Call(action::kOpenInput)[0] != 'S') return "the open failed";
        std::memcpy(r.block.data() + fc::kKey.offset, "00", 2);
        std::memcpy(r.block.data() + fc::kPercent.offset, forward ? "000000000" : "100000000", 9);
        if (r.Call(action::kStartAtPercent)[0] != 'S') return "the start failed";
        for (std::size_t i = 0; i < 2 * good_.size(); ++i) {
          const std::string reply = r.Call(forward ? action::kReadNext : action::kReadPrior);
          if (reply[0] == 'E' && reply != "E00")
            break;  // Read Prior from the end meets the end marker first.
          // A failure leaves the caller's record as it was: the failures in a row tell.
          if (reply[0] == 'F') {
            if (++failures_in_a_row == 8) return "8 failures in a row after " + last;
            ++failures;
          } else {
            failures_in_a_row = 0;
            last.assign(reinterpret_cast<const char*>(r.record.data()), 8);
            browsed.insert(last);
          }
        }
        r.Call(action::kClose);
        if (failures == 0) return "no failure met";
      }
      LmdbKeyedFile f;
      if (!f.open(kPath, OpenMode::kInput, settings_from_environment().open).ok())
        return "the second open failed";
      int reachable = 0;
      for (const auto& [number, stored] : good_.entries()) {
        AdrFileRecord area;
        std::memcpy(area.data(), number.data(), 8);
        // The end marker is never handed over by a browse; entries 1 to 3 lie in the damage.
        if (number <= "00000003" || number[0] == '\xFF' || !f.read(area).ok()) continue;
        ++reachable;
        if (!browsed.count(number)) return "the browse never reached " + number;
      }
      return reachable > 400 ? "" : "only " + std::to_string(reachable) + " entries read by number";
    });
    EXPECT_EQ("", outcome);
  }
}

// Every page of the file (metas, branch, leaf, overflow and free pages) with one byte
// changed: in the page header (page number, flags, the bounds of the node table), in the
// node table, in node headers and in keys and records. Each page takes one of the
// places in turn; ADR_FLIP_ALL=1 takes all of them (a few minutes), ADR_FLIP_PAGE=N only
// page N.
TEST_F(HostileFileTest, FlippedBytesAreReportedNeverReturnedAndNeverCrash) {
  const std::size_t page = 4096;
  const std::size_t offsets[] = {0,  10, 12, 14,  16,   17,   18,   20,   24,
                                 40, 2,  8,  100, 1000, 2000, 3000, 4000, 4095};
  const std::size_t n_offsets = std::size(offsets);
  const bool all = std::getenv("ADR_FLIP_ALL") != nullptr;
  const char* only = std::getenv("ADR_FLIP_PAGE");
  std::map<std::string, int> tally;
  for (std::size_t p = 0; p * page < real_.size(); ++p) {
    if (only != nullptr && std::to_string(p) != only) continue;
    for (std::size_t i = 0; i < n_offsets; ++i) {
      if (!all && only == nullptr && (i + p) % 18 != 0) continue;
      const std::size_t off = offsets[i];
      for (bool update : {false, true}) {
        std::string bytes = real_;
        bytes[p * page + off] ^= 0x5a;
        std::string got = Try(bytes, update);
        ++tally[got];
        EXPECT_TRUE(got == "intact" || got == "damage reported" || got == "refused")
            << "page " << p << " byte " << off << (update ? " (input-output)" : " (input)") << ": "
            << got;
      }
    }
  }
  std::printf("flipped bytes:");
  for (const auto& [what, n] : tally) std::printf(" %s %d;", what.c_str(), n);
  std::printf("\n");
}

// Sets the file size limit `more` bytes past the file's size.
bool LimitFileSize(rlim_t more) {
  struct stat st;
  if (stat(kPath, &st) != 0) return false;
  rlimit limit{static_cast<rlim_t>(st.st_size) + more, RLIM_INFINITY};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Entry `i` of a long run of writes: every key of its own, so that the check afterwards
// walks no long runs of duplicates.
void FillEntry(CRequest& r, int i) {
  std::memset(r.record.data(), ' ', r.record.size());
  for (Field f : {rec::kFieldC, rec::kFieldD})
    std::snprintf(reinterpret_cast<char*>(r.record.data()) + f.offset, 20, "entry %d", i);
  std::snprintf(reinterpret_cast<char*>(r.record.data()) + rec::kFieldA.offset, 10, "%06d", i);
  std::snprintf(reinterpret_cast<char*>(r.record.data()) + rec::kFieldF.offset, 10, "%09d", i);
}

// What a child saw on a disk that filled while it wrote.
struct FullDiskResult {
  int answered;       // Writes answered "S00" before the first failure.
  char failed[3];     // FC-STATUS and FC-FILE-STATUS of the first failed write.
  char after[3];      // Of a second write after it.
  char closed[3];     // Of the close.
  char problem[200];  // What the check of the file found afterwards, "" when all holds.
  int entries;        // Entries in the file afterwards, the end marker left out.
};

// Writes entries "entry 0", "entry 1", ... until a write fails, then checks the file:
// every answered entry there, nothing else, the file whole.
FullDiskResult FillDisk(const std::function<bool()>& make_disk_full_soon) {
  FullDiskResult result{};
  CRequest r;
  if (r.Call(action::kCreate)[0] != 'S' || r.Call(action::kClose)[0] != 'S' ||
      r.Call(action::kOpenInputOutput)[0] != 'S' || !make_disk_full_soon())
    return result;
  std::string failed;
  for (int i = 0; i < 1'000'000 && failed.empty(); ++i) {
    FillEntry(r, i);
    std::string answer = r.Call(action::kWrite);
    if (answer == "S00") {
      ++result.answered;
    } else {
      failed = answer;
    }
  }
  std::memcpy(result.failed, failed.data(), std::min<std::size_t>(failed.size(), 3));
  std::memcpy(result.after, r.Call(action::kWrite).data(), 3);
  std::memcpy(result.closed, r.Call(action::kClose).data(), 3);
  AddressModel content;
  std::string problem = CheckWholeFile(kPath, &content);
  for (int i = 0; problem.empty() && i < result.answered; ++i) {
    char number[16];  // Eight digits for every count this test reaches.
    std::snprintf(number, sizeof number, "%08d", i + 1);
    std::string text = "entry " + std::to_string(i);
    if (!content.Has(number) ||
        content.entries().at(number).compare(rec::kFieldC.offset, text.size(), text) != 0)
      problem = std::string("entry ") + number + " is missing or changed";
  }
  result.entries = static_cast<int>(content.size()) - 1;
  std::snprintf(result.problem, sizeof result.problem, "%s", problem.c_str());
  return result;
}

// A disk that fills during writes: a file size limit (SIGXFSZ left as it is: the library
// keeps the signal of its own growth from the caller), and a real file system of
// 3 MiB (a tmpfs mounted in a mount namespace of the child's own; skipped where that is
// not allowed). On the small file system the module once died of SIGBUS: the map was
// lengthened over holes in the file that the full disk could not fill.
TEST_F(HostileFileTest, FullDiskFailsTheWriteWith30AndKeepsEverythingBefore) {
  ASSERT_EQ(0, unlink(kPath));
  ASSERT_EQ(0, mkdir("small", 0755));
  struct Disk {
    const char* name;
    std::function<bool()> before_open;  // In the child, in the test's directory.
    std::function<bool()> before_writes;
  };
  const Disk disks[] = {
      {"file size limit, SIGXFSZ as every program has it", [] { return true; },
       [] { return LimitFileSize(256 << 10); }},
      {"file size limit, SIGXFSZ ignored", [] { return true; },
       [] {
         signal(SIGXFSZ, SIG_IGN);
         return LimitFileSize(256 << 10);
       }},
      {"3 MiB file system",
       [] {
         return unshare(CLONE_NEWNS) == 0 &&
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", "small", "tmpfs", 0, "size=3m") == 0 && chdir("small") == 0;
       },
       [] { return true; }},
  };
  for (const Disk& disk : disks) {
    SCOPED_TRACE(disk.name);
    ChildProcess child([&](int out) {
      if (!disk.before_open()) return 2;
      FullDiskResult result = FillDisk(disk.before_writes);
      return write(out, &result, sizeof result) == sizeof result ? 0 : 1;
    });
    FullDiskResult result{};
    bool got = child.Read(&result, sizeof result);
    int status = child.Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      std::printf("%s: skipped, cannot mount a tmpfs here\n", disk.name);
      continue;
    }
    ASSERT_EQ("exit 0", DescribeWaitStatus(status));
    ASSERT_TRUE(got);
    EXPECT_GT(result.answered, 100);
    // The write fails ("F", "30"); the file keeps every entry answered before and opens
    // again.
    EXPECT_EQ("F30", std::string(result.failed, 3));
    EXPECT_EQ("F30", std::string(result.after, 3));
    EXPECT_EQ("S00", std::string(result.closed, 3));
    EXPECT_STREQ("", result.problem);
    EXPECT_EQ(result.answered, result.entries);
    std::printf("%s: %d writes answered, then 30; nothing lost\n", disk.name, result.answered);
  }
}

// An open for update on a disk with no room left (a file size limit at the file's size):
// the open succeeds and the entries read; only a change that needs room fails, with "30",
// and the file keeps everything before it. Whatever the caller does with SIGXFSZ, the
// library's growth never delivers it: a caller that blocks it finds pending afterwards
// only the one it had pending before ("P": pending, "-": not).
TEST_F(HostileFileTest, OpenForUpdateWithoutRoomSucceedsAndOnlyGrowthFails) {
  struct Case {
    const char* name;
    void (*disposition)();
    const char* answers;
  };
  const Case cases[] = {
      {"SIGXFSZ as every program has it", [] {}, "S S00 F30 S00 -"},
      {"SIGXFSZ ignored", [] { signal(SIGXFSZ, SIG_IGN); }, "S S00 F30 S00 -"},
      {"SIGXFSZ blocked",
       [] {
         sigset_t xfsz;
         sigemptyset(&xfsz);
         sigaddset(&xfsz, SIGXFSZ);
         sigprocmask(SIG_BLOCK, &xfsz, nullptr);
       },
       "S S00 F30 S00 -"},
      {"SIGXFSZ blocked and pending before",
       [] {
         sigset_t xfsz;
         sigemptyset(&xfsz);
         sigaddset(&xfsz, SIGXFSZ);
         sigprocmask(SIG_BLOCK, &xfsz, nullptr);
         raise(SIGXFSZ);
       },
       "S S00 F30 S00 P"},
  };
  const std::string original = FileBytes(kPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(kPath, original);
    ChildProcess child([&](int out) {
      c.disposition();
      if (!LimitFileSize(0)) return 2;
      CRequest r;
      std::string answers =
          r.Call(action::kOpenInputOutput).substr(0, 1);  // Its status is that of a bounds read.
      std::memcpy(r.record.data(), "00000007", 8);
      answers += " " + r.Call(action::kRead);
      std::string failed;
      for (int i = 0; i < 100'000 && failed.empty(); ++i) {
        r.record.fill(' ');
        if (std::string a = r.Call(action::kWrite); a != "S00") failed = a;
      }
      answers += " " + failed + " " + r.Call(action::kClose);
      sigset_t pending;
      sigpending(&pending);
      answers += sigismember(&pending, SIGXFSZ) == 1 ? " P" : " -";
      return write(out, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size()) ? 0
                                                                                                : 1;
    });
    char answers[15] = {};
    const bool got = child.Read(answers, sizeof answers);
    ASSERT_EQ("exit 0", DescribeWaitStatus(child.Wait()));
    ASSERT_TRUE(got);
    EXPECT_EQ(c.answers, std::string(answers, sizeof answers));
    AddressModel content;
    ASSERT_EQ("", CheckWholeFile(kPath, &content));
    for (const auto& [number, stored] : good_.entries())
      EXPECT_EQ(stored, content.entries().at(number));
  }
}

// Sets the address-space limit `room` bytes past what the process maps now.
bool LimitAddressSpace(rlim_t room) {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlimit limit{static_cast<rlim_t>(pages) * 4096 + room, RLIM_INFINITY};
  return pages > 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

// An address-space limit that stops the map from growing: the write that needs the room
// answers "30", and so does nothing else; the reads go on, and the close, or an exit
// that leaves the file open, ends the process normally. Once a read after the failure
// died in LMDB, whose failed remap left it with no map; the close after it died too.
TEST_F(HostileFileTest, AnAddressSpaceLimitFailsTheGrowthAndNothingElse) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test limits";
#endif
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "left open at exit");
    WriteBytes(kPath, real_);
    ChildProcess child([&](int out) {
      if (!LimitAddressSpace(rlim_t{8} << 20)) return 2;
      CRequest r;
      std::string answers = r.Call(action::kOpenInputOutput).substr(0, 1);
      std::string failed;
      for (int i = 0; i < 200'000 && failed.empty(); ++i) {
        FillEntry(r, i);
        if (std::string a = r.Call(action::kWrite); a != "S00") failed = a;
      }
      std::memcpy(r.record.data(), "00000007", 8);
      answers += " " + failed + " " + r.Call(action::kRead);
      answers += " " + (close ? r.Call(action::kClose) : "---");
      if (write(out, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()))
        return 1;
      std::exit(0);  // The library's own end of the process, the file open or not.
    });
    char answers[13] = {};
    const bool got = child.Read(answers, sizeof answers);
    ASSERT_EQ("exit 0", DescribeWaitStatus(child.Wait()));
    ASSERT_TRUE(got);
    EXPECT_EQ(close ? "S F30 S00 S00" : "S F30 S00 ---", std::string(answers, sizeof answers));
    AddressModel content;
    ASSERT_EQ("", CheckWholeFile(kPath, &content));
    EXPECT_LT(good_.size(), content.size()) << "the writes answered before the limit are kept";
  }
}

// A reader whose address space cannot take the map an updater beside it has grown the
// file to: its reads answer "30" (never a crash) until it closes.
TEST_F(HostileFileTest, AReaderPastItsAddressSpaceByAnUpdatersGrowthAnswers30) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test limits";
#endif
  int grown[2];
  ASSERT_EQ(0, pipe(grown));
  ChildProcess reader([&](int out) {
    ::close(grown[1]);
    CRequest r;
    if (r.Call(action::kOpenInput)[0] != 'S' || !LimitAddressSpace(rlim_t{8} << 20)) return 2;
    if (write(out, "k", 1) != 1) return 3;
    char byte;
    if (read(grown[0], &byte, 1) != 1) return 4;
    std::string answers;
    for (int i = 0; i < 3; ++i) {
      std::memcpy(r.record.data(), "00000007", 8);
      answers += r.Call(action::kRead) + " ";
    }
    answers += r.Call(action::kClose);
    return write(out, answers.data(), answers.size()) == static_cast<ssize_t>(answers.size()) ? 0
                                                                                              : 1;
  });
  ::close(grown[0]);
  char ready;
  ASSERT_TRUE(reader.Read(&ready, 1));
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
              CRequest r;
              if (r.Call(action::kOpenInputOutput)[0] != 'S') return 1;
              for (int i = 0; i < 40'000; ++i) {
                FillEntry(r, i);
                if (r.Call(action::kWrite) != "S00") return 2;
              }
              return r.Call(action::kClose)[0] == 'S' ? 0 : 3;
            })));
  ASSERT_EQ(1, write(grown[1], "k", 1));
  char answers[15] = {};
  const bool got = reader.Read(answers, sizeof answers);
  ASSERT_EQ("exit 0", DescribeWaitStatus(reader.Wait()));
  ASSERT_TRUE(got);
  EXPECT_EQ("F30 F30 F30 S00", std::string(answers, sizeof answers));
  ::close(grown[1]);
}

// Limits met at open keep the open's "30" but carry a reason of their own, which the
// tools print: no descriptor left, no address space left for the map.
TEST_F(HostileFileTest, LimitsAtOpenAnswer30WithTheirOwnReason) {
  struct Case {
    const char* name;
    bool (*limit)();
    const char* reason;
  };
  const Case cases[] = {
    {"descriptors",
     [] {
       const rlimit none{3, 3};
       return setrlimit(RLIMIT_NOFILE, &none) == 0;
     },
     "Too many open files"},
#if !defined(__SANITIZE_ADDRESS__)
    {"address space", [] { return LimitAddressSpace(rlim_t{1} << 20); }, "Cannot allocate memory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        "", RunCheckInChild([&]() -> std::string {
          LmdbKeyedFile f;
          if (!c.limit()) return "the limit could not be set";
          const FileStatus s = f.open(kPath, OpenMode::kInput, settings_from_environment().open);
          if (Kinded(s) != "30 input-output") return "the open answered " + Kinded(s);
          return s.reason().find(c.reason) != std::string::npos ? "" : "reason: " + s.reason();
        }));
  }
}

// Updaters killed one after another: each open for update takes again the room the
// killed one had reserved, so the file does not grow by a reservation per kill.
TEST_F(HostileFileTest, KilledUpdatersLeaveTheFileInProportionToItsContent) {
  std::vector<long> sizes;
  for (int kill = 0; kill < 5; ++kill) {
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
                CRequest r;
                return r.Call(action::kOpenInputOutput)[0] == 'S' && r.Call(action::kWrite) == "S00"
                           ? 0
                           : 1;  // _exit: no close
              })));
    struct stat st;
    ASSERT_EQ(0, stat(kPath, &st));
    sizes.push_back(st.st_size);
  }
  for (long size : sizes) EXPECT_LE(size, sizes[0] + 64 * 1024) << "sizes after each kill";
  AddressModel content;
  ASSERT_EQ("", CheckWholeFile(kPath, &content));
  EXPECT_EQ(good_.size() + 5, content.size());
}

// Create in a folder where the caller may not write, and over a file it may not write:
// "37", the file left as it was. Root may write anywhere, so the caller is a child that
// has dropped to uid/gid 65534.
TEST_F(HostileFileTest, CreateWithoutWritePermissionAnswers37) {
  ASSERT_EQ(0, chmod(dir().c_str(), 0755));
  ASSERT_EQ(0, mkdir("read-only", 0555));
  ASSERT_EQ(0, mkdir("read-only-file", 0777));
  ASSERT_EQ(0, rename(kPath, "read-only-file/PXADR.DAT"));
  ASSERT_EQ(0, chmod("read-only-file/PXADR.DAT", 0444));
  const std::string expect = "F37Address File-Create: Fatal error:  Cannot create Address File!";
  for (const char* folder : {"read-only", "read-only-file"}) {
    SCOPED_TRACE(folder);
    std::string path = std::string(folder) + "/" + kPath;
    std::string before = FileBytes(path.c_str());
    ChildProcess child([&](int out) {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
      if (chdir(folder) != 0) return 1;
      CRequest r;
      std::string answer = r.Call(action::kCreate);
      answer += std::string(reinterpret_cast<char*>(r.block.data()) + fc::kMessage.offset,
                            expect.size() - 3);
      return write(out, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0
                                                                                             : 1;
    });
    std::string answer(expect.size(), '\0');
    bool got = child.Read(answer.data(), answer.size());
    int status = child.Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
      GTEST_SKIP() << "cannot drop privileges to uid 65534";
    ASSERT_TRUE(got) << DescribeWaitStatus(status);
    EXPECT_EQ(expect, answer);
    EXPECT_TRUE(SameBytes(before, FileBytes(path.c_str()))) << "bytes changed";
  }
}

}  // namespace
}  // namespace adr::testing
