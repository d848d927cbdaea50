#pragma once

// Device pieces every search kernel shares: a TileTranscript kept in
// registers, and the publication of a launch's one report.
//
// Report: the first thread of the launch whose candidate meets the target wins
// an atomicCAS on HostSignalSync::word[0] (0 -> 1; the host zeroes it before
// the launch), writes the header's fields and then, after a system fence,
// state = 1. Later claims write nothing, so a launch publishes at most one
// candidate, and a launch without a winner leaves the header as the host
// cleared it. Which of several winners reports is the order of the claims.

#include <cstdint>

#include "app/host_device.h"
#include "backends/host_signal.h"
#include "proof/transcript.h"

namespace korvane {

// A TileTranscript in registers: w[i] is word (folds + i) mod 16, so fold
// number folds + 1, which goes into word folds mod 16, always updates w[0];
// register indices stay static (no local memory).
struct RollingTranscript {
  uint32_t w[kTranscriptWords];
  uint32_t folds;

  __device__ __forceinline__ void clear() {
    KV_UNROLL
    for (uint32_t i = 0; i < kTranscriptWords; ++i) w[i] = 0;
    folds = 0;
  }

  // Folds x and returns the new value of the word.
  __device__ __forceinline__ uint32_t fold(uint32_t x) {
    const uint32_t word = x ^ rotl32(w[0], kTranscriptFoldRotation);
    KV_UNROLL
    for (uint32_t i = 0; i + 1 < kTranscriptWords; ++i) w[i] = w[i + 1];
    w[kTranscriptWords - 1] = word;
    ++folds;
    return word;
  }

  // The 16 words in order.
  __device__ __forceinline__ void words(uint32_t out[kTranscriptWords]) {
    for (uint32_t s = (0u - folds) % kTranscriptWords; s != 0; --s) {
      const uint32_t first = w[0];
      KV_UNROLL
      for (uint32_t i = 0; i + 1 < kTranscriptWords; ++i) w[i] = w[i + 1];
      w[kTranscriptWords - 1] = first;
    }
    folds = 0;
    KV_UNROLL
    for (uint32_t i = 0; i < kTranscriptWords; ++i) out[i] = w[i];
  }
};

// Where a report comes from: the block's tile and the candidate thread in it.
struct ReportedTile {
  uint32_t row;
  uint32_t col;
  int height;  // rows of A per tile
  int width;   // rows of B per tile
};

// Publishes candidate `thread` of `tile` if it is the launch's first claim;
// Family gives its cells in report order (kCells, row(thread, cell),
// column(thread, cell)).
template <class Family>
__device__ __forceinline__ void publish_candidate(HostSignalHeader* h, HostSignalSync* sync, ReportedTile tile,
                                                  int thread, const uint32_t* transcript, const uint32_t hash[8]) {
  if (atomicCAS(&sync->word[0], 0u, 1u) != 0u) return;
  h->tile_row = tile.row;
  h->tile_col = tile.col;
  h->candidate_thread = thread;
  h->cell_count = static_cast<uint16_t>(Family::kCells);
  for (int c = 0; c < Family::kCells; ++c) {
    h->rows[c] = static_cast<uint16_t>(Family::row(thread, c));
    h->cols[c] = static_cast<uint16_t>(Family::column(thread, c));
  }
  h->tile_height = tile.height;
  h->tile_width = tile.width;
  for (uint32_t w = 0; w < kTranscriptWords; ++w) h->transcript[w] = transcript[w];
  for (int w = 0; w < 8; ++w) h->kernel_hash[w] = hash[w];
  __threadfence_system();
  h->state = kSignalStateFound;
}

// The end of a candidate's search: its transcript hashed keyed with key (the
// eight words of a_noise_seed), the hash tested against target (eight words,
// word 0 least significant) and, when it meets it, the report claimed.
template <class Family>
__device__ __forceinline__ void hash_and_report(const uint32_t* key_words, const uint32_t* target_words,
                                                const uint32_t transcript[kTranscriptWords], HostSignalHeader* h,
                                                HostSignalSync* sync, ReportedTile tile, int thread) {
  uint32_t key[8];
  uint32_t target[8];
  KV_UNROLL
  for (int w = 0; w < 8; ++w) {
    key[w] = key_words[w];
    target[w] = target_words[w];
  }
  uint32_t hash[8];
  transcript_hash_words(transcript, key, hash);
  if (meets_target(hash, target)) publish_candidate<Family>(h, sync, tile, thread, transcript, hash);
}

}  // namespace korvane
