#!/usr/bin/python3
"""Kills a program at every file event of its run and checks what is left.

    fault_kill.py BUILD_DIR SCENARIO... [--known 'SCENARIO|REGEX|REASON']... [--every N]

A clean run under the fault shim (BUILD_DIR/tests/fault_shim.so) counts the
file events of the job: each open of a table, memo or index, each creation,
write, fchmod, fchown, fsync, directory sync, rename and unlink. Then, on a
fresh copy of the data each time, the job is killed with SIGKILL at every one
of them (a write killed there is cut at a page boundary, as the kernel cuts a
killed write), and at a few byte counts spread over its writes. Every run has
ZEP_THREADS=1, so the events come in the same order each time (checked: the
killed run's log must be the clean run's up to the kill). After each kill
(check() below):

  - every table is there with its field layout and whole: its header count
    matches the file, it ends as before, and it holds exactly its old
    records, or where the job packs PROSPECT exactly the old ones without
    the deleted records, or where the job edits it the old records with
    each edited record either old or edited (all edited once the program is
    back at the menu after the editor: a finished edit is kept);
  - every memo file is byte for byte the old one;
  - every index file is absent, or it is sound and describes its table as
    the table stands now, entry for entry (ntx_check.py). An index
    byte-identical to its old self passes without a check only while its
    table holds its old records (the data starts from sound indexes: that
    is checked first);
  - every file keeps its old mode, owner and group (as root the files are
    first given owners and modes of their own; run as an ordinary user, a
    table written in place may lose its set-ID bits, which the kernel
    clears on such a write);
then the job is run again without faults: it ends with status 0 and leaves
every table and index as a clean run does, and no other file, and the files
the kill left keep their modes and owners.

--every N kills at one event in N only (the sanitizer build, whose runs are
slow, does so; the plain build kills at every event). Exit 0 when every
point holds, 1 with the faults found: each kind of fault
is printed once, with its first instance and the events where it came. A
fault given as known (--known, see Known) is printed but does not fail.
"""

import hashlib
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntx_check  # noqa: E402

PROSPECTS = 100000  # the large PROSPECT, about 28 MB: its keys fill many writes
CATALOGUE = {name: (table, expr) for name, table, expr in ntx_check.CATALOGUE}
ALL_INDEXES = [name for name, _, _ in ntx_check.CATALOGUE]


def edit_rating(records):
    """The settings edit of setup-edit: insurer A020's rating becomes Z9."""
    return [r[:40] + b"Z9   " + r[45:] if r[1:5] == b"A020" else r for r in records]


def edit_excess(records):
    """The excess edit of setup-excess: the levels become 150, 175, 100."""
    levels = [b"150", b"175", b"100"]
    return [r[:1] + levels[i] + r[4:] if i < 3 else r for i, r in enumerate(records)]


# name: (data, command, packs PROSPECT, indexes it builds, {table: edit}, key
# wait at which the editor is done and the menu back). The command is a list
# with "{build}" and "{tool}" filled in; setup scenarios type keys on
# fault_tool's scripted keyboard.
SCENARIOS = {
    "zepindex": ("demo", ["{build}/zepindex"], True, ALL_INDEXES, {}, None),
    "zepindex-large": ("large", ["{build}/zepindex"], True, ALL_INDEXES, {}, None),
    "pack": ("prospects", ["{tool}", "pack", "."], True, [], {}, None),
    "setup": ("demo", ["{tool}", "setup", ".", "X"], False, ["ZEPCTRL", "VOLEXCES"], {}, None),
    # Edit: keep the selected flag, rating z9, Enter ends the form; Next;
    # X-Exit closes and rebuilds.
    "setup-edit": ("demo", ["{tool}", "setup", ".", "E\rz9\rNX"], False, ["ZEPCTRL", "VOLEXCES"],
                   {"ZEPCTRL.DBF": edit_rating}, 5),
    # Alter Excess: three levels typed in full (each fills its field and
    # moves on; the last ends the form); X-Exit.
    "setup-excess": ("demo", ["{tool}", "setup", ".", "A150175100X"], False, ["ZEPCTRL", "VOLEXCES"],
                     {"VOLEXCES.DBF": edit_excess}, 10),
}

# Modes and owners the data's files are given (by sorted name, in turn), so
# a replaced file that comes back with the process's own is seen.
MODES = [0o640, 0o604, 0o660, 0o2750, 0o644]
OWNERS = [(1234, 5678), (4321, 8765), (0, 5678), (1234, 1234)]


def digest(data):
    return hashlib.sha1(data).digest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def copy_tree(source, destination):
    """A copy keeping modes and (as root) owners."""
    subprocess.run(["cp", "-a", source, destination], check=True)


