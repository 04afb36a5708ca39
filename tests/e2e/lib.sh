# lib.sh: what the end-to-end scripts share. Each script starts with
#   source "$(dirname "$0")/lib.sh" "$@"
# (CTest runs it as: bash script.sh BUILD_DIR SOURCE_DIR), and then has
#   build, source_dir   the two directories, absolute
#   work                a fresh directory under TMPDIR, removed at exit
#   py                  the Python interpreter the checks run under
#   sanitized           1 in a sanitizer build, else 0
# and the functions below. A script may define its own fail() after this.
# shellcheck shell=bash

# shellcheck disable=SC2034  # the variables are the scripts'
build=$(cd "${1:?build dir}" && pwd) || exit 1
source_dir=$(cd "${2:-$(dirname "${BASH_SOURCE[0]}")/../..}" && pwd) || exit 1
py=/usr/bin/python3
sanitized=0
grep -q '^ZEP_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1
script_name=$(basename "$0" .sh)

# ---- skips: exit 77 (CTest's "skipped") with the reason

skip() {
  echo "skip: $*"
  exit 77
}
# Each of $build/PATH... must exist.
need_built() {
  local p
  for p in "$@"; do [ -e "$build/$p" ] || skip "$p not built"; done
}
need_tmux() { command -v tmux >/dev/null || skip "no tmux"; }
# The interpreter; with "dbf", also its dbf module (Debian's python3-dbf).
need_python() {
  [ -x "$py" ] || skip "no $py"
  if [ "${1:-}" = dbf ]; then "$py" -c 'import dbf' 2>/dev/null || skip "no python3-dbf"; fi
}
# Sets termtype to the first of the terminal descriptions installed.
need_terminfo() {
  local t
  termtype=
  for t in "$@"; do
    if infocmp "$t" >/dev/null 2>&1; then
      termtype=$t
      return 0
    fi
  done
  skip "no terminal description of $*"
}

# ---- the work directory and clean-up

work=$(mktemp -d "${TMPDIR:-/tmp}/zep-$script_name.XXXXXX") || exit 1
cleanups=()
# Runs the command (a string) at exit, before the work directory goes.
on_exit() { cleanups+=("$1"); }
run_cleanups() {
  local c
  for c in "${cleanups[@]}"; do eval "$c"; done
  rm -rf "$work"
}
trap run_cleanups EXIT

# The default failure: the message (after the case, where a script names
# the one it is on in $case), the screen if a pane is up, status 1.
fail() {
  echo "FAIL${case:+ ($case)}: $*"
  if [ -n "${pane:-}" ]; then
    echo "--- screen:"
    T capture-pane -p -t "$pane" 2>/dev/null
  fi
  exit 1
}

# ---- the fault shim (tests/shim/fault_shim.cpp), preloaded

