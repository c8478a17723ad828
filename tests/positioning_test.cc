// The four starts by key, the key selection, and the catch-up after a Start-Equal.
#include <gtest/gtest.h>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

// Entries 1 to 5; in key "01" order (field C, folded): a(2) b(1) b(3) b(5) c(4).
class PositioningTest : public AdrIoBackendTest {
 protected:
  void SetUp() override {
    AdrIoTest::SetUp();
    CreateAndOpen();
    for (const char* c : {"b", "a", "B", "c", "b"}) Write({"x", "y", c, "d", "000000500"});
  }
  // Sends a start with the search value in field C (key "01") or the record number.
  void StartOn(const char* action, const char* key, const std::string& value) {
    SetRecord({"x", "y", value, "d"});
    SetField(record.data(), rec::kNumber, value);
    Call(action, key);
  }
  std::string NextNumber() {
    Call(action::kReadNext);
    return Number();
  }
};

TEST_P(PositioningTest, EachStartFindsItsFirstEntry) {
  struct Case {
    const char* action;
    const char* key;
    std::string value;
    std::string next;
  };
  const Case cases[] = {
      {"13", "00", "00000002", "00000003"},  // Start-Greater on the record number.
      {"14", "00", "00000002", "00000002"},
      {"15", "00", "00000002", "00000002"},
      {"13", "01", "a", "00000001"},  // First b after a.
      {"14", "01", "b", "00000001"},
      {"14", "01", "B", "00000001"},  // Search values are folded like the stored keys.
      {"15", "01", "bb", "00000004"},
      {"13", "01", "b", "00000004"},
      {"14", "01", "", "00000002"},
  };
  for (const Case& c : cases) {
    StartOn(c.action, c.key, c.value);
    EXPECT_EQ('S', block[0]) << c.action << " " << c.value << " " << Reply();
    EXPECT_EQ(c.next, NextNumber()) << c.action << " " << c.key << " " << c.value;
  }
}

TEST_P(PositioningTest, NotLessAndGreaterOrEqualAgreeAndLandOnEndMarkerAboveAll) {
  for (const char* action : {"13", "14", "15"}) {
    StartOn(action, "01", "zzz");
    EXPECT_EQ('S', block[0]) << action;
    Call(action::kReadNext);
    EXPECT_EQ("E 00 Address File-Read Next: Successful file operation.", Reply()) << action;
    EXPECT_EQ(Visible(std::string(8, '\xFF')), Number());
  }
  StartOn("14", "01", "b");
  std::string not_less = Reply();
  StartOn("15", "01", "b");
  EXPECT_EQ(not_less.substr(0, 18) + "Start-Greater-or-Equal: Successful file operation.", Reply());
}

TEST_P(PositioningTest, StartEqualWithoutMatchIsInvalidKey) {
  StartOn("14", "01", "a");
  SetRecord({"x", "y", "q", "d"});
  SetField(record.data(), rec::kNumber, "00000009");
  auto before = record;
  Call(action::kStartEqual, "01");
  EXPECT_EQ("F 23 Address File-Start-Equal: Invalid key (record not found).", Reply());
  EXPECT_EQ(before, record);
  EXPECT_EQ('N', io->state().start_state);
}

TEST_P(PositioningTest, InvalidKeySelectorMakesNoPositioning) {
  for (const char* action : {"12", "13", "14", "15"}) {
    for (const char* key : {"05", "10", "0 ", "  ", " 1"}) {
      StartOn("14", "00", "00000003");  // Leaves status "00" and the file before entry 3.
      SetRecord({"x", "y", "a", "d"});
      SetField(record.data(), rec::kNumber, "00000004");
      Call(action, key);
      EXPECT_EQ('F', block[0]) << action << key;
      EXPECT_NE(std::string::npos, Reply().find(": FC-KEY value is invalid.")) << Reply();
      if (std::string(action) == "12") {
        EXPECT_EQ("c         ", Field(rec::kKey01));  // Start-Equal still reads entry 4.
      }
      Call(action::kStartNotLess, "00");  // Does not move: the search value is entry 4's number.
      EXPECT_EQ("00000004", NextNumber());
    }
  }
}

TEST_P(PositioningTest, DerivedKeyBytesOfTheCallerHaveNoInfluence) {
  SetRecord({"x", "y", "b", "d"});
  std::memset(record.data() + rec::kDerivedKeys.offset, 'z', rec::kDerivedKeys.length);
  Call(action::kStartNotLess, "01");
  EXPECT_EQ("00000001", NextNumber());
}

TEST_P(PositioningTest, StartEqualCatchesUpAmongDuplicates) {
  SetField(record.data(), rec::kNumber, "00000005");
  Call(action::kStartEqual, "01");
  EXPECT_EQ("S 00 Address File-Start-Equal: Successful file operation.", Reply());
  EXPECT_EQ("00000005", Number());  // The caller has the entry at once.
  EXPECT_EQ('S', io->state().start_state);
  EXPECT_EQ("00000005", NextNumber());  // Read Next catches up with it...
  EXPECT_EQ('R', io->state().start_state);
  EXPECT_EQ("00000004", NextNumber());  // ...and goes on after it.
}

TEST_P(PositioningTest, LaterStartsKeepOrDropAPendingCatchUp) {
  struct Case {
    const char* action;
    const char* key;
    const char* expected_next;
  };
  const Case cases[] = {
      {"14", "00", "00000005"},  // Start-Not-Less keeps it: reads on to entry 5.
      {"15", "00", "00000005"},
      {"13", "00", "00000002"},  // Start-Greater drops it.
      {"13", "07", "00000001"},  // Even with an invalid key selector: no catch-up, no move.
  };
  for (const Case& c : cases) {
    SetField(record.data(), rec::kNumber, "00000005");
    Call(action::kStartEqual, "01");
    SetField(record.data(), rec::kNumber, "00000001");
    Call(c.action, c.key);
    EXPECT_EQ(c.expected_next, NextNumber()) << c.action << " " << c.key;
  }
}

TEST_P(PositioningTest, StartEqualOnMissingNumberReadsToTheEnd) {
  SetRecord({"x", "y", "b", "d"});
  SetField(record.data(), rec::kNumber, "00000042");
  Call(action::kStartEqual, "01");
  EXPECT_EQ('F', block[0]);
  EXPECT_EQ('S', io->state().start_state);  // The positioning on the caller's "b" succeeded.
  Call(action::kReadNext);
  EXPECT_EQ('E', block[0]);
  EXPECT_EQ("10", FileStatusText());
  EXPECT_EQ('S', io->state().start_state);
}

TEST_P(PositioningTest, RewriteMovesEntryInKeyOrderAndKeepsItsNumber) {
  SetRecord({"x", "y", "0first", "d"});
  SetField(record.data(), rec::kNumber, "00000004");
  Call(action::kRewrite);
  StartOn("14", "01", "");
  EXPECT_EQ("00000004", NextNumber());
  EXPECT_EQ("00000002", NextNumber());
}

ADR_ON_EVERY_BACKEND(PositioningTest);

}  // namespace
}  // namespace adr::testing
