// Read, ReWrite, Write and Delete by record number.
#include <gtest/gtest.h>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

// Runs read, rewrite, write and delete by record number against a newly created, open file, and
// checks the reply block, the file status and what is left in the caller's record. Each test fills
// the shared record, issues an action code through Call, then reads back block and record, so the
// order of these steps matters. Later tests cover the end marker, a closed file, the highest
// number and the key bounds held in the module's state.
class RecordOpsTest : public AdrIoBackendTest {
 protected:
  void SetUp() override {
    AdrIoTest::SetUp();
    CreateAndOpen();
  }
  // Sets only the number and leaves the rest of the record as it was. Delete fills the whole
  // record with zero bytes, so a test must set its fields again before the next write.
  void DeleteNumber(const std::string& number) {
    SetField(record.data(), rec::kNumber, number);
    Call(action::kDelete);
  }
};

TEST_P(RecordOpsTest, WriteNumbersFromTheHighestAndRefillsOnlyTheTopGap) {
  SetRecord({"A", "B", "C", "D"});
  SetField(record.data(), rec::kNumber, "        ");
  Call(action::kWrite);
  EXPECT_EQ("S 00 Address File-Write: Successful file operation.", Reply());
  EXPECT_EQ("00000001", Number());
  for (int i = 2; i <= 10; ++i) {
    SetRecord({"A", "B", "C", "D"});
    SetField(record.data(), rec::kNumber, "00000001");  // An existing number is not reused.
    Call(action::kWrite);
    EXPECT_EQ('S', block[0]);
  }
  EXPECT_EQ("00000010", Number());
  DeleteNumber("00000010");
  EXPECT_EQ("00000010", Write({"A", "B", "C", "D"}));
  // A gap below the top stays open: with 5 deleted and 10 still the highest, the next write gets
  // 11. Deleting 10 itself made 9 the highest, so 10 was given out again.
  DeleteNumber("00000005");
  EXPECT_EQ("00000011", Write({"A", "B", "C", "D"}));
  // The write renews the highest number before it adds the entry, not after.
  EXPECT_EQ("00000010", Visible(io->state().last_number.data(), 8));
}

TEST_P(RecordOpsTest, ReadReturnsStoredRecordWithDerivedKeysAndBlankFieldL) {
  SetRecord({"Mueller", "Hans", "AABB", "Lindenweg", "12345678x"});
  // Junk in the derived keys and in field L shows that neither is taken from the caller: the keys
  // are made from fields A to D, and L comes back as spaces.
  std::memset(record.data() + rec::kDerivedKeys.offset, '*', rec::kDerivedKeys.length);
  std::memset(record.data() + rec::kFieldL.offset, 'L', rec::kFieldL.length);
  Call(action::kWrite);
  auto written = record;
  record.fill('?');
  ReadNumber("00000001");
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
  // Key 02 joins six characters of field A to field B, folded: "Mueller" and "Hans" give "muelle"
  // + "hans", ten bytes.
  EXPECT_EQ("muellehans", Field(rec::kKey02));
  EXPECT_EQ("aabb      ", Field(rec::kKey01));
  EXPECT_EQ("lindenweg ", Field(rec::kKey03));
  EXPECT_EQ("12345678x", Field(rec::kFieldF));
  // Compares from field A to the end of the 350 stored bytes, which leaves out the number and
  // derived keys before it and field L after it.
  EXPECT_EQ(Visible(written.data() + rec::kFieldA.offset, kFileRecordSize - rec::kFieldA.offset),
            Visible(record.data() + rec::kFieldA.offset, kFileRecordSize - rec::kFieldA.offset));
  EXPECT_EQ(std::string(60, ' '), Field(rec::kFieldL));
}

TEST_P(RecordOpsTest, MissingNumberGivesInvalidKey) {
  Write({"A", "B", "C", "D"});
  struct Case {
    const char* action;
    bool clears_record;
  };
  // Delete ("10") clears the caller's record even when it finds no entry; the other two must leave
  // all 410 bytes untouched.
  for (const Case& c : {Case{"05", false}, Case{"08", false}, Case{"10", true}}) {
    SetRecord({"Z", "Z", "Z", "Z"});
    SetField(record.data(), rec::kNumber, "00000042");
    auto before = record;
    Call(c.action);
    EXPECT_EQ('F', block[0]) << c.action;
    EXPECT_EQ("23", FileStatusText());
    EXPECT_NE(std::string::npos, Reply().find(": Invalid key (record not found)."));
    if (c.clears_record) {
      EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
    } else {
      EXPECT_EQ(Visible(before.data(), before.size()), Visible(record.data(), record.size()));
    }
  }
}

