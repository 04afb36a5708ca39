#!/usr/bin/env bash
# Giving the terminal back, in a real terminal (tmux, 80x25), however
# zepsetup ends or stops:
#   - Ctrl-\ (SIGQUIT) at the menu right after an edit: status 131, the
#     edit in the file, the shell's screen back;
#   - every other terminating signal (SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
#     SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, the first and last
#     real-time signal): status 128 + n, the tables whole and unchanged;
#   - every crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS,
#     SIGTRAP): death by the signal (the shell's 128 + n);
#   - Ctrl-Z: the shell's modes and screen while stopped; fg redraws the
#     panel and the program goes on; Ctrl-S no longer freezes the screen;
# and each time the terminal is as the shell had it: the same stty
# settings (output flow control on again), the normal screen, the cursor
# shown, the keypad and cursor keys in normal mode, no mouse reports; and
# every mode the program set (bracketed paste on, mouse and focus reports
# off, numeric keypad) was set at start and undone at the end.
#
#   bash terminal_restore.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python
need_built zepsetup zepdemo
need_terminfo tmux-256color screen-256color screen
# The sanitizers' own crash handlers (which ours pass the signal on to)
# report and end the process with status 1 instead of dying by the signal:
# see $sanitized below.

case=""
flags() { T display-message -p -t zr "$1"; }
# The terminal as the shell had it before the program: modes, screen,
# cursor, keypad, mouse.
PANE_STATE='alt=#{alternate_on} cursor=#{cursor_flag} keypad=#{keypad_flag} cursorkeys=#{keypad_cursor_flag} mouse=#{mouse_any_flag}#{mouse_standard_flag}#{mouse_button_flag}#{mouse_all_flag}'
SHELL_STATE='alt=0 cursor=1 keypad=0 cursorkeys=0 mouse=0000'
shell_terminal() {
  rm -f "$work/stty.now"
  keys "stty -g >'$work/stty.now'" Enter
  for _ in $(seq 50); do [ -s "$work/stty.now" ] && break; sleep 0.1; done
  cmp -s "$work/stty.shell" "$work/stty.now" ||
    fail "stty settings not restored: $(cat "$work/stty.now") instead of $(cat "$work/stty.shell")"
  [ "$(flags "$PANE_STATE")" = "$SHELL_STATE" ] || fail "terminal state $(flags "$PANE_STATE")"
}
# Starts zepsetup from the shell and waits for its menu.
start() {
  case=$1
  keys "clear; echo MARK\$((6*7)); '$build/zepsetup'; echo STATUS=\$?" Enter
  wait_for "Alter Excess"
  sleep 0.2
}
ended_with() {
  wait_for "STATUS=$1"
  row 0 | grep -qF "MARK42" || fail "the shell's screen did not come back: $(row 0)"
  shell_terminal
}
tables_unchanged() {
  for t in ZEPCTRL VOLEXCES; do
    for e in DBF NTX; do
      cmp -s "$work/reference/$t.$e" "$work/data/$t.$e" || fail "$t.$e changed"
    done
  done
}

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
cp -r "$work/data" "$work/reference"

start_pane zr -e LANG=C.UTF-8 -e PS1='$ ' -e HISTFILE=/dev/null \
  "cd '$work/data' && exec bash --norc --noprofile" || fail "tmux"
# No core files from the crash signals; the shell's line editor leaves
# bracketed paste alone; the shell's own settings to compare with.
keys "ulimit -c 0; bind 'set enable-bracketed-paste off'; stty -g >'$work/stty.shell'; echo READY\$((6*7))" Enter
for _ in $(seq 50); do [ -s "$work/stty.shell" ] && break; sleep 0.1; done
grep -q ':' "$work/stty.shell" || fail "no stty settings"
# The recording starts once the screen shows the shell done with that
# line: every switch of bracketed paste the shell sent until then has been
# read, so every one recorded is the program's.
wait_for "READY42"
T pipe-pane -t zr -o "cat >>'$work/output'"
[ "$(flags "$PANE_STATE")" = "$SHELL_STATE" ] || fail "the shell's terminal state is $(flags "$PANE_STATE")"

