#!/usr/bin/env python3
"""Checks of the loopback test pool itself, driven from Python the way later peer
tests use it: in-process start, a raw client, challenge verification, the
submit_handler hook and the record of received lines."""

import json
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import blake3  # noqa: E402
import share_verifier  # noqa: E402
from share_verifier import difficulty_compact  # noqa: E402
from test_pool import TestPool, leading_zero_bits  # noqa: E402


class RawClient:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("pool closed the connection")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\n", 1)
        return raw.decode()

    def request(self, req_id, method, params):
        self.sock.sendall(json.dumps({"id": req_id, "method": method, "params": params}).encode() + b"\n")


def solve(seed_hex, difficulty):
    seed = bytes.fromhex(seed_hex)
    nonce = 0
    while leading_zero_bits(blake3.blake3(seed + nonce.to_bytes(8, "little")).digest()) < difficulty:
        nonce += 1
    return nonce


class TestPoolCheck(unittest.TestCase):
    def test_leading_zero_bits(self):
        self.assertEqual(leading_zero_bits(bytes([0, 0, 0x80] + [0] * 29)), 16)
        self.assertEqual(leading_zero_bits(bytes([0, 0x01] + [0xff] * 30)), 15)
        self.assertEqual(leading_zero_bits(bytes(32)), 256)

    def test_difficulty_compact(self):
        # The compact values the miner derives from the same difficulties.
        cases = {1: 0x1d00ffff, 2: 0x1c7fff80, 0.5: 0x1d01fffe, 3: 0x1c555500, 256: 0x1c00ffff,
                 1000: 0x1b4188f5, 4096: 0x1b0ffff0, 10 ** 9: 0x19044b7e, 1e70: 0x01010000}
        for difficulty, compact in cases.items():
            self.assertEqual(difficulty_compact(difficulty), compact, difficulty)

    def test_challenge_check_and_submit_handler(self):
        seen = []

        def handler(index, request):
            seen.append((index, request["params"][1]))
            return "error" if request["params"][2] == "bad" else "ok"

        pool = TestPool({"default": [{"op": "params"}, {"op": "handshake"},
                                     {"op": "challenge", "difficulty": 9}, {"op": "challenge", "difficulty": 9},
                                     {"op": "notify", "job_id": "j7"}, {"op": "serve"}]})
        pool.submit_handler = handler
        client = RawClient(pool.start())
        try:
            params = client.line()
            self.assertNotIn(": ", params)  # compact JSON, as the client requires
            self.assertIn('"id":null,"method":"tovin.set_mining_params"', params)
            for req_id, method in enumerate(["mining.configure", "mining.subscribe", "mining.authorize"], 1):
                client.request(req_id, method, [])
                self.assertIn('"id":%d,' % req_id, client.line())
            for req_id, wrong in ((4, True), (5, False)):
                challenge = json.loads(client.line())
                seed, difficulty = challenge["params"]["seed"], challenge["params"]["difficulty"]
                nonce = solve(seed, difficulty)
                if wrong:  # every nonce below the first solution fails the check
                    nonce -= 1
                client.request(req_id, "tovin.challenge_response", {"seed": seed, "nonce": "%016x" % nonce})
                answer = json.loads(client.line())
                self.assertEqual(answer["error"] is None, not wrong)
            self.assertIn('"method":"mining.notify"', client.line())
            client.request(6, "mining.submit", ["login", "j7", "good"])
            self.assertEqual(json.loads(client.line()), {"id": 6, "result": True, "error": None})
            client.request(7, "mining.submit", ["login", "j7", "bad"])
            self.assertIsNotNone(json.loads(client.line())["error"])
        finally:
            client.sock.close()
            pool.stop()
        self.assertEqual(seen, [(0, "j7"), (0, "j7")])
        self.assertEqual([word for _, word, _ in pool.events if word.startswith("challenge")],
                         ["challenge_bad", "challenge_ok"])
        self.assertEqual(len(pool.received), 7)

    def test_verify_answers_first_and_records_each_verdict_later(self):
        # The verifier is held until the test lets it go: every share is
        # answered meanwhile, and the pool is settled only once each has its verdict.
        release = threading.Event()
        real = share_verifier.verify_share

        def held(proof, job):
            release.wait()
            if proof != "good":
                raise share_verifier.ShareRejected("bad proof")
            return {"hash": "ab" * 32}

        share_verifier.verify_share = held
        self.addCleanup(setattr, share_verifier, "verify_share", real)
        pool = TestPool({"default": [{"op": "params"}, {"op": "handshake"}, {"op": "notify", "job_id": "j1"},
                                     {"op": "notify", "job_id": "j2"},
                                     {"op": "serve", "submit": "verify", "stale": "refuse"}]})
        client = RawClient(pool.start())
        try:
            client.line()  # the parameters
            for req_id, method in enumerate(["mining.configure", "mining.subscribe", "mining.authorize"], 1):
                client.request(req_id, method, [])
                client.line()
            client.line(), client.line()  # both jobs
            shares = [("j2", "good", None), ("j2", "bad", None), ("j1", "good", "share_stale"),
                      ("j9", "good", "share_bad")]
            for req_id, (job, proof, at_once) in enumerate(shares, 4):
                client.request(req_id, "mining.submit", ["login", job, proof])
                answer = json.loads(client.line())
                self.assertEqual(answer["error"] is None, at_once is None, (job, proof, answer))
            self.assertFalse(pool.wait_settled(timeout=0.2, connections=False))
            self.assertEqual([(w, d) for _, w, d in pool.events if w.startswith("share_")],
                             [("share_received", "j2"), ("share_received", "j2"), ("share_received", "j1"),
                              ("share_stale", "j1"), ("share_received", "j9"), ("share_bad", "j9 unknown job")])
            release.set()
            self.assertTrue(pool.wait_settled(timeout=60, connections=False))
        finally:
            client.sock.close()
            self.assertTrue(pool.wait_settled(timeout=60))
            pool.stop()
        verdicts = [(w, d) for _, w, d in pool.events if w in ("share_ok", "share_bad")]
        self.assertEqual(verdicts, [("share_bad", "j9 unknown job"), ("share_ok", "j2 " + "ab" * 32),
                                    ("share_bad", "j2 bad proof")])


if __name__ == "__main__":
    unittest.main()
