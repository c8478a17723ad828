/* ADR-IO: the access module of the address file PXADR.DAT.
 *
 * One request per call. The caller fills the 96-byte request block (chiefly its
 * two-digit action code at offset 94) and passes it with a 410-byte address record;
 * the module answers in both, in place, and returns 0. See docs/ for the layouts.
 * A COBOL program reaches it with CALL "ADR-IO" USING FC-BLOCK ADR-RECORD.
 *
 * One set of module state serves the whole process; not thread-safe. */
#ifndef ADR_IO_H_
#define ADR_IO_H_

#ifdef __cplusplus
extern "C" {
#endif

#define ADR_FC_BLOCK_SIZE 96
#define ADR_RECORD_SIZE 410

__attribute__((visibility("default"))) int ADR__IO(unsigned char *fc_block,
                                                   unsigned char *adr_record);

#ifdef __cplusplus
}
#endif

#endif /* ADR_IO_H_ */
