#!/usr/bin/env bash
# Pastes into zepsetup in a real terminal (tmux), on demo data: a name longer
# than the Find field, with CR and LF in it, fills the field and nothing
# else; the read goes on until Enter is typed. A paste whose end marker never
# comes is over after a quiet time. A paste at the menu does nothing. Both
# with the markers sent as bytes and with tmux's own bracketed paste
# (paste-buffer -p, which marks the paste because the program asked for
# it). Every file stays byte-identical.
#
#   bash paste_tmux.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_built zepsetup zepdemo

"$build/zepdemo" "$work/demo" >/dev/null || fail "zepdemo"
cp -a "$work/demo" "$work/data"

status_file=$work/status  # a wait fails at once when zepsetup has ended
# Row `r` shows `text` (within ten seconds).
wait_row() {
  for _ in $(seq 100); do
    row "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  fail "row $1 never showed '$2': $(row "$1")"
}
# A paste through tmux itself, bracketed when the program has asked for it.
paste() {
  T set-buffer -b zep -- "$1"
  T paste-buffer -p -d -b zep -t setup
}
FIND_ROW="Enter company name to find : "
E='\033'

start_pane setup -e LANG=C.UTF-8 \
  "cd '$work/data' && TERM=xterm-256color '$build/zepsetup'; echo \$? >'$work/status'; sleep 30" ||
  fail "tmux"
wait_for "X-Exit"
wait_row 8 "ABBOTSFORD MUTUAL"

# 1. A name longer than the field, with CR LF, marked as a paste: the first
# 24 characters fill the field, the rest is dropped, and the read goes on
# (the prompt stays) until Enter is typed.
keys F
wait_for "$FIND_ROW"
bytes "$E[200~EASTERN COUNTIES FARMERS ENTERPRISES\r\n$E[201~"
wait_row 9 "$FIND_ROW:EASTERN COUNTIES FARMERS "
row 9 | grep -qF "ENTERPRISES" && fail "the paste went past the field"
keys Enter
wait_row 8 "EASTERN COUNTIES FARMERS"
wait_row 7 "E500"

# 2. A paste whose end marker never comes: after the quiet time, a typed
# Enter ends the read again.
keys F
wait_for "$FIND_ROW"
bytes "$E[200~ABBOTS"
wait_row 9 "$FIND_ROW:ABBOTS"
sleep 1
keys Enter
wait_row 8 "ABBOTSFORD MUTUAL"

# 3. A paste at the menu does nothing: typed, X would end the program, E
# open Edit, N choose Next.
bytes "$E[200~XEN\r$E[201~"
keys N
wait_row 8 "BRITANNIC MOTOR UNION"
keys P
wait_row 8 "ABBOTSFORD MUTUAL"

# 4. The same through tmux's own paste. Unmarked, the 25th character would
# end the read and the rest act at the menu; the CR would end the read and
# find DERWENT VALLEY, and the X would end the program.
keys F
wait_for "$FIND_ROW"
paste "EASTERN COUNTIES FARMERS ENTERPRISES"
wait_row 9 "$FIND_ROW:EASTERN COUNTIES FARMERS "
keys Enter
wait_row 8 "EASTERN COUNTIES FARMERS"
keys F
wait_for "$FIND_ROW"
paste $'DERWENT\rX'
wait_row 9 "$FIND_ROW:DERWENTX"
keys Escape
wait_row 9 "Rate Change This Month"
paste "XEN"
keys P
wait_row 8 "DERWENT VALLEY"

keys X
wait_file "$work/status"
capture
[ -s "$work/status" ] || fail "zepsetup did not end"
[ "$(cat "$work/status")" = 0 ] || fail "exit status $(cat "$work/status")"

for f in "$work/demo"/*; do
  cmp -s "$f" "$work/data/$(basename "$f")" || fail "$(basename "$f") changed"
done
[ "$(ls "$work/demo" | wc -l)" = "$(ls "$work/data" | wc -l)" ] || fail "files added or removed"
echo "ok"
