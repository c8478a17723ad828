// adr-reload and adr-dump's unload and salvage, run as operators run them: round trips in
// each format, bad input refused with its place, the file in use, and the repair of a
// damaged file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"
#include "tests/stored_values.h"
#include "tool/listing_format.h"

namespace adr::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One 350-byte record of an unload: `number`, then `fill`.
std::string UnloadRecord(const std::string& number, char fill = ' ') {
  std::string r(kFileRecordSize, fill);
  r.replace(0, number.size(), number);
  return r;
}

struct Format {
  const char* option;  // adr-dump's and adr-reload's option; "" for an unload.
};
constexpr Format kFormats[] = {{"--unload"}, {"--csv"}, {"--jsonl"}};

class ReloadTest : public AdrIoTest {
 protected:
  ProgramRun Dump(const std::vector<std::string>& args) { return RunProgram(ADR_DUMP_PATH, args); }
  ProgramRun Reload(const std::vector<std::string>& args, const char* input = "/dev/null") {
    return RunProgram(ADR_RELOAD_PATH, args, input);
  }
  // The listing of `file` in `format`, as bytes.
  std::string Listing(const std::string& file, const Format& format,
                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-f", file, format.option, "-o", "listing.out"};
    args.insert(args.end(), more.begin(), more.end());
    ProgramRun run = Dump(args);
    EXPECT_EQ(0, run.exit_status) << run.err;
    return FileBytes("listing.out");
  }
  // Reloads `file` from `input` in `format`.
  ProgramRun ReloadFrom(const std::string& file, const Format& format, const std::string& input) {
    std::vector<std::string> args = {"-f", file};
    if (std::string(format.option) != "--unload") args.push_back(format.option);
    args.push_back(input);
    return Reload(args);
  }
  // Entries with bytes every format must carry through (quotes, commas, backslashes,
  // tabs, bytes above 0x7F) and duplicates in every alternate key; closed afterwards.
  void WriteAwkwardEntries() {
    CreateAndOpen();
    Write({"Say \"hi\"", "a,b", "back\\slash", "Tab\there", "000000001"});
    Write({"Jones", "Bill", "Abbey Lane", "York", "000000001"});
    SetRecord({"Jones", "Bill", "abbey lane", "YORK", "000000001"});
    record[rec::kFieldK.offset] = 0xE9;
    record[rec::kFieldK.offset + 1] = 0x00;
    Call(action::kWrite);
    Write({"Brown", "Carl", "Mill Street", "Bath", "000000200"});
    Call(action::kClose);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  // Rewrites entry `number` with field C (key 01) set to `c`.
  void RewriteC(const char* number, const std::string& c) {
    SetField(record.data(), rec::kNumber, number);
    Call(action::kRead);
    SetField(record.data(), rec::kFieldC, c);
    Call(action::kRewrite);
    ASSERT_EQ('S', block[0]) << Reply();
  }
};

TEST_F(ReloadTest, RoundTripsInEveryFormatGiveTheSameBytesInEveryKeyOrder) {
  WriteAwkwardEntries();
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.option);
    const std::string listing = Listing("PXADR.DAT", format);
    WriteBytes("input", listing);
    ProgramRun run = ReloadFrom("R.DAT", format, "input");
    ASSERT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ("R.DAT: 4 entries loaded from input\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(listing, Listing("R.DAT", format));
    for (const char* key : {"00", "01", "02", "03", "04"})
      EXPECT_EQ(Listing("PXADR.DAT", kFormats[2], {"-k", key}),
                Listing("R.DAT", kFormats[2], {"-k", key}))
          << "key " << key;
    EXPECT_EQ(0, Dump({"-f", "R.DAT", "--check"}).exit_status);
  }
}

// A file of an older version, unloaded and reloaded in place, comes back in the present
// one: the end marker in its 34 bytes.
TEST_F(ReloadTest, AReloadMakesAFileOfThePresentVersion) {
  WriteAwkwardEntries();
  RewriteAsVersion("PXADR.DAT", 2);
  EXPECT_EQ(std::vector<std::size_t>(5, 384), StoredSizes("PXADR.DAT"));
  const std::string listing = Listing("PXADR.DAT", kFormats[2]);
  WriteBytes("input", Listing("PXADR.DAT", kFormats[0]));
  ASSERT_EQ(0, ReloadFrom("PXADR.DAT", kFormats[0], "input").exit_status);
  EXPECT_EQ((std::vector<std::size_t>{384, 384, 384, 384, 34}), StoredSizes("PXADR.DAT"));
  EXPECT_EQ(listing, Listing("PXADR.DAT", kFormats[2]));
  EXPECT_EQ(0, Dump({"--check"}).exit_status);
}

