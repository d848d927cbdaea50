#!/usr/bin/env python3
"""The build's check of the Blackwell-native image: the built cubin passes with
the host's table, and a table whose parameter offset, symbol or block size
differs from the image's, or another architecture, fails the check.

usage: check_native_image_test.py CHECKER PARAM_TABLE CUBIN
"""
import os
import subprocess
import sys
import tempfile


def check(checker, table, sm, cubin):
    with tempfile.TemporaryDirectory() as d:
        stamp = os.path.join(d, "stamp")
        r = subprocess.run([sys.executable, checker, table, sm, cubin, stamp], capture_output=True, text=True)
        return r.returncode, r.stderr, os.path.exists(stamp)


def table_file(directory, name, line):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\ncat <<'END'\n%s\nEND\n" % line)
    os.chmod(path, 0o755)
    return path


def main():
    checker, table, cubin = sys.argv[1:4]
    failures = []
    real = subprocess.run([table], check=True, capture_output=True, text=True).stdout.strip()
    symbol, total = real.split()[:2]
    if total != "464" or " 0:192 192:192 384:8 " not in real or not real.endswith(" 456:8"):
        failures.append("the host's table is not the 464-byte block: " + real)
    rc, err, stamped = check(checker, table, "120", cubin)
    if rc != 0 or not stamped:
        failures.append("the host's table fails: " + err)
    with tempfile.TemporaryDirectory() as d:
        planted = {
            "an offset": (real.replace(" 416:4 ", " 416:8 ", 1), "parameters"),
            "a symbol": (real.replace("ILb1E", "ILb2E", 1), "no global function"),
            "a block size": (real.replace(" 464 ", " 472 ", 1), "parameter bytes"),
        }
        for what, (line, message) in planted.items():
            rc, err, stamped = check(checker, table_file(d, "table", line), "120", cubin)
            if rc == 0 or stamped or message not in err:
                failures.append("a wrong %s passes: %s" % (what, err))
    rc, err, _ = check(checker, table, "90", cubin)
    if rc == 0 or "expected sm_90" not in err:
        failures.append("a wrong architecture passes: " + err)
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
