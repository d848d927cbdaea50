// The shared operations on a device (the CPU device in the CPU tree, blocks in
// both orders): fill, the noise chain (noise_gen, then the sparse-noise step
// in place and out of place) against the CPU reference, the plain coordinate
// dump and debug GEMM, and launch failures inside the step.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/default_candidate_map.h"
#include "csrc/gemm/fill_rule.h"
#include "csrc/gemm/noise_reference.h"
#include "shared_ops_support.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane {
namespace {

using test::DeviceArray;
using test::shared_ops_backends;

constexpr int8_t kUntouched = 0x5a;

using test::pattern_bytes;

std::array<uint8_t, 32> seed_of(uint8_t salt) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(salt + 3 * i);
  return s;
}

class SharedOpsDevice : public test::DeviceTest {};

TEST_F(SharedOpsDevice, FillFollowsTheFillRule) {
  const uint64_t seed = 0x0123456789abcdefull;
  test::for_each_block_order([&](const std::string& order) {
    for (const auto& backend : shared_ops_backends()) {
      test::on_device(backend.archs, [&] {
        for (int64_t bytes : {1, 3, 4, 5, 1023, 1025, 4099}) {
          for (int64_t offset : {0, 1}) {  // the second start is not word-aligned
            SCOPED_TRACE(order + ", " + backend.table->name + ", " + std::to_string(bytes) + " bytes at +" +
                         std::to_string(offset));
            DeviceArray<int8_t> buffer(static_cast<size_t>(bytes + offset + 8));
            buffer.fill_bytes(static_cast<uint8_t>(kUntouched));
            ASSERT_EQ(backend.table->fill_int8(buffer.get() + offset, bytes, seed, nullptr), 0);
            sync();
            const std::vector<int8_t> got = buffer.download();
            std::vector<int8_t> want(got.size(), kUntouched);
            for (int64_t i = 0; i < bytes; ++i) want[offset + i] = fill_byte(seed, static_cast<uint64_t>(i));
            EXPECT_EQ(got, want);
          }
        }
      });
    }
  });
}

TEST(FillRule, DocumentedVectors) {
  EXPECT_EQ(fill_word(0, 0), 0x7b1dcdafu);
  EXPECT_EQ(fill_word(0, 1), 0xa1b965f4u);
  EXPECT_EQ(fill_word(0x0123456789abcdefull, 0), 0xa48faa9du);
  EXPECT_EQ(fill_word(0x0123456789abcdefull, 1000), 0x8e8ace2bu);
  EXPECT_EQ(fill_byte(0, 1), static_cast<int8_t>(0xcd));
}

