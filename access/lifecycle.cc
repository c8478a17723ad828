// Create, the two opens, Close, and the last-number routine that numbers new entries and
// sets the position step.
#include <cstring>

#include "access/adr_io.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr {
namespace {

constexpr char kAlreadyOpen[] = "File is already open.";
constexpr char kCannotCreate[] = "Fatal error:  Cannot create Address File!";
constexpr char kCannotOpen[] = "Cannot open file - Create?";
constexpr char kAlreadyClosed[] = "File is already closed.";
constexpr char kOpenHere[] = "the file is already open in this process; close it first";
constexpr char kClosedHere[] = "the file is not open in this process; there is nothing to close";

// 90 percent of the scale shared out over the records; 1 percent per record for 0 or 1.
constexpr std::uint64_t pos_step_for(std::uint64_t last_number) {
  constexpr std::uint64_t kOnePercent = kFullScale / 100;
  return last_number <= 1 ? kOnePercent : 90 * kOnePercent / last_number;
}

}  // namespace

void AdrIo::create() {
  if (state_.file_state == flag::kFileOpen) return refuse(kAlreadyOpen, kOpenHere);
  state_.handed_over_valid = false;
  if (!status_step(file_->open(kFileName, OpenMode::kOutput)).ok()) return fail(kCannotCreate);
  state_.file_state = flag::kFileOpen;
  state_.file_record.fill(kHighValue);  // The end marker.
  if (status_step(file_->write(state_.file_record)).is_invalid_key()) invalid_key_outcome();
  find_last_number();
}

void AdrIo::open_input() { open(OpenMode::kInput); }

void AdrIo::open_input_output() { open(OpenMode::kInputOutput); }

void AdrIo::open(OpenMode mode) {
  if (state_.file_state == flag::kFileOpen) return refuse(kAlreadyOpen, kOpenHere);
  state_.handed_over_valid = false;
  if (!status_step(file_->open(kFileName, mode)).ok()) return fail(kCannotOpen);
  state_.file_state = flag::kFileOpen;
  find_last_number();
  load_key_bounds();
}

void AdrIo::close() {
  if (state_.file_state == flag::kFileClosed) return refuse(kAlreadyClosed, kClosedHere);
  if (status_step(file_->close()).ok()) {
    state_.file_state = flag::kFileClosed;
  } else {
    fail(kFailed);
  }
}

// Positions on the end marker and reads the entry before it: its number is the highest in
// the file ("00000000" when there is none). Leaves that number in the record area.
void AdrIo::find_last_number() {
  AdrFileRecord& area = state_.file_record;
  area.fill(kHighValue);
  const FileStatus start = file_->start(KeyNumber::kNumber, Relation::kEqual, area);
  take_last_number(start, start.ok() ? file_->read_previous(area) : FileStatus());
}

void AdrIo::take_last_number(FileStatus start, FileStatus read) {
  AdrFileRecord& area = state_.file_record;
  FileStatus s = status_step(start);
  if (s.is_invalid_key()) invalid_key_outcome();  // The file has no end marker.
  if (s.ok() && status_step(read).is_at_end())
    std::memcpy(area.data() + rec::kNumber.offset, "00000000", rec::kNumber.length);
  std::memcpy(state_.last_number.data(), area.data() + rec::kNumber.offset, rec::kNumber.length);
  // Without a number (the 0xFF fill after a failure) the step keeps its value.
  if (auto last = parse_digits(state_.last_number.data(), state_.last_number.size()))
    state_.pos_step = pos_step_for(*last);
}

}  // namespace adr
