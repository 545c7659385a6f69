// Writes the Clipper-layout tables and .ntx indexes the tests read, through
// Harbour's DBFNTX driver: index_make <folder>
REQUEST DBFNTX
REQUEST DBFCDX
REQUEST DBFNSX
REQUEST HB_CODEPAGE_ES850C
REQUEST HB_GT_CGI_DEFAULT

PROCEDURE Main( cDir )
   LOCAL aNames := { "Ana", "bruno", "Carla", "diego", "Elena", "fabio", "Gloria", "hugo", ;
                     "Ines", "jorge", "Karen", "luis", "Marta", "nico", "Olga", "pablo" }
   LOCAL aCities := { "Lima", "Quito", "Cusco", "Arica" }
   LOCAL i

   rddSetDefault( "DBFNTX" )
   SET DATE ANSI
   SET CENTURY ON
   IF Empty( cDir )
      cDir := "."
   ENDIF
   cDir += hb_ps()

   // people: every key kind the tests keep, over a few dozen records
   dbCreate( cDir + "people", { { "NAME", "C", 12, 0 }, { "CITY", "C", 8, 0 }, { "AGE", "N", 3, 0 }, ;
      { "SALARY", "N", 9, 2 }, { "BORN", "D", 8, 0 }, { "ACTIVE", "L", 1, 0 } } )
   USE ( cDir + "people" ) EXCLUSIVE
   FOR i := 1 TO 40
      APPEND BLANK
      REPLACE NAME WITH aNames[ ( i - 1 ) % 16 + 1 ] + iif( i > 16, Str( i, 2 ), "" )
      REPLACE CITY WITH aCities[ i % 4 + 1 ]
      REPLACE AGE WITH ( i * 7 ) % 60 + 18
      REPLACE SALARY WITH iif( i % 5 == 0, -( i * 13.25 ), i * 101.5 )
      IF i % 9 != 0
         REPLACE BORN WITH SToD( "19" + StrZero( 50 + i, 2 ) + StrZero( i % 12 + 1, 2 ) + StrZero( i % 27 + 1, 2 ) )
      ENDIF
      REPLACE ACTIVE WITH i % 3 != 0
   NEXT
   GO 7
   DELETE
   INDEX ON UPPER( NAME ) TO ( cDir + "pname" )
   INDEX ON AGE TO ( cDir + "page" )
   INDEX ON SALARY TO ( cDir + "psalary" )
   INDEX ON BORN TO ( cDir + "pborn" )
   INDEX ON ACTIVE TO ( cDir + "pactive" )
   INDEX ON CITY + STR( AGE, 3 ) + DTOS( BORN ) TO ( cDir + "pcombo" )
   INDEX ON NAME TO ( cDir + "pdesc" ) DESCENDING
   INDEX ON CITY TO ( cDir + "pcity" ) UNIQUE
   INDEX ON DESCEND( DTOS( BORN ) ) + UPPER( NAME ) TO ( cDir + "pdborn" )
   CLOSE ALL

   // many: enough records for a tree of three levels
   dbCreate( cDir + "many", { { "CODE", "C", 10, 0 }, { "QTY", "N", 5, 0 } } )
   USE ( cDir + "many" ) EXCLUSIVE
   FOR i := 1 TO 1500
      APPEND BLANK
      REPLACE CODE WITH "K" + StrZero( ( i * 7919 ) % 1500, 5 )
      REPLACE QTY WITH i % 97
   NEXT
   INDEX ON CODE TO ( cDir + "mcode" )
   CLOSE ALL

   // odd, in a folder of its own: indexes whose keys the tests cannot compute (and LEFT(), which they can)
   cDir += "refused" + hb_ps()
   hb_DirBuild( cDir )
   dbCreate( cDir + "odd", { { "NAME", "C", 12, 0 }, { "AGE", "N", 3, 0 } } )
   USE ( cDir + "odd" ) EXCLUSIVE
   FOR i := 1 TO 5
      APPEND BLANK
      REPLACE NAME WITH aNames[ i ], AGE WITH i * 10
   NEXT
   INDEX ON LEFT( NAME, 3 ) TO ( cDir + "oleft" )
   INDEX ON RIGHT( NAME, 3 ) TO ( cDir + "oright" )
   INDEX ON NAME TO ( cDir + "ofor" ) FOR AGE > 20
   CLOSE ALL

   // fox, in a folder of its own: a compound index not named after its table (DBFCDX)
   cDir := hb_FNameDir( hb_DirSepDel( cDir ) ) + "foreign" + hb_ps()
   hb_DirBuild( cDir )
   rddSetDefault( "DBFCDX" )
   dbCreate( cDir + "fox", { { "NAME", "C", 12, 0 }, { "AGE", "N", 3, 0 } } )
   USE ( cDir + "fox" ) EXCLUSIVE
   FOR i := 1 TO 5
      APPEND BLANK
      REPLACE NAME WITH aNames[ i ], AGE WITH i * 10
   NEXT
   INDEX ON UPPER( NAME ) TAG byname TO ( cDir + "extra" )
   INDEX ON AGE TAG byage TO ( cDir + "extra" )
   CLOSE ALL

   // accents, in a folder of its own: names with letters beyond ASCII (code
   // page 850 bytes) under UPPER(), indexed with Harbour's default code page
   // (which upper-cases ASCII alone) and with Spanish code page 850
   cDir := hb_FNameDir( hb_DirSepDel( cDir ) ) + "accents" + hb_ps()
   hb_DirBuild( cDir )
   rddSetDefault( "DBFNTX" )
   dbCreate( cDir + "acc", { { "NAME", "C", 10, 0 } } )
   USE ( cDir + "acc" ) EXCLUSIVE
   FOR EACH i IN { "n" + Chr( 164 ) + "and" + Chr( 163 ), Chr( 181 ) + "ngel", "jos" + Chr( 130 ), "Zoe", "ana" }
      APPEND BLANK
      REPLACE NAME WITH i
   NEXT
   INDEX ON UPPER( NAME ) TO ( cDir + "aupper" )
   CLOSE ALL
   hb_cdpSelect( "ES850C" )  // before the table opens: its text is then read in that code page
   USE ( cDir + "acc" ) EXCLUSIVE
   INDEX ON UPPER( NAME ) TO ( cDir + "aspanish" )
   CLOSE ALL
   hb_cdpSelect( "EN" )

   // nsx, in a folder of its own: Harbour's compound .nsx, not named after its table (DBFNSX)
   cDir := hb_FNameDir( hb_DirSepDel( cDir ) ) + "nsx" + hb_ps()
   hb_DirBuild( cDir )
   rddSetDefault( "DBFNSX" )
   dbCreate( cDir + "nx", { { "NAME", "C", 10, 0 }, { "AGE", "N", 3, 0 } } )
   USE ( cDir + "nx" ) EXCLUSIVE
   FOR i := 1 TO 5
      APPEND BLANK
      REPLACE NAME WITH aNames[ i ], AGE WITH i * 10
   NEXT
   INDEX ON NAME TAG byname TO ( cDir + "other" )
   CLOSE ALL
   RETURN