// noise_gen, then the sparse-noise step for A (out of place) and B (in place),
// equals the CPU reference: factors, indices and noised matrices. Every buffer
// has its shape's size. At k = 4097 rows end inside a word and one column into
// a fifth 1024-column block; at k = 896 (under one block) the size of every
// factor, index, operand and output buffer is a multiple of the device's
// 256-byte alignment, so each one ends against its allocation's guard page and
// a load one element past any of them faults.
TEST_F(SharedOpsDevice, NoiseChainEqualsTheReference) {
  struct Shape {
    int m, n, k;
  };
  const auto a_seed = seed_of(1), b_seed = seed_of(2);
  test::for_each_block_order([&](const std::string& order) {
    for (const auto& backend : shared_ops_backends()) {
      test::on_device(backend.archs, [&] {
        for (int rank : {64, 128, 256}) {
          if (rank == 256 && !backend.rank_256) continue;
          for (const auto [m, n, k] : {Shape{3, 2, 4097}, Shape{4, 8, 896}}) {
            SCOPED_TRACE(order + ", " + backend.table->name + ", rank " + std::to_string(rank) + ", m " +
                         std::to_string(m) + ", n " + std::to_string(n) + ", k " + std::to_string(k));
            const std::vector<int8_t> a = pattern_bytes(static_cast<size_t>(m) * k, 1),
                                      b = pattern_bytes(size_t{1} * n * k, 2);
            DeviceArray<int8_t> a_left(m * rank), a_right(size_t{1} * rank * k), b_right(size_t{1} * rank * k),
                b_left(n * rank), d_a(a), a_noised(a.size()), d_b(b);
            DeviceArray<uint8_t> seeds(64);
            std::vector<uint8_t> both(a_seed.begin(), a_seed.end());
            both.insert(both.end(), b_seed.begin(), b_seed.end());
            seeds.upload(both);
            DeviceArray<int16_t> a_idx0(k), a_idx1(k), b_idx0(k), b_idx1(k);
            ASSERT_EQ(backend.table->noise_gen(rank, m, n, k, a_left.get(), a_right.get(), b_right.get(), b_left.get(),
                                               seeds.get(), seeds.get() + 32, nullptr),
                      0);
            ASSERT_EQ(backend.sparse_noise(d_a.get(), a_left.get(), a_right.get(), a_noised.get(), a_idx0.get(),
                                           a_idx1.get(), m, k, rank, nullptr),
                      0);
            ASSERT_EQ(backend.sparse_noise(d_b.get(), b_left.get(), b_right.get(), d_b.get(), b_idx0.get(),
                                           b_idx1.get(), n, k, rank, nullptr),
                      0);
            sync();
            const std::vector<int8_t> al = noise::left_factor(a_seed, m, rank),
                                      bl = noise::left_factor(b_seed, n, rank);
            const std::vector<int8_t> ar = noise::right_factor(a_seed, rank, k),
                                      br = noise::right_factor(b_seed, rank, k);
            const noise::SparseIndices ai = noise::sparse_indices_of(ar, rank, k),
                                       bi = noise::sparse_indices_of(br, rank, k);
            EXPECT_EQ(a_left.download(), al);
            EXPECT_EQ(a_right.download(), ar);
            EXPECT_EQ(b_right.download(), br);
            EXPECT_EQ(b_left.download(), bl);
            EXPECT_EQ(a_idx0.download(), ai.idx0);
            EXPECT_EQ(a_idx1.download(), ai.idx1);
            EXPECT_EQ(b_idx0.download(), bi.idx0);
            EXPECT_EQ(b_idx1.download(), bi.idx1);
            EXPECT_EQ(a_noised.download(), noise::noise_matrix(a, m, k, al, rank, ai));
            EXPECT_EQ(d_a.download(), a) << "the out-of-place source is read only";
            EXPECT_EQ(d_b.download(), noise::noise_matrix(b, n, k, bl, rank, bi));
          }
        }
      });
    }
  });
}

TEST_F(SharedOpsDevice, PlainCoordinateDumpIsTheOwnershipMap) {
  for (const auto& backend : shared_ops_backends()) {
    if (backend.tensor_core) continue;
    test::on_device(backend.archs, [&] {
      SCOPED_TRACE(backend.table->name);
      const test::CoordinateDump dump = test::run_coordinate_dump(*backend.table);
      ASSERT_EQ(dump.result, 0);
      EXPECT_EQ(dump.meta, (std::vector<int32_t>{128, 128}));
      const std::vector<uint16_t>& r = dump.rows;
      const std::vector<uint16_t>& c = dump.cols;
      std::set<std::pair<int, int>> cells;
      for (int t = 0; t < 1024; ++t) {
        for (int v = 0; v < 256; ++v) {
          const size_t i = static_cast<size_t>(t) * 256 + v;
          if (t < 128 && v < 128) {
            ASSERT_EQ(r[i], default_candidate_row(t, v, 128)) << t << "/" << v;
            ASSERT_EQ(c[i], default_candidate_column(t, v, 128)) << t << "/" << v;
            cells.insert({r[i], c[i]});
          } else {
            ASSERT_EQ(r[i], 0xffff) << "slot " << t << "/" << v << " is not the kernel's";
          }
        }
      }
      EXPECT_EQ(cells.size(), 128u * 128u) << "every cell of the tile owned once";
      // The candidate of thread 33 (warp 1, lane 1): rows 65 and 97, columns 0..63.
      EXPECT_EQ(r[33 * 256 + 0], 65);
      EXPECT_EQ(r[33 * 256 + 64], 97);
      EXPECT_EQ(c[33 * 256 + 63], 63);
      EXPECT_EQ(c[64 * 256 + 0], 64) << "warps 2 and 3 take columns 64..127";
    });
  }
}

