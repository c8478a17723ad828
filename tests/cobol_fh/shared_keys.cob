      * Makes PXADR.DAT in the working directory through ADR-IO: 60
      * entries whose alternate keys take few values, shared in
      * another order than the record numbers', so that every key
      * order interleaves long runs of duplicates. Return code 1 when
      * ADR-IO fails.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. SHARED-KEYS.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY FCBLOCK.
       COPY ADRRECORD.
       01  WS-ENTRY                    PIC 9(4) COMP.
       01  WS-LETTERS                  PIC X(5) VALUE "ABCDE".
       PROCEDURE DIVISION.
       MAIN-LINE.
           MOVE "01" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "03" TO FC-ACTION
           PERFORM CALL-ADR-IO
           PERFORM VARYING WS-ENTRY FROM 1 BY 1 UNTIL WS-ENTRY > 60
               MOVE SPACES TO ADR-RECORD
               MOVE WS-LETTERS(FUNCTION MOD(WS-ENTRY, 3) + 1:1)
                   TO ADR-FIELD-A
               MOVE WS-LETTERS(FUNCTION MOD(WS-ENTRY, 2) + 1:1)
                   TO ADR-FIELD-B
               MOVE WS-LETTERS(FUNCTION MOD(WS-ENTRY * 7, 5) + 1:1)
                   TO ADR-FIELD-C
               MOVE WS-LETTERS(5 - FUNCTION MOD(WS-ENTRY, 4):1)
                   TO ADR-FIELD-D
               COMPUTE ADR-FIELD-F = FUNCTION MOD(WS-ENTRY * 5, 6)
               MOVE "09" TO FC-ACTION
               PERFORM CALL-ADR-IO
           END-PERFORM
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           STOP RUN.

       CALL-ADR-IO.
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           IF FC-STATUS = "F"
               DISPLAY "ADR-IO " FC-ACTION ": " FC-MESSAGE UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF.
