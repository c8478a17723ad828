// Read Next, Read Prior and the position estimate.
#include <gtest/gtest.h>

#include "loader/loader.h"
#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class BrowseTest : public AdrIoTest {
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
    Call("04");
    Call("03");
  }
  // Leaves the estimate's snapping at either end behind.
  void LeaveEnds() {
    AtStart("01");
    Call("06");
  }
  void AtStart(const char* key) {
    SetPercent("000000000");
    Call("11", key);
  }
  void AtEnd(const char* key) {
    SetPercent("100000000");
    Call("11", key);
  }
  // Resynchronises through a Start-Equal on `number` and sets the estimate from `percent`.
  void EstimateVia(const char* action, const char* number, const char* percent) {
    SetField(record.data(), rec::kNumber, number);
    Call("12", "01");
    SetPercent(percent);
    Call(action);
    ASSERT_EQ(number, Number());
    ASSERT_EQ(percent, Percent());
  }
};

TEST_F(BrowseTest, FullPassesOverTheLoadersFileShowThePartsFigures) {
  static AdrIo* module;
  AdrIo loader_run{make_lmdb_keyed_file()};
  module = &loader_run;
  run_loader([](unsigned char* b, unsigned char* r) {
    module->call(b, r);
    return 0;
  });
  Call("02");
  ASSERT_EQ('S', block[0]);
  AtStart("01");
  EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
  Call("06");
  EXPECT_EQ("000000000", Percent());
  EXPECT_EQ('N', io->state().end_state);
  Call("06");
  EXPECT_EQ("000144000", Percent());
  for (int i = 3; i <= 625; ++i) Call("06");
  EXPECT_EQ("EEEE", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("089856000", Percent());
  Call("06");
  EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ("089856000", Percent());

  AtEnd("01");
  EXPECT_EQ(Visible(std::string(410, '\xFF')), Visible(record.data(), record.size()));
  Call("07");
  EXPECT_EQ("EEEE", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("100000000", Percent());
  Call("07");
  EXPECT_EQ("099856000", Percent());
  for (int i = 3; i <= 625; ++i) Call("07");
  EXPECT_EQ("AAAA", Field(rec::kFieldC).substr(0, 4));
  EXPECT_EQ("010144000", Percent());
  Call("07");
  EXPECT_EQ('E', block[0]);
  EXPECT_EQ("10", FileStatusText());
  EXPECT_EQ("AAAA", Field(rec::kFieldC).substr(0, 4));  // Kept after the failed read.
  EXPECT_EQ("010000000", Percent());  // The estimate update still runs.
}

TEST_F(BrowseTest, EstimateCreepsNearBothEndsAndShowsNoNegative) {
  Build(625);
  LeaveEnds();
  EstimateVia("06", "00000010", "099900000");
  Call("06");
  EXPECT_EQ("099900001", Percent());
  EstimateVia("07", "00000010", "000100000");
  Call("07");
  EXPECT_EQ("000099999", Percent());
  EstimateVia("07", "00000010", "000000000");
  Call("07");
  EXPECT_EQ(-1000, io->state().pos_backward);
  EXPECT_EQ("000000000", Percent());
}

TEST_F(BrowseTest, FirstReadAfterOpenReportsHundredThenCreeps) {
  Build(625);
  SetRecord({"x", "y", "c00010", "d"});
  Call("14", "01");
  Call("06");
  EXPECT_EQ("00000010", Number());
  EXPECT_EQ("100000000", Percent());
  Call("06");
  EXPECT_EQ("100000001", Percent());
}

TEST_F(BrowseTest, CatchUpBackwardReadsForwardToTheNamedEntry) {
  Build(625);  // Field D "same" in every entry: key "03" is one long run of duplicates.
  LeaveEnds();
  SetField(record.data(), rec::kNumber, "00000003");
  Call("12", "03");
  SetPercent("012345678");
  Call("07");
  EXPECT_EQ("S 00 Address File-Read Prior: Successful file operation.", Reply());
  EXPECT_EQ("00000003", Number());
  EXPECT_EQ("012345678", Percent());
  EXPECT_EQ(12'345'678'000, io->state().pos_backward);
  Call("07");
  EXPECT_EQ("00000002", Number());
  EXPECT_EQ("012201678", Percent());
}

TEST_F(BrowseTest, CatchUpWithNonDigitPercentKeepsTheEstimate) {
  Build(5);
  AtStart("01");
  const std::int64_t before = io->state().pos_forward;
  SetField(record.data(), rec::kNumber, "00000002");
  Call("12", "01");
  SetPercent("12x456789");
  Call("06");
  EXPECT_EQ("00000002", Number());
  EXPECT_EQ(before, io->state().pos_forward);
}

TEST_F(BrowseTest, FileWithOnlyTheEndMarker) {
  CreateAndOpen();
  AtStart("02");
  Call("06");
  EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ(Visible(std::string(8, '\xFF')), Number());
  Call("06");
  EXPECT_EQ('E', block[0]);
  EXPECT_EQ("10", FileStatusText());
}

TEST_F(BrowseTest, ReadsOnAClosedFileFailOnlyInFileStatus) {
  Build(3);
  Call("04");
  for (const char* action : {"06", "07"}) {
    SetRecord({"k", "k", "k", "k"});
    auto before = record;
    Call(action);
    EXPECT_EQ('S', block[0]);
    EXPECT_NE("00", FileStatusText());
    EXPECT_EQ(before, record);
  }
}

TEST_F(BrowseTest, WriteMovesTheBrowseOntoTheRecordNumber) {
  Build(3);
  AtStart("03");
  Call("06");
  Write({"x", "y", "c00000", "same"});
  Call("06");  // The write's numbering left the file on entry 3 in record-number order.
  EXPECT_EQ("00000004", Number());
}

}  // namespace
}  // namespace adr::testing