class Scenario:
    def __init__(self, build, name):
        self.build = build
        self.name = name
        (self.data, command, self.packs, self.indexes, self.edits,
         self.edit_done_key) = SCENARIOS[name]
        self.shim = os.path.join(build, "tests", "fault_shim.so")
        self.tool = os.path.join(build, "tests", "fault_tool")
        self.command = [c.format(build=build, tool=self.tool) for c in command]

    def make_data(self, directory):
        if self.data == "prospects":
            os.makedirs(directory)
            run([self.tool, "prospects", directory, str(PROSPECTS)])
        else:
            run([os.path.join(self.build, "zepdemo"), directory])
        if self.data == "large":
            # A large PROSPECT with sound indexes and deleted records: made,
            # indexed (which packs it), then one record in twenty marked
            # deleted again; the marks leave every key as it was.
            run([self.tool, "prospects", directory, str(PROSPECTS)])
            done = self.run(directory, None, command=[os.path.join(self.build, "zepindex")])
            if done.returncode != 0:
                raise SystemExit("zepindex on the large data failed: " + done.stderr.decode(errors="replace"))
            path = os.path.join(directory, "PROSPECT.DBF")
            data = bytearray(read(path))
            count, header, length = table_numbers(data)
            for k in range(0, count, 20):
                data[header + k * length] = 0x2A
            with open(path, "wb") as f:
                f.write(data)
        # Last changed long ago, so that a close that stamps today's date
        # writes a header that differs, and losing it shows.
        for name in os.listdir(directory):
            if name.upper().endswith(".DBF"):
                with open(os.path.join(directory, name), "r+b") as f:
                    f.seek(1)
                    f.write(bytes([99, 1, 1]))
        give_modes(directory)

    def env(self, faults):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env["ZEP_THREADS"] = "1"
        if faults is not None:
            env.update(faults)
            env["LD_PRELOAD"] = self.shim
            # A sanitizer runtime wants to be first; the shim only wraps calls.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return env

    def run(self, directory, faults, capture=False, command=None):
        return subprocess.run(command or self.command, cwd=directory, env=self.env(faults),
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=300)

    def probe(self, base, work):
        """A clean run under the shim on a copy: (events, bytes written, the
        event log as {number: text}, {mark: events done before it})."""
        probe = os.path.join(work, "probe")
        copy_tree(base, probe)
        counts, log = os.path.join(work, "counts"), os.path.join(work, "log")
        done = self.run(probe, {"ZEP_FAULT_COUNT": counts, "ZEP_FAULT_LOG": log})
        if done.returncode != 0:
            raise SystemExit("%s: clean run: status %d %s" % (
                self.name, done.returncode, done.stderr.decode(errors="replace")))
        events, written = (int(x) for x in read(counts).split()[:2])
        labels, marks = parse_log(read(log).decode(errors="replace"), probe)
        shutil.rmtree(probe)
        return events, written, labels, marks

    def edit_done(self, marks, events_done):
        """True when the editor had finished before `events_done` events."""
        if self.edit_done_key is None:
            return False
        mark = marks.get("key %d" % self.edit_done_key)
        if mark is None:
            raise SystemExit("%s: the clean run never waited for key %d" % (self.name, self.edit_done_key))
        return events_done >= mark


def parse_log(text, directory):
    labels, marks = {}, {}
    for line in text.splitlines():
        number, _, what = line.partition(" ")
        if what.startswith("mark "):
            marks[what[5:]] = int(number)
        else:
            labels[int(number)] = what.replace(directory + "/", "").replace(directory, ".")
    return labels, marks


def run(command):
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace")))


# A process without privilege that writes to a file in place makes the
# kernel clear the file's set-user-ID bit, and its set-group-ID bit when the
# group may execute it; the program cannot prevent that. Root keeps them.
WRITES_CLEAR_SET_ID = os.geteuid() != 0


def set_id_cleared(mode):
    """The mode a write in place by an ordinary user leaves."""
    mode &= ~0o4000
    if mode & 0o010:
        mode &= ~0o2000
    return mode


def give_modes(directory):
    root = os.geteuid() == 0
    for i, name in enumerate(sorted(os.listdir(directory))):
        path = os.path.join(directory, name)
        if root:
            os.chown(path, *OWNERS[i % len(OWNERS)])
        os.chmod(path, MODES[i % len(MODES)])


def table_numbers(data):
    """(record count, header length, record length) of a table's bytes."""
    return (int.from_bytes(data[4:8], "little"), int.from_bytes(data[8:10], "little"),
            int.from_bytes(data[10:12], "little"))


