#!/usr/bin/env bash
# What reaches the disk, and in which order, from the fault shim's journal
# of every change (tests/shim/fault_shim.cpp):
#   - the pack's temporary has the old table's mode before its first sync,
#     so a power cut cannot bring PROSPECT.DBF back as the temporary's 0600;
#   - a finished settings edit is written and synced before the menu is
#     back at its next key wait;
#   - the close of a changed table syncs it after writing the header.
#
#   bash sync_order.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepdemo tests/fault_tool tests/fault_shim.so
need_python

shimmed() {  # journal, directory, command...
  local journal=$1 dir=$2
  shift 2
  (cd "$dir" && with_shim ZEP_FAULT_JOURNAL="$journal" "$@" </dev/null >/dev/null 2>"$work/err")
}

mkdir "$work/pack"
"$build/tests/fault_tool" prospects "$work/pack" 3000 || { echo "FAIL: fault_tool prospects"; exit 1; }
chmod 0640 "$work/pack/PROSPECT.DBF"
shimmed "$work/pack.journal" "$work/pack" "$build/tests/fault_tool" pack . ||
  { echo "FAIL: pack: $(cat "$work/err")"; exit 1; }

"$build/zepdemo" "$work/edit" >/dev/null 2>&1 || { echo "FAIL: zepdemo"; exit 1; }
ctrl_id=$(stat -c '%d:%i' "$work/edit/ZEPCTRL.DBF")
# Edit: keep the flag, rating z9, Enter; then the menu waits (key 5) and
# the script ends there, which ends the program and closes the table.
shimmed "$work/edit.journal" "$work/edit" "$build/tests/fault_tool" setup . $'E\rz9\r'

"$py" - "$work/pack.journal" "$work/edit.journal" "$ctrl_id" <<'EOF'
import os
import sys


def events(path):
    """(number, kind, fields) of each journal line; a write's bytes skipped."""
    data = open(path, "rb").read()
    at, out = 0, []
    while at < len(data):
        end = data.index(b"\n", at)
        fields = data[at:end].decode("utf-8", "replace").split("\t")
        at = end + 1
        if fields[1] == "write":
            at += int(fields[4]) + 1
        out.append((int(fields[0]), fields[1], fields[2:]))
    return out


faults = []
pack = events(sys.argv[1])
temporary = [f[1] for n, k, f in pack if k == "create" and os.path.basename(f[0]).startswith(".PROSPECT.DBF.pack-")]
if not temporary:
    faults.append("pack: no temporary created")
else:
    ino = temporary[0]
    syncs = [n for n, k, f in pack if k == "fsync" and f[0] == ino]
    modes = [(n, int(f[1], 8) & 0o7777) for n, k, f in pack if k == "attr" and f[0] == ino]
    if not syncs:
        faults.append("pack: the temporary is never synced")
    elif not any(n < syncs[0] and mode == 0o640 for n, mode in modes):
        faults.append("pack: the temporary is synced (event %d) before it has the table's mode 0640 (%s)"
                      % (syncs[0], modes))

edit = events(sys.argv[2])
ctrl = sys.argv[3]
menu = [n for n, k, f in edit if k == "mark" and f[0] == "key 5"]
if not menu:
    faults.append("edit: the menu never came back (no key 5)")
else:
    before = [(n, k) for n, k, f in edit if n <= menu[0] and k in ("write", "fsync") and f[0] == ctrl]
    writes = [n for n, k in before if k == "write"]
    if not writes:
        faults.append("edit: the edited record was not written before the menu came back")
    elif not any(k == "fsync" and n > writes[-1] for n, k in before):
        faults.append("edit: the edited record was not synced before the menu came back")
header = [n for n, k, f in edit if k == "write" and f[0] == ctrl and f[1] == "0"]
if not header:
    faults.append("close: no header written")
elif not any(k == "fsync" and f[0] == ctrl and n > header[-1] for n, k, f in edit):
    faults.append("close: the table is not synced after its header is written")
for f in faults:
    print("FAIL: " + f)
if not faults:
    print("sync_order: all checks passed")
sys.exit(1 if faults else 0)
EOF
