// The operator's ordinary slips with adr-dump and adr-reload: a pipeline whose upstream
// fails, an output that names the file being read, a device as output, a listing in
// another key order, input that is not what it is said to be. None of them changes a good
// file; each is checked by the exit status and the target's bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

using ::testing::HasSubstr;

// A shell command line, with $D for adr-dump, $R for adr-reload and $L for adr-load.
std::string Shell(const std::string& line) {
  return std::string("D=") + ADR_DUMP_PATH + " R=" + ADR_RELOAD_PATH + " L=" + ADR_LOAD_PATH +
         "; " + line;
}

class ToolSlipsTest : public AdrIoTest {
 protected:
  ProgramRun Dump(const std::vector<std::string>& args) { return RunProgram(ADR_DUMP_PATH, args); }
  ProgramRun Reload(const std::vector<std::string>& args, const char* input = "/dev/null") {
    return RunProgram(ADR_RELOAD_PATH, args, input);
  }
  ProgramRun Sh(const std::string& line) { return RunProgram("/bin/sh", {"-c", Shell(line)}); }
  // The loader's file at PXADR.DAT, with its bytes.
  std::string LoadersFile() {
    EXPECT_EQ(0, RunProgram(ADR_LOAD_PATH, {}).exit_status);
    return FileBytes("PXADR.DAT");
  }
};

// Nothing to build from replaces nothing: the repair pipeline with its upstream failing,
// input with no entries in each format, and --skip-bad that leaves every entry out.
TEST_F(ToolSlipsTest, AReloadWithoutEntriesReplacesNothing) {
  const std::string before = LoadersFile();
  ASSERT_EQ(0, Dump({"--csv", "-o", "listing.csv"}).exit_status);
  const std::string listing = FileBytes("listing.csv");
  WriteBytes("header-only.csv", listing.substr(0, listing.find('\n') + 1));
  struct Case {
    const char* line;
    const char* says;
  };
  const Case cases[] = {
      {"$D --salvage --unload -f no-such.DAT | $R", "standard input: no entries"},
      {"$D --salvage --jsonl -f no-such.DAT | $R --jsonl", "standard input: no entries"},
      {"$D --csv -f no-such.DAT | $R --csv", "standard input: no entries"},
      {"$R --csv < /dev/null", "standard input: no entries"},
      {"$R --jsonl < /dev/null", "standard input: no entries"},
      {"$R --csv header-only.csv", "header-only.csv: no entries"},
      {"$R --skip-bad listing.csv", "none being left to build from"},
      {"$R --skip-bad --csv header-only.csv", "header-only.csv: no entries"},
  };
  const std::set<std::string> names = DirectoryNames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ProgramRun run = Sh(c.line);
    EXPECT_EQ(1, run.exit_status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_THAT(run.err, HasSubstr("nothing replaced"));
    EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
    EXPECT_EQ(names, DirectoryNames());
  }
  // A reload to a new name that fails leaves nothing behind.
  ASSERT_EQ(0, Dump({"--unload", "-o", "u.bin"}).exit_status);
  const std::set<std::string> with_unload = DirectoryNames();
  ProgramRun big = Sh("trap '' XFSZ; ulimit -f 200; exec $R -f NEW.DAT u.bin");
  EXPECT_EQ(2, big.exit_status);
  EXPECT_THAT(big.err, HasSubstr("File too large; nothing replaced"));
  EXPECT_EQ(with_unload, DirectoryNames());
  // Told so, it builds the empty file.
  ProgramRun empty = Reload({"--allow-empty", "--csv", "header-only.csv"});
  EXPECT_EQ(0, empty.exit_status) << empty.err;
  EXPECT_EQ("PXADR.DAT: 0 entries loaded from header-only.csv\n", empty.out);
  EXPECT_EQ("0\n", Dump({"--count"}).out);
}

