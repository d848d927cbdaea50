#include <gtest/gtest.h>

#include <vector>

#include "oracle.h"
#include "proof/tile_transcript.h"
#include "proof/transcript.h"

namespace korvane {
namespace {

Hash32 pattern_key(uint32_t salt) {
  Hash32 key{};
  for (uint32_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 41 + salt);
  return key;
}

std::vector<uint32_t> words_of(const TranscriptBytes& bytes) {
  std::vector<uint32_t> words(16);
  blake3::load_words_le(bytes.data(), words.data(), 16);
  return words;
}

struct TileCase {
  const char* name;
  std::vector<uint8_t> a;  // packed rows of A
  std::vector<uint8_t> b;  // packed rows of B
  uint64_t rows;
  uint64_t cols;
  uint32_t k;
  uint32_t rank;
  std::vector<uint32_t> expected_words;  // the first words; the rest are zero
};

std::vector<uint32_t> ones_k17_words() {
  std::vector<uint32_t> words(16);
  words[0] = 8209;  // fold 17: 17 XOR rotl32(1, 13)
  for (uint32_t i = 1; i < 16; ++i) words[i] = i + 1;
  return words;
}

TEST(TileTranscript, WordExamples) {
  const std::vector<TileCase> cases = {
      {"one cell rank 1", {1, 2}, {3, 4}, 1, 1, 2, 1, {3, 11}},
      {"one cell rank 2", {1, 2}, {3, 4}, 1, 1, 2, 2, {11}},
      {"rank above k: no fold", {1, 2}, {3, 4}, 1, 1, 2, 3, {}},
      {"all ones, 17 folds", std::vector<uint8_t>(17, 1), std::vector<uint8_t>(17, 1), 1, 1, 17, 1, ones_k17_words()},
      {"-128 * -128 = +16384", {0x80}, {0x80}, 1, 1, 1, 1, {16384}},
      {"-1 * 1 = -1", {0xff}, {0x01}, 1, 1, 1, 1, {0xffffffffu}},
      // k == rank: one fold into word 0 = XOR of the final accumulators 1*3+2*4 = 11,
      // 1*5+2*6 = 17, 3*3+4*4 = 25, 3*5+4*6 = 39.
      {"2x2 tile k == rank", {1, 2, 3, 4}, {3, 4, 5, 6}, 2, 2, 2, 2, {11u ^ 17u ^ 25u ^ 39u}},
      {"empty tile", {}, {1, 2, 3, 4}, 0, 2, 2, 1, {}},
  };
  test::TempDir dir;
  const Hash32 key = pattern_key(3);
  for (const TileCase& c : cases) {
    OpeningIndices indices;
    indices.rows.resize(c.rows);
    indices.cols.resize(c.cols);
    TranscriptBytes transcript{};
    Hash32 hash = compute_tile_transcript(c.a, c.b, indices, key, c.k, c.rank, &transcript);
    std::vector<uint32_t> expected = c.expected_words;
    expected.resize(16, 0);
    EXPECT_EQ(words_of(transcript), expected) << c.name;
    // The hash is the standard keyed BLAKE3 of the 64 transcript bytes.
    EXPECT_EQ(test::to_hex(hash), test::b3sum_keyed_hex(dir, transcript, key)) << c.name;
  }
}

TEST(TileTranscript, FoldsRotateBeforeXor) {
  uint32_t words[16] = {};
  fold_transcript(words, 1, 0x80000001u);
  fold_transcript(words, 17, 5);
  EXPECT_EQ(words[0], 5u ^ 0x00003000u);  // rotl(0x80000001, 13) = 0x00003000
  fold_transcript(words, 16, 9);
  EXPECT_EQ(words[15], 9u);
}

TEST(TileTranscript, DeviceHashEqualsLibraryHash) {
  TranscriptBytes transcript{};
  for (uint32_t i = 0; i < 64; ++i) transcript[i] = static_cast<uint8_t>(i * 37 + 1);
  const Hash32 key = pattern_key(11);
  uint32_t words[16];
  uint32_t key_words[8];
  uint32_t out[8];
  blake3::load_words_le(transcript.data(), words, 16);
  blake3::load_words_le(key.data(), key_words, 8);
  transcript_hash_words(words, key_words, out);
  Hash32 device{};
  blake3::store_words_le(out, device.data(), 8);
  EXPECT_EQ(device, transcript_hash(transcript, key));
}

TEST(TileTranscript, RefusesRankZeroAndShortRows) {
  OpeningIndices indices;
  indices.rows = {0};
  indices.cols = {0, 1};
  const std::vector<uint8_t> row(4, 1);
  EXPECT_THROW(compute_tile_transcript(row, std::vector<uint8_t>(8, 1), indices, {}, 4, 0), std::runtime_error);
  EXPECT_THROW(compute_tile_transcript(row, row, indices, {}, 4, 1), std::runtime_error);
}

Hash32 words_to_bytes(std::initializer_list<uint32_t> words) {
  Hash32 bytes{};
  uint32_t w[8] = {};
  int i = 0;
  for (uint32_t v : words) w[i++] = v;
  blake3::store_words_le(w, bytes.data(), 8);
  return bytes;
}

TEST(ShareTest, ComparesUnsignedWordsFromTheTop) {
  struct Case {
    const char* name;
    Hash32 hash;
    Hash32 target;
    bool meets;
  };
  const Hash32 target = words_to_bytes({10, 20, 30, 40, 50, 60, 70, 80});
  const Case cases[] = {
      {"equal in all words meets", target, target, true},
      {"one larger in word 0 fails", words_to_bytes({11, 20, 30, 40, 50, 60, 70, 80}), target, false},
      {"one smaller in word 0 meets", words_to_bytes({9, 20, 30, 40, 50, 60, 70, 80}), target, true},
      {"word 7 decides over word 0", words_to_bytes({0xffffffffu, 20, 30, 40, 50, 60, 70, 79}), target, true},
      {"word 7 larger fails", words_to_bytes({0, 0, 0, 0, 0, 0, 0, 81}), target, false},
      {"top bit is large, not negative", words_to_bytes({0, 0, 0, 0, 0, 0, 0, 0x80000000u}),
       words_to_bytes({0, 0, 0, 0, 0, 0, 0, 0x7fffffffu}), false},
      {"top bit target", words_to_bytes({0, 0, 0, 0, 0, 0, 0, 0x7fffffffu}),
       words_to_bytes({0, 0, 0, 0, 0, 0, 0, 0x80000000u}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_meets_target(c.hash, c.target), c.meets) << c.name;
  // Byte 31 is the most significant byte of word 7.
  Hash32 high = target;
  high[31] = 0x01;
  EXPECT_FALSE(hash_meets_target(high, target));
}

}  // namespace
}  // namespace korvane
