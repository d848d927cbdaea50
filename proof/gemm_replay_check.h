#pragma once

// The GEMM replay check ("--gemm-replay-check DIR"): an offline diagnostic over
// a fixture of one GEMM tile, written outside the program. It recomputes on the
// CPU the transcript hash of every candidate group of cells in three layouts a
// kernel may give one thread (the imma fragment, the raw 2 x 64 pair, the
// 8 x 16 gemm sub-tile) and reports whether one meets the fixture's target.
//
// Fixture files in DIR (a file that cannot be opened is empty, one that is
// not a regular file, such as a pipe, a device or a directory, is unusable and
// ends the check with result 2):
//   A_0      noised A rows, k signed bytes each       (128 rows up to max(m, 128))
//   Btile_0  noised B rows (product columns), k each  (256 rows up to max(n, 257))
//   key_0    transcript key (a_noise_seed), first 32 bytes used
//   target_0 share target, eight little-endian words, first 32 bytes used
//   meta_0   text of at most 4096 bytes: five "label value" pairs: m, n, k,
//            tile value 1, tile value 2
// The check reads only what it uses: the first line (with every file's size)
// comes before any read but meta_0's, only the first 32 bytes of key_0 and
// target_0 are read, and A_0 and Btile_0 only once their sizes are accepted.
//
// Result: 0 when a candidate meets the target, 1 when none does, 2 when the
// fixture cannot be checked (an unusable, short or oversized file, or no usable
// k or rank). Every line starts with "[replaychk]" and goes to standard error.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// How the reading of meta_0 stopped: at its end, or at a value that is not a
// whole number within 32 bits.
enum class ReplayMetaStop { Complete, Ended, Unreadable };

// The five values of meta_0; a value that is missing or unreadable stays 0, and
// so does every value after it. The label words are ignored.
struct ReplayMeta {
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t tile1 = 0;
  int32_t tile2 = 0;
  // Where the reading stopped when it did not read all five values: the
  // position (0 for m, 1 for n, 2 for k, 3 and 4 for the tile values) of the
  // first value not read, and why. An empty text ends before m.
  ReplayMetaStop stop = ReplayMetaStop::Complete;
  int stopped_at = 0;
};

ReplayMeta parse_replay_meta(std::string_view text);

// A fixture held in memory: each file's bytes (as read from its start).
struct ReplayFixture {
  std::vector<uint8_t> a;       // A_0
  std::vector<uint8_t> b;       // Btile_0
  std::vector<uint8_t> key;     // key_0
  std::vector<uint8_t> target;  // target_0
  ReplayMeta meta;              // meta_0
  // The first file that exists but cannot be used, and why ("A_0 is not a
  // regular file"); empty when every file was read or is missing.
  std::string unusable;
};

// The most bytes of meta_0 the check reads; a longer file is unusable.
inline constexpr uint64_t kReplayMetaBytes = 4096;

// Receives each output line (with its newline) as soon as it is formed.
using ReplayLineSink = std::function<void(const std::string& line)>;

// The check over a fixture in memory, with the transcript's fold interval rank;
// the files' sizes are those of the vectors.
int check_replay_fixture(const ReplayFixture& fixture, int32_t rank, const ReplayLineSink& out);

// The check over the fixture in dir, reading only what it uses (above).
int check_replay_directory(const std::string& dir, int32_t rank, const ReplayLineSink& out);

// check_replay_directory writing its lines to standard error.
int run_gemm_replay_check(const std::string& dir, int32_t rank);

}  // namespace korvane
