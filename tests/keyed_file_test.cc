// Tests of the keyed file: status codes by mode, open refusals, locking, key order and
// duplicates, positioning, persistence, damage detection and crash survival.
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/pg/pg_keyed_file.h"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/lmdb/consistency_check.h"
#include "storage/lmdb/crc32c.h"
#include "storage/lmdb/salvage.h"
#include "tests/backend.h"
#include "tests/pg_server.h"
#include "tests/stored_values.h"
#include "tests/test_support.h"

namespace adr {
namespace {

using ::adr::testing::Backend;
using ::adr::testing::BackendName;
using ::adr::testing::FileBytes;
using ::adr::testing::Kinded;
using ::adr::testing::PgSchema;
using ::adr::testing::PutStored;
using ::adr::testing::Rec;
using ::adr::testing::RewriteAsVersion;
using ::adr::testing::SameBytes;
using ::adr::testing::StoredSizes;
using ::adr::testing::StoredValues;
using ::adr::testing::TempDirTest;
using ::adr::testing::Visible;
using ::adr::testing::WriteBytes;

constexpr char kPath[] = "PXADR.DAT";

// `r` with key `key` set to `value`, padded with spaces to the key's length.
AdrFileRecord With(AdrFileRecord r, KeyNumber key, std::string_view value) {
  Field f = key_field(key);
  std::memset(r.data() + f.offset, ' ', f.length);
  std::memcpy(r.data() + f.offset, value.data(), std::min(value.size(), f.length));
  return r;
}

// `r` with a text in field K, which no key covers.
AdrFileRecord Tagged(AdrFileRecord r, std::string_view tag) {
  std::memcpy(r.data() + rec::kFieldK.offset, tag.data(),
              std::min(tag.size(), rec::kFieldK.length));
  return r;
}

AdrFileRecord EndMarker() {
  AdrFileRecord r;
  r.fill(0xFF);
  return r;
}

// The record number as the test wrote it ("7"), or "END" for the end marker.
std::string Num(const AdrFileRecord& r) {
  if (r == EndMarker()) return "END";
  return std::to_string(std::stoi(std::string(r.begin(), r.begin() + 8)));
}

std::string Status(FileStatus s) { return s.ToString(); }

// Whether the reason `s` carries names `part`: the call or the check that failed.
::testing::AssertionResult ReasonNames(const FileStatus& s, std::string_view part) {
  if (s.reason().find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Status(s) << " with reason \"" << s.reason()
                                       << "\", which does not name \"" << part << "\"";
}

// Tests of the local file; EngineTest runs the same on every engine.
class KeyedFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::string why;
    if (backend() == Backend::kPg && !schema_.Make(&why))
      GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
    file_ = MakeEngine();
  }
  virtual Backend backend() const { return Backend::kLocal; }
  std::unique_ptr<KeyedFile> MakeEngine() const {
    return backend() == Backend::kPg ? make_pg_keyed_file(schema_.conninfo())
                                     : make_lmdb_keyed_file();
  }

  // Creates the file with `records`, written in this order, and leaves it closed.
  void Create(const std::vector<AdrFileRecord>& records) {
    std::unique_ptr<KeyedFile> f = MakeEngine();
    ASSERT_EQ("00", Status(f->open(kPath, OpenMode::kOutput)));
    for (const AdrFileRecord& r : records) ASSERT_EQ("00", Status(f->write(r))) << Num(r);
    ASSERT_EQ("00", Status(f->close()));
  }

  // The record a read next or read previous gives, by number, or "#" and the status.
  std::string Step(bool forward) {
    AdrFileRecord area = Rec(0);
    FileStatus s = forward ? file_->read_next(area) : file_->read_previous(area);
    if (!s.ok()) {
      EXPECT_EQ(Rec(0), area) << "area changed on a failed read";
      return "#" + s.ToString();
    }
    return Num(area);
  }
  std::string Next() { return Step(true); }
  std::string Prev() { return Step(false); }

  // Reads in one direction until a read fails: "2 6 1 #10".
  std::string Walk(bool forward = true) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      std::string s = Step(forward);
      out += (out.empty() ? "" : " ") + s;
      if (s[0] == '#') break;
    }
    return out;
  }

  std::string Start(KeyNumber key, Relation rel, const AdrFileRecord& area) {
    return Status(file_->start(key, rel, area));
  }

  PgSchema schema_;
  std::unique_ptr<KeyedFile> file_;
};

// The contract every engine keeps: the local file's and the server's.
class EngineTest : public KeyedFileTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};
ADR_ON_EVERY_BACKEND(EngineTest);

// ---- Status codes by mode -------------------------------------------------------------

TEST_P(EngineTest, EachOperationAnswersForEachMode) {
  enum Op { kRead, kStart, kNext, kPrev, kWrite, kRewrite, kRemove, kClose, kOpCount };
  const char* const kOpNames[] = {"read",  "start",   "read_next", "read_previous",
                                  "write", "rewrite", "remove",    "close"};
  struct Row {
    const char* mode_name;
    bool open;
    OpenMode mode;
    const char* expect[kOpCount];
  };
  // The file holds record 1; an output open empties it. Every cell runs on a fresh open.
  const Row rows[] = {
      {"not open", false, OpenMode::kInput, {"47", "47", "47", "47", "48", "49", "49", "42"}},
      {"output", true, OpenMode::kOutput, {"23", "23", "10", "10", "00", "49", "49", "00"}},
      {"input", true, OpenMode::kInput, {"00", "00", "00", "10", "48", "49", "49", "00"}},
      {"input-output",
       true,
       OpenMode::kInputOutput,
       {"00", "00", "00", "10", "00", "00", "00", "00"}},
  };
  for (const Row& row : rows) {
    for (int op = 0; op < kOpCount; ++op) {
      SCOPED_TRACE(std::string(row.mode_name) + " " + kOpNames[op]);
      Create({Rec(1)});
      std::unique_ptr<KeyedFile> engine = MakeEngine();
      KeyedFile& f = *engine;
      if (row.open) {
        ASSERT_EQ("00", Status(f.open(kPath, row.mode)));
      }
      AdrFileRecord one = Rec(1), fresh = Rec(2);
      FileStatus s;
      switch (op) {
        case kRead:
          s = f.read(one);
          break;
        case kStart:
          s = f.start(KeyNumber::kNumber, Relation::kEqual, one);
          break;
        case kNext:
          s = f.read_next(one);
          break;
        case kPrev:
          s = f.read_previous(one);
          break;
        case kWrite:
          s = f.write(fresh);
          break;
        case kRewrite:
          s = f.rewrite(Tagged(one, "changed"), nullptr);
          break;
        case kRemove:
          s = f.remove(one, nullptr);
          break;
        case kClose:
          s = f.close();
          break;
      }
      EXPECT_EQ(row.expect[op], Status(s));
      EXPECT_EQ(op == kClose ? false : row.open, f.is_open());
    }
  }
}

