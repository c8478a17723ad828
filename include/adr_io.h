/* ADR-IO: the access module of the address file PXADR.DAT.
 *
 * One request per call. The caller fills the 96-byte request block (chiefly its
 * two-digit action code at offset 94) and passes it with a 410-byte address record;
 * the module answers in both, in place, and returns 0. See docs/ for the layouts.
 * A COBOL program reaches it with CALL "ADR-IO" USING FC-BLOCK ADR-RECORD.
 *
 * A null block or record (a COBOL caller passing OMITTED) is refused: nothing changes,
 * not even the module state, and the call returns ADR_IO_NULL_ARGUMENT.
 *
 * One set of module state serves the whole process. Calls from several threads are
 * served one at a time, in the order they take the module's lock. After fork() the
 * child holds the file closed: it may open it again once no other process holds it.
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

__attribute__((visibility("default"))) int ADR__IO(unsigned char *fc_block,
                                                   unsigned char *adr_record);
__attribute__((visibility("default"))) int ADR__REASON(unsigned char *reason);

#ifdef __cplusplus
}
#endif

#endif /* ADR_IO_H_ */
