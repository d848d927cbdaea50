#!/usr/bin/env python3
"""korvane's pool link under ordinary and hostile pool behaviour, end to end:
the CPU-device build mines against the loopback test pool, which verifies every
share on its own and is scripted per test (new jobs every second, restarts that
reuse job ids, difficulty changes, large k, profile changes, unreachable
challenges, dripped replies and malformed lines).

Each test reads the binary's log lines and the pool's record. Every share the
miner finds must end in exactly one "submitted" or "dropped" line.

Needs the CPU-device build (KORVANE_DEVICE=cpu); elsewhere it skips.
"""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import share_verifier  # noqa: E402
import mining_e2e  # noqa: E402
from mining_e2e import BINARY, CPU_DEVICE, EASY, SHAPE, PoolMiningCase, shape_args, start  # noqa: E402

DEBUG = ["--debug-log"]
PURGE = re.compile(r"queued_proofs=(\d+) queued_submits=(\d+)")
FOUND = re.compile(r"component=share found_candidate .* kernel_hash=([0-9a-f]{64})")


def params_line(**fields):
    body = dict(m=SHAPE["m"], n=SHAPE["n"], k=SHAPE["k"], rank=SHAPE["rank"], rows_pattern=[0, 32],
                cols_pattern=list(range(64)))
    body.update(fields)
    inner = ",".join('"%s":%s' % (k, str(v).replace(" ", "")) for k, v in body.items())
    return '{"id":null,"method":"tovin.set_mining_params","params":{%s}}' % inner


def accounted_shares(run):
    """Shares that reached a final line: submitted, a submission error, or a drop
    (a purge line speaks for every share it removed)."""
    count = 0
    for message in run.messages("share"):
        if message.startswith("submitted job=") or message.startswith("submission_error"):
            count += 1
        elif message.startswith("dropped reason="):
            purge = PURGE.search(message)
            if purge:
                count += int(purge.group(1)) + int(purge.group(2))
            elif "stage=found_candidate" not in message:  # dropped before it became a candidate
                count += 1
    return count


