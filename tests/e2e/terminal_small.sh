#!/usr/bin/env bash
# Keys typed while the terminal is too small, in a real terminal (tmux): the
# window shrinks to 60x20, so the programs show only their "terminal too
# small" notice, and the keys typed then are dropped, not kept for later;
# when the window is 80x25 again the screen is repainted as it was, and the
# read goes on where it was.
#   - zepsetup at its menu, in Edit and in Alter Excess: "e", Enter, "ZZ",
#     Enter, digits and "x" change nothing and end nothing;
#   - Alt-C typed while too small pauses: its "Continue?" shows once the
#     window is big enough, and only a key typed then answers it;
#   - zepindex at its Retry? prompt (a table missing): "y" and "n" typed while
#     too small answer nothing.
# Every file is byte-identical to the demo data's.
#
#   bash terminal_small.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_built zepsetup zepindex zepdemo

"$build/zepdemo" "$work/demo" >/dev/null || fail "zepdemo"
cp -a "$work/demo" "$work/data"
SMALL="terminal too small"

shrink() {
  T resize-window -t "$pane" -x 60 -y 20
  wait_for "$SMALL"
}
# Back to 80x25: the screen must be FILE again.
grow_back_to() {
  T resize-window -t "$pane" -x 80 -y 25
  screen_becomes "$1" 50 "the screen after growing back is not the one before shrinking"
}
# Keys while too small, then back to the screen in FILE.
keys_while_small() {
  local before=$1
  shift
  shrink
  keys "$@"
  sleep 0.5  # time for the keys to act, if they did
  grow_back_to "$before"
}
# Alt-C and "n" typed while too small: the pause shows (with TEXT first,
# when given) once the window is 80x25 again, only a "y" typed then answers
# its "Continue?", and the screen is FILE again.
alt_c_while_small() {
  shrink
  keys M-c n
  sleep 0.5
  T resize-window -t "$pane" -x 80 -y 25
  if [ -n "${2:-}" ]; then wait_for "$2"; fi
  wait_for "Continue?"
  keys y
  grow_back_to "$1"
}
# PROGRAM has ended with STATUS, and each file of the directory BEFORE is in
# AFTER unchanged.
ended_unchanged() {
  wait_file "$work/status" || fail "$1 did not end"
  [ "$(cat "$work/status")" = "$2" ] || fail "exit status $(cat "$work/status")"
  for f in "$3"/*; do
    cmp -s "$f" "$4/$(basename "$f")" || fail "$(basename "$f") changed"
  done
}

status_file=$work/status
start_program setup "$work/data" "TERM=xterm-256color '$build/zepsetup'" "X-Exit"
wait_for "ABBOTSFORD MUTUAL"
settled_screen "$work/menu.screen"

case="zepsetup menu"
keys_while_small "$work/menu.screen" e Enter Z Z Enter x
case="zepsetup menu, Alt-C"
alt_c_while_small "$work/menu.screen" "paused..."

case="zepsetup Edit"
keys E
sleep 0.3
settled_screen "$work/edit.screen"
keys_while_small "$work/edit.screen" Z Z Enter x Enter
keys Escape
sleep 0.3  # a key sent with the Esc would make an Alt key of it
grow_back_to "$work/menu.screen"

case="zepsetup Alter Excess"
keys A
wait_for "Voluntary Excess Levels"
settled_screen "$work/excess.screen"
keys_while_small "$work/excess.screen" 2 5 Enter 5 0 Enter 7 5 Enter x
keys Escape
sleep 0.3
wait_for "ABBOTSFORD MUTUAL"

case="zepsetup end"
keys X
ended_unchanged zepsetup 0 "$work/demo" "$work/data"
[ "$(ls "$work/demo" | wc -l)" = "$(ls "$work/data" | wc -l)" ] || fail "files added or removed"

# zepindex stops at a missing table's Retry? prompt.
case="zepindex Retry?"
T kill-session -t setup
rm -rf "$work/index" "$work/status"
cp -a "$work/demo" "$work/index"
rm "$work/index/OUTMSG.DBF"
cp -a "$work/index" "$work/index.before"
start_program index "$work/index" "TERM=xterm-256color '$build/zepindex'" "Retry? (Y/N)"
settled_screen "$work/retry.screen"
keys_while_small "$work/retry.screen" y n Y N Enter
case="zepindex Retry?, Alt-C"
alt_c_while_small "$work/retry.screen"
keys n
ended_unchanged zepindex 1 "$work/index.before" "$work/index"
echo "ok"
