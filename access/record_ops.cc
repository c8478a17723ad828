// Read, ReWrite, Write and Delete: one record chosen by its record number.
#include <cstring>

#include "access/adr_io.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr {

void AdrIo::read() {
  build();
  keyed_read();
}

// On a failure the caller's record keeps its content.
void AdrIo::keyed_read() {
  FileStatus s = status_step(file_->read(state_.file_record));
  if (s.ok()) {
    hand_over();
  } else if (s.is_invalid_key()) {
    invalid_key_outcome();
  } else {
    failed_permanently(s);
  }
}

// The outcome of a change: invalid key for class "2", a failure for class "3" and "9",
// which names a record that another program changed.
void AdrIo::change_outcome(FileStatus status) {
  if (status.is_record_changed()) {
    fail(kRecordChanged);
  } else if (status.is_invalid_key()) {
    invalid_key_outcome();
  } else {
    failed_permanently(status);
  }
}

// A ReWrite of the entry last handed over goes ahead only while the file holds it as it
// was handed over; of any other entry, as it comes.
void AdrIo::rewrite() {
  build();
  const AdrFileRecord* handed_over = handed_over_entry();
  FileStatus s = status_step(file_->rewrite(state_.file_record, handed_over));
  if (s.ok() && handed_over != nullptr) state_.handed_over = state_.file_record;
  change_outcome(s);
  widen_key_bounds();
}

// Gives the new entry the highest number in the file plus one. When there is no number to
// go on (a file without end marker, a closed file, a failed read) or the next one would
// not fit in eight digits, nothing is stored and the caller's ADR-NUMBER is unchanged.
// The file runs the last-number routine's start and read and the write in one change, so
// that no other updater's Write comes between them: the number the routine finds is the
// highest in the file, and the entry is stored under the next one.
void AdrIo::write() {
  AdrFileRecord entry;
  build_file_record(record_, entry);
  state_.file_record.fill(kHighValue);
  const NumberedWrite done = file_->write_next(entry, state_.file_record);
  take_last_number(done.start, done.read);
  if (failed_permanently(state_.file_status)) return;
  std::optional<std::uint64_t> last =
      parse_digits(state_.last_number.data(), state_.last_number.size());
  if (!last) return;
  if (*last == 99'999'999) {
    status_step(FileStatus::OutOfRange());
    return invalid_key_outcome();
  }
  write_digits(*last + 1, record(rec::kNumber), rec::kNumber.length);
  // The record area: the entry as built, under the number the caller was given.
  std::memcpy(entry.data() + rec::kNumber.offset, record(rec::kNumber), rec::kNumber.length);
  state_.file_record = entry;
  change_outcome(status_step(done.write));
  widen_key_bounds();
}

void AdrIo::remove() {
  build();
  const AdrFileRecord* handed_over = handed_over_entry();
  FileStatus s = status_step(file_->remove(state_.file_record, handed_over));
  if (s.ok() && handed_over != nullptr) state_.handed_over_valid = false;
  change_outcome(s);
  std::memset(record_, 0, kAdrRecordSize);
}

}  // namespace adr
