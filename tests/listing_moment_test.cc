// adr-dump's listings beside an updater that keeps the file at N or N - 1 entries (it
// deletes the lowest entry and writes one above the highest, again and again): every
// listing form shows the file as it stood at one moment, N - 1 or N entries, each number
// once.
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

// The updater, in a child process of its own until the object goes.
class Churn {
 public:
  explicit Churn(int entries) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) Run(entries);
  }
  ~Churn() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  // Still changing the file: no change failed.
  bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  [[noreturn]] static void Run(int entries) {
    const std::unique_ptr<KeyedFile> file = make_keyed_file();
    if (!file->open(kFileName, OpenMode::kInputOutput).ok()) _exit(3);
    for (int low = 1;; ++low) {
      if (!file->remove(Rec(low), nullptr).ok()) _exit(4);
      if (!file->write(Rec(low + entries)).ok()) _exit(5);
    }
  }

  pid_t pid_;
};

// The record numbers a listing in `format` holds, the end marker left out.
std::vector<std::string> ListedNumbers(const std::string& format, const std::string& out) {
  std::vector<std::string> numbers;
  if (format == "--unload") {
    for (std::size_t at = 0; at + kFileRecordSize <= out.size(); at += kFileRecordSize)
      numbers.push_back(out.substr(at, 8));
    return numbers;
  }
  // Where the number stands on its line, and how the line of an entry begins.
  const std::size_t at = format == "--csv" ? 1 : format == "--jsonl" ? 15 : 12;
  const std::string begins = format == "--csv" ? "\"" : format == "--jsonl" ? "{" : "ADR-NUMBER";
  std::size_t line = format == "--csv" ? out.find('\n') + 1 : 0;  // After the header.
  for (std::size_t end; (end = out.find('\n', line)) != std::string::npos; line = end + 1) {
    const std::string text = out.substr(line, end - line);
    if (text.rfind(begins, 0) != 0 || text.size() < at + 8) continue;
    const std::string number = text.substr(at, 8);
    if (number.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(number);
  }
  return numbers;
}

class ListingMomentTest : public AdrIoBackendTest {
 protected:
  // Each listing form `rounds` times beside the churn on `entries` entries.
  void ListBesideTheChurn(int entries, int rounds) {
    LoadEntries(entries);
    Churn churn(entries);
    const std::vector<std::vector<std::string>> forms = {
        {}, {"--csv"}, {"--jsonl"}, {"--unload"}, {"-k", "01", "--csv"}, {"--from", "1", "--csv"}};
    for (int round = 0; round < rounds; ++round) {
      for (const std::vector<std::string>& form : forms) {
        SCOPED_TRACE(::testing::PrintToString(form));
        const ProgramRun run = RunProgram(ADR_DUMP_PATH, form);
        ASSERT_EQ(0, run.exit_status) << run.err;
        const std::vector<std::string> numbers =
            ListedNumbers(form.empty() ? "" : form.back(), run.out);
        const std::set<std::string> distinct(numbers.begin(), numbers.end());
        EXPECT_EQ(distinct.size(), numbers.size()) << "a number listed twice";
        EXPECT_TRUE(numbers.size() == entries - 1u || numbers.size() == entries + 0u)
            << numbers.size() << " entries listed";
      }
      for (const std::vector<std::string>& count : {std::vector<std::string>{"--count"},
                                                    {"-k", "01", "--count"},
                                                    {"--count", "--from", "1"}}) {
        SCOPED_TRACE(::testing::PrintToString(count));
        const ProgramRun run = RunProgram(ADR_DUMP_PATH, count);
        ASSERT_EQ(0, run.exit_status) << run.err;
        const long n = std::strtol(run.out.c_str(), nullptr, 10);
        EXPECT_TRUE(n == entries - 1 || n == entries) << run.out;
      }
    }
    // A copy is of one moment too; the server's file is copied by the server's means.
    const ProgramRun copy = RunProgram(ADR_DUMP_PATH, {"--copy", "COPY.DAT"});
    if (backend() == Backend::kPg) {
      EXPECT_EQ(2, copy.exit_status);
      EXPECT_NE(std::string::npos, copy.err.find("pg_dump")) << copy.err;
    } else {
      ASSERT_EQ(0, copy.exit_status) << copy.err;
      const ProgramRun copied = RunProgram(ADR_DUMP_PATH, {"-f", "COPY.DAT", "--csv"});
      const std::vector<std::string> numbers = ListedNumbers("--csv", copied.out);
      EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size());
      EXPECT_TRUE(numbers.size() == entries - 1u || numbers.size() == entries + 0u)
          << numbers.size() << " entries copied";
      EXPECT_EQ(0, RunProgram(ADR_DUMP_PATH, {"-f", "COPY.DAT", "--check"}).exit_status);
    }
    EXPECT_TRUE(churn.running()) << "the updater stopped";
  }
};

TEST_P(ListingMomentTest, EveryListingFormShowsOneMomentBesideAnUpdater) {
  ListBesideTheChurn(backend() == Backend::kPg ? 200 : 2000, 1);
}

// Readers in the local file's reader table that hold a snapshot now.
int LiveSnapshots() {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return -1;
  int live = -1;
  if (mdb_env_open(env, kFileName, MDB_NOSUBDIR | MDB_RDONLY, 0) == 0) {
    live = 0;
    // One line a slot in use: "pid thread txnid", the txnid "-" where it holds none (after
    // a header, or "(no active readers)").
    mdb_reader_list(
        env,
        [](const char* line, void* count) {
          const std::string text(line);
          if (text.find("txnid") == std::string::npos &&
              text.find("no active") == std::string::npos && text.rfind("-\n") != text.size() - 2)
            ++*static_cast<int*>(count);
          return 0;
        },
        &live);
  }
  mdb_env_close(env);
  return live;
}

// After a listing, the process that made it, which goes on, holds no snapshot: the
// updaters may reuse every page freed since.
TEST_P(ListingMomentTest, AListingLetsGoOfItsSnapshotAtItsEnd) {
  LoadEntries(100);
  std::uint64_t seen = 0;
  ListingVisitor visitor;
  visitor.entry = [&](const AdrFileRecord&, const DuplicateOrder&) { return ++seen > 0; };
  const ListingResult listed = make_keyed_file()->list(kFileName, {}, {}, visitor);
  ASSERT_TRUE(listed.opened.ok() && listed.read.ok()) << listed.read.reason();
  EXPECT_EQ(100u, listed.entries);
  EXPECT_EQ(101u, seen);  // The end marker among them.
  if (backend() == Backend::kLocal) {
    EXPECT_EQ(0, LiveSnapshots());
  } else {
    EXPECT_EQ("0", PgQuery(schema_.cluster()->Conninfo(),
                           "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                               schema_.name() + "' AND state LIKE 'idle in transaction%'"));
  }
}

ADR_ON_EVERY_BACKEND(ListingMomentTest);

class ListingMomentStressTest : public ListingMomentTest {};

TEST_P(ListingMomentStressTest, EveryListingFormShowsOneMomentOfALargeFileBesideAnUpdater) {
  ListBesideTheChurn(backend() == Backend::kPg ? 5000 : 100000, 3);
}

ADR_ON_EVERY_BACKEND(ListingMomentStressTest);

}  // namespace
}  // namespace adr::testing
