// The DEBUG line the proof worker writes for every encoded proof.
#include "pool/proof_task.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ProofTask, PlainproofLine) {
  ProofTask task;
  task.host_proof = std::make_shared<std::vector<uint8_t>>(1000);
  task.job_key_hex = std::string(64, 'a');
  task.gpu_a_root.fill(0x01);
  task.gpu_b_root.fill(0x02);
  task.gpu_a_noise_seed.fill(0x03);
  task.gpu_b_noise_seed.fill(0xfe);
  task.start_ns = 1'000'000'000;
  task.fill_ns = 1'250'000'000;
  const int64_t sync = 1'251'500'000;  // 1.5 ms after the fill
  const int64_t t0 = 2'000'000'000;
  const int64_t t1 = 2'000'000'123;
  std::string expected = "plainproof backend=gpu raw_bytes=1000 b64_chars=1336 job_key=" + std::string(64, 'a');
  auto repeat = [](const char* byte) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += byte;
    return out;
  };
  expected += " gpu_a_root=" + repeat("01") + " gpu_b_root=" + repeat("02") + " gpu_a_noise_seed=" + repeat("03") +
              " gpu_b_noise_seed=" + repeat("fe") +
              " compact_d2h_seconds=0.0015 gpu_proof_seconds=1 b64_seconds=1.23e-07";
  EXPECT_EQ(plainproof_line(task, 1336, sync, t0, t1), expected);

  task.debug_transcript = true;
  task.cpu_replay_kernel_hash.fill(0x10);
  task.cpu_rank_local_hash.fill(0x11);
  task.kernel_transcript_hash.fill(0x12);
  task.kernel_transcript.fill(0xab);
  task.cpu_transcript.fill(0xcd);
  task.kernel_transcript_match = "match";
  EXPECT_EQ(plainproof_line(task, 1336, sync, t0, t1),
            expected + " cpu_replay_kernel_hash=" + repeat("10") + " cpu_rank_local_hash=" + repeat("11") +
                " kernel_transcript_hash=" + repeat("12") + " kernel_transcript=" + repeat("ab") + repeat("ab") +
                " cpu_transcript=" + repeat("cd") + repeat("cd") + " kernel_transcript_match=match");
}

}  // namespace
}  // namespace korvane
