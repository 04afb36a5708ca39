#!/usr/bin/python3
"""Kills a program at many points of its run and checks that nothing is lost.

    fault_kill.py BUILD_DIR SCENARIO [POINTS]

SCENARIO is one of
    zepindex   zepindex without a terminal on the demo data
    pack       the pack alone, on a large PROSPECT table
    setup      zepsetup's X-Exit (rebuilds ZEPCTRL.NTX and VOLEXCES.NTX)
    setup-edit zepsetup: a settings edit, Next (which writes the record), X-Exit

The program runs with the fault shim preloaded (BUILD_DIR/tests/fault_shim.so)
on a fresh copy of the data for each point, and is killed with SIGKILL at a
chosen file event (write, fsync, rename, ...; a write killed there is torn
in half) or after a chosen number of bytes written. After each kill:

  - every table holds exactly its records: the old ones, or for PROSPECT,
    where the job packs it, the old ones without the deleted records; its
    field descriptors are unchanged and the file holds all its records; in
    setup-edit ZEPCTRL may instead hold the edited record;
  - every memo file is byte for byte the old one;
  - every index file the job builds describes its table as the table now
    stands (a complete index listing every record in key order, ntx_check.py)
    or is absent: byte for byte the old one passes unchecked only while its
    table holds its old records; an index the job does not build is unchanged;
then the job is run again, without faults: it must end with status 0, leave
every table and index as a clean run does, and leave no temporary file.

Exit 0 when every point holds, 1 with the first faults found.
"""

import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntx_check  # noqa: E402

PROSPECTS = 100000  # the large table of the pack scenario, about 28 MB
EXPRESSIONS = {name: (table, expr) for name, table, expr in ntx_check.CATALOGUE}


class Scenario:
    def __init__(self, build, name):
        self.build = build
        self.name = name
        self.shim = os.path.join(build, "tests", "fault_shim.so")
        tool = os.path.join(build, "tests", "fault_tool")
        if name == "zepindex":
            self.command = [os.path.join(build, "zepindex")]
            self.packs = True
            self.indexes = [n for n, _, _ in ntx_check.CATALOGUE]
        elif name == "pack":
            self.command = [tool, "pack", "."]
            self.packs = True
            self.indexes = []
        elif name == "setup":
            self.command = [tool, "setup", ".", "X"]
            self.packs = False
            self.indexes = ["ZEPCTRL", "VOLEXCES"]
        elif name == "setup-edit":
            # Edit: keep the selected flag, rating z9; Next writes the
            # record; X-Exit closes and rebuilds.
            self.command = [tool, "setup", ".", "E\rz9\rNX"]
            self.packs = False
            self.indexes = ["ZEPCTRL", "VOLEXCES"]
            self.edit = (b"A020", 40, b"Z9   ")  # CVCOY, STARATE's offset, the new rating
        else:
            raise SystemExit("unknown scenario %s" % name)

    edit = None

    def make_data(self, directory):
        if self.name == "pack":
            os.makedirs(directory)
            run([os.path.join(self.build, "tests", "fault_tool"), "prospects", directory, str(PROSPECTS)])
        else:
            run([os.path.join(self.build, "zepdemo"), directory])

    def run(self, directory, faults):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if faults is not None:
            env.update(faults)
            env["LD_PRELOAD"] = self.shim
            # A sanitizer runtime wants to be first; the shim only wraps calls.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return subprocess.run(self.command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)


def run(command):
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace")))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def table_parts(data):
    """(descriptor bytes, header length, record length, records blob) of a table."""
    count = int.from_bytes(data[4:8], "little")
    header_length = int.from_bytes(data[8:10], "little")
    record_length = int.from_bytes(data[10:12], "little")
    end = header_length + count * record_length
    if record_length == 0 or len(data) < end:
        return None
    return data[32:header_length], header_length, record_length, data[header_length:end]


def packed_records(parts):
    _, _, length, blob = parts
    return b"".join(blob[i:i + length] for i in range(0, len(blob), length) if blob[i] != 0x2A)


def edited_records(parts, edit):
    """The records with one field of the record of a key replaced."""
    key, at, value = edit
    _, _, length, blob = parts
    out = bytearray(blob)
    for i in range(0, len(blob), length):
        if blob[i + 1:i + 1 + len(key)] == key:
            out[i + at:i + at + len(value)] = value
    return bytes(out)


class Original:
    """What the data directory held before the job ran."""

    def __init__(self, directory, packs, edit=None):
        self.names = sorted(os.listdir(directory))
        self.files = {n: read(os.path.join(directory, n)) for n in self.names}
        self.records = {}  # table name -> allowed record blobs
        for n in self.names:
            if n.upper().endswith(".DBF"):
                parts = table_parts(self.files[n])
                allowed = [parts[3]]
                if packs and n.upper() == "PROSPECT.DBF":
                    allowed.append(packed_records(parts))
                if edit and n.upper() == "ZEPCTRL.DBF":
                    allowed.append(edited_records(parts, edit))
                self.records[n] = (parts, allowed)


