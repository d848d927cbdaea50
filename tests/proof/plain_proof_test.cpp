#include "proof/plain_proof.h"

#include <gtest/gtest.h>

#include <vector>

#include "proof/base64.h"
#include "proof_reader.h"
#include "test_bytes.h"

namespace korvane {
namespace {

std::vector<uint8_t> matrix(uint64_t rows, uint64_t k, uint32_t multiplier) {
  std::vector<uint8_t> bytes(rows * k);
  for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * multiplier) % 251);
  return bytes;
}

// The proof reads back as the shape and the two openings merkle_commit gives,
// and its size is 32 plus 72 + 1040*C + 32*S + 8*R per opening.
TEST(PlainProof, LayoutAndSize) {
  struct Case {
    ProofShape shape;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> cols;
    uint64_t expected_size;  // 0: only the formula is checked
  };
  std::vector<uint64_t> cols64(64);
  for (uint64_t i = 0; i < 64; ++i) cols64[i] = i;
  const Case cases[] = {
      {{2, 2, 1024, 32}, {0}, {1}, 2336},
      {{3, 5, 100, 7}, {2, 0}, {4, 4, 1}, 0},
      {{64, 64, 1024, 128}, {0, 32}, cols64, 0},
      {{16, 8, 4096, 128}, {}, {7}, 0},
  };
  const Hash32 key = test::counting_key(0x40);
  for (const Case& c : cases) {
    auto a = matrix(c.shape.m, c.shape.k, 3);
    auto b = matrix(c.shape.n, c.shape.k, 5);
    OpeningIndices indices;
    indices.rows = c.rows;
    indices.cols = c.cols;
    std::vector<uint8_t> proof = encode_plain_proof(a, b, indices, key, c.shape);

    const MatrixOpening opening_a = merkle_commit(a, c.shape.k, c.rows, key);
    const MatrixOpening opening_b = merkle_commit(b, c.shape.k, c.cols, key);
    uint64_t formula = 32;
    for (const MatrixOpening* o : {&opening_a, &opening_b}) {
      formula += 72 + 1040 * o->chunks.size() + 32 * o->siblings.size() + 8 * o->rows.size();
    }
    EXPECT_EQ(proof.size(), formula);
    if (c.expected_size != 0) {
      EXPECT_EQ(proof.size(), c.expected_size);
    }

    test::ProofReader reader(proof);
    EXPECT_EQ(reader.u64(), c.shape.m);
    EXPECT_EQ(reader.u64(), c.shape.n);
    EXPECT_EQ(reader.u64(), c.shape.k);
    EXPECT_EQ(reader.u64(), c.shape.rank);
    test::expect_same_opening(reader.opening(), opening_a);
    test::expect_same_opening(reader.opening(), opening_b);
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(PlainProof, U64ListIsCountThenLittleEndianValues) {
  std::vector<uint8_t> bytes;
  write_u64_list(bytes, {0x0102030405060708ull, 1});
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
}

TEST(PlainProof, RefusesSpansThatDoNotMatchTheShape) {
  auto a = matrix(2, 1024, 3);
  auto b = matrix(2, 1024, 5);
  OpeningIndices indices;
  indices.rows = {0};
  indices.cols = {1};
  EXPECT_THROW(encode_plain_proof(a, b, indices, test::counting_key(0), {3, 2, 1024, 32}), std::runtime_error);
  EXPECT_THROW(encode_plain_proof(a, b, indices, test::counting_key(0), {2, 2, 512, 32}), std::runtime_error);
  indices.cols = {2};
  EXPECT_THROW(encode_plain_proof(a, b, indices, test::counting_key(0), {2, 2, 1024, 32}), std::runtime_error);
}

TEST(Base64, PaddingAndAlphabet) {
  auto text = [](std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> v(bytes);
    return base64_encode(v);
  };
  auto str = [](const std::string& s) { return base64_encode(std::vector<uint8_t>(s.begin(), s.end())); };
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(str("f"), "Zg==");
  EXPECT_EQ(str("fo"), "Zm8=");
  EXPECT_EQ(str("foo"), "Zm9v");
  EXPECT_EQ(str("foob"), "Zm9vYg==");
  EXPECT_EQ(str("fooba"), "Zm9vYmE=");
  EXPECT_EQ(str("foobar"), "Zm9vYmFy");
  EXPECT_EQ(text({0xfb, 0xff}), "+/8=");
  EXPECT_EQ(text({0x00}), "AA==");
  EXPECT_EQ(text({0xff, 0xff, 0xff}), "////");
  EXPECT_EQ(base64_encode(std::vector<uint8_t>(2336, 0)).size(), 4u * 779);
}

}  // namespace
}  // namespace korvane
