      * A COBOL caller of ADR-IO: creates PXADR.DAT in the working
      * directory, writes three entries, reads one, browses in key 01
      * order, starts at a percentage of key 04 and reopens the file,
      * checking every reply, and the reason ADR-REASON gives after a
      * refusal and after a success. Ends with return code 0 when every
      * reply is as expected, 1 at the first one that is not.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. ADR-CALLER.
       DATA DIVISION.
       WORKING-STORAGE SECTION.
       COPY FCBLOCK.
       COPY ADRRECORD.
       COPY ADRREASON.
       01  WS-WANT-REASON              PIC X(200).
       01  WS-STEP                     PIC X(40).
       01  WS-WANT-STATUS              PIC X(1).
       01  WS-WANT-FILE-STATUS         PIC X(2).
       01  WS-WANT-MESSAGE             PIC X(80).
       01  WS-WANT-NUMBER              PIC 9(8).
       01  WS-WANT-PERCENT             PIC 9(9).
       01  WS-WANT-TEXT                PIC X(25).
       01  WS-ENTRY.
           05  WS-A                    PIC X(15).
           05  WS-B                    PIC X(10).
           05  WS-C                    PIC X(25).
           05  WS-D                    PIC X(25).
           05  WS-F                    PIC 9(9).
       PROCEDURE DIVISION.
       MAIN-LINE.
           IF LENGTH OF FC-BLOCK NOT = 96
              OR LENGTH OF ADR-RECORD NOT = 410
               DISPLAY "layout lengths differ from 96 and 410"
                   UPON SYSERR
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF

      *    Create ends on a read before the end marker, which finds
      *    none ("10"); no message has been set yet in this run.
           MOVE "create" TO WS-STEP
           MOVE "01" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "S" TO WS-WANT-STATUS
           MOVE "10" TO WS-WANT-FILE-STATUS
           MOVE LOW-VALUES TO WS-WANT-MESSAGE
           MOVE "Address File-Create: " TO WS-WANT-MESSAGE(1:21)
           PERFORM EXPECT-REPLY

           MOVE "close after create" TO WS-STEP
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Close: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS

      *    A file with no entries: the open's last read finds none,
      *    and the reply keeps the message of the close before it.
           MOVE "open input-output" TO WS-STEP
           MOVE "03" TO FC-ACTION
           MOVE "01" TO FC-KEY
           PERFORM CALL-ADR-IO
           MOVE "S" TO WS-WANT-STATUS
           MOVE "10" TO WS-WANT-FILE-STATUS
           MOVE
           "Address File-Open Input/Output: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-REPLY
           PERFORM EXPECT-OPEN-RESULT

           MOVE "write 1" TO WS-STEP
           MOVE "Smith" TO WS-A
           MOVE "Anna" TO WS-B
           MOVE "Harbour Road" TO WS-C
           MOVE "Leeds" TO WS-D
           MOVE 300 TO WS-F
           MOVE 1 TO WS-WANT-NUMBER
           PERFORM WRITE-ENTRY

           MOVE "write 2" TO WS-STEP
           MOVE "Jones" TO WS-A
           MOVE "Bill" TO WS-B
           MOVE "Abbey Lane" TO WS-C
           MOVE "York" TO WS-D
           MOVE 100 TO WS-F
           MOVE 2 TO WS-WANT-NUMBER
           PERFORM WRITE-ENTRY

           MOVE "write 3" TO WS-STEP
           MOVE "Brown" TO WS-A
           MOVE "Carl" TO WS-B
           MOVE "MILL STREET" TO WS-C
           MOVE "Bath" TO WS-D
           MOVE 200 TO WS-F
           MOVE 3 TO WS-WANT-NUMBER
           PERFORM WRITE-ENTRY

      *    Read leaves position 80 of FC-MESSAGE as the caller had it.
           MOVE "read 2" TO WS-STEP
           MOVE ALL "*" TO FC-MESSAGE
           MOVE ALL "x" TO ADR-RECORD
           MOVE 2 TO ADR-NUMBER
           MOVE "05" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Read: Successful file operation."
               TO WS-WANT-MESSAGE
           MOVE "*" TO WS-WANT-MESSAGE(80:1)
           PERFORM EXPECT-SUCCESS
           MOVE 2 TO WS-WANT-NUMBER
           MOVE "Abbey Lane" TO WS-WANT-TEXT
           PERFORM EXPECT-ENTRY
           IF ADR-KEY-01 NOT = "abbey lane"
              OR ADR-KEY-02 NOT = "jones bill"
              OR ADR-KEY-03 NOT = "york"
              OR ADR-FIELD-F NOT = 100
              OR ADR-FIELD-L NOT = SPACES
               PERFORM FAIL-RECORD
           END-IF

           MOVE "read of a missing number" TO WS-STEP
           MOVE 9 TO ADR-NUMBER
           MOVE "05" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "F" TO WS-WANT-STATUS
           MOVE "23" TO WS-WANT-FILE-STATUS
           MOVE "Address File-Read: Invalid key (record not found)."
               TO WS-WANT-MESSAGE
           MOVE "*" TO WS-WANT-MESSAGE(80:1)
           PERFORM EXPECT-REPLY

      *    Browse in key 01 order (the folded first ten of field C).
           MOVE "start-not-less on key 01" TO WS-STEP
           MOVE SPACES TO ADR-RECORD
           MOVE "01" TO FC-KEY
           MOVE "14" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE
           "Address File-Start-Not-Less: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS

           MOVE "read next 1 in key 01" TO WS-STEP
           MOVE 2 TO WS-WANT-NUMBER
           MOVE "Abbey Lane" TO WS-WANT-TEXT
           PERFORM READ-NEXT-ENTRY
           MOVE "read next 2 in key 01" TO WS-STEP
           MOVE 1 TO WS-WANT-NUMBER
           MOVE "Harbour Road" TO WS-WANT-TEXT
           PERFORM READ-NEXT-ENTRY
           MOVE "read next 3 in key 01" TO WS-STEP
           MOVE 3 TO WS-WANT-NUMBER
           MOVE "MILL STREET" TO WS-WANT-TEXT
           PERFORM READ-NEXT-ENTRY

           MOVE "read next onto the end marker" TO WS-STEP
           MOVE "06" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "E" TO WS-WANT-STATUS
           MOVE "00" TO WS-WANT-FILE-STATUS
           MOVE "Address File-Read Next: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-REPLY
           IF ADR-RECORD(1:350) NOT = ALL HIGH-VALUES
               PERFORM FAIL-RECORD
           END-IF

      *    With three entries the margin of start at percent is wide:
      *    50 % lands on the first entry of key 04 (field F) order.
           MOVE "start at 50 % of key 04" TO WS-STEP
           MOVE "04" TO FC-KEY
           MOVE 050000000 TO FC-PERCENT
           MOVE "11" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE
           "Address File-Start-at-Percent: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS
           MOVE 0 TO WS-WANT-PERCENT
           PERFORM EXPECT-PERCENT

           MOVE "read next 1 in key 04" TO WS-STEP
           MOVE 2 TO WS-WANT-NUMBER
           MOVE "Abbey Lane" TO WS-WANT-TEXT
           PERFORM READ-NEXT-ENTRY
           MOVE 0 TO WS-WANT-PERCENT
           PERFORM EXPECT-PERCENT
           MOVE "read next 2 in key 04" TO WS-STEP
           MOVE 3 TO WS-WANT-NUMBER
           MOVE "MILL STREET" TO WS-WANT-TEXT
           PERFORM READ-NEXT-ENTRY
           MOVE 045000000 TO WS-WANT-PERCENT
           PERFORM EXPECT-PERCENT

           MOVE "close" TO WS-STEP
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Close: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS

      *    An open leaves the last entry in key 04 order.
           MOVE "open input" TO WS-STEP
           MOVE "02" TO FC-ACTION
           MOVE "00" TO FC-KEY
           PERFORM CALL-ADR-IO
           MOVE "Address File-Open Input: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS
           PERFORM EXPECT-OPEN-RESULT
           MOVE 1 TO WS-WANT-NUMBER
           MOVE "Harbour Road" TO WS-WANT-TEXT
           PERFORM EXPECT-ENTRY

           MOVE "invalid action" TO WS-STEP
           MOVE "16" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "F" TO WS-WANT-STATUS
           MOVE "00" TO WS-WANT-FILE-STATUS
           MOVE "Address File-Invalid operation: FC-ACTION is invalid."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-REPLY
           MOVE 'FC-ACTION "16" is not an action "01" to "15"'
               TO WS-WANT-REASON
           PERFORM EXPECT-REASON

           MOVE "last close" TO WS-STEP
           MOVE "04" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Close: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS
           MOVE SPACES TO WS-WANT-REASON
           PERFORM EXPECT-REASON

      *    A Read on the closed file answers "S" with "47": the reason
      *    says why.
           MOVE "read after close" TO WS-STEP
           MOVE "05" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "S" TO WS-WANT-STATUS
           MOVE "47" TO WS-WANT-FILE-STATUS
           MOVE "Address File-Read: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-REPLY
           MOVE "file status 47, the file is not open"
               TO WS-WANT-REASON
           PERFORM EXPECT-REASON

           DISPLAY "ADR-CALLER: every reply as expected"
           MOVE 0 TO RETURN-CODE
           STOP RUN.

       CALL-ADR-IO.
           CALL "ADR-IO" USING FC-BLOCK ADR-RECORD.

       EXPECT-REASON.
           MOVE ALL "#" TO ADR-REASON
           CALL "ADR-REASON" USING ADR-REASON
           IF ADR-REASON NOT = WS-WANT-REASON
               DISPLAY "ADR-CALLER: " WS-STEP ": reason ["
                   FUNCTION TRIM(ADR-REASON TRAILING) "]" UPON SYSERR
               DISPLAY "ADR-CALLER: " WS-STEP ": wanted ["
                   FUNCTION TRIM(WS-WANT-REASON TRAILING) "]"
                   UPON SYSERR
               PERFORM FAIL
           END-IF.

       WRITE-ENTRY.
           MOVE SPACES TO ADR-RECORD
           MOVE WS-A TO ADR-FIELD-A
           MOVE WS-B TO ADR-FIELD-B
           MOVE WS-C TO ADR-FIELD-C
           MOVE WS-D TO ADR-FIELD-D
           MOVE WS-F TO ADR-FIELD-F
           MOVE "09" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Write: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS
           IF ADR-NUMBER NOT = WS-WANT-NUMBER
               PERFORM FAIL-RECORD
           END-IF.

       READ-NEXT-ENTRY.
           MOVE "06" TO FC-ACTION
           PERFORM CALL-ADR-IO
           MOVE "Address File-Read Next: Successful file operation."
               TO WS-WANT-MESSAGE
           PERFORM EXPECT-SUCCESS
           PERFORM EXPECT-ENTRY.

       EXPECT-ENTRY.
           IF ADR-NUMBER NOT = WS-WANT-NUMBER
              OR ADR-FIELD-C NOT = WS-WANT-TEXT
               PERFORM FAIL-RECORD
           END-IF.

       EXPECT-OPEN-RESULT.
           IF FC-KEY NOT = "04" OR FC-PERCENT NOT = 100000000
               DISPLAY "ADR-CALLER: " WS-STEP ": FC-KEY " FC-KEY
                   " FC-PERCENT " FC-PERCENT UPON SYSERR
               PERFORM FAIL
           END-IF.

       EXPECT-PERCENT.
           IF FC-PERCENT NOT = WS-WANT-PERCENT
               DISPLAY "ADR-CALLER: " WS-STEP ": FC-PERCENT "
                   FC-PERCENT " wanted " WS-WANT-PERCENT UPON SYSERR
               PERFORM FAIL
           END-IF.

       EXPECT-SUCCESS.
           MOVE "S" TO WS-WANT-STATUS
           MOVE "00" TO WS-WANT-FILE-STATUS
           PERFORM EXPECT-REPLY.

       EXPECT-REPLY.
           IF FC-STATUS NOT = WS-WANT-STATUS
              OR FC-FILE-STATUS NOT = WS-WANT-FILE-STATUS
              OR FC-MESSAGE NOT = WS-WANT-MESSAGE
               DISPLAY "ADR-CALLER: " WS-STEP ": got " FC-STATUS " "
                   FC-FILE-STATUS " [" FC-MESSAGE "]" UPON SYSERR
               DISPLAY "ADR-CALLER: " WS-STEP ": wanted "
                   WS-WANT-STATUS " " WS-WANT-FILE-STATUS " ["
                   WS-WANT-MESSAGE "]" UPON SYSERR
               PERFORM FAIL
           END-IF.

       FAIL-RECORD.
           DISPLAY "ADR-CALLER: " WS-STEP ": record ["
               ADR-RECORD(1:125) "]" UPON SYSERR
           PERFORM FAIL.

       FAIL.
           MOVE 1 TO RETURN-CODE
           STOP RUN.
