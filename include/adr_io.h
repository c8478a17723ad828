/* ADR-IO: the access module of the address file PXADR.DAT.
 *
 * One request per call. The caller fills the 96-byte request block (chiefly its
 * two-digit action code at offset 94) and passes it with a 410-byte address record;
 * the module answers in both, in place, and returns 0. The names below give the two
 * layouts and the codes; interface.md (installed with the reference pages) what each
 * action reads, writes and answers.
 * A COBOL program reaches it with CALL "ADR-IO" USING FC-BLOCK ADR-RECORD.
 *
 * A null block or record (a COBOL caller passing OMITTED) is refused: nothing changes,
 * not even the module state, and the call returns ADR_IO_NULL_ARGUMENT.
 *
 * One set of module state serves the whole process. Calls from several threads are
 * served one at a time, in the order they take the module's lock. After fork() the
 * child holds the file closed: it may open it anew beside the parent, as any other
 * process may (interface.md, "Sharing").
 *
 * ADR__REASON: why this thread's last ADR__IO request failed, in words, for a program to
 * log or show. It fills the caller's ADR_REASON_SIZE bytes, space-padded, with the reason
 * of that request when it answered "F", or "S" with a file status of class 3, 4 or 9
 * (so "47", "48", "49" have theirs): the status, its meaning and the reason the system,
 * LMDB or the server gave ("file status 37, permission denied: open: Permission denied"),
 * or, for a refusal made without a file operation ("File is already open."), the
 * module's own. After any other answer, and before the thread's first request, it fills
 * spaces. A password or connection string never appears in it. A null argument is
 * refused with ADR_IO_NULL_ARGUMENT; otherwise it returns 0. A COBOL program reaches it
 * with CALL "ADR-REASON" USING ADR-REASON (copybook ADRREASON.cpy). Since 1.2. */
#ifndef ADR_IO_H_
#define ADR_IO_H_

