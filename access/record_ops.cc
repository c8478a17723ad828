// Read, ReWrite, Write and Delete: one record chosen by its record number.
#include <cstring>

#include "access/adr_io.h"
#include "records/digits.h"

namespace adr {

void AdrIo::read() {
  build();
  keyed_read();
}

// On a failure the caller's record keeps its content.
void AdrIo::keyed_read() {
  FileStatus s = status_step(file_->read(state_.file_record));
  if (s.ok()) {
    return_record();
  } else if (s.is_invalid_key()) {
    invalid_key_outcome();
  } else {
    failed_permanently(s);
  }
}

// The outcome of a change: invalid key for class "2", a failure for class "3" and "9".
void AdrIo::change_outcome(FileStatus status) {
  if (status.is_invalid_key()) {
    invalid_key_outcome();
  } else {
    failed_permanently(status);
  }
}

void AdrIo::rewrite() {
  build();
  change_outcome(status_step(file_->rewrite(state_.file_record)));
  widen_key_bounds();
}

// Gives the new entry the highest number in the file plus one. When there is no number to
// go on (a file without end marker, a closed file, a failed read) or the next one would
// not fit in eight digits, nothing is stored and the caller's ADR-NUMBER is unchanged.
void AdrIo::write() {
  find_last_number();
  if (failed_permanently(state_.file_status)) return;
  std::optional<std::uint64_t> last = parse_digits(state_.last_number.data(), state_.last_number.size());
  if (!last) return;
  if (*last == 99'999'999) {
    status_step(FileStatus::OutOfRange());
    return invalid_key_outcome();
  }
  write_digits(*last + 1, record(rec::kNumber), rec::kNumber.length);
  build();
  change_outcome(status_step(file_->write(state_.file_record)));
  widen_key_bounds();
}

void AdrIo::remove() {
  build();
  change_outcome(status_step(file_->remove(state_.file_record)));
  std::memset(record_, 0, kAdrRecordSize);
}

}  // namespace adr
