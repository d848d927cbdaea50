#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

The pool lines come from the loopback pool's own line builders (test_pool.py),
the gateway replies from the test gateway's (test_gateway.py), the other values
from the unit tests' tables. Each seed is a file named seed_<what>; files of
other names in a corpus folder (reproducers of faults the fuzzers found, kept
by hand) are left alone. Seeds are rewritten in place, so running this again
changes nothing unless a seed here changed.

    make_seeds.py [--corpus DIR]
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import test_pool  # noqa: E402
from test_pool import compact, notification, reply, error_reply  # noqa: E402

# pool_line flags (pool_line_fuzz.cpp)
ESTABLISHED, XK, RANK_OVERRIDE, REPLY_WAIT = 1, 2, 4, 8


def params_line(**overrides):
    params = dict(test_pool.DEFAULT_PARAMS)
    params.update(overrides)
    return notification("tovin.set_mining_params", params)


def notify_line(job_id="job1", header=test_pool.DEFAULT_HEADER, nbits="1d00ffff", clean=True, params=None):
    return notification("mining.notify", params or [job_id, "", header, "", [], nbits, clean])


def difficulty_line(value):
    return notification("mining.set_difficulty", [value])


def challenge_line(seed=test_pool.DEFAULT_SEED, difficulty=8):
    return notification("tovin.challenge", {"seed": seed, "difficulty": difficulty})


def session(flags, *lines):
    return bytes([flags]) + "\n".join(lines).encode("utf-8", "surrogateescape")


def pool_line_seeds():
    ok = test_pool.OK_RESULTS
    handshake_replies = [reply(1, ok["mining.configure"]), reply(2, ok["mining.subscribe"]),
                         reply(3, ok["mining.authorize"])]
    job = [params_line(), notify_line()]
    return {
        "poll_job": session(0, *job),
        "established_job": session(ESTABLISHED, *job, difficulty_line(2), notify_line("job2", nbits="1c7fff80")),
        "handshake_replies": session(REPLY_WAIT, challenge_line(), *handshake_replies, *job),
        "replies_out_of_order": session(REPLY_WAIT, reply(3, True), reply(2, True), error_reply(5),
                                        reply(1, ok["mining.configure"]), '{"id":99999999999,"result":true}',
                                        '{"id":"7","result":true,"error":null}'),
        "difficulties": session(0, *job, *(difficulty_line(v) for v in (2, 0.5, 1000, 1e9, "1000", 1e70, 1e-70,
                                                                         0, -1, "inf", "nan", "abc", "1e400"))),
        "difficulty_then_job": session(ESTABLISHED, params_line(), difficulty_line(4096), notify_line("j2")),
        "clean_flags": session(0, params_line(), *(notify_line("j\\\"%d" % i, clean=c)
                                                    for i, c in enumerate((True, "yes", 1, "1", "True", False)))),
        "refused_notifies": session(0, params_line(),
                                    notification("mining.notify", ["c", "", "00", "", [], "1d00ffff"]),
                                    notify_line(header="0g"), notify_line(nbits="1d800000"),
                                    notify_line(nbits="22000100"), notify_line(nbits=" 0x1d00ffff")),
        "notify_before_params": session(0, notify_line(), params_line(), notify_line("b")),
        "profile_change": session(0, *job, params_line(cols_pattern=list(range(63)) + [64]), notify_line("c")),
        "established_bad_profiles": session(ESTABLISHED, params_line(m=4096), params_line(rank=0), params_line(k=1000),
                                            params_line(rows_pattern=[0, 33])),
        "xk_profile": session(XK | ESTABLISHED, params_line(k=1000, rank=3), notify_line()),
        "rank_override": session(RANK_OVERRIDE, params_line(), params_line(k=1000)),
        "challenges": session(0, challenge_line(), challenge_line(difficulty=41), challenge_line(difficulty=4294967297),
                              challenge_line(seed="a5" * 31 + "a"), challenge_line(seed="g5" * 32),
                              challenge_line(seed="A5" * 32, difficulty=0)),
        "unknown_and_garbage": session(0, notification("client.show_message", ["hello"]), "", "garbage\r",
                                       "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x\"", "x" * 300),
    }


def write_corpus(root, target, seeds):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed_" + name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    args = parser.parse_args()
    write_corpus(args.corpus, "pool_line", pool_line_seeds())


if __name__ == "__main__":
    main()
