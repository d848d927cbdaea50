// How the CPU device ends a launch whose tensor-core or asynchronous-copy
// instructions a GPU could not execute as written: misaligned addresses, an
// instruction newer than the device, a warp that is not whole or whose lanes
// part ways, and CuTe's own architecture atoms, which it does not emulate.
#include <cstdint>
#include <cute/arch/mma_sm80.hpp>
#include <string>

#include "app/launch.h"
#include "ptx/cp_async.cuh"
#include "ptx/ldmatrix.cuh"
#include "ptx/mma_sync.cuh"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;
using korvane::sim_test::SimKernelTest;

__device__ void product(int* out) {
  uint32_t d[4];
  korvane::ptx::mma_m16n8k32<int8_t, int8_t>(d, {1, 2, 3, 4}, {5, 6}, {0, 0, 0, 0});
  out[threadIdx.x] = static_cast<int>(d[0]);
}

__global__ void misaligned_cp_async_kernel(int* out) {
  __shared__ uint4 stage[32];
  korvane::ptx::cp_async<16>(reinterpret_cast<char*>(&stage[threadIdx.x]) + 4, out);
  korvane::ptx::cp_async_wait_all();
}

__global__ void cp_async_kernel(int* out) {
  __shared__ uint4 stage[32];
  korvane::ptx::cp_async<16>(&stage[threadIdx.x], out);
  korvane::ptx::cp_async_wait_all();
}

__global__ void mma_kernel(int* out) { product(out); }

__global__ void parting_lanes_kernel(int* out) {
  __shared__ uint4 rows[32];
  uint32_t d[2];
  if (threadIdx.x < 16) {
    korvane::ptx::ldmatrix<1>(&rows[threadIdx.x % 8], reinterpret_cast<uint32_t(&)[1]>(d));
  } else {
    korvane::ptx::ldmatrix<2>(&rows[threadIdx.x % 16], d);
  }
  out[threadIdx.x] = static_cast<int>(d[0]);
}

__global__ void lane_leaves_kernel(int* out) {
  if (threadIdx.x == 31) return;
  product(out);
}

__global__ void misaligned_ldmatrix_kernel(int* out) {
  __shared__ uint4 rows[33];
  uint32_t d[1];
  korvane::ptx::ldmatrix<1>(reinterpret_cast<char*>(&rows[threadIdx.x]) + 8, d);
  out[threadIdx.x] = static_cast<int>(d[0]);
}

__global__ void cute_atom_kernel(int* out) {
  uint32_t d[4] = {};
  cute::SM80_16x8x32_S32S8S8S32_TN::fma(d[0], d[1], d[2], d[3], 1, 2, 3, 4, 5, 6, 0, 0, 0, 0);
  out[threadIdx.x] = static_cast<int>(d[0]);
}

struct Failure {
  const char* name;
  void (*kernel)(int*);
  unsigned threads;
  int major, minor;  // the device
  cudaError_t error;
  const char* message;  // part of the launch message
  // The part when the threads run reversed, if it differs: the same fault met
  // from the other side.
  const char* reversed_message = nullptr;
};

TEST_P(SimKernelTest, WarpInstructionsAGpuCouldNotRunEndTheLaunch) {
  const Failure failures[] = {
      {"misaligned cp.async", misaligned_cp_async_kernel, 32, 8, 6, cudaErrorMisalignedAddress,
       "cp.async of 16 bytes needs addresses aligned to its size"},
      {"cp.async on 7.5", cp_async_kernel, 32, 7, 5, cudaErrorLaunchFailure, "cp.async needs compute capability 8.0"},
      {"m16n8k32 on 7.5", mma_kernel, 32, 7, 5, cudaErrorLaunchFailure,
       "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 needs compute capability 8.0, the device has 7.5"},
      {"half a warp", mma_kernel, 16, 8, 6, cudaErrorLaunchFailure, "needs all 32 lanes of warp 0, but only 16"},
      {"lanes part ways", parting_lanes_kernel, 32, 8, 6, cudaErrorLaunchFailure, "met at different warp instructions"},
      {"a lane leaves", lane_leaves_kernel, 32, 8, 6, cudaErrorLaunchFailure,
       "lane 31 ended while other lanes of its warp wait in mma.sync",
       "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 needs all 32 lanes of warp 0, but only 31 are running"},
      {"misaligned ldmatrix", misaligned_ldmatrix_kernel, 32, 8, 6, cudaErrorMisalignedAddress,
       "ldmatrix: the row address of lane 0 is not 16-byte aligned"},
      {"CuTe's own atom", cute_atom_kernel, 32, 8, 6, cudaErrorNotSupported,
       "uses an instruction the CPU device does not emulate: Attempting to use SM80_16x8x32_S32S8S8S32_TN"},
  };
  // Which lane meets the fault first follows the thread order: name it.
  korvane::sim::set_thread_order(reversed() ? korvane::sim::ThreadOrder::Reverse : korvane::sim::ThreadOrder::Forward);
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    korvane::sim::set_devices({korvane::sim::device_spec(f.major, f.minor)});
    DeviceBuffer<int> out(64);
    EXPECT_EQ(kv_launch(f.kernel, dim3(2), dim3(f.threads), 0, nullptr, out.get()), f.error);
    const char* message = reversed() && f.reversed_message != nullptr ? f.reversed_message : f.message;
    EXPECT_NE(korvane::sim::last_launch_message().find(message), std::string::npos)
        << korvane::sim::last_launch_message();
  }
}

}  // namespace
