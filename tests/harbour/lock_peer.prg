// A Harbour program sharing a table with ours, to test that the xBase lock
// schemes are seen both ways. Usage:
//   lock_peer <rdd> <scheme> hold <table> <rlock|flock|exclusive> <seconds>
//     locks record 1 (or the file, or opens the table exclusively), says
//     LOCKED, waits, adds 1000 to N of record 1, unlocks, says DONE;
//   lock_peer <rdd> <scheme> try <table> <rlock|flock|exclusive> <journal>
//     waits until <journal> exists (our write is running), tries the lock
//     once (LOCKED AT ONCE, REFUSED, or TOO LATE when our write ended
//     meanwhile), then keeps trying until it has it,
//     adds 1000 to N of record 1, unlocks, says DONE.
// <scheme> is Set( _SET_DBFLOCKSCHEME ): 0 the RDD's own, 1 Clipper, 2 COMIX,
// 3 [V]FP, 4 Harbour 32-bit, 5 Harbour 64-bit, 6 Clipper 2.
#include "set.ch"

REQUEST DBFCDX
REQUEST DBFNTX

PROCEDURE Main( cRdd, cScheme, cMode, cTable, cKind, cArg )
   LOCAL nDeadline

   rddSetDefault( cRdd )
   Set( _SET_DBFLOCKSCHEME, Val( cScheme ) )
   IF cKind != "exclusive"
      USE ( cTable ) SHARED NEW
      IF NetErr()
         Say( "CANNOT OPEN" )
         ErrorLevel( 1 )
         RETURN
      ENDIF
   ENDIF
   IF cMode == "hold"
      IF ! Lock1( cKind, cTable )
         Say( "REFUSED" )
         ErrorLevel( 1 )
         RETURN
      ENDIF
      Say( "LOCKED" )
      hb_idleSleep( Val( cArg ) )
   ELSE
      nDeadline := hb_MilliSeconds() + 30000
      DO WHILE ! hb_FileExists( cArg ) .AND. hb_MilliSeconds() < nDeadline
         hb_idleSleep( 0.001 )
      ENDDO
      IF ! hb_FileExists( cArg )
         Say( "NO WRITE SEEN" )
         ErrorLevel( 1 )
         RETURN
      ENDIF
      // Our journal goes before our lock: locked with the journal still
      // there is locked during our write; locked with it gone, too late.
      IF ! Lock1( cKind, cTable )
         Say( "REFUSED" )
      ELSE
         Say( iif( hb_FileExists( cArg ), "LOCKED AT ONCE", "TOO LATE" ) )
      ENDIF
      DO WHILE ! Lock1( cKind, cTable )
         IF hb_MilliSeconds() > nDeadline
            Say( "NEVER LOCKED" )
            ErrorLevel( 1 )
            RETURN
         ENDIF
         hb_idleSleep( 0.005 )
      ENDDO
   ENDIF
   GO 1
   REPLACE N WITH N + 1000
   dbCommit()
   dbUnlock()
   CLOSE
   Say( "DONE" )
   RETURN

// Record 1, the file, or the table opened exclusively (once open, it stays).
STATIC FUNCTION Lock1( cKind, cTable )
   IF cKind == "exclusive"
      IF ! Used()
         USE ( cTable ) EXCLUSIVE NEW
      ENDIF
      RETURN Used() .AND. ! NetErr()
   ENDIF
   RETURN iif( cKind == "flock", FLock(), dbRLock( 1 ) )

STATIC PROCEDURE Say( cText )
   OutStd( cText + hb_eol() )
   RETURN
