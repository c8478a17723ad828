// A C++ caller of ADR-IO built against an installed adrio: the header links from C++ too.
#include <adr_io.h>

#include <array>
#include <cstdio>
#include <cstring>

int main() {
  std::array<unsigned char, ADR_FC_BLOCK_SIZE> block{};
  std::array<unsigned char, ADR_RECORD_SIZE> record{};
  std::memcpy(block.data() + 94, "04", 2);  // Close while closed.
  ADR__IO(block.data(), record.data());
  const char want[] = "FAddress File-Close: File is already closed.";
  if (std::memcmp(block.data(), want, sizeof want - 1) != 0) {
    std::fprintf(stderr, "close gave [%.81s]\n", reinterpret_cast<char*>(block.data()));
    return 1;
  }
  std::puts("C++ caller: reply as expected");
  return 0;
}
