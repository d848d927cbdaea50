#!/usr/bin/env python3
"""The real binary's --gemm-replay-check on fixture directories this test
writes, with the planted candidate's hash computed here, independently of the
C++ code (the test pool's transcript and the blake3 package).

Needs no device: the check runs on the CPU in every build.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blake3  # noqa: E402
from share_verifier import tile_transcript  # noqa: E402

BINARY = os.environ.get("KORVANE_BINARY", "")
K = 32
RANK = 8
KEY = bytes(range(0x60, 0x80))


def signed(row):
    return [b - 256 if b > 127 else b for b in row]


def candidate_hash(a_rows, b_rows):
    return blake3.blake3(tile_transcript([signed(r) for r in a_rows], [signed(r) for r in b_rows], K, RANK),
                         key=KEY).digest()


def as_number(digest):
    return int.from_bytes(digest, "little")


def pattern_row(seed):
    return bytes((seed + 37 * i) % 256 for i in range(K))


class Fixture:
    """128 rows of A and 256 of B, all zero but the rows set."""

    def __init__(self):
        self.a = [bytes(K)] * 128
        self.b = [bytes(K)] * 256
        self.target = b"\xff" * 32
        self.meta = "m 256 n 256 k %d tm 0 tn 1" % K

    def write(self, directory, skip=()):
        files = {"A_0": b"".join(self.a), "Btile_0": b"".join(self.b), "key_0": KEY, "target_0": self.target,
                 "meta_0": self.meta.encode()}
        for name, data in files.items():
            if name not in skip:
                with open(os.path.join(directory, name), "wb") as f:
                    f.write(data)
        return directory


@unittest.skipUnless(BINARY, "needs the korvane binary")
class GemmReplayCheck(unittest.TestCase):
    def run_check(self, directory, extra=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HEADLESS_MINER_")}
        result = subprocess.run([BINARY, *extra, "--gemm-replay-check", directory], env=env, capture_output=True,
                                text=True, timeout=120)
        return result.returncode, result.stdout, result.stderr.splitlines()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_planted_gemm8x16_candidate(self):
        # A row 21 and two equal B rows 0 and 8: imma and raw candidates hold both
        # B rows, whose equal accumulators cancel in the XOR; the gemm8x16
        # candidate (5, 0) holds row 0 alone. Its hash is the target, chosen
        # below the all-zero hash that every other candidate has.
        f = Fixture()
        zero = candidate_hash([], [])
        for seed in range(1, 64):
            f.a[21] = pattern_row(seed)
            f.b[0] = f.b[8] = pattern_row(3 * seed)
            planted = candidate_hash([f.a[21]], [f.b[0]])
            if as_number(planted) < as_number(zero):
                break
        else:
            self.fail("no seed puts the planted hash below the all-zero hash")
        f.target = planted
        code, out, err = self.run_check(f.write(self.dir), ["--rank", str(RANK)])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "")
        self.assertEqual(len(err), 4, err)
        self.assertEqual(err[0], "[replaychk] m=256 n=256 k=32 tile=(0,1) A=4096 B=8192 key=32 tgt=32 rank=8")
        self.assertRegex(err[1], r"^\[replaychk\] layout1\(imma\) done tested=256 best=[0-9a-f]{8}$")
        self.assertRegex(err[2], r"^\[replaychk\] layout2\(raw\) done tested=512 best=[0-9a-f]{8}$")
        self.assertEqual(err[3], "[replaychk] *** MATCH gemm8x16 ro=5 co=0 rows0=5 col0=0 after %d ***"
                         % (512 + 5 * 32 + 1))

    def test_rank_and_results(self):
        f = Fixture()
        f.a[0] = pattern_row(9)
        f.b[1] = pattern_row(77)
        f.target = bytes(32)
        code, _, err = self.run_check(f.write(self.dir), ["--rank", str(RANK)])
        self.assertEqual(code, 1, err)
        self.assertEqual(err[0], "[replaychk] m=256 n=256 k=32 tile=(0,1) A=4096 B=8192 key=32 tgt=32 rank=8")
        self.assertRegex(err[-1], r"^\[replaychk\] NO MATCH tested=1024 best_hash_hi=[0-9a-f]{8} target_hi=00000000$")
        # The smallest word 7 of all: a candidate holding only cell (0, 1), or an all-zero one.
        best = min(as_number(candidate_hash([f.a[0]], [f.b[1]])) >> 224, as_number(candidate_hash([], [])) >> 224)
        self.assertTrue(err[-1].split()[4].endswith("=%08x" % best), err[-1])

        f.target = b"\xff" * 32
        code, _, err = self.run_check(f.write(self.dir), ["--rank", str(RANK)])
        self.assertEqual(code, 0, err)
        self.assertEqual(err[-1], "[replaychk] *** MATCH imma row_group=0 col_group=0 row_offset=0 rows=0,8 col0=0 "
                                  "after 1 ***")

    def test_unusable_fixtures(self):
        short = Fixture()
        short.a = short.a[:127]
        code, _, err = self.run_check(short.write(self.dir))
        self.assertEqual((code, err[-1]), (2, "[replaychk] short files"), err)
        self.assertEqual(len(err), 2, err)

        empty = os.path.join(self.dir, "nothing-here")
        code, _, err = self.run_check(empty)
        self.assertEqual(code, 2, err)
        self.assertEqual(err, ["[replaychk] m=0 n=0 k=0 tile=(0,0) A=0 B=0 key=0 tgt=0 rank=128",
                               "[replaychk] bad k=0: meta_0 is missing or ends before its m, so k is not read"])

    def test_meta_values_that_give_no_k(self):
        # The refusal names the value of meta_0 where the reading stopped: every
        # value after it stays 0, k included. A value after k does not matter.
        cases = [
            ("m 999999999999 n 256 k 32 tm 0 tn 1", "m=0 n=0 k=0 tile=(0,0)", 2,
             "bad k=0: meta_0's m is not a whole number within 32 bits, so k is not read"),
            ("m 256 n two k 32 tm 0 tn 1", "m=256 n=0 k=0 tile=(0,0)", 2,
             "bad k=0: meta_0's n is not a whole number within 32 bits, so k is not read"),
            ("m 256 n 256 k 4294967328 tm 0 tn 1", "m=256 n=256 k=0 tile=(0,0)", 2,
             "bad k=0: meta_0's k is not a whole number within 32 bits"),
            ("m 256 n 256 k thirty-two", "m=256 n=256 k=0 tile=(0,0)", 2,
             "bad k=0: meta_0's k is not a whole number within 32 bits"),
            ("m 256 n 256 k -32 tm 0 tn 1", "m=256 n=256 k=-32 tile=(0,1)", 2, "bad k=-32: meta_0's k is not positive"),
            ("m 256 n 256 k 0 tm 0 tn 1", "m=256 n=256 k=0 tile=(0,1)", 2, "bad k=0: meta_0's k is not positive"),
            ("m 256 n 256 k\n", "m=256 n=256 k=0 tile=(0,0)", 2, "bad k=0: meta_0 ends before its k"),
            ("m 256", "m=256 n=0 k=0 tile=(0,0)", 2, "bad k=0: meta_0 ends before its n, so k is not read"),
            ("", "m=0 n=0 k=0 tile=(0,0)", 2, "bad k=0: meta_0 is missing or ends before its m, so k is not read"),
            ("m 256 n 256 k 32 tm 99999999999 tn 1", "m=256 n=256 k=32 tile=(0,0)", 0,
             "*** MATCH imma row_group=0 col_group=0 row_offset=0 rows=0,8 col0=0 after 1 ***"),
        ]
        for meta, shape, code, last in cases:
            with self.subTest(meta=meta), tempfile.TemporaryDirectory() as directory:
                f = Fixture()
                f.meta = meta
                got, out, err = self.run_check(f.write(directory), ["--rank", str(RANK)])
                self.assertEqual(got, code, err)
                self.assertEqual(out, "")
                self.assertTrue(err[0].startswith("[replaychk] %s " % shape), err)
                self.assertEqual(err[-1], "[replaychk] " + last, err)

    def test_files_that_are_not_regular(self):
        # Each would block, read without end or be taken for an empty file: the
        # check ends at once with result 2 and names the file.
        def fifo(path):
            os.mkfifo(path)

        def endless(path):
            os.symlink("/dev/zero", path)

        cases = [("Btile_0", fifo), ("A_0", endless), ("A_0", os.mkdir), ("meta_0", fifo)]
        for name, make in cases:
            with self.subTest(file=name, kind=make.__name__), tempfile.TemporaryDirectory() as directory:
                make(os.path.join(Fixture().write(directory, skip=(name,)), name))
                code, out, err = self.run_check(directory, ["--rank", str(RANK)])
                self.assertEqual(code, 2, err)
                self.assertEqual(out, "")
                self.assertEqual(err[-1], "[replaychk] unusable fixture: %s is not a regular file" % name, err)
                self.assertEqual(len(err), 2, err)

    def run_measured(self, directory):
        """Runs the check and returns its exit code, stderr lines and the
        child's peak memory in KiB (its own, from wait4)."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("HEADLESS_MINER_")}
        proc = subprocess.Popen([BINARY, "--rank", str(RANK), "--gemm-replay-check", directory], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read().decode()
        proc.stderr.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        return proc.returncode, err.splitlines(), usage.ru_maxrss

    def test_sparse_files_are_read_only_as_far_as_used(self):
        # truncate makes each file sparse: no disk is used. A 2 GiB key_0 gives
        # the verdict of its first 32 bytes; a 64 GiB A_0 is refused before it
        # is read. Neither is read whole: the run's memory stays far below 2 GiB.
        plain = Fixture()
        plain.a[0] = pattern_row(9)
        code, want, _ = self.run_measured(plain.write(self.dir))
        self.assertEqual(code, 0, want)
        cases = [("key_0", 2 << 30, 0, want[-1]),
                 ("A_0", 64 << 30, 2, "[replaychk] A_0 is 68719476736 bytes, more than the 8192 that m=256 needs "
                                      "(256 rows of k=32)")]
        for name, size, expected_code, last in cases:
            with self.subTest(file=name), tempfile.TemporaryDirectory() as directory:
                plain.write(directory)
                os.truncate(os.path.join(directory, name), size)
                code, err, peak_kib = self.run_measured(directory)
                self.assertEqual(code, expected_code, err)
                self.assertEqual(err[-1], last, err)
                self.assertIn(" %s=%d " % ({"key_0": "key", "A_0": "A"}[name], size), err[0])
                self.assertLess(peak_kib, 512 * 1024, err)

    def test_first_tool_wins(self):
        # The replay check comes before the device list; its result is the exit code.
        code, out, err = self.run_check(Fixture().write(self.dir, skip=("meta_0",)), ["--list-devices"])
        self.assertEqual(code, 2, err)
        self.assertEqual(out, "")
        self.assertEqual(err[-1], "[replaychk] bad k=0: meta_0 is missing or ends before its m, so k is not read")


if __name__ == "__main__":
    unittest.main()
