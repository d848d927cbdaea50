#!/usr/bin/env python3
"""How a stop signal was sent and when decides what it does, end to end: the
CPU-device build runs as a user would run it and is signalled the ways tools,
start scripts and terminals signal a program.

The first SIGINT or SIGTERM is the stop, however the program was started (a
script's background job starts with SIGINT ignored, and the terminal's Ctrl-C
is its stop all the same). One user action often reaches the program more than
once: `timeout` (and any tool like it) sends SIGTERM to the program and at
once to its process group, and relays to its child and its group a signal it
got itself (a Ctrl-C at its terminal, a TERM to its group); a start script's
trap may relay through a new `kill` process each time, as the same signal or
another. What processes send within a second of the first is the same stop,
which must end cleanly with every found share accounted for and verified by
the loopback pool. A second Ctrl-C typed at the program's terminal (the
kernel makes it), or any signal more than a second after the first, ends the
process at once, with the signal's own status and every line made until then
written out, also while the program's output is a pipe whose reader has
stopped reading. The same holds with the program the first process of a pid
namespace of its own (`unshare -pf`, as in a container), where every sender
outside it reads as pid 0.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import ctypes
import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import ADDRESS, BINARY, CPU_DEVICE, HANG, LINE, PoolMiningCase, Run, shape_args, start  # noqa: E402
from pool_link_e2e import accounted_shares  # noqa: E402
import run_faults_e2e  # noqa: E402
from test_pool import TestPool  # noqa: E402

# A repeat is the same stop for this long after the first signal was taken
# (kRepeatedSignalWindowMs).
REPEAT_WINDOW_S = 1.0
# A second Ctrl-C comes well within the second in which a repeat would still
# be the same stop; a second kill command comes after it.
SECOND_SIGNAL_AFTER_S = 0.3
SECOND_KILL_AFTER_S = 1.5
# A pool that verifies the first two shares and answers nothing after them:
# a stop then lasts until its deadline, with shares still unanswered.
WITHHOLDING = start(serve=[{"op": "serve", "submit": "verify", "submits": 2}, {"op": "hold"}])
# The exit at once, even with the output held up, is this prompt; a run still
# there long after it has failed, and is killed.
EXIT_AT_ONCE_S = 1.0
EXIT_GIVEN_UP_S = 30
F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096
PR_SET_CHILD_SUBREAPER = 36

# A start script as miners write them: the program runs as its child (no
# exec), and the script then says how it ended (argument 1: where).
START_SCRIPT = """#!/bin/bash
status_file=$1
shift
"$@"
echo "$?" > "$status_file"
"""
# A start script that runs the program in the background and relays a stop to
# it with an external kill: a new process each time it relays.
RELAYING_SCRIPT = """#!/bin/bash
status_file=$1
shift
trap 'env kill -s TERM -- "$c"' TERM INT
"$@" &
c=$!
# A relayed signal ends a wait early; the loop ends once the program has.
while wait "$c"; s=$?; kill -0 "$c" 2>/dev/null; do :; done
echo "$s" > "$status_file"
"""
# A start script that runs the program in the background and forwards each
# signal as itself, with the shell's own kill, waiting in a loop so that the
# signals relayed to it do not end it while the program stops.
FORWARDING_SCRIPT = """#!/bin/sh
status_file=$1
shift
trap 'kill -INT "$c"' INT; trap 'kill -TERM "$c"' TERM
"$@" & c=$!; while kill -0 "$c" 2>/dev/null; do wait "$c"; done
echo "$?" > "$status_file"
"""
# A script that starts the program in the background and waits for it.
BACKGROUND_SCRIPT = """#!/bin/sh
status_file=$1
shift
"$@" & wait "$!"
echo "$?" > "$status_file"
"""
# The same in bash, which catches SIGINT while it waits, with or without a
# trap: the terminal's Ctrl-C ends it, or not, as it is taken.
BASH_BACKGROUND_SCRIPT = """#!/bin/bash
status_file=$1
shift
"$@" & c=$!; wait "$c"
echo "$?" > "$status_file"
"""
# The program a background job of a shell (its SIGINT ignored) that is itself
# a background job of a script with a trap on INT, which relays the key to
# the program: the relay may come while the key still waits to be taken, and
# merge into it.
GRANDPARENT_SCRIPT = """#!/bin/bash
status_file=$1
shift
pid_file=$(dirname "$status_file")/miner.pid
trap 'kill -INT $(cat "$pid_file")' INT
sh -c '"$@" & echo $! > "$0"; wait "$!"' "$pid_file" "$@" & s=$!; wait "$s"; wait "$s"
echo "$?" > "$status_file"
"""
# A supervisor that turns a Ctrl-C into a TERM for the program.
SUPERVISOR_SCRIPT = """#!/bin/sh
status_file=$1
shift
trap 'kill -TERM "$c"' INT
"$@" & c=$!; while kill -0 "$c" 2>/dev/null; do wait "$c"; done
echo "$?" > "$status_file"
"""
# Starts the program with SIGINT and SIGTERM ignored.
IGNORING_BOTH = """#!/bin/sh
shift
trap '' INT TERM
exec "$@"
"""
# A shell that runs the program in the background and waits (dash), and one
# that replaces itself with a sleep once it has started it.
SH_BACKGROUND_WAIT = ("sh", "-c", '"$@" & wait', "sh")
SH_BACKGROUND_EXEC_SLEEP = ("sh", "-c", '"$@" & exec sleep 1000', "sh")
# Runs the rest niced, so that what shares its CPU runs first.
NICED = ("nice", "-n", "19")
TIMEOUT = ("timeout", "600")
# The program the first process of a pid namespace of its own, as in a container.
NAMESPACE = ("unshare", "-pf")
# A container's stop: its KILL comes this long after the stop signal. The pool
# answers each share 8 s after it came, so shares wait until the deadline.
KILL_AFTER_S = 10
EIGHT_SECOND_ANSWERS = start(serve=[{"op": "serve", "submit": "verify", "reply_delay_ms": 8000}])
# Runs argv[1:] as an interactive shell runs a command, in the session this
# process leads with the terminal on its stdin: in a process group of its own
# that it makes the terminal's foreground group (a Ctrl-C reaches that group
# alone); once the command has ended it takes the terminal back and ends as
# the command did. A session's leader that ends hangs its terminal up, and
# the hang-up kills the foreground group: taking the terminal back first, as a
# shell does when a command ends, keeps it from a program that the command has
# left running (its start script ended by a signal, the program finishing its
# stop).
TERMINAL_SHELL = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    for sig in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    os.execvp(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except PermissionError:
    pass  # the command has already run exec, after making its group
os.tcsetpgrp(0, pid)
status = os.waitpid(pid, 0)[1]
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
os.tcsetpgrp(0, os.getpgrp())
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.WEXITSTATUS(status))
"""


