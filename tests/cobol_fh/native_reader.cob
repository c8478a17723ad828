      * Reads the address file with COBOL's own verbs and displays
      * every status and every record read, one line each. Run once
      * through the file handler on the loader's file and once by
      * GnuCOBOL itself on its indexed copy: the two outputs must
      * agree line by line. Covers a forward and a backward pass in
      * each key order, START with every relation on every key, full
      * and partial, on present, missing and duplicated values and
      * past either end, keyed READs, reads after the end and the
      * statuses of a closed or reopened file. (A START <= with a
      * partial key that several values share is left to
      * handler_checks.cob: there GnuCOBOL's own files stop at the
      * first of them.)
       IDENTIFICATION DIVISION.
       PROGRAM-ID. NATIVE-READER.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
       COPY ADRSELECT.
       DATA DIVISION.
       FILE SECTION.
       COPY ADRFD.
       WORKING-STORAGE SECTION.
       01  ADR-FILE-STATUS             PIC X(2).
      * The key of a probe: 1 the record number, 2 to 5 the alternate
      * keys in record order; its offset and length in the record.
       01  WS-KEY                      PIC 9.
       01  WS-KEY-TABLE.
           05  FILLER PIC X(5) VALUE "00108".
           05  FILLER PIC X(5) VALUE "00910".
           05  FILLER PIC X(5) VALUE "01910".
           05  FILLER PIC X(5) VALUE "02910".
           05  FILLER PIC X(5) VALUE "11709".
       01  FILLER REDEFINES WS-KEY-TABLE.
           05  WS-KEY-FIELD            OCCURS 5.
               10  WS-KEY-OFFSET       PIC 9(3).
               10  WS-KEY-LENGTH       PIC 9(2).
      * A START: its relation, the length it compares (0: the key's
      * full length) and the value in the key's place.
       01  WS-PROBE.
           05  WS-RELATION             PIC X(2).
           05  FILLER                  PIC X.
           05  WS-LENGTH               PIC 9(2).
           05  WS-VALUE                PIC X(10).
      * The reads after a START or keyed READ: N next, P previous.
       01  WS-WALK                     PIC X(4).
       01  WS-STEP                     PIC 9.
       01  WS-LABEL                    PIC X(40).
       01  WS-PASS-END                 PIC X.
      * "finds-only" on the command line: no reads after a START or
      * READ that found nothing. Where GnuCOBOL's own files go on from
      * a miss depends on their cursors; it agrees with the handler
      * where the miss keeps the key of reference's order, as in the
      * loader's file, not in general.
       01  WS-ARGUMENT                 PIC X(20).
       PROCEDURE DIVISION.
       MAIN-LINE.
           ACCEPT WS-ARGUMENT FROM COMMAND-LINE
           PERFORM CLOSED-FILE
           OPEN INPUT ADR-FILE
           MOVE "open" TO WS-LABEL
           PERFORM SHOW-STATUS
           MOVE "after open" TO WS-LABEL
           PERFORM READ-ALL-NEXT
           PERFORM READ-NEXT
           PERFORM READ-PREVIOUS
           PERFORM REOPEN
           MOVE "after reopen" TO WS-LABEL
           PERFORM READ-PREVIOUS
           PERFORM READ-NEXT
           PERFORM KEY-PASSES
           PERFORM START-PROBES
           PERFORM READ-PROBES
           CLOSE ADR-FILE
           MOVE "close" TO WS-LABEL
           PERFORM SHOW-STATUS
           PERFORM CLOSED-FILE
           STOP RUN.

      * Statuses of a file that is not open, then a second open.
       CLOSED-FILE.
           MOVE "closed" TO WS-LABEL
           READ ADR-FILE NEXT
           PERFORM SHOW-STATUS
           READ ADR-FILE PREVIOUS
           PERFORM SHOW-STATUS
           MOVE LOW-VALUES TO ADR-FILE-RECORD
           READ ADR-FILE
           PERFORM SHOW-STATUS
           START ADR-FILE KEY IS >= ADR-FILE-KEY-01
           PERFORM SHOW-STATUS
           CLOSE ADR-FILE
           PERFORM SHOW-STATUS
           OPEN INPUT ADR-FILE
           MOVE "open twice" TO WS-LABEL
           OPEN INPUT ADR-FILE
           PERFORM SHOW-STATUS
           CLOSE ADR-FILE.

       REOPEN.
           CLOSE ADR-FILE
           OPEN INPUT ADR-FILE
           MOVE "reopen" TO WS-LABEL
           PERFORM SHOW-STATUS.

      * In each key order: every record forward from the lowest value,
      * then backward from the highest, and the reads past each end.
       KEY-PASSES.
           PERFORM VARYING WS-KEY FROM 1 BY 1 UNTIL WS-KEY > 5
               MOVE ">=" TO WS-RELATION
               MOVE 0 TO WS-LENGTH
               MOVE LOW-VALUES TO WS-VALUE
               PERFORM START-KEY
               PERFORM READ-ALL-NEXT
               PERFORM READ-NEXT
               PERFORM READ-PREVIOUS
               MOVE "<=" TO WS-RELATION
               MOVE HIGH-VALUES TO WS-VALUE
               PERFORM START-KEY
               PERFORM READ-ALL-PREVIOUS
               PERFORM READ-PREVIOUS
               PERFORM READ-NEXT
           END-PERFORM
           MOVE 1 TO WS-KEY
           MOVE "FI" TO WS-RELATION
           PERFORM START-KEY
           PERFORM READ-ALL-NEXT
           MOVE "LA" TO WS-RELATION
           PERFORM START-KEY
           PERFORM READ-ALL-PREVIOUS.

       START-PROBES.
           MOVE 1 TO WS-KEY
           MOVE "=  0000000100" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  0000000000" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  0000000626" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  0000000625" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">= 0000000300" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  0000000001" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  0000000300" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 0000000300" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  06000003" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  06000003" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  06000003" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 0600000X" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  019" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">= 017" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           PERFORM PROBE-ENDS

           MOVE 2 TO WS-KEY
           MOVE "=  00bcde  bcde" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  00bcde  bcdf" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">= 00bcde  bcdf" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  00aaaa  aaaa" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 00aaaa  aaaa" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  00eeee  eeee" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  03bcd" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  03bcd" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  01b" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 02bz" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  07bcde  b" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           PERFORM PROBE-ENDS

           MOVE 3 TO WS-KEY
           MOVE "=  00cdea" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  00cdeaa" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  00cdea" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  00cdea" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  02dd" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 02dz" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  04eeee" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  01f" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           PERFORM PROBE-ENDS

           MOVE 4 TO WS-KEY
           MOVE ">= 00d" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 00d" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  01a" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           PERFORM PROBE-ENDS

           MOVE 5 TO WS-KEY
      *    Key 5: every entry and the end marker share the value
      *    HIGH-VALUES, written in the order of their numbers.
           MOVE "=  00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">= 00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  01" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 03" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  00000000000" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  00000000000" TO WS-PROBE
           PERFORM PROBE-BOTH-WAYS
           PERFORM PROBE-ENDS

           MOVE "FI" TO WS-RELATION
           PERFORM PROBE-BOTH-WAYS
           MOVE "LA" TO WS-RELATION
           PERFORM PROBE-BOTH-WAYS.

      * Starts at and past either end of the key in WS-KEY.
       PROBE-ENDS.
           MOVE "=  00" TO WS-PROBE
           MOVE LOW-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  00" TO WS-PROBE
           MOVE LOW-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<= 00" TO WS-PROBE
           MOVE LOW-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "=  00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE ">  00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS
           MOVE "<  00" TO WS-PROBE
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM PROBE-BOTH-WAYS.

      * The START of the probe, then reads each way; a START that
      * fails shows where the reads after it stand.
       PROBE-BOTH-WAYS.
           PERFORM START-KEY
           MOVE "NNPP" TO WS-WALK
           PERFORM WALK
           PERFORM START-KEY
           MOVE "PPNN" TO WS-WALK
           PERFORM WALK.

       READ-PROBES.
           MOVE 1 TO WS-KEY
           MOVE "00000100" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE "00000000" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE 2 TO WS-KEY
           MOVE "bcde  bcde" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE "bcde  bcdf" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE 3 TO WS-KEY
           MOVE "eeee" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE "BCDE" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE 4 TO WS-KEY
           MOVE "aaab" TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE 5 TO WS-KEY
           MOVE HIGH-VALUES TO WS-VALUE
           PERFORM READ-BY-KEY
           MOVE "000000000" TO WS-VALUE
           PERFORM READ-BY-KEY.

      * WS-LENGTH 0 stands for the key's full length.
       START-KEY.
           IF WS-LENGTH = 0
               MOVE WS-KEY-LENGTH(WS-KEY) TO WS-LENGTH
           END-IF
           PERFORM PUT-KEY-VALUE
           MOVE SPACES TO WS-LABEL
           STRING "start " WS-KEY " " WS-RELATION " " WS-LENGTH " "
               WS-VALUE DELIMITED BY SIZE INTO WS-LABEL
           EVALUATE WS-RELATION ALSO WS-KEY
             WHEN "FI" ALSO ANY
               START ADR-FILE FIRST
             WHEN "LA" ALSO ANY
               START ADR-FILE LAST
             WHEN "= " ALSO 1
               START ADR-FILE KEY = ADR-FILE-NUMBER
                   WITH LENGTH WS-LENGTH
             WHEN "= " ALSO 2
               START ADR-FILE KEY = ADR-FILE-KEY-02
                   WITH LENGTH WS-LENGTH
             WHEN "= " ALSO 3
               START ADR-FILE KEY = ADR-FILE-KEY-01
                   WITH LENGTH WS-LENGTH
             WHEN "= " ALSO 4
               START ADR-FILE KEY = ADR-FILE-KEY-03
                   WITH LENGTH WS-LENGTH
             WHEN "= " ALSO 5
               START ADR-FILE KEY = ADR-FILE-FIELD-F
                   WITH LENGTH WS-LENGTH
             WHEN ">" ALSO 1
               START ADR-FILE KEY > ADR-FILE-NUMBER
                   WITH LENGTH WS-LENGTH
             WHEN ">" ALSO 2
               START ADR-FILE KEY > ADR-FILE-KEY-02
                   WITH LENGTH WS-LENGTH
             WHEN ">" ALSO 3
               START ADR-FILE KEY > ADR-FILE-KEY-01
                   WITH LENGTH WS-LENGTH
             WHEN ">" ALSO 4
               START ADR-FILE KEY > ADR-FILE-KEY-03
                   WITH LENGTH WS-LENGTH
             WHEN ">" ALSO 5
               START ADR-FILE KEY > ADR-FILE-FIELD-F
                   WITH LENGTH WS-LENGTH
             WHEN ">=" ALSO 1
               START ADR-FILE KEY NOT LESS ADR-FILE-NUMBER
                   WITH LENGTH WS-LENGTH
             WHEN ">=" ALSO 2
               START ADR-FILE KEY >= ADR-FILE-KEY-02
                   WITH LENGTH WS-LENGTH
             WHEN ">=" ALSO 3
               START ADR-FILE KEY >= ADR-FILE-KEY-01
                   WITH LENGTH WS-LENGTH
             WHEN ">=" ALSO 4
               START ADR-FILE KEY >= ADR-FILE-KEY-03
                   WITH LENGTH WS-LENGTH
             WHEN ">=" ALSO 5
               START ADR-FILE KEY >= ADR-FILE-FIELD-F
                   WITH LENGTH WS-LENGTH
             WHEN "<" ALSO 1
               START ADR-FILE KEY < ADR-FILE-NUMBER
                   WITH LENGTH WS-LENGTH
             WHEN "<" ALSO 2
               START ADR-FILE KEY < ADR-FILE-KEY-02
                   WITH LENGTH WS-LENGTH
             WHEN "<" ALSO 3
               START ADR-FILE KEY < ADR-FILE-KEY-01
                   WITH LENGTH WS-LENGTH
             WHEN "<" ALSO 4
               START ADR-FILE KEY < ADR-FILE-KEY-03
                   WITH LENGTH WS-LENGTH
             WHEN "<" ALSO 5
               START ADR-FILE KEY < ADR-FILE-FIELD-F
                   WITH LENGTH WS-LENGTH
             WHEN "<=" ALSO 1
               START ADR-FILE KEY NOT GREATER ADR-FILE-NUMBER
                   WITH LENGTH WS-LENGTH
             WHEN "<=" ALSO 2
               START ADR-FILE KEY <= ADR-FILE-KEY-02
                   WITH LENGTH WS-LENGTH
             WHEN "<=" ALSO 3
               START ADR-FILE KEY <= ADR-FILE-KEY-01
                   WITH LENGTH WS-LENGTH
             WHEN "<=" ALSO 4
               START ADR-FILE KEY <= ADR-FILE-KEY-03
                   WITH LENGTH WS-LENGTH
             WHEN "<=" ALSO 5
               START ADR-FILE KEY <= ADR-FILE-FIELD-F
                   WITH LENGTH WS-LENGTH
           END-EVALUATE
           PERFORM SHOW-STATUS.

       READ-BY-KEY.
           PERFORM PUT-KEY-VALUE
           MOVE SPACES TO WS-LABEL
           STRING "read key " WS-KEY " " WS-VALUE
               DELIMITED BY SIZE INTO WS-LABEL
           EVALUATE WS-KEY
             WHEN 1
               READ ADR-FILE KEY IS ADR-FILE-NUMBER
             WHEN 2
               READ ADR-FILE KEY IS ADR-FILE-KEY-02
             WHEN 3
               READ ADR-FILE KEY IS ADR-FILE-KEY-01
             WHEN 4
               READ ADR-FILE KEY IS ADR-FILE-KEY-03
             WHEN 5
               READ ADR-FILE KEY IS ADR-FILE-FIELD-F
           END-EVALUATE
           DISPLAY WS-LABEL " " NO ADVANCING
           PERFORM SHOW-READ
           MOVE "NNPP" TO WS-WALK
           PERFORM WALK.

      * The probe's value in its key's place, the rest of the record
      * spaces: the handler must read the key from its own bytes.
       PUT-KEY-VALUE.
           MOVE SPACES TO ADR-FILE-RECORD
           MOVE WS-VALUE TO ADR-FILE-RECORD(
               WS-KEY-OFFSET(WS-KEY) : WS-KEY-LENGTH(WS-KEY)).

       WALK.
           IF ADR-FILE-STATUS NOT = "00" AND WS-ARGUMENT = "finds-only"
               EXIT PARAGRAPH
           END-IF
           PERFORM VARYING WS-STEP FROM 1 BY 1 UNTIL WS-STEP > 4
               IF WS-WALK(WS-STEP:1) = "N"
                   PERFORM READ-NEXT
               ELSE
                   PERFORM READ-PREVIOUS
               END-IF
           END-PERFORM.

       READ-ALL-NEXT.
           MOVE "N" TO WS-PASS-END
           PERFORM UNTIL WS-PASS-END = "Y"
               PERFORM READ-NEXT
               IF ADR-FILE-STATUS NOT = "00"
                   MOVE "Y" TO WS-PASS-END
               END-IF
           END-PERFORM.

       READ-ALL-PREVIOUS.
           MOVE "N" TO WS-PASS-END
           PERFORM UNTIL WS-PASS-END = "Y"
               PERFORM READ-PREVIOUS
               IF ADR-FILE-STATUS NOT = "00"
                   MOVE "Y" TO WS-PASS-END
               END-IF
           END-PERFORM.

       READ-NEXT.
           READ ADR-FILE NEXT
           DISPLAY "  next " NO ADVANCING
           PERFORM SHOW-READ.

       READ-PREVIOUS.
           READ ADR-FILE PREVIOUS
           DISPLAY "  previous " NO ADVANCING
           PERFORM SHOW-READ.

       SHOW-READ.
           IF ADR-FILE-STATUS = "00"
               DISPLAY ADR-FILE-STATUS " " ADR-FILE-RECORD
           ELSE
               DISPLAY ADR-FILE-STATUS
           END-IF.

       SHOW-STATUS.
           DISPLAY WS-LABEL " " ADR-FILE-STATUS.
