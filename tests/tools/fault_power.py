#!/usr/bin/python3
"""Power cuts at every file event of a job: the states the disk may be left in.

    fault_power.py BUILD_DIR SCENARIO... [--known 'SCENARIO|REGEX|REASON']...

The job (a scenario of fault_kill.py) runs once, cleanly, with the fault
shim's journal on (ZEP_FAULT_JOURNAL) and ZEP_THREADS=1: every creation,
write, truncation, change of mode or owner, fsync, directory sync, rename,
link and unlink, in order, with the bytes written. From it this rebuilds,
for a power cut just before each event (and one after the run), the states
the disk may come back in, on the usual model of a file system that keeps
what was synced and may drop what was not:

  - each file as of its last completed fsync, plus any prefix of the writes
    (and changes of mode and owner) made to it since;
  - the directory as of its last fsync, plus any subset of the creations,
    renames, links and unlinks made in it since: a file system need not keep
    them in their order. A change kept has all its effects (a rename makes
    its new name and drops its old one), taken as they were made: a rename
    kept without the creation before it still names the file.

A file is taken with the mode and owner it was created with until a kept
fchmod or fchown says otherwise. At each event every subset of the
directory's unsynced changes, up to 8 of them (beyond, every prefix and a
sample of subsets), each with the files' extremes (everything kept, only what
was synced), and a deterministic sample of other states (seeded by the
scenario and the event) are checked; where there are few states in all,
every one. Each is checked with
fault_kill.check(), the rules used after a kill: tables old or exactly
packed or edited, memos unchanged, each index absent or sound beside its
table as it stands, modes and owners kept, and once the program is back at
the menu after an editor, the edit kept; after the run, everything it did
(table headers written at the close included). Events that changed nothing since
the one before give the same states and are counted, not checked again. A
sample of the states is also written out as a directory and the job run on
it again, which must leave what a clean run leaves.

Exit 0 when every state holds, 1 with the faults found (each kind once,
with its first instance and the events where it came; a fault given as
known, with --known as for fault_kill.py, is printed but does not fail).
"""

import contextlib
import io
import multiprocessing
import os
import random
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_kill  # noqa: E402

ALL_STATES = 256    # an event with at most this many states has all checked,
RANDOM_STATES = 32  # else this many sampled ones besides the extremes
ALL_SUBSETS = 8     # unsynced directory changes up to which every subset is checked
RERUNS = 12         # states per scenario written out and run on again


class File:
    """A file (an inode) and the changes made to it, in order."""

    def __init__(self, data, attrs):
        self.base = data        # bytes at the start (empty for a new file)
        self.attrs = attrs      # (mode, owner, group) at the start
        self.changes = []       # ("write", offset, bytes) | ("truncate", n) | ("attr", attrs)
        self.synced = 0         # changes made durable by the last fsync
        self.versions = {}      # changes kept -> (digest, attrs)
        self.recent = {}        # changes kept -> bytes, a few

    def version(self, kept):
        if kept not in self.versions:
            data = self.contents(kept)
            self.versions[kept] = (fault_kill.digest(data), self.attrs_at(kept))
        return self.versions[kept]

    def contents(self, kept):
        if kept in self.recent:
            return self.recent[kept]
        data = bytearray(self.base)
        for change in self.changes[:kept]:
            if change[0] == "write":
                _, at, chunk = change
                if len(data) < at:
                    data.extend(b"\0" * (at - len(data)))
                data[at:at + len(chunk)] = chunk
            elif change[0] == "truncate":
                del data[change[1]:]
                data.extend(b"\0" * (change[1] - len(data)))
        data = bytes(data)
        if len(self.recent) >= 4:
            self.recent.pop(next(iter(self.recent)))
        self.recent[kept] = data
        return data

    def attrs_at(self, kept):
        attrs = self.attrs
        for change in self.changes[:kept]:
            if change[0] == "attr":
                attrs = change[1]
        return attrs


