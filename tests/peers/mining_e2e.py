#!/usr/bin/env python3
"""korvane mines end to end on the CPU device against the loopback test pool,
which verifies every share on its own (share_verifier.py).

The binary runs as a user would run it: small shape, --force-backend
cmp170hx-scalar on simulated CMP 170HX devices, xk off; and one simulated
device of each tensor-core generation with the backend it selects. Each test
reads the binary's log lines and the pool's record of what it received and
checked; the pool knows nothing of the backend beyond the job key the proof
commits to.
Every backend whose search this build holds mines shares the pool accepts; a
backend that stops mining fails the test, it never turns it into a skip.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import datetime
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_pool import TestPool  # noqa: E402

# The program starts as from a terminal or a supervisor, with SIGINT at its
# default: a test run from a script's background job (scripts/test.sh) has it
# ignored, and would pass that on to every program it starts.
signal.signal(signal.SIGINT, signal.default_int_handler)

BINARY = os.environ.get("KORVANE_BINARY", "")
CPU_DEVICE = os.environ.get("KORVANE_DEVICE") == "cpu"
ADDRESS = "tvn1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0ssgsemq"
CMP = "8.0:NVIDIA CMP 170HX:70"
VOLTA = "7.0:Tesla V100-SXM2-16GB:80"
# The backends whose search this build holds, forced by name: --force-backend
# word, simulated device, table name (volta_sm70 mines on 7.0 unforced, below).
# The table test (tests/backends) pins the same slots.
FORCED_BACKENDS = [("cmp170hx-scalar", CMP, "cmp170hx_scalar_int"), ("cmp170hx-dp2a", CMP, "cmp170hx_dp2a_int")]
# The tensor-core backends on the device each is chosen for (the Blackwell
# search by name: a compute-capability-12 device picks the native backend):
# (--force-backend word or None, simulated device, table name, tile columns).
# Those that noise and search in separate steps (turing, ampere, ada, the
# Blackwell-native search) mine a pool run in the double-buffered pool
# pipeline, the others in the serial loop.
TENSOR_CORE_BACKENDS = [
    (None, "7.5:NVIDIA GeForce RTX 2080 Ti:68", "turing_sm75", 128),
    (None, "8.6:NVIDIA GeForce RTX 3080:68", "ampere_sm8x", 128),
    (None, CMP, "cmp170hx_sm80", 128),
    (None, "8.9:NVIDIA GeForce RTX 4090:128", "ada_sm89", 256),
    ("blackwell", "12.0:NVIDIA GeForce RTX 5090:170", "blackwell_sm120", 256),
    # The Blackwell-native search: the loaded image on 12.0, its fallback
    # kernel on 12.1, where the sm_120a image does not load.
    (None, "12.0:NVIDIA GeForce RTX 5090:170", "blackwell_native_sm120", 256),
    (None, "12.1:NVIDIA GB10:48", "blackwell_native_sm120", 256),
]
# The Hopper search on a simulated H100: one 128 x 256 tile, so 7 of the 8
# blocks of its cluster idle. Compute capability 9 refuses a d= difficulty
# below 1000000 in the password; d=1000000 passes.
HOPPER = "9.0:NVIDIA H100 80GB HBM3:132"
HOPPER_SHAPE = {"m": 128, "n": 256, "k": 1024, "rank": 128}
HOPPER_ENV = {"TOVIN_HOPPER_LAUNCH_STAGGER_MS": "0"}
SHAPE = {"m": 128, "n": 128, "k": 1024, "rank": 128}
# The easiest share target: times 2 x 64 x 1024 it is nearly the whole hash space.
EASY = "1e7fffff"
# How long a run may take before it counts as hung: far beyond any run on a busy machine.
HANG = 600
LINE = re.compile(r"^(\S+) level=(\w+) ver=1\.8\.3 gpu=(.*?) component=(\S+) (.*)$")


def timestamp(line):
    """Seconds of a log line's time stamp."""
    stamp = LINE.match(line).group(1)
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def shape_args(shape=SHAPE):
    return ["--m", str(shape["m"]), "--n", str(shape["n"]), "--k", str(shape["k"]), "--rank", str(shape["rank"])]


