/*
 * Checks the BLAKE3 core in korvane::blake3 against the reference C library's constants,
 * compression functions and multi-buffer chunk and parent hashing. It then builds whole trees from
 * the core and compares their roots with b3sum and Python's blake3. Inputs come from salted byte
 * formulas, and keys are loaded as little-endian words. hex_words stores words back little-endian,
 * so word results can be compared with the library's byte output.
 */
#include "csrc/tensor_hash/blake3_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "oracle.h"

extern "C" {
#include "blake3_impl.h"
}

namespace korvane {
namespace {

namespace b3 = korvane::blake3;
using Key = std::array<uint8_t, 32>;

// A non-repeating byte pattern, so a swapped block or word shows.
std::vector<uint8_t> pattern_bytes(size_t length, uint32_t salt) {
  std::vector<uint8_t> bytes(length);
  // Example: salt 1 at i = 256 gives (1792 + 13 + 1) % 251 = 49; the i >> 8 term shifts the
  // pattern every 256 bytes.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + salt * 13 + (i >> 8)) % 251);
  return bytes;
}

Key pattern_key(uint32_t salt) {
  Key key{};
  // Each value is truncated to a byte: with salt 0, i = 9 gives 261, stored as 5.
  for (uint32_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 29 + salt);
  return key;
}

std::array<uint32_t, 8> key_words(const Key& key) {
  std::array<uint32_t, 8> words{};
  b3::load_words_le(key.data(), words.data(), 8);
  return words;
}

std::string hex_words(const uint32_t* words, uint32_t count) {
  std::vector<uint8_t> bytes(count * 4);
  b3::store_words_le(words, bytes.data(), count);
  return test::to_hex(bytes);
}

TEST(Blake3Core, ConstantsMatchLibrary) {
  uint32_t iv[8];
  // The core's initial vector and flag bits must equal the library's, since the comparisons below
  // feed both sides the same flags.
  b3::load_iv(iv);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(iv[i], IV[i]) << i;
  EXPECT_EQ(b3::CHUNK_START, static_cast<uint32_t>(::CHUNK_START));
  EXPECT_EQ(b3::CHUNK_END, static_cast<uint32_t>(::CHUNK_END));
  EXPECT_EQ(b3::PARENT, static_cast<uint32_t>(::PARENT));
  EXPECT_EQ(b3::ROOT, static_cast<uint32_t>(::ROOT));
  EXPECT_EQ(b3::KEYED_HASH, static_cast<uint32_t>(::KEYED_HASH));
  // The preset parameter sets' flag words are pinned to fixed values.
  EXPECT_EQ(b3::COMPRESS_PARAMS_SINGLE_BLOCK_KEYED.flags, 27u);
  EXPECT_EQ(b3::COMPRESS_PARAMS_INNER_NODE.flags, 20u);
  EXPECT_EQ(b3::COMPRESS_PARAMS_ROOT.flags, 28u);
}

// Round r reads message word MSG_SCHEDULE[r][i] of the original block at position i.
TEST(Blake3Core, PermutationReproducesMessageSchedule) {
  uint32_t order[16];
  // order starts as the identity, so after r permutations order[i] names the original word now at
  // position i.
  for (uint32_t i = 0; i < 16; ++i) order[i] = i;
  for (int r = 0; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(order[i], MSG_SCHEDULE[r][i]) << "round " << r << " word " << i;
    b3::permute(order);
  }
}

TEST(Blake3Core, CompressMatchesLibraryCompressions) {
  const uint64_t counters[] = {0, 1, 0xFFFFFFFFull, 0x100000005ull, 0xFEDCBA9876543210ull};
  const uint8_t block_lens[] = {0, 1, 33, 63, 64};
  const uint8_t flag_sets[] = {0, 1, 2, 3, 4, 8, 11, 16, 17, 18, 20, 27, 28};
  // 5 counters, 5 lengths and 13 flag sets give 325 cases; the case number salts both block and
  // key, so each case differs.
  uint32_t case_number = 0;
  for (uint64_t counter : counters) {
    for (uint8_t block_len : block_lens) {
      for (uint8_t flags : flag_sets) {
        ++case_number;
        auto block = pattern_bytes(64, case_number);
        Key key = pattern_key(case_number);
        auto cv = key_words(key);
        uint32_t m[16];
        b3::load_words_le(block.data(), m, 16);

        uint32_t full[16];
        // compress yields all 16 output words, the form that blake3_compress_xof writes as 64
        // bytes.
        b3::compress(cv.data(), m, block_len, counter, flags, full);
        uint8_t expected_full[64];
        blake3_compress_xof(cv.data(), block.data(), block_len, counter, flags, expected_full);
        ASSERT_EQ(hex_words(full, 16), test::to_hex(expected_full))
            << "counter " << counter << " len " << int(block_len) << " flags " << int(flags);

        uint32_t ours[8];
        // compress_cv yields only the 8 chaining words, compared with the library's in-place
        // update of a copy of cv.
        b3::compress_cv(cv.data(), m, block_len, counter, flags, ours);
        auto theirs = cv;
        blake3_compress_in_place(theirs.data(), block.data(), block_len, counter, flags);
        ASSERT_EQ(hex_words(ours, 8), hex_words(theirs.data(), 8));
      }
    }
  }
}

// blake3_hash_many is the library's multi-buffer path for chunks and parents.
TEST(Blake3Core, ChunkAndParentMatchHashMany) {
  constexpr size_t kChunks = 37;
  // Chunk 16 gets counter 0xFFFFFFF0 + 16 = 2^32, so the high counter word changes partway through
  // the batch.
  const uint64_t first_counter = 0xFFFFFFF0ull;  // the counter crosses 2^32 inside the batch
  auto data = pattern_bytes(kChunks * b3::kChunkLen, 5);
  Key key = pattern_key(9);
  auto kw = key_words(key);

  std::vector<const uint8_t*> inputs;
  for (size_t c = 0; c < kChunks; ++c) inputs.push_back(data.data() + c * b3::kChunkLen);
  std::vector<uint8_t> expected(kChunks * 32);
  // true makes the library add the chunk index to the counter, matching first_counter + c below.
  blake3_hash_many(inputs.data(), kChunks, b3::kBlocksPerChunk, kw.data(), first_counter, true, ::KEYED_HASH,
                   ::CHUNK_START, ::CHUNK_END, expected.data());
  std::vector<uint32_t> leaves(kChunks * 8);
  for (size_t c = 0; c < kChunks; ++c) {
    b3::chunk_cv(kw.data(), inputs[c], first_counter + c, b3::KEYED_HASH, &leaves[c * 8]);
    ASSERT_EQ(hex_words(&leaves[c * 8], 8), test::to_hex(std::span(expected).subspan(c * 32, 32))) << c;
  }

  // Parents of leaf pairs: hash_many with one block per input, the library's parent form.
  std::vector<uint8_t> leaf_bytes(leaves.size() * 4);
  b3::store_words_le(leaves.data(), leaf_bytes.data(), static_cast<uint32_t>(leaves.size()));
  std::vector<const uint8_t*> pairs;
  // Pairs start at even leaves while a partner exists: 37 leaves give 18 pairs, and leaf 36 is
  // left out.
  for (size_t p = 0; p + 1 < kChunks; p += 2) pairs.push_back(leaf_bytes.data() + p * 32);
  std::vector<uint8_t> expected_parents(pairs.size() * 32);
  // Counter 0, no increment and no start or end flags: a parent block takes none of a chunk's
  // framing.
  blake3_hash_many(pairs.data(), pairs.size(), 1, kw.data(), 0, false, ::KEYED_HASH | ::PARENT, 0, 0,
                   expected_parents.data());
  for (size_t p = 0; p < pairs.size(); ++p) {
    uint32_t parent[8];
    b3::parent_cv(kw.data(), &leaves[2 * p * 8], &leaves[(2 * p + 1) * 8], b3::KEYED_HASH, parent);
    ASSERT_EQ(hex_words(parent, 8), test::to_hex(std::span(expected_parents).subspan(p * 32, 32))) << p;
  }
}

// Standard BLAKE3 trees built from the core equal the hashes of independent implementations.
class Blake3CoreOracle : public ::testing::Test {
 protected:
  // Holds the temporary files that the oracle calls use.
  test::TempDir dir_;
};

// Root of n whole chunks: BLAKE3's left-heavy tree, which for the sizes below is
// the pairing of neighbours with an odd last node carried up.
std::array<uint32_t, 8> tree_root(const std::vector<uint8_t>& data, const uint32_t key[8], uint32_t mode) {
  // Trailing bytes past the last whole chunk are dropped; each leaf's counter is its chunk index,
  // starting from 0.
  size_t n = data.size() / b3::kChunkLen;
  std::vector<std::array<uint32_t, 8>> level(n);
  for (size_t c = 0; c < n; ++c) b3::chunk_cv(key, data.data() + c * b3::kChunkLen, c, mode, level[c].data());
  while (level.size() > 2) {
    std::vector<std::array<uint32_t, 8>> next;
    for (size_t i = 0; i + 1 < level.size(); i += 2) {
      next.emplace_back();
      b3::parent_cv(key, level[i].data(), level[i + 1].data(), mode, next.back().data());
    }
    // Example with 5 chunks: 5 nodes become 3 (two parents plus chunk 4), then 2, and the parent
    // of those two is the root.
    if (level.size() % 2 == 1) next.push_back(level.back());
    level.swap(next);
  }
  // at() throws out_of_range when data holds fewer than 2 chunks, since the root needs two
  // children.
  const std::array<uint32_t, 8> left = level.at(0);
  const std::array<uint32_t, 8> right = level.at(1);
  std::array<uint32_t, 8> root{};
  b3::parent_root(key, left.data(), right.data(), mode, root.data());
  return root;
}

TEST_F(Blake3CoreOracle, KeyedTreesMatchB3sumAndPython) {
  Key key = pattern_key(77);
  auto kw = key_words(key);
  // Sizes 3 and 5 exercise the carried odd node; the salt follows the size, so each input differs.
  for (size_t chunks : {2u, 3u, 4u, 5u, 8u}) {
    auto data = pattern_bytes(chunks * b3::kChunkLen, static_cast<uint32_t>(chunks));
    auto root = tree_root(data, kw.data(), b3::KEYED_HASH);
    std::string ours = hex_words(root.data(), 8);
    EXPECT_EQ(ours, test::b3sum_keyed_hex(dir_, data, key)) << chunks << " chunks";
    EXPECT_EQ(ours, test::python_blake3_hex(dir_, data, &key)) << chunks << " chunks";
  }
}

TEST_F(Blake3CoreOracle, UnkeyedTreeMatchesPython) {
  uint32_t iv[8];
  b3::load_iv(iv);
  auto data = pattern_bytes(3 * b3::kChunkLen, 3);
  // The IV takes the key's place and mode 0 adds no keyed flag, as unkeyed BLAKE3 does.
  auto root = tree_root(data, iv, 0);
  EXPECT_EQ(hex_words(root.data(), 8), test::python_blake3_hex(dir_, data));
}

TEST_F(Blake3CoreOracle, SingleBlockRootIsTheStandardHash) {
  Key key = pattern_key(3);
  auto kw = key_words(key);
  uint32_t iv[8];
  b3::load_iv(iv);
  for (uint32_t length : {0u, 1u, 32u, 63u, 64u}) {
    auto message = pattern_bytes(length, length);
    // The block is zero-padded to 64 bytes; the length argument tells the core how many of those
    // bytes count.
    uint8_t padded[64] = {};
    if (length > 0) std::memcpy(padded, message.data(), length);
    uint32_t m[16];
    b3::load_words_le(padded, m, 16);
    uint32_t keyed[8];
    uint32_t plain[8];
    b3::single_block_root(kw.data(), m, length, b3::KEYED_HASH, keyed);
    b3::single_block_root(iv, m, length, 0, plain);
    EXPECT_EQ(hex_words(keyed, 8), test::b3sum_keyed_hex(dir_, message, key)) << length;
    EXPECT_EQ(hex_words(keyed, 8), test::python_blake3_hex(dir_, message, &key)) << length;
    EXPECT_EQ(hex_words(plain, 8), test::python_blake3_hex(dir_, message)) << length;
  }
}

}  // namespace
}  // namespace korvane
