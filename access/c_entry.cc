// The C entries of libadrio.so: the symbols a COBOL CALL "ADR-IO" and CALL "ADR-REASON"
// resolve to.
#include <adr_io.h>
#include <pthread.h>

#include <array>
#include <cstring>

#include "access/adr_io.h"
#include "access/reason.h"
#include "choice/engine_choice.h"

namespace {

// One run of the module serves the whole process, one request at a time: callers on
// other threads wait here for their turn.
pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;

// A fork takes the lock first, so no request is half done in the child's copy of the
// module, and the child does not inherit the lock held by a thread it does not have.
void lock_for_fork() { pthread_mutex_lock(&request_lock); }
void unlock_after_fork() { pthread_mutex_unlock(&request_lock); }

[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

struct ModuleRun {
  adr::AdrIo io{adr::make_keyed_file()};
  // At exit the module ends after the request in progress; a request sent later waits
  // until the process is gone.
  ~ModuleRun() { pthread_mutex_lock(&request_lock); }
};

adr::AdrIo& module() {
  static ModuleRun run;  // Comes into being with the first request.
  return run.io;
}

// The reason of this thread's last request, as ADR__REASON hands it out: spaces until a
// request has one. Filled under the request lock, so that it belongs to the request.
struct ThreadReason {
  std::array<unsigned char, adr::kReasonSize> bytes;
  bool blank = true;
  ThreadReason() { bytes.fill(' '); }
};
thread_local ThreadReason thread_reason;

void keep_reason(const std::string& reason) {
  if (reason.empty() && thread_reason.blank) return;
  adr::fill_reason(reason, thread_reason.bytes.data());
  thread_reason.blank = reason.empty();
}

}  // namespace

extern "C" int ADR__IO(unsigned char* fc_block, unsigned char* adr_record) {
  if (fc_block == nullptr || adr_record == nullptr) return ADR_IO_NULL_ARGUMENT;
  pthread_mutex_lock(&request_lock);
  adr::AdrIo& io = module();
  io.call(fc_block, adr_record);
  keep_reason(io.reason());
  pthread_mutex_unlock(&request_lock);
  return 0;
}

extern "C" int ADR__REASON(unsigned char* reason) {
  if (reason == nullptr) return ADR_IO_NULL_ARGUMENT;
  std::memcpy(reason, thread_reason.bytes.data(), thread_reason.bytes.size());
  return 0;
}