def table_parts(data):
    """(layout, records, tail) of a table's bytes, None when the header
    counts more records than the file holds."""
    if len(data) < 32:
        return None
    count, header_length, record_length = table_numbers(data)
    end = header_length + count * record_length
    if record_length == 0 or header_length < 32 or len(data) < end:
        return None
    records = [bytes(data[i:i + record_length]) for i in range(header_length, end, record_length)]
    return (bytes(data[32:header_length]), header_length, record_length), records, bytes(data[end:])


class TableRule:
    """What a table may hold: its old records, packed, or edited."""

    def __init__(self, name, data, scenario):
        self.name = name
        self.layout, self.old, self.tail = table_parts(data)
        self.packed = None
        if scenario.packs and name.upper() == "PROSPECT.DBF":
            self.packed = [r for r in self.old if r[0] != 0x2A]
        edit = scenario.edits.get(name.upper())
        self.edited = edit(self.old) if edit else None

    def state(self, data):
        """"old", "packed", "edited", "partly edited", or a fault message."""
        parts = table_parts(data)
        if parts is None:
            return "fault: header count says more records than the file holds"
        layout, records, tail = parts
        if layout != self.layout:
            return "fault: header layout changed"
        if tail != self.tail:
            return "fault: the file ends in %r after its records, it ended in %r" % (tail[:8], self.tail[:8])
        if records == self.old:
            return "old"
        if self.packed is not None and records == self.packed:
            return "packed"
        if self.edited is not None and len(records) == len(self.old):
            if records == self.edited:
                return "edited"
            if all(r in (a, b) for r, a, b in zip(records, self.old, self.edited)):
                return "partly edited"
        return "fault: records are neither the old ones nor %s" % (
            "packed" if self.packed is not None else "edited" if self.edited is not None else "unchanged")

    def wanted_at_end(self):
        return "packed" if self.packed is not None else "edited" if self.edited is not None else "old"


class Original:
    """What the data directory held before the job ran, and its rules."""

    def __init__(self, directory, scenario):
        self.scenario = scenario
        self.names = sorted(os.listdir(directory))
        self.files = {n: read(os.path.join(directory, n)) for n in self.names}
        self.digests = {n: digest(d) for n, d in self.files.items()}
        self.attrs = {}
        for n in self.names:
            st = os.stat(os.path.join(directory, n))
            self.attrs[n] = (st.st_mode & 0o7777, st.st_uid, st.st_gid)
        self.tables = {n: TableRule(n, self.files[n], scenario) for n in self.names if n.upper().endswith(".DBF")}

    def start_faults(self):
        """The data must start from sound indexes."""
        faults = []
        for n in self.names:
            index = n.upper()[:-4]
            if n.upper().endswith(".NTX") and index in CATALOGUE:
                table = self.table_of(index)
                if table is None:
                    continue
                try:
                    ntx_check.check_data(self.files[table], self.files[n], CATALOGUE[index][1], table, n)
                except ntx_check.CheckError as e:
                    faults.append("the data to start from has an index that is not sound: %s" % e)
        return faults

    def table_of(self, index):
        wanted = CATALOGUE[index][0] + ".DBF"
        for n in self.names:
            if n.upper() == wanted:
                return n
        return None


class DiskView:
    """The files of a directory, as check() reads them."""

    def __init__(self, directory):
        self.directory = directory
        self.present = set(os.listdir(directory))
        self.cache = {}

    def names(self):
        return self.present

    def data(self, name):
        if name not in self.cache:
            self.cache[name] = read(os.path.join(self.directory, name))
        return self.cache[name]

    def digest(self, name):
        return digest(self.data(name))

    def attrs(self, name):
        st = os.stat(os.path.join(self.directory, name))
        return (st.st_mode & 0o7777, st.st_uid, st.st_gid)


# Results of the checks, by the digests of what was checked (the same
# bytes come back at many points).
table_states = {}
index_results = {}


