// The on-disk format of the keyed file, shared by the file itself (keyed_file.cc) and by
// its consistency check (keyed_file_check.cc). The format is described at the top of
// keyed_file.cc.
#ifndef ADR_RECORDS_KEYED_FILE_FORMAT_H_
#define ADR_RECORDS_KEYED_FILE_FORMAT_H_

#include <cstddef>

#include "records/layout.h"

namespace adr::format {

constexpr char kFormatName[] = "ADR-KEYED-FILE";
constexpr char kFormatVersion[] = "1";

// Databases and the keys of the format database.
constexpr char kFormatDb[] = "format";
constexpr char kRecordsDb[] = "records";
constexpr const char* kIndexDbs[] = {"key2", "key3", "key4", "key5"};  // Keys 2 to 5.
constexpr char kNameKey[] = "name";
constexpr char kVersionKey[] = "version";
constexpr char kSequenceKey[] = "next-sequence";

// A stored record: the 350 bytes, one sequence number per alternate key, a CRC-32C.
constexpr int kAltKeyCount = kKeyCount - 1;
constexpr std::size_t kSeqSize = 8;
constexpr std::size_t kSeqOffset = kFileRecordSize;
constexpr std::size_t kCrcOffset = kSeqOffset + kAltKeyCount * kSeqSize;
constexpr std::size_t kStoredSize = kCrcOffset + 4;

}  // namespace adr::format

#endif  // ADR_RECORDS_KEYED_FILE_FORMAT_H_
