#include "driver/cpu_attempt.h"

#include "csrc/gemm/fill_rule.h"
#include "csrc/gemm/noise_reference.h"
#include "driver/candidate_indices.h"
#include "proof/merkle_tree.h"
#include "proof/tile_transcript.h"

#include <blake3.h>

#include <span>

namespace korvane::testing {
namespace {

std::vector<uint8_t> fill(uint64_t seed, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (uint64_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(fill_byte(seed, i));
  return out;
}

Hash32 blake3_of(const Hash32& first, const Hash32& second) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, first.data(), first.size());
  blake3_hasher_update(&hasher, second.data(), second.size());
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::vector<uint8_t> noised(const std::vector<uint8_t>& matrix, int64_t rows, const Config& c, const Hash32& seed) {
  const std::span<const uint8_t, 32> seed_span(seed.data(), 32);
  const std::vector<int8_t> left = noise::left_factor(seed_span, rows, c.rank);
  const std::vector<int8_t> right = noise::right_factor(seed_span, c.rank, c.k);
  const noise::SparseIndices indices = noise::sparse_indices_of(right, c.rank, c.k);
  const std::span<const int8_t> source(reinterpret_cast<const int8_t*>(matrix.data()), matrix.size());
  const std::vector<int8_t> out = noise::noise_matrix(source, rows, c.k, left, c.rank, indices);
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> gather_rows(const std::vector<uint8_t>& matrix, const std::vector<uint64_t>& rows, uint64_t k) {
  std::vector<uint8_t> out;
  for (uint64_t r : rows) out.insert(out.end(), matrix.begin() + r * k, matrix.begin() + (r + 1) * k);
  return out;
}

}  // namespace

CpuAttempt cpu_attempt(const Config& c, uint64_t fill_seed, const Hash32& key) {
  return cpu_attempt(c, fill_seed, fill_seed + 1, key);
}

CpuAttempt cpu_attempt(const Config& c, uint64_t a_seed, uint64_t b_seed, const Hash32& key) {
  CpuAttempt t;
  const uint64_t k = static_cast<uint64_t>(c.k);
  t.a = fill(a_seed, static_cast<uint64_t>(c.m) * k);
  t.b = fill(b_seed, static_cast<uint64_t>(c.n) * k);
  t.root_a = build_merkle_tree(t.a, key).root();
  t.root_b = build_merkle_tree(t.b, key).root();
  t.b_noise_seed = blake3_of(key, t.root_b);
  t.a_noise_seed = blake3_of(t.b_noise_seed, t.root_a);
  t.a_noised = noised(t.a, c.m, c, t.a_noise_seed);
  t.b_noised = noised(t.b, c.n, c, t.b_noise_seed);
  return t;
}

Hash32 cpu_report_hash(const CpuAttempt& t, const HostSignalHeader& header, const Config& c) {
  const OpeningIndices indices = opening_indices_from_header(header, false);
  const uint64_t k = static_cast<uint64_t>(c.k);
  return compute_tile_transcript(gather_rows(t.a_noised, indices.rows, k), gather_rows(t.b_noised, indices.cols, k),
                                 indices, t.a_noise_seed, static_cast<uint32_t>(c.k), static_cast<uint32_t>(c.rank));
}

std::set<std::pair<int32_t, int32_t>> cpu_xk_hits(const CpuAttempt& t, const Config& c,
                                                  const std::array<uint32_t, 8>& target) {
  Hash32 target_bytes{};
  for (size_t i = 0; i < target.size(); ++i) {
    for (size_t byte = 0; byte < 4; ++byte) target_bytes[4 * i + byte] = static_cast<uint8_t>(target[i] >> (8 * byte));
  }
  const uint64_t k = static_cast<uint64_t>(c.k);
  const std::span<const uint8_t> a(t.a_noised);
  const std::span<const uint8_t> b(t.b_noised);
  std::set<std::pair<int32_t, int32_t>> hits;
  for (int32_t row = 0; row + 16 <= c.m; row += 16) {
    for (int32_t col = 0; col + 16 <= c.n; col += 16) {
      const OpeningIndices indices = xk_candidate_indices(static_cast<uint32_t>(row), static_cast<uint32_t>(col));
      const Hash32 hash = compute_tile_transcript(a.subspan(static_cast<uint64_t>(row) * k, 16 * k),
                                                  b.subspan(static_cast<uint64_t>(col) * k, 16 * k), indices,
                                                  t.a_noise_seed, static_cast<uint32_t>(c.k),
                                                  static_cast<uint32_t>(c.rank));
      if (hash_meets_target(hash, target_bytes)) hits.emplace(row, col);
    }
  }
  return hits;
}

}  // namespace korvane::testing
