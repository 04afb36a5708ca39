#!/usr/bin/env bash
# zepsetup in a real terminal: a detached tmux session of 80x25 on demo data.
# Moves through the insurers, finds one, edits its rating, alters an excess
# level and leaves with X; checks the screens on the way, the exit status,
# the stored values and the rebuilt index files.
#
#   bash zepsetup_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python dbf
need_built zepsetup zepdemo

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
cp "$work/data/ZEPALPHA.NTX" "$work/zepalpha.before"

# Row `r` must contain `text`.
expect_row() {
  row "$1" | grep -qF -- "$2" || fail "row $1 lacks '$2': $(row "$1")"
}

start_pane setup \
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
wait_file "$work/status"
[ -s "$work/status" ] || fail "zepsetup did not end"
[ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"

# The stored values, read by an independent reader.
"$py" - "$work/data" <<'EOF' || fail "stored values"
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
key_text() { "$py" -c 'import sys; b = open(sys.argv[1], "rb").read(278); print(b[22:].split(b"\0")[0].decode())' "$1"; }
[ "$(key_text "$work/data/ZEPCTRL.NTX")" = cvcoy ] || fail "ZEPCTRL.NTX key $(key_text "$work/data/ZEPCTRL.NTX")"
[ "$(key_text "$work/data/VOLEXCES.NTX")" = vol_xs ] || fail "VOLEXCES.NTX key $(key_text "$work/data/VOLEXCES.NTX")"
for t in ZEPCTRL VOLEXCES; do
  "$py" "$source_dir/tests/tools/ntx_check.py" "$work/data/$t.DBF" "$work/data/$t.NTX" ||
    fail "index check $t"
done
echo "ok"
