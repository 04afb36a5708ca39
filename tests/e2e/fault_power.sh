#!/usr/bin/env bash
# Power cuts at every file event: the same jobs as fault_kill.sh, each run
# once with the fault shim's journal (tests/shim/fault_shim.cpp), from which
# tests/tools/fault_power.py rebuilds, before each event and after the run,
# the states a power cut may leave (each file as of its last fsync plus any
# prefix of its later writes, the directory as of its last sync plus any
# subset of its later creations, renames and unlinks) and checks all of them
# or, where there are many, the extremes and a fixed sample, with the rules
# used after a kill; a spread of them is written out and the job run on it
# again.
#
#   bash fault_power.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_tool tests/fault_shim.so
need_python

# Faults of the programs known and not mended yet (run_fault_suite, lib.sh).
known=(
)
run_fault_suite fault_power fault_power zepindex zepindex-large pack setup setup-edit setup-excess
