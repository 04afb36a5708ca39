#!/usr/bin/env bash
# N at Alt-C's "Continue?" stops the work on other threads too, on a real
# terminal (tmux, 80x25). After the pack, each index of PROSPECT is written
# by a job of its own; the fault shim holds only the thread that writes
# PROSPECT.NTX's header (its last write) while the rest of zepindex goes on
# and waits for that index at its INDEX ON. Alt-C is typed, N answered at
# "Continue?", and only then is the job's thread let go: the journal shows
# no later change to that temporary but its removal (no fchmod, no fsync),
# the program ends with status 1, the pause's line and where it stopped on
# standard error,
# PROSPECT and its indexes are the old files, and no temporary is left.
#
#   bash zepindex_stop_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_shim.so
need_tmux
need_python
[ "$(nproc)" -ge 2 ] || skip "one processor: the index jobs run inside INDEX ON"

wait_tenths=300
"$build/zepdemo" "$work/reference" >/dev/null || fail "zepdemo"
cp -r "$work/reference" "$work/data"
index_line=$(grep -n 'table.index_on(' "$source_dir/reindex/zepindex.cpp" | head -1 | cut -d: -f1)

start_pane zs "TERM=xterm-256color bash --norc --noprofile" || fail "tmux"
keys "clear; cd '$work/data'; ZEP_THREADS= ZEP_FAULT_BLOCK_WRITE=.PROSPECT.NTX.tmp- ZEP_FAULT_RELEASE='$work/release' ZEP_FAULT_LOG='$work/log' ZEP_FAULT_JOURNAL='$work/journal' LD_PRELOAD=$build/tests/fault_shim.so ASAN_OPTIONS=verify_asan_link_order=0 $build/zepindex 2>$work/err; echo STATUS=\$?" Enter
for _ in $(seq 300); do
  grep -q ' blocked ' "$work/log" 2>/dev/null && break
  sleep 0.1
done
blocked=$(awk '$2 == "blocked" { print $1; exit }' "$work/log" 2>/dev/null)
[ -n "$blocked" ] || { touch "$work/release"; fail "the header write of PROSPECT.NTX was never reached"; }
temporary=$(awk '$2 == "blocked" { print $3; exit }' "$work/log")

keys M-c
paused=$(printf '%-61s  Continue?' "proc ZEPINDEX line $index_line, paused...")
wait_for_match "^$(printf '%s' "$paused" | sed 's/[.?]/\\&/g')"
keys n
sleep 0.5  # the answer is taken; the program now waits for the job to end
touch "$work/release"
wait_for_match "^STATUS=1"

[ "$(sed -n 1p "$work/err")" = "zepindex: proc ZEPINDEX line $index_line, paused...: ended by a key other than Y or T at \"Continue?\"" ] ||
  fail "standard error: $(cat "$work/err")"
sed -n 2p "$work/err" | grep -q '^zepindex: stopped at PROSPECT\.DBF ' ||
  fail "standard error: no line of where it stopped: $(cat "$work/err")"
# The changes to the held temporary after its header write began: only its
# removal may follow.
"$py" - "$work/journal" "$temporary" "$blocked" >"$work/later" 2>&1 <<'EOF' || fail "journal: $(cat "$work/later")"
import sys
journal, path, blocked = sys.argv[1], sys.argv[2], int(sys.argv[3])
ident = None
later = []
with open(journal, "rb") as f:
    for line in f:
        fields = line.rstrip(b"\n").split(b"\t")
        if len(fields) < 2 or not fields[0].isdigit():
            continue
        n, kind = int(fields[0]), fields[1].decode()
        rest = [x.decode(errors="replace") for x in fields[2:]]
        if kind == "create" and rest[0].startswith(path):  # made under a marked name
            ident = rest[1]
        if kind == "write":
            f.read(int(rest[2]) + 1)  # the bytes written, then a newline
        if n <= blocked or ident is None:
            continue
        if kind in ("write", "truncate", "attr", "fsync") and rest[0] == ident:
            later.append(f"{n} {kind}")
        if kind in ("rename", "link") and rest[0] == path:
            later.append(f"{n} {kind}")
if ident is None:
    sys.exit(f"no creation of {path}")
if later:
    sys.exit("changed after the answer: " + ", ".join(later))
EOF
for name in PROSPECT.DBF PROSPECT.DBT PROSPECT.NTX PROS_NO.NTX PROSNAME.NTX PROSCOMP.NTX; do
  [ -e "$work/reference/$name" ] || continue
  cmp -s "$work/reference/$name" "$work/data/$name" || fail "$name changed after N"
done
left=$(ls -A "$work/data" | grep '^\.' || true)
[ -z "$left" ] || fail "temporary files left: $left"
echo "zepindex_stop_tmux: nothing written to $(basename "$temporary") after the answer"
