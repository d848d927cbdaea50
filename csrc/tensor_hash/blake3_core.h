#pragma once

// The BLAKE3 compression core shared by GPU kernels and CPU references.
//
// Everything here is a pure KV_HD function over 32-bit words: no intrinsics,
// no tables in memory, no mutable state, so one definition compiles for the
// host, for nvcc device code and for the CPU device. The message schedule is
// written as the per-round word permutation applied in registers, which the
// compiler resolves to renames once the seven rounds are unrolled.
//
// Byte order: BLAKE3 reads keys, blocks and chaining values as little-endian
// 32-bit words; the load/store helpers assemble bytes explicitly so the code is
// correct whatever the host byte order.

#include <cstdint>

#include "app/host_device.h"

namespace korvane::blake3 {

constexpr uint32_t kBlockLen = 64;    // bytes per compression block
constexpr uint32_t kChunkLen = 1024;  // bytes per chunk (16 blocks)
constexpr uint32_t kBlocksPerChunk = kChunkLen / kBlockLen;
constexpr uint32_t kKeyLen = 32;
constexpr uint32_t kOutLen = 32;

// Domain flags of the compression function (the subset this system uses).
constexpr uint32_t CHUNK_START = 1u << 0;
constexpr uint32_t CHUNK_END = 1u << 1;
constexpr uint32_t PARENT = 1u << 2;
constexpr uint32_t ROOT = 1u << 3;
constexpr uint32_t KEYED_HASH = 1u << 4;

// The initialisation vector (the SHA-256 IV), also the chaining value of unkeyed hashing.
constexpr uint32_t IV0 = 0x6A09E667u;
constexpr uint32_t IV1 = 0xBB67AE85u;
constexpr uint32_t IV2 = 0x3C6EF372u;
constexpr uint32_t IV3 = 0xA54FF53Au;
constexpr uint32_t IV4 = 0x510E527Fu;
constexpr uint32_t IV5 = 0x9B05688Cu;
constexpr uint32_t IV6 = 0x1F83D9ABu;
constexpr uint32_t IV7 = 0x5BE0CD19u;

// Block length, counter and flags of one compression.
struct CompressParams {
  uint32_t block_len;
  uint64_t counter;
  uint32_t flags;
};

// A whole message of one 64-byte block hashed under a key (the transcript hash).
constexpr CompressParams COMPRESS_PARAMS_SINGLE_BLOCK_KEYED{kBlockLen, 0,
                                                           CHUNK_START | CHUNK_END | ROOT | KEYED_HASH};
// A keyed Merkle parent below the root.
constexpr CompressParams COMPRESS_PARAMS_INNER_NODE{kBlockLen, 0, PARENT | KEYED_HASH};
// The keyed Merkle parent that is the root.
constexpr CompressParams COMPRESS_PARAMS_ROOT{kBlockLen, 0, PARENT | ROOT | KEYED_HASH};

KV_HD void load_iv(uint32_t out[8]) {
  out[0] = IV0;
  out[1] = IV1;
  out[2] = IV2;
  out[3] = IV3;
  out[4] = IV4;
  out[5] = IV5;
  out[6] = IV6;
  out[7] = IV7;
}

KV_HD uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

KV_HD void store_le32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

// words[i] = little-endian word i of bytes, for count words.
KV_HD void load_words_le(const uint8_t* bytes, uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) words[i] = load_le32(bytes + 4 * i);
}

KV_HD void store_words_le(const uint32_t* words, uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) store_le32(bytes + 4 * i, words[i]);
}

KV_HD uint32_t rotr32(uint32_t w, uint32_t c) { return (w >> c) | (w << (32 - c)); }

