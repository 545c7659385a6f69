// Seeks every record of a table through each index named, with Harbour's
// DBFNTX driver for an .ntx and DBFCDX for a .cdx (every tag of it), and
// prints one line per index or tag: "OK <index> <keys>" when every record
// is found under its key and the index holds one key per record (per value
// when unique), else "FAIL <index> ..." and exit status 1.
//   index_seek <table.dbf> <index.ntx|index.cdx> ...
REQUEST DBFNTX
REQUEST DBFCDX
REQUEST DESCEND  // for the key expressions of the indexes it opens
REQUEST HB_GT_CGI_DEFAULT

PROCEDURE Main( cTable, ... )
   LOCAL aIndexes := hb_AParams(), cIndex, nRec, xKey, lFound, nKeys, nBad, i, cFirst, nOrder, nOrders, cName
   LOCAL nFailed := 0, lCdx

   SET DELETED OFF
   hb_ADel( aIndexes, 1, .T. )
   FOR EACH cIndex IN aIndexes
    lCdx := Lower( hb_FNameExt( cIndex ) ) == ".cdx"
    rddSetDefault( iif( lCdx, "DBFCDX", "DBFNTX" ) )
    USE ( cTable ) SHARED READONLY
    ordListAdd( cIndex )
    nOrders := ordCount()
    CLOSE ALL
    FOR nOrder := 1 TO nOrders
      USE ( cTable ) SHARED READONLY
      ordListAdd( cIndex )
      ordSetFocus( nOrder )
      cName := cIndex + iif( lCdx, ":" + ordName(), "" )
      nBad := 0
      cFirst := ""
      FOR nRec := 1 TO LastRec()
         dbGoto( nRec )
         xKey := &( IndexKey( 0 ) )
         lFound := dbSeek( xKey )
         DO WHILE lFound .AND. ! Eof() .AND. RecNo() != nRec .AND. &( IndexKey( 0 ) ) == xKey
            dbSkip()
         ENDDO
         IF ! lFound .OR. ( RecNo() != nRec .AND. ! ordIsUnique() )
            IF nBad == 0
               cFirst := " first record " + hb_ntos( nRec )
            ENDIF
            nBad++
         ENDIF
      NEXT
      nKeys := ordKeyCount()
      i := 0
      dbGoTop()
      DO WHILE ! Eof()
         i++
         dbSkip()
      ENDDO
      IF nBad == 0 .AND. i == nKeys .AND. ( ordIsUnique() .OR. nKeys == LastRec() )
         OutStd( "OK " + cName + " " + hb_ntos( nKeys ) + hb_eol() )
      ELSE
         OutStd( "FAIL " + cName + " " + hb_ntos( nBad ) + " records not found" + cFirst + ", " + ;
            hb_ntos( nKeys ) + " keys, " + hb_ntos( i ) + " walked, " + hb_ntos( LastRec() ) + " records" + hb_eol() )
         nFailed++
      ENDIF
      CLOSE ALL
    NEXT
   NEXT
   ErrorLevel( iif( nFailed > 0, 1, 0 ) )
   RETURN