#ifdef __cplusplus
extern "C" {
#endif

#define ADR_FC_BLOCK_SIZE 96
#define ADR_RECORD_SIZE 410
#define ADR_IO_NULL_ARGUMENT (-1)
#define ADR_REASON_SIZE 200

/* FC-BLOCK, the request block: each field's offset and length in bytes. */
#define ADR_FC_STATUS_OFFSET 0 /* out: an ADR_OUTCOME_ letter */
#define ADR_FC_STATUS_LENGTH 1
#define ADR_FC_MESSAGE_OFFSET 1 /* out: the reply text, padded with spaces */
#define ADR_FC_MESSAGE_LENGTH 80
#define ADR_FC_PERCENT_OFFSET 81 /* nine digits: percent times 1,000,000 */
#define ADR_FC_PERCENT_LENGTH 9
#define ADR_FC_FILE_STATUS_OFFSET 90 /* out: an ADR_FILE_STATUS_ code */
#define ADR_FC_FILE_STATUS_LENGTH 2
#define ADR_FC_KEY_OFFSET 92 /* in: an ADR_FC_KEY_ code, the key of reference */
#define ADR_FC_KEY_LENGTH 2
#define ADR_FC_ACTION_OFFSET 94 /* in: an ADR_ACTION_ code */
#define ADR_FC_ACTION_LENGTH 2

/* FC-ACTION: the fifteen actions, each two characters (copy ADR_FC_ACTION_LENGTH bytes). */
#define ADR_ACTION_CREATE "01"
#define ADR_ACTION_OPEN_INPUT "02"
#define ADR_ACTION_OPEN_INPUT_OUTPUT "03"
#define ADR_ACTION_CLOSE "04"
#define ADR_ACTION_READ "05"
#define ADR_ACTION_READ_NEXT "06"
#define ADR_ACTION_READ_PRIOR "07"
#define ADR_ACTION_REWRITE "08"
#define ADR_ACTION_WRITE "09"
#define ADR_ACTION_DELETE "10"
#define ADR_ACTION_START_AT_PERCENT "11"
#define ADR_ACTION_START_EQUAL "12"
#define ADR_ACTION_START_GREATER "13"
#define ADR_ACTION_START_NOT_LESS "14"
#define ADR_ACTION_START_GREATER_OR_EQUAL "15"

/* FC-KEY: the key a positioning and the browse after it follow. */
#define ADR_FC_KEY_NUMBER "00"
#define ADR_FC_KEY_KEY_01 "01"
#define ADR_FC_KEY_KEY_02 "02"
#define ADR_FC_KEY_KEY_03 "03"
#define ADR_FC_KEY_FIELD_F "04"

/* FC-STATUS: the outcome of a request. */
#define ADR_OUTCOME_SUCCESS 'S'
#define ADR_OUTCOME_FAILURE 'F'
#define ADR_OUTCOME_END_OF_DATA 'E'

/* FC-FILE-STATUS: the status of the module's last file operation (docs: interface.md). */
#define ADR_FILE_STATUS_OK "00"
#define ADR_FILE_STATUS_AT_END "10"
#define ADR_FILE_STATUS_DUPLICATE_KEY "22"
#define ADR_FILE_STATUS_NOT_FOUND "23"
#define ADR_FILE_STATUS_OUT_OF_RANGE "24"
#define ADR_FILE_STATUS_IO_ERROR "30"
#define ADR_FILE_STATUS_MISSING "35"
#define ADR_FILE_STATUS_DENIED "37"
#define ADR_FILE_STATUS_FOREIGN "39"
#define ADR_FILE_STATUS_READ_NOT_ALLOWED "47"
#define ADR_FILE_STATUS_WRITE_NOT_ALLOWED "48"
#define ADR_FILE_STATUS_UPDATE_NOT_ALLOWED "49"
#define ADR_FILE_STATUS_IN_USE "61"
#define ADR_FILE_STATUS_CHANGED "9C"

/* ADR-RECORD, the address record: each field's offset and length in bytes. The first
 * ADR_FILE_RECORD_SIZE bytes are stored; ADR-FIELD-L never is. */
#define ADR_FILE_RECORD_SIZE 350
#define ADR_NUMBER_OFFSET 0 /* eight digits, given by Write */
#define ADR_NUMBER_LENGTH 8
#define ADR_KEY_02_OFFSET 8 /* derived by the module from ADR-FIELD-A and -B */
#define ADR_KEY_02_LENGTH 10
#define ADR_KEY_01_OFFSET 18 /* derived from ADR-FIELD-C */
#define ADR_KEY_01_LENGTH 10
#define ADR_KEY_03_OFFSET 28 /* derived from ADR-FIELD-D */
#define ADR_KEY_03_LENGTH 10
#define ADR_FIELD_A_OFFSET 38
#define ADR_FIELD_A_LENGTH 15
#define ADR_FIELD_B_OFFSET 53
#define ADR_FIELD_B_LENGTH 10
#define ADR_FIELD_C_OFFSET 63
#define ADR_FIELD_C_LENGTH 25
#define ADR_FIELD_D_OFFSET 88
#define ADR_FIELD_D_LENGTH 25
#define ADR_FIELD_E_OFFSET 113
#define ADR_FIELD_E_LENGTH 3
#define ADR_FIELD_F_OFFSET 116 /* nine digits, an alternate key */
#define ADR_FIELD_F_LENGTH 9
#define ADR_FIELD_G_OFFSET 125
#define ADR_FIELD_G_LENGTH 30
#define ADR_FIELD_H_OFFSET 155
#define ADR_FIELD_H_LENGTH 30
#define ADR_FIELD_I_OFFSET 185
#define ADR_FIELD_I_LENGTH 15
#define ADR_FIELD_J_OFFSET 200
#define ADR_FIELD_J_LENGTH 10
#define ADR_FIELD_K_OFFSET 210
#define ADR_FIELD_K_LENGTH 140
#define ADR_FIELD_L_OFFSET 350
#define ADR_FIELD_L_LENGTH 60

__attribute__((visibility("default"))) int ADR__IO(unsigned char *fc_block,
                                                   unsigned char *adr_record);
__attribute__((visibility("default"))) int ADR__REASON(unsigned char *reason);

#ifdef __cplusplus
}
#endif

#endif /* ADR_IO_H_ */
