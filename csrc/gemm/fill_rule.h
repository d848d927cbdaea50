#pragma once

// The operand fill of fill_int8_kernel: deterministic per seed, one 32-bit word
// per GPU thread.
//
// Word w of the destination (bytes 4w .. 4w + 3, little-endian; the last word
// is cut at the length) is the low 32 bits of SplitMix64's output number w + 1
// from state `seed`:
//   z = seed + (w + 1) * 0x9E3779B97F4A7C15        (mod 2^64)
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//   word = low 32 bits of z ^ (z >> 31)
// Any byte can be recomputed alone, so the fill needs no state between threads.
//
// Test vectors (checked by tests/backends):
//   seed 0:                  words 0, 1 = 0x7b1dcdaf, 0xa1b965f4
//   seed 0x0123456789abcdef: word 0 = 0xa48faa9d, word 1000 = 0x8e8ace2b

#include <cstdint>

#include "app/host_device.h"

namespace korvane {

KV_HD uint32_t fill_word(uint64_t seed, uint64_t word) {
  uint64_t z = seed + (word + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

KV_HD int8_t fill_byte(uint64_t seed, uint64_t index) {
  return static_cast<int8_t>(static_cast<uint8_t>(fill_word(seed, index / 4) >> (8 * (index % 4))));
}

}  // namespace korvane
