#!/usr/bin/env bash
# Signals and hostile names on a real terminal (tmux, 80x25):
#   - an insurer name holding ESC, CSI (9Bh), BEL, NUL and bytes 80h-FFh is
#     drawn as code-page-437 glyphs, with no escape effect on the terminal;
#   - SIGTERM in the middle of the settings edit and SIGHUP in the middle of
#     the excess edit: zepsetup ends with 128 + the signal, the shell's
#     screen comes back, and both tables read back whole (header count,
#     records, end byte) with every record as it was;
#   - SIGTERM at the menu right after an edit: the new rating is in the file;
#   - a full disk under zepindex on the terminal: the report and "Retry?
#     (Y/N)" on row 0, Y goes on to a clean end;
#   - SIGTERM to zepindex on the terminal and SIGHUP to it without one,
#     each while it holds PROSPECT, stopped in its pack: it ends with 128 +
#     the signal, the shell's screen comes back, and every table and index
#     is old or complete, with no temporary file left.
#
#   bash fault_signals.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8  # cells are counted as characters, not bytes

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python
need_built zepindex zepsetup zepdemo tests/fault_shim.so
need_terminfo tmux-256color screen-256color

# Every record of the tables as the demo had them, and whole files.
tables_intact() {  # directory, reference directory
  "$py" - "$1" "$2" <<'EOF'
import sys
for name in ("ZEPCTRL.DBF", "VOLEXCES.DBF"):
    now, ref = (open("%s/%s" % (d, name), "rb").read() for d in sys.argv[1:3])
    count, header, length = (int.from_bytes(now[a:b], "little") for a, b in ((4, 8), (8, 10), (10, 12)))
    end = header + count * length
    assert count == int.from_bytes(ref[4:8], "little"), "%s: header count %d" % (name, count)
    assert len(now) == end + 1 and now[end] == 0x1A, "%s: not ended by one 1Ah after its records" % name
    assert now[header:end] == ref[header:end], "%s: records changed" % name
EOF
}

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
# The first active insurer (A020) gets a hostile name: ESC [ 2 J would clear
# the terminal, CSI 31 m turn it red, BEL ring; NUL, 80h and FFh are glyphs.
set_insurer_name "$work/data/ZEPCTRL.DBF" 'b"AB\x1b[2J\x07\x9b31m\x00\x80\xfe\xffEND"' ||
  fail "patching the name"
cp -r "$work/data" "$work/reference"
chmod 0640 "$work/data/ZEPCTRL.DBF"

start_pane zs -e LANG=C.UTF-8 -e PS1='$ ' -e HISTFILE=/dev/null \
  "cd '$work/data' && exec bash --norc --noprofile" || fail "tmux"
# MARK$((6*7)) and STATUS=$? show as MARK42 and STATUS=n only when run.
keys "clear; echo MARK\$((6*7)); '$build/zepsetup'; echo STATUS=\$?" Enter
wait_for "Alter Excess"
wait_for "A020"
nbsp=$'\xc2\xa0'
row 8 | grep -qF -- "AB←[2J•¢31m Ç■${nbsp}END" || fail "hostile name not drawn as glyphs: $(row 8)"
row 7 | grep -qF "A020" || fail "row 7 gone: the terminal took an escape"
T capture-pane -p -e -t zs | sed -n 9p | grep -q $'\e\\[31m' && fail "the name turned the terminal red"

# SIGTERM in the middle of the settings edit.
keys E
sleep 0.3
keys Enter
keys -l "q"
pid=$(program_pid)
[ -n "$pid" ] || fail "no zepsetup process"
kill -TERM "$pid"
wait_for "STATUS=143"
row 0 | grep -qF "MARK42" || fail "the shell's screen did not come back after SIGTERM: $(row 0)"
tables_intact "$work/data" "$work/reference" || fail "tables after SIGTERM"
[ "$(stat -c %a "$work/data/ZEPCTRL.DBF")" = 640 ] || fail "ZEPCTRL.DBF lost its mode"

# SIGTERM at the menu right after an edit: the replaced rating, still in the
# record buffer, reaches the file as the table closes.
keys "clear; echo MARK\$((6*7)); '$build/zepsetup'; echo STATUS=\$?" Enter
wait_for "Alter Excess"
keys E
sleep 0.3
keys Enter
keys -l "z9"
keys Enter
wait_for "Z9"
pid=$(program_pid)
[ -n "$pid" ] || fail "no zepsetup process"
kill -TERM "$pid"
wait_for "STATUS=143"
"$py" - "$work/data/ZEPCTRL.DBF" "$work/reference/ZEPCTRL.DBF" <<'EOF' || fail "the edit was lost to SIGTERM"
import sys
now, ref = (open(p, "rb").read() for p in sys.argv[1:3])
count, header, length = (int.from_bytes(now[a:b], "little") for a, b in ((4, 8), (8, 10), (10, 12)))
end = header + count * length
assert count == int.from_bytes(ref[4:8], "little") and len(now) == end + 1 and now[end] == 0x1A, "header or end"
for k in range(count):
    a, b = (t[header + k * length:header + (k + 1) * length] for t in (now, ref))
    if a[1:5] == b"A020":
        assert a[40:45] == b"Z9   ", a[40:45]
        assert a[:40] + a[45:] == b[:40] + b[45:], "other fields changed"
    else:
        assert a == b, "record %d changed" % (k + 1)
