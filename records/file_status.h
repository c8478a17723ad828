// The two-character file status that every keyed-file operation leaves.
#ifndef ADR_RECORDS_FILE_STATUS_H_
#define ADR_RECORDS_FILE_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "records/visible.h"

namespace adr {

// First character "0": success; "1": no next or previous record; "2": invalid key;
// anything else: another failure. The module reports the two bytes verbatim.
//
// A failure may carry a short reason from the place that made it (the call that failed and
// the system's, LMDB's or the server's word for it), which the tools print, and carries a
// kind that tells the failures of one status apart ("30" is damage or an input-output
// error); the reply block carries the two bytes only. Two statuses are equal when their
// bytes are.
class FileStatus {
 public:
  // What failed, for the tools and the tests to branch on; the bytes stay what callers see.
  enum class Kind : std::uint8_t {
    kNone,         // Success, or a failure its bytes tell all of (an end, an invalid key, a
                   // request the open's mode or state does not allow, a changed record).
    kDamage,       // The file's content is not what was stored: a page, an entry, a mark.
    kInputOutput,  // A call to the system, LMDB or the server failed, or the file is full.
    kMissing,      // No such file.
    kRights,       // The caller may not open or make it.
    kNotOurs,      // Something stands there that is not an address file of this format.
    kInUse,        // Another process holds it in a way that excludes this open.
  };

  // Two 0x00 bytes: no file operation has been made yet in this run.
  constexpr FileStatus() : code_{0, 0} {}
  constexpr FileStatus(char first, char second)
      : code_{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)},
        kind_(KindOf(first, second)) {}
  FileStatus(char first, char second, std::string reason) : FileStatus(first, second) {
    reason_ = std::move(reason);
  }

  static constexpr FileStatus Ok() { return {'0', '0'}; }
  static constexpr FileStatus AtEnd() { return {'1', '0'}; }
  static constexpr FileStatus DuplicateKey() { return {'2', '2'}; }
  static constexpr FileStatus NotFound() { return {'2', '3'}; }
  // The record number is outside what address entries may have.
  static constexpr FileStatus OutOfRange() { return {'2', '4'}; }
  static constexpr FileStatus IoError() { return {'3', '0'}; }
  static FileStatus IoError(std::string reason) { return {'3', '0', std::move(reason)}; }
  // "30" for damage found in the file: `reason` says where.
  static FileStatus Damaged(std::string reason) {
    FileStatus s = IoError(std::move(reason));
    s.kind_ = Kind::kDamage;
    return s;
  }
  static constexpr FileStatus Missing() { return {'3', '5'}; }
  static FileStatus Missing(std::string reason) { return {'3', '5', std::move(reason)}; }
  static constexpr FileStatus Denied() { return {'3', '7'}; }
  static FileStatus Denied(std::string reason) { return {'3', '7', std::move(reason)}; }
  // The file exists but is not an address file of this format.
  static constexpr FileStatus Foreign() { return {'3', '9'}; }
  static FileStatus Foreign(std::string reason) { return {'3', '9', std::move(reason)}; }
  static constexpr FileStatus AlreadyOpen() { return {'4', '1'}; }
  static constexpr FileStatus NotOpen() { return {'4', '2'}; }
  static constexpr FileStatus ReadNotAllowed() { return {'4', '7'}; }
  static constexpr FileStatus WriteNotAllowed() { return {'4', '8'}; }
  static constexpr FileStatus UpdateNotAllowed() { return {'4', '9'}; }
  // A sequential read with no next record to go to: after an end was reported, or after a
  // start that found nothing.
  static constexpr FileStatus NoPosition() { return {'4', '6'}; }
  static constexpr FileStatus InUse() { return {'6', '1'}; }
  // A rewrite or delete of a record that another process changed or deleted since it was
  // read: nothing was changed.
  static constexpr FileStatus Changed() { return {'9', 'C'}; }
  static FileStatus InUse(std::string reason) { return {'6', '1', std::move(reason)}; }

  // The same status with `reason` (one that has a reason keeps it: the first place to
  // name a cause knows it best).
  FileStatus because(std::string_view reason) const& {
    FileStatus s = *this;
    if (s.reason_.empty()) s.reason_ = reason;
    return s;
  }
  // Where it arose and why, or empty.
  const std::string& reason() const { return reason_; }
  constexpr Kind kind() const { return kind_; }
  constexpr bool is_damage() const { return kind_ == Kind::kDamage; }

  constexpr bool ok() const { return code_[0] == '0' && code_[1] == '0'; }
  constexpr bool is_at_end() const { return code_[0] == '1'; }
  constexpr bool is_invalid_key() const { return code_[0] == '2'; }
  // Damage, a full disk, an input-output error: nothing the caller can change by asking
  // for another record.
  constexpr bool is_permanent_error() const { return code_[0] == '3' || code_[0] == '9'; }

  constexpr bool is_record_changed() const { return *this == Changed(); }

  constexpr std::uint8_t first() const { return code_[0]; }
  constexpr std::uint8_t second() const { return code_[1]; }
  constexpr bool operator==(const FileStatus& o) const {
    return code_[0] == o.code_[0] && code_[1] == o.code_[1];
  }

  // What the status means in words ("no such file"); empty for success, an end and a
  // status outside the statuses table.
  const char* meaning() const;
  // "file status 35, no such file: open: No such file or directory": the two characters,
  // their meaning and the reason, when there are; the one form the tools and the module's
  // reason give a status in.
  std::string Described() const;

  // The two characters in their visible form (non-printable bytes as \xNN).
  std::string ToString() const { return visible(code_, sizeof code_); }

 private:
  // The kind a status of these bytes has unless its constructor names another.
  static constexpr Kind KindOf(char first, char second) {
    if (first == '3' && second == '0') return Kind::kInputOutput;
    if (first == '3' && second == '5') return Kind::kMissing;
    if (first == '3' && second == '7') return Kind::kRights;
    if (first == '3' && second == '9') return Kind::kNotOurs;
    if (first == '6' && second == '1') return Kind::kInUse;
    return Kind::kNone;
  }

  std::uint8_t code_[2];
  Kind kind_ = Kind::kNone;
  std::string reason_;
};

}  // namespace adr

#endif  // ADR_RECORDS_FILE_STATUS_H_
