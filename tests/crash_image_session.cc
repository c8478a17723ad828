// The update session whose syncs the crash-image test records: run with the sync
// interposer preloaded, in a folder holding PXADR.DAT. Opens the file for input-output,
// makes `changes` writes, rewrites and deletes through the C entry and closes it; after
// each answered change it leaves a note in the interposer's log (crash_image.h).
//
//   crash_image_session CHANGES SEED
#include <adr_io.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/layout.h"
#include "tests/crash_image.h"

namespace {

using adr::Byte;
using adr::testing::SessionNote;

struct Request {
  Byte block[adr::kFcBlockSize] = {};
  Byte record[adr::kAdrRecordSize] = {};

  std::string Call(const char* action) {
    std::memcpy(block + adr::fc::kAction.offset, action, 2);
    ADR__IO(block, record);
    return std::string(1, static_cast<char>(block[adr::fc::kStatus.offset])) +
           std::string(reinterpret_cast<const char*>(block + adr::fc::kFileStatus.offset), 2);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using NoteFn = void (*)(const void*, std::size_t);
  auto note = reinterpret_cast<NoteFn>(dlsym(RTLD_DEFAULT, "adr_interposer_note"));
  if (argc != 3 || note == nullptr) {
    std::fprintf(stderr,
                 "usage: crash_image_session CHANGES SEED, with the sync interposer preloaded\n");
    return 2;
  }
  const int changes = std::atoi(argv[1]);
  std::mt19937 rng(static_cast<unsigned>(std::atoi(argv[2])));
  Request r;
  if (r.Call(adr::action::kOpenInputOutput)[0] != 'S') return 1;
  // The numbers in the file: the open leaves the last one in the record.
  std::vector<std::string> numbers;
  for (int n = 1; n <= std::atoi(std::string(reinterpret_cast<char*>(r.record), 8).c_str()); ++n) {
    char digits[16];  // Room for any int; the numbers here have eight digits.
    std::snprintf(digits, sizeof digits, "%08d", n);
    numbers.push_back(digits);
  }
  for (int i = 0; i < changes; ++i) {
    SessionNote m{};
    const unsigned pick = rng() % 4;
    const char* action = numbers.empty() || pick < 2 ? "09" : pick == 2 ? "08" : "10";
    std::memset(r.record, ' ', sizeof r.record);
    const std::size_t victim = numbers.empty() ? 0 : rng() % numbers.size();
    if (action[1] != '9') std::memcpy(r.record, numbers[victim].data(), 8);
    std::memcpy(m.number, r.record, 8);
    std::string text = "change " + std::to_string(i) + " key " + std::to_string(rng() % 5);
    std::memcpy(r.record + adr::rec::kFieldA.offset, text.data(), text.size());
    std::memcpy(r.record + adr::rec::kFieldC.offset, text.data() + text.size() - 5, 5);
    std::memcpy(r.record + adr::rec::kFieldF.offset, "00000000", 8);
    r.record[adr::rec::kFieldF.end() - 1] = static_cast<Byte>('0' + rng() % 3);
    if (r.Call(action) != "S00") return 1;
    if (action[1] == '9') numbers.push_back(std::string(reinterpret_cast<char*>(r.record), 8));
    if (action[0] == '1') numbers.erase(numbers.begin() + static_cast<std::ptrdiff_t>(victim));
    std::memcpy(m.action, action, 2);
    std::memcpy(m.record, r.record, sizeof m.record);
    note(&m, sizeof m);
  }
  if (r.Call(adr::action::kClose)[0] != 'S') return 1;
  SessionNote closed{};
  std::memcpy(closed.action, "04", 2);
  note(&closed, sizeof closed);
  return 0;
}
