#!/usr/bin/env bash
# zepindex in a real terminal: a detached tmux session of 80x25 on demo data
# with one table missing. At the "Retry? (Y/N)" prompt the progress screen is
# checked cell by cell (characters and colours); a paste answers neither it
# nor the Alt-C pause, and Y at the pause comes back to the prompt; then the
# table is put back, Y is answered, and the run must finish with status 0,
# the terminal as it was, every index complete and the prospect table packed.
# Then -v on the terminal: its lines come after the screen is given back.
#
#   bash zepindex_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
# The frames checked are UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8
source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python dbf
need_built zepindex zepdemo

wait_tenths=200

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
rm -f "$work/data"/*.NTX
deleted_before=$("$py" -c '
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
print(sum(1 for r in t if dbf.is_deleted(r)))' "$work/data/PROSPECT.DBF")
[ "$deleted_before" -gt 0 ] || fail "demo data has no deleted prospects"
mv "$work/data/OUTMSG.DBF" "$work/OUTMSG.DBF"

start_pane reindex \
  "cd '$work/data' && echo 'shell before zepindex' && TERM=xterm '$build/zepindex'; echo \$? >'$work/status'; sleep 30" ||
  fail "tmux"

wait_for "Retry? (Y/N)"
T capture-pane -p -e -N -t reindex >"$work/screen.ansi" || fail "capture"

# Cells of the captured screen: character, foreground and background in
# terminal colour numbers (bold brightens the foreground: 8-15).
"$py" - "$work/screen.ansi" <<'EOF' || fail "progress screen"
import re, sys

BLUE, MAGENTA, BLACK = 4, 5, 0
BRIGHT_WHITE, DARK_GREY = 15, 8

def cells(text):
    rows, fg, bg, bold = [], 7, 0, False
    for line in text.split("\n")[:25]:
        row = []
        for part in re.split(r"(\x1b\[[0-9;]*m)", line):
            if part.startswith("\x1b["):
                codes = [int(c) if c else 0 for c in part[2:-1].split(";")]
                i = 0
                while i < len(codes):
                    c = codes[i]
                    if c == 0: fg, bg, bold = 7, 0, False
                    elif c == 1: bold = True
                    elif c == 22: bold = False
                    elif 30 <= c <= 37: fg = c - 30
                    elif c == 39: fg = 7
                    elif 40 <= c <= 47: bg = c - 40
                    elif c == 49: bg = 0
                    elif 90 <= c <= 97: fg = c - 90 + 8
                    elif 100 <= c <= 107: bg = c - 100 + 8
                    elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                        if c == 38: fg = codes[i + 2]
                        else: bg = codes[i + 2]
                        i += 2
                    i += 1
            else:
                for ch in part:
                    row.append((ch, fg + 8 if bold and fg < 8 else fg, bg))
        rows.append(row)
    return rows

screen = cells(open(sys.argv[1], encoding="utf-8").read())
problems = []

def text(row, col, count):
    return "".join(c[0] for c in screen[row][col:col + count])

def expect_text(row, col, want, what):
    got = text(row, col, len(want))
    if got != want:
        problems.append("%s at %d,%d: %r, expected %r" % (what, row, col, got, want))

def expect_colour(row, col, fg, bg, what):
    if col >= len(screen[row]):
        problems.append("%s at %d,%d: cell not captured" % (what, row, col))
        return
    _, f, b = screen[row][col]
    if b != bg or (fg is not None and f != fg):
        problems.append("%s at %d,%d: colours %d/%d, expected %s/%d" % (what, row, col, f, b, fg, bg))

if not re.match(r"^Proc ZEPINDEX line [0-9]+, open error OUTMSG\.DBF \(2\) *$", text(0, 0, 65)):
    problems.append("report row: %r" % text(0, 0, 65))
expect_text(0, 65, "Retry? (Y/N)", "prompt")
expect_text(10, 10, "╔" + "═" * 59 + "╗", "top edge")
expect_text(16, 10, "╚" + "═" * 59 + "╝", "bottom edge")
for r in range(11, 16):
    expect_text(r, 10, "║", "left edge")
    expect_text(r, 70, "║", "right edge")
expect_text(12, 11, " " * 15, "interior left of the message")
expect_text(12, 26, "Indexing files...Please Wait", "message")
expect_text(14, 34, "OUTMSG.DBF  ", "label")
expect_text(14, 46, " " * 24, "interior right of the label")

expect_colour(11, 0, None, BLUE, "cleared screen")
expect_colour(17, 11, None, BLUE, "left of the bottom shadow")
expect_colour(10, 10, BRIGHT_WHITE, MAGENTA, "frame")
expect_colour(12, 26, BRIGHT_WHITE, MAGENTA, "message")
expect_colour(14, 34, BRIGHT_WHITE, MAGENTA, "label")
expect_colour(13, 40, None, MAGENTA, "interior")
# The shadow lies on blanks here, which show only their background: curses
# may send a run of them as one erase, which the terminal keeps without a
# foreground (as for the interior). The attribute byte itself is checked on
# the grid by reindex_test.
for row, col in [(11, 71), (11, 72), (16, 71), (17, 72), (17, 12), (17, 40)]:
    expect_colour(row, col, None, BLACK, "shadow")

if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF

# A paste answers no prompt: a pasted N (in bracketed-paste markers) leaves
# the Retry prompt waiting, and a pasted N at the Alt-C pause leaves that
# waiting too. Alt-C pauses (the report names the failing open); a typed y
# comes back to the Retry prompt.
paste() { bytes "\033[200~$1\033[201~"; }
line=$(sed -n 1p "$work/screen" | sed -n 's/^Proc ZEPINDEX line \([0-9]*\),.*/\1/p')
paste N
sleep 0.5
[ -s "$work/status" ] && fail "a pasted N answered the Retry prompt"
keys M-c
wait_for "proc ZEPINDEX line $line, paused...                               Continue?"
paste N
sleep 0.5
[ -s "$work/status" ] && fail "a pasted N answered the pause"
keys y
wait_for "Retry? (Y/N)"
sed -n 1p "$work/screen" | grep -q "^Proc ZEPINDEX line $line, open error OUTMSG.DBF (2) *Retry? (Y/N)" ||
  fail "Retry prompt not back after the pause"

