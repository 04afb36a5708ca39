#!/usr/bin/env bash
# ZEP_THREADS: zepindex writes byte for byte the same files (the packed
# PROSPECT and all nineteen indexes) with 1, 2 and 8 threads and with the
# default, on a PROSPECT big enough (100,000 records) that the keys are built
# and sorted on several threads. The fault shim counts the threads started:
# none with 1, some with 2, more with 8, so the threaded paths were taken.
# A run with a small sort budget (ZEP_SORT_BUDGET) spills sorted runs, in
# the background, and writes the same files too.
#
#   bash threads_output.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_tool tests/fault_shim.so

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
"$build/tests/fault_tool" prospects "$work/data" 100000 || fail "fault_tool prospects"
for threads in 1 2 8 default spilled; do
  cp -r "$work/data" "$work/t$threads"
  setting=$threads budget=
  [ "$threads" = default ] && setting=
  [ "$threads" = spilled ] && setting= budget=1000000
  (cd "$work/t$threads" && with_shim ZEP_THREADS="$setting" ZEP_SORT_BUDGET="$budget" \
    ZEP_FAULT_COUNT="$work/count$threads" ZEP_FAULT_LOG="$work/log$threads" \
    "$build/zepindex" </dev/null >/dev/null 2>"$work/err") || fail "zepindex with $threads threads: $(cat "$work/err")"
  read -r _ _ _ started <"$work/count$threads"
  eval "started_$threads=$started"
done
grep -q '\.runs' "$work/logspilled" || fail "a sort budget of 1,000,000 bytes spilled no run"
! grep -q '\.runs' "$work/logdefault" || fail "the default sort budget spilled on 100,000 records"
# shellcheck disable=SC2154
{
  [ "$started_1" = 0 ] || fail "ZEP_THREADS=1 started $started_1 threads"
  [ "$started_2" -gt 0 ] || fail "ZEP_THREADS=2 started no thread: the threaded paths were not taken"
  [ "$started_8" -gt "$started_2" ] || fail "ZEP_THREADS=8 started $started_8 threads, 2 started $started_2"
}
[ "$(wc -c <"$work/t1/PROSPECT.DBF")" -lt "$(wc -c <"$work/data/PROSPECT.DBF")" ] || fail "PROSPECT was not packed"
for threads in 2 8 default spilled; do
  for file in "$work"/t1/*; do
    name=$(basename "$file")
    cmp -s "$file" "$work/t$threads/$name" || fail "$name differs between 1 and $threads threads"
  done
  [ "$(ls "$work/t1")" = "$(ls "$work/t$threads")" ] || fail "other files with $threads threads"
done
if [ -x "$py" ]; then
  "$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/t1" >/dev/null ||
    fail "the indexes do not describe their tables"
fi
echo "threads_output: identical output with 1, 2, 8 and default threads and with spilled runs ($started_2 and $started_8 threads started)"