// A copy keeps the file's format version and closes cleanly; it takes the place of what
// stood at its destination, except of a file another process has open.
TEST_F(ReloadTest, ACopyKeepsTheFormatVersionAndReplacesOnlyAFileNobodyHasOpen) {
  WriteAwkwardEntries();
  RewriteAsVersion("PXADR.DAT", 2);
  const std::string listing = Listing("PXADR.DAT", kFormats[2]);
  WriteBytes("C.DAT", "an earlier file");
  ProgramRun copy = Dump({"--copy", "C.DAT"});
  ASSERT_EQ(0, copy.exit_status) << copy.err;
  EXPECT_EQ("PXADR.DAT: copied to C.DAT as it stood when the copy began\n", copy.out);
  EXPECT_EQ(std::vector<std::size_t>(5, 384), StoredSizes("C.DAT"));
  EXPECT_EQ(listing, Listing("C.DAT", kFormats[2]));
  EXPECT_TRUE(FileBytes("C.DAT-closed").size() > 0);  // Its own close stamp.
  EXPECT_EQ(0, Dump({"-f", "C.DAT", "--check"}).exit_status);

  std::unique_ptr<KeyedFile> holder = make_keyed_file();
  ASSERT_TRUE(holder->open("C.DAT", OpenMode::kInput).ok());
  const std::string held = FileBytes("C.DAT");
  copy = Dump({"--copy", "C.DAT"});
  EXPECT_EQ(2, copy.exit_status);
  EXPECT_THAT(copy.err, HasSubstr("cannot copy it to C.DAT: file status 61"));
  EXPECT_TRUE(SameBytes(held, FileBytes("C.DAT")));
  EXPECT_EQ(2, Dump({"--copy", "PXADR.DAT-lock"}).exit_status);
}

// A rewrite that changes a key puts the entry last among its new duplicates: an unload
// (in number order) gives the duplicates back in number order; JSON Lines keep the order.
TEST_F(ReloadTest, DuplicatesFollowTheInputUnlessJsonLinesCarryTheirOrder) {
  CreateAndOpen();
  Write({"A", "A", "Abbey Lane", "X", "000000001"});
  Write({"B", "B", "Abbey Lane", "X", "000000002"});
  Write({"C", "C", "Mill Street", "X", "000000003"});
  RewriteC("00000001", "Mill Street");  // Now last among "mill stree".
  RewriteC("00000001", "Abbey Lane");   // And last among "abbey lane", after 2.
  Call(action::kClose);
  auto numbers_in_key_01 = [&](const std::string& file) {
    ProgramRun run = Dump({"-f", file, "-k", "01", "--csv"});
    std::string numbers;
    for (std::size_t at = run.out.find("\n\""); at != std::string::npos;
         at = run.out.find("\n\"", at + 1))
      numbers += run.out.substr(at + 2, 8) + " ";
    return numbers;
  };
  EXPECT_EQ("00000002 00000001 00000003 \\xff\\xff ", numbers_in_key_01("PXADR.DAT"));
  for (const Format& format : kFormats) {
    WriteBytes("input", Listing("PXADR.DAT", format));
    ASSERT_EQ(0, ReloadFrom("R.DAT", format, "input").exit_status);
    const bool keeps_order = std::string(format.option) == "--jsonl";
    EXPECT_EQ(keeps_order ? "00000002 00000001 00000003 \\xff\\xff "
                          : "00000001 00000002 00000003 \\xff\\xff ",
              numbers_in_key_01("R.DAT"))
        << format.option;
  }
}

TEST_F(ReloadTest, InputInAnotherKeyOrderIsSortedByNumber) {
  WriteAwkwardEntries();
  WriteBytes("input", Listing("PXADR.DAT", kFormats[1], {"-k", "02"}));
  ASSERT_EQ(0, ReloadFrom("R.DAT", kFormats[1], "input").exit_status);
  EXPECT_EQ(Listing("PXADR.DAT", kFormats[0]), Listing("R.DAT", kFormats[0]));
}

