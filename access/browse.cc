// Read Next, Read Prior, the position estimate, and positioning at either end of a key.
#include <cstring>

#include "access/adr_io.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr {

// One read in the key of reference; "E" at the end of the file. On any failure the
// caller's record keeps its content.
FileStatus AdrIo::read_one(bool forward) {
  FileStatus s = status_step(forward ? file_->read_next(state_.file_record)
                                     : file_->read_previous(state_.file_record));
  if (s.ok()) {
    return_record();
  } else if (s.is_at_end()) {
    set_status('E');
  }
  return s;
}

void AdrIo::read_next() {
  if (state_.start_state == 'S') return resync_after_start_equal(state_.pos_forward);
  read_one(true);
  if (state_.first_read == 'F') {
    state_.first_read = 'C';  // The computed start reports the percentage as sent.
    return;
  }
  update_position_estimate(true);
}

void AdrIo::read_prior() {
  if (state_.start_state == 'S') return resync_after_start_equal(state_.pos_backward);
  read_one(false);
  update_position_estimate(false);
}

// A Start-Equal positioned on the first entry carrying the named entry's key value; reads
// forward to the named entry itself. Stops at the end of the file, or at any other read
// failure, with the catch-up still pending. The caller's FC-PERCENT, when it is nine
// digits, becomes the estimate of the request's direction.
void AdrIo::resync_after_start_equal(std::int64_t& estimate) {
  for (;;) {
    FileStatus s = read_one(true);
    if (status() == 'E' || !s.ok()) break;
    if (std::memcmp(record(rec::kNumber), state_.start_number.data(), rec::kNumber.length) == 0) {
      state_.start_state = 'R';
      break;
    }
  }
  if (auto sent = parse_digits(field(fc::kPercent), fc::kPercent.length))
    estimate = static_cast<std::int64_t>(*sent) * kPercentUnit;
}

void AdrIo::update_position_estimate(bool forward) {
  if (is_end_marker_number(record(rec::kNumber))) return set_status('E');
  if (state_.end_state == 'S' || state_.end_state == 'L') {
    set_percent(state_.end_state == 'S' ? 0 : kFullScale / kPercentUnit);
    state_.end_state = 'N';
    return;
  }
  const auto step = static_cast<std::int64_t>(state_.pos_step);
  std::int64_t& estimate = forward ? state_.pos_forward : state_.pos_backward;
  if (forward) {
    estimate += estimate + step < kFullScale ? step : kPercentUnit;
  } else {
    estimate -= estimate > step ? step : kPercentUnit;
  }
  set_percent(estimate / kPercentUnit);
}

void AdrIo::position_at_start() {
  std::memset(record_, 0, kAdrRecordSize);
  build();
  start_not_less_by_key();
  if (!state_.file_status.ok()) return;
  state_.pos_forward = 0;
  state_.pos_backward = 0;
  set_percent(0);
  state_.end_state = 'S';
}

void AdrIo::position_at_end() {
  std::memset(record_, kHighValue, kAdrRecordSize);
  start_equal_by_key();
  if (!state_.file_status.ok()) return;
  state_.start_state = 'R';
  state_.pos_forward = kFullScale;
  state_.pos_backward = kFullScale;
  set_percent(kFullScale / kPercentUnit);
  state_.end_state = 'L';
}

}  // namespace adr
