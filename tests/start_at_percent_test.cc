// Key range bounds and start at percent.
#include <gtest/gtest.h>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

// Build fills a file, PathOf sends a start, and Bound and AreaField then look at the module's own
// state, because an interpolated key is set there before any entry is read.
class StartAtPercentTest : public AdrIoBackendTest {
 protected:
  // An open file with highest number n: entry i has field C from `c_of(i)` and field F
  // 100 + i % 201 when n > 200 (so key "04" spans 000000100 to 000000300).
  void Build(
      int n, std::string (*c_of)(int) = [](int) { return std::string("m"); }) {
    CreateAndOpen();
    for (int i = 1; i <= n; ++i) {
      char f[16];
      std::snprintf(f, sizeof f, "%09d", 100 + i % 201);
      Write({"x", "y", c_of(i), "d", f});
    }
    Call(action::kClose);
    Call(action::kOpenInputOutput);
    ASSERT_EQ('S', block[0]);
  }
  // `key` is the selector less one: 0 to 3 stand for "01" to "04". Field F, the last, has 9
  // positions.
  std::string Bound(int key, bool high) const {
    const KeyBound& b = io->state().key_bounds[key];
    return Visible((high ? b.high : b.low).data(), key == 3 ? 9 : 10);
  }
  // Which way a request went: "start", "end" or "key" (interpolated).
  std::string PathOf(const char* percent, const char* key = "04") {
    // Plain text goes in first, so a leading 0x00 or 0xFF byte must come from the call: a snap to
    // either end fills the whole record.
    SetRecord({"q", "q", "q", "q"});
    SetPercent(percent);
    Call(action::kStartAtPercent, key);
    if (record[0] == 0x00) return "start";
    if (record[0] == 0xFF) return "end";
    return io->state().first_read == 'F' ? "key" : "?";
  }
  std::string AreaField(const adr::Field& f) const {
    return Visible(io->state().file_record.data() + f.offset, f.length);
  }
};

TEST_P(StartAtPercentTest, OpenTakesBoundsFromTheFirstAndLastEntryOfEachKey) {
  CreateAndOpen();
  // Upper case must not sort below lower case: in plain byte order "Mm" would come before "aa" and
  // become the low bound of key "01".
  Write({"Kk", "b", "Mm", "q", "000000500"});
  Write({"aa", "b", "zz", "a", "000000100"});
  Write({"zz", "b", "aa", "z", "000000900"});
  Call(action::kClose);
  Call(action::kOpenInput);
  EXPECT_EQ("aa        ", Bound(0, false));
  EXPECT_EQ("zz        ", Bound(0, true));
  EXPECT_EQ("aa    b   ", Bound(1, false));
  EXPECT_EQ("zz    b   ", Bound(1, true));
  EXPECT_EQ("a         ", Bound(2, false));
  EXPECT_EQ("z         ", Bound(2, true));
  EXPECT_EQ("000000100", Bound(3, false));
  EXPECT_EQ("000000900", Bound(3, true));
  EXPECT_EQ("S 00 Address File-Open Input: Successful file operation.", Reply());
  EXPECT_EQ("000000900", Field(rec::kFieldF));  // The last entry in key "04" order.
  EXPECT_EQ('L', io->state().end_state);
  EXPECT_EQ('R', io->state().start_state);
  Call(action::kReadPrior);
  EXPECT_EQ("000000500", Field(rec::kFieldF));  // The browse goes on backward from there.
}

TEST_P(StartAtPercentTest, OpenOfFileWithOnlyTheEndMarker) {
  CreateAndOpen();
  EXPECT_EQ('S', block[0]);
  EXPECT_EQ('1', block[fc::kFileStatus.offset]);
  // Without entries the bounds are crossed, low at 0xFF bytes and high at 0x00 bytes, so the first
  // write falls outside both and sets them together.
  EXPECT_EQ(Visible(std::string(10, '\xFF')), Bound(0, false));
  EXPECT_EQ(Visible(std::string(10, '\0')), Bound(0, true));
  EXPECT_EQ(Visible(std::string(410, '\xFF')), Visible(record.data(), record.size()));
  Write({"m", "m", "m", "m", "000000005"});  // The first write sets every low bound.
  EXPECT_EQ("m         ", Bound(0, false));
  EXPECT_EQ("m         ", Bound(0, true));
  EXPECT_EQ("000000005", Bound(3, false));
}

