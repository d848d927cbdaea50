#pragma once

// Noise generation launchers: one launch of NoiseGenerationKernel<R, T> (module
// noise_generation, namespace tovin) writes the four noise factors of an
// attempt from the two commitment seeds (noise_rule.h). The grid is one
// dimension: the blocks of each output in the order a_left, a_right, reserved,
// b_right, reserved, b_left, reserved, each count 0 when its pointer is null.

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane {

// The request noise_gen fills (device pointers). The reserved fields have no
// meaning yet and stay null / 0; blocks counted for them write nothing.
struct NoiseGenerationArgs {
  int8_t* a_left;  // m x R
  int8_t* reserved_a;
  int8_t* a_right;  // R x k
  int8_t* reserved_a_right;
  int8_t* b_right;  // R x k
  int8_t* reserved_b_right;
  int8_t* b_left;  // n x R
  int8_t* reserved_b;
  int32_t m;
  int32_t n;
  int32_t k;
  int32_t rank;                 // equal to R; the launcher does not read it
  const uint8_t* a_noise_seed;  // 32 bytes
  const uint8_t* b_noise_seed;  // 32 bytes
  int8_t* reserved_out;
  int32_t reserved_out_length;
};

// Where a failed launch is reported: the text of a failed noise step names
// this location ("CUDA error: <text> at gemm/noise_generation_host:54"), a
// fixed text that users and tools match, not where the check stands.
inline constexpr const char* kNoiseGenerationHostPath = "gemm/noise_generation_host";
inline constexpr int kNoiseGenerationCheckLine = 54;

// "CUDA error: <error's text> at gemm/noise_generation_host:54".
std::string noise_generation_error_text(cudaError_t error);

// Outputs in grid order; the index into NoiseGenerationParams::blocks.
enum NoiseOutput : int {
  kNoiseALeft = 0,
  kNoiseARight = 1,
  kNoiseReservedARight = 2,
  kNoiseBRight = 3,
  kNoiseReservedBRight = 4,
  kNoiseBLeft = 5,
  kNoiseReservedOut = 6,
  kNoiseOutputs = 7,
};

// NoiseGenerationKernel<R, T>::Params, the kernel's only argument (GPU-host
// format, 136 bytes, little-endian).
struct NoiseGenerationParams {
  int8_t* a_left;
  int8_t* reserved_a;
  int8_t* a_right;
  int8_t* reserved_a_right;
  int8_t* b_right;
  int8_t* reserved_b_right;
  int8_t* b_left;
  int8_t* reserved_b;
  int32_t a_right_k;  // k when a_right or reserved_a_right is set, else 0
  int32_t b_right_k;  // k when b_right or reserved_b_right is set, else 0
  int32_t m;          // m when a_left is set, else 0
  int32_t n;          // n when b_left is set, else 0
  const uint8_t* a_noise_seed;
  const uint8_t* b_noise_seed;
  int8_t* reserved_out;
  int32_t reserved_out_length;    // when reserved_out is set, else 0
  int32_t blocks[kNoiseOutputs];  // per output, in grid order
};

static_assert(sizeof(NoiseGenerationParams) == 136);
static_assert(offsetof(NoiseGenerationParams, a_left) == 0);
static_assert(offsetof(NoiseGenerationParams, reserved_a) == 8);
static_assert(offsetof(NoiseGenerationParams, a_right) == 16);
static_assert(offsetof(NoiseGenerationParams, reserved_a_right) == 24);
static_assert(offsetof(NoiseGenerationParams, b_right) == 32);
static_assert(offsetof(NoiseGenerationParams, reserved_b_right) == 40);
static_assert(offsetof(NoiseGenerationParams, b_left) == 48);
static_assert(offsetof(NoiseGenerationParams, reserved_b) == 56);
static_assert(offsetof(NoiseGenerationParams, a_right_k) == 64);
static_assert(offsetof(NoiseGenerationParams, b_right_k) == 68);
static_assert(offsetof(NoiseGenerationParams, m) == 72);
static_assert(offsetof(NoiseGenerationParams, n) == 76);
static_assert(offsetof(NoiseGenerationParams, a_noise_seed) == 80);
static_assert(offsetof(NoiseGenerationParams, b_noise_seed) == 88);
static_assert(offsetof(NoiseGenerationParams, reserved_out) == 96);
static_assert(offsetof(NoiseGenerationParams, reserved_out_length) == 104);
static_assert(offsetof(NoiseGenerationParams, blocks) == 108);

// Work split of one instance: a left-factor block writes 32 T bytes (32 T / R
// rows), a right-factor block 8 T columns; the dynamic shared memory holds one
// 64-byte stream block per thread.
constexpr int noise_rows_per_block(int rank, int threads) { return 32 * threads / rank; }
constexpr int noise_columns_per_block(int threads) { return 8 * threads; }
constexpr std::size_t noise_shared_bytes(int threads) { return 64 * static_cast<std::size_t>(threads); }

// Everything one launch needs, worked out from the request.
struct NoiseGenerationLaunch {
  NoiseGenerationParams params;
  int64_t blocks;  // grid x: the sum of params.blocks
  int threads;
  std::size_t shared_bytes;
};

NoiseGenerationLaunch plan_noise_generation(int rank, int threads, const NoiseGenerationArgs& args);

// Instances: R in {64, 128, 256}, T in {32, 64, 128}. Returns once the launch
// is queued: the runtime's last error read right after it (which also clears
// it), so a failed launch is reported to the caller like every other launch.
template <int R, int T>
cudaError_t launch_noise_generation(const NoiseGenerationArgs& args, cudaStream_t stream);

}  // namespace korvane
