// The three kinds of input adr-reload builds from: an unload (fixed 350-byte records back
// to back), adr-dump's CSV and adr-dump's JSON Lines. Each is cut into its pieces (records
// or lines) here and read one entry at a time through the listing codec.
#ifndef ADR_RELOAD_INPUT_H_
#define ADR_RELOAD_INPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tool/listing_format.h"

namespace adr {

// An entry as the input gives it, with where it stands there: the record's index from 1
// in an unload, its line in CSV and JSON Lines.
struct InputEntry : ListingEntry {
  std::uint64_t position = 0;
};

// A hint for an operator whose input looks like another format than `format` (a CSV or
// JSON Lines listing read as an unload, or the other way round), judged by its first
// bytes `head`; empty when it looks like what it is said to be.
std::string input_format_hint(ListingFormat format, std::string_view head);

// "record 3" or "line 3".
std::string position_name(ListingFormat format, std::uint64_t position);

class InputReader {
 public:
  InputReader(std::FILE* in, ListingFormat format, TextChoice text = TextChoice::kEscape)
      : in_(in), codec_(format, {text, false}) {}

  enum class Next { kEntry, kBad, kEnd, kUnusable, kReadError };
  // The next entry; kBad with the reason (and entry->position set) for an entry that
  // cannot be read, after which reading goes on with the next one; kUnusable with the
  // reason when nothing of the input can be read (a CSV header that is not adr-dump's).
  // CSV values may hold newlines inside their quotes; a byte-order mark before the
  // first line of CSV or JSON Lines is passed over.
  Next next(InputEntry* entry, std::string* reason);
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The first bytes of the input, as read: what input_format_hint() judges.
  const std::string& head() const { return head_; }

 private:
  Next NextUnload(InputEntry* entry, std::string* reason);
  Next NextLine(InputEntry* entry, std::string* reason);
  // A line without its line end ("\n" or "\r\n"), its `length` in the input; false at the
  // end of the input. Only its first kLongestLine bytes are kept.
  bool ReadLine(std::string* line, std::uint64_t* length);
  void KeepHead(std::size_t size);  // From the first piece, its first `size` bytes.

  std::FILE* in_;
  ListingCodec codec_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::string piece_;  // The record or line being read, kept for its room.
  static constexpr std::size_t kHeadSize = 64;
  // Longer than any line an entry or the header takes, every byte of it escaped: a longer
  // line is no entry, and is passed over rather than held.
  static constexpr std::size_t kLongestLine = 16 * 1024;
  std::string head_;
};

}  // namespace adr

#endif  // ADR_RELOAD_INPUT_H_
