      * Writes GnuCOBOL's own indexed copy of the address file: reads
      * PXADR.DAT in the working directory through ADR-IO and writes
      * its entries to the file that ADRSELECT names, in the loader's
      * order (the end marker first, then the entries by number).
      * Compiled without -fcallfh and run with COB_FILE_PATH set to
      * the copy's directory. Return code 1 at the first failure.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. NATIVE-COPY.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
       COPY ADRSELECT.
       DATA DIVISION.
       FILE SECTION.
       COPY ADRFD.
       WORKING-STORAGE SECTION.
       01  ADR-FILE-STATUS             PIC X(2).
       COPY FCBLOCK.
       COPY ADRRECORD.
       PROCEDURE DIVISION.
       MAIN-LINE.
           OPEN OUTPUT ADR-FILE
           IF ADR-FILE-STATUS NOT = "00"
               DISPLAY "open output: " ADR-FILE-STATUS UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF
           MOVE HIGH-VALUES TO ADR-FILE-RECORD
           PERFORM WRITE-COPY

           MOVE "02" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE LOW-VALUES TO ADR-RECORD
           MOVE "00" TO FC-KEY
           MOVE "14" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "06" TO FC-ACTION
           PERFORM CALL-ADR-IO
           PERFORM UNTIL FC-STATUS = "E"
               MOVE ADR-RECORD(1:350) TO ADR-FILE-RECORD
               PERFORM WRITE-COPY
               PERFORM CALL-ADR-IO
           END-PERFORM
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           CLOSE ADR-FILE
           STOP RUN.

       CALL-ADR-IO.
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           IF FC-STATUS = "F"
               DISPLAY "ADR-IO " FC-ACTION ": " FC-MESSAGE UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF.

       WRITE-COPY.
      *    "02": the record has a duplicate key value, as intended.
           WRITE ADR-FILE-RECORD
           IF ADR-FILE-STATUS NOT = "00" AND NOT = "02"
               DISPLAY "write " ADR-FILE-NUMBER ": " ADR-FILE-STATUS
                   UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF.
