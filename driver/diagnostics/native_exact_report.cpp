/*
 * Builds the CPU reference for the native-exact check and compares it with what the device
 * returned. native_exact_geometry fixes the tile and the candidate count, and
 * native_exact_start_words gives every candidate's initial transcript. native_exact_candidate_xor
 * hashes one candidate over one k range. native_exact_report replays the one-step launches and the
 * 4096-deep sequence with these, folding words and counting mismatches through Tally, and formats
 * a single line.
 */
#include "driver/diagnostics/native_exact_report.h"

#include "driver/diagnostics/debug_tile.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"

#include <stdexcept>

namespace korvane {
namespace {

constexpr char kBadGeometry[] = "blackwell-native exact debug received invalid tile geometry";

// One comparison: how many entries differ and the first of them.
struct Tally {
  // count covers every differing entry; first, gpu and cpu keep only the first difference, with
  // first staying -1 until one is seen.
  int64_t count = 0;
  int64_t first = -1;
  uint32_t gpu = 0;
  uint32_t cpu = 0;

  // Walks the CPU vector's length and indexes the GPU vector with the same index, so the GPU
  // vector needs at least as many entries. Transcript indices are flat: candidate 2's word 5 is 2
  // * 16 + 5 = 37.
  void compare(const std::vector<uint32_t>& gpu_values, const std::vector<uint32_t>& cpu_values) {
    for (size_t i = 0; i < cpu_values.size(); ++i) see(static_cast<int64_t>(i), gpu_values[i], cpu_values[i]);
  }
  void see(int64_t index, uint32_t g, uint32_t c) {
    if (g == c) return;
    // The post-increment tests the count from before this mismatch, so only the first mismatch
    // records its index and values.
    if (count++ == 0) {
      first = index;
      gpu = g;
      cpu = c;
    }
  }
  std::string detail(const char* index_key, const char* gpu_key, const char* cpu_key) const {
    // Empty for a clean comparison, so the report carries details only for comparisons that
    // differed.
    if (count == 0) return "";
    return std::string(" ") + index_key + "=" + std::to_string(first) + " " + gpu_key + "=" + std::to_string(gpu) +
           " " + cpu_key + "=" + std::to_string(cpu);
  }
};

// Candidate's word index mod 16 becomes value XOR the old word rotated left. Sequence step 19
// lands on word 3, the same word as the one-step index 3, on top of step 3's fold.
void fold_word(std::vector<uint32_t>& words, int32_t candidate, int32_t index, uint32_t value) {
  uint32_t& w = words[static_cast<size_t>(candidate) * kTranscriptWords + index % kTranscriptWords];
  w = value ^ rotl32(w, kTranscriptFoldRotation);
}

}  // namespace

NativeExactGeometry native_exact_geometry(const MiningBackend& backend) {
  NativeExactGeometry g;
  g.tile_m = debug_geometry_or(backend.debug_tile_m, 128);
  g.tile_n = debug_geometry_or(backend.debug_tile_n, 256);
  g.tile_k = debug_geometry_or(backend.debug_tile_k, 128);
  g.col_group = debug_geometry_or(backend.debug_col_group, 64);
  // The candidates are the 8 x 16 sub-tiles of the native search's 128 x 256 tile.
  if (g.tile_m != kSm12TileRows || g.tile_n != kSm12TileColumns || g.tile_k < 1 || g.col_group < 1 ||
      g.tile_n % g.col_group != 0) {
    throw std::runtime_error(kBadGeometry);
  }
  g.candidates = kSm12Candidates;
  // Integer division: tile_k 128 gives 32 steps. A tile_k above 4096 gives 0, and then the
  // sequence is just the starting words.
  g.full_steps = kNativeExactFullDepth / g.tile_k;
  return g;
}

std::vector<uint32_t> native_exact_start_words(int32_t candidates) {
  std::vector<uint32_t> words(static_cast<size_t>(candidates) * kTranscriptWords);
  // Unsigned arithmetic wraps, so word 0 is 2^32 - 1640531527 = 2654435769, and word 1 is 73244475
  // more, 2727680244.
  for (size_t x = 0; x < words.size(); ++x) words[x] = 73244475u * static_cast<uint32_t>(x) - 1640531527u;
  return words;
}

uint32_t native_exact_candidate_xor(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int32_t depth,
                                    int32_t c, int32_t from, int32_t to) {
  uint32_t x = 0;
  // Each cell pairs one A row with one B row, both of pitch depth. Keeping depth apart from [from,
  // to) lets the same 4096-deep operands serve every sequence step's slice.
  for (int32_t cell = 0; cell < kSm12CandidateCells; ++cell) {
    const int8_t* a_row = a.data() + static_cast<size_t>(sm12_candidate_row(c, cell)) * depth;
    x ^= debug_dot(a_row, b.data() + static_cast<size_t>(sm12_candidate_column(c, cell)) * depth, from, to);
  }
  return x;
}

std::string native_exact_report(const NativeExactGeometry& g, const NativeExactOutputs& out) {
  const int32_t n = g.candidates;
  // One rank step of depth tile_k folded into word 3.
  const std::vector<int8_t> a = debug_operand_a(g.tile_m, g.tile_k);
  const std::vector<int8_t> b = debug_operand_b(g.tile_n, g.tile_k);
  std::vector<uint32_t> cpu_hashes(n);
  std::vector<uint32_t> cpu_transcript = native_exact_start_words(n);
  Tally backend_hash;
  int64_t backend_bad_counts = 0;
  for (int32_t c = 0; c < n; ++c) {
    // The hash covers the whole tile_k depth, as the one-step launches do, and is folded into word
    // 3 of this candidate's copy of the starting words.
    cpu_hashes[c] = native_exact_candidate_xor(a, b, g.tile_k, c, 0, g.tile_k);
    fold_word(cpu_transcript, c, kNativeExactStepIndex, cpu_hashes[c]);
    uint32_t backend_x = 0;
    for (int32_t cell = 0; cell < kSm12CandidateCells; ++cell) {
      // backend_c is row-major tile_m x tile_n, so row 5, column 40 of a 256-wide tile is entry 5
      // * 256 + 40 = 1320; the int32 results are XORed as uint32.
      const size_t at = static_cast<size_t>(sm12_candidate_row(c, cell)) * static_cast<size_t>(g.tile_n) +
                        static_cast<size_t>(sm12_candidate_column(c, cell));
      backend_x ^= static_cast<uint32_t>(out.backend_c[at]);
      // A count other than 1 means the GEMM wrote that cell zero times or more than once; it is
      // tallied per candidate cell visited.
      if (out.backend_counts[at] != 1) ++backend_bad_counts;
    }
    // Indexed by candidate number, unlike the flat transcript comparisons below.
    backend_hash.see(c, backend_x, cpu_hashes[c]);
  }
  Tally hash, transcript, owner_hash, owner_transcript;
  hash.compare(out.hashes, cpu_hashes);
  transcript.compare(out.transcript, cpu_transcript);
  owner_hash.compare(out.owner_hashes, cpu_hashes);
  owner_transcript.compare(out.owner_transcript, cpu_transcript);

  // The 4096-deep sequence: step s of depth tile_k folded into word s mod 16.
  const std::vector<int8_t> full_a = debug_operand_a(g.tile_m, kNativeExactFullDepth);
  const std::vector<int8_t> full_b = debug_operand_b(g.tile_n, kNativeExactFullDepth);
  std::vector<uint32_t> cpu_sequence = native_exact_start_words(n);
  std::vector<uint32_t> cpu_aggregate(n, 0);
  // Step s multiplies over [s * tile_k, (s + 1) * tile_k) and folds into word s mod 16, matching
  // the owner launches' k_offset and index. cpu_aggregate XORs every step's value for the
  // full-tile hashes.
  for (int32_t s = 0; s < g.full_steps; ++s) {
    for (int32_t c = 0; c < n; ++c) {
      const uint32_t x =
          native_exact_candidate_xor(full_a, full_b, kNativeExactFullDepth, c, s * g.tile_k, (s + 1) * g.tile_k);
      fold_word(cpu_sequence, c, s, x);
      cpu_aggregate[c] ^= x;
    }
  }
  Tally full_owner_transcript, full_tile_hash, full_tile_transcript;
  full_owner_transcript.compare(out.sequence_transcript, cpu_sequence);
  // The full-tile transcript is held to the same stepped sequence, so one launch over the whole
  // depth must fold exactly as the step-by-step launches do.
  full_tile_transcript.compare(out.full_tile_transcript, cpu_sequence);
  full_tile_hash.compare(out.full_tile_hashes, cpu_aggregate);

  // Every count is written, zero or not; the details appended below appear only for nonzero
  // counts, each giving the first differing index and both values.
  std::string line = "debug_native_exact_rank_tile candidates=" + std::to_string(n) +
                     " hash_mismatches=" + std::to_string(hash.count) +
                     " transcript_mismatches=" + std::to_string(transcript.count) +
                     " owner_hash_mismatches=" + std::to_string(owner_hash.count) +
                     " owner_transcript_mismatches=" + std::to_string(owner_transcript.count) +
                     " backend_hash_mismatches=" + std::to_string(backend_hash.count) +
                     " backend_bad_counts=" + std::to_string(backend_bad_counts) +
                     " full_rank_steps=" + std::to_string(g.full_steps) +
                     " full_owner_transcript_mismatches=" + std::to_string(full_owner_transcript.count) +
                     " full_tile_hash_mismatches=" + std::to_string(full_tile_hash.count) +
                     " full_tile_transcript_mismatches=" + std::to_string(full_tile_transcript.count);
  line += hash.detail("first_hash_idx", "gpu_hash", "cpu_hash");
  line += transcript.detail("first_transcript_idx", "gpu_transcript", "cpu_transcript");
  line += owner_hash.detail("first_owner_hash_idx", "owner_hash", "cpu_hash");
  line += owner_transcript.detail("first_owner_transcript_idx", "owner_transcript", "cpu_transcript");
  line += backend_hash.detail("first_backend_hash_idx", "backend_hash", "cpu_hash");
  line += full_owner_transcript.detail("first_full_owner_transcript_idx", "full_owner_transcript",
                                       "full_cpu_transcript");
  line += full_tile_hash.detail("first_full_tile_hash_idx", "full_tile_hash", "full_cpu_aggregate_hash");
  line += full_tile_transcript.detail("first_full_tile_transcript_idx", "full_tile_transcript", "full_cpu_transcript");
  return line + "\n";
}

}  // namespace korvane