EOF
cp "$work/reference/ZEPCTRL.DBF" "$work/data/ZEPCTRL.DBF"

# SIGHUP in the middle of the excess edit.
keys "clear; echo MARK\$((6*7)); '$build/zepsetup'; echo STATUS=\$?" Enter
wait_for "Alter Excess"
keys A
wait_for "Voluntary Excess Levels"
keys -l "7"
pid=$(program_pid)
[ -n "$pid" ] || fail "no zepsetup process"
kill -HUP "$pid"
wait_for "STATUS=129"
row 0 | grep -qF "MARK42" || fail "the shell's screen did not come back after SIGHUP: $(row 0)"
tables_intact "$work/data" "$work/reference" || fail "tables after SIGHUP"

# A full disk on the terminal: the report on row 0 with "Retry? (Y/N)" at
# column 65; other keys are ignored, Y (once space is freed) goes on to a
# clean end.
cp -r "$work/reference" "$work/full"
keys "clear; echo MARK\$((6*7)); cd '$work/full'; ZEP_FAULT_ENOSPC_AFTER=0 ZEP_FAULT_ENOSPC_FAILS=1 LD_PRELOAD='$build/tests/fault_shim.so' ASAN_OPTIONS=verify_asan_link_order=0 '$build/zepindex'; echo STATUS=\$?; cd '$work/data'" Enter
wait_for "Retry? (Y/N)"
line=$(row 0)
[[ "$line" =~ ^Proc\ ZEPINDEX\ line\ [0-9]+,\ disk\ full\ +Retry\?\ \(Y/N\)\ *$ ]] || fail "row 0: $line"
[ "${line:65:12}" = "Retry? (Y/N)" ] || fail "Retry? (Y/N) not at column 65: $line"
row 12 | grep -qF "Indexing files...Please Wait" || fail "the progress box is not under the prompt"
keys x
sleep 0.3
row 0 | grep -qF "disk full" || fail "a key other than Y or N answered the prompt"
keys Y
wait_for "STATUS=0"
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/full" >/dev/null 2>&1 ||
  fail "indexes after Y on a full disk"

# SIGTERM to zepindex stopped in the middle of its pack: the event after the
# one that creates the pack's temporary file, from the shim's log of a clean
# run on a copy.
probe_event "$work/reference" '$2 == "create" && /\.PROSPECT\.DBF\.pack-/ { print $1 + 1; exit }' \
  "no event inside the pack"
# A shell in between, without job control: the interactive shell would take
# the terminal back from a stopped job of its own.
keys "clear; echo MARK\$((6*7)); bash -c 'ZEP_FAULT_STOP_AT=$stop_at LD_PRELOAD=$build/tests/fault_shim.so ASAN_OPTIONS=verify_asan_link_order=0 $build/zepindex; exit \$?'; echo STATUS=\$?" Enter
for _ in $(seq 100); do
  pid=$(ps -o pid= --ppid "$(program_pid)" 2>/dev/null | tr -d ' ' | head -1)
  [ -n "$pid" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] && break
  sleep 0.1
done
[ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] || fail "zepindex did not stop in its pack"
ls -A "$work/data" | grep -q '^\.PROSPECT\.DBF\.pack-' || fail "zepindex stopped outside its pack"
kill -TERM "$pid"
kill -CONT "$pid"
wait_for "STATUS=143"
row 0 | grep -qF "MARK42" || fail "the shell's screen did not come back after zepindex's SIGTERM: $(row 0)"
ls -A "$work/data" | grep -q '^\.' && fail "temporary files left: $(ls -A "$work/data" | grep '^\.')"
# PROSPECT old or packed, every index absent or describing its table:
# fault_kill's check.
check_directory "$work/reference" "$work/data" zepindex || fail "files after zepindex's SIGTERM"
# SIGHUP to zepindex without a terminal, stopped at the same point of its pack.
cp -r "$work/reference" "$work/hup"
(cd "$work/hup" && exec env "${shim_env[@]}" ZEP_FAULT_STOP_AT="$stop_at" "$build/zepindex" \
  </dev/null >/dev/null 2>"$work/hup.err") &
hup=$!
for _ in $(seq 100); do
  [ "$(ps -o stat= -p "$hup" | cut -c1)" = T ] && break
  sleep 0.1
done
[ "$(ps -o stat= -p "$hup" | cut -c1)" = T ] || fail "zepindex without a terminal did not stop in its pack"
ls -A "$work/hup" | grep -q '^\.PROSPECT\.DBF\.pack-' || fail "zepindex stopped outside its pack"
kill -HUP "$hup"
kill -CONT "$hup"
wait "$hup"
status=$?
[ "$status" = 129 ] || fail "zepindex after SIGHUP: status $status, expected 129"
ls -A "$work/hup" | grep -q '^\.' && fail "temporary files left after SIGHUP: $(ls -A "$work/hup" | grep '^\.')"
check_directory "$work/reference" "$work/hup" zepindex || fail "files after zepindex's SIGHUP"
echo "fault_signals: all checks passed"