TEST_F(ReloadTest, DerivedKeysAreMadeAsAWriteMakesThemAndCounted) {
  std::string given = UnloadRecord("00000001");
  given.replace(rec::kKey01.offset, 4, "XXXX");   // Field C is spaces: the key is spaces.
  given.replace(rec::kFieldD.offset, 4, "York");  // Key 03 "york" where "    " is given.
  WriteBytes("input", given + UnloadRecord("00000002"));
  ProgramRun run = Reload({"input"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ(
      "PXADR.DAT: 2 entries loaded from input; 1 had derived keys other than a Write "
      "makes, and hold a Write's\n",
      run.out);
  std::string stored = given;
  stored.replace(rec::kKey01.offset, 4, "    ");
  stored.replace(rec::kKey03.offset, 4, "york");
  EXPECT_EQ(Visible(stored + UnloadRecord("00000002")), Visible(Listing("PXADR.DAT", kFormats[0])));
}

TEST_F(ReloadTest, BadInputIsReportedWithItsPlaceAndReplacesNothing) {
  const std::string good = UnloadRecord("00000001");
  const std::string header =
      "ADR-NUMBER,ADR-KEY-02,ADR-KEY-01,ADR-KEY-03,ADR-FIELD-A,ADR-FIELD-B,ADR-FIELD-C,"
      "ADR-FIELD-D,ADR-FIELD-E,ADR-FIELD-F,ADR-FIELD-G,ADR-FIELD-H,ADR-FIELD-I,ADR-FIELD-J,"
      "ADR-FIELD-K,end-marker\n";
  const std::string csv_row = "\"00000001\"" + std::string(14, ',') + ",no\n";
  std::string json_row = "{";
  for (const NamedField& f : kFileRecordFields)
    json_row += std::string("\"") + f.name + "\":\"" + (f.field.offset ? "" : "00000001") + "\",";
  json_row.back() = '}';
  json_row += '\n';
  struct Case {
    Format format;
    std::string input;
    std::string report;  // After "adr-reload: input: ".
    int exit_status = 1;
  };
  const Case cases[] = {
      {kFormats[0], good + std::string(100, ' '), "record 2: short: 100 bytes at the end"},
      {kFormats[0], UnloadRecord("0000000A"), "record 1: ADR-NUMBER \"0000000A\" is not 8 digits"},
      {kFormats[0], good + UnloadRecord(std::string(8, '\xFF')),
       "record 2: numbered with eight 0xFF bytes, the end marker's number"},
      {kFormats[0], good + UnloadRecord("00000001", 'x'),
       "record 2: ADR-NUMBER 00000001 given before, at record 1"},
      {kFormats[1], header + csv_row + "\"00000002\",\"open\n",
       "line 3: a quoted value is not closed"},
      {kFormats[1], header + "\"00000002\",,\n", "line 2: 3 values, not 16"},
      {kFormats[1],
       header + "\"00000002\"," + std::string(11, 'a') + std::string(13, ',') + ",no\n",
       "line 2: ADR-KEY-02: 11 bytes, not 10"},
      {kFormats[1], "ADR-NUMBER,colour\n" + csv_row,
       "line 1, the header: an unknown column \"colour\""},
      {kFormats[2], json_row + "{\"ADR-NUMBER\":\"00000002\"\n", "line 2: no '}' or ','"},
      {kFormats[2], json_row + "{\"ADR-NUMBER\":\"00000002\",\"ADR-NUMBER\":\"1\"}\n",
       "line 2: \"ADR-NUMBER\" given twice"},
      {kFormats[2], "{\"ADR-NUMBER\":\"00000002\"}\n", "line 1: no \"ADR-KEY-02\""},
      {kFormats[2], "{\"ADR-NUMBER\":\"00000002\",\"colour\":\"red\"}\n",
       "line 1: an unknown member \"colour\""},
      {kFormats[2], json_row + "[1]\n", "line 2: not a JSON object"},
  };
  WriteAwkwardEntries();
  const std::string before = FileBytes("PXADR.DAT");
  WriteBytes("input", "");
  const std::set<std::string> names = DirectoryNames();
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.input.substr(0, 120)));
    WriteBytes("input", c.input);
    ProgramRun run = ReloadFrom("PXADR.DAT", c.format, "input");
    EXPECT_EQ(c.exit_status, run.exit_status);
    EXPECT_NE(std::string::npos, run.err.find("adr-reload: input: " + c.report)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("nothing replaced")) << run.err;
    EXPECT_EQ("", run.out);
    EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
    EXPECT_EQ(names, DirectoryNames());
  }
  // --skip-bad builds from the others, and still says that some were left out.
  WriteBytes("input", good + UnloadRecord("0000000A") + UnloadRecord("00000003"));
  ProgramRun run = Reload({"--skip-bad", "input"});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_EQ("PXADR.DAT: 2 entries loaded from input; 1 refused and left out\n", run.out);
  EXPECT_EQ(good + UnloadRecord("00000003"), Listing("PXADR.DAT", kFormats[0]));
}

TEST_F(ReloadTest, RefusedWhileAnotherProcessHasTheFileOpen) {
  WriteAwkwardEntries();
  WriteBytes("input", UnloadRecord("00000001"));
  const std::string before = FileBytes("PXADR.DAT");
  Call(action::kOpenInput);  // Open Input: this process holds the file, shared.
  ASSERT_EQ('S', block[0]) << Reply();
  ProgramRun run = Reload({"input"});
  EXPECT_EQ(2, run.exit_status);
  EXPECT_THAT(run.err, StartsWith("adr-reload: PXADR.DAT: cannot build it: file status 61, in use "
                                  "by another process"));
  EXPECT_THAT(run.err, EndsWith("; nothing replaced\n"));
  EXPECT_TRUE(SameBytes(before, FileBytes("PXADR.DAT")));
  EXPECT_EQ(0, Dump({"--salvage", "--count"}).exit_status);  // Beside a reader.
  Call(action::kClose);
  Call(action::kOpenInputOutput);  // Open Input/Output: the salvage too is refused beside an
                                   // updater.
  ProgramRun salvage = Dump({"--salvage", "--count"});
  EXPECT_EQ(2, salvage.exit_status);
  EXPECT_NE(std::string::npos, salvage.err.find("PXADR.DAT: cannot open it: file status 61"))
      << salvage.err;
  Call(action::kClose);
  EXPECT_EQ(0, Reload({"input"}).exit_status);
  EXPECT_EQ("1\n", Dump({"--count"}).out);
}

