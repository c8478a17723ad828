      * Checks what only the file handler answers, run on the loader's
      * PXADR.DAT in the working directory with DD_ADRFILE naming it,
      * foreign/PXADR.DAT a file of other bytes and no missing/:
      * opens that would change the file, a SELECT with the keys in
      * another order, SELECTs that do not describe it, missing and
      * foreign files, ASSIGN names mapped as GnuCOBOL
      * maps them, ADR-IO holding the file in the same run, START <=
      * on a shared partial key, reads after a START that found
      * nothing straight after OPEN, other files of the program
      * passed on to GnuCOBOL's own handler, and the end of the run
      * with the file open. Displays each check that fails; return
      * code 1 when any did.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. HANDLER-CHECKS.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
       COPY ADRSELECT.
       COPY ADRSELECT REPLACING LEADING ==ADR-FILE== BY ==MAPPED==
                                =="PXADR.DAT"== BY =="ADRFILE"==.
       COPY ADRSELECT REPLACING LEADING ==ADR-FILE== BY ==MISSING==
                    =="PXADR.DAT"== BY =="missing/PXADR.DAT"==.
       COPY ADRSELECT REPLACING LEADING ==ADR-FILE== BY ==FOREIGN==
                    =="PXADR.DAT"== BY =="foreign/PXADR.DAT"==.
           SELECT REORDERED ASSIGN TO "PXADR.DAT"
               ORGANIZATION IS INDEXED ACCESS MODE IS DYNAMIC
               RECORD KEY IS REORDERED-NUMBER
               ALTERNATE RECORD KEY IS REORDERED-FIELD-F
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS REORDERED-KEY-01
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS REORDERED-KEY-03
                   WITH DUPLICATES
               ALTERNATE RECORD KEY IS REORDERED-KEY-02
                   WITH DUPLICATES
               FILE STATUS IS WS-STATUS.
           SELECT SHORT-RECORDS ASSIGN TO "PXADR.DAT"
               ORGANIZATION IS INDEXED ACCESS MODE IS DYNAMIC
               RECORD KEY IS SHORT-NUMBER
               FILE STATUS IS WS-STATUS.
           SELECT FEWER-KEYS ASSIGN TO "PXADR.DAT"
               ORGANIZATION IS INDEXED ACCESS MODE IS DYNAMIC
               RECORD KEY IS FEWER-NUMBER
               ALTERNATE RECORD KEY IS FEWER-KEY-01 WITH DUPLICATES
               FILE STATUS IS WS-STATUS.
           SELECT AS-LINES ASSIGN TO "PXADR.DAT"
               ORGANIZATION IS LINE SEQUENTIAL
               FILE STATUS IS WS-STATUS.
           SELECT REPORT-FILE ASSIGN TO "report.txt"
               ORGANIZATION IS LINE SEQUENTIAL
               FILE STATUS IS WS-STATUS.
           SELECT OTHER-FILE ASSIGN TO "other.dat"
               ORGANIZATION IS INDEXED ACCESS MODE IS DYNAMIC
               RECORD KEY IS OTHER-KEY
               ALTERNATE RECORD KEY IS OTHER-TEXT WITH DUPLICATES
               FILE STATUS IS WS-STATUS.
       DATA DIVISION.
       FILE SECTION.
       COPY ADRFD.
       COPY ADRFD REPLACING LEADING ==ADR-FILE== BY ==MAPPED==.
       COPY ADRFD REPLACING LEADING ==ADR-FILE== BY ==MISSING==.
       COPY ADRFD REPLACING LEADING ==ADR-FILE== BY ==FOREIGN==.
       COPY ADRFD REPLACING LEADING ==ADR-FILE== BY ==REORDERED==.
       FD  SHORT-RECORDS.
       01  SHORT-RECORD.
           05  SHORT-NUMBER            PIC X(8).
           05  FILLER                  PIC X(292).
       FD  FEWER-KEYS.
       01  FEWER-RECORD.
           05  FEWER-NUMBER            PIC X(8).
           05  FILLER                  PIC X(10).
           05  FEWER-KEY-01            PIC X(10).
           05  FILLER                  PIC X(322).
       FD  AS-LINES.
       01  LINE-RECORD                 PIC X(80).
       FD  REPORT-FILE.
       01  REPORT-LINE                 PIC X(40).
       FD  OTHER-FILE.
       01  OTHER-RECORD.
           05  OTHER-KEY               PIC X(4).
           05  OTHER-TEXT              PIC X(10).
       WORKING-STORAGE SECTION.
       01  ADR-FILE-STATUS             PIC X(2).
       01  MAPPED-STATUS               PIC X(2).
       01  MISSING-STATUS              PIC X(2).
       01  FOREIGN-STATUS              PIC X(2).
       01  WS-STATUS                   PIC X(2).
       01  WS-CHECK                    PIC X(40).
       01  WS-GOT                      PIC X(8).
       01  WS-WANT                     PIC X(8).
       01  WS-FAILED                   PIC X VALUE "N".
       COPY FCBLOCK.
       COPY ADRRECORD.
       PROCEDURE DIVISION.
       MAIN-LINE.
           PERFORM OPENS-THAT-CHANGE
           PERFORM CHANGES-WHILE-OPEN
           PERFORM KEYS-IN-ANOTHER-ORDER
           PERFORM SELECTS-THAT-DIFFER
           PERFORM FILES-ELSEWHERE
           PERFORM SHARED-PARTIAL-KEY
           PERFORM FAILED-START-AFTER-OPEN
           PERFORM BESIDE-ADR-IO
           PERFORM OTHER-FILES
           IF WS-FAILED = "Y"
               MOVE 1 TO RETURN-CODE
           END-IF
      *    Left open: the handler closes it as the process ends.
           OPEN INPUT ADR-FILE
           STOP RUN.

      * Changes go through ADR-IO; the file stays as it was.
       OPENS-THAT-CHANGE.
           MOVE "open output" TO WS-CHECK
           OPEN OUTPUT ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "37" TO WS-WANT
           PERFORM EXPECT
           MOVE "open i-o" TO WS-CHECK
           OPEN I-O ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           PERFORM EXPECT
           MOVE "open extend" TO WS-CHECK
           OPEN EXTEND ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           PERFORM EXPECT
           MOVE "open output as lines" TO WS-CHECK
           OPEN OUTPUT AS-LINES
           MOVE WS-STATUS TO WS-GOT
           MOVE "39" TO WS-WANT
           PERFORM EXPECT
           MOVE "first record after the refusals" TO WS-CHECK
           OPEN INPUT ADR-FILE
           READ ADR-FILE NEXT
           MOVE ADR-FILE-NUMBER TO WS-GOT
           MOVE "00000001" TO WS-WANT
           PERFORM EXPECT.

       CHANGES-WHILE-OPEN.
           MOVE "write" TO WS-CHECK
           WRITE ADR-FILE-RECORD
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "48" TO WS-WANT
           PERFORM EXPECT
           MOVE "rewrite" TO WS-CHECK
           REWRITE ADR-FILE-RECORD
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "49" TO WS-WANT
           PERFORM EXPECT
           MOVE "delete" TO WS-CHECK
           DELETE ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           PERFORM EXPECT
           CLOSE ADR-FILE.

      * The alternate keys in another order: each START still uses
      * the key it names.
       KEYS-IN-ANOTHER-ORDER.
           MOVE "start = on field F, declared first" TO WS-CHECK
           OPEN INPUT REORDERED
           MOVE HIGH-VALUES TO REORDERED-FIELD-F
           START REORDERED KEY = REORDERED-FIELD-F
           READ REORDERED NEXT
           READ REORDERED NEXT
           MOVE REORDERED-NUMBER TO WS-GOT
           MOVE "00000001" TO WS-WANT
           PERFORM EXPECT
           MOVE "start = on key 02, declared last" TO WS-CHECK
           MOVE "bcde  bcde" TO REORDERED-KEY-02
           START REORDERED KEY = REORDERED-KEY-02
           READ REORDERED NEXT
           MOVE REORDERED-NUMBER TO WS-GOT
           MOVE "00000195" TO WS-WANT
           PERFORM EXPECT
           CLOSE REORDERED.

       SELECTS-THAT-DIFFER.
           MOVE "300-byte records" TO WS-CHECK
           OPEN INPUT SHORT-RECORDS
           MOVE WS-STATUS TO WS-GOT
           MOVE "39" TO WS-WANT
           PERFORM EXPECT
           MOVE "one alternate key" TO WS-CHECK
           OPEN INPUT FEWER-KEYS
           MOVE WS-STATUS TO WS-GOT
           PERFORM EXPECT
           MOVE "read after the refused open" TO WS-CHECK
           READ FEWER-KEYS NEXT
           MOVE WS-STATUS TO WS-GOT
           MOVE "47" TO WS-WANT
           PERFORM EXPECT.

       FILES-ELSEWHERE.
           MOVE "missing" TO WS-CHECK
           OPEN INPUT MISSING
           MOVE MISSING-STATUS TO WS-GOT
           MOVE "35" TO WS-WANT
           PERFORM EXPECT
           MOVE "foreign" TO WS-CHECK
           OPEN INPUT FOREIGN
           MOVE FOREIGN-STATUS TO WS-GOT
           MOVE "39" TO WS-WANT
           PERFORM EXPECT
           MOVE "close after the failed open" TO WS-CHECK
           CLOSE FOREIGN
           MOVE FOREIGN-STATUS TO WS-GOT
           MOVE "42" TO WS-WANT
           PERFORM EXPECT
           MOVE "ASSIGN name mapped by DD_ADRFILE" TO WS-CHECK
           OPEN INPUT MAPPED
           MOVE MAPPED-STATUS TO WS-GOT
           MOVE "00" TO WS-WANT
           PERFORM EXPECT
           MOVE LOW-VALUES TO MAPPED-RECORD
           MOVE "00000625" TO MAPPED-NUMBER
           READ MAPPED
           MOVE MAPPED-KEY-01 TO WS-GOT
           MOVE "eeee" TO WS-WANT
           PERFORM EXPECT
           CLOSE MAPPED.

      * START <= finds the last record whose leading bytes are not
      * greater: GnuCOBOL's own files stop at the first of the ones
      * equal to the probe (00000126) instead.
       SHARED-PARTIAL-KEY.
           MOVE "start <= b, length 1, on key 02" TO WS-CHECK
           OPEN INPUT ADR-FILE
           MOVE "b" TO ADR-FILE-KEY-02
           START ADR-FILE KEY <= ADR-FILE-KEY-02 WITH LENGTH 1
           READ ADR-FILE NEXT
           MOVE ADR-FILE-NUMBER TO WS-GOT
           MOVE "00000250" TO WS-WANT
           PERFORM EXPECT
           CLOSE ADR-FILE.

      * Before any read there is no record to go back to.
       FAILED-START-AFTER-OPEN.
           OPEN INPUT ADR-FILE
           MOVE "zzzz" TO ADR-FILE-KEY-02
           START ADR-FILE KEY = ADR-FILE-KEY-02
           MOVE "read previous after it" TO WS-CHECK
           READ ADR-FILE PREVIOUS
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "46" TO WS-WANT
           PERFORM EXPECT
           MOVE "read next after it" TO WS-CHECK
           READ ADR-FILE NEXT
           MOVE ADR-FILE-STATUS TO WS-GOT
           PERFORM EXPECT
           CLOSE ADR-FILE.

      * One opener of the file per process: ADR-IO and a SELECT
      * answer each other "61".
       BESIDE-ADR-IO.
           MOVE "02" TO FC-ACTION
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           MOVE "open while ADR-IO has the file" TO WS-CHECK
           OPEN INPUT ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "61" TO WS-WANT
           PERFORM EXPECT
           MOVE "04" TO FC-ACTION
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           MOVE "open after ADR-IO closed it" TO WS-CHECK
           OPEN INPUT ADR-FILE
           MOVE ADR-FILE-STATUS TO WS-GOT
           MOVE "00" TO WS-WANT
           PERFORM EXPECT
           MOVE "ADR-IO open while the SELECT has it" TO WS-CHECK
           MOVE "02" TO FC-ACTION
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           MOVE FC-FILE-STATUS TO WS-GOT
           MOVE "61" TO WS-WANT
           PERFORM EXPECT
           MOVE "a second SELECT of the file" TO WS-CHECK
           OPEN INPUT MAPPED
           MOVE MAPPED-STATUS TO WS-GOT
           PERFORM EXPECT
           CLOSE ADR-FILE.

      * A print file and another indexed file, changed and read back.
       OTHER-FILES.
           MOVE "report file" TO WS-CHECK
           OPEN OUTPUT REPORT-FILE
           MOVE "first line" TO REPORT-LINE
           WRITE REPORT-LINE
           MOVE "second line" TO REPORT-LINE
           WRITE REPORT-LINE
           CLOSE REPORT-FILE
           OPEN INPUT REPORT-FILE
           READ REPORT-FILE
           READ REPORT-FILE
           MOVE REPORT-LINE TO WS-GOT
           MOVE "second l" TO WS-WANT
           PERFORM EXPECT
           READ REPORT-FILE
           MOVE WS-STATUS TO WS-GOT
           MOVE "10" TO WS-WANT
           PERFORM EXPECT
           CLOSE REPORT-FILE
           MOVE "other indexed file" TO WS-CHECK
           OPEN OUTPUT OTHER-FILE
           MOVE "0001same" TO OTHER-RECORD
           WRITE OTHER-RECORD
           MOVE "0002same" TO OTHER-RECORD
           WRITE OTHER-RECORD
           CLOSE OTHER-FILE
           OPEN I-O OTHER-FILE
           MOVE "0001" TO OTHER-KEY
           READ OTHER-FILE
           MOVE "0001else" TO OTHER-RECORD
           REWRITE OTHER-RECORD
           MOVE "same" TO OTHER-TEXT
           START OTHER-FILE KEY = OTHER-TEXT
           READ OTHER-FILE NEXT
           MOVE OTHER-RECORD TO WS-GOT
           MOVE "0002same" TO WS-WANT
           PERFORM EXPECT
           CLOSE OTHER-FILE.

       EXPECT.
           IF WS-GOT NOT = WS-WANT
               DISPLAY WS-CHECK ": " WS-GOT ", expected " WS-WANT
               MOVE "Y" TO WS-FAILED
           END-IF.
