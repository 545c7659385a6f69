// Holds the read lock that Harbour's DBFNTX takes to seek in an .ntx, for a
// while, then lets go: index_hold <table.dbf> <index.ntx> <milliseconds>
REQUEST DBFNTX
REQUEST HB_GT_CGI_DEFAULT
#include "dbinfo.ch"
PROCEDURE Main( cTable, cIndex, cMs )
   rddSetDefault( "DBFNTX" )
   USE ( cTable ) SHARED
   SET INDEX TO ( cIndex )
   OutStd( iif( dbOrderInfo( DBOI_READLOCK, , , .T. ), "held", "not held" ) + hb_eol() )
   hb_idleSleep( Val( cMs ) / 1000 )
   dbOrderInfo( DBOI_READLOCK, , , .F. )
   CLOSE ALL
   RETURN
