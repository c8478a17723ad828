// What both engines mean by a position in a key's order, and how each finds a start's
// entry: one seek from a probe, whatever the relation.
#ifndef ADR_STORAGE_POSITION_H_
#define ADR_STORAGE_POSITION_H_

#include <array>
#include <cstddef>
#include <optional>

#include "records/layout.h"
#include "storage/keyed_file.h"

namespace adr {

// Where the file stands in the key of reference: before an entry (none named: before the
// first), on an entry, or after the last.
enum class Where { kBefore, kOn, kAfterEnd };

// The first bytes of a key value that a start compares with.
struct Probe {
  std::array<Byte, kMaxKeyLength> bytes{};
  std::size_t size = 0;
};

// The one seek that finds a start's entry: the first entry, the first entry not below the
// probe, the last entry below it, or the last entry.
enum class StartSeek { kFirst, kFrom, kBefore, kLast };

// The seek for `relation`, raising `probe` where the relation needs it (greater than p is
// not less than p + 1, not greater than p is less than p + 1, over the probe's bytes: p
// with its trailing 0xFF bytes dropped and its last byte raised). Nothing when no entry
// can meet the relation (greater than all 0xFF) or the relation is none of them. For
// kEqual the entry found must still begin with the probe.
inline std::optional<StartSeek> start_seek(Relation relation, Probe& probe) {
  auto raise = [&probe] {
    while (probe.size > 0 && probe.bytes[probe.size - 1] == 0xFF) --probe.size;
    if (probe.size == 0) return false;
    ++probe.bytes[probe.size - 1];
    return true;
  };
  switch (relation) {
    case Relation::kEqual:
    case Relation::kNotLess:
      return StartSeek::kFrom;
    case Relation::kGreater:
      if (!raise()) return std::nullopt;
      return StartSeek::kFrom;
    case Relation::kLess:
      return StartSeek::kBefore;
    case Relation::kNotGreater:
      return raise() ? StartSeek::kBefore : StartSeek::kLast;
    case Relation::kFirst:
      return StartSeek::kFirst;
    case Relation::kLast:
      return StartSeek::kLast;
  }
  return std::nullopt;
}

}  // namespace adr

#endif  // ADR_STORAGE_POSITION_H_
