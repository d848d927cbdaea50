#!/usr/bin/env python3
"""The pipelined loops end to end through the CPU-build binary, as a user runs
them: the offline pipeline of a dry run without a pool, the double-buffered
pool pipeline against the loopback test pool (which verifies every share on
its own, share_verifier.py) through job changes, the headless benchmark and
the xk self-test after its preparation. Simulated split-capable cards (an
RTX 3080, ampere_sm8x), small shapes, xk off unless the test is about xk.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import (BINARY, CPU_DEVICE, EASY, HANG, HOPPER, HOPPER_ENV, SHAPE, PoolMiningCase, Run,  # noqa: E402
                        shape_args, start)

AMPERE = "8.6:NVIDIA GeForce RTX 3080:68"
# Hopper with A of two 262144-byte groups, so A's root is updated incrementally
# (and checked against the full root); the target times 2 x 64 x 2048 must fit.
HOPPER_INCREMENTAL_SHAPE = {"m": 256, "n": 256, "k": 2048, "rank": 128}
HOPPER_NBITS = "1e3fffff"
HEADERS = {"job2": "ffeeddccbbaa99887766554433221100", "job3": "00112233445566778899aabbccddeeff"}
STATUS = r"^status attempts=%d hits=\d+ hashrate_th_s=\d+\.\d\d tmac_s=\d+\.\d\d"


def notify(job_id, nbits=EASY):
    return {"op": "notify", "job_id": job_id, "nbits": nbits, "header": HEADERS[job_id]}


def run_offline(args, env=None, timeout=HANG):
    """The binary without a pool setting on one simulated RTX 3080."""
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith("HEADLESS_MINER_") and not k.startswith("TOVIN_")}
    full_env.update({"KORVANE_SIM_DEVICES": AMPERE, "TOVIN_XK_OFF": "1"})
    full_env.update(env or {})
    full_env = {k: v for k, v in full_env.items() if v is not None}  # None: unset
    return Run(subprocess.run([BINARY] + args, env=full_env, capture_output=True, text=True, timeout=timeout))


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class PoolPipelineEndToEnd(PoolMiningCase):
    def mine_ampere(self, serve, attempts, extra=(), env=None):
        return self.mine({"default": start(serve=serve)},
                         shape_args() + ["--max-attempts", str(attempts), "--status-interval", "1", "--debug-log"] +
                         list(extra), devices=AMPERE, backend=None, env=env)

    def test_two_job_changes_every_share_verified(self):
        # The submitter proves and sends while the loop mines on, so its run is
        # longer: a job's first share reaches the pool some attempts after it.
        rows = [("ampere_sm8x", AMPERE, SHAPE, EASY, {}, 30, []),
                ("ampere_sm8x", AMPERE, SHAPE, EASY, {}, 12, ["--sync-proof-submit"]),
                ("hopper_sm90", HOPPER, HOPPER_INCREMENTAL_SHAPE, HOPPER_NBITS,
                 dict(HOPPER_ENV, TOVIN_INCREMENTAL_VERIFY="1"), 30, [])]
        for table, devices, shape, nbits, env, attempts, extra in rows:
            with self.subTest(backend=table, args=extra):
                # Each new job follows the first share the pool receives of the one before
                # (a share of an older job already on its way does not count).
                serve = [{"op": "serve", "submit": "verify", "submits": 1}, notify("job2", nbits),
                         {"op": "serve", "submit": "verify", "submits": 1, "newest_only": True},
                         notify("job3", nbits),
                         {"op": "serve", "submit": "verify"}]
                run = self.mine({"default": start(params=shape, nbits=nbits, serve=serve)},
                                shape_args(shape) + ["--max-attempts", str(attempts), "--status-interval", "1",
                                                     "--debug-log"] + extra,
                                devices=devices, backend=None, env=env)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("backend=" + table, run.messages("miner"), run.describe())
                self.assertEqual(run.messages("miner", "error="), [], run.describe())
                updates = run.messages("pool", "job_update ")
                self.assertEqual([u.split()[3] for u in updates], ["next=job2", "next=job3"], run.describe())
                for u in updates:
                    self.assertTrue(u.endswith(" action=flush_pipeline"), u)
                self.assert_shares_verified(run)
                verified_jobs = {e[2].split()[0] for e in self.events("share_ok")}
                self.assertTrue({"job2", "job3"} <= verified_jobs, run.describe())
                status = run.messages("miner", "status attempts=")
                self.assertEqual(len(status), attempts, run.describe())
                for i, line in enumerate(status, 1):
                    self.assertRegex(line, STATUS % i)
                if table == "hopper_sm90":
                    # Slots prepared again for a new key hash A in full; the rest combine
                    # A's root from its group subroots, each checked against the full root.
                    checks = re.search(r" incr_verify_checks=(\d+) incr_verify_mismatches=0$", status[-1])
                    self.assertIsNotNone(checks, status[-1])
                    self.assertGreaterEqual(int(checks.group(1)), attempts - 8, status[-1])
                    self.assertEqual(run.messages("incremental_verify"), [], run.describe())
                self.pool.stop()
                self.pool = None

    def test_dry_run_reports_candidates_only(self):
        run = self.mine_ampere([{"op": "serve", "submit": "verify"}], 3, ["--dry-run"])
        self.assertEqual(run.code, 0, run.describe())
        found = run.messages("share", "found_candidate rows=2 cols=64 ")
        self.assertEqual(len(found), 3, run.describe())
        for line in found:
            self.assertIn(" job=job1 kernel_hash=", line)
        self.assertEqual(len(run.messages("share", "dry_run_skip_plainproof_construction_submission=true")), 3)
        self.assertEqual([l for _, l in self.pool.received if '"mining.submit"' in l], [])


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class OfflineEndToEnd(unittest.TestCase):
    def test_offline_pipeline_with_prep_profile(self):
        run = run_offline(["--dry-run"] + shape_args() + ["--max-attempts", "11", "--status-interval", "1",
                                                          "--profile"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("backend=ampere_sm8x", run.messages("miner"), run.describe())
        lines = [m for m in run.messages("miner") if m.startswith(("status ", "prep_profile "))]
        self.assertEqual(len(lines), 12, run.describe())
        # The offline target is all zero: no search hits.
        for i in range(10):
            self.assertRegex(lines[i], STATUS % (i + 1))
            self.assertIn(" hits=0 ", lines[i])
        self.assertRegex(lines[10], r"^prep_profile fill_a_ms=\d+\.\d\d hashA\+commit_ms=\d+\.\d\d "
                                    r"noise_gen_ms=\d+\.\d\d sparse_a_ms=\d+\.\d\d prep_total_ms=\d+\.\d\d$")
        self.assertRegex(lines[11], STATUS % 11)
        self.assertEqual(run.messages("share"), [])

    def test_headless_benchmark_lines(self):
        run = run_offline(["--benchmark-headless-only"] + shape_args() + ["--max-attempts", "5",
                                                                          "--status-interval", "2"])
        self.assertEqual(run.code, 0, run.describe())
        lines = run.messages("benchmark")
        self.assertEqual(len(lines), 4, run.describe())
        self.assertRegex(lines[0], r"^headless_only_prepared prep_seconds=\d+\.\d{4} attempts=5 target=zero$")
        self.assertRegex(lines[1], r"^headless_only_status attempts=2 hits=0 tmac_s=\d+\.\d\d$")
        self.assertRegex(lines[2], r"^headless_only_status attempts=4 hits=0 tmac_s=\d+\.\d\d$")
        self.assertRegex(lines[3], r"^headless_only_final attempts=5 hits=0 tmac_s=\d+\.\d\d$")

    def test_benchmark_refused_on_a_backend_that_is_not_split(self):
        run = run_offline(["--benchmark-headless-only", "--force-backend", "cmp170hx-scalar"] + shape_args(),
                          env={"KORVANE_SIM_DEVICES": "8.0:NVIDIA CMP 170HX:70"})
        self.assertEqual(run.code, 1, run.describe())
        self.assertIn('error="--benchmark-headless-only requires split sparse/headless backend"',
                      run.messages("miner"), run.describe())
        self.assertEqual(run.messages("benchmark"), [])

    def test_xk_selftest_runs_after_the_preparation(self):
        # xk on (the 8.6 card's default) at the 256 x 256 xk profile. The self-test
        # target needs 16 leading zero bits of one of 256 sub-tiles, so at this
        # size (random matrix seed) it mostly finds none and says so.
        run = run_offline(["--xk-selftest"], env={"TOVIN_XK_OFF": None, "TOVIN_XK_M": "256", "TOVIN_XK_N": "256"})
        self.assertIn("backend=ampere_sm8x", run.messages("miner"), run.describe())
        counts = run.messages("xk", "xk_selftest candidates=")
        self.assertEqual(len(counts), 1, run.describe())
        found = re.match(r"^xk_selftest candidates=(\d+) profile m=256 n=256 k=4096 rank=256$", counts[0])
        self.assertIsNotNone(found, counts[0])
        if int(found.group(1)) == 0:
            self.assertEqual(run.code, 1, run.describe())
            self.assertIn("no candidates (unexpected at top-16-zero)", run.messages("xk"))
        else:
            result = run.messages("xk", "xk_selftest RESULT verified=")
            self.assertEqual(len(result), 1, run.describe())
            self.assertEqual(run.code, 0 if result[0].endswith(" PASS") else 1, run.describe())
        self.assertEqual(run.messages("benchmark"), [])


if __name__ == "__main__":
    mining_e2e.main()
