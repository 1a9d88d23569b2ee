#!/bin/sh
# The include graph of the product folders runs one way: a file includes files of its own folder
# and of the layers below it, never of a layer above it or beside it. platform/ is kept apart by
# the build itself (its include root holds nothing else); this checks the folders over it.
#   include_layers_test.sh <source root>
# Prints one line per include that runs back up, naming the file, the line and the include, and
# fails; a known exception that no longer occurs fails too, so the list below only shrinks.
set -eu
root=$1
cd "$root"

# Top to bottom; folders on one line sit side by side and include none of each other.
layers='
main.cpp
cli
reports
ticket
commit
prompts
github
state claude
platform
'

# Upward includes that are known and due to be cut, one a line: file, include, why it is there
# today. There are none: a new one is a fault to mend, not a line to add here.
exceptions='
'

files=$(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | LC_ALL=C sort)
printf '%s\n' "$exceptions" | awk -v layers="$layers" -v script="tests/scripts/include_layers_test.sh" '
  BEGIN {
    count = split(layers, rows, "\n")
    rank = 0
    for (i = 1; i <= count; ++i) {
      if (rows[i] == "") continue
      ++rank
      n = split(rows[i], names, " ")
      for (j = 1; j <= n; ++j) level[names[j]] = rank
    }
  }
  # The folder a path under src/ belongs to: its first component, "main.cpp" or "cli" for the
  # two files at the top; "" when it is neither.
  function layer_of(path,    top) {
    if (path == "main.cpp") return "main.cpp"
    if (path ~ /^cli\.(cpp|hpp)$/) return "cli"
    if (index(path, "/") == 0) return ""
    top = substr(path, 1, index(path, "/") - 1)
    return (top in level) ? top : ""
  }
  function shown(layer) { return layer ~ /\.cpp$/ || layer == "cli" ? layer : layer "/" }
  FILENAME == "-" {
    if (NF < 3) next
    key = $1 " " $2
    known[key] = 1
    next
  }
  FNR == 1 {
    source = substr(FILENAME, 5)
    from = layer_of(source)
    if (from == "") {
      print FILENAME ": belongs to no layer: add its folder to the layers of " script
      failed = 1
    }
  }
  /^[ \t]*#[ \t]*include[ \t]*"/ {
    target = $0
    sub(/^[^"]*"/, "", target)
    sub(/".*$/, "", target)
    to = layer_of(target)
    where = FILENAME ":" FNR ": includes \"" target "\""
    if (from == "") next
    if (to == "") {
      print where ", which is in no layer"
      failed = 1
    } else if (to != from && level[to] <= level[from]) {
      key = FILENAME " " target
      if (key in known) {
        seen[key] = 1
      } else {
        print where ": " shown(to) " is not below " shown(from)
        failed = 1
      }
    }
  }
  END {
    for (key in known) {
      if (key in seen) continue
      split(key, parts, " ")
      print parts[1] ": no longer includes \"" parts[2] "\": remove it from the known exceptions of " script
      failed = 1
    }
    exit failed
  }
' - $files
