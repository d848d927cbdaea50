// Warpgroup MMA through CuTe: a 128 x N x 128 int8 tile (two warpgroups,
// m64nNk32 atoms of the layer) over the 128-byte swizzled shared layouts and
// the matrix descriptors CuTe builds, against the CPU product; A from shared
// memory and from registers; a descriptor with its leading and stride byte
// offsets swapped; and the accumulators before the wait that retires them.

#include <cstdint>
#include <cute/tensor.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/cute_atoms_sm90.cuh"
#include "ptx/sm90_fixture.h"

namespace korvane::ptx_test {
namespace {

constexpr int kM = 128, kK = 128;

enum class Variant : int { Shared, Registers, SwappedOffsets };

// The K-major shared layouts CuTe builds from one of its GMMA layout atoms
// (no swizzle, or 32-, 64- or 128-byte swizzle).
template <class Atom, int Rows>
using Smem = decltype(cute::tile_to_shape(Atom{}, cute::Shape<cute::Int<Rows>, cute::Int<kK>>{}));
using Sw128 = cute::SM90::GMMA::Layout_K_SW128_Atom<int8_t>;
using Sw64 = cute::SM90::GMMA::Layout_K_SW64_Atom<int8_t>;
using Sw32 = cute::SM90::GMMA::Layout_K_SW32_Atom<int8_t>;
using Interleaved = cute::SM90::GMMA::Layout_K_INTER_Atom<int8_t>;

// The descriptors of `frag` with their leading and stride byte offsets swapped.
template <class Fragment>
__device__ auto swap_offsets(Fragment const& frag) {
  cute::GmmaDescriptor d = frag.data().desc_;
  const auto leading = d.bitfield.leading_byte_offset_;
  d.bitfield.leading_byte_offset_ = d.bitfield.stride_byte_offset_;
  d.bitfield.stride_byte_offset_ = leading;
  return cute::make_tensor(cute::SM90::GMMA::DescriptorIterator{d}, frag.layout());
}

// c (kM, N) row-major becomes c + a * b^T; early[thread] is the thread's first
// accumulator read after the MMAs were issued but before the wait.
template <int N, class SmemAtom, Variant V>
__global__ void gemm_tile_kernel(const int8_t* a, const int8_t* b, int32_t* c, int32_t* early) {
  using namespace cute;
  extern __shared__ __align__(1024) int8_t smem[];
  Tensor sA = make_tensor(make_smem_ptr(smem), Smem<SmemAtom, kM>{});                         // (M,K)
  Tensor sB = make_tensor(make_smem_ptr(smem + cosize(Smem<SmemAtom, kM>{})), Smem<SmemAtom, N>{});  // (N,K)
  for (int i = threadIdx.x; i < kM * kK; i += blockDim.x) sA(i / kK, i % kK) = a[i];
  for (int i = threadIdx.x; i < N * kK; i += blockDim.x) sB(i / kK, i % kK) = b[i];
  __syncthreads();

  using Atom = korvane::ptx::SM90_64xNx32_TN<N, int8_t, int8_t, V == Variant::Registers>;
  auto mma = make_tiled_mma(Atom{}, Layout<Shape<_2, _1, _1>>{});  // two warpgroups along M
  auto thread = mma.get_slice(threadIdx.x);
  Tensor gC = make_tensor(make_gmem_ptr(c), make_shape(Int<kM>{}, Int<N>{}), make_stride(Int<N>{}, _1{}));
  Tensor tCgC = thread.partition_C(gC);                  // (MMA,MMA_M,MMA_N)
  Tensor accumulators = thread.make_fragment_C(tCgC);
  copy(tCgC, accumulators);
  Tensor tCsB = thread.partition_B(sB);                  // (MMA,MMA_N,MMA_K)
  Tensor tCrB = thread.make_fragment_B(tCsB);            // descriptors
  Tensor tCsA = thread.partition_A(sA);                  // (MMA,MMA_M,MMA_K)
  mma.accumulate_ = SM90::GMMA::ScaleOut::One;
  warpgroup_fence_operand(accumulators);
  korvane::ptx::warpgroup_arrive();
  if constexpr (V == Variant::Registers) {
    Tensor tCrA = thread.make_fragment_A(tCsA);          // registers
    copy(tCsA, tCrA);
    gemm(mma, tCrA, tCrB, accumulators);
  } else if constexpr (V == Variant::SwappedOffsets) {
    gemm(mma, swap_offsets(thread.make_fragment_A(tCsA)), tCrB, accumulators);
  } else {
    gemm(mma, thread.make_fragment_A(tCsA), tCrB, accumulators);
  }
  korvane::ptx::warpgroup_commit_batch();
  early[threadIdx.x] = static_cast<int32_t>(accumulators(0));
  korvane::ptx::warpgroup_wait<0>();
  warpgroup_fence_operand(accumulators);
  copy(accumulators, tCgC);
}

struct Operands {
  std::vector<int8_t> a, b;
  std::vector<int32_t> c, product;  // c + a * b^T, wrapping
};

Operands make_operands(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  Operands o;
  o.a.resize(kM * kK);
  o.b.resize(static_cast<size_t>(n) * kK);
  for (size_t i = 0; i < o.a.size(); ++i) o.a[i] = i % 7 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
  for (size_t i = 0; i < o.b.size(); ++i) o.b[i] = i % 5 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
  o.c.resize(static_cast<size_t>(kM) * n);
  o.product.resize(o.c.size());
  for (int m = 0; m < kM; ++m) {
    for (int j = 0; j < n; ++j) {
      // Next to the int32 limits, so that the sums wrap.
      const uint32_t start = (m + j) % 2 == 0 ? 0x7fff0000u + rng() % 0x1000u : 0x80008000u - rng() % 0x1000u;
      uint32_t sum = start;
      for (int k = 0; k < kK; ++k) sum += static_cast<uint32_t>(o.a[m * kK + k] * o.b[j * kK + k]);
      o.c[m * n + j] = static_cast<int32_t>(start);
      o.product[m * n + j] = static_cast<int32_t>(sum);
    }
  }
  return o;
}

template <int N, class SmemAtom, Variant V>
std::vector<int32_t> run_tile(const Operands& o, std::vector<int32_t>* early = nullptr) {
  DeviceBuffer<int8_t> d_a(o.a), d_b(o.b);
  DeviceBuffer<int32_t> d_c(o.c), d_early(256);
  const int shared = static_cast<int>(cute::cosize(Smem<SmemAtom, kM>{}) + cute::cosize(Smem<SmemAtom, N>{}));
  EXPECT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void*>(&gemm_tile_kernel<N, SmemAtom, V>),
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, shared),
            cudaSuccess);
  EXPECT_EQ(kv_launch(gemm_tile_kernel<N, SmemAtom, V>, dim3(1), dim3(256), shared, nullptr, d_a.get(), d_b.get(),
                      d_c.get(), d_early.get()),
            cudaSuccess);
  if (early != nullptr) *early = d_early.download();
  return d_c.download();
}

