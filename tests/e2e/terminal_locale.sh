#!/usr/bin/env bash
# The screen outside a UTF-8 locale, in a real terminal (tmux, 80x25; tmux
# itself runs under UTF-8, the locale is set inside the pane for the program
# only): under LANG=C, with no locale variable at all, and with a UTF-8
# locale that is not installed,
#   - zepindex's double frame is drawn in the terminal's line-drawing set
#     (single lines: the capture shows the set's letters l, q, k, x);
#   - zepsetup's panel likewise, and an insurer name holding code-page-437
#     letters outside ASCII shows each as "?", the rest of it unchanged;
# and under C.UTF-8 the same screens keep their double lines and letters.
#
#   bash terminal_locale.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
export LC_ALL=C.UTF-8  # cells are counted as characters, not bytes

source "$(dirname "$0")/lib.sh" "$@"
need_tmux
need_python
need_built zepsetup zepindex zepdemo
need_terminfo tmux-256color screen-256color screen

case=""
run_in_pane() {  # the locale settings, then the program
  keys "clear; echo MARK\$((6*7)); cd '$2'; env -u LC_ALL -u LANG -u LC_CTYPE -u LANGUAGE $1 $3; echo STATUS=\$?" Enter
}

"$build/zepdemo" "$work/demo" >/dev/null || fail "zepdemo"
# The first active insurer's name gets three letters outside ASCII:
# 80 Ç, 9C £ and E9 Θ in code page 437.
set_insurer_name "$work/demo/ZEPCTRL.DBF" 'b"ABBOT\x80\x9c\xe9 MUTUAL"' || fail "patching the name"
# zepindex stops at a missing table's Retry? prompt with its box on screen.
cp -r "$work/demo" "$work/index"
rm "$work/index/OUTMSG.DBF"

start_pane zl -e LANG=C.UTF-8 -e PS1='$ ' -e HISTFILE=/dev/null \
  "cd '$work' && exec bash --norc --noprofile" || fail "tmux"

double_top="          ╔$(printf '═%.0s' $(seq 59))╗"
acs_top="          l$(printf 'q%.0s' $(seq 59))k"
panel_double="        ╔$(printf '═%.0s' $(seq 66))╗"
panel_acs="        l$(printf 'q%.0s' $(seq 66))k"
for locale in "LANG=C" "" "LANG=xx_XX.UTF-8" "LANG=C.UTF-8"; do
  case="${locale:-no locale variables}"
  if [ "$locale" = "LANG=C.UTF-8" ]; then
    top=$double_top side="║" panel=$panel_double name="ABBOTÇ£Θ MUTUAL"
  else
    top=$acs_top side="x" panel=$panel_acs name="ABBOT??? MUTUAL"
  fi
  run_in_pane "$locale" "$work/index" "'$build/zepindex'"
  wait_for "Retry? (Y/N)"
  [ "$(row 10)" = "$top" ] || fail "zepindex box top: $(row 10)"
  line=$(row 12)
  [ "${line:10:1}" = "$side" ] || fail "zepindex box side: $line"
  row 12 | grep -qF "Indexing files...Please Wait" || fail "zepindex text: $(row 12)"
  if [ "$side" = x ]; then
    # The frame's cells are in the line-drawing set, not letters.
    T capture-pane -p -e -t zl | sed -n 11p | grep -qE $'(\x0e|\e\\(0)lq' ||
      fail "the frame is not drawn in the line-drawing set"
  fi
  keys n
  wait_for "STATUS=1"
  run_in_pane "$locale" "$work/demo" "'$build/zepsetup'"
  wait_for "Alter Excess"
  wait_for "MUTUAL"
  [ "$(row 6)" = "$panel" ] || fail "zepsetup panel top: $(row 6)"
  row 8 | grep -qF "Company name                 : $name" || fail "insurer name: $(row 8)"
  keys X
  wait_for "STATUS=0"
done
echo "terminal_locale: all checks passed"
