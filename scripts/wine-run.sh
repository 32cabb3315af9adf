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
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$(dirname "$wine")/wineserver" -w || true
fi
exec "$wine" "$@"
