// Read Next, Read Prior and the position estimate.
#include <gtest/gtest.h>

#include <filesystem>

#include "loader/loader.h"
#include "tests/adr_io_fixture.h"
#include "tests/fault_support.h"
#include "tests/faulty_keyed_file.h"

namespace adr::testing {
namespace {

class BrowseTest : public AdrIoBackendTest {
 protected:
  // An open file of n entries numbered 1 to n; entry i has field C "c<i>" (zero-padded,
  // so key "01" order is number order) and D "same" for all.
  void Build(int n) {
    CreateAndOpen();
    for (int i = 1; i <= n; ++i) {
      char c[16];
      std::snprintf(c, sizeof c, "c%05d", i);
      Write({"x", "y", c, "same"});
    }
    Call(action::kClose);
    Call(action::kOpenInputOutput);
  }
  // Leaves the estimate's snapping at either end behind.
  void LeaveEnds() {
    AtStart("01");
    Call(action::kReadNext);
  }
  void AtStart(const char* key) {
    SetPercent("000000000");
    Call(action::kStartAtPercent, key);
  }
  void AtEnd(const char* key) {
    SetPercent("100000000");
    Call(action::kStartAtPercent, key);
  }
  // Resynchronises through a Start-Equal on `number` and sets the estimate from `percent`.
  void EstimateVia(const char* action, const char* number, const char* percent) {
    SetField(record.data(), rec::kNumber, number);
    Call(action::kStartEqual, "01");
    SetPercent(percent);
    Call(action);
    ASSERT_EQ(number, Number());
    ASSERT_EQ(percent, Percent());
  }
};

TEST_P(BrowseTest, FullPassesOverTheLoadersFileShowThePartsFigures) {
  static AdrIo* module;
  AdrIo loader_run{make_keyed_file()};
  module = &loader_run;
  run_loader([](unsigned char* b, unsigned char* r) {
    module->call(b, r);
    return 0;
  });
  Call(action::kOpenInput);
  ASSERT_EQ('S', block[0]);
  AtStart("01");
  EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
  Call(action::kReadNext);
  EXPECT_EQ("000000000", Percent());
  EXPECT_EQ('N', io->state().end_state);
  Call(action::kReadNext);
  EXPECT_EQ("000144000", Percent());
  for (int i = 3; i <= 625; ++i) Call(action::kReadNext);
  EXPECT_EQ("EEEE", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("089856000", Percent());
  Call(action::kReadNext);
  EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ("089856000", Percent());

  AtEnd("01");
  EXPECT_EQ(Visible(std::string(410, '\xFF')), Visible(record.data(), record.size()));
  Call(action::kReadPrior);
  EXPECT_EQ("EEEE", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("100000000", Percent());
  Call(action::kReadPrior);
  EXPECT_EQ("099856000", Percent());
  for (int i = 3; i <= 625; ++i) Call(action::kReadPrior);
  EXPECT_EQ("AAAA", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("010144000", Percent());
  Call(action::kReadPrior);
  EXPECT_EQ('E', block[0]);
  EXPECT_EQ("10", FileStatusText());
  EXPECT_EQ("AAAA", Field(rec::kFieldC).substr(0, 4));  // Kept after the failed read.
  EXPECT_EQ("010000000", Percent());                    // The estimate update still runs.
}

TEST_P(BrowseTest, EstimateCreepsNearBothEndsAndShowsNoNegative) {
  Build(625);
  LeaveEnds();
  EstimateVia(action::kReadNext, "00000010", "099900000");
  Call(action::kReadNext);
  EXPECT_EQ("099900001", Percent());
  EstimateVia(action::kReadPrior, "00000010", "000100000");
  Call(action::kReadPrior);
  EXPECT_EQ("000099999", Percent());
  EstimateVia(action::kReadPrior, "00000010", "000000000");
  Call(action::kReadPrior);
  EXPECT_EQ(-1000, io->state().pos_backward);
  EXPECT_EQ("000000000", Percent());
}

TEST_P(BrowseTest, FirstReadAfterOpenReportsHundredThenCreeps) {
  Build(625);
  SetRecord({"x", "y", "c00010", "d"});
  Call(action::kStartNotLess, "01");
  Call(action::kReadNext);
  EXPECT_EQ("00000010", Number());
  EXPECT_EQ("100000000", Percent());
  Call(action::kReadNext);
  EXPECT_EQ("100000001", Percent());
}

TEST_P(BrowseTest, CatchUpBackwardReadsForwardToTheNamedEntry) {
  Build(625);  // Field D "same" in every entry: key "03" is one long run of duplicates.
  LeaveEnds();
  SetField(record.data(), rec::kNumber, "00000003");
  Call(action::kStartEqual, "03");
  SetPercent("012345678");
  Call(action::kReadPrior);
  EXPECT_EQ("S 00 Address File-Read Prior: Successful file operation.", Reply());
  EXPECT_EQ("00000003", Number());
  EXPECT_EQ("012345678", Percent());
  EXPECT_EQ(12'345'678'000, io->state().pos_backward);
  Call(action::kReadPrior);
  EXPECT_EQ("00000002", Number());
  EXPECT_EQ("012201678", Percent());
}

// The catch-up goes straight to the named entry through the engine choice, on every
// engine: no Read Next is made on the way, however many duplicates come before it.
TEST_P(BrowseTest, CatchUpSeeksTheNamedEntryWithoutReadingTheDuplicatesBeforeIt) {
  Build(40);
  auto file = std::make_unique<FaultyKeyedFile>(make_keyed_file());
  FaultyKeyedFile* faulty = file.get();
  io = std::make_unique<AdrIo>(std::move(file));
  Call(action::kOpenInput);
  SetField(record.data(), rec::kNumber, "00000040");
  Call(action::kStartEqual, "03");  // Field D "same": the 40th of 40 duplicates.
  faulty->Arm({FileOp::kReadNext, FileStatus::IoError()});
  Call(action::kReadNext);
  EXPECT_EQ("S 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ("00000040", Number());
}

// A reader that has caught up sees, at its next Read Next, an entry another process was
// answered for between its calls: the catch-up keeps no snapshot past its request.
TEST_P(BrowseTest, ReaderThatCaughtUpSeesAWriteAnsweredBetweenItsCalls) {
  Build(3);
  Call(action::kClose);
  Call(action::kOpenInput);
  SetField(record.data(), rec::kNumber, "00000003");
  Call(action::kStartEqual, "03");
  Call(action::kReadNext);
  ASSERT_EQ("00000003", Number()) << Reply();
  const std::string child = RunCheckInChild([this]() -> std::string {
    NewRun();  // The parent's file counts as closed here.
    Call(action::kOpenInputOutput);
    SetRecord({"x", "y", "c00004", "same"});
    Call(action::kWrite);
    std::string reply = Reply();
    Call(action::kClose);
    return reply.starts_with("S 00") ? "" : reply;
  });
  ASSERT_EQ("", child);
  Call(action::kReadNext);
  EXPECT_EQ("S 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ("00000004", Number());
}

TEST_P(BrowseTest, CatchUpWithNonDigitPercentKeepsTheEstimate) {
  Build(5);
  AtStart("01");
  const std::int64_t before = io->state().pos_forward;
  SetField(record.data(), rec::kNumber, "00000002");
  Call(action::kStartEqual, "01");
  SetPercent("12x456789");
  Call(action::kReadNext);
  EXPECT_EQ("00000002", Number());
  EXPECT_EQ(before, io->state().pos_forward);
}

TEST_P(BrowseTest, FileWithOnlyTheEndMarker) {
  CreateAndOpen();
  AtStart("02");
  Call(action::kReadNext);
  EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ(Visible(std::string(8, '\xFF')), Number());
  Call(action::kReadNext);
  EXPECT_EQ('E', block[0]);
  EXPECT_EQ("10", FileStatusText());
}

TEST_P(BrowseTest, ReadsOnAClosedFileFailOnlyInFileStatus) {
  Build(3);
  Call(action::kClose);
  for (const char* action : {"06", "07"}) {
    SetRecord({"k", "k", "k", "k"});
    auto before = record;
    Call(action);
    EXPECT_EQ('S', block[0]);
    EXPECT_NE("00", FileStatusText());
    EXPECT_EQ(before, record);
  }
}

TEST_P(BrowseTest, WriteMovesTheBrowseOntoTheRecordNumber) {
  Build(3);
  AtStart("03");
  Call(action::kReadNext);
  Write({"x", "y", "c00000", "same"});
  Call(
      action::kReadNext);  // The write's numbering left the file on entry 3 in record-number order.
  EXPECT_EQ("00000004", Number());
}

// One request of a script: the action, FC-KEY, the record number and field F put in the
// caller's record first (none: left as the previous answer left it), FC-PERCENT.
struct Request {
  const char* action;
  const char* key = "04";
  const char* number = nullptr;
  const char* f = "000000002";
  const char* percent = "000000000";
};

// Runs `script` through a module over `file` in the working directory and returns the
// request block and the record after each request, as text.
std::vector<std::string> RunScript(std::unique_ptr<KeyedFile> file,
                                   const std::vector<Request>& script) {
  AdrIo io(std::move(file));
  std::array<Byte, kFcBlockSize> block{};
  std::array<Byte, kAdrRecordSize> record{};
  std::vector<std::string> answers;
  for (const Request& r : script) {
    if (r.number != nullptr) {
      record.fill(' ');
      std::memcpy(record.data(), r.number, 8);
      std::memcpy(record.data() + rec::kFieldC.offset, "moved", 5);
      std::memcpy(record.data() + rec::kFieldF.offset, r.f, 9);
    }
    std::memcpy(block.data() + fc::kKey.offset, r.key, 2);
    std::memcpy(block.data() + fc::kPercent.offset, r.percent, 9);
    std::memcpy(block.data() + fc::kAction.offset, r.action, 2);
    io.call(block.data(), record.data());
    answers.push_back(std::string(r.action) + ": " + Visible(block.data(), block.size()) + " | " +
                      Visible(record.data(), record.size()));
  }
  return answers;
}

// The catch-up after a Start-Equal goes to the named entry in one seek; the same scripts
// through a file that cannot seek so (the walk over the duplicates before it) must give
// the same bytes, request for request.
class LocalBrowseTest : public BrowseTest {
 protected:
  Backend backend() const override { return Backend::kLocal; }
};

TEST_F(LocalBrowseTest, CatchUpBySeekAnswersAsTheWalkOverTheDuplicates) {
  Build(30);  // Key "03" (field D) the same for all, key "04" all zeros.
  for (const char* n : {"00000004", "00000009", "00000017", "00000020", "00000026"}) {
    SetField(record.data(), rec::kNumber, n);
    Call(action::kRead);
    SetField(record.data(), rec::kFieldF, "000000002");
    Call(action::kRewrite);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  Call(action::kClose);
  const std::vector<std::vector<Request>> scripts = {
      {{"12", "03", "00000020"}, {"06"}, {"06"}, {"07"}},
      {{"12", "04", "00000020"}, {"07", "04", nullptr, "", "012345678"}, {"07"}},
      {{"12", "00", "00000007"}, {"06"}},
      {{"12", "04", "00000017"}, {"14", "01", "00000001"}, {"06"}, {"06"}},
      {{"12", "03", "00000020"}, {"10", "03", "00000020"}, {"06"}, {"06"}},
      {{"12", "04", "00000020"}, {"10", "03", "00000004"}, {"06"}},
      {{"12", "04", "00000017"}, {"09", "04", "00000000"}, {"06"}, {"06"}},
      {{"12", "04", "00000009"}, {"08", "04", "00000009", "000000007"}, {"06"}, {"06"}},
      {{"12", "04", "00000026"}, {"08", "04", "00000004", "000000007"}, {"06"}},
      {{"12", "03", "99999999"}, {"06"}},
      {{"12", "04", "\xff\xff\xff\xff\xff\xff\xff\xff"}, {"06"}, {"06"}},
      {{"12", "03", "00000020"}, {"06"}, {"12", "03", "00000004"}, {"07"}, {"06"}},
  };
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("script " + std::to_string(i));
    std::vector<std::string> runs[2];
    for (int walk = 0; walk < 2; ++walk) {
      const std::string copy = dir() + "/run" + std::to_string(i) + std::to_string(walk);
      std::filesystem::create_directory(copy);
      std::filesystem::copy_file(kFileName, copy + "/" + kFileName);
      std::filesystem::current_path(copy);
      std::vector<Request> script = {{"03"}};
      script.insert(script.end(), scripts[i].begin(), scripts[i].end());
      runs[walk] = RunScript(
          walk ? std::make_unique<FaultyKeyedFile>(make_keyed_file()) : make_keyed_file(), script);
      std::filesystem::current_path(dir());
    }
    EXPECT_EQ(runs[1], runs[0]);
  }
}
ADR_ON_EVERY_BACKEND(BrowseTest);

}  // namespace
}  // namespace adr::testing
