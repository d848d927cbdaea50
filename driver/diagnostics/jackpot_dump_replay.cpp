/*
 * Replays one jackpot candidate's per-step debug dump on the CPU and reports the first step where
 * the GPU records depart from the replay. jackpot_dump_geometry checks the header and locates the
 * candidate's entries. report_jackpot_dump rebuilds the per-step accumulators and transcript words
 * with replay_dump_candidate. first_dump_divergence then compares them with the GPU entries, step
 * by step. report_divergence explains the first bad step with the cell values, per-rank products,
 * the oracle's tile GEMM and the tile thread, if any, whose products equal the dumped values. Step
 * j covers k positions [j * rank, (j + 1) * rank).
 */
#include "driver/diagnostics/jackpot_dump_replay.h"

#include "app/log.h"
#include "backends/jackpot_dump_index.h"
#include "driver/diagnostics/debug_tile.h"
#include "driver/diagnostics/int_list.h"
#include "proof/sm12_candidate_map.h"
#include "proof/transcript.h"

#include <cstdio>
#include <span>
#include <stdexcept>

namespace korvane {
namespace {

constexpr char kBadGeometry[] = "invalid jackpot debug transcript geometry";
constexpr int32_t kRowsPerGroup = 64;   // a block's rows per warp row group
constexpr int32_t kPairSpan = 32;       // a candidate's second row is its first + 32
constexpr int32_t kWarp = 32;
constexpr int32_t kFirstBytes = 8;      // bytes shown of the first rows

template <typename T>
std::span<const T> step_slice(const std::vector<T>& all, int32_t step, int32_t cells) {
  // Step s's values sit at offset s * cells. For example, with 4 cells, step 2 is elements 8 to
  // 11.
  return std::span<const T>(all).subspan(static_cast<size_t>(step) * cells, static_cast<size_t>(cells));
}

uint32_t xor_of(std::span<const int32_t> values) {
  // The XOR is taken over the values reinterpreted as uint32. first_dump_divergence compares it
  // with both the GPU's and the CPU's xored_tile.
  uint32_t x = 0;
  for (const int32_t v : values) x ^= static_cast<uint32_t>(v);
  return x;
}

std::string hex_word(uint32_t v) {
  // Nine bytes hold up to eight hex digits of a 32-bit word plus the terminator. The digits are
  // lowercase with no leading zeros.
  char text[9];
  std::snprintf(text, sizeof(text), "%x", v);
  return text;
}

// The candidate's rows and columns within its block tile: rows lane + 64 (w mod
// G) and that + 32, columns (w div G) * group ... + group - 1 (w = thread / 32).
struct TileCandidate {
  int32_t row0 = 0;
  int32_t col0 = 0;
};

// For example, tile_height 128 gives g = 2 row groups. Thread 70 is warp 2, lane 6, so row0 = 64 *
// (2 % 2) + 6 = 6 and col0 = (2 / 2) * group = group.
TileCandidate tile_candidate(int32_t thread, int32_t tile_height, int32_t group) {
  const int32_t g = tile_height / kRowsPerGroup;
  const int32_t w = thread / kWarp;
  return {kRowsPerGroup * (w % g) + thread % kWarp, (w / g) * group};
}

struct TileCell {
  int32_t row = 0;
  int32_t col = 0;
};

// Cell `cell` (report order) of thread `thread`'s candidate within the block
// tile: the compute-capability-12 sub-tile, or the default row pair's cells
// (first row's group, then the second row's).
TileCell candidate_cell(const DumpGeometry& geo, int32_t tile_height, int32_t thread, int32_t cell) {
  if (geo.sm12) return {sm12_candidate_row(thread, cell), sm12_candidate_column(thread, cell)};
  const TileCandidate cand = tile_candidate(thread, tile_height, geo.group);
  // Cells run across the first row's group, then the second row's. With group 4, cell 5 is row
  // row0 + 32, column col0 + 1.
  return {cand.row0 + kPairSpan * (cell / geo.group), cand.col0 + cell % geo.group};
}

// Returns the first cell whose GPU value differs from the replay or whose count is not exactly 1,
// or -1 when every cell agrees.
int32_t first_cell_diff(const DumpReplayInputs& in, const CpuDumpReplay& cpu, int32_t step) {
  const int32_t cells = in.geometry.cells;
  const auto gpu = step_slice(in.values, step, cells);
  const auto counts = step_slice(in.counts, step, cells);
  const auto mine = step_slice(cpu.values, step, cells);
  for (int32_t c = 0; c < cells; ++c) {
    if (gpu[c] != mine[c] || counts[c] != 1) return c;
  }
  return -1;
}

// The rank bytes of step j of every row of a block tile.
std::vector<int8_t> rank_slice(const std::vector<int8_t>& tile, int32_t rows, int32_t k, int32_t rank, int32_t step) {
  // Each tile row is k bytes, and the step's bytes start at step * rank. For example, with k 256,
  // rank 64 and step 2, bytes 128 to 191 of every row are packed into rows * rank outputs.
  std::vector<int8_t> out(static_cast<size_t>(rows) * rank);
  for (int32_t r = 0; r < rows; ++r) {
    const int8_t* from = tile.data() + static_cast<size_t>(r) * k + static_cast<size_t>(step) * rank;
    std::copy(from, from + rank, out.begin() + static_cast<size_t>(r) * rank);
  }
  return out;
}

void report_divergence(const DumpReplayInputs& in, const CpuDumpReplay& cpu, int32_t j, const RankOracle& oracle,
                       std::ostream& out) {
  const DumpGeometry& geo = in.geometry;
  const HostSignalHeader& h = in.header;
  const int32_t k = in.k;
  const int32_t rank = in.rank;
  const TovinHeadlessJackpotDumpEntry& g = in.entries[j];
  const CpuDumpStep& c = cpu.steps[j];
  const auto gpu_values = step_slice(in.values, j, geo.cells);
  const auto gpu_counts = step_slice(in.counts, j, geo.cells);
  const auto cpu_values = step_slice(cpu.values, j, geo.cells);
  const int32_t cell_diff = first_cell_diff(in, cpu, j);
  // matching_candidate_in_tile runs with end_k = (j + 1) * rank, the end of this step's k range.
  out << "jackpot_debug_divergence gpu_block=(" << g.block_x << "," << g.block_y << ") gpu_k_tile=" << g.k_tile
      << " gpu_transcript_idx=" << g.transcript_idx << " gpu_ll=" << g.ll << " cpu_ll=" << c.ll
      << " gpu_xored_tile=0x" << hex_word(g.xored_tile) << " gpu_values_xor=0x" << hex_word(xor_of(gpu_values))
      << " cpu_xored_tile=0x" << hex_word(c.xored_tile) << " gpu_word=0x" << hex_word(g.transcript_word)
      << " cpu_word=0x" << hex_word(c.transcript_word) << " first_cell_diff=" << cell_diff
      << " matching_candidate_in_tile=" << matching_candidate_in_tile(in, (j + 1) * rank, gpu_values.data()) << "\n";

  // A cell differs, so cell_diff is split into opened row rr and column col by the column count.
  // For example, 8 columns and cell 11 give rr 1, col 3.
  if (cell_diff >= 0) {
    const int32_t columns = static_cast<int32_t>(in.indices.cols.size());
    const int32_t rr = cell_diff / columns;
    const int32_t col = cell_diff % columns;
    out << "jackpot_debug_first_cell rr=" << rr << " col=" << col << " gpu_accum=" << gpu_values[cell_diff]
        << " cpu_accum=" << cpu_values[cell_diff] << " gpu_count=" << gpu_counts[cell_diff] << "\n";
    std::vector<int32_t> products(static_cast<size_t>(rank));
    const int8_t* a = in.a_rows.data() + static_cast<size_t>(rr) * k;
    const int8_t* b = in.b_rows.data() + static_cast<size_t>(col) * k;
    // These products are only step j's rank terms for that cell, from the opened noised row and
    // column.
    for (int32_t t = 0; t < rank; ++t) products[t] = static_cast<int32_t>(a[j * rank + t]) * b[j * rank + t];
    out << format_int_list("cpu_products128", std::span<const int32_t>(products)) << "\n";
  }

  const int32_t th = h.tile_height;
  const int32_t tw = h.tile_width;
  // The oracle gets only step j's rank slice of the whole block tile, so its cells hold that
  // step's products alone, over rank positions.
  const RankOracleResult oracle_out =
      oracle(rank_slice(in.a_tile, th, k, rank, j), rank_slice(in.b_tile, tw, k, rank, j), th, tw, rank);
  // The candidate's place: its warp's row and column group and its lane, or
  // for a compute-capability-12 sub-tile (u, v) row group 0, column pair v / 2
  // and row offset u.
  const int32_t thread = h.candidate_thread;
  const int32_t g_rows = th / kRowsPerGroup;
  // The default family places the candidate by its warp's row group, column group and lane. The
  // sm12 family uses the sm12 offsets, with row group 0.
  const int32_t rg = geo.sm12 ? 0 : (thread / kWarp) % g_rows;
  const int32_t cg = geo.sm12 ? sm12_column_offset(static_cast<uint32_t>(thread)) / 2 : (thread / kWarp) / g_rows;
  const int32_t ro = geo.sm12 ? sm12_row_offset(static_cast<uint32_t>(thread)) : thread % kWarp;
  int64_t mismatches = 0;
  int64_t bad_counts = 0;
  for (int32_t c = 0; c < geo.cells; ++c) {
    const TileCell at = candidate_cell(geo, th, thread, c);
    // The oracle output is row-major th x tw, so a tile cell's index is row * tw + col.
    const int64_t cell = static_cast<int64_t>(at.row) * tw + at.col;
    if (oracle_out.c[cell] != gpu_values[c]) ++mismatches;
    if (oracle_out.counts[cell] != 1) ++bad_counts;
  }
  out << "jackpot_debug_rank_oracle candidate_row_group=" << rg << " candidate_col_group=" << cg
      << " row_offset=" << ro << " oracle_vs_dump_mismatches=" << mismatches << " oracle_bad_counts=" << bad_counts
      << "\n";
  out << format_int_list("gpu_accum128", gpu_values) << "\n";
  out << format_int_list("gpu_accum128_counts", gpu_counts) << "\n";
  out << format_int_list("cpu_accum128", cpu_values) << "\n";
}

}  // namespace

DumpGeometry jackpot_dump_geometry(const HostSignalHeader& h, const OpeningIndices& indices, int32_t m, int32_t n,
                                   int32_t k, int32_t rank) {
  const int32_t cells = h.cell_count;
  // cells must be even, at least 2 and at most kMaxCandidateCells. group is half of it, one group
  // per row of a pair.
  if (cells < 2 || cells % 2 != 0 || cells > kMaxCandidateCells) throw std::runtime_error(kBadGeometry);
  const int32_t group = cells / 2;
  const int64_t th = h.tile_height;
  const int64_t tw = h.tile_width;
  // The tile height must be a positive multiple of 64, and the width a positive multiple of group.
  // For example, 6 cells give group 3, so the width must divide by 3.
  if (th < kRowsPerGroup || th % kRowsPerGroup != 0 || tw < 1 || tw % group != 0) {
    throw std::runtime_error(kBadGeometry);
  }
  // m must split evenly into tiles of height th, and the named tile must fit inside m x n. The
  // int64 casts keep (tile + 1) * size from overflowing int32.
  if (m % th != 0 || (static_cast<int64_t>(h.tile_row) + 1) * th > m || (static_cast<int64_t>(h.tile_col) + 1) * tw > n) {
    throw std::runtime_error(kBadGeometry);
  }
  const int64_t threads = dump_threads_per_block(static_cast<int32_t>(tw), static_cast<int32_t>(th), cells);
  // candidate_thread must lie within the thread count dump_threads_per_block gives for this tile
  // and cell count.
  if (h.candidate_thread < 0 || h.candidate_thread >= threads) throw std::runtime_error(kBadGeometry);
  // A row pair (the default family) or an 8 x 16 sub-tile of a 128 x 256 tile
  // (compute capability 12), whose opened rows times columns are the cells.
  const bool sm12 = indices.rows.size() == kSm12CandidateRows && cells == kSm12CandidateCells &&
                    th == kSm12TileRows && tw == kSm12TileColumns;
  // The default family needs exactly 2 opened rows, and either family needs rows * columns equal
  // to cells.
  if ((indices.rows.size() != 2 && !sm12) ||
      indices.rows.size() * indices.cols.size() != static_cast<size_t>(cells)) {
    throw std::runtime_error(kBadGeometry);
  }
  // k of at least 8 guarantees the eight bytes the report shows. steps = k / rank truncates, so k
  // 300 with rank 64 replays 4 steps and ignores the last 44 positions.
  if (k < kFirstBytes || rank < 1) throw std::runtime_error(kBadGeometry);
  DumpGeometry geo;
  geo.steps = k / rank;
  geo.cells = cells;
  geo.group = group;
  geo.sm12 = sm12;
  geo.threads = static_cast<int32_t>(threads);
  geo.block = dump_block_number(h.tile_row, h.tile_col, m, static_cast<int32_t>(th));
  geo.base = dump_entry_number(geo.block, threads, h.candidate_thread, geo.steps, 0);
  return geo;
}

CpuDumpReplay replay_dump_candidate(const std::vector<int8_t>& a_rows, const std::vector<int8_t>& b_rows, size_t rows,
                                    size_t cols, int32_t k, int32_t rank) {
  CpuDumpReplay out;
  // A rank below 1 returns an empty replay with no steps or values.
  if (rank < 1) return out;
  std::vector<uint32_t> acc(rows * cols, 0);
  uint32_t words[kTranscriptWords] = {};
  // ll is the end of each step's range. With k 256 and rank 64 it takes 64, 128, 192 and 256, each
  // adding the dot over [ll - rank, ll).
  for (int32_t ll = rank; ll <= k; ll += rank) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        // The accumulators are uint32, so sums wrap modulo 2^32. They are stored as int32 for the
        // comparison with the dumped values.
        acc[r * cols + c] += debug_dot(a_rows.data() + r * k, b_rows.data() + c * k, ll - rank, ll);
      }
    }
    // fold is the 1-based step number. The XOR of all accumulators is folded into the transcript
    // at that step, and the touched word's index and new value are recorded with ll.
    const uint32_t fold = static_cast<uint32_t>(ll / rank);
    uint32_t x = 0;
    for (const uint32_t v : acc) x ^= v;
    fold_transcript(words, fold, x);
    // Values are appended step by step, cells per step, which is the layout step_slice reads for
    // both the GPU and the CPU.
    for (const uint32_t v : acc) out.values.push_back(static_cast<int32_t>(v));
    const uint32_t idx = transcript_word_index(fold);
    out.steps.push_back({static_cast<uint32_t>(ll), idx, x, words[idx]});
  }
  return out;
}