TEST_F(ReloadTest, ArgumentsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--csv", "--jsonl"}, "--csv and --jsonl exclude each other"},
      {{"a", "b"}, "unexpected argument 'b'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-f"}, "option '-f' needs a value"},
      {{"--text", "ascii"}, "--text: 'ascii' is not utf8, latin1 or escape"},
      {{"--text", "utf8"}, "--text reads the fields of --csv or --jsonl; an unload holds bytes"},
  };
  for (const Case& c : cases) {
    ProgramRun run = Reload(c.args);
    EXPECT_EQ(2, run.exit_status);
    EXPECT_EQ("adr-reload: " + c.reason + "\nTry 'adr-reload --help' for more information.\n",
              run.err);
  }
  ProgramRun missing = Reload({"no-such-input"});
  EXPECT_EQ(2, missing.exit_status);
  EXPECT_EQ("adr-reload: no-such-input: cannot read it: No such file or directory\n", missing.err);
  EXPECT_EQ(0u, Reload({"--help"}).out.find("Usage: adr-reload [OPTION]... [INPUT]\n"));
  EXPECT_EQ("adr-reload " ADR_VERSION "\n", Reload({"--version"}).out);
}

// ---- The listing codec, which adr-dump writes with and adr-reload reads with -----------

// Record `n` with `text` put in at each offset given.
AdrFileRecord RecordWith(int n, std::initializer_list<std::pair<std::size_t, std::string>> texts) {
  AdrFileRecord r = Rec(n);
  for (const auto& [offset, text] : texts) std::copy(text.begin(), text.end(), r.begin() + offset);
  return r;
}

// Each format gives back every byte it encodes, one entry a line in CSV and JSON Lines,
// and JSON Lines the entry's order too.
TEST(ListingCodecTest, EachFormatDecodesWhatItEncodes) {
  AdrFileRecord every_byte;  // Every value 0x00 to 0xFF, after a number.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<Byte>(i - 8);
  std::copy_n("00000004", 8, every_byte.begin());
  AdrFileRecord high_values;  // 0xFF everywhere but in the number: not the end marker.
  high_values.fill(0xFF);
  std::copy_n("00000005", 8, high_values.begin());
  AdrFileRecord end_marker;
  end_marker.fill(0xFF);
  struct Case {
    const char* what;
    ListingEntry entry;
  };
  const Case cases[] = {
      {"quotes and commas",
       {RecordWith(1, {{rec::kFieldA.offset, "Say \"hi\""},
                       {rec::kFieldB.offset, "a,b"},
                       {rec::kFieldC.offset, "\",\"\"\",,"}}),
        DuplicateOrder{1, 2, 3, 4}}},
      {"line ends, backslashes and escapes written out",
       {RecordWith(2, {{rec::kFieldD.offset, std::string("a\nb\r\n\t\0c", 8)},
                       {rec::kFieldK.offset, "back\\slash \\x41 \\\\ \\u0041 \x7f"}}),
        DuplicateOrder{UINT64_MAX, 0, std::uint64_t{1} << 40, 7}}},
      {"no order", {Rec(3), std::nullopt}},
      {"every byte value", {every_byte, DuplicateOrder{9, 9, 9, 9}}},
      {"0xFF bytes", {high_values, DuplicateOrder{5, 6, 7, 8}}},
      {"the end marker", {end_marker, DuplicateOrder{0, 0, 0, 0}}},
  };
  for (const auto& [format, name] :
       {std::pair{ListingFormat::kUnload, "unload"}, std::pair{ListingFormat::kCsv, "CSV"},
        std::pair{ListingFormat::kJsonLines, "JSON Lines"}}) {
    const ListingCodec writer(format);
    ListingCodec reader(format);
    const std::string header = writer.header();
    std::string reason;
    if (format == ListingFormat::kCsv) {
      ASSERT_EQ('\n', header.back());
      ASSERT_TRUE(
          reader.decode_header(std::string_view(header).substr(0, header.size() - 1), &reason))
          << reason;
    } else {
      EXPECT_EQ("", header);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.what);
      std::string piece;
      writer.encode(c.entry, &piece);
      const bool marker = c.entry.record == end_marker;
      if (format == ListingFormat::kUnload) {
        EXPECT_EQ(marker ? "" : Visible(c.entry.record.data(), kFileRecordSize), Visible(piece));
        if (marker) continue;
      } else {
        ASSERT_EQ(piece.size() - 1, piece.find('\n')) << Visible(piece);  // One line.
        piece.pop_back();
      }
      ListingEntry back;
      ASSERT_TRUE(reader.decode(piece, &back, &reason)) << reason << ": " << Visible(piece);
      EXPECT_EQ(Visible(c.entry.record.data(), kFileRecordSize),
                Visible(back.record.data(), kFileRecordSize));
      EXPECT_EQ(format == ListingFormat::kJsonLines ? c.entry.order : std::nullopt, back.order);
      if (format == ListingFormat::kCsv) {
        EXPECT_TRUE(piece.ends_with(marker ? ",yes" : ",no"));
      }
    }
  }
  // The order as JSON Lines write it, after the fields.
  std::string line;
  ListingCodec(ListingFormat::kJsonLines).encode(cases[0].entry, &line);
  EXPECT_TRUE(line.ends_with(
      ",\"order\":{\"ADR-KEY-02\":1,\"ADR-KEY-01\":2,\"ADR-KEY-03\":3,\"ADR-FIELD-F\":4},"
      "\"end-marker\":false}\n"))
      << line;
}