class Journal:
    """The run as the shim's journal tells it: its changes in order, each
    with its event, and its marks."""

    def __init__(self, path, directory):
        self.directory = directory
        self.entries = []   # (event, kind, fields)
        self.marks = {}     # text -> events done before it
        self.parse(fault_kill.read(path))

    def name_in(self, path):
        """The name of a path in the data directory, None elsewhere."""
        head, tail = os.path.split(path)
        return tail if os.path.normpath(head) == self.directory else None

    def parse(self, blob):
        at = 0
        while at < len(blob):
            end = blob.index(b"\n", at)
            fields = blob[at:end].decode("utf-8", "surrogateescape").split("\t")
            at = end + 1
            event, kind = int(fields[0]), fields[1]
            if kind == "write":
                length = int(fields[4])
                chunk = blob[at:at + length]
                at += length + 1
                self.entries.append((event, kind, (fields[2], int(fields[3]), chunk)))
            elif kind == "mark":
                self.marks[fields[2]] = event
            else:
                self.entries.append((event, kind, fields[2:]))


class Model:
    """The files and the directory as of an event, replaying the journal."""

    def __init__(self, journal, base):
        self.journal = journal
        self.files = dict(base.ids)               # "dev:ino" -> File
        self.start = dict(base.names)             # name -> File at the start
        self.dir_changes = []                     # ("create"|"unlink"|"rename"|"link", ...)
        self.effects = []                         # each change's [(name, File or None)]
        self.dir_synced = 0
        self.namespaces = [dict(self.start)]      # the directory after each prefix of its changes
        self.next = 0

    def advance(self, cut):
        """Applies every change of an event before `cut`; True when any."""
        changed = False
        entries = self.journal.entries
        while self.next < len(entries) and entries[self.next][0] < cut:
            _, kind, args = entries[self.next]
            self.next += 1
            changed = self.apply(kind, args) or changed
        return changed

    def apply(self, kind, args):
        j = self.journal
        if kind == "create":
            path, ident, mode, owner, group = args
            f = File(b"", (int(mode, 8), int(owner), int(group)))
            self.files[ident] = f
            name = j.name_in(path) if path != "-" else None
            if name is not None:
                return self.dir_change(("create", name, f))
            return False
        if kind in ("write", "truncate", "attr"):
            f = self.files.get(args[0])
            if f is None:
                return False
            if kind == "write":
                f.changes.append(("write", args[1], args[2]))
            elif kind == "truncate":
                f.changes.append(("truncate", int(args[1])))
            else:
                f.changes.append(("attr", (int(args[1], 8), int(args[2]), int(args[3]))))
            if kind != "attr" and fault_kill.WRITES_CLEAR_SET_ID:
                # The kernel's own change of mode, which the journal does not show.
                mode, owner, group = f.attrs_at(len(f.changes))
                if fault_kill.set_id_cleared(mode) != mode:
                    f.changes.append(("attr", (fault_kill.set_id_cleared(mode), owner, group)))
            return True
        if kind == "fsync":
            f = self.files.get(args[0])
            if f is None:
                return False
            f.synced = len(f.changes)
            return True
        if kind == "dirsync":
            if os.path.normpath(args[0]) == j.directory:
                self.dir_synced = len(self.dir_changes)
                return True
            return False
        if kind in ("rename", "link", "exchange"):
            source, target = args
            to = j.name_in(target)
            if source.startswith("="):
                if to is None:
                    return False
                return self.dir_change(("link-file", self.files[source[1:]], to))
            frm = j.name_in(source)
            if frm is None and to is None:
                return False
            if frm is None or to is None:
                raise SystemExit("journal: %s across directories is not modelled: %s -> %s" % (kind, source, target))
            return self.dir_change((kind, frm, to))
        if kind == "unlink":
            name = j.name_in(args[0])
            return name is not None and self.dir_change(("unlink", name))
        raise SystemExit("journal: unknown change %s" % kind)

    def dir_change(self, change):
        self.dir_changes.append(change)
        before = self.namespaces[-1]
        names = dict(before)
        if change[0] == "create":
            names[change[1]] = change[2]
        elif change[0] == "unlink":
            names.pop(change[1], None)
        elif change[0] == "rename":
            if change[1] in names:
                names[change[2]] = names.pop(change[1])
        elif change[0] == "link":
            if change[1] in names:
                names[change[2]] = names[change[1]]
        elif change[0] == "exchange":
            if change[1] in names and change[2] in names:
                names[change[1]], names[change[2]] = names[change[2]], names[change[1]]
        elif change[0] == "link-file":
            names[change[2]] = change[1]
        self.namespaces.append(names)
        self.effects.append([(n, names.get(n)) for n in set(before) | set(names)
                             if before.get(n) is not names.get(n)])
        return True

    def namespace(self, kept):
        """The directory as of its last sync plus the unsynced changes whose
        bits are set in `kept` (None: all of them)."""
        high = len(self.dir_changes)
        if kept is None:
            return self.namespaces[high]
        low = self.dir_synced
        if kept == (1 << (high - low)) - 1:
            return self.namespaces[high]
        names = dict(self.namespaces[low])
        for i in range(high - low):
            if kept >> i & 1:
                for n, f in self.effects[low + i]:
                    if f is None:
                        names.pop(n, None)
                    else:
                        names[n] = f
        return names

    def states(self, checked, rng):
        """Sampled states: (unsynced directory changes kept, as bits,
        {File: changes kept})."""
        low, high = self.dir_synced, len(self.dir_changes)
        n = high - low
        files = []
        for j in range(low, high + 1):
            for name, f in self.namespaces[j].items():
                if name in checked and f not in files:
                    files.append(f)
        everything = (1 << n) - 1
        if n <= ALL_SUBSETS:
            subsets = list(range(1 << n))
        else:
            subsets = [(1 << j) - 1 for j in range(n + 1)]
            subsets += [rng.getrandbits(n) for _ in range(RANDOM_STATES)]
        least = lambda f: f.synced
        most = lambda f: len(f.changes)
        count = 1 << n
        for f in files:
            count *= len(f.changes) - f.synced + 1
        combos = 1
        for f in files:
            combos *= len(f.changes) - f.synced + 1
        if len(subsets) * combos <= ALL_STATES:
            out = [(d, ()) for d in subsets]
            for f in files:
                out = [(d, kept + (k,)) for d, kept in out for k in range(f.synced, len(f.changes) + 1)]
            return files, out, count
        out = []
        for d in subsets:
            out.append((d, tuple(most(f) for f in files)))
            out.append((d, tuple(least(f) for f in files)))
        for _ in range(RANDOM_STATES):
            d = rng.choice(subsets)
            out.append((d, tuple(rng.randint(f.synced, len(f.changes)) for f in files)))
        # The last state is the one written out and run on again: the most
        # kept of every file, with the directory's changes all kept.
        out.append((everything, tuple(most(f) for f in files)))
        seen, unique = set(), []
        for s in out:
            if s not in seen:
                seen.add(s)
                unique.append(s)
        if unique[-1] != out[-1]:
            unique.remove(out[-1])
            unique.append(out[-1])
        return files, unique, count