shim=$build/tests/fault_shim.so
# The environment that preloads it, as words for env(1): a sanitizer
# runtime wants to come first, but the shim only wraps calls.
shim_env=(LD_PRELOAD="$shim" ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0")
# Runs a command with the shim preloaded (VAR=value words may come first).
with_shim() { env "${shim_env[@]}" "$@"; }

# ---- the fault suites (tests/tools/fault_*.py)

# run_fault_suite NAME TOOL [ARGUMENTS...]: tests/tools/TOOL.py on the build
# with the arguments and, as --known, each entry of the script's `known`
# array ('SCENARIO|REGULAR EXPRESSION OF THE FAULT|REASON': faults of the
# programs known and not mended yet, printed, not failing); then
# "NAME: all checks passed", or exit 1.
run_fault_suite() {
  local name=$1 tool=$2 k
  shift 2
  local args=()
  for k in "${known[@]}"; do args+=(--known "$k"); done
  "$py" "$source_dir/tests/tools/$tool.py" "$build" "$@" "${args[@]}" || exit 1
  echo "$name: all checks passed"
}

# probe_event DATA AWK-PROGRAM MESSAGE: zepindex on a copy of DATA with the
# shim logging its calls to $work/events; stop_at is then what the awk
# program prints from that log (the event a later run is to stop at), and
# the script fails with MESSAGE when it prints nothing.
probe_event() {
  cp -r "$1" "$work/probe"
  (cd "$work/probe" && with_shim ZEP_FAULT_LOG="$work/events" "$build/zepindex" </dev/null >/dev/null 2>&1) ||
    fail "probe run"
  stop_at=$(awk "$2" "$work/events")
  [ -n "$stop_at" ] || fail "$3"
}

# check_directory REFERENCE DIR JOB: what a job that was stopped left in DIR
# against the data it started from, by fault_kill.py's checks (every table
# old or as the job makes it, every index absent or sound, modes kept);
# prints the faults found, false when there are any.
check_directory() {
  "$py" - "$source_dir/tests/tools" "$1" "$2" "$3" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import fault_kill
faults = fault_kill.check_directory(sys.argv[3], sys.argv[2], sys.argv[4])
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
EOF
}

# ---- a terminal: one tmux server of the script's own, one pane in it

sock="zep-$script_name-$$"
pane=
# tmux on the script's server, with its own configuration (no user's).
T() { tmux -L "$sock" -f "$work/tmux.conf" "$@"; }
# Starts the session NAME at 80x25 (tmux new-session's other arguments
# follow), under $termtype when a script chose one, and makes it the pane
# the functions below look at.
start_pane() {
  local name=$1
  shift
  if [ ! -e "$work/tmux.conf" ]; then
    : >"$work/tmux.conf"
    [ -n "${termtype:-}" ] &&
      printf 'set -g default-terminal %s\nset -g history-limit 0\n' "$termtype" >"$work/tmux.conf"
    on_exit 'T kill-server >/dev/null 2>&1'
  fi
  pane=$name
  T new-session -d -s "$name" -x 80 -y 25 "$@"
}
# The screen as text, rows 0-24; also kept in $work/screen.
screen_text() {
  T capture-pane -p -t "$pane" >"$work/screen" 2>/dev/null
  cat "$work/screen"
}
capture() { screen_text >/dev/null; }
# Row (0-based) of the screen now.
row() { screen_text | sed -n "$(($1 + 1))p"; }
# Whether the screen shows TEXT (a fixed string) within TENTHS tenths of a
# second (default $wait_tenths, 100 unless the script sets it). With
# status_file set, a program that has ended (the
# file not empty) fails the wait at once.
screen_shows() {
  local _
  for _ in $(seq "${2:-${wait_tenths:-100}}"); do
    screen_text | grep -qF -- "$1" && return 0
    [ -n "${status_file:-}" ] && [ -s "$status_file" ] &&
      fail "the program ended (status $(cat "$status_file")) before showing '$1'"
    sleep 0.1
  done
  return 1
}
# Waits for TEXT as screen_shows does; fails if it never comes.
wait_for() { screen_shows "$@" || fail "screen never showed '$1'"; }
# Waits for a line matching the extended regular expression.
wait_for_match() {
  local _
  for _ in $(seq "${2:-${wait_tenths:-100}}"); do
    screen_text | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  fail "screen never showed '$1'"
}
# Waits until row R (0-based) shows TEXT, within ten seconds.
wait_row() {
  for _ in $(seq 100); do
    row "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "row $1 never showed '$2': $(row "$1")"
}
# The screen, once two captures a tenth of a second apart agree, into FILE.
settled_screen() {
  : >"$work/settled"
  for _ in $(seq 30); do
    sleep 0.1
    capture
    cmp -s "$work/settled" "$work/screen" && break
    cp "$work/screen" "$work/settled"
  done
  cp "$work/screen" "$1"
}
# screen_becomes FILE TRIES MESSAGE: the screen is FILE within TRIES
# captures a tenth of a second apart; else the difference shows and the
# script fails with MESSAGE.
screen_becomes() {
  for _ in $(seq "$2"); do
    capture
    cmp -s "$1" "$work/screen" && return 0
    sleep 0.1
  done
  diff "$1" "$work/screen"
  fail "$3"
}
# start_program SESSION DIR COMMAND TEXT [new-session arguments...]: starts
# the session running COMMAND (shell words, VAR=value ones may lead) in DIR,
# and waits for the screen to show TEXT. When the command ends its status
# goes to $work/status, and the pane stays 30 s for its screen to be read.
start_program() {
  local name=$1 dir=$2 command=$3 text=$4
  shift 4
  start_pane "$name" "$@" "cd '$dir' && $command; echo \$? >'$work/status'; sleep 30" || fail "tmux"
  wait_for "$text"
}
# Waits until FILE is not empty (a pane's command writes its program's
# status there when it ends), up to TENTHS tenths of a second (default 100).
wait_file() {
  local _
  for _ in $(seq "${2:-100}"); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# Sends tmux keys to the pane.
keys() { T send-keys -t "$pane" "$@"; }
# Sends a byte string as it is (printf escapes), each byte one key.
bytes() {
  # shellcheck disable=SC2046,SC2059
  keys -H $(printf "$1" | od -An -v -tx1)
}
# The process the pane's shell runs.
program_pid() {
  ps -o pid= --ppid "$(T display-message -p -t "$pane" '#{pane_pid}')" | tr -d ' ' | head -1
}

# set_insurer_name ZEPCTRL.DBF 'PYTHON BYTES LITERAL': the first active
# insurer (A020) gets that name, blank-padded to its 24 characters.
set_insurer_name() {
  "$py" - "$1" "$2" <<'EOF'
import ast, sys
path, name = sys.argv[1], ast.literal_eval(sys.argv[2])
assert len(name) <= 24, "a name of more than 24 bytes"
data = bytearray(open(path, "rb").read())
header, length = int.from_bytes(data[8:10], "little"), int.from_bytes(data[10:12], "little")
for k in range(int.from_bytes(data[4:8], "little")):
    at = header + k * length
    if data[at + 1:at + 5] == b"A020":
        data[at + 5:at + 29] = name.ljust(24)
open(path, "wb").write(data)
EOF
}
