#!/usr/bin/env python3
"""Independent verifier of korvane's shares, for the test pool.

A share is a base64 PlainProof for a job the pool sent. The verifier trusts
nothing the miner computed: it rebuilds
  - the job key: BLAKE3(header || JobKeyParams) for k, rank and a kernel
    family; the family is the one whose key makes the proof's Merkle paths
    lead to its roots (the roots commit to the key), and the opened cells must
    have that family's shape:
      default: rows {r, r+32} (r mod 64 < 32) x 64 consecutive columns;
      compute capability 12 without xk: the 8 x 16 sub-tile (u, v) of a
        128 x 256 tile, rows u + 16t, columns v + 32t and v + 32t + 1 (t < 8),
        u < 16, v even and < 32;
      Hopper: in a 128 x 256 tile, rows R and R + 8 with R = 64 rg +
        16 (t div 8) + t mod 8 (rg < 2, t < 32), columns 2 cg + 8p and
        2 cg + 8p + 1 (cg < 4, p < 32);
      xk: a 16 x 16 sub-tile at a multiple of 16;
    the default, cc-12 and Hopper families mine the job's shape, the xk family
    its own profile m x n x 4096 at rank 256, which comes with the proof;
  - both Merkle roots from the opened chunks and the sibling paths alone
    (keyed BLAKE3 chunk values and parent nodes, with its own compression);
  - the commitment: b_noise_seed = BLAKE3(key || root_b),
    a_noise_seed = BLAKE3(b_noise_seed || root_a);
  - the noised rows of A and B from the opened rows and the seeds
    (noise_rule.py, the chain's noise rule written apart from the C++ header);
  - the tile transcript over the candidate's cells and its hash keyed by
    a_noise_seed;
and accepts the share only when that hash is at or below the share target
(the compact target times rows x columns x k: the job's patterns, or 16 x 16
for the xk family).

usage: share_verifier.py --self-test
"""
import base64
import fractions
import functools
import operator
import os
import struct
import sys

import blake3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

CHUNK = 1024
IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT, KEYED_HASH = 1, 2, 4, 8, 16
M32 = 0xFFFFFFFF

# Kernel family descriptors (second, first) of the job key parameters, with
# the check of the opened cells' shape.
DEFAULT_FAMILY = (bytes([0x1F, 0x01, 0, 0, 0, 0]), bytes([0x00, 0x3F, 0, 0, 0, 0]))
SM12_FAMILY = (bytes([0x0F, 0x07, 0, 0, 0, 0]), bytes([0x00, 0x01, 0x0F, 0x07, 0, 0]))
HOPPER_FAMILY = (bytes([0x07, 0x01, 0, 0, 0, 0]), bytes([0x00, 0x01, 0x03, 0x1F, 0, 0]))
XK_FAMILY = (bytes([0x00, 0x0F, 0, 0, 0, 0]), bytes([0x00, 0x0F, 0, 0, 0, 0]))
XK_TILE = 16
XK_PROFILE = (4096, 256)  # k and rank of every xk share


class ShareRejected(Exception):
    pass


# -- BLAKE3 compression (the parts the blake3 package does not expose) -----------
def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def _g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & M32
    v[d] = _rotr(v[d] ^ v[a], 16)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _rotr(v[b] ^ v[c], 12)
    v[a] = (v[a] + v[b] + y) & M32
    v[d] = _rotr(v[d] ^ v[a], 8)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _rotr(v[b] ^ v[c], 7)


def compress(cv, block, counter, block_len, flags):
    """The first 8 output words of one compression."""
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    v = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, block_len, flags]
    for r in range(7):
        _g(v, 0, 4, 8, 12, m[0], m[1])
        _g(v, 1, 5, 9, 13, m[2], m[3])
        _g(v, 2, 6, 10, 14, m[4], m[5])
        _g(v, 3, 7, 11, 15, m[6], m[7])
        _g(v, 0, 5, 10, 15, m[8], m[9])
        _g(v, 1, 6, 11, 12, m[10], m[11])
        _g(v, 2, 7, 8, 13, m[12], m[13])
        _g(v, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[p] for p in PERM]
    return [v[i] ^ v[i + 8] for i in range(8)]


