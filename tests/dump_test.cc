// adr-dump run as operators run it: listings in each key order and format, counts,
// argument and open errors, and --check on good files and on files damaged behind the
// engine's back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "storage/lmdb/crc32c.h"
#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

using Outcome = ProgramRun;

// Runs adr-dump in the test's directory; builds its files through the module.
class DumpTest : public AdrIoBackendTest {
 protected:
  // What adr-dump names the file by: the server's never by its connection string.
  std::string Label() const { return backend() == Backend::kPg ? "ADR_DATABASE" : "PXADR.DAT"; }
  // The arguments go without the program name. The result keeps stdout and stderr apart, so a test
  // can require that a refused run printed nothing on stdout.
  Outcome Dump(std::vector<std::string> args) { return RunProgram(ADR_DUMP_PATH, std::move(args)); }

  // Three entries whose orders differ by key; the file is closed afterwards.
  //   number  ADR-FIELD-C      ADR-FIELD-F
  //   1       Harbour Road     000000300
  //   2       Abbey Lane       000000100
  //   3       MILL STREET      000000200
  void WriteThree() {
    // Creating starts the file again, so a test may call this once per case and finds the same
    // three entries under numbers 1 to 3 each time.
    CreateAndOpen();
    // The five values fill ADR-FIELD-A, B, C, D and F; ADR-FIELD-E is passed over. ADR-KEY-02
    // takes six bytes of A and four of B, folded, here "smith anna"; ADR-KEY-01 takes ten of C,
    // "harbour ro"; ADR-KEY-03 takes ten of D.
    Write({"Smith", "Anna", "Harbour Road", "Leeds", "000000300"});
    Write({"Jones", "Bill", "Abbey Lane", "York", "000000100"});
    Write({"Brown", "Carl", "MILL STREET", "Bath", "000000200"});
    Call(action::kClose);
    // This looks at the answer of the close. A failed assertion leaves this helper but not the
    // test that called it.
    ASSERT_EQ('S', block[0]) << Reply();
  }

  // The first column of each CSV line after the header.
  static std::vector<std::string> Numbers(const std::string& csv) {
    std::vector<std::string> numbers;
    std::istringstream lines(csv);
    std::string line;
    // The header is read and dropped. Of each later line the text between the first two quotes is
    // kept: in "00000001", the closing quote is at 9, so 8 characters are taken from position 1.
    std::getline(lines, line);
    while (std::getline(lines, line)) numbers.push_back(line.substr(1, line.find('"', 1) - 1));
    return numbers;
  }
};

// The end marker's number as adr-dump prints it: eight 0xFF bytes, each as the four characters
// \xff, 32 characters in all. It sorts after digits and letters, so it closes a listing in
// whatever key order.
const std::string kMarker = "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff";

// The bytes of local files, damaged behind the engine's back.
class LocalDumpTest : public DumpTest {
 protected:
  // TEST_F gives a test no parameter to choose a backend by, so it is fixed here. These tests
  // change or replace PXADR.DAT itself, which needs the local file.
  Backend backend() const override { return Backend::kLocal; }
};

// Checks the default listing byte for byte: labels filled to one width, fields at full length with
// their spaces, keys folded to lower case, and an empty line after each entry, the last one too.
TEST_P(DumpTest, TextListsEveryFieldWithOddBytesVisibleAndMarksTheEndMarker) {
  CreateAndOpen();
  // The record is filled and written in separate steps so that two odd bytes can be put into
  // ADR-FIELD-K between them. The tab stands in ADR-FIELD-C, and so also within the ten bytes of
  // ADR-KEY-01.
  SetRecord({"Jones", "Bill", "Abbey\tLane", "York", "000000100"});
  record[rec::kFieldK.offset] = 0xE9;
  record[rec::kFieldK.offset + 1] = '\\';
  Call(action::kWrite);
  Call(action::kClose);

  Outcome run = Dump({});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ("", run.err);
  // ADR-FIELD-K is 140 bytes long: two odd bytes, printed as eight characters, and 138 spaces. The
  // backslash is escaped too, as \x5c, so a printed \xNN cannot be mistaken for text that was
  // stored that way.
  const std::string k = "\\xe9\\x5c" + std::string(138, ' ');
  EXPECT_EQ(
      "ADR-NUMBER  00000001\n"
      "ADR-KEY-02  jones bill\n"
      "ADR-KEY-01  abbey\\x09lane\n"
      "ADR-KEY-03  york      \n"
      "ADR-FIELD-A Jones          \n"
      "ADR-FIELD-B Bill      \n"
      "ADR-FIELD-C Abbey\\x09Lane               \n"
      "ADR-FIELD-D York                     \n"
      "ADR-FIELD-E    \n"
      "ADR-FIELD-F 000000100\n"
      "ADR-FIELD-G " +
          std::string(30, ' ') +
          "\n"
          "ADR-FIELD-H " +
          std::string(30, ' ') +
          "\n"
          "ADR-FIELD-I " +
          std::string(15, ' ') +
          "\n"
          "ADR-FIELD-J " +
          std::string(10, ' ') +
          "\n"
          "ADR-FIELD-K " +
          k +
          "\n"
          "\n"
          "ADR-NUMBER  " +
          kMarker +
          "  (end marker)\n"
          "\n",
      run.out);
}

