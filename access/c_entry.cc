// The C entry of libadrio.so: the symbol a COBOL CALL "ADR-IO" resolves to.
#include <adr_io.h>
#include <pthread.h>

#include "access/adr_io.h"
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

}  // namespace

extern "C" int ADR__IO(unsigned char* fc_block, unsigned char* adr_record) {
  if (fc_block == nullptr || adr_record == nullptr) return ADR_IO_NULL_ARGUMENT;
  pthread_mutex_lock(&request_lock);
  module().call(fc_block, adr_record);
  pthread_mutex_unlock(&request_lock);
  return 0;
}
