#!/usr/bin/env bash
# The three programs started with standard input, output or error closed:
# the first file each opens must not become descriptor 0, 1 or 2, so no
# message meant for standard error lands in a table.
#   - zepsetup </dev/null 2>&-: it ends (no terminal to read a key from)
#     and every file stays byte-identical;
#   - zepindex with all three closed, and with only standard error closed:
#     every file byte-identical to a run with all three open;
#   - zepdemo with standard output and error closed writes the same files
#     as with them open.
#
#   bash closed_streams.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepsetup zepdemo

# Both directories hold the same files with the same bytes.
same_files() {
  diff -r "$1" "$2" >"$work/diff" 2>&1 || fail "$3: $(head -5 "$work/diff")"
}

"$build/zepdemo" "$work/reference" >/dev/null 2>&1 || fail "zepdemo"

# zepsetup with no terminal and standard error closed.
cp -r "$work/reference" "$work/setup"
(cd "$work/setup" && exec "$build/zepsetup" </dev/null 2>&-)
status=$?
[ "$status" = 1 ] || fail "zepsetup </dev/null 2>&-: status $status, expected 1"
same_files "$work/reference" "$work/setup" "zepsetup </dev/null 2>&- changed a file"
grep -rl "no terminal" "$work/setup" && fail "zepsetup's message landed in a file"

# zepindex: a run with the streams open is the measure.
cp -r "$work/reference" "$work/open"
(cd "$work/open" && exec "$build/zepindex" </dev/null >/dev/null 2>"$work/open.err")
[ $? = 0 ] || fail "zepindex with its streams open: $(cat "$work/open.err")"
for closed in "<&- >&- 2>&-" "</dev/null >/dev/null 2>&-" "<&- >/dev/null 2>/dev/null"; do
  rm -rf "$work/closed"
  cp -r "$work/reference" "$work/closed"
  (cd "$work/closed" && eval "exec \"\$build/zepindex\" $closed")
  status=$?
  [ "$status" = 0 ] || fail "zepindex $closed: status $status"
  same_files "$work/open" "$work/closed" "zepindex $closed wrote other bytes"
done

# zepdemo with standard output and error closed.
(exec "$build/zepdemo" "$work/demo-closed" >&- 2>&-)
[ $? = 0 ] || fail "zepdemo >&- 2>&-"
same_files "$work/reference" "$work/demo-closed" "zepdemo >&- 2>&- wrote other bytes"

echo "closed_streams: all checks passed"
