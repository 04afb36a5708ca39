#!/bin/bash
# Tables cross between the engine and an independent DBF library (Debian's
# python3-dbf): it reads what we write, values and deleted flags, also after
# a pack; and we read what it writes.
#   bash python_dbf_roundtrip.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
tool=$build/tests/dbf_roundtrip
need_python dbf
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
failed=0
check() {  # name expected actual
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"; echo "--- expected"; echo "$2"; echo "--- got"; echo "$3"
    failed=1
  fi
}

# Python lists our table as "deleted|name|amount|flag|born|notes".
read_with_python() {
  "$py" - "$1" <<'PY'
import sys, dbf
t = dbf.Table(sys.argv[1])
t.open(dbf.READ_ONLY)
for r in t:
    born = r.born.strftime('%Y%m%d') if r.born else ''
    print('%s|%s|%.2f|%s|%s|%s' % ('*' if dbf.is_deleted(r) else ' ', r.name.rstrip(),
          r.amount or 0, 'T' if r.flag else 'F', born, (r.notes or '').rstrip()))
t.close()
PY
}

"$tool" write "$work" || { echo "FAILED: write"; exit 1; }
check "python reads our table" \
" |Smith|12.50|T|19601007|
*|Jones|-0.25|F||
 |Brown|99999.99|F|20240229|" "$(read_with_python "$work/OURS.DBF" 2>&1)"

"$tool" pack "$work" OURS || { echo "FAILED: pack"; exit 1; }
check "python reads our packed table" \
" |Smith|12.50|T|19601007|
 |Brown|99999.99|F|20240229|" "$(read_with_python "$work/OURS.DBF" 2>&1)"

# Python writes a table (lower-case file name) with a deleted record.
"$py" - "$work/theirs.dbf" <<'PY' || { echo "FAILED: python write"; exit 1; }
import sys, dbf
t = dbf.Table(sys.argv[1], 'name C(10); amount N(8,2); flag L; born D', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('Adams', 7.25, True, dbf.Date(1999, 12, 31)))
t.append(('Baker', -12.0, False, None))
t.append(('Clark', 0, True, dbf.Date(2001, 2, 3)))
dbf.delete(t[1])
t.close()
PY
check "we read python's table" \
"1| |Adams|7.25|T|19991231
2|*|Baker|-12.00|F|
3| |Clark|0.00|T|20010203" "$("$build/tests/dbf_roundtrip" read "$work" THEIRS 2>&1)"

exit $failed
