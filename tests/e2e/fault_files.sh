#!/usr/bin/env bash
# Full disks: zepindex, the pack alone on a large PROSPECT, zepsetup's
# X-Exit, a settings edit and an excess edit saved then X-Exit, and zepindex
# on a keyboard answering N or Y run into a full disk at points spread over
# their writes, and into a flush (fsync) that finds the disk full
# (tests/tools/fault_full.py, with the preloaded tests/shim/fault_shim.cpp).
# After each the report is "disk full", nothing is lost (the checks of
# fault_kill.py), and the failed run or the next leaves no temporary file.
# Kills are in fault_kill.sh, power cuts in fault_power.sh.
#
#   bash fault_files.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_tool tests/fault_shim.so
need_python

# Faults of the programs known and not mended yet (run_fault_suite, lib.sh).
known=(
)
run_fault_suite fault_files fault_full
