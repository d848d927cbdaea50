#!/usr/bin/env python3
"""The tovin noise rule, written independently of the C++ header
(csrc/gemm/noise_rule.h) with the PyPI `blake3` package. The test pool's
verifier imports it to recompute the noised rows a proof opens.

  X'[r][j] = X[r][j] + L[r][idx0[j]] + L[r][idx1[j]]   (mod 256, as int8)

L[r][c]  = int8 byte r*R + c of BLAKE3-keyed XOF(seed, b"tovin/noise/left")
F[c][j]  = int8 byte j*R + c of BLAKE3-keyed XOF(seed, b"tovin/noise/right")
idx0[j]  = first c where column j of F is greatest
idx1[j]  = first c where it is least, or (idx0[j] + 1) % R when that is idx0[j]

usage:
  noise_rule.py --self-test
  noise_rule.py vectors SEED_HEX ROWS RANK K
      prints, one per line in hex: left factor (ROWS x RANK), right factor
      (RANK x K, row-major), idx0 and idx1 (K little-endian int16 each), and the
      noised matrix of the source X[r][j] = (r * K + j) % 251 - 125.
"""
import sys

import blake3

LEFT_MESSAGE = b"tovin/noise/left"
RIGHT_MESSAGE = b"tovin/noise/right"


def _int8(byte):
    return byte - 256 if byte >= 128 else byte


def _stream(seed, message, offset, length):
    if len(seed) != 32:
        raise ValueError("noise seed must be 32 bytes")
    return blake3.blake3(message, key=seed).digest(length=length, seek=offset)


def left_row(seed, row, rank):
    """Row `row` of the left factor: rank int8 values."""
    return [_int8(b) for b in _stream(seed, LEFT_MESSAGE, row * rank, rank)]


def left_factor(seed, rows, rank):
    """rows x rank int8 values, row-major."""
    return [_int8(b) for b in _stream(seed, LEFT_MESSAGE, 0, rows * rank)]


def right_columns(seed, rank, k):
    """The right factor by columns: k lists of rank int8 values."""
    data = _stream(seed, RIGHT_MESSAGE, 0, rank * k)
    return [[_int8(b) for b in data[j * rank:(j + 1) * rank]] for j in range(k)]


def right_factor(seed, rank, k):
    """rank x k int8 values, row-major (the stored layout)."""
    columns = right_columns(seed, rank, k)
    return [columns[j][c] for c in range(rank) for j in range(k)]


def column_indices(column):
    """(idx0, idx1) of one right-factor column."""
    rank = len(column)
    first = column.index(max(column))
    second = column.index(min(column))
    if second == first:
        second = (first + 1) % rank
    return first, second


def sparse_indices(seed, rank, k):
    """Two lists of k indices."""
    pairs = [column_indices(col) for col in right_columns(seed, rank, k)]
    return [p[0] for p in pairs], [p[1] for p in pairs]


def noised_element(source, left0, left1):
    return _int8((source + left0 + left1) & 0xFF)


def noised_row(row, seed, row_index, rank, indices=None):
    """Row `row_index` of X' from that row of X (k int8 values) and X's seed.
    indices (idx0, idx1) may be passed to reuse them across rows."""
    k = len(row)
    idx0, idx1 = indices if indices is not None else sparse_indices(seed, rank, k)
    left = left_row(seed, row_index, rank)
    return [noised_element(row[j], left[idx0[j]], left[idx1[j]]) for j in range(k)]


def _hex_int8(values):
    return bytes(v & 0xFF for v in values).hex()


def _hex_int16(values):
    return b"".join((v & 0xFFFF).to_bytes(2, "little") for v in values).hex()


def vectors(seed, rows, rank, k):
    left = left_factor(seed, rows, rank)
    idx0, idx1 = sparse_indices(seed, rank, k)
    source = [[(r * k + j) % 251 - 125 for j in range(k)] for r in range(rows)]
    noised = []
    for r in range(rows):
        noised.extend(noised_row(source[r], seed, r, rank, (idx0, idx1)))
    # The row helper must agree with the whole-factor path.
    if left[:rank] != left_row(seed, 0, rank):
        raise AssertionError("left_row disagrees with left_factor")
    return [_hex_int8(left), _hex_int8(right_factor(seed, rank, k)), _hex_int16(idx0), _hex_int16(idx1),
            _hex_int8(noised)]


# The vectors written in noise_rule.h's comment (seed = bytes 0x00..0x1f).
SELF_TEST_SEED = bytes(range(32))
SELF_TEST = {
    "left_stream_0_8": "3ac572c9b4fa91ad",
    "right_stream_0_8": "d2ec2e0f70c9620a",
    "r64_k4_idx0": [43, 37, 57, 25],
    "r64_k4_idx1": [62, 57, 46, 4],
}


def self_test():
    seed = SELF_TEST_SEED
    checks = [
        (_stream(seed, LEFT_MESSAGE, 0, 8).hex(), SELF_TEST["left_stream_0_8"], "left stream"),
        (_stream(seed, RIGHT_MESSAGE, 0, 8).hex(), SELF_TEST["right_stream_0_8"], "right stream"),
        (sparse_indices(seed, 64, 4)[0], SELF_TEST["r64_k4_idx0"], "idx0"),
        (sparse_indices(seed, 64, 4)[1], SELF_TEST["r64_k4_idx1"], "idx1"),
        (noised_element(100, 100, 100), 44, "wrap-around"),
        (noised_element(-128, -1, 0), 127, "wrap-around below"),
        (column_indices([5] * 64), (0, 1), "flat column"),
        (column_indices([3, 9, -2, 9, -2]), (1, 2), "first of equal extremes"),
    ]
    failed = 0
    for got, want, what in checks:
        if got != want:
            print(f"{what}: got {got}, want {want}", file=sys.stderr)
            failed += 1
    # A stream read from an offset equals the tail of a read from 0.
    if _stream(seed, RIGHT_MESSAGE, 100, 60) != _stream(seed, RIGHT_MESSAGE, 0, 160)[100:]:
        print("seek disagrees with a full read", file=sys.stderr)
        failed += 1
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 6 and argv[1] == "vectors":
        for line in vectors(bytes.fromhex(argv[2]), int(argv[3]), int(argv[4]), int(argv[5])):
            print(line)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
