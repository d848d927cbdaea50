#!/usr/bin/env python3
"""korvane's run under faults of its own, end to end: the CPU-device build
mines against the loopback test pool (which verifies every share) while a
launch fails on one device, while a signal asks it to stop, or while the pool
sends text made to drive a terminal or forge log keys.

Each test reads the binary's log lines and the pool's record. Every share the
miner finds must end in a "submitted" or "dropped" line.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mining_e2e import ADDRESS, BINARY, CMP, CPU_DEVICE, LINE, Run, shape_args, start  # noqa: E402
from test_pool import TestPool  # noqa: E402

NOISE_FAILURE = "noise_gen: CUDA error: unspecified launch failure at gemm/noise_generation_host:54"


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class RunFaults(unittest.TestCase):
    def setUp(self):
        self.pool = None

    def tearDown(self):
        if self.pool:
            self.pool.stop()

    def environment(self, devices, env):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("HEADLESS_MINER_", "KORVANE_SIM_"))}
        full_env.update({"KORVANE_SIM_DEVICES": devices, "TOVIN_XK_OFF": "1"})
        full_env.update(env or {})
        return full_env

    def run_binary(self, args, devices=CMP, env=None, timeout=300):
        cmd = [BINARY, "--force-backend", "cmp170hx-scalar"] + args
        return Run(subprocess.run(cmd, env=self.environment(devices, env), capture_output=True, text=True,
                                  errors="surrogateescape", timeout=timeout))

    def start_binary(self, args, out_path, err_path, devices=CMP, env=None):
        """The binary in the background, stdout and stderr into files."""
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            return subprocess.Popen([BINARY, "--force-backend", "cmp170hx-scalar"] + args, stdout=out, stderr=err,
                                    env=self.environment(devices, env))

    def mine(self, scenario, args, devices=CMP, env=None, timeout=300):
        self.pool = TestPool(scenario)
        port = self.pool.start()
        run = self.run_binary(["--pool", "127.0.0.1", "--stratum-port", str(port), "--address", ADDRESS + ".rig"] +
                              args, devices, env, timeout)
        time.sleep(0.2)  # let the pool record the last close
        return run

    def events(self, word):
        return [e for e in self.pool.events if e[1] == word]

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
        run = self.run_binary(["--dry-run", "--m", "7", "--n", "128", "--k", "1024", "--rank", "128",
                               "--max-attempts", "1"])
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.messages("miner", "error="),
                         ['error="cmp170hx_scalar_int cannot search m=7 n=128 k=1024 rank=128: '
                          'm must be a multiple of 128"'], run.describe())
        self.assertEqual(run.messages("miner", "workspace_ready"), [], run.describe())
        self.assertNotIn("korvane sim:", run.err)  # nothing reached the device as a bad argument

    def test_modes_a_run_cannot_take_are_refused_before_allocating(self):
        # The benchmark needs the split operations that this backend lacks.
        run = self.run_binary(shape_args() + ["--dry-run", "--benchmark-headless-only"])
        self.assertEqual(run.code, 1, run.describe())
        self.assertEqual(run.messages("miner", "error="),
                         ['error="--benchmark-headless-only requires split sparse/headless backend"'], run.describe())
        self.assertEqual(run.messages("miner", "workspace_ready"), [], run.describe())

    # -- signals ------------------------------------------------------------------
    def wait_for_lines(self, path, text, count, timeout=60):
        """Waits until the file holds count lines containing text; False on timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                if sum(text in line for line in f) >= count:
                    return True
            time.sleep(0.05)
        return False

    def signalled_run(self, args, signals, wait_text, wait_count=1):
        """Starts an offline run with stdout and stderr in files, waits for wait_text,
        sends the signals (each after the previous one's stop line), and returns
        (exit code, stdout text, stderr text)."""
        with tempfile.TemporaryDirectory() as d:
            out_path, err_path = os.path.join(d, "out"), os.path.join(d, "err")
            proc = self.start_binary(["--dry-run"] + args, out_path, err_path)
            try:
                self.wait_for_lines(out_path, wait_text, wait_count)
                for i, sig in enumerate(signals):
                    if i > 0:
                        self.wait_for_lines(out_path, "stop_requested signal=", 1, timeout=10)
                    proc.send_signal(sig)
                code = proc.wait(timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            with open(out_path, encoding="utf-8", errors="surrogateescape") as f:
                out = f.read()
            with open(err_path, encoding="utf-8", errors="surrogateescape") as f:
                err = f.read()
            return code, out, err

    def test_first_signal_stops_after_the_attempt_and_no_line_is_lost(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                code, out, err = self.signalled_run(shape_args() + ["--status-interval", "1"], [sig],
                                                    "status attempts=", wait_count=3)
                description = "exit %s\n--- stdout\n%s--- stderr\n%s" % (code, out[-3000:], err[-2000:])
                self.assertEqual(code, 0, description)
                self.assertTrue(out.endswith("\n"), description)
                lines = out.splitlines()
                self.assertTrue(all(LINE.match(line) for line in lines), description)
                stop = [i for i, line in enumerate(lines) if "component=miner stop_requested signal=%s " % name in line]
                self.assertEqual(len(stop), 1, description)
                self.assertTrue(lines[-1].endswith(" gpu=system component=miner stopped signal=%s result=0" % name),
                                description)
                # The attempt under way completes (its status line), and no other starts.
                statuses = [line for line in lines[stop[0]:] if "status attempts=" in line]
                self.assertLessEqual(len(statuses), 1, description)
                self.assertEqual(err, "", description)

    def test_second_signal_ends_the_process_at_once(self):
        # Attempts of this shape take seconds: the second signal lands inside one.
        big = ["--m", "2048", "--n", "2048", "--k", "4096", "--rank", "128"]
        started = time.monotonic()
        code, out, err = self.signalled_run(big, [signal.SIGINT, signal.SIGINT], "workspace_ready")
        self.assertEqual(code, -signal.SIGINT, out + err)
        self.assertIn("stop_requested signal=SIGINT", out)
        self.assertNotIn("stopped signal=", out)
        self.assertLess(time.monotonic() - started, 60)


if __name__ == "__main__":
    outcome = unittest.main(verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # Nothing ran (not the CPU-device build): report a skip.
    sys.exit(77 if outcome.skipped and outcome.testsRun <= len(outcome.skipped) else 0)
