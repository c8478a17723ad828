#include "storage/lmdb/salvage.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "records/file_record.h"
#include "records/visible.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/page_check.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

using namespace format;

constexpr std::size_t kChunk = std::size_t{4} << 20;

// Where an intact copy lies, and how old it is.
struct Copy {
  std::array<Byte, kNumberSize> number;
  std::uint64_t age;  // The stamp; in version 1 the highest sequence number.
  std::uint32_t crc;  // Tells copies of one age apart by content.
  bool stamped;
  std::uint64_t offset;  // Of the stored value in the file.
  std::size_t size;      // Of the stored value.
  int version;
};

std::uint32_t StoredCrc(const Byte* stored, std::size_t size) {
  std::uint32_t crc = 0;
  for (std::size_t i = size - kCrcSize; i < size; ++i) crc = (crc << 8) | stored[i];
  return crc;
}

// Records every intact copy in `buf` (the file's bytes from `base`) whose node starts
// before `limit`.
void FindCopies(const Byte* buf, std::size_t size, std::size_t limit, std::uint64_t base,
                std::vector<Copy>* copies) {
  scan_stored(buf, size, limit, [&](const ScannedRecord& r) {
    Copy c;
    std::memcpy(c.number.data(), r.number, kNumberSize);
    c.stamped = r.version >= 2;
    c.age = 0;
    if (c.stamped) {
      c.age = stored_stamp(r.full);
    } else {
      for (int alt = 0; alt < kAltKeyCount; ++alt)
        c.age = std::max(c.age, stored_seq(r.full, alt, r.version));
    }
    c.crc = StoredCrc(r.full, stored_size(r.version));
    c.offset = base + r.value_at;
    c.size = r.value_size;
    c.version = r.version;
    copies->push_back(c);
    return true;
  });
}

}  // namespace

SalvageResult salvage_file(const char* path, const Progress& progress) {
  SalvageResult result;
  int fd = -1;
  struct stat st;
  result.status = open_descriptor(path, OpenMode::kInput, &fd, &st);
  if (!result.status.ok()) return result;
  // Shared with readers; an updater, whose changes would move records under the scan,
  // keeps it out ("61"). The size is read once locked: the last updater's close may have
  // cut the file while the lock waited for it.
  if ((result.status = lock_file(fd, Sharing::kReadAlone)).ok())
    result = salvage_descriptor(fd, progress);
  ::close(fd);
  return result;
}

SalvageResult salvage_descriptor(int fd, const Progress& progress) {
  SalvageResult result;
  struct stat st;
  if (fstat(fd, &st) != 0) return SalvageResult::Failed(io_error("fstat", errno));
  result.status = FileStatus::Ok();
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
  std::vector<Copy> copies;
  // Chunks overlap by one node, so that a node across a boundary is found in the first.
  std::vector<Byte> buf(kChunk + kLongestScannedNode);
  for (std::uint64_t base = 0;
       (base = skip_hole(fd, base, file_size, kChunk)) < file_size && result.status.ok();
       base += kChunk) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file_size - base));
    errno = 0;
    if (!read_fully(fd, buf.data(), size, static_cast<off_t>(base))) {
      result.status = errno != 0 ? io_error("pread", errno)
                                 : FileStatus::IoError("the file got shorter during the search");
      break;
    }
    FindCopies(buf.data(), size, std::min(size, kChunk), base, &copies);
    if (progress) progress(base + size, file_size);
  }
  // Newest first within each number; copies of one age and content are one copy.
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    const int c = std::memcmp(a.number.data(), b.number.data(), kNumberSize);
    return c != 0 ? c < 0 : a.age > b.age;
  });
  result.copies = copies.size();
  Byte value[kStoredSize];
  StoredBuffer expanded;
  for (std::size_t i = 0; i < copies.size() && result.status.ok();) {
    std::size_t end = i + 1;
    bool several = false, undecided = false;
    for (; end < copies.size() && copies[end].number == copies[i].number; ++end) {
      const bool differs = copies[end].age != copies[i].age || copies[end].crc != copies[i].crc;
      several = several || differs;
      undecided = undecided || (differs && !copies[i].stamped && !copies[end].stamped);
    }
    result.several_ages += several;
    result.undecided += undecided;
    const Copy& newest = copies[i];
    const Byte* stored = nullptr;
    if (!read_fully(fd, value, newest.size, static_cast<off_t>(newest.offset)) ||
        decode_stored(value, newest.size, newest.number.data(), newest.version, &expanded,
                      &stored) != StoredCheck::kGood) {
      result.status = FileStatus::IoError("stored record of number " +
                                          visible(newest.number.data(), kNumberSize) +
                                          " changed while the file was searched");
      break;
    }
    LoadRecord r;
    std::memcpy(r.record.data(), stored, kFileRecordSize);
    for (int alt = 0; alt < kAltKeyCount; ++alt)
      r.seqs[alt] = stored_seq(stored, alt, newest.version);
    result.records.push_back(r);
    i = end;
  }
  if (!result.status.ok()) result.records.clear();
  return result;
}

}  // namespace adr
