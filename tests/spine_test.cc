// Dispatch on FC-ACTION and the composition of the reply.
#include <gtest/gtest.h>

#include <string>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class SpineTest : public AdrIoBackendTest {};

// The 80 positions of FC-MESSAGE for a label and a message.
std::string Message80(const std::string& label, const std::string& message) {
  std::string m = "Address File-" + label + " " + message;
  m.resize(80, ' ');
  return m;
}

std::string MessageText(const std::array<Byte, kFcBlockSize>& block) {
  return Visible(block.data() + fc::kMessage.offset, fc::kMessage.length);
}

TEST_P(SpineTest, InvalidActionsAreRefusedWithThePreviousFileStatus) {
  for (const char* action : {"00", "16", "1 ", " 1", "99", "\x00\x00"}) {
    NewRun();
    Call(action::kOpenInput);  // Fails: there is no file; leaves status "35".
    block.fill('?');
    record.fill('r');
    auto before = record;
    Call(action);
    EXPECT_EQ('F', block[0]) << action;
    EXPECT_EQ(Visible(Message80("Invalid operation:", "FC-ACTION is invalid.")),
              MessageText(block));
    EXPECT_EQ("35", FileStatusText());
    EXPECT_EQ(before, record);
    EXPECT_EQ("?????????", Percent());
  }
}

TEST_P(SpineTest, FirstRequestInvalidReportsTwoZeroBytes) {
  Call("16");
  EXPECT_EQ("F \\x00\\x00 Address File-Invalid operation: FC-ACTION is invalid.", Reply());
}

TEST_P(SpineTest, InvalidActionAfterSuccessfulCloseKeepsItsOwnMessage) {
  CreateAndOpen();
  Call(action::kClose);
  EXPECT_EQ("S 00 Address File-Close: Successful file operation.", Reply());
  EXPECT_EQ(Visible(Message80("Close:", "Successful file operation.")), MessageText(block));
  Call("00");
  EXPECT_EQ("F 00 Address File-Invalid operation: FC-ACTION is invalid.", Reply());
}

TEST_P(SpineTest, MessageBeforeAnyIsSetIsSixtyZeroBytes) {
  block.fill('#');
  Call(action::kRead);  // Read on a closed file: a failing status and no message of its own.
  EXPECT_EQ('S', block[0]);
  EXPECT_NE("00", FileStatusText());
  EXPECT_EQ(Visible("Address File-Read: ") + Visible(std::string(60, '\0')) + "#",
            MessageText(block));
}

TEST_P(SpineTest, ReadLeavesPositionEightyAsTheCallerHadIt) {
  CreateAndOpen();
  block[fc::kMessage.offset + 79] = '#';
  ReadNumber("00000001");  // Not there: the invalid-key message.
  EXPECT_EQ(Visible(Message80("Read:", "Invalid key (record not found).").substr(0, 79) + "#"),
            MessageText(block));
  block[fc::kMessage.offset + 79] = '#';
  Call("16");
  EXPECT_EQ(' ', block[fc::kMessage.offset + 79]);
}

TEST_P(SpineTest, MessagePersistsUntilAnotherIsSet) {
  CreateAndOpen();
  Call(action::kClose);
  Call(action::kClose);
  EXPECT_EQ("F 00 Address File-Close: File is already closed.", Reply());
  Call(action::kRead);  // Fails with a status of its own and sets no message.
  EXPECT_EQ('S', block[0]);
  EXPECT_EQ("Address File-Read: File is already closed.", Reply().substr(Reply().find("Address")));
}

TEST_P(SpineTest, LabelOverwritesOnlyItsLengthAndOneZeroByte) {
  CreateAndOpen();
  Call(action::kStartGreaterOrEqual, "00");
  Call(action::kRead);
  const auto& op = io->state().operation;
  EXPECT_EQ(Visible(std::string_view("Read:\0Greater-or-Equ", 20)), Visible(op.data(), 20));
  EXPECT_NE(std::string::npos, Reply().find("Address File-Read: "));
  EXPECT_EQ(std::string::npos, Reply().find("Equal"));
}

TEST_P(SpineTest, LongestLabelWithLongestMessageFitsWithoutCut) {
  Call(action::kCreate);
  Call(action::kCreate);  // Already open.
  Call(action::kClose);
  // Start-Greater-or-Equal with an invalid key selector: 23-character label.
  Call(action::kStartGreaterOrEqual, "05");
  EXPECT_EQ(Visible(Message80("Start-Greater-or-Equal:", "FC-KEY value is invalid.")),
            MessageText(block));
}

// The module's reason for ADR__REASON, request by request, on every backend: the file
// operation's status, meaning and engine reason after "F" or "S" with a class 3, 4 or 9
// status; the module's own after a refusal without a file operation; nothing otherwise.
TEST_P(SpineTest, TheReasonFollowsEachRequestsAnswer) {
  struct Step {
    const char* action;
    const char* reply;   // FC-STATUS and FC-FILE-STATUS.
    const char* reason;  // Its beginning; all of it when `whole`.
    bool whole;
  };
  const Step steps[] = {
      {action::kOpenInput, "F 35", "file status 35, no such file", false},
      {action::kCreate, "S 10", "", true},
      {action::kCreate, "F 10", "the file is already open in this process; close it first", true},
      {action::kWrite, "S 00", "", true},
      {action::kClose, "S 00", "", true},
      {action::kRead, "S 47", "file status 47, the file is not open", false},
      {action::kClose, "F 47", "the file is not open in this process; there is nothing to close",
       true},
      {action::kOpenInput, "S 00", "", true},
      {action::kWrite, "S 48", "file status 48, the file is not open for output", false},
      {action::kDelete, "S 49", "file status 49, the file is not open for input-output", false},
      {action::kRead, "F 23", "file status 23, no entry with that number or key", false},
      {"16", "F 23", "FC-ACTION \"16\" is not an action \"01\" to \"15\"", true},
      {action::kStartAtPercent, "F 23", "FC-PERCENT \"12345678x\" is not nine digits", true},
      {action::kClose, "S 00", "", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action) + " answering " + step.reply);
    SetRecord({"Reason", "", "", "", "000000001"});
    SetField(record.data(), rec::kNumber, "00000099");
    SetPercent("12345678x");
    Call(step.action);
    EXPECT_EQ(step.reply, Reply().substr(0, 4));
    const std::string& reason = io->reason();
    if (step.whole) {
      EXPECT_EQ(step.reason, reason);
    } else {
      EXPECT_EQ(0u, reason.find(step.reason)) << reason;
    }
  }
}

ADR_ON_EVERY_BACKEND(SpineTest);

}  // namespace
}  // namespace adr::testing
