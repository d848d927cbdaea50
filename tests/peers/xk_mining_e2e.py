#!/usr/bin/env python3
"""korvane mines with the xk engine end to end on the CPU device against the
loopback test pool, which verifies every share on its own (share_verifier.py,
xk family: a 16 x 16 sub-tile of the miner's own m x n x 4096 profile).

The binary runs as a user would run it on a simulated compute capability 8.6
card with xk on (its default) and small matrices (TOVIN_XK_M/TOVIN_XK_N = 256,
eight nonces per batch): the native loop by default, the xk pipeline loop with
TOVIN_XK_PIPELINE set, the serial loop for a dry run. Needs the CPU-device build (KORVANE_DEVICE=cpu);
elsewhere it skips.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import ADDRESS, BINARY, CPU_DEVICE, HANG, Run  # noqa: E402
from test_pool import TestPool  # noqa: E402

# Share target times 16 x 16 x 4096: about one sub-tile in 32 is a share.
XK_NBITS = "1d7fffff"
XK_ENV = {"KORVANE_SIM_DEVICES": "8.6", "TOVIN_XK_M": "256", "TOVIN_XK_N": "256", "TOVIN_XK_BATCH": "8"}
LOOPS = {"native": {}, "pipeline": {"TOVIN_XK_PIPELINE": ""}}
VERIFY = re.compile(r"^\[xk-verify\] lane=(\d+) arb=(\d+) bcb=(\d+) valid=(\d)$", re.M)
OTHER_HEADER = "ffeeddccbbaa99887766554433221100"


def start(serve=None, header=None):
    job = {"op": "notify", "job_id": "job1", "nbits": XK_NBITS}
    if header:
        job["header"] = header
    return [{"op": "params"}, {"op": "handshake"}, job] + (serve or [{"op": "serve", "submit": "verify"}])


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class XkMiningEndToEnd(unittest.TestCase):
    def setUp(self):
        self.pool = None

    def tearDown(self):
        if self.pool:
            self.pool.stop()

    def mine(self, scenario, attempts, loop_env, env=None, args=None):
        if self.pool:
            self.pool.stop()
        self.pool = TestPool(scenario)
        port = self.pool.start()
        full_env = {k: v for k, v in os.environ.items()
                    if not k.startswith("HEADLESS_MINER_") and not k.startswith("TOVIN_")}
        full_env.update(XK_ENV)
        full_env.update(loop_env)
        full_env.update(env or {})
        cmd = [BINARY, "--pool", "127.0.0.1", "--stratum-port", str(port), "--address", ADDRESS + ".rig",
               "--max-attempts", str(attempts), "--status-interval", "1", "--debug-log"] + (args or [])
        result = subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=HANG)
        self.pool.wait_settled()  # every connection closed, every share judged
        return Run(result)

    def events(self, word):
        return [e for e in self.pool.events if e[1] == word]

    def shares_of(self, run, loop):
        """The share lines of the loop: the submit thread's "accepted", the pipeline's "submitted"."""
        return run.messages("share", "accepted job=" if loop == "native" else "submitted job=")

    def assert_all_shares_verified(self, run, loop):
        shares = self.shares_of(run, loop)
        self.assertGreaterEqual(len(shares), 1, run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assertEqual(len(self.events("share_ok")), len(shares), run.describe())
        self.assertEqual(run.messages("share", "submission_error"), [], run.describe())
        self.assertEqual(run.messages("share", "native: dropping"), [], run.describe())
        return shares

    def test_both_loops_mine_verified_shares(self):
        for loop, loop_env in LOOPS.items():
            with self.subTest(loop=loop):
                run = self.mine({"default": start()}, 4, loop_env, {"TOVIN_XK_VERIFY": "1"})
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("xk profile: m=256 n=256 k=4096 rank=256 (16x16, self-describing)",
                              run.messages("miner"), run.describe())
                gate = "xk_pipeline_gate xk_on=1 use_stratum=1 dry_run=0 env=%d" % (loop == "pipeline")
                self.assertIn(gate, run.messages("xk"), run.describe())
                self.assertIn("workspace_ready reason=xk_%s profile_m=256 profile_n=256 profile_k=4096 rank=256 "
                              "estimated_vram_bytes=2855403520" % loop, run.messages("miner"), run.describe())
                shares = self.assert_all_shares_verified(run, loop)
                status = run.messages("miner", "status attempts=")
                self.assertEqual([s.split()[1] for s in status], ["attempts=%d" % i for i in range(1, 5)])
                if loop == "native":
                    self.assertIn("native batch=8 (per-nonce A planes ~0.015625 GiB)", run.messages("xk"))
                    for s in status:
                        self.assertRegex(s, r"^status attempts=\d hits=\d accepted=\d+ rejected=0 dropped=0 "
                                            r"hashrate_th_s=\d+\.\d\d tmac_s=\d+\.\d\d")
                    # Every candidate was verified valid before it became a share.
                    verified = VERIFY.findall(run.err)
                    self.assertEqual(len(verified), len(shares), run.describe())
                    self.assertTrue(all(v[3] == "1" for v in verified), run.describe())
                else:
                    self.assertIn("double-buffered pipeline enabled", run.messages("xk"))
                    # Each attempt with a hit submitted its share before its status line.
                    hits = int(re.search(r" hits=(\d+) ", status[-1]).group(1))
                    self.assertEqual(len(shares), hits, run.describe())

    def test_debug_transcript_is_not_replayed_in_the_xk_loops(self):
        # Both loops mine on, their shares unreplayed, and say so once at start,
        # with the way to the serial loop, which replays them.
        said = ("HEADLESS_MINER_DEBUG_TRANSCRIPT: shares are not replayed in the xk loops; TOVIN_XK_OFF=1 mines "
                "with the card's backend in the serial loop, which replays them")
        for loop, loop_env in LOOPS.items():
            with self.subTest(loop=loop):
                run = self.mine({"default": start()}, 3, loop_env, {"HEADLESS_MINER_DEBUG_TRANSCRIPT": "1"})
                self.assertEqual(run.code, 0, run.describe())
                self.assertEqual([(l[0], l[2]) for l in run.lines if l[3] == said], [("WARN", "xk")], run.describe())
                self.assertIn(said, run.err, run.describe())
                self.assert_all_shares_verified(run, loop)
                self.assertEqual(run.messages("jackpot_verify"), [], run.describe())
                self.assertEqual(run.messages("transcmp"), [], run.describe())

    def test_dry_run_searches_through_xk(self):
        # A dry run takes its jobs from the pool and mines in the serial loop,
        # the card's backend filling and noising, xk searching; nothing is sent.
        run = self.mine({"default": start()}, 3, {}, args=["--dry-run"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("xk_pipeline_gate xk_on=1 use_stratum=1 dry_run=1 env=0", run.messages("xk"), run.describe())
        found = run.messages("share", "found_candidate ")
        self.assertGreaterEqual(len(found), 1, run.describe())
        for line in found:
            self.assertRegex(line, r"^found_candidate rows=16 cols=16 tile_m=0 tile_n=0 job=job1 kernel_hash=0{64}$")
        self.assertEqual(len(run.messages("share", "dry_run_skip_plainproof_construction_submission=true")), len(found))
        self.assertEqual([l for _, l in self.pool.received if '"mining.submit"' in l], [])

    def test_forced_backend_fills_and_noises_for_xk(self):
        # While xk searches, a forced backend lends its fill and noise kernels
        # alone: the plain scalar backend, whose own search neither takes the xk
        # profile's rank 256 nor noises apart from its search, mines in both
        # xk loops. Where its search does run (a dry run's serial loop runs it;
        # TOVIN_XK_OFF mines without xk) a shape it cannot search is refused
        # before the pool is reached.
        forced = ["--force-backend", "cmp170hx-scalar"]
        for loop, loop_env in LOOPS.items():
            with self.subTest(loop=loop):
                run = self.mine({"default": start()}, 4, loop_env, args=forced)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("backend=cmp170hx_scalar_int", run.messages("miner"), run.describe())
                self.assertIn("workspace_ready reason=xk_%s profile_m=256 profile_n=256 profile_k=4096 rank=256 "
                              "estimated_vram_bytes=2855403520" % loop, run.messages("miner"), run.describe())
                self.assert_all_shares_verified(run, loop)
        refused = 'error="cmp170hx_scalar_int cannot search m=256 n=256 k=4096 rank=256: rank must be 64 or 128"'
        rows = (("dry run", {}, ["--dry-run"]),
                ("xk off", {"TOVIN_XK_OFF": "1"}, ["--m", "256", "--n", "256", "--k", "4096", "--rank", "256"]))
        for name, env, args in rows:
            with self.subTest(run=name):
                run = self.mine({"default": start()}, 1, env, args=forced + args)
                self.assertEqual(run.code, 1, run.describe())
                self.assertEqual(run.messages("miner", "error="), [refused], run.describe())
                self.assertEqual(self.events("accept"), [], run.describe())

    def test_job_change_mid_run(self):
        serve = [{"op": "serve", "submit": "verify", "submits": 1},
                 {"op": "notify", "job_id": "job2", "nbits": XK_NBITS, "header": OTHER_HEADER},
                 {"op": "serve", "submit": "verify"}]
        for loop, loop_env in LOOPS.items():
            with self.subTest(loop=loop):
                run = self.mine({"default": start(serve=serve)}, 6, loop_env)
                self.assertEqual(run.code, 0, run.describe())
                self.assert_all_shares_verified(run, loop)
                self.assertTrue(any(e[2].startswith("job2 ") for e in self.events("share_ok")), run.describe())

    def test_size_settings(self):
        # Sizes the engine cannot address end the run at start, before any
        # connection; a size with text after its digits warns and is ignored.
        self.pool = TestPool({"default": start()})
        port = self.pool.start()
        cases = (("2147483648", "TOVIN_XK_M=2147483648 is above the largest xk size 2147483392"),
                 ("4294967296", "TOVIN_XK_M=4294967296 is above the largest xk size 2147483392"),
                 ("4294967552", "TOVIN_XK_M=4294967552 is above the largest xk size 2147483392"))
        for value, refusal in cases:
            with self.subTest(value=value):
                env = {k: v for k, v in os.environ.items() if not k.startswith(("HEADLESS_MINER_", "TOVIN_"))}
                env.update(XK_ENV, TOVIN_XK_M=value)
                result = subprocess.run([BINARY, "--pool", "127.0.0.1", "--stratum-port", str(port), "--address",
                                         ADDRESS, "--debug-log"], env=env, capture_output=True, text=True,
                                        timeout=120)
                run = Run(result)
                self.assertEqual(run.code, 1, run.describe())
                errors = [l for l in run.lines if l[0] == "ERROR"]
                self.assertEqual([l[3] for l in errors], ['error="%s"' % refusal], run.describe())
                self.assertEqual(run.messages("miner", "xk profile"), [], run.describe())
        self.assertEqual(self.events("accept"), [])
        # 15360abc: the 8.6 card's own size is taken. The run's start is enough:
        # with no pool listening it waits for one until SIGTERM.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        free_port = closed.getsockname()[1]
        closed.close()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HEADLESS_MINER_", "TOVIN_"))}
        env.update(XK_ENV, TOVIN_XK_M="15360abc")
        proc = subprocess.Popen([BINARY, "--pool", "127.0.0.1", "--stratum-port", str(free_port), "--address",
                                 ADDRESS, "--debug-log"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        out = []
        try:
            for line in proc.stdout:
                out.append(line)
                if "component=miner starting " in line:
                    proc.send_signal(signal.SIGTERM)
            err = proc.stderr.read()
            code = proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        run = Run(subprocess.CompletedProcess([], code, "".join(out), err))
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual([l[3] for l in run.lines if l[0] == "WARN" and l[2] == "xk"],
                         ["TOVIN_XK_M is not a whole number, using the default"], run.describe())
        self.assertIn("xk profile: m=32768 n=256 k=4096 rank=256 (16x16, self-describing)", run.messages("miner"),
                      run.describe())

    def test_pool_restart(self):
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 1}, {"op": "close"}])
        for loop, loop_env in LOOPS.items():
            with self.subTest(loop=loop):
                run = self.mine({"connections": [first], "default": start()}, 6, loop_env)
                self.assertEqual(run.code, 0, run.describe())
                self.assertGreaterEqual(len({e[0] for e in self.events("accept")}), 2, run.describe())
                self.assertTrue(any(e[0] >= 1 for e in self.events("share_ok")), run.describe())
                self.assert_all_shares_verified(run, loop)


if __name__ == "__main__":
    mining_e2e.main()
