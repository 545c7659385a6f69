/* Writes the FoxPro 2 layout tables of testdata/dbase/harbour through
 * Harbour's DBFCDX driver, into the current folder:
 *   fp2.dbf/.cdx       version 0x03, structural index of four tags
 *   fp2stale.dbf/.cdx  the same tags, then records changed with the index
 *                      closed: a structural index that no longer fits
 *   fp2memo.dbf/.fpt/.cdx  version 0xF5 with a memo, for contrast
 *   hbtypes.dbf        version 0x03 with Harbour's binary fields
 *                      (I of 2, 4 and 8 bytes, B, @ and its time T of 4)
 *   cyrnames.dbf       field names and text in code page 866
 *   block1.dbf/.fpt    memos in blocks of one byte (FoxPro's SET BLOCKSIZE TO 0)
 *   vfpblock1.dbf/.fpt the same in a Visual FoxPro table
 *   counted.dbf/.cdx   version 0x03 with an autoincrement (+) field, a tag on it
 *   cdxdbt.dbf/.dbt/.cdx  version 0x83: dBASE III memos, a structural index
 * Build and run: hbmk2 reads_fixtures.prg && ./reads_fixtures
 */
#include "dbinfo.ch"

REQUEST DBFCDX
REQUEST HB_CODEPAGE_RU866

PROCEDURE Main()
   LOCAL aNames := { "apple", "Pear", "fig", "banana", "cherry", "date" }
   LOCAL i

   rddSetDefault( "DBFCDX" )
   SET DATE ANSI
   SET CENTURY ON

   FOR EACH i IN { "fp2", "fp2stale" }
      dbCreate( i, { { "NAME", "C", 12, 0 }, { "QTY", "N", 6, 0 }, ;
                     { "BORN", "D", 8, 0 }, { "OK", "L", 1, 0 } } )
      USE ( i ) EXCLUSIVE
      Fill( aNames )
      INDEX ON UPPER( NAME ) TAG NAME
      INDEX ON QTY TAG QTY
      INDEX ON DTOS( BORN ) TAG BORN
      INDEX ON NAME + STR( QTY, 6 ) TAG NAMEQTY
      CLOSE
   NEXT

   /* Changed with the index closed: its tags keep the old keys. */
   SET AUTOPEN OFF
   USE fp2stale EXCLUSIVE
   dbGoto( 2 ) ; FIELD->NAME := "zucchini" ; FIELD->QTY := 99
   dbAppend() ; FIELD->NAME := "kiwi" ; FIELD->QTY := 5
   CLOSE
   SET AUTOPEN ON

   dbCreate( "fp2memo", { { "NAME", "C", 12, 0 }, { "NOTES", "M", 10, 0 } } )
   USE fp2memo EXCLUSIVE
   FOR i := 1 TO 3
      dbAppend() ; FIELD->NAME := aNames[ i ] ; FIELD->NOTES := Replicate( aNames[ i ] + " ", i * 20 )
   NEXT
   INDEX ON UPPER( NAME ) TAG NAME
   CLOSE

   dbCreate( "hbtypes", { { "SMALL", "I", 2, 0 }, { "LONG", "I", 4, 0 }, { "HUGE", "I", 8, 0 }, ;
                          { "REAL", "B", 8, 2 }, { "STAMP", "@", 8, 0 }, { "CLOCK", "T", 4, 0 } } )
   USE hbtypes EXCLUSIVE
   dbAppend()
   FIELD->SMALL := -1234 ; FIELD->LONG := 2000000001 ; FIELD->HUGE := 9000000000123
   FIELD->REAL := 3.25 ; FIELD->STAMP := hb_DateTime( 2024, 2, 29, 13, 45, 30.250 )
   FIELD->CLOCK := hb_DateTime( 0, 0, 0, 7, 8, 9.5 )
   dbAppend()
   FIELD->SMALL := 7 ; FIELD->LONG := -5 ; FIELD->HUGE := -1
   FIELD->REAL := -0.5 ; FIELD->STAMP := hb_DateTime( 1899, 12, 31, 0, 0, 1 )
   CLOSE

   rddInfo( RDDI_MEMOBLOCKSIZE, 1 )
   dbCreate( "block1", { { "NAME", "C", 8, 0 }, { "NOTES", "M", 10, 0 } } )
   USE block1 EXCLUSIVE
   FOR i := 1 TO 3
      dbAppend() ; FIELD->NAME := aNames[ i ] ; FIELD->NOTES := Replicate( Upper( aNames[ i ] ), i * 3 )
   NEXT
   CLOSE
   rddInfo( RDDI_TABLETYPE, DB_DBF_VFP )
   dbCreate( "vfpblock1", { { "NAME", "C", 8, 0 }, { "NOTES", "M", 4, 0 } } )
   USE vfpblock1 EXCLUSIVE
   FOR i := 1 TO 3
      dbAppend() ; FIELD->NAME := aNames[ i ] ; FIELD->NOTES := Replicate( Upper( aNames[ i ] ), i * 3 )
   NEXT
   CLOSE
   rddInfo( RDDI_TABLETYPE, DB_DBF_STD )
   rddInfo( RDDI_MEMOBLOCKSIZE, 64 )

   dbCreate( "counted", { { "ID", "+", 4, 0 }, { "NAME", "C", 8, 0 } } )
   USE counted EXCLUSIVE
   dbAppend() ; FIELD->NAME := "one"
   dbAppend() ; FIELD->NAME := "two"
   INDEX ON ID TAG ID
   CLOSE

   rddInfo( RDDI_MEMOTYPE, DB_MEMO_DBT )
   dbCreate( "cdxdbt", { { "NAME", "C", 12, 0 }, { "NOTES", "M", 10, 0 } } )
   USE cdxdbt EXCLUSIVE
   dbAppend() ; FIELD->NAME := "apple" ; FIELD->NOTES := "first memo"
   dbAppend() ; FIELD->NAME := "Pear" ; FIELD->NOTES := "second memo"
   INDEX ON UPPER( NAME ) TAG NAME
   CLOSE
   rddInfo( RDDI_MEMOTYPE, DB_MEMO_FPT )

   hb_cdpSelect( "RU866" )
   dbCreate( "cyrnames", { { hb_UTF8ToStr( "ИМЯ" ), "C", 10, 0 }, { hb_UTF8ToStr( "ГОРОД" ), "C", 10, 0 } }, "DBFCDX", .F., , , "RU866" )
   USE cyrnames EXCLUSIVE CODEPAGE "RU866"
   dbAppend() ; FieldPut( 1, hb_UTF8ToStr( "Иван" ) ) ; FieldPut( 2, hb_UTF8ToStr( "Москва" ) )
   CLOSE
   RETURN

STATIC PROCEDURE Fill( aNames )
   LOCAL i
   FOR i := 1 TO Len( aNames )
      dbAppend()
      FIELD->NAME := aNames[ i ]
      FIELD->QTY := ( i * 37 ) % 11
      FIELD->BORN := hb_SToD( "2020" + StrZero( i, 2 ) + "1" + Str( i % 3, 1 ) )
      FIELD->OK := i % 2 == 0
   NEXT
   RETURN
