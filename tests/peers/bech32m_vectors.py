#!/usr/bin/env python3
"""Payout-address vectors for the "tvn" bech32m check, computed independently of the C++ code.

Prints one vector per line: the address, a tab, and the reason the miner must give
(empty when the address must pass). Before printing it checks its own encoder against
published bech32m strings, so a fault here cannot silently agree with a fault there.
"""
import random
import sys

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32M = 0x2BC830A3
BECH32 = 1


def polymod(values):
    gen = (0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3)
    chk = 1
    for v in values:
        top = chk >> 25
        chk = ((chk & 0x1FFFFFF) << 5) ^ v
        for i in range(5):
            if (top >> i) & 1:
                chk ^= gen[i]
    return chk


def hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def checksum(hrp, data, const):
    mod = polymod(hrp_expand(hrp) + data + [0] * 6) ^ const
    return [(mod >> (5 * (5 - i))) & 31 for i in range(6)]


def encode(hrp, data, const=BECH32M):
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum(hrp, data, const))


def verifies(text):
    text = text.lower()
    sep = text.rfind("1")
    hrp, data = text[:sep], [CHARSET.index(c) for c in text[sep + 1:]]
    return polymod(hrp_expand(hrp) + data) == BECH32M


def to_5bit(data):
    acc, bits, out = 0, 0, []
    for b in data:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append((acc >> bits) & 31)
    if bits:
        out.append((acc << (5 - bits)) & 31)
    return out


def address(program, version=1, hrp="tvn", const=BECH32M):
    return encode(hrp, [version] + to_5bit(program), const)


def self_check():
    published_valid = [
        "A1LQFN3A",
        "a1lqfn3a",
        "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
        "11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
        "split1checkupstagehandshakeupstreamerranterredcaperredlc445v",
        "?1v759aa",
    ]
    for s in published_valid:
        assert verifies(s), s
    assert encode("a", []) == "a1lqfn3a"
    assert not verifies("a1lqfn3q")


def flip_last(addr):
    last = addr[-1]
    return addr[:-1] + CHARSET[(CHARSET.index(last) + 1) % 32]


def vectors():
    rng = random.Random(0x7476)
    ok = ""
    out = []
    for _ in range(4):
        out.append((address(bytes(rng.randrange(256) for _ in range(32))), ok))
    out.append((address(bytes(32)), ok))
    out.append((address(bytes([255] * 32)), ok))
    prog = bytes(range(32))
    good = address(prog)
    out.append((good.upper(), ok))                           # checksum is taken on the lower-case text
    out.append((good + ".rig-01", ok))                        # only the part before "." is tested
    out.append((good.upper() + ".worker", ok))
    out.append((flip_last(good), "bech32m checksum is invalid"))
    out.append((good[:10] + flip_last(good[10:11]) + good[11:], "bech32m checksum is invalid"))
    out.append((address(prog, const=BECH32), "bech32m checksum is invalid"))  # bech32, not bech32m
    out.append((address(prog, version=0), "Tovin address must be witness version 1"))
    out.append((address(prog, version=2), "Tovin address must be witness version 1"))
    out.append((address(prog, version=16), "Tovin address must be witness version 1"))
    out.append((address(prog[:20]), "Tovin witness program must be 32 bytes"))
    out.append((address(prog + b"\x00"), "Tovin witness program must be 32 bytes"))
    out.append((address(b""), "Tovin witness program must be 32 bytes"))
    # 32 bytes leave 4 fill bits in the last value: set one of them.
    data = [1] + to_5bit(prog)
    data[-1] |= 1
    out.append((encode("tvn", data), "witness program has invalid padding"))
    # 49 program values hold 245 bits: 30 bytes and 5 leftover bits, too many even when zero.
    out.append((encode("tvn", [1] + to_5bit(prog[:30]) + [0]), "witness program has invalid padding"))
    out.append((encode("tvn", [1, 0]), "witness program has invalid padding"))
    out.append((encode("tvn", []), "witness data is empty"))
    out.append((good[:5] + good[5:].upper(), "bech32 address mixes uppercase and lowercase characters"))
    out.append((good[:8] + "b" + good[9:], "address contains a character outside the bech32 alphabet"))
    out.append((good[:8] + "i" + good[9:], "address contains a character outside the bech32 alphabet"))
    out.append((good[:8] + "o" + good[9:], "address contains a character outside the bech32 alphabet"))
    out.append((good.replace("1", ""), "bech32 separator '1' is missing"))  # "1" is not a data character
    out.append(("tvnqpzry9x8gf2", "bech32 separator '1' is missing"))
    out.append((good[3:], "bech32 human-readable prefix is empty"))
    out.append(("tvn1qqqqq", "bech32 data/checksum is too short"))
    out.append((address(prog, hrp="tb"), "Tovin addresses must start with 'tvn'"))
    out.append((address(prog, hrp="tvnx"), "Tovin addresses must start with 'tvn'"))
    out.append(("", "address is empty"))
    out.append((".worker", "address is empty"))
    out.append(("t" * 91, "address is longer than 90 characters"))
    out.append(("tvn1 qqqqqq", "address contains a non-printable character"))
    out.append(("tvn1\x7fqqqqqq", "address contains a non-printable character"))
    return out


def main():
    self_check()
    for addr, reason in vectors():
        assert "\t" not in addr and "\n" not in addr
        sys.stdout.write(f"{addr}\t{reason}\n")


if __name__ == "__main__":
    main()
