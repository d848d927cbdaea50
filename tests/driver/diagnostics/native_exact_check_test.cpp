// The native-exact rank-tile check's device side with stand-in launchers: host
// functions that read their inputs from device memory, compute what the exact
// kernels promise (per candidate the XOR of its 128-deep dot products, folded
// into its transcript) and write their outputs back. The backend's debug GEMM
// is the real one. The stand-ins follow the launchers' contract to the letter,
// so every mismatch the check reports comes from what it passed them.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <sstream>
#include <string>
#include <vector>

#include "backends/backend_tables.h"
#include "driver/diagnostics/one_shot_modes.h"
#include "support/device.h"
#include "support/thrown_text.h"

namespace korvane {
namespace {

constexpr int kDepth = 128;  // positions per rank step of the native geometry

// Candidates of a tile of m rows and n columns: sub-tiles of 8 x 16 cells.
int candidates(int m, int n) { return m * n / 128; }

template <typename T>
std::vector<T> read(const T* device, size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

template <typename T>
void write(T* device, const std::vector<T>& host) {
  EXPECT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
}

// Candidate c of a 128 x 256 tile: rows u + 16t, columns v + 32t and
// v + 32t + 1 (t = 0 .. 7), u = bits 2-5 of c, v = 2 (bits 0-1 | bits 6-7 << 2).
uint32_t candidate_xor(const std::vector<int8_t>& a, const std::vector<int8_t>& b, int k, int c, int from) {
  const int u = (c >> 2) & 15;
  const int v = 2 * ((c & 3) | ((c >> 6) << 2));
  uint32_t x = 0;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 16; ++j) {
      const int r = u + 16 * i;
      const int col = v + 32 * (j / 2) + j % 2;
      int32_t sum = 0;
      for (int t = from; t < from + kDepth; ++t) sum += a[r * k + t] * b[col * k + t];
      x ^= static_cast<uint32_t>(sum);
    }
  }
  return x;
}

uint32_t fold(uint32_t word, uint32_t x) { return x ^ ((word << 13) | (word >> 19)); }

int broken_owner_candidate = -1;  // the owner stand-in reports this candidate's hash off by one

int rank_tile(const int8_t* a, const int8_t* b, const uint32_t* words_in, uint32_t* hashes, uint32_t* words_out,
              int m, int n, int k, int k_offset, int index, bool owner) {
  if (k % kDepth != 0 || k_offset + kDepth > k || index < 0) return 1;
  const auto ha = read(a, static_cast<size_t>(m) * k);
  const auto hb = read(b, static_cast<size_t>(n) * k);
  std::vector<uint32_t> words = read(words_in, static_cast<size_t>(candidates(m, n)) * 16);
  std::vector<uint32_t> out(candidates(m, n));
  for (int c = 0; c < candidates(m, n); ++c) {
    out[c] = candidate_xor(ha, hb, k, c, k_offset) + (owner && c == broken_owner_candidate ? 1 : 0);
    words[c * 16 + index % 16] = fold(words[c * 16 + index % 16], out[c]);
  }
  write(hashes, out);
  write(words_out, words);
  return 0;
}

int debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* tin, uint32_t* hashes, uint32_t* tout, int m,
                    int n, int k, int, int, int k_offset, int index, cudaStream_t) {
  return rank_tile(a, b, tin, hashes, tout, m, n, k, k_offset, index, false);
}

int owner_debug_rank_tile(const int8_t* a, const int8_t* b, const uint32_t* tin, uint32_t* hashes, uint32_t* tout,
                          int m, int n, int k, int, int, int k_offset, int index, cudaStream_t) {
  return rank_tile(a, b, tin, hashes, tout, m, n, k, k_offset, index, true);
}

