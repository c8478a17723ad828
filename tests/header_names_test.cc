// The names adr_io.h gives C callers stand for the same bytes as the module's own layout.
#include <adr_io.h>
#include <gtest/gtest.h>

#include <string>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr {
namespace {

// One row of the comparison table: the offset and length from the C header beside the module's
// Field, with a name that is used just to label a failure.
struct NamedLayout {
  const char* name;
  std::size_t offset, length;  // As adr_io.h gives them.
  Field field;                 // As the module takes them.
};

// Both sides are compared as plain numbers, field by field, so a header constant that drifts from
// the module's layout fails under the field's name. C callers address the same blocks by these
// constants, so a field moved in the layout has to move in adr_io.h too. A new field is checked
// once it has a row here.
TEST(HeaderNamesTest, FieldsLieWhereTheModuleTakesThem) {
  const NamedLayout fields[] = {
      {"FC-STATUS", ADR_FC_STATUS_OFFSET, ADR_FC_STATUS_LENGTH, fc::kStatus},
      {"FC-MESSAGE", ADR_FC_MESSAGE_OFFSET, ADR_FC_MESSAGE_LENGTH, fc::kMessage},
      {"FC-PERCENT", ADR_FC_PERCENT_OFFSET, ADR_FC_PERCENT_LENGTH, fc::kPercent},
      {"FC-FILE-STATUS", ADR_FC_FILE_STATUS_OFFSET, ADR_FC_FILE_STATUS_LENGTH, fc::kFileStatus},
      {"FC-KEY", ADR_FC_KEY_OFFSET, ADR_FC_KEY_LENGTH, fc::kKey},
      {"FC-ACTION", ADR_FC_ACTION_OFFSET, ADR_FC_ACTION_LENGTH, fc::kAction},
      {"ADR-NUMBER", ADR_NUMBER_OFFSET, ADR_NUMBER_LENGTH, rec::kNumber},
      {"ADR-KEY-02", ADR_KEY_02_OFFSET, ADR_KEY_02_LENGTH, rec::kKey02},
      {"ADR-KEY-01", ADR_KEY_01_OFFSET, ADR_KEY_01_LENGTH, rec::kKey01},
      {"ADR-KEY-03", ADR_KEY_03_OFFSET, ADR_KEY_03_LENGTH, rec::kKey03},
      {"ADR-FIELD-A", ADR_FIELD_A_OFFSET, ADR_FIELD_A_LENGTH, rec::kFieldA},
      {"ADR-FIELD-B", ADR_FIELD_B_OFFSET, ADR_FIELD_B_LENGTH, rec::kFieldB},
      {"ADR-FIELD-C", ADR_FIELD_C_OFFSET, ADR_FIELD_C_LENGTH, rec::kFieldC},
      {"ADR-FIELD-D", ADR_FIELD_D_OFFSET, ADR_FIELD_D_LENGTH, rec::kFieldD},
      {"ADR-FIELD-E", ADR_FIELD_E_OFFSET, ADR_FIELD_E_LENGTH, rec::kFieldE},
      {"ADR-FIELD-F", ADR_FIELD_F_OFFSET, ADR_FIELD_F_LENGTH, rec::kFieldF},
      {"ADR-FIELD-G", ADR_FIELD_G_OFFSET, ADR_FIELD_G_LENGTH, rec::kFieldG},
      {"ADR-FIELD-H", ADR_FIELD_H_OFFSET, ADR_FIELD_H_LENGTH, rec::kFieldH},
      {"ADR-FIELD-I", ADR_FIELD_I_OFFSET, ADR_FIELD_I_LENGTH, rec::kFieldI},
      {"ADR-FIELD-J", ADR_FIELD_J_OFFSET, ADR_FIELD_J_LENGTH, rec::kFieldJ},
      {"ADR-FIELD-K", ADR_FIELD_K_OFFSET, ADR_FIELD_K_LENGTH, rec::kFieldK},
      {"ADR-FIELD-L", ADR_FIELD_L_OFFSET, ADR_FIELD_L_LENGTH, rec::kFieldL},
  };
  // EXPECT, not ASSERT, lets the loop go on after a mismatch, so one run shows all the fields that
  // have shifted.
  for (const NamedLayout& f : fields) {
    EXPECT_EQ(f.field.offset, f.offset) << f.name;
    EXPECT_EQ(f.field.length, f.length) << f.name;
  }
  // The braces turn the header's constants into std::size_t, the unsigned type of the comparison,
  // and a negative constant would not compile.
  EXPECT_EQ(kFcBlockSize, std::size_t{ADR_FC_BLOCK_SIZE});
  EXPECT_EQ(kAdrRecordSize, std::size_t{ADR_RECORD_SIZE});
  EXPECT_EQ(kFileRecordSize, std::size_t{ADR_FILE_RECORD_SIZE});
}

// Pairs the header's string constants with the module's action codes and with the text its file
// statuses give. Both are held as std::string, so the comparison covers length as well as
// characters: a code with a trailing blank would not pass for one without.
TEST(HeaderNamesTest, CodesAreTheModuleCodes) {
  const std::pair<std::string, std::string> codes[] = {
      {ADR_ACTION_CREATE, action::kCreate},
      {ADR_ACTION_OPEN_INPUT, action::kOpenInput},
      {ADR_ACTION_OPEN_INPUT_OUTPUT, action::kOpenInputOutput},
      {ADR_ACTION_CLOSE, action::kClose},
      {ADR_ACTION_READ, action::kRead},
      {ADR_ACTION_READ_NEXT, action::kReadNext},
      {ADR_ACTION_READ_PRIOR, action::kReadPrior},
      {ADR_ACTION_REWRITE, action::kRewrite},
      {ADR_ACTION_WRITE, action::kWrite},
      {ADR_ACTION_DELETE, action::kDelete},
      {ADR_ACTION_START_AT_PERCENT, action::kStartAtPercent},
      {ADR_ACTION_START_EQUAL, action::kStartEqual},
      {ADR_ACTION_START_GREATER, action::kStartGreater},
      {ADR_ACTION_START_NOT_LESS, action::kStartNotLess},
      {ADR_ACTION_START_GREATER_OR_EQUAL, action::kStartGreaterOrEqual},
      {ADR_FILE_STATUS_OK, FileStatus::Ok().ToString()},
      {ADR_FILE_STATUS_AT_END, FileStatus::AtEnd().ToString()},
      {ADR_FILE_STATUS_DUPLICATE_KEY, FileStatus::DuplicateKey().ToString()},
      {ADR_FILE_STATUS_NOT_FOUND, FileStatus::NotFound().ToString()},
      {ADR_FILE_STATUS_OUT_OF_RANGE, FileStatus::OutOfRange().ToString()},
      {ADR_FILE_STATUS_IO_ERROR, FileStatus::IoError().ToString()},
      {ADR_FILE_STATUS_MISSING, FileStatus::Missing().ToString()},
      {ADR_FILE_STATUS_DENIED, FileStatus::Denied().ToString()},
      {ADR_FILE_STATUS_FOREIGN, FileStatus::Foreign().ToString()},
      {ADR_FILE_STATUS_READ_NOT_ALLOWED, FileStatus::ReadNotAllowed().ToString()},
      {ADR_FILE_STATUS_WRITE_NOT_ALLOWED, FileStatus::WriteNotAllowed().ToString()},
      {ADR_FILE_STATUS_UPDATE_NOT_ALLOWED, FileStatus::UpdateNotAllowed().ToString()},
      {ADR_FILE_STATUS_IN_USE, FileStatus::InUse().ToString()},
      {ADR_FILE_STATUS_CHANGED, FileStatus::Changed().ToString()},
  };
  // The first of the pair is the header's constant and the second the module's own value, so a
  // failure prints the module's value first.
  for (const auto& [named, module] : codes) EXPECT_EQ(module, named);

  // The key codes are checked from the module's table, so a selection added there is compared here
  // without a new row, but its key needs a name in the array below.
  for (const KeySelection& s : kKeySelection) {
    // The length is given, so exactly two characters are taken whether or not a terminator follows
    // them.
    const std::string code(s.code, 2);
    const char* named[] = {ADR_FC_KEY_NUMBER, ADR_FC_KEY_KEY_02, ADR_FC_KEY_KEY_01,
                           ADR_FC_KEY_KEY_03, ADR_FC_KEY_FIELD_F};  // In key-number order.
    // Key numbers start at 1 and the array at 0: key 1 takes ADR_FC_KEY_NUMBER at index 0, key 5
    // takes ADR_FC_KEY_FIELD_F at index 4. The order of the names must follow the key numbers, or
    // right codes would be compared with the wrong names.
    EXPECT_EQ(code, named[static_cast<int>(s.key) - 1]) << key_name(s.key);
  }

  // The outcomes are compared directly, without the std::string pairs used for the codes above.
  EXPECT_EQ(outcome::kSuccess, ADR_OUTCOME_SUCCESS);
  EXPECT_EQ(outcome::kFailure, ADR_OUTCOME_FAILURE);
  EXPECT_EQ(outcome::kEndOfData, ADR_OUTCOME_END_OF_DATA);
}

}  // namespace
}  // namespace adr
