      * ADRSELECT: the SELECT entry of the address file for programs
      * that read it with their own READ, START and READ NEXT (COPY
      * ADRSELECT. in FILE-CONTROL, COPY ADRFD. in the FILE SECTION).
      * Compile with cobc -x -fcallfh=ADRFH ... -ladrio: the file
      * handler ADRFH of libadrio serves the address file and passes
      * every other file of the program on to GnuCOBOL's own.
      * OPEN INPUT only: OPEN I-O, OUTPUT and EXTEND answer "37", since
      * changes go through ADR-IO, which gives the record numbers,
      * derives the keys and keeps the end marker.
      * The program declares 01 ADR-FILE-STATUS PIC X(2). The name is
      * found as GnuCOBOL finds it (COB_FILE_PATH, DD_ names).
           SELECT ADR-FILE ASSIGN TO "PXADR.DAT"
               ORGANIZATION IS INDEXED
               ACCESS MODE IS DYNAMIC
               RECORD KEY IS ADR-FILE-NUMBER
               ALTERNATE RECORD KEY IS ADR-FILE-KEY-02
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS ADR-FILE-KEY-01
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS ADR-FILE-KEY-03
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS ADR-FILE-FIELD-F
                   WITH DUPLICATES
               FILE STATUS IS ADR-FILE-STATUS.
