#pragma once

// A reader of PlainProof bytes written from the format alone, for checking the
// encoder's output field by field.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "proof/merkle_commit.h"

namespace korvane::test {

class ProofReader {
 public:
  explicit ProofReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  uint64_t u64() {
    need(8);
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return value;
  }

  template <size_t N>
  std::array<uint8_t, N> bytes() {
    need(N);
    std::array<uint8_t, N> out{};
    std::copy(bytes_.begin() + pos_, bytes_.begin() + pos_ + N, out.begin());
    pos_ += N;
    return out;
  }

  std::vector<uint64_t> u64_list() {
    std::vector<uint64_t> values(u64());
    for (uint64_t& v : values) v = u64();
    return values;
  }

  // One matrix opening; every chunk length must be 1024.
  MatrixOpening opening() {
    MatrixOpening o;
    o.chunks.resize(u64());
    for (MerkleChunk& chunk : o.chunks) {
      if (u64() != 1024) throw std::runtime_error("chunk length is not 1024");
      chunk = bytes<1024>();
    }
    o.chunk_indices = u64_list();
    o.leaf_count = u64();
    o.root = bytes<32>();
    o.siblings.resize(u64());
    for (Hash32& sibling : o.siblings) sibling = bytes<32>();
    o.rows = u64_list();
    return o;
  }

  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  void need(size_t n) const {
    if (pos_ + n > bytes_.size()) throw std::runtime_error("proof ends early");
  }
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

inline void expect_same_opening(const MatrixOpening& read, const MatrixOpening& expected) {
  EXPECT_TRUE(read.chunks == expected.chunks);
  EXPECT_EQ(read.chunk_indices, expected.chunk_indices);
  EXPECT_EQ(read.leaf_count, expected.leaf_count);
  EXPECT_EQ(read.root, expected.root);
  EXPECT_EQ(read.siblings, expected.siblings);
  EXPECT_EQ(read.rows, expected.rows);
}

}  // namespace korvane::test
