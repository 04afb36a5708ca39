#!/usr/bin/env bash
# Alt-C while zepindex works, on a real terminal (tmux, 80x25): the program is
# stopped in the middle of its pack (fault shim), Alt-C is typed meanwhile,
# and once it goes on it answers at its next step with "proc ZEPINDEX line N,
# paused..." and "  Continue? " on row 0.
#   - Y: the run goes on to a clean end, every index complete;
#   - N: it ends with status 1 and the pause's line on standard error; the
#     pack was not committed, so PROSPECT and its four indexes are the old
#     files, byte for byte, and no temporary file is left.
#
#   bash zepindex_altc_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python
need_built zepindex zepdemo tests/fault_shim.so

wait_tenths=200

"$build/zepdemo" "$work/reference" >/dev/null || fail "zepdemo"
# The event just after the pack's temporary file is created, from the shim's
# log of a run on a copy.
probe_event "$work/reference" '$2 == "create" && /\.PROSPECT\.DBF\.pack-/ { print $1 + 1; exit }' \
  "no event inside the pack"
# The pack looks at the keyboard as it goes on: the pause names its line.
pack_line=$(grep -n 'table.pack(' "$source_dir/reindex/zepindex.cpp" | head -1 | cut -d: -f1)

start_pane za "TERM=xterm-256color bash --norc --noprofile" || fail "tmux"
for answer in y n; do
  rm -rf "$work/data" "$work/err"
  cp -r "$work/reference" "$work/data"
  # A shell in between, without job control: the interactive shell would take
  # the terminal back from a stopped job of its own.
  keys "clear; cd '$work/data'; bash -c 'ZEP_FAULT_STOP_AT=$stop_at LD_PRELOAD=$build/tests/fault_shim.so ASAN_OPTIONS=verify_asan_link_order=0 $build/zepindex 2>$work/err; exit \$?'; echo STATUS=\$?" Enter
  pid=
  for _ in $(seq 100); do
    parent=$(program_pid)
    [ -n "$parent" ] && pid=$(ps -o pid= --ppid "$parent" 2>/dev/null | tr -d ' ' | head -1)
    [ -n "$pid" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] && break
    sleep 0.1
  done
  [ -n "$pid" ] && [ "$(ps -o stat= -p "$pid" | cut -c1)" = T ] || fail "zepindex did not stop in its pack"
  ls -A "$work/data" | grep -q '^\.PROSPECT\.DBF\.pack-' || fail "zepindex stopped outside its pack"
  keys M-c
  sleep 0.3  # the key waits in the terminal while the program is stopped
  kill -CONT "$pid"
  paused=$(printf '%-61s  Continue?' "proc ZEPINDEX line $pack_line, paused...")
  wait_for_match "^$(printf '%s' "$paused" | sed 's/[.?]/\\&/g')"
  screen_text | grep -qF "Indexing files...Please Wait" || fail "the pause is not over the progress box"
  keys "$answer"
  if [ "$answer" = y ]; then
    wait_for_match "^STATUS=0"
    [ -s "$work/err" ] && fail "standard error: $(cat "$work/err")"
    "$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/data" >"$work/check" 2>&1 ||
      { cat "$work/check"; fail "index files after Y"; }
  else
    wait_for_match "^STATUS=1"
    [ "$(sed -n 1p "$work/err")" = "zepindex: proc ZEPINDEX line $pack_line, paused...: ended by a key other than Y or T at \"Continue?\"" ] ||
      fail "standard error: $(cat "$work/err")"
    # Then where the run stopped: nothing of PROSPECT written, ZEPHELP not reached.
    sed -n 2p "$work/err" | grep -q '^zepindex: stopped at PROSPECT\.DBF (written there: none); finished: VOLEXCES\.DBF, .*REGYEAR\.DBF; not reached: ZEPHELP\.DBF$' ||
      fail "standard error: no line of where it stopped: $(cat "$work/err")"
    for name in PROSPECT.DBF PROSPECT.DBT PROSPECT.NTX PROS_NO.NTX PROSNAME.NTX PROSCOMP.NTX ZEPHELP.NTX; do
      [ -e "$work/reference/$name" ] || continue
      cmp -s "$work/reference/$name" "$work/data/$name" || fail "$name changed after N"
    done
  fi
  left=$(ls -A "$work/data" | grep '^\.' || true)
  [ -z "$left" ] || fail "temporary files left: $left"
done
echo "ok"
