#pragma once

// The noise rule of the tovin chain: how an attempt's two int8 operands are
// noised before the search. Every noise kernel, every backend copy of the
// sparse-noise kernels, the CPU references and the test pool's verifier
// (tests/peers/noise_rule.py, written independently) follow this one
// definition.
//
// Operands. A is m x k and B is n x k, row-major int8. Each has its own 32-byte
// noise seed (A: a_noise_seed, B: b_noise_seed) and rank R >= 1 (64, 128 or 256
// in mining); nothing of A's noise depends on b_noise_seed and nothing of B's
// on a_noise_seed. For one operand X with seed s:
//
// 1. Byte streams. For a message M, stream(s, M) is the BLAKE3 keyed-hash
//    extended output of M under key s. Byte o of it is byte o mod 64 of output
//    block o / 64: one compression with chaining value = the key's eight
//    little-endian words, block = M zero-padded to 64 bytes, block length =
//    len(M), counter = o / 64, flags CHUNK_START | CHUNK_END | ROOT | KEYED_HASH;
//    all sixteen output words, little-endian. Two messages are used:
//      left stream   M = "tovin/noise/left"   (16 ASCII bytes)
//      right stream  M = "tovin/noise/right"  (17 ASCII bytes)
//
// 2. Factors (each byte read as two's-complement int8):
//      left factor   L[r][c] = left[r * R + c]       rows x R, stored row-major,
//                    so the stored factor is the stream itself;
//      right factor  F[c][j] = right[j * R + c]      R x k, stored row-major
//                    (c-major), while the stream holds column j as R consecutive
//                    bytes: a column does not depend on k.
//
// 3. Sparse indices of column j (from that column of F only):
//      idx0[j] = the smallest c whose F[c][j] is the column's greatest value;
//      idx1[j] = the smallest c whose F[c][j] is the column's least value;
//      if idx1[j] == idx0[j] (every value of the column equal) then
//      idx1[j] = (idx0[j] + 1) mod R.
//    Both lie in [0, R) and fit int16 (R <= 32767).
//
// 4. Noised element, with int8 wrap-around (arithmetic mod 256):
//      X'[r][j] = X[r][j] + L[r][idx0[j]] + L[r][idx1[j]]
//    i.e. X' = X + L * S, where S (R x k) has ones at (idx0[j], j) and
//    (idx1[j], j) and zeros elsewhere.
//
// A verifier recomputes any row r of X' from row r of X, the R bytes of the
// left stream at r * R and the first k * R bytes of the right stream; nothing
// depends on the kernel's block split, the column width of the apply kernel or
// on m and n.
//
// Test vectors (seed = bytes 0x00 .. 0x1f, checked by tests/gemm and by
// noise_rule.py --self-test):
//   left stream bytes 0..7     3a c5 72 c9 b4 fa 91 ad
//   right stream bytes 0..7    d2 ec 2e 0f 70 c9 62 0a
//   R = 64, k = 4:             idx0 = {43, 37, 57, 25}, idx1 = {62, 57, 46, 4}
//   noised_element(100, 100, 100) = 44; noised_element(-128, -1, 0) = 127

#include <cstdint>

#include "app/host_device.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane::noise {

constexpr uint32_t kSeedBytes = 32;
constexpr uint32_t kStreamBlockBytes = 64;  // bytes of one output block
constexpr uint32_t kStreamBlockWords = 16;
constexpr int kMaxRank = 32767;  // indices are int16

enum class Stream : uint32_t { kLeft = 0, kRight = 1 };

// The message of a stream as 16 little-endian words (zero-padded) and its length.
KV_HD uint32_t stream_message(Stream stream, uint32_t words[kStreamBlockWords]) {
  const char* text = stream == Stream::kLeft ? "tovin/noise/left" : "tovin/noise/right";
  const uint32_t length = stream == Stream::kLeft ? 16u : 17u;
  for (uint32_t i = 0; i < kStreamBlockWords; ++i) words[i] = 0;
  for (uint32_t i = 0; i < length; ++i) {
    words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * (i % 4));
  }
  return length;
}

// The seed as BLAKE3 key words (little-endian).
KV_HD void seed_key_words(const uint8_t* seed, uint32_t key[8]) { blake3::load_words_le(seed, key, 8); }

// Output block `block` (bytes 64 * block ... + 63) of a stream, as 16 words.
// message/message_length come from stream_message(); callers producing many
// blocks build them once.
KV_HD void stream_block(const uint32_t key[8], const uint32_t message[kStreamBlockWords], uint32_t message_length,
                        uint64_t block, uint32_t out[kStreamBlockWords]) {
  blake3::compress(key, message, message_length, block,
                   blake3::CHUNK_START | blake3::CHUNK_END | blake3::ROOT | blake3::KEYED_HASH, out);
}

// Byte i of a block produced by stream_block.
KV_HD uint8_t stream_block_byte(const uint32_t words[kStreamBlockWords], uint32_t i) {
  return static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// Sparse indices of one column of the right factor: the column's value c sits
// at column[c * stride] (stride = k for the stored R x k factor, 1 for the
// stream's column-major bytes).
KV_HD void sparse_indices(const int8_t* column, int64_t stride, int rank, int16_t* idx0, int16_t* idx1) {
  int best = 0;
  int least = 0;
  int8_t best_value = column[0];
  int8_t least_value = column[0];
  for (int c = 1; c < rank; ++c) {
    const int8_t v = column[c * stride];
    if (v > best_value) {
      best_value = v;
      best = c;
    }
    if (v < least_value) {
      least_value = v;
      least = c;
    }
  }
  if (least == best) least = (best + 1) % rank;
  *idx0 = static_cast<int16_t>(best);
  *idx1 = static_cast<int16_t>(least);
}

// The noised element: source plus the row's two left-factor values, mod 256.
KV_HD int8_t noised_element(int8_t source, int8_t left0, int8_t left1) {
  return static_cast<int8_t>(
      static_cast<uint8_t>(static_cast<uint8_t>(source) + static_cast<uint8_t>(left0) + static_cast<uint8_t>(left1)));
}

// One noised row: dst[j] for j < k from src[j], the row's R left-factor values
// and the column indices. dst may equal src.
KV_HD void noise_row(const int8_t* src, const int8_t* left_row, const int16_t* idx0, const int16_t* idx1, int64_t k,
                     int8_t* dst) {
  for (int64_t j = 0; j < k; ++j) dst[j] = noised_element(src[j], left_row[idx0[j]], left_row[idx1[j]]);
}

}  // namespace korvane::noise
