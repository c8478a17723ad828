// The two-character file status that every keyed-file operation leaves.
#ifndef ADR_RECORDS_FILE_STATUS_H_
#define ADR_RECORDS_FILE_STATUS_H_

#include <cstdint>
#include <string>

namespace adr {

// First character "0": success; "1": no next or previous record; "2": invalid key;
// anything else: another failure. The module reports the two bytes verbatim.
class FileStatus {
 public:
  // Two 0x00 bytes: no file operation has been made yet in this run.
  constexpr FileStatus() : code_{0, 0} {}
  constexpr FileStatus(char first, char second)
      : code_{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)} {}

  static constexpr FileStatus Ok() { return {'0', '0'}; }
  static constexpr FileStatus AtEnd() { return {'1', '0'}; }
  static constexpr FileStatus DuplicateKey() { return {'2', '2'}; }
  static constexpr FileStatus NotFound() { return {'2', '3'}; }
  // The record number is outside what address entries may have.
  static constexpr FileStatus OutOfRange() { return {'2', '4'}; }
  static constexpr FileStatus IoError() { return {'3', '0'}; }
  static constexpr FileStatus Missing() { return {'3', '5'}; }
  static constexpr FileStatus Denied() { return {'3', '7'}; }
  // The file exists but is not an address file of this format.
  static constexpr FileStatus Foreign() { return {'3', '9'}; }
  static constexpr FileStatus AlreadyOpen() { return {'4', '1'}; }
  static constexpr FileStatus NotOpen() { return {'4', '2'}; }
  static constexpr FileStatus ReadNotAllowed() { return {'4', '7'}; }
  static constexpr FileStatus WriteNotAllowed() { return {'4', '8'}; }
  static constexpr FileStatus UpdateNotAllowed() { return {'4', '9'}; }
  // A sequential read with no next record to go to: after an end was reported, or after a
  // start that found nothing.
  static constexpr FileStatus NoPosition() { return {'4', '6'}; }
  static constexpr FileStatus InUse() { return {'6', '1'}; }

  constexpr bool ok() const { return code_[0] == '0' && code_[1] == '0'; }
  constexpr bool is_at_end() const { return code_[0] == '1'; }
  constexpr bool is_invalid_key() const { return code_[0] == '2'; }
  // Damage, a full disk, an input-output error: nothing the caller can change by asking
  // for another record.
  constexpr bool is_permanent_error() const { return code_[0] == '3' || code_[0] == '9'; }

  constexpr std::uint8_t first() const { return code_[0]; }
  constexpr std::uint8_t second() const { return code_[1]; }
  constexpr bool operator==(const FileStatus&) const = default;

  // For test messages: the two characters, with non-printable bytes as \xNN.
  std::string ToString() const {
    std::string s;
    for (std::uint8_t c : code_) {
      if (c >= 0x20 && c < 0x7f) {
        s += static_cast<char>(c);
      } else {
        static const char kHex[] = "0123456789abcdef";
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 15];
      }
    }
    return s;
  }

 private:
  std::uint8_t code_[2];
};

}  // namespace adr

#endif  // ADR_RECORDS_FILE_STATUS_H_
