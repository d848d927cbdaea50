// "--gpu-proof-bench" run as a user would: the real binary on a small shape.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/spawn.h"
#include "proof/plain_proof.h"
#include "proof/proof_tools.h"
#include "proof/test_operands.h"
#include "support/device.h"

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_korvane;

// The proof hash the CPU encoder gives for the bench's operands, rows and key.
std::string expected_proof_hash(uint64_t m, uint64_t n, uint64_t k, uint64_t rank, uint64_t* bytes) {
  std::vector<uint8_t> a(m * k);
  std::vector<uint8_t> b(n * k);
  fill_test_operand_a(a.data(), a.size());
  fill_test_operand_b(b.data(), b.size());
  const std::vector<uint8_t> proof =
      encode_plain_proof(a, b, proof_bench_indices(), proof_bench_key(), ProofShape{m, n, k, rank});
  *bytes = proof.size();
  return hex32(proof_hash(proof).data());
}

// k = 100: A's row 32 spans chunks 3 and 4, and B (6400 bytes) ends in a
// partial chunk that rows 61 .. 63 open.
TEST(GpuProofBench, SmallShapeMatchesTheCpuProof) {
  const ChildResult r = run_korvane({"--gpu-proof-bench", "--m", "40", "--n", "64", "--k", "100", "--rank", "4"});
  if (!test::device_usable()) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("component=miner error=\"CUDA driver API unavailable: "), std::string::npos) << r.err;
    GTEST_SKIP() << "no CUDA device in this build: the bench fails at the driver, as checked";
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  uint64_t bytes = 0;
  const std::string hash = expected_proof_hash(40, 64, 100, 4, &bytes);
  const std::regex lines(
      ".* level=INFO ver=1\\.8\\.3 gpu=system component=cuda scheduling=blocking-sync\n"
      "mining_backend=[a-z0-9_]+\n"
      "gpu_proof_bench raw_bytes=" + std::to_string(bytes) + " cpu_raw_bytes=" + std::to_string(bytes) +
      " bytes_match=true first_mismatch=0 cpu_proof_hash=" + hash + " gpu_proof_hash=" + hash +
      " cpu_seconds=[0-9.e+-]+ gpu_seconds=[0-9.e+-]+ compact_d2h_seconds=[0-9.e+-]+\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace korvane
