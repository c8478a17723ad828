/* A C caller of ADR-IO: makes PXADR.DAT in the working directory, writes three entries and
 * lists them in ADR-KEY-01 order (the first ten characters of ADR-FIELD-C, case-folded).
 * Every offset, length and code comes from adr_io.h.
 *
 *   cc address_list.c -o address_list $(pkg-config --cflags --libs adrio)
 *   ./address_list
 *
 * (Installed under a prefix P the dynamic linker does not search: PKG_CONFIG_PATH=P/lib/pkgconfig
 * and LD_LIBRARY_PATH=P/lib, or -Wl,-rpath,P/lib when linking.) */
#include <adr_io.h>

#include <stdio.h>
#include <string.h>

static unsigned char block[ADR_FC_BLOCK_SIZE];
static unsigned char record[ADR_RECORD_SIZE];

/* Copies `text` into a field, padded with spaces as the field's COBOL picture is. */
static void set_field(unsigned char *base, int offset, int length, const char *text) {
  size_t n = strlen(text);
  memset(base + offset, ' ', (size_t)length);
  memcpy(base + offset, text, n < (size_t)length ? n : (size_t)length);
}

/* Sends one request; returns its outcome letter, printing why a failure failed. */
static int request(const char *action) {
  memcpy(block + ADR_FC_ACTION_OFFSET, action, ADR_FC_ACTION_LENGTH);
  ADR__IO(block, record);
  if (block[ADR_FC_STATUS_OFFSET] == ADR_OUTCOME_FAILURE) {
    unsigned char why[ADR_REASON_SIZE];
    ADR__REASON(why);
    fprintf(stderr, "action %s: %.80s\n  %.*s\n", action,
            (const char *)block + ADR_FC_MESSAGE_OFFSET, ADR_REASON_SIZE, (const char *)why);
  }
  return block[ADR_FC_STATUS_OFFSET];
}

static int write_entry(const char *name, const char *street, const char *city) {
  memset(record, ' ', sizeof record);
  set_field(record, ADR_FIELD_A_OFFSET, ADR_FIELD_A_LENGTH, name);
  set_field(record, ADR_FIELD_C_OFFSET, ADR_FIELD_C_LENGTH, street);
  set_field(record, ADR_FIELD_D_OFFSET, ADR_FIELD_D_LENGTH, city);
  set_field(record, ADR_FIELD_F_OFFSET, ADR_FIELD_F_LENGTH, "000000000");
  return request(ADR_ACTION_WRITE) == ADR_OUTCOME_SUCCESS;
}

int main(void) {
  int listed = 0;
  /* Create leaves the new file open; Close it, then open it for update. */
  if (request(ADR_ACTION_CREATE) == ADR_OUTCOME_FAILURE ||
      request(ADR_ACTION_CLOSE) != ADR_OUTCOME_SUCCESS ||
      request(ADR_ACTION_OPEN_INPUT_OUTPUT) == ADR_OUTCOME_FAILURE)
    return 1;
  if (!write_entry("Miller", "Harbour Road 4", "Leith") ||
      !write_entry("Baker", "Castle Street 12", "Perth") ||
      !write_entry("Young", "Abbey Lane 7", "Dundee"))
    return 1;

  /* From the lowest ADR-KEY-01 on: Start-Not-Less on spaces, then Read Next to the end. */
  memcpy(block + ADR_FC_KEY_OFFSET, ADR_FC_KEY_KEY_01, ADR_FC_KEY_LENGTH);
  memset(record, ' ', sizeof record);
  if (request(ADR_ACTION_START_NOT_LESS) != ADR_OUTCOME_SUCCESS) return 1;
  while (request(ADR_ACTION_READ_NEXT) == ADR_OUTCOME_SUCCESS) {
    printf("%.*s  %.*s  %.*s\n", ADR_NUMBER_LENGTH, (const char *)record + ADR_NUMBER_OFFSET,
           ADR_FIELD_C_LENGTH, (const char *)record + ADR_FIELD_C_OFFSET, ADR_FIELD_D_LENGTH,
           (const char *)record + ADR_FIELD_D_OFFSET);
    ++listed;
  }
  /* The browse ends on "E" at the end marker, which stands last in every key's order. */
  if (block[ADR_FC_STATUS_OFFSET] != ADR_OUTCOME_END_OF_DATA) return 1;
  if (request(ADR_ACTION_CLOSE) != ADR_OUTCOME_SUCCESS) return 1;
  printf("%d entries\n", listed);
  return listed == 3 ? 0 : 1;
}
