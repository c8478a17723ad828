// The address file as a COBOL program's own indexed file: opened for input through the
// file handler, read with READ, START, READ NEXT and READ PREVIOUS.
#ifndef ADR_COBOL_FH_NATIVE_FILE_H_
#define ADR_COBOL_FH_NATIVE_FILE_H_

#include <cstddef>
#include <memory>

#include "cobol_fh/address_file_fcd.h"
#include "records/file_status.h"
#include "records/layout.h"
#include "storage/keyed_file.h"

namespace adr::fh {

// Keys are given by their index in the program's SELECT (`KeyOrder`). Where reads stand
// after a START, at either end and after a failed START follows GnuCOBOL 3.1.2's own
// indexed files, measured on the same records:
// - the first read after a START, in either direction, returns the record it found;
// - past the end a READ NEXT answers "10" and every further READ NEXT "46", and the same
//   for READ PREVIOUS before the first record; a read the other way steps back in;
// - after a START that finds nothing ("23") READ NEXT answers "46", and READ PREVIOUS
//   returns the record the file stood on and goes on backward from there ("46" when the
//   START came before any read);
// - a READ that finds nothing leaves the position as it was.
// After a START or READ on another key that finds nothing, GnuCOBOL's files go on from
// wherever their cursors were left; this one goes on as above, in the key of reference.
// Closed: reads and starts answer "47", close "42"; open twice "41".
class NativeFile {
 public:
  explicit NativeFile(std::unique_ptr<KeyedFile> file);

  // `keys`: the program's keys, as its SELECT declares them.
  FileStatus open_input(const char* path, const KeyOrder& keys);
  FileStatus close();
  bool is_open() const { return file_->is_open(); }

  // READ ... KEY IS the key at `key_index`: the first record in write order whose key
  // equals that key's bytes in `area`, read into `area`.
  FileStatus read(std::size_t key_index, AdrFileRecord& area);
  // START on the key at `key_index` over `length` bytes (0: the full key).
  FileStatus start(std::size_t key_index, Relation relation, std::size_t length,
                   const AdrFileRecord& area);
  FileStatus read_next(AdrFileRecord& area);
  FileStatus read_previous(AdrFileRecord& area);

 private:
  // Where the file stands for the next READ NEXT or READ PREVIOUS.
  enum class Cursor {
    kOpened,       // no read or start since the open
    kStarted,      // before the record a START found
    kOnRecord,     // on the record read last
    kAfterLast,    // a READ NEXT answered "10"
    kBeforeFirst,  // a READ PREVIOUS answered "10"
    kStartFailed,  // a START found nothing; `before_failed_start_` is where it stood
  };

  // The record the file stood on before a failed START, read again.
  FileStatus reread_before_failed_start(AdrFileRecord& area);
  // A step of the keyed file, and where the file stands after it.
  FileStatus step(bool forward, AdrFileRecord& area);

  std::unique_ptr<KeyedFile> file_;
  KeyOrder keys_{};
  Cursor cursor_ = Cursor::kOpened;
  Cursor before_failed_start_ = Cursor::kOpened;
};

}  // namespace adr::fh

#endif  // ADR_COBOL_FH_NATIVE_FILE_H_
