      * Writes a million lines to a print file: with -fcallfh=ADRFH
      * every WRITE goes through the handler on its way to GnuCOBOL's
      * own, so the difference is what the handler costs other files.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. COBOL-FH-LINES.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT PRINT-FILE ASSIGN TO "lines.txt"
               ORGANIZATION IS LINE SEQUENTIAL.
       DATA DIVISION.
       FILE SECTION.
       FD  PRINT-FILE.
       01  PRINT-LINE                  PIC X(80).
       WORKING-STORAGE SECTION.
       01  WS-COUNT                    PIC 9(8) COMP.
       PROCEDURE DIVISION.
           OPEN OUTPUT PRINT-FILE
           PERFORM VARYING WS-COUNT FROM 1 BY 1
                   UNTIL WS-COUNT > 1000000
               MOVE WS-COUNT TO PRINT-LINE
               WRITE PRINT-LINE
           END-PERFORM
           CLOSE PRINT-FILE
           STOP RUN.
