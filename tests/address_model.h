// What the address file must hold, kept in memory beside the real file by the fault tests
// and the fuzz target: the entries left by the writes, rewrites and deletes that were
// answered "00", each as the stored record it must read back as. Written from the record
// layouts alone, not from the module's code, so that the two check each other.
#ifndef ADR_TESTS_ADDRESS_MODEL_H_
#define ADR_TESTS_ADDRESS_MODEL_H_

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "records/layout.h"

namespace adr::testing {

inline const std::string kEndMarkerNumber(8, '\xff');

// The stored record a caller's address record becomes: its bytes 0..349 with the three
// derived keys over bytes 8..37 (6 of field A and 4 of B, 10 of C, 10 of D), folded.
inline std::string ExpectedStored(const Byte* adr_record) {
  std::string s(reinterpret_cast<const char*>(adr_record), kFileRecordSize);
  std::string keys = s.substr(38, 6) + s.substr(53, 4) + s.substr(63, 10) + s.substr(88, 10);
  for (char& c : keys)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  s.replace(8, 30, keys);
  return s;
}

// Record number -> stored record, the end marker among them.
class AddressModel {
 public:
  // A new file: the end marker alone.
  void Create() {
    entries_.clear();
    entries_[kEndMarkerNumber] = std::string(kFileRecordSize, '\xff');
  }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  bool Has(const std::string& number) const { return entries_.count(number) != 0; }
  std::size_t size() const { return entries_.size(); }

  // The number the next write takes: the highest number plus one; nothing when that would
  // not fit in eight digits or the highest is not a number.
  std::optional<std::string> NextNumber() const {
    auto it = entries_.find(kEndMarkerNumber);
    if (it == entries_.end()) return std::nullopt;
    if (it == entries_.begin()) return "00000001";
    const std::string& last = std::prev(it)->first;
    unsigned long n = 0;
    for (char c : last) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n >= 99'999'999) return std::nullopt;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08lu", n + 1);
    return std::string(digits, 8);
  }

  // Each change as answered "00"; the record is the caller's address record after the call
  // (for a write, with the number it was given).
  void Write(const Byte* adr_record) { entries_[Number(adr_record)] = ExpectedStored(adr_record); }
  void Rewrite(const Byte* adr_record) { Write(adr_record); }
  void Delete(const std::string& number) { entries_.erase(number); }

  static std::string Number(const Byte* record) {
    return std::string(reinterpret_cast<const char*>(record), rec::kNumber.length);
  }

  bool operator==(const AddressModel&) const = default;

 private:
  std::map<std::string, std::string> entries_;
};

}  // namespace adr::testing

#endif  // ADR_TESTS_ADDRESS_MODEL_H_