# --- Ctrl-\ at the menu right after an edit ---------------------------------
# An earlier program left mouse reporting on: it must be off while ours runs.
keys "printf '\\033[?1000h'" Enter
start "Ctrl-\\"
[ "$(flags '#{mouse_standard_flag}')" = 0 ] || fail "mouse reporting left on while running"
[ "$(flags '#{alternate_on} #{keypad_flag}')" = "1 0" ] || fail "running: $(flags "$PANE_STATE")"
# Output flow control off while it runs (and on again in the shell's settings).
pane_tty=$(flags '#{pane_tty}')
stty -F "$pane_tty" -a | grep -qw -- -ixon || fail "ixon on while running: $(stty -F "$pane_tty" -a | grep -ow -- '-\?ixon')"
grep -q ':' "$work/stty.shell" && stty -F "$pane_tty" -g | cmp -s - "$work/stty.shell" && fail "the program's terminal settings are the shell's"
keys E
sleep 0.3
keys Enter
keys -l "q7"
keys Enter
wait_for "Rating                       : Q7"
keys 'C-\'
ended_with 131
"$py" - "$work/data/ZEPCTRL.DBF" <<'EOF' || fail "the edit was lost to SIGQUIT"
import sys
data = open(sys.argv[1], "rb").read()
count, header, length = (int.from_bytes(data[a:b], "little") for a, b in ((4, 8), (8, 10), (10, 12)))
assert len(data) == header + count * length + 1 and data[-1] == 0x1A, "header or end byte"
assert any(data[header + k * length + 1:header + k * length + 5] == b"A020" and
           data[header + k * length + 40:header + k * length + 45] == b"Q7   " for k in range(count))
EOF
cp "$work/reference/ZEPCTRL.DBF" "$work/data/ZEPCTRL.DBF"

# --- The other terminating signals ------------------------------------------
# SIGPOLL is SIGIO here.
for signal in PIPE ALRM USR1 USR2 XCPU XFSZ VTALRM PROF IO RTMIN RTMAX; do
  start "SIG$signal"
  pid=$(program_pid)
  [ -n "$pid" ] || fail "no zepsetup process"
  number=$(kill -l "$signal")
  kill -s "$signal" "$pid"
  ended_with $((128 + number))
  tables_unchanged
done

# --- Crash signals -----------------------------------------------------------
for signal in SEGV BUS FPE ILL ABRT SYS TRAP; do
  start "SIG$signal"
  pid=$(program_pid)
  [ -n "$pid" ] || fail "no zepsetup process"
  number=$(kill -l "$signal")
  kill -s "$signal" "$pid"
  if [ "$sanitized" = 1 ]; then
    for _ in $(seq 100); do screen_text | grep -qE "STATUS=(1|$((128 + number)))$" && break; sleep 0.1; done
    screen_text | grep -qE "STATUS=(1|$((128 + number)))$" || fail "no end after SIG$signal"
    shell_terminal
  else
    ended_with $((128 + number))
  fi
  tables_unchanged
done

# --- Ctrl-Z, fg, and Ctrl-S ------------------------------------------------
start "Ctrl-Z"
keys C-z
wait_for "Stopped"
shell_terminal
keys "fg" Enter
wait_for "Alter Excess"
wait_for "ABBOTSFORD MUTUAL"
[ "$(flags '#{alternate_on} #{cursor_flag}')" = "1 0" ] || fail "after fg: $(flags "$PANE_STATE")"
stty -F "$pane_tty" -a | grep -qw -- -ixon || fail "ixon on again after fg"
# Ctrl-S is no flow control now: Next right after it is seen at once.
keys C-s
keys N
wait_for "BRITANNIC MOTOR UNION"
# Stopped twice (the program's modes set again each time).
keys C-z
wait_for "Stopped"
shell_terminal
keys "fg" Enter
wait_for "BRITANNIC MOTOR UNION"
keys P
wait_for "ABBOTSFORD MUTUAL"
# The line that started it ended at the first stop; fg's status is its own.
keys X
for _ in $(seq 100); do [ "$(flags '#{alternate_on}')" = 0 ] && break; sleep 0.1; done
sleep 0.3
keys "clear; echo MARK\$((6*7)) STATUS=\$?" Enter
ended_with 0

# --- The bytes sent: each mode set at the start, and undone later ------------
# pipe-pane copies the output through a process of its own, so the last
# run's bytes may still be on their way: look again for a while.
check_modes() {
"$py" - "$work/output" <<'EOF'
import sys
out = open(sys.argv[1], "rb").read()
def last(seq, before=None):
    return out.rfind(seq, 0, len(out) if before is None else before)
paste_on = out.find(b"\x1b[?2004h\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1004l")
assert paste_on >= 0, "bracketed paste on, mouse and focus reports off: never sent together"
assert b"\x1b>\x1b[?2004h" in out, "numeric keypad not set before bracketed paste"
# 20 runs and 2 resumes: each time the modes are set, then undone before
# they are set again.
switches = [(i, out[i + 7:i + 8]) for i in range(len(out)) if out.startswith(b"\x1b[?2004", i)]
assert [s for _, s in switches] == [b"h", b"l"] * 22, [s for _, s in switches]
for at, s in switches:
    if s == b"h":
        assert out[at - 2:at] == b"\x1b>", "the keypad not made numeric with the start at %d" % at
EOF
}
for _ in $(seq 50); do check_modes 2>/dev/null && break; sleep 0.1; done
check_modes || fail "modes sent"
echo "terminal_restore: all checks passed"