// ---- The server's file (ADR_DATABASE) --------------------------------------------------

// The local file and the server's side by side: ADR_DATABASE set only while `OnServer` runs.
class PgReloadTest : public ReloadTest {
 protected:
  Backend backend() const override { return Backend::kPg; }
  void SetUp() override {
    ReloadTest::SetUp();
    unsetenv(kDatabaseVariable);
  }
  template <class Fn>
  auto OnServer(Fn fn, const std::string& conninfo = "") {
    setenv(kDatabaseVariable, (conninfo.empty() ? schema_.conninfo() : conninfo).c_str(), 1);
    auto result = fn();
    unsetenv(kDatabaseVariable);
    return result;
  }
  // Awkward entries, and entry 1 last among the duplicates of "abbey lane" in key 01,
  // after entry 2: an order that number order does not give.
  void WriteEntriesOutOfNumberOrder() {
    WriteAwkwardEntries();
    Call(action::kOpenInputOutput);
    RewriteC("00000001", "Abbey Lane");
    Call(action::kClose);
  }
};

TEST_F(PgReloadTest, RoundTripsThroughTheServerGiveTheSameBytes) {
  WriteEntriesOutOfNumberOrder();
  for (const Format& format : {kFormats[0], kFormats[2]}) {
    SCOPED_TRACE(format.option);
    const std::string local = Listing("PXADR.DAT", format);
    WriteBytes("input", local);
    ProgramRun run = OnServer([&] { return ReloadFrom("PXADR.DAT", format, "input"); });
    ASSERT_EQ(0, run.exit_status) << run.err;
    EXPECT_EQ("ADR_DATABASE: 4 entries loaded from input\n", run.out);
    EXPECT_EQ(local, OnServer([&] { return Listing("PXADR.DAT", format); }));
    // Duplicates as a local reload of the same input has them (JSON Lines: as the file had).
    ASSERT_EQ(0, ReloadFrom("R.DAT", format, "input").exit_status);
    for (const char* key : {"01", "02", "03", "04"})
      EXPECT_EQ(Listing("R.DAT", kFormats[2], {"-k", key}), OnServer([&] {
                  return Listing("PXADR.DAT", kFormats[2], {"-k", key});
                }))
          << "key " << key;
    EXPECT_EQ(0, OnServer([&] { return Dump({"--check"}); }).exit_status);
    // And back: the server's listing reloaded into a local file.
    WriteBytes("input", OnServer([&] { return Listing("PXADR.DAT", format); }));
    ASSERT_EQ(0, ReloadFrom("B.DAT", format, "input").exit_status);
    EXPECT_EQ(local, Listing("B.DAT", format));
  }
  // A write after the reload stands after every entry it loaded, entry 1 last of key 01's
  // "abbey lane" included.
  OnServer([&] {
    Call(action::kOpenInputOutput);
    Write({"Late", "Dora", "Abbey Lane", "Hull", "000000001"});
    Call(action::kClose);
    return 0;
  });
  const std::string key_01 = OnServer([&] { return Dump({"-k", "01", "--csv"}).out; });
  EXPECT_LT(key_01.find("\"00000001\""), key_01.find("\"00000005\"")) << key_01;
}

TEST_F(PgReloadTest, AFailedReloadLeavesTheServersFileAsItWas) {
  OnServer([&] {
    WriteAwkwardEntries();
    return 0;
  });
  const std::string before = OnServer([&] { return Listing("PXADR.DAT", kFormats[2]); });
  WriteBytes("good", UnloadRecord("00000001"));
  WriteBytes("bad", UnloadRecord("00000001") + UnloadRecord("0000000A"));
  struct Case {
    const char* input;
    std::string conninfo;  // Empty: the test's server.
    int exit_status;
    std::string err;  // How the message begins; every one says that nothing was replaced.
  };
  const std::string unreachable = "host=/nonexistent/adr password=secret";
  const Case cases[] = {
      {"bad", "", 1,
       "adr-reload: bad: record 2: ADR-NUMBER \"0000000A\" is not 8 digits\n"
       "adr-reload: bad: 1 entry refused; nothing replaced (--skip-bad builds from "
       "the others)\n"},
      {"good", "", 2,
       "adr-reload: ADR_DATABASE: cannot build it: file status 61, in use by another "
       "process"},
      {"good", unreachable, 2,
       "adr-reload: ADR_DATABASE: cannot build it: file status 30, "
       "input-output error: cannot connect: "},
  };
  OnServer([&] {
    Call(action::kOpenInput);  // Open Input: a session holds the file.
    return 0;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + c.conninfo);
    ProgramRun run = OnServer([&] { return Reload({c.input}); }, c.conninfo);
    EXPECT_EQ(c.exit_status, run.exit_status);
    EXPECT_THAT(run.err, StartsWith(c.err));
    EXPECT_THAT(run.err, HasSubstr("nothing replaced"));
    EXPECT_EQ(std::string::npos, run.err.find("secret")) << "the connection string's password";
    EXPECT_EQ("", run.out);
  }
  OnServer([&] {
    Call(action::kClose);
    return 0;
  });
  EXPECT_EQ(before, OnServer([&] { return Listing("PXADR.DAT", kFormats[2]); }));
  EXPECT_EQ(0, OnServer([&] { return Reload({"good"}); }).exit_status);
  EXPECT_EQ("1\n", OnServer([&] { return Dump({"--count"}); }).out);
}

