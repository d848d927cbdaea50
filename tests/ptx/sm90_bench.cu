// Speed of the CPU device on compute-capability-9.0 code, on 2 host threads
// of a simulated H100: one 128 x 256 x 4096 int8 tile through wgmma m64n256k32
// (two warpgroups, operands staged by TMA into 128-byte swizzled shared
// memory, mbarriers between), and the tensor hash's TMA Merkle root of 64 MiB.
// Prints its figures; both results are checked against the CPU. Not a test:
// CPU timings vary.

#include <blake3.h>
#include <cutlass/arch/barrier.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cute/tensor.hpp>
#include <vector>

#include "app/launch.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "korvane_sim/control.h"
#include "ptx/cute_atoms_sm90.cuh"

namespace {

constexpr int kM = 128, kN = 256, kK = 4096, kStepK = 128;
using SmemA = decltype(cute::tile_to_shape(cute::SM90::GMMA::Layout_K_SW128_Atom<int8_t>{},
                                           cute::Shape<cute::Int<kM>, cute::Int<kStepK>>{}));
using SmemB = decltype(cute::tile_to_shape(cute::SM90::GMMA::Layout_K_SW128_Atom<int8_t>{},
                                           cute::Shape<cute::Int<kN>, cute::Int<kStepK>>{}));
constexpr int kStageBytes = (kM + kN) * kStepK;

// c (kM, kN) = a (kM, kK) * b (kN, kK)^T, k in steps of 128: thread 0 loads a
// step with TMA, both warpgroups multiply it once it has landed.
template <class TmaA, class TmaB>
__global__ void tile_kernel(const __grid_constant__ TmaA tma_a, const __grid_constant__ TmaB tma_b, int32_t* c) {
  using namespace cute;
  using Barrier = cutlass::arch::ClusterTransactionBarrier;
  extern __shared__ __align__(1024) int8_t smem[];
  Tensor sA = make_tensor(make_smem_ptr(smem), SmemA{});                   // (BLK_M,BLK_K)
  Tensor sB = make_tensor(make_smem_ptr(smem + cosize(SmemA{})), SmemB{});  // (BLK_N,BLK_K)
  uint64_t* barrier = reinterpret_cast<uint64_t*>(smem + kStageBytes);
  Tensor gA = local_tile(tma_a.get_tma_tensor(make_shape(kM, kK)), Shape<Int<kM>, Int<kStepK>>{}, make_coord(0, _));
  Tensor gB = local_tile(tma_b.get_tma_tensor(make_shape(kN, kK)), Shape<Int<kN>, Int<kStepK>>{}, make_coord(0, _));
  auto [tAgA, tAsA] = tma_partition(tma_a, Int<0>{}, Layout<_1>{}, group_modes<0, 2>(sA), group_modes<0, 2>(gA));
  auto [tBgB, tBsB] = tma_partition(tma_b, Int<0>{}, Layout<_1>{}, group_modes<0, 2>(sB), group_modes<0, 2>(gB));

  auto mma = make_tiled_mma(korvane::ptx::SM90_64x256x32_S32S8S8_SS_TN{}, Layout<Shape<_2, _1, _1>>{});
  auto thread = mma.get_slice(threadIdx.x);
  Tensor gC = make_tensor(make_gmem_ptr(c), make_shape(Int<kM>{}, Int<kN>{}), make_stride(Int<kN>{}, _1{}));
  Tensor tCgC = thread.partition_C(gC);
  Tensor accumulators = thread.make_fragment_C(tCgC);
  Tensor tCrA = thread.partition_fragment_A(sA);
  Tensor tCrB = thread.partition_fragment_B(sB);
  clear(accumulators);
  if (threadIdx.x == 0) Barrier::init(barrier, 1);
  __syncthreads();
  for (int step = 0; step < kK / kStepK; ++step) {
    if (threadIdx.x == 0) {
      Barrier::arrive_and_expect_tx(barrier, kStageBytes);
      copy(tma_a.with(*barrier), tAgA(_, step), tAsA);
      copy(tma_b.with(*barrier), tBgB(_, step), tBsB);
    }
    Barrier::wait(barrier, step & 1);
    warpgroup_fence_operand(accumulators);
    korvane::ptx::warpgroup_arrive();
    gemm(mma, tCrA, tCrB, accumulators);
    korvane::ptx::warpgroup_commit_batch();
    korvane::ptx::warpgroup_wait<0>();
    warpgroup_fence_operand(accumulators);
    __syncthreads();  // the stage is read before the next load overwrites it
  }
  copy(accumulators, tCgC);
}

template <class T>
T* device_copy(const std::vector<T>& host) {
  T* p = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&p), host.size() * sizeof(T)) != cudaSuccess ||
      cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
    std::fprintf(stderr, "sm90_bench: device allocation failed\n");
    std::exit(1);
  }
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool wgmma_tile() {
  using namespace cute;
  std::vector<int8_t> a(size_t{kM} * kK), b(size_t{kN} * kK);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int8_t>((i * 7 + 1) % 251 - 125);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int8_t>((i * 13 + 2) % 251 - 125);
  int8_t* d_a = device_copy(a);
  int8_t* d_b = device_copy(b);
  int32_t* d_c = device_copy(std::vector<int32_t>(kM * kN));
  auto tma_a = make_tma_copy(korvane::ptx::SM90_TMA_LOAD{},
                             make_tensor(make_gmem_ptr(d_a), make_shape(kM, kK), make_stride(kK, _1{})), SmemA{});
  auto tma_b = make_tma_copy(korvane::ptx::SM90_TMA_LOAD{},
                             make_tensor(make_gmem_ptr(d_b), make_shape(kN, kK), make_stride(kK, _1{})), SmemB{});
  auto* kernel = &tile_kernel<decltype(tma_a), decltype(tma_b)>;
  cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), cudaFuncAttributeMaxDynamicSharedMemorySize,
                       kStageBytes + 8);
  const auto start = std::chrono::steady_clock::now();
  const cudaError_t rc = kv_launch(kernel, dim3(1), dim3(256), kStageBytes + 8, nullptr, tma_a, tma_b, d_c);
  const double seconds = seconds_since(start);
  if (rc != cudaSuccess) {
    std::fprintf(stderr, "sm90_bench: the wgmma tile failed: %s\n", cudaGetErrorString(rc));
    return false;
  }
  std::vector<int32_t> c(kM * kN);
  cudaMemcpy(c.data(), d_c, c.size() * sizeof(int32_t), cudaMemcpyDeviceToHost);
  for (int i = 0; i < kM; ++i) {
    for (int j = 0; j < kN; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < kK; ++k) sum += a[static_cast<size_t>(i) * kK + k] * b[static_cast<size_t>(j) * kK + k];
      if (c[i * kN + j] != sum) {
        std::fprintf(stderr, "sm90_bench: the wgmma tile differs from the CPU product at (%d, %d)\n", i, j);
        return false;
      }
    }
  }
  std::printf("wgmma m64n256k32 tile 128 x 256 x 4096 (TMA stages, 2 warpgroups): %.3f s, %.1f M int8 MAC/s\n",
              seconds, double{kM} * kN * kK / seconds / 1e6);
  cudaFree(d_a);
  cudaFree(d_b);
  cudaFree(d_c);
  return true;
}