TEST_P(DumpTest, ListsInTheOrderOfTheKeyFromTheGivenValue) {
  // Listing changes nothing, so one file serves every case.
  WriteThree();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> numbers;
  };
  // A start value is brought to its key's stored form and is inclusive. "harbour" becomes
  // "harbour" and three spaces, which sorts before "harbour ro", so entry 1 is still listed.
  // Digits are filled with zeros on the left: "150" becomes 000000150, between 100 and 200, so
  // entries 3 and 1 follow; filled on the right it would sort after all three.
  const Case cases[] = {
      {{}, {"00000001", "00000002", "00000003", kMarker}},
      {{"--key", "00", "--from", "2"}, {"00000002", "00000003", kMarker}},
      {{"--key=01"}, {"00000002", "00000001", "00000003", kMarker}},
      // Text is folded and filled with spaces as the module stores keys.
      {{"-k", "01", "--from", "HARBOUR RO"}, {"00000001", "00000003", kMarker}},
      {{"-k", "01", "--from", "harbour"}, {"00000001", "00000003", kMarker}},
      {{"-k", "02", "--from", "jones bill"}, {"00000002", "00000001", kMarker}},
      {{"-k", "03", "--from", "y"}, {"00000002", kMarker}},
      {{"-k", "04"}, {"00000002", "00000003", "00000001", kMarker}},
      {{"-k", "04", "--from", "150"}, {"00000003", "00000001", kMarker}},
      {{"-k", "04", "--from", "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff"}, {kMarker}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The order is read from CSV output because Numbers() understands that format.
    args.push_back("--csv");
    Outcome run = Dump(args);
    EXPECT_EQ(0, run.exit_status) << ::testing::PrintToString(c.args) << run.err;
    // The whole list is compared, so a missing, repeated or misplaced entry fails as well as a
    // wrong start.
    EXPECT_EQ(c.numbers, Numbers(run.out)) << ::testing::PrintToString(c.args);
  }
}

TEST_P(DumpTest, CsvAndJsonLinesQuoteWhatTheirReadersNeed) {
  CreateAndOpen();
  // Each value holds a character that one of the formats must treat: quotes and a comma in the
  // first two fields, which also reach ADR-KEY-02 as say "ha,b and a space, and a backslash in the
  // third, which fills ADR-KEY-01 exactly.
  Write({"Say \"hi\"", "a,b", "back\\slash", "D", "000000001"});
  Call(action::kClose);

  Outcome csv = Dump({"--csv"});
  EXPECT_EQ(0, csv.exit_status) << csv.err;
  std::istringstream lines(csv.out);
  std::string header, row, marker;
  std::getline(lines, header);
  std::getline(lines, row);
  std::getline(lines, marker);
  EXPECT_EQ(
      "ADR-NUMBER,ADR-KEY-02,ADR-KEY-01,ADR-KEY-03,ADR-FIELD-A,ADR-FIELD-B,ADR-FIELD-C,"
      "ADR-FIELD-D,ADR-FIELD-E,ADR-FIELD-F,ADR-FIELD-G,ADR-FIELD-H,ADR-FIELD-I,"
      "ADR-FIELD-J,ADR-FIELD-K,end-marker",
      header);
  // Position 0 means the row begins with this text. CSV doubles a quote inside a value, leaves the
  // comma to the surrounding quotes, and shows the backslash as \x5c.
  EXPECT_EQ(0u, row.find("\"00000001\",\"say \"\"ha,b \",\"back\\x5cslash\",\"d         \","
                         "\"Say \"\"hi\"\"       \",\"a,b       \","))
      << row;
  // The last column tells the end marker from an entry, so a reader need not recognise its number.
  EXPECT_EQ(",no", row.substr(row.size() - 3));
  // The marker's 32 characters, two quotes and a comma make 35. The escaped bytes contain nothing
  // that CSV must double.
  EXPECT_EQ("\"" + kMarker + "\",", marker.substr(0, kMarker.size() + 3));
  EXPECT_EQ(",yes", marker.substr(marker.size() - 4));

  Outcome jsonl = Dump({"--jsonl"});
  EXPECT_EQ(0, jsonl.exit_status) << jsonl.err;
  std::istringstream objects(jsonl.out);
  std::string entry, end;
  std::getline(objects, entry);
  std::getline(objects, end);
  // Two layers of escaping meet here. The stored backslash first becomes \x5c, as in the other
  // formats, and JSON then doubles the backslash of that escape. A JSON reader undoes the second
  // layer and gets the same text as a CSV reader.
  EXPECT_EQ(0u, entry.find("{\"ADR-NUMBER\":\"00000001\",\"ADR-KEY-02\":\"say \\\"ha,b \","
                           "\"ADR-KEY-01\":\"back\\\\x5cslash\","))
      << entry;
  // The flag is a JSON boolean, without quotes. The tail compared is 20 characters long with false
  // and 19 with true.
  EXPECT_EQ(",\"end-marker\":false}", entry.substr(entry.size() - 20));
  EXPECT_EQ(0u, end.find("{\"ADR-NUMBER\":\"\\\\xff\\\\xff")) << end;
  EXPECT_EQ(",\"end-marker\":true}", end.substr(end.size() - 19));
  // The two lines and their two newlines must be the whole output, so nothing, not even an empty
  // line, may follow the marker.
  EXPECT_EQ("", objects.str().substr(entry.size() + end.size() + 2));
}

