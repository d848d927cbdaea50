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
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import bech32m_vectors  # noqa: E402
import test_pool  # noqa: E402
from test_pool import notification, reply, error_reply  # noqa: E402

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


def share_target_seeds():
    def text(rows, cols, k, compact_text):
        return bytes([0, rows, cols]) + struct.pack("<i", k) + compact_text.encode()

    def difficulty(value):
        return bytes([1]) + struct.pack("<d", value)

    seeds = {}
    for t in ("1d00ffff", "01010000", "03123456", "02123456", "00123456", "057fffff", "22000001", "1d80ffff",
              " 0x1d00ffff", "22000100", "23000001", "ff000001", "1d800000", "1d000000", "-1", "zz"):
        seeds["compact_" + t.strip().replace(" ", "_")] = text(2, 64, 4096, t)
    seeds["xk_patterns"] = text(16, 16, 4096, "1d00ffff")
    seeds["carry_k3"] = text(2, 64, 3, "1d00ffff")
    seeds["adjusted_overflow"] = text(2, 64, 4096, "2000ffff")
    seeds["no_rows"] = text(0, 64, 4096, "1d00ffff")
    seeds["negative_k"] = text(2, 64, -4096, "1d00ffff")
    for d in (1, 2, 0.5, 3, 256, 1000, 4096, 1e9, 1e70, 65535.0, 65535.0 * 256, 65535.0 * 65536, 1e-70, 5e-324):
        seeds["difficulty_%r" % d] = difficulty(d)
    return seeds


def gateway_reply_seeds():
    # The test gateway's getMiningInfo answer (test_gateway.py), k = 4096.
    def info(header="AAECAw==", target="1", tail=',"error":null'):
        return b"\0" + ('{"jsonrpc":"2.0","id":1,"result":{"incomplete_header_bytes":"%s","target":%s}%s}'
                        % (header, target, tail)).encode()

    max_u256 = str(2 ** 256 - 1)
    return {
        "default": info(),
        "target7": info(target="7"),
        "error_member": info(tail=',"error":{"code":-1}'),
        "error_blank_null": info(tail=',"error": null'),
        "quoted_target": info(target='"7"'),
        "missing_header": b"\0" + b'{"id":1,"result":{"target":7},"error":null}',
        "lenient_header": info(header="AAEC=AwZ"),
        "blank_header": info(header=" T W\tF\vu"),
        "bad_header": info(header="AA-C"),
        "max_target": info(target=max_u256),
        "max_target_k1": b"\1" + info(target=max_u256)[1:],
        "over_target": info(target=str(2 ** 256)),
        "zero_padded_target": info(target="0" * 100 + "7"),
        "carriage_return": info() + b"\r",
    }


def endpoint_seeds():
    def endpoint(text, overridden=False, tls=False, port=3333):
        return bytes([int(overridden) | 2 * int(tls)]) + struct.pack("<H", port) + text.encode()

    def port(text):
        return bytes([4, 0x0d, 0x05]) + text.encode()

    seeds = {}
    texts = ["pool.example", "  pool.example:4444 \t", "h:", "stratum+tls://h:4444/", "tls://h", "tcp://h:1//",
             "h:00080", "10.0.0.7:3334", "[::1]:4444", "[::1]", "stratum+tls://[fe80::1%eth0]:9", "fe80::1",
             "ftp://h:1", "://h", "tcp://", "h:1/x", "[::1", "[::1]x", "[]:4444", "h:abc", "h:65536",
             "[::1]:99999999999999999999", "stratum+tcp://user:secret@h:3333", "user:secret@h",
             "user:secret%40h:3333", "user:secret%2540h:3333", "user:secret\uff20h:3333", "user:secret%2540h",
             "secret h:3333", "user:secret%2540stratum+tcp://h", "[a b]:1"]
    for i, t in enumerate(texts):
        seeds["pool_%02d" % i] = endpoint(t)
    seeds["overridden"] = endpoint("h:letters", overridden=True)
    seeds["overridden_login"] = endpoint("user:secret%2540h", overridden=True)
    seeds["overridden_port"] = endpoint("[::1]:4444", overridden=True)
    seeds["default_tls"] = endpoint("pool.example", tls=True, port=0)
    for t in ("3333", "", "+5", "5 ", "0", "00000000000000000000", "65535", "65536"):
        seeds["port_" + (t.strip() or "empty")] = port(t)
    return seeds


