#include "csrc/gemm/noise_generation_host.h"

namespace korvane {
namespace {

// Blocks for `size` items at `per_block` per block (size > 0), 0 for a null output.
int32_t blocks_for(const void* output, int32_t size, int per_block) {
  if (output == nullptr) return 0;
  return static_cast<int32_t>((static_cast<int64_t>(size) + per_block - 1) / per_block);
}

}  // namespace

std::string noise_generation_error_text(cudaError_t error) {
  return std::string("CUDA error: ") + cudaGetErrorString(error) + " at " + kNoiseGenerationHostPath + ":" +
         std::to_string(kNoiseGenerationCheckLine);
}

NoiseGenerationLaunch plan_noise_generation(int rank, int threads, const NoiseGenerationArgs& args) {
  const int rows = noise_rows_per_block(rank, threads);
  const int columns = noise_columns_per_block(threads);
  NoiseGenerationParams p{};
  p.a_left = args.a_left;
  p.reserved_a = args.reserved_a;
  p.a_right = args.a_right;
  p.reserved_a_right = args.reserved_a_right;
  p.b_right = args.b_right;
  p.reserved_b_right = args.reserved_b_right;
  p.b_left = args.b_left;
  p.reserved_b = args.reserved_b;
  p.a_right_k = (args.a_right != nullptr || args.reserved_a_right != nullptr) ? args.k : 0;
  p.b_right_k = (args.b_right != nullptr || args.reserved_b_right != nullptr) ? args.k : 0;
  p.m = args.a_left != nullptr ? args.m : 0;
  p.n = args.b_left != nullptr ? args.n : 0;
  p.a_noise_seed = args.a_noise_seed;
  p.b_noise_seed = args.b_noise_seed;
  p.reserved_out = args.reserved_out;
  p.reserved_out_length = args.reserved_out != nullptr ? args.reserved_out_length : 0;
  // The reserved pointers beside the left factors get no blocks.
  p.blocks[kNoiseALeft] = blocks_for(args.a_left, args.m, rows);
  p.blocks[kNoiseARight] = blocks_for(args.a_right, args.k, columns);
  p.blocks[kNoiseReservedARight] = blocks_for(args.reserved_a_right, args.k, columns);
  p.blocks[kNoiseBRight] = blocks_for(args.b_right, args.k, columns);
  p.blocks[kNoiseReservedBRight] = blocks_for(args.reserved_b_right, args.k, columns);
  p.blocks[kNoiseBLeft] = blocks_for(args.b_left, args.n, rows);
  p.blocks[kNoiseReservedOut] = blocks_for(args.reserved_out, args.reserved_out_length, columns);
  int64_t total = 0;
  for (int32_t count : p.blocks) total += count;
  return NoiseGenerationLaunch{p, total, threads, noise_shared_bytes(threads)};
}

}  // namespace korvane
