/*
 * Cuts a byte stream into fixed-size records or lines and passes each to the listing codec, which
 * makes an entry of it. The codec's format decides which way next() goes; on the line path a CSV
 * header is used up before the first entry. Both paths reuse one buffer, number the pieces from 1
 * and count the bytes they take. They also save the start of the first piece, from which
 * input_format_hint() can tell an operator that another format was probably meant.
 */
#include "reload/input.h"

#include <algorithm>
#include <string_view>

namespace adr {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether a CSV line ends inside a quoted value: its quotes are odd in number ("" inside a
// value counts twice), as where a spreadsheet wrote a newline into a value.
bool EndsInsideQuotes(std::string_view line) {
  return std::count(line.begin(), line.end(), '"') % 2 == 1;
}

}  // namespace

std::string input_format_hint(ListingFormat format, std::string_view head) {
  if (head.starts_with(kByteOrderMark)) {
    if (format == ListingFormat::kUnload)
      return "the input begins with a byte-order mark, as text does: --csv or --jsonl?";
    // With the mark gone, the tests below see the first real character, so a marked CSV given as
    // --jsonl still gets its hint.
    head.remove_prefix(kByteOrderMark.size());
  }
  const bool csv = head.starts_with("ADR-NUMBER,") || head.starts_with("\"ADR-NUMBER\",");
  const bool json = head.starts_with("{");
  if (csv && format != ListingFormat::kCsv) return "the input looks like CSV: --csv?";
  if (json && format != ListingFormat::kJsonLines)
    return "the input looks like JSON Lines: --jsonl?";
  const bool numbered = head.size() >= 8 && std::all_of(head.begin(), head.begin() + 8, [](char c) {
                          return c >= '0' && c <= '9';
                        });
  if (numbered && format != ListingFormat::kUnload)
    return "the input looks like an unload, which takes no --csv or --jsonl";
  return "";
}

std::string position_name(ListingFormat format, std::uint64_t position) {
  return (format == ListingFormat::kUnload ? "record " : "line ") + std::to_string(position);
}

InputReader::Next InputReader::next(InputEntry* entry, std::string* reason) {
  *entry = InputEntry();
  return codec_.format() == ListingFormat::kUnload ? NextUnload(entry, reason)
                                                   : NextLine(entry, reason);
}

// `size` is passed because piece_ is a full 350 bytes even when the first record came up short.
void InputReader::KeepHead(std::size_t size) {
  head_.assign(piece_, 0, std::min<std::size_t>(size, kHeadSize));
}

InputReader::Next InputReader::NextUnload(InputEntry* entry, std::string* reason) {
  piece_.resize(kFileRecordSize);
  const std::size_t got = std::fread(piece_.data(), 1, kFileRecordSize, in_);
  bytes_read_ += got;
  // fread also returns a short count on an error, so this test comes first; otherwise a failed
  // read would pass for the end or for a short record.
  if (std::ferror(in_)) return Next::kReadError;
  if (got == 0) return Next::kEnd;
  entry->position = ++position_;
  if (position_ == 1) KeepHead(got);
  // A 1000-byte input gives two records, then 300 bytes refused as record 3.
  if (got < kFileRecordSize) {
    *reason = "short: " + std::to_string(got) + " bytes at the end of the input, not " +
              std::to_string(kFileRecordSize);
    return Next::kBad;
  }
  return codec_.decode(piece_, entry, reason) ? Next::kEntry : Next::kBad;
}

bool InputReader::ReadLine(std::string* line, std::uint64_t* length) {
  line->clear();
  std::uint64_t n = 0;
  int c;
  while ((c = std::fgetc(in_)) != EOF && c != '\n')
    if (n++ < kLongestLine) *line += static_cast<char>(c);
  *length = n;
  bytes_read_ += n + (c == '\n');
  // In a line cut at kLongestLine the last byte kept is not the line's end, so a '\r' there stays.
  if (n <= kLongestLine && !line->empty() && line->back() == '\r') line->pop_back();
  return c != EOF || n > 0;
}

InputReader::Next InputReader::NextLine(InputEntry* entry, std::string* reason) {
  for (;;) {
    std::uint64_t length = 0;
    if (!ReadLine(&piece_, &length)) return std::ferror(in_) ? Next::kReadError : Next::kEnd;
    entry->position = ++position_;
    if (position_ == 1) KeepHead(piece_.size());
    if (position_ == 1 && std::string_view(piece_).starts_with(kByteOrderMark))
      piece_.erase(0, kByteOrderMark.size());  // Written by some editors; it carries nothing.
    if (codec_.format() == ListingFormat::kCsv) {
      std::string more;
      std::uint64_t more_length = 0;
      while (length <= kLongestLine && EndsInsideQuotes(piece_) && ReadLine(&more, &more_length)) {
        ++position_;
        length += 1 + more_length;
        piece_ += '\n';
        piece_ += more;
      }
    }
    if (length > kLongestLine) {
      *reason = std::to_string(length) + " bytes, longer than any " +
                (codec_.awaits_header() ? "header" : "entry");
      if (!codec_.awaits_header()) return Next::kBad;
      *reason = "line 1, the header: " + *reason;
      return Next::kUnusable;
    }
    if (codec_.awaits_header()) {
      if (!codec_.decode_header(piece_, reason)) {
        *reason = "line 1, the header: " + *reason;
        return Next::kUnusable;
      }
      // The header is no entry; the loop goes on to the line after it, which keeps its true
      // number, 2.
      continue;
    }
    if (!piece_.empty()) break;  // Empty lines carry nothing.
  }
  return codec_.decode(piece_, entry, reason) ? Next::kEntry : Next::kBad;
}

}  // namespace adr