TEST_P(DumpTest, CountsEntriesWithoutTheEndMarker) {
  CreateAndOpen();
  Call(action::kClose);
  // A new file already holds the end marker, which a listing shows but a count leaves out.
  EXPECT_EQ("0\n", Dump({"--count"}).out);
  WriteThree();  // Create starts the file again.
  EXPECT_EQ("3\n", Dump({"--count"}).out);
  // 000000150 leaves out entry 2 with 000000100 and keeps entries 3 and 1.
  EXPECT_EQ("2\n", Dump({"--count", "--key", "04", "--from", "000000150"}).out);
  // "zzz" sorts after "mill stree", the last key, so just the end marker is left. That is a count
  // of 0 and a success, not an error.
  Outcome run = Dump({"--count", "-f", "./PXADR.DAT", "-k", "01", "--from", "zzz"});
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("0\n", run.out);
}

TEST_P(DumpTest, RefusesBadArgumentsWithAReasonAndExitStatus2) {
  // A readable file is in place, so exit status 2 can come from the arguments alone.
  WriteThree();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // The cases cover values no key can take, options that are unknown or lack their value, and
  // options that exclude each other, some in both orders. The lengths lie just past the limit:
  // nine digits for the eight of key 00, and eleven characters for the ten of key 01.
  const Case cases[] = {
      {{"--key", "05"}, "--key: '05' is not a key; keys are 00 to 04"},
      {{"--key", "1"}, "--key: '1' is not a key"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--from"}, "option '--from' needs a value"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--csv", "--jsonl"}, "--csv, --jsonl and --unload exclude each other"},
      {{"--unload", "--csv"}, "--csv, --jsonl and --unload exclude each other"},
      {{"--salvage", "-k", "01"}, "--salvage lists in record-number order"},
      {{"--check", "--salvage"}, "--check takes no other option than --file"},
      {{"--unload", "--count"}, "--count prints a number"},
      {{"--check", "--key", "01"}, "--check takes no other option than --file"},
      {{"--count", "--csv"}, "--count prints a number"},
      {{"--from", "123456789"},
       "--from: '123456789': key 00 takes at most 8 digits, or exactly 8 bytes"},
      {{"-k", "01", "--from", "eleven byte"}, "--from: 'eleven byte': key 01 is 10 bytes long"},
      {{"-k", "01", "--from", "a\\q"}, "--from: 'a\\q': a backslash must begin \\xNN"},
      {{"--file="}, "--file: the path is empty"},
      {{"--text", "ascii"}, "--text: 'ascii' is not utf8, latin1 or escape"},
      {{"--unload", "--text", "utf8"}, "--unload writes the records' bytes: no --text or --trim"},
      {{"--trim", "--unload"}, "--unload writes the records' bytes: no --text or --trim"},
      {{"--count", "--trim"}, "--count prints a number"},
      {{"--check", "--to", "5"}, "--check takes no other option than --file"},
      {{"--to", "x"}, "--to: 'x': key 00 takes at most 8 digits"},
      {{"--limit", "-1"}, "--limit: '-1' is not a number of entries"},
  };
  for (const Case& c : cases) {
    Outcome run = Dump(c.args);
    EXPECT_EQ(2, run.exit_status) << ::testing::PrintToString(c.args);
    EXPECT_EQ("", run.out);
    // The reason is searched for as part of the output, so a case may give just the beginning of a
    // longer message.
    EXPECT_NE(std::string::npos, run.err.find("adr-dump: " + c.reason)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("Try 'adr-dump --help'")) << run.err;
  }
  // Help and version are answers, not errors: they go to stdout with exit status 0.
  Outcome help = Dump({"--help"});
  EXPECT_EQ(0, help.exit_status);
  EXPECT_EQ(0u, help.out.find("Usage: adr-dump [OPTION]...\n"));
  Outcome version = Dump({"--version"});
  EXPECT_EQ(0, version.exit_status);
  // ADR_VERSION is joined to the text at compile time, so the program and this test must be built
  // with the same version.
  EXPECT_EQ("adr-dump " ADR_VERSION "\n", version.out);
}

