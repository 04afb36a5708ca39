#!/usr/bin/env bash
# The command line of the three built programs, run in a data directory as a
# new user would try them: help and version print to standard output and end
# with 0, any other option is refused with the usage on standard error and 2,
# and in every such case each file of the directory stays byte-identical
# (content, size, mode, times) and no file appears or goes. "--" ends the
# options; zepindex and zepsetup refuse a stray word (also after "--") and
# take -C DIR. Unwritable help is a write error. zepdemo refuses a
# directory that holds data files; --force
# replaces only the demo's own files there.
#
#   bash command_line.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepsetup zepdemo
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "FAIL: no project version in $build/CMakeCache.txt"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  for f in out err; do [ -s "$work/$f" ] && { echo "--- std$f:"; head -20 "$work/$f"; }; done
  failures=$((failures + 1))
}

# Everything about a directory's files that a program could change.
snapshot() {
  (cd "$1" && find . -printf '%p %y %s %m %T@ %C@\n' | LC_ALL=C sort &&
     find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

# run DIR PROGRAM ARGS...: runs with no terminal; sets $status.
run() {
  local dir=$1 program=$2
  shift 2
  (cd "$dir" && timeout 60 "$build/$program" "$@" </dev/null >"$work/out" 2>"$work/err")
  status=$?
}

# run_counted DIR PROGRAM ARGS...: the same under the fault shim, which
# counts every open of a table, memo or index file and every file change;
# sets $events. (A sanitizer build wants its runtime first; the shim only
# counts, so it may come before.)
[ -e "$shim" ] || { echo "FAIL: $shim not built"; exit 1; }
run_counted() {
  rm -f "$work/count"
  ZEP_FAULT_COUNT=$work/count LD_PRELOAD=$shim ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    run "$@"
  events=$(cut -d' ' -f1 "$work/count" 2>/dev/null)
}

data=$work/data
"$build/zepdemo" "$data" >/dev/null || { echo "FAIL: zepdemo $data"; exit 1; }
before=$(snapshot "$data")

for program in zepindex zepsetup zepdemo; do
  for arg in --help -h '-?' '/?' --version; do
    run_counted "$data" "$program" "$arg"
    [ "$events" = 0 ] || fail "$program $arg: opened or changed files ($events events)"
    what="$program $arg"
    [ "$status" -eq 0 ] || fail "$what: status $status, not 0"
    [ ! -s "$work/err" ] || fail "$what: wrote to standard error"
    if [ "$arg" = --version ]; then
      [ "$(head -1 "$work/out")" = "$program (zep) $version" ] || fail "$what: not '$program (zep) $version'"
      grep -q '^Copyright (C) ' "$work/out" && grep -q '^License ' "$work/out" ||
        fail "$what: no copyright and licence lines"
    else
      head -1 "$work/out" | grep -q "^usage: $program " || fail "$what: no usage line on standard output"
      grep -q -- '--version' "$work/out" || fail "$what: help does not name --version"
    fi
    [ "$(snapshot "$data")" = "$before" ] || fail "$what: the data directory changed"
  done
  for arg in --bogus -x - --helpme -help -V --force=1; do
    [ "$program" = zepdemo ] && [ "$arg" = --force=1 ] && continue
    run_counted "$data" "$program" "$arg"
    [ "$events" = 0 ] || fail "$program $arg: opened or changed files ($events events)"
    what="$program $arg"
    [ "$status" -eq 2 ] || fail "$what: status $status, not 2"
    [ ! -s "$work/out" ] || fail "$what: wrote to standard output"
    grep -q "^usage: $program " "$work/err" || fail "$what: no usage line on standard error"
    [ "$(snapshot "$data")" = "$before" ] || fail "$what: the data directory changed"
  done
done

# zepdemo's own usage errors touch nothing either.
for args in "" "--scale" "--scale huge $data" "$data $work/other" "--force"; do
  # shellcheck disable=SC2086  # the words are meant to split
  run "$work" zepdemo $args
  [ "$status" -eq 2 ] || fail "zepdemo $args: status $status, not 2"
  grep -q "^usage: zepdemo " "$work/err" || fail "zepdemo $args: no usage line on standard error"
done
[ "$(snapshot "$data")" = "$before" ] || fail "zepdemo usage errors: the data directory changed"
[ ! -e "$work/other" ] || fail "zepdemo with two directories created one"

# The man pages' footers carry the version.
for page in zepindex zepsetup zepdemo; do
  grep -q "^\.TH .* \"zep $version\" " "$build/man/$page.1" || fail "$page.1: no version $version in its footer"
done

# zepdemo refuses a directory with a data file in it, in any case, and
# writes nothing there.
run_counted "$work" zepdemo "$data"
[ "$events" = 0 ] || fail "zepdemo into a data directory: opened or changed files ($events events)"
[ "$status" -eq 2 ] || fail "zepdemo into a data directory: status $status, not 2"
grep -q -- '--force' "$work/err" || fail "zepdemo into a data directory: the message does not name --force"
[ "$(snapshot "$data")" = "$before" ] || fail "zepdemo into a data directory changed it"
for name in extra.ntx Notes.Dbt old.DBF; do
  mkdir -p "$work/one-$name" && echo keep >"$work/one-$name/$name"
  run "$work" zepdemo "$work/one-$name"
  [ "$status" -eq 2 ] || fail "zepdemo into a directory holding $name: status $status, not 2"
  [ "$(ls "$work/one-$name")" = "$name" ] || fail "zepdemo into a directory holding $name wrote there"
done
# An empty or missing directory, or one with other files, is fine.
mkdir -p "$work/empty" "$work/texts" && echo keep >"$work/texts/notes.txt"
for dir in empty missing/deeper texts; do
  run "$work" zepdemo "$work/$dir"
  [ "$status" -eq 0 ] || fail "zepdemo into $dir: status $status"
  [ -s "$work/$dir/ZEPCTRL.DBF" ] || fail "zepdemo into $dir wrote no ZEPCTRL.DBF"
done
[ "$(cat "$work/texts/notes.txt")" = keep ] || fail "zepdemo changed notes.txt"

# --force replaces the demo's own files, in any case, and nothing else.
forced=$work/forced
cp -a "$data" "$forced"
echo keep >"$forced/EXTRA.NTX"
echo keep >"$forced/notes.txt"
mv "$forced/VEHICLE.NTX" "$forced/vehicle.ntx" && echo stale >"$forced/vehicle.ntx"
mv "$forced/ZEPCTRL.DBF" "$forced/ZepCtrl.dbf"
run "$work" zepdemo --force "$forced"
[ "$status" -eq 0 ] || fail "zepdemo --force: status $status"
[ "$(cat "$forced/EXTRA.NTX")" = keep ] || fail "zepdemo --force changed EXTRA.NTX"
[ "$(cat "$forced/notes.txt")" = keep ] || fail "zepdemo --force changed notes.txt"
[ ! -e "$forced/vehicle.ntx" ] && [ ! -e "$forced/ZepCtrl.dbf" ] ||
  fail "zepdemo --force left an old file of a demo name in another case"
for name in $(cd "$data" && ls); do
  cmp -s "$data/$name" "$forced/$name" || [ "$name" = ZEPCTRL.DBF ] ||
    fail "zepdemo --force: $name differs from a fresh demo"
done
[ "$(ls "$forced" | wc -l)" -eq $(($(ls "$data" | wc -l) + 2)) ] || fail "zepdemo --force: files added or lost"

# Output that cannot be written is a failure, as GNU tools report it.
for program in zepindex zepsetup zepdemo; do
  for arg in --help --version; do
    (cd "$data" && "$build/$program" "$arg" </dev/null >/dev/full 2>"$work/err")
    status=$?
    [ "$status" -eq 1 ] || fail "$program $arg >/dev/full: status $status, not 1"
    [ "$(cat "$work/err")" = "$program: write error: No space left on device" ] ||
      fail "$program $arg >/dev/full: not the write error"
  done
done

# zepindex and zepsetup take no words: a stray word, also after "--", is
# refused before any file is opened, so "zepindex help" packs nothing.
for program in zepindex zepsetup; do
  for args in "help" "../quote" "foo" "-- --help" "-- foo" "-C . foo"; do
    # shellcheck disable=SC2086  # the words are meant to split
    run_counted "$data" "$program" $args
    what="$program $args"
    [ "$events" = 0 ] || fail "$what: opened or changed files ($events events)"
    [ "$status" -eq 2 ] || fail "$what: status $status, not 2"
    word=${args##* }
    grep -qxF "$program: unexpected argument '$word'" "$work/err" || fail "$what: not refused by name"
    grep -q "^usage: $program " "$work/err" || fail "$what: no usage line on standard error"
  done
  # A second directory is a usage error.
  run_counted "$work" "$program" -C "$data" --directory="$data"
  [ "$status" -eq 2 ] && [ "$events" = 0 ] || fail "$program with two -C: status $status, $events events"
  # A directory that cannot be used: the system's words, status 1, nothing touched.
  echo text >"$work/plain"
  for dir in "$work/absent" "$work/plain"; do
    run_counted "$data" "$program" -C "$dir"
    reason="No such file or directory"
    [ "$dir" = "$work/plain" ] && reason="Not a directory"
    [ "$status" -eq 1 ] || fail "$program -C $dir: status $status, not 1"
    [ "$events" = 0 ] || fail "$program -C $dir: opened or changed files ($events events)"
    grep -qxF "$program: cannot use $dir: $reason" "$work/err" || fail "$program -C $dir: not '$reason'"
  done
done
[ "$(snapshot "$data")" = "$before" ] || fail "stray words or bad directories: the data directory changed"

# -C in each spelling works on that directory as if started there: the
# prospects' deleted records go there and nowhere else.
deleted_in() { "$py" - "$1/PROSPECT.DBF" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
count = int.from_bytes(data[4:8], "little")
start = int.from_bytes(data[8:10], "little")
length = int.from_bytes(data[10:12], "little")
print(sum(data[start + i * length] == 0x2A for i in range(count)))
PY
}
if [ -x "$py" ]; then
  [ "$(deleted_in "$data")" -gt 0 ] || fail "the demo data has no deleted prospect to pack"
  n=0
  for spelling in "-C DIR" "-CDIR" "--directory=DIR" "--directory DIR"; do
    n=$((n + 1))
    copy=$work/copy$n
    cp -a "$data" "$copy"
    # shellcheck disable=SC2086  # the words are meant to split
    run "$work" zepindex ${spelling//DIR/$copy}
    [ "$status" -eq 0 ] || fail "zepindex $spelling: status $status"
    [ "$(deleted_in "$copy")" = 0 ] || fail "zepindex $spelling: PROSPECT not packed in DIR"
  done
  [ "$(snapshot "$data")" = "$before" ] || fail "zepindex -C: the directory it was started in changed"
fi

# zepsetup -C works there too: without a terminal it opens the control table
# of DIR, then ends at its first wait for a key, changing nothing.
(cd "$work" && env "${shim_env[@]}" ZEP_FAULT_LOG="$work/setup.log" timeout 60 "$build/zepsetup" -C "$data" \
   </dev/null >"$work/out" 2>"$work/err")
status=$?
[ "$status" = 1 ] || fail "zepsetup -C: status $status, not 1 (no terminal)"
grep -q "^zepsetup: no terminal to read a key from" "$work/err" || fail "zepsetup -C: not the end at the first key"
grep -q " open $data/ZEPCTRL.DBF\$" "$work/setup.log" || fail "zepsetup -C: ZEPCTRL.DBF of DIR not opened"
[ "$(snapshot "$data")" = "$before" ] || fail "zepsetup -C: the data directory changed"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
