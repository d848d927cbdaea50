#include "xk/host_blake3_hasher.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "proof/merkle_tree.h"
#include "proof/oracle.h"

extern "C" {
#include "blake3.h"
}

namespace korvane {
namespace {

using Key = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 32>;

std::vector<uint8_t> pattern_bytes(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + (i >> 10)) % 251);
  return bytes;
}

Key pattern_key() {
  Key key{};
  for (uint32_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 29 + 5);
  return key;
}

Digest library_hash(std::span<const uint8_t> data, const Key* key) {
  blake3_hasher h;
  if (key != nullptr) {
    blake3_hasher_init_keyed(&h, key->data());
  } else {
    blake3_hasher_init(&h);
  }
  blake3_hasher_update(&h, data.data(), data.size());
  Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Feeds data in pieces of random sizes (0 included) drawn from seed.
void update_in_pieces(HostBlake3Hasher& h, std::span<const uint8_t> data, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < data.size()) {
    const size_t piece = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 2500)(rng), data.size() - at);
    h.update(data.data() + at, piece);
    at += piece;
  }
}

// Lengths around blocks, chunks and subtree sizes.
const size_t kLengths[] = {0,    1,    63,   64,   65,   1023, 1024, 1025, 2047,  2048,  2049,
                           3072, 3073, 4096, 4113, 7168, 8192, 8193, 33825, 65536, 100003};

TEST(HostBlake3Hasher, EqualsTheLibraryInOneCallAndInRandomSplits) {
  const Key key = pattern_key();
  for (size_t length : kLengths) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> data = pattern_bytes(length);
    for (const Key* k : {static_cast<const Key*>(nullptr), &key}) {
      const Digest expected = library_hash(data, k);
      HostBlake3Hasher one = k ? HostBlake3Hasher(*k) : HostBlake3Hasher();
      one.update(data);
      EXPECT_EQ(one.finalize(), expected) << (k ? "keyed" : "plain");
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        HostBlake3Hasher split = k ? HostBlake3Hasher(*k) : HostBlake3Hasher();
        update_in_pieces(split, data, seed * 977 + static_cast<uint32_t>(length));
        EXPECT_EQ(split.finalize(), expected) << "split seed " << seed;
        EXPECT_EQ(split.lane_record(), one.lane_record()) << "split seed " << seed;
      }
    }
  }
}

// Python's blake3 package, for two lengths that span several chunks.
TEST(HostBlake3Hasher, EqualsPythonBlake3) {
  const Key key = pattern_key();
  test::TempDir dir;
  for (size_t length : {size_t{2049}, size_t{33825}}) {
    const std::vector<uint8_t> data = pattern_bytes(length);
    HostBlake3Hasher keyed(key);
    keyed.update(data);
    EXPECT_EQ(test::to_hex(keyed.finalize()), test::python_blake3_hex(dir, data, &key)) << length;
    HostBlake3Hasher plain;
    plain.update(data);
    EXPECT_EQ(test::to_hex(plain.finalize()), test::python_blake3_hex(dir, data)) << length;
  }
}

TEST(HostBlake3Hasher, FinalizeLeavesTheStateAndAbsorbingContinues) {
  const std::vector<uint8_t> data = pattern_bytes(5000);
  HostBlake3Hasher h;
  h.update(data.data(), 3000);
  const Digest first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  EXPECT_EQ(first, library_hash(std::span(data).first(3000), nullptr));
  HostBlake3Hasher copy = h;  // an independent hasher
  h.update(data.data() + 3000, 2000);
  EXPECT_EQ(h.finalize(), library_hash(data, nullptr));
  EXPECT_EQ(copy.finalize(), first);
}

TEST(HostBlake3Hasher, StateTable) {
  struct Row {
    uint64_t length;
    uint64_t counter;
    int32_t blocks;
    int32_t buffer_length;
    uint32_t stack_length;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 0},          {1, 0, 0, 1, 0},      {64, 0, 0, 64, 0},     {65, 0, 1, 1, 0},
      {1024, 0, 15, 64, 0},     {1025, 1, 0, 1, 1},   {2048, 1, 15, 64, 1},  {2049, 2, 0, 1, 1},
      {3073, 3, 0, 1, 2},       {4097, 4, 0, 1, 1},
      // m*k - 16 zero bytes with m*k a multiple of 1024 (N chunks): N - 1, 15, 48, popcount(N - 1).
      {256 * 4096 - 16, 1023, 15, 48, 10},  {7 * 1024 - 16, 6, 15, 48, 2},
  };
  const Key key = pattern_key();
  uint32_t key_words[8];
  blake3::load_words_le(key.data(), key_words, 8);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    HostBlake3Hasher h(key);
    const std::vector<uint8_t> data(r.length, 0);
    h.update(data);
    const xk_blake3::StreamState& s = h.state();
    EXPECT_EQ(s.counter, r.counter);
    EXPECT_EQ(s.blocks, r.blocks);
    EXPECT_EQ(s.buffer_length, r.buffer_length);
    EXPECT_EQ(s.stack_length, r.stack_length);
    EXPECT_EQ(s.stack_length, static_cast<uint32_t>(std::popcount(s.counter)));
    EXPECT_EQ(s.flags, blake3::KEYED_HASH);
    if (r.length == 0) {
      EXPECT_EQ(0, std::memcmp(s.cv, key_words, sizeof key_words));  // a new chunk starts from the key
    }
  }
  // 2049 bytes: the one stack entry is the parent of chunks 0 and 1.
  HostBlake3Hasher h(key);
  const std::vector<uint8_t> zeros(2049, 0);
  h.update(zeros);
  uint32_t c0[8], c1[8], parent[8];
  blake3::chunk_cv(key_words, zeros.data(), 0, blake3::KEYED_HASH, c0);
  blake3::chunk_cv(key_words, zeros.data() + 1024, 1, blake3::KEYED_HASH, c1);
  blake3::parent_cv(key_words, c0, c1, blake3::KEYED_HASH, parent);
  EXPECT_EQ(0, std::memcmp(h.state().stack[0], parent, sizeof parent));
}

