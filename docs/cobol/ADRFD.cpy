      * ADRFD: the file description of the address file (see
      * ADRSELECT), its 350-byte stored record. The fields are those
      * of ADRRECORD without ADR-FIELD-L. Duplicates of the alternate
      * keys come back in the order their entries were written; the
      * end marker, 350 bytes HIGH-VALUES, is the last record in every
      * key order.
       FD  ADR-FILE.
       01  ADR-FILE-RECORD.
           05  ADR-FILE-NUMBER         PIC 9(8).
           05  ADR-FILE-KEY-02         PIC X(10).
           05  ADR-FILE-KEY-01         PIC X(10).
           05  ADR-FILE-KEY-03         PIC X(10).
           05  ADR-FILE-FIELD-A        PIC X(15).
           05  ADR-FILE-FIELD-B        PIC X(10).
           05  ADR-FILE-FIELD-C        PIC X(25).
           05  ADR-FILE-FIELD-D        PIC X(25).
           05  ADR-FILE-FIELD-E        PIC X(3).
           05  ADR-FILE-FIELD-F        PIC 9(9).
           05  ADR-FILE-FIELD-G        PIC X(30).
           05  ADR-FILE-FIELD-H        PIC X(30).
           05  ADR-FILE-FIELD-I        PIC X(15).
           05  ADR-FILE-FIELD-J        PIC X(10).
           05  ADR-FILE-FIELD-K        PIC X(140).
