// The work of the file handler ADRFH: every file operation of a program compiled with
// -fcallfh=ADRFH comes here. Files whose ASSIGN name leads to the address file are served
// from the keyed file, read only; every other file is passed on to the runtime's own
// handler, untouched, so it works as it would without the option.
#ifndef ADR_COBOL_FH_FILE_HANDLER_H_
#define ADR_COBOL_FH_FILE_HANDLER_H_

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "cobol_fh/fcd3.h"
#include "cobol_fh/file_name.h"
#include "cobol_fh/native_file.h"
#include "storage/keyed_file.h"

namespace adr::fh {

// The interface of a file handler: an operation code and the file's FCD; the outcome is
// in the FCD's status, the return value is not looked at.
using Handler = std::function<int(unsigned char* opcode, Fcd3* fcd)>;

// Destroying the handler closes the address files still open: the runtime's implicit
// close at the end of the run never reaches a handler. Not thread-safe: one caller at a
// time, as the COBOL runtime calls it.
class FileHandler {
 public:
  using EngineFactory = std::function<std::unique_ptr<KeyedFile>()>;

  FileHandler(EngineFactory make_engine, Environment env, Handler pass_on);

  int call(unsigned char* opcode, Fcd3* fcd);

 private:
  int pass_on(unsigned char* opcode, Fcd3* fcd);

  EngineFactory make_engine_;
  Environment env_;
  Handler pass_on_;
  // The address files open, by the handle each one's FCD holds.
  std::unordered_map<const void*, std::unique_ptr<NativeFile>> open_files_;
  // The other files open, by their FCD, which the runtime keeps while a file is open: their
  // reads and writes go on without a look at their names.
  std::unordered_set<const Fcd3*> passed_on_;
};

}  // namespace adr::fh

#endif  // ADR_COBOL_FH_FILE_HANDLER_H_
