// ADRFH, the file handler a COBOL program names with GnuCOBOL's -fcallfh=ADRFH: exported
// from libadrio.so beside ADR__IO.
#include <dlfcn.h>

#include "choice/engine_choice.h"
#include "choice/settings.h"
#include "cobol_fh/fcd3.h"
#include "cobol_fh/file_handler.h"

namespace {

// The runtime's own handler, for every file that is not the address file. It is in the
// COBOL runtime, which is loaded in every process that calls this handler.
int runtime_handler(unsigned char* opcode, adr::fh::Fcd3* fcd) {
  using Extfh = int (*)(unsigned char*, adr::fh::Fcd3*);
  static const auto extfh = reinterpret_cast<Extfh>(dlsym(RTLD_DEFAULT, "EXTFH"));
  if (extfh != nullptr) return extfh(opcode, fcd);
  const adr::FileStatus status = adr::FileStatus::IoError();
  fcd->file_status[0] = status.first();
  fcd->file_status[1] = status.second();
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ADRFH(unsigned char* opcode,
                                                            adr::fh::Fcd3* fcd) {
  // One handler per process, from the first file operation to the end of the run.
  static adr::fh::FileHandler handler(adr::make_keyed_file, adr::file_name_variable,
                                      runtime_handler);
  return handler.call(opcode, fcd);
}
