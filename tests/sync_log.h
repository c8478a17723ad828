/* The log the sync interposer (sync_interposer.c) writes and the crash-image test reads:
 * a sequence of records, each this header followed by `data_size` bytes of note, then
 * `page_count` times (8-byte page number, SYNC_LOG_PAGE_SIZE bytes of the page): the pages
 * that changed since the previous record. */
#ifndef ADR_TESTS_SYNC_LOG_H_
#define ADR_TESTS_SYNC_LOG_H_

#include <stdint.h>

#define SYNC_LOG_PAGE_SIZE 4096

/* Record kinds. A sync record is written before the sync is passed on; [offset, offset +
 * length) is the part of the file the sync makes durable (all of it for fsync and
 * fdatasync). A length record follows a change of the file's length. A note is the
 * program's own, between the others. */
#define SYNC_LOG_SYNC 'S'
#define SYNC_LOG_LENGTH 'L'
#define SYNC_LOG_NOTE 'N'

struct sync_log_record {
  uint32_t kind;
  uint32_t page_count;
  uint64_t offset;
  uint64_t length;
  uint64_t file_size; /* the file's length when the record was made */
  uint64_t data_size;
};

#endif /* ADR_TESTS_SYNC_LOG_H_ */
