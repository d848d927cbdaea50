#pragma once

// CPU reference of one tile's transcript and its keyed hash, for checks and
// replays of single tiles (never the search).

#include <array>
#include <cstdint>
#include <span>

#include "proof/hash32.h"
#include "proof/opening_indices.h"

namespace korvane {

using TranscriptBytes = std::array<uint8_t, 64>;

// Keyed BLAKE3 of the 64-byte transcript: one blake3_compress_in_place with the
// key as chaining value, counter 0, flags CHUNK_START | CHUNK_END | ROOT | KEYED_HASH.
Hash32 transcript_hash(const TranscriptBytes& transcript, const Hash32& key);

// The share test on byte forms (eight little-endian words each).
bool hash_meets_target(const Hash32& hash, const Hash32& target);

// The transcript of a tile of R = indices.rows.size() rows of A' and
// C = indices.cols.size() rows of B', packed row after row (k bytes each, signed),
// folded every `rank` steps of k; returns its hash under key (a_noise_seed).
// Only the two lengths of indices are read. Throws std::runtime_error when rank
// is 0 or a span holds fewer than its rows times k bytes.
Hash32 compute_tile_transcript(std::span<const uint8_t> a_rows, std::span<const uint8_t> b_rows,
                               const OpeningIndices& indices, const Hash32& key, uint32_t k, uint32_t rank,
                               TranscriptBytes* transcript_out = nullptr);

}  // namespace korvane
