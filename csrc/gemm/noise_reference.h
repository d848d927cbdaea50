#pragma once

// CPU reference of the noise rule (noise_rule.h): whole factors, indices and
// noised matrices, for tests and host-side checks. Same functions as the
// kernels use, one element at a time.

#include <cstdint>
#include <span>
#include <vector>

#include "csrc/gemm/noise_rule.h"

namespace korvane::noise {

// `count` bytes of a stream from byte `offset` on.
std::vector<uint8_t> stream_bytes(std::span<const uint8_t, kSeedBytes> seed, Stream stream, uint64_t offset,
                                  uint64_t count);

// Left factor, rows x rank row-major.
std::vector<int8_t> left_factor(std::span<const uint8_t, kSeedBytes> seed, int64_t rows, int rank);

// Right factor, rank x k row-major.
std::vector<int8_t> right_factor(std::span<const uint8_t, kSeedBytes> seed, int rank, int64_t k);

struct SparseIndices {
  std::vector<int16_t> idx0;  // k entries
  std::vector<int16_t> idx1;  // k entries
};

// The two indices of every column of a stored rank x k right factor.
SparseIndices sparse_indices_of(std::span<const int8_t> right, int rank, int64_t k);

// X' = X + L * S row by row (src rows x k, left rows x rank).
std::vector<int8_t> noise_matrix(std::span<const int8_t> src, int64_t rows, int64_t k, std::span<const int8_t> left,
                                 int rank, const SparseIndices& indices);

}  // namespace korvane::noise