def start(params=SHAPE, nbits=EASY, serve=None):
    return [{"op": "params", **params}, {"op": "handshake"}, {"op": "notify", "job_id": "job1", "nbits": nbits}] + (
        serve or [{"op": "serve", "submit": "verify"}])


class Run:
    """One run of the binary: its exit code and parsed log lines."""

    def __init__(self, proc_result):
        self.code = proc_result.returncode
        self.out = proc_result.stdout
        self.err = proc_result.stderr
        self.lines = []  # (level, gpu, component, message) in stream order per stream
        for text in (self.out + self.err).splitlines():
            m = LINE.match(text)
            if m:
                self.lines.append((m.group(2), m.group(3), m.group(4), m.group(5)))

    def messages(self, component=None, prefix=""):
        return [l[3] for l in self.lines if (component is None or l[2] == component) and l[3].startswith(prefix)]

    def describe(self):
        return "exit %d\n--- stdout\n%s--- stderr\n%s" % (self.code, self.out[-6000:], self.err[-4000:])


class PoolMiningCase(unittest.TestCase):
    """Runs the binary against a loopback pool per test and reads both sides."""

    def setUp(self):
        self.pool = None

    def tearDown(self):
        if self.pool:
            self.pool.stop()

    @staticmethod
    def environment(devices=CMP, env=None):
        """The binary's environment: no HEADLESS_MINER_ or KORVANE_SIM_ variable of
        the caller's but the CPU device's thread order (a run of these tests in
        another order keeps it), the simulated devices, xk off, then env (a
        value of None removes the variable: {"TOVIN_XK_OFF": None} leaves xk on)."""
        full_env = {k: v for k, v in os.environ.items()
                    if k == "KORVANE_SIM_THREAD_ORDER" or not k.startswith(("HEADLESS_MINER_", "KORVANE_SIM_"))}
        full_env.update({"KORVANE_SIM_DEVICES": devices, "TOVIN_XK_OFF": "1"})
        full_env.update(env or {})
        return {k: v for k, v in full_env.items() if v is not None}

    def mine(self, scenario, args, devices=CMP, env=None, timeout=HANG, backend="cmp170hx-scalar"):
        self.pool = TestPool(scenario)
        port = self.pool.start()
        cmd = [BINARY, "--pool", "127.0.0.1", "--stratum-port", str(port), "--address", ADDRESS + ".rig"]
        cmd += (["--force-backend", backend] if backend else []) + args
        # Bytes that are not UTF-8 stay readable (as surrogates) whatever the binary writes.
        result = subprocess.run(cmd, env=self.environment(devices, env), capture_output=True, text=True,
                                errors="surrogateescape", timeout=timeout)
        self.pool.wait_settled()  # every connection closed, every share judged
        return Run(result)

    def events(self, word):
        return [e for e in self.pool.events if e[1] == word]

    def assert_shares_verified(self, run):
        submitted = run.messages("share", "submitted job=")
        self.assertGreaterEqual(len(submitted), 1, run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assertEqual(len(self.events("share_ok")), len(submitted), run.describe())
        self.assertEqual(run.messages("share", "submission_error"), [], run.describe())
        return submitted


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class MiningEndToEnd(PoolMiningCase):
    def test_every_forced_backend_shares_verify(self):
        for word, devices, table in FORCED_BACKENDS:
            with self.subTest(backend=word):
                run = self.mine({"default": start()}, shape_args() + ["--max-attempts", "2", "--sync-proof-submit"],
                                devices=devices, backend=word)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("backend=" + table, run.messages("miner"), run.describe())
                self.assert_shares_verified(run)
                # The pool's hash of each share is the one its kernel reported: the
                # easy target alone would let through shares whose roots or noise
                # came out wrong on the device.
                reported = [line.split("kernel_hash=")[1] for line in run.messages("share", "found_candidate ")]
                self.assertEqual(sorted(e[2].split(" ")[1] for e in self.events("share_ok")), sorted(reported),
                                 run.describe())
                self.pool.stop()
                self.pool = None

    def test_tensor_core_backends_mine_and_every_share_verifies(self):
        for word, devices, table, tile_n in TENSOR_CORE_BACKENDS:
            with self.subTest(backend=table, devices=devices):
                shape = dict(SHAPE, n=tile_n)
                args = shape_args(shape) + ["--max-attempts", "3", "--sync-proof-submit"]
                run = self.mine({"default": start(params=shape)}, args, devices=devices, backend=word)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("backend=" + table, run.messages("miner"), run.describe())
                submitted = self.assert_shares_verified(run)
                # Compute capability 12 without xk opens the 8 x 16 sub-tile the CPU resolve finds.
                cells = "rows=8 cols=16 " if table.startswith("blackwell") else "rows=2 cols=64 "
                self.assertEqual(len(run.messages("share", "found_candidate " + cells)), len(submitted), run.describe())
                self.pool.stop()
                self.pool = None

    def test_blackwell_native_rank_256_without_a_rank(self):
        # Without --rank a compute-capability-12 device mines at rank 256 (the
        # image's general form on 12.0, the fallback's general instance on 12.1).
        shape = dict(SHAPE, n=256, rank=256)
        for devices in ("12.0:NVIDIA GeForce RTX 5090:170", "12.1:NVIDIA GB10:48"):
            with self.subTest(devices=devices):
                args = ["--m", "128", "--n", "256", "--k", "1024", "--max-attempts", "2", "--sync-proof-submit"]
                run = self.mine({"default": start(params=shape)}, args, devices=devices, backend=None)
                self.assertEqual(run.code, 0, run.describe())
                self.assertIn("backend=blackwell_native_sm120", run.messages("miner"), run.describe())
                self.assertIn("blackwell rank override: mining rank=256 regardless of pool", run.messages("miner"))
                self.assert_shares_verified(run)
                self.pool.stop()
                self.pool = None

    def test_hopper_mines_and_every_share_verifies(self):
        args = shape_args(HOPPER_SHAPE) + ["--max-attempts", "3", "--password", "x;d=1000000"]
        run = self.mine({"default": start(params=HOPPER_SHAPE)}, args, devices=HOPPER, backend=None, env=HOPPER_ENV)
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("backend=hopper_sm90", run.messages("miner"), run.describe())
        # The CPU device refuses a tensor map over address 0 as a driver does:
        # no map of the search may be refused on any attempt.
        self.assertNotIn("Failed to initialize the TMA descriptor", run.out + run.err, run.describe())
        submitted = self.assert_shares_verified(run)
        self.assertEqual(len(run.messages("share", "found_candidate rows=2 cols=64 ")), len(submitted), run.describe())
        self.pool.stop()
        self.pool = None

        # Every share replayed on the CPU: the kernel's transcript is a warpgroup
        # fragment of its tile (rows R and R + 8, every fourth column pair).
        # This run takes the CPU device's second completion schedule: TMA bytes
        # and wgmma accumulators land at issue.
        run = self.mine({"default": start(params=HOPPER_SHAPE)},
                        shape_args(HOPPER_SHAPE) + ["--max-attempts", "2", "--debug-log"],
                        devices=HOPPER, backend=None,
                        env=dict(HOPPER_ENV, HEADLESS_MINER_DEBUG_TRANSCRIPT="1", KORVANE_SIM_ASYNC_AT_ISSUE="1"))
        self.assertEqual(run.code, 0, run.describe())
        found = run.messages("share", "found_candidate ")
        self.assertGreaterEqual(len(found), 1, run.describe())
        self.assertEqual(run.messages("jackpot_verify"), ["ok"] * len(found), run.describe())
        for line in run.messages("transcmp", "TRANSCMP "):
            fields = dict(f.split("=", 1) for f in line.split(" ")[1:] if "=" in f)
            self.assertEqual(fields["gpu_found_hash"], fields["cpu_cumulative"], line)
            self.assertIn(" match=row_group=", line)
            rows_opened = [int(r) for r in fields["a_rows"].split(",")]
            self.assertEqual(rows_opened[1] - rows_opened[0], 8, line)
        self.assert_shares_verified(run)
        self.pool.stop()
        self.pool = None

        run = self.mine({"default": start(params=HOPPER_SHAPE)},
                        shape_args(HOPPER_SHAPE) + ["--max-attempts", "1", "--password", "x;d=500000"],
                        devices=HOPPER, backend=None, env=HOPPER_ENV)
        self.assertEqual(run.code, 1, run.describe())
        self.assertIn('error="Hopper requires a minimum static difficulty of 1000000; got d=500000. Raise the d= value '
                      'in --stratum-password (e.g. ...;d=1000000) or omit d= to use pool vardiff."',
                      run.messages("miner"), run.describe())
        self.assertEqual(self.events("share_ok"), [])

    def test_async_submitter(self):
        run = self.mine({"default": start()}, shape_args() + ["--max-attempts", "4", "--status-interval", "2"])
        self.assertEqual(run.code, 0, run.describe())
        found = run.messages("share", "found_candidate rows=2 cols=64 ")
        self.assertGreaterEqual(len(found), 1, run.describe())
        # The submitter drains before the run ends: every candidate reached the pool.
        self.assertEqual(len(self.assert_shares_verified(run)), len(found), run.describe())
        self.assertIn("gpu_plainproof=true async_submit=true job_refresh_attempts=1", run.messages("proof"))
        self.assertIn("workspace_ready reason=pool_profile profile_m=128 profile_n=128 profile_k=1024 rank=128 "
                      "estimated_vram_bytes=2855403520", run.messages("miner"))
        status = run.messages("miner", "status attempts=")
        self.assertEqual([s.split()[1] for s in status], ["attempts=2", "attempts=4"], run.describe())
        for s in status:
            self.assertRegex(s, r"^status attempts=\d+ hits=\d+ hashrate_th_s=\d+\.\d\d tmac_s=\d+\.\d\d"
                                r"( share_equiv_th_s=\d+\.\d\d share_equiv_tmac_s=\d+\.\d\d)?$")

    def test_sync_submit(self):
        run = self.mine({"default": start()}, shape_args() + ["--max-attempts", "4", "--sync-proof-submit",
                                                              "--debug-log", "--status-interval", "1"])
        self.assertEqual(run.code, 0, run.describe())
        self.assert_shares_verified(run)
        self.assertEqual(run.messages("proof", "gpu_plainproof=true"), [])
        self.assertGreaterEqual(len(run.messages("proof", "plainproof backend=gpu raw_bytes=")), 1, run.describe())
        # In the mining thread a share is submitted before the attempt's status
        # line: the share part appears from the first line after it, never before.
        shared = False
        statuses = 0
        for message in run.messages():
            if message.startswith("submitted job="):
                shared = True
            elif message.startswith("status attempts="):
                statuses += 1
                self.assertEqual("share_equiv_th_s=" in message, shared, message)
        self.assertEqual(statuses, 4, run.describe())

    def test_volta_on_compute_capability_7_0(self):
        # No forced backend: compute capability 7.0 picks volta_sm70, and every
        # module it launches (fill, tensor hash, noise, search, proof) has code there.
        run = self.mine({"default": start()}, shape_args() + ["--max-attempts", "3", "--sync-proof-submit"],
                        devices=VOLTA, backend=None)
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("backend=volta_sm70", run.messages("miner"), run.describe())
        self.assert_shares_verified(run)

    def test_two_devices(self):
        run = self.mine({"default": start()},
                        shape_args() + ["--max-attempts", "2", "--devices", "0,1", "--worker", "w{index}",
                                        "--password", "secret;d=5,7"],
                        devices=CMP + ";" + CMP)
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("starting_multi_gpu devices=0,1", run.messages("miner"))
        self.assertEqual(sorted(run.messages("miner", "per_device_pool_password=")),
                         ['per_device_pool_password="***;d=5"', 'per_device_pool_password="***;d=7"'])
        self.assertNotIn("secret", run.out + run.err)
        authorize = [l for _, l in self.pool.received if '"mining.authorize"' in l]
        self.assertEqual(len(authorize), 2)
        self.assertTrue(any(ADDRESS + '.rig.w0"' in l and '"secret;d=5"' in l for l in authorize), authorize)
        self.assertTrue(any(ADDRESS + '.rig.w1"' in l and '"secret;d=7"' in l for l in authorize), authorize)
        labels = {l[1] for l in run.lines if l[3].startswith("status attempts=") or l[3].startswith("backend=")}
        self.assertEqual(labels, {"0:NVIDIA CMP 170HX", "1:NVIDIA CMP 170HX"}, run.describe())
        self.assert_shares_verified(run)

    def test_two_devices_password_line_writes_no_difficulty_text(self):
        # A d= entry that is not one number through its end is the password's own
        # text: the per-device line writes d=*** for it, and no line writes it,
        # given by option or by variable, in either position of the list.
        secret = "s3cr3tZ"
        rows = [  # (where the password is given, the password, each device's d= field as the pool gets it)
            ("--password", "Pw7;d=2000000," + secret, ["d=2000000", "d=" + secret]),
            ("--password", "Pw7;d=%s,2000000" % secret, ["d=" + secret, "d=2000000"]),
            ("HEADLESS_MINER_PASSWORD", "Pw7;d=2000000%s,5" % secret, ["d=2000000" + secret, "d=5"]),
            ("HEADLESS_MINER_PASSWORD", "Pw7;d=5," + secret, ["d=5", "d=" + secret]),
            ("HEADLESS_MINER_PASSWORD", "Pw7;d=2e6,5", ["d=2e6", "d=5"]),
        ]
        for source, password, fields in rows:
            with self.subTest(source=source, password=password):
                args = shape_args() + ["--max-attempts", "1", "--devices", "0,1", "--sync-proof-submit"]
                env = {}
                if source == "--password":
                    args += ["--password", password]
                else:
                    env[source] = password
                run = self.mine({"default": start()}, args, devices=CMP + ";" + CMP, env=env)
                self.assertEqual(run.code, 0, run.describe())
                shown = ['per_device_pool_password="***;%s"' % (f if secret not in f else "d=***") for f in fields]
                self.assertEqual(sorted(run.messages("miner", "per_device_pool_password=")), sorted(shown),
                                 run.describe())
                self.assertNotIn(secret, run.out + run.err)
                self.assertNotIn("Pw7", run.out + run.err)
                # The pool still gets each device's password whole.
                authorize = sorted(l for _, l in self.pool.received if '"mining.authorize"' in l)
                self.assertEqual(len(authorize), 2, authorize)
                for field in fields:
                    self.assertTrue(any('"Pw7;%s"' % field in l for l in authorize), (field, authorize))
                self.pool.stop()
                self.pool = None

    def test_job_change_drops_obsolete_work(self):
        serve = [{"op": "serve", "submit": "verify", "submits": 1},
                 {"op": "notify", "job_id": "job2", "nbits": EASY, "clean": True},
                 {"op": "serve", "submit": "verify"}]
        run = self.mine({"default": start(serve=serve)},
                        shape_args() + ["--max-attempts", "6", "--debug-log", "--sync-proof-submit"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("job_update previous=job1 previous_generation=1 next=job2 next_generation=2 clean=true "
                      "action=drop_obsolete_work", run.messages("pool"), run.describe())
        self.assertIn("dropped reason=obsolete_job stage=found_candidate job=job1 generation=1 active_generation=2",
                      run.messages("share"), run.describe())
        self.assertTrue(any("job2" in e[2] for e in self.events("share_ok")), run.describe())
        self.assert_shares_verified(run)

    def test_new_shape_rebuilds_the_workspace(self):
        # k is the pool's to choose (m, n and rank are the run's).
        longer = dict(SHAPE, k=2048)
        serve = [{"op": "serve", "submit": "verify", "submits": 1}, {"op": "params", **longer},
                 {"op": "notify", "job_id": "job2", "nbits": "1e3fffff"}, {"op": "serve", "submit": "verify"}]
        run = self.mine({"default": start(serve=serve)}, shape_args() + ["--max-attempts", "6", "--sync-proof-submit"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertIn("workspace_ready reason=pool_profile_change profile_m=128 profile_n=128 profile_k=2048 rank=128 "
                      "estimated_vram_bytes=2855403520", run.messages("miner"), run.describe())
        self.assertTrue(any("job2" in e[2] for e in self.events("share_ok")), run.describe())
        self.assert_shares_verified(run)

    def test_pool_restart_reconnects(self):
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 1}, {"op": "close"}])
        run = self.mine({"connections": [first], "default": start()},
                        shape_args() + ["--max-attempts", "6", "--sync-proof-submit"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertGreaterEqual(len({e[0] for e in self.events("accept")}), 2, run.describe())
        self.assertTrue(any(e[0] >= 1 for e in self.events("share_ok")), run.describe())
        self.assert_shares_verified(run)

    def test_debug_transcript_replays_every_share(self):
        # Every backend whose search this build holds, volta_sm70 on 7.0, and the
        # tensor-core backends (one tile column each).
        rows = [row + (128,) for row in FORCED_BACKENDS + [("volta", VOLTA, "volta_sm70")]]
        rows += TENSOR_CORE_BACKENDS
        for word, devices, table, n in rows:
            with self.subTest(backend=table, devices=devices):
                shape = dict(SHAPE, n=n)
                run = self.mine({"default": start(params=shape)},
                                shape_args(shape) + ["--max-attempts", "2", "--debug-log"],
                                devices=devices, backend=word, env={"HEADLESS_MINER_DEBUG_TRANSCRIPT": "1"})
                self.assertEqual(run.code, 0, run.describe())
                found = run.messages("share", "found_candidate ")
                self.assertGreaterEqual(len(found), 1, run.describe())
                self.assertEqual(run.messages("jackpot_verify"), ["ok"] * len(found), run.describe())
                transcmp = run.messages("transcmp", "TRANSCMP ")
                self.assertEqual(len(transcmp), len(found), run.describe())
                sm12 = devices.startswith("12.")
                for line, candidate in zip(transcmp, found):
                    fields = dict(f.split("=", 1) for f in line.split(" ")[1:] if "=" in f)
                    # The CPU replay of the reported candidate's rows is the kernel's
                    # hash, and the candidate is a raw 2 x 64 fragment of its tile, or
                    # on compute capability 12 an 8 x 16 sub-tile (whose report the
                    # CPU resolve turns into the share: the first sub-tile in its
                    # scan order that meets the target, not always the reported one).
                    self.assertEqual(fields["gpu_found_hash"], fields["cpu_cumulative"], line)
                    self.assertEqual(fields["gpu_found_hash"], fields["kernel_transcript_hash"], line)
                    rows_opened = [int(r) for r in fields["a_rows"].split(",")]
                    if sm12:
                        self.assertIn(" match=sm12 row_group=0 ", line)
                        self.assertEqual((fields["h"], fields["w"]), ("8", "16"), line)
                        self.assertEqual([r - rows_opened[0] for r in rows_opened], list(range(0, 128, 16)), line)
                    else:
                        self.assertEqual(candidate.split("kernel_hash=")[1], fields["gpu_found_hash"], line)
                        self.assertIn(" match=raw row_group=", line)
                        self.assertEqual((fields["h"], fields["w"]), ("2", "64"), line)
                        self.assertEqual(rows_opened[1] - rows_opened[0], 32, line)
                    self.assertEqual(len(fields["b_cols"].split(",")), 12, line)
                    self.assertEqual(len(fields["gpu_noised_a0"].split(",")), 8, line)
                # The results travel with each proof into the submitter's line.
                proofs = run.messages("proof", "plainproof backend=gpu ")
                self.assertEqual(len(proofs), len(found), run.describe())
                for proof in proofs:
                    self.assertIn(" kernel_transcript_match=" + ("sm12" if sm12 else "raw") + " row_group=", proof)
                self.assert_shares_verified(run)
                self.pool.stop()
                self.pool = None

    def test_refused_share_keeps_mining(self):
        run = self.mine({"default": start(serve=[{"op": "serve", "submit": "error"}])},
                        shape_args() + ["--max-attempts", "3", "--sync-proof-submit"])
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(run.messages("share", "submitted job="), [])
        self.assertGreaterEqual(len(run.messages("share", "dropped reason=stratum_reconnect")), 1, run.describe())


def main():
    """Runs the script's tests; exit 77 (a skip) when nothing ran, as outside
    the CPU-device build."""
    outcome = unittest.main(verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if outcome.skipped and outcome.testsRun <= len(outcome.skipped) else 0)


if __name__ == "__main__":
    main()
