// mma.sync through the instruction layer, lane by lane against CuTe's traits:
// each lane's A, B and C registers are filled with the matrix elements that
// CuTe's ALayout, BLayout and CLayout of the same instruction name for that
// lane and value, and each lane's D register v must be the product's element
// at CLayout(lane, v). Operands include -128 (and 255 for .u8), and the
// accumulators sit next to the int32 limits so the sums wrap. A fragment with
// two values swapped must give a different D: the table can fail.

#include <cstdint>
#include <cute/atom/mma_traits_sm75.hpp>
#include <cute/atom/mma_traits_sm80.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/mma_sync.cuh"
#include "ptx/ptx_fixture.h"

namespace korvane::ptx_test::mma_sync_tests {


template <class CuteOp, class A, class B>
struct Form {
  using Traits = cute::MMA_Traits<CuteOp>;
  static constexpr int kM = cute::size<0>(typename Traits::Shape_MNK{});
  static constexpr int kN = cute::size<1>(typename Traits::Shape_MNK{});
  static constexpr int kK = cute::size<2>(typename Traits::Shape_MNK{});
  static constexpr int kA = kM * kK / 128;  // registers of four bytes per lane
  static constexpr int kB = kN * kK / 128;
  static constexpr int kC = kM * kN / 32;
  __device__ static void mma(uint32_t (&d)[kC], const uint32_t (&a)[kA], const uint32_t (&b)[kB],
                             const uint32_t (&c)[kC]) {
    if constexpr (kM == 8) {
      korvane::ptx::mma_m8n8k16<A, B>(d, a, b, c);
    } else {
      korvane::ptx::mma_m16n8k32<A, B>(d, a, b, c);
    }
  }
};

using M8N8K16 = Form<cute::SM75_8x8x16_S32S8S8S32_TN, int8_t, int8_t>;
using M16N8K32SS = Form<cute::SM80_16x8x32_S32S8S8S32_TN, int8_t, int8_t>;
using M16N8K32SU = Form<cute::SM80_16x8x32_S32S8U8S32_TN, int8_t, uint8_t>;
using M16N8K32US = Form<cute::SM80_16x8x32_S32U8S8S32_TN, uint8_t, int8_t>;
using M16N8K32UU = Form<cute::SM80_16x8x32_S32U8U8S32_TN, uint8_t, uint8_t>;

// One warp per block; block x multiplies the x-th set of fragments.
template <class F>
__global__ void mma_lanes_kernel(const uint32_t* a, const uint32_t* b, const uint32_t* c, uint32_t* d) {
  const unsigned lane = blockIdx.x * 32 + threadIdx.x;
  uint32_t ra[F::kA], rb[F::kB], rc[F::kC], rd[F::kC];
  for (int i = 0; i < F::kA; ++i) ra[i] = a[lane * F::kA + i];
  for (int i = 0; i < F::kB; ++i) rb[i] = b[lane * F::kB + i];
  for (int i = 0; i < F::kC; ++i) rc[i] = c[lane * F::kC + i];
  F::mma(rd, ra, rb, rc);
  for (int i = 0; i < F::kC; ++i) d[lane * F::kC + i] = rd[i];
}

// The fragments of `blocks` random products laid out by CuTe's traits, and the D they must give.
struct Fragments {
  std::vector<uint32_t> a, b, c, d;
};

template <class T>
int32_t random_element(std::mt19937& rng, int index) {
  if (index % 7 == 0) return std::is_signed_v<T> ? -128 : 255;  // the extremes, often
  return static_cast<T>(rng());
}

template <class F, class A, class B>
Fragments make_fragments(int blocks, std::mt19937& rng) {
  using T = typename F::Traits;
  constexpr int M = F::kM, N = F::kN, K = F::kK;
  Fragments f;
  f.a.assign(size_t{32} * F::kA * blocks, 0);
  f.b.assign(size_t{32} * F::kB * blocks, 0);
  f.c.assign(size_t{32} * F::kC * blocks, 0);
  f.d.assign(size_t{32} * F::kC * blocks, 0);
  for (int blk = 0; blk < blocks; ++blk) {
    std::vector<int32_t> am(M * K), bm(N * K);  // CuTe's flat coordinates: m + M k, n + N k
    std::vector<uint32_t> cm(M * N);            // m + M n
    for (int i = 0; i < M * K; ++i) am[i] = random_element<A>(rng, i);
    for (int i = 0; i < N * K; ++i) bm[i] = random_element<B>(rng, i + 3);
    for (int i = 0; i < M * N; ++i) cm[i] = (i % 2 == 0 ? 0x7fffffffu : 0x80000000u) - (rng() % 0x40000u) + 0x20000u;
    for (int t = 0; t < 32; ++t) {
      const size_t lane = static_cast<size_t>(blk) * 32 + t;
      for (int v = 0; v < F::kA * 4; ++v) {
        const auto byte = static_cast<uint32_t>(static_cast<uint8_t>(am[typename T::ALayout{}(t, v)]));
        f.a[lane * F::kA + v / 4] |= byte << (8 * (v % 4));
      }
      for (int v = 0; v < F::kB * 4; ++v) {
        const auto byte = static_cast<uint32_t>(static_cast<uint8_t>(bm[typename T::BLayout{}(t, v)]));
        f.b[lane * F::kB + v / 4] |= byte << (8 * (v % 4));
      }
      for (int v = 0; v < F::kC; ++v) {
        const int mn = typename T::CLayout{}(t, v);
        const int m = mn % M, n = mn / M;
        uint32_t sum = cm[mn];
        for (int k = 0; k < K; ++k) sum += static_cast<uint32_t>(am[m + M * k] * bm[n + N * k]);
        f.c[lane * F::kC + v] = cm[mn];
        f.d[lane * F::kC + v] = sum;
      }
    }
  }
  return f;
}

template <class F>
std::vector<uint32_t> run(int blocks, const Fragments& f) {
  DeviceBuffer<uint32_t> a(f.a), b(f.b), c(f.c), d(std::vector<uint32_t>(f.d.size(), 0));
  EXPECT_EQ(kv_launch(mma_lanes_kernel<F>, dim3(blocks), dim3(32), 0, nullptr, a.get(), b.get(), c.get(), d.get()),
            cudaSuccess);
  return d.download();
}

// Lane and value of every D register that differs, for the message.
std::string differences(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int per_lane) {
  std::string text;
  int shown = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && shown++ < 8) {
      text += " lane " + std::to_string(i / per_lane % 32) + " value " + std::to_string(i % per_lane) + ": " +
              std::to_string(static_cast<int32_t>(got[i])) + " != " + std::to_string(static_cast<int32_t>(want[i]));
    }
  }
  return text;
}