// ---- Salvage --------------------------------------------------------------------------

TEST_F(ReloadTest, SalvageKeepsTheNewestCopyOfEachNumber) {
  WriteAwkwardEntries();
  Call(action::kOpenInputOutput);
  for (const char* c : {"First", "Second", "Third"}) RewriteC("00000002", c);
  Call(action::kClose);
  ProgramRun run = Dump({"--salvage", "--jsonl"});
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_EQ(Listing("PXADR.DAT", kFormats[2]), run.out);
  EXPECT_NE(std::string::npos, run.err.find("PXADR.DAT: salvaged 4 entries")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("; 1 number had copies of several ages")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("can come back from an old copy")) << run.err;
  // The repair, in place, in one command.
  const std::string listing = Listing("PXADR.DAT", kFormats[1]);
  ProgramRun repair = Reload({"--salvage"});
  EXPECT_EQ(0, repair.exit_status) << repair.err;
  EXPECT_THAT(repair.out, StartsWith("PXADR.DAT: 4 entries salvaged and rebuilt"));
  EXPECT_EQ(listing, Listing("PXADR.DAT", kFormats[1]));
}

// One byte changed per copy of the loader's file, on every page: the salvage never fails
// and loses at most the entry that byte belongs to; what it returns is what was written.
TEST_F(ReloadTest, SalvageOfADamagedFileLosesAtMostTheDamagedEntry) {
  ASSERT_EQ(0, RunProgram(ADR_LOAD_PATH, {}).exit_status);
  const std::string file = FileBytes("PXADR.DAT");
  const std::string unload = Listing("PXADR.DAT", kFormats[0]);
  std::set<std::string> written;
  for (std::size_t at = 0; at < unload.size(); at += kFileRecordSize)
    written.insert(unload.substr(at, kFileRecordSize));
  constexpr std::size_t kPage = 4096;
  for (std::size_t page = 0; page * kPage < file.size(); ++page) {
    std::string damaged = file;
    const std::size_t at = page * kPage + (page * 397) % kPage;  // A different place on each.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    WriteBytes("D.DAT", damaged);
    ProgramRun run = Dump({"-f", "D.DAT", "--salvage", "--unload", "-o", "salvaged.dat"});
    ASSERT_EQ(0, run.exit_status) << "page " << page << ": " << run.err;
    const std::string salvaged = FileBytes("salvaged.dat");
    ASSERT_EQ(0u, salvaged.size() % kFileRecordSize);
    EXPECT_GE(salvaged.size() / kFileRecordSize, written.size() - 1) << "page " << page;
    for (std::size_t r = 0; r < salvaged.size(); r += kFileRecordSize)
      EXPECT_TRUE(written.count(salvaged.substr(r, kFileRecordSize))) << "page " << page;
  }
}

// ---- Listings a person can read: text choices, --trim, bounds, progress ------------------

// An unload of entries that hold every byte value in their fields, text in UTF-8 and in
// Latin-1, a UTF-8 sequence cut at a field's end, backslashes, quotes, commas and spaces
// at either end of a field: what each text choice must carry through.
std::string EveryByteUnload() {
  std::string unload;
  for (int r = 0; r < 4; ++r) {
    std::string record = UnloadRecord(RecordNumber(r + 1));
    for (std::size_t j = rec::kFieldA.offset; j < kFileRecordSize; ++j)
      record[j] = static_cast<char>((r * 80 + j) % 256);
    unload += record;
  }
  const std::string texts[] = {
      "Stra\xc3\x9f"
      "e",  // UTF-8
      "Stra\xdf"
      "e \xa0\xff",             // Latin-1
      " \\x41 \"a,b\" \\\\  ",  // escapes typed as text, quotes, commas, spaces
      "\xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x85 \xed\xa0\x80 \xc0\xaf",  // and ill-formed ones
  };
  int n = 5;
  for (const std::string& text : texts) {
    std::string record = UnloadRecord(RecordNumber(n++));
    for (const Field& f : {rec::kFieldA, rec::kFieldC, rec::kFieldK})
      record.replace(f.offset, std::min(text.size(), f.length), text.substr(0, f.length));
    record.replace(rec::kFieldB.offset + rec::kFieldB.length - 2, 2, "\xc3\xa9");  // At the end.
    record.replace(rec::kFieldD.offset + rec::kFieldD.length - 1, 1, "\xc3");      // Cut short.
    unload += record;
  }
  return unload;
}