def change_words(change):
    """A change of the directory, in words."""
    kind = change[0]
    if kind in ("create", "unlink"):
        return "%s %s" % (kind, change[1])
    if kind == "link-file":
        return "link to %s" % change[2]
    return "%s %s to %s" % (kind, change[1], change[2])


def describe(model, files, state):
    """What a state keeps of what was not synced, in words."""
    kept_dir, kept = state
    parts = []
    n = len(model.dir_changes) - model.dir_synced
    if n:
        which = [model.dir_changes[model.dir_synced + i] for i in range(n) if kept_dir >> i & 1]
        parts.append("directory changes kept %d of %d%s" % (
            len(which), n, " (%s)" % ", ".join(map(change_words, which)) if which else ""))
    names = {id(f): n for n, f in model.namespaces[len(model.dir_changes)].items()}
    names.update({id(f): n for n, f in model.namespace(kept_dir).items()})
    for f, k in zip(files, kept):
        if len(f.changes) > f.synced:
            parts.append("%s kept %d of %d changes" % (names.get(id(f), "a file"), k - f.synced,
                                                       len(f.changes) - f.synced))
    return "; ".join(parts) or "nothing unsynced"


class StateView:
    """A power-cut state as fault_kill.check() reads it."""

    def __init__(self, model, files, state):
        kept_dir, kept = state
        self.namespace = model.namespace(kept_dir)
        self.kept = dict(zip(map(id, files), kept))

    def names(self):
        return self.namespace.keys()

    def _kept(self, f):
        return self.kept.get(id(f), len(f.changes))

    def data(self, name):
        f = self.namespace[name]
        return f.contents(self._kept(f))

    def digest(self, name):
        f = self.namespace[name]
        return f.version(self._kept(f))[0]

    def attrs(self, name):
        f = self.namespace[name]
        return f.version(self._kept(f))[1]

    def write_out(self, directory):
        os.makedirs(directory)
        for name in self.namespace:
            path = os.path.join(directory, name)
            with open(path, "wb") as out:
                out.write(self.data(name))
            mode, owner, group = self.attrs(name)
            if os.geteuid() == 0:
                os.chown(path, owner, group)
            os.chmod(path, mode)


