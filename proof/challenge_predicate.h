#pragma once

// The pool's BLAKE3 challenge: a nonce answers a 32-byte seed at a difficulty
// of d bits when BLAKE3(seed || nonce as 8 little-endian bytes), the standard
// unkeyed 32-byte hash, has at least d leading zero bits, read from byte 0,
// most significant bit first. KV_HD: the solver kernel and CPU checks share it.

#include <cstdint>

#include "app/host_device.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane {

inline constexpr uint32_t kChallengeSeedBytes = 32;
inline constexpr uint32_t kChallengeMaxDifficulty = 256;

// The 32-byte hash of seed || nonce, as eight little-endian words. The 40-byte
// message is one block, so the hash is one ROOT compression from the IV.
KV_HD void challenge_hash(const uint32_t seed_words[8], uint64_t nonce, uint32_t out[8]) {
  uint32_t block[16] = {};
  for (int i = 0; i < 8; ++i) block[i] = seed_words[i];
  block[8] = static_cast<uint32_t>(nonce);
  block[9] = static_cast<uint32_t>(nonce >> 32);
  uint32_t iv[8];
  blake3::load_iv(iv);
  blake3::single_block_root(iv, block, kChallengeSeedBytes + 8, 0, out);
}

// True when the hash (eight little-endian words, so byte i is bits 8*(i%4)..
// of word i/4) starts with at least difficulty zero bits; difficulty <= 256.
KV_HD bool has_leading_zero_bits(const uint32_t hash[8], uint32_t difficulty) {
  for (uint32_t byte = 0; byte < 32 && difficulty > 0; ++byte) {
    const uint32_t value = (hash[byte / 4] >> (8 * (byte % 4))) & 0xffu;
    const uint32_t bits = difficulty < 8 ? difficulty : 8;
    if ((value >> (8 - bits)) != 0) return false;
    difficulty -= bits;
  }
  return true;
}

KV_HD bool meets_challenge(const uint32_t seed_words[8], uint64_t nonce, uint32_t difficulty) {
  uint32_t hash[8];
  challenge_hash(seed_words, nonce, hash);
  return has_leading_zero_bits(hash, difficulty);
}

}  // namespace korvane