// Every text choice, with and without --trim, in CSV and JSON Lines, reads back through
// adr-reload --text to the same bytes: the reloaded file equals the one listed.
TEST_F(ReloadTest, EveryTextChoiceReadsBackToTheSameBytes) {
  WriteBytes("every.bin", EveryByteUnload());
  ASSERT_EQ(0, Reload({"every.bin"}).exit_status);
  const std::string file = FileBytes("PXADR.DAT");
  for (const char* choice : {"escape", "utf8", "latin1"}) {
    for (const Format& format : {kFormats[1], kFormats[2]}) {
      for (const bool trim : {false, true}) {
        SCOPED_TRACE(std::string(choice) + " " + format.option + (trim ? " --trim" : ""));
        std::vector<std::string> more = {"--text", choice};
        if (trim) more.push_back("--trim");
        WriteBytes("input", Listing("PXADR.DAT", format, more));
        ProgramRun run = Reload({"-f", "R.DAT", format.option, "--text", choice, "input"});
        ASSERT_EQ(0, run.exit_status) << run.err;
        EXPECT_TRUE(SameBytes(file, FileBytes("R.DAT")));
        // Read with another choice, a listing of characters is not the same bytes, or is
        // refused.
        if (std::string(choice) != "escape") {
          run = Reload({"-f", "W.DAT", format.option, "--text",
                        std::string(choice) == "utf8" ? "latin1" : "utf8", "input"});
          EXPECT_FALSE(run.exit_status == 0 && FileBytes("W.DAT") == file)
              << "read with the other choice, the listing loaded as the same file";
        }
      }
    }
  }
}

