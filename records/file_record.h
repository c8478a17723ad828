// The two copies between the address record and the stored record, and the end marker.
#ifndef ADR_RECORDS_FILE_RECORD_H_
#define ADR_RECORDS_FILE_RECORD_H_

#include "records/layout.h"

namespace adr {

// Fills the stored record from bytes 0..349 of the caller's address record, with the three
// derived keys made from the leading characters of fields A and B, C, and D, folded to
// lower case. The caller's record is not changed.
void build_file_record(const Byte* adr_record, AdrFileRecord& file_record);

// Copies the stored record into bytes 0..349 of the caller's record and sets
// ADR-FIELD-L to spaces: that field is never stored.
void return_file_record(const AdrFileRecord& file_record, Byte* adr_record);

// The end marker: a stored record of 350 bytes 0xFF, last in every key order.
constexpr Byte kHighValue = 0xFF;
bool is_end_marker_number(const Byte* number);  // Eight 0xFF bytes.
bool is_end_marker(const Byte* record);         // All 350 bytes 0xFF.

}  // namespace adr

#endif  // ADR_RECORDS_FILE_RECORD_H_
