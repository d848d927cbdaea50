#!/usr/bin/env python3
"""Pool texts through the real binary: a host is a DNS name or an IPv4 address.

A login written into a pool text in any form ("%2540", a full-width at sign, a
blank, a second ':', a bare '%') is refused at start with exit 2, from
--pool, --failover-pools and both their variables alike, and the password is
in no line the binary writes. Were such a text taken as a host, the binary
would mine and name it in its connection lines: the runs point their primary
pool at a closed port, so that a text that got through shows within a second.

The ordinary forms (host:port, stratum+tcp://, stratum+tls://, a failover
list) still mine against the loopback pool, which verifies every share; these
runs need the CPU-device build (KORVANE_DEVICE=cpu) and skip elsewhere.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pool_certs  # noqa: E402
from mining_e2e import ADDRESS, BINARY, CMP, CPU_DEVICE, Run, PoolMiningCase, shape_args, start  # noqa: E402
from test_pool import TestPool  # noqa: E402

SECRET = "Kq7vSecretPw"
# (name, pool text): each holds the password SECRET.
LOGIN_FORMS = [
    ("%2540", "user:" + SECRET + "%2540pool.example:3333"),
    ("%252540", "user:" + SECRET + "%252540pool.example:3333"),
    ("full-width at sign", "user:" + SECRET + "\uff20pool.example:3333"),
    ("blank", SECRET + " pool.example:3333"),
    ("second colon", "user:" + SECRET + ":3333"),
    ("percent", SECRET + "%pool.example:3333"),
    ("no port", "user:" + SECRET + "%2540pool.example"),  # the password stands where the port would
    ("brackets", "[user:" + SECRET + "%2540pool.example]:3333"),
]
# A run that is not refused is cut short after this long; a refusal comes at once.
HANG = 120
MINE_ARGS = ["--force-backend", "cmp170hx-scalar"] + shape_args() + ["--max-attempts", "1", "--sync-proof-submit"]


def closed_port():
    """A bound socket that does not listen: connections to its port are refused
    for as long as the caller keeps it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


def run_watching_for(secret, args, env):
    """Runs the binary until it exits or a line of its output (stdout and
    stderr) holds secret, then ends it. Returns (exit code, lines)."""
    proc = subprocess.Popen([BINARY] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="surrogateescape")
    timer = threading.Timer(HANG, proc.kill)
    timer.start()
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if secret in line:
                proc.kill()
                break
        proc.stdout.close()
        code = proc.wait()
    finally:
        timer.cancel()
    return code, lines


@unittest.skipUnless(BINARY, "needs the korvane binary (KORVANE_BINARY)")
class PoolTextsRefused(unittest.TestCase):
    def test_login_forms_are_refused_and_the_password_is_never_written(self):
        down = closed_port()
        self.addCleanup(down.close)
        primary = "127.0.0.1:%d" % down.getsockname()[1]
        env = PoolMiningCase.environment(CMP)
        # (label the error names, extra arguments, variables) for a text t.
        sources = [
            ("--pool", lambda t: ["--pool", t], {}),
            ("--failover-pools", lambda t: ["--pool", primary, "--failover-pools", primary + ", " + t], {}),
            ("HEADLESS_MINER_POOL", lambda t: [], lambda t: {"HEADLESS_MINER_POOL": t}),
            ("HEADLESS_MINER_FAILOVER_POOLS", lambda t: ["--pool", primary],
             lambda t: {"HEADLESS_MINER_FAILOVER_POOLS": t}),
        ]
        for name, text in LOGIN_FORMS:
            for label, args, variables in sources:
                with self.subTest(form=name, source=label):
                    extra_env = variables(text) if callable(variables) else variables
                    code, lines = run_watching_for(SECRET, args(text) + ["--address", ADDRESS] + MINE_ARGS,
                                                   dict(env, **extra_env))
                    output = "".join(lines)
                    leaked = [line for line in lines if SECRET in line]
                    self.assertEqual(leaked, [], "the password was written:\n" + output)
                    self.assertEqual(code, 2, output)
                    errors = [line for line in lines if " level=ERROR " in line and " component=cli " in line]
                    self.assertEqual(len(errors), 1, output)
                    self.assertIn(' error="' + label + " ", errors[0])


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class PoolTextsMine(PoolMiningCase):
    def mine_with(self, pool_args, tls=None):
        self.pool = TestPool({"default": start()}, tls=tls)
        port = self.pool.start()
        args = [a.format(port=port) for a in pool_args] + ["--address", ADDRESS + ".rig"] + MINE_ARGS
        try:
            result = subprocess.run([BINARY] + args, env=self.environment(CMP), capture_output=True, text=True,
                                    errors="surrogateescape", timeout=HANG)
        except subprocess.TimeoutExpired as e:
            written = [t.decode(errors="replace") if isinstance(t, bytes) else t for t in (e.stdout, e.stderr) if t]
            self.fail("no exit within %d s: %s\n%s" % (HANG, " ".join(args), "".join(written)))
        self.pool.wait_settled()
        run = Run(result)
        self.assertEqual(run.code, 0, run.describe())
        self.assert_shares_verified(run)
        return run, port

    def test_host_port_and_scheme_texts_mine(self):
        folder = tempfile.TemporaryDirectory(prefix="korvane-pool-text-")
        self.addCleanup(folder.cleanup)
        certs = pool_certs.make_certificates(folder.name)
        cases = [
            (["--pool", "127.0.0.1:{port}"], None, "host=127.0.0.1 port={port} tls=false"),
            (["--pool", "stratum+tcp://localhost:{port}"], None, "host=localhost port={port} tls=false"),
            (["--pool", "stratum+tls://localhost:{port}/", "--tls-ca-file", certs["ca"]], certs["server"],
             "host=localhost port={port} tls=true"),
        ]
        for pool_args, tls, connected in cases:
            with self.subTest(pool=pool_args[1]):
                run, port = self.mine_with(pool_args, tls)
                self.assertIn("connected " + connected.format(port=port), run.messages("pool"), run.describe())
                self.pool.stop()
                self.pool = None

    def test_failover_list_mines(self):
        down = closed_port()
        self.addCleanup(down.close)
        primary = "127.0.0.1:%d" % down.getsockname()[1]
        run, port = self.mine_with(["--pool", primary, "--failover-pools",
                                    " localhost:{port} ,stratum+tls://pool.example:1"])
        self.assertIn("connected host=localhost port=%d tls=false failover_index=1" % port, run.messages("pool"),
                      run.describe())


if __name__ == "__main__":
    unittest.main()
