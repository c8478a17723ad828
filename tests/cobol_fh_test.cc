// The file handler's own decisions, without a COBOL runtime: where an ASSIGN name leads,
// which SELECTs describe the address file, and which files the handler keeps or passes
// on. Its reads are compared with GnuCOBOL's own files by tests/cobol_fh/.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "choice/engine_choice.h"
#include "cobol_fh/address_file_fcd.h"
#include "cobol_fh/fcd3.h"
#include "cobol_fh/file_handler.h"
#include "cobol_fh/file_name.h"
#include "test_support.h"

namespace adr::fh {
namespace {

using Variables = std::map<std::string, std::string>;

// The returned callable keeps a reference to the map and hands out pointers into its strings, so
// the map must outlive it. An unset variable gives nullptr while one set to nothing gives "", and
// the cases below need both.
Environment environment_of(const Variables& variables) {
  return [&variables](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

TEST(AssignNameTest, MapsAsGnuCobolDoes) {
  struct Case {
    const char* assign;
    Variables variables;
    const char* file;
  };
  // Variables are tried as DD_name, dd_name, then the plain name, and a value that is empty or
  // starts with a blank is passed over: with DD_ADRFILE "" and dd_ADRFILE " /e", the answer is
  // "/f" from ADRFILE. COB_FILE_PATH is put in front of a relative result only, so
  // "/abs/PXADR.DAT" stays as it is. In a name with slashes only the first part is looked up; an
  // unset "$UNSET" is dropped, but an unset "UNSET" stays in the path.
  const Case cases[] = {
      {"PXADR.DAT", {}, "PXADR.DAT"},
      {"PXADR.DAT   ", {}, "PXADR.DAT"},
      {"PXADR.DAT", {{"DD_PXADR.DAT", "/x"}}, "PXADR.DAT"},  // not a variable's name
      {"ADRFILE", {{"DD_ADRFILE", "/d/PXADR.DAT"}, {"dd_ADRFILE", "/e"}}, "/d/PXADR.DAT"},
      {"ADRFILE", {{"dd_ADRFILE", "/e"}, {"ADRFILE", "/f"}}, "/e"},
      {"ADRFILE", {{"DD_ADRFILE", ""}, {"dd_ADRFILE", " /e"}, {"ADRFILE", "/f"}}, "/f"},
      {"ADR-FILE", {{"DD_ADR-FILE", "/g"}}, "/g"},
      {"ADRFILE", {{"COB_FILE_PATH", "/p"}}, "/p/ADRFILE"},
      {"ADRFILE", {{"DD_ADRFILE", "rel/PXADR.DAT"}, {"COB_FILE_PATH", "/p"}}, "/p/rel/PXADR.DAT"},
      {"sub/PXADR.DAT", {{"COB_FILE_PATH", "/p"}}, "/p/sub/PXADR.DAT"},
      {"/abs/PXADR.DAT", {{"COB_FILE_PATH", "/p"}}, "/abs/PXADR.DAT"},
      {"$DIR/PXADR.DAT", {{"DIR", "/h"}}, "/h/PXADR.DAT"},
      {"DIR/sub/PXADR.DAT", {{"DD_DIR", "/i"}}, "/i/sub/PXADR.DAT"},
      {"$UNSET/PXADR.DAT", {{"COB_FILE_PATH", "/p"}}, "/p/PXADR.DAT"},
      {"UNSET/PXADR.DAT", {}, "UNSET/PXADR.DAT"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.file, map_assign_name(c.assign, environment_of(c.variables))) << c.assign;
}

TEST(AssignNameTest, TheAddressFileIsPxadrDatInAnyDirectory) {
  for (const char* yes : {"PXADR.DAT", "/data/PXADR.DAT", "./PXADR.DAT"})
    EXPECT_TRUE(names_address_file(yes)) << yes;
  // The last path component must match whole and in upper case; a suffix, a prefix or a trailing
  // slash is enough to refuse it.
  for (const char* no : {"", "pxadr.dat", "PXADR.DAT.1", "OLD-PXADR.DAT", "PXADR.DAT/"})
    EXPECT_FALSE(names_address_file(no)) << no;
}

// An FCD as GnuCOBOL 3.1.2 builds it for ADRSELECT and ADRFD: the key definition block
// with one 16-byte entry per key and the one-part components after them.
struct TestFcd {
  // The FCD gets raw pointers into this object's own name, record and key block. A copy would
  // still point into the original, so tests build each TestFcd in place and pass it by reference.
  explicit TestFcd(std::string assign = "PXADR.DAT") : name(std::move(assign)) {
    fcd.organization = kIndexed;
    fcd.open_mode = kNotOpen;
    put_big_endian32(kFileRecordSize, fcd.min_record_length);
    put_big_endian32(kFileRecordSize, fcd.max_record_length);
    fcd.name = name.data();
    // Only the low byte of the big-endian length is set, so a name must stay under 256 bytes. The
    // block length and component offsets below are written the same way and have the same limit.
    fcd.name_length[1] = static_cast<Byte>(name.size());
    fcd.record = record.data();
    const std::size_t components = kdb::kFirstKey + kKeyCount * kdb::kKeySize;
    keys.assign(components + kKeyCount * kdb::kComponentSize, 0);
    keys[kdb::kLength + 1] = static_cast<Byte>(keys.size());
    keys[kdb::kKeyCount + 1] = kKeyCount;
    for (int i = 0; i < kKeyCount; ++i) {
      Byte* entry = &keys[kdb::kFirstKey + i * kdb::kKeySize];
      const std::size_t component = components + i * kdb::kComponentSize;
      entry[kdb::kComponentCount + 1] = 1;
      // The offset counts from the start of the key block, not from the entry.
      entry[kdb::kComponentOffset + 1] = static_cast<Byte>(component);
      // Entry 0 is the record key, which must be unique; every alternate key allows duplicates.
      if (i > 0) entry[kdb::kFlags] = kdb::kDuplicates;
      put_big_endian32(kKeyTable[i].offset, &keys[component + kdb::kPosition]);
      put_big_endian32(kKeyTable[i].length, &keys[component + kdb::kComponentLength]);
    }
    fcd.key_block = keys.data();
  }
  Byte* entry(int i) { return &keys[kdb::kFirstKey + i * kdb::kKeySize]; }
  // Follows the offset stored in the entry, so a test that changes that offset also changes what
  // this returns.
  Byte* component(int i) { return &keys[get_big_endian16(entry(i) + kdb::kComponentOffset)]; }

  // Starts zeroed, so whatever the constructor leaves alone is 0, such as the record_mode that the
  // "variable records" case sets to 1.
  Fcd3 fcd{};
  std::string name;
  std::vector<Byte> keys;
  AdrFileRecord record{};
};

TEST(AddressFileKeysTest, AcceptsTheCopybooksKeysInAnyAlternateOrder) {
  TestFcd t;
  // The result lists keys by their position in the block: entry 1 describes kKey02 and entry 2
  // kKey01.
  EXPECT_EQ((KeyOrder{KeyNumber::kNumber, KeyNumber::kKey02, KeyNumber::kKey01, KeyNumber::kKey03,
                      KeyNumber::kFieldF}),
            address_file_keys(t.fcd));
  // Key 5 declared before key 2: the components of entries 1 and 4 swapped.
  std::swap_ranges(t.component(1), t.component(1) + kdb::kComponentSize, t.component(4));
  EXPECT_EQ((KeyOrder{KeyNumber::kNumber, KeyNumber::kFieldF, KeyNumber::kKey01, KeyNumber::kKey03,
                      KeyNumber::kKey02}),
            address_file_keys(t.fcd));
}

TEST(AddressFileKeysTest, RefusesEveryOtherDescription) {
  struct Case {
    const char* what;
    void (*change)(TestFcd&);
  };
  // Each case makes one change to a description that is otherwise accepted, so the refusal can
  // only come from that change. For the component outside the block, setting the offset's high
  // byte to 1 adds 256, past a block whose whole length fits in one byte.
  const Case cases[] = {
      {"line sequential", [](TestFcd& t) { t.fcd.organization = 0; }},
      {"variable records", [](TestFcd& t) { t.fcd.record_mode = 1; }},
      {"300-byte records", [](TestFcd& t) { put_big_endian32(300, t.fcd.max_record_length); }},
      {"no key block", [](TestFcd& t) { t.fcd.key_block = nullptr; }},
      {"four keys", [](TestFcd& t) { t.keys[kdb::kKeyCount + 1] = 4; }},
      {"block too short", [](TestFcd& t) { t.keys[kdb::kLength + 1] = 100; }},
      {"split key", [](TestFcd& t) { t.entry(2)[kdb::kComponentCount + 1] = 2; }},
      {"component outside the block", [](TestFcd& t) { t.entry(3)[kdb::kComponentOffset] = 1; }},
      {"key 01 one byte shorter",
       [](TestFcd& t) { t.component(2)[kdb::kComponentLength + 3] = 9; }},
      {"key 03 at another offset", [](TestFcd& t) { t.component(3)[kdb::kPosition + 3] = 29; }},
      {"a key twice",
       [](TestFcd& t) { std::memcpy(t.component(2), t.component(1), kdb::kComponentSize); }},
      {"record key with duplicates",
       [](TestFcd& t) { t.entry(0)[kdb::kFlags] = kdb::kDuplicates; }},
      {"unique alternate key", [](TestFcd& t) { t.entry(4)[kdb::kFlags] = 0; }},
      {"alternate key as record key",
       [](TestFcd& t) {
         // Only the components trade places; the flags stay with their entries. Entry 0 is still
         // unique and entry 1 still allows duplicates, so the refusal must come from which key
         // stands first.
         std::swap_ranges(t.component(0), t.component(0) + kdb::kComponentSize, t.component(1));
       }},
  };
  for (const Case& c : cases) {
    TestFcd t;
    c.change(t);
    EXPECT_EQ(std::nullopt, address_file_keys(t.fcd)) << c.what;
  }
}

class FileHandlerTest : public testing::TempDirTest {
 protected:
  std::string call(TestFcd& t, Byte code) {
    unsigned char opcode[2] = {kOperation, code};
    // The marker ".." is no status the handler answers with, so finding it afterwards shows that
    // the status was left alone.
    std::memcpy(t.fcd.file_status, "..", 2);
    handler_.call(opcode, &t.fcd);
    return std::string(reinterpret_cast<char*>(t.fcd.file_status), 2);
  }

  int passed_on_ = 0;
  // No variable is ever set, so an ASSIGN name leads to itself. The last argument stands in for
  // the handler that other files go to: it counts its calls and returns the count, never 0.
  FileHandler handler_{make_keyed_file, [](const char*) -> const char* { return nullptr; },
                       [this](unsigned char*, Fcd3*) { return ++passed_on_; }};
};

TEST_F(FileHandlerTest, PassesOnEveryOtherFileUntouched) {
  TestFcd report("report.txt");
  report.fcd.organization = 0;
  for (Byte code : {0x01, 0xF3, 0x80, 0xF5}) EXPECT_EQ("..", call(report, code));
  EXPECT_EQ(4, passed_on_);
}

TEST_F(FileHandlerTest, AnswersForTheAddressFileItself) {
  TestFcd file;
  // The cases share one handler and one FCD and run in order. No open here succeeds, so the file
  // is still closed for each later case.
  const struct {
    Byte code;
    const char* status;
  } cases[] = {
      {0xF5, "47"}, {0xF9, "47"}, {0xF6, "47"}, {0xEB, "47"},  // reads and a start, closed
      {0x80, "42"},                                            // close, closed
      {0xF3, "48"}, {0xF4, "49"}, {0xF7, "49"},                // write, rewrite, delete
      {0x01, "37"}, {0x02, "37"}, {0x03, "37"},                // output, i-o, extend
      {0x00, "35"},                                            // input: no file here
      {0x0E, "00"},                                            // unlock: nothing locked
      {0x42, "30"},                                            // no such operation
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, call(file, c.code)) << int{c.code};
  EXPECT_EQ(0, passed_on_);
  EXPECT_EQ(kNotOpen, file.fcd.open_mode);

  // The name alone claims the file: a line sequential PXADR.DAT is refused with 39, while the
  // equally line sequential report.txt above is passed on.
  TestFcd as_lines;
  as_lines.fcd.organization = 0;
  EXPECT_EQ("39", call(as_lines, 0x01));  // never passed on to be emptied
  EXPECT_EQ(0, passed_on_);

  unsigned char opcode[2] = {kOperation, 0x00};
  EXPECT_EQ(0, handler_.call(opcode, nullptr));
  EXPECT_EQ(0, handler_.call(nullptr, &file.fcd));
}

}  // namespace
}  // namespace adr::fh
