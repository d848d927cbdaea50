// The native-exact debug launchers on a device of compute capability 12.0:
// every owner's XOR value and transcript against a CPU reference for a tile
// that is not the first (one rank step at an offset, and the full depth), and
// the launchers' argument table.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <vector>

#include "backends/blackwell_native_exact_kernel.h"
#include "native_device.h"
#include "proof/transcript.h"

namespace korvane {
namespace {

using test::DeviceArray;

constexpr int kOwners = 256;

// Owner c's XOR over [from, to) of the tile at (tile_row, tile_col): the
// 8 x 16 sub-tile the native search mines as candidate c, rows u + 16t and
// columns v + 32t, v + 32t + 1 with u = bits 2-5 of c, v = 2 (bits 0-1 | bits 6-7 << 2).
uint32_t owner_xor(const hit_check::SearchInputs& in, int tile_row, int tile_col, int c, int from, int to) {
  const int u = (c >> 2) & 15;
  const int v = 2 * ((c & 3) | ((c >> 6) << 2));
  std::vector<int> rows, cols;
  for (int t = 0; t < 8; ++t) {
    rows.push_back(tile_row * 128 + u + 16 * t);
    cols.push_back(tile_col * 256 + v + 32 * t);
    cols.push_back(tile_col * 256 + v + 32 * t + 1);
  }
  uint32_t x = 0;
  for (int row : rows) {
    for (int col : cols) {
      int32_t sum = 0;
      for (int t = from; t < to; ++t) {
        sum += static_cast<int8_t>(in.a[static_cast<size_t>(row) * in.k + t]) *
               static_cast<int8_t>(in.b[static_cast<size_t>(col) * in.k + t]);
      }
      x ^= static_cast<uint32_t>(sum);
    }
  }
  return x;
}

std::vector<uint32_t> start_words() {
  std::vector<uint32_t> words(kOwners * kTranscriptWords);
  for (size_t i = 0; i < words.size(); ++i) words[i] = 0x9e3779b9u * static_cast<uint32_t>(i) + 17u;
  return words;
}

class NativeExactTest : public native_test::Sm120Test {};

TEST_P(NativeExactTest, OwnersAgreeWithTheCpu) {
  const native_test::Operands ops(256, 512, 512, 128);
  const hit_check::SearchInputs in = ops.inputs();
  const std::vector<uint32_t> words = start_words();
  const DeviceArray<uint32_t> words_in(words);
  DeviceArray<uint32_t> hashes(kOwners), owner_hashes(kOwners), full_hashes(kOwners);
  DeviceArray<uint32_t> out(words.size()), owner_out(words.size()), full_out(words.size());
  constexpr int kOffset = 256;
  constexpr int kIndex = 21;  // folds word 5
  ASSERT_EQ(native_exact_debug_rank_tile(ops.a(), ops.b(), words_in.get(), hashes.get(), out.get(), 256, 512, 512, 1, 1,
                                         kOffset, kIndex, nullptr),
            0);
  ASSERT_EQ(native_exact_owner_debug_rank_tile(ops.a(), ops.b(), words_in.get(), owner_hashes.get(), owner_out.get(),
                                               256, 512, 512, 1, 1, kOffset, kIndex, nullptr),
            0);
  ASSERT_EQ(native_exact_owner_debug_full_tile(ops.a(), ops.b(), words_in.get(), full_hashes.get(), full_out.get(), 256,
                                               512, 512, 1, 1, nullptr),
            0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  std::vector<uint32_t> step_x(kOwners), step_words = words, full_x(kOwners), full_words = words;
  for (int c = 0; c < kOwners; ++c) {
    step_x[c] = owner_xor(in, 1, 1, c, kOffset, kOffset + 128);
    fold_transcript(&step_words[c * kTranscriptWords], kIndex % kTranscriptWords + 1, step_x[c]);
    for (int s = 0; s < 4; ++s) {
      const uint32_t x = owner_xor(in, 1, 1, c, 128 * s, 128 * (s + 1));
      fold_transcript(&full_words[c * kTranscriptWords], static_cast<uint32_t>(s) + 1, x);
      full_x[c] ^= x;
    }
  }
  EXPECT_EQ(hashes.download(), step_x);
  EXPECT_EQ(out.download(), step_words);
  EXPECT_EQ(owner_hashes.download(), step_x);
  EXPECT_EQ(owner_out.download(), step_words);
  EXPECT_EQ(full_hashes.download(), full_x);
  EXPECT_EQ(full_out.download(), full_words);
}

// Each row: the arguments that differ from (m 128, n 256, k 256, tile 0 0,
// offset 0, index 3) and whether the launchers accept them.
TEST_P(NativeExactTest, ArgumentTable) {
  const native_test::Operands ops(256, 256, 256, 128);
  const DeviceArray<uint32_t> words_in(start_words());
  DeviceArray<uint32_t> hashes(kOwners), out(kOwners * kTranscriptWords);
  struct Case {
    const char* what;
    int m, k, tile_row, k_offset, index;
    bool null_hashes, null_out;
    int result;  // of the rank-tile launchers
    int full_result;
  };
  const Case cases[] = {
      {"valid", 128, 256, 0, 0, 3, false, false, 0, 0},
      {"last offset k - 128", 128, 256, 0, 128, 3, false, false, 0, 0},
      {"offset k - 127", 128, 256, 0, 129, 3, false, false, 1, 0},
      {"k 192", 128, 192, 0, 0, 3, false, false, 1, 1},
      {"tile row 1 of m 128", 128, 256, 1, 0, 3, false, false, 1, 1},
      {"tile row 1 of m 256", 256, 256, 1, 0, 3, false, false, 0, 0},
      {"index -1", 128, 256, 0, 0, -1, false, false, 1, 0},
      {"null hashes", 128, 256, 0, 0, 3, true, false, 1, 1},
      {"null transcript out", 128, 256, 0, 0, 3, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t* h = c.null_hashes ? nullptr : hashes.get();
    uint32_t* o = c.null_out ? nullptr : out.get();
    hashes.fill_bytes(0xab);
    const int rank_tile = native_exact_debug_rank_tile(ops.a(), ops.b(), words_in.get(), h, o, c.m, 256, c.k,
                                                       c.tile_row, 0, c.k_offset, c.index, nullptr);
    EXPECT_EQ(rank_tile, c.result);
    EXPECT_EQ(native_exact_owner_debug_rank_tile(ops.a(), ops.b(), words_in.get(), h, o, c.m, 256, c.k, c.tile_row, 0,
                                                 c.k_offset, c.index, nullptr),
              c.result);
    EXPECT_EQ(native_exact_owner_debug_full_tile(ops.a(), ops.b(), words_in.get(), h, o, c.m, 256, c.k, c.tile_row, 0,
                                                 nullptr),
              c.full_result);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    if (c.result != 0 && c.full_result != 0) {
      EXPECT_EQ(hashes.download(), std::vector<uint32_t>(kOwners, 0xabababab)) << "nothing launched";
    }
  }
}

KORVANE_BLOCK_ORDERS(NativeExactTest);

}  // namespace
}  // namespace korvane
