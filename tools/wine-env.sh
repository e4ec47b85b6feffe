# shellcheck shell=sh
# Sourced: the Wine set-up of the project's test runs, for the x86-64 build
# on this machine and for the i686 build in its VM (tools/i686/init.sh), which
# sources it with SCANHARNESS_WINE_SETTINGS_ONLY=1 for the settings alone.
#
# The settings: the crash debugger off (it would write register dumps to
# standard output when a fault is passed on), and only the loader's errors
# shown.
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
[ -z "${SCANHARNESS_WINE_SETTINGS_ONLY:-}" ] || return 0
# Fast, quiet runs on this machine: a persistent server and a prefix made
# once (about 60 ms a process instead of seconds).
export WINEPREFIX="${WINEPREFIX:-$PWD/build-win64/wineprefix}"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