def lost_at_end(view, final):
    """After the run ended, a power cut may not undo any of its work: the
    state must be the files as the run left them."""
    faults = []
    for n in sorted(set(view.names()) | set(final.names())):
        if n not in view.names():
            faults.append("after the run, %s may be lost (its name was not synced)" % n)
        elif n not in final.names():
            faults.append("after the run, %s may come back (its removal was not synced)" % n)
        elif view.digest(n) != final.digest(n):
            faults.append("after the run, %s may lose its last changes (not synced)" % n)
        elif view.attrs(n) != final.attrs(n):
            faults.append("after the run, %s may lose its last change of mode or owner (not synced)" % n)
    return faults


class Base:
    """The files of the data directory before the run, by inode."""

    def __init__(self, directory):
        self.ids, self.names = {}, {}
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            st = os.stat(path)
            f = File(fault_kill.read(path), (st.st_mode & 0o7777, st.st_uid, st.st_gid))
            self.ids["%d:%d" % (st.st_dev, st.st_ino)] = f
            self.names[name] = f


def power_scenario(args):
    build, name, known = args
    scenario = fault_kill.Scenario(build, name)
    work = tempfile.mkdtemp(prefix="zeppower-")
    lines = []
    try:
        base_dir = os.path.join(work, "data")
        scenario.make_data(base_dir)
        original = fault_kill.Original(base_dir, scenario)
        start = original.start_faults()
        if start:
            return False, ["FAIL: %s: %s" % (name, start[0])], set()
        run_dir = os.path.realpath(os.path.join(work, "run"))
        fault_kill.copy_tree(base_dir, run_dir)
        base = Base(run_dir)
        journal_path, log_path, counts = (os.path.join(work, n) for n in ("journal", "log", "counts"))
        done = scenario.run(run_dir, {"ZEP_FAULT_JOURNAL": journal_path, "ZEP_FAULT_LOG": log_path,
                                      "ZEP_FAULT_COUNT": counts})
        if done.returncode != 0:
            return False, ["FAIL: %s: clean run: status %d %s" % (
                name, done.returncode, done.stderr.decode(errors="replace"))], set()
        events = int(fault_kill.read(counts).split()[0])
        labels, _ = fault_kill.parse_log(fault_kill.read(log_path).decode(errors="replace"), run_dir)
        journal = Journal(journal_path, run_dir)
        model = Model(journal, base)
        checked = set(original.names)
        failed = {}        # event -> first faults
        checked_states = distinct = possible = 0
        reruns = []
        last = None
        for cut in range(1, events + 2):
            edit_done = scenario.edit_done(journal.marks, cut - 1)
            # An event after one that changed nothing has the states of
            # that one (unless an editor finished in between).
            after = cut == events + 1
            if not model.advance(cut) and last is not None and last[1] == edit_done and not after:
                if last[0] in failed:
                    failed[cut] = failed[last[0]]
                continue
            last = (cut, edit_done)
            distinct += 1
            rng = random.Random("%s %d" % (name, cut))
            files, states, count = model.states(checked, rng)
            possible += count
            for state in states:
                view = StateView(model, files, state)
                faults = fault_kill.check(view, original, final=False, edit_done=edit_done)
                if after:
                    faults += lost_at_end(view, StateView(model, [], (None, ())))
                checked_states += 1
                if faults and cut not in failed:
                    failed[cut] = (describe(model, files, state), faults)
            reruns.append((cut, StateView(model, files, states[-1])))
        # The journal rebuilt in full must be what the disk holds after the
        # run: else the states above are not the run's.
        final = StateView(model, [], (None, ()))
        disk = fault_kill.DiskView(run_dir)
        if set(final.names()) != set(disk.names()) or any(
                final.digest(n) != disk.digest(n) or final.attrs(n) != disk.attrs(n) for n in disk.names()):
            return False, ["FAIL: %s: the journal, replayed, does not give the files the run left" % name], set()
        # The job run again on a spread of the states.
        step = max(1, len(reruns) // RERUNS)
        rerun_faults = []
        for cut, view in reruns[::step][:RERUNS]:
            directory = os.path.join(work, "rerun-%d" % cut)
            view.write_out(directory)
            again = scenario.run(directory, None)
            if again.returncode != 0:
                rerun_faults.append((cut, "status %d %s" % (again.returncode,
                                                            again.stderr.decode(errors="replace").strip())))
            else:
                # Modes and owners as the state had them.
                attrs = {n: view.attrs(n) for n in view.names()}
                for f in fault_kill.check(fault_kill.DiskView(directory), original, final=True, attrs=attrs):
                    rerun_faults.append((cut, f))
            shutil.rmtree(directory)
        def where(cut):
            return "after the run" if cut > events else "before event %d (%s)" % (cut, labels.get(cut, "?"))
        failures = [("power cut %s, %s" % (where(cut), state), cut, faults)
                    for cut, (state, faults) in sorted(failed.items())]
        failures += [("rerun after a power cut %s" % where(cut), cut, [f]) for cut, f in rerun_faults]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ok = fault_kill.summarize(name, failures, known)
        lines += out.getvalue().splitlines()
        lines.append("%s: power cuts before each of its %d events and after the run: %d distinct sets of "
                     "states holding %d states, %d of them checked, %d run on again; %d events with a "
                     "faulty state" % (name, events, distinct, possible, checked_states,
                                       min(len(reruns), RERUNS), len(failed)))
        return ok, lines, known.used

    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("scenarios", nargs="+", choices=sorted(fault_kill.SCENARIOS))
    parser.add_argument("--known", action="append", default=[],
                        help="'SCENARIO|REGEX|REASON': a fault known and not mended yet")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    known = fault_kill.Known(args.known)
    with multiprocessing.Pool(min(fault_kill.cores(), len(args.scenarios))) as pool:
        results = pool.map(power_scenario, [(build, n, known) for n in args.scenarios], chunksize=1)
    for _, lines, used in results:
        known.used |= used
        for line in lines:
            print(line)
    for scenario, pattern, reason in known.unused(args.scenarios):
        print("note: %s: the known fault %r (%s) was not seen: it may be mended" % (
            scenario, pattern.pattern, reason))
    return 0 if all(ok for ok, _, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
