# Shared body of the fake outside programs (sourced, POSIX sh). The caller sets
#   fake_name  the program's name, used for the log files ("gh")
#   fake_var   its infix in the variables below ("GH")
# Variables read (all optional):
#   FAKE_LOG_DIR             where each call is recorded:
#                              <name>.<n>.args   the arguments, each followed by a NUL byte
#                              <name>.<n>.stdin  standard input, when saving is asked for
#                              <name>.log        human-readable: "---", then one argument a line
#   FAKE_<VAR>_RULES         a folder of answers: <k>.match (a text looked for in the arguments
#                            joined with blanks; empty matches every call), and optionally
#                            <k>.stdout, <k>.stderr, <k>.status, <k>.times (calls left); rules are
#                            tried for k = 1, 2, ... and the first that matches answers.
#                            Without a matching rule: no output, status 0.
#   FAKE_<VAR>_DELAY         seconds to sleep before answering (fractions allowed)
#   FAKE_<VAR>_SAVE_STDIN    when non-empty and standard input is not a terminal, save it

eval "fake_rules=\${FAKE_${fake_var}_RULES-}"
eval "fake_delay=\${FAKE_${fake_var}_DELAY-}"
eval "fake_save_stdin=\${FAKE_${fake_var}_SAVE_STDIN-}"

# Reads a text file whole, trailing line breaks included, with the shell's own read: the fakes
# run thousands of times in a suite, and every cat is one more process.
fake_read() {
  fake_text=
  fake_line=
  while IFS= read -r fake_line; do
    fake_text="$fake_text$fake_line
"
    fake_line=
  done <"$1"
  fake_text="$fake_text$fake_line"
}

if [ -n "${FAKE_LOG_DIR-}" ]; then
  [ -d "$FAKE_LOG_DIR" ] || mkdir -p "$FAKE_LOG_DIR"
  # Claim the next call number: creating a file under noclobber fails when it exists,
  # so two calls at the same time never share a number.
  fake_n=1
  set -C
  while :; do
    fake_args_file="$FAKE_LOG_DIR/$fake_name.$fake_n.args"
    if { true >"$fake_args_file"; } 2>/dev/null; then
      break
    fi
    if [ ! -e "$fake_args_file" ]; then
      echo "fake $fake_name: cannot write $fake_args_file" >&2
      exit 97
    fi
    fake_n=$((fake_n + 1))
  done
  set +C
  for fake_arg in "$@"; do
    printf '%s\0' "$fake_arg"
  done >>"$fake_args_file"
  {
    echo ---
    for fake_arg in "$@"; do
      printf '%s\n' "$fake_arg"
    done
  } >>"$FAKE_LOG_DIR/$fake_name.log"
  if [ -n "$fake_save_stdin" ] && [ ! -t 0 ]; then
    cat >"$FAKE_LOG_DIR/$fake_name.$fake_n.stdin" 2>/dev/null || :
  fi
fi

if [ -n "$fake_delay" ]; then
  sleep "$fake_delay"
fi

fake_status=0
if [ -n "$fake_rules" ]; then
  fake_joined="$*"
  fake_k=1
  while [ -e "$fake_rules/$fake_k.match" ]; do
    fake_rule="$fake_rules/$fake_k"
    fake_k=$((fake_k + 1))
    fake_read "$fake_rule.match"
    case "$fake_joined" in
      *"$fake_text"*) ;;
      *) continue ;;
    esac
    if [ -e "$fake_rule.times" ]; then
      read -r fake_left <"$fake_rule.times" || :
      if [ "$fake_left" -le 0 ]; then
        continue
      fi
      echo $((fake_left - 1)) >"$fake_rule.times"
    fi
    if [ -s "$fake_rule.stdout" ]; then
      cat "$fake_rule.stdout"
    fi
    if [ -s "$fake_rule.stderr" ]; then
      cat "$fake_rule.stderr" >&2
    fi
    if [ -e "$fake_rule.status" ]; then
      read -r fake_status <"$fake_rule.status" || :
    fi
    break
  done
fi
exit "$fake_status"
