// Names in adr-dump's CSV and JSON Lines that adr-reload reads back: beside one column or
// member per stored field (named as in kFileRecordFields), these.
#ifndef ADR_TOOL_LISTING_FORMAT_H_
#define ADR_TOOL_LISTING_FORMAT_H_

#include <array>

namespace adr {

// "yes"/"no" in CSV, true/false in JSON Lines: whether the entry is the end marker.
constexpr char kEndMarkerMember[] = "end-marker";
// JSON Lines only: the entry's place among the duplicates of each alternate key, an
// object of one number per key; duplicates stand in rising order of these numbers.
constexpr char kOrderMember[] = "order";
// The keys of "order", in the order of the engine's indexes (keys 2 to 5).
constexpr std::array<const char*, 4> kOrderNames = {"ADR-KEY-02", "ADR-KEY-01", "ADR-KEY-03",
                                                    "ADR-FIELD-F"};

}  // namespace adr

#endif  // ADR_TOOL_LISTING_FORMAT_H_