def writer_blocked_on_pipe(pid):
    """Whether a thread of the process waits to write to a pipe."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if "pipe_write" in f.read():
                    return True
        except FileNotFoundError:
            pass
    return False


def signal_pending(pid, sig):
    """Whether sig waits, not yet taken, for the process as a whole (not
    once it has ended)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            pending = [line.split()[1] for line in f if line.startswith("ShdPnd:")][0]
    except FileNotFoundError:
        return False
    return bool(int(pending, 16) & (1 << (sig - 1)))


def session_processes(sid):
    """(pid, process group, executable) of each process in session sid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            # After the command's closing parenthesis: state, ppid, pgrp, session.
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == sid:
                found.append((int(name), int(fields[2]), os.readlink("/proc/%s/exe" % name)))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


def program_in_session(sid):
    """The pid and process group of the binary's process in session sid, or None."""
    binary = os.path.realpath(BINARY)
    return next(((pid, group) for pid, group, exe in session_processes(sid) if exe == binary), None)


def end_group(proc):
    """Kills what is left of the session that proc leads (a wrapper's
    program in a process group of its own too) and reaps proc."""
    for group in {group for _, group, _ in session_processes(proc.pid)} | {proc.pid}:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def wait_until(predicate, proc, poll_s=0.02):
    """Waits until predicate() holds; False once the process has ended first
    (or after ten minutes, a hang)."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        if predicate():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(poll_s)
    return False


def read_some(fd, proc):
    """What the pipe holds next; fails the test once the process has ended
    and the pipe is empty (or after ten minutes, a hang)."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        if select.select([fd], [], [], 0.05)[0]:
            chunk = os.read(fd, 65536)
            if chunk:
                return chunk
            raise AssertionError("the run ended (exit %s) before the awaited lines" % proc.wait())
    raise AssertionError("no output for ten minutes")


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans: a program
    whose start script died of a signal becomes its child, and its status
    can be read here."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def adopted_and_running(pid):
    """Whether pid, a child of this process once its start script died
    (adopt_orphans), still runs; it is left to be reaped."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False  # not adopted: it ended under its own parent


def program_status(pid, status_file, wrapper_code):
    """Once the wrapper has ended with wrapper_code: the program's exit status
    as Popen gives it (negative: the signal that ended it), reaped here when
    its start script died before it (adopt_orphans), else as the script
    wrote it, or when the script did not get to write it (a shell dies of the
    Ctrl-C its program died of) as the wrapper ended."""
    try:
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    except ChildProcessError:
        pass
    try:
        with open(status_file) as f:
            status = int(f.read())
    except FileNotFoundError:
        return wrapper_code
    return 128 - status if status > 128 else status


def pid_namespace_refused():
    """Why `unshare -pf` cannot run here (it needs root), or "" when it can."""
    try:
        done = subprocess.run(NAMESPACE + ("true",), capture_output=True, text=True)
    except OSError as e:
        return str(e)
    return "" if done.returncode == 0 else "unshare -pf refused: " + done.stderr.strip()


def make_controlling_terminal():
    """In the child, after it has made a session of its own: its stdin, a
    terminal's slave side, becomes the session's controlling terminal, so a
    Ctrl-C typed there signals the child's process group."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class SignalSenders(PoolMiningCase):
    assert_stopped_cleanly = run_faults_e2e.RunFaults.assert_stopped_cleanly
    assert_pool_verified_what_was_sent = run_faults_e2e.RunFaults.assert_pool_verified_what_was_sent
    wait_for_lines = run_faults_e2e.RunFaults.wait_for_lines

    def launch(self, d, args, pool=None, terminal=None, wrapper=(), output=None, shell=True):
        """Starts the binary (after wrapper, a command that runs it, such as
        timeout) in a session (and process group) of its own, its output in
        files under d (or both streams on the descriptor output), against the
        test pool when given. With a terminal (its slave side), the session's
        leader is a shell (TERMINAL_SHELL) whose controlling terminal it is,
        and the command runs in the terminal's foreground process group; with
        shell False the command itself leads the session, as `docker run -t`
        or `ssh -t` start it, and its end hangs the terminal up. Returns the
        process (the shell, if any), the output paths and the command."""
        paths = {"out": os.path.join(d, "out"), "err": os.path.join(d, "err")}
        if pool is not None:
            args = ["--pool", "127.0.0.1", "--stratum-port", str(pool.start()), "--address", ADDRESS + ".rig"] + args
        else:
            args = ["--dry-run"] + args
        cmd = list(wrapper) + [BINARY, "--force-backend", "cmp170hx-scalar"] + args
        if terminal is not None and shell:
            cmd = [sys.executable, "-c", TERMINAL_SHELL] + cmd
        with open(paths["out"], "wb") as out, open(paths["err"], "wb") as err:
            proc = subprocess.Popen(cmd, stdin=terminal, stdout=output or out, stderr=output or err,
                                    env=self.environment(), start_new_session=True,
                                    preexec_fn=make_controlling_terminal if terminal is not None else None)
        self.addCleanup(end_group, proc)
        return proc, paths, cmd

    def assert_one_clean_stop(self, run, pool, name):
        """Exit 0 after the stop's last line, every found share answered or
        dropped with its line (some were still unanswered at the stop), and
        the pool verified what it answered."""
        self.pool = pool
        self.assert_stopped_cleanly(run, name)
        found = run.messages("share", "found_candidate ")
        self.assertEqual(accounted_shares(run), len(found), run.describe())
        self.assertGreaterEqual(len(run.messages("share", "dropped reason=pool_unavailable_at_stop ")), 1,
                                run.describe())
        self.assert_pool_verified_what_was_sent(run, run.messages("share", "submitted job="))
        self.assertEqual(run.messages("miner", "error="), [], run.describe())
        self.pool = None

    def test_timeout_signalling_the_program_then_its_group_stops_cleanly(self):
        # Runs side by side, each signalled once it has found three shares:
        # three get the group's signal right after the first, as timeout(1)
        # sends it; the last gets it as soon as the first has been taken, so
        # the repeat is seen. The pool answers no share after the second, so
        # every stop lasts until its deadline, long after both signals.
        runs_count = 4
        with tempfile.TemporaryDirectory() as d:
            started = []
            for i in range(runs_count):
                os.mkdir(os.path.join(d, str(i)))
                pool = TestPool({"default": WITHHOLDING})
                self.addCleanup(pool.stop)
                # DEBUG lines included: a share dropped as obsolete is logged at DEBUG.
                started.append(self.launch(os.path.join(d, str(i)), shape_args() + ["--debug-log"], pool) + (pool,))
            gaps = []
            for i, (proc, paths, _, _) in enumerate(started):
                self.assertTrue(self.wait_for_lines(proc, paths["out"], " component=share found_candidate ", 3),
                                "a run ended before its third share")
                first_at = time.monotonic()
                os.kill(proc.pid, signal.SIGTERM)
                if i == runs_count - 1:
                    self.assertTrue(wait_until(lambda: not signal_pending(proc.pid, signal.SIGTERM), proc,
                                               poll_s=0.001), "the last run ended before it took the first signal")
                os.killpg(proc.pid, signal.SIGTERM)
                gaps.append(time.monotonic() - first_at)
            for proc, _, _, _ in started:
                proc.wait(timeout=HANG)
            runs = [run_faults_e2e.ended_run(proc, paths, cmd, pool) for proc, paths, cmd, pool in started]
        for i, (run, launched) in enumerate(zip(runs, started)):
            with self.subTest(run=i):
                if gaps[i] > REPEAT_WINDOW_S:
                    # Held up that long between the two, the test cannot say
                    # whether the program took the second within the window.
                    self.skipTest("%.2f s between the two signals" % gaps[i])
                self.assert_one_clean_stop(run, launched[3], "SIGTERM")
                # Taken after the first, the repeat is written once; merged
                # with the first while both waited, it is not seen at all.
                repeated = run.messages("miner", "stop_signal_repeated ")
                line = "stop_signal_repeated signal=SIGTERM sender_pid=%d action=same_stop" % os.getpid()
                expected = ([line],) if i == runs_count - 1 else ([], [line])
                self.assertIn(repeated, expected, run.describe())

    @staticmethod
    def wrapper(d, *commands):
        """The commands that run the binary, outermost first: an argument
        tuple as given; a start script's text, written under d and given its
        status file there."""
        cmd = []
        for command in commands:
            if isinstance(command, tuple):
                cmd += command
                continue
            path = os.path.join(d, "start-miner.sh")
            with open(path, "w") as f:
                f.write(command)
            os.chmod(path, 0o755)
            cmd += [path, os.path.join(d, "status")]
        return cmd

    def two_kill_commands(self, first, second, gaps):
        """A sender for assert_one_clean_stop_each: a kill command with the
        signal `first`, once it is taken a second with `second`,
        SECOND_SIGNAL_AFTER_S after the first; the time between the two is
        added to gaps."""
        def send(program, master, taken):
            first_at = time.monotonic()
            subprocess.run(["kill", first, str(program[0])], check=True)
            self.assertTrue(taken(), "the run ended before it took the first kill")
            time.sleep(max(0.0, first_at + SECOND_SIGNAL_AFTER_S - time.monotonic()))
            subprocess.run(["kill", second, str(program[0])], check=True)
            gaps.append(time.monotonic() - first_at)
        return send

    def assert_one_clean_stop_each(self, cases):
        """Runs each case's binary through its wrapper (a tuple of commands)
        in the foreground process group of a pseudo-terminal (led by the
        wrapper's first command when the case has a fourth item, True), against a pool
        that answers each share 8 s after it came, and once it has found three
        shares sends its stop: send(program, master, taken) is given the
        program's pid and process group, the terminal's master side, and a
        wait for the stop_requested line. What is left of a case 10 s after
        its stop was sent, a container engine's KILL, is killed. Each must
        have made one clean stop on the case's signal before; returns the
        Run of each case."""
        adopt_orphans()
        with tempfile.TemporaryDirectory() as d:
            started = {}
            for i, (name, (commands, _, _, *leads)) in enumerate(cases.items()):
                folder = os.path.join(d, str(i))
                os.mkdir(folder)
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                pool = TestPool({"default": EIGHT_SECOND_ANSWERS})
                self.addCleanup(pool.stop)
                launched = self.launch(folder, shape_args() + ["--debug-log"], pool, terminal=slave,
                                       wrapper=self.wrapper(folder, *commands), shell=not (leads and leads[0]))
                os.close(slave)
                started[name] = launched + (pool, master, os.path.join(folder, "status"))
            stops = {}
            for name, (proc, paths, _, _, master, _) in started.items():
                self.assertTrue(self.wait_for_lines(proc, paths["out"], " component=share found_candidate ", 3),
                                "the run ended before its third share: " + name)
                program = program_in_session(proc.pid)
                self.assertIsNotNone(program, name)
                sent_at = time.monotonic()
                taken = lambda: self.wait_for_lines(proc, paths["out"], " component=miner stop_requested ", 1)
                cases[name][2](program, master, taken)
                stops[name] = (program[0], sent_at + KILL_AFTER_S)
            runs = {}
            for name, (proc, paths, cmd, pool, _, status_file) in started.items():
                pid, kill_at = stops[name]
                # The shell ends as its command did; a program whose start
                # script died of the signal ends its stop alone, adopted here.
                ended = lambda: proc.poll() is not None and not adopted_and_running(pid)
                while not ended() and time.monotonic() < kill_at:
                    time.sleep(0.02)
                if not ended():
                    end_group(proc)
                code = program_status(pid, status_file, proc.wait())
                pool.wait_settled()
                texts = {}
                for stream, path in paths.items():
                    with open(path, encoding="utf-8", errors="surrogateescape") as f:
                        texts[stream] = f.read()
                runs[name] = Run(subprocess.CompletedProcess(cmd, code, texts["out"], texts["err"]))
        for name, run in runs.items():
            with self.subTest(case=name):
                self.assert_one_clean_stop(run, started[name][3], cases[name][1])
        return runs

    def test_through_timeout_or_a_pid_namespace_one_ctrl_c_or_one_term_is_one_stop(self):
        # `timeout 600 [start-miner.sh | unshare -pf] korvane ...` typed at a
        # terminal runs in the terminal's foreground process group: a Ctrl-C
        # reaches each of its processes at once (naming no sender), and
        # timeout relays it to its child and its group; a TERM to the group
        # reaches them all from this process, and timeout relays it too.
        # Under a start script the relay comes from the program's
        # grandparent, and a TERM ends the script, leaving the program to end
        # its stop alone. Under unshare -pf the program is the first process
        # of its own pid namespace, and every sender here reads as pid 0 (two
        # kill commands 300 ms apart included: one stop).
        refused = pid_namespace_refused()
        ctrl_c = lambda program, master, taken: os.write(master, b"\x03")
        term = lambda program, master, taken: os.killpg(program[1], signal.SIGTERM)

        gaps = []
        two_kills = self.two_kill_commands("-TERM", "-TERM", gaps)

        cases = {  # name: (what runs the binary, the stop's signal, how it is sent)
            "Ctrl-C": ((TIMEOUT,), "SIGINT", ctrl_c),
            "TERM to the group": ((TIMEOUT,), "SIGTERM", term),
            "start script, Ctrl-C": ((TIMEOUT, START_SCRIPT), "SIGINT", ctrl_c),
            "start script, TERM to the group": ((TIMEOUT, START_SCRIPT), "SIGTERM", term),
            "script relaying with kill, TERM to the group": ((TIMEOUT, RELAYING_SCRIPT), "SIGTERM", term),
            # The key is the stop; timeout relays it to its group as SIGINT,
            # the trap as SIGTERM, and both repeat it.
            "script relaying with kill, Ctrl-C": ((TIMEOUT, RELAYING_SCRIPT), "SIGINT", ctrl_c),
            "pid namespace, Ctrl-C": ((TIMEOUT, NAMESPACE), "SIGINT", ctrl_c),
            "pid namespace, TERM to the group": ((TIMEOUT, NAMESPACE), "SIGTERM", term),
            "pid namespace, two kill commands 300 ms apart": ((TIMEOUT, NAMESPACE), "SIGTERM", two_kills),
        }
        if refused:
            for name in [name for name, case in cases.items() if NAMESPACE in case[0]]:
                del cases[name]
                with self.subTest(case=name):
                    self.skipTest(refused)
        runs = self.assert_one_clean_stop_each(cases)
        if gaps:
            run = runs["pid namespace, two kill commands 300 ms apart"]
            with self.subTest(case="pid namespace, two kill commands 300 ms apart: the second repeats the first"):
                if gaps[0] > REPEAT_WINDOW_S:
                    # Held up that long, the second may have come after the window.
                    self.skipTest("%.2f s between the two kill commands" % gaps[0])
                self.assertEqual(run.messages("miner", "stop_signal_repeated "),
                                 ["stop_signal_repeated signal=SIGTERM sender_pid=0 action=same_stop"], run.describe())

    def test_a_program_a_script_started_in_the_background_stops_once(self):
        # A script's background job starts with SIGINT ignored, and the
        # terminal's Ctrl-C reaches it all the same: the key is the stop,
        # whatever the script does with it. Some shells die of it while they
        # wait, some exec into a sleep that dies of it; the program then ends
        # its stop alone. A trap that relays the key, as SIGINT (merged into
        # the key when it comes before the key is taken) or as SIGTERM through
        # a new kill process, repeats it, also from a grandparent whose child
        # shell ignores INT, with the program niced on the script's CPU so
        # that the relay comes while the key waits; a trap that relays it to
        # `unshare -pf`, which passes nothing on, leaves the key alone. A
        # SIGINT sent to the program itself is one stop too.
        refused = pid_namespace_refused()
        ctrl_c = lambda program, master, taken: os.write(master, b"\x03")
        # The script leads the terminal's foreground process group.
        int_to_script = lambda program, master, taken: os.kill(program[1], signal.SIGINT)
        kill_int = lambda program, master, taken: subprocess.run(["kill", "-INT", str(program[0])], check=True)
        one_cpu = ("taskset", "-c", str(max(os.sched_getaffinity(0))))
        cases = {
            "script relaying with kill, Ctrl-C": ((RELAYING_SCRIPT,), "SIGINT", ctrl_c),
            "script forwarding each signal, kill -INT to the script": ((FORWARDING_SCRIPT,), "SIGINT", int_to_script),
            "script forwarding each signal, Ctrl-C": ((FORWARDING_SCRIPT,), "SIGINT", ctrl_c),
            "started with &, kill -INT": ((BACKGROUND_SCRIPT,), "SIGINT", kill_int),
            "bash: & then wait, Ctrl-C": ((BASH_BACKGROUND_SCRIPT,), "SIGINT", ctrl_c),
            "sh -c '... & wait', Ctrl-C": ((SH_BACKGROUND_WAIT,), "SIGINT", ctrl_c),
            "sh -c '... & exec sleep 1000', Ctrl-C": ((SH_BACKGROUND_EXEC_SLEEP,), "SIGINT", ctrl_c),
            "a trap in the grandparent, sh -c between, niced on its CPU, Ctrl-C": (
                (one_cpu, GRANDPARENT_SCRIPT, NICED), "SIGINT", ctrl_c),
            "script forwarding each signal, its job unshare -pf, Ctrl-C": (
                (FORWARDING_SCRIPT, NAMESPACE), "SIGINT", ctrl_c),
        }
        if refused:
            name = "script forwarding each signal, its job unshare -pf, Ctrl-C"
            del cases[name]
            with self.subTest(case=name):
                self.skipTest(refused)
        self.assert_one_clean_stop_each(cases)

    def test_a_supervisor_or_ignored_signals_or_two_kill_commands_make_one_stop(self):
        # A supervisor that turns the Ctrl-C into a TERM: the key, then the
        # TERM, one stop. The forwarding script under `timeout 600` leading
        # the terminal's session (`docker run -t`, `ssh -t`): the key, then
        # timeout's relays to the script and to its group, each forwarded by
        # the script, which waits on; timeout ends with the program, and the
        # hang-up of its end finds nothing left. A program started with SIGINT
        # and SIGTERM ignored stops on either. SIGINT and SIGTERM from two
        # kill commands 300 ms apart are one stop.
        ctrl_c = lambda program, master, taken: os.write(master, b"\x03")
        term = lambda program, master, taken: os.kill(program[0], signal.SIGTERM)
        gaps = []
        int_then_term = self.two_kill_commands("-INT", "-TERM", gaps)

        two_kills = "kill -INT, then kill -TERM 300 ms later"
        runs = self.assert_one_clean_stop_each({
            "supervisor turning Ctrl-C into TERM": ((SUPERVISOR_SCRIPT,), "SIGINT", ctrl_c),
            "forwarding script under timeout leading the session, Ctrl-C": (
                (TIMEOUT, FORWARDING_SCRIPT), "SIGINT", ctrl_c, True),
            "started with SIGINT and SIGTERM ignored, Ctrl-C": ((IGNORING_BOTH,), "SIGINT", ctrl_c),
            "started with SIGINT and SIGTERM ignored, TERM": ((IGNORING_BOTH,), "SIGTERM", term),
            two_kills: ((), "SIGINT", int_then_term),
        })
        with self.subTest(case=two_kills + ": the second repeats the first"):
            if gaps[0] > REPEAT_WINDOW_S:
                self.skipTest("%.2f s between the two kill commands" % gaps[0])
            repeated = runs[two_kills].messages("miner", "stop_signal_repeated ")
            self.assertEqual(len(repeated), 1, runs[two_kills].describe())
            self.assertTrue(repeated[0].startswith("stop_signal_repeated signal=SIGTERM sender_pid="),
                            runs[two_kills].describe())

    def test_a_second_kill_or_ctrl_c_ends_the_process_at_once(self):
        # Attempts of this shape take seconds: a second signal 300 ms after
        # the first lands inside one. A second signal after the window comes
        # while a stop waits for a share: the pool answers none after the
        # second, and each such run starts when its turn comes, so that its
        # stop, signalled at its third share, lasts until its deadline.
        big = ["--m", "2048", "--n", "2048", "--k", "4096", "--rank", "128"]
        kill_int = lambda pid, master: subprocess.run(["kill", "-INT", str(pid)], check=True)
        kill_term = lambda pid, master: subprocess.run(["kill", "-TERM", str(pid)], check=True)
        ctrl_c = lambda pid, master: os.write(master, b"\x03")
        # name: (how the first and the second signal are sent, the second's
        # delay after the first was taken, what runs the binary). What
        # timeout and the forwarding script relay of the first Ctrl-C is the
        # same stop; the second Ctrl-C is not, nor is a kill after the window.
        cases = {
            "Ctrl-C at the terminal": (ctrl_c, ctrl_c, SECOND_SIGNAL_AFTER_S, ()),
            "Ctrl-C at the terminal of timeout": (ctrl_c, ctrl_c, SECOND_SIGNAL_AFTER_S, (TIMEOUT,)),
            "Ctrl-C at the terminal of timeout and a start script": (
                ctrl_c, ctrl_c, SECOND_SIGNAL_AFTER_S, (TIMEOUT, START_SCRIPT)),
            "Ctrl-C at the terminal of timeout and unshare -pf": (
                ctrl_c, ctrl_c, SECOND_SIGNAL_AFTER_S, (TIMEOUT, NAMESPACE)),
            "Ctrl-C at the terminal of the forwarding script": (
                ctrl_c, ctrl_c, SECOND_SIGNAL_AFTER_S, (FORWARDING_SCRIPT,)),
            "a second kill command 1.5 s after the first": (kill_int, kill_int, SECOND_KILL_AFTER_S, ()),
            "kill -INT, then kill -TERM 1.5 s later": (kill_int, kill_term, SECOND_KILL_AFTER_S, ()),
            "a Ctrl-C, then kill -INT 1.5 s later": (ctrl_c, kill_int, SECOND_KILL_AFTER_S, ()),
        }
        refused = pid_namespace_refused()
        if refused:
            del cases["Ctrl-C at the terminal of timeout and unshare -pf"]
            with self.subTest(sender="Ctrl-C at the terminal of timeout and unshare -pf"):
                self.skipTest(refused)
        with tempfile.TemporaryDirectory() as d:

            def start_case(i, name):
                first, second, second_after, commands = cases[name]
                folder = os.path.join(d, str(i))
                os.mkdir(folder)
                master, slave = os.openpty() if ctrl_c in (first, second) else (None, None)
                if master is not None:
                    self.addCleanup(os.close, master)
                pool = None
                if second_after > REPEAT_WINDOW_S:
                    pool = TestPool({"default": WITHHOLDING})
                    self.addCleanup(pool.stop)
                launched = self.launch(folder, shape_args() if pool else big, pool, terminal=slave,
                                       wrapper=self.wrapper(folder, *commands)) + (pool, master, folder)
                if slave is not None:
                    os.close(slave)
                return launched

            started = {name: start_case(i, name) for i, name in enumerate(cases)
                       if cases[name][2] <= REPEAT_WINDOW_S}
            ended_after = {}
            codes = {}
            for i, name in enumerate(cases):
                if name not in started:
                    started[name] = start_case(i, name)
                proc, paths, _, pool, master, folder = started[name]
                first, second, second_after, _ = cases[name]
                ready = (" component=share found_candidate ", 3) if pool else ("workspace_ready", 1)
                self.assertTrue(self.wait_for_lines(proc, paths["out"], *ready), name)
                program = program_in_session(proc.pid)
                self.assertIsNotNone(program, name)
                pid = program[0]
                first_at = time.monotonic()
                first(pid, master)
                # Two signals that wait together are one: the first, and what
                # has come of it so far, must be taken.
                self.assertTrue(self.wait_for_lines(proc, paths["out"], "stop_requested signal=", 1), name)
                if second is not ctrl_c:
                    first_at = time.monotonic()  # the window runs from the first's taking
                time.sleep(max(0.0, first_at + second_after - time.monotonic()))
                self.assertTrue(wait_until(lambda: not signal_pending(pid, signal.SIGINT), proc), name)
                self.assertTrue(os.path.exists("/proc/%d" % pid), "the stop ended before the second signal: " + name)
                second(pid, master)
                second_at = time.monotonic()
                codes[name] = program_status(pid, os.path.join(folder, "status"), proc.wait(timeout=HANG))
                ended_after[name] = time.monotonic() - second_at
            runs = {name: run_faults_e2e.ended_run(*launched[:4]) for name, launched in started.items()}
        for name, run in runs.items():
            with self.subTest(sender=name):
                # The shell, timeout, unshare and the start script end the way
                # the program ended; the forwarding script writes it. The first
                # process of a pid namespace is not ended by a signal it sends
                # itself: it exits with 128 + the signal's number, as a shell
                # reports a death by a signal.
                first, second, _, commands = cases[name]
                ending = signal.SIGTERM if second is kill_term else signal.SIGINT
                code = 128 + ending if NAMESPACE in commands else -ending
                self.assertEqual(codes[name], code, run.describe())
                self.assertEqual(len(run.messages("miner", "stop_requested signal=SIGINT ")), 1, run.describe())
                if not commands:
                    self.assertEqual(run.messages("miner", "stop_signal_repeated "), [], run.describe())
                self.assertEqual(run.messages("miner", "stopped signal="), [], run.describe())
                # Every line made before the exit is there, whole.
                self.assertTrue(run.out.endswith("\n"), run.describe())
                self.assertTrue(all(LINE.match(line) for line in run.out.splitlines()), run.describe())
                self.assertLess(ended_after[name], EXIT_AT_ONCE_S, run.describe())

    def test_a_second_signal_ends_the_process_while_its_output_pipe_is_full(self):
        # stdout and stderr on one pipe of 4 KiB (`korvane ... 2>&1 | less`)
        # whose reader stops: once after the stop_requested line, once before
        # the first signal. A thread of the program is then blocked writing a
        # line when the second signal comes: SIGINT from this process, then
        # SIGTERM from a kill command more than a second after the first was
        # taken (sooner it would be the same stop). The program ends within a second, with
        # the second signal's status, and every line the pipe got is whole.
        # After the stop the pool withholds its answers, so the drops at the
        # stop's deadline fill the pipe.
        cases = ("after stop_requested", "before the first signal")
        with tempfile.TemporaryDirectory() as d:
            started = {}
            for case in cases:
                os.mkdir(os.path.join(d, case))
                pool = TestPool({"default": WITHHOLDING})
                self.addCleanup(pool.stop)
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, read_end)
                fcntl.fcntl(write_end, F_SETPIPE_SZ, PIPE_SIZE)
                launched = self.launch(os.path.join(d, case), shape_args() + ["--debug-log", "--status-interval", "1"],
                                       pool, output=write_end)
                os.close(write_end)
                started[case] = launched + (pool, read_end)
            ended_after = {}
            texts = {}
            for case, (proc, _, _, _, read_end) in started.items():
                got = b""
                if case == "after stop_requested":
                    # Enough shares wait for the withheld answers that their
                    # drops overflow the pipe.
                    while got.count(b" component=share found_candidate ") < 40:
                        got += read_some(read_end, proc)
                    os.kill(proc.pid, signal.SIGINT)
                    while b" stop_requested signal=SIGINT " not in got:
                        got += read_some(read_end, proc)
                    taken_at = time.monotonic()
                    self.assertTrue(wait_until(lambda: writer_blocked_on_pipe(proc.pid), proc),
                                    "the run ended before its output filled the pipe")
                else:
                    self.assertTrue(wait_until(lambda: writer_blocked_on_pipe(proc.pid), proc),
                                    "the run ended before its output filled the pipe")
                    os.kill(proc.pid, signal.SIGINT)
                    self.assertTrue(wait_until(lambda: not signal_pending(proc.pid, signal.SIGINT), proc),
                                    "the run ended before it took the first signal")
                    taken_at = time.monotonic()
                time.sleep(max(0.0, taken_at + SECOND_KILL_AFTER_S - time.monotonic()))
                subprocess.run(["kill", "-TERM", str(proc.pid)], check=True)
                second_at = time.monotonic()
                try:
                    proc.wait(timeout=EXIT_GIVEN_UP_S)
                except subprocess.TimeoutExpired:
                    end_group(proc)
                finally:
                    ended_after[case] = time.monotonic() - second_at
                    while True:
                        chunk = os.read(read_end, 65536)
                        if not chunk:
                            break
                        got += chunk
                texts[case] = got.decode("utf-8", "surrogateescape")
        for case in cases:
            with self.subTest(case=case):
                text = texts[case]
                proc = started[case][0]
                shown = "exit %s after %.2f s\n%s" % (proc.returncode, ended_after[case], text[-3000:])
                self.assertEqual(proc.returncode, -signal.SIGTERM, shown)
                self.assertLess(ended_after[case], EXIT_AT_ONCE_S, shown)
                self.assertTrue(text.endswith("\n"), shown)
                self.assertEqual([line for line in text.splitlines() if not LINE.match(line)], [], shown)
                self.assertNotIn(" stopped signal=", text, shown)


if __name__ == "__main__":
    mining_e2e.main()