TEST_F(LocalDumpTest, SaysWhyTheFileCannotBeRead) {
  // Exit status 2 stands for a file that could not be read or checked, while 1 is what --check
  // gives for damage found. The message carries the path as given, the file status and the
  // system's reason.
  Outcome missing = Dump({"--file", "nowhere/PXADR.DAT"});
  EXPECT_EQ(2, missing.exit_status);
  EXPECT_EQ(
      "adr-dump: nowhere/PXADR.DAT: cannot open it: file status 35, no such file: open: No "
      "such file or directory\n",
      missing.err);
  EXPECT_EQ(2, Dump({"--check", "--file", "nowhere/PXADR.DAT"}).exit_status);

  { std::ofstream("PXADR.DAT") << "not an address file"; }
  // The stream above ended with its block, so the text is in the file before adr-dump opens it.
  Outcome foreign = Dump({});
  EXPECT_EQ(2, foreign.exit_status);
  EXPECT_NE(std::string::npos, foreign.err.find("file status 39, not an address file"))
      << foreign.err;
  // A file of another kind is not a damaged address file: --check refuses it with status 2 and
  // does not report problems with status 1.
  Outcome check = Dump({"--check"});
  EXPECT_EQ(2, check.exit_status);
  EXPECT_NE(std::string::npos, check.err.find("cannot check it: not an address file")) << check.err;

  // Readers and an updater beside them; without the shared reader table, an updater
  // keeps readers out.
  WriteThree();
  // The test's own process keeps the file open while adr-dump reads it from another one, first
  // beside a reader and then beside an updater.
  Call(action::kOpenInput);
  EXPECT_EQ(0, Dump({"--count"}).exit_status);
  EXPECT_EQ(0, Dump({"--check"}).exit_status);
  Call(action::kClose);
  Call(action::kOpenInputOutput);
  EXPECT_EQ("3\n", Dump({"--count"}).out);
  EXPECT_EQ(0, Dump({"--check"}).exit_status);
  Call(action::kClose);
  // The lock file must go first, since mkdir fails on a name that exists. With a directory under
  // that name the lock file cannot be opened, which brings about the case without a shared reader
  // table.
  ASSERT_EQ(0, ::unlink("PXADR.DAT-lock"));
  ASSERT_EQ(0, ::mkdir("PXADR.DAT-lock", 0755));  // A reader table no one can use.
  Call(action::kOpenInputOutput);
  Outcome busy = Dump({});
  // Both the listing and the check must give up with status 2 and say that the file is in use, not
  // wait for the updater or report damage.
  EXPECT_EQ(2, busy.exit_status);
  EXPECT_NE(std::string::npos, busy.err.find("file status 61, in use")) << busy.err;
  Outcome busy_check = Dump({"--check"});
  EXPECT_EQ(2, busy_check.exit_status);
  EXPECT_NE(std::string::npos, busy_check.err.find("in use by another process")) << busy_check.err;
}

// ---- --check ------------------------------------------------------------------------------

