#!/usr/bin/env bash
# Leftovers of other runs: a run never fails because of a file a dead run
# left, whatever the process ids, and never removes a live run's files.
#   - a shell makes leftovers under its own process id (the names a run of
#     an earlier version makes: every index's with counts 0-39, the pack's)
#     and execs zepindex, which keeps that id: zepindex ends with status 0,
#     sound indexes and nothing left behind;
#   - two zepindex at once: the first is stopped by the fault shim in its
#     pack (holding PROSPECT and its temporaries); the second sweeps
#     PROSPECT's leftovers at its open, ends with "database required" and
#     must leave every file of the first as it was; the first then finishes.
# No sleeps: the stop is waited for with waitpid(WUNTRACED).
#
#   bash leftovers.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_built zepindex zepdemo tests/fault_shim.so
need_python

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.err; do [ -s "$f" ] && { echo "--- $f:"; cat "$f"; }; done
  exit 1
}

# --- leftovers under our own process id ---------------------------------------
"$build/zepdemo" "$work/own" >/dev/null || fail "zepdemo"
(cd "$work/own" && exec bash -c '
  for ntx in *.NTX; do
    for n in $(seq 0 39); do echo partial > ".$ntx.tmp-$$-$n"; done
  done
  echo partial > ".PROSPECT.DBF.pack-$$"
  exec "$0" </dev/null >/dev/null 2>"$1"' "$build/zepindex" "$work/own.err")
status=$?
[ "$status" = 0 ] || fail "zepindex after leftovers under its own process id: status $status"
left=$(ls -A "$work/own" | grep '^\.')
[ -z "$left" ] || fail "left behind: $left"
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/own" >"$work/check.err" 2>&1 ||
  fail "indexes after the leftovers"

# --- two runs at once -----------------------------------------------------------
"$build/zepdemo" "$work/two" >/dev/null || fail "zepdemo"
# The first run stops just after the pack's temporary is made and locked:
# the event after its rename from the name it is made under.
probe_event "$work/two" '$2 == "rename" && /\.PROSPECT\.DBF\.pack-/ { print $1 + 1; exit }' \
  "no pack in the probe run"
"$py" - "$build" "$work/two" "$stop_at" "$shim" <<'EOF' || fail "two runs at once"
import hashlib, os, signal, subprocess, sys

build, data, stop_at, shim = sys.argv[1:]

def files():
    out = {}
    for name in sorted(os.listdir(data)):
        with open(os.path.join(data, name), "rb") as f:
            out[name] = hashlib.md5(f.read()).hexdigest()
    return out

env = dict(os.environ, LD_PRELOAD=shim, ZEP_FAULT_STOP_AT=stop_at,
           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
first = subprocess.Popen([os.path.join(build, "zepindex")], cwd=data, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, status = os.waitpid(first.pid, os.WUNTRACED)
if not os.WIFSTOPPED(status):
    sys.exit("the first zepindex ended (status %d) instead of stopping" % status)
held = files()
temporaries = [n for n in held if n.startswith(".PROSPECT.DBF.pack-")]
if not temporaries or any(n.endswith("~") for n in temporaries):
    first.kill()
    sys.exit("the first zepindex stopped outside its pack: %s" % sorted(held))
second = subprocess.run([os.path.join(build, "zepindex")], cwd=data, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
after = files()
os.kill(first.pid, signal.SIGCONT)
_, first_err = first.communicate(timeout=300)
faults = []
if second.returncode != 1 or b"database required: PROSPECT.DBF" not in second.stderr:
    faults.append("second zepindex: status %d: %s" % (second.returncode, second.stderr.decode()))
for n in sorted(held):
    if n.startswith(".") and after.get(n) != held[n]:
        faults.append("the second run removed or changed the first's %s" % n)
if first.returncode != 0:
    faults.append("first zepindex: status %d: %s" % (first.returncode, first_err.decode()))
left = [n for n in os.listdir(data) if n.startswith(".")]
if left:
    faults.append("left behind: %s" % left)
if faults:
    sys.exit("\n".join(faults))
EOF
"$py" "$source_dir/tests/tools/ntx_check.py" --catalogue "$work/two" >"$work/check.err" 2>&1 ||
  fail "indexes after the two runs"
echo "leftovers: all checks passed"
