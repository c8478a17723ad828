// What a consistency check of an address file found, whichever engine holds the file.
#ifndef ADR_STORAGE_FILE_CHECK_H_
#define ADR_STORAGE_FILE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace adr {

struct KeyedFileCheck {
  // False when the file could not be opened as an address file at all (missing, no
  // access, in use by a process that keeps readers out, not an address file of the
  // engine's format); the problems say why.
  bool opened = false;
  // False when its records could not be walked (damaged pages, a table, a database or
  // the format mark missing); the problems say why.
  bool readable = false;
  std::uint64_t records = 0;            // Stored records, the end marker included.
  std::uint64_t index_entries[4] = {};  // Entries of the indexes of keys 2 to 5.
  std::uint64_t problem_count = 0;
  std::vector<std::string> problems;  // The first kMaxReported, one line each.
  static constexpr std::size_t kMaxReported = 100;

  bool ok() const { return readable && problem_count == 0; }
};

// Called now and then during a check with the items examined so far and their total.
using CheckProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace adr

#endif  // ADR_STORAGE_FILE_CHECK_H_
