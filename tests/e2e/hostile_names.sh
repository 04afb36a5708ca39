#!/usr/bin/env bash
# zepindex and zepsetup pointed at names that are not plain files, started
# with standard streams closed, and the report line each failure gives:
#   - an index name that is a FIFO: refused at once, nothing left behind;
#   - an index that is a link to its own table, or to another index of the
#     run: refused, nothing written through it, PROSPECT left unpacked with
#     its old indexes;
#   - two spellings of one index: one replaced, the other removed; two
#     spellings of one table: refused;
#   - closed standard streams: no table or index gets descriptor 0, 1 or 2;
#   - standard error: "program: row-0 text: cause" for every report.
#
#   bash hostile_names.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepsetup zepdemo
need_python

failed=0
fail() {
  echo "FAIL: $*"
  [ -s "$work/err" ] && { echo "--- stderr:"; cat "$work/err"; }
  failed=1
}

"$build/zepdemo" "$work/base" >/dev/null 2>&1 || { echo "FAIL: zepdemo"; exit 1; }
(cd "$work/base" && "$build/zepindex" </dev/null >/dev/null 2>&1) || { echo "FAIL: clean zepindex"; exit 1; }

fresh() {  # a copy of the data with sound indexes
  rm -rf "$work/d"
  cp -a "$work/base" "$work/d"
}
run_zepindex() {  # sets $status; a run that hangs counts as status 124
  (cd "$work/d" && timeout -k 5 20 "$build/zepindex" </dev/null >/dev/null 2>"$work/err")
  status=$?
}
sums() { (cd "$work/d" && sha256sum "$@" 2>&1); }
temporaries() { ls -A "$work/d" | grep '^\.' ; }
sound() {  # index names that must list their tables
  for name in "$@"; do
    "$py" "$source_dir/tests/tools/ntx_check.py" "$work/d" "$name" >/dev/null 2>&1 ||
      fail "$name.NTX does not describe its table"
  done
}
prospect_files="PROSPECT.DBF PROSPECT.NTX PROS_NO.NTX PROSNAME.NTX PROSCOMP.NTX"

# --- an index name that is a FIFO --------------------------------------------
fresh
rm "$work/d/OUTMSG.NTX"
mkfifo "$work/d/OUTMSG.NTX"
run_zepindex
[ "$status" -ge 124 ] && fail "FIFO index: zepindex blocked (status $status)"
[ "$status" = 1 ] || fail "FIFO index: status $status, expected 1"
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error OUTMSG\.NTX \(29\): a FIFO, not a regular file$' "$work/err" ||
  fail "FIFO index: report"
[ -p "$work/d/OUTMSG.NTX" ] || fail "FIFO index: the FIFO was replaced"
[ -z "$(temporaries)" ] || fail "FIFO index: left behind: $(temporaries)"

# --- an index that is a link to its own table --------------------------------
fresh
before=$(sums OUTMSG.DBF)
rm "$work/d/OUTMSG.NTX"
ln -s OUTMSG.DBF "$work/d/OUTMSG.NTX"
run_zepindex
[ "$status" = 1 ] || fail "index linked to its table: status $status, expected 1"
[ "$(sums OUTMSG.DBF)" = "$before" ] || fail "index linked to its table: OUTMSG.DBF was written"
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error OUTMSG\.NTX \(17\): the same file as OUTMSG\.DBF, which this run also uses$' "$work/err" ||
  fail "index linked to its table: report"
[ -z "$(temporaries)" ] || fail "index linked to its table: left behind: $(temporaries)"

# --- an index linked to another index of the run, in the packed table --------
fresh
rm "$work/d/PROS_NO.NTX"
ln -s PROSPECT.NTX "$work/d/PROS_NO.NTX"
before=$(sums $prospect_files)
run_zepindex
[ "$status" = 1 ] || fail "index linked to another: status $status, expected 1"
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error PROSPECT\.NTX \(17\): the same file as PROS_NO\.NTX, which this run also uses$' "$work/err" ||
  fail "index linked to another: report"
# Nothing of the pack is kept when its indexes cannot all be built.
[ "$(sums $prospect_files)" = "$before" ] || fail "index linked to another: PROSPECT or its indexes changed"
[ -z "$(temporaries)" ] || fail "index linked to another: left behind: $(temporaries)"
sound VOLEXCES OUTMSG REGYEAR  # the tables before it stay done

# --- two spellings of one index, and of one table ----------------------------
fresh
cp "$work/d/OUTMSG.NTX" "$work/d/Pros_no.ntx"  # stale, and not even its key
cp "$work/d/OUTMSG.NTX" "$work/d/outmsg.ntx"
run_zepindex
[ "$status" = 0 ] || fail "two spellings of an index: status $status"
[ -e "$work/d/Pros_no.ntx" ] && fail "two spellings of an index: Pros_no.ntx left beside PROS_NO.NTX"
[ -e "$work/d/outmsg.ntx" ] && fail "two spellings of an index: outmsg.ntx left beside OUTMSG.NTX"
sound PROS_NO OUTMSG

fresh
cp "$work/d/ZEPHELP.DBF" "$work/d/ZepHelp.dbf"
run_zepindex
[ "$status" = 1 ] || fail "two spellings of a table: status $status, expected 1"
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error ZEPHELP\.DBF \(0\): the table is also present as ZepHelp\.dbf; which of the two holds the data is not known$' "$work/err" ||
  fail "two spellings of a table: report"

fresh
ln -s ZEPHELP.DBF "$work/d/zephelp.dbf"  # two spellings, one file: nothing to guess
run_zepindex
[ "$status" = 0 ] || fail "two spellings of one table file: status $status"

# --- the cause of a refused table, in words ----------------------------------
fresh
printf '\x2c\x01' | dd of="$work/d/OUTMSG.DBF" bs=1 seek=10 conv=notrunc status=none  # record length 300
run_zepindex
grep -Eq '^zepindex: Proc ZEPINDEX line [0-9]+, open error OUTMSG\.DBF \(0\): not a dBASE III table: the record length 300 does not match the fields \([0-9]+\)$' "$work/err" ||
  fail "damaged table: report"

# --- closed standard streams -------------------------------------------------
fresh
before=$(sums ZEPCTRL.DBF VOLEXCES.DBF ZEPCTRL.NTX)
(cd "$work/d" && timeout -k 5 20 "$build/zepsetup" </dev/null 2>&-)
[ "$(sums ZEPCTRL.DBF VOLEXCES.DBF ZEPCTRL.NTX)" = "$before" ] ||
  fail "zepsetup with standard error closed changed its files"
(cd "$work/d" && timeout -k 5 60 "$build/zepindex" <&- >&- 2>&-)
status=$?
[ "$status" = 0 ] || fail "zepindex with every standard stream closed: status $status"
for f in "$work"/d/*.NTX; do
  cmp -s "$f" "$work/base/$(basename "$f")" || fail "zepindex with standard streams closed: $(basename "$f") differs"
done
[ "$(sums ZEPCTRL.DBF)" = "$(cd "$work/base" && sha256sum ZEPCTRL.DBF)" ] || fail "ZEPCTRL.DBF changed"

[ "$failed" = 0 ] && echo "hostile_names: all checks passed"
exit "$failed"
