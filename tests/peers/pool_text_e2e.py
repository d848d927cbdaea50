#!/usr/bin/env python3
"""Pool texts through the real binary: a host is a DNS name or an IPv4 address.

A login written into a pool text in any form ("%2540", a full-width at sign, a
blank, a second ':', a bare '%') is refused at start with exit 2, from
--pool, --failover-pools and both their variables alike, with or without a
port override (--stratum-port, HEADLESS_MINER_STRATUM_PORT), and the password
is in no line the binary writes. Were such a text taken as a host, the binary
would mine and name it in its connection lines: the runs point their primary
pool (and the override) at a closed port, and a text that got through shows
at once: its run starts, even where the password it dropped is written
nowhere.

The ordinary forms (host:port, stratum+tcp://, stratum+tls://, a failover
list), with and without an override, still mine against the loopback pool,
which verifies every share; these runs need the CPU-device build
(KORVANE_DEVICE=cpu) and skip elsewhere.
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


# A line only a run that got past its configuration writes: the pool link's
# lines (which name the endpoint) and the device's start.
STARTED = (" component=pool ", " component=miner starting ")


def run_watching_for(secret, args, env):
    """Runs the binary until it exits, a line of its output (stdout and
    stderr) holds secret or shows that the run started, then ends it. Returns
    (exit code, lines)."""
    proc = subprocess.Popen([BINARY] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="surrogateescape")
    timer = threading.Timer(HANG, proc.kill)
    timer.start()
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if secret in line or any(mark in line for mark in STARTED):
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
        down_port = str(down.getsockname()[1])
        primary = "127.0.0.1:" + down_port
        env = PoolMiningCase.environment(CMP)
        # The port override: (name, extra arguments, variables).
        overrides = [
            ("none", [], {}),
            ("--stratum-port", ["--stratum-port", down_port], {}),
            ("HEADLESS_MINER_STRATUM_PORT", [], {"HEADLESS_MINER_STRATUM_PORT": down_port}),
        ]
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
                for override, override_args, override_env in overrides:
                    with self.subTest(form=name, source=label, override=override):
                        extra_env = dict(variables(text) if callable(variables) else variables, **override_env)
                        code, lines = run_watching_for(
                            SECRET, args(text) + override_args + ["--address", ADDRESS] + MINE_ARGS,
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
    def mine_with(self, pool_args, tls=None, variables=None):
        self.pool = TestPool({"default": start()}, tls=tls)
        port = self.pool.start()
        args = [a.format(port=port) for a in pool_args] + ["--address", ADDRESS + ".rig"] + MINE_ARGS
        env = self.environment(CMP, {k: v.format(port=port) for k, v in (variables or {}).items()})
        try:
            result = subprocess.run([BINARY] + args, env=env, capture_output=True, text=True,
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
        override = {"HEADLESS_MINER_STRATUM_PORT": "{port}"}
        # (arguments, the pool's TLS files, variables, the connection line); a
        # port override replaces the written port 3333 (the connection line shows it).
        cases = [
            (["--pool", "127.0.0.1:{port}"], None, {}, "host=127.0.0.1 port={port} tls=false"),
            (["--pool", "stratum+tcp://localhost:{port}"], None, {}, "host=localhost port={port} tls=false"),
            (["--pool", "stratum+tls://localhost:{port}/", "--tls-ca-file", certs["ca"]], certs["server"], {},
             "host=localhost port={port} tls=true"),
            (["--pool", "127.0.0.1:3333", "--stratum-port", "{port}"], None, {},
             "host=127.0.0.1 port={port} tls=false"),
            (["--pool", "stratum+tcp://127.0.0.1:3333"], None, override, "host=127.0.0.1 port={port} tls=false"),
            (["--pool", "localhost", "--stratum-port", "{port}"], None, {}, "host=localhost port={port} tls=false"),
        ]
        for pool_args, tls, variables, connected in cases:
            with self.subTest(args=pool_args, variables=variables):
                run, port = self.mine_with(pool_args, tls, variables)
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
