#!/usr/bin/env bash
# zepindex without a terminal: standard output a file, no standard input.
# It must still do the whole job, draw nothing, answer "no" to the retry
# question, report on standard error and give 0 on success, 1 on failure,
# and after a failure say which tables it finished and which it did not
# reach. With -C and -v, as from cron: a line per table and the total.
#
#   bash zepindex_batch.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo
need_python

fail() {
  echo "FAIL: $*"
  for f in out err; do [ -s "$work/$f" ] && { echo "--- std$f:"; cat "$work/$f"; }; done
  exit 1
}

index_files="VOLEXCES OUTMSG WEIGHTS CAPACITY VALUE PREFIX JOB VEHICLE CONV ZEPMSG ZEPCTRL
             ZEPALPHA VEHDESC REGYEAR PROSPECT PROS_NO PROSNAME PROSCOMP ZEPHELP"

# Runs zepindex in directory $1 with no terminal at all; sets $status.
run_zepindex() {
  (cd "$1" && timeout 120 "$build/zepindex" </dev/null >"$work/out" 2>"$work/err")
  status=$?
}

# Index files that must be complete and list their table in key order,
# checked by a reader independent of the engine.
check_indexes() {  # directory, index names...
  local dir=$1
  shift
  for name in "$@"; do
    [ -f "$dir/$name.NTX" ] || fail "$name.NTX missing"
    "$py" "$source_dir/tests/tools/ntx_check.py" "$dir" "$name" >"$work/check" 2>&1 ||
      { cat "$work/check"; fail "$name.NTX does not list its table in key order"; }
  done
}

# --- a clean run -------------------------------------------------------------
"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
rm -f "$work/data"/*.NTX
printf 'garbage' >"$work/data/ZEPHELP.NTX"   # an old index is replaced
live_prospects=
if "$py" -c 'import dbf' 2>/dev/null; then
  live_prospects=$("$py" -c '
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open()
print(sum(1 for r in t if not dbf.is_deleted(r)), sum(1 for r in t if dbf.is_deleted(r)))
t.close()' "$work/data/PROSPECT.DBF")
  [ "${live_prospects#* }" -gt 0 ] || fail "demo data has no deleted prospects"
  live_prospects=${live_prospects% *}
fi
run_zepindex "$work/data"
[ "$status" = 0 ] || fail "clean run: status $status, expected 0"
[ -s "$work/out" ] && fail "clean run drew on standard output"
[ -s "$work/err" ] && fail "clean run wrote to standard error"
# shellcheck disable=SC2086
check_indexes "$work/data" $index_files

if "$py" -c 'import dbf' 2>/dev/null; then
  "$py" - "$work/data" "$live_prospects" <<'EOF' || fail "tables after the run"
import sys, glob, dbf
bad = []
for path in sorted(glob.glob(sys.argv[1] + "/*.DBF")):
    table = dbf.Table(path)
    table.open()
    try:
        rows = list(table)
        if path.endswith("PROSPECT.DBF"):
            if any(dbf.is_deleted(r) for r in rows):
                bad.append("PROSPECT still has deleted records")
            if len(rows) != int(sys.argv[2]):
                bad.append("PROSPECT has %d records, expected %s" % (len(rows), sys.argv[2]))
            notes = [r.pros_note for r in rows if r.pros_note.strip()]
            if not notes or not all(n.startswith("Prospect P") for n in notes):
                bad.append("PROSPECT memos lost in the pack")
    finally:
        table.close()
if bad:
    print("\n".join(bad))
    sys.exit(1)
EOF
fi

# --- a missing table: the open error, answered "no" --------------------------
rm -f "$work/data"/*.NTX
mv "$work/data/OUTMSG.DBF" "$work/OUTMSG.DBF"
run_zepindex "$work/data"
[ "$status" = 1 ] || fail "missing table: status $status, expected 1"
[ -s "$work/out" ] && fail "missing table: drew on standard output"
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error OUTMSG\.DBF \(2\): No such file or directory$' "$work/err" ||
  fail "missing table: no open error report on standard error"
[ "$(sed -n 2p "$work/err")" = "zepindex: stopped at OUTMSG.DBF (written there: none); finished: VOLEXCES.DBF; not reached: WEIGHTS.DBF, VALUE.DBF, POSTCODE.DBF, JOB.DBF, VEHICLE.DBF, CONV.DBF, ZEPMSG.DBF, ZEPCTRL.DBF, VEHDESC.DBF, REGYEAR.DBF, PROSPECT.DBF, ZEPHELP.DBF" ] ||
  fail "missing table: not the line of where it stopped after the report"
[ "$(wc -l <"$work/err")" = 2 ] || fail "missing table: more than the report and the stopped line"
check_indexes "$work/data" VOLEXCES
for name in OUTMSG WEIGHTS ZEPHELP; do
  [ -e "$work/data/$name.NTX" ] && fail "missing table: $name.NTX built after the failure"
done

# --- -v from cron: elsewhere, no terminal, a log kept with 2>> -------------------
"$build/zepdemo" "$work/verbose" >/dev/null || fail "zepdemo"
(cd / && timeout 120 "$build/zepindex" -C "$work/verbose" -v </dev/null >>"$work/out.log" 2>>"$work/err.log")
status=$?
cp "$work/out.log" "$work/out"
[ "$status" = 0 ] || fail "-v: status $status"
[ ! -s "$work/err.log" ] || fail "-v: wrote to standard error"
[ "$(wc -l <"$work/out.log")" = 15 ] || fail "-v: not a line per table and the total"
grep -Eq '^VOLEXCES\.DBF: 3 records, 1 index file written \(VOLEXCES\.NTX\), [0-9]+\.[0-9]{2} s$' "$work/out.log" ||
  fail "-v: no line for VOLEXCES"
grep -Eq '^WEIGHTS\.DBF: [0-9,]+ records, 2 index files written \(WEIGHTS\.NTX, CAPACITY\.NTX\), ' "$work/out.log" ||
  fail "-v: no line for WEIGHTS"
grep -Eq '^PROSPECT\.DBF: [0-9,]+ records, [1-9][0-9,]* deleted records removed, 4 index files written \(PROSPECT\.NTX, PROS_NO\.NTX, PROSNAME\.NTX, PROSCOMP\.NTX\), ' "$work/out.log" ||
  fail "-v: no line for PROSPECT with its deleted records"
tail -1 "$work/out.log" | grep -Eq '^total: 14 tables, [0-9,]+ records, [1-9][0-9,]* deleted records removed, 19 index files written, [0-9.]+ s$' ||
  fail "-v: no total"
# A second run: the log grows, and nothing is left to remove.
(cd / && "$build/zepindex" -C "$work/verbose" -v </dev/null >>"$work/out.log" 2>>"$work/err.log")
[ "$(wc -l <"$work/out.log")" = 30 ] || fail "-v: a second run did not add its lines"
tail -1 "$work/out.log" | grep -q ' 0 deleted records removed' || fail "-v: the second run removed records"

# --- put it back: a full run succeeds again ----------------------------------
mv "$work/OUTMSG.DBF" "$work/data/OUTMSG.DBF"
run_zepindex "$work/data"
[ "$status" = 0 ] || fail "after restoring the table: status $status"
# shellcheck disable=SC2086
check_indexes "$work/data" $index_files

echo "ok"
