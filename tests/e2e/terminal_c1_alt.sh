#!/usr/bin/env bash
# Bytes the user never typed as keys, sent to zepsetup on demo data in a
# real terminal (tmux), under LANG=C.UTF-8 and LANG=C (tmux itself runs
# under UTF-8; the locale is the program's): 8-bit control sequences, raw
# and (under UTF-8) written as C2 xx, and Alt keys.
#   - CSI A and CSI B move the menu as Up and Down do; typed, the "A" would
#     open Alter Excess;
#   - in the rating field, CSI C is Right; typed, it would overwrite the
#     rating with "C";
#   - an OSC colour reply (its "f" would open Find) and a DCS version reply
#     (its "x" would end the program), each ended by ST 9Ch or BEL, do
#     nothing;
#   - Alt-X, Alt-E and Alt-A at the menu do nothing.
# The program stays, the screen is the one it started with, and after X
# every file is byte-identical to the demo data.
#
#   bash terminal_c1_alt.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_built zepsetup zepdemo

"$build/zepdemo" "$work/demo" >/dev/null || fail "zepdemo"
status_file=$work/status  # a wait fails at once when zepsetup has ended

# The panel steps to the next insurer and back: the program is at its menu
# and has acted on every byte sent before.
next_and_back() {
  keys N
  wait_row 8 "BRITANNIC MOTOR UNION"
  keys P
  wait_row 8 "ABBOTSFORD MUTUAL"
}
FIND_ROW="Enter company name to find : "

# One run: the locale, and the forms of a C1 control (printf text with %s for
# the control's byte in hex, without the 0x).
run_case() {
  local locale=$1 form=$2 data="$work/run-$3"
  case="$locale, $3"
  c1() { printf "$form" "$1"; }
  cp -a "$work/demo" "$data"
  rm -f "$work/status"
  T kill-session -t setup >/dev/null 2>&1
  start_program setup "$data" "env -u LC_ALL -u LC_CTYPE LANG=$locale TERM=xterm-256color \
'$build/zepsetup'" "X-Exit"
  wait_row 8 "ABBOTSFORD MUTUAL"
  settled_screen "$work/start.screen"

  # CSI A at the menu is Up: from Next to Find, which Enter opens; Esc
  # leaves it, and the menu starts on Find again. CSI B then is Down, to
  # Next.
  bytes "$(c1 9b)A"
  keys Enter
  wait_for "$FIND_ROW"
  keys Escape
  wait_row 9 "Rate Change This Month"
  bytes "$(c1 9b)B"
  keys Enter
  wait_row 8 "BRITANNIC MOTOR UNION"
  keys P
  wait_row 8 "ABBOTSFORD MUTUAL"

  # In the rating field, CSI C is Right, and Enter keeps the rating.
  keys e
  sleep 0.3
  keys Enter
  bytes "$(c1 9b)C"
  keys Enter
  wait_row 14 "X-Exit"
  next_and_back
  row 12 | grep -qF "Rating                       : A1 " || fail "rating: $(row 12)"

  # Replies in their 8-bit forms, ended by ST and by BEL.
  bytes "$(c1 9d)11;rgb:ffff/ffff/ffff$(c1 9c)$(c1 9d)11;rgb:ffff/ffff/ffff\a"
  bytes "$(c1 90)>|xterm(370)$(c1 9c)$(c1 90)>|xterm(370)\a"
  # SOS, PM and APC strings with an x in them.
  bytes "$(c1 98)x$(c1 9c)$(c1 9e)x$(c1 9c)$(c1 9f)x$(c1 9c)"
  # Alt keys: each one key that does nothing.
  keys M-x M-e M-a
  next_and_back
  settled_screen "$work/end.screen"
  cmp -s "$work/start.screen" "$work/end.screen" || {
    diff "$work/start.screen" "$work/end.screen"
    fail "the screen changed"
  }

  keys X
  wait_file "$work/status" || fail "zepsetup did not end"
  [ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"
  local f
  for f in "$work/demo"/*; do
    cmp -s "$f" "$data/$(basename "$f")" || fail "$(basename "$f") changed"
  done
  [ "$(ls "$work/demo" | wc -l)" = "$(ls "$data" | wc -l)" ] || fail "files added or removed"
  status_file=$work/status
}

run_case C.UTF-8 '\\x%s' utf8-raw
run_case C.UTF-8 '\\xc2\\x%s' utf8-c2
run_case C '\\x%s' c-raw
echo "ok"
