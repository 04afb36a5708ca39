#!/usr/bin/python3
"""Fills the disk part-way through a job and checks that nothing is lost.

    fault_full.py BUILD_DIR [--known 'SCENARIO|REGEX|REASON']...

With the fault shim preloaded (BUILD_DIR/tests/fault_shim.so) writes to
files fail with ENOSPC once a chosen number of bytes is written, the write
that crosses it being short. For each point, on a fresh copy of the data:

  stop   (zepindex and the pack without a terminal; zepsetup's X-Exit, a
          settings edit or an excess edit saved then X-Exit, and zepindex on
          a keyboard answering N): the job ends with status 1
          and the report "disk full" (on row 0 with "Retry? (Y/N)" where
          there is a screen, on standard error always); what is left passes
          fault_kill.py's check after a kill (no table loses a record, every
          index absent or describing its table, modes kept), and no
          temporary file is left: the failed run removed its own;
  retry  (zepindex on a keyboard answering Y after space is freed): the
          prompt is shown and the job goes on to a clean end.
One more point of each stopping job lets every write through and fails the
flush to disk (fsync) with ENOSPC, as delayed allocation reports a full disk.
Then a run without faults must leave everything as a clean run does.
"""

import multiprocessing
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_kill  # noqa: E402


class Job(fault_kill.Scenario):
    """A scenario of fault_kill.py, perhaps run on fault_tool's keyboard."""

    def __init__(self, build, name, scenario, keys=None, answer=None):
        fault_kill.Scenario.__init__(self, build, scenario)
        self.scenario = scenario
        self.name = name
        if keys is not None:
            self.command = [self.tool, keys[0], ".", keys[1]]
        self.answer = answer  # "Y", "N" or None without a screen


def jobs(build):
    return [
        (Job(build, "zepindex", "zepindex"), 30),
        (Job(build, "pack", "pack"), 20),
        (Job(build, "setup X-Exit answering N", "setup", ("setup", "XN"), "N"), 8),
        (Job(build, "setup edit answering N", "setup-edit", ("setup", "E\rz9\rNXN"), "N"), 8),
        (Job(build, "setup excess answering N", "setup-excess", ("setup", "A150175100XN"), "N"), 8),
        (Job(build, "zepindex answering N", "zepindex", ("index", "N"), "N"), 10),
        (Job(build, "zepindex answering Y", "zepindex", ("index", "Y"), "Y"), 10),
    ]


def try_point(args):
    job, base, original, limit = args
    if limit < 0:  # the writes go through, the flush to disk finds it full
        label = "%s, disk full at the flush" % job.name
        faults = {"ZEP_FAULT_FSYNC_ERRNO": "28"}
    else:
        label = "%s, disk full after %d bytes" % (job.name, limit)
        faults = {"ZEP_FAULT_ENOSPC_AFTER": str(limit)}
    work = tempfile.mkdtemp(prefix="zepfull-")
    try:
        directory = os.path.join(work, "data")
        fault_kill.copy_tree(base, directory)
        if job.answer == "Y":
            faults["ZEP_FAULT_ENOSPC_FAILS"] = "1"
        done = job.run(directory, faults, capture=True)
        out = done.stdout.decode("latin-1")
        err = done.stderr.decode(errors="replace")
        found = []
        rows = [r for r in out.split("\n") if "disk full" in r]
        if job.answer is not None:
            if not rows:
                found.append("row 0 never showed disk full")
            elif not all(r.startswith("Proc ") and r[65:77] == "Retry? (Y/N)" for r in rows):
                found.append("row 0: %r" % rows[0])
        if job.answer == "Y":
            if done.returncode != 0:
                found.append("status %d after Y, expected 0: %s" % (done.returncode, err))
            else:
                found += fault_kill.check(fault_kill.DiskView(directory), original, final=True)
        else:
            if done.returncode != 1:
                found.append("status %d, expected 1" % done.returncode)
            if "disk full" not in err:
                found.append("standard error lacks disk full: %r" % err)
            found += fault_kill.check(fault_kill.DiskView(directory), original, final=False, tidy=True)
            again = job.run(directory, None) if job.answer is None else None
            if again is not None and again.returncode != 0:
                found.append("rerun: status %d" % again.returncode)
            elif again is not None:
                found += ["rerun: " + f for f in
                          fault_kill.check(fault_kill.DiskView(directory), original, final=True)]
        return ["%s: %s" % (label, f) for f in found]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--known", action="append", default=[],
                        help="'SCENARIO|REGEX|REASON': a fault known and not mended yet (see fault_kill.py)")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    known = fault_kill.Known(args.known)
    failed = False
    pool = multiprocessing.Pool(fault_kill.cores())
    bases = {}
    work = tempfile.mkdtemp(prefix="zepfull-base-")
    try:
        for job, count in jobs(build):
            if job.data not in bases:
                base = os.path.join(work, job.data)
                job.make_data(base)
                bases[job.data] = base
            base = bases[job.data]
            original = fault_kill.Original(base, job)
            # The bytes a clean run writes, from a run under the shim.
            probe = os.path.join(work, "probe")
            shutil.rmtree(probe, ignore_errors=True)
            fault_kill.copy_tree(base, probe)
            counts = os.path.join(work, "counts")
            done = job.run(probe, {"ZEP_FAULT_COUNT": counts})
            if done.returncode != 0:
                print("FAIL: %s: clean run: status %d" % (job.name, done.returncode))
                failed = True
                continue
            # Overwrites in place are never refused: spread over the bytes
            # that take new space.
            written = int(fault_kill.read(counts).split()[2])
            # Spread over the run, plus a disk full from the start and one
            # that cuts the first write (a record, a header) short.
            limits = [0, 30] + [(i * written) // (count + 1) for i in range(1, count + 1)]
            if job.answer != "Y":
                limits.append(-1)
            results = pool.map(try_point, [(job, base, original, b) for b in limits])
            faults = [f for r in results for f in r]
            unknown = [f for f in faults if known.reason(job.scenario, f) is None]
            for f in unknown[:10]:
                print("FAIL: " + f)
            for f in [f for f in faults if f not in unknown][:3]:
                print("KNOWN (%s): %s" % (known.reason(job.scenario, f), f))
            failed = failed or bool(unknown)
            print("%s: disk full at %d points of %d new bytes, %d with nothing lost" % (
                job.name, len(limits), written, sum(1 for r in results if not r)))
    finally:
        pool.close()
        shutil.rmtree(work, ignore_errors=True)
    for scenario, pattern, reason in known.unused(set(j.scenario for j, _ in jobs(build))):
        print("note: %s: the known fault %r (%s) was not seen: it may be mended" % (
            scenario, pattern.pattern, reason))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
