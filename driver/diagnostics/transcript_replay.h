#pragma once

// The debug-transcript replay of a share (HEADLESS_MINER_DEBUG_TRANSCRIPT):
// the winning transcript recomputed on the CPU from the rows the proof opens,
// its rank-local form, and the 2 x 64 fragment of the reported tile whose
// transcript is the kernel's. A diagnostic only: the share is proved and
// submitted whatever it finds.

#include "app/log.h"
#include "driver/hit_commitment.h"
#include "proof/hash32.h"
#include "proof/opening_indices.h"
#include "proof/tile_transcript.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Host copies of what the replay reads.
struct TranscriptReplayInputs {
  OpeningIndices indices;        // h rows of A, w rows of B
  std::vector<int8_t> a_rows;    // the opened rows of A', k bytes each
  std::vector<int8_t> b_rows;    // the opened rows of B'
  std::vector<int8_t> a_tile;    // the reported tile's tile_height rows of A'
  std::vector<int8_t> b_tile;    // its tile_width rows of B'
  int32_t tile_height = 0;
  int32_t tile_width = 0;
  TranscriptBytes kernel_transcript{};  // the header's 16 words
  Hash32 kernel_hash{};                 // the header's hash
  Hash32 key{};                         // a_noise_seed
  int32_t k = 0;
  int32_t rank = 0;
};

// The six results that travel with the proof.
struct TranscriptReplayResult {
  Hash32 cpu_replay_hash{};         // the opened rows' cumulative transcript
  Hash32 cpu_rank_local_hash{};     // each rank chunk's products alone
  Hash32 kernel_transcript_hash{};  // the header's transcript hashed here
  TranscriptBytes cpu_transcript{};
  TranscriptBytes kernel_transcript{};
  std::string match;  // where the kernel's transcript lies in the tile, or "none"
};

// The hashes and transcripts of the opened rows and of the header; match is
// left to find_transcript_fragment, which needs the tile.
TranscriptReplayResult replay_transcript(const TranscriptReplayInputs& in);

// The rank-local transcript's hash: chunk s = 0, rank, ... < k contributes the
// XOR over the cells of their products over [s, min(s + rank, k)) alone.
Hash32 rank_local_hash(const TranscriptReplayInputs& in);

// The fragment whose transcript is the kernel's: first the warpgroup form
// (rows R and R + 8, columns 2 cg + 8p and + 1), then the raw 2 x 64 form
// (rows r and r + 32, 64 columns), then in a 128 x 256 tile the
// compute-capability-12 sub-tile (u, v) ("sm12 row_group=0 col_group=" v / 2
// " row_offset=" u " local_rows=" u "," u + 16 " local_col0=" v); "none" when
// none holds it.
std::string find_transcript_fragment(const TranscriptReplayInputs& in);

// The "jackpot_verify" line: DEBUG "ok" when the kernel's hash is the CPU
// replay's, else ERROR "MISMATCH gpu=... cpu_replay=...".
struct TranscriptVerdict {
  LogLevel level;
  std::string message;
};
TranscriptVerdict transcript_verdict(const Hash32& kernel_hash, const Hash32& cpu_replay_hash);

// The "TRANSCMP ..." message; job_id names the attempt's job.
std::string transcmp_message(const TranscriptReplayInputs& in, const TranscriptReplayResult& result,
                             const std::string& job_id, const HitCommitment& commitment);

}  // namespace korvane
