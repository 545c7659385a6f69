/* Reads a table through Harbour's DBFCDX driver with its structural index
 * and checks every tag against the records: each tag holds every record
 * once, under the key its expression gives, in order, and a seek of each
 * record's key finds it. Prints one line per tag, "TAG ok N" or what is
 * wrong. Usage: reads_verify TABLE
 */
REQUEST DBFCDX

PROCEDURE Main( cTable )
   LOCAL nTag, cKey, nCount, xPrev, xKey, lOk, nRec

   rddSetDefault( "DBFCDX" )
   USE ( cTable ) SHARED READONLY
   FOR nTag := 1 TO ordCount()
      ordSetFocus( nTag )
      cKey := ordKey()
      nCount := 0
      lOk := .T.
      xPrev := NIL
      dbGoTop()
      DO WHILE ! Eof()
         xKey := &cKey
         IF ! ( ordKeyVal() == xKey )
            ? ordName(), "record", RecNo(), "is filed under another key"
            lOk := .F.
         ENDIF
         IF xPrev != NIL .AND. xKey < xPrev
            ? ordName(), "out of order at record", RecNo()
            lOk := .F.
         ENDIF
         xPrev := xKey
         nCount++
         dbSkip()
      ENDDO
      IF nCount != LastRec()
         ? ordName(), "holds", nCount, "keys for", LastRec(), "records"
         lOk := .F.
      ENDIF
      FOR nRec := 1 TO LastRec()
         dbGoto( nRec )
         xKey := &cKey
         IF ! dbSeek( xKey )
            ? ordName(), "seek of record", nRec, "finds nothing"
            lOk := .F.
         ENDIF
      NEXT
      IF lOk
         ? ordName(), "ok", nCount
      ENDIF
   NEXT
   CLOSE
   ?
   RETURN
