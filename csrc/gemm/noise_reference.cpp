#include "csrc/gemm/noise_reference.h"

#include <stdexcept>

namespace korvane::noise {

std::vector<uint8_t> stream_bytes(std::span<const uint8_t, kSeedBytes> seed, Stream stream, uint64_t offset,
                                  uint64_t count) {
  uint32_t key[8];
  seed_key_words(seed.data(), key);
  uint32_t message[kStreamBlockWords];
  const uint32_t length = stream_message(stream, message);
  std::vector<uint8_t> bytes(count);
  uint32_t block[kStreamBlockWords];
  uint64_t current = ~uint64_t{0};
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t o = offset + i;
    if (o / kStreamBlockBytes != current) {
      current = o / kStreamBlockBytes;
      stream_block(key, message, length, current, block);
    }
    bytes[i] = stream_block_byte(block, static_cast<uint32_t>(o % kStreamBlockBytes));
  }
  return bytes;
}

std::vector<int8_t> left_factor(std::span<const uint8_t, kSeedBytes> seed, int64_t rows, int rank) {
  const std::vector<uint8_t> bytes = stream_bytes(seed, Stream::kLeft, 0, static_cast<uint64_t>(rows * rank));
  return {bytes.begin(), bytes.end()};
}

std::vector<int8_t> right_factor(std::span<const uint8_t, kSeedBytes> seed, int rank, int64_t k) {
  const std::vector<uint8_t> bytes = stream_bytes(seed, Stream::kRight, 0, static_cast<uint64_t>(rank * k));
  std::vector<int8_t> factor(bytes.size());
  for (int64_t j = 0; j < k; ++j) {
    for (int c = 0; c < rank; ++c) factor[c * k + j] = static_cast<int8_t>(bytes[j * rank + c]);
  }
  return factor;
}

SparseIndices sparse_indices_of(std::span<const int8_t> right, int rank, int64_t k) {
  if (static_cast<int64_t>(right.size()) != rank * k) throw std::invalid_argument("right factor is not rank x k");
  SparseIndices out{std::vector<int16_t>(k), std::vector<int16_t>(k)};
  for (int64_t j = 0; j < k; ++j) sparse_indices(right.data() + j, k, rank, &out.idx0[j], &out.idx1[j]);
  return out;
}

std::vector<int8_t> noise_matrix(std::span<const int8_t> src, int64_t rows, int64_t k, std::span<const int8_t> left,
                                 int rank, const SparseIndices& indices) {
  if (static_cast<int64_t>(src.size()) != rows * k || static_cast<int64_t>(left.size()) != rows * rank ||
      static_cast<int64_t>(indices.idx0.size()) != k || static_cast<int64_t>(indices.idx1.size()) != k) {
    throw std::invalid_argument("noise_matrix: sizes do not match");
  }
  std::vector<int8_t> dst(src.size());
  for (int64_t r = 0; r < rows; ++r) {
    noise_row(src.data() + r * k, left.data() + r * rank, indices.idx0.data(), indices.idx1.data(), k,
              dst.data() + r * k);
  }
  return dst;
}

}  // namespace korvane::noise