// The quarter-round mixing function on state words a, b, c, d with message words x, y.
KV_HD void g(uint32_t s[16], int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr32(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr32(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr32(s[b] ^ s[c], 7);
}

// One round: columns, then diagonals, consuming the 16 message words in order.
KV_HD void round_fn(uint32_t s[16], const uint32_t m[16]) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The message schedule: between rounds word i of the block becomes word
// (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)[i] of the previous round's order.
KV_HD void permute(uint32_t m[16]) {
  const uint32_t t[16] = {m[2], m[6], m[3],  m[10], m[7],  m[0],  m[4],  m[13],
                          m[1], m[11], m[12], m[5], m[9], m[14], m[15], m[8]};
  for (int i = 0; i < 16; ++i) m[i] = t[i];
}

// The full compression: out receives all 16 output words (the extended output:
// words 0..7 are the new chaining value, words 8..15 the input chaining value
// fed forward). block holds the 16 little-endian message words.
KV_HD void compress(const uint32_t cv[8], const uint32_t block[16], uint32_t block_len, uint64_t counter,
                    uint32_t flags, uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    IV0, IV1, IV2, IV3, static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = block[i];
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r < 6) permute(m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i + 8] = s[i + 8] ^ cv[i];
    out[i] = s[i] ^ s[i + 8];
  }
}

// The compression reduced to the new chaining value (eight words).
KV_HD void compress_cv(const uint32_t cv[8], const uint32_t block[16], uint32_t block_len, uint64_t counter,
                       uint32_t flags, uint32_t out[8]) {
  uint32_t full[16];
  compress(cv, block, block_len, counter, flags, full);
  for (int i = 0; i < 8; ++i) out[i] = full[i];
}

// Taken by value: the named parameter sets are host constants whose values
// device code may copy but not reference.
KV_HD void compress_cv(const uint32_t cv[8], const uint32_t block[16], CompressParams p, uint32_t out[8]) {
  compress_cv(cv, block, p.block_len, p.counter, p.flags, out);
}

// Chaining value of one whole 1024-byte chunk: 16 blocks chained from key,
// CHUNK_START on the first, CHUNK_END on the last, counter = the chunk's index
// in its message. mode_flags is KEYED_HASH for keyed hashing (key = the key
// words) or 0 for plain hashing (key = the IV). No ROOT: the value of a chunk
// that is part of a tree.
KV_HD void chunk_cv(const uint32_t key[8], const uint8_t* chunk, uint64_t chunk_counter, uint32_t mode_flags,
                    uint32_t out[8]) {
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = key[i];
  for (uint32_t b = 0; b < kBlocksPerChunk; ++b) {
    uint32_t m[16];
    load_words_le(chunk + b * kBlockLen, m, 16);
    uint32_t flags = mode_flags;
    if (b == 0) flags |= CHUNK_START;
    if (b == kBlocksPerChunk - 1) flags |= CHUNK_END;
    compress_cv(cv, m, kBlockLen, chunk_counter, flags, cv);
  }
  for (int i = 0; i < 8; ++i) out[i] = cv[i];
}

// Parent node of two child chaining values: block = left || right, counter 0,
// flags PARENT | mode_flags, plus ROOT when this parent is the tree's root.
KV_HD void parent_node(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8], uint32_t mode_flags,
                       bool is_root, uint32_t out[8]) {
  uint32_t m[16];
  for (int i = 0; i < 8; ++i) {
    m[i] = left[i];
    m[i + 8] = right[i];
  }
  compress_cv(key, m, kBlockLen, 0, PARENT | mode_flags | (is_root ? ROOT : 0u), out);
}

KV_HD void parent_cv(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8], uint32_t mode_flags,
                     uint32_t out[8]) {
  parent_node(key, left, right, mode_flags, false, out);
}

KV_HD void parent_root(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8], uint32_t mode_flags,
                       uint32_t out[8]) {
  parent_node(key, left, right, mode_flags, true, out);
}

// Root output of a message that fits in one block (at most 64 bytes, given as
// 16 words zero-padded past block_len): the standard BLAKE3 hash (mode 0, key =
// IV) or keyed hash (mode KEYED_HASH) of those block_len bytes, 32-byte output.
KV_HD void single_block_root(const uint32_t key[8], const uint32_t block[16], uint32_t block_len,
                             uint32_t mode_flags, uint32_t out[8]) {
  compress_cv(key, block, block_len, 0, CHUNK_START | CHUNK_END | ROOT | mode_flags, out);
}

}  // namespace korvane::blake3
