      * ADR-REASON: why the program's last ADR-IO request failed, in
      * words, for a log or an operator: CALL "ADR-REASON" USING
      * ADR-REASON fills it after a request that answered "F", or "S"
      * with a file status of class 3, 4 or 9 ("47", "48", "49"), with
      * the file status, its meaning and the system's or the server's
      * reason, or the module's own reason for a refusal ("File is
      * already open."); with spaces after any other answer. Each
      * thread of a program has its own.
       01  ADR-REASON                  PIC X(200).
