// What a bulk load of a new address file takes, whichever engine holds the file.
#ifndef ADR_STORAGE_LOAD_RECORD_H_
#define ADR_STORAGE_LOAD_RECORD_H_

#include <cstdint>
#include <functional>

#include "records/layout.h"

namespace adr {

// A record of a bulk load, with the sequence numbers of its entries in keys 2 to 5: among
// duplicates of a key, the entries stand in the order of these numbers.
struct LoadRecord {
  AdrFileRecord record;
  std::uint64_t seqs[4];
};
// Called after each batch of a bulk load with the entries stored so far and their total.
using LoadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace adr

#endif  // ADR_STORAGE_LOAD_RECORD_H_