TEST_F(ToolSlipsTest, AReloadRefusesATerminalOnStandardInput) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
    GTEST_SKIP() << "no pseudo-terminal here to stand for the operator's";
  const std::string before = LoadersFile();
  ProgramRun run = Reload({}, ptsname(terminal));
  close(terminal);
  EXPECT_EQ(1, run.exit_status);
  EXPECT_THAT(run.err, HasSubstr("standard input: a terminal, not a listing; nothing replaced"));
  EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
}

// An output naming the file read, by any name, is refused before anything is written; an
// output the run never reaches keeps its contents.
TEST_F(ToolSlipsTest, AnOutputNeverOverwritesTheFileItReads) {
  LoadersFile();
  ASSERT_EQ(0, symlink("PXADR.DAT", "link.DAT"));
  ASSERT_EQ(0, link("PXADR.DAT", "hard.DAT"));
  ASSERT_EQ(0, mkdir("sub", 0777));
  WriteBytes("keep.csv", "old contents\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--unload", "-o", "PXADR.DAT"}, "it is the address file it reads"},
      {{"-f", "PXADR.DAT", "--salvage", "--unload", "-o", "./PXADR.DAT"},
       "the address file it reads"},
      {{"-f", "sub/../PXADR.DAT", "--csv", "-o", "link.DAT"}, "the address file it reads"},
      {{"-f", "link.DAT", "--csv", "-o", "hard.DAT"}, "the address file it reads"},
      {{"--csv", "-o", "PXADR.DAT-lock"}, "the reader table"},
      {{"-f", "link.DAT", "--csv", "-o", "PXADR.DAT.new"}, "the new file a Create"},
      {{"--csv", "-o", "PXADR.DAT.new-x7Yq2Z"}, "a name the new file of a Create"},
      {{"--csv", "-o", "PXADR.DAT-closed"}, "the close stamp"},
      {{"--csv", "-o", "PXADR.DAT-gate"}, "the writer gate"},
      {{"--copy", "PXADR.DAT-gate"}, "the writer gate"},
      {{"--copy", "PXADR.DAT-holders"}, "the record of who holds"},
  };
  Call(action::kOpenInputOutput);  // An updater holds the file throughout.
  ASSERT_EQ('S', block[0]) << Reply();
  const std::string before = FileBytes("PXADR.DAT");
  const std::string table = FileBytes("PXADR.DAT-lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramRun run = Dump(c.args);
    EXPECT_EQ(2, run.exit_status);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
    EXPECT_TRUE(SameBytes(table, FileBytes("PXADR.DAT-lock")));
  }
  ReadNumber("00000001");
  EXPECT_EQ('S', block[0]) << Reply();
  Call(action::kClose);
  EXPECT_FALSE(access("PXADR.DAT.new", F_OK) == 0);
  // The input cannot be read: the output is never begun.
  ProgramRun missing = Dump({"-f", "missing.DAT", "--csv", "-o", "keep.csv"});
  EXPECT_EQ(2, missing.exit_status);
  EXPECT_EQ("old contents\n", FileBytes("keep.csv"));
}

