# Sourced by the kit tests: a work folder removed at exit, a count of failed
# checks, a sample folder to scan with a byte-exact run of a harness in it,
# and the check that an engine exports exactly the two calls.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

sample=$work/sample
mkdir "$sample"
printf 'text\n' >"$sample/a.txt"
# Runs a harness in the sample folder and compares its standard output, byte
# for byte, and its exit status 0.
expect_run() { # what expected command...
  local what=$1 expected=$2 actual status=0
  shift 2
  actual=$(cd "$sample" && "$@" | od -An -c) || status=$?
  if [ "$status" -ne 0 ] || [ "$actual" != "$(printf '%b' "$expected" | od -An -c)" ]; then
    fail "$what: status $status, output:"
    echo "$actual" >&2
  fi
}

# The names a library exports, one a line, sorted: its defined dynamic
# symbols (ELF) or its export table (PE).
engine_exports() { # file
  if [ "$(head -c 2 "$1")" = MZ ]; then
    objdump -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                           on && NF == 0 { on = 0 }
                           on { print $NF }' | sort
  else
    nm -D --defined-only "$1" | awk '{ print $3 }' | sort
  fi
}
expect_two_calls() { # what file
  local exports
  exports=$(engine_exports "$2")
  [ "$exports" = $'ScanSingleFile\nTAVIKOR_Version' ] || fail "$1: exports are [$exports]"
}

# A Windows library carries a build ID: a CodeView record in its debug
# directory.
expect_pe_build_id() { # what file
  objdump -p "$2" | grep -q 'format RSDS signature' || fail "$1: no build ID (CodeView record)"
}