TEST_P(StartAtPercentTest, WritesWidenAndDeletesNeverNarrow) {
  Build(3);
  Write({"x", "y", "a", "d", "000000100"});  // Key "01" below the low bound.
  EXPECT_EQ("a         ", Bound(0, false));
  Write({"x", "y", "z", "d", "000000999"});
  EXPECT_EQ("z         ", Bound(0, true));
  // Entry 5 alone holds "z" and 000000999, so after its deletion both high bounds lie beyond the
  // entries that remain.
  SetField(record.data(), rec::kNumber, "00000005");
  Call(action::kDelete);
  EXPECT_EQ("z         ", Bound(0, true));
  EXPECT_EQ("000000999", Bound(3, true));
}

TEST_P(StartAtPercentTest, InterpolatesTheWorkedExamples) {
  Build(625);
  ASSERT_EQ("000000100", Bound(3, false));
  ASSERT_EQ("000000300", Bound(3, true));
  struct Case {
    const char* percent;
    const char* key;
  };
  // Between 100 and 300, 25 % gives 100 + 200 * 0.25 = 150, and 33.333333 % gives 166.67, cut to
  // 166.
  for (const Case& c : {Case{"025000000", "000000150"}, Case{"033333333", "000000166"}}) {
    EXPECT_EQ("key", PathOf(c.percent));
    EXPECT_EQ("S 00 Address File-Start-at-Percent: Successful file operation.", Reply());
    EXPECT_EQ(c.key, AreaField(rec::kFieldF));
    EXPECT_EQ(c.percent, Percent());
    Call(action::kReadNext);
    EXPECT_EQ(c.percent, Percent());  // The first read reports the percentage as sent.
    EXPECT_LE(c.key, Field(rec::kFieldF));
  }
  // Positions are kept in thousandths of the last FC-PERCENT digit.
  EXPECT_EQ(33'333'333'000, io->state().pos_backward);
}

TEST_P(StartAtPercentTest, InterpolatesTextKeysOnTheirFirstEightBytes) {
  // With 40 entries each margin is 45 %, so 50 % interpolates; with 35 it would snap to the start.
  Build(40, [](int i) {
    return std::string(i == 1 ? "aaaaaaaaZZ" : i == 2 ? "eeeeeeee" : "bbbb");
  });
  EXPECT_EQ("key", PathOf("050000000", "01"));
  // Halfway from eight "a" (0x61) to eight "e" (0x65) is eight "c" (0x63). The "ZZ" plays no part,
  // and the last two positions are blank.
  EXPECT_EQ("cccccccc  ", AreaField(rec::kKey01));
  Call(action::kReadNext);
  EXPECT_EQ("eeeeeeee  ", Field(rec::kKey01));
}

TEST_P(StartAtPercentTest, SnapsWithinTwentyStepsOfEitherEnd) {
  Build(625);  // S = 144,000,000.
  struct Case {
    const char* percent;
    const char* path;
  };
  // Twenty steps are 20 * 144,000,000 = 2,880,000,000, or 002880000 in FC-PERCENT. Exactly 2.88 %
  // and 97.12 % still interpolate, and a value over 100 % is accepted and goes to the end.
  const Case cases[] = {{"000000000", "start"}, {"002879999", "start"}, {"002880000", "key"},
                        {"097120000", "key"},   {"097120001", "end"},   {"100000000", "end"},
                        {"150000000", "end"}};
  for (const Case& c : cases) EXPECT_EQ(c.path, PathOf(c.percent)) << c.percent;
  PathOf("000000000");
  EXPECT_EQ("000000000", Percent());
  EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
  PathOf("100000000");
  EXPECT_EQ("100000000", Percent());
  EXPECT_EQ(Visible(std::string(410, '\xFF')), Visible(record.data(), record.size()));
}

TEST_P(StartAtPercentTest, MarginDependsOnTheHighestNumber) {
  struct Case {
    int highest;
    const char* percent;
    const char* path;
  };
  // From two entries up the rows fit a step of 90,000,000,000 / n and margins of twenty steps. For
  // n = 18 that is 100 %, so 099999999 snaps to the start and 100000000 does not; for n = 36 it is
  // 50 %. A single entry has margins of 20 %.
  const Case cases[] = {
      {1, "019999999", "start"},  {1, "020000000", "key"},    {1, "080000001", "end"},
      {2, "100000000", "start"},  // The start test comes before the test for 100 %.
      {17, "100000000", "start"}, {18, "099999999", "start"}, {18, "100000000", "end"},
      {20, "089999999", "start"}, {20, "090000000", "end"},   {35, "050000000", "start"},
      {36, "050000000", "key"},   {36, "050000001", "end"},
  };
  int built = -1;
  for (const Case& c : cases) {
    if (built != c.highest) {
      NewRun();
      Build(c.highest);
      built = c.highest;
    }
    EXPECT_EQ(c.path, PathOf(c.percent)) << c.highest << " " << c.percent;
  }
}

TEST_P(StartAtPercentTest, AfterAnOpenTheSecondReadSnapsToHundred) {
  Build(625);
  SetPercent("050000000");
  Call(action::kStartAtPercent, "04");
  Call(action::kReadNext);
  EXPECT_EQ("050000000", Percent());
  // This read answers 100 % because of the state the open left; the next one resumes the estimate
  // one step past the start, 050000000 + 144000.
  Call(action::kReadNext);
  EXPECT_EQ("100000000", Percent());
  Call(action::kReadNext);
  EXPECT_EQ("050144000", Percent());
}

TEST_P(StartAtPercentTest, ReadPriorAfterInterpolatedStartStepsBackAndKeepsTheFlag) {
  Build(625);
  PathOf("000000000");
  Call(action::kReadNext);  // Leaves the start snap behind.
  PathOf("050000000");
  // One step back is 050000000 - 144000. A first ReadNext would report the percentage as sent and
  // use up the flag.
  Call(action::kReadPrior);
  EXPECT_EQ("049856000", Percent());
  EXPECT_EQ('F', io->state().first_read);
}

TEST_P(StartAtPercentTest, PercentThatIsNotNineDigitsIsRefused) {
  Build(625);
  // A copy, to show that this refusal comes before any estimate changes.
  const ModuleState before = io->state();
  for (const char* percent : {"05000000 ", "-50000000", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"}) {
    SetPercent(percent);
    Call(action::kStartAtPercent, "04");
    EXPECT_EQ("F 00 Address File-Start-at-Percent: FC-PERCENT value is invalid.", Reply());
    EXPECT_EQ(before.first_read, io->state().first_read);
    EXPECT_EQ(before.pos_forward, io->state().pos_forward);
  }
}

TEST_P(StartAtPercentTest, HighValueKeyFourBoundsReadAsNines) {
  CreateAndOpen();  // No entries: key "04" low bound is 0xFF bytes, high 0x00 bytes.
  for (int i = 0; i < 40; ++i) Write({"x", "y", "m", "d", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"});
  Call(action::kClose);
  Call(action::kOpenInputOutput);
  // Every entry ties with the end marker in key "04", which stands first: the bounds stay.
  EXPECT_EQ("key", PathOf("050000000"));
  // The start key holds digits, not the 0xFF bytes of the bound.
  EXPECT_EQ("999999999", AreaField(rec::kFieldF));
}

TEST_P(StartAtPercentTest, RecordNumberKeyInterpolatesBetweenOneAndTheHighest) {
  Build(625);
  EXPECT_EQ("key", PathOf("050000000", "00"));
  // 1 + (625 - 1) / 2 = 313. The numbers have no gaps, so the read finds that very entry.
  EXPECT_EQ("00000313", AreaField(rec::kNumber));
  Call(action::kReadNext);
  EXPECT_EQ("00000313", Number());
}

TEST_P(StartAtPercentTest, InvalidKeySelectorStillSetsTheEstimates) {
  Build(625);
  SetPercent("050000000");
  Call(action::kStartAtPercent, "09");
  EXPECT_EQ("F 00 Address File-Start-at-Percent: FC-KEY value is invalid.", Reply());
  // 50,000,000 * 1000: the estimates are set before the key selector is refused.
  EXPECT_EQ(50'000'000'000, io->state().pos_forward);
  EXPECT_EQ('F', io->state().first_read);
}

ADR_ON_EVERY_BACKEND(StartAtPercentTest);

}  // namespace
}  // namespace adr::testing
