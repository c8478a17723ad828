// The three kinds of input adr-reload builds from: an unload (fixed 350-byte records back
// to back), adr-dump's CSV and adr-dump's JSON Lines. Each is read one entry at a time.
#ifndef ADR_RELOAD_INPUT_H_
#define ADR_RELOAD_INPUT_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "records/layout.h"
#include "tool/listing_format.h"

namespace adr {

enum class InputFormat { kUnload, kCsv, kJsonLines };

// An entry as the input gives it, with where it stands there: the record's index from 1
// in an unload, its line in CSV and JSON Lines.
struct InputEntry {
  AdrFileRecord record{};
  // JSON Lines' "order": the entry's place among duplicates of keys 2 to 5, in the order
  // of the engine's indexes (ADR-KEY-02, ADR-KEY-01, ADR-KEY-03, ADR-FIELD-F).
  std::optional<std::array<std::uint64_t, 4>> order;
  std::uint64_t position = 0;
};

// "record 3" or "line 3".
std::string position_name(InputFormat format, std::uint64_t position);

class InputReader {
 public:
  InputReader(std::FILE* in, InputFormat format) : in_(in), format_(format) {}

  enum class Next { kEntry, kBad, kEnd, kUnusable, kReadError };
  // The next entry; kBad with the reason (and entry->position set) for an entry that
  // cannot be read, after which reading goes on with the next one; kUnusable with the
  // reason when nothing of the input can be read (a CSV header that is not adr-dump's).
  Next next(InputEntry* entry, std::string* reason);
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  Next NextUnload(InputEntry* entry, std::string* reason);
  Next NextLine(InputEntry* entry, std::string* reason);
  bool ReadLine(std::string* line);
  bool CsvRow(const std::string& line, InputEntry* entry, std::string* reason);
  bool CsvHeader(const std::string& line, std::string* reason);

  std::FILE* in_;
  InputFormat format_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
  // CSV: the field of the record (an index into kFileRecordFields) that each column
  // holds, -1 for the end-marker column; filled from the header line.
  std::vector<int> columns_;
};

}  // namespace adr

#endif  // ADR_RELOAD_INPUT_H_