TEST_P(DumpTest, CheckPassesTheLoadersFile) {
  // The loader runs as a program of its own in the test's directory. If execl fails, _exit ends
  // the child with 127 without running the cleanup or flushing the buffers it copied from the
  // test.
  pid_t child = fork();
  if (child == 0) {
    execl(ADR_LOAD_PATH, "adr-load", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(0, WEXITSTATUS(status));
  Outcome run = Dump({"--check"});
  EXPECT_EQ(0, run.exit_status) << run.out;
  // The check counts the end marker, hence 626 here against the 625 that --count gives below for
  // the same file.
  EXPECT_EQ(Label() + ": 626 records (the end marker among them), 626 entries in each key index\n" +
                Label() + ": consistent\n",
            run.out);
  EXPECT_EQ("", run.err);  // No progress when stderr is not a terminal.
  EXPECT_EQ("625\n", Dump({"--count", "--key", "04"}).out);
}

TEST_P(DumpTest, CheckPassesAFileWithRewritesAndDeletes) {
  WriteThree();
  Call(action::kOpenInputOutput);
  // Entries 1 and 3 get the ADR-FIELD-C of entry 2, so all three become duplicates under
  // ADR-KEY-01. Each is read first, so that the rewrite changes this one field and keeps the
  // others.
  for (const char* number : {"00000001", "00000003"}) {  // Keys changed: entries move.
    ReadNumber(number);
    SetField(record.data(), rec::kFieldC, "Abbey Lane");
    Call(action::kRewrite);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  // The middle duplicate is deleted and an equal one written. The new entry gets number 4, not the
  // freed 2, and stands last among the duplicates, as the listing at the end shows.
  ReadNumber("00000002");
  Call(action::kDelete);
  Write({"Jones", "Bill", "Abbey Lane", "York", "000000100"});
  Call(action::kClose);
  Outcome run = Dump({"--check"});
  EXPECT_EQ(0, run.exit_status) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(Label() + ": consistent\n")) << run.out;
  // Duplicates in the order their keys were given.
  EXPECT_EQ((std::vector<std::string>{"00000001", "00000003", "00000004", kMarker}),
            Numbers(Dump({"--key", "01", "--csv"}).out));
}

// Changes the file with LMDB directly, as damage would.
void Damage(const std::function<void(MDB_txn*, MDB_dbi (*)(MDB_txn*, const char*))>& change) {
  // The caller must have closed the file: MDB_NOLOCK leaves out LMDB's own locking, so nothing
  // here would keep another user of the file apart. MDB_NOSUBDIR makes the path the data file
  // itself and not a directory.
  MDB_env* env = nullptr;
  ASSERT_EQ(0, mdb_env_create(&env));
  // Named databases need this limit set before the open. Removing the end marker opens the most at
  // once, five: the records and four indexes.
  ASSERT_EQ(0, mdb_env_set_maxdbs(env, 8));
  ASSERT_EQ(0, mdb_env_set_mapsize(env, std::size_t{64} << 20));
  ASSERT_EQ(0, mdb_env_open(env, "PXADR.DAT", MDB_NOSUBDIR | MDB_NOLOCK, 0644));
  MDB_txn* txn = nullptr;
  ASSERT_EQ(0, mdb_txn_begin(env, nullptr, 0, &txn));
  // The callback gets a plain function to open databases by name. MDB_CREATE also makes one that
  // does not exist, which the case with the database "notes" relies on. EXPECT is used because
  // ASSERT cannot return from a function that gives back a value.
  change(txn, [](MDB_txn* t, const char* name) {
    MDB_dbi dbi = 0;
    EXPECT_EQ(0, mdb_dbi_open(t, name, MDB_CREATE, &dbi)) << name;
    return dbi;
  });
  // The changes reach the file with this commit, and closing the environment then releases it for
  // the adr-dump run that follows.
  ASSERT_EQ(0, mdb_txn_commit(txn));
  mdb_env_close(env);
}

// The result points at the caller's bytes without copying them, so they must outlive the LMDB
// call. The cast is needed because MDB_val has no const pointer; the calls here do not write
// through it.
MDB_val Val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
// The length comes from the string, so keys may hold zero bytes, as the sequence numbers do.
MDB_val Val(const std::string& s) { return Val(s.data(), s.size()); }

std::string Get(MDB_txn* txn, MDB_dbi dbi, const std::string& key) {
  MDB_val k = Val(key), v;
  EXPECT_EQ(0, mdb_get(txn, dbi, &k, &v)) << Visible(key);
  // The value is copied because LMDB's pointer leads into the map and holds no longer than the
  // next change or the end of the transaction.
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}
void Put(MDB_txn* txn, MDB_dbi dbi, const std::string& key, const std::string& value) {
  MDB_val k = Val(key), v = Val(value);
  // Without flags an existing value is replaced and a new key is added. LMDB accepts any length of
  // value, so marks and records of a wrong size can be stored.
  ASSERT_EQ(0, mdb_put(txn, dbi, &k, &v, 0));
}
void Del(MDB_txn* txn, MDB_dbi dbi, const std::string& key) {
  MDB_val k = Val(key);
  // A key that is not there fails the test, so a case cannot go on after a removal that removed
  // nothing.
  ASSERT_EQ(0, mdb_del(txn, dbi, &k, nullptr)) << Visible(key);
}
// Puts a stored record back with `change` applied to its first 350 bytes, its checksum
// made to match.
void Restore(MDB_txn* txn, MDB_dbi records, const std::string& number,
             const std::function<void(std::string&)>& change) {
  std::string stored = Get(txn, records, number);
  change(stored);
  const std::size_t crc_at = stored.size() - 4;  // The checksum closes the stored record.
  // The checksum is taken after the change and covers everything before the last four bytes, the
  // sequence numbers behind byte 350 included. With the old checksum the check would report a
  // damaged record and not the disagreement a case is about.
  std::uint32_t crc = crc32c(reinterpret_cast<const Byte*>(stored.data()), crc_at);
  // The highest byte comes first: 0x11223344 is stored as 11 22 33 44.
  for (int i = 0; i < 4; ++i) stored[crc_at + i] = static_cast<char>(crc >> (24 - 8 * i));
  Put(txn, records, number, stored);
}
// Eight bytes, highest first, so that LMDB's comparison byte by byte gives the order of the
// numbers: 258 ends in 01 02 and sorts after 2, which ends in 00 02.
std::string Seq(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) s[i] = static_cast<char>(n & 0xff);
  return s;
}

TEST_F(LocalDumpTest, CheckReportsEachKindOfDamage) {
  using Txn = MDB_txn*;
  using Open = MDB_dbi (*)(MDB_txn*, const char*);
  // WriteThree's sequence numbers: the end marker 0, then records 1, 2, 3.
  const std::string marker(8, '\xFF');
  // An index key is the key's text followed by the sequence number, and its value is the record
  // number. Equal texts therefore stay distinct and keep the order of their sequence numbers.
  const std::string abbey = "abbey lane" + Seq(2);  // Record 2 in ADR-KEY-01.
  const std::string marker_name(R"(\xff\xff\xff\xff\xff\xff\xff\xff)");
  struct Case {
    const char* name;
    std::function<void(Txn, Open)> change;
    std::vector<std::string> reports;
  };
  // Each case makes one kind of damage and names reports that must appear. Where a record and an
  // index disagree, both sides are expected: the record that is not found under its key, and the
  // index entry that leads to a record which does not match.
  const Case cases[] = {
      {"an index entry removed",
       [&](Txn t, Open db) { Del(t, db(t, "key3"), abbey); },
       {"record 00000002: not found under ADR-KEY-01, no index entry "
        "\"abbey lane\" #2"}},
      {"an indexed field changed, checksum kept right",
       [&](Txn t, Open db) {
         // Byte 18 is where ADR-KEY-01 begins, after the 8 bytes of the number and the 10 of
         // ADR-KEY-02. "abbey lane" becomes "zzzzz lane" while the index keeps the old text.
         Restore(t, db(t, "records"), "00000002",
                 [](std::string& r) { r.replace(18, 5, "zzzzz"); });
       },
       {"record 00000002: not found under ADR-KEY-01, no index entry \"zzzzz lane\" #2",
        "index of ADR-KEY-01: entry \"abbey lane\" #2 leads to record 00000002, whose "
        "key is \"zzzzz lane\""}},
      {"a stored byte changed",
       [&](Txn t, Open db) {
         // The record is put back without a new checksum, so one changed bit is enough for the
         // report.
         std::string r = Get(t, db(t, "records"), "00000002");
         r[100] ^= 1;
         Put(t, db(t, "records"), "00000002", r);
       },
       {"record 00000002: damaged, its checksum does not match its content"}},
      {"the end marker removed",
       [&](Txn t, Open db) {
         // The marker is taken out of the records and all four indexes, where it stands under 0xFF
         // bytes and sequence number 0. An index entry left behind would lead to a record that is
         // not in the file, which is another kind of damage.
         Del(t, db(t, "records"), marker);
         Del(t, db(t, "key2"), std::string(10, '\xFF') + Seq(0));
         Del(t, db(t, "key3"), std::string(10, '\xFF') + Seq(0));
         Del(t, db(t, "key4"), std::string(10, '\xFF') + Seq(0));
         Del(t, db(t, "key5"), std::string(9, '\xFF') + Seq(0));
       },
       {"the end marker (record number eight 0xFF bytes) is missing"}},
      {"an index entry out of its place among duplicates",
       [&](Txn t, Open db) {
         // The entry moves from sequence number 2 to 9 and still leads to record 2, whose own
         // stored number remains 2.
         Del(t, db(t, "key3"), abbey);
         Put(t, db(t, "key3"), "abbey lane" + Seq(9), "00000002");
       },
       {"record 00000002: not found under ADR-KEY-01",
        "index of ADR-KEY-01: entry \"abbey lane\" #9 leads to record 00000002, which "
        "stands there as #2: the order "
        "among its duplicates is not the order of writing"}},
      {"the next sequence number behind those in use",
       [&](Txn t, Open db) { Put(t, db(t, "format"), "next-sequence", Seq(3)); },
       {"record 00000003: its sequence number 3 in ADR-KEY-02 is not below the next "
        "one, 3"}},
      {"two records with one sequence number",
       [&](Txn t, Open db) {
         // The first sequence number, that of ADR-KEY-02, starts at byte 350. Dropping two of the
         // eight bytes of Seq(1) leaves the six stored there.
         Restore(t, db(t, "records"), "00000003",
                 [](std::string& r) { r.replace(350, 6, Seq(1).substr(2)); });  // 6 bytes a number.
         // The index entry moves along with the record, so the two agree with each other. What
         // remains wrong is that records 1 and 3 share the number 1 in this index.
         Del(t, db(t, "key2"), "brown carl" + Seq(3));
         Put(t, db(t, "key2"), "brown carl" + Seq(1), "00000003");
       },
       {"index of ADR-KEY-02: the sequence number 1 is held by more than one record"}},
      {"an index entry for a record not in the file",
       [&](Txn t, Open db) { Put(t, db(t, "key5"), "000000400" + Seq(1), "00000077"); },
       {"index of ADR-FIELD-F: entry \"000000400\" #1 leads to record 00000077, which "
        "is not in the file"}},
      {"the end marker's checksum broken",
       [&](Txn t, Open db) {
         // Byte 33 is the last of the marker's 34 and belongs to its checksum, so here the
         // checksum is changed and the content is left as it was.
         std::string r = Get(t, db(t, "records"), marker);
         r[33] ^= 1;
         Put(t, db(t, "records"), marker, r);
       },
       {"record " + marker_name + ": damaged, its checksum does not match its content"}},
      {"the end marker stored whole, not in its 34 bytes",
       [&](Txn t, Open db) {
         // 350 bytes put before the 34 stored ones make the 384 in the report.
         Put(t, db(t, "records"), marker,
             std::string(350, '\xFF') + Get(t, db(t, "records"), marker));
       },
       {"record " + marker_name + ": 384 bytes stored, not 34"}},
      {"another version in the format mark",
       [&](Txn t, Open db) { Put(t, db(t, "format"), "version", "4"); },
       {"the format mark has another version"}},
      {"a clean mark that is not a transaction id",
       [&](Txn t, Open db) { Put(t, db(t, "format"), "closed-at", "yes"); },
       {"the clean mark \"closed-at\" is not 8 bytes"}},
      {"a database of another kind beside the others",
       [&](Txn t, Open db) { db(t, "notes"); },
       {"an unexpected database \"notes\" beside the others"}},
  };
  for (const Case& c : cases) {
    // Every case starts from a new file, so the damage of one does not carry over into the next.
    WriteThree();
    // The check must pass before the change, so that what it reports afterwards comes from the
    // damage.
    ASSERT_EQ(0, Dump({"--check"}).exit_status) << c.name;
    Damage(c.change);
    Outcome run = Dump({"--check"});
    EXPECT_EQ(1, run.exit_status) << c.name;
    // The named reports must be among the output; others may stand beside them, since one change
    // can break several rules.
    for (const std::string& report : c.reports)
      EXPECT_NE(std::string::npos, run.out.find("PXADR.DAT: " + report)) << c.name << "\n"
                                                                         << run.out;
    EXPECT_NE(std::string::npos, run.out.find(" found\n")) << c.name << "\n" << run.out;
  }
}

TEST_F(LocalDumpTest, CheckReportsPagesOutOfOrderBeforeReadingThem) {
  WriteThree();
  // Record 2's entry in the index of ADR-KEY-01, first of its page, made to sort last: the
  // bytes are found only in that index's pages (and their older copies).
  std::string file = FileBytes("PXADR.DAT");
  // The bytes are changed in the file itself because LMDB would put a changed key in its right
  // place, and the page would stay in order.
  const std::string entry = "abbey lane" + Seq(2);
  int changed = 0;
  // The search resumes where the last match was. It still moves on, because the replaced bytes no
  // longer match, and the replacement has the same length, so no page shifts.
  for (std::size_t at = file.find(entry); at != std::string::npos; at = file.find(entry, at)) {
    file.replace(at, 5, "zzzzz");
    ++changed;
  }
  // Without a match the file would be unchanged and the check below would prove nothing about page
  // order.
  ASSERT_GT(changed, 0);
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before adr-dump reads it.
  std::ofstream("PXADR.DAT", std::ios::binary | std::ios::trunc) << file;

  Outcome run = Dump({"--check"});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_NE(std::string::npos, run.out.find(" in a named database: keys out of order\n"))
      << run.out;
}

TEST_F(LocalDumpTest, CheckShowsProgressOnATerminal) {
  WriteThree();
  int terminal = -1;
  // The child gets a new terminal as its stdin, stdout and stderr, and the parent reads what is
  // shown there through the other end.
  pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);  // Only stderr is the terminal.
    execl(ADR_DUMP_PATH, "adr-dump", "--check", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  std::string shown;
  char buffer[256];
  // The output is read to its end before the wait, since a child facing a full terminal buffer
  // would block and never exit. Once the child's side is closed, read gives 0 or, on Linux, an
  // error; either ends the loop.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  close(terminal);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, shown.find("adr-dump: checking PXADR.DAT: 100%")) << Visible(shown);
  // A carriage return and the sequence that erases to the end of the line: the progress line is
  // wiped and does not stay on the screen.
  EXPECT_NE(std::string::npos, shown.find("\r\033[K")) << Visible(shown);
}

// The server's tables changed behind the engine's back, one way at a time.
class PgDumpTest : public DumpTest {
 protected:
  // These tests change tables with SQL, so they are bound to the server and take no parameter.
  Backend backend() const override { return Backend::kPg; }
};

TEST_F(PgDumpTest, CheckReportsWhatTheTablesDisagreeOn) {
  // The first change drops the length constraint before it cuts a record to 8 bytes. The third
  // gives records 1 and 2 the same key at byte 29 and the same number 1, so they collide in
  // ADR-KEY-03. The last finds the end marker by its content: 700 hex digits are 350 bytes of
  // 0xFF.
  const struct {
    std::string change;
    const char* problem;
  } cases[] = {
      {"ALTER TABLE adr_record DROP CONSTRAINT adr_record_data_check; "
       "UPDATE adr_record SET data = substring(data FROM 1 FOR 8) WHERE key1 = '00000002'",
       "1 records not 350 bytes long"},
      {"UPDATE adr_record SET seq3 = 1000000 WHERE key1 = '00000001'",
       "1 ADR-KEY-01 entries at or above the next sequence number"},
      {"UPDATE adr_record SET seq4 = 1, data = overlay(data PLACING (SELECT key4 FROM adr_record "
       "WHERE key1 = '00000001') FROM 29) WHERE key1 IN ('00000001', '00000002')",
       "1 sequence numbers used twice in ADR-KEY-03"},
      {"DELETE FROM adr_record WHERE data = '\\x" + std::string(700, 'f') + "'",
       "1 end marker missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    WriteThree();
    // An empty answer means that the change was made; otherwise the test stops here and does not
    // check unchanged tables.
    ASSERT_EQ("", PgQuery(schema_.conninfo(), c.change));
    Outcome run = Dump({"--check"});
    EXPECT_EQ(1, run.exit_status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.problem)) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("problem")) << run.out;
  }
}

