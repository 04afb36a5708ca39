#!/usr/bin/env bash
# Index names that are links: zepindex writes through a symbolic link, or
# one of several hard links, only when it leads to an index file; anything
# else is refused with the open-error report (17) saying what the name
# holds, and no file is written. A plain file with one link is replaced
# whatever it holds. Each case checks the status, the report and every
# file's bytes (in the data directory and the one a link leads to).
# zepdemo --force, which builds the same indexes, keeps the same rule.
#
#   bash index_links.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo
need_python

fail() {
  echo "FAIL${case:+ ($case)}: $*"
  [ -s "$work/err" ] && { echo "--- stderr:"; cat "$work/err"; }
  exit 1
}
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 md5sum); }

"$build/zepdemo" "$work/base" >/dev/null || fail "zepdemo"
mkdir "$work/base-other"
printf 'notes, not an index\n' >"$work/base-other/NOTES.TXT"
: >"$work/base-other/EMPTY"
cp "$work/base/ZEPHELP.DBF" "$work/base-other/OTHER.DBF"
cp "$work/base/VOLEXCES.NTX" "$work/base-other/KEEP.NTX"  # a sound index of another name

# Each case: a name, what is made there (run in the data directory, with
# $other the other directory), the status, and the cause in the report
# (empty: none expected).
cases=(
  "memo, symbolic|OUTMSG.NTX|ln -s PROSPECT.DBT OUTMSG.NTX|1|OUTMSG.NTX is a link to PROSPECT.DBT, which is not an index file"
  "memo, hard|OUTMSG.NTX|ln PROSPECT.DBT OUTMSG.NTX|1|OUTMSG.NTX is a hard link to PROSPECT.DBT, which is not an index file"
  "memo, in the packed table|PROS_NO.NTX|ln -s PROSPECT.DBT PROS_NO.NTX|1|PROS_NO.NTX is a link to PROSPECT.DBT, which is not an index file"
  "table, symbolic|OUTMSG.NTX|ln -s \$other/OTHER.DBF OUTMSG.NTX|1|OUTMSG.NTX is a link to \$other/OTHER.DBF, which is not an index file"
  "table, hard|OUTMSG.NTX|cp \$other/OTHER.DBF OTHER.DBF && ln OTHER.DBF OUTMSG.NTX|1|OUTMSG.NTX is a hard link to OTHER.DBF, which is not an index file"
  "text, symbolic|OUTMSG.NTX|ln -s \$other/NOTES.TXT OUTMSG.NTX|1|OUTMSG.NTX is a link to \$other/NOTES.TXT, which is not an index file"
  "text, hard|OUTMSG.NTX|ln \$other/NOTES.TXT OUTMSG.NTX|1|OUTMSG.NTX is one of 2 hard links to a file, which is not an index file"
  "empty, symbolic|OUTMSG.NTX|ln -s \$other/EMPTY OUTMSG.NTX|1|OUTMSG.NTX is a link to \$other/EMPTY, which is not an index file"
  "empty, hard|OUTMSG.NTX|ln \$other/EMPTY OUTMSG.NTX|1|OUTMSG.NTX is one of 2 hard links to a file, which is not an index file"
  "dangling|OUTMSG.NTX|ln -s NOWHERE.NTX OUTMSG.NTX|1|OUTMSG.NTX is a link to NOWHERE.NTX, which does not exist"
  "sound index elsewhere|OUTMSG.NTX|ln -s \$other/KEEP.NTX OUTMSG.NTX|0|"
  "sound index, hard link|OUTMSG.NTX|ln \$other/KEEP.NTX OUTMSG.NTX|0|"
  "plain empty file|OUTMSG.NTX|: >OUTMSG.NTX|0|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r case name make want cause <<<"$entry"
  rm -rf "$work/d" "$work/other"
  cp -a "$work/base" "$work/d"
  cp -a "$work/base-other" "$work/other"
  other=$work/other
  (cd "$work/d" && rm -f "$name" && eval "$make") || fail "setting up"
  cause=$(eval "echo \"$cause\"")
  link_text=$(readlink "$work/d/$name" || true)
  sums "$work/d" >"$work/before-d"
  sums "$work/other" >"$work/before-other"
  (cd "$work/d" && timeout 120 "$build/zepindex" </dev/null >/dev/null 2>"$work/err")
  status=$?
  [ "$status" = "$want" ] || fail "status $status, expected $want"
  left=$(ls -A "$work/d" "$work/other" | grep '^\.')
  [ -z "$left" ] || fail "left behind: $left"
  if [ "$want" = 1 ]; then
    report="zepindex: Proc ZEPINDEX line [0-9]+, open error ${name//./\\.} \\(17\\): "
    head -1 "$work/err" | grep -Eq "^$report" || fail "report: $(head -1 "$work/err")"
    [ "$(head -1 "$work/err" | sed -E "s/^$report//")" = "$cause" ] || fail "cause: $(head -1 "$work/err")"
    sums "$work/d" | cmp -s - "$work/before-d" || fail "files of the data directory changed"
    sums "$work/other" | cmp -s - "$work/before-other" || fail "files the link leads to changed"
    [ "$(readlink "$work/d/$name" || true)" = "$link_text" ] || fail "the link changed"
  else
    [ ! -s "$work/err" ] || fail "a report"
    [ "$(readlink "$work/d/$name" || true)" = "$link_text" ] || fail "the link did not stay"
    "$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/d" >"$work/check" 2>&1 ||
      { cat "$work/check"; fail "indexes"; }
    # Only the file a symbolic link leads to is new in the other directory
    # (a hard link's name is replaced: the other name keeps the old index).
    sums "$work/other" | grep -v ' ./KEEP.NTX$' >"$work/after-other"
    grep -v ' ./KEEP.NTX$' "$work/before-other" | cmp -s - "$work/after-other" ||
      fail "other files of the other directory changed"
  fi
done

# --- zepdemo --force: the same rule for the indexes it builds ------------------
case="zepdemo --force, link to a text file"
rm -rf "$work/d" "$work/other"
cp -a "$work/base" "$work/d"
cp -a "$work/base-other" "$work/other"
rm "$work/d/OUTMSG.NTX"
ln -s "$work/other/NOTES.TXT" "$work/d/OUTMSG.NTX"
sums "$work/other" >"$work/before-other"
"$build/zepdemo" --force "$work/d" >/dev/null 2>"$work/err"
status=$?
[ "$status" = 1 ] || fail "status $status, expected 1"
grep -q "open error OUTMSG\.NTX (17).*OUTMSG\.NTX is a link to $work/other/NOTES\.TXT, which is not an index file" "$work/err" ||
  fail "report"
sums "$work/other" | cmp -s - "$work/before-other" || fail "the file the link leads to changed"
[ -L "$work/d/OUTMSG.NTX" ] || fail "the link went"

case="zepdemo --force, link to a sound index"
rm -rf "$work/d" "$work/other"
cp -a "$work/base" "$work/d"
cp -a "$work/base-other" "$work/other"
rm "$work/d/OUTMSG.NTX"
ln -s "$work/other/KEEP.NTX" "$work/d/OUTMSG.NTX"
"$build/zepdemo" --force "$work/d" >/dev/null 2>"$work/err" || fail "status $?"
[ -L "$work/d/OUTMSG.NTX" ] || fail "the link went"
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/d" >"$work/check" 2>&1 ||
  { cat "$work/check"; fail "indexes"; }
echo "index_links: all checks passed"
