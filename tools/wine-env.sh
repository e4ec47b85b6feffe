# Sourced: a Wine set-up for fast, quiet test runs of the Windows build. A
# persistent server and a prefix made once (about 60 ms a process instead of
# seconds), the crash debugger off (it would write register dumps to standard
# output when a fault is passed on), and only the loader's errors shown.
export WINEPREFIX="${WINEPREFIX:-$PWD/build-win64/wineprefix}"
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
