#!/usr/bin/env bash
# Pastes into zepsetup in a real terminal (tmux), on demo data: a name longer
# than the Find field, with CR and LF in it, fills the field and nothing
# else; the read goes on until Enter is typed. A paste that stalls for about
# a second goes on; one whose end marker never comes is over after 3 s
# without a byte. A paste at the menu does nothing. Stalls and missing end
# markers at the menu, in Find and in the rating field change nothing. Both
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
# A paste through tmux itself, bracketed when the program has asked for it.
paste() {
  T set-buffer -b zep -- "$1"
  T paste-buffer -p -d -b zep -t setup
}
FIND_ROW="Enter company name to find : "
E='\033'

start_program setup "$work/data" "TERM=xterm-256color '$build/zepsetup'" "X-Exit" -e LANG=C.UTF-8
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

# 2. A paste whose end marker never comes: after 3 s without a byte, a typed
# Enter ends the read again.
keys F
wait_for "$FIND_ROW"
bytes "$E[200~ABBOTS"
wait_row 9 "$FIND_ROW:ABBOTS"
sleep 3.5
keys Enter
wait_row 8 "ABBOTSFORD MUTUAL"

# 3. A paste at the menu does nothing: typed, X would end the program, E
# open Edit, N choose Next.
bytes "$E[200~XEN\r$E[201~"
keys N
wait_row 8 "BRITANNIC MOTOR UNION"
keys P
wait_row 8 "ABBOTSFORD MUTUAL"

# 3a. Pastes that stall for about a second, their rest holding keys that
# would act if typed (E opens Edit, Z Z and LF would store the rating "ZZ",
# x would end the program), then pastes whose end marker never comes.
stalled() {  # the paste's two parts, the stall between them
  bytes "$E[200~$1"
  sleep 1
  bytes "$2$E[201~"
}
missing_end() {
  bytes "$E[200~$1"
  sleep 3.5  # the paste is over; what comes now is typed
}
stalled 'notes\n' 'edit\nZZ\nx\n'
missing_end 'edit\nZZ\nx\n'
keys N
wait_row 8 "BRITANNIC MOTOR UNION"
keys P
wait_row 8 "ABBOTSFORD MUTUAL"
keys F
wait_for "$FIND_ROW"
stalled 'DERW\n' 'ENT\nx\n'
wait_row 9 "$FIND_ROW:DERWENTx"
keys Escape
wait_row 9 "Rate Change This Month"
sleep 0.3  # a key sent with the Esc would make an Alt key of it
keys F
wait_for "$FIND_ROW"
missing_end 'DERWENT\nx'
row 9 | grep -qF "$FIND_ROW:DERWENTx" || fail "the paste did not fill the field: $(row 9)"
keys Escape
wait_row 9 "Rate Change This Month"
sleep 0.3
keys E
sleep 0.3
keys Enter
stalled 'zz\n' 'x\nZZ\n'
wait_row 12 "Rating                       : ZZXZZ"
keys Escape
wait_row 12 "Rating                       : A1 "
sleep 0.3
keys E
sleep 0.3
keys Enter
missing_end 'zz\nx'
keys Escape
wait_row 12 "Rating                       : A1 "
sleep 0.3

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
