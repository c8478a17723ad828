// Read Next, Read Prior, the position estimate, and positioning at either end of a key.
#include <cstring>

#include "access/adr_io.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr {

// One read in the key of reference; "E" at the end of the file, "F" for damage or an
// input-output error (the file then stands past the damaged entry). On any failure the
// caller's record keeps its content.
FileStatus AdrIo::read_one(bool forward) {
  FileStatus s = status_step(forward ? file_->read_next(state_.file_record)
                                     : file_->read_previous(state_.file_record));
  if (s.ok()) {
    hand_over();
  } else if (s.is_at_end()) {
    set_status(outcome::kEndOfData);
  } else {
    failed_permanently(s);
  }
  return s;
}

void AdrIo::read_next() {
  if (state_.start_state == flag::kCatchUpPending)
    return resync_after_start_equal(state_.pos_forward);
  FileStatus s = read_one(true);
  if (state_.first_read == flag::kFirstReadPending) {
    state_.first_read = flag::kFirstReadDone;  // The computed start reports the percentage as sent.
    // The end marker is never handed over as an entry, this read's included.
    if (s.ok() && is_end_marker_number(record(rec::kNumber))) set_status(outcome::kEndOfData);
    return;
  }
  if (s.is_permanent_error()) return;
  update_position_estimate(true);
}

void AdrIo::read_prior() {
  if (state_.start_state == flag::kCatchUpPending)
    return resync_after_start_equal(state_.pos_backward);
  if (read_one(false).is_permanent_error()) return;
  update_position_estimate(false);
}

// A Start-Equal positioned on the first entry carrying the named entry's key value; reads
// forward to the named entry itself. Stops at the end of the file, or at any other read
// failure, with the catch-up still pending. The caller's FC-PERCENT, when it is nine
// digits, becomes the estimate of the request's direction.
//
// The file goes to the named entry in one seek where it can; the read forward is the way
// where it cannot (the entry deleted meanwhile, behind the position, or damaged: "23"). A
// seek that meets damage or an input-output error ends the request with it, as a read would.
void AdrIo::resync_after_start_equal(std::int64_t& estimate) {
  AdrFileRecord area = state_.file_record;
  std::memcpy(area.data() + rec::kNumber.offset, state_.start_number.data(), rec::kNumber.length);
  if (FileStatus seek = file_->read_next_to(area); seek.ok()) {
    status_step(seek);
    state_.file_record = area;
    hand_over();
    state_.start_state = flag::kCatchUpDone;
  } else if (failed_permanently(status_step(seek))) {
    return;
  }
  while (state_.start_state == flag::kCatchUpPending) {
    FileStatus s = read_one(true);
    if (s.is_permanent_error()) return;  // The request ends with its failure.
    if (status() == outcome::kEndOfData || !s.ok()) break;
    if (std::memcmp(record(rec::kNumber), state_.start_number.data(), rec::kNumber.length) == 0) {
      state_.start_state = flag::kCatchUpDone;
      break;
    }
  }
  if (auto sent = parse_digits(field(fc::kPercent), fc::kPercent.length))
    estimate = static_cast<std::int64_t>(*sent) * kPercentUnit;
}

void AdrIo::update_position_estimate(bool forward) {
  if (is_end_marker_number(record(rec::kNumber))) return set_status(outcome::kEndOfData);
  if (state_.end_state == flag::kAtKeyStart || state_.end_state == flag::kAtKeyEnd) {
    set_percent(state_.end_state == flag::kAtKeyStart ? 0 : kHundredPercent);
    state_.end_state = flag::kAwayFromEnds;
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
  state_.end_state = flag::kAtKeyStart;
}

void AdrIo::position_at_end() {
  std::memset(record_, kHighValue, kAdrRecordSize);
  start_equal_by_key();
  if (!state_.file_status.ok()) return;
  state_.start_state = flag::kCatchUpDone;
  state_.pos_forward = kFullScale;
  state_.pos_backward = kFullScale;
  set_percent(kHundredPercent);
  state_.end_state = flag::kAtKeyEnd;
}

}  // namespace adr
