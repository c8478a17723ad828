// The file control description (FCD3) through which a COBOL runtime hands every file
// operation to an external file handler (GnuCOBOL's -fcallfh, the EXTFH interface): the
// fields the address file's handler reads or answers in, at their fixed offsets in the
// 216-byte block, the key definition block it points to, and the operation codes.
// Numbers in these blocks are big-endian; the pointers are native, 8 bytes.
#ifndef ADR_COBOL_FH_FCD3_H_
#define ADR_COBOL_FH_FCD3_H_

#include <cstddef>
#include <cstdint>

#include "records/big_endian.h"
#include "records/layout.h"

namespace adr::fh {

static_assert(sizeof(void*) == 8, "the FCD3 block holds 8-byte pointers");

struct Fcd3 {
  Byte file_status[2];           // 0: the operation's two-character status, answered
  Byte fcd_length[2];            // 2
  Byte fcd_version;              // 4
  Byte organization;             // 5: kIndexed for an indexed file
  Byte access_flags;             // 6
  Byte open_mode;                // 7: kOpenInput ... or kNotOpen, answered
  Byte record_mode;              // 8
  Byte reserved_9[45];           // 9
  Byte name_length[2];           // 54: length of the ASSIGN text at `name`
  Byte reserved_56[4];           // 56
  Byte key_of_reference[2];      // 60: key index of a READ or START
  Byte reserved_62[4];           // 62
  Byte effective_key_length[2];  // 66: the length a START compares (WITH LENGTH)
  Byte reserved_68[20];          // 68
  Byte record_length[4];         // 88: current record length, answered after a read
  Byte min_record_length[4];     // 92
  Byte max_record_length[4];     // 96
  Byte reserved_100[52];         // 100
  void* file_handle;             // 152: the handler's own; this one leaves it alone
  Byte* record;                  // 160: the record area
  char* name;                    // 168: the ASSIGN text as written, not mapped
  char* index_name;              // 176
  Byte* key_block;               // 184: the key definition block
  void* reserved_192[3];         // 192
};
static_assert(sizeof(Fcd3) == 216);
static_assert(offsetof(Fcd3, name_length) == 54 && offsetof(Fcd3, key_of_reference) == 60 &&
              offsetof(Fcd3, effective_key_length) == 66 && offsetof(Fcd3, record_length) == 88 &&
              offsetof(Fcd3, file_handle) == 152 && offsetof(Fcd3, key_block) == 184);

constexpr Byte kIndexed = 2;
constexpr Byte kFixedRecords = 0;
constexpr Byte kOpenInput = 0;
constexpr Byte kNotOpen = 0x80;

// The key definition block: its length, the key count and one 16-byte entry per key
// (component count, offset of the first component from the block's start, flags); each
// component is 10 bytes (two flag bytes, the position and the length in the record).
namespace kdb {
constexpr std::size_t kLength = 0;
constexpr std::size_t kKeyCount = 6;
constexpr std::size_t kFirstKey = 14;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kComponentCount = 0;
constexpr std::size_t kComponentOffset = 2;
constexpr std::size_t kFlags = 4;
constexpr Byte kDuplicates = 0x40;
constexpr std::size_t kComponentSize = 10;
constexpr std::size_t kPosition = 2;
constexpr std::size_t kComponentLength = 6;
}  // namespace kdb

// Operation codes are two bytes: kOperation, then the byte that names the operation.
constexpr Byte kOperation = 0xFA;

}  // namespace adr::fh

#endif  // ADR_COBOL_FH_FCD3_H_
