#!/usr/bin/env bash
# Held files: a table in use elsewhere is never written by two processes.
#   - two zepindex at once: the first is stopped while it holds VOLEXCES; the
#     second ends at its first index build with "database required" and
#     writes nothing; the first then finishes the whole job;
#   - zepsetup running (in tmux, on its menu) while zepindex starts: zepindex
#     builds the tables before ZEPCTRL, then "database required", leaving
#     ZEPCTRL's files alone; zepsetup then leaves through X-Exit as usual;
#   - ZEPCTRL locked by another process: zepsetup ends with "undefined
#     identifier ACTIVE".
#
#   bash fault_held.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepsetup zepdemo tests/fault_tool tests/fault_shim.so
need_python
need_tmux

first=
on_exit '[ -n "$first" ] && kill -KILL "$first" 2>/dev/null'
fail() {
  echo "FAIL: $*"
  [ -s "$work/err" ] && { echo "--- stderr:"; cat "$work/err"; }
  exit 1
}
sums() { (cd "$1" && md5sum -- * | sort); }
check() {  # directory, index names...
  local dir=$1
  shift
  for name in "$@"; do
    "$py" "$source_dir/tests/tools/ntx_check.py" "$dir" "$name" >"$work/check" 2>&1 ||
      { cat "$work/check"; fail "$name.NTX"; }
  done
}

# --- two zepindex at once -----------------------------------------------------
"$build/zepdemo" "$work/two" >/dev/null || fail "zepdemo"
# The first file zepindex creates is VOLEXCES's new index, while it holds
# the table: the event number from the shim's log of a run on a copy.
probe_event "$work/two" '$2 == "create" { print $1; exit }' "the probe run created no file"
(cd "$work/two" && exec env "${shim_env[@]}" ZEP_FAULT_STOP_AT="$stop_at" "$build/zepindex" \
  </dev/null >/dev/null 2>"$work/first.err") &
first=$!
for _ in $(seq 200); do
  [ "$(ps -o stat= -p "$first" 2>/dev/null | cut -c1)" = T ] && break
  sleep 0.05
done
[ "$(ps -o stat= -p "$first" | cut -c1)" = T ] || fail "first zepindex never stopped"
sums "$work/two" >"$work/before"
(cd "$work/two" && timeout 60 "$build/zepindex" </dev/null >/dev/null 2>"$work/err")
status=$?
[ "$status" = 1 ] || fail "second zepindex: status $status, expected 1"
grep -q "^zepindex: Proc ZEPINDEX line [0-9]*, database required: [A-Z]*\.DBF was not opened: another program holds it$" "$work/err" ||
  fail "second zepindex: no database required naming the held table"
sums "$work/two" | cmp -s - "$work/before" || fail "second zepindex wrote to the files the first holds"
kill -CONT "$first"
wait "$first"
status=$?
first=
[ "$status" = 0 ] || fail "first zepindex: status $status after it went on"
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/two" >"$work/check" 2>&1 ||
  { cat "$work/check"; fail "indexes after the first zepindex"; }
ls -A "$work/two" | grep -q '^\.' && fail "temporary files left: $(ls -A "$work/two" | grep '^\.')"

# --- zepsetup running while zepindex starts -----------------------------------
"$build/zepdemo" "$work/setup" >/dev/null || fail "zepdemo"
start_pane setup \
  "cd '$work/setup' && TERM=xterm '$build/zepsetup'; echo \$? >'$work/status'; sleep 30" || fail "tmux"
screen_shows "Alter Excess"
sums "$work/setup" | grep -E ' (ZEPCTRL\.DBF|ZEPCTRL\.NTX|ZEPALPHA\.NTX)$' >"$work/before"
(cd "$work/setup" && timeout 60 "$build/zepindex" </dev/null >/dev/null 2>"$work/err")
status=$?
[ "$status" = 1 ] || fail "zepindex beside zepsetup: status $status, expected 1"
grep -q "^zepindex: Proc ZEPINDEX line [0-9]*, database required: ZEPCTRL\.DBF was not opened: another program holds it$" "$work/err" ||
  fail "zepindex beside zepsetup: no database required naming ZEPCTRL.DBF"
sums "$work/setup" | grep -E ' (ZEPCTRL\.DBF|ZEPCTRL\.NTX|ZEPALPHA\.NTX)$' | cmp -s - "$work/before" ||
  fail "zepindex wrote to the files zepsetup holds"
check "$work/setup" VOLEXCES OUTMSG WEIGHTS CAPACITY VALUE PREFIX JOB VEHICLE CONV ZEPMSG
keys X
wait_file "$work/status"
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "zepsetup after zepindex: status $(cat "$work/status" 2>/dev/null)"
check "$work/setup" ZEPCTRL VOLEXCES

# --- a control table locked by another process --------------------------------
"$build/zepdemo" "$work/locked" >/dev/null || fail "zepdemo"
sums "$work/locked" >"$work/before"
"$py" - "$work/locked/ZEPCTRL.DBF" "$build/tests/fault_tool" "$work/locked" >"$work/out" 2>"$work/err" <<'EOF'
import fcntl, subprocess, sys
with open(sys.argv[1], "r+b") as table:
    fcntl.lockf(table, fcntl.LOCK_EX | fcntl.LOCK_NB)
    done = subprocess.run([sys.argv[2], "setup", sys.argv[3], "X"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60)
sys.stderr.write(done.stderr.decode())
sys.exit(done.returncode)
EOF
status=$?
[ "$status" = 1 ] || fail "zepsetup on a locked table: status $status, expected 1"
grep -q "^zepsetup: Proc ZEPSETUP line [0-9]*, undefined identifier ACTIVE: ZEPCTRL\.DBF was not opened: another program holds it$" "$work/err" ||
  fail "zepsetup on a locked table: no undefined identifier ACTIVE naming ZEPCTRL.DBF"
sums "$work/locked" | cmp -s - "$work/before" || fail "files changed under a lock"

echo "fault_held: all checks passed"
