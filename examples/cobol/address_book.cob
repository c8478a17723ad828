      * A COBOL caller of ADR-IO: makes PXADR.DAT in the working
      * directory, writes three entries and lists them in ADR-KEY-01
      * order (the first ten characters of ADR-FIELD-C, case-folded).
      * The actions are set through the condition names of FCACTION.
      *   cobc -x -fstatic-call -I /usr/share/adrio/cobol
      *        address_book.cob -ladrio
      *   ./address_book
      * (Installed under a prefix P: -I P/share/adrio/cobol, -L P/lib
      * and LD_LIBRARY_PATH=P/lib when it runs.) Ends with return code
      * 0 when every reply is as expected, 1 at the first that is not.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. ADDRESS-BOOK.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY FCBLOCK.
       COPY FCACTION.
       COPY ADRRECORD.
       COPY ADRREASON.
       01  WS-LISTED                   PIC 9(4) VALUE 0.
       PROCEDURE DIVISION.
       MAIN-LINE.
      *    Create leaves the new file open: close it, open for update.
           SET FC-ACTION-CREATE TO TRUE
           PERFORM CALL-ADR-IO
           SET FC-ACTION-CLOSE TO TRUE
           PERFORM CALL-ADR-IO
           SET FC-ACTION-OPEN-INPUT-OUTPUT TO TRUE
           PERFORM CALL-ADR-IO

           MOVE SPACES TO ADR-RECORD
           MOVE "Miller" TO ADR-FIELD-A
           MOVE "Harbour Road 4" TO ADR-FIELD-C
           MOVE "Leith" TO ADR-FIELD-D
           MOVE ZERO TO ADR-FIELD-F
           PERFORM WRITE-ENTRY
           MOVE "Baker" TO ADR-FIELD-A
           MOVE "Castle Street 12" TO ADR-FIELD-C
           MOVE "Perth" TO ADR-FIELD-D
           PERFORM WRITE-ENTRY
           MOVE "Young" TO ADR-FIELD-A
           MOVE "Abbey Lane 7" TO ADR-FIELD-C
           MOVE "Dundee" TO ADR-FIELD-D
           PERFORM WRITE-ENTRY

      *    From the lowest ADR-KEY-01 on; the browse ends on "E" at
      *    the end marker, which stands last in every key's order.
           MOVE "01" TO FC-KEY
           MOVE SPACES TO ADR-RECORD
           SET FC-ACTION-START-NOT-LESS TO TRUE
           PERFORM CALL-ADR-IO
           SET FC-ACTION-READ-NEXT TO TRUE
           PERFORM CALL-ADR-IO
           PERFORM UNTIL FC-STATUS NOT = "S"
               DISPLAY ADR-NUMBER "  " ADR-FIELD-C "  " ADR-FIELD-D
               ADD 1 TO WS-LISTED
               PERFORM CALL-ADR-IO
           END-PERFORM

           SET FC-ACTION-CLOSE TO TRUE
           PERFORM CALL-ADR-IO
           DISPLAY WS-LISTED " entries"
           IF WS-LISTED NOT = 3
               MOVE 1 TO RETURN-CODE
           END-IF
           STOP RUN.

       WRITE-ENTRY.
           SET FC-ACTION-WRITE TO TRUE
           PERFORM CALL-ADR-IO.

       CALL-ADR-IO.
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD
           IF FC-STATUS = "F"
               CALL "ADR-REASON" USING ADR-REASON
               DISPLAY "action " FC-ACTION ": " FC-MESSAGE UPON SYSERR
               DISPLAY "  " ADR-REASON UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF.
