// Fuzz target: adr-reload's reading of its three input formats. The first byte chooses
// the format (an unload, CSV, JSON Lines) and the text choice of the fields (escape, utf8,
// latin1; and whether listings are trimmed), the rest is the input. Whatever the bytes,
// the reader ends, every entry and every refusal has a place that grows, and each refusal
// says why; every entry read, written again in that format and choice, reads back to the
// same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reload/input.h"

namespace {

// The entry written by `codec` reads back to the same record.
void RoundTrip(const adr::ListingCodec& codec, const adr::ListingEntry& entry) {
  std::string line, why;
  codec.encode(entry, &line);
  line.pop_back();  // The newline.
  adr::ListingEntry back;
  if (!codec.decode(line, &back, &why) || back.record != entry.record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using adr::InputReader;
  if (size == 0) return 0;
  const adr::ListingFormat format = static_cast<adr::ListingFormat>(data[0] % 3);
  const adr::TextForm text{static_cast<adr::TextChoice>(data[0] / 3 % 3), data[0] / 9 % 2 == 1};
  adr::ListingCodec again(format, text);
  if (format == adr::ListingFormat::kCsv) {
    std::string header = again.header(), why;
    header.pop_back();  // The newline.
    if (!again.decode_header(header, &why)) std::abort();
  }
  std::FILE* in = size > 1 ? fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb")
                           : std::fopen("/dev/null", "rb");
  if (in == nullptr) return 0;
  InputReader reader(in, format, text.choice);
  adr::InputEntry entry;
  std::string reason;
  std::uint64_t last = 0;
  for (;;) {
    reason.clear();
    const InputReader::Next next = reader.next(&entry, &reason);
    if (next == InputReader::Next::kEnd || next == InputReader::Next::kReadError) break;
    if (next == InputReader::Next::kUnusable) {
      if (reason.empty()) std::abort();
      break;
    }
    if (entry.position <= last) std::abort();
    last = entry.position;
    if (next == InputReader::Next::kBad && reason.empty()) std::abort();
    if (next == InputReader::Next::kEntry && format != adr::ListingFormat::kUnload)
      RoundTrip(again, entry);
  }
  if (reader.bytes_read() > size - 1) std::abort();
  std::fclose(in);
  return 0;
}