DumpDivergence first_dump_divergence(const DumpReplayInputs& in, const CpuDumpReplay& cpu) {
  const int32_t cells = in.geometry.cells;
  for (int32_t s = 0; s < in.geometry.steps; ++s) {
    const TovinHeadlessJackpotDumpEntry& g = in.entries[s];
    const CpuDumpStep& c = cpu.steps[s];
    const uint32_t gx = xor_of(step_slice(in.values, s, cells));
    bool bad = false;
    for (const uint32_t count : step_slice(in.counts, s, cells)) bad = bad || count != 1;
    // The reasons are tried in this order: ll or transcript index, then a count other than 1, then
    // any disagreement among the GPU's xored_tile, the CPU's and the dumped values' XOR, and last
    // the transcript word.
    if (g.ll != c.ll || g.transcript_idx != c.transcript_idx) return {s, "ll_or_transcript_idx"};
    if (bad) return {s, "gpu_value_count"};
    if (g.xored_tile != c.xored_tile || c.xored_tile != gx) return {s, "xored_tile"};
    if (g.transcript_word != c.transcript_word) return {s, "transcript_word"};
  }
  // A default DumpDivergence is returned when no step differs. report_jackpot_dump treats its
  // negative step as a full match.
  return {};
}

int32_t matching_candidate_in_tile(const DumpReplayInputs& in, int32_t end_k, const int32_t* values) {
  const int32_t th = in.header.tile_height;
  const int32_t tw = in.header.tile_width;
  // (th, tw): the block tile's products over k positions [0, end_k).
  std::vector<uint32_t> product(static_cast<size_t>(th) * tw);
  for (int32_t r = 0; r < th; ++r) {
    for (int32_t c = 0; c < tw; ++c) {
      product[static_cast<size_t>(r) * tw + c] = debug_dot(in.a_tile.data() + static_cast<size_t>(r) * in.k,
                                                     in.b_tile.data() + static_cast<size_t>(c) * in.k, 0, end_k);
    }
  }
  // Threads are tried in order, and the first whose every cell matches is returned, or -1 if none
  // does. The product table above costs th * tw dot products of end_k positions.
  for (int32_t t = 0; t < in.geometry.threads; ++t) {
    bool same = true;
    for (int32_t c = 0; c < in.geometry.cells && same; ++c) {
      const TileCell at = candidate_cell(in.geometry, th, t, c);
      same = product[static_cast<size_t>(at.row) * tw + at.col] == static_cast<uint32_t>(values[c]);
    }
    if (same) return t;
  }
  return -1;
}

