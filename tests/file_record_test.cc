/*
 * Checks, on plain byte buffers with no file opened, how an address record turns into its stored
 * form and back, and how a two-character selector picks a key. Building is checked for the derived
 * keys and for the bytes that must pass through unchanged, returning for the copied bytes and the
 * blanked field. Fields are located through the layout's own offsets.
 */
#include "records/file_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/test_support.h"

namespace adr {
namespace {

using testing::Visible;

std::string Bytes(const AdrFileRecord& r, const Field& f) {
  return Visible(r.data() + f.offset, f.length);
}

// The initializers below rely on this order: key02, made from a and b, stands before key01, made
// from c.
struct DerivedKeyCase {
  const char* a;
  const char* b;
  const char* c;
  const char* d;
  const char* key02;
  const char* key01;
  const char* key03;
};

TEST(BuildFileRecordTest, DerivesFoldedKeysFromLeadingCharacters) {
  // Expected keys are written at full width, 10 bytes with trailing blanks. "Smith" is padded to 6
  // before "Anna" follows, giving "smith anna". The last case holds the ASCII neighbours of the
  // letter ranges and bytes above 0x7F, none of which may be folded.
  const DerivedKeyCase cases[] = {
      // Only the first 6 of A and 4 of B, 10 of C and D take part.
      {"ABCDEFGHIJKLMNO", "PQRSTUVWXY", "AABB", "Zz09-_ x", "abcdefpqrs", "aabb      ",
       "zz09-_ x  "},
      {"Smith", "Anna", "MainStreet 12", "mainstreet", "smith anna", "mainstreet", "mainstreet"},
      {"@[`{", "\x7f~", "ÄÖ", "azAZ", "@[`{  \x7f~  ", "ÄÖ      ", "azaz      "},
  };
  for (const auto& c : cases) {
    Byte record[kAdrRecordSize];
    std::memset(record, ' ', sizeof record);
    std::memset(record + rec::kDerivedKeys.offset, 'X', rec::kDerivedKeys.length);  // Ignored.
    std::memcpy(record + rec::kFieldA.offset, c.a, std::strlen(c.a));
    std::memcpy(record + rec::kFieldB.offset, c.b, std::strlen(c.b));
    std::memcpy(record + rec::kFieldC.offset, c.c, std::strlen(c.c));
    std::memcpy(record + rec::kFieldD.offset, c.d, std::strlen(c.d));
    Byte before[kAdrRecordSize];
    std::memcpy(before, record, sizeof record);
    AdrFileRecord stored;
    build_file_record(record, stored);
    EXPECT_EQ(Visible(c.key02), Bytes(stored, rec::kKey02)) << c.a;
    EXPECT_EQ(Visible(c.key01), Bytes(stored, rec::kKey01)) << c.c;
    EXPECT_EQ(Visible(c.key03), Bytes(stored, rec::kKey03)) << c.d;
    // Everything else is copied as it stands, letter case included; the caller's record
    // is untouched.
    EXPECT_EQ(0, std::memcmp(stored.data() + rec::kFieldA.offset, record + rec::kFieldA.offset,
                             kFileRecordSize - rec::kFieldA.offset));
    EXPECT_EQ(0, std::memcmp(before, record, sizeof record));
  }
}

TEST(BuildFileRecordTest, AllZeroAndAllHighValueRecordsStayAsTheyAre) {
  // Neither value is a letter or a blank, so the derived keys must come out as the same fill.
  for (Byte fill : {Byte{0x00}, Byte{0xFF}}) {
    Byte record[kAdrRecordSize];
    std::memset(record, fill, sizeof record);
    AdrFileRecord stored;
    build_file_record(record, stored);
    AdrFileRecord expected;
    expected.fill(fill);
    EXPECT_EQ(Visible(expected.data(), expected.size()), Visible(stored.data(), stored.size()));
  }
}

TEST(ReturnFileRecordTest, CopiesStoredBytesAndBlanksFieldL) {
  AdrFileRecord stored;
  // Multiples of 7 modulo 256 repeat only after 256 bytes, so a copy shifted by a few bytes would
  // show.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<Byte>(i * 7);
  Byte record[kAdrRecordSize];
  // Filled with a non-blank, so the blanks expected in field L can only come from the call.
  std::memset(record, 'L', sizeof record);
  return_file_record(stored, record);
  EXPECT_EQ(Visible(stored.data(), stored.size()), Visible(record, kFileRecordSize));
  EXPECT_EQ(std::string(60, ' '), Visible(record + rec::kFieldL.offset, rec::kFieldL.length));
}

TEST(KeySelectionTest, MapsFcKeyOntoKeyTable) {
  struct Case {
    const char* code;
    std::optional<KeyNumber> key;
  };
  // Both characters must match: a blank does not count as a zero.
  const Case cases[] = {
      {"00", KeyNumber::kNumber}, {"01", KeyNumber::kKey01},  {"02", KeyNumber::kKey02},
      {"03", KeyNumber::kKey03},  {"04", KeyNumber::kFieldF}, {"05", std::nullopt},
      {"10", std::nullopt},       {" 1", std::nullopt},       {"1 ", std::nullopt},
      {"0 ", std::nullopt},       {"  ", std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(c.key, select_key(reinterpret_cast<const Byte*>(c.code))) << c.code;
  // Key 02 starts after the 8-byte number and takes 10 bytes, which puts key 01 at 18.
  EXPECT_EQ(18u, key_field(KeyNumber::kKey01).offset);
  EXPECT_EQ(8u, key_field(KeyNumber::kKey02).offset);
  EXPECT_EQ(9u, key_field(KeyNumber::kFieldF).length);
}

}  // namespace
}  // namespace adr
