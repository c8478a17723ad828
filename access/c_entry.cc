// The C entry of libadrio.so: the symbol a COBOL CALL "ADR-IO" resolves to.
#include <adr_io.h>

#include "access/adr_io.h"
#include "storage/lmdb/lmdb_keyed_file.h"

extern "C" int ADR__IO(unsigned char* fc_block, unsigned char* adr_record) {
  // One run per process: the module state comes into being with the first request.
  static adr::AdrIo module(adr::make_lmdb_keyed_file());
  module.call(fc_block, adr_record);
  return 0;
}
