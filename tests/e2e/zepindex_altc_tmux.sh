#!/usr/bin/env bash
# Alt-C while zepindex works, on a real terminal (tmux, 80x25): the program is
# stopped in the middle of its pack (fault shim), Alt-C is typed meanwhile,
# and once it goes on it answers at its next step with "proc ZEPINDEX line N,
# paused..." and "  Continue? " on row 0.
#   - Y: the run goes on to a clean end, every index complete;
#   - N: it ends with status 1 and the pause's line on standard error; the
#     pack was not committed, so PROSPECT and its four indexes are the old
#     files, byte for byte, and no temporary file is left.
#
#   bash zepindex_altc_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

build=$(cd "${1:?build dir}" && pwd)
source_dir=$(cd "${2:?source dir}" && pwd)
command -v tmux >/dev/null || { echo "skip: no tmux"; exit 77; }
[ -x /usr/bin/python3 ] || { echo "skip: no /usr/bin/python3"; exit 77; }
for program in zepindex zepdemo tests/fault_shim.so; do
  [ -e "$build/$program" ] || { echo "skip: $program not built"; exit 77; }
done

work=$(mktemp -d)
sock="zep-altc-$$"
T() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  T kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  T capture-pane -p -t za 2>/dev/null
  exit 1
}
screen_text() { T capture-pane -p -t za; }
wait_for() {
  for _ in $(seq 200); do
    screen_text | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  fail "screen never showed '$1'"
}
keys() { T send-keys -t za "$@"; }
shell_child() {  # the child of the pane's shell
  ps -o pid= --ppid "$(T display-message -p -t za '#{pane_pid}')" | tr -d ' ' | head -1
}

"$build/zepdemo" "$work/reference" >/dev/null || fail "zepdemo"
# The event just after the pack's temporary file is created, from the shim's
# log of a run on a copy.
cp -r "$work/reference" "$work/probe"
(cd "$work/probe" && ZEP_FAULT_LOG="$work/events" LD_PRELOAD="$build/tests/fault_shim.so" \
  ASAN_OPTIONS=verify_asan_link_order=0 "$build/zepindex" </dev/null >/dev/null 2>&1) || fail "probe run"
stop_at=$(awk '$2 == "create" && /\.PROSPECT\.DBF\.pack-/ { print $1 + 1; exit }' "$work/events")
[ -n "$stop_at" ] || fail "no event inside the pack"
index_line=$(grep -n 'table.index_on(' "$source_dir/reindex/zepindex.cpp" | head -1 | cut -d: -f1)

T new-session -d -s za -x 80 -y 25 "TERM=xterm-256color bash --norc --noprofile" || fail "tmux"
for answer in y n; do
  rm -rf "$work/data" "$work/err"
  cp -r "$work/reference" "$work/data"
  # A shell in between, without job control: the interactive shell would take
  # the terminal back from a stopped job of its own.
  keys "clear; cd '$work/data'; bash -c 'ZEP_FAULT_STOP_AT=$stop_at LD_PRELOAD=$build/tests/fault_shim.so ASAN_OPTIONS=verify_asan_link_order=0 $build/zepindex 2>$work/err; exit \$?'; echo STATUS=\$?" Enter
  pid=
  for _ in $(seq 100); do
    parent=$(shell_child)
    [ -n "$parent" ] && pid=$(ps -o pid= --ppid "$parent" 2>/dev/null | tr -d ' ' | head -1)
    [ -n "$pid" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] && break
    sleep 0.1
  done
  [ -n "$pid" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] || fail "zepindex did not stop in its pack"
  ls -A "$work/data" | grep -q '^\.PROSPECT\.DBF\.pack-' || fail "zepindex stopped outside its pack"
  keys M-c
  sleep 0.3  # the key waits in the terminal while the program is stopped
  kill -CONT "$pid"
  paused=$(printf '%-61s  Continue?' "proc ZEPINDEX line $index_line, paused...")
  wait_for "^$(printf '%s' "$paused" | sed 's/[.?]/\\&/g')"
  screen_text | grep -qF "Indexing files...Please Wait" || fail "the pause is not over the progress box"
  keys "$answer"
  if [ "$answer" = y ]; then
    wait_for "^STATUS=0"
    [ -s "$work/err" ] && fail "standard error: $(cat "$work/err")"
    /usr/bin/python3 "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/data" >"$work/check" 2>&1 ||
      { cat "$work/check"; fail "index files after Y"; }
  else
    wait_for "^STATUS=1"
    [ "$(cat "$work/err")" = "zepindex: proc ZEPINDEX line $index_line, paused...: ended by a key other than Y or T at \"Continue?\"" ] ||
      fail "standard error: $(cat "$work/err")"
    for name in PROSPECT.DBF PROSPECT.DBT PROSPECT.NTX PROS_NO.NTX PROSNAME.NTX PROSCOMP.NTX ZEPHELP.NTX; do
      [ -e "$work/reference/$name" ] || continue
      cmp -s "$work/reference/$name" "$work/data/$name" || fail "$name changed after N"
    done
  fi
  left=$(ls -A "$work/data" | grep '^\.' || true)
  [ -z "$left" ] || fail "temporary files left: $left"
done
echo "ok"
