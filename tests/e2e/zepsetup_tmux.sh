#!/usr/bin/env bash
# zepsetup in a real terminal: a detached tmux session of 80x25 on demo data.
# Moves through the insurers, finds one, edits its rating, alters an excess
# level and leaves with X; checks the screens on the way, the exit status,
# the stored values and the rebuilt index files.
#
#   bash zepsetup_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u

build=$(cd "${1:?build dir}" && pwd)
source_dir=$(cd "${2:?source dir}" && pwd)

command -v tmux >/dev/null || { echo "skip: no tmux"; exit 77; }
/usr/bin/python3 -c 'import dbf' 2>/dev/null || { echo "skip: no python3-dbf"; exit 77; }
[ -x "$build/zepsetup" ] && [ -x "$build/zepdemo" ] || { echo "skip: programs not built"; exit 77; }

work=$(mktemp -d)
sock="zepsetup-e2e-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  cat "$work/screen" 2>/dev/null
  exit 1
}

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
cp "$work/data/ZEPALPHA.NTX" "$work/zepalpha.before"

# The screen as text, rows 0-24.
capture() { tmux -L "$sock" capture-pane -p -t setup >"$work/screen" 2>/dev/null; }
# Row (0-based) of the last capture.
row() { sed -n "$(($1 + 1))p" "$work/screen"; }
# Waits until the screen shows the text (a fixed string), up to ten seconds.
wait_for() {
  for _ in $(seq 100); do
    capture
    grep -qF -- "$1" "$work/screen" && return 0
    sleep 0.1
  done
  fail "screen never showed '$1'"
}
keys() { tmux -L "$sock" send-keys -t setup "$@"; }
# Row `r` must contain `text`.
expect_row() {
  capture
  row "$1" | grep -qF -- "$2" || fail "row $1 lacks '$2': $(row "$1")"
}

tmux -L "$sock" new-session -d -s setup -x 80 -y 25 \
  "cd '$work/data' && TERM=xterm '$build/zepsetup'; echo \$? >'$work/status'; sleep 30" ||
  fail "tmux"

# Start-up: A010 is inactive, so the first active insurer in company order.
wait_for "Alter Excess"
expect_row 7 "A020"
expect_row 8 "ABBOTSFORD MUTUAL"
expect_row 9 "Rate Change This Month (Y/N) : Y"
expect_row 12 "A1"

# Enter on the first menu is Next; then Previous comes back.
keys Enter
wait_for "BRITANNIC MOTOR UNION"
expect_row 7 "B105"
keys P
wait_for "ABBOTSFORD MUTUAL"

# Find by the start of the name.
keys F
wait_for "Enter company name to find :"
expect_row 9 "Enter company name to find : :"
keys -l "DERWENT"
keys Enter
wait_for "DERWENT VALLEY"
expect_row 7 "D410"

# Edit: keep the selected flag, type a rating in small letters.
keys E
sleep 0.3
keys Enter
keys -l "z9"
keys Enter
wait_for "Z9"
expect_row 12 "Rating                       : Z9"

# Alter Excess: level 1 from 0 to 25, the others kept.
keys A
wait_for "Voluntary Excess Levels"
expect_row 9 "Level 1 :   0"
keys -l "25"
keys Enter Enter Enter
wait_for "DERWENT VALLEY"

keys X
for _ in $(seq 100); do
  [ -s "$work/status" ] && break
  sleep 0.1
done
[ -s "$work/status" ] || fail "zepsetup did not end"
[ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"

# The stored values, read by an independent reader.
/usr/bin/python3 - "$work/data" <<'EOF' || fail "stored values"
import os, sys
import dbf

data = sys.argv[1]

def table(name):
    t = dbf.Table(os.path.join(data, name))
    t.open(dbf.READ_ONLY)
    return t

ctrl = table("ZEPCTRL.DBF")
rows = {r.cvcoy.strip(): r for r in ctrl}
assert rows["D410"].starate.strip() == "Z9", repr(rows["D410"].starate)
assert rows["D410"].selected
assert rows["A020"].starate.strip() == "A1"
levels = [r.vol_xs for r in table("VOLEXCES.DBF")]
assert levels == [25, 50, 100], levels
EOF

cmp -s "$work/zepalpha.before" "$work/data/ZEPALPHA.NTX" || fail "ZEPALPHA.NTX changed"

# The two rebuilt index files: their key text, then an independent check
# that each lists every record once, with its key, in order.
key_text() { /usr/bin/python3 -c 'import sys; b = open(sys.argv[1], "rb").read(278); print(b[22:].split(b"\0")[0].decode())' "$1"; }
[ "$(key_text "$work/data/ZEPCTRL.NTX")" = cvcoy ] || fail "ZEPCTRL.NTX key $(key_text "$work/data/ZEPCTRL.NTX")"
[ "$(key_text "$work/data/VOLEXCES.NTX")" = vol_xs ] || fail "VOLEXCES.NTX key $(key_text "$work/data/VOLEXCES.NTX")"
for t in ZEPCTRL VOLEXCES; do
  /usr/bin/python3 "$source_dir/tests/tools/ntx_check.py" "$work/data/$t.DBF" "$work/data/$t.NTX" ||
    fail "index check $t"
done
echo "ok"
