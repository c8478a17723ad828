// The reason a failure status carries: the call that failed and LMDB's or the system's
// word for its code.
#ifndef ADR_STORAGE_LMDB_REASON_H_
#define ADR_STORAGE_LMDB_REASON_H_

#include <lmdb.h>

#include <string>
#include <string_view>

#include "records/file_status.h"

namespace adr {

// "call: text of code", where `code` is an LMDB code or an errno value (mdb_strerror
// gives the system's text for those).
inline std::string failed(std::string_view call, int code) {
  return std::string(call) + ": " + mdb_strerror(code);
}

// "30" with the reason failed(call, code): damage where LMDB found its pages so.
inline FileStatus io_error(std::string_view call, int code) {
  const bool damage = code == MDB_CORRUPTED || code == MDB_PAGE_NOTFOUND;
  return damage ? FileStatus::Damaged(failed(call, code)) : FileStatus::IoError(failed(call, code));
}

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_REASON_H_
