#!/usr/bin/env python3
"""The build's image check against the built xk cubins: each passes with the
host's parameter table, and a table, stem or architecture that does not match
the image fails the check.

usage: check_xk_image_test.py CHECKER PARAM_TABLE IMAGE_DIR
"""
import os
import subprocess
import sys
import tempfile

IMAGES = [("blockproc", "120"), ("procstage", "86"), ("blockproc", "89")]


def check(checker, table, stem, sm, cubin):
    with tempfile.TemporaryDirectory() as d:
        stamp = os.path.join(d, "stamp")
        r = subprocess.run([sys.executable, checker, '--prefix', stem, table, sm, cubin, stamp], capture_output=True,
                           text=True)
        return r.returncode, r.stderr, os.path.exists(stamp)


def main():
    checker, table, image_dir = sys.argv[1:4]
    failures = []
    real = subprocess.run([table], check=True, capture_output=True, text=True).stdout
    with tempfile.TemporaryDirectory() as d:
        # The host's table with kernel 3's fourth parameter shrunk to 4 bytes.
        wrong = os.path.join(d, "wrong_table")
        lines = real.splitlines()
        lines = [l.replace(" 24:8 ", " 24:4 ", 1) if l.startswith("3 ") else l for l in lines]
        with open(wrong, "w") as f:
            f.write("#!/bin/sh\ncat <<'END'\n%s\nEND\n" % "\n".join(lines))
        os.chmod(wrong, 0o755)
        for stem, sm in IMAGES:
            cubin = os.path.join(image_dir, "xk_sm%s.cubin" % sm)
            rc, err, stamped = check(checker, table, stem, sm, cubin)
            if rc != 0 or not stamped:
                failures.append("%s: the host's table fails: %s" % (cubin, err))
            rc, err, stamped = check(checker, wrong, stem, sm, cubin)
            if rc == 0 or stamped or ("%s3: parameters" % stem) not in err:
                failures.append("%s: a wrong offset passes: %s" % (cubin, err))
            other = "procstage" if stem == "blockproc" else "blockproc"
            rc, err, _ = check(checker, table, other, sm, cubin)
            if rc == 0 or ("no global function %s0" % other) not in err:
                failures.append("%s: a wrong stem passes: %s" % (cubin, err))
            rc, err, _ = check(checker, table, stem, "75", cubin)
            if rc == 0 or ("expected sm_75") not in err:
                failures.append("%s: a wrong architecture passes: %s" % (cubin, err))
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
