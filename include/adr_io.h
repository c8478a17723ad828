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
 * child holds the file closed: it may open it anew beside the parent, as any other
 * process may (docs/interface.md, "Sharing"). */
#ifndef ADR_IO_H_
#define ADR_IO_H_

#ifdef __cplusplus
extern "C" {
#endif

#define ADR_FC_BLOCK_SIZE 96
#define ADR_RECORD_SIZE 410
#define ADR_IO_NULL_ARGUMENT (-1)

__attribute__((visibility("default"))) int ADR__IO(unsigned char *fc_block,
                                                   unsigned char *adr_record);

#ifdef __cplusplus
}
#endif

#endif /* ADR_IO_H_ */
