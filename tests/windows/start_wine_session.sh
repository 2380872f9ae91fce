#!/bin/sh
# Starts the Wine session of WINEPREFIX with nothing attached to its standard
# handles. A session's own processes (services, device drivers) keep the
# handles of the program that starts it: started by a test or a test
# listing, they would hold its output open, and CTest would wait for them,
# until the session ends. The session outlives its last program by 30 s;
# scripts/windows ends it at once (wineserver -k).
if wineserver -p30 2>/dev/null; then
  exec wine wineboot </dev/null >/dev/null 2>&1
fi
# wineserver exits with 2 when the session is running already.
exit 0
