// The lowest and highest value of each alternate key: taken from the file after every
// open, widened by every write and rewrite, never narrowed.
#include <cstring>

#include "access/adr_io.h"
#include "records/file_record.h"

namespace adr {

// For each alternate key: the first record in its order gives the low bound and the last
// real record the high bound. Leaves FC-KEY "04" and the file at the end of key "04".
void AdrIo::load_key_bounds() {
  for (std::size_t i = 0; i < kAlternateKeys.size(); ++i) {
    const KeySelection& key = kAlternateKeys[i];
    const Field f = key_field(key.key);
    KeyBound& bound = state_.key_bounds[i];
    std::memcpy(field(fc::kKey), key.code, fc::kKey.length);

    position_at_start();
    if (status_step(file_->read_next(state_.file_record)).ok()) return_record();
    std::memcpy(bound.low.data(), record_ + f.offset, f.length);

    position_at_end();
    if (status_step(file_->read_previous(state_.file_record)).ok()) return_record();
    if (!is_end_marker_number(record(rec::kNumber)))
      std::memcpy(bound.high.data(), record_ + f.offset, f.length);
  }
}

void AdrIo::widen_key_bounds() {
  for (std::size_t i = 0; i < kAlternateKeys.size(); ++i) {
    const Field f = key_field(kAlternateKeys[i].key);
    const Byte* value = state_.file_record.data() + f.offset;
    KeyBound& bound = state_.key_bounds[i];
    if (std::memcmp(value, bound.low.data(), f.length) < 0)
      std::memcpy(bound.low.data(), value, f.length);
    if (std::memcmp(value, bound.high.data(), f.length) > 0)
      std::memcpy(bound.high.data(), value, f.length);
  }
}

}  // namespace adr
