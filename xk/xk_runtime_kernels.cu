// Module tovin_xk: the runtime kernels of the xk pipeline (xk_runtime_kernels.h).

#include "xk/xk_runtime_kernels.h"

#include "app/launch.h"
#include "csrc/gemm/fill_rule.h"
#include "csrc/gemm/noise_rule.h"
#include "xk/xk_layout.h"

namespace tovin_xk {
namespace {

// The sizes of the device's xk context, as xk_init writes them (for a debugger
// or a profiler looking at the module). The kernels take their sizes as
// arguments.
__device__ int64_t kWrM;
__device__ int64_t kWrN;

constexpr int kThreads = 256;
constexpr int kUnitsPerBlock = kThreads / 32;

struct RawRows {
  const int8_t* src;
  __device__ int8_t operator()(int64_t row, int64_t col, int64_t k) const { return src[row * k + col]; }
};

// The sparse noise of one operand: left factor rows x rank, the column indices.
struct SparseNoise {
  const int8_t* left;
  const int16_t* idx0;
  const int16_t* idx1;
  int rank;
  __device__ int8_t operator()(int8_t source, int64_t row, int64_t col) const {
    const int8_t* left_row = left + row * rank;
    return korvane::noise::noised_element(source, left_row[idx0[col]], left_row[idx1[col]]);
  }
};

struct NoisedRows {
  const int8_t* src;
  SparseNoise noise;
  __device__ int8_t operator()(int64_t row, int64_t col, int64_t k) const { return noise(src[row * k + col], row, col); }
};

struct GeneratedRows {
  uint64_t seed;
  SparseNoise noise;
  __device__ int8_t operator()(int64_t row, int64_t col, int64_t k) const {
    return noise(korvane::fill_byte(seed, static_cast<uint64_t>(row * k + col)), row, col);
  }
};

// One warp per unit: lane l gathers its 16 bytes and stores them at once.
template <class Rows>
__device__ void write_units(const Rows& rows_of, int8_t* dst, int rows, int k) {
  namespace L = korvane::xk_layout;
  const int64_t k_units = k / L::kUnitK;
  const int64_t unit = static_cast<int64_t>(blockIdx.x) * kUnitsPerBlock + threadIdx.x / 32;
  const int lane = static_cast<int>(threadIdx.x % 32);
  const int64_t row_unit = k_units > 0 ? unit / k_units : 0;
  if (k_units == 0 || row_unit >= rows / L::kUnitRows) return;
  const int64_t k_unit = unit % k_units;
  uint32_t out[4] = {0, 0, 0, 0};
  for (int v = 0; v < L::kLaneBytes; ++v) {
    const int64_t row = row_unit * L::kUnitRows + L::unit_row(lane, v);
    const int64_t col = k_unit * L::kUnitK + L::unit_k(lane, v);
    out[v / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(rows_of(row, col, k))) << (8 * (v % 4));
  }
  const uint64_t at = L::unit_offset(row_unit, k_unit, k) + static_cast<uint64_t>(L::kLaneBytes) * lane;
  *reinterpret_cast<uint4*>(dst + at) = make_uint4(out[0], out[1], out[2], out[3]);
}

__global__ void xk_ka(const int8_t* src, int8_t* dst, int rows, int k) { write_units(RawRows{src}, dst, rows, k); }
__global__ void xk_kb(const int8_t* src, int8_t* dst, int rows, int k) { write_units(RawRows{src}, dst, rows, k); }

__global__ void xk_kaf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                       int rows, int k, int rank) {
  write_units(NoisedRows{src, {left, idx0, idx1, rank}}, dst, rows, k);
}
__global__ void xk_kbf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                       int rows, int k, int rank) {
  write_units(NoisedRows{src, {left, idx0, idx1, rank}}, dst, rows, k);
}

__global__ void xk_kag(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                       int rows, int k, int rank) {
  write_units(GeneratedRows{seed, {left, idx0, idx1, rank}}, dst, rows, k);
}
__global__ void xk_kbg(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                       int rows, int k, int rank) {
  write_units(GeneratedRows{seed, {left, idx0, idx1, rank}}, dst, rows, k);
}

__global__ void xk_ku(const int8_t* src, int8_t* dst, const uint64_t* offsets, int count, int width) {
  const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<int64_t>(count) * width) return;
  dst[i] = src[offsets[i / width] + static_cast<uint64_t>(i % width)];
}

// Word w of the fill in every thread of a grid-stride loop.
__global__ void xk_kf(int8_t* dst, int64_t length, uint64_t seed) {
  const int64_t words = (length + 3) / 4;
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t w = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; w < words; w += stride) {
    const uint32_t word = korvane::fill_word(seed, static_cast<uint64_t>(w));
    for (int64_t b = 0; b < 4 && 4 * w + b < length; ++b) dst[4 * w + b] = static_cast<int8_t>(word >> (8 * b));
  }
}

}  // namespace
}  // namespace tovin_xk

namespace korvane {
namespace {

dim3 relayout_grid(int rows, int k) {
  const int64_t units = static_cast<int64_t>(rows / 16) * (k / 32);
  return dim3(static_cast<unsigned>((units + tovin_xk::kUnitsPerBlock - 1) / tovin_xk::kUnitsPerBlock));
}

}  // namespace

cudaError_t launch_xk_ka(const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_ka, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, src, dst, rows, k);
}

cudaError_t launch_xk_kb(const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kb, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, src, dst, rows, k);
}

cudaError_t launch_xk_kaf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1,
                          int8_t* dst, int rows, int k, int rank, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kaf, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, src, left, idx0,
                   idx1, dst, rows, k, rank);
}

cudaError_t launch_xk_kbf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1,
                          int8_t* dst, int rows, int k, int rank, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kbf, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, src, left, idx0,
                   idx1, dst, rows, k, rank);
}

cudaError_t launch_xk_kag(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                          int rows, int k, int rank, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kag, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, seed, left, idx0,
                   idx1, dst, rows, k, rank);
}

cudaError_t launch_xk_kbg(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                          int rows, int k, int rank, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kbg, relayout_grid(rows, k), dim3(tovin_xk::kThreads), 0, stream, seed, left, idx0,
                   idx1, dst, rows, k, rank);
}

cudaError_t launch_xk_ku(const int8_t* src, int8_t* dst, const uint64_t* offsets, int count, int width,
                         cudaStream_t stream) {
  const int64_t bytes = static_cast<int64_t>(count) * width;
  const dim3 grid(static_cast<unsigned>((bytes + 255) / 256));
  return kv_launch(tovin_xk::xk_ku, grid, dim3(256), 0, stream, src, dst, offsets, count, width);
}

cudaError_t launch_xk_kf(int8_t* dst, int64_t length, uint64_t seed, dim3 grid, dim3 block, cudaStream_t stream) {
  return kv_launch(tovin_xk::xk_kf, grid, block, 0, stream, dst, length, seed);
}

cudaError_t xk_write_module_size(bool columns, int64_t value) {
  return columns ? cudaMemcpyToSymbol(tovin_xk::kWrN, &value, sizeof value)
                 : cudaMemcpyToSymbol(tovin_xk::kWrM, &value, sizeof value);
}

}  // namespace korvane
