#!/usr/bin/env python3
"""Backend, device and shape pairings end to end through the CPU-build binary
against the loopback test pool, which verifies every share on its own: a
forced backend whose candidates are not those the device's job key names, or
whose search has no code for the device, is refused before any connection; the compute-capability-12 rank override
follows each job's k; shapes the Blackwell-native search cannot take are
refused at start like every other backend's; devices of two candidate
families mine side by side in one process.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mining_e2e  # noqa: E402
from mining_e2e import BINARY, CPU_DEVICE, HOPPER, HOPPER_ENV, HOPPER_SHAPE, PoolMiningCase, shape_args, start  # noqa: E402

RTX5090 = "12.0:NVIDIA GeForce RTX 5090:170"
NATIVE_SHAPE = {"m": 128, "n": 256, "k": 1024, "rank": 128}


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class Pairings(PoolMiningCase):
    def refused_before_connecting(self, run, error):
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.messages("miner", "error="), ['error="%s"' % error], run.describe())
        self.assertEqual(run.messages("miner", "starting "), [], run.describe())
        self.assertEqual(self.pool.events, [], run.describe())  # not even a connection

    def test_forced_backend_of_another_candidate_family_is_refused(self):
        # (word, device, table, the device's family, the table's family); the
        # Hopper password keeps compute capability 9's difficulty gate quiet.
        cases = [("blackwell", HOPPER, "blackwell_sm120", "default", "compute-capability-12"),
                 ("ada", RTX5090, "ada_sm89", "compute-capability-12", "default")]
        for word, devices, table, keyed, mined in cases:
            with self.subTest(backend=word, devices=devices):
                shape = dict(NATIVE_SHAPE)
                args = shape_args(shape) + ["--max-attempts", "3", "--sync-proof-submit", "--password", "x;d=1000000"]
                run = self.mine({"default": start(params=shape)}, args, devices=devices, backend=word, env=HOPPER_ENV)
                cc = devices.split(":")[0]
                self.refused_before_connecting(
                    run, "%s mines the %s candidate family, but on a compute capability %s device the job key and "
                         "the proofs name the %s family, so the pool would reject every share: remove "
                         "--force-backend (HEADLESS_MINER_FORCE_BACKEND) to mine with the device's own backend"
                         % (table, mined, cc, keyed))
                self.pool.stop()
                self.pool = None

    def test_forced_backend_without_code_for_the_device_is_refused(self):
        # A module of the backend holds no code for the device: refused before
        # the pool is reached, naming the option, the backend and the device.
        # With an unreachable pool the run would otherwise reconnect for ever.
        # While xk searches (8.6 by default) only the fill and noise kernels count.
        rtx3080 = "8.6:NVIDIA GeForce RTX 3080:68"
        cases = [("hopper", rtx3080, "hopper_sm90", "search has", "1"),
                 ("ampere", "7.5:NVIDIA GeForce RTX 2080 Ti:68", "ampere_sm8x", "search has", "1"),
                 ("volta", "10.0:NVIDIA B200:148", "volta_sm70", "search has", "1"),
                 ("hopper", rtx3080, "hopper_sm90", "fill and noise kernels have", None)]
        for word, devices, table, what, xk_off in cases:
            with self.subTest(backend=word, devices=devices, xk=xk_off is None):
                # A shape every one of these searches takes: only the device is wrong.
                args = shape_args(NATIVE_SHAPE) + ["--max-attempts", "2"]
                run = self.mine({"default": start(params=NATIVE_SHAPE)}, args, devices=devices, backend=word,
                                env={"TOVIN_XK_OFF": xk_off})
                self.refused_before_connecting(
                    run, "--force-backend %s: the %s %s no kernel image for compute capability %s (no kernel image "
                         "is available for execution on the device); remove --force-backend "
                         "(HEADLESS_MINER_FORCE_BACKEND) to mine with the device's own backend"
                         % (word, table, what, devices.split(":")[0]))
                self.pool.stop()
                self.pool = None

    def test_rank_override_follows_the_job_k(self):
        # No --rank on 12.0: rank 256 where the pool's k allows it; a pool k of
        # 384 keeps the pool's rank 128, said once, and every share verifies.
        for k, rank, mined in ((384, 128, 128), (1024, 256, 256)):
            with self.subTest(k=k):
                params = dict(NATIVE_SHAPE, k=k, rank=rank)
                args = ["--m", "128", "--n", "256", "--k", "1024", "--max-attempts", "3", "--sync-proof-submit"]
                run = self.mine({"default": start(params=params)}, args, devices=RTX5090, backend=None)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("blackwell rank override: mining rank=256 regardless of pool", run.messages("miner"))
                skipped = run.messages("pool", "rank override not applied")
                self.assertEqual(skipped, ["rank override not applied: pool k=384 is not a multiple of 256, so the "
                                           "run mines rank=128 (--rank sets the rank)"] if k == 384 else [],
                                 run.describe())
                self.assertIn("mining_params m=128 n=256 k=%d rank=%d h=2 w=64" % (k, mined), run.messages("pool"))
                self.assertEqual(run.messages("pool", "reconnect_failed"), [], run.describe())
                self.assert_shares_verified(run)
                self.pool.stop()
                self.pool = None

    def test_two_device_families_side_by_side(self):
        # An 8.6 card (the default candidate family) and an H100 (the Hopper
        # family) mine side by side in one process, each with its own backend
        # and its family's job key, which each device writes into its own copy
        # of the tensor hash's key constant while the other hashes. The target
        # lets about one candidate in 64 through, so a root hashed with the
        # other device's key gives a share the pool refuses ("hash above the
        # share target"); k = 4096 keeps each device hashing for a while.
        shape = dict(HOPPER_SHAPE, k=4096)
        devices = "8.6:NVIDIA GeForce RTX 3080:68;" + HOPPER
        args = shape_args(shape) + ["--devices", "0,1", "--max-attempts", "8", "--password", "x;d=1000000"]
        run = self.mine({"default": start(params=shape, nbits="1d7fffff")}, args, devices=devices, backend=None,
                        env=HOPPER_ENV)
        self.assertEqual(run.code, 0, run.describe())
        backends = {(l[1], l[3]) for l in run.lines if l[2] == "miner" and l[3].startswith("backend=")}
        self.assertEqual(backends, {("0:NVIDIA GeForce RTX 3080", "backend=ampere_sm8x"),
                                    ("1:NVIDIA H100 80GB HBM3", "backend=hopper_sm90")}, run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assert_shares_verified(run)
        shares = collections.Counter(l[1] for l in run.lines if l[2] == "share" and l[3].startswith("submitted job="))
        self.assertEqual(sorted(shares), ["0:NVIDIA GeForce RTX 3080", "1:NVIDIA H100 80GB HBM3"], run.describe())
        self.assertGreaterEqual(min(shares.values()), 3, run.describe())

    def test_native_shapes_outside_the_rule_are_refused_at_start(self):
        for field, value, rule in (("n", 384, "n must be a multiple of 256"), ("m", 200, "m must be a multiple of 128"),
                                   ("rank", 64, "rank must be 128 or 256")):
            with self.subTest(field=field):
                shape = dict(NATIVE_SHAPE, **{field: value})
                run = self.mine({"default": start(params=shape)}, shape_args(shape) + ["--max-attempts", "2"],
                                devices=RTX5090, backend="blackwell-native")
                self.refused_before_connecting(
                    run, "blackwell_native_sm120 cannot search m=%d n=%d k=%d rank=%d: %s"
                         % (shape["m"], shape["n"], shape["k"], shape["rank"], rule))
                self.pool.stop()
                self.pool = None


if __name__ == "__main__":
    mining_e2e.main()