# Put the table back and retry: the run goes on to the end.
mv "$work/OUTMSG.DBF" "$work/data/OUTMSG.DBF"
keys Y
wait_file "$work/status" 300
capture
[ -s "$work/status" ] || fail "zepindex did not end"
[ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"
# The terminal shows what it showed before the program started.
sed -n 1p "$work/screen" | grep -qF "shell before zepindex" || fail "screen not restored"
grep -qF "Indexing files" "$work/screen" && fail "progress box left on the screen"

# The files, read by independent readers.
for name in VOLEXCES OUTMSG WEIGHTS CAPACITY VALUE PREFIX JOB VEHICLE CONV ZEPMSG ZEPCTRL \
            ZEPALPHA VEHDESC REGYEAR PROSPECT PROS_NO PROSNAME PROSCOMP ZEPHELP; do
  [ -f "$work/data/$name.NTX" ] || fail "$name.NTX missing"
done
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/data" >"$work/check" 2>&1 ||
  { cat "$work/check"; fail "index files"; }

"$py" - "$work/data" "$deleted_before" <<'EOF' || fail "tables"
import glob, os, sys
import dbf

data, deleted_before = sys.argv[1], int(sys.argv[2])
problems = []
names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(data, "*.DBF")))
if len(names) != 14:
    problems.append("expected 14 tables, found %d" % len(names))
for name in names:
    t = dbf.Table(os.path.join(data, name))
    t.open(dbf.READ_ONLY)
    try:
        rows = [tuple(r) for r in t]  # every field of every record decodes
        if name == "PROSPECT.DBF":
            if any(dbf.is_deleted(r) for r in t):
                problems.append("PROSPECT still has deleted records")
            notes = [r.pros_note for r in t if r.pros_note.strip()]
            if not notes or not all(n.startswith("Prospect P") for n in notes):
                problems.append("PROSPECT memos lost in the pack")
        elif not rows:
            problems.append(name + " is empty")
    finally:
        t.close()
if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF

# -v on the terminal: the lines come after the screen is given back, on the
# shell's own screen below what was there before.
rm -f "$work/status"
start_pane verbose \
  "cd '$work/data' && echo 'shell before zepindex -v' && TERM=xterm '$build/zepindex' -v; echo \$? >'$work/status'; sleep 30" ||
  fail "tmux"
wait_file "$work/status" 600
[ "$(cat "$work/status")" = 0 ] || fail "-v on the terminal: status $(cat "$work/status")"
screen_text >/dev/null
grep -n . "$work/screen" | sed -n '1,3p' >"$work/top"
sed -n 1p "$work/top" | grep -q '^1:shell before zepindex -v$' || fail "-v: the shell's screen was not given back"
sed -n 2p "$work/top" | grep -q '^2:VOLEXCES.DBF: 3 records, 1 index file written' || fail "-v: no table lines after the screen"
grep -q '^total: 14 tables, ' "$work/screen" || fail "-v: no total on the terminal"

echo "ok"
