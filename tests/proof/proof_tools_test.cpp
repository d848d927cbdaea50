#include "proof/proof_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "opening_verifier.h"
#include "oracle.h"
#include "proof/plain_proof.h"
#include "proof/test_operands.h"
#include "proof_reader.h"
#include "test_bytes.h"

namespace korvane {
namespace {

// The operands written from their definition: byte i of A is (i mod 127) - 63,
// of B (3i mod 127) - 63.
std::vector<uint8_t> operand(uint64_t length, uint64_t multiplier) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(static_cast<int64_t>((multiplier * i) % 127) - 63));
  }
  return bytes;
}

TEST(ProofTools, OperandsAndKeys) {
  std::vector<uint8_t> a(1000);
  std::vector<uint8_t> b(1000);
  fill_test_operand_a(a.data(), a.size());
  fill_test_operand_b(b.data(), b.size());
  EXPECT_EQ(a, operand(1000, 1));
  EXPECT_EQ(b, operand(1000, 3));
  EXPECT_EQ(static_cast<int8_t>(a[0]), -63);
  EXPECT_EQ(static_cast<int8_t>(a[126]), 63);
  EXPECT_EQ(static_cast<int8_t>(b[42]), 63);  // 3 * 42 = 126
  EXPECT_EQ(proof_self_test_key(), test::counting_key(0x00));
  EXPECT_EQ(proof_bench_key(), test::counting_key(0x20));
}

// The self-test line decodes (coreutils base64) to a 2336-byte proof of the
// 2 x 1024 operands whose roots are b3sum's keyed hashes under 0x00..0x1f and
// whose openings verify.
TEST(ProofTools, SelfTestLineDecodesToTheProof) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_proof_self_test(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::regex_match(out, std::regex("[A-Za-z0-9+/]+=*\n"))) << out;

  test::TempDir dir;
  const std::string text_file = dir.write_file("proof.b64", std::vector<uint8_t>(out.begin(), out.end()));
  const std::string decoded = test::run_command("base64 -d '" + text_file + "'");
  const std::vector<uint8_t> proof(decoded.begin(), decoded.end());
  ASSERT_EQ(proof.size(), 2336u);

  const Hash32 key = test::counting_key(0x00);
  const auto a = operand(2048, 1);
  const auto b = operand(2048, 3);
  test::ProofReader reader(proof);
  EXPECT_EQ(reader.u64(), 2u);
  EXPECT_EQ(reader.u64(), 2u);
  EXPECT_EQ(reader.u64(), 1024u);
  EXPECT_EQ(reader.u64(), 32u);
  const MatrixOpening opening_a = reader.opening();
  const MatrixOpening opening_b = reader.opening();
  EXPECT_TRUE(reader.at_end());

  EXPECT_EQ(test::to_hex(opening_a.root), test::b3sum_keyed_hex(dir, a, key));
  EXPECT_EQ(test::to_hex(opening_b.root), test::b3sum_keyed_hex(dir, b, key));
  EXPECT_EQ(opening_a.rows, std::vector<uint64_t>{0});
  EXPECT_EQ(opening_b.rows, std::vector<uint64_t>{1});
  EXPECT_EQ(opening_a.chunk_indices, std::vector<uint64_t>{0});
  EXPECT_EQ(opening_b.chunk_indices, std::vector<uint64_t>{1});
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 1024, opening_a.chunks.at(0).begin()));
  EXPECT_TRUE(std::equal(b.begin() + 1024, b.end(), opening_b.chunks.at(0).begin()));
  EXPECT_EQ(opening_a.root, test::root_from_opening(opening_a, key));
  EXPECT_EQ(opening_b.root, test::root_from_opening(opening_b, key));
}

TEST(ProofTools, BenchLinesOfTheSmallShape) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_proof_bench(64, 64, 1024, 128), 0);
  const std::string out = testing::internal::GetCapturedStdout();

  std::smatch match;
  ASSERT_TRUE(std::regex_match(out, match,
                               std::regex("proof_bench allocating A\\+B host matrices: 0\\.00012207 GiB\n"
                                          "proof_bench raw_bytes=69664 proof_hash=([0-9a-f]{64}) "
                                          "a_root=([0-9a-f]{64}) b_root=([0-9a-f]{64}) "
                                          "build_seconds=[0-9.e+-]+ maxrss_kb=[0-9]+\n")))
      << out;

  test::TempDir dir;
  const Hash32 key = test::counting_key(0x20);
  const auto a = operand(64 * 1024, 1);
  const auto b = operand(64 * 1024, 3);
  EXPECT_EQ(match[2].str(), test::b3sum_keyed_hex(dir, a, key));
  EXPECT_EQ(match[3].str(), test::b3sum_keyed_hex(dir, b, key));

  OpeningIndices indices;
  indices.rows = {0, 32};
  for (uint64_t c = 0; c < 64; ++c) indices.cols.push_back(c);
  const auto proof = encode_plain_proof(a, b, indices, key, {64, 64, 1024, 128});
  EXPECT_EQ(match[1].str(), test::python_blake3_hex(dir, proof));
}

TEST(ProofTools, BenchRefusesShapesWithoutItsRows) {
  struct Case {
    uint64_t m, n, k;
  };
  for (const Case& c : {Case{32, 64, 1024}, Case{33, 63, 1024}, Case{64, 64, 0}}) {
    testing::internal::CaptureStdout();
    try {
      run_proof_bench(c.m, c.n, c.k, 128);
      ADD_FAILURE() << "accepted m=" << c.m << " n=" << c.n << " k=" << c.k;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("proof_bench needs m >= 33, n >= 64 and k >= 1"), std::string::npos)
          << e.what();
    }
    // Refused before anything is printed or allocated.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_proof_bench(33, 64, 8, 1), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("proof_bench raw_bytes="), std::string::npos);
}

}  // namespace
}  // namespace korvane