// What each choice shows of the same bytes, in the plain listing, CSV and JSON Lines;
// escape, the default, as before.
TEST_F(ReloadTest, EachTextChoiceShowsWhatItCanAndEscapesTheRest) {
  WriteBytes("every.bin", EveryByteUnload());
  ASSERT_EQ(0, Reload({"every.bin"}).exit_status);
  struct Case {
    std::vector<std::string> options;
    std::string shows;
  };
  const Case cases[] = {
      {{"--from", "5", "--limit", "1"}, "ADR-FIELD-A Stra\\xc3\\x9fe      "},
      {{"--text", "escape", "--from", "5", "--limit", "1"}, "ADR-FIELD-A Stra\\xc3\\x9fe      "},
      {{"--text", "utf8", "--from", "5", "--limit", "1"},
       "ADR-FIELD-A Stra\xc3\x9f"
       "e        \n"},
      {{"--text", "utf8", "--trim", "--from", "5", "--limit", "1"},
       "ADR-FIELD-A Stra\xc3\x9f"
       "e\n"},
      {{"--text", "latin1", "--trim", "--from", "5", "--limit", "1"},
       "ADR-FIELD-A Stra\xc3\x83\\x9f"
       "e\n"},
      {{"--text", "latin1", "--trim", "--from", "6", "--limit", "1"},
       "ADR-FIELD-A Stra\xc3\x9f"
       "e \xc2\xa0\xc3\xbf\n"},
      {{"--text", "utf8", "--trim", "--from", "6", "--limit", "1"},
       "ADR-FIELD-A Stra\\xdfe \\xa0\\xff\n"},
      {{"--text", "utf8", "--trim", "--from", "7", "--limit", "1"},
       "ADR-FIELD-A  \\x5cx41 \"a,b\" \\x5c\\x5c\n"},
      {{"--text", "utf8", "--trim", "--from", "8", "--limit", "1"},
       "ADR-FIELD-K \xe2\x82\xac \xf0\x9f\x98\x80 \\xc2\\x85 \\xed\\xa0\\x80 \\xc0\\xaf\n"},
      {{"--text", "utf8", "--from", "5", "--limit", "1"}, "ADR-FIELD-B         \xc3\xa9\n"},
      {{"--text", "utf8", "--from", "5", "--limit", "1"},
       "ADR-FIELD-D                         \\xc3\n"},
      {{"--csv", "--text", "utf8", "--trim", "--from", "7", "--limit", "1"},
       ",\" \\x5cx41 \"\"a,b\"\" \\x5c\\x5c\",\"        \xc3\xa9\","},
      {{"--jsonl", "--text", "utf8", "--trim", "--from", "5", "--limit", "1"},
       "\"ADR-FIELD-A\":\"Stra\xc3\x9f"
       "e\",\"ADR-FIELD-B\":\"        \xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ProgramRun run = Dump(c.options);
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.shows)) << Visible(run.out.substr(0, 400));
  }
  // JSON's own escapes of characters are read in a choice of characters, refused in
  // escape; a character that Latin-1 lacks is refused with it.
  const std::string line = Listing("PXADR.DAT", kFormats[2], {"--from", "5", "--limit", "1"});
  std::string escaped = line;
  escaped.replace(escaped.find("Stra\\\\xc3\\\\x9fe        "), 22, "Stra\\u00dfe \\ud83d\\ude00");
  WriteBytes("u.jsonl", escaped);
  ProgramRun run = Reload({"-f", "U.DAT", "--jsonl", "--text", "utf8", "u.jsonl"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(Dump({"-f", "U.DAT", "--text", "utf8"}).out, HasSubstr("ADR-FIELD-A Stra\xc3\x9f"
                                                                     "e \xf0\x9f\x98\x80"));
  run = Reload({"-f", "U.DAT", "--jsonl", "u.jsonl"});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_THAT(run.err, HasSubstr("a \\u escape above 007F"));
  run = Reload({"-f", "U.DAT", "--jsonl", "--text", "latin1", "u.jsonl"});
  EXPECT_EQ(1, run.exit_status);
  EXPECT_THAT(run.err, HasSubstr("is not a Latin-1 character in UTF-8"));
}

// --to and --limit bound a listing in every format and key order, --count counts what
// they leave, and a listing they end says nothing of the end marker it did not reach.
TEST_F(ReloadTest, ToAndLimitBoundAListing) {
  WriteAwkwardEntries();  // Numbers 1 to 4; key 01 "abbey lane" twice, "back\slash", "mill".
  struct Case {
    std::vector<std::string> options;
    const char* count;
    std::vector<std::string> numbers;  // The entries listed, the end marker as "marker".
  };
  const Case cases[] = {
      {{"--to", "2"}, "2", {"00000001", "00000002"}},
      {{"--from", "2", "--to", "3"}, "2", {"00000002", "00000003"}},
      {{"--limit", "3"}, "3", {"00000001", "00000002", "00000003"}},
      {{"--limit", "4"}, "4", {"00000001", "00000002", "00000003", "00000004", "marker"}},
      {{"--limit", "0"}, "0", {}},
      {{"--from", "3", "--to", "2"}, "0", {}},
      {{"-k", "01", "--to", "abbey lane"}, "2", {"00000002", "00000003"}},
      {{"-k", "01", "--from", "b", "--limit", "1"}, "1", {"00000001"}},
      {{"-k", "04", "--to", "1"}, "3", {"00000001", "00000002", "00000003"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back("--count");
    ProgramRun count = Dump(args);
    EXPECT_EQ(std::string(c.count) + "\n", count.out);
    for (const char* format : {"--csv", "--jsonl", "--unload"}) {
      args = c.options;
      args.insert(args.end(), {format, "-o", "bounded"});
      ProgramRun run = Dump(args);
      EXPECT_EQ(0, run.exit_status);
      EXPECT_EQ("", run.err);
      std::vector<std::string> numbers;
      const std::string listing = FileBytes("bounded");
      if (std::string(format) == "--unload") {
        for (std::size_t at = 0; at < listing.size(); at += kFileRecordSize)
          numbers.push_back(listing.substr(at, 8));
      } else {
        const bool csv = std::string(format) == "--csv";
        for (std::size_t at = 0;
             (at = listing.find(csv ? "\n\"" : "\"ADR-NUMBER\":\"", at)) != std::string::npos;) {
          at = listing.find_first_of("0123456789\\", at);
          numbers.push_back(listing[at] == '\\' ? "marker" : listing.substr(at, 8));
        }
      }
      std::vector<std::string> want = c.numbers;
      if (std::string(format) == "--unload" && !want.empty() && want.back() == "marker")
        want.pop_back();  // An unload leaves the end marker out.
      EXPECT_EQ(want, numbers) << format;
    }
  }
  for (const char* limit : {"x", "1e3", "9999999999999999999"}) {
    ProgramRun run = Dump({"--limit", limit});
    EXPECT_EQ(2, run.exit_status) << limit;
    EXPECT_THAT(run.err, HasSubstr("is not a number of entries")) << limit;
  }
}

// A listing or unload of a large file into a file shows on a terminal how far it has
// come; one into a pipe (a pager may hold the terminal) shows nothing, and nothing of it
// reaches the listing.
TEST_F(ReloadTest, ALargeListingIntoAFileShowsItsProgressOnATerminal) {
  std::string unload;
  for (int n = 1; n <= 40000; ++n) unload += UnloadRecord(RecordNumber(n));
  WriteBytes("big.bin", unload);
  ASSERT_EQ(0, Reload({"big.bin"}).exit_status);
  // Each command runs with a terminal as its standard error (and standard output).
  const auto on_terminal = [](const std::string& command) {
    return RunProgram("/bin/sh", {"-c", "command -v script >/dev/null || exit 77; script -qec '" +
                                            std::string(ADR_DUMP_PATH) + command + "' /dev/null"});
  };
  for (const char* into_file : {" --unload -o u.bin", " --unload >u.bin"}) {
    SCOPED_TRACE(into_file);
    ProgramRun run = on_terminal(into_file);
    if (run.exit_status == 77) GTEST_SKIP() << "no script(1) to give the listing a terminal";
    EXPECT_EQ(0, run.exit_status) << run.err;
    EXPECT_THAT(run.out, HasSubstr("adr-dump: listing PXADR.DAT: 16384 entries"));
    EXPECT_THAT(run.out, HasSubstr("adr-dump: listing PXADR.DAT: 32768 entries"));
    EXPECT_TRUE(SameBytes(unload, FileBytes("u.bin")));
  }
  ProgramRun run = on_terminal(" --unload | cat >p.bin");
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("entries")));
  EXPECT_TRUE(SameBytes(unload, FileBytes("p.bin")));
  run = Dump({"--csv", "-o", "l.csv"});
  EXPECT_EQ("", run.err);
}

}  // namespace
}  // namespace adr::testing
