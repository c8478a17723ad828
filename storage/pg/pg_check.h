// The consistency check of an address file on a PostgreSQL server, made with queries in
// one read-only snapshot beside any readers and updater.
#ifndef ADR_STORAGE_PG_PG_CHECK_H_
#define ADR_STORAGE_PG_PG_CHECK_H_

#include <string>

#include "storage/file_services.h"

namespace adr {

// Verifies, in the schema the connection's search path names:
// - the format mark (name "ADR-ADDRESS-TABLES", version "1");
// - every record 350 bytes long;
// - every record found under each of its keys: each key's index, read on its own,
//   holds as many entries as the table holds records;
// - duplicate order: no sequence number used twice among one key value's entries, all of
//   them below the sequence's next value, so that later writes stand after them;
// - the end marker present, all 350 bytes 0xFF.
// The file is never changed.
KeyedFileCheck check_pg_file(const std::string& conninfo);

}  // namespace adr

#endif  // ADR_STORAGE_PG_PG_CHECK_H_
