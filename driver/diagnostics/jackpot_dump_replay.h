#pragma once

// The jackpot debug-dump replay over host copies: the winning thread's dump
// records (one TovinHeadlessJackpotDumpEntry and its cell values and write
// counts per fold step) against a CPU replay of its candidate, the first step
// where they part and why, which thread's cells the dumped values really are,
// and the backend's debug GEMM of the divergent k slice (the rank oracle).
// replay_jackpot_debug_dump (jackpot_debug_dump.h) copies the inputs from the
// device and runs the oracle there.

#include "backends/host_signal.h"
#include "proof/opening_indices.h"

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace korvane {

// Where the winning thread's records lie, from the header and the run's shape.
struct DumpGeometry {
  int32_t steps = 0;    // k / rank
  int32_t cells = 0;    // cell_count
  int32_t group = 0;    // columns per candidate row: cells / 2
  int32_t threads = 0;  // T, threads per block
  int64_t block = 0;    // linear block number of the tile
  int64_t base = 0;     // entry number of the thread's first step
  bool sm12 = false;    // the candidates are 8 x 16 sub-tiles (compute capability 12)
};

// Checks the header before anything is indexed with it and returns the
// geometry; throws std::runtime_error "invalid jackpot debug transcript
// geometry" unless: cells is even, at least 2 and at most 256; the tile's
// height is a positive multiple of 64 and its width a positive multiple of
// cells / 2, and the tile lies inside the m x n product; the candidate thread
// is one of the block's T threads; the opened rows times the opened columns
// are the cells, in two rows (the default family) or, in a 128 x 256 tile of
// 128 cells, eight (a compute-capability-12 sub-tile); k is at least 8 and
// rank at least 1.
DumpGeometry jackpot_dump_geometry(const HostSignalHeader& header, const OpeningIndices& indices, int32_t m, int32_t n,
                                   int32_t k, int32_t rank);

// Everything the replay reads, in host memory.
struct DumpReplayInputs {
  HostSignalHeader header{};
  DumpGeometry geometry;
  int32_t k = 0;
  int32_t rank = 0;
  std::vector<TovinHeadlessJackpotDumpEntry> entries;  // steps
  std::vector<int32_t> values;                         // steps x cells
  std::vector<uint32_t> counts;                        // steps x cells
  OpeningIndices indices;
  std::vector<int8_t> a_rows;      // the opened rows of A', k bytes each
  std::vector<int8_t> b_rows;      // the opened rows of B'
  std::vector<int8_t> raw_a_row;   // the first opened row of A as filled, before noise
  std::vector<int8_t> raw_b_row;   // the first opened row of B as filled
  std::vector<int8_t> a_tile;      // the block tile's tile_height rows of A'
  std::vector<int8_t> b_tile;      // its tile_width rows of B'
  std::array<uint8_t, 32> a_noise_seed{};
  std::array<uint8_t, 32> b_noise_seed{};
};

// The CPU replay of one fold step.
struct CpuDumpStep {
  uint32_t ll = 0;
  uint32_t transcript_idx = 0;
  uint32_t xored_tile = 0;
  uint32_t transcript_word = 0;
};

struct CpuDumpReplay {
  std::vector<CpuDumpStep> steps;
  std::vector<int32_t> values;  // per step, the R x C accumulators row-major
};

// Replays R x C cells (rows of a_rows against rows of b_rows, k bytes each)
// fold by fold while (step + 1) * rank <= k.
CpuDumpReplay replay_dump_candidate(const std::vector<int8_t>& a_rows, const std::vector<int8_t>& b_rows, size_t rows,
                                    size_t cols, int32_t k, int32_t rank);

struct DumpDivergence {
  int32_t step = -1;
  const char* reason = "none";
};

DumpDivergence first_dump_divergence(const DumpReplayInputs& in, const CpuDumpReplay& cpu);

// The first thread t < T of the block whose cells, multiplied over k positions
// 0 ... end_k - 1 of the block tile, equal values (in report order: first
// row's group, then the second row's, or a sub-tile row by row); -1 when none
// does.
int32_t matching_candidate_in_tile(const DumpReplayInputs& in, int32_t end_k, const int32_t* values);

// The backend's debug GEMM of one tile (rows of rank bytes): C and counts.
struct RankOracleResult {
  std::vector<int32_t> c;
  std::vector<int32_t> counts;
};
using RankOracle = std::function<RankOracleResult(const std::vector<int8_t>& a_tile, const std::vector<int8_t>& b_tile,
                                                  int32_t tile_m, int32_t tile_n, int32_t k)>;

// Writes the "jackpot_debug" lines; calls the oracle only for a divergence.
void report_jackpot_dump(const DumpReplayInputs& in, const RankOracle& oracle, std::ostream& out);

}  // namespace korvane
