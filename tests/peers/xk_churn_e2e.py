#!/usr/bin/env python3
"""The xk loops under a busy pool, through the binary on a simulated compute
capability 8.6 card (small matrices, as xk_mining_e2e.py) against the loopback
pool, which verifies every share and refuses one of a replaced job as stale:

- a new job after every share: each job change mines, and its shares are accepted;
- a notification every 5 ms, then SIGTERM: batches are still collected, the run
  stops within two batch times (the longest gap between the run's own status
  lines before the signal, so a busy machine's slow batch sets the bound), and
  every share found is accounted for by a line;
- a new job every 4 s: no share of a replaced job reaches the pool;
- a difficulty whose target needs more than 256 bits: the target saturates and
  the shares are accepted.

Argument: the loop, "native" (default) or "pipeline". Every wait is for an
event (a pool event, a log line); the one time bound is relative to the batch
time the run shows. Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere
it skips.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import ADDRESS, BINARY, CPU_DEVICE, Run, timestamp  # noqa: E402
from test_pool import TestPool  # noqa: E402
from xk_mining_e2e import LOOPS, XK_ENV, XK_NBITS  # noqa: E402

LOOP = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in LOOPS else "native"
EVENT_TIMEOUT = 500  # seconds: only a hung run takes this long


def start(serve):
    return [{"op": "params"}, {"op": "handshake"}, {"op": "notify", "job_id": "job1", "nbits": XK_NBITS}] + serve


class Miner:
    """The binary mining in the background, its stdout and stderr in files;
    env is laid over the xk settings and the loop's."""

    def __init__(self, port, directory, args, env=None):
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("HEADLESS_MINER_") and not k.startswith("TOVIN_")}
        full_env.update(XK_ENV)
        full_env.update(LOOPS[LOOP])
        full_env.update(env or {})
        self.paths = {name: os.path.join(directory, name) for name in ("out", "err")}
        self.files = {name: open(path, "w") for name, path in self.paths.items()}
        cmd = [BINARY, "--pool", "127.0.0.1", "--stratum-port", str(port), "--address", ADDRESS + ".rig",
               "--status-interval", "1", "--debug-log"] + args
        self.proc = subprocess.Popen(cmd, env=full_env, stdout=self.files["out"], stderr=self.files["err"])

    def lines(self, text, stream="out"):
        """The lines so far of stream ("out" or "err", where warnings go) that hold text."""
        with open(self.paths[stream], encoding="utf-8", errors="surrogateescape") as f:
            return [line.rstrip("\n") for line in f if text in line]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + EVENT_TIMEOUT
        while not predicate():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("gave up waiting for %s (exit %s)" % (what, self.proc.poll()))
            time.sleep(0.05)

    def finish(self, sig=None):
        """Sends sig (if any), waits for the exit and returns the Run."""
        try:
            if sig is not None:
                self.proc.send_signal(sig)
            code = self.proc.wait(timeout=EVENT_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                code = self.proc.wait()
            for f in self.files.values():
                f.close()
        texts = {}
        for name, path in self.paths.items():
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                texts[name] = f.read()
        return Run(subprocess.CompletedProcess([], code, texts["out"], texts["err"]))


class MinerCase(unittest.TestCase):
    """A test's pool (self.pool, stopped at the end) and a folder for the miner's output."""

    def setUp(self):
        self.pool = None
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        if self.pool:
            self.pool.stop()
        self.dir.cleanup()


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class XkChurn(MinerCase):
    def miner(self, serve, args=()):
        self.pool = TestPool({"default": start(serve)})
        return Miner(self.pool.start(), self.dir.name, list(args))

    def events(self, word):
        return [e for e in self.pool.events if e[1] == word]

    def finish(self, miner, sig=None):
        """The miner's Run once it has ended and the pool has judged every share."""
        run = miner.finish(sig)
        self.pool.wait_settled()
        return run

    def sent_lines(self, run):
        """The share lines of the shares the pool answered as accepted."""
        return run.messages("share", "accepted job=" if LOOP == "native" else "submitted job=")

    def assert_every_share_accounted(self, run):
        """Each share found (hits of the last status line) has one line: sent
        and accepted, or dropped (a replaced job, the stop) with its reason, or
        refused by the full queue (the native loop's dropped= count)."""
        last = run.messages("miner", "status attempts=")[-1]
        hits = int(re.search(r" hits=(\d+) ", last).group(1))
        refused = int(re.search(r" dropped=(\d+) ", last).group(1)) if LOOP == "native" else 0
        dropped = run.messages("share", "dropped reason=")
        self.assertEqual(len(self.sent_lines(run)) + len(dropped) + refused, hits, run.describe())
        self.assertEqual(run.messages("share", "submission_error"), [], run.describe())

    def assert_pool_saw_no_bad_or_stale_share(self, run):
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assertEqual(self.events("share_stale"), [], run.describe())
        self.assertEqual(len(self.events("share_ok")), len(self.sent_lines(run)), run.describe())

    def test_every_job_change_mines(self):
        # job2, job3 and job4 each follow the first share of the job before.
        serve = [{"op": "serve", "submit": "verify", "stale": "refuse", "submits": 1, "newest_only": True}]
        for number in (2, 3, 4):
            serve += [{"op": "notify", "job_id": "job%d" % number, "nbits": XK_NBITS, "header": ("%08x" % number) * 4},
                      {"op": "serve", "submit": "verify", "submits": 1, "newest_only": True}]
        serve.append({"op": "serve", "submit": "verify"})
        miner = self.miner(serve)
        miner.wait_for(lambda: any(e[2].startswith("job4 ") for e in self.events("share_ok")), "a share of job4")
        run = self.finish(miner, signal.SIGTERM)
        self.assertEqual(run.code, 0, run.describe())
        accepted_jobs = {e[2].split()[0] for e in self.events("share_ok")}
        self.assertEqual(accepted_jobs, {"job1", "job2", "job3", "job4"}, run.describe())
        self.assert_pool_saw_no_bad_or_stale_share(run)
        self.assert_every_share_accounted(run)

    def test_stop_under_a_notification_storm(self):
        # Two shares in peace show the batch time; then a new job every 5 ms.
        serve = [{"op": "serve", "submit": "verify", "submits": 2},
                 {"op": "serve", "submit": "verify", "jobs_every_ms": 5}]
        miner = self.miner(serve)
        miner.wait_for(lambda: len(self.events("share_ok")) >= 2 and len(miner.lines("status attempts=")) >= 2,
                       "two shares before the storm")
        seen = len(miner.lines("status attempts="))
        # Batches keep being collected while the jobs change.
        miner.wait_for(lambda: len(miner.lines("status attempts=")) >= seen + 2, "two batches in the storm")
        run = self.finish(miner, signal.SIGTERM)
        self.assertEqual(run.code, 0, run.describe())
        lines = run.out.splitlines()
        requested = [timestamp(l) for l in lines if "component=miner stop_requested signal=SIGTERM" in l]
        stopped = [timestamp(l) for l in lines if "component=miner stopped signal=SIGTERM result=0" in l]
        self.assertEqual(len(requested), 1, run.describe())
        self.assertEqual(len(stopped), 1, run.describe())
        # The batch time is the longest gap between two status lines (one per
        # batch) before the signal: on a loaded machine batches slow down
        # unevenly, and a stop that waits out the storm takes many of them.
        statuses = [timestamp(l) for l in lines if "component=miner status attempts=" in l]
        before = [t for t in statuses if t <= requested[0]]
        self.assertGreaterEqual(len(before), 2, run.describe())
        batch_seconds = max(b - a for a, b in zip(before, before[1:]))
        self.assertLessEqual(stopped[0] - requested[0], 2 * batch_seconds,
                             "batch time %.2f s\n%s" % (batch_seconds, run.describe()))
        self.assertGreater(len(self.pool.received), 0)
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assert_every_share_accounted(run)

    def test_no_share_of_a_replaced_job_is_sent(self):
        serve = [{"op": "serve", "submit": "verify", "stale": "refuse", "jobs_every_ms": 4000}]
        run = self.finish(self.miner(serve, ["--max-attempts", "6"]))
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(len(run.messages("miner", "status attempts=")), 6, run.describe())
        self.assert_pool_saw_no_bad_or_stale_share(run)
        self.assert_every_share_accounted(run)

    def test_tiny_difficulty_saturates_the_target_and_mines(self):
        # Difficulty 0.0001 times 16 x 16 x 4096 needs more than 256 bits:
        # the target saturates (every hash meets it) and the pool accepts the shares.
        self.pool = TestPool({"default": [{"op": "params"}, {"op": "handshake"}, {"op": "difficulty", "value": 0.0001},
                                          {"op": "notify", "job_id": "job1", "nbits": XK_NBITS},
                                          {"op": "serve", "submit": "verify"}]})
        miner = Miner(self.pool.start(), self.dir.name, [])
        miner.wait_for(lambda: len(self.events("share_ok")) >= 2 and len(miner.lines("share accepted job=")
                                                                          + miner.lines("share submitted job=")) >= 2,
                       "two accepted shares")
        run = self.finish(miner, signal.SIGTERM)
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("share_target_saturated share_nbits=1e270fd8 scale=1048576 target=2^256-1",
                      run.messages("pool"), run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())


if __name__ == "__main__":
    mining_e2e.main()