@unittest.skipUnless(CPU_DEVICE and BINARY, "needs the CPU-device build of korvane")
class PoolLinkEndToEnd(PoolMiningCase):
    def connections_lost(self, run):
        return run.messages("pool", "connection_lost ")

    def assert_every_share_accounted(self, run):
        found = run.messages("share", "found_candidate ")
        self.assertGreaterEqual(len(found), 1, run.describe())
        self.assertEqual(accounted_shares(run), len(found), run.describe())

    # -- stale work -------------------------------------------------------------
    def test_new_job_every_second_keeps_shares_fresh(self):
        # The pool answers each share slowly, so shares queue up behind the
        # submitter while jobs change; shares of a replaced job are refused.
        serve = [{"op": "serve", "submit": "verify", "stale": "refuse", "jobs_every_ms": 1000,
                  "reply_delay_ms": 150}]
        run = self.mine({"default": start(serve=serve)}, shape_args() + ["--max-attempts", "200"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        accepted = self.events("share_ok")
        stale = self.events("share_stale")
        self.assertEqual(self.events("share_bad"), [], run.describe())
        sent = len(accepted) + len(stale)
        self.assertGreaterEqual(sent, 10, run.describe())
        self.assertGreaterEqual(len(accepted), 0.9 * sent, "accepted %d of %d\n%s" % (len(accepted), sent,
                                                                                  run.describe()))
        self.assertGreaterEqual(len({e[2].split()[0] for e in accepted}), 4, run.describe())
        self.assertEqual(len(run.messages("share", "submitted job=")), len(accepted), run.describe())
        self.assert_every_share_accounted(run)

    def test_pool_restart_with_reused_job_ids_gets_no_old_share(self):
        # The first pool answers slowly and goes away with shares queued; its
        # successor calls its first job "job1" again, with another header.
        first = start(serve=[{"op": "serve", "submit": "verify", "reply_delay_ms": 300, "submits": 3},
                             {"op": "close"}])
        second = [{"op": "params", **SHAPE}, {"op": "handshake"},
                  {"op": "notify", "job_id": "job1", "header": "ff" * 16, "nbits": EASY},
                  {"op": "serve", "submit": "verify"}]
        run = self.mine({"connections": [first], "default": second}, shape_args() + ["--max-attempts", "120"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assertTrue(any(e[0] >= 1 for e in self.events("share_ok")), run.describe())
        self.assert_every_share_accounted(run)

    def test_set_difficulty_alone_takes_effect(self):
        # 2^-6: about one hit in four attempts of this shape, while nearly every
        # share of the first target misses it.
        serve = [{"op": "serve", "submit": "verify", "submits": 2}, {"op": "difficulty", "value": 0.015625},
                 {"op": "serve", "submit": "verify"}]
        run = self.mine({"default": start(serve=serve)}, shape_args() + ["--max-attempts", "120"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        out = run.out.splitlines()
        changed = [i for i, line in enumerate(out) if "difficulty_set difficulty=0.02 share_nbits=1d3fffc0" in line]
        self.assertEqual(len(changed), 1, run.describe())
        target = share_verifier.share_target("1d3fffc0", [0, 32], list(range(64)), SHAPE["k"])
        hashes = [FOUND.search(line).group(1) for line in out[changed[0]:] if FOUND.search(line)]
        misses = [h for h in hashes if int.from_bytes(bytes.fromhex(h), "little") > target]
        # Only the attempt that straddles the change may have mined the old target.
        self.assertGreaterEqual(len(hashes), 3, run.describe())
        self.assertLessEqual(len(misses), 1, run.describe())
        accepted = {e[2].split()[1] for e in self.events("share_ok")}
        self.assertTrue(set(hashes) - set(misses) <= accepted, run.describe())
        self.assert_every_share_accounted(run)

    def test_large_k_is_proved(self):
        # B opens 64 rows of k bytes: 1024 and 2048 chunks, beyond a 1 MiB proof.
        # The share target scales with k, so it starts 256 times lower.
        for k in (16384, 32768):
            with self.subTest(k=k):
                shape = dict(SHAPE, k=k)
                # The pool's own check of such a share takes seconds: submitted from
                # the mining thread, it is not cut short by the submitter's stop.
                run = self.mine({"default": start(params=shape, nbits="1d7fffff")},
                                shape_args() + ["--max-attempts", "2", "--sync-proof-submit"])
                self.assertEqual(run.code, 0, run.describe())
                self.assert_shares_verified(run)
                self.pool.stop()

    def test_profile_changes_mid_session_are_refused(self):
        cases = [("a pattern change", {"cols_pattern": list(range(32))}),
                 ("out-of-range patterns", {"rows_pattern": [0, 100000], "cols_pattern": [-5, 0]})]
        for name, fields in cases:
            with self.subTest(name):
                first = start(serve=[{"op": "serve", "submit": "verify", "submits": 1},
                                     {"op": "params", **SHAPE, **fields},
                                     {"op": "notify", "job_id": "job2", "nbits": EASY},
                                     {"op": "serve", "submit": "verify"}])
                run = self.mine({"connections": [first], "default": start()},
                                shape_args() + ["--max-attempts", "80"] + DEBUG)
                self.assertEqual(run.code, 0, run.describe())
                self.assertEqual(self.events("share_bad"), [], run.describe())
                self.assertFalse(any(e[2].startswith("job2") for e in self.events("share_ok")), run.describe())
                self.assertTrue(any(e[0] >= 1 for e in self.events("share_ok")), run.describe())
                lost = self.connections_lost(run)
                self.assertTrue(any("pool mining config uses unsupported m/n/rank/row/col profile" in m for m in lost),
                                run.describe())
                self.assert_every_share_accounted(run)
                self.pool.stop()

    # -- a broken pool ------------------------------------------------------------
    def test_unreachable_challenge_fails_like_a_broken_connection(self):
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 1},
                             {"op": "challenge", "difficulty": 256, "answer": False}, {"op": "hold"}])
        run = self.mine({"connections": [first], "default": start()},
                        shape_args() + ["--max-attempts", "20", "--status-interval", "5"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        self.assertTrue(any("BLAKE3 challenge difficulty 256 cannot be reached" in m for m in self.connections_lost(run)),
                        run.describe())
        self.assertGreaterEqual(len(self.events("accept")), 2, run.describe())
        self.assertEqual(len(run.messages("miner", "status attempts=")), 4, run.describe())
        self.assert_every_share_accounted(run)

    def test_dripped_reply_ends_within_the_bounded_stop(self):
        # The pool answers the second share one byte every 4 s, for ever.
        first = start(serve=[{"op": "serve", "submit": "verify", "submits": 1},
                             {"op": "serve", "submit": "verify", "drip_ms": 4000}])
        began = time.monotonic()
        run = self.mine({"default": first}, shape_args() + ["--max-attempts", "10"] + DEBUG)
        took = time.monotonic() - began
        self.assertEqual(run.code, 0, run.describe())
        self.assertLess(took, 120, run.describe())  # the dripped reply alone would take minutes
        self.assertEqual(len(run.messages("share", "submission_stalled_at_stop ")), 1, run.describe())
        self.assertGreaterEqual(len(run.messages("share", "dropped reason=pool_unavailable_at_stop ")), 1,
                                run.describe())
        self.assert_every_share_accounted(run)

    def test_malformed_notification_during_a_submit(self):
        first = [{"op": "params", **SHAPE}, {"op": "handshake"}, {"op": "notify", "job_id": "job1", "nbits": EASY},
                 {"op": "expect", "method": "mining.submit", "reply": "none"},
                 {"op": "send", "line": '{"id":null,"method":"mining.notify","params":["x"]}'}, {"op": "hold"}]
        run = self.mine({"connections": [first], "default": start()}, shape_args() + ["--max-attempts", "60"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        self.assertTrue(any(m.startswith("connection_lost phase=submit job=job1 error=\"malformed mining.notify")
                            for m in self.connections_lost(run)), run.describe())
        self.assertTrue(any(e[0] >= 1 for e in self.events("share_ok")), run.describe())
        self.assert_every_share_accounted(run)

    def test_malformed_lines_mid_run_fail_like_a_broken_connection(self):
        bad = [
            ('{"id":null,"method":"mining.notify","params":["j"]}', "malformed mining.notify"),
            ('{"id":null,"method":"mining.set_difficulty","params":["abc"]}', "stod"),
            ('{"id":null,"method":"tovin.challenge","params":{"seed":"zz","difficulty":8}}',
             "malformed tovin.challenge seed"),
            ('{"id":null,"method":"tovin.challenge","params":{"seed":"%s","difficulty":-1}}' % ("a5" * 32),
             "malformed JSON integer field: difficulty"),
            (params_line(m=0), "pool mining config uses unsupported m/n/rank/row/col profile"),
            (params_line(rank=0), "pool mining config uses unsupported m/n/rank/row/col profile"),
            (params_line(k=0), "pool mining config uses unsupported k/rank shape"),
            (params_line(rows_pattern=[], cols_pattern=[]), "pool mining config uses unsupported m/n/rank/row/col"),
            (params_line(k=1 << 25), "matrices must stay below 4 GiB"),
        ]
        scripts = [start(serve=[{"op": "serve", "submit": "verify", "submits": 1}, {"op": "send", "line": line},
                                {"op": "hold"}]) for line, _ in bad]
        run = self.mine({"connections": scripts, "default": start()},
                        shape_args() + ["--max-attempts", "150", "--status-interval", "25"] + DEBUG)
        self.assertEqual(run.code, 0, run.describe())
        lost = self.connections_lost(run)
        for line, error in bad:
            self.assertTrue(any(error in m for m in lost), "%s\n%s" % (line, run.describe()))
        self.assertEqual(len(run.messages("miner", "status attempts=")), 6, run.describe())
        self.assertTrue(any(e[0] == len(bad) for e in self.events("share_ok")), run.describe())
        self.assertEqual(self.events("share_bad"), [], run.describe())
        self.assert_every_share_accounted(run)


if __name__ == "__main__":
    mining_e2e.main()
