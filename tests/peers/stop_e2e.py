#!/usr/bin/env python3
"""A stop is prompt whatever the pool does, end to end: the CPU-device build
mines against the loopback test pool (or the test gateway) while the peer
answers slowly, never answers, or sends a challenge that cannot be met in
time, and SIGTERM must end the run within a container's 10 s kill grace,
with every share it found ending in a "submitted" or "dropped" line. Also:
a pool's job id and nbits texts cannot add keys to a log line.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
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
from mining_e2e import (ADDRESS, BINARY, CPU_DEVICE, EASY, LINE, SHAPE, PoolMiningCase, shape_args,  # noqa: E402
                        start, timestamp)
from pool_link_e2e import accounted_shares  # noqa: E402
import run_faults_e2e  # noqa: E402
from test_gateway import TestGateway  # noqa: E402
from test_pool import TestPool  # noqa: E402

# Container engines kill 10 s after their stop signal (systemd after 90 s):
# the whole stop must end within those 10 s. Its deadline comes at 9 s.
STOP_BOUND_S = 10
STOP_DEADLINE_S = 9
# The largest gateway target that the default patterns and k = 1024 can scale:
# every attempt hits.
GATEWAY_TARGET = str((2 ** 256 - 1) // (2 * 64 * SHAPE["k"]))


def can_bind_over_tmp():
    """The gateway's socket is /tmp/tovingw.sock; the run gets a private /tmp
    (a bind mount in a mount namespace of its own), which needs root."""
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              capture_output=True).returncode == 0
    except OSError:
        return False


# Runs argv[2:] in a mount namespace whose /tmp is the folder argv[1]. The
# binary is opened before the mount and started from that descriptor: the
# mount hides whatever lay under /tmp, a clone and its build included.
PRIVATE_TMP = """
import os, subprocess, sys
binary = os.open(sys.argv[2], os.O_RDONLY | os.O_CLOEXEC)
subprocess.run(["mount", "--bind", sys.argv[1], "/tmp"], check=True)
os.execve(binary, sys.argv[2:], os.environ)
"""


def with_private_tmp(folder, cmd):
    return ["unshare", "--mount", "--propagation", "private", "--", sys.executable, "-c", PRIVATE_TMP, folder] + cmd


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class PromptStop(PoolMiningCase):
    assert_stopped_cleanly = run_faults_e2e.RunFaults.assert_stopped_cleanly
    assert_pool_verified_what_was_sent = run_faults_e2e.RunFaults.assert_pool_verified_what_was_sent

    def launch(self, d, args, scenario=None, gateway=None):
        """Starts the binary, its output in files under d, against a test pool
        running `scenario` (or the test gateway running `gateway`); returns
        the process, the output paths, the command and the peer."""
        paths = {"out": os.path.join(d, "out"), "err": os.path.join(d, "err")}
        if gateway is not None:
            peer = TestGateway(gateway, os.path.join(d, "tovingw.sock"), os.path.join(d, "record"))
            peer.start()
            args = ["--pool", ""] + args
        else:
            peer = TestPool(scenario)
            args = ["--pool", "127.0.0.1", "--stratum-port", str(peer.start()), "--address",
                    ADDRESS + ".rig"] + args
        # DEBUG lines included: a share dropped as obsolete is logged at DEBUG.
        cmd = [BINARY, "--force-backend", "cmp170hx-scalar", "--debug-log"] + args
        if gateway is not None:
            cmd = with_private_tmp(d, cmd)
        with open(paths["out"], "wb") as out, open(paths["err"], "wb") as err:
            proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=self.environment())
        return proc, paths, cmd, peer

    @staticmethod
    def stop_when_ready(started, ready):
        """Sends SIGTERM to each started run once ready(paths, peer) holds (or
        it has ended) and waits for them all; returns, per run, the Run and
        the seconds from the signal to the exit (inf when it had to be killed)."""
        signalled = [None] * len(started)
        ended = [None] * len(started)
        begun = time.monotonic()
        try:
            while None in ended and time.monotonic() < begun + 180 + 120:
                now = time.monotonic()
                for i, (proc, paths, _, peer) in enumerate(started):
                    if ended[i] is None and proc.poll() is not None:
                        ended[i] = now
                    if signalled[i] is None and (ended[i] is not None or ready(paths, peer) or now > begun + 180):
                        signalled[i] = now
                        if ended[i] is None:
                            proc.send_signal(signal.SIGTERM)
                time.sleep(0.02)
        finally:
            runs = [run_faults_e2e.ended_run(proc, paths, cmd, peer) for proc, paths, cmd, peer in started]
        took = [float("inf") if end is None else end - at for at, end in zip(signalled, ended)]
        return list(zip(runs, took))

    def stopped_run(self, args, ready, scenario=None, gateway=None):
        """Mines against a test pool running `scenario` (or the test gateway
        running `gateway`), sends SIGTERM once ready(paths) is true and returns
        the Run and the seconds from the signal to the exit."""
        with tempfile.TemporaryDirectory() as d:
            started = self.launch(d, args, scenario, gateway)
            self.pool = started[3]
            return self.stop_when_ready([started], lambda paths, peer: ready(paths))[0]

    @staticmethod
    def lines_in(stream, text, count):
        """Ready once the stream's file holds count log lines whose message
        starts with text (as Run.messages counts them: "dropped
        reason=obsolete_job stage=found_candidate ..." is no found share)."""
        def ready(paths):
            with open(paths[stream], encoding="utf-8", errors="surrogateescape") as f:
                return sum(bool(m) and m.group(5).startswith(text) for m in map(LINE.match, f)) >= count
        return ready

    def assert_prompt_and_accounted(self, run, took, min_found):
        self.assert_stopped_cleanly(run, "SIGTERM")
        self.assertLess(took, STOP_BOUND_S, run.describe())
        found = run.messages("share", "found_candidate ")
        self.assertGreaterEqual(len(found), min_found, run.describe())
        self.assertEqual(accounted_shares(run), len(found), run.describe())
        submitted = run.messages("share", "submitted job=")
        self.assert_pool_verified_what_was_sent(run, submitted)
        self.assertEqual(run.messages("miner", "error="), [], run.describe())
        return submitted

    def test_slow_replies_with_a_long_queue(self):
        # Each answer takes 3 s: shares queue faster than the pool takes them.
        serve = [{"op": "serve", "submit": "verify", "reply_delay_ms": 3000}]
        run, took = self.stopped_run(shape_args(), self.lines_in("out", "found_candidate ", 12),
                                     scenario={"default": start(serve=serve)})
        submitted = self.assert_prompt_and_accounted(run, took, 12)
        self.assertGreaterEqual(len(submitted), 1, run.describe())
        self.assertGreaterEqual(len(run.messages("share", "dropped reason=pool_unavailable_at_stop ")), 1,
                                run.describe())

    def test_a_kill_10_s_after_term_comes_after_the_whole_stop(self):
        # A container's stop: TERM, then KILL 10 s after it. The pool answers
        # each share 8 s after it came, so at the TERM found shares wait
        # behind the one it holds, and at the deadline one is in flight. The
        # whole stop, with every share's last line and the closing line, is
        # over before the KILL (this test waits the stop's whole 9 s).
        serve = [{"op": "serve", "submit": "verify", "reply_delay_ms": 8000}]
        ready = self.lines_in("out", "found_candidate ", 20)
        with tempfile.TemporaryDirectory() as d:
            proc, paths, cmd, self.pool = self.launch(d, shape_args(), scenario={"default": start(serve=serve)})
            try:
                deadline = time.monotonic() + 300
                while not ready(paths) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                term_at = time.monotonic()
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=max(0.0, term_at + 10.0 - time.monotonic()))
                except subprocess.TimeoutExpired:
                    proc.kill()
                took = time.monotonic() - term_at
            finally:
                run = run_faults_e2e.ended_run(proc, paths, cmd, self.pool)
        self.assert_prompt_and_accounted(run, took, 20)
        self.assertGreaterEqual(len(run.messages("share", "dropped reason=pool_unavailable_at_stop ")), 1,
                                run.describe())

    def test_a_submit_never_answered_with_a_full_queue(self):
        # The pool reads every share and answers none: 256 shares wait behind
        # the one in flight, and the mining thread waits for room (found
        # shares stop at 258 at the least). The smallest k keeps the 258
        # attempts well within the minute the share in flight may wait for its
        # answer; on a machine slower still that share is lost to a reconnect
        # and the queue drains, which changes none of the checks.
        serve = [{"op": "serve", "submit": "none"}]
        small = dict(SHAPE, k=SHAPE["rank"])
        run, took = self.stopped_run(shape_args(small), self.lines_in("out", "found_candidate ", 258),
                                     scenario={"default": start(params=small, serve=serve)})
        self.assert_prompt_and_accounted(run, took, 258)
        self.assertEqual(run.messages("share", "submitted job="), [], run.describe())

    def test_a_black_hole_during_the_handshake(self):
        # The pool accepts and never says a word: at the first connection, or
        # at the reconnect after a first connection that served two shares
        # and closed, while shares wait for it. Nothing can be sent on a
        # connection still in its handshake: the stop ends the wait at once.
        # The stop closes that connection: one INFO line says so, no warning.
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 2}, {"op": "close"}])
        for connections, found in (([], 0), ([first], 2)):
            with self.subTest(served_first=found):
                # The run logs its connection once the kernel has completed it, which
                # may be before the pool has accepted it: both are waited for.
                connected = self.lines_in("out", "connected host=", len(connections) + 1)
                ready = lambda paths, n=len(connections) + 1: connected(paths) and len(self.events("accept")) >= n
                run, took = self.stopped_run(shape_args(), ready,
                                             scenario={"connections": connections, "default": [{"op": "hold"}]})
                self.assert_prompt_and_accounted(run, took, found)
                self.assertEqual(len(self.events("accept")), len(connections) + 1, run.describe())
                self.assertEqual(run.messages("share", "submission_stalled_at_stop "), [], run.describe())
                if not connections:
                    self.assertEqual(len(run.messages("miner", "stopped_waiting_for_pool ")), 1, run.describe())
                self.assertEqual(len(run.messages("pool", "connection_closed reason=stop ")), 1, run.describe())
                self.assertEqual(run.messages("pool", "reconnect_failed "), [], run.describe())
                self.pool.stop()
                self.pool = None

    def test_a_job_line_trickled_at_the_stop(self):
        # In mid-run the pool sends a job notification one byte every 2 s (the
        # line would take minutes) while shares wait behind it. The mining
        # thread's poll that reads it is cut by the stop, so the attempt under
        # way ends at once; its share waits for the pool to the deadline and
        # is dropped with its line. Both submission paths run side by side,
        # since each stop lasts its whole grace.
        serve = [{"op": "serve", "submit": "verify", "submits": 2},
                 {"op": "notify", "job_id": "job2", "nbits": EASY, "drip_ms": 2000}, {"op": "hold"}]
        variants = ([], ["--sync-proof-submit"])
        with tempfile.TemporaryDirectory() as d:
            started = []
            for i, extra in enumerate(variants):
                os.mkdir(os.path.join(d, str(i)))
                started.append(self.launch(os.path.join(d, str(i)), shape_args() + extra,
                                           scenario={"default": start(serve=serve)}))
                self.addCleanup(started[-1][3].stop)
            dripping = lambda paths, pool: any(event[1] == "drip_started" for event in pool.events)
            results = self.stop_when_ready(started, dripping)
        for extra, (run, took), launched in zip(variants, results, started):
            with self.subTest(args=extra):
                self.pool = launched[3]
                self.assert_prompt_and_accounted(run, took, 2)
                # Within half a second of the deadline, by the run's own clock
                # (from its stop line to its last line), which the test's own
                # delays on a busy machine do not stretch.
                lines = run.out.splitlines()
                asked = [timestamp(line) for line in lines if " component=miner stop_requested signal=" in line]
                self.assertLess(timestamp(lines[-1]) - asked[0], STOP_DEADLINE_S + 0.5, run.describe())
                # The share of the attempt under way at the signal was found
                # before the deadline closed the connection, not after it.
                closed = [i for i, line in enumerate(lines) if " component=pool connection_closed reason=stop " in line]
                found = [i for i, line in enumerate(lines) if " component=share found_candidate " in line]
                self.assertLessEqual(len(closed), 1, run.describe())
                if closed:
                    self.assertLess(found[-1], closed[0], run.describe())
                warnings = [m for m in run.messages("pool") if m.startswith(("connection_lost", "reconnect_failed"))]
                self.assertEqual(warnings, [], run.describe())
                self.pool = None

    def test_a_challenge_being_solved(self):
        # 40 bits: the CPU device cannot meet it within its 30 s deadline.
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 2},
                             {"op": "challenge", "difficulty": 40, "answer": False}, {"op": "hold"}])
        run, took = self.stopped_run(shape_args(), self.lines_in("out", "challenge_received difficulty=40 ", 1),
                                     scenario={"connections": [first], "default": start()})
        self.assert_prompt_and_accounted(run, took, 2)
        self.assertEqual(run.messages("pool", "challenge_solved "), [], run.describe())

    def test_sync_submit_with_a_stuck_reply(self):
        # The second share's answer never comes.
        serve = [{"op": "serve", "submit": "verify", "submits": 1},
                 {"op": "expect", "method": "mining.submit", "reply": "none"}, {"op": "hold"}]
        run, took = self.stopped_run(shape_args() + ["--sync-proof-submit"],
                                     self.lines_in("out", "found_candidate ", 2),
                                     scenario={"default": start(serve=serve)})
        self.assert_prompt_and_accounted(run, took, 2)
        self.assertEqual(len(run.messages("share", "submitted job=job1")), 1, run.describe())
        self.assertEqual(run.messages("share", "dropped reason=pool_unavailable_at_stop "),
                         ["dropped reason=pool_unavailable_at_stop job=job1 generation=1"], run.describe())

    @unittest.skipUnless(can_bind_over_tmp(), "needs a private /tmp for the gateway socket (root)")
    def test_a_gateway_that_never_answers(self):
        # Each case: the request the gateway never answers, and how many
        # requests it has received by then.
        job = {"op": "expect", "method": "getMiningInfo", "target": GATEWAY_TARGET}
        never = {"op": "expect", "method": "submitPlainProof", "reply": "none"}
        answered = {"op": "expect", "method": "submitPlainProof", "line": '{"id":{id},"result":true}'}
        cases = (("share", [job, never, {"op": "hold"}], 2),
                 ("job", [job, answered, dict(job, reply="none"), {"op": "hold"}], 3))
        for name, script, requests in cases:
            with self.subTest(waiting_for=name):
                run, took = self.stopped_run(shape_args(), lambda paths: len(self.pool.received) >= requests,
                                             gateway={"default": script})
                self.assert_stopped_cleanly(run, "SIGTERM")
                self.assertLess(took, STOP_BOUND_S, run.describe())
                self.assertEqual(len(run.messages("miner", "stopped_waiting_for_pool ")), int(name == "job"),
                                 run.describe())
                if name == "job":
                    # The stop cut the job wait itself, long before the deadline's
                    # shut 9 s later (by the run's own clock).
                    lines = run.out.splitlines()
                    asked, cut = (timestamp(next(line for line in lines if " component=miner %s " % text in line))
                                  for text in ("stop_requested", "stopped_waiting_for_pool"))
                    self.assertLess(cut - asked, 5, run.describe())
                found = run.messages("share", "found_candidate ")
                self.assertEqual(accounted_shares(run), len(found), run.describe())
                self.assertEqual(len(run.messages("share", "submitted job=")), int(name == "job"), run.describe())
                self.assertEqual(self.events("error"), [], run.describe())
                self.pool.stop()
                self.pool = None

    @unittest.skipUnless(can_bind_over_tmp(), "needs a private /tmp for the gateway socket (root)")
    def test_a_healthy_gateway_takes_the_share_found_at_the_stop(self):
        # The gateway answers every request at once and every attempt hits.
        # Each run is signalled once its second share is answered, which lands
        # the signal (most often) in the next attempt's mining: that attempt's
        # share must still be sent and answered, as a pool's is. A signal that
        # lands in a job request ends that wait at once, so three runs go side
        # by side and at least one must have found a share after its signal.
        serve = [{"op": "serve", "target": GATEWAY_TARGET}]
        with tempfile.TemporaryDirectory() as d:
            started = []
            for i in range(3):
                os.mkdir(os.path.join(d, str(i)))
                started.append(self.launch(os.path.join(d, str(i)), shape_args(), gateway={"default": serve}))
                self.addCleanup(started[-1][3].stop)
            answered = self.lines_in("out", "submitted job=", 2)
            results = self.stop_when_ready(started, lambda paths, peer: answered(paths))
        found_after_signal = 0
        for i, ((run, took), launched) in enumerate(zip(results, started)):
            with self.subTest(run=i):
                self.pool = launched[3]
                lines = self.assert_stopped_cleanly(run, "SIGTERM")
                signalled = next(n for n, line in enumerate(lines) if " component=miner stop_requested " in line)
                found_after_signal += any(" component=share found_candidate " in line for line in lines[signalled:])
                self.assertLess(took, STOP_BOUND_S, run.describe())
                found = run.messages("share", "found_candidate ")
                self.assertGreaterEqual(len(found), 2, run.describe())
                self.assertEqual(len(run.messages("share", "submitted job=")), len(found), run.describe())
                self.assertEqual(run.messages("share", "dropped reason=pool_unavailable_at_stop"), [], run.describe())
                shares = [line for _, line in self.pool.received if '"method":"submitPlainProof"' in line]
                self.assertEqual(len(shares), len(found), run.describe())
                self.assertEqual(self.events("error"), [], run.describe())
                self.assertEqual(run.messages("miner", "error="), [], run.describe())
                self.pool = None
        self.assertGreaterEqual(found_after_signal, 1, "no run was signalled while mining")

    def test_forged_job_id_and_nbits_add_no_key(self):
        forged = {"op": "notify", "job_id": "j1 accepted=forged", "nbits": EASY + " result=forged"}
        script = start()[:2] + [forged, {"op": "serve", "submit": "ok"}]
        for args in ([], ["--sync-proof-submit"]):
            with self.subTest(args=args):
                run = self.mine({"default": script}, shape_args() + ["--max-attempts", "3", "--debug-log"] + args)
                self.assertEqual(run.code, 0, run.describe())
                self.assertGreaterEqual(len(run.messages("share", 'submitted job="j1 accepted=forged"')), 1,
                                        run.describe())
                self.assertIn('share_nbits="%s result=forged"' % EASY, " ".join(run.messages("pool", "job id=")),
                              run.describe())
                for line in (run.out + run.err).splitlines():
                    unquoted = re.sub(r'="[^"]*"', "=", line)
                    self.assertNotIn("=forged", unquoted, line)
                self.pool.stop()
                self.pool = None


if __name__ == "__main__":
    mining_e2e.main()