bool merkle_root_64mib() {
  constexpr uint64_t kBytes = uint64_t{64} << 20;
  const korvane::TensorHashTuning tuning{256, 4, 256};
  std::vector<uint8_t> data(kBytes);
  for (uint64_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>((i % 251) ^ (i >> 10));
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x20 + i);
  const uint32_t groups = korvane::tensor_hash_group_count(kBytes, tuning.threads_per_block);
  uint8_t* d_data = device_copy(data);
  uint8_t* d_key = device_copy(std::vector<uint8_t>(key, key + 32));
  uint8_t* d_out = device_copy(std::vector<uint8_t>(32));
  uint8_t* d_roots = device_copy(std::vector<uint8_t>(size_t{groups} * 32));
  cudaDeviceProp prop{};
  cudaGetDeviceProperties(&prop, 0);
  const auto start = std::chrono::steady_clock::now();
  korvane::merkle_root(d_data, kBytes, d_out, d_key, groups, tuning, d_roots, &prop, nullptr);
  const cudaError_t rc = cudaStreamSynchronize(nullptr);
  const double seconds = seconds_since(start);
  uint8_t root[32], want[32];
  cudaMemcpy(root, d_out, 32, cudaMemcpyDeviceToHost);
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key);
  blake3_hasher_update(&hasher, data.data(), data.size());
  blake3_hasher_finalize(&hasher, want, 32);
  if (rc != cudaSuccess || std::memcmp(root, want, 32) != 0) {
    std::fprintf(stderr, "sm90_bench: the TMA Merkle root differs from the keyed BLAKE3 hash\n");
    return false;
  }
  std::printf("TMA Merkle root of 64 MiB (tuning 256/4/256): %.3f s, %.1f MiB/s\n", seconds, 64 / seconds);
  cudaFree(d_data);
  cudaFree(d_key);
  cudaFree(d_out);
  cudaFree(d_roots);
  return true;
}

}  // namespace

int main() {
  korvane::sim::set_devices({korvane::sim::device_spec(9, 0)});
  korvane::sim::set_host_threads(2);
  std::printf("CPU device, simulated H100, 2 host threads\n");
  const bool tile = wgmma_tile();
  const bool root = merkle_root_64mib();
  return tile && root ? 0 : 1;
}
