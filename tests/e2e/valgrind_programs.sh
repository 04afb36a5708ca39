#!/usr/bin/env bash
# Both programs once under valgrind's memcheck on demo data, any error
# failing the run: zepindex without a terminal (the whole catalogue and the
# pack), zepsetup on a real terminal in tmux through every menu item (Next,
# Previous, Find, Edit, Alter Excess, X-Exit). Skipped in sanitizer builds,
# whose runtime cannot run under valgrind.
#
#   bash valgrind_programs.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
command -v valgrind >/dev/null || skip "no valgrind"
need_tmux
need_built zepindex zepsetup zepdemo
((sanitized)) && skip "sanitizer build"

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $f:"; tail -40 "$f"; }; done
  exit 1
}
memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
          --track-fds=no --quiet)

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
(cd "$work/data" && timeout 300 "${memcheck[@]}" --log-file="$work/zepindex.log" "$build/zepindex" \
  </dev/null >/dev/null 2>"$work/zepindex.err")
status=$?
[ "$status" = 0 ] || fail "zepindex under memcheck: status $status"
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/data" >/dev/null 2>&1 ||
  fail "indexes after zepindex under memcheck"

start_pane setup \
  "cd '$work/data' && TERM=xterm ${memcheck[*]} --log-file='$work/zepsetup.log' '$build/zepsetup'; echo \$? >'$work/status'; sleep 60" ||
  fail "tmux"
wait_tenths=300  # memcheck is slow
wait_for "Alter Excess"
keys Enter
wait_for "BRITANNIC MOTOR UNION"
keys P
wait_for "ABBOTSFORD MUTUAL"
keys F
wait_for "Enter company name to find :"
keys -l "DERWENT"
keys Enter
wait_for "DERWENT VALLEY"
keys E
sleep 1
keys Enter
keys -l "z9"
keys Enter
wait_for "Z9"
keys A
wait_for "Voluntary Excess Levels"
keys -l "25"
keys Enter Enter Enter
wait_for "DERWENT VALLEY"
keys X
wait_file "$work/status" 600
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "zepsetup under memcheck: status $(cat "$work/status" 2>/dev/null)"
echo "valgrind_programs: no memcheck errors in either program"
