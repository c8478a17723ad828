// The stored values of a closed local address file, read and changed byte for byte beside
// the module: files of older format versions, and damage made on purpose.
#ifndef ADR_TESTS_STORED_VALUES_H_
#define ADR_TESTS_STORED_VALUES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace adr::testing {

// The records database of the file at `path`: (record number, stored value) in number
// order; empty when it cannot be read.
using StoredValueList = std::vector<std::pair<std::string, std::string>>;
StoredValueList StoredValues(const char* path);
// The format database's next sequence number: a bound no sequence number in use reaches.
std::uint64_t StoredNextSequence(const char* path);
// The sizes of those values.
std::vector<std::size_t> StoredSizes(const char* path);
// Stores `value` under `number` in the records database, and nothing else.
void PutStored(const char* path, const std::string& number, const std::string& value);
// Turns the file, of the present version, into one of format `version`, 1 or 2. Both
// store the end marker whole: its 350 bytes 0xFF before the 34 the present version keeps,
// its CRC as it stands. Version 1 also holds the four sequence numbers in 8 bytes each and
// no stamp: 386 bytes.
void RewriteAsVersion(const char* path, int version);

}  // namespace adr::testing

#endif  // ADR_TESTS_STORED_VALUES_H_
