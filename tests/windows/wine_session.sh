#!/bin/sh
# The Wine session the Windows test programs run in, in the build's own
# prefix (WINEPREFIX):
#   wine_session.sh start   creates the prefix on first use and starts its
#                           session, unless it runs already
#   wine_session.sh stop    ends the session and removes what its server
#                           left in /tmp
# The session is started with nothing attached to its standard handles: its
# own processes (services, device drivers) keep the handles of the program
# that starts it, and started by a test or a test listing they would hold
# its output open, so that CTest waited for them until the session ended.
# It outlives its last program by 30 s; `stop` ends it at once.
set -eu
: "${WINEPREFIX:?}"

start() {
  mkdir -p "$WINEPREFIX"
  # Test programs are linked side by side, and each starts the session
  # before its tests are listed: the first creates the prefix, the others
  # wait for it. Wine's programs get the lock's descriptor closed (9>&-):
  # the session's processes outlive this script and would hold the lock.
  exec 9>"$WINEPREFIX/.session-lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.prefix-ready" ]; then
    # The prefix is made in a session of its own, which is left to end
    # (and write the registry) before the session the tests run in starts:
    # a test session begun by the prefix's making now and then kept a
    # program that starts a helper process waiting for minutes.
    wineboot -i 9>&-
    # A crashing program ends at once, as on Windows without a debugger,
    # instead of waiting for winedbg to print its report.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d no-debugger /f 9>&-
    wineserver -w 9>&-
    # Wine's server writes the registry files when it ends: the marker,
    # written last, says that the prefix is complete.
    : >"$WINEPREFIX/.prefix-ready"
  fi
  # (wineserver exits with 2 when the session runs already.)
  if wineserver -p30 9>&-; then
    wine wineboot 9>&-
  fi
}

# The server keeps its socket in a folder under /tmp (wine-XXXXXX/ here,
# .wine-<uid>/ upstream) named after the prefix's device and inode, which
# outlives it.
stop() {
  [ -d "$WINEPREFIX" ] || return 0
  wineserver -k 2>/dev/null || true
  # shellcheck disable=SC2046,SC2183 # the device and the inode, split on purpose
  server=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  for dir in "${TMPDIR:-/tmp}"/wine-*/"$server" "${TMPDIR:-/tmp}/.wine-$(id -u)/$server"; do
    [ -d "$dir" ] || continue
    rm -rf "$dir"
    rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
}

case "${1:-}" in
  start) start </dev/null >/dev/null 2>&1 ;;
  stop) stop ;;
  *) echo "usage: wine_session.sh start|stop" >&2; exit 2 ;;
esac
