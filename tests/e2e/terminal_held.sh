#!/usr/bin/env bash
# zepsetup on a terminal that does not take its output: a pseudo-terminal
# whose output is held (as Ctrl-S held it, here by tcflow on the terminal),
# and one whose other end reads nothing until the program is stuck writing.
# In both, SIGTERM, SIGHUP or SIGINT must end it at once, with 128 + the
# signal and the tables unchanged; the held output is resumed and the
# restore (bracketed paste off, normal screen) reaches the terminal.
#
#   bash terminal_held.sh BUILD_DIR SOURCE_DIR      (exit 77: skipped)
set -u
source "$(dirname "$0")/lib.sh" "$@"
need_python
need_built zepsetup zepdemo
need_terminfo xterm

"$build/zepdemo" "$work/reference" >/dev/null || { echo "FAIL: zepdemo"; exit 1; }

"$py" - "$build/zepsetup" "$work" <<'EOF'
import errno, fcntl, os, pty, select, signal, struct, sys, termios, time, shutil, filecmp

program, work = sys.argv[1:3]
failed = False

def fail(case, message):
    global failed
    print("FAIL (%s): %s" % (case, message))
    failed = True

def start(data):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.close(master)
        os.chdir(data)
        os.execve(program, [program], {"TERM": "xterm", "LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    return pid, master, slave

def read_until(master, text, seconds=10):
    seen = b""
    end = time.time() + seconds
    while time.time() < end and text not in seen:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                seen += os.read(master, 65536)
            except OSError:
                break
    return seen

def drain(master, seconds=2):
    return read_until(master, b"\0never\0", seconds)

def syscall_of(pid):
    try:
        return open("/proc/%d/syscall" % pid).read().split()[0]
    except (OSError, IndexError):
        return "?"

def ended(pid, seconds):
    end = time.time() + seconds
    while time.time() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    return None

for signame in ("SIGTERM", "SIGHUP", "SIGINT"):
    number = getattr(signal, signame)
    for how in ("held", "unread"):
        case = "%s, output %s" % (signame, how)
        data = os.path.join(work, "data")
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(os.path.join(work, "reference"), data)
        pid, master, slave = start(data)
        if b"Alter Excess" not in read_until(master, b"Alter Excess"):
            fail(case, "zepsetup never showed its menu")
            os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
            continue
        time.sleep(0.2)
        drain(master, 0.2)
        os.set_blocking(master, False)
        if how == "held":
            termios.tcflow(slave, termios.TCOOFF)
            os.write(master, b"N")
        else:
            # Keys that redraw the panel, until the program is stuck writing
            # its screen to a terminal that reads nothing.
            for _ in range(400):
                try:
                    os.write(master, b"NP" * 8)
                except BlockingIOError:
                    pass
                time.sleep(0.02)
                if syscall_of(pid) == "1":
                    time.sleep(0.2)
                    if syscall_of(pid) == "1":
                        break
        # Stuck in write(2), seen twice a moment apart.
        end = time.time() + 10
        while time.time() < end:
            if syscall_of(pid) == "1":
                time.sleep(0.3)
                if syscall_of(pid) == "1":
                    break
            time.sleep(0.05)
        if syscall_of(pid) != "1":
            fail(case, "zepsetup was not stuck writing (system call %s)" % syscall_of(pid))
        if os.waitpid(pid, os.WNOHANG)[0]:
            fail(case, "zepsetup ended before the signal")
            continue
        os.kill(pid, number)
        status = ended(pid, 5)
        if status is None:
            fail(case, "still running 5 seconds after the signal")
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        elif not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 128 + number:
            fail(case, "wait status %d, expected exit status %d" % (status, 128 + number))
        os.set_blocking(master, True)
        tail = drain(master, 1)
        if how == "held" and b"\x1b[?2004l" not in tail:
            fail(case, "the restore did not reach the terminal: output not resumed")
        for name in ("ZEPCTRL.DBF", "ZEPCTRL.NTX", "VOLEXCES.DBF", "VOLEXCES.NTX"):
            if not filecmp.cmp(os.path.join(work, "reference", name), os.path.join(data, name), shallow=False):
                fail(case, name + " changed")
        os.close(master)
        os.close(slave)

sys.exit(1 if failed else 0)
EOF
status=$?
[ "$status" = 0 ] && echo "terminal_held: all checks passed"
exit "$status"