TEST_P(EngineTest, OpenWhenOpenAnswers41AndKeepsTheFile) {
  Create({Rec(1)});
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("41", Status(file_->open(kPath, OpenMode::kInputOutput)));
  EXPECT_EQ("41", Status(file_->open("other.dat", OpenMode::kOutput)));
  EXPECT_EQ("1", Next());
  EXPECT_EQ("00", Status(file_->close()));
  EXPECT_EQ("42", Status(file_->close()));
}

TEST_F(KeyedFileTest, InvalidKeyKeyNumbersRelationsAndModesAreRefusedNotCrashed) {
  Create({Rec(1)});
  EXPECT_EQ("37", Status(file_->open(kPath, static_cast<OpenMode>(9))));
  EXPECT_EQ("30 input-output", Kinded(file_->open(nullptr, OpenMode::kInput)));
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("23", Start(static_cast<KeyNumber>(0), Relation::kEqual, Rec(1)));
  EXPECT_EQ("23", Start(static_cast<KeyNumber>(6), Relation::kEqual, Rec(1)));
  EXPECT_EQ("23", Start(KeyNumber::kNumber, static_cast<Relation>(7), Rec(1)));
  EXPECT_EQ("1", Next());
}

TEST_P(EngineTest, EndMarkerNumberCannotBeRewrittenOrRemoved) {
  Create({EndMarker(), Rec(1)});
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
  AdrFileRecord changed = With(EndMarker(), KeyNumber::kKey02, "changed");
  EXPECT_EQ("24", Status(file_->rewrite(changed, nullptr)));
  EXPECT_EQ("24", Status(file_->remove(EndMarker(), nullptr)));
  EXPECT_EQ("22", Status(file_->write(EndMarker())));
  AdrFileRecord area = EndMarker();
  ASSERT_EQ("00", Status(file_->read(area)));
  EXPECT_EQ(EndMarker(), area);
  EXPECT_EQ("23", Status(file_->remove(Rec(5), nullptr)));
  EXPECT_EQ("23", Status(file_->rewrite(Rec(5), nullptr)));
}

// ---- Open refusals ----------------------------------------------------------------------

// A valid address file with enough records to span many pages.
void CreateLarge() {
  LmdbKeyedFile f;
  ASSERT_EQ("00", Status(f.open(kPath, OpenMode::kOutput)));
  for (int i = 1; i <= 300; ++i) ASSERT_EQ("00", Status(f.write(Rec(i))));
  ASSERT_EQ("00", Status(f.close()));
}

// Sets the 8-byte native field at `offset` of both LMDB meta pages (4 KiB pages).
void PatchBothMetas(std::size_t offset, std::uint64_t value) {
  std::string bytes = FileBytes(kPath);
  for (std::size_t page : {std::size_t{0}, std::size_t{4096}})
    std::memcpy(bytes.data() + page + offset, &value, sizeof value);
  WriteBytes(kPath, bytes);
}

TEST_F(KeyedFileTest, OpenRefusesAForeignOrDamagedFileAndLeavesItsBytes) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* expect;
    const char* reason;  // What the reason names.
  };
  const Case cases[] = {
      {"missing", [] {}, "35", "open: No such file or directory"},
      {"text file", [] { WriteBytes(kPath, std::string(20000, 'x') + "\nnot ours\n"); }, "39",
       "no LMDB header"},
      {"zero length", [] { WriteBytes(kPath, ""); }, "39", "too short"},
      {"shorter than a meta page", [] { WriteBytes(kPath, "\xde\xc0\xef\xbe"); }, "39",
       "too short"},
      {"truncated to half",
       [] {
         CreateLarge();
         std::string b = FileBytes(kPath);
         WriteBytes(kPath, b.substr(0, b.size() / 2));
       },
       "30 damage", "truncated"},  // Damaged, not foreign: intact records lie in it.
      {"damaged magic",
       [] {
         CreateLarge();
         std::string b = FileBytes(kPath);
         b[16] ^= 0x55;
         WriteBytes(kPath, b);
       },
       "30 damage", "the other header page is whole"},
      {"main root past the last page",
       [] {
         CreateLarge();
         PatchBothMetas(128, 0x7fffffff);
       },
       "30 damage", "root lies outside the file"},
      {"LMDB file of another kind",
       [] {
         MDB_env* env;
         ASSERT_EQ(0, mdb_env_create(&env));
         ASSERT_EQ(0, mdb_env_open(env, kPath, MDB_NOSUBDIR | MDB_NOLOCK, 0644));
         MDB_txn* txn;
         MDB_dbi dbi;
         ASSERT_EQ(0, mdb_txn_begin(env, nullptr, 0, &txn));
         ASSERT_EQ(0, mdb_dbi_open(txn, nullptr, 0, &dbi));
         MDB_val k{4, const_cast<char*>("abcd")}, v{4, const_cast<char*>("efgh")};
         ASSERT_EQ(0, mdb_put(txn, dbi, &k, &v, 0));
         ASSERT_EQ(0, mdb_txn_commit(txn));
         mdb_env_close(env);
       },
       "39", "no database \"format\""},
      {"a directory", [] { ASSERT_EQ(0, mkdir(kPath, 0755)); }, "39", "directory"},
  };
  for (const Case& c : cases) {
    for (OpenMode mode : {OpenMode::kInput, OpenMode::kInputOutput}) {
      SCOPED_TRACE(std::string(c.name) + (mode == OpenMode::kInput ? " input" : " i-o"));
      rmdir(kPath);
      unlink(kPath);
      c.make();
      std::string before = FileBytes(kPath);
      LmdbKeyedFile f;
      const FileStatus s = f.open(kPath, mode);
      EXPECT_EQ(c.expect, Kinded(s));
      EXPECT_TRUE(ReasonNames(s, c.reason));
      EXPECT_FALSE(f.is_open());
      EXPECT_TRUE(SameBytes(before, FileBytes(kPath))) << "bytes changed";
      // Nothing of the refused open lingers: the file can still be made anew.
      if (mode == OpenMode::kInputOutput && std::string(c.name) != "a directory") {
        EXPECT_EQ("00", Status(f.open(kPath, OpenMode::kOutput)));
        EXPECT_EQ("00", Status(f.close()));
      }
    }
  }
}

TEST_F(KeyedFileTest, OutputOpenRefusals) {
  ASSERT_EQ(0, mkdir("dir", 0755));
  FileStatus s = file_->open("dir", OpenMode::kOutput);
  EXPECT_EQ("37", Status(s));
  EXPECT_TRUE(ReasonNames(s, "a folder or a device stands where the file should be"));
  s = file_->open("no-such-dir/PXADR.DAT", OpenMode::kOutput);
  EXPECT_EQ("30 input-output", Kinded(s));
  EXPECT_TRUE(ReasonNames(s, "open: No such file or directory"));
  EXPECT_FALSE(file_->is_open());
}

TEST_P(EngineTest, OutputStartsAnEmptyFile) {
  Create({Rec(1), Rec(2)});
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kOutput)));
  EXPECT_EQ("#10", Next());
  ASSERT_EQ("00", Status(file_->write(Rec(3))));
  ASSERT_EQ("00", Status(file_->close()));
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("3 #10", Walk());
}

