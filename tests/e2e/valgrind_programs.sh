#!/usr/bin/env bash
# Both programs once under valgrind's memcheck on demo data, any error
# failing the run: zepindex without a terminal (the whole catalogue and the
# pack), zepsetup on a real terminal in tmux through every menu item (Next,
# Previous, Find, Edit, Alter Excess, X-Exit). Skipped in sanitizer builds,
# whose runtime cannot run under valgrind.
#
#   bash valgrind_programs.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u

build=$(cd "${1:?build dir}" && pwd)
source_dir=$(cd "${2:?source dir}" && pwd)
command -v valgrind >/dev/null || { echo "skip: no valgrind"; exit 77; }
command -v tmux >/dev/null || { echo "skip: no tmux"; exit 77; }
[ -x "$build/zepindex" ] && [ -x "$build/zepsetup" ] && [ -x "$build/zepdemo" ] ||
  { echo "skip: programs not built"; exit 77; }
grep -q '^ZEP_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && { echo "skip: sanitizer build"; exit 77; }

work=$(mktemp -d)
sock="zep-valgrind-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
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
/usr/bin/python3 "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/data" >/dev/null 2>&1 ||
  fail "indexes after zepindex under memcheck"

tmux -L "$sock" new-session -d -s setup -x 80 -y 25 \
  "cd '$work/data' && TERM=xterm ${memcheck[*]} --log-file='$work/zepsetup.log' '$build/zepsetup'; echo \$? >'$work/status'; sleep 60" ||
  fail "tmux"
wait_for() {
  for _ in $(seq 300); do
    tmux -L "$sock" capture-pane -p -t setup 2>/dev/null | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "screen never showed '$1'"
}
keys() { tmux -L "$sock" send-keys -t setup "$@"; }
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
for _ in $(seq 600); do
  [ -s "$work/status" ] && break
  sleep 0.1
done
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "zepsetup under memcheck: status $(cat "$work/status" 2>/dev/null)"
echo "valgrind_programs: no memcheck errors in either program"
