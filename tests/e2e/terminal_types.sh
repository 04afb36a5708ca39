#!/usr/bin/env bash
# Terminals that cannot show the screen, in a real terminal (tmux, 80x25):
#   - TERM unset, unknown, or naming a terminal without cursor addressing
#     (dumb): both programs refuse with a message naming the value and
#     status 1, before opening any file (the fault shim logs every open of
#     a table, memo or index: none), also with standard error closed;
#   - without a terminal, zepindex's batch mode is unchanged under TERM=dumb;
#   - LINES and COLUMNS are ignored: set to 10 and 40 in an 80x25 terminal
#     the panel is drawn whole; set to 25 and 80 in a 70x20 one, the
#     program is refused with the terminal's own size.
#
#   bash terminal_types.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_built zepindex zepsetup zepdemo tests/fault_shim.so
need_terminfo tmux-256color screen-256color screen
infocmp dumb >/dev/null 2>&1 || skip "no dumb terminal description"

case=""

"$build/zepdemo" "$work/reference" >/dev/null || fail "zepdemo"
cp -r "$work/reference" "$work/data"
start_pane zt -e LANG=C.UTF-8 -e PS1='$ ' -e HISTFILE=/dev/null \
  "cd '$work/data' && exec bash --norc --noprofile" || fail "tmux"

# The fault shim, as words typed into the pane's shell.
shim_words="ZEP_FAULT_LOG='$work/opens' LD_PRELOAD='$shim' ASAN_OPTIONS=verify_asan_link_order=0"
for program in zepindex zepsetup; do
  # The environment change, and where standard error goes ("closed": 2>&-).
  for term in "-u TERM:file" "TERM=nosuchterm:file" "TERM=dumb:file" "TERM=nosuchterm:closed"; do
    setting=${term%:*}
    case="$program $setting, standard error ${term#*:}"
    rm -f "$work/opens" "$work/err"
    redirect="2>'$work/err'"
    [ "${term#*:}" = closed ] && redirect="2>&-"
    # Each run's status line is its own: the last one's may still be on the
    # screen, and the typed command line holds the words too.
    run=$((${run:-0} + 1))
    keys "clear; env $setting $shim_words '$build/$program' $redirect; echo RUN$run STATUS=\$?" Enter
    wait_for_match "RUN$run STATUS=[0-9]"
    screen_text | grep -qF "RUN$run STATUS=1" || fail "status: $(screen_text | grep STATUS=)"
    [ -s "$work/opens" ] && fail "files were opened: $(head -3 "$work/opens")"
    if [ "${term#*:}" = file ]; then
      if [ "$setting" = "-u TERM" ]; then
        grep -qF "$program: TERM is not set" "$work/err" || fail "message: $(cat "$work/err")"
      else
        grep -qF "$program: $setting " "$work/err" || fail "message: $(cat "$work/err")"
      fi
    fi
    diff -r "$work/reference" "$work/data" >/dev/null || fail "a file changed"
  done
done

# No terminal: batch mode, whatever TERM says.
case="zepindex without a terminal, TERM=dumb"
(cd "$work/data" && TERM=dumb "$build/zepindex" </dev/null >/dev/null 2>"$work/err") ||
  fail "status $?: $(cat "$work/err")"

# LINES and COLUMNS are not the terminal's size.
case="LINES=10 COLUMNS=40 on 80x25"
keys "clear; LINES=10 COLUMNS=40 '$build/zepsetup'; echo STATUS=\$?" Enter
wait_for "Alter Excess"
[ "$(row 6)" = "        ╔$(printf '═%.0s' $(seq 66))╗" ] || fail "panel top: $(row 6)"
row 14 | grep -qF "X-Exit" || fail "menu row: $(row 14)"
row 15 | grep -qF "╚═" || fail "panel bottom: $(row 15)"
keys X
wait_for "STATUS=0"
case="LINES=25 COLUMNS=80 on 70x20"
T resize-window -t zt -x 70 -y 20
sleep 0.3
keys "clear; LINES=25 COLUMNS=80 '$build/zepsetup' 2>'$work/err'; echo STATUS=\$?" Enter
wait_for "STATUS=1"
grep -qF "it is 70x20" "$work/err" || fail "message: $(cat "$work/err")"

echo "terminal_types: all checks passed"
