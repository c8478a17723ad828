      * A COBOL report that reads the address file with COBOL's own
      * verbs, through the file handler ADRFH of libadrio: every entry
      * in ADR-KEY-03 order (the first ten characters of ADR-FIELD-D,
      * the town, case-folded), then how many there are. Run it where
      * address_book (or adr-load) has made PXADR.DAT.
      *   cobc -x -fcallfh=ADRFH -I /usr/share/adrio/cobol
      *        town_report.cob -ladrio
      *   ./town_report
      * (Installed under a prefix P: -I P/share/adrio/cobol, -L P/lib
      * and LD_LIBRARY_PATH=P/lib when it runs.) Ends with return code
      * 0, or 1 when the file cannot be read.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. TOWN-REPORT.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
       COPY ADRSELECT.
       DATA DIVISION.
       FILE SECTION.
       COPY ADRFD.
       WORKING-STORAGE SECTION.
       01  ADR-FILE-STATUS             PIC X(2).
       01  WS-COUNT                    PIC 9(8) VALUE 0.
       PROCEDURE DIVISION.
       MAIN-LINE.
           OPEN INPUT ADR-FILE
           IF ADR-FILE-STATUS NOT = "00"
               DISPLAY "open: file status " ADR-FILE-STATUS UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF
           MOVE LOW-VALUES TO ADR-FILE-KEY-03
           START ADR-FILE KEY IS NOT LESS THAN ADR-FILE-KEY-03
           PERFORM UNTIL ADR-FILE-STATUS NOT = "00"
               READ ADR-FILE NEXT RECORD
               IF ADR-FILE-STATUS = "00"
      *            The end marker, all HIGH-VALUES, is no entry.
                   IF ADR-FILE-RECORD = HIGH-VALUES
                       MOVE "10" TO ADR-FILE-STATUS
                   ELSE
                       DISPLAY ADR-FILE-FIELD-D "  " ADR-FILE-NUMBER
                           "  " ADR-FILE-FIELD-A
                       ADD 1 TO WS-COUNT
                   END-IF
               END-IF
           END-PERFORM
           IF ADR-FILE-STATUS NOT = "10"
               DISPLAY "read: file status " ADR-FILE-STATUS UPON SYSERR
               MOVE 1 TO RETURN-CODE
           END-IF
           CLOSE ADR-FILE
           DISPLAY WS-COUNT " entries"
           STOP RUN.
