#!/usr/bin/env bash
# Kills at every file event: zepindex on the demo data and on a large
# PROSPECT (100,000 records), the pack alone on the large PROSPECT, and
# zepsetup's X-Exit, settings edit and excess edit, each killed with SIGKILL
# at each open, write, fchmod, fchown, fsync, directory sync, rename and
# unlink it makes (through the preloaded tests/shim/fault_shim.cpp, with
# ZEP_THREADS=1 so they come in one order), then run again. After each kill
# every table is old, exactly packed or edited; every index is absent or
# describes its table as it stands; modes and owners are kept; a finished
# edit is kept; the run after leaves what a clean run leaves
# (tests/tools/fault_kill.py).
#
#   bash fault_kill.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_tool tests/fault_shim.so
need_python

# Faults of the programs known and not mended yet (run_fault_suite, lib.sh).
known=(
)
# Under the sanitizers every run is several times slower, and the plain
# build kills at every event: there, one event in two, the scenarios
# alternating.
every=()
((sanitized)) && every=(--every 2)
run_fault_suite fault_kill fault_kill zepindex zepindex-large pack setup setup-edit setup-excess "${every[@]}"