def _words(b):
    return list(struct.unpack("<8I", b))


def _bytes(words):
    return struct.pack("<8I", *words)


@functools.lru_cache(maxsize=8192)  # B stays for a job: its shares open the same chunks
def chunk_value(chunk, index, key, root=False):
    """Keyed chaining value of one 1024-byte chunk (zero-filled), counter = index."""
    chunk = chunk.ljust(CHUNK, b"\0")
    cv = _words(key)
    for i in range(16):
        flags = KEYED_HASH | (CHUNK_START if i == 0 else 0)
        if i == 15:
            flags |= CHUNK_END | (ROOT if root else 0)
        cv = compress(cv, chunk[64 * i:64 * i + 64], index, 64, flags)
    return _bytes(cv)


def parent_value(left, right, key, root):
    return _bytes(compress(_words(key), left + right, 0, 64, PARENT | KEYED_HASH | (ROOT if root else 0)))


# -- PlainProof -------------------------------------------------------------------
class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ShareRejected("proof truncated")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def u64_list(self, limit):
        count = self.u64()
        if count > limit:
            raise ShareRejected("list of %d entries" % count)
        return [self.u64() for _ in range(count)]


def read_opening(r):
    count = r.u64()
    if count > 4096:
        raise ShareRejected("too many chunks")
    chunks = []
    for _ in range(count):
        if r.u64() != CHUNK:
            raise ShareRejected("chunk length is not 1024")
        chunks.append(r.take(CHUNK))
    indices = r.u64_list(4096)
    leaf_count = r.u64()
    root = r.take(32)
    sibling_count = r.u64()
    if sibling_count > 1 << 16:
        raise ShareRejected("too many siblings")
    siblings = [r.take(32) for _ in range(sibling_count)]
    rows = r.u64_list(4096)
    return {"chunks": chunks, "indices": indices, "leaf_count": leaf_count, "root": root, "siblings": siblings,
            "rows": rows}


def parse_plain_proof(data):
    r = Reader(data)
    shape = [r.u64() for _ in range(4)]
    a = read_opening(r)
    b = read_opening(r)
    if r.at != len(data):
        raise ShareRejected("%d bytes after the proof" % (len(data) - r.at))
    return shape, a, b


def root_from_opening(opening, key):
    """Rebuilds the root from the opened chunks and the siblings, in proof order."""
    leaf_count = opening["leaf_count"]
    indices = opening["indices"]
    if len(indices) != len(opening["chunks"]) or indices != sorted(set(indices)):
        raise ShareRejected("chunk index list is not ascending and distinct")
    if not indices or indices[-1] >= leaf_count:
        raise ShareRejected("chunk index outside the tree")
    if leaf_count == 1:
        return chunk_value(opening["chunks"][0], 0, key)
    level = {j: chunk_value(c, j, key) for j, c in zip(indices, opening["chunks"])}
    siblings = list(opening["siblings"])
    size = leaf_count
    while size >= 2:
        opened = sorted(level)
        for j in opened:
            partner = j ^ 1
            if partner >= size or partner in level:
                continue
            if not siblings:
                raise ShareRejected("sibling path too short")
            level[partner] = siblings.pop(0)
        parents = {}
        top = (size + 1) // 2 == 1
        for j in sorted(level):
            p = j // 2
            if p in parents:
                continue
            if j ^ 1 >= size:  # odd last node: carried up
                parents[p] = level[j]
            else:
                left, right = level[j & ~1], level[j | 1]
                parents[p] = parent_value(left, right, key, top)
        level = parents
        size = (size + 1) // 2
    if siblings:
        raise ShareRejected("sibling path too long")
    return level[0]


