#!/usr/bin/env python3
"""Who sends a stop signal decides what a second one does, end to end: the
CPU-device build runs as a user would run it and is signalled the ways tools
and terminals signal a program.

`timeout` (and any tool like it) sends SIGTERM to the program and at once to
its process group, from one process: the repeat is the same stop, which must
end cleanly with every found share accounted for and verified by the loopback
pool. A second `kill` command, or a second Ctrl-C typed at the program's
terminal, ends the process at once, with the signal's own status and every
line made until then written out.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import fcntl
import os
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

# timeout(1) sends its second signal right after the first; 20 ms leaves the
# first taken before the second comes (most often: the test holds either way).
GROUP_SIGNAL_AFTER_S = 0.02
# A second, separate signal comes well within the second in which a repeat
# by the first signal's sender would still be the same stop.
SECOND_SIGNAL_AFTER_S = 0.3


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

    def launch(self, d, args, pool=None, terminal=None):
        """Starts the binary in a session (and process group) of its own, its
        output in files under d, against the test pool when given, with the
        terminal's slave side as its controlling terminal when given; returns
        the process and the output paths."""
        paths = {"out": os.path.join(d, "out"), "err": os.path.join(d, "err")}
        if pool is not None:
            args = ["--pool", "127.0.0.1", "--stratum-port", str(pool.start()), "--address", ADDRESS + ".rig"] + args
        else:
            args = ["--dry-run"] + args
        cmd = [BINARY, "--force-backend", "cmp170hx-scalar"] + args
        with open(paths["out"], "wb") as out, open(paths["err"], "wb") as err:
            proc = subprocess.Popen(cmd, stdin=terminal, stdout=out, stderr=err, env=self.environment(),
                                    start_new_session=True,
                                    preexec_fn=make_controlling_terminal if terminal is not None else None)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, paths, cmd

    def test_timeout_signalling_the_program_then_its_group_stops_cleanly(self):
        # Runs side by side, each signalled once it has found two shares: three
        # get the group's signal 20 ms after the first, as timeout(1) sends it;
        # the last gets it once the first has been taken (its stop_requested
        # line), so the repeat is seen however busy the machine is.
        runs_count = 4
        with tempfile.TemporaryDirectory() as d:
            started = []
            for i in range(runs_count):
                os.mkdir(os.path.join(d, str(i)))
                pool = TestPool({"default": start()})
                self.addCleanup(pool.stop)
                # DEBUG lines included: a share dropped as obsolete is logged at DEBUG.
                started.append(self.launch(os.path.join(d, str(i)), shape_args() + ["--debug-log"], pool) + (pool,))
            for i, (proc, paths, _, _) in enumerate(started):
                self.assertTrue(self.wait_for_lines(proc, paths["out"], " component=share found_candidate ", 2),
                                "a run ended before its second share")
                os.kill(proc.pid, signal.SIGTERM)
                if i == runs_count - 1:
                    self.assertTrue(self.wait_for_lines(proc, paths["out"], "stop_requested signal=", 1),
                                    "the last run ended before it took the first signal")
                else:
                    time.sleep(GROUP_SIGNAL_AFTER_S)
                os.killpg(proc.pid, signal.SIGTERM)
            for proc, _, _, _ in started:
                proc.wait(timeout=HANG)
            runs = [run_faults_e2e.ended_run(proc, paths, cmd, pool) for proc, paths, cmd, pool in started]
        for i, (run, launched) in enumerate(zip(runs, started)):
            with self.subTest(run=i):
                self.pool = launched[3]
                self.assert_stopped_cleanly(run, "SIGTERM")
                found = run.messages("share", "found_candidate ")
                self.assertGreaterEqual(len(found), 2, run.describe())
                self.assertEqual(accounted_shares(run), len(found), run.describe())
                self.assert_pool_verified_what_was_sent(run, run.messages("share", "submitted job="))
                self.assertEqual(run.messages("miner", "error="), [], run.describe())
                # Taken after the first, the repeat is written once; merged
                # with the first while both waited, it is not seen at all.
                repeated = run.messages("miner", "stop_signal_repeated ")
                line = "stop_signal_repeated signal=SIGTERM sender_pid=%d action=same_stop" % os.getpid()
                expected = ([line],) if i == runs_count - 1 else ([], [line])
                self.assertIn(repeated, expected, run.describe())
                self.pool = None

    def test_a_second_kill_or_ctrl_c_ends_the_process_at_once(self):
        # Attempts of this shape take seconds: the second signal lands inside one.
        big = ["--m", "2048", "--n", "2048", "--k", "4096", "--rank", "128"]
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        senders = {
            "kill commands": lambda proc: subprocess.run(["kill", "-INT", str(proc.pid)], check=True),
            "Ctrl-C at the terminal": lambda proc: os.write(master, b"\x03"),
        }
        with tempfile.TemporaryDirectory() as d:
            started = {}
            for name in senders:
                os.mkdir(os.path.join(d, name))
                terminal = slave if name.startswith("Ctrl-C") else None
                started[name] = self.launch(os.path.join(d, name), big, terminal=terminal)
            os.close(slave)
            ended_after = {}
            for name, (proc, paths, _) in started.items():
                self.assertTrue(self.wait_for_lines(proc, paths["out"], "workspace_ready", 1), name)
                first_at = time.monotonic()
                senders[name](proc)
                # Two signals that wait together are one: the first must be taken.
                self.assertTrue(self.wait_for_lines(proc, paths["out"], "stop_requested signal=", 1), name)
                time.sleep(max(0.0, first_at + SECOND_SIGNAL_AFTER_S - time.monotonic()))
                senders[name](proc)
                second_at = time.monotonic()
                proc.wait(timeout=HANG)
                ended_after[name] = time.monotonic() - second_at
            runs = {name: run_faults_e2e.ended_run(*launched) for name, launched in started.items()}
        for name, run in runs.items():
            with self.subTest(sender=name):
                self.assertEqual(run.code, -signal.SIGINT, run.describe())
                self.assertEqual(len(run.messages("miner", "stop_requested signal=SIGINT ")), 1, run.describe())
                self.assertEqual(run.messages("miner", "stop_signal_repeated "), [], run.describe())
                self.assertEqual(run.messages("miner", "stopped signal="), [], run.describe())
                # Every line made before the exit is there, whole.
                self.assertTrue(run.out.endswith("\n"), run.describe())
                self.assertTrue(all(LINE.match(line) for line in run.out.splitlines()), run.describe())
                self.assertLess(ended_after[name], 30, run.describe())


if __name__ == "__main__":
    mining_e2e.main()
