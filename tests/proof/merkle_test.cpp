#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "csrc/tensor_hash/blake3_core.h"
#include "opening_verifier.h"
#include "oracle.h"
#include "proof/merkle_commit.h"
#include "proof/merkle_layout.h"
#include "proof/merkle_tree.h"

namespace korvane {
namespace {

namespace b3 = korvane::blake3;

std::vector<uint8_t> pattern_bytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i % 251) ^ (i >> 10));
  return bytes;
}

Hash32 test_key() {
  Hash32 key{};
  for (uint32_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

TEST(MerkleLayout, LevelsOffsetsAndTotal) {
  struct Case {
    uint64_t length;
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> offsets;
    uint64_t total;
  };
  const Case cases[] = {
      {0, {1}, {0}, 1},
      {1024, {1}, {0}, 1},
      {1025, {2, 1}, {0, 2}, 3},
      {5120, {5, 3, 2, 1}, {0, 5, 8, 10}, 11},
      {8 * 1024, {8, 4, 2, 1}, {0, 8, 12, 14}, 15},
  };
  for (const Case& c : cases) {
    MerkleLayout layout(c.length);
    EXPECT_EQ(layout.level_sizes, c.sizes) << c.length;
    EXPECT_EQ(layout.level_offsets, c.offsets) << c.length;
    EXPECT_EQ(layout.total_nodes, c.total) << c.length;
  }
}

class MerkleOracle : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// Two or more chunks: the root is the keyed BLAKE3 of the data zero-extended to
// whole chunks. The lengths cross the 256-leaf batches of blake3_hash_many.
TEST_F(MerkleOracle, RootIsTheKeyedHashOfZeroExtendedData) {
  const Hash32 key = test_key();
  for (uint64_t length : {2048ull, 3000ull, 5 * 1024ull, 7 * 1024ull + 5, 256 * 1024ull, 300 * 1024ull,
                          513 * 1024ull + 1}) {
    auto data = pattern_bytes(length);
    MerkleTree tree = build_merkle_tree(data, key);
    EXPECT_EQ(tree.leaf_count, (length + 1023) / 1024);
    auto padded = data;
    padded.resize(tree.leaf_count * 1024, 0);
    const std::string expected = test::b3sum_keyed_hex(dir_, padded, key);
    EXPECT_EQ(test::to_hex(tree.root()), expected) << length;
    if (length % 1024 == 0) {
      EXPECT_EQ(expected, test::python_blake3_hex(dir_, data, &key)) << length;
    }
  }
}

// One chunk: the leaf's chunk value, without ROOT, so not the keyed hash.
TEST_F(MerkleOracle, OneChunkRootIsTheLeafValue) {
  const Hash32 key = test_key();
  for (uint64_t length : {1ull, 1000ull, 1024ull}) {
    auto data = pattern_bytes(length);
    MerkleChunk chunk{};
    std::copy(data.begin(), data.end(), chunk.begin());
    MerkleTree tree = build_merkle_tree(data, key);
    EXPECT_EQ(tree.leaf_count, 1u);
    EXPECT_EQ(tree.root(), test::chunk_value(chunk, 0, key)) << length;
    EXPECT_NE(test::to_hex(tree.root()), test::b3sum_keyed_hex(dir_, data, key)) << length;
  }
}

TEST(MerkleCommit, EmptyDataHasZeroRootAndNoLeaves) {
  MatrixOpening opening = merkle_commit({}, 64, {}, test_key());
  EXPECT_EQ(opening.leaf_count, 0u);
  EXPECT_EQ(opening.root, Hash32{});
  EXPECT_TRUE(opening.siblings.empty());
  EXPECT_TRUE(opening.chunks.empty());
}

TEST(MerkleCommit, SiblingWalkExamples) {
  struct Case {
    uint64_t leaves;
    std::vector<uint64_t> opened;
    std::vector<MerkleNodeRef> siblings;
  };
  const Case cases[] = {
      {1, {0}, {}},
      {2, {0}, {{0, 1}}},
      {2, {0, 1}, {}},
      {3, {2}, {{1, 0}}},                   // leaf 2 has no partner on level 0
      {3, {0}, {{0, 1}, {1, 1}}},           // then the carried-up leaf 2
      {5, {4}, {{2, 0}}},                   // carried up twice
      {8, {1, 6}, {{0, 0}, {0, 7}, {1, 1}, {1, 2}}},
      {8, {0, 1, 2, 3}, {{2, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merkle_sibling_walk(c.opened, c.leaves), c.siblings) << c.leaves << " leaves";
  }
}

TEST(MerkleCommit, RowChunkSets) {
  EXPECT_EQ(row_chunk_set({10}, 100), (std::vector<uint64_t>{0, 1}));  // bytes 1000..1099
  EXPECT_EQ(row_chunk_set({3}, 4096), (std::vector<uint64_t>{12, 13, 14, 15}));
  EXPECT_EQ(row_chunk_set({5, 1, 5}, 512), (std::vector<uint64_t>{0, 2}));
}

// Openings of many shapes verify against the oracle root, the path has
// exactly the siblings the verifier needs, and rows are kept as given.
TEST_F(MerkleOracle, OpeningsVerifyAgainstTheRoot) {
  const Hash32 key = test_key();
  struct Case {
    uint64_t length;
    uint64_t k;
    std::vector<uint64_t> rows;
  };
  const Case cases[] = {
      {2048, 1024, {0}},
      {2048, 1024, {1, 0}},
      {3 * 1024, 1024, {2}},
      {3 * 1024, 1024, {0}},
      {3000, 100, {29, 10, 10}},  // last row ends in the partial last chunk
      {64 * 1024, 1024, {0, 32}},
      {64 * 4096, 4096, {7, 3, 63}},
      {1000 * 100, 100, {999, 0, 500}},
  };
  for (const Case& c : cases) {
    auto data = pattern_bytes(c.length);
    MatrixOpening opening = merkle_commit(data, c.k, c.rows, key);
    EXPECT_EQ(opening.rows, c.rows);
    EXPECT_EQ(opening.chunk_indices, row_chunk_set(c.rows, c.k));
    ASSERT_EQ(opening.chunks.size(), opening.chunk_indices.size());
    for (size_t i = 0; i < opening.chunks.size(); ++i) {
      const uint64_t begin = opening.chunk_indices[i] * 1024;
      for (uint64_t b = 0; b < 1024; ++b) {
        const uint8_t expected = begin + b < data.size() ? data[begin + b] : 0;
        ASSERT_EQ(opening.chunks[i][b], expected) << "chunk " << opening.chunk_indices[i] << " byte " << b;
      }
    }
    auto padded = data;
    padded.resize(opening.leaf_count * 1024, 0);
    const std::string oracle_root = test::b3sum_keyed_hex(dir_, padded, key);
    EXPECT_EQ(test::to_hex(opening.root), oracle_root) << c.length;
    EXPECT_EQ(test::to_hex(test::root_from_opening(opening, key)), oracle_root) << c.length << " k " << c.k;
  }
}

TEST(MerkleCommit, RefusesRowsOutsideTheMatrix) {
  auto data = pattern_bytes(4 * 1024);
  EXPECT_NO_THROW(merkle_commit(data, 1024, {3}, test_key()));
  try {
    merkle_commit(data, 1024, {1, 4}, test_key());
    FAIL() << "row 4 of 4 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "merkle_commit: row 4 is outside the matrix of 4 rows (k=1024, 4096 bytes)");
  }
  EXPECT_THROW(merkle_commit({}, 64, {0}, test_key()), std::runtime_error);
  EXPECT_THROW(merkle_commit(data, 0, {}, test_key()), std::runtime_error);
}

}  // namespace
}  // namespace korvane