def opened_rows(opening, k):
    """The opened rows' bytes, read from the opened chunks (each CHUNK bytes)."""
    data = {j: c for j, c in zip(opening["indices"], opening["chunks"])}
    rows = []
    for r in opening["rows"]:
        out = bytearray()
        pos, end = r * k, r * k + k
        while pos < end:
            chunk = data.get(pos // CHUNK)
            if chunk is None:
                raise ShareRejected("row %d lies outside the opened chunks" % r)
            take = min(end - pos, CHUNK - pos % CHUNK)
            out += chunk[pos % CHUNK:pos % CHUNK + take]
            pos += take
        rows.append(bytes(out))
    return rows


@functools.lru_cache(maxsize=4096)  # B's rows stay for a job
def _noised_row(raw, seed, index, rank):
    """Row `index` of the noised matrix from its opened bytes (as int8 values)."""
    import noise_rule  # the chain's noise rule, written apart from the C++ header
    row = [b - 256 if b >= 128 else b for b in raw]
    return noise_rule.noised_row(row, seed, index, rank, _sparse_indices(seed, rank, len(raw)))


# -- job key, target, transcript -----------------------------------------------------
def job_key(header, k, rank, family=DEFAULT_FAMILY):
    second, first = family
    params = struct.pack("<IH", k, rank & 0xFFFF) + b"\0\0" + second + first + b"\0" * 32
    return blake3.blake3(header + params).digest()


def share_target(nbits_hex, rows_pattern, cols_pattern, k):
    compact = int(nbits_hex, 16)
    mantissa = compact & 0x7FFFFF
    exponent = compact >> 24
    value = mantissa >> (8 * (3 - exponent)) if exponent <= 3 else mantissa << (8 * (exponent - 3))
    return value * len(rows_pattern) * len(cols_pattern) * k


def difficulty_compact(difficulty):
    """The compact share target of a mining.set_difficulty value, as the miner
    derives it: the target 65535 * 2^208 / D in its three leading bytes."""
    target = fractions.Fraction(65535 * 2 ** 208) / fractions.Fraction(difficulty)
    if target < 1:
        return 0x01010000
    num, den = target.numerator, target.denominator
    log2 = num.bit_length() - den.bit_length()  # floor(log2(target)), or one above it
    if num < den << log2:
        log2 -= 1
    b = log2 // 8
    mantissa = int(target / fractions.Fraction(256) ** (b - 2))
    if mantissa & 0xFFFFFFFF == 0:
        return 0x01010000
    exponent = b + 1
    if mantissa & 0x800000:
        mantissa >>= 8
        exponent = b + 2
    return (exponent << 24) | (mantissa & 0x7FFFFF)


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def tile_transcript(a_rows, b_rows, k, rank):
    """Every cell's running dot product, XOR-folded into a word after each rank steps."""
    acc = [[0] * len(b_rows) for _ in a_rows]
    words = [0] * 16
    for step in range(k // rank):
        lo, hi = step * rank, (step + 1) * rank
        x = 0
        for ri, a in enumerate(a_rows):
            row = acc[ri]
            a_part = a[lo:hi]
            for ci, b in enumerate(b_rows):
                row[ci] += sum(map(operator.mul, a_part, b[lo:hi]))
                x ^= row[ci] & M32
        j = step % 16
        words[j] = x ^ _rotl(words[j], 13)
    return struct.pack("<16I", *words)


def check_default_cells(rows, cols):
    if len(rows) != 2 or rows[1] != rows[0] + 32 or rows[0] % 64 >= 32:
        raise ShareRejected("rows %s are not a default-family pair" % rows)
    if len(cols) != 64 or cols != list(range(cols[0], cols[0] + 64)):
        raise ShareRejected("columns are not 64 consecutive rows of B")


def check_sm12_cells(rows, cols):
    if not rows or rows[0] % 128 >= 16 or rows != [rows[0] + 16 * t for t in range(8)]:
        raise ShareRejected("rows %s are not a compute-capability-12 sub-tile" % rows)
    v = cols[0] % 256 if cols else 0
    if not cols or v >= 32 or v % 2 or cols != [cols[0] + 32 * (i // 2) + i % 2 for i in range(16)]:
        raise ShareRejected("columns %s are not a compute-capability-12 sub-tile" % cols)


def check_hopper_cells(rows, cols):
    r = rows[0] % 128 if rows else 0
    if len(rows) != 2 or r % 16 >= 8 or rows[1] != rows[0] + 8:
        raise ShareRejected("rows %s are not a Hopper-family pair" % rows)
    c = cols[0] % 256 if cols else 0
    if len(cols) != 64 or c >= 8 or c % 2 or cols != [cols[0] + 8 * (i // 2) + i % 2 for i in range(64)]:
        raise ShareRejected("columns %s are not a Hopper-family column group" % cols)


def check_xk_cells(rows, cols):
    for what, values in (("rows", rows), ("columns", cols)):
        if len(values) != XK_TILE or values[0] % XK_TILE or values != list(range(values[0], values[0] + XK_TILE)):
            raise ShareRejected("%s %s are not an xk sub-tile" % (what, values))


FAMILIES = [("default", DEFAULT_FAMILY, check_default_cells), ("sm12", SM12_FAMILY, check_sm12_cells),
            ("hopper", HOPPER_FAMILY, check_hopper_cells), ("xk", XK_FAMILY, check_xk_cells)]


@functools.lru_cache(maxsize=64)  # B's seed stays for a job
def _sparse_indices(seed, rank, k):
    import noise_rule
    return noise_rule.sparse_indices(seed, rank, k)


def verify_share(proof_b64, job):
    """job: header (bytes), m, n, k, rank, rows_pattern, cols_pattern, nbits.
    Returns a dict of what was checked; raises ShareRejected."""
    try:
        data = base64.b64decode(proof_b64, validate=True)
    except ValueError as e:
        raise ShareRejected("proof is not base64") from e
    (m, n, k, rank), a, b = parse_plain_proof(data)
    if a["leaf_count"] != -(-m * k // CHUNK) or b["leaf_count"] != -(-n * k // CHUNK):
        raise ShareRejected("leaf counts do not match the shape")
    if any(r >= m for r in a["rows"]) or any(c >= n for c in b["rows"]):
        raise ShareRejected("opened row outside its matrix")
    for family, descriptors, check_cells in FAMILIES:
        key = job_key(job["header"], k, rank, descriptors)
        root_a = root_from_opening(a, key)
        if root_a != a["root"]:
            continue
        root_b = root_from_opening(b, key)
        if root_b == b["root"]:
            break
    else:
        raise ShareRejected("Merkle path does not lead to the proof's root")
    check_cells(a["rows"], b["rows"])
    if family == "xk":
        # The xk profile describes itself: m and n come with the proof.
        if (k, rank) != XK_PROFILE:
            raise ShareRejected("proof shape %s is not an xk profile" % ((m, n, k, rank),))
        cells = (list(range(XK_TILE)), list(range(XK_TILE)))
    else:
        if (m, n, k, rank) != (job["m"], job["n"], job["k"], job["rank"]):
            raise ShareRejected("proof shape %s is not the job's" % ((m, n, k, rank),))
        cells = (job["rows_pattern"], job["cols_pattern"])
    b_seed = blake3.blake3(key + root_b).digest()
    a_seed = blake3.blake3(b_seed + root_a).digest()
    a_rows = [_noised_row(row, a_seed, r, rank) for r, row in zip(a["rows"], opened_rows(a, k))]
    b_rows = [_noised_row(row, b_seed, c, rank) for c, row in zip(b["rows"], opened_rows(b, k))]
    transcript = tile_transcript(a_rows, b_rows, k, rank)
    digest = blake3.blake3(transcript, key=a_seed).digest()
    value = int.from_bytes(digest, "little")
    target = share_target(job["nbits"], cells[0], cells[1], k)
    if value > target:
        raise ShareRejected("hash above the share target")
    return {"rows": a["rows"], "cols": [b["rows"][0], b["rows"][-1]], "hash": digest.hex(),
            "a_root": root_a.hex(), "b_root": root_b.hex(), "family": family}


def self_test():
    failed = 0
    key = bytes(range(32))
    one = bytes((i * 7) % 256 for i in range(CHUNK))
    if chunk_value(one, 0, key, root=True) != blake3.blake3(one, key=key).digest():
        print("one-chunk keyed hash disagrees with the blake3 package", file=sys.stderr)
        failed += 1
    three = bytes((i * 13) % 251 for i in range(3 * CHUNK))
    leaves = [chunk_value(three[i * CHUNK:(i + 1) * CHUNK], i, key) for i in range(3)]
    root = parent_value(parent_value(leaves[0], leaves[1], key, False), leaves[2], key, True)
    if root != blake3.blake3(three, key=key).digest():
        print("three-chunk tree disagrees with the blake3 package", file=sys.stderr)
        failed += 1
    opening = {"chunks": [three[CHUNK:2 * CHUNK]], "indices": [1], "leaf_count": 3, "root": root,
               "siblings": [leaves[0], leaves[2]], "rows": [1]}
    if root_from_opening(opening, key) != root:
        print("path of chunk 1 does not rebuild the root", file=sys.stderr)
        failed += 1
    opening["siblings"] = [leaves[2], leaves[0]]
    if root_from_opening(opening, key) == root:
        print("swapped siblings still give the root", file=sys.stderr)
        failed += 1
    if share_target("1d00ffff", [0, 32], list(range(64)), 4096) != 0xFFFF * (1 << 208) * 2 * 64 * 4096:
        print("share target of difficulty 1", file=sys.stderr)
        failed += 1
    try:
        import noise_rule  # noqa: F401
    except ImportError:
        print("share checks skipped: noise_rule.py is not in this tree", file=sys.stderr)
        return 77 if not failed else 1
    failed += self_test_shares()
    return 1 if failed else 0


@functools.lru_cache(maxsize=None)
def _tree_levels(data, key):
    """Every level of the keyed tree over data (the self-test's proofs share a few)."""
    level = [chunk_value(data[i:i + CHUNK], i // CHUNK, key) for i in range(0, len(data), CHUNK)]
    levels = [level]
    while len(level) > 1:
        top = (len(level) + 1) // 2 == 1
        level = [parent_value(level[i], level[i + 1], key, top) if i + 1 < len(level) else level[i]
                 for i in range(0, len(level), 2)]
        levels.append(level)
    return levels


def _encode_opening(data, k, rows, key):
    """A PlainProof opening built here, from the data: the shape a miner must send."""
    levels = _tree_levels(data, key)
    chunks = sorted({c for r in rows for c in range(r * k // CHUNK, (r * k + k - 1) // CHUNK + 1)})
    siblings, opened = [], chunks
    for level in levels[:-1]:
        for j in opened:
            partner = j ^ 1
            if partner < len(level) and partner not in opened:
                siblings.append(level[partner])
        opened = sorted({j // 2 for j in opened})
    out = struct.pack("<Q", len(chunks))
    for c in chunks:
        out += struct.pack("<Q", CHUNK) + data[c * CHUNK:(c + 1) * CHUNK].ljust(CHUNK, b"\0")
    out += struct.pack("<Q", len(chunks)) + b"".join(struct.pack("<Q", c) for c in chunks)
    out += struct.pack("<Q", len(levels[0])) + levels[-1][0] + struct.pack("<Q", len(siblings)) + b"".join(siblings)
    return out + struct.pack("<Q", len(rows)) + b"".join(struct.pack("<Q", r) for r in rows)


def self_test_shares():
    """A share built here is accepted; each kind of tampering is refused."""
    m, n, k, rank = 128, 256, 1024, 128
    a = bytes((i * 31 + 7) % 256 for i in range(m * k))
    b = bytes((i * 17 + 3) % 256 for i in range(n * k))
    job = {"header": bytes(range(16)), "m": m, "n": n, "k": k, "rank": rank, "rows_pattern": [0, 32],
           "cols_pattern": list(range(64)), "nbits": "1e7fffff"}
    default_key = job_key(job["header"], k, rank)
    sm12_key = job_key(job["header"], k, rank, SM12_FAMILY)
    hopper_key = job_key(job["header"], k, rank, HOPPER_FAMILY)

    def proof(rows, cols, a_data=a, key=default_key):
        body = struct.pack("<4Q", m, n, k, rank) + _encode_opening(a_data, k, rows, key) + _encode_opening(b, k, cols, key)
        return base64.b64encode(body).decode()

    def sub_tile(u, v):
        return [u + 16 * t for t in range(8)], [v + 32 * (i // 2) + i % 2 for i in range(16)]

    good = proof([5, 37], list(range(64, 128)))
    cases = [("accepted", good, job, None)]
    cases.append(("sub-tile under the cc-12 key", proof(*sub_tile(3, 6), key=sm12_key), job, None))
    cases.append(("default cells under the cc-12 key", proof([5, 37], list(range(64, 128)), key=sm12_key), job,
                  "compute-capability-12 sub-tile"))
    cases.append(("sub-tile under the default key", proof(*sub_tile(3, 6)), job, "default-family pair"))
    cases.append(("odd column offset", proof(*sub_tile(3, 7), key=sm12_key), job, "compute-capability-12 sub-tile"))
    cases.append(("rows of two pairs", proof([40, 72], list(range(64, 128))), job, "default-family pair"))

    def hopper_group(cg, first_col=0):
        return [first_col + 2 * cg + 8 * (i // 2) + i % 2 for i in range(64)]

    cases.append(("Hopper pair under the Hopper key", proof([83, 91], hopper_group(3), key=hopper_key), job, None))
    cases.append(("Hopper pair under the default key", proof([83, 91], hopper_group(3)), job, "default-family pair"))
    cases.append(("default cells under the Hopper key", proof([5, 37], list(range(64, 128)), key=hopper_key), job,
                  "Hopper-family pair"))
    cases.append(("Hopper rows 8 .. 15 of a 16", proof([88, 96], hopper_group(1), key=hopper_key), job,
                  "Hopper-family pair"))
    cases.append(("Hopper columns one off", proof([3, 11], hopper_group(0, 1), key=hopper_key), job,
                  "Hopper-family column group"))
    cases.append(("wrong job header", good, dict(job, header=b"x" * 16), "Merkle path"))
    cases.append(("hard target", good, dict(job, nbits="03000001"), "above the share target"))
    cases.append(("not a row pair", proof([5, 36], list(range(64, 128))), job, "default-family pair"))
    cases.append(("shape", good, dict(job, m=256), "shape"))
    tampered = bytearray(base64.b64decode(good))
    tampered[32 + 8 + 8 + 100] ^= 1  # a byte of A's first opened chunk
    cases.append(("chunk byte", base64.b64encode(bytes(tampered)).decode(), job, "Merkle path"))
    cases += _xk_cases(job)
    failed = 0
    for what, text, case_job, refusal in cases:
        try:
            verify_share(text, case_job)
            outcome = None
        except ShareRejected as e:
            outcome = str(e)
        if (refusal is None) != (outcome is None) or (refusal and refusal not in outcome):
            print("%s: expected %s, got %s" % (what, refusal or "acceptance", outcome), file=sys.stderr)
            failed += 1
    return failed


def _xk_cases(job):
    """xk shares: a 16 x 16 sub-tile of their own m x n x 4096 profile, rank 256,
    under the xk family's key, whatever shape the job was sent with."""
    xm, xn = 48, 32
    k, rank = XK_PROFILE
    a = bytes((i * 29 + 11) % 256 for i in range(xm * k))
    b = bytes((i * 23 + 5) % 256 for i in range(xn * k))
    easy = dict(job, nbits="1e7fffff")

    def proof(rows, cols, family=XK_FAMILY, shape=(xm, xn, k, rank)):
        key = job_key(job["header"], shape[2], shape[3], family)
        body = struct.pack("<4Q", *shape) + _encode_opening(a, k, rows, key) + _encode_opening(b, k, cols, key)
        return base64.b64encode(body).decode()

    rows, cols = list(range(32, 48)), list(range(16, 32))
    return [("xk accepted", proof(rows, cols), easy, None),
            ("xk cells under the default key", proof(rows, cols, DEFAULT_FAMILY), easy, "default-family pair"),
            ("xk hard target", proof(rows, cols), dict(job, nbits="03000001"), "above the share target"),
            ("xk tile off the 16 grid", proof(list(range(8, 24)), cols), easy, "not an xk sub-tile"),
            ("xk rank", proof(rows, cols, shape=(xm, xn, k, 128)), easy, "not an xk profile")]


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    print(__doc__, file=sys.stderr)
    sys.exit(2)
