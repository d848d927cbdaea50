#include "proof/challenge_solver.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "oracle.h"
#include "proof/challenge_predicate.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane {
namespace {

using Seed = std::array<uint8_t, 32>;

Seed test_seed(uint8_t first) {
  Seed seed{};
  for (uint32_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(first * 7 + i * 13);
  return seed;
}

std::vector<uint8_t> message(const Seed& seed, uint64_t nonce) {
  std::vector<uint8_t> bytes(seed.begin(), seed.end());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
  return bytes;
}

// Leading zero bits of a hex digest, most significant bit of byte 0 first.
uint32_t leading_zero_bits(const std::string& hex) {
  uint32_t bits = 0;
  for (char digit : hex) {
    const uint32_t value = static_cast<uint32_t>(std::stoul(std::string(1, digit), nullptr, 16));
    if (value != 0) {
      for (uint32_t mask = 8; (value & mask) == 0; mask >>= 1) ++bits;
      return bits;
    }
    bits += 4;
  }
  return bits;
}

std::string thrown_text(uint32_t difficulty) {
  try {
    solve_blake3_challenge(test_seed(1), difficulty);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

void words_of(const Seed& seed, uint32_t out[8]) { blake3::load_words_le(seed.data(), out, 8); }

// The message is seed || nonce as 8 little-endian bytes, hashed with plain BLAKE3.
TEST(ChallengePredicate, HashIsBlake3OfSeedAndLittleEndianNonce) {
  test::TempDir dir;
  const Seed seed = test_seed(3);
  uint32_t seed_words[8];
  words_of(seed, seed_words);
  for (uint64_t nonce : {0ull, 1ull, 0x0102030405060708ull, ~0ull}) {
    uint32_t hash[8];
    challenge_hash(seed_words, nonce, hash);
    uint8_t bytes[32];
    blake3::store_words_le(hash, bytes, 8);
    EXPECT_EQ(test::to_hex(bytes), test::python_blake3_hex(dir, message(seed, nonce))) << nonce;
  }
}

TEST(ChallengePredicate, LeadingZeroBitsFromByteZeroMostSignificantFirst) {
  struct Case {
    std::vector<std::pair<int, uint8_t>> bytes;  // non-zero bytes of the hash
    uint32_t zero_bits;
  };
  const Case cases[] = {
      {{{0, 0x80}}, 0}, {{{0, 0x01}}, 7}, {{{1, 0x80}}, 8}, {{{1, 0x01}, {0, 0}}, 15},
      {{{5, 0x10}}, 43}, {{{31, 0x01}}, 255}, {{}, 256},
  };
  for (const Case& c : cases) {
    uint8_t bytes[32] = {};
    for (const auto& [at, value] : c.bytes) bytes[at] = value;
    uint32_t hash[8];
    blake3::load_words_le(bytes, hash, 8);
    SCOPED_TRACE(c.zero_bits);
    EXPECT_TRUE(has_leading_zero_bits(hash, 0));
    EXPECT_TRUE(has_leading_zero_bits(hash, c.zero_bits));
    if (c.zero_bits < 256) {
      EXPECT_FALSE(has_leading_zero_bits(hash, c.zero_bits + 1));
    }
  }
}

// Above 256 bits, and a negative pool difficulty passed on as uint32, fail before
// the device is touched: even where every CUDA step fails, this text comes first.
TEST(ChallengeSolver, DifficultyAbove256FailsFirst) {
  const std::string text = "BLAKE3 challenge difficulty exceeds 256 bits";
  EXPECT_EQ(thrown_text(257), text);
  EXPECT_EQ(thrown_text(static_cast<uint32_t>(int32_t{-1})), text);
  EXPECT_EQ(thrown_text(static_cast<uint32_t>(int32_t{-256})), text);
}

// Where no device is usable the first CUDA step, the seed allocation, fails with its label.
TEST(ChallengeSolver, FailedStepCarriesItsLabel) {
  if (test::device_usable()) GTEST_SKIP() << "a device is usable here";
  EXPECT_EQ(thrown_text(8).rfind("challenge seed cudaMalloc: ", 0), 0u) << thrown_text(8);
}

// A low difficulty is met in the first launch: the nonce lies in [0, 2^23) and
// Python's blake3 confirms its leading zero bits.
class ChallengeSolverKernel : public test::BlockOrderTest {};
KORVANE_BLOCK_ORDERS(ChallengeSolverKernel);

TEST_P(ChallengeSolverKernel, FindsANonceThatPythonConfirms) {
  test::TempDir dir;
  for (uint32_t difficulty : {0u, 9u}) {
    SCOPED_TRACE(difficulty);
    const Seed seed = test_seed(static_cast<uint8_t>(difficulty + 5));
    const uint64_t nonce = solve_blake3_challenge(seed, difficulty);
    EXPECT_LT(nonce, kChallengeNoncesPerLaunch);
    EXPECT_GE(leading_zero_bits(test::python_blake3_hex(dir, message(seed, nonce))), difficulty);
  }
}

// Each vector's nonce is the only one in [0, 2^24) whose hash has `difficulty`
// leading zero bits, and its hash has no more, so it is the answer whichever
// block runs first. Found once with Python's blake3 (f is test_seed's argument;
// f, d = 24, 23 for the second vector):
//   python3 -c "import blake3; f, d = 32, 23; s = bytes((f * 7 + 13 * i) % 256 for i in range(32));
//     print([n for n in range(1 << 24) if int.from_bytes(blake3.blake3(s + n.to_bytes(8, 'little'))
//     .digest()[:4], 'big') >> (32 - d) == 0])"
// The first lies above 2^20 + 256 of the first launch, beyond the reach of a
// grid whose blocks overlapped; the second lies as far into the second launch,
// which must search the next 2^23 nonces. The search is stopped after the
// launch that should have found the nonce.
struct SolvedVector {
  uint8_t seed;
  uint32_t difficulty;
  uint64_t nonce;
};
constexpr SolvedVector kSolvedVectors[] = {
    {32, 23, 5054023},   // launch 1, block 19742, thread 71
    {24, 23, 10330102},  // launch 2, 2^23 + 1941494
};

TEST_P(ChallengeSolverKernel, FindsTheOnlyNonceAcrossTheWholeLaunch) {
  for (const SolvedVector& v : kSolvedVectors) {
    SCOPED_TRACE(v.nonce);
    const uint64_t launches = v.nonce / kChallengeNoncesPerLaunch + 1;
    uint64_t ended = 0;
    try {
      const uint64_t nonce = solve_blake3_challenge(test_seed(v.seed), v.difficulty,
                                                    std::chrono::steady_clock::time_point::max(),
                                                    [&] { return ++ended == launches; });
      EXPECT_EQ(nonce, v.nonce);
      EXPECT_EQ(ended, launches - 1) << "launches that ended without a nonce";
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "no nonce within " << launches << " launch(es): " << e.what();
    }
  }
}

// A deadline that has passed ends the search after its launch (a difficulty of
// 200 bits is never met), with the deadline text.
TEST_P(ChallengeSolverKernel, StopsAtItsDeadline) {
  try {
    solve_blake3_challenge(test_seed(2), 200, std::chrono::steady_clock::now());
    ADD_FAILURE() << "a nonce was found";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kChallengeDeadlineText);
  }
}

// A stop ends the search at the end of the launch under way: asked during the
// second launch, the search ends after it, with the stop text.
TEST_P(ChallengeSolverKernel, StopsAfterTheLaunchThatSawTheStop) {
  int asked = 0;
  try {
    solve_blake3_challenge(test_seed(3), 200, std::chrono::steady_clock::time_point::max(),
                           [&asked] { return ++asked == 2; });
    ADD_FAILURE() << "a nonce was found";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kChallengeStoppedText);
  }
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace korvane
