#!/usr/bin/env bash
# Bursts of job-control signals at zepsetup on a real terminal (tmux):
# 50 SIGCONTs, then 25 stop/continue pairs, 2 ms apart, at the menu and in
# the Find form. They are no hang-up: the program stays, and the next key
# acts. A lone stop, which cannot stop a process group that no shell
# continues, leaves the program's keys acting too. A closed pane still ends
# it with status 129, the edit finished before kept; so it does when the
# program is in a session of its own and no SIGHUP comes, only the hang-up
# on the terminal.
#
#   bash terminal_signal_burst.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python dbf
need_built zepsetup zepdemo

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"

gone() {
  sleep 0.5
  fail "zepsetup ended (status $(cat "$work/status" 2>/dev/null))"
}
burst() {
  local _
  for _ in $(seq 50); do
    kill -CONT "$pid" 2>/dev/null || gone
    sleep 0.002
  done
  for _ in $(seq 25); do
    kill -TSTP "$pid" 2>/dev/null || gone
    sleep 0.002
    kill -CONT "$pid" 2>/dev/null || gone
    sleep 0.002
  done
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "zepsetup ended (status $(cat "$work/status" 2>/dev/null))"
  [ -s "$work/status" ] && fail "zepsetup ended with status $(cat "$work/status")"
}

status_file=$work/status
# The shell in between keeps the status when the pane closes: its trap is
# run once the program has ended, and the program gets the default action.
start_pane setup "cd '$work/data' && exec bash --norc --noprofile -c \"trap 'true' HUP; \
TERM=xterm-256color '$build/zepsetup'; echo \\\$? >'$work/status'; sleep 30\"" || fail "tmux"
wait_for "X-Exit"
wait_row 8 "ABBOTSFORD MUTUAL"
pid=$(program_pid)  # the pane's own: other tests may run zepsetup meanwhile
[ -n "$pid" ] && [ "$(ps -o comm= -p "$pid")" = zepsetup ] || fail "no zepsetup process"

case="at the menu"
burst
keys N
wait_row 8 "BRITANNIC MOTOR UNION"

# The pane's process group has no shell to continue it, so a stop signal
# cannot stop the program: it runs on, with its own modes and screen. (So
# it must when a burst's last SIGCONT is handled before the stop's restore.)
case="a stop that cannot stop it"
kill -TSTP "$pid" 2>/dev/null || gone
sleep 0.5
kill -0 "$pid" 2>/dev/null || gone
keys P
wait_row 8 "ABBOTSFORD MUTUAL"
keys N
wait_row 8 "BRITANNIC MOTOR UNION"

case="in Find"
keys F
wait_for "Enter company name to find :"
burst
keys -l "DERWENT"
keys Enter
wait_row 8 "DERWENT VALLEY"

# An edit, then the pane closes at the menu.
case="closed pane"
keys E
sleep 0.3
keys Enter
keys -l "q7"
keys Enter
wait_row 12 "Rating                       : Q7"
T kill-pane -t setup
wait_file "$work/status" || fail "no status after the pane closed"
[ "$(cat "$work/status")" = 129 ] || fail "status $(cat "$work/status") after the pane closed"
"$py" - "$work/data" <<'EOF' || fail "the edit was not kept"
import os, sys
import dbf
t = dbf.Table(os.path.join(sys.argv[1], "ZEPCTRL.DBF"))
t.open(dbf.READ_ONLY)
rows = {r.cvcoy.strip(): r for r in t}
assert rows["D410"].starate.strip() == "Q7", repr(rows["D410"].starate)
EOF

command -v setsid >/dev/null || skip "no setsid for the last case"
case="closed pane, no SIGHUP"
rm -f "$work/status"
start_pane nohup "cd '$work/data' && exec bash --norc --noprofile -c \"trap 'true' HUP; \
TERM=xterm-256color setsid -w '$build/zepsetup'; echo \\\$? >'$work/status'; sleep 30\"" || fail "tmux"
wait_for "X-Exit"
T kill-pane -t nohup
wait_file "$work/status" || fail "no status after the pane closed"
[ "$(cat "$work/status")" = 129 ] || fail "status $(cat "$work/status") after the pane closed"
echo "ok"
