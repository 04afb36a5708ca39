#!/usr/bin/env bash
# Replaced files keep what users set on them: the table a pack rewrites and
# every index file zepindex or zepsetup's X-Exit rebuilds keeps the mode bits
# (setgid too) and, where the process may set them, the owner and group of
# the file it replaces; a file reached through a symbolic link is replaced
# where it lies, and the link stays.
#
#   bash fault_modes.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_tool
root=0
[ "$(id -u)" = 0 ] && root=1

# file mode owner group
set_files() {
  while read -r file mode owner group; do
    ((root)) && { chown "$owner:$group" "$work/data/$file" || fail "chown $file"; }
    chmod "$mode" "$work/data/$file" || fail "chmod $file"
  done
}
check_files() {
  while read -r file mode owner group; do
    local want=$mode
    ((root)) && want="$mode $owner $group" || want="$mode $(id -u) $(id -g)"
    got=$(stat -c '%a %u %g' "$work/data/$file")
    [ "$got" = "$want" ] || fail "$file: mode, owner and group $got, expected $want"
  done
}
files='PROSPECT.DBF 640 1234 5678
PROSPECT.NTX 604 4321 8765
PROS_NO.NTX 2750 1234 5678
ZEPALPHA.NTX 600 1234 1234
VOLEXCES.NTX 660 0 5678'

"$build/zepdemo" "$work/data" >/dev/null || fail "zepdemo"
before=$(wc -c <"$work/data/PROSPECT.DBF")
set_files <<<"$files"
(cd "$work/data" && "$build/zepindex" </dev/null >/dev/null 2>"$work/err") || fail "zepindex: $(cat "$work/err")"
[ "$(wc -c <"$work/data/PROSPECT.DBF")" -lt "$before" ] || fail "PROSPECT was not packed"
check_files <<<"$files"

setup_files='ZEPCTRL.NTX 640 1234 5678
VOLEXCES.NTX 2770 4321 8765'
set_files <<<"$setup_files"
"$build/tests/fault_tool" setup "$work/data" X >/dev/null 2>"$work/err" || fail "zepsetup: $(cat "$work/err")"
check_files <<<"$setup_files"
# A table and an index reached through symbolic links: the links stay and
# the files they name are the ones packed and rebuilt, with no temporary
# file left beside either.
"$build/zepdemo" "$work/linked" >/dev/null || fail "zepdemo"
mkdir "$work/elsewhere"
for file in PROSPECT.DBF PROS_NO.NTX; do
  mv "$work/linked/$file" "$work/elsewhere/$file"
  ln -s "../elsewhere/$file" "$work/linked/$file"
done
before=$(wc -c <"$work/elsewhere/PROSPECT.DBF")
(cd "$work/linked" && "$build/zepindex" </dev/null >/dev/null 2>"$work/err") || fail "zepindex: $(cat "$work/err")"
for file in PROSPECT.DBF PROS_NO.NTX; do
  [ -L "$work/linked/$file" ] || fail "$file is no longer a symbolic link"
done
[ "$(wc -c <"$work/elsewhere/PROSPECT.DBF")" -lt "$before" ] || fail "the linked PROSPECT was not packed"
if [ -x "$py" ]; then
  "$py" "$source_dir/tests/tools/ntx_check.py" "$work/linked" PROS_NO >/dev/null ||
    fail "the linked PROS_NO.NTX does not list the packed table"
fi
ls -A "$work/linked" "$work/elsewhere" | grep -q '^\.' && fail "temporary files left"

echo "fault_modes: all checks passed"
