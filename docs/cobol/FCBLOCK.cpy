      * FC-BLOCK: the request block of ADR-IO, 96 bytes.
      * The caller sets FC-ACTION (and FC-KEY, FC-PERCENT where the
      * action uses them); ADR-IO answers in FC-STATUS ("S", "F" or
      * "E"), FC-MESSAGE, FC-FILE-STATUS and FC-PERCENT.
      * FC-FILE-STATUS: "00" success, "1x" no further record, "2x"
      * invalid key, "3x" and "4x" other failures, "61" the file in
      * use, "9C" a ReWrite or Delete refused because another program
      * changed the entry since it was read (FC-STATUS "F"; read it
      * again, then rewrite). The interface reference lists them all.
       01  FC-BLOCK.
           05  FC-STATUS               PIC X(1).
           05  FC-MESSAGE              PIC X(80).
           05  FC-PERCENT              PIC 9(9).
           05  FC-FILE-STATUS          PIC X(2).
           05  FC-KEY                  PIC X(2).
           05  FC-ACTION               PIC X(2).