// ---- Locking ----------------------------------------------------------------------------

TEST_F(KeyedFileTest, SecondOpenInTheSameProcessAnswers61) {
  Create({Rec(1)});
  const OpenMode modes[] = {OpenMode::kInput, OpenMode::kInputOutput, OpenMode::kOutput};
  for (OpenMode first : modes) {
    for (OpenMode second : modes) {
      SCOPED_TRACE(std::to_string(static_cast<int>(first)) + "/" +
                   std::to_string(static_cast<int>(second)));
      LmdbKeyedFile a, b;
      ASSERT_EQ("00", Status(a.open(kPath, first)));
      std::string before = FileBytes(kPath);
      const FileStatus refused = b.open(kPath, second);
      EXPECT_EQ("61", Status(refused));
      EXPECT_TRUE(ReasonNames(refused, "open already in this process"));
      // A link is the same file.
      unlink("link.dat");
      ASSERT_EQ(0, link(kPath, "link.dat"));
      EXPECT_EQ("61", Status(b.open("link.dat", second)));
      EXPECT_TRUE(SameBytes(before, FileBytes(kPath)));
      ASSERT_EQ("00", Status(a.close()));
      EXPECT_EQ("00", Status(b.open(kPath, second)));
      ASSERT_EQ("00", Status(b.close()));
      if (first == OpenMode::kOutput || second == OpenMode::kOutput) Create({Rec(1)});
    }
  }
}