template <int N, class SmemAtom>
void expect_tile_is_the_product(const char* layout) {
  SCOPED_TRACE("N = " + std::to_string(N) + ", " + layout);
  const Operands o = make_operands(N);
  EXPECT_EQ((run_tile<N, SmemAtom, Variant::Shared>(o)), o.product) << "A and B in shared memory";
  EXPECT_EQ((run_tile<N, SmemAtom, Variant::Registers>(o)), o.product) << "A in registers";
  // Swapped, the offsets step between the wrong core matrices (with a
  // swizzle the leading one is unused, so rows 8 .. 63 are read from the
  // wrong place).
  const std::vector<int32_t> wrong = run_tile<N, SmemAtom, Variant::SwappedOffsets>(o);
  int differing = 0;
  for (size_t i = 0; i < wrong.size(); ++i) differing += wrong[i] != o.product[i];
  EXPECT_GT(differing, static_cast<int>(wrong.size()) / 2) << "a swapped descriptor must not give the product";
}

TEST_P(Sm90KernelTest, WgmmaTileIsTheCpuProduct) {
  expect_tile_is_the_product<64, Sw128>("128-byte swizzle");
  expect_tile_is_the_product<256, Sw128>("128-byte swizzle");
  expect_tile_is_the_product<64, Sw64>("64-byte swizzle");
  expect_tile_is_the_product<64, Sw32>("32-byte swizzle");
  expect_tile_is_the_product<128, Interleaved>("no swizzle");
}

// In the CPU device's first schedule the accumulators change only at the
// wait; in its second they hold the product as soon as the wgmma is issued.
TEST_P(Sm90KernelTest, WgmmaAccumulatorsChangeAtTheWaitOrAtIssue) {
#if !defined(KORVANE_CPU_DEVICE)
  GTEST_SKIP() << "on a GPU the accumulators are undefined until the wait";
#else
  const Operands o = make_operands(64);
  for (const bool at_issue : {false, true}) {
    SCOPED_TRACE(at_issue ? "results at issue" : "results at the wait");
    sim::set_async_at_issue(at_issue);
    std::vector<int32_t> early;
    EXPECT_EQ((run_tile<64, Sw128, Variant::Shared>(o, &early)), o.product);
    // Thread t's first accumulator is row t % 32 / 4 + 16 (t / 32), column 2 (t % 4)
    // (the second warpgroup 64 rows further down).
    for (int t = 0; t < 256; ++t) {
      const int row = (t % 32) / 4 + 16 * ((t % 128) / 32) + 64 * (t / 128), column = 2 * (t % 4);
      ASSERT_EQ(early[t], (at_issue ? o.product : o.c)[row * 64 + column]) << "thread " << t;
    }
  }
#endif
}

__global__ void partial_warpgroup_kernel() { korvane::ptx::warpgroup_arrive(); }

TEST_P(Sm90KernelTest, WgmmaNeedsTheWholeWarpgroup) {
#if !defined(KORVANE_CPU_DEVICE)
  GTEST_SKIP() << "the CPU device's check";
#endif
  EXPECT_EQ(kv_launch(partial_warpgroup_kernel, dim3(1), dim3(96), 0, nullptr), cudaErrorLaunchFailure);
  EXPECT_NE(launch_message().find("wgmma.fence.sync.aligned needs all 128 threads of warpgroup 0 running"),
            std::string::npos)
      << launch_message();
}

}  // namespace
}  // namespace korvane::ptx_test
