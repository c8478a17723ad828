/*
 * Turns an entry number into a repeatable address record and sends records through the request
 * block, so that runs on different programs start from the same data. The number becomes a base-5
 * letter code, the code fills the record's fields, and load writes entries 1 to count in sequence.
 * The rest picks repeatable search records, reads this process's memory figures and copies a file
 * with its holes.
 */
#include "bench/workload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "records/digits.h"

namespace adr::bench {

// Four letters cover 625 entries, and each further letter five times as many: 100,000 entries give
// 8, as 5^7 is 78,125. The width stops at 10, the length of the string that code builds.
int code_width(std::uint64_t count) {
  int width = 4;
  for (std::uint64_t cap = 625; cap < count && width < 10; cap *= 5) ++width;
  return width;
}

// Digits are set from the right: value 7 at width 4 gives AABC. A value of 5^width or more loses
// its high digits, so codes would repeat.
std::string code(std::uint64_t value, int width) {
  std::string s(10, ' ');
  for (int i = width - 1; i >= 0; --i, value /= 5) s[i] = static_cast<char>('A' + value % 5);
  return s;
}

namespace {

// Blanks the whole field first, so a shorter text leaves nothing of the previous entry; a longer
// one is cut.
void put(Byte* record, const Field& f, const std::string& text) {
  std::memset(record + f.offset, ' ', f.length);
  std::memcpy(record + f.offset, text.data(), std::min(text.size(), f.length));
}

}  // namespace

void fill_entry(Shape shape, std::uint64_t n, int width, Byte* record) {
  const std::string c = code(n - 1, width);
  // Fields F and J are not set in this shape and keep what the record holds.
  if (shape == Shape::kLoader) {
    for (const Field& f : {rec::kFieldA, rec::kFieldB, rec::kFieldC, rec::kFieldD, rec::kFieldE,
                           rec::kFieldG, rec::kFieldH, rec::kFieldI, rec::kFieldK})
      put(record, f, c);
    put(record, rec::kFieldL, "");
    return;
  }
  // Skips the padding, so AABC at width 4 reverses to CBAA, then pads again for the substr calls
  // below.
  std::string reversed(c.rbegin() + (10 - width), c.rend());
  reversed.resize(10, ' ');
  put(record, rec::kFieldA, reversed.substr(0, 6));  // key "02": A's first 6, B's first 4
  put(record, rec::kFieldB, reversed.substr(6, 4));
  put(record, rec::kFieldC, c);                          // key "01"
  put(record, rec::kFieldD, code((n - 1) / 25, width));  // key "03"
  put(record, rec::kFieldE, "");
  write_digits(n, record + rec::kFieldF.offset, rec::kFieldF.length);  // key "04"
  put(record, rec::kFieldG, "NAME " + c);
  put(record, rec::kFieldH, "STREET " + reversed);
  put(record, rec::kFieldI, "TOWN");
  put(record, rec::kFieldJ, "");
  put(record, rec::kFieldK, "TEXT TEXT TEXT " + c);
  put(record, rec::kFieldL, "");
}

// Without a key the block keeps the last one sent.
Byte Requests::send(const char* action, const char* key) {
  std::memcpy(block + fc::kAction.offset, action, fc::kAction.length);
  if (key != nullptr) std::memcpy(block + fc::kKey.offset, key, fc::kKey.length);
  call(block, record);
  return block[fc::kStatus.offset];
}

void Requests::set_percent(std::uint64_t percent) {
  write_digits(percent, block + fc::kPercent.offset, fc::kPercent.length);
}

std::string Requests::file_status() const {
  return std::string(reinterpret_cast<const char*>(block) + fc::kFileStatus.offset, 2);
}

bool load(Requests& r, Shape shape, std::uint64_t count) {
  const int width = code_width(count);
  bool ok = r.send(action::kCreate) == 'S';
  // The request stands before ok, so it is sent even after an earlier failure.
  ok = r.send(action::kClose) == 'S' && ok;
  ok = r.send(action::kOpenInputOutput) == 'S' && ok;
  for (std::uint64_t n = 1; n <= count; ++n) {
    fill_entry(shape, n, width, r.record);
    ok = r.send(action::kWrite) == 'S' && ok;
  }
  return r.send(action::kClose) == 'S' && ok;
}

Pool::Pool(std::uint64_t count, std::uint64_t seed) : records_(kSize) {
  Random random(seed);
  const int width = code_width(count);
  for (auto& r : records_) {
    const std::uint64_t n = 1 + random.below(count);
    // fill_entry does not set every byte, so the rest starts as spaces.
    r.fill(' ');
    fill_entry(Shape::kVaried, n, width, r.data());
    write_digits(n, r.data() + rec::kNumber.offset, rec::kNumber.length);
  }
}

Memory memory() {
  Memory m;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      // A line that does not match leaves its figure unchanged, so each can be tried on every
      // line.
      std::sscanf(line, "VmHWM: %ld", &m.peak);
      std::sscanf(line, "RssAnon: %ld", &m.anonymous);
      std::sscanf(line, "RssFile: %ld", &m.file);
    }
    std::fclose(f);
  }
  return m;
}

void copy_to_disk(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct stat st {};
  bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0;
  // Only the data is copied, segment by segment; the holes stay holes. No data past `at`
  // is ENXIO; any other failure of the seek fails the copy.
  for (off_t at = 0; ok && at < st.st_size;) {
    if ((at = lseek(in, at, SEEK_DATA)) < 0) {
      ok = errno == ENXIO;
      break;
    }
    const off_t end = lseek(in, at, SEEK_HOLE);
    ok = end > at;
    // One call may copy less than asked; it advances both offsets itself, and zero bytes count as
    // failure, which ends the loop.
    for (off_t read_at = at, write_at = at; ok && read_at < end;)
      ok = copy_file_range(in, &read_at, out, &write_at, end - read_at, 0) > 0;
    at = end;
  }
  // Restores the full length when the source ends in a hole.
  ok = ok && ftruncate(out, st.st_size) == 0 && fsync(out) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (!ok) throw std::runtime_error("copying " + from + " to " + to);
}

}  // namespace adr::bench
