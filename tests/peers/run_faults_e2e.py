#!/usr/bin/env python3
"""korvane's run under faults of its own, end to end: the CPU-device build
mines against the loopback test pool (which verifies every share) while a
launch fails on one device, while a signal asks it to stop, or while the pool
sends text made to drive a terminal or forge log keys.

Each test reads the binary's log lines and the pool's record. Every share the
miner finds must end in a "submitted" or "dropped" line (in the xk native
loop: an "accepted" line, a "dropped" line, or its status line's count of the
shares its full queue refused).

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
from mining_e2e import ADDRESS, BINARY, CMP, CPU_DEVICE, HANG, LINE, PoolMiningCase, Run, shape_args, start  # noqa: E402
from pool_link_e2e import accounted_shares  # noqa: E402
from test_pool import TestPool  # noqa: E402
from xk_mining_e2e import VERIFY, XK_ENV  # noqa: E402
from xk_mining_e2e import start as xk_start  # noqa: E402

NOISE_FAILURE = "noise_gen: CUDA error: unspecified launch failure at gemm/noise_generation_host:54"


def ended_run(proc, paths, args, peer=None):
    """The Run of a binary started with stdout and stderr in the files of
    paths ("out", "err"): killed if it still runs, its exit code and the
    files' texts, once the peer (a test pool) has judged every share and seen
    every connection close. A peer that cannot say so (the test gateway) gets
    a moment to record the last close."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    if hasattr(peer, "wait_settled"):
        peer.wait_settled()
    else:
        time.sleep(0.2)
    texts = {}
    for name, path in paths.items():
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            texts[name] = f.read()
    return Run(subprocess.CompletedProcess(args, proc.returncode, texts["out"], texts["err"]))


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class RunFaults(PoolMiningCase):
    def run_binary(self, args, devices=CMP, env=None, timeout=HANG):
        """An offline run (no pool) to its end."""
        cmd = [BINARY, "--force-backend", "cmp170hx-scalar"] + args
        return Run(subprocess.run(cmd, env=self.environment(devices, env), capture_output=True, text=True,
                                  errors="surrogateescape", timeout=timeout))

    def start_binary(self, args, out_path, err_path, devices=CMP, env=None, backend="cmp170hx-scalar"):
        """The binary in the background, stdout and stderr into files; a variable
        that env sets to None is taken out of the environment."""
        full_env = {k: v for k, v in self.environment(devices, env).items() if v is not None}
        cmd = [BINARY] + (["--force-backend", backend] if backend else []) + args
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            return subprocess.Popen(cmd, stdout=out, stderr=err, env=full_env)

    def test_failed_noise_launch_ends_only_its_device(self):
        # Device 1's first noise launch fails; device 0 mines on to its limit.
        run = self.mine({"default": start()},
                        shape_args() + ["--max-attempts", "3", "--status-interval", "3", "--devices", "0,1",
                                        "--sync-proof-submit"],
                        devices=CMP + ";" + CMP, env={"KORVANE_SIM_FAULTS": "kernel=NoiseGenerationKernel@1"})
        self.assertEqual(run.code, 1, run.describe())
        errors = [l for l in run.lines if l[0] == "ERROR"]
        self.assertEqual(errors, [("ERROR", "1:NVIDIA CMP 170HX", "miner", 'error="%s"' % NOISE_FAILURE)],
                         run.describe())
        statuses = {l[1]: l[3] for l in run.lines if l[3].startswith("status attempts=")}
        self.assertEqual(set(statuses), {"0:NVIDIA CMP 170HX"}, run.describe())
        self.assertTrue(statuses["0:NVIDIA CMP 170HX"].startswith("status attempts=3 "), run.describe())
        submitted = run.messages("share", "submitted job=")
        self.assertGreaterEqual(len(submitted), 1, run.describe())
        self.assertEqual(len(self.events("share_ok")), len(submitted), run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())

    def test_refusal_text_cannot_drive_the_terminal_or_add_keys(self):
        # The refusal carries U+009B (CSI as a C1 control), a lone 0x9b byte, an
        # escape, quotes that would close error="..." and a backslash.
        refusal = ('{"id":{id},"result":null,"error":[23,"no\u009b[2J\udc9b\x1b[31m\\" forged=1 \\\\",null]}')
        run = self.mine({"default": start(serve=[{"op": "serve", "submit": {"line": refusal}}])},
                        shape_args() + ["--max-attempts", "2", "--sync-proof-submit"])
        self.assertEqual(run.code, 0, run.describe())
        written = ('error="Stratum error response: {\\x22id\\x22:%d,\\x22result\\x22:null,\\x22error\\x22:[23,'
                   '\\x22no\\xc2\\x9b[2J\\x9b\\x1b[31m\\x5c\\x22 forged=1 \\x5c\\x5c\\x22,null]}" '
                   'action=drop_share_keep_conn')
        refused = run.messages("pool", "submit_error job=job1 ")
        self.assertGreaterEqual(len(refused), 1, run.describe())
        for i, message in enumerate(refused):
            self.assertTrue(message.endswith(written % (4 + i)), message)
        for raw in ("\u009b", "\udc9b", "\x1b", '\\"'):
            self.assertNotIn(raw, run.out + run.err)
        # Every found share ends in a drop line.
        self.assertEqual(len(run.messages("share", "dropped reason=stratum_reconnect")),
                         len(run.messages("share", "found_candidate ")), run.describe())

    def test_shape_the_backend_cannot_search_is_refused_before_any_launch(self):
        refused = ('error="cmp170hx_scalar_int cannot search m=7 n=128 k=1024 rank=128: '
                   'm must be a multiple of 128"')
        args = ["--m", "7", "--n", "128", "--k", "1024", "--rank", "128", "--max-attempts", "1"]
        for pool in (False, True):
            with self.subTest(pool=pool):
                run = (self.mine({"default": start()}, args) if pool else
                       self.run_binary(["--dry-run"] + args))
                self.assertEqual(run.code, 1, run.describe())
                self.assertEqual(run.messages("miner", "error="), [refused], run.describe())
                self.assertEqual(run.messages("miner", "workspace_ready"), [], run.describe())
                self.assertNotIn("korvane sim:", run.err)  # nothing reached the device as a bad argument
                if pool:
                    self.assertEqual(self.events("accept"), [], run.describe())

    def test_hash_tuning_outside_32_bits_is_refused_as_typed(self):
        # A tuning number never runs as its low 32 bits: 2^32 + 256 is no 256.
        # TOVIN_HASH_STAGES is read only where the hash's TMA path runs (9.x to 11.x).
        threads = ". Supported values are: 128, 256, 512"
        rows = [  # (device, variable, value, the run's refusal or None for a run that mines)
            (CMP, "TOVIN_HASH_THREADS", "4294967552", "Unsupported threads_per_block: 4294967552" + threads),
            (CMP, "TOVIN_HASH_THREADS", "-1", "Unsupported threads_per_block: -1" + threads),
            (CMP, "TOVIN_HASH_LEAVES", "+4294967296",
             "Unsupported leaves_per_mt_block: +4294967296. Supported values are: 256, 512, 1024"),
            (CMP, "TOVIN_HASH_STAGES", "-1", None),
            (mining_e2e.HOPPER, "TOVIN_HASH_STAGES", "-1", "Unsupported num_stages: -1. Supported values are: 2, 3, 4"),
        ]
        for devices, variable, value, refusal in rows:
            with self.subTest(devices=devices, variable=variable, value=value):
                hopper = devices == mining_e2e.HOPPER
                args = mining_e2e.shape_args(mining_e2e.HOPPER_SHAPE if hopper else mining_e2e.SHAPE)
                cmd = [BINARY, "--dry-run", "--max-attempts", "1", "--status-interval", "1"] + args
                cmd += [] if hopper else ["--force-backend", "cmp170hx-scalar"]
                env = dict(mining_e2e.HOPPER_ENV, **{variable: value})
                run = Run(subprocess.run(cmd, env=self.environment(devices, env), capture_output=True, text=True,
                                         timeout=HANG))
                if refusal is None:
                    self.assertEqual(run.code, 0, run.describe())
                    self.assertEqual(len(run.messages("miner", "status attempts=1 ")), 1, run.describe())
                else:
                    self.assertEqual(run.code, 1, run.describe())
                    self.assertEqual(run.messages("miner", "error="), ['error="%s"' % refusal], run.describe())
                    self.assertEqual(run.messages("miner", "workspace_ready"), [], run.describe())

    def test_benchmark_without_split_operations_is_refused_before_allocating(self):
        # The benchmark needs the split operations that this backend lacks.
        run = self.run_binary(shape_args() + ["--dry-run", "--benchmark-headless-only"])
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.messages("miner", "error="),
                         ['error="--benchmark-headless-only requires split sparse/headless backend"'], run.describe())
        self.assertEqual(run.messages("miner", "workspace_ready"), [], run.describe())

    def test_thread_the_system_refuses_is_named(self):
        # Started by "unshare -p" without --fork, the process stays outside the
        # new PID namespace that its children would enter, and the system
        # refuses every thread it starts (EINVAL). The run ends at its first
        # thread, and the error says which thread could not start.
        try:
            probe = subprocess.run(["unshare", "-p", "true"], capture_output=True, timeout=HANG)
        except FileNotFoundError:
            self.skipTest("no unshare command")
        if probe.returncode != 0:
            self.skipTest("unshare -p refused here: %s" % probe.stderr.decode(errors="replace").strip())
        cmd = ["unshare", "-p", BINARY, "--force-backend", "cmp170hx-scalar"] + shape_args() + [
            "--dry-run", "--max-attempts", "1"]
        env = self.environment()
        # Under AddressSanitizer the leak check at exit starts a thread of its
        # own, which the system refuses here too, and waits for it forever.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        run = Run(subprocess.run(cmd, env=env, capture_output=True, text=True,
                                 errors="surrogateescape", timeout=HANG))
        self.assertEqual(run.code, 1, run.describe())
        errors = [l for l in run.lines if l[0] == "ERROR"]
        self.assertEqual(len(errors), 1, run.describe())
        self.assertEqual(errors[0][1:3], ("system", "miner"), run.describe())
        self.assertRegex(errors[0][3], r'^error="could not start the [a-z ]+ thread: Invalid argument"$',
                         run.describe())
        self.assertEqual(run.messages("miner", "starting "), [], run.describe())

    # -- signals ------------------------------------------------------------------
    def wait_for_lines(self, proc, path, text, count):
        """Waits until the file holds count lines containing text; False once the
        process has ended without them (or after ten minutes, a hang)."""
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            ended = proc.poll() is not None
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                if sum(text in line for line in f) >= count:
                    return True
            if ended:
                return False
            time.sleep(0.05)
        return False

    def signalled_run(self, args, signals, wait_for, scenario=None, devices=CMP, **binary):
        """Starts the binary with stdout and stderr in files (with a pool when a
        scenario is given, else offline), waits for wait_for = (stream, text,
        count), sends the signals (each after the previous one's stop line) and
        returns the Run, its stdout as the file holds it."""
        with tempfile.TemporaryDirectory() as d:
            paths = {"out": os.path.join(d, "out"), "err": os.path.join(d, "err")}
            if scenario is not None:
                self.pool = TestPool(scenario)
                args = ["--pool", "127.0.0.1", "--stratum-port", str(self.pool.start()), "--address",
                        ADDRESS + ".rig"] + args
            else:
                args = ["--dry-run"] + args
            proc = self.start_binary(args, paths["out"], paths["err"], devices, **binary)
            try:
                stream, text, count = wait_for
                self.assertTrue(self.wait_for_lines(proc, paths[stream], text, count),
                                "the run ended before %d lines with %r" % (count, text))
                for i, sig in enumerate(signals):
                    if i > 0:
                        self.assertTrue(self.wait_for_lines(proc, paths["out"], "stop_requested signal=", 1))
                    proc.send_signal(sig)
                    self.last_signal_at = time.monotonic()
                code = proc.wait(timeout=HANG)
                self.ended_at = time.monotonic()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if self.pool:
                self.pool.wait_settled()  # every connection closed, every share judged
            texts = {}
            for name, path in paths.items():
                with open(path, encoding="utf-8", errors="surrogateescape") as f:
                    texts[name] = f.read()
            return Run(subprocess.CompletedProcess(args, code, texts["out"], texts["err"]))

    def assert_stopped_cleanly(self, run, name):
        """Exit 0, every stdout line whole, one stop line and the closing line last."""
        self.assertEqual(run.code, 0, run.describe())
        self.assertTrue(run.out.endswith("\n"), run.describe())
        lines = run.out.splitlines()
        self.assertTrue(all(LINE.match(line) for line in lines), run.describe())
        self.assertEqual(len(run.messages("miner", "stop_requested signal=%s " % name)), 1, run.describe())
        self.assertTrue(lines[-1].endswith(" gpu=system component=miner stopped signal=%s result=0" % name),
                        run.describe())
        return lines

    def assert_pool_verified_what_was_sent(self, run, sent):
        """The pool verified every share logged as sent, and at most one more:
        the one in flight when the stop's deadline shut the connection, whose
        answer never came (it is logged as dropped)."""
        cut = 1 if run.messages("share", "dropped reason=pool_unavailable_at_stop ") else 0
        self.assertIn(len(self.events("share_ok")) - len(sent), range(cut + 1), run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())

    def test_first_signal_stops_after_the_attempt_and_no_line_is_lost(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                run = self.signalled_run(shape_args() + ["--status-interval", "1"], [sig],
                                         ("out", "status attempts=", 3))
                lines = self.assert_stopped_cleanly(run, name)
                # The attempt under way completes (its status line), and no other starts.
                stop = [i for i, line in enumerate(lines) if "stop_requested" in line][0]
                self.assertLessEqual(len([l for l in lines[stop:] if "status attempts=" in l]), 1, run.describe())
                self.assertEqual(run.err, "", run.describe())

    def test_sigterm_with_shares_queued_accounts_for_every_share(self):
        # The pool answers each share slowly, so found shares queue behind the
        # submitter; the stop sends what it holds and drops nothing silently.
        serve = [{"op": "serve", "submit": "verify", "reply_delay_ms": 250}]
        for devices, extra in ((CMP, []), (CMP + ";" + CMP, ["--devices", "0,1"])):
            with self.subTest(devices=devices):
                run = self.signalled_run(shape_args() + extra, [signal.SIGTERM], ("out", "found_candidate ", 8),
                                         scenario={"default": start(serve=serve)}, devices=devices)
                self.assert_stopped_cleanly(run, "SIGTERM")
                found = run.messages("share", "found_candidate ")
                self.assertGreaterEqual(len(found), 8, run.describe())
                self.assertEqual(accounted_shares(run), len(found), run.describe())
                submitted = run.messages("share", "submitted job=")
                self.assert_pool_verified_what_was_sent(run, submitted)
                self.pool.stop()
                self.pool = None

    def test_sigterm_stops_the_xk_loops(self):
        # xk on (the simulated 8.6 card's default). The native loop: the pool
        # answers each share slowly, so the submit thread holds shares when
        # SIGTERM comes; each candidate is verified first ("valid=1" on stderr).
        # The xk pipeline loop submits each attempt's share before its status line.
        serve = [{"op": "serve", "submit": "verify", "reply_delay_ms": 250}]
        env = dict(XK_ENV, TOVIN_XK_OFF=None, TOVIN_XK_VERIFY="1")
        loops = (("native", {}, ("err", "valid=1", 6)),
                 ("pipeline", {"TOVIN_XK_PIPELINE": ""}, ("out", "submitted job=", 3)))
        for loop, loop_env, wait_for in loops:
            with self.subTest(loop=loop):
                run = self.signalled_run(["--status-interval", "1", "--debug-log"], [signal.SIGTERM], wait_for,
                                         scenario={"default": xk_start(serve=serve)},
                                         devices=XK_ENV["KORVANE_SIM_DEVICES"], env=dict(env, **loop_env), backend=None)
                self.assert_stopped_cleanly(run, "SIGTERM")
                gate = "xk_pipeline_gate xk_on=1 use_stratum=1 dry_run=0 env=%d" % (loop == "pipeline")
                self.assertIn(gate, run.messages("xk"), run.describe())
                # Every attempt logs its status line: the last one counts every share
                # found (and in the native loop those its full queue refused).
                last = run.messages("miner", "status attempts=")[-1]
                hits = int(re.search(r" hits=(\d+) ", last).group(1))
                dropped = run.messages("share", "dropped reason=")
                if loop == "native":
                    refused = int(re.search(r" rejected=0 dropped=(\d+) ", last).group(1))
                    verified = VERIFY.findall(run.err)
                    self.assertGreaterEqual(hits, 6, run.describe())
                    self.assertEqual(len(verified), hits, run.describe())
                    self.assertTrue(all(v[3] == "1" for v in verified), run.describe())
                    sent = run.messages("share", "accepted job=")
                    self.assertEqual(len(sent) + len(dropped) + refused, hits, run.describe())
                else:
                    sent = run.messages("share", "submitted job=")
                    self.assertGreaterEqual(hits, 3, run.describe())
                    self.assertEqual(len(sent) + len(dropped), hits, run.describe())
                self.assert_pool_verified_what_was_sent(run, sent)
                self.pool.stop()
                self.pool = None

    def test_sigterm_stops_the_pipelines(self):
        # A split backend (simulated RTX 3080, ampere_sm8x, xk off): the pool
        # pipeline with the pool answering each share slowly, so shares queue
        # behind the submitter when SIGTERM comes; the offline pipeline and the
        # headless benchmark stop after the search under way.
        ampere = "8.6:NVIDIA GeForce RTX 3080:68"
        serve = [{"op": "serve", "submit": "verify", "reply_delay_ms": 250}]
        run = self.signalled_run(shape_args() + ["--status-interval", "1"], [signal.SIGTERM],
                                 ("out", "found_candidate ", 6), scenario={"default": start(serve=serve)},
                                 devices=ampere, backend=None)
        self.assert_stopped_cleanly(run, "SIGTERM")
        found = run.messages("share", "found_candidate ")
        self.assertGreaterEqual(len(found), 6, run.describe())
        # Every hit is a share (the easy target) that ends submitted or dropped.
        self.assertEqual(accounted_shares(run), len(found), run.describe())
        submitted = run.messages("share", "submitted job=")
        self.assertGreaterEqual(len(submitted), 1, run.describe())
        self.assert_pool_verified_what_was_sent(run, submitted)
        self.pool.stop()
        self.pool = None
        for args, wait_for in ((["--status-interval", "1"], ("out", "status attempts=", 3)),
                               (["--benchmark-headless-only", "--max-attempts", "100000", "--status-interval", "1"],
                                ("out", "headless_only_status attempts=", 3))):
            with self.subTest(args=args[0]):
                run = self.signalled_run(shape_args() + args, [signal.SIGTERM], wait_for, devices=ampere,
                                         backend=None)
                lines = self.assert_stopped_cleanly(run, "SIGTERM")
                stop = [i for i, line in enumerate(lines) if "stop_requested" in line][0]
                self.assertLessEqual(len([l for l in lines[stop:] if "status" in l]), 1, run.describe())
                if "--benchmark-headless-only" in args:
                    final = run.messages("benchmark", "headless_only_final attempts=")
                    self.assertEqual(len(final), 1, run.describe())
                    self.assertLess(int(final[0].split()[1].split("=")[1]), 100000, run.describe())

    def test_signal_while_the_pool_is_down_ends_the_wait(self):
        # Every connection is refused at once: the run waits in its reconnect back-off.
        refuse = [{"op": "close"}]
        run = self.signalled_run(shape_args(), [signal.SIGTERM], ("err", "reconnect_failed ", 2),
                                 scenario={"default": refuse})
        self.assert_stopped_cleanly(run, "SIGTERM")
        self.assertEqual(len(run.messages("miner", "stopped_waiting_for_pool error=")), 1, run.describe())
        self.assertEqual(run.messages("miner", "error="), [], run.describe())


if __name__ == "__main__":
    mining_e2e.main()