TEST_F(SharedOpsDevice, PlainDebugGemmIsTheProduct) {
  struct Shape {
    int tile_m, tile_n, k;
  };
  for (const auto& backend : shared_ops_backends()) {
    if (backend.tensor_core) continue;
    test::on_device(backend.archs, [&] {
      for (const Shape s : {Shape{1, 1, 1}, Shape{128, 128, 64}, Shape{37, 5, 300}}) {
        SCOPED_TRACE(std::string(backend.table->name) + " " + std::to_string(s.tile_m) + "x" +
                     std::to_string(s.tile_n) + "x" + std::to_string(s.k));
        const std::vector<int8_t> a = pattern_bytes(size_t{1} * s.tile_m * s.k, 5),
                                  b = pattern_bytes(size_t{1} * s.tile_n * s.k, 9);
        DeviceArray<int8_t> d_a(a), d_b(b);
        DeviceArray<int32_t> c(size_t{1} * s.tile_m * s.tile_n), counts(c.size());
        counts.fill_bytes(0);
        ASSERT_EQ(backend.table->debug_gemm_tile(d_a.get(), d_b.get(), c.get(), counts.get(), s.tile_m, s.tile_n, s.k,
                                                 nullptr),
                  0);
        sync();
        EXPECT_EQ(c.download(), test::reference_product(a, b, s.tile_m, s.tile_n, s.k));
        EXPECT_EQ(counts.download(), std::vector<int32_t>(c.size(), 1));
      }
    });
  }
}

#if defined(KORVANE_CPU_DEVICE)

// A launch that fails inside the step: the error is the result and nothing
// after it runs; what ran before stays done.
TEST_F(SharedOpsDevice, LaunchFailureInsideTheSparseNoiseStep) {
  const int rows = 2, k = 700, rank = 64;
  const auto seed = seed_of(4);
  const std::vector<int8_t> right = noise::right_factor(seed, rank, k);
  const noise::SparseIndices want = noise::sparse_indices_of(right, rank, k);
  for (const auto& backend : shared_ops_backends()) {
    test::on_device(backend.archs, [&] {
      for (int failing : {1, 2}) {
        SCOPED_TRACE(std::string(backend.table->name) + ", launch " + std::to_string(failing) + " fails");
        DeviceArray<int8_t> src(pattern_bytes(size_t{1} * rows * k, 3)),
            left(pattern_bytes(size_t{1} * rows * rank, 4)), d_right(right), dst(size_t{1} * rows * k);
        DeviceArray<int16_t> idx0(k), idx1(k);
        dst.fill_bytes(static_cast<uint8_t>(kUntouched));
        idx0.fill_bytes(0xff);
        sim::fail_nth_launch(failing, cudaErrorLaunchFailure);
        EXPECT_EQ(backend.sparse_noise(src.get(), left.get(), d_right.get(), dst.get(), idx0.get(), idx1.get(), rows, k,
                                       rank, nullptr),
                  cudaErrorLaunchFailure);
        sim::clear_faults();
        (void)cudaGetLastError();
        sync();
        if (failing == 1) {
          EXPECT_EQ(idx0.download(), std::vector<int16_t>(k, -1)) << "extract did not run";
        } else {
          EXPECT_EQ(idx0.download(), want.idx0) << "extract ran before the failing apply";
        }
        EXPECT_EQ(dst.download(), std::vector<int8_t>(dst.size(), kUntouched)) << "apply did not run";
      }
    });
  }
}

// A module carries code only for its own compute capabilities.
TEST_F(SharedOpsDevice, ModulesRunOnlyOnTheirComputeCapabilities) {
  test::on_device({75}, [&] {
    DeviceArray<uint16_t> r(1024 * 256), c(1024 * 256);
    DeviceArray<int32_t> m(2);
    EXPECT_EQ(cmp170hx_dp2a_int_backend.dump_headless_coords(r.get(), c.get(), m.get(), nullptr),
              cudaErrorNoKernelImageForDevice);
    (void)cudaGetLastError();
  });
  test::on_device({86}, [&] {
    DeviceArray<int8_t> d(64);
    EXPECT_EQ(turing_sm75_backend.fill_int8(d.get(), 64, 1, nullptr), cudaErrorNoKernelImageForDevice);
    (void)cudaGetLastError();
    EXPECT_EQ(blackwell_sm120_backend.fill_int8(d.get(), 64, 1, nullptr), cudaErrorNoKernelImageForDevice);
    (void)cudaGetLastError();
    EXPECT_EQ(ada_sm89_backend.fill_int8(d.get(), 64, 1, nullptr), cudaSuccess);
  });
  test::on_device({70}, [&] {
    DeviceArray<int8_t> d(64);
    EXPECT_EQ(volta_sm70_backend.fill_int8(d.get(), 64, 1, nullptr), cudaSuccess);
    EXPECT_EQ(turing_sm75_backend.fill_int8(d.get(), 64, 1, nullptr), cudaErrorNoKernelImageForDevice);
    (void)cudaGetLastError();
  });
}

#endif  // KORVANE_CPU_DEVICE

}  // namespace
}  // namespace korvane
