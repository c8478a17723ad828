#include "records/file_record.h"

#include <algorithm>
#include <cstring>

namespace adr {
namespace {

// Where each derived key takes its characters from: source field bytes into key bytes.
struct KeyPart {
  std::size_t from;
  std::size_t to;
  std::size_t length;
};
constexpr KeyPart kDerivedKeyParts[] = {
    {rec::kFieldA.offset, rec::kKey02.offset, 6},
    {rec::kFieldB.offset, rec::kKey02.offset + 6, 4},
    {rec::kFieldC.offset, rec::kKey01.offset, rec::kKey01.length},
    {rec::kFieldD.offset, rec::kKey03.offset, rec::kKey03.length},
};

// Only the 26 ASCII capitals change; every other byte value stays as it is.
constexpr Byte fold(Byte c) { return (c >= 'A' && c <= 'Z') ? static_cast<Byte>(c + 32) : c; }

}  // namespace

void build_file_record(const Byte* adr_record, AdrFileRecord& file_record) {
  std::memcpy(file_record.data(), adr_record, kFileRecordSize);
  for (const KeyPart& p : kDerivedKeyParts)
    std::memcpy(file_record.data() + p.to, adr_record + p.from, p.length);
  Byte* keys = file_record.data() + rec::kDerivedKeys.offset;
  std::transform(keys, keys + rec::kDerivedKeys.length, keys, fold);
}

void return_file_record(const AdrFileRecord& file_record, Byte* adr_record) {
  std::memcpy(adr_record, file_record.data(), kFileRecordSize);
  std::memset(adr_record + rec::kFieldL.offset, ' ', rec::kFieldL.length);
}

bool is_end_marker_number(const Byte* number) {
  return std::all_of(number, number + rec::kNumber.length, [](Byte b) { return b == kHighValue; });
}

bool is_end_marker(const Byte* record) {
  return std::all_of(record, record + kFileRecordSize, [](Byte b) { return b == kHighValue; });
}

}  // namespace adr