void report_jackpot_dump(const DumpReplayInputs& in, const RankOracle& oracle, std::ostream& out) {
  const HostSignalHeader& h = in.header;
  const CpuDumpReplay cpu =
      replay_dump_candidate(in.a_rows, in.b_rows, in.indices.rows.size(), in.indices.cols.size(), in.k, in.rank);
  const DumpDivergence div = first_dump_divergence(in, cpu);
  // jackpot_dump_geometry requires k >= 8, so first(8) never runs past a k-byte row.
  const auto first8 = [](const std::vector<int8_t>& row) { return std::span<const int8_t>(row).first(kFirstBytes); };
  out << "jackpot_debug block=(" << h.tile_row << "," << h.tile_col << ") candidate_thread=" << h.candidate_thread
      << " global_block_linear=" << in.geometry.block << " steps=" << in.geometry.steps
      << " first_divergence=" << div.step << " reason=" << div.reason
      << " a_noise_seed=" << hex32(in.a_noise_seed.data()) << " b_noise_seed=" << hex32(in.b_noise_seed.data())
      << format_int_list("secret_a0_first8", first8(in.raw_a_row))
      << format_int_list("secret_b0_first8", first8(in.raw_b_row))
      << format_int_list("noised_a0_first8", first8(in.a_rows))
      << format_int_list("noised_b0_first8", first8(in.b_rows)) << "\n";
  // Only the first divergent step is examined in detail, since later steps inherit its
  // accumulators.
  if (div.step < 0) {
    out << "jackpot_debug_result all GPU per-step jackpot entries match CPU replay for the winning candidate\n";
    return;
  }
  report_divergence(in, cpu, div.step, oracle, out);
}

}  // namespace korvane
