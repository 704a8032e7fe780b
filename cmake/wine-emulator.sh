#!/bin/sh
# Runs a program of the Windows cross build under wine: CTest, test discovery and the
# build's own commands go through here. Usage: wine-emulator.sh PREFIX PROGRAM [ARG...]
#
# PREFIX is the wine prefix to use unless WINEPREFIX is set already (the cross build
# passes one inside its own build directory, so that ~/.wine is never touched). Wine's
# debug output and its offers to install Mono and Gecko are switched off.
#
# The wine server and the background processes of a wine session (services, explorer,
# ...) are started here, once, with their output going nowhere: started by the program
# itself they would inherit its output, and CTest, which waits for the end of a test's
# output, would wait for them too (about 2.5 s per test). They stay up while programs
# keep coming and end QUORBEL_WINE_PERSIST seconds (default 30) after the last one;
# `wineserver -k` with the same WINEPREFIX ends them at once. A lock keeps programs
# started at the same moment (test discovery runs many) from racing to set up the
# prefix.
set -eu
default_prefix="$1"
shift
: "${WINEPREFIX:=$default_prefix}"
: "${WINEDEBUG:=-all}"
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
mkdir -p "$WINEPREFIX"
(
  flock 9
  # The lock's descriptor is closed for what stays behind, or the lock would last as
  # long as the server.
  if wineserver -p"${QUORBEL_WINE_PERSIST:-30}" 9>&-; then
    # A new server: create the prefix on first use, else start the session's processes.
    if [ -f "$WINEPREFIX/system.reg" ]; then wineboot 9>&-; else wineboot -i 9>&-; fi
  fi
) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
exec wine "$@"
