#!/bin/sh
# When scripts/run builds and when it starts the binary at once: a copy of the script in a small
# tree, with a stand-in cmake on PATH that records its calls and "builds" a binary echoing its
# arguments, and a stand-in install-deps that records that it ran.
#   run_rebuild_test.sh <source root>
set -eu
source_root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
stamp="$tree/build/release/run.stamp"
mkdir -p "$tree/scripts" "$tree/src/platform" "$tree/deps" "$work/bin"
cp "$source_root/scripts/run" "$tree/scripts/run"
printf '#!/bin/sh\necho install-deps >>"%s/calls"\n' "$work" >"$tree/scripts/install-deps"
chmod +x "$tree/scripts/install-deps"
echo 'project(x)' >"$tree/CMakeLists.txt"
echo 'int main() {}' >"$tree/src/main.cpp"
echo 'int f() { return 1; }' >"$tree/src/platform/extra.cpp"
echo 'item' >"$tree/deps/items.txt"
echo 'Package: g++' >"$work/packages"
cat >"$work/bin/cmake" <<CMAKE
#!/bin/sh
echo "cmake \$*" >>"$work/calls"
[ ! -e "$work/fail" ] || { echo "src/main.cpp:1: error: planted"; exit 1; }
if [ "\$1" = --build ]; then
  echo "[1/1] Linking CXX executable varnelo"
  printf '#!/bin/sh\necho "ran \$*"\n' >"\$2/varnelo"
  chmod +x "\$2/varnelo"
else
  while [ "\$1" != -G ]; do shift; done
  echo "CMAKE_GENERATOR:INTERNAL=\$2" >"$tree/build/release/CMakeCache.txt"
fi
CMAKE
chmod +x "$work/bin/cmake"

failures=0
fail() {
  echo "FAILED: $1" >&2
  echo "--- calls ---" >&2; cat "$work/calls" >&2 2>/dev/null || true
  echo "--- stderr ---" >&2; cat "$work/err" >&2
  failures=$((failures + 1))
}
# Every file older than the stamp, as after a build a while ago.
settle() {
  find "$tree" "$work/packages" -exec touch -h -d @1600000000 {} +
  touch -d @1600000100 "$stamp"
}
# run WHAT EXPECTED: runs scripts/run one two; EXPECTED is "build" or "start".
run() {
  : >"$work/calls"
  status=0
  PATH="$work/bin:$PATH" VARNELO_PACKAGES_DB="$work/packages" sh "$tree/scripts/run" one two \
    >"$work/out" 2>"$work/err" || status=$?
  if [ "$2" = build ]; then
    grep -q '^cmake --build' "$work/calls" || fail "$1: did not build"
    grep -qx install-deps "$work/calls" || fail "$1: did not check the packages"
  else
    [ ! -s "$work/calls" ] || fail "$1: ran more than the binary"
  fi
  [ "$status" -eq 0 ] && [ "$(cat "$work/out")" = "ran one two" ] || fail "$1: did not start the binary ($status)"
}

run "first run" build
[ -f "$stamp" ] || fail "first run: no stamp"
settle; run "nothing changed" start
run "nothing changed, again" start
settle; touch "$tree/src/main.cpp"; run "a changed source" build
settle; rm "$tree/src/platform/extra.cpp"; run "a removed source" build
settle; touch "$tree/CMakeLists.txt"; run "a changed CMake file" build
settle; touch "$tree/deps/items.txt"; run "a changed file of deps/" build
settle; echo 'Package: libicu-dev' >>"$work/packages"; run "an installed package" build
settle; touch "$tree/scripts/install-deps"; run "a changed package list" build
settle; sed 's/-DVARNELO_TESTS=OFF/-DVARNELO_TESTS=OFF -DEXTRA=1/' "$tree/scripts/run" >"$work/run"
cat "$work/run" >"$tree/scripts/run"; touch -d @1600000000 "$tree/scripts/run"; run "a changed option" build
settle; rm "$tree/build/release/varnelo"; run "a missing binary" build
settle; head -n 3 "$stamp" >"$work/stamp"; cat "$work/stamp" >"$stamp"; touch -d @1600000100 "$stamp"
run "a stamp cut short" build

# A failed build shows the compiler's message and keeps no stamp, so the next run builds again.
settle; touch "$tree/src/main.cpp"; : >"$work/fail"
status=0
PATH="$work/bin:$PATH" VARNELO_PACKAGES_DB="$work/packages" sh "$tree/scripts/run" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "failed build: status $status"
grep -q "error: planted" "$work/err" || fail "failed build: the error is not shown"
rm "$work/fail"; run "after a failed build" build

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
