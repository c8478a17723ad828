// adr-dump --stat and --who: the file's figures with their fixed names, who holds the
// file, and the holder a refusal "61" names; each also while a Create holds the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The "name: value" lines of --stat.
std::map<std::string, std::string> Figures(const std::string& out) {
  // Splits at the first ": ", so a value may hold another one: "a: b: c" gives "b: c" under "a".
  // Lines without the separator are passed over, and a repeated name keeps its last value. Looking
  // up a missing name with [] yields "", which fails an EXPECT_EQ against a figure but would
  // satisfy an EXPECT_NE against "0".
  std::map<std::string, std::string> figures;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) figures[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return figures;
}

// The newlines are dropped and the last one adds no empty line, so the size of the result is the
// number of lines printed; empty output gives an empty vector.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Shared base of the tests below: it runs adr-dump as a separate program, so the listing is made
// by a process other than the ones that hold the file.
class FiguresTest : public AdrIoBackendTest {
 protected:
  ProgramRun Dump(const std::vector<std::string>& args) { return RunProgram(ADR_DUMP_PATH, args); }
};

// Takes the figures three times: with an updater holding the file after changes, after its close,
// and with a Create holding the file. The two backends report different figures, so the checks
// beyond the entry count branch on the backend.
TEST_P(FiguresTest, StatGivesTheFiguresAlsoWhileACreateHoldsTheFile) {
  LoadEntries(300);
  const std::unique_ptr<KeyedFile> updater = make_keyed_file();
  ASSERT_TRUE(updater->open(kFileName, OpenMode::kInputOutput).ok());
  // Removing entries 1 to 100 of the 300 loaded leaves the 200 expected below, and gives the local
  // file pages to report as free.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(updater->remove(Rec(i), nullptr).ok());
  ProgramRun run = Dump({"--stat"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  std::map<std::string, std::string> figures = Figures(run.out);
  EXPECT_EQ("200", figures["entries"]);
  if (backend() == Backend::kLocal) {
    EXPECT_EQ(std::to_string(FileBytes(kFileName).size()), figures["file bytes"]);
    EXPECT_NE("0", figures["free bytes"]);  // The deleted entries' pages.
    EXPECT_EQ("3", figures["format version"]);
    EXPECT_EQ("no", figures["closed cleanly"]);  // An updater has changed it.
  } else {
    // The updater is the one holder: the adr-dump run that asks does not count itself.
    EXPECT_EQ("1", figures["holders"]);
    EXPECT_NE("0", figures["table bytes"]);
    EXPECT_NE("0", figures["index bytes"]);
  }
  ASSERT_TRUE(updater->close().ok());
  if (backend() == Backend::kLocal) {
    EXPECT_EQ("yes", Figures(Dump({"--stat"}).out)["closed cleanly"]);
  }

  // The updater has to be closed by now, since a Create is refused while others hold the file.
  const std::unique_ptr<KeyedFile> create = make_keyed_file();
  ASSERT_TRUE(create->open(kFileName, OpenMode::kOutput).ok());
  run = Dump({"--stat"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  figures = Figures(run.out);
  if (backend() == Backend::kLocal) {
    EXPECT_EQ("200", figures["entries"]);  // The file a Create is to replace.
  } else {
    // Here the one holder is the Create itself.
    EXPECT_EQ("1", figures["holders"]);
  }
  ASSERT_TRUE(create->close().ok());
}

ADR_ON_EVERY_BACKEND(FiguresTest);

// Fixes the backend by overriding backend(), so its tests can be plain TEST_F cases instead of
// running once per backend.
class PgHoldersTest : public FiguresTest {
 protected:
  Backend backend() const override { return Backend::kPg; }
};

TEST_F(PgHoldersTest, WhoNamesEverySessionAndEveryRefusalNamesAHolder) {
  LoadEntries(3);
  // The suite's connection strings name an application of their own, with this process's
  // number in it; the module names "adrio pid N" where a string names none.
  const std::string client = std::to_string(getpid());
  // All three sessions belong to this one process, so the listing tells them apart by session and
  // mode, while the client's number is the same in each line.
  std::unique_ptr<KeyedFile> updater = make_keyed_file(), first = make_keyed_file(),
                             second = make_keyed_file();
  ASSERT_TRUE(updater->open(kFileName, OpenMode::kInputOutput).ok());
  ASSERT_TRUE(first->open(kFileName, OpenMode::kInput).ok());
  ASSERT_TRUE(second->open(kFileName, OpenMode::kInput).ok());
  ProgramRun run = Dump({"--who"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  const std::vector<std::string> holders = Lines(run.out);
  ASSERT_EQ(3u, holders.size()) << run.out;
  // A multiset, because the two readers give equal strings that a set would fold into one.
  std::multiset<std::string> modes;
  for (const std::string& h : holders) {
    EXPECT_THAT(h, ::testing::MatchesRegex("[0-9]+ (updater|reader) since .*")) << h;
    EXPECT_THAT(h, HasSubstr(client)) << h;
    // Cuts out the word between the first blank and " since": in "123 reader since ..." the blank
    // is at 3 and " since" at 10, so 6 characters from position 4 give "reader".
    modes.insert(h.substr(h.find(' ') + 1, h.find(" since") - h.find(' ') - 1));
  }
  EXPECT_EQ((std::multiset<std::string>{"reader", "reader", "updater"}), modes);

  // Any holder stands in the way of a Create, and the status carries the holder in its reason
  // after the temporary file object has gone.
  const FileStatus refused = make_keyed_file()->open(kFileName, OpenMode::kOutput);
  EXPECT_EQ(FileStatus::InUse(), refused);
  EXPECT_THAT(refused.reason(), HasSubstr("; held by backend pid ")) << refused.reason();
  EXPECT_THAT(refused.reason(), HasSubstr(client)) << refused.reason();
  // Destroying the objects lets go of the file without an explicit close; with one of them left,
  // the Create below would be refused as the one above was.
  updater.reset();
  first.reset();
  second.reset();

  const std::unique_ptr<KeyedFile> create = make_keyed_file();
  ASSERT_TRUE(create->open(kFileName, OpenMode::kOutput).ok());
  run = Dump({"--who"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, ::testing::MatchesRegex("[0-9]+ Create since .*\n")) << run.out;
  // The refusal works the other way round too: a reader is turned away while a Create holds the
  // file, and the reason names the Create.
  const FileStatus reader = make_keyed_file()->open(kFileName, OpenMode::kInput);
  EXPECT_EQ(FileStatus::InUse(), reader);
  EXPECT_THAT(reader.reason(), HasSubstr("(Create, since")) << reader.reason();
  ASSERT_TRUE(create->close().ok());
  EXPECT_EQ("", Dump({"--who"}).out);
}

// A process of its own that holds the file open in `mode` until the object goes.
class HoldingProcess {
 public:
  // Returns once the child has reported over the pipe whether its open succeeded, so a test can
  // look at the holders at once without sleeping or polling.
  explicit HoldingProcess(OpenMode mode) {
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    // The child starts with a copy of the stdio buffers; flushing them first leaves it no output
    // of the parent's to print a second time.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Opened after the fork, so that the holder on record is the child's process and not the
      // test's.
      const std::unique_ptr<KeyedFile> file = make_keyed_file();
      const char opened = file->open(kFileName, mode).ok() ? 1 : 0;
      (void)!write(ready[1], &opened, 1);
      pause();  // Until killed.
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before it writes makes the
    // read below return 0 instead of waiting for ever.
    close(ready[1]);
    char opened = 0;
    opened_ = read(ready[0], &opened, 1) == 1 && opened == 1;
    close(ready[0]);
  }
  // SIGKILL runs no destructor in the child, so the file is left without a close, as by a crash.
  // The wait ensures the process is gone before the test goes on.
  ~HoldingProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time.
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  bool opened() const { return opened_; }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_;
  bool opened_ = false;
};

class LocalHoldersTest : public FiguresTest {
 protected:
  Backend backend() const override { return Backend::kLocal; }
};

// The local backend names holders by process, so the updater and the readers are children with
// numbers of their own. They end with the inner block, which leaves the file free for the Create
// that follows.
TEST_F(LocalHoldersTest, WhoNamesEveryProcessAndEveryRefusalNamesAHolder) {
  LoadEntries(3);
  {
    HoldingProcess updater(OpenMode::kInputOutput), first(OpenMode::kInput),
        second(OpenMode::kInput);
    ASSERT_TRUE(updater.opened() && first.opened() && second.opened());
    const ProgramRun run = Dump({"--who"});
    ASSERT_EQ(0, run.exit_status) << run.err;
    std::multiset<std::string> holders;
    for (const std::string& h : Lines(run.out)) {
      EXPECT_THAT(h, ::testing::MatchesRegex("[0-9]+ (updater|reader) since [-0-9T:]+Z")) << h;
      holders.insert(h.substr(0, h.find(" since")));
    }
    // The process number is kept with the mode, so the check ties each mode to the process that
    // opened the file in it.
    EXPECT_EQ((std::multiset<std::string>{updater.pid() + " updater", first.pid() + " reader",
                                          second.pid() + " reader"}),
              holders);
    EXPECT_EQ("3", Figures(Dump({"--stat"}).out)["holders"]);
    const FileStatus refused = make_keyed_file()->open(kFileName, OpenMode::kOutput);
    EXPECT_EQ(FileStatus::InUse(), refused);
    EXPECT_THAT(refused.reason(), HasSubstr("; held by process ")) << refused.reason();
  }
  // A killed holder's slot is nobody's.
  EXPECT_EQ("", Dump({"--who"}).out);

  // This Create is held by the test process itself, which is why the listing and the refusals
  // below are checked against getpid().
  const std::unique_ptr<KeyedFile> create = make_keyed_file();
  ASSERT_TRUE(create->open(kFileName, OpenMode::kOutput).ok());
  const ProgramRun run = Dump({"--who"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, StartsWith(std::to_string(getpid()) + " Create since "));
  HoldingProcess reader(OpenMode::kInput);
  EXPECT_FALSE(reader.opened());
  // A count has to open the file, so it fails with exit status 2 and passes on the holder, whereas
  // --who still answers.
  const ProgramRun count = Dump({"--count"});
  EXPECT_EQ(2, count.exit_status);
  EXPECT_THAT(count.err, HasSubstr("held by process " + std::to_string(getpid()) + " (Create"));
  ASSERT_TRUE(create->close().ok());
}

// Every user who may open the file writes its record of holders: what a held slot says is
// listed visibly, and a slot that names no process is left out.
TEST_F(LocalHoldersTest, WhoShowsAForgedHolderLineVisibly) {
  LoadEntries(3);
  HoldingProcess updater(OpenMode::kInputOutput);
  ASSERT_TRUE(updater.opened());
  // The first line has a number but control characters in its mode and time: they must come out as
  // the text \x1b and \x07, with "since" put between the two words. The second begins with a word
  // instead of a process number, so nothing is listed.
  const std::string forged[] = {"42 \x1b[2Jupdater \x07now", "evil updater now"};
  const std::string shown[] = {"42 \\x1b[2Jupdater since \\x07now", ""};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string line = forged[i];
    // A slot is 64 bytes, 63 of blank-padded text and a newline, so the forged line covers the old
    // one exactly and leaves the neighbouring slots as they are.
    line.resize(63, ' ');
    line += '\n';
    const std::string record = FileBytes("PXADR.DAT-holders");
    std::size_t slot = record.find(updater.pid() + " updater");
    // On the second pass the updater's own line is gone, overwritten by the first forged one, so
    // the slot is found by that text instead.
    if (slot == std::string::npos) slot = record.find(forged[0]);
    ASSERT_NE(std::string::npos, slot);
    const int fd = open("PXADR.DAT-holders", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(64, pwrite(fd, line.data(), line.size(), static_cast<off_t>(slot)));
    close(fd);
    const ProgramRun run = Dump({"--who"});
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ(std::string::npos, run.out.find('\x1b'));
    EXPECT_EQ(shown[i].empty() ? "" : shown[i] + "\n", run.out);
  }
}

// The figures of a file without its reader table make the table a side file of the file's,
// with its rights: never one that nobody but root may open.
TEST_F(LocalHoldersTest, StatMakesAMissingReaderTableWithTheFilesRights) {
  LoadEntries(3);
  // A mode unlike the common default: a table made with 0666 under a umask of 022 would have 0644
  // and fail the last check.
  ASSERT_EQ(0, chmod(kFileName, 0640));
  unlink("PXADR.DAT-lock");
  const ProgramRun run = Dump({"--stat"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ("3", Figures(run.out)["entries"]);
  struct stat st;
  // lstat does not follow a symbolic link, so the type and rights checked are those of the table's
  // own name.
  ASSERT_EQ(0, lstat("PXADR.DAT-lock", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

}  // namespace
}  // namespace adr::testing
