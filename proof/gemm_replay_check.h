#pragma once

// The GEMM replay check ("--gemm-replay-check DIR"): an offline diagnostic over
// a fixture of one GEMM tile, written outside the program. It recomputes on the
// CPU the transcript hash of every candidate group of cells in three layouts a
// kernel may give one thread (the imma fragment, the raw 2 x 64 pair, the
// 8 x 16 gemm sub-tile) and reports whether one meets the fixture's target.
//
// Fixture files in DIR (each read whole; a file that cannot be opened is empty,
// one that is not a regular file, such as a pipe, a device or a directory, is
// unusable and ends the check with result 2):
//   A_0      noised A rows, k signed bytes each       (at least 128 rows)
//   Btile_0  noised B rows (product columns), k each  (at least 256 rows)
//   key_0    transcript key (a_noise_seed), first 32 bytes used
//   target_0 share target, eight little-endian words, first 32 bytes used
//   meta_0   text: five "label value" pairs: m, n, k, tile value 1, tile value 2
//
// Result: 0 when a candidate meets the target, 1 when none does, 2 when the
// fixture cannot be checked (an unusable or short file, or no usable k or rank). Every line
// starts with "[replaychk]" and goes to standard error.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The five values of meta_0; a value that is missing or unreadable stays 0, and
// so does every value after it. The label words are ignored.
struct ReplayMeta {
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t tile1 = 0;
  int32_t tile2 = 0;
};

ReplayMeta parse_replay_meta(std::string_view text);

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

struct FixtureFile {
  std::vector<uint8_t> bytes;
  std::string unusable;  // as ReplayFixture::unusable
};

// The file dir + "/" + name: empty when it cannot be opened. It is opened
// without blocking (a pipe with no writer opens at once) and read only when it
// is a regular file, up to the size it has when opened.
FixtureFile read_fixture_file(const std::string& dir, const std::string& name);

ReplayFixture read_replay_fixture(const std::string& dir);

// Receives each output line (with its newline) as soon as it is formed.
using ReplayLineSink = std::function<void(const std::string& line)>;

// The check over a fixture in memory, with the transcript's fold interval rank.
int check_replay_fixture(const ReplayFixture& fixture, int32_t rank, const ReplayLineSink& out);

// Reads DIR and runs the check, writing its lines to standard error.
int run_gemm_replay_check(const std::string& dir, int32_t rank);

}  // namespace korvane
