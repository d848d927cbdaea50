#pragma once

// The coordinate dump's analysis ("--dump-coords"): which tile cells each
// thread of a backend's search block holds, warp by warp, and how many
// candidates of the kind the backend mines (row pair and 64-column group,
// 8 x 16 sub-tile, or Hopper row pair and column pairs) one thread's values touch.

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

inline constexpr int32_t kCoordSlotsPerThread = 256;
inline constexpr int32_t kCoordMaxThreads = 1024;

// The thread count the analysis uses from the dump's metadata (V values per
// thread, T threads); T below 1 means default_threads. Throws
// std::runtime_error for V outside 0 ... 256 (checked first) or T above 1024.
int32_t checked_coord_threads(const char* backend_name, int32_t values_per_thread, int32_t threads,
                              int32_t default_threads);

// (row mod 32) + 32 (row div 64) + 64 (col div 64): one key per row pair r,
// r + 32 of a 64-row block in one 64-column group (for tiles of up to 128 rows).
int32_t coord_candidate_key(int32_t row, int32_t col);

// The 8 x 16 sub-tile holding (row, col) in a 128 x 256 tile: the candidates
// of the compute-capability-12 searches (proof/sm12_candidate_map.h).
int32_t coord_sub_tile_key(int32_t row, int32_t col);

// The Hopper candidate holding (row, col): rows R and R + 8 (R mod 16 < 8) in
// the columns 2q + 8p and 2q + 8p + 1 of one q (backends/hopper_candidate_map.h).
int32_t coord_hopper_key(int32_t row, int32_t col);

using CoordCandidateKey = int32_t (*)(int32_t row, int32_t col);

// The report's lines, each with its newline: the header, one line per full
// warp, and the first values of threads 0 ... 7. rows and cols hold 256 slots
// per thread, value v of thread t at t * 256 + v. `key` names the candidate
// of a cell, whose count per thread the warp lines give.
std::string coord_dump_report(const char* backend_name, int32_t threads, int32_t values_per_thread,
                              const std::vector<uint16_t>& rows, const std::vector<uint16_t>& cols,
                              CoordCandidateKey key = coord_candidate_key);

}  // namespace korvane
