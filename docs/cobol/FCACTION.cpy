      * FCACTION: the fifteen actions of ADR-IO as condition names of
      * FC-ACTION. COPY it right after COPY FCBLOCK., whose last field
      * is FC-ACTION, then SET FC-ACTION-CREATE TO TRUE in place of
      * MOVE "01" TO FC-ACTION.
           88  FC-ACTION-CREATE                VALUE "01".
           88  FC-ACTION-OPEN-INPUT            VALUE "02".
           88  FC-ACTION-OPEN-INPUT-OUTPUT     VALUE "03".
           88  FC-ACTION-CLOSE                 VALUE "04".
           88  FC-ACTION-READ                  VALUE "05".
           88  FC-ACTION-READ-NEXT             VALUE "06".
           88  FC-ACTION-READ-PRIOR            VALUE "07".
           88  FC-ACTION-REWRITE               VALUE "08".
           88  FC-ACTION-WRITE                 VALUE "09".
           88  FC-ACTION-DELETE                VALUE "10".
           88  FC-ACTION-START-AT-PERCENT      VALUE "11".
           88  FC-ACTION-START-EQUAL           VALUE "12".
           88  FC-ACTION-START-GREATER         VALUE "13".
           88  FC-ACTION-START-NOT-LESS        VALUE "14".
           88  FC-ACTION-START-GREATER-OR-EQUAL VALUE "15".