// A build makes its new file under the target's name and ".new" (emptied, then renamed over
// the target) or ".new-" and six letters (a killed build's leftover, removed): an input, or
// a file copied, under such a name is refused and kept, by whatever name it is given.
TEST_F(ToolSlipsTest, ABuildNeverTakesItsInputForItsNewFile) {
  const std::string file = LoadersFile();
  ASSERT_EQ(0, Dump({"--unload", "-o", "B.DAT.new"}).exit_status);
  ASSERT_EQ(0, Dump({"--unload", "-o", "B.DAT.new-x7Yq2Z"}).exit_status);
  WriteBytes("A.DAT.new", file);
  ASSERT_EQ(0, symlink("B.DAT.new-x7Yq2Z", "unload.bin"));
  const std::string unload = FileBytes("B.DAT.new");
  struct Case {
    const char* line;
    const char* kept;
    const std::string& bytes;
  };
  const Case cases[] = {
      {"$R -f B.DAT B.DAT.new", "B.DAT.new", unload},
      {"$R -f B.DAT < B.DAT.new", "B.DAT.new", unload},
      {"$R -f ./B.DAT unload.bin", "B.DAT.new-x7Yq2Z", unload},
      {"$R -f B.DAT < B.DAT.new-x7Yq2Z", "B.DAT.new-x7Yq2Z", unload},
      {"$D -f A.DAT.new --copy A.DAT", "A.DAT.new", file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ProgramRun run = Sh(c.line);
    EXPECT_EQ(2, run.exit_status) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the new file"));
    EXPECT_TRUE(SameBytes(c.bytes, FileBytes(c.kept)));
    EXPECT_NE(0, access("A.DAT", F_OK));
    EXPECT_NE(0, access("B.DAT", F_OK));
  }
}

// A regular file is written whole through a new file renamed over it: a link stays a link
// to it, its mode stays, and a write that fails leaves the earlier contents and no new file.
TEST_F(ToolSlipsTest, ARegularOutputIsReplacedWholeOrNotAtAll) {
  LoadersFile();
  WriteBytes("keep.csv", "old contents\n");
  ASSERT_EQ(0, chmod("keep.csv", 0640));
  ASSERT_EQ(0, symlink("keep.csv", "via-link.csv"));
  const std::set<std::string> names = DirectoryNames();
  ProgramRun big = Sh("trap '' XFSZ; ulimit -f 8; exec $D --csv -o via-link.csv");
  EXPECT_EQ(2, big.exit_status);
  EXPECT_THAT(big.err, HasSubstr("via-link.csv: cannot write it: File too large"));
  EXPECT_THAT(big.err, HasSubstr("left as it was"));
  EXPECT_EQ("old contents\n", FileBytes("keep.csv"));
  EXPECT_EQ(names, DirectoryNames());

  // A listing that fails part way, on a damaged page, leaves it too.
  std::string damaged = FileBytes("PXADR.DAT");
  damaged.replace(6 * 4096, 4096, 4096, '\0');
  WriteBytes("D.DAT", damaged);
  ProgramRun part = Dump({"-f", "D.DAT", "-k", "01", "--csv", "-o", "via-link.csv"});
  EXPECT_EQ(2, part.exit_status);
  EXPECT_EQ("old contents\n", FileBytes("keep.csv"));
  ASSERT_EQ(0, unlink("D.DAT"));
  unlink("D.DAT-lock");  // Its reader table, made by the open.
  EXPECT_EQ(names, DirectoryNames());

  ASSERT_EQ(0, Dump({"--csv", "-o", "via-link.csv"}).exit_status);
  EXPECT_EQ(Dump({"--csv"}).out, FileBytes("keep.csv"));
  struct stat st;
  ASSERT_EQ(0, lstat("via-link.csv", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(0, stat("keep.csv", &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(names, DirectoryNames());
}

// Root writes in any folder: it runs the dump as nobody, when it can.
TEST_F(ToolSlipsTest, AnOutputInAFolderThatCannotBeWrittenIsWrittenInPlace) {
  std::vector<std::string> as_nobody;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to drop it";
    as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // A build in a folder nobody may enter (a private temporary folder) leaves nobody
    // without the tool's library.
    std::vector<std::string> probe(as_nobody.begin() + 1, as_nobody.end());
    probe.insert(probe.end(), {ADR_DUMP_PATH, "--help"});
    if (RunProgram(as_nobody.front().c_str(), probe).exit_status != 0)
      GTEST_SKIP() << "nobody cannot run " << ADR_DUMP_PATH << " where it was built";
  }
  LoadersFile();
  ASSERT_EQ(0, chmod(".", 0777));
  ASSERT_EQ(0, chmod("PXADR.DAT", 0666));
  ASSERT_EQ(0, mkdir("closed", 0777));
  WriteBytes("closed/keep.csv", "old contents\n");
  ASSERT_EQ(0, chmod("closed/keep.csv", 0666));
  ASSERT_EQ(0, chmod("closed", 0555));
  std::vector<std::string> args = as_nobody;
  for (const char* a : {ADR_DUMP_PATH, "--csv", "-o", "closed/keep.csv"}) args.push_back(a);
  const std::string program = args.front();
  args.erase(args.begin());
  ProgramRun run = RunProgram(program.c_str(), args);
  chmod("closed", 0777);
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ(Dump({"--csv"}).out, FileBytes("closed/keep.csv"));
}

// A device takes the listing in place; when it cannot take it, it is never removed.
TEST_F(ToolSlipsTest, ADeviceAsOutputIsWrittenInPlaceAndNeverRemoved) {
  LoadersFile();
  if (mknod("full", S_IFCHR | 0666, makedev(1, 7)) != 0 ||
      mknod("null", S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod is not allowed here: " << std::strerror(errno);
  struct Case {
    const char* device;
    int exit_status;
  };
  for (const Case& c : {Case{"full", 2}, Case{"null", 0}}) {
    SCOPED_TRACE(c.device);
    for (const char* format : {"--csv", "--unload"}) {
      ProgramRun run = Dump({format, "-o", c.device});
      EXPECT_EQ(c.exit_status, run.exit_status) << run.err;
      struct stat st;
      ASSERT_EQ(0, lstat(c.device, &st));
      EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
  }
  EXPECT_THAT(Dump({"--csv", "-o", "full"}).err, HasSubstr("full: cannot write it: No space left"));
}

// A salvage that finds no address entry says so and fails, so that a pipeline stops there.
TEST_F(ToolSlipsTest, ASalvageFindingNoEntryFails) {
  const std::string before = LoadersFile();
  std::string random(64 * 1024, '\0');
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::pair<const char*, std::string> inputs[] = {
      {"text", std::string(5000, 'a') + "\n"},
      {"random", random},
      {"zeros", std::string(64 * 1024, '\0')},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    WriteBytes("S.DAT", bytes);
    ProgramRun run = Sh("$D -f S.DAT --salvage --unload | $R");
    EXPECT_EQ(1, run.exit_status) << run.err;
    EXPECT_THAT(run.err, HasSubstr("S.DAT: no address entry found in it"));
    EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
    EXPECT_EQ(1, Dump({"-f", "S.DAT", "--salvage", "--count"}).exit_status);
  }
}

// Damaged pages, the header's among them, are damage to an address file, not a foreign
// file: the check lists each page and points to the salvage, the open answers "30", and
// the salvage gives the entries back.
TEST_F(ToolSlipsTest, ACheckListsEveryDamagedPageAndTellsDamageFromAForeignFile) {
  const std::string file = LoadersFile();
  constexpr std::size_t kPage = 4096;
  auto zeroed = [&](const std::vector<std::size_t>& pages) {
    std::string damaged = file;
    for (std::size_t page : pages) damaged.replace(page * kPage, kPage, kPage, '\0');
    WriteBytes("D.DAT", damaged);
    return Dump({"-f", "D.DAT", "--check"});
  };
  // Three pages in use, from the start, the middle and the end of the file: each one
  // damaged alone is listed (a free page, an old copy of one, is not).
  std::vector<std::size_t> in_use;
  std::vector<std::string> listed;
  const std::size_t pages = file.size() / kPage;
  for (std::size_t from : {std::size_t{2}, pages / 3, 2 * pages / 3}) {
    for (std::size_t page = std::max(from, in_use.empty() ? 2 : in_use.back() + 1); page < pages;
         ++page) {
      const std::string says = "damaged page " + std::to_string(page) + " ";
      if (zeroed({page}).out.find(says) == std::string::npos) continue;
      in_use.push_back(page);
      listed.push_back(says);
      break;
    }
  }
  ASSERT_EQ(3u, in_use.size());
  listed.push_back("3 problems found");
  struct Case {
    std::vector<std::size_t> zeroed;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {{0}, {"damaged header page 0", "the other header page is whole"}},
      {{1}, {"damaged header page 1", "the other header page is whole"}},
      {{0, 1}, {"damaged header", "intact stored records lie in it"}},
      {in_use, listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says.front());
    ProgramRun check = zeroed(c.zeroed);
    EXPECT_EQ(1, check.exit_status) << check.err;
    for (const std::string& text : c.says) EXPECT_THAT(check.out, HasSubstr(text));
    EXPECT_THAT(check.out, HasSubstr("D.DAT: damaged; salvage may give the entries back"));
    ProgramRun open = Dump({"-f", "D.DAT", "--count"});
    EXPECT_EQ(2, open.exit_status);
    if (c.zeroed.front() < 2) {
      EXPECT_THAT(open.err, HasSubstr("file status 30"));
    }
    ProgramRun salvage = Dump({"-f", "D.DAT", "--salvage", "--count"});
    EXPECT_EQ(0, salvage.exit_status) << salvage.err;
    if (c.zeroed.front() < 2) {
      EXPECT_EQ("625\n", salvage.out);
    }
  }
}

// Damage on every leaf page: the check lists a bounded number of them and counts the rest.
TEST_F(ToolSlipsTest, ACheckOfAFileDamagedThroughoutIsBounded) {
  LoadersFile();
  // More entries than the loader's, for more leaf pages than the check lists.
  Call(action::kOpenInputOutput);
  for (int i = 0; i < 400; ++i) Write({"more", std::to_string(i), "x", "y"});
  Call(action::kClose);
  std::string file = FileBytes("PXADR.DAT");
  constexpr std::size_t kPage = 4096, kFlags = 10, kLeaf = 0x02;
  // The roots of the free list and of the main database, in the newer header page: the
  // pages that lead to all the others, left whole.
  constexpr std::size_t kFreeRoot = 80, kMainRoot = 128, kTxnId = 144;
  auto field = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, file.data() + at, sizeof v);
    return v;
  };
  const std::size_t meta = field(kPage + kTxnId) > field(kTxnId) ? kPage : 0;
  const std::set<std::uint64_t> roots = {field(meta + kFreeRoot), field(meta + kMainRoot)};
  std::size_t zeroed = 0;
  for (std::size_t at = 2 * kPage; at + kPage <= file.size(); at += kPage) {
    if (file[at + kFlags] != kLeaf || file[at + kFlags + 1] != 0 || roots.count(at / kPage))
      continue;
    file.replace(at, kPage, kPage, '\0');
    ++zeroed;
  }
  ASSERT_GT(zeroed, KeyedFileCheck::kMaxReported);
  WriteBytes("D.DAT", file);
  ProgramRun check = Dump({"-f", "D.DAT", "--check"});
  EXPECT_EQ(1, check.exit_status) << check.err;
  EXPECT_LE(std::count(check.out.begin(), check.out.end(), '\n'), KeyedFileCheck::kMaxReported + 1);
  // Some of the pages zeroed were free, which no tree reaches.
  EXPECT_THAT(check.out, ::testing::MatchesRegex(
                             ".*D.DAT: 1[0-9][0-9] problems found \\(the first 100 shown\\)\n"));
  EXPECT_THAT(check.out, HasSubstr("D.DAT: damaged; salvage may give the entries back"));
}

// What adr-reload says of input it cannot use: escaped and cut, a bounded number of
// lines, and a hint when the input looks like another format; the file is left as it was.
TEST_F(ToolSlipsTest, MessagesAboutTheInputAreShortPlainAndHelpful) {
  const std::string before = LoadersFile();
  ASSERT_EQ(0, Dump({"--csv", "-o", "listing.csv"}).exit_status);
  ASSERT_EQ(0, Dump({"--jsonl", "-o", "listing.jsonl"}).exit_status);
  const std::string long_name = "\xFF" + std::string(1000, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"a header of raw bytes",
       long_name + ",ADR-NUMBER\n",
       {"--csv"},
       {"line 1, the header: an unknown column \"\\xffxxxx", "xxx\"...; nothing replaced"}},
      {"a line longer than any entry",
       FileBytes("listing.jsonl") + std::string(1 << 20, '{') + "\n",
       {"--jsonl"},
       {"line 627: 1048576 bytes, longer than any entry"}},
      {"zeros",
       std::string(200 * kFileRecordSize, '\0'),
       {},
       {"record 100: ADR-NUMBER \"\\x00", "200 entries refused (the first 100 shown)"}},
      {"CSV as an unload", FileBytes("listing.csv"), {}, {"the input looks like CSV: --csv?"}},
      {"JSON Lines as CSV",
       FileBytes("listing.jsonl"),
       {"--csv"},
       {"the input looks like JSON Lines: --jsonl?"}},
      {"an unload as JSON Lines",
       Dump({"--unload"}).out,
       {"--jsonl"},
       {"the input looks like an unload, which takes no --csv or --jsonl"}},
      {"a byte-order mark before an unload",
       "\xEF\xBB\xBF" + FileBytes("listing.csv"),
       {},
       {"begins with a byte-order mark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes("input", c.input);
    std::vector<std::string> args = c.options;
    args.push_back("input");
    ProgramRun run = Reload(args);
    EXPECT_EQ(1, run.exit_status);
    for (const std::string& text : c.says) EXPECT_THAT(run.err, HasSubstr(text));
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 101);
    EXPECT_LT(run.err.size(), 20000u);
    EXPECT_TRUE(std::all_of(run.err.begin(), run.err.end(),
                            [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); }));
    EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
  }
}

// What a spreadsheet writes is read: a byte-order mark before the header and a newline
// inside a quoted value.
TEST_F(ToolSlipsTest, ASpreadsheetsCsvIsRead) {
  LoadersFile();
  const std::string listing = Dump({"--csv"}).out;
  const std::string line = listing.substr(0, listing.find('\n') + 1) +
                           "\"00000007\",,,,\"two\r\nlines\"" + std::string(10, ',') + ",no\n";
  WriteBytes("input", "\xEF\xBB\xBF" + line);
  ProgramRun run = Reload({"--csv", "-f", "S.DAT", "input"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("S.DAT: 1 entry loaded from input;"));
  EXPECT_THAT(Dump({"-f", "S.DAT", "--csv"}).out, HasSubstr(",\"two\\x0alines      \","));
}

// Every tool takes -h, and fails when its help cannot be written; a failed Create says why,
// with the module's reason.
TEST_F(ToolSlipsTest, HelpEverywhereAndAFailedLoadSaysWhy) {
  for (const char* tool : {"$L", "$D", "$R"}) {
    SCOPED_TRACE(tool);
    ProgramRun help = Sh(std::string(tool) + " -h");
    EXPECT_EQ(0, help.exit_status);
    EXPECT_THAT(help.out, ::testing::StartsWith("Usage: adr-"));
    ProgramRun full = Sh(std::string(tool) + " --help > /dev/full");
    EXPECT_EQ(2, full.exit_status);
    EXPECT_THAT(full.err, HasSubstr("cannot write it: No space left on device"));
  }
  ASSERT_EQ(0, mkdir("PXADR.DAT", 0755));
  ProgramRun load = Sh("$L");
  EXPECT_EQ(1, load.exit_status);
  EXPECT_EQ(
      "adr-load: PXADR.DAT: not created: file status 37, permission denied: a folder or a "
      "device stands where the file should be (file status 37: Address File-Create: Fatal "
      "error:  Cannot create Address File!)\n",
      load.err);
}

// A file of `entries` entries made by Writes with duplicates in every alternate key, then
// ReWrites that move a third of them among other duplicates and Deletes of a tenth: its
// duplicates stand in neither number order nor write order.
class KeyOrderRoundTripTest : public ToolSlipsTest {
 protected:
  void BuildChangedFile(int entries) {
    CreateAndOpen();
    std::vector<std::string> numbers;
    for (int i = 0; i < entries; ++i) {
      numbers.push_back(Write({"Name" + std::to_string(i % 97), "First" + std::to_string(i % 5),
                               "Street " + std::to_string(i % 211), "Town" + std::to_string(i % 3),
                               std::to_string(100000000 + i % 13).substr(0, 9)}));
    }
    for (int i = entries - 1; i >= 0; i -= 3) {
      ReadNumber(numbers[i]);
      SetField(record.data(), rec::kFieldC, "Street " + std::to_string((i + 5) % 211));
      SetField(record.data(), rec::kFieldA, "Name" + std::to_string((i + 1) % 97));
      SetField(record.data(), rec::kFieldF, std::to_string(100000000 + (i + 1) % 13));
      Call(action::kRewrite);
      ASSERT_EQ('S', block[0]) << Reply();
    }
    for (int i = 0; i < entries; i += 10) {
      ReadNumber(numbers[i]);
      Call(action::kDelete);
      ASSERT_EQ('S', block[0]) << Reply();
    }
    Call(action::kClose);
  }
  // A reload from the listing in every key order gives the same file, to the byte, as the
  // reload from the number order; where it does not, the two files' listings in that order
  // show which entries differ. The fifteen pipelines run at once.
  void ExpectEveryKeyOrderReloadsTheSame() {
    struct Pipeline {
      std::string format, key, target;
    };
    std::vector<Pipeline> pipelines;
    std::string line;
    for (const char* format : {"--unload", "--csv", "--jsonl"}) {
      for (const char* key : {"00", "01", "02", "03", "04"}) {
        const Pipeline p{format, key, std::string(format + 2) + "-" + key + ".DAT"};
        const std::string reload_format = p.format == "--unload" ? "" : p.format;
        line += "($D -k " + p.key + " " + p.format + " | $R " + reload_format + " -f " + p.target +
                " >/dev/null 2>" + p.target + ".err; echo $? >" + p.target + ".rc) & ";
        pipelines.push_back(p);
      }
    }
    ASSERT_EQ(0, Sh(line + "wait").exit_status);
    std::string by_number;
    for (const Pipeline& p : pipelines) {
      SCOPED_TRACE(p.format + " -k " + p.key);
      ASSERT_EQ("0\n", FileBytes((p.target + ".rc").c_str()))
          << FileBytes((p.target + ".err").c_str());
      if (p.key == "00") {
        by_number = FileBytes(p.target.c_str());
        continue;
      }
      const ::testing::AssertionResult same = SameBytes(by_number, FileBytes(p.target.c_str()));
      if (same) continue;
      ADD_FAILURE() << same.message();
      const std::string first = p.format.substr(2) + "-00.DAT";
      EXPECT_EQ(Dump({"-f", first, p.format, "-k", p.key}).out,
                Dump({"-f", p.target, p.format, "-k", p.key}).out);
    }
  }
};

TEST_F(KeyOrderRoundTripTest, EveryKeyOrderReloadsToTheSameFileSmall) {
  BuildChangedFile(60);
  ExpectEveryKeyOrderReloadsTheSame();
}

TEST_F(KeyOrderRoundTripTest, EveryKeyOrderReloadsToTheSameFileLarge) {
  BuildChangedFile(100000);
  ExpectEveryKeyOrderReloadsTheSame();
}

}  // namespace
}  // namespace adr::testing
