#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, headless and quiet:
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
# The Wine prefix is a throwaway one under build-windows/ (WINEPREFIX overrides it); it is
# made on first use. No display is needed: the programs are console programs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/../build-windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No desktop, no Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export DISPLAY=
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
wineserver="$(dirname "$wine")/wineserver"
# Wine's server and its helper processes (services.exe, explorer.exe and others) are started by
# the first program of a session and hold that program's output open until they end: a caller
# reading the output to its end, as ctest does, would wait for them. So they are started here,
# without output, under a lock that several runs at once share (the first one also makes the
# prefix), and the server stays 30 s after its last program so that the next run finds it.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
  "$wineserver" -w 9>&- || true
fi
# (The lock's descriptor is closed for them: the server would hold the lock as long as it ran.)
"$wineserver" -p30 </dev/null >/dev/null 2>&1 9>&- || true  # refused, harmlessly, when one runs
"$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
exec 9>&-
exec "$wine" "$@"