// Runs `body` in a forked child once the parent sends a byte; the child's answer (two
// bytes) comes back through Wait().
class Child {
 public:
  explicit Child(std::function<std::string(int signal_fd)> body) {
    int go[2], back[2];
    if (pipe(go) != 0 || pipe(back) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(back[0]);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(2);
      std::string answer = body(back[1]);
      if (write(back[1], answer.data(), answer.size()) < 0) _exit(3);
      _exit(0);
    }
    ::close(go[0]);
    ::close(back[1]);
    go_ = go[1];
    back_ = back[0];
  }
  void Go() { ASSERT_EQ(1, write(go_, "g", 1)); }
  // Reads `n` bytes the child sends.
  std::string Receive(std::size_t n) {
    std::string s(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = read(back_, s.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return s.substr(0, got);
  }
  int Wait() {
    ::close(go_);
    ::close(back_);
    int status = 0;
    waitpid(pid_, &status, 0);
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int go_ = -1, back_ = -1;
};

// A reader in the shared reader table sees, at each call, every change an updater was
// answered for before it: whatever call placed the reader, the entry written after its
// position is met by the next read next.
TEST_F(KeyedFileTest, AReaderSeesAChangeAnsweredBetweenItsCalls) {
  struct Case {
    const char* name;
    std::function<void(KeyedFile&)> place;  // Leaves the reader on or before entry 2.
    const char* walk;                       // The read nexts after the change.
  };
  const auto start = [](KeyedFile& f, int n) {
    ASSERT_EQ("00", Status(f.start(KeyNumber::kNumber, Relation::kNotLess, Rec(n))));
  };
  const Case cases[] = {
      {"start", [&](KeyedFile& f) { start(f, 2); }, "2 3 5 #10"},
      {"read",
       [](KeyedFile& f) {
         AdrFileRecord area = Rec(2);
         ASSERT_EQ("00", Status(f.read(area)));
       },
       "3 5 #10"},
      {"read next",
       [&](KeyedFile& f) {
         start(f, 2);
         AdrFileRecord area = Rec(0);
         ASSERT_EQ("00", Status(f.read_next(area)));
       },
       "3 5 #10"},
      {"catch-up after a start",
       [&](KeyedFile& f) {
         start(f, 1);
         AdrFileRecord area = Rec(2);
         ASSERT_EQ("00", Status(f.read_next_to(area)));
         ASSERT_EQ("2", Num(area));
       },
       "3 5 #10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create({Rec(1), Rec(2), Rec(5)});
    // Forked before the reader opens, so that it shares nothing of it.
    Child updater([](int) {
      LmdbKeyedFile f;
      std::string s = Status(f.open(kPath, OpenMode::kInputOutput));
      if (s == "00") s = Status(f.write(Rec(3)));
      return s;
    });
    file_ = MakeEngine();
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    ASSERT_NO_FATAL_FAILURE(c.place(*file_));
    updater.Go();
    EXPECT_EQ("00", updater.Receive(2));
    updater.Wait();
    EXPECT_EQ(c.walk, Walk());
    ASSERT_EQ("00", Status(file_->close()));
  }
}

// A reader that caught up and then waits holds no snapshot: the updater's rewrites reuse
// the pages they free, and the file stays the size of its content.
TEST_F(KeyedFileTest, AnIdleReaderPinsNoPageTheUpdaterNeeds) {
  Create({Rec(1), Rec(2), Rec(5)});
  constexpr int kRewrites = 2000;  // Pinned, each would leave its pages behind: megabytes.
  Child updater([](int) {
    LmdbKeyedFile f;
    std::string s = Status(f.open(kPath, OpenMode::kInputOutput));
    for (int i = 0; s == "00" && i < kRewrites; ++i)
      s = Status(f.rewrite(Tagged(Rec(2), "rewrite " + std::to_string(i)), nullptr));
    return s == "00" ? Status(f.close()) : s;
  });
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  ASSERT_EQ("00", Start(KeyNumber::kNumber, Relation::kNotLess, Rec(1)));
  AdrFileRecord area = Rec(2);
  ASSERT_EQ("00", Status(file_->read_next_to(area)));
  const std::size_t before = FileBytes(kPath).size();
  updater.Go();
  EXPECT_EQ("00", updater.Receive(2));
  updater.Wait();
  EXPECT_LT(FileBytes(kPath).size(), before + (std::size_t{256} << 10));
  EXPECT_EQ("5 #10", Walk());
}

// ---- A reader's close that leaves its map to the unmapping thread ---------------------
// The readers here hand over every map, whatever its size (a threshold of 0 bytes).

// The check of the file at `kPath`, "00" when it is whole, else its problems.
std::string CheckStatus(KeyedFile& f) {
  const KeyedFileCheck check = f.check(kPath, {});
  std::string problems = check.readable ? "" : "not readable";
  for (const std::string& p : check.problems) problems += "; " + p;
  return problems.empty() ? "00" : problems;
}

// Everything this process does next with the file, at once: the reader opens again, the
// check and an updater go to work, and each finds the file as the last change left it.
TEST_F(KeyedFileTest, AReaderThatLeftItsMapToTheThreadIsFollowedAtOnceInThisProcess) {
  Create({Rec(1), EndMarker()});
  std::string want = "1";
  for (int round = 2; round <= 30; ++round) {
    SCOPED_TRACE(round);
    file_ = std::make_unique<LmdbKeyedFile>(0);
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    EXPECT_EQ(want + " END #10", Walk());
    ASSERT_EQ("00", Status(file_->close()));
    EXPECT_EQ("00", CheckStatus(*file_));
    LmdbKeyedFile updater;
    ASSERT_EQ("00", Status(updater.open(kPath, OpenMode::kInputOutput)));
    ASSERT_EQ("00", Status(updater.write(Rec(round))));
    ASSERT_EQ("00", Status(updater.close()));
    want += " " + std::to_string(round);
  }
}

// Another process finds the file free the moment the close returns, and LMDB's lock file
// free too: after a Create there, the next reader's reader table is made anew for the new
// file, in that process and in this one.
TEST_F(KeyedFileTest, AnotherProcessUsesTheFileTheMomentAReaderClosed) {
  struct Case {
    const char* name;
    std::function<std::string(KeyedFile&)> act;  // Its status.
    const char* walk;                            // The file afterwards.
  };
  // Record 7, and for a Create the end marker after it.
  const auto write_seven = [](KeyedFile& f, OpenMode mode) {
    FileStatus s = f.open(kPath, mode);
    if (s.ok()) s = f.write(Rec(7));
    if (s.ok() && mode == OpenMode::kOutput) s = f.write(EndMarker());
    return Status(s.ok() ? f.close() : s);
  };
  const Case cases[] = {
      {"create", [&](KeyedFile& f) { return write_seven(f, OpenMode::kOutput); }, "7 END #10"},
      {"update", [&](KeyedFile& f) { return write_seven(f, OpenMode::kInputOutput); },
       "1 2 7 END #10"},
      {"check", [](KeyedFile& f) { return CheckStatus(f); }, "1 2 END #10"},
      {"salvage", [](KeyedFile& f) { return Status(f.salvage(kPath, {}).status); }, "1 2 END #10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Create({Rec(1), Rec(2), EndMarker()});
    // Forked before the reader opens, so that it shares nothing of it; it reads the file
    // back through a reader of its own.
    Child other([&](int) {
      LmdbKeyedFile f;
      std::string answer = c.act(f);
      file_ = std::make_unique<LmdbKeyedFile>(0);
      if (answer == "00") answer = Status(file_->open(kPath, OpenMode::kInput));
      return answer + " " + Walk();
    });
    file_ = std::make_unique<LmdbKeyedFile>(0);
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    EXPECT_EQ("1 2 END #10", Walk());
    ASSERT_EQ("00", Status(file_->close()));
    other.Go();
    EXPECT_EQ(std::string("00 ") + c.walk, other.Receive(100));
    other.Wait();
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    EXPECT_EQ(c.walk, Walk());
    ASSERT_EQ("00", Status(file_->close()));
  }
}

// A child forked while the thread unmaps has neither the thread nor its maps: it reads the
// file, hands its own map to a thread of its own, and its exit waits for that one alone.
TEST_F(KeyedFileTest, AChildForkedWhileAMapIsBeingUnmappedStartsAfresh) {
  std::vector<AdrFileRecord> records;
  for (int n = 1; n <= 2000; ++n) records.push_back(Rec(n));  // Pages for the thread to unmap.
  Create(records);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    LmdbKeyedFile reader(0);
    ASSERT_EQ("00", Status(reader.open(kPath, OpenMode::kInput)));
    AdrFileRecord area = Rec(0);
    ASSERT_EQ("00", Status(reader.start(KeyNumber::kNumber, Relation::kNotLess, area)));
    while (reader.read_next(area).ok()) {
    }
    ASSERT_EQ("00", Status(reader.close()));
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // A child that hangs at exit is killed, and the failure names the signal.
      LmdbKeyedFile own(0);
      AdrFileRecord last = Rec(2000);
      const bool read =
          own.open(kPath, OpenMode::kInput).ok() && own.read(last).ok() && own.close().ok();
      std::exit(read ? 0 : 1);  // Not _exit: the exit handlers run.
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

// The number of maps of the file at `path` in this process.
int MapsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(path) != std::string::npos;
  return count;
}

TEST_F(KeyedFileTest, EveryMapLeftToTheThreadIsUnmapped) {
  Create({Rec(1)});
  for (int i = 0; i < 10; ++i) {
    LmdbKeyedFile reader(0);
    ASSERT_EQ("00", Status(reader.open(kPath, OpenMode::kInput)));
    ASSERT_EQ("00", Status(reader.close()));
  }
  // The thread needs moments; a map it never unmapped stays.
  const std::string path = dir() + "/" + kPath;
  for (int wait = 0; wait < 1000 && MapsOf(path) != 0; ++wait) usleep(10'000);
  EXPECT_EQ(0, MapsOf(path));
}

// Opens `path` as an unprivileged user: directly when not root, else in a child that has
// dropped to uid/gid 65534. Nothing when privileges cannot be dropped.
std::optional<std::string> OpenUnprivileged(const char* path, OpenMode mode) {
  if (geteuid() != 0) {
    LmdbKeyedFile f;
    return Status(f.open(path, mode));
  }
  Child child([&](int) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("--");
    LmdbKeyedFile f;
    return Status(f.open(path, mode));
  });
  child.Go();
  std::string s = child.Receive(2);
  child.Wait();
  if (s == "--") return std::nullopt;
  return s;
}

TEST_F(KeyedFileTest, NoPermissionAnswers37) {
  // Root may open anything, so the opens run as an unprivileged user (dropped in a child
  // when the tests run as root).
  ASSERT_EQ(0, chmod(dir().c_str(), 0755));
  Create({Rec(1)});
  ASSERT_EQ(0, mkdir("ro", 0555));
  ASSERT_EQ(0, rename(kPath, "unreadable.dat"));
  Create({Rec(1)});
  ASSERT_EQ(0, chmod(kPath, 0444));
  ASSERT_EQ(0, chmod("unreadable.dat", 0000));
  struct Case {
    const char* path;
    OpenMode mode;
    const char* expect;
  };
  const Case cases[] = {
      {"unreadable.dat", OpenMode::kInput, "37"},
      {"unreadable.dat", OpenMode::kInputOutput, "37"},
      {"unreadable.dat", OpenMode::kOutput, "37"},
      {kPath, OpenMode::kInputOutput, "37"},
      {kPath, OpenMode::kInput, "00"},
      {"ro/PXADR.DAT", OpenMode::kOutput, "37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(static_cast<int>(c.mode)));
    std::optional<std::string> got = OpenUnprivileged(c.path, c.mode);
    if (!got) GTEST_SKIP() << "cannot drop privileges to uid 65534";
    EXPECT_EQ(c.expect, *got);
  }
}

// ---- Key order, duplicates and start --------------------------------------------------

// Key 5 values in written order 1..7: key 5 order is 2 6 (A), 1 3 5 (B), 4 (C), 7 (0xC0).
std::vector<AdrFileRecord> Key5Records() {
  const char* values[] = {"B", "A", "B", "C", "B", "A", "\xC0"};
  std::vector<AdrFileRecord> out;
  for (int i = 0; i < 7; ++i) out.push_back(With(Rec(i + 1), KeyNumber::kFieldF, values[i]));
  return out;
}

TEST_P(EngineTest, StartFindsTheRecordTheRelationChooses) {
  Create(Key5Records());
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  auto k5 = [](std::string_view v) { return With(Rec(0), KeyNumber::kFieldF, v); };
  struct Case {
    KeyNumber key;
    Relation rel;
    AdrFileRecord value;
    const char* status;
    const char* walk;  // read next from there on, then one read previous from the start
    const char* prev;
    std::size_t length = 0;  // 0: the key's full length
  };
  const KeyNumber K1 = KeyNumber::kNumber, K5 = KeyNumber::kFieldF;
  const Case cases[] = {
      {K5, Relation::kEqual, k5("A"), "00", "2 6 1 3 5 4 7 #10", "#10"},
      {K5, Relation::kEqual, k5("B"), "00", "1 3 5 4 7 #10", "6"},
      {K5, Relation::kEqual, k5("AB"), "23", "", ""},
      // Full-length comparison: "B" with a trailing byte below a space is not "B".
      {K5, Relation::kEqual, With(k5("B"), K5, std::string("B\x01", 2)), "23", "", ""},
      {K5, Relation::kGreater, k5("A"), "00", "1 3 5 4 7 #10", "6"},
      {K5, Relation::kGreater, k5("B"), "00", "4 7 #10", "5"},
      // Unsigned bytes: 0xC0 sorts after every ASCII value.
      {K5, Relation::kGreater, k5("~"), "00", "7 #10", "4"},
      {K5, Relation::kGreater, k5("\xC0"), "23", "", ""},
      {K5, Relation::kGreater, With(Rec(0), K5, std::string(9, '\xFF')), "23", "", ""},
      {K5, Relation::kNotLess, k5("AZ"), "00", "1 3 5 4 7 #10", "6"},
      {K5, Relation::kNotLess, k5("B"), "00", "1 3 5 4 7 #10", "6"},
      {K5, Relation::kNotLess, With(Rec(0), K5, std::string(9, '\0')), "00", "2 6 1 3 5 4 7 #10",
       "#10"},
      {K1, Relation::kEqual, Rec(3), "00", "3 4 5 6 7 #10", "2"},
      {K1, Relation::kEqual, Rec(9), "23", "", ""},
      {K1, Relation::kGreater, Rec(3), "00", "4 5 6 7 #10", "3"},
      {K1, Relation::kNotLess, Rec(0), "00", "1 2 3 4 5 6 7 #10", "#10"},
      {K1, Relation::kGreater, Rec(7), "23", "", ""},
      // The last record below, or not above, the probe; the first and the last of all.
      {K5, Relation::kLess, k5("B"), "00", "6 1 3 5 4 7 #10", "2"},
      {K5, Relation::kLess, k5("A"), "23", "", ""},
      {K5, Relation::kNotGreater, k5("B"), "00", "5 4 7 #10", "3"},
      {K5, Relation::kNotGreater, k5(" "), "23", "", ""},
      {K5, Relation::kNotGreater, With(Rec(0), K5, std::string(9, '\xFF')), "00", "7 #10", "4"},
      {K5, Relation::kFirst, k5("Z"), "00", "2 6 1 3 5 4 7 #10", "#10"},
      {K5, Relation::kLast, k5(" "), "00", "7 #10", "4"},
      {K1, Relation::kLess, Rec(3), "00", "2 3 4 5 6 7 #10", "1"},
      {K1, Relation::kNotGreater, Rec(9), "00", "7 #10", "6"},
      // A partial key: the probe's first bytes against the keys' first bytes.
      {K5, Relation::kEqual, k5("Bxyz"), "00", "1 3 5 4 7 #10", "6", 1},
      {K5, Relation::kEqual, k5("D"), "23", "", "", 1},
      {K5, Relation::kGreater, k5("Bxyz"), "00", "4 7 #10", "5", 1},
      {K5, Relation::kNotGreater, k5("Bxyz"), "00", "5 4 7 #10", "3", 1},
      {K5, Relation::kLess, k5("C"), "00", "5 4 7 #10", "3", 1},
      {K5, Relation::kGreater, k5("\xC0"), "23", "", "", 1},
      {K5, Relation::kEqual, k5("B"), "00", "1 3 5 4 7 #10", "6", 50},
      {K1, Relation::kNotLess, Rec(5), "00", "1 2 3 4 5 6 7 #10", "#10", 7},
      {K1, Relation::kGreater, Rec(5), "23", "", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.value.data() + key_field(c.key).offset, key_field(c.key).length) +
                 " rel " + std::to_string(static_cast<int>(c.rel)) + " length " +
                 std::to_string(c.length));
    ASSERT_EQ(c.status, Status(file_->start(c.key, c.rel, c.value, c.length)));
    if (c.status[0] != '0') continue;
    EXPECT_EQ(c.walk, Walk());
    ASSERT_EQ("00", Status(file_->start(c.key, c.rel, c.value, c.length)));
    EXPECT_EQ(c.prev, Prev());
  }
}

TEST_P(EngineTest, ReadNextToGoesStraightToARecordAfterThePosition) {
  Create(Key5Records());  // Key 5 order: 2 6 1 3 5 4 7.
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  const auto to = [&](int n) {
    AdrFileRecord area = Rec(n);
    FileStatus s = file_->read_next_to(area);
    return s.ok() ? Num(area) : "#" + s.ToString();
  };
  EXPECT_EQ("3", to(3));  // From before the first record, in key 1.
  EXPECT_EQ("4", Next());
  ASSERT_EQ("00",
            Start(KeyNumber::kFieldF, Relation::kEqual, With(Rec(0), KeyNumber::kFieldF, "B")));
  EXPECT_EQ("#23", to(6));  // Before the position: nothing moves.
  EXPECT_EQ("5", to(5));    // Past 1 and 3, unread.
  EXPECT_EQ("#23", to(5));  // The file stands on it now.
  EXPECT_EQ("#23", to(99));
  EXPECT_EQ("4", Next());
  EXPECT_EQ("7", to(7));
  EXPECT_EQ("#10", Next());
  EXPECT_EQ("#23", to(7));  // After the end.
}

TEST_P(EngineTest, FailedStartKeepsPositionAndKeyOfReference) {
  Create(Key5Records());
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  ASSERT_EQ("00",
            Start(KeyNumber::kFieldF, Relation::kEqual, With(Rec(0), KeyNumber::kFieldF, "B")));
  EXPECT_EQ("1", Next());
  EXPECT_EQ("23", Start(KeyNumber::kNumber, Relation::kEqual, Rec(99)));
  EXPECT_EQ("3", Next());  // still key 5, on from 1
  EXPECT_EQ("23", Start(KeyNumber::kKey02, Relation::kGreater,
                        With(Rec(0), KeyNumber::kKey02, std::string(10, '\xFF'))));
  EXPECT_EQ("1", Prev());
}

TEST_P(EngineTest, EachAlternateKeyHasItsOwnOrder) {
  // Record n has key k = the letter at position n of the key's string.
  const std::pair<KeyNumber, const char*> keys[] = {{KeyNumber::kKey02, "CBA"},
                                                    {KeyNumber::kKey01, "BAC"},
                                                    {KeyNumber::kKey03, "ACB"},
                                                    {KeyNumber::kFieldF, "BCA"}};
  std::vector<AdrFileRecord> records;
  for (int n = 0; n < 3; ++n) {
    AdrFileRecord r = Rec(n + 1);
    for (auto [key, letters] : keys) r = With(r, key, std::string(1, letters[n]));
    records.push_back(r);
  }
  Create(records);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  const char* expect[] = {"3 2 1 #10", "2 1 3 #10", "1 3 2 #10", "3 1 2 #10"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ("00", Start(keys[i].first, Relation::kNotLess, Rec(0)));
    EXPECT_EQ(expect[i], Walk()) << "key " << static_cast<int>(keys[i].first);
  }
}

TEST_P(EngineTest, RewriteMovesAChangedKeyLastAndKeepsAnUnchangedOne) {
  const KeyNumber K2 = KeyNumber::kKey02, K3 = KeyNumber::kKey01;
  std::vector<AdrFileRecord> records;
  for (int n = 1; n <= 3; ++n) records.push_back(With(With(Rec(n), K2, "X"), K3, "Y"));
  Create(records);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
  auto order = [&](KeyNumber key) {
    EXPECT_EQ("00", Start(key, Relation::kNotLess, Rec(0)));
    return Walk();
  };
  // Same keys, other bytes: every record keeps its place.
  ASSERT_EQ("00", Status(file_->rewrite(Tagged(records[0], "new text"), nullptr)));
  EXPECT_EQ("1 2 3 #10", order(K2));
  // Away and back: record 2 is now the last X.
  ASSERT_EQ("00", Status(file_->rewrite(With(records[1], K2, "Z"), nullptr)));
  EXPECT_EQ("1 3 2 #10", order(K2));
  ASSERT_EQ("00", Status(file_->rewrite(records[1], nullptr)));
  EXPECT_EQ("1 3 2 #10", order(K2));
  // Changing key 3 only moves record 1 in key 3 alone.
  ASSERT_EQ("00", Status(file_->rewrite(With(Tagged(records[0], "new text"), K3, "Y2"), nullptr)));
  ASSERT_EQ("00", Status(file_->rewrite(With(Tagged(records[0], "new text"), K3, "Y"), nullptr)));
  EXPECT_EQ("1 3 2 #10", order(K2));
  EXPECT_EQ("2 3 1 #10", order(K3));
  AdrFileRecord area = Rec(1);
  ASSERT_EQ("00", Status(file_->read(area)));
  EXPECT_EQ(Visible(With(Tagged(records[0], "new text"), K3, "Y").data(), kFileRecordSize),
            Visible(area.data(), kFileRecordSize));
  // A new duplicate goes last, including after a reopen (the sequence persists).
  ASSERT_EQ("00", Status(file_->close()));
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
  ASSERT_EQ("00", Status(file_->write(With(With(Rec(0), K2, "X"), K3, "Y"))));
  EXPECT_EQ("1 3 2 0 #10", order(K2));
  EXPECT_EQ("2 3 1 0 #10", order(K3));
}

TEST_P(EngineTest, EndMarkerWrittenFirstStandsFirstAmongAllFFDuplicates) {
  const std::string ff(9, '\xFF');
  Create({EndMarker(), With(Rec(1), KeyNumber::kFieldF, ff), With(Rec(2), KeyNumber::kFieldF, ff),
          Rec(3)});
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  ASSERT_EQ("00", Start(KeyNumber::kFieldF, Relation::kEqual, EndMarker()));
  EXPECT_EQ("END 1 2 #10", Walk());
  ASSERT_EQ("00", Start(KeyNumber::kFieldF, Relation::kNotLess, Rec(0)));
  EXPECT_EQ("3", Next());
  // In key 1 the end marker is last.
  EXPECT_EQ("00", Start(KeyNumber::kNumber, Relation::kNotLess, Rec(0)));
  EXPECT_EQ("1 2 3 END #10", Walk());
}

// ---- Position ---------------------------------------------------------------------------

TEST_P(EngineTest, ReadsWalkBothWaysAndStopAtTheEnds) {
  Create({Rec(1), Rec(2), Rec(3)});
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("#10", Prev());  // At open: before the first record.
  EXPECT_EQ("1 2 3 #10", Walk());
  EXPECT_EQ("#10", Next());             // Stays after the last ...
  EXPECT_EQ("3 2 1 #10", Walk(false));  // ... from where a read previous gives the last.
  EXPECT_EQ("#10", Prev());
  EXPECT_EQ("1", Next());  // Before the first again.
  EXPECT_EQ("2", Next());
  EXPECT_EQ("1", Prev());  // On 2, the previous is 1.
  EXPECT_EQ("2", Next());
}

TEST_P(EngineTest, KeyedReadPlacesTheFileOnTheRecordInKey1) {
  Create(Key5Records());
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  ASSERT_EQ("00", Start(KeyNumber::kFieldF, Relation::kNotLess, Rec(0)));
  EXPECT_EQ("2", Next());
  AdrFileRecord area = Rec(4);
  ASSERT_EQ("00", Status(file_->read(area)));
  EXPECT_EQ(Key5Records()[3], area);
  EXPECT_EQ("5", Next());
  EXPECT_EQ("4", Prev());
  // A failed keyed read leaves area and position.
  area = Rec(42);
  EXPECT_EQ("23", Status(file_->read(area)));
  EXPECT_EQ(Rec(42), area);
  EXPECT_EQ("5", Next());
}

TEST_P(EngineTest, PositionSurvivesChangesBetweenCalls) {
  Create(Key5Records());  // key 5 order: 2 6 1 3 5 4 7
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
  const KeyNumber K5 = KeyNumber::kFieldF;
  ASSERT_EQ("00", Start(K5, Relation::kEqual, With(Rec(0), K5, "B")));
  // The record the file stands before goes: the next one is the one after it.
  ASSERT_EQ("00", Status(file_->remove(Rec(1), nullptr)));
  EXPECT_EQ("3", Next());
  // The record the file stands on goes: next and previous are its neighbours.
  ASSERT_EQ("00", Status(file_->remove(Rec(3), nullptr)));
  EXPECT_EQ("5", Next());
  EXPECT_EQ("6", Prev());
  // A new B is the last B, so it comes after 5.
  ASSERT_EQ("00", Status(file_->write(With(Rec(8), K5, "B"))));
  EXPECT_EQ("5 8 4 7 #10", Walk());
  // The record the file stands on moves away to another key: the walk goes on from
  // where it stood, and meets it again at its new place.
  EXPECT_EQ("7", Prev());
  ASSERT_EQ("00", Status(file_->rewrite(With(Rec(7), K5, "A"), nullptr)));
  EXPECT_EQ("4 8 5 7 6 2 #10", Walk(false));
  // Writes and rewrites leave the position where it was.
  ASSERT_EQ("00", Start(K5, Relation::kGreater, With(Rec(0), K5, "A")));
  ASSERT_EQ("00", Status(file_->write(With(Rec(9), K5, "C"))));
  EXPECT_EQ("5 8 4 9 #10", Walk());
}

// ---- Persistence, damage, crash ---------------------------------------------------------

TEST_P(EngineTest, ContentSurvivesCloseAndReopen) {
  std::vector<AdrFileRecord> records = Key5Records();
  Create(records);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
  ASSERT_EQ("00", Status(file_->remove(Rec(3), nullptr)));
  records[0] = Tagged(records[0], "rewritten");
  ASSERT_EQ("00", Status(file_->rewrite(records[0], nullptr)));
  ASSERT_EQ("00", Status(file_->close()));
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("1 2 4 5 6 7 #10", Walk());
  ASSERT_EQ("00", Start(KeyNumber::kFieldF, Relation::kNotLess, Rec(0)));
  EXPECT_EQ("2 6 1 5 4 7 #10", Walk());
  for (int n : {1, 2, 4, 5, 6, 7}) {
    AdrFileRecord area = Rec(n);
    ASSERT_EQ("00", Status(file_->read(area)));
    EXPECT_EQ(Visible(records[n - 1].data(), kFileRecordSize),
              Visible(area.data(), kFileRecordSize));
  }
}

// Seven records and the end marker, last: the sizes of their stored values in a new file.
std::vector<std::size_t> NewFileSizes() {
  std::vector<std::size_t> sizes(7, 384);
  sizes.push_back(34);
  return sizes;
}

TEST_F(KeyedFileTest, OlderVersionFilesAreReadAndWrittenInTheirOwnFormat) {
  const struct {
    int version;
    std::size_t stored_size;  // Of every record, the end marker's too.
  } kVersions[] = {{1, 386}, {2, 384}};
  for (const auto& [version, stored_size] : kVersions) {
    SCOPED_TRACE("version " + std::to_string(version));
    std::vector<AdrFileRecord> records = Key5Records();
    std::vector<AdrFileRecord> with_marker = records;
    with_marker.insert(with_marker.begin(), EndMarker());
    Create(with_marker);
    EXPECT_EQ(NewFileSizes(), StoredSizes(kPath));
    RewriteAsVersion(kPath, version);
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInputOutput)));
    ASSERT_EQ("00", Status(file_->remove(Rec(3), nullptr)));
    records[0] = With(Tagged(records[0], "rewritten"), KeyNumber::kFieldF, "000000009");
    ASSERT_EQ("00", Status(file_->rewrite(records[0], nullptr)));
    const AdrFileRecord added = With(Rec(8), KeyNumber::kFieldF, "000000001");
    ASSERT_EQ("00", Status(file_->write(added)));
    ASSERT_EQ("00", Status(file_->close()));
    EXPECT_EQ(std::vector<std::size_t>(8, stored_size), StoredSizes(kPath));
    const KeyedFileCheck check = check_keyed_file(kPath);
    EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    EXPECT_EQ("1 2 4 5 6 7 8 END #10", Walk());
    ASSERT_EQ("00", Start(KeyNumber::kFieldF, Relation::kNotLess, Rec(0)));
    EXPECT_EQ("8 1 2 6 5 4 7 END #10", Walk());
    AdrFileRecord area = Rec(1);
    ASSERT_EQ("00", Status(file_->read(area)));
    EXPECT_EQ(Visible(records[0].data(), kFileRecordSize), Visible(area.data(), kFileRecordSize));
    ASSERT_EQ("00", Status(file_->close()));
    // Version 1 has no stamps: the salvage tells the rewritten record's copies apart by
    // the sequence number its changed key took.
    const SalvageResult found = salvage_file(kPath);
    ASSERT_EQ("00", Status(found.status));
    ASSERT_GE(found.records.size(), 8u);
    EXPECT_EQ(Visible(records[0].data(), kFileRecordSize),
              Visible(found.records[0].record.data(), kFileRecordSize));
  }
}

// The end marker's value is the last 34 bytes of the whole layout: its four sequence
// numbers (0, the first written), its stamp (0) and the CRC of the 350 bytes 0xFF and those.
TEST_F(KeyedFileTest, EndMarkerIsStoredInTheBytesAfterItsRecord) {
  Create({EndMarker(), Rec(1)});
  std::string whole = std::string(350, '\xFF') + std::string(30, '\0');
  const std::uint32_t crc = crc32c(reinterpret_cast<const Byte*>(whole.data()), whole.size());
  for (int i = 0; i < 4; ++i) whole += static_cast<char>(crc >> (24 - 8 * i));
  const testing::StoredValueList values = StoredValues(kPath);
  ASSERT_EQ(2u, values.size());
  EXPECT_EQ(std::string(8, '\xFF'), values[1].first);
  EXPECT_EQ(Visible(whole.substr(350)), Visible(values[1].second));
  // Version 2 holds the whole layout, and the file reads the same in both.
  RewriteAsVersion(kPath, 2);
  EXPECT_EQ(Visible(whole), Visible(StoredValues(kPath)[1].second));
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  EXPECT_EQ("1 END #10", Walk());
}

// A compact end marker that does not check is damage like any record's: "30" where it is
// read, reported by the check, and the salvage gives back every other entry.
TEST_F(KeyedFileTest, DamagedEndMarkerAnswers30AndTheSalvageKeepsTheEntries) {
  const std::string marker(8, '\xFF');
  const struct {
    const char* damage;
    std::function<std::string(std::string)> change;
    const char* reason;
  } kCases[] = {
      {"a byte of its CRC",
       [](std::string v) {
         v[33] ^= 0x01;
         return v;
       },
       "fails its checksum"},
      {"a byte of its stamp",
       [](std::string v) {
         v[25] ^= 0x80;
         return v;
       },
       "fails its checksum"},
      {"a byte more", [](std::string v) { return v + '\0'; }, "has the wrong size"},
      {"stored whole", [](std::string v) { return std::string(350, '\xFF') + v; },
       "has the wrong size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.damage);
    Create({EndMarker(), Rec(1), Rec(2), Rec(3)});
    PutStored(kPath, marker, c.change(StoredValues(kPath).back().second));
    ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
    AdrFileRecord area = EndMarker();
    const FileStatus read = file_->read(area);
    EXPECT_EQ("30 damage", Kinded(read));
    EXPECT_TRUE(ReasonNames(read, c.reason));
    ASSERT_EQ("00", Start(KeyNumber::kKey02, Relation::kNotLess, Rec(0)));
    EXPECT_EQ("1 2 3 #30", Walk());
    ASSERT_EQ("00", Status(file_->close()));
    EXPECT_FALSE(check_keyed_file(kPath).ok());
    const SalvageResult found = salvage_file(kPath);
    ASSERT_EQ("00", Status(found.status));
    std::string numbers;  // In number order; the end marker, last, where an old copy is intact.
    for (const LoadRecord& r : found.records) numbers += Num(r.record) + " ";
    EXPECT_EQ("1 2 3 ", numbers.substr(0, 6));
  }
}

TEST_F(KeyedFileTest, DamagedRecordAnswers30AndIsNotReturned) {
  Create({Rec(1), Tagged(Rec(2), "DAMAGE-ME-PLEASE"), Rec(3)});
  std::string bytes = FileBytes(kPath);
  int flipped = 0;
  for (std::size_t at = bytes.find("DAMAGE-ME"); at != std::string::npos;
       at = bytes.find("DAMAGE-ME", at + 1), ++flipped)
    bytes[at] = 'd';
  ASSERT_GT(flipped, 0);
  WriteBytes(kPath, bytes);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  AdrFileRecord area = Rec(2);
  const FileStatus damaged = file_->read(area);
  EXPECT_EQ("30 damage", Kinded(damaged));
  EXPECT_TRUE(ReasonNames(damaged, "stored record of number 00000002 fails its checksum"));
  EXPECT_EQ(Rec(2), area);
  EXPECT_EQ("1", Next());
  EXPECT_EQ("#30", Next());
  EXPECT_EQ("3", Next()) << "a browse goes on past the damaged entry";
  EXPECT_EQ("#30", Prev());
  EXPECT_EQ("1", Prev());
  area = Rec(3);
  EXPECT_EQ("00", Status(file_->read(area)));
}

// Separator keys damaged under an open reader: the walk of the reads still moves only
// forward and ends; and the next open's walk refuses the file.
TEST_F(KeyedFileTest, DamagedTreeOrderEndsTheWalkWith30) {
  std::vector<AdrFileRecord> records;
  for (int n = 1; n <= 300; ++n) records.push_back(Rec(n));
  Create(records);
  // Raise the highest separator key of the record-number tree's branch pages (LMDB page
  // flag 0x01 at byte 10 of a 4 KiB page) to "99999999": each page stays in order on its
  // own, but a search for a number of the last leaf lands in the leaf before it, and a
  // seek for a later record finds an earlier one. Written in place once the file is open,
  // past the open's walk, which would refuse it.
  std::string bytes = FileBytes(kPath);
  std::vector<std::size_t> pages;
  int patched = 0;
  for (std::size_t page = 2 * 4096; page + 4096 <= bytes.size(); page += 4096) {
    if (!(static_cast<unsigned char>(bytes[page + 10]) & 0x01)) continue;
    std::size_t highest = std::string::npos;
    for (std::size_t at = bytes.find("00000", page); at != std::string::npos && at < page + 4088;
         at = bytes.find("00000", at + 8))
      if (highest == std::string::npos || bytes.compare(at, 8, bytes, highest, 8) > 0) highest = at;
    if (highest == std::string::npos) continue;
    bytes.replace(highest, 8, "99999999");
    pages.push_back(page);
    ++patched;
  }
  ASSERT_GT(patched, 0);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  const int fd = open(kPath, O_WRONLY);
  ASSERT_GE(fd, 0);
  for (std::size_t page : pages)
    ASSERT_EQ(4096, pwrite(fd, bytes.data() + page, 4096, static_cast<off_t>(page)));
  close(fd);
  // Whatever the walk gives, it moves only forward and it ends: with "30" where a seek
  // went astray, or, where the reads stepped from leaf to leaf without seeking, with "10"
  // after every record in order.
  int last = 0, steps = 0;
  std::string s;
  while ((s = Next())[0] != '#' && ++steps <= 300) {
    ASSERT_GT(std::stoi(s), last);
    last = std::stoi(s);
  }
  if (s != "#30") {
    EXPECT_EQ("#10", s);
    EXPECT_EQ(300, last);
  }
  // A start whose seek goes astray answers "30" rather than stand before a lower key.
  const std::string started = Start(KeyNumber::kNumber, Relation::kNotLess, Rec(250));
  if (started == "00") {
    s = Next();
    if (s[0] != '#') {
      EXPECT_GE(std::stoi(s), 250);
    }
  } else {
    EXPECT_EQ("30", started);
  }
  ASSERT_EQ("00", Status(file_->close()));
  EXPECT_EQ("30 damage", Kinded(file_->open(kPath, OpenMode::kInput)));
}

// The slowest test here (a few seconds): it writes until the file is past the map's first
// size of 64 MiB, so that writes must grow the map.
TEST_F(KeyedFileTest, FileSizeFollowsContentAndTheMapGrows) {
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kOutput)));
  std::uint32_t x = 1;
  long long written = 0;
  for (off_t size = 0; size <= (off_t{66} << 20);) {
    for (int i = 0; i < 1000; ++i, ++written) {
      // Scattered numbers and keys, so that pages split as in a real load.
      AdrFileRecord r = Rec(static_cast<int>((written * 2654435761LL) % 100000000));
      for (Field f : kKeyTable)
        if (f.offset != rec::kNumber.offset)
          for (std::size_t j = 0; j < 4; ++j)
            r[f.offset + j] = 'A' + ((x = x * 1103515245 + 12345) >> 16) % 26;
      ASSERT_EQ("00", Status(file_->write(r))) << written;
    }
    struct stat st;
    ASSERT_EQ(0, stat(kPath, &st));
    size = st.st_size;
    // In proportion to the content while open: the map grows by doubling.
    ASSERT_LT(size, 2 * (written * 1024 + (off_t{1} << 20))) << written << " records";
    ASSERT_LE(st.st_blocks * 512, size + (off_t{1} << 20));
  }
  ASSERT_EQ("00", Status(file_->close()));
  struct stat st;
  ASSERT_EQ(0, stat(kPath, &st));
  EXPECT_LT(st.st_size, written * 1024 + (off_t{1} << 20)) << "cut back at the close";
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  for (KeyNumber key : {KeyNumber::kNumber, KeyNumber::kFieldF}) {
    ASSERT_EQ("00", Start(key, Relation::kNotLess, With(Rec(0), KeyNumber::kFieldF, "")));
    long long count = 0;
    AdrFileRecord area;
    while (file_->read_next(area).ok()) ++count;
    EXPECT_EQ(written, count) << "key " << static_cast<int>(key);
  }
}

