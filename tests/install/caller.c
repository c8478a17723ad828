/* A C caller of ADR-IO built against an installed adrio: creates PXADR.DAT in the
 * working directory, writes one entry, reads it back and closes the file. Exits 0 when
 * every reply is as expected, 1 otherwise, naming the request that was not. */
#include <adr_io.h>

#include <stdio.h>
#include <string.h>

static unsigned char block[ADR_FC_BLOCK_SIZE];
static unsigned char record[ADR_RECORD_SIZE];

/* Sends one request; checks FC-STATUS, FC-FILE-STATUS and the start of FC-MESSAGE, and
 * names the reason when they are not as expected. */
static int request(const char *action, char status, const char *file_status, const char *message) {
  memcpy(block + 94, action, 2);
  ADR__IO(block, record);
  if (block[0] != (unsigned char)status || memcmp(block + 90, file_status, 2) != 0 ||
      memcmp(block + 1, message, strlen(message)) != 0) {
    unsigned char why[ADR_REASON_SIZE];
    ADR__REASON(why);
    fprintf(stderr, "action %s: got %c %.2s [%.80s] because [%.200s]\n", action, block[0],
            block + 90, block + 1, why);
    return 1;
  }
  return 0;
}

int main(void) {
  int failed = 0;
  failed |= request("01", 'S', "10", "Address File-Create:");
  failed |= request("04", 'S', "00", "Address File-Close: Successful file operation.");
  failed |= request("03", 'S', "10", "Address File-Open Input/Output: Successful");
  memset(record, ' ', sizeof record);
  memcpy(record + 63, "Harbour Road", 12); /* ADR-FIELD-C */
  memcpy(record + 116, "000000300", 9);    /* ADR-FIELD-F */
  failed |= request("09", 'S', "00", "Address File-Write: Successful file operation.");
  if (memcmp(record, "00000001", 8) != 0) {
    fprintf(stderr, "write gave number %.8s\n", record);
    failed = 1;
  }
  memset(record + 8, 'x', sizeof record - 8);
  failed |= request("05", 'S', "00", "Address File-Read: Successful file operation.");
  if (memcmp(record + 18, "harbour ro", 10) != 0 || memcmp(record + 63, "Harbour Road", 12) != 0) {
    fprintf(stderr, "read gave [%.125s]\n", record);
    failed = 1;
  }
  failed |= request("04", 'S', "00", "Address File-Close: Successful file operation.");
  if (!failed) puts("C caller: every reply as expected");
  return failed;
}
