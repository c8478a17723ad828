// A file operation failing for good (damage, a full disk, an input-output error) fails the
// record operation, start or browse read it belongs to, with no estimate update after it; class
// "4" refusals stay in FC-FILE-STATUS alone.
#include <gtest/gtest.h>

#include <functional>

#include "tests/adr_io_fixture.h"
#include "tests/faulty_keyed_file.h"

namespace adr::testing {
namespace {

class PermanentErrorTest : public AdrIoTest {
 protected:
  void SetUp() override {
    AdrIoTest::SetUp();
    auto file = std::make_unique<FaultyKeyedFile>(make_keyed_file());
    faulty = file.get();
    io = std::make_unique<AdrIo>(std::move(file));
    CreateAndOpen();
    for (const char* c : {"alpha", "beta", "beta", "gamma"}) Write({"", "", c, ""});
  }
  FaultyKeyedFile* faulty = nullptr;
};

TEST_F(PermanentErrorTest, FailsTheRequestWithFailedAndNoEstimateUpdate) {
  const FileStatus k30 = FileStatus::IoError(), k9x{'9', '1'};
  struct Case {
    const char* name;
    std::function<void()> prepare;  // Positions; sets the record.
    FaultyKeyedFile::Fault fault;
    const char* action;
    const char* reply;
  };
  auto at_start = [this] {
    SetPercent("000000000");
    Call(action::kStartAtPercent, "01");
  };
  auto number = [this](const char* n) {
    return [this, n] { SetField(record.data(), rec::kNumber, n); };
  };
  const Case cases[] = {
      {"read", number("00000002"), {FileOp::kRead, k30}, "05", "F 30 Address File-Read: Failed."},
      {"read, class 9",
       number("00000002"),
       {FileOp::kRead, k9x},
       "05",
       "F 91 Address File-Read: Failed."},
      {"write",
       number("00000000"),
       {FileOp::kWrite, k30},
       "09",
       "F 30 Address File-Write: Failed."},
      {"write's last-number start",
       number("00000000"),
       {FileOp::kStart, k30},
       "09",
       "F 30 Address File-Write: Failed."},
      {"write's last-number read",
       number("00000000"),
       {FileOp::kReadPrevious, k30},
       "09",
       "F 30 Address File-Write: Failed."},
      {"rewrite",
       number("00000002"),
       {FileOp::kRewrite, k30},
       "08",
       "F 30 Address File-ReWrite: Failed."},
      {"delete",
       number("00000002"),
       {FileOp::kRemove, k30},
       "10",
       "F 30 Address File-Delete: Failed."},
      {"read next",
       at_start,
       {FileOp::kReadNext, k30},
       "06",
       "F 30 Address File-Read Next: Failed."},
      {"read prior",
       at_start,
       {FileOp::kReadPrevious, k30},
       "07",
       "F 30 Address File-Read Prior: Failed."},
      {"first read after start at percent",
       [this] {
         SetPercent("050000000");
         Call(action::kStartAtPercent, "01");
       },
       {FileOp::kReadNext, k30},
       "06",
       "F 30 Address File-Read Next: Failed."},
      // A start that meets damage fails as well: an "S" there would let a caller take a
      // damaged file for an empty one at the next read.
      {"start-equal",
       number("00000002"),
       {FileOp::kStart, k30},
       "12",
       "F 30 Address File-Start-Equal: Failed."},
      {"start-greater",
       number("00000002"),
       {FileOp::kStart, k30},
       "13",
       "F 30 Address File-Start-Greater: Failed."},
      {"start-not-less, class 9",
       number("00000002"),
       {FileOp::kStart, k9x},
       "14",
       "F 91 Address File-Start-Not-Less: Failed."},
      {"start-greater-or-equal",
       number("00000002"),
       {FileOp::kStart, k30},
       "15",
       "F 30 Address File-Start-Greater-or-Equal: Failed."},
      // Last: the catch-up a failure leaves pending survives a Start-at-Percent.
      {"catch-up after start-equal",
       [this] {
         SetField(record.data(), rec::kNumber, "00000003");
         Call(action::kStartEqual, "01");
       },
       {FileOp::kReadNextTo, k30},
       "06",
       "F 30 Address File-Read Next: Failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = record;
    faulty->Arm(c.fault);
    SetPercent("123456789");
    Call(c.action);
    EXPECT_EQ(c.reply, Reply());
    EXPECT_EQ("123456789", Percent()) << "no estimate update after the failure";
    // The record keeps its content; a Write's number was given before its write failed,
    // a Delete clears the record whatever its outcome.
    if (c.fault.op != FileOp::kWrite && c.fault.op != FileOp::kRemove) {
      EXPECT_EQ(Visible(before.data(), 8), Number());
    }
  }
  // Nothing was stored, rewritten or deleted by the failed changes.
  SetField(record.data(), rec::kNumber, "00000005");
  Call(action::kRead);
  EXPECT_EQ("F 23 Address File-Read: Invalid key (record not found).", Reply());
  SetField(record.data(), rec::kNumber, "00000002");
  Call(action::kRead);
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
}

TEST_F(PermanentErrorTest, StartAtPercentFailsWhereverItPositions) {
  for (const char* percent : {"000000000", "050000000", "100000000"}) {
    SCOPED_TRACE(percent);
    faulty->Arm({FileOp::kStart, FileStatus::IoError()});
    SetPercent(percent);
    Call(action::kStartAtPercent, "01");
    EXPECT_EQ("F 30 Address File-Start-at-Percent: Failed.", Reply());
  }
}

TEST_F(PermanentErrorTest, RefusalsOfTheOpenModeStayInTheFileStatus) {
  Call(action::kClose);
  Call(action::kReadNext);
  EXPECT_EQ("S 47", Reply().substr(0, 4));
  SetField(record.data(), rec::kNumber, "00000001");
  Call(action::kRead);
  EXPECT_EQ("S 47", Reply().substr(0, 4));
}

TEST_F(PermanentErrorTest, TheEndMarkerIsNeverHandedOverByTheFirstReadAfterAComputedStart) {
  // A file holding only the end marker: 50 % of key "01" lies between bounds that hold no
  // entry, and the first read meets the end marker.
  Call(action::kClose);
  Call(action::kCreate);
  Call(action::kClose);
  Call(action::kOpenInput);
  ASSERT_EQ('S', block[0]) << Reply();
  SetPercent("050000000");
  Call(action::kStartAtPercent, "01");
  ASSERT_EQ('S', block[0]) << Reply();
  Call(action::kReadNext);
  EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply());
  EXPECT_EQ("050000000", Percent());
  // The computed start has had its first read: the next one is an ordinary read past the end.
  Call(action::kReadNext);
  EXPECT_EQ("E 10 Address File-Read Next: Successful file operation.", Reply());
}

}  // namespace
}  // namespace adr::testing
