#!/bin/bash
# The terminal back end on a real terminal: runs tests/tty_demo in a detached
# tmux session and checks what the terminal shows (glyphs, colours, hostile
# bytes drawn harmlessly), how keys arrive (whole and split sequences, a lone
# Esc, Alt-C), resizing, the failure prompt, a terminating signal, that the
# shell's screen comes back, and the refusal of a terminal below 80x24.
#
#   bash terminal_tty.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8  # cells are counted as characters, not bytes

source "$(dirname "$0")/lib.sh" "$@"
DEMO="$build/tests/tty_demo"

need_tmux
[ -x "$DEMO" ] || { echo "FAIL: $DEMO not built"; exit 1; }
need_terminfo tmux-256color screen-256color

FAILED=0
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  T capture-pane -p -t zt 2>/dev/null
  FAILED=1
}
# For a demo that never started: keys sent now would go to the shell.
give_up() {
  fail "$@"
  exit 1
}

screen_colours() { T capture-pane -p -e -t zt; }
# `count` characters of a row from a 0-based column.
cells() {
  local line
  line=$(row "$1")
  printf '%s' "${line:$2:$3}"
}

# Waits until CHOICES.TXT has that many lines.
wait_choices() {
  local i
  for i in $(seq 100); do
    [ -f "$work/CHOICES.TXT" ] && [ "$(wc -l <"$work/CHOICES.TXT")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# MARK$((6*7)) and STATUS=$? show as MARK42 and STATUS=n only when run,
# never in the echoed command line.
start_demo() {
  rm -f "$work/CHOICES.TXT" "$work/err.txt"
  keys "clear; echo MARK\$((6*7)); '$DEMO' 2>err.txt; echo STATUS=\$?" Enter
}

start_pane zt -e LANG=C.UTF-8 -e PS1='$ ' -e HISTFILE=/dev/null \
  "cd '$work' && exec bash --norc --noprofile" || { echo "FAIL: tmux would not start"; exit 1; }

# --- The screen: box, shadow, glyphs, hostile bytes, colours ---------------
start_demo
screen_shows "TTY DEMO" || give_up "the demo did not draw"

NBSP=$'\xc2\xa0'
[ "$(row 3)" = "          ╔$(printf '═%.0s' $(seq 49))╗" ] || fail "top edge of the box: $(row 3)"
[ "$(cells 4 10 15)" = "║ TTY DEMO ░▒▓█" ] || fail "cp437 glyphs: $(row 4)"
# ESC BEL CSI FFh as glyphs, and the text after them in its own columns: had
# ESC [ 2 J or CSI 31 m reached the terminal, this row would be gone or red.
[ "$(row 5)" = "          ║ [←[2J•¢31m${NBSP}]      END                           ║" ] ||
  fail "hostile bytes row: $(row 5)"
[ "$(cells 14 0 12)" = "          ╚═" ] || fail "bottom edge: $(row 14)"
COLOURS=$(screen_colours)
# Right shadow: two cells dark grey on black after the right edge.
printf '%s\n' "$COLOURS" | sed -n 6p | grep -qF $'║\e[90m\e[40m  ' ||
  fail "no dark grey on black shadow beside the box"
# Bottom shadow on row 15 from column 12 to 62.
printf '%s\n' "$COLOURS" | sed -n 16p | grep -qF $'            \e[90m\e[40m' ||
  fail "no shadow below the box"
printf '%s\n' "$COLOURS" | grep -qF $'\e[97m\e[44m' || fail "standard colour W+/B not bright white on blue"
printf '%s\n' "$COLOURS" | grep -qF $'\e[30m\e[47mAlpha' || fail "first prompt not enhanced N/W"
printf '%s\n' "$COLOURS" | grep -qF $'\e[31m' && fail "red appeared: a CSI byte reached the terminal"

# --- Keys -------------------------------------------------------------------
# Down twice to Charlie, then Up sent in pieces slower than curses waits:
# ESC, 40 ms, "[A". It must move to Bravo, not type "A" (Alpha).
keys Down Down
sleep 0.3
keys Escape \; run-shell 'sleep 0.04' \; send-keys -t zt -l '[A'
sleep 0.3
keys Enter
wait_choices 1 || fail "Enter chose nothing"
# A lone Esc, then (long after) "[A" typed: Esc (0), "[" matches nothing, "A" chooses Alpha.
keys Escape
wait_choices 2 || fail "a lone Esc did not end the menu"
sleep 0.3
keys -l '[A'
wait_choices 3 || fail "letters after a lone Esc did not choose"
# Whole sequences: End to Quit, Up twice to Omega, Enter; then a letter.
keys End Up Up Enter
wait_choices 4 || fail "End/Up/Enter chose nothing"
keys b
wait_choices 5 || fail "a letter did not choose"
# Sequences that are no key of ours are dropped whole: the Linux console's
# F1 (ESC [ [ A) and F5 (ESC [ 1 5 ~) must not type "A" or "~".
keys -H 1b 5b 5b 41 1b 5b 31 35 7e
sleep 0.3
keys c
wait_choices 6 || fail "a letter after unknown sequences did not choose"

# Alt-C: the pause report; T carries on.
keys M-c
screen_shows "paused..." || fail "Alt-C gave no pause report"
MENU_LINE=$(grep -n 'menu.run' "$source_dir/tests/e2e/tty_demo.cpp" | cut -d: -f1)
PAUSED="proc TTYDEMO line $MENU_LINE, paused..."
[ "$(cells 0 0 ${#PAUSED})" = "$PAUSED" ] ||
  fail "pause report: $(row 0)"
[ "$(cells 0 61 11)" = "  Continue?" ] || fail "Continue? not at column 61: $(row 0)"
keys t
sleep 0.3
[ -z "$(row 0 | tr -d ' ')" ] || fail "row 0 not cleared after carrying on: $(row 0)"

# Shrinking below 80x24 shows a notice; growing back redraws everything.
T resize-window -t zt -x 70 -y 20
screen_shows "terminal too small" || fail "no notice on a small terminal"
T resize-window -t zt -x 80 -y 25
screen_shows "TTY DEMO" || fail "no redraw after growing back"
[ "$(row 5)" = "          ║ [←[2J•¢31m${NBSP}]      END                           ║" ] ||
  fail "row 5 after the redraw: $(row 5)"

keys q
screen_shows "STATUS=0" || fail "Quit did not end the demo with status 0"
screen_shows "MARK42" || fail "the shell's screen did not come back"
screen_text | grep -qF "TTY DEMO" && fail "the demo's screen is still shown"
EXPECTED=$'2\n0\n1\n4\n2\n3\n6'
[ "$(cat "$work/CHOICES.TXT" 2>/dev/null)" = "$EXPECTED" ] ||
  fail "choices: $(tr '\n' ' ' <"$work/CHOICES.TXT" 2>/dev/null), expected 2 0 1 4 2 3 6"

# --- A failure on the terminal: Retry? (Y/N), other keys ignored, N ends ----
start_demo
screen_shows "TTY DEMO" || give_up "the demo did not draw (failure run)"
keys f
screen_shows "Retry? (Y/N)" || fail "no Retry? prompt"
USE_LINE=$(grep -n 'table.use' "$source_dir/tests/e2e/tty_demo.cpp" | cut -d: -f1)
REPORT="Proc TTYDEMO line $USE_LINE, open error MISSING.DBF (2)"
[ "$(cells 0 0 ${#REPORT})" = "$REPORT" ] || fail "report: $(row 0)"
[ "$(cells 0 65 12)" = "Retry? (Y/N)" ] || fail "Retry? not at column 65: $(row 0)"
keys x
sleep 0.3
screen_text | grep -qF "STATUS=" && fail "a key other than Y/N answered the prompt"
keys n
screen_shows "STATUS=1" || fail "N did not end the demo with status 1"
screen_shows "MARK42" || fail "the shell's screen did not come back after the failure"
[ "$(cat "$work/err.txt")" = "ttydemo: $REPORT: No such file or directory" ] ||
  fail "standard error: $(cat "$work/err.txt")"

# --- A terminating signal while waiting for a key ----------------------------
start_demo
screen_shows "TTY DEMO" || give_up "the demo did not draw (signal run)"
SHELL_PID=$(T display-message -p -t zt '#{pane_pid}')
DEMO_PID=$(ps -o pid= --ppid "$SHELL_PID" | tr -d ' ' | head -1)
if [ -n "$DEMO_PID" ]; then
  kill -TERM "$DEMO_PID"
  screen_shows "STATUS=143" || fail "SIGTERM did not end the demo with status 143"
  screen_shows "MARK42" || fail "the shell's screen did not come back after SIGTERM"
else
  fail "could not find the demo's process"
fi

# --- Ctrl-C is a signal too (the terminal is not in raw mode) ---------------
start_demo
screen_shows "TTY DEMO" || give_up "the demo did not draw (Ctrl-C run)"
keys C-c
screen_shows "STATUS=130" || fail "Ctrl-C did not end the demo with status 130"
screen_shows "MARK42" || fail "the shell's screen did not come back after Ctrl-C"

# --- Monochrome (NO_COLOR) on a 24-row terminal ------------------------------
T resize-window -t zt -x 80 -y 24
sleep 0.3
keys "export NO_COLOR=1" Enter
start_demo
screen_shows "TTY DEMO" || give_up "the demo did not draw on 80x24"
[ "$(row 3)" = "          ╔$(printf '═%.0s' $(seq 49))╗" ] || fail "24 rows: top edge: $(row 3)"
COLOURS=$(screen_colours)
printf '%s\n' "$COLOURS" | grep -qF $'\e[7mAlpha' || fail "monochrome: N/W prompt not in reverse video"
printf '%s\n' "$COLOURS" | grep -qE $'\e\\[(3|4|9)[0-7]m' && fail "monochrome: colours were sent"
keys q
screen_shows "STATUS=0" || fail "Quit did not end the monochrome demo"
keys "unset NO_COLOR" Enter

# --- A terminal below 80x24: message and status 1, nothing touched -----------
T resize-window -t zt -x 70 -y 20
sleep 0.3
start_demo
screen_shows "STATUS=1" || fail "a 70x20 terminal was not refused with status 1"
# The program's name in lower case, as on every other line.
[ "$(cat "$work/err.txt")" = "ttydemo: the terminal must be at least 80x24; it is 70x20" ] ||
  fail "size message: $(cat "$work/err.txt")"
[ -e "$work/CHOICES.TXT" ] && fail "the demo ran on a 70x20 terminal"

[ "$FAILED" = 0 ] && echo "terminal_tty: all checks passed"
exit "$FAILED"
