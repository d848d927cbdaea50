#pragma once

// The tile transcript, its keyed hash and the share test: the arithmetic that
// every search kernel and every CPU check share.
//
// A tile's int32 accumulators run over k; after every `rank` steps the XOR of
// all of them (as 32-bit patterns) is folded into one of 16 words. Fold number
// f (1-based, after f * rank steps) updates word (f - 1) mod 16 as
// w = x XOR rotl32(w, 13). The 64-byte transcript (the 16 words, each
// little-endian) is hashed by one BLAKE3 compression keyed with the attempt's
// a_noise_seed, which is the standard keyed BLAKE3 hash of those 64 bytes.

#include <cstdint>

#include "app/host_device.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane {

constexpr uint32_t kTranscriptWords = 16;
constexpr uint32_t kTranscriptBytes = 64;
constexpr uint32_t kTranscriptFoldRotation = 13;

struct TileTranscript {
  uint32_t words[kTranscriptWords];
};

KV_HD uint32_t rotl32(uint32_t w, uint32_t c) { return (w << c) | (w >> (32 - c)); }

// The word that fold number `fold` (1, 2, ...) goes into.
KV_HD uint32_t transcript_word_index(uint32_t fold) { return (fold - 1) % kTranscriptWords; }

KV_HD void fold_transcript(uint32_t words[kTranscriptWords], uint32_t fold, uint32_t x) {
  const uint32_t w = transcript_word_index(fold);
  words[w] = x ^ rotl32(words[w], kTranscriptFoldRotation);
}

// out = keyed BLAKE3 of the 64-byte transcript; key_words is the 32-byte key as
// eight little-endian words, out the hash as eight little-endian words.
KV_HD void transcript_hash_words(const uint32_t words[kTranscriptWords], const uint32_t key_words[8],
                                 uint32_t out[8]) {
  blake3::compress_cv(key_words, words, blake3::COMPRESS_PARAMS_SINGLE_BLOCK_KEYED, out);
}

// The share test. Hash and target are eight little-endian words, word 0 least
// significant; compared unsigned from word 7 down, the first differing word
// decides, and a hash equal to the target meets it.
KV_HD bool meets_target(const uint32_t hash[8], const uint32_t target[8]) {
  for (int i = 7; i >= 0; --i) {
    if (hash[i] != target[i]) return hash[i] < target[i];
  }
  return true;
}

}  // namespace korvane
