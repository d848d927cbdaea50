// The noise rule against its documented vectors and against the independent
// Python rule (tests/peers/noise_rule.py, PyPI blake3): factors, indices and
// noised rows byte for byte.

#include "csrc/gemm/noise_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "csrc/gemm/noise_reference.h"
#include "proof/oracle.h"

namespace korvane::noise {
namespace {

using Seed = std::array<uint8_t, kSeedBytes>;

Seed counting_seed(uint8_t first) {
  Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return seed;
}

std::vector<uint8_t> as_bytes(const std::vector<int8_t>& v) { return {v.begin(), v.end()}; }

std::vector<uint8_t> int16_bytes(const std::vector<int16_t>& v) {
  std::vector<uint8_t> out;
  for (int16_t x : v) {
    out.push_back(static_cast<uint8_t>(x));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
  }
  return out;
}

// The source matrix the Python vectors use: X[r][j] = (r k + j) mod 251 - 125.
std::vector<int8_t> pattern_matrix(int64_t rows, int64_t k) {
  std::vector<int8_t> m(rows * k);
  for (int64_t i = 0; i < rows * k; ++i) m[i] = static_cast<int8_t>(i % 251 - 125);
  return m;
}

TEST(NoiseRule, DocumentedVectors) {
  const Seed seed = counting_seed(0);
  EXPECT_EQ(test::to_hex(stream_bytes(seed, Stream::kLeft, 0, 8)), "3ac572c9b4fa91ad");
  EXPECT_EQ(test::to_hex(stream_bytes(seed, Stream::kRight, 0, 8)), "d2ec2e0f70c9620a");
  const SparseIndices idx = sparse_indices_of(right_factor(seed, 64, 4), 64, 4);
  EXPECT_EQ(idx.idx0, (std::vector<int16_t>{43, 37, 57, 25}));
  EXPECT_EQ(idx.idx1, (std::vector<int16_t>{62, 57, 46, 4}));
  EXPECT_EQ(noised_element(100, 100, 100), 44);
  EXPECT_EQ(noised_element(-128, -1, 0), 127);
}

TEST(NoiseRule, IndexTiesAndFlatColumns) {
  struct Case {
    std::vector<int8_t> column;
    int16_t idx0, idx1;
  };
  const Case cases[] = {
      {{5, 5, 5, 5}, 0, 1},               // all equal: the second index moves on
      {{7}, 0, 0},                        // rank 1 has one index
      {{3, 9, -2, 9, -2}, 1, 2},          // first of equal extremes
      {{-128, 127, 0, 127, -128}, 1, 0},  // extremes of the int8 range
      {{1, 1, 1, 0}, 0, 3},
      {{2, 0, 2, 2}, 0, 1},
      {{4, 4, 4, 9}, 3, 0},
  };
  for (const Case& c : cases) {
    int16_t i0 = -1, i1 = -1;
    sparse_indices(c.column.data(), 1, static_cast<int>(c.column.size()), &i0, &i1);
    EXPECT_EQ(i0, c.idx0) << "column of " << c.column.size();
    EXPECT_EQ(i1, c.idx1) << "column of " << c.column.size();
  }
}

TEST(NoiseRule, StreamReadFromAnyOffsetIsTheSameStream) {
  const Seed seed = counting_seed(7);
  const std::vector<uint8_t> whole = stream_bytes(seed, Stream::kRight, 0, 300);
  for (uint64_t offset : {1u, 63u, 64u, 65u, 200u}) {
    const std::vector<uint8_t> part = stream_bytes(seed, Stream::kRight, offset, 300 - offset);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + offset)) << offset;
  }
}

// Everything the Python rule prints for one shape equals the C++ reference.
TEST(NoiseRule, PythonRuleAgreesByteForByte) {
  struct Shape {
    uint8_t seed_first;
    int rows, rank, k;
  };
  const Shape shapes[] = {{0, 3, 64, 5}, {0x40, 2, 128, 130}, {0xa0, 2, 256, 300}, {0xe1, 1, 64, 4097}, {9, 4, 1, 7}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE("rank " + std::to_string(s.rank) + ", k " + std::to_string(s.k));
    const Seed seed = counting_seed(s.seed_first);
    std::ostringstream command;
    command << KORVANE_PYTHON << " " << KORVANE_SOURCE_DIR << "/tests/peers/noise_rule.py vectors "
            << test::to_hex(seed) << " " << s.rows << " " << s.rank << " " << s.k;
    std::istringstream lines(test::run_command(command.str()));
    std::string left, right, idx0, idx1, noised;
    ASSERT_TRUE(lines >> left >> right >> idx0 >> idx1 >> noised);

    const std::vector<int8_t> l = left_factor(seed, s.rows, s.rank);
    const std::vector<int8_t> r = right_factor(seed, s.rank, s.k);
    const SparseIndices idx = sparse_indices_of(r, s.rank, s.k);
    const std::vector<int8_t> x = noise_matrix(pattern_matrix(s.rows, s.k), s.rows, s.k, l, s.rank, idx);
    EXPECT_EQ(test::to_hex(as_bytes(l)), left);
    EXPECT_EQ(test::to_hex(as_bytes(r)), right);
    EXPECT_EQ(test::to_hex(int16_bytes(idx.idx0)), idx0);
    EXPECT_EQ(test::to_hex(int16_bytes(idx.idx1)), idx1);
    EXPECT_EQ(test::to_hex(as_bytes(x)), noised);
  }
}

// A verifier's path: one row from that row alone, the left stream at r * R and
// the right stream's first k R bytes.
TEST(NoiseRule, OneRowRecomputedAlone) {
  const Seed seed = counting_seed(0x33);
  const int rows = 5, rank = 128, k = 777;
  const std::vector<int8_t> src = pattern_matrix(rows, k);
  const SparseIndices idx = sparse_indices_of(right_factor(seed, rank, k), rank, k);
  const std::vector<int8_t> all = noise_matrix(src, rows, k, left_factor(seed, rows, rank), rank, idx);
  const int r = 3;
  const std::vector<uint8_t> left_row = stream_bytes(seed, Stream::kLeft, uint64_t{r} * rank, rank);
  std::vector<int8_t> row(k);
  noise_row(src.data() + r * k, reinterpret_cast<const int8_t*>(left_row.data()), idx.idx0.data(), idx.idx1.data(), k,
            row.data());
  EXPECT_TRUE(std::equal(row.begin(), row.end(), all.begin() + r * k));
}

}  // namespace
}  // namespace korvane::noise