def cli_values_seeds():
    seeds = {}
    for i, t in enumerate(("", "all", "aLl", "0,2", "0,,2", ",0,2,", " 1", "+3,-1", "0,1 ", "0,0x1", "0,99999999999")):
        seeds["devices_%02d" % i] = b"\0" + t.encode()
    for t in ("auto", "Always", "1", "YES", "Off", "Sometimes"):
        seeds["colour_" + t] = b"\1" + t.encode()
    for i, (t, position) in enumerate((("x;d=2e6;w=1;d=1000,500", 0), ("d=5000abc,,0x10", 1),
                                       ("x;d;d=;dd=4;D=5", 0), ("d= inf,nan", 1), ("x;d=1000,2000;w=a", 1),
                                       ("d=1,,3;;d=a,b,c", 1), ("d=1,2,", 1), ("x;d=5000;", 0),
                                       ("d=1,2;d=1,2,3", 0), ("x;d=1,abc", 0))):
        seeds["password_%02d" % i] = bytes([2 + 3 * position]) + t.encode()
    return seeds


def payout_address_seeds():
    return {"%02d" % i: address.encode("latin-1") for i, (address, _) in enumerate(bech32m_vectors.vectors())}


def config_seeds():
    good = bech32m_vectors.address(bytes(range(32)))
    return {
        "pool_address": "\n".join(["--pool", "stratum+tls://pool.example:3443", "--address", good,
                                   "--worker", "rig1"]).encode(),
        "environment": "\n".join(["HEADLESS_MINER_POOL=pool.example:4444", "HEADLESS_MINER_ADDRESS=" + good,
                                  "HEADLESS_MINER_STRATUM_PORT=5555", "HEADLESS_MINER_FAILOVER_POOLS=a,b:1,[::1]:2",
                                  "HEADLESS_MINER_CUDA_DEVICES=0,1", "HEADLESS_MINER_PASSWORD=x;d=1000,2000",
                                  "HEADLESS_MINER_COLOR=never", "HEADLESS_MINER_STATUS_INTERVAL=5x",
                                  "HEADLESS_MINER_TLS=yes", "--failover-pools", "tls://c:7"]).encode(),
        "shape": "\n".join(["--dry-run", "--m", "256", "--n", "512", "--k", "1024", "--rank", "64",
                            "--max-attempts", "20", "--stratum-job-refresh-attempts", "3"]).encode(),
        "tools": "\n".join(["--xk-native-bench=40,64", "--devices", "all", "--color", "always",
                            "--list-devices"]).encode(),
        "refused": "\n".join(["--pool", "", "--m", "0", "--transport", "tcp"]).encode(),
        "worker_dot": "\n".join(["--pool", "h", "--address", good + ".w", "--worker", ".x"]).encode(),
        "bracketed_hosts": "\n".join(["--pool", "[a%b]:1", "--address", good, "--failover-pools",
                                       "[x y],[fe80::1%eth0]:2"]).encode(),
        "help_bad_variables": "\n".join(["HEADLESS_MINER_COLOR=Loud", "HEADLESS_MINER_STRATUM_PORT=abc",
                                          "HEADLESS_MINER_CUDA_DEVICES=x", "--password", "--version", "--dry-run",
                                          "--help"]).encode(),
        "overridden_variables": "\n".join(["HEADLESS_MINER_STRATUM_PORT=70000", "HEADLESS_MINER_COLOR=x",
                                            "HEADLESS_MINER_ADDRESS=tvn1x", "--pool", "h:4444", "--address", good,
                                            "--stratum-port", "5555", "--color", "never"]).encode(),
    }


# The CPU device's module images: its magic, the module name and the
# architectures the image runs on (none: any), each NUL-terminated.
IMAGE_MAGIC = b"KVSIMMOD"


def image_file_seeds():
    # What every loader's file may hold besides a module image.
    return {
        "elf_header": bytes([0x7F, ord("E"), ord("L"), ord("F"), 2, 1, 1, 0]),
        "elf_only": b"\x7fELF",
        "empty": b"",
        "short": b"\x7fEL",
        "image_unknown_module": IMAGE_MAGIC + b"no_such_module\0",
    }