TEST_P(RecordOpsTest, RewriteReplacesContentAndDeleteRemoves) {
  Write({"A", "B", "C", "D"});
  SetRecord({"New", "Name", "Other", "Place"});
  SetField(record.data(), rec::kNumber, "00000001");
  Call(action::kRewrite);
  EXPECT_EQ("S 00 Address File-ReWrite: Successful file operation.", Reply());
  ReadNumber("00000001");
  EXPECT_EQ("other     ", Field(rec::kKey01));
  DeleteNumber("00000001");
  EXPECT_EQ("S 00 Address File-Delete: Successful file operation.", Reply());
  EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
  ReadNumber("00000001");
  EXPECT_EQ('F', block[0]);
}

TEST_P(RecordOpsTest, EndMarkerIsReadableButNeverReplacedOrRemoved) {
  for (const char* action : {"08", "10"}) {
    // Eight 0xFF bytes in the number address the end marker. The reply text is the one for a
    // missing number, so only status 24 instead of 23 tells the cases apart.
    record.fill(0xFF);
    std::memset(record.data() + rec::kFieldA.offset, 'x', 10);
    Call(action);
    EXPECT_EQ('F', block[0]) << action;
    EXPECT_EQ("24", FileStatusText());
    EXPECT_NE(std::string::npos, Reply().find("Invalid key (record not found)."));
  }
  record.fill(0xFF);
  // A byte that differs from the marker, so the comparison below passes only if the read really
  // filled the record.
  record[100] = 'x';
  Call(action::kRead);
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
  EXPECT_EQ(Visible(std::string(350, '\xFF')), Visible(record.data(), 350));
}

TEST_P(RecordOpsTest, OperationsOnClosedFileFailOnlyInFileStatus) {
  Write({"A", "B", "C", "D"});
  Call(action::kClose);
  for (const char* action : {"05", "08", "09", "10"}) {
    SetRecord({"Q", "Q", "Q", "Q"});
    SetField(record.data(), rec::kNumber, "00000001");
    auto before = record;
    Call(action);
    // The reply letter stays 'S' on a closed file, so a caller that checks only block[0] misses
    // the failure; the file status carries it.
    EXPECT_EQ('S', block[0]) << action;
    EXPECT_NE("00", FileStatusText()) << action;
    if (std::string(action) == "10") {
      EXPECT_EQ(Visible(std::string(410, '\0')), Visible(record.data(), record.size()));
    } else {
      EXPECT_EQ(Visible(before.data(), before.size()), Visible(record.data(), record.size()))
          << action;
    }
  }
  Call(action::kOpenInputOutput);
  ReadNumber("00000001");
  EXPECT_EQ("c         ", Field(rec::kKey01));  // As written before the close.
  ReadNumber("00000002");
  EXPECT_EQ('F', block[0]);  // The write on the closed file stored nothing.
}

TEST_P(RecordOpsTest, WriteAfterHighestPossibleNumberStoresNothing) {
  Call(action::kClose);
  // Puts the entry in without going through Call, while the module has the file closed. The next
  // number would be 100000000, which does not fit in eight digits.
  StoreDirectly(OpenMode::kInputOutput, "99999999");
  Call(action::kOpenInputOutput);
  SetRecord({"A", "B", "C", "D"});
  SetField(record.data(), rec::kNumber, "mine....");
  Call(action::kWrite);
  EXPECT_EQ("F 24 Address File-Write: Invalid key (record not found).", Reply());
  EXPECT_EQ("mine....", Number());
}

TEST_P(RecordOpsTest, RewriteOfMissingNumberStillWidensBounds) {
  Write({"m", "m", "m", "m", "000000500"});
  Call(action::kClose);
  Call(action::kOpenInputOutput);  // Bounds taken from the file: all keys "m", F 500.
  SetRecord({"a", "a", "a", "z", "000000900"});
  SetField(record.data(), rec::kNumber, "00000077");
  // Entry 77 does not exist, yet its values still widen the bounds: key "01" goes from m..m to
  // a..m, and field F from 500..500 to 500..900.
  Call(action::kRewrite);
  EXPECT_EQ('F', block[0]);
  const auto& bounds = io->state().key_bounds;
  EXPECT_EQ("a         ", Visible(bounds[0].low.data(), 10));  // Key "01" from field C.
  EXPECT_EQ("m         ", Visible(bounds[0].high.data(), 10));
  EXPECT_EQ("z         ", Visible(bounds[2].high.data(), 10));  // Key "03" from field D.
  EXPECT_EQ("000000500", Visible(bounds[3].low.data(), 9));
  EXPECT_EQ("000000900", Visible(bounds[3].high.data(), 9));
}

// GoogleTest runs no TEST_P until its suite is instantiated, so the tests above depend on this
// line.
ADR_ON_EVERY_BACKEND(RecordOpsTest);

}  // namespace
}  // namespace adr::testing
