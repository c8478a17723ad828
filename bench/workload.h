// The entries the benchmarks and the work driver write, and the requests they send.
//
// Two shapes of file:
//   loader  the loader's own entries extended to any count: entry n carries a code of
//           letters A to E (n - 1 in base 5, four letters or as many as the count needs)
//           in each of its text fields, so keys "01" to "03" rise with n, and key "04"
//           stays all 0xFF in every entry, the value of the end marker.
//   varied  the comparison workload's entries: key "01" the code, key "02" the code
//           reversed, key "03" the code of n / 25 (25 duplicates each), key "04" the
//           number as nine digits.
#ifndef ADR_BENCH_WORKLOAD_H_
#define ADR_BENCH_WORKLOAD_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records/layout.h"

namespace adr::bench {

enum class Shape { kLoader, kVaried };

// Letters needed for `count` entries: 4, or more so that 5^width >= count.
int code_width(std::uint64_t count);
// `value` in base 5 with the letters A to E, `width` letters, then spaces to 10.
std::string code(std::uint64_t value, int width);

// Fills the fields of the address record that a writer of entry `n` sets. The loader
// shape leaves ADR-FIELD-F as the caller's record holds it (after an open: 0xFF).
void fill_entry(Shape shape, std::uint64_t n, int width, Byte* adr_record);

// The request block: sets FC-ACTION (and FC-KEY when `key` is given), sends the request.
using Call = int (*)(unsigned char* fc_block, unsigned char* adr_record);
struct Requests {
  Call call;
  Byte block[kFcBlockSize] = {};
  Byte record[kAdrRecordSize] = {};

  Byte send(const char* action, const char* key = nullptr);
  // FC-PERCENT as nine digits.
  void set_percent(std::uint64_t percent);
  std::string file_status() const;
};

// Create, Close, Open Input/Output, `count` Writes, Close: the loader's requests for any
// count. Returns false when a request failed.
bool load(Requests& r, Shape shape, std::uint64_t count);

// A small fast generator of pseudo-random numbers (xorshift64*), fixed seed per use.
struct Random {
  std::uint64_t state;
  explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Address records of random entries of the varied shape among `count`, with their record
// numbers, handed out in turn: the search values of the start and read benchmarks.
class Pool {
 public:
  Pool(std::uint64_t count, std::uint64_t seed);
  const Byte* next() const { return records_[at_++ % kSize].data(); }

 private:
  static constexpr std::size_t kSize = 4096;
  std::vector<std::array<Byte, kAdrRecordSize>> records_;
  mutable std::size_t at_ = 0;
};

// Copies `from` to `to` through the page cache and then to disk, as a closed file is: a
// benchmark that changes the copy pays neither for writing it back nor for reading it in.
// The holes stay holes: bare LMDB's file is as long as its map, most of it never written,
// and a copy that wrote it out as zeros would hand its writes pages already in the page
// cache, in large folios, where a file as the program left it has none. Every program's
// file is copied so, so that their writes start from the same state. Throws where the
// copy fails.
void copy_to_disk(const std::string& from, const std::string& to);

// Resident memory of this process from /proc/self/status, in KiB.
struct Memory {
  long peak = 0;       // VmHWM
  long anonymous = 0;  // RssAnon
  long file = 0;       // RssFile: mapped file pages, the OS page cache
};
Memory memory();

}  // namespace adr::bench

#endif  // ADR_BENCH_WORKLOAD_H_
