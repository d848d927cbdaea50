// A CuTe tiled MMA over each of the layer's MMA atoms: a 64 x 64 output tile
// per block (2 x 2 warps), operands partitioned straight from global memory
// into registers, D = C + A * B^T with C next to the int32 limits so that sums
// wrap. Every block computes its own tile of a larger product.

#include <cstdint>
#include <cute/tensor.hpp>
#include <random>
#include <vector>

#include "app/launch.h"
#include "ptx/cute_atoms.cuh"
#include "ptx/ptx_fixture.h"

namespace korvane::ptx_test::tiled_mma_tests {

constexpr int kTile = 64;

template <class Atom>
using TiledMma64 = decltype(cute::make_tiled_mma(cute::MMA_Atom<Atom>{}, cute::Layout<cute::Shape<cute::_2, cute::_2, cute::_1>>{}));

// a (m, k) and b (n, k) row-major int8, c (m, n) row-major int32: block (x, y)
// turns its 64 x 64 tile of c into c + a * b^T over all of k.
template <class Atom>
__global__ void tiled_mma_kernel(int m, int n, int k, const int8_t* a, const int8_t* b, int32_t* c) {
  using namespace cute;
  Tensor mA = make_tensor(make_gmem_ptr(a), make_shape(m, k), make_stride(k, _1{}));  // (M,K)
  Tensor mB = make_tensor(make_gmem_ptr(b), make_shape(n, k), make_stride(k, _1{}));  // (N,K)
  Tensor mC = make_tensor(make_gmem_ptr(c), make_shape(m, n), make_stride(n, _1{}));  // (M,N)
  const auto tile = Shape<Int<kTile>, Int<kTile>, Int<kTile>>{};
  const auto coord = make_coord(blockIdx.x, blockIdx.y, _);
  Tensor gA = local_tile(mA, tile, coord, Step<_1, X, _1>{});  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, tile, coord, Step<X, _1, _1>{});  // (BLK_N,BLK_K,k)
  Tensor gC = local_tile(mC, tile, coord, Step<_1, _1, X>{});  // (BLK_M,BLK_N)

  TiledMma64<Atom> mma;
  auto thread = mma.get_slice(threadIdx.x);
  Tensor tCgA = thread.partition_A(gA);  // (MMA,MMA_M,MMA_K,k)
  Tensor tCgB = thread.partition_B(gB);  // (MMA,MMA_N,MMA_K,k)
  Tensor tCgC = thread.partition_C(gC);  // (MMA,MMA_M,MMA_N)
  Tensor tCrA = thread.partition_fragment_A(gA(_, _, 0));
  Tensor tCrB = thread.partition_fragment_B(gB(_, _, 0));
  Tensor accumulators = thread.make_fragment_C(tCgC);
  copy(tCgC, accumulators);
  for (int kt = 0; kt < size<3>(tCgA); ++kt) {
    copy(tCgA(_, _, _, kt), tCrA);
    copy(tCgB(_, _, _, kt), tCrB);
    gemm(mma, tCrA, tCrB, accumulators);
  }
  copy(accumulators, tCgC);
}

template <class Atom>
void expect_tiles_are_the_product(const char* name) {
  SCOPED_TRACE(name);
  constexpr int m = 128, n = 192, k = 128;
  std::mt19937 rng(11);
  std::vector<int8_t> a(m * k), b(n * k);
  for (size_t i = 0; i < a.size(); ++i) a[i] = i % 5 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
  for (size_t i = 0; i < b.size(); ++i) b[i] = i % 3 == 0 ? int8_t{-128} : static_cast<int8_t>(rng());
  std::vector<int32_t> c(m * n), want(m * n);
  for (int i = 0; i < m * n; ++i) {
    c[i] = static_cast<int32_t>((i % 2 == 0 ? 0x7fff0000u : 0x80010000u) + (rng() % 0x1000u));
    uint32_t sum = static_cast<uint32_t>(c[i]);
    for (int x = 0; x < k; ++x) sum += static_cast<uint32_t>(a[(i / n) * k + x] * b[(i % n) * k + x]);
    want[i] = static_cast<int32_t>(sum);
  }
  DeviceBuffer<int8_t> d_a(a), d_b(b);
  DeviceBuffer<int32_t> d_c(c);
  ASSERT_EQ(kv_launch(tiled_mma_kernel<Atom>, dim3(m / kTile, n / kTile), dim3(128), 0, nullptr, m, n, k, d_a.get(),
                      d_b.get(), d_c.get()),
            cudaSuccess);
  EXPECT_EQ(d_c.download(), want);
}

TEST_P(PtxKernelTest, TiledMmaTilesAreTheProduct) {
  expect_tiles_are_the_product<korvane::ptx::SM75_8x8x16_S32S8S8S32_TN>("m8n8k16");
  expect_tiles_are_the_product<korvane::ptx::SM80_16x8x32_S32S8S8S32_TN>("m16n8k32");
}

}  // namespace korvane::ptx_test::tiled_mma_tests
