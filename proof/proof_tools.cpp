#include "proof/proof_tools.h"

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "app/log.h"
#include "blake3.h"
#include "proof/base64.h"
#include "proof/merkle_commit.h"
#include "proof/plain_proof.h"
#include "proof/test_operands.h"

namespace korvane {
namespace {

// The benchmark opens the default pool pattern: rows 0 and 32 of A, rows 0 .. 63 of B.
constexpr uint64_t kBenchLastRowA = 32;
constexpr uint64_t kBenchColumns = 64;

int64_t max_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

OpeningIndices proof_bench_indices() {
  OpeningIndices indices;
  indices.rows = {0, kBenchLastRowA};
  for (uint64_t c = 0; c < kBenchColumns; ++c) indices.cols.push_back(c);
  return indices;
}

void check_proof_bench_shape(const char* tool, uint64_t m, uint64_t n, uint64_t k) {
  if (m <= kBenchLastRowA || n < kBenchColumns || k == 0) {
    throw std::runtime_error(std::string(tool) + " needs m >= 33, n >= 64 and k >= 1 for its opened rows (A rows 0 "
                             "and 32, B rows 0..63); got m=" + std::to_string(m) + " n=" + std::to_string(n) +
                             " k=" + std::to_string(k));
  }
}

Hash32 proof_hash(std::span<const uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Hash32 hash{};
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  return hash;
}

std::string proof_self_test_text() {
  const ProofShape shape{2, 2, 1024, 32};
  std::vector<uint8_t> a(shape.m * shape.k);
  std::vector<uint8_t> b(shape.n * shape.k);
  fill_test_operand_a(a.data(), a.size());
  fill_test_operand_b(b.data(), b.size());
  OpeningIndices indices;
  indices.rows = {0};
  indices.cols = {1};
  return base64_encode(encode_plain_proof(a, b, indices, proof_self_test_key(), shape));
}

int run_proof_self_test() {
  std::cout << proof_self_test_text() << "\n" << std::flush;
  return 0;
}

int run_proof_bench(uint64_t m, uint64_t n, uint64_t k, uint32_t rank) {
  check_proof_bench_shape("proof_bench", m, n, k);
  const ProofShape shape{m, n, k, rank};
  const OpeningIndices indices = proof_bench_indices();
  const Hash32 key = proof_bench_key();
  const uint64_t a_bytes = m * k;
  const uint64_t b_bytes = n * k;
  std::cout << "proof_bench allocating A+B host matrices: "
            << static_cast<double>(a_bytes + b_bytes) / static_cast<double>(1ull << 30) << " GiB\n"
            << std::flush;

  auto a = std::make_unique_for_overwrite<uint8_t[]>(a_bytes);
  auto b = std::make_unique_for_overwrite<uint8_t[]>(b_bytes);
  fill_test_operand_a(a.get(), a_bytes);
  fill_test_operand_b(b.get(), b_bytes);
  const std::span<const uint8_t> a_span(a.get(), a_bytes);
  const std::span<const uint8_t> b_span(b.get(), b_bytes);

  const auto t0 = std::chrono::steady_clock::now();
  const MatrixOpening opening_a = merkle_commit(a_span, k, indices.rows, key);
  const MatrixOpening opening_b = merkle_commit(b_span, k, indices.cols, key);
  const std::vector<uint8_t> bytes = encode_plain_proof(a_span, b_span, indices, key, shape);
  const auto t1 = std::chrono::steady_clock::now();

  const Hash32 hash = proof_hash(bytes);
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  std::cout << "proof_bench raw_bytes=" << bytes.size() << " proof_hash=" << hex32(hash.data())
            << " a_root=" << hex32(opening_a.root.data()) << " b_root=" << hex32(opening_b.root.data())
            << " build_seconds=" << seconds << " maxrss_kb=" << max_rss_kb() << "\n"
            << std::flush;
  return 0;
}

}  // namespace korvane