def check(view, original, final, edit_done=False, tidy=None, attrs=None):
    """Faults of a view of the directory after a kill or power cut
    (final=False) or after a clean rerun (final=True); `edit_done`: the
    editor had finished; `tidy` (default: final): no file but the original
    ones; `attrs`: the modes and owners wanted, by name (default: the
    original ones)."""
    attrs = original.attrs if attrs is None else attrs
    scenario = original.scenario
    faults = []
    names = view.names()
    for n in original.names:
        if n not in names and (final or not n.upper().endswith(".NTX")):
            faults.append("%s is gone" % n)
    if final if tidy is None else tidy:
        extra = sorted(set(names) - set(original.names))
        if extra:
            faults.append("left behind: %s" % ", ".join(extra))
    states = {}
    for n, rule in original.tables.items():
        if n not in names:
            continue
        key = (n, view.digest(n))
        if key not in table_states:
            table_states[key] = rule.state(view.data(n))
        state = states[n] = table_states[key]
        if state.startswith("fault: "):
            faults.append("%s: %s" % (n, state[7:]))
        elif final and state != rule.wanted_at_end():
            faults.append("%s: records %s, a clean run leaves them %s" % (n, state, rule.wanted_at_end()))
        elif edit_done and rule.edited is not None and state != "edited":
            faults.append("%s: the finished edit is lost (records %s)" % (n, state))
    for n in original.names:
        if n not in names:
            continue
        upper = n.upper()
        if upper.endswith(".DBT") or (upper.endswith(".NTX") and upper[:-4] not in CATALOGUE):
            if view.digest(n) != original.digests[n]:
                faults.append("%s changed" % n)
        elif upper.endswith(".NTX"):
            faults += index_faults(view, original, n, states)
        if n in attrs and view.attrs(n) != attrs[n] and \
                not set_id_cleared_in_place(n, view.attrs(n), attrs[n], original):
            faults.append("%s: mode %o, owner %d, group %d; it had mode %o, owner %d, group %d" % (
                (n,) + view.attrs(n) + attrs[n]))
    return faults


def set_id_cleared_in_place(name, got, wanted, original):
    """Whether `got` differs from `wanted` only as the kernel's clearing for
    an ordinary user's write leaves it, on a table the job writes in place
    (every table but a packed one, which is renamed into place)."""
    rule = original.tables.get(name)
    if not WRITES_CLEAR_SET_ID or rule is None or rule.packed is not None:
        return False
    return got == (set_id_cleared(wanted[0]),) + tuple(wanted[1:])


def index_faults(view, original, name, states):
    index = name.upper()[:-4]
    table = original.table_of(index)
    if table is None or table not in view.names():
        return []
    same = view.digest(name) == original.digests[name]
    if same and states.get(table) == "old":
        return []
    if not same and index not in original.scenario.indexes:
        return ["%s changed, though the job does not build it" % name]
    key = (view.digest(table), view.digest(name))
    if key not in index_results:
        try:
            ntx_check.check_data(view.data(table), view.data(name), CATALOGUE[index][1], table, name)
            index_results[key] = None
        except ntx_check.CheckError as e:
            index_results[key] = str(e)
    if index_results[key] is None:
        return []
    return ["%s does not describe %s as it stands (%s): %s" % (
        name, table, "the old index, the table %s" % states.get(table) if same else "not the old index",
        index_results[key])]


def check_directory(directory, reference, scenario_name, final=False):
    """check() of a directory against a copy of the data it started from,
    modes and owners left out (the copy need not have them)."""
    scenario = Scenario("", scenario_name)
    return check(DiskView(directory), Original(reference, scenario), final, attrs={})


# ---------------------------------------------------------------------------

# The scenario, its data and what it held, for the worker processes (set
# before they are forked).
context = None


def same_event(a, b):
    """Two log labels of one event, temporary names' numbers aside."""
    return re.sub(r"\d+", "#", a) == re.sub(r"\d+", "#", b)


def kill_point(args):
    scenario, base, original, labels = context
    point, edit_done = args
    kind, value = point
    variable = "ZEP_FAULT_KILL_AT" if kind == "event" else "ZEP_FAULT_KILL_AFTER_BYTES"
    work = tempfile.mkdtemp(prefix="zepkill-")
    try:
        directory = os.path.join(work, "data")
        copy_tree(base, directory)
        log = os.path.join(work, "log")
        done = scenario.run(directory, {variable: str(value), "ZEP_FAULT_LOG": log})
        if done.returncode != -signal.SIGKILL:
            return ["not killed (status %d) %s" % (done.returncode, done.stderr.decode(errors="replace"))]
        faults = []
        # The run up to the kill made the clean run's events, in its order.
        seen, _ = parse_log(read(log).decode(errors="replace") if os.path.exists(log) else "", directory)
        if kind == "event" and sorted(seen) != list(range(1, value + 1)):
            faults.append("killed after events %s, not at event %d" % (ranges(seen), value))
        for n in sorted(seen):
            if n not in labels or not same_event(seen[n], labels[n]):
                faults.append("event %d was %s, in the clean run %s" % (n, seen[n], labels.get(n, "none")))
                break
        faults += check(DiskView(directory), original, final=False, edit_done=edit_done)
        # The rerun keeps the modes and owners of the files the kill left;
        # one it has to make anew (an index the kill left absent) has
        # nothing to take them from.
        left = set(os.listdir(directory))
        attrs = {n: a for n, a in original.attrs.items() if n in left}
        again = scenario.run(directory, None)
        if again.returncode != 0:
            faults.append("rerun: status %d %s" % (again.returncode, again.stderr.decode(errors="replace").strip()))
        else:
            faults += ["rerun: " + f for f in check(DiskView(directory), original, final=True, attrs=attrs)]
        return faults
    finally:
        shutil.rmtree(work, ignore_errors=True)


def cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 2


def ranges(numbers):
    """"3-7, 9" for [3, 4, 5, 6, 7, 9]."""
    out, numbers = [], sorted(numbers)
    i = 0
    while i < len(numbers):
        j = i
        while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
            j += 1
        out.append("%d" % numbers[i] if i == j else "%d-%d" % (numbers[i], numbers[j]))
        i = j + 1
    return ", ".join(out)


class Known:
    """Faults of the product known and not mended yet, given on the command
    line as --known 'SCENARIO|REGULAR EXPRESSION|REASON': such a fault of
    that scenario is printed as known and does not fail the run."""

    def __init__(self, rules):
        self.rules = []
        for given in rules:
            scenario, pattern, reason = given.split("|", 2)
            self.rules.append((scenario, re.compile(pattern), reason))
        self.used = set()

    def reason(self, scenario, fault):
        for i, (name, pattern, reason) in enumerate(self.rules):
            if name == scenario and pattern.search(fault):
                self.used.add(i)
                return reason
        return None

    def unused(self, scenarios):
        return [r for i, r in enumerate(self.rules) if i not in self.used and r[0] in scenarios]


def summarize(name, failures, known, shown=8):
    """Prints the faults found, one line for each kind (numbers aside) with
    its first instance and the points where it came; `failures` holds
    (point label, event number or None, faults). True when none is unknown."""
    kinds = {}
    for label, event, faults in failures:
        for f in faults:
            kind = re.sub(r"\d+", "N", f)
            if kind not in kinds:
                kinds[kind] = (label, f, [], [0])
            kinds[kind][3][0] += 1
            if event is not None and event not in kinds[kind][2]:
                kinds[kind][2].append(event)
    ok = True
    for n, (label, first, events, count) in enumerate(kinds.values()):
        reason = known.reason(name, first)
        ok = ok and reason is not None
        if n < shown or reason is None:
            prefix = "KNOWN (%s)" % reason if reason else "FAIL"
            where = " (events %s)" % ranges(events) if events else ""
            print("%s: %s: %s: %s [at %d point%s%s]" % (prefix, name, label, first, count[0],
                                                    "" if count[0] == 1 else "s", where))
    return ok


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    parser.add_argument("--known", action="append", default=[])
    parser.add_argument("--every", type=int, default=1,
                        help="kill at every Nth event only (each scenario starting at another)")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    known = Known(args.known)
    global context
    ok = True
    for name in args.scenarios:
        scenario = Scenario(build, name)
        work = tempfile.mkdtemp(prefix="zepkill-base-")
        try:
            base = os.path.join(work, "data")
            scenario.make_data(base)
            original = Original(base, scenario)
            start = original.start_faults()
            if start:
                print("FAIL: %s: %s" % (name, start[0]))
                ok = False
                continue
            events, written, labels, marks = scenario.probe(base, work)
            offset = list(SCENARIOS).index(name) % args.every
            points = [("event", e) for e in range(1, events + 1) if e % args.every == offset]
            points += [("bytes", (i * written) // 9) for i in range(1, 9)]
            jobs = [(p, p[0] == "event" and scenario.edit_done(marks, p[1] - 1)) for p in points]
            context = (scenario, base, original, labels)
            with multiprocessing.Pool(cores()) as pool:
                results = pool.map(kill_point, jobs, chunksize=1)
            failures = []
            for (kind, value), faults in zip(points, results):
                if faults:
                    label = ("kill at event %d (%s)" % (value, labels.get(value, "?")) if kind == "event"
                             else "kill after %d bytes" % value)
                    failures.append((label, value if kind == "event" else None, faults))
            ok = summarize(name, failures, known) and ok
            kills = len(points) - 8
            print("%s: killed at %s %d file events and after 8 byte counts; %d of %d points "
                  "with nothing lost" % (name, "each of its" if kills == events else "%d of its" % kills,
                                         events, len(points) - len(failures), len(points)))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for scenario, pattern, reason in known.unused(args.scenarios):
        print("note: %s: the known fault %r (%s) was not seen: it may be mended" % (
            scenario, pattern.pattern, reason))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