int owner_debug_full_tile(const int8_t* a, const int8_t* b, const uint32_t* tin, uint32_t* hashes, uint32_t* tout,
                          int m, int n, int k, int, int, cudaStream_t) {
  const auto ha = read(a, static_cast<size_t>(m) * k);
  const auto hb = read(b, static_cast<size_t>(n) * k);
  std::vector<uint32_t> words = read(tin, static_cast<size_t>(candidates(m, n)) * 16);
  std::vector<uint32_t> aggregate(candidates(m, n), 0);
  for (int s = 0; s < k / kDepth; ++s) {
    for (int c = 0; c < candidates(m, n); ++c) {
      const uint32_t x = candidate_xor(ha, hb, k, c, s * kDepth);
      words[c * 16 + s % 16] = fold(words[c * 16 + s % 16], x);
      aggregate[c] ^= x;
    }
  }
  write(hashes, aggregate);
  write(tout, words);
  return 0;
}

class NativeExactCheck : public test::DeviceTest {
 protected:
  void TearDown() override { broken_owner_candidate = -1; }
  const NativeExactLaunchers launchers_{debug_rank_tile, owner_debug_rank_tile, owner_debug_full_tile};
};

// Everything agrees: the one step, the 32-step owner sequence, and the full
// tile, which must start from the untouched starting words (the sequence's
// first buffer holds other words by then).
TEST_F(NativeExactCheck, AgreeingKernels) {
  std::ostringstream out;
  run_native_exact_check(volta_sm70_backend, launchers_, out);
  EXPECT_EQ(out.str(),
            "debug_native_exact_rank_tile candidates=256 hash_mismatches=0 transcript_mismatches=0 "
            "owner_hash_mismatches=0 owner_transcript_mismatches=0 backend_hash_mismatches=0 backend_bad_counts=0 "
            "full_rank_steps=32 full_owner_transcript_mismatches=0 full_tile_hash_mismatches=0 "
            "full_tile_transcript_mismatches=0\n");
}

// One candidate's owner hash off by one: its one-step hash and word 3, and in
// the sequence every fold of it, disagree.
TEST_F(NativeExactCheck, OneCandidateOff) {
  broken_owner_candidate = 7;
  std::ostringstream out;
  run_native_exact_check(volta_sm70_backend, launchers_, out);
  const std::string line = out.str();
  EXPECT_NE(line.find(" owner_hash_mismatches=1 owner_transcript_mismatches=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" hash_mismatches=0 transcript_mismatches=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" full_owner_transcript_mismatches=16 full_tile_hash_mismatches=0 "
                      "full_tile_transcript_mismatches=0 first_owner_hash_idx=7 owner_hash="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" first_owner_transcript_idx=115 owner_transcript="), std::string::npos) << line;
  EXPECT_NE(line.find(" first_full_owner_transcript_idx=112 full_owner_transcript="), std::string::npos) << line;
}

TEST_F(NativeExactCheck, RefusalsComeBeforeAnyLaunch) {
  // Without launchers in the build the check says so, after the geometry check.
  EXPECT_EQ(test_support::thrown_text([] {
              std::ostringstream out;
              run_native_exact_check(volta_sm70_backend, NativeExactLaunchers{}, out);
            }),
            "the launch of the native-exact debug kernels (--debug-native-exact-rank-tile) is not available in this "
            "build yet");
  MiningBackend odd = volta_sm70_backend;
  odd.debug_col_group = [] { return 48; };
  EXPECT_EQ(test_support::thrown_text([&] {
              std::ostringstream out;
              run_native_exact_check(odd, NativeExactLaunchers{}, out);
            }),
            "blackwell-native exact debug received invalid tile geometry");
  // Only the native search's 128 x 256 tile holds its sub-tiles (turing's is 128 x 128).
  EXPECT_EQ(test_support::thrown_text([&] {
              std::ostringstream out;
              run_native_exact_check(turing_sm75_backend, launchers_, out);
            }),
            "blackwell-native exact debug received invalid tile geometry");
  // A launcher refusing its arguments is reported under its label: a depth
  // that is not a multiple of 128.
  MiningBackend shallow = volta_sm70_backend;
  shallow.debug_tile_k = [] { return 64; };
  EXPECT_EQ(test_support::thrown_text([&] {
              std::ostringstream out;
              run_native_exact_check(shallow, launchers_, out);
            }),
            "native_exact_debug_rank_tile: invalid argument");
}

}  // namespace
}  // namespace korvane
