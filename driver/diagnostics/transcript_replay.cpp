/*
 * Replays a kernel's tile transcript on the CPU and helps locate a mismatch. replay_transcript
 * hashes the opened rows through compute_tile_transcript and through rank_local_hash, a fold of
 * each rank slice's XORed dot products, and rehashes the kernel's own transcript with the same
 * key. transcript_verdict and transcmp_message turn those hashes into a log level and a TRANSCMP
 * line. find_transcript_fragment searches the block tile for rows and columns whose transcript
 * equals the kernel's, trying three layouts in turn.
 */
#include "driver/diagnostics/transcript_replay.h"

#include "app/log.h"
#include "driver/diagnostics/debug_tile.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"

#include <algorithm>
#include <span>

namespace korvane {
namespace {

// Rows per group in the first two fragment forms; the column group count is also tile_width / 64.
constexpr int32_t kGroupRows = 64;
constexpr int32_t kFragmentColumns = 64;
// transcmp_message lists at most this many opened columns, and first_bytes shows at most 8 bytes
// of a row.
constexpr size_t kShownColumns = 12;
constexpr int32_t kShownBytes = 8;

std::span<const uint8_t> bytes_of(const std::vector<int8_t>& v) {
  // A view of the same bytes read as unsigned, with no copy, so it is valid only while v lives. In
  // fragment_transcript the packed temporaries last until compute_tile_transcript returns, at the
  // end of the full expression.
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

// Rows of a tile (k bytes each) packed in list order.
std::vector<int8_t> pack(const std::vector<int8_t>& tile, int32_t k, const std::vector<int32_t>& rows) {
  std::vector<int8_t> out;
  out.reserve(rows.size() * static_cast<size_t>(k));
  for (const int32_t r : rows) {
    // Row r starts at r * k; r must be below the tile's row count, and a row listed twice is
    // copied twice.
    const auto from = tile.begin() + static_cast<ptrdiff_t>(r) * k;
    out.insert(out.end(), from, from + k);
  }
  return out;
}

// The transcript of a fragment of the tile.
TranscriptBytes fragment_transcript(const TranscriptReplayInputs& in, const std::vector<int32_t>& rows,
                                    const std::vector<int32_t>& cols) {
  // Only the sizes of the index lists are set and their entries stay zero; the rows themselves are
  // passed already packed in fragment order.
  OpeningIndices counts;
  counts.rows.resize(rows.size());
  counts.cols.resize(cols.size());
  TranscriptBytes transcript{};
  // The hash this returns is dropped; only the transcript is compared.
  compute_tile_transcript(bytes_of(pack(in.a_tile, in.k, rows)), bytes_of(pack(in.b_tile, in.k, cols)), counts,
                          in.key, static_cast<uint32_t>(in.k), static_cast<uint32_t>(in.rank), &transcript);
  return transcript;
}

std::string fragment_text(const char* form, int32_t rg, int32_t cg, int32_t t, int32_t r0, int32_t r1, int32_t c0) {
  return std::string(form) + "row_group=" + std::to_string(rg) + " col_group=" + std::to_string(cg) +
         " row_offset=" + std::to_string(t) + " local_rows=" + std::to_string(r0) + "," + std::to_string(r1) +
         " local_col0=" + std::to_string(c0);
}

// The first min(k, 8) bytes of the first row, or "-" when there is none.
std::string first_bytes(const std::vector<int8_t>& rows, int32_t k) {
  // An empty row list or a k below 1 prints a dash instead of reading any bytes.
  if (rows.empty() || k < 1) return "-";
  std::string out;
  for (int32_t i = 0; i < std::min(k, kShownBytes); ++i) out += (i ? "," : "") + std::to_string(rows[i]);
  return out;
}

std::string joined(const std::vector<uint64_t>& values, size_t count) {
  std::string out;
  for (size_t i = 0; i < std::min(count, values.size()); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out;
}

}  // namespace

Hash32 rank_local_hash(const TranscriptReplayInputs& in) {
  const size_t rows = in.indices.rows.size();
  const size_t cols = in.indices.cols.size();
  uint32_t words[kTranscriptWords] = {};
  // Walks k in slices of rank positions, the last clamped to k: k 10 with rank 4 gives [0, 4), [4,
  // 8) and [8, 10), folded into words 0, 1 and 2. A rank of 0 or less folds nothing and hashes
  // sixteen zero words.
  for (int32_t s = 0; in.rank > 0 && s < in.k; s += in.rank) {
    const int32_t end = std::min(s + in.rank, in.k);
    uint32_t x = 0;
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // Every opened row against every opened column, XORed together, so the slice value does
        // not depend on the order of the pairs.
        x ^= debug_dot(in.a_rows.data() + r * in.k, in.b_rows.data() + c * in.k, s, end);
      }
    }
    uint32_t& w = words[(s / in.rank) % kTranscriptWords];
    // Rotates the old word and XORs in the slice value; slice 16 lands on word 0 again, over slice
    // 0's fold.
    w = rotl32(w, kTranscriptFoldRotation) ^ x;
  }
  TranscriptBytes bytes{};
  // Stored little-endian and hashed with the job key, the same way the kernel's transcript is
  // hashed in replay_transcript.
  blake3::store_words_le(words, bytes.data(), kTranscriptWords);
  return transcript_hash(bytes, in.key);
}

std::string find_transcript_fragment(const TranscriptReplayInputs& in) {
  const int32_t row_groups = in.tile_height / kGroupRows;
  const int32_t col_groups = in.tile_width / kGroupRows;
  // A tile under 64 rows or 64 columns has no group to try.
  if (row_groups < 1 || col_groups < 1) return "none";
  for (int32_t rg = 0; rg < row_groups; ++rg) {
    for (int32_t cg = 0; cg < col_groups; ++cg) {
      for (int32_t t = 0; t < 32; ++t) {
        // First form: thread t of a 64-row group takes rows 16(t / 8) + t mod 8 and 8 below it,
        // plus columns 2cg + 8p and the next for p 0 to 31. For example, rg 0, cg 1, t 9 gives
        // rows 17 and 25 and columns 2, 3, 10, 11 … 250, 251.
        const int32_t r = kGroupRows * rg + 16 * (t / 8) + t % 8;
        std::vector<int32_t> cols;
        for (int32_t p = 0; p < 32; ++p) {
          cols.push_back(2 * cg + 8 * p);
          cols.push_back(2 * cg + 8 * p + 1);
        }
        // The last column is 2cg + 249, so no group of a 128-wide tile fits this form, while a
        // 256-wide tile fits cg 0 to 3.
        if (cols.back() >= in.tile_width) continue;
        if (fragment_transcript(in, {r, r + 8}, cols) == in.kernel_transcript) {
          return fragment_text("", rg, cg, t, r, r + 8, 2 * cg);
        }
      }
    }
  }
  for (int32_t rg = 0; rg < row_groups; ++rg) {
    for (int32_t cg = 0; cg < col_groups; ++cg) {
      for (int32_t t = 0; t < 32; ++t) {
        // Second form, reported as raw: rows t and t + 32 of the group, with its 64 contiguous
        // columns starting at 64cg.
        const int32_t r = kGroupRows * rg + t;
        std::vector<int32_t> cols;
        for (int32_t c = 0; c < kFragmentColumns; ++c) cols.push_back(kFragmentColumns * cg + c);
        if (fragment_transcript(in, {r, r + 32}, cols) == in.kernel_transcript) {
          return fragment_text("raw ", rg, cg, t, r, r + 32, kFragmentColumns * cg);
        }
      }
    }
  }
  // Third form, a 128 x 256 tile of compute capability 12: the 8 x 16
  // sub-tile (u, v) of candidate h, rows u + 16t, columns v + 32t and + 1.
  if (in.tile_height != kSm12TileRows || in.tile_width != kSm12TileColumns) return "none";
  for (int32_t h = 0; h < kSm12Candidates; ++h) {
    std::vector<int32_t> rows, cols;
    // Collects the sub-tile's rows, one for each stretch of kSm12CandidateColumns cells, and the
    // columns of its first row.
    for (int32_t c = 0; c < kSm12CandidateCells; c += kSm12CandidateColumns) rows.push_back(sm12_candidate_row(h, c));
    for (int32_t c = 0; c < kSm12CandidateColumns; ++c) cols.push_back(sm12_candidate_column(h, c));
    if (fragment_transcript(in, rows, cols) == in.kernel_transcript) {
      const int32_t u = rows.front();
      const int32_t v = cols.front();
      // Reported in the first forms' fields: column group v / 2, row offset and first row u,
      // second row u + 16, and first column v.
      return fragment_text("sm12 ", 0, v / 2, u, u, u + 16, v);
    }
  }
  return "none";
}

TranscriptReplayResult replay_transcript(const TranscriptReplayInputs& in) {
  TranscriptReplayResult out;
  out.cpu_replay_hash =
      compute_tile_transcript(bytes_of(in.a_rows), bytes_of(in.b_rows), in.indices, in.key,
                              static_cast<uint32_t>(in.k), static_cast<uint32_t>(in.rank), &out.cpu_transcript);
  out.cpu_rank_local_hash = rank_local_hash(in);
  out.kernel_transcript = in.kernel_transcript;
  // Rehashed with the same key, so it compares directly with the CPU hashes.
  out.kernel_transcript_hash = transcript_hash(in.kernel_transcript, in.key);
  return out;
}

TranscriptVerdict transcript_verdict(const Hash32& kernel_hash, const Hash32& cpu_replay_hash) {
  // Equal hashes log at debug level; anything else is an error that carries both hashes in hex.
  if (kernel_hash == cpu_replay_hash) return {LogLevel::Debug, "ok"};
  return {LogLevel::Error, "MISMATCH gpu=" + hex32(kernel_hash.data()) + " cpu_replay=" + hex32(cpu_replay_hash.data())};
}

std::string transcmp_message(const TranscriptReplayInputs& in, const TranscriptReplayResult& result,
                             const std::string& job_id, const HitCommitment& commitment) {
  const OpeningIndices& idx = in.indices;
  // Lists every opened row but only the first 12 columns; the noised bytes are the first 8 of the
  // first opened A and B rows, as signed decimals.
  return "TRANSCMP gpu_found_hash=" + hex32(in.kernel_hash.data()) +
         " cpu_cumulative=" + hex32(result.cpu_replay_hash.data()) +
         " cpu_rank_local=" + hex32(result.cpu_rank_local_hash.data()) +
         " kernel_transcript_hash=" + hex32(result.kernel_transcript_hash.data()) + " match=" + result.match +
         " h=" + std::to_string(idx.rows.size()) + " w=" + std::to_string(idx.cols.size()) +
         " job=" + log_value(job_id) +
         " a_rows=" + joined(idx.rows, idx.rows.size()) + " b_cols=" + joined(idx.cols, kShownColumns) +
         " gpu_noised_a0=" + first_bytes(in.a_rows, in.k) + " gpu_noised_b0=" + first_bytes(in.b_rows, in.k) +
         " gpu_a_seed=" + hex32(commitment.a_noise_seed.data()) + " gpu_b_seed=" + hex32(commitment.b_noise_seed.data()) +
         " gpu_a_root=" + hex32(commitment.root_a.data()) + " gpu_b_root=" + hex32(commitment.root_b.data());
}

}  // namespace korvane
