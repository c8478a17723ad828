// The four starts by key and the two shared positionings under them.
#include <cstring>

#include "access/adr_io.h"

namespace adr {
namespace {

constexpr char kInvalidKeySelector[] = "FC-KEY value is invalid.";

}  // namespace

// Starts on the key that FC-KEY selects, with the selected key's bytes of the record area
// as the search value. An FC-KEY outside "00".."04" makes no file operation. A start that
// meets damage or an input-output error fails the request, as a record operation does:
// a caller that looks at FC-STATUS alone must not take a damaged file for an empty one.
void AdrIo::start_by_key(Relation relation) {
  std::optional<KeyNumber> key = select_key(field(fc::kKey));
  if (!key)
    return refuse(kInvalidKeySelector, "FC-KEY \"" + visible(field(fc::kKey), fc::kKey.length) +
                                           "\" is not a key of reference \"00\" to \"04\"");
  FileStatus s = status_step(file_->start(*key, relation, state_.file_record));
  if (s.is_invalid_key()) {
    invalid_key_outcome();
  } else {
    failed_permanently(s);
  }
}

void AdrIo::start_equal_by_key() {
  build();
  start_by_key(Relation::kEqual);
}

void AdrIo::start_not_less_by_key() { start_by_key(Relation::kNotLess); }

// Reads the entry with the caller's record number and hands it over, then positions on the
// first entry with the same key value; the next browse read catches up with the entry.
void AdrIo::start_equal() {
  state_.start_state = flag::kNoStartEqual;
  std::memcpy(state_.file_record.data() + rec::kNumber.offset, record(rec::kNumber),
              rec::kNumber.length);
  std::memcpy(state_.start_number.data(), record(rec::kNumber), rec::kNumber.length);
  keyed_read();
  start_equal_by_key();
  if (state_.file_status.ok()) state_.start_state = flag::kCatchUpPending;
}

void AdrIo::start_greater() {
  build();
  start_by_key(Relation::kGreater);
  state_.start_state = flag::kCatchUpDone;
}

void AdrIo::start_not_less() {
  build();
  start_not_less_by_key();
}

void AdrIo::start_greater_or_equal() {
  build();
  start_by_key(Relation::kNotLess);
}

}  // namespace adr