template <class F, class A, class B>
void expect_lanes_match_traits(const char* name) {
  SCOPED_TRACE(name);
  constexpr int kBlocks = 3;
  std::mt19937 rng(7);
  Fragments f = make_fragments<F, A, B>(kBlocks, rng);
  const std::vector<uint32_t> d = run<F>(kBlocks, f);
  EXPECT_EQ(d, f.d) << differences(d, f.d, F::kC);

  // Lane 5 of block 1 with A values 0 and 1 swapped (two different elements).
  uint32_t& reg = f.a[(32 + 5) * F::kA];
  reg = (reg & 0xffff0000u) | ((reg & 0xffu) << 8) | ((reg >> 8) & 0xffu);
  ASSERT_NE(reg & 0xffu, (reg >> 8) & 0xffu);
  EXPECT_NE(run<F>(kBlocks, f), f.d) << "a permuted A fragment went unnoticed";
}

TEST_P(PtxKernelTest, MmaFragmentsAreCutesLayouts) {
  expect_lanes_match_traits<M8N8K16, int8_t, int8_t>("m8n8k16 s8.s8");
  expect_lanes_match_traits<M16N8K32SS, int8_t, int8_t>("m16n8k32 s8.s8");
  expect_lanes_match_traits<M16N8K32SU, int8_t, uint8_t>("m16n8k32 s8.u8");
  expect_lanes_match_traits<M16N8K32US, uint8_t, int8_t>("m16n8k32 u8.s8");
  expect_lanes_match_traits<M16N8K32UU, uint8_t, uint8_t>("m16n8k32 u8.u8");
}

INSTANTIATE_TEST_SUITE_P(BlockOrders, PtxKernelTest, ::testing::Bool(), order_name);

}  // namespace korvane::ptx_test::mma_sync_tests
