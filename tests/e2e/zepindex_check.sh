#!/usr/bin/env bash
# zepindex --check as an administrator runs it from cron: no terminal, no
# standard input, -C naming the data. It writes nothing: the fault shim's
# journal holds no change and its log no event but opens, and every file's
# bytes, mode and times (access aside) and the names in the directory are
# the same after. Sound data gives status 0 and the summary with the
# deleted prospects; damaged, missing and held files give a line each and
# status 1, and the check goes on past every one; a held table is not
# waited for; output that cannot be written is status 1.
#
#   bash zepindex_check.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_shim.so
need_python

holder=
on_exit '[ -n "$holder" ] && kill "$holder" 2>/dev/null'
fail() {
  echo "FAIL: $*"
  for f in out err; do [ -s "$work/$f" ] && { echo "--- std$f:"; head -30 "$work/$f"; }; done
  exit 1
}
# Everything about a directory's files that a program could change, hidden
# names included; access times left out.
snapshot() {
  (cd "$1" && find . -printf '%p %y %s %m %U %G %T@ %C@\n' | LC_ALL=C sort &&
     find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}
# check DIR: zepindex -C DIR --check from elsewhere, without a terminal,
# under the shim; sets $status and checks that nothing was written.
check() {
  local dir=$1 before
  before=$(snapshot "$dir")
  rm -f "$work/journal" "$work/log"
  (cd "$work" && timeout 60 env "${shim_env[@]}" ZEP_FAULT_JOURNAL="$work/journal" \
     ZEP_FAULT_LOG="$work/log" "$build/zepindex" -C "$dir" --check </dev/null >"$work/out" 2>"$work/err")
  status=$?
  [ ! -s "$work/journal" ] || fail "--check changed files: $(head -3 "$work/journal" | cut -c1-120)"
  [ -s "$work/log" ] || fail "the shim logged no open: it was not loaded"
  ! awk '$2 != "open" && $2 != "mark"' "$work/log" | grep -q . ||
    fail "--check did more than open files: $(awk '$2 != "open"' "$work/log" | head -3)"
  [ "$(snapshot "$dir")" = "$before" ] || fail "--check changed $dir"
}
summary() { tail -1 "$work/out"; }

data=$work/data
"$build/zepdemo" "$data" >/dev/null || fail "zepdemo"

# Sound data, with the demo's deleted prospects.
check "$data"
[ "$status" = 0 ] || fail "sound data: status $status"
[ ! -s "$work/err" ] || fail "sound data: wrote to standard error"
[ "$(wc -l <"$work/out")" = 1 ] || fail "sound data: more than the summary"
summary | grep -qE '^checked 14 of 14 tables and 19 of 19 indexes: 0 indexes need a rebuild; held: none; damaged or missing: none; deleted prospects a pack would remove: [1-9][0-9]*$' ||
  fail "sound data: not the summary of sound data"

# A run packs them, and the check then finds none.
copy=$work/copy
cp -a "$data" "$copy"
(cd "$copy" && "$build/zepindex" </dev/null) || fail "zepindex on the copy"
check "$copy"
[ "$status" = 0 ] || fail "after a rebuild: status $status"
summary | grep -q 'deleted prospects a pack would remove: 0$' || fail "after a rebuild: deleted prospects left"

# Damage of several kinds at once: each reported, the check goes on.
damaged=$work/damaged
cp -a "$data" "$damaged"
cp "$damaged/PROS_NO.NTX" "$damaged/PROSNAME.NTX"   # another key's index under its name
truncate -s 3000 "$damaged/VEHICLE.NTX"
rm "$damaged/JOB.NTX"
: >"$damaged/CONV.NTX"
printf '\x20\x20' | dd of="$damaged/WEIGHTS.DBF" bs=1 seek=8 conv=notrunc status=none  # header length
check "$damaged"
[ "$status" = 1 ] || fail "damaged data: status $status, not 1"
for line in \
  'PROSNAME.NTX: the key expression is "pros_no", not "pros_type+upper(substr(pros_det,228,12))+descend(pros_no)"' \
  'JOB.NTX: missing' \
  'CONV.NTX: not an index file: it is empty' \
  'WEIGHTS.DBF: not a sound table: '; do
  grep -qF -- "$line" "$work/out" || fail "damaged data: no line '$line'"
done
grep -q '^VEHICLE.NTX: ' "$work/out" || fail "damaged data: nothing about the truncated VEHICLE.NTX"
summary | grep -qF 'checked 13 of 14 tables and 16 of 19 indexes: 4 indexes need a rebuild; held: none; damaged or missing: WEIGHTS.DBF;' ||
  fail "damaged data: not the summary"
grep -q '^PROSCOMP\|^ZEPHELP' "$work/out" && fail "damaged data: a sound index reported"

# A table another program holds: reported at once, not waited for, and the
# tables after it still checked.
held=$work/held
cp -a "$data" "$held"
"$py" - "$held/ZEPCTRL.DBF" "$work/holding" <<'PY' &
import fcntl, sys, time
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
open(sys.argv[2], "w").close()
time.sleep(120)
PY
holder=$!
for _ in $(seq 100); do [ -e "$work/holding" ] && break; sleep 0.05; done
[ -e "$work/holding" ] || fail "the lock holder never took ZEPCTRL.DBF"
start=$SECONDS
check "$held"
[ $((SECONDS - start)) -lt 20 ] || fail "a held table was waited for"
[ "$status" = 1 ] || fail "a held table: status $status, not 1"
grep -qx 'ZEPCTRL.DBF: held by another program; not checked' "$work/out" || fail "a held table: no line"
summary | grep -qF 'checked 13 of 14 tables and 17 of 19 indexes: 0 indexes need a rebuild; held: ZEPCTRL.DBF; damaged or missing: none;' ||
  fail "a held table: not the summary"
kill "$holder"
holder=

# A user who may only read: as root, the check runs as nobody on files and
# a directory root owns (readable, not writable); as another user, on files
# and a directory made read-only. It checks everything all the same.
readonly_dir=$work/readonly
cp -a "$data" "$readonly_dir"
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || skip "no setpriv to drop root's privileges"
  chmod 755 "$work" "$readonly_dir"
  chmod 644 "$readonly_dir"/*
  as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  chmod 444 "$readonly_dir"/*
  chmod 555 "$readonly_dir"
  on_exit 'chmod 755 "$readonly_dir"'
  as_reader=()
fi
(cd / && timeout 60 "${as_reader[@]}" "$build/zepindex" -C "$readonly_dir" --check </dev/null >"$work/out" 2>"$work/err")
status=$?
[ "$status" = 0 ] || fail "a reader only: status $status"
summary | grep -q '^checked 14 of 14 tables and 19 of 19 indexes: 0 indexes need a rebuild; held: none; damaged or missing: none;' ||
  fail "a reader only: not everything checked"

# Output that cannot be written ends it with 1.
(cd "$data" && "$build/zepindex" --check </dev/null >/dev/full 2>"$work/err")
status=$?
[ "$status" = 1 ] || fail ">/dev/full: status $status, not 1"
grep -qx 'zepindex: write error: No space left on device' "$work/err" || fail ">/dev/full: no write error"

# --check with -v, or with a stray word, is a usage error.
(cd "$data" && "$build/zepindex" --check -v </dev/null >"$work/out" 2>"$work/err")
[ $? = 2 ] || fail "--check -v: not a usage error"

echo "ok"
