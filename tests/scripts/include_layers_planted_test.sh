#!/bin/sh
# include_layers_test.sh names what it finds: a copy of src/ with planted faults (an include up,
# one sideways, one into no layer, a file outside every layer, a known exception that is gone)
# must fail with exactly those lines, and the copy without them must pass.
#   include_layers_planted_test.sh <source root>
set -eu
source_root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$source_root/src" "$work/src"
check="$source_root/tests/scripts/include_layers_test.sh"

if ! sh "$check" "$work" >"$work/out" 2>&1; then
  echo "FAILED: the unchanged copy of src/ does not pass:" >&2
  cat "$work/out" >&2
  exit 1
fi

plant() { printf '%s\n' "$2" >>"$work/src/$1"; }
plant state/cache.cpp '#include "reports/progress.hpp"'
plant claude/claude.cpp '  #  include "state/git.hpp"  // sideways'
plant github/records.cpp '#include "records_detail.hpp"'
plant odd.cpp '#include "platform/text.hpp"'
# Includes in angle brackets are not ours and count for nothing.
plant platform/text.cpp '#include <reports/progress.hpp>'
# A known exception that no longer occurs: the check's list gains one the copy does not hold.
sed "s|^exceptions='\$|exceptions='\\
src/state/run_context.hpp cli.hpp planted: the start-up values once held the parsed line|" "$check" >"$work/check.sh"
check="$work/check.sh"

line_of() { wc -l <"$work/src/$1" | tr -d ' '; }
cat >"$work/expected" <<EXPECTED
src/claude/claude.cpp:$(line_of claude/claude.cpp): includes "state/git.hpp": state/ is not below claude/
src/github/records.cpp:$(line_of github/records.cpp): includes "records_detail.hpp", which is in no layer
src/odd.cpp: belongs to no layer: add its folder to the layers of tests/scripts/include_layers_test.sh
src/state/cache.cpp:$(line_of state/cache.cpp): includes "reports/progress.hpp": reports/ is not below state/
src/state/run_context.hpp: no longer includes "cli.hpp": remove it from the known exceptions of tests/scripts/include_layers_test.sh
EXPECTED

status=0
sh "$check" "$work" >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 0 ] || ! diff -u "$work/expected" "$work/out" >&2; then
  echo "FAILED: the planted faults are not named as expected (exit status $status)" >&2
  exit 1
fi
echo "planted faults named"
