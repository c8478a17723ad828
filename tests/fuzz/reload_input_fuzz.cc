// Fuzz target: adr-reload's reading of its three input formats. The first byte chooses
// the format (an unload, CSV, JSON Lines), the rest is the input. Whatever the bytes, the
// reader ends, every entry and every refusal has a place that grows, and each refusal
// says why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reload/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using adr::InputReader;
  if (size == 0) return 0;
  const adr::ListingFormat format = static_cast<adr::ListingFormat>(data[0] % 3);
  std::FILE* in = size > 1 ? fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb")
                           : std::fopen("/dev/null", "rb");
  if (in == nullptr) return 0;
  InputReader reader(in, format);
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
  }
  if (reader.bytes_read() > size - 1) std::abort();
  std::fclose(in);
  return 0;
}
