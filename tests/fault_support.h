// Shared pieces of the fault tests: a forked child that reports over a pipe, a request
// through the C entry, and a full check of a closed address file through all its keys.
#ifndef ADR_TESTS_FAULT_SUPPORT_H_
#define ADR_TESTS_FAULT_SUPPORT_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "records/layout.h"
#include "tests/address_model.h"

namespace adr::testing {

// A forked child running `body(out)`, where `out` is the write end of a pipe to the
// parent; the child exits with body's return value. The parent never returns into gtest
// in the child: the child ends with _exit.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int(int out)>& body);
  ~ChildProcess();  // Kills and reaps the child if it is still there.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads exactly `size` bytes from the child; false at the end of its output.
  bool Read(void* data, std::size_t size);
  void Kill();
  // The child's wait status.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `body` in a forked child and returns its wait status: the way to see a crash
// (WIFSIGNALED) without losing the test program.
int RunInChild(const std::function<int()>& body);
// Runs `body` in a forked child and returns what it returned there: "" when all held,
// else what failed. A child that does not end with exit 0 gives its wait status instead.
std::string RunCheckInChild(const std::function<std::string()>& body);
// "exit 0", "signal 7 (Bus error)".
std::string DescribeWaitStatus(int status);

// A bound of a fault test's rounds or time: the environment variable `name` when set.
int EnvInt(const char* name, int fallback);

// Creates PXADR.DAT in the working directory through a module run of its own (create,
// close): a file holding only the end marker.
void CreateEmptyFile();

// One request block and address record passed to the C entry ADR__IO.
struct CRequest {
  std::array<Byte, kFcBlockSize> block{};
  std::array<Byte, kAdrRecordSize> record{};

  // Sends the request and returns FC-STATUS followed by FC-FILE-STATUS: "S00".
  std::string Call(const char* action);
};

// Opens `path` for input through the keyed file and checks it from end to end: every
// record reads back undamaged, every index holds exactly one entry for each record, in
// key order, and every record is found by a start equal on each of its alternate keys.
// Fills `content` and returns "" when all holds, else what failed.
std::string CheckWholeFile(const char* path, AddressModel* content);

// The first few differences between what the file should hold and what it holds.
std::string DescribeDifference(const AddressModel& want, const AddressModel& got);

}  // namespace adr::testing

#endif  // ADR_TESTS_FAULT_SUPPORT_H_
