#!/usr/bin/env python3
"""Who sends a stop signal decides what a second one does, end to end: the
CPU-device build runs as a user would run it and is signalled the ways tools
and terminals signal a program.

`timeout` (and any tool like it) sends SIGTERM to the program and at once to
its process group, from one process, and relays to the program a signal it
got itself (a Ctrl-C at its terminal, a TERM to its group): the repeat is the
same stop, which must end cleanly with every found share accounted for and
verified by the loopback pool. A second `kill` command, or a second Ctrl-C
typed at the program's terminal, ends the process at once, with the signal's
own status and every line made until then written out, also while the
program's output is a pipe whose reader has stopped reading.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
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
from mining_e2e import ADDRESS, BINARY, CPU_DEVICE, HANG, LINE, PoolMiningCase, shape_args, start  # noqa: E402
from pool_link_e2e import accounted_shares  # noqa: E402
import run_faults_e2e  # noqa: E402
from test_pool import TestPool  # noqa: E402

# A repeat is the same stop for this long after the first signal was taken
# (kRepeatedSignalWindowMs).
REPEAT_WINDOW_S = 1.0
# A second, separate signal comes well within the second in which a repeat
# by the first signal's sender would still be the same stop.
SECOND_SIGNAL_AFTER_S = 0.3
# A pool that verifies the first two shares and answers nothing after them:
# a stop then lasts until its deadline, with shares still unanswered.
WITHHOLDING = start(serve=[{"op": "serve", "submit": "verify", "submits": 2}, {"op": "hold"}])
# The exit at once, even with the output held up, is this prompt; a run still
# there long after it has failed, and is killed.
EXIT_AT_ONCE_S = 1.0
EXIT_GIVEN_UP_S = 30
F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096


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
    """Whether sig waits, not yet taken, for the process as a whole."""
    with open("/proc/%d/status" % pid) as f:
        pending = [line.split()[1] for line in f if line.startswith("ShdPnd:")][0]
    return bool(int(pending, 16) & (1 << (sig - 1)))


def end_group(proc):
    """Kills what is left of the process group that proc leads (a wrapper's
    program too) and reaps proc."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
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

    def launch(self, d, args, pool=None, terminal=None, wrapper=(), output=None):
        """Starts the binary (after wrapper, a command that runs it, such as
        timeout) in a session (and process group) of its own, its output in
        files under d (or both streams on the descriptor output), against the
        test pool when given, with the terminal's slave side as the session's
        controlling terminal when given; returns the process, the output
        paths and the command."""
        paths = {"out": os.path.join(d, "out"), "err": os.path.join(d, "err")}
        if pool is not None:
            args = ["--pool", "127.0.0.1", "--stratum-port", str(pool.start()), "--address", ADDRESS + ".rig"] + args
        else:
            args = ["--dry-run"] + args
        cmd = list(wrapper) + [BINARY, "--force-backend", "cmp170hx-scalar"] + args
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

    def test_under_timeout_one_ctrl_c_or_one_term_to_the_group_is_one_stop(self):
        # `timeout 600 korvane ...` leads a session whose controlling terminal
        # is a pseudo-terminal: a Ctrl-C there reaches timeout and the program
        # at once (naming no sender), and timeout relays it to the program and
        # its group; a TERM to the group reaches both from this process, and
        # timeout relays it too. The pool withholds its answers, so shares wait
        # when the stop comes.
        senders = {
            "SIGINT": lambda proc, master: os.write(master, b"\x03"),
            "SIGTERM": lambda proc, master: os.killpg(proc.pid, signal.SIGTERM),
        }
        with tempfile.TemporaryDirectory() as d:
            started = {}
            for name in senders:
                os.mkdir(os.path.join(d, name))
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                pool = TestPool({"default": WITHHOLDING})
                self.addCleanup(pool.stop)
                launched = self.launch(os.path.join(d, name), shape_args() + ["--debug-log"], pool, terminal=slave,
                                       wrapper=["timeout", "600"])
                os.close(slave)
                started[name] = launched + (pool, master)
            for name, (proc, paths, _, _, master) in started.items():
                self.assertTrue(self.wait_for_lines(proc, paths["out"], " component=share found_candidate ", 3),
                                "the run ended before its third share")
                senders[name](proc, master)
            for proc, _, _, _, _ in started.values():
                proc.wait(timeout=HANG)
            runs = {name: run_faults_e2e.ended_run(proc, paths, cmd, pool)
                    for name, (proc, paths, cmd, pool, _) in started.items()}
        for name, run in runs.items():
            with self.subTest(signal=name):
                self.assert_one_clean_stop(run, started[name][3], name)

    def test_a_second_kill_or_ctrl_c_ends_the_process_at_once(self):
        # Attempts of this shape take seconds: the second signal lands inside one.
        big = ["--m", "2048", "--n", "2048", "--k", "4096", "--rank", "128"]
        senders = {
            "kill commands": lambda proc, master: subprocess.run(["kill", "-INT", str(proc.pid)], check=True),
            "Ctrl-C at the terminal": lambda proc, master: os.write(master, b"\x03"),
            # timeout's relays of the first Ctrl-C are the same stop; the second
            # Ctrl-C is not.
            "Ctrl-C at the terminal of timeout": lambda proc, master: os.write(master, b"\x03"),
        }
        with tempfile.TemporaryDirectory() as d:
            started = {}
            for name in senders:
                os.mkdir(os.path.join(d, name))
                master, slave = os.openpty() if name.startswith("Ctrl-C") else (None, None)
                if master is not None:
                    self.addCleanup(os.close, master)
                wrapper = ["timeout", "600"] if name.endswith("timeout") else []
                started[name] = self.launch(os.path.join(d, name), big, terminal=slave, wrapper=wrapper) + (master,)
                if slave is not None:
                    os.close(slave)
            ended_after = {}
            for name, (proc, paths, _, master) in started.items():
                self.assertTrue(self.wait_for_lines(proc, paths["out"], "workspace_ready", 1), name)
                first_at = time.monotonic()
                senders[name](proc, master)
                # Two signals that wait together are one: the first must be taken.
                self.assertTrue(self.wait_for_lines(proc, paths["out"], "stop_requested signal=", 1), name)
                time.sleep(max(0.0, first_at + SECOND_SIGNAL_AFTER_S - time.monotonic()))
                senders[name](proc, master)
                second_at = time.monotonic()
                proc.wait(timeout=HANG)
                ended_after[name] = time.monotonic() - second_at
            runs = {name: run_faults_e2e.ended_run(*launched[:3]) for name, launched in started.items()}
        for name, run in runs.items():
            with self.subTest(sender=name):
                # timeout ends the way its program ended.
                self.assertEqual(run.code, -signal.SIGINT, run.describe())
                self.assertEqual(len(run.messages("miner", "stop_requested signal=SIGINT ")), 1, run.describe())
                if not name.endswith("timeout"):
                    self.assertEqual(run.messages("miner", "stop_signal_repeated "), [], run.describe())
                self.assertEqual(run.messages("miner", "stopped signal="), [], run.describe())
                # Every line made before the exit is there, whole.
                self.assertTrue(run.out.endswith("\n"), run.describe())
                self.assertTrue(all(LINE.match(line) for line in run.out.splitlines()), run.describe())
                self.assertLess(ended_after[name], 30, run.describe())

    def test_a_second_signal_ends_the_process_while_its_output_pipe_is_full(self):
        # stdout and stderr on one pipe of 4 KiB (`korvane ... 2>&1 | less`)
        # whose reader stops: once after the stop_requested line, once before
        # the first signal. A thread of the program is then blocked writing a
        # line when the second signal comes, from another process: the program
        # ends within a second, with that signal's status, and every line the
        # pipe got is whole. After the stop the pool withholds its answers, so
        # the drops at the stop's deadline fill the pipe.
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
                    os.kill(proc.pid, signal.SIGTERM)
                    while b" stop_requested signal=SIGTERM " not in got:
                        got += read_some(read_end, proc)
                    self.assertTrue(wait_until(lambda: writer_blocked_on_pipe(proc.pid), proc),
                                    "the run ended before its output filled the pipe")
                else:
                    self.assertTrue(wait_until(lambda: writer_blocked_on_pipe(proc.pid), proc),
                                    "the run ended before its output filled the pipe")
                    os.kill(proc.pid, signal.SIGTERM)
                    self.assertTrue(wait_until(lambda: not signal_pending(proc.pid, signal.SIGTERM), proc),
                                    "the run ended before it took the first signal")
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
