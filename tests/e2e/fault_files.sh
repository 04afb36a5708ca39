#!/usr/bin/env bash
# Crashes and full disks: zepindex, the pack alone on a large PROSPECT,
# zepsetup's X-Exit, and zepsetup saving a settings edit then leaving, are
# killed with SIGKILL at a hundred points each; the first three also run
# into a full disk at points spread over their writes (tests/tools/
# fault_kill.py, fault_full.py, with the preloaded tests/shim/fault_shim.cpp).
# After each fault no table has lost a record, every index is the old one or
# a complete new one, and the next run leaves no temporary file.
#
#   bash fault_files.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u

build=$(cd "${1:?build dir}" && pwd)
source_dir=$(cd "${2:?source dir}" && pwd)
for program in zepindex zepdemo tests/fault_tool tests/fault_shim.so; do
  [ -e "$build/$program" ] || { echo "skip: $program not built"; exit 77; }
done
[ -x /usr/bin/python3 ] || { echo "skip: no /usr/bin/python3"; exit 77; }

status=0
for scenario in zepindex pack setup setup-edit; do
  /usr/bin/python3 "$source_dir/tests/tools/fault_kill.py" "$build" "$scenario" || status=1
done
/usr/bin/python3 "$source_dir/tests/tools/fault_full.py" "$build" || status=1
[ "$status" = 0 ] && echo "fault_files: all checks passed"
exit "$status"