// The lane record is the BLAKE3 library's blake3_hasher, field by field, after
// the same input in one call. Lengths that are a multiple of 2048 are left out:
// there the library hashes the last chunks ahead as a whole subtree and keeps
// no chunk open (both still finalise to the same hash). The export's lengths,
// m*k - 16, always leave a partial chunk.
TEST(HostBlake3Hasher, LaneRecordEqualsTheLibraryHasher) {
  static_assert(sizeof(blake3_hasher) == xk_blake3::kRecordBytes);
  const Key key = pattern_key();
  std::vector<size_t> lengths = {256 * 4096 - 16, 512 * 4096 - 16, 13 * 1024 - 16};
  for (size_t length : kLengths) {
    if (length == 0 || length % 2048 != 0) lengths.push_back(length);
  }
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> data = pattern_bytes(length);
    blake3_hasher lib;
    std::memset(&lib, 0, sizeof lib);
    blake3_hasher_init_keyed(&lib, key.data());
    blake3_hasher_update(&lib, data.data(), data.size());
    HostBlake3Hasher h(key);
    h.update(data);
    const auto record = h.lane_record();
    EXPECT_EQ(0, std::memcmp(record.data() + 0, lib.key, 32)) << "key";
    EXPECT_EQ(0, std::memcmp(record.data() + 32, lib.chunk.cv, 32)) << "chunk cv";
    uint64_t counter = 0;
    std::memcpy(&counter, record.data() + 64, 8);
    EXPECT_EQ(counter, lib.chunk.chunk_counter);
    EXPECT_EQ(record[136], lib.chunk.buf_len);
    EXPECT_EQ(0, std::memcmp(record.data() + 72, lib.chunk.buf, lib.chunk.buf_len)) << "buffer";
    EXPECT_EQ(record[137], lib.chunk.blocks_compressed);
    EXPECT_EQ(record[138], lib.chunk.flags);
    EXPECT_EQ(record[144], lib.cv_stack_len);
    EXPECT_EQ(0, std::memcmp(record.data() + 145, lib.cv_stack, 32u * lib.cv_stack_len)) << "stack";
    // Everything else of the record is zero.
    for (uint32_t i = 72 + record[136]; i < 136; ++i) ASSERT_EQ(record[i], 0) << i;
    for (uint32_t i = 139; i < 144; ++i) ASSERT_EQ(record[i], 0) << i;
    for (uint32_t i = 145 + 32u * record[144]; i < record.size(); ++i) ASSERT_EQ(record[i], 0) << i;
  }
}

// What the seed kernel does with a lane: the record of the zero prefix of A,
// continued with the 16-byte tail and finalised, is the one-pass keyed hash of
// A, which is also the keyed Merkle root of A.
TEST(HostBlake3Hasher, RecordContinuedWithTheTailIsTheRootOfA) {
  const Key key = pattern_key();
  for (uint64_t bytes : {uint64_t{256 * 4096}, uint64_t{3 * 1024}, uint64_t{5 * 1024 + 512}}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> a(bytes, 0);
    for (int i = 0; i < 16; ++i) a[bytes - 16 + i] = static_cast<uint8_t>(0xa0 + i * 3);
    std::vector<uint8_t> records(2 * xk_blake3::kRecordBytes);
    export_lane_hasher_states(a.data(), bytes - 16, key, records.data(), 2);
    ASSERT_EQ(0, std::memcmp(records.data(), records.data() + xk_blake3::kRecordBytes, xk_blake3::kRecordBytes));

    xk_blake3::StreamState lane{};
    xk_blake3::stream_from_record(lane, records.data() + xk_blake3::kRecordBytes);
    xk_blake3::stream_update(lane, a.data() + bytes - 16, 16);
    uint32_t root_words[8];
    xk_blake3::stream_finalize(lane, root_words);
    Digest root{};
    blake3::store_words_le(root_words, root.data(), 8);

    HostBlake3Hasher one_pass(key);
    one_pass.update(a);
    EXPECT_EQ(root, one_pass.finalize());
    EXPECT_EQ(root, library_hash(a, &key));
    // The Merkle root zero-extends a partial last chunk; A is whole chunks.
    if (bytes % 1024 == 0) {
      EXPECT_EQ(root, build_merkle_tree(a, key).root());
    }
  }
}

TEST(HostBlake3Hasher, ExportWritesCountRecords) {
  const Key key = pattern_key();
  const std::vector<uint8_t> data = pattern_bytes(3000);
  std::vector<uint8_t> out(3 * xk_blake3::kRecordBytes + 1, 0xee);
  export_lane_hasher_states(data.data(), data.size(), key, out.data(), 0);
  export_lane_hasher_states(data.data(), data.size(), key, out.data(), -5);
  for (uint8_t b : out) ASSERT_EQ(b, 0xee);
  export_lane_hasher_states(data.data(), data.size(), key, out.data(), 3);
  HostBlake3Hasher h(key);
  h.update(data);
  const auto record = h.lane_record();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, std::memcmp(out.data() + i * record.size(), record.data(), record.size())) << i;
  }
  EXPECT_EQ(out.back(), 0xee);
}

}  // namespace
}  // namespace korvane
