// What an open of the keyed file is asked for beyond the interface's contract: one value
// given to each open. The engine choice fills it from the caller's environment at each
// Create and Open (choice/settings.h); no engine reads the environment itself.
#ifndef ADR_STORAGE_OPEN_OPTIONS_H_
#define ADR_STORAGE_OPEN_OPTIONS_H_

#include <chrono>

namespace adr {

struct OpenOptions {
  static constexpr std::chrono::milliseconds kDefaultServerDeadline = std::chrono::seconds(30);

  // Local file (ADR_SYNC=commit): every commit is on disk before it returns, so no crash of
  // the machine damages the file or loses an answered change; each change then waits for
  // a flush. Otherwise a commit reaches the page cache and a close flushes (lmdb_keyed_file.h).
  bool sync_every_commit = false;
  // Local file (ADR_VERIFY=full): every open walks every page before LMDB reads any.
  // Otherwise only a file not closed cleanly, or changed since, is walked.
  bool verify_every_open = false;
  // Server (ADR_SERVER_TIMEOUT): how long a request, or the connection, may wait for the
  // server; zero: no bound.
  std::chrono::milliseconds server_deadline = kDefaultServerDeadline;
};

}  // namespace adr

#endif  // ADR_STORAGE_OPEN_OPTIONS_H_
