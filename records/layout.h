// Byte layouts of the request block, the address record and the stored record,
// the key table of the address file and the key selection by FC-KEY.
// Every piece of code that touches a field takes its offset and length from here.
#ifndef ADR_RECORDS_LAYOUT_H_
#define ADR_RECORDS_LAYOUT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace adr {

using Byte = std::uint8_t;

// A fixed-width run of bytes at a fixed offset.
struct Field {
  std::size_t offset;
  std::size_t length;
  constexpr std::size_t end() const { return offset + length; }
};

constexpr std::size_t kFcBlockSize = 96;
constexpr std::size_t kAdrRecordSize = 410;
constexpr std::size_t kFileRecordSize = 350;

// FC-BLOCK, the request block.
namespace fc {
constexpr Field kStatus{0, 1};
constexpr Field kMessage{1, 80};
constexpr Field kPercent{81, 9};
constexpr Field kFileStatus{90, 2};
constexpr Field kKey{92, 2};
constexpr Field kAction{94, 2};
}  // namespace fc

// FC-ACTION: the operation a request asks for.
namespace action {
constexpr char kCreate[] = "01";
constexpr char kOpenInput[] = "02";
constexpr char kOpenInputOutput[] = "03";
constexpr char kClose[] = "04";
constexpr char kRead[] = "05";
constexpr char kReadNext[] = "06";
constexpr char kReadPrior[] = "07";
constexpr char kRewrite[] = "08";
constexpr char kWrite[] = "09";
constexpr char kDelete[] = "10";
constexpr char kStartAtPercent[] = "11";
constexpr char kStartEqual[] = "12";
constexpr char kStartGreater[] = "13";
constexpr char kStartNotLess[] = "14";
constexpr char kStartGreaterOrEqual[] = "15";
}  // namespace action

// FC-STATUS: the outcome of a request.
namespace outcome {
constexpr Byte kSuccess = 'S';
constexpr Byte kFailure = 'F';
constexpr Byte kEndOfData = 'E';
}  // namespace outcome

// ADR-RECORD; bytes 0..349 are also the layout of ADR-FILE-RECORD.
namespace rec {
constexpr Field kNumber{0, 8};
constexpr Field kKey02{8, 10};
constexpr Field kKey01{18, 10};
constexpr Field kKey03{28, 10};
constexpr Field kFieldA{38, 15};
constexpr Field kFieldB{53, 10};
constexpr Field kFieldC{63, 25};
constexpr Field kFieldD{88, 25};
constexpr Field kFieldE{113, 3};
constexpr Field kFieldF{116, 9};
constexpr Field kFieldG{125, 30};
constexpr Field kFieldH{155, 30};
constexpr Field kFieldI{185, 15};
constexpr Field kFieldJ{200, 10};
constexpr Field kFieldK{210, 140};
constexpr Field kFieldL{350, 60};
// The three derived keys, all case-folded: the parts of the text fields they copy.
constexpr Field kDerivedKeys{8, 30};
}  // namespace rec

static_assert(rec::kFieldK.end() == kFileRecordSize);
static_assert(rec::kFieldL.end() == kAdrRecordSize);
static_assert(fc::kAction.end() == kFcBlockSize);

using FcBlock = std::span<Byte, kFcBlockSize>;
using AdrRecord = std::span<Byte, kAdrRecordSize>;
using AdrFileRecord = std::array<Byte, kFileRecordSize>;

// Key numbers of the address file: 1 is the unique record number, 2 to 5 allow duplicates.
enum class KeyNumber : int { kNumber = 1, kKey02 = 2, kKey01 = 3, kKey03 = 4, kFieldF = 5 };
constexpr int kKeyCount = 5;
constexpr int kAltKeyCount = kKeyCount - 1;  // Keys 2 to 5, which allow duplicates.
// Key numbers 1 to 5; anything else a caller's bytes may make is none of them.
constexpr bool valid_key(KeyNumber key) {
  const int k = static_cast<int>(key);
  return k >= 1 && k <= kKeyCount;
}
// Where an entry stands among its duplicates in keys 2 to 5: their sequence numbers.
using DuplicateOrder = std::array<std::uint64_t, kAltKeyCount>;

// The key table, indexed by key number - 1.
constexpr std::array<Field, kKeyCount> kKeyTable = {rec::kNumber, rec::kKey02, rec::kKey01,
                                                    rec::kKey03, rec::kFieldF};
constexpr Field key_field(KeyNumber key) { return kKeyTable[static_cast<int>(key) - 1]; }
constexpr std::size_t kMaxKeyLength = 10;

// The stored fields in record order, with the names listings and reports show.
struct NamedField {
  const char* name;
  Field field;
};
constexpr std::array<NamedField, 15> kFileRecordFields = {{
    {"ADR-NUMBER", rec::kNumber},
    {"ADR-KEY-02", rec::kKey02},
    {"ADR-KEY-01", rec::kKey01},
    {"ADR-KEY-03", rec::kKey03},
    {"ADR-FIELD-A", rec::kFieldA},
    {"ADR-FIELD-B", rec::kFieldB},
    {"ADR-FIELD-C", rec::kFieldC},
    {"ADR-FIELD-D", rec::kFieldD},
    {"ADR-FIELD-E", rec::kFieldE},
    {"ADR-FIELD-F", rec::kFieldF},
    {"ADR-FIELD-G", rec::kFieldG},
    {"ADR-FIELD-H", rec::kFieldH},
    {"ADR-FIELD-I", rec::kFieldI},
    {"ADR-FIELD-J", rec::kFieldJ},
    {"ADR-FIELD-K", rec::kFieldK},
}};
// The name of the field that holds `key`.
constexpr const char* key_name(KeyNumber key) {
  for (const NamedField& f : kFileRecordFields)
    if (f.field.offset == key_field(key).offset) return f.name;
  return "";
}

// One entry of the key selection: the FC-KEY code and the key it chooses.
struct KeySelection {
  char code[2];
  KeyNumber key;
};
constexpr std::array<KeySelection, 5> kKeySelection = {{
    {{'0', '0'}, KeyNumber::kNumber},
    {{'0', '1'}, KeyNumber::kKey01},
    {{'0', '2'}, KeyNumber::kKey02},
    {{'0', '3'}, KeyNumber::kKey03},
    {{'0', '4'}, KeyNumber::kFieldF},
}};
// The alternate keys in FC-KEY order "01".."04": the order of the key range bounds.
constexpr std::array<KeySelection, kAltKeyCount> kAlternateKeys = {
    {kKeySelection[1], kKeySelection[2], kKeySelection[3], kKeySelection[4]}};

// The key that an FC-KEY value selects; nothing for any value but "00" to "04".
constexpr std::optional<KeyNumber> select_key(const Byte* code) {
  for (const KeySelection& s : kKeySelection)
    if (code[0] == static_cast<Byte>(s.code[0]) && code[1] == static_cast<Byte>(s.code[1]))
      return s.key;
  return std::nullopt;
}

}  // namespace adr

#endif  // ADR_RECORDS_LAYOUT_H_