// A role that may read the tables but not the sequence: the check cannot be made, which is
// no damage (exit 2, the server's reason).
TEST_F(PgDumpTest, AFailedQueryIsCannotCheckNotDamage) {
  WriteThree();
  // Roles belong to the whole server and not to a schema, so the name is built from this test's
  // schema to keep it apart from others.
  const std::string role = schema_.name() + "_noseq";
  // The role gets the tables it must read but nothing on adr_sequence, so the connection and the
  // table queries can succeed and the failure comes from the sequence.
  ASSERT_EQ("", PgQuery(schema_.conninfo(),
                        "CREATE ROLE " + role + " LOGIN; GRANT USAGE ON SCHEMA " + schema_.name() +
                            " TO " + role +
                            "; GRANT SELECT ON adr_record, adr_format, adr_lock TO " + role));
  // adr-dump inherits the environment, so changing the variable makes that one run connect as the
  // limited role.
  setenv(kDatabaseVariable, (schema_.conninfo() + " user=" + role).c_str(), 1);
  Outcome run = Dump({"--check"});
  // The variable and the server are put back before the results are judged, so a failed
  // expectation leaves no role behind. DROP OWNED comes first because PostgreSQL refuses to drop a
  // role that still holds privileges.
  setenv(kDatabaseVariable, schema_.conninfo().c_str(), 1);
  PgQuery(schema_.conninfo(), "DROP OWNED BY " + role + "; DROP ROLE " + role);
  EXPECT_EQ(2, run.exit_status) << run.out;
  EXPECT_NE(std::string::npos,
            run.err.find("cannot check it: a query failed (SQLSTATE 42501: permission denied for "
                         "sequence adr_sequence)"))
      << run.err;
  EXPECT_EQ(std::string::npos, run.out.find("problem")) << run.out;
}

// Runs the TEST_P tests above on the backends. Those of LocalDumpTest and PgDumpTest are TEST_F
// and need no such line.
ADR_ON_EVERY_BACKEND(DumpTest);

}  // namespace
}  // namespace adr::testing
