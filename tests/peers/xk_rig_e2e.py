#!/usr/bin/env python3
"""The xk engine on one card of a rig whose other card cannot run it (a
simulated compute capability 7.5 card beside an 8.6 one), through the binary
against the loopback pool, which verifies every share.

The pool changes its profile (k 1024 to 2048) while the reply to the first
share of each connection is awaited, so the line arrives on the thread that
waits for that reply (the xk native loop's submit thread, the other card's
submitter). The xk card keeps its own profile and its one connection, and its
shares of the job that follows are accepted: whether it is device 1 or device
0, alone or beside the other card. The other card, which mines the pool's
shape, takes the new k in the serial loop; in the pool pipeline it cannot, and
its run ends alone while the xk card mines on.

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

TURING_NAME = "NVIDIA GeForce RTX 2080 Ti"
AMPERE_NAME = "NVIDIA GeForce RTX 3080"
TURING = "7.5:%s:68" % TURING_NAME
AMPERE = "8.6:%s:68" % AMPERE_NAME
POOL_SHAPE = {"m": 128, "n": 128, "k": 1024, "rank": 128}
NEW_PROFILE = dict(POOL_SHAPE, k=2048)
PROFILE_CHANGED = "pool pipeline profile changed; restart miner to rebuild pipeline"
# The profile every xk line shows: the run's own (TOVIN_XK_M/N = 256).
XK_PARAMS = "mining_params m=256 n=256 k=4096 rank=256 h=16 w=16"
SCRIPT = [{"op": "params", **POOL_SHAPE}, {"op": "handshake"},
          {"op": "notify", "job_id": "job1", "nbits": XK_NBITS},
          # The first share waits for its reply until the new profile and its job are out.
          {"op": "expect", "method": "mining.submit", "reply": "defer"},
          {"op": "params", **NEW_PROFILE},
          {"op": "notify", "job_id": "job2", "nbits": XK_NBITS, "header": OTHER_HEADER},
          {"op": "flush"},
          {"op": "serve", "submit": "verify"}]


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class XkRig(MinerCase):
    def mine_through_the_profile_change(self, devices, chosen, xk_label):
        """Mines until the xk card (log label xk_label) has a share of job2
        accepted, or has lost its connection; then SIGTERM. The other card
        mines in the serial loop (--profile), which follows a new shape."""
        self.pool = TestPool({"default": SCRIPT})
        args = shape_args(POOL_SHAPE) + ["--devices", chosen, "--profile"]
        # Two nonces a batch keep the xk card's batches short.
        miner = Miner(self.pool.start(), self.dir.name, args, {"KORVANE_SIM_DEVICES": devices, "TOVIN_XK_BATCH": "2"})
        prefix = "gpu=%s component=" % xk_label
        accepted = prefix + "share accepted job=job2"
        lost = [prefix + "pool connection_lost", prefix + "pool reconnect_failed"]
        miner.wait_for(lambda: miner.lines(accepted) or any(miner.lines(line, "err") for line in lost),
                       "a share of job2 accepted from %s" % xk_label)
        run = miner.finish(signal.SIGTERM)
        self.pool.wait_settled()
        return run

    def assert_xk_card_kept_its_profile_and_link(self, run, xk_label):
        def xk_messages(component, start=""):
            return [l[3] for l in run.lines if l[1] == xk_label and l[2] == component and l[3].startswith(start)]

        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(len(xk_messages("pool", "connected host=")), 1, run.describe())
        self.assertEqual(xk_messages("pool", "connection_lost"), [], run.describe())
        self.assertEqual(xk_messages("pool", "reconnect_failed"), [], run.describe())
        # Both profiles were read, the second by the thread awaiting the reply; each became the xk profile.
        self.assertEqual(xk_messages("pool", "mining_params "), [XK_PARAMS] * 2, run.describe())
        self.assertGreaterEqual(len(xk_messages("share", "accepted job=job2")), 1, run.describe())
        self.assertEqual([e for e in self.pool.events if e[1] == "share_bad"], [], run.describe())

    def check_rig(self, devices, chosen, xk_label, other_label=None):
        run = self.mine_through_the_profile_change(devices, chosen, xk_label)
        self.assert_xk_card_kept_its_profile_and_link(run, xk_label)
        if other_label is not None:
            # The other card takes the pool's new k, never the xk profile; its link holds too.
            other = [l[3] for l in run.lines if l[1] == other_label and l[2] == "pool"]
            self.assertEqual(len([m for m in other if m.startswith("connected host=")]), 1, run.describe())
            self.assertNotIn(XK_PARAMS, other, run.describe())
            self.assertEqual([m for m in other if m.startswith(("connection_lost", "reconnect_failed"))], [],
                             run.describe())

    def test_pool_pipeline_card_ends_alone_when_the_shape_changes(self):
        # Without --profile the Turing card mines through the pool pipeline,
        # which cannot take the new k: its run ends, the xk card's goes on,
        # and the process ends only with it.
        self.pool = TestPool({"default": SCRIPT})
        args = shape_args(POOL_SHAPE) + ["--devices", "0,1"]
        miner = Miner(self.pool.start(), self.dir.name, args,
                      {"KORVANE_SIM_DEVICES": TURING + ";" + AMPERE, "TOVIN_XK_BATCH": "2"})
        failure = 'error="%s"' % PROFILE_CHANGED
        miner.wait_for(lambda: miner.lines(failure, "err"), "the pool pipeline card's failure")
        xk_status = "gpu=1:%s component=miner status attempts=" % AMPERE_NAME
        seen = len(miner.lines(xk_status))
        miner.wait_for(lambda: len(miner.lines(xk_status)) > seen, "an xk attempt after that failure")
        run = miner.finish(signal.SIGTERM)
        self.pool.wait_settled()
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual([l for l in run.lines if l[0] == "ERROR"], [("ERROR", "0:" + TURING_NAME, "miner", failure)],
                         run.describe())
        self.assertEqual(run.messages("miner", "stopped "), ["stopped signal=SIGTERM result=1"], run.describe())
        self.assertEqual([e for e in self.pool.events if e[1] == "share_bad"], [], run.describe())

    # One test per rig, so that they run side by side.
    def test_xk_card_as_device_1_alone(self):
        self.check_rig(TURING + ";" + AMPERE, "1", "1:" + AMPERE_NAME)

    def test_xk_card_as_device_1_beside_device_0(self):
        self.check_rig(TURING + ";" + AMPERE, "0,1", "1:" + AMPERE_NAME, "0:" + TURING_NAME)

    def test_xk_card_as_device_0_beside_device_1(self):
        self.check_rig(AMPERE + ";" + TURING, "0,1", "0:" + AMPERE_NAME, "1:" + TURING_NAME)

if __name__ == "__main__":
    mining_e2e.main()
