/*
 * Runs test bodies in forked children that may be killed at any point, and checks the file they
 * leave behind. A child answers through one pipe and its exit status, and the parent reads the
 * pipe before it reaps the child. The whole-file check walks the file by key 1, holds the other
 * keys against that walk, then rebuilds the records in an AddressModel, which can be compared with
 * the expected one. The checks answer in text, and an empty string means that nothing was found.
 */
#include "tests/fault_support.h"

#include <adr_io.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "access/adr_io.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "tests/test_support.h"

namespace adr::testing {

ChildProcess::ChildProcess(const std::function<int(int out)>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_ = fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    ::close(fds[0]);
    // _exit runs no static destructors or atexit handlers, so the child ends without the cleanup
    // of a normal exit.
    _exit(body(fds[1]));
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so a read meets end of file once the child is gone
  // instead of blocking.
  in_ = fds[0];
}

// A test that leaves early thus leaves neither a running child nor a zombie.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    Kill();
    Wait();
  }
  if (in_ >= 0) ::close(in_);
}

// Loops because a pipe may deliver fewer bytes than asked for. On false, part of data may already
// be overwritten.
bool ChildProcess::Read(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(in_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Once reaped, the pid may belong to another process, so no signal is sent.
void ChildProcess::Kill() {
  if (!reaped_) kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

// A variable that is set but not numeric gives 0, not the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

// A failed ASSERT leaves only this function, so callers have to check for a fatal failure
// themselves.
void CreateEmptyFile() {
  AdrIo io{make_lmdb_keyed_file()};
  std::array<Byte, kFcBlockSize> block{};
  std::array<Byte, kAdrRecordSize> record{};
  for (const char* action : {"01", "04"}) {
    std::memcpy(block.data() + fc::kAction.offset, action, 2);
    io.call(block.data(), record.data());
    ASSERT_EQ('S', block[0]);
  }
}

// Only the low eight bits of body's result survive: 256 would read as exit 0.
int RunInChild(const std::function<int()>& body) {
  ChildProcess child([&](int) { return body(); });
  return child.Wait();
}

std::string RunCheckInChild(const std::function<std::string()>& body) {
  ChildProcess child([&](int out) {
    const std::string problem = body();
    const std::size_t size = problem.size();
    return write(out, &size, sizeof size) == sizeof size &&
                   write(out, problem.data(), size) == static_cast<ssize_t>(size)
               ? 0
               : 1;
  });
  std::size_t size = 0;
  std::string problem;
  // Reading comes before Wait: a text larger than the pipe's buffer would block the child in write
  // while the parent waited for its exit.
  bool got = child.Read(&size, sizeof size);
  if (got) {
    problem.resize(size);
    got = child.Read(problem.data(), size);
  }
  const std::string ended = DescribeWaitStatus(child.Wait());
  if (ended != "exit 0" || !got) return "the child ended with " + ended;
  return problem;
}

// On Linux, 256 gives "exit 1" and 9 gives "signal 9 (Killed)".
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

std::string CRequest::Call(const char* action) {
  std::memcpy(block.data() + fc::kAction.offset, action, 2);
  ADR__IO(block.data(), record.data());
  return std::string(1, static_cast<char>(block[fc::kStatus.offset])) +
         std::string(reinterpret_cast<const char*>(block.data() + fc::kFileStatus.offset), 2);
}

namespace {

std::string Bytes(const AdrFileRecord& r) { return std::string(r.begin(), r.end()); }
std::string KeyOf(const std::string& stored, KeyNumber key) {
  Field f = key_field(key);
  return stored.substr(f.offset, f.length);
}

}  // namespace

// Both loops share the limit of five: three missing and four extra records show as three and two.
std::string DescribeDifference(const AddressModel& want, const AddressModel& got) {
  std::string out;
  int shown = 0;
  for (const auto& [number, stored] : want.entries()) {
    auto it = got.entries().find(number);
    if (it == got.entries().end()) {
      out += "missing " + Visible(number) + "\n";
    } else if (it->second != stored) {
      out += "differs " + Visible(number) + ":\n  want " + Visible(stored.substr(0, 140)) +
             "\n  got  " + Visible(it->second.substr(0, 140)) + "\n";
    } else {
      continue;
    }
    if (++shown == 5) return out;
  }
  for (const auto& [number, stored] : got.entries()) {
    if (want.Has(number)) continue;
    out += "extra " + Visible(number) + " " + Visible(stored.substr(0, 140)) + "\n";
    if (++shown == 5) return out;
  }
  return out;
}

// Sets content only when the whole check passes; on a problem it stays as it was.
std::string CheckWholeFile(const char* path, AddressModel* content) {
  LmdbKeyedFile file;
  FileStatus s = file.open(path, OpenMode::kInput);
  if (!s.ok()) return "open for input answered " + s.ToString();
  std::map<std::string, std::string> records;
  AdrFileRecord area{};
  if (!(s = file.start(KeyNumber::kNumber, Relation::kNotLess, area)).ok())
    return "start on key 1 answered " + s.ToString();
  while ((s = file.read_next(area)).ok()) records[AddressModel::Number(area.data())] = Bytes(area);
  if (!s.is_at_end()) return "walk of key 1 answered " + s.ToString();

  for (int k = 2; k <= kKeyCount; ++k) {
    KeyNumber key = static_cast<KeyNumber>(k);
    std::string where = "key " + std::to_string(k) + ": ";
    // The area still holds the last record read; zeros make the start begin at the lowest key
    // again.
    area.fill(0);
    if (!(s = file.start(key, Relation::kNotLess, area)).ok())
      return where + "start " + s.ToString();
    std::size_t seen = 0;
    std::string previous;
    std::map<std::string, int> count;
    // Each key value with its records' numbers in the order the walk met them.
    std::map<std::string, std::vector<std::string>> by_value;
    while ((s = file.read_next(area)).ok()) {
      std::string number = AddressModel::Number(area.data());
      auto it = records.find(number);
      if (it == records.end() || it->second != Bytes(area)) return where + "stray entry " + number;
      std::string value = KeyOf(it->second, key);
      // std::string compares bytes as unsigned, so 0xff sorts last. Equal values pass, as
      // duplicates are allowed.
      if (value < previous) return where + "out of order at " + number;
      previous = value;
      if (++count[number] > 1) return where + "two entries for " + number;
      by_value[value].push_back(number);
      ++seen;
    }
    if (!s.is_at_end()) return where + "walk answered " + s.ToString();
    // With strays and repeats ruled out above, equal counts prove that each record appears once
    // under this key.
    if (seen != records.size())
      return where + "holds " + std::to_string(seen) + " of " + std::to_string(records.size()) +
             " records";
    // A start on each value finds the same records in the same order: one pass per key,
    // however many duplicates a value has.
    for (const auto& [value, numbers] : by_value) {
      std::memcpy(area.data(), records.at(numbers.front()).data(), kFileRecordSize);
      if (!(s = file.start(key, Relation::kEqual, area)).ok())
        return where + "start equal for " + numbers.front() + " answered " + s.ToString();
      std::vector<std::string> found;
      // Reads at most one record beyond those expected: for three numbers it stops at four found,
      // enough to show a surplus without running on.
      while (found.size() <= numbers.size() && file.read_next(area).ok() &&
             KeyOf(Bytes(area), key) == value)
        found.push_back(AddressModel::Number(area.data()));
      if (found != numbers)
        return where + "a start on the key of " + numbers.front() + " finds " +
               std::to_string(found.size()) + " records, not its " + std::to_string(numbers.size());
    }
  }
  if (!(s = file.close()).ok()) return "close answered " + s.ToString();
  AddressModel m;
  m.Create();
  // Replays the stored records into a fresh model and compares the results, which catches keys
  // that agree with the walks but not with their own record's fields.
  for (const auto& [number, stored] : records) {
    if (number == kEndMarkerNumber) {
      if (stored != std::string(kFileRecordSize, '\xff')) return "the end marker changed";
      continue;
    }
    std::array<Byte, kAdrRecordSize> r{};
    std::memcpy(r.data(), stored.data(), kFileRecordSize);
    m.Write(r.data());
    if (m.entries().at(number) != stored) return number + " has keys that its fields do not give";
  }
  // The loop can only examine a marker that is present, so its absence is tested here.
  if (!records.count(kEndMarkerNumber)) return "the end marker is missing";
  *content = m;
  return "";
}

}  // namespace adr::testing