def cubin_header(sm, arch_specific=False):
    # The 64-byte ELF header of a cubin of ELF ABI version 8: 64-bit, EM_CUDA
    # (190), the SM in e_flags bits 8-15 and 0x8 for sm_XXXa.
    ident = bytes([0x7F, ord("E"), ord("L"), ord("F"), 2, 1, 1, 0x33, 8]) + bytes(7)
    flags = (sm << 8) | (0x8 if arch_specific else 0)
    return ident + struct.pack("<HHIQQQIHHHHHH", 2, 190, 1, 0, 0, 0, flags, 64, 0, 0, 64, 0, 0)


def xk_cubin_seeds():
    return dict(image_file_seeds(),
                cubin_sm89=cubin_header(89),
                cubin_sm86=cubin_header(86),
                cubin_sm90a=cubin_header(90, True),
                image_sm89_large=IMAGE_MAGIC + b"xk_sm89_large\0",
                image_sm86=IMAGE_MAGIC + b"xk_sm86\0",
                image_without_end=IMAGE_MAGIC + b"x" * 200)


def gemm_cubin_seeds():
    name = b"native_gemm_cubin\0"
    return dict(image_file_seeds(),
                cubin_sm120a=cubin_header(120, True),
                cubin_sm121=cubin_header(121),
                image_120a=IMAGE_MAGIC + name + b"120a\0",
                image_any_arch=IMAGE_MAGIC + name,
                image_other_arch=IMAGE_MAGIC + name + b"90a\0",
                image_without_end=IMAGE_MAGIC + name[:-1])


def replay_fixture_seeds():
    # The unit tests' zero fixture (128 rows of A, 256 of B, key 0x40.., target
    # all 0xff) at k = 1 and k = 16, and its refusals.
    absent = None

    def fixture(rank=8, k=1, a_rows=128, b_rows=256, key=bytes(range(0x40, 0x60)), target=b"\xff" * 32,
                meta="m 256 n 512 k {k} tm 0 tn 1"):
        out = struct.pack("<i", rank)
        for data in (bytes(a_rows * k), bytes(b_rows * k), key, target):
            out += struct.pack("<H", 0xFFFF) if data is absent else struct.pack("<H", len(data)) + data
        return out + meta.format(k=k).encode()

    return {
        "match_k1": fixture(),
        "match_k16": fixture(k=16),
        "no_match": fixture(target=bytes(32)),
        "no_match_k4_rank3": fixture(k=4, rank=3, target=bytes(31) + b"\x01"),
        "short_a": fixture(a_rows=127),
        "short_key": fixture(key=bytes(31)),
        "absent_target": fixture(target=absent),
        "no_meta": fixture(meta=""),
        "negative_k": fixture(meta="m 1 n 1 k -16"),
        "rank0": fixture(rank=0),
        "meta_words": fixture(meta="any\t-1\nthing 2 at 3 all 4 x 5 extra 6"),
        "meta_overflow": fixture(meta="m 1 n 99999999999 k 3"),
        "nothing": b"\x08\0\0\0",
        "a_beyond_m": fixture(a_rows=257),
        "b_beyond_n": fixture(b_rows=513),
        "long_meta": fixture(meta="m 256 n 512 k {k} tm 0 tn 1" + " " * 4096),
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
    write_corpus(args.corpus, "share_target", share_target_seeds())
    write_corpus(args.corpus, "gateway_reply", gateway_reply_seeds())
    write_corpus(args.corpus, "endpoint", endpoint_seeds())
    write_corpus(args.corpus, "cli_values", cli_values_seeds())
    write_corpus(args.corpus, "payout_address", payout_address_seeds())
    write_corpus(args.corpus, "config", config_seeds())
    write_corpus(args.corpus, "xk_cubin", xk_cubin_seeds())
    write_corpus(args.corpus, "gemm_cubin", gemm_cubin_seeds())
    write_corpus(args.corpus, "replay_fixture", replay_fixture_seeds())


if __name__ == "__main__":
    main()