def check_state(directory, original, indexes, final, tidy=None):
    """Faults of the directory after a kill (final=False) or a clean rerun;
    `tidy` (default: final) also wants no file but the original ones."""
    faults = []
    names = os.listdir(directory)
    for n in original.names:
        # A killed run may leave an index it builds absent, never stale.
        absent_allowed = not final and n.upper().endswith(".NTX") and n.upper()[:-4] in indexes
        if n not in names and not absent_allowed:
            faults.append("%s is gone" % n)
    if final if tidy is None else tidy:
        extra = sorted(set(names) - set(original.names))
        if extra:
            faults.append("left behind: %s" % ", ".join(extra))
    for n in original.names:
        path = os.path.join(directory, n)
        if not os.path.exists(path):
            continue
        data = read(path)
        upper = n.upper()
        if upper.endswith(".DBF"):
            (descriptors, header_length, record_length, _), allowed = original.records[n]
            parts = table_parts(data)
            if parts is None:
                faults.append("%s: header count says more records than the file holds" % n)
            elif parts[:3] != (descriptors, header_length, record_length):
                faults.append("%s: header layout changed" % n)
            elif parts[3] not in (allowed[-1:] if final else allowed):
                faults.append("%s: records differ from the %s ones" % (n, "packed" if final else "old"))
        elif upper.endswith(".DBT"):
            if data != original.files[n]:
                faults.append("%s: memo file changed" % n)
        elif upper.endswith(".NTX"):
            index = upper[:-4]
            if index not in indexes:
                if data != original.files[n]:
                    faults.append("%s changed, though the job does not build it" % n)
                continue
            table, expression = EXPRESSIONS[index]
            try:
                table_path = ntx_check.find_file(directory, table + ".DBF")
                now = table_parts(read(table_path))
                table_name = os.path.basename(table_path)
                unchanged = (table_name in original.records and now is not None and
                             now[3] == original.records[table_name][0][3])
            except (ntx_check.CheckError, OSError):
                unchanged = False
            if not final and data == original.files[n] and unchanged:
                continue
            try:
                ntx_check.check(ntx_check.find_file(directory, table + ".DBF"), path, expression)
            except (ntx_check.CheckError, OSError) as e:
                faults.append("%s: neither the old index nor a complete new one: %s" % (n, e))
    return faults


def try_point(args):
    scenario, base, original, point = args
    kind, value = point
    label = "%s %s=%d" % (scenario.name, kind, value)
    work = tempfile.mkdtemp(prefix="zepkill-")
    try:
        directory = os.path.join(work, "data")
        shutil.copytree(base, directory)
        variable = "ZEP_FAULT_KILL_AT" if kind == "event" else "ZEP_FAULT_KILL_AFTER_BYTES"
        done = scenario.run(directory, {variable: str(value)})
        if done.returncode != -signal.SIGKILL:
            return ["%s: not killed (status %d) %s" % (label, done.returncode, done.stderr.decode(errors="replace"))]
        faults = check_state(directory, original, scenario.indexes, final=False)
        again = scenario.run(directory, None)
        if again.returncode != 0:
            faults.append("rerun: status %d %s" % (again.returncode, again.stderr.decode(errors="replace")))
        else:
            faults += ["rerun: " + f for f in check_state(directory, original, scenario.indexes, final=True)]
        return ["%s: %s" % (label, f) for f in faults]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def kill_points(events, written, wanted):
    """Event numbers spread over the run, then byte counts for the rest."""
    by_event = min(events, wanted // 2)
    points = sorted({1 + (i * (events - 1)) // max(by_event - 1, 1) for i in range(by_event)})
    by_bytes = wanted - len(points)
    points = [("event", p) for p in points]
    points += [("bytes", (i * written) // (by_bytes + 1)) for i in range(1, by_bytes + 1)]
    return points


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    scenario = Scenario(os.path.abspath(argv[1]), argv[2])
    wanted = int(argv[3]) if len(argv) == 4 else 100
    work = tempfile.mkdtemp(prefix="zepkill-base-")
    try:
        base = os.path.join(work, "data")
        scenario.make_data(base)
        original = Original(base, scenario.packs, scenario.edit)

        # A clean run under the shim: it must succeed, and it says how many
        # events and bytes there are to spread the kills over.
        probe = os.path.join(work, "probe")
        shutil.copytree(base, probe)
        counts = os.path.join(work, "counts")
        done = scenario.run(probe, {"ZEP_FAULT_COUNT": counts})
        if done.returncode != 0:
            print("FAIL: clean run: status %d %s" % (done.returncode, done.stderr.decode(errors="replace")))
            return 1
        faults = check_state(probe, original, scenario.indexes, final=True)
        if faults:
            print("FAIL: clean run: " + "; ".join(faults))
            return 1
        events, written = (int(x) for x in read(counts).split()[:2])

        points = kill_points(events, written, wanted)
        jobs = [(scenario, base, original, p) for p in points]
        with multiprocessing.Pool(max(2, os.cpu_count() or 2)) as pool:
            results = pool.map(try_point, jobs)
        faults = [f for r in results for f in r]
        for f in faults[:20]:
            print("FAIL: " + f)
        print("%s: %d kills (%d file events, %d bytes in a clean run), %d survived with nothing lost" % (
            scenario.name, len(points), events, written, sum(1 for r in results if not r)))
        return 1 if faults else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
