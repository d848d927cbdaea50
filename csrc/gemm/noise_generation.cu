// Module noise_generation: NoiseGenerationKernel<R, T> writes the four noise
// factors of an attempt in one launch (noise_rule.h gives the values), and the
// launchers of noise_generation_host.h.
//
// Block split (the grid holds the blocks of each output in NoiseOutput order):
//   left factor  (rows x R): block b writes stream bytes [32 T b, 32 T (b + 1)),
//                i.e. 32 T / R whole rows, as T / 2 stream blocks computed by
//                the first T / 2 threads, staged in shared memory and stored
//                with coalesced 32-bit writes;
//   right factor (R x k):    block b writes columns [8 T b, 8 T (b + 1)) in
//                rounds of 64 T / R columns: each thread computes one 64-byte
//                stream block, then the block stores the round transposed
//                (the stream holds a column's R bytes together, the factor a
//                row's k bytes).
// Which block computes a value never changes the value.

#include <algorithm>

#include "app/launch.h"
#include "csrc/gemm/noise_generation_host.h"
#include "csrc/gemm/noise_rule.h"

namespace tovin {

template <int R, int T>
struct NoiseGenerationKernel {
  static_assert(R == 64 || R == 128 || R == 256, "noise ranks are 64, 128 and 256");
  static_assert(T == 32 || T == 64 || T == 128, "32, 64 or 128 threads per block");
  static_assert(R % 64 == 0, "a row and a column are whole 64-byte stream blocks");

  static constexpr int kStreamBytes = static_cast<int>(korvane::noise::kStreamBlockBytes);  // per stream block
  static constexpr int kStreamWords = static_cast<int>(korvane::noise::kStreamBlockWords);
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr int kRowsPerBlock = korvane::noise_rows_per_block(R, T);
  static constexpr int kColumnsPerBlock = korvane::noise_columns_per_block(T);
  static constexpr int kColumnsPerRound = T * kStreamBytes / R;
  static_assert(kRowsPerBlock * R / kStreamBytes == T / 2);
  static_assert(kColumnsPerBlock % kColumnsPerRound == 0);
  static_assert(korvane::noise_shared_bytes(T) == T * kStreamBytes);

  using Params = korvane::NoiseGenerationParams;

  __device__ void operator()(Params const& params, char* shared) const {
    // (T, 16) words: one stream block per thread.
    uint32_t* staged = reinterpret_cast<uint32_t*>(shared);
    int block = static_cast<int>(blockIdx.x);
    int output = 0;
    while (output < korvane::kNoiseOutputs && block >= params.blocks[output]) {
      block -= params.blocks[output];
      ++output;
    }
    switch (output) {
      case korvane::kNoiseALeft:
        left_block(params.a_left, params.m, params.a_noise_seed, block, staged);
        break;
      case korvane::kNoiseARight:
        right_block(params.a_right, params.a_right_k, params.a_noise_seed, block, staged);
        break;
      case korvane::kNoiseBRight:
        right_block(params.b_right, params.b_right_k, params.b_noise_seed, block, staged);
        break;
      case korvane::kNoiseBLeft:
        left_block(params.b_left, params.n, params.b_noise_seed, block, staged);
        break;
      default:  // reserved outputs: nothing is defined for them
        break;
    }
  }

 private:
  struct StreamKey {
    uint32_t key[8];
    uint32_t message[korvane::noise::kStreamBlockWords];
    uint32_t message_length;
  };

  __device__ static StreamKey stream_key(const uint8_t* seed, korvane::noise::Stream stream) {
    StreamKey s;
    korvane::noise::seed_key_words(seed, s.key);
    s.message_length = korvane::noise::stream_message(stream, s.message);
    return s;
  }

  __device__ static void left_block(int8_t* left, int rows, const uint8_t* seed, int block, uint32_t* staged) {
    const int64_t first = static_cast<int64_t>(block) * kRowsPerBlock * R;
    const int64_t bytes =
        std::min<int64_t>(static_cast<int64_t>(kRowsPerBlock) * R, static_cast<int64_t>(rows) * R - first);
    const int stream_blocks = static_cast<int>(bytes / kStreamBytes);
    if (static_cast<int>(threadIdx.x) < stream_blocks) {
      const StreamKey s = stream_key(seed, korvane::noise::Stream::kLeft);
      korvane::noise::stream_block(s.key, s.message, s.message_length,
                                   static_cast<uint64_t>(first / kStreamBytes) + threadIdx.x,
                                   staged + kStreamWords * threadIdx.x);
    }
    __syncthreads();
    int8_t* out = left + first;
    if ((reinterpret_cast<uintptr_t>(out) & 3u) == 0) {
      uint32_t* words = reinterpret_cast<uint32_t*>(out);
      for (int64_t w = threadIdx.x; w < bytes / 4; w += T) words[w] = staged[w];
    } else {
      for (int64_t i = threadIdx.x; i < bytes; i += T) {
        out[i] = static_cast<int8_t>(korvane::noise::stream_block_byte(staged, static_cast<uint32_t>(i)));
      }
    }
  }

  __device__ static void right_block(int8_t* right, int k, const uint8_t* seed, int block, uint32_t* staged) {
    const StreamKey s = stream_key(seed, korvane::noise::Stream::kRight);
    const int64_t block_first = static_cast<int64_t>(block) * kColumnsPerBlock;
    for (int round = 0; round < kColumnsPerBlock / kColumnsPerRound; ++round) {
      const int64_t first = block_first + static_cast<int64_t>(round) * kColumnsPerRound;
      if (first >= k) break;  // the same for every thread of the block
      const int columns = static_cast<int>(std::min<int64_t>(kColumnsPerRound, k - first));
      if (static_cast<int>(threadIdx.x) < columns * R / kStreamBytes) {
        korvane::noise::stream_block(s.key, s.message, s.message_length,
                                     static_cast<uint64_t>(first * R / kStreamBytes) + threadIdx.x,
                                     staged + kStreamWords * threadIdx.x);
      }
      __syncthreads();
      // staged holds (columns, R) bytes: column first + jj at jj * R. Consecutive
      // threads store consecutive columns of one factor row.
      for (int e = threadIdx.x; e < columns * R; e += T) {
        const int c = e / columns;
        const int jj = e % columns;
        right[static_cast<int64_t>(c) * k + first + jj] =
            static_cast<int8_t>(korvane::noise::stream_block_byte(staged, static_cast<uint32_t>(jj * R + c)));
      }
      __syncthreads();
    }
  }
};

}  // namespace tovin

namespace korvane {

template <int R, int T>
cudaError_t launch_noise_generation(const NoiseGenerationArgs& args, cudaStream_t stream) {
  const NoiseGenerationLaunch plan = plan_noise_generation(R, T, args);
  const dim3 grid(static_cast<unsigned>(std::min<int64_t>(plan.blocks, UINT32_MAX)));
  return kv_launch_operator<tovin::NoiseGenerationKernel<R, T>>(grid, dim3(plan.threads), plan.shared_bytes, stream,
                                                                plan.params);
}

template cudaError_t launch_noise_generation<64, 32>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<64, 64>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<64, 128>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<128, 32>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<128, 64>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<128, 128>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<256, 32>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<256, 64>(const NoiseGenerationArgs&, cudaStream_t);
template cudaError_t launch_noise_generation<256, 128>(const NoiseGenerationArgs&, cudaStream_t);

}  // namespace korvane
