#pragma once

// Checks a search launch's HostSignalHeader, and its per-step debug dump,
// against the CPU: the tile transcript reference (proof/tile_transcript.h) over
// host copies of the noised operands, and the block's cell ownership from the
// coordinate dump. Written for any backend whose candidates are whole
// rows x columns of a tile.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "backends/host_signal.h"
#include "proof/hash32.h"
#include "proof/tile_transcript.h"

namespace korvane::hit_check {

// Host copies of what the search saw.
struct SearchInputs {
  std::vector<uint8_t> a;  // A' (m, k) row-major
  std::vector<uint8_t> b;  // B' (n, k) row-major
  int m = 0;
  int n = 0;
  int k = 0;
  int rank = 0;
  Hash32 key{};  // a_noise_seed
};

// Operand bytes from a fixed generator of the seed; every 97th byte is 0x80
// (-128), so products of -128 by -128 occur in every tile.
std::vector<uint8_t> test_operand(size_t bytes, uint32_t seed);

// One search block's cell ownership in the coordinate dump's form: value v of
// thread t is cell (rows[t * 256 + v], cols[t * 256 + v]) of the block tile.
struct CoordDump {
  int cells_per_thread = 0;
  int threads = 0;
  std::vector<uint16_t> rows;  // threads * kMaxCandidateCells
  std::vector<uint16_t> cols;
  int tile_height = 0;  // derived: largest row + 1
  int tile_width = 0;   // derived: largest column + 1
};

// Completes a dump read from a backend (meta[0], meta[1] and the two arrays):
// takes `block_threads` when meta[1] is below 1, derives the tile extents and
// checks that the threads' cells cover the tile exactly once.
::testing::AssertionResult finish_coord_dump(CoordDump& dump, int block_threads);

// The default family's ownership (backends/default_candidate_map.h), as a dump:
// for host-only tests; kernel tests read the backend's own coordinate dump.
CoordDump candidate_map_dump(int tile_height, int tile_width);

// The compute-capability-12 family's ownership (proof/sm12_candidate_map.h):
// thread t of the dump is candidate number t of a 128 x 256 tile.
CoordDump sm12_candidate_dump();

// A candidate's cells as a tile of rows x columns, both ascending, and the
// transcript and hash the CPU computes for it.
struct Candidate {
  uint32_t tile_row = 0;
  uint32_t tile_col = 0;
  int thread = 0;
  std::vector<uint64_t> rows;  // rows of A'
  std::vector<uint64_t> cols;  // rows of B'
  TranscriptBytes transcript{};
  Hash32 hash{};
};

// Every candidate of the launch (every block, every thread of the dump).
std::vector<Candidate> hash_all_candidates(const SearchInputs& in, const CoordDump& dump);

// The candidate with the smallest hash; fails the test unless it is the only one.
const Candidate& smallest_candidate(const std::vector<Candidate>& candidates);

// The report is well formed, its cells are exactly the reporting thread's
// cells in the dump, its transcript and hash equal the CPU's for those cells,
// and the hash meets target.
::testing::AssertionResult check_hit_report(const HostSignalHeader& h, const SearchInputs& in,
                                            const CoordDump& dump, const Hash32& target);

// Runs a search with the given target and returns the header it left.
using SearchRun = std::function<HostSignalHeader(const Hash32& target)>;

// The target ladder over all candidates: target = the smallest hash reports
// exactly that candidate; one below reports nothing and leaves the header all
// zero; all 0xFF reports a valid candidate; zero reports nothing.
::testing::AssertionResult check_target_ladder(const SearchRun& run, const SearchInputs& in,
                                               const CoordDump& dump);

// The debug search's dump arrays of a whole launch (steps = k / rank), as the
// dump indexing lays them out.
struct StepDump {
  std::vector<TovinHeadlessJackpotDumpEntry> entries;
  std::vector<int32_t> values;
  std::vector<uint32_t> value_counts;
  int steps = 0;
};

// Every entry, value and count equals the CPU replay of that block, thread and
// fold step: accumulators after the step, their XOR, the transcript word.
::testing::AssertionResult check_step_dump(const StepDump& dump, const SearchInputs& in, const CoordDump& coords);

}  // namespace korvane::hit_check