TEST_F(KeyedFileTest, KilledWriterLosesNoAcknowledgedWrite) {
  Child child([](int back) {
    LmdbKeyedFile f;
    if (!f.open(kPath, OpenMode::kOutput).ok()) return std::string("--");
    for (int n = 1; n < 10000000; ++n) {
      if (!f.write(Tagged(Rec(n), "written before the kill")).ok()) return std::string("--");
      if (write(back, &n, sizeof n) != sizeof n) return std::string("--");
    }
    return std::string("--");
  });
  child.Go();
  std::vector<int> acked;
  for (;;) {
    std::string got = child.Receive(sizeof(int));
    if (got.size() != sizeof(int)) break;
    int n;
    std::memcpy(&n, got.data(), sizeof n);
    acked.push_back(n);
    if (acked.size() == 3000) kill(child.pid(), SIGKILL);
  }
  int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended otherwise";
  ASSERT_GE(acked.size(), 3000u);
  ASSERT_EQ("00", Status(file_->open(kPath, OpenMode::kInput)));
  for (int n : acked) {
    AdrFileRecord area = Rec(n);
    ASSERT_EQ("00", Status(file_->read(area))) << "record " << n << " of " << acked.size();
    ASSERT_EQ(Tagged(Rec(n), "written before the kill"), area);
  }
}

}  // namespace
}  // namespace adr
