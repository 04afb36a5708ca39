#!/usr/bin/env bash
# Bytes the user never typed, sent to zepsetup on demo data in a real
# terminal (tmux) under each of TERM=xterm-256color, screen, tmux-256color
# and linux: X10 and SGR mouse reports on the menu line and in the rating
# field, OSC, DCS and focus reports (with "f", "x", "E" in them), CSI
# sequences longer than 16 bytes, Ctrl-S and Ctrl-Q: each must do nothing.
# The arrows, Home, End, PgUp and PgDn in both cursor-key forms must still
# work, and the keypad's digits and Enter, in either keypad mode, type
# digits and Enter. Afterwards every file is byte-identical to the demo
# data except the three excess levels typed on the keypad.
#
#   bash terminal_reports.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python dbf
need_built zepsetup zepdemo
TERMS=(xterm-256color screen tmux-256color linux)
for t in "${TERMS[@]}"; do
  infocmp "$t" >/dev/null 2>&1 || { echo "FAIL: no terminfo entry for $t"; exit 1; }
done

term=""
fail() {
  echo "FAIL ($term): $*"
  echo "--- screen:"
  cat "$work/screen" 2>/dev/null
  exit 1
}

"$build/zepdemo" "$work/demo" >/dev/null || fail "zepdemo"

status_file=$work/status  # a wait fails at once when zepsetup has ended
# The program, back at its menu, steps Next and Previous: the panel shows
# the next insurer (in index order the second active one) and then again
# the first.
next_and_back() {
  keys N
  wait_for "${1:-BRITANNIC MOTOR UNION}"
  keys P
  wait_for "ABBOTSFORD MUTUAL"
}
# The whole screen is the start-up screen again (given a moment to finish
# drawing).
same_screen() { screen_becomes "$work/start.screen" 30 "$1: the screen changed"; }

E='\033'
for term in "${TERMS[@]}"; do
  data="$work/run-$term"
  cp -a "$work/demo" "$data"
  rm -f "$work/status"
  start_program setup "$data" "TERM=$term '$build/zepsetup'" "X-Exit" -e LANG=C.UTF-8
  settled_screen "$work/start.screen"
  grep -qF "ABBOTSFORD MUTUAL" "$work/start.screen" || fail "start-up insurer"

  # At the menu. Mouse reports: X10 press and release on the menu line at
  # column 55 (" X/" and "#X/": typed, the X would choose X-Exit), an SGR
  # click on X-Exit.
  bytes "$E[M X/$E[M#X/$E[<0;59;15M$E[<0;59;15m"
  # An OSC colour reply ended by BEL, a title report with f and x ended by
  # ST, a DCS reply, focus in and out.
  bytes "$E]11;rgb:ffff/ffff/ffff\a$E]lfind fix x$E\\\\$E""P1\$r0;1m$E\\\\$E[I$E[O"
  # CSI longer than 16 bytes, ending in x (a parameter report) and in E.
  bytes "$E[3;1;1;128;128;1;0;1;2;3x$E[1;2;3;4;5;6;7;8;9;10;11;12E"
  # Ctrl-S and Ctrl-Q: no keys (with flow control off they reach the program).
  bytes '\023\021'
  next_and_back
  same_screen "reports at the menu"

  # The cursor keys in both forms. The menu is on Previous (5).
  # End, Left (SS3), Left (CSI): Next; PgDn chooses it.
  bytes "$E[4~${E}OD$E[D$E[6~"
  wait_for "BRITANNIC MOTOR UNION"
  # End (SS3), Home (CSI H), Right (SS3), Down (CSI), Right (CSI), Down (SS3):
  # Previous; PgUp chooses it.
  bytes "${E}OF$E[H${E}OC$E[B$E[C${E}OB$E[5~"
  wait_for "ABBOTSFORD MUTUAL"
  # Home (CSI 1~), End (CSI F), Home (SS3), End (CSI 4~), Up (CSI), Up (SS3):
  # Next; keypad Enter in application form chooses it.
  bytes "$E[1~$E[F${E}OH$E[4~$E[A${E}OA${E}OM"
  wait_for "BRITANNIC MOTOR UNION"
  keys P
  wait_for "ABBOTSFORD MUTUAL"
  same_screen "cursor keys"

  # Edit: keep the selected flag, then mouse reports in the rating field
  # (" K-#K-": typed, the rating would become " K-#K").
  keys E
  keys Enter
  bytes "$E[M K-$E[M#K-$E[<0;43;13M$E[<0;43;13m"
  keys Enter
  next_and_back
  same_screen "mouse in the rating field"

  # Alter Excess: keypad digits. Level 1 by tmux's own keypad keys (digits
  # in numeric mode, SS3 in application mode) and KP Enter; level 2 by
  # application-mode SS3 keypad bytes "7", "5" and Enter; level 3 by keypad
  # keys filling the field, which ends the read.
  keys A
  wait_for "Voluntary Excess Levels"
  keys KP2 KP5 KPEnter
  bytes "${E}Ow${E}Ou${E}OM"
  keys KP1 KP2 KP5
  # The editor leaves ZEPCTRL without its index: Next is the next record.
  next_and_back "EASTERN COUNTIES FARMERS"
  same_screen "after the excess levels"

  keys X
  wait_file "$work/status"
  [ -s "$work/status" ] || fail "zepsetup did not end"
  [ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"
  T kill-server 2>/dev/null

  # Every file as it was, but the excess levels: the records differ only
  # in their VOL_XS bytes, now 25, 75 and 125.
  for f in "$work/demo"/*; do
    name=$(basename "$f")
    case $name in VOLEXCES.DBF | VOLEXCES.NTX) continue ;; esac
    cmp -s "$f" "$data/$name" || fail "$name changed"
  done
  [ "$(ls "$work/demo" | wc -l)" = "$(ls "$data" | wc -l)" ] || fail "files added or removed"
  "$py" - "$work/demo/VOLEXCES.DBF" "$data/VOLEXCES.DBF" <<'EOF' || fail "VOLEXCES.DBF"
import struct, sys

old, new = (open(p, "rb").read() for p in sys.argv[1:3])
records, header, length = struct.unpack_from("<IHH", old, 4)
fields, at = {}, 1
for d in range(32, header - 1, 32):
    name = old[d:d + 11].split(b"\0")[0].decode()
    fields[name] = (at, old[d + 16])
    at += old[d + 16]
start, width = fields["VOL_XS"]
problems = []
if len(old) != len(new):
    problems.append("size %d, was %d" % (len(new), len(old)))
# The header may carry a new date of last update (bytes 1-3), nothing else.
if old[4:header] != new[4:header] or old[0] != new[0]:
    problems.append("header changed")
levels = []
for r in range(records):
    o = old[header + r * length:header + (r + 1) * length]
    n = new[header + r * length:header + (r + 1) * length]
    if o[:start] != n[:start] or o[start + width:] != n[start + width:]:
        problems.append("record %d changed outside VOL_XS" % (r + 1))
    levels.append(n[start:start + width].decode().strip())
if levels != ["25", "75", "125"]:
    problems.append("levels %s, expected 25 75 125" % levels)
if new[header + records * length:] != old[header + records * length:]:
    problems.append("end of file changed")
if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF
  "$py" "$source_dir/tests/tools/ntx_check.py" "$data/VOLEXCES.DBF" "$data/VOLEXCES.NTX" \
    >"$work/check" 2>&1 || { cat "$work/check"; fail "VOLEXCES.NTX"; }
  echo "ok: $term"
done
echo "ok"
