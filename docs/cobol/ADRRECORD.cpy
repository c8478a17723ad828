      * ADR-RECORD: the address record of ADR-IO, 410 bytes.
      * ADR-KEY-02, ADR-KEY-01 and ADR-KEY-03 are derived by ADR-IO
      * from fields A and B, C, and D (lower case); ADR-FIELD-L is
      * never stored and reads back as spaces.
       01  ADR-RECORD.
           05  ADR-NUMBER              PIC 9(8).
           05  ADR-KEY-02              PIC X(10).
           05  ADR-KEY-01              PIC X(10).
           05  ADR-KEY-03              PIC X(10).
           05  ADR-FIELD-A             PIC X(15).
           05  ADR-FIELD-B             PIC X(10).
           05  ADR-FIELD-C             PIC X(25).
           05  ADR-FIELD-D             PIC X(25).
           05  ADR-FIELD-E             PIC X(3).
           05  ADR-FIELD-F             PIC 9(9).
           05  ADR-FIELD-G             PIC X(30).
           05  ADR-FIELD-H             PIC X(30).
           05  ADR-FIELD-I             PIC X(15).
           05  ADR-FIELD-J             PIC X(10).
           05  ADR-FIELD-K             PIC X(140).
           05  ADR-FIELD-L             PIC X(60).
