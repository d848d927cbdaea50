#!/usr/bin/env python3
"""Pool challenges of an xk card that is device 1 of a rig, read by the xk
native loop's submit thread, through the binary against the loopback pool.

The rig is a simulated compute capability 7.5 card (device 0) beside an 8.6
one (device 1); the run is given device 1 only, and device 0's challenge
solver fails (KORVANE_SIM_FAULTS, the first launch of the solver there). The
challenge reaches the submit thread two ways:

- the pool sends it while the reply to the first share is awaited;
- the pool closes the link on the first share, and the submit thread's
  reconnect meets it at connection time, before its handshake.

Either way it is solved on device 1: the pool finds the answer right, the
link holds (no reconnect beyond the one the pool forced) and the xk card's
shares are answered.

Every wait is for an event (a log line). Needs the CPU-device build
(KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import BINARY, CPU_DEVICE, shape_args  # noqa: E402
from test_pool import TestPool  # noqa: E402
from xk_churn_e2e import Miner, MinerCase  # noqa: E402
from xk_mining_e2e import OTHER_HEADER, XK_NBITS  # noqa: E402
from xk_rig_e2e import AMPERE, AMPERE_NAME, POOL_SHAPE, TURING  # noqa: E402

XK_LABEL = "1:" + AMPERE_NAME
RIG = {"KORVANE_SIM_DEVICES": TURING + ";" + AMPERE, "KORVANE_SIM_FAULTS": "kernel=solve_blake3@0",
       "TOVIN_XK_BATCH": "2"}
FIRST_JOB = [{"op": "params", **POOL_SHAPE}, {"op": "handshake"},
             {"op": "notify", "job_id": "job1", "nbits": XK_NBITS}]
# The challenge arrives while the first share's reply is held back.
DURING_REPLY_WAIT = FIRST_JOB + [{"op": "expect", "method": "mining.submit", "reply": "defer"},
                                 {"op": "challenge"}, {"op": "flush"}, {"op": "serve", "submit": "verify"}]
# The first share ends the link; the next link opens with a challenge.
CLOSED_ON_FIRST_SHARE = FIRST_JOB + [{"op": "expect", "method": "mining.submit", "reply": "close"}]
CHALLENGE_AT_CONNECT = [{"op": "challenge"}, {"op": "params", **POOL_SHAPE}, {"op": "handshake"},
                        {"op": "notify", "job_id": "job2", "nbits": XK_NBITS, "header": OTHER_HEADER},
                        {"op": "serve", "submit": "verify"}]


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class XkRigChallenge(MinerCase):
    def mine_until_accepted(self, scenario, job_id):
        """Mines on device 1 until a share of job_id is accepted, or the xk
        card loses a link it should keep; then SIGTERM."""
        self.pool = TestPool(scenario)
        miner = Miner(self.pool.start(), self.dir.name, shape_args(POOL_SHAPE) + ["--devices", "1"], RIG)
        prefix = "gpu=%s component=" % XK_LABEL
        accepted = prefix + "share accepted job=" + job_id
        # The reconnect the pool forces shows on stderr too: only a failure counts here.
        failed = prefix + ("pool reconnect_failed" if job_id == "job2" else "pool connection_lost")
        miner.wait_for(lambda: miner.lines(accepted) or miner.lines(failed, "err"),
                       "a share of %s accepted" % job_id)
        run = miner.finish(signal.SIGTERM)
        self.pool.wait_settled()
        return run

    def pool_messages(self, run, start):
        return [l[3] for l in run.lines if l[1] == XK_LABEL and l[2] == "pool" and l[3].startswith(start)]

    def assert_solved_and_answered(self, run, connections, job_id):
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(run.messages("miner", "error="), [], run.describe())
        self.assertEqual(self.pool_messages(run, "reconnect_failed"), [], run.describe())
        self.assertEqual(len(self.pool_messages(run, "connected host=")), connections, run.describe())
        self.assertEqual(len(self.pool_messages(run, "challenge_solved difficulty=8 ")), 1, run.describe())
        self.assertEqual([e[1] for e in self.pool.events if e[1].startswith("challenge")], ["challenge_ok"],
                         run.describe())
        self.assertGreaterEqual(len(run.messages("share", "accepted job=" + job_id)), 1, run.describe())
        self.assertEqual([e for e in self.pool.events if e[1] == "share_bad"], [], run.describe())

    def test_challenge_during_a_share_reply_wait(self):
        run = self.mine_until_accepted({"default": DURING_REPLY_WAIT}, "job1")
        self.assertEqual(self.pool_messages(run, "connection_lost"), [], run.describe())
        self.assert_solved_and_answered(run, 1, "job1")

    def test_challenge_at_the_submit_threads_reconnect(self):
        run = self.mine_until_accepted({"connections": [CLOSED_ON_FIRST_SHARE], "default": CHALLENGE_AT_CONNECT},
                                       "job2")
        self.assert_solved_and_answered(run, 2, "job2")
        # The one link lost is the one the pool closed, on the share the submit thread sent.
        lost = self.pool_messages(run, "connection_lost")
        self.assertEqual(len(lost), 1, run.describe())
        self.assertTrue(lost[0].startswith("connection_lost phase=submit job=job1 "), run.describe())
        self.assertTrue(lost[0].endswith(" action=reconnect_drop_ambiguous_share"), run.describe())


if __name__ == "__main__":
    mining_e2e.main()
