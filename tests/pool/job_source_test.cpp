// The job source of the serial loop against the loopback pool: the cached job
// serves refresh_attempts attempts, then the client is polled; only the first
// call waits; a poll sees the newest job even while another thread holds the
// client; a poll that finds no job keeps the cached job and the counter, so the
// next call polls again.
#include "pool/job_source.h"
#include "pool/submitter_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane {
namespace {

using namespace korvane::testing;

TEST(JobSource, PollsEveryRefreshAttemptsAndKeepsTheJobWhenAPollFails) {
  // Each share the test sends makes the pool send something while the reply
  // waits: job2; job3 and a challenge; a new profile that withdraws the job.
  const std::string script =
      R"([{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job1"},)"
      R"({"op":"expect","method":"mining.submit","reply":"defer"},{"op":"notify","job_id":"job2"},{"op":"flush"},)"
      R"({"op":"expect","method":"mining.submit","reply":"defer"},{"op":"notify","job_id":"job3"},)"
      R"({"op":"challenge","difficulty":4},{"op":"flush"},)"
      R"({"op":"expect","method":"mining.submit","reply":"defer"},{"op":"params","k":8192},{"op":"flush"},)"
      R"({"op":"serve"}])";
  Gate solver;
  StratumHooks hooks;
  hooks.solve_challenge = [&](const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                              std::chrono::steady_clock::time_point deadline) {
    solver.wait();  // holds the client's I/O mutex inside the submission
    return cpu_solve_challenge(seed, difficulty, deadline);
  };
  PoolSession session(scenario({script}), hooks);
  const GateOpener opener{{&solver}};
  AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {});
  Config config = pool_config(session.pool.port());
  config.stratum_job_refresh_attempts = 3;
  JobSource source;
  source.config = &config;
  source.client = &session.client;
  source.submitter = &submitter;

  // The first call waits for the job and makes it active.
  EXPECT_EQ(refresh_job(source).job_id, "job1");
  EXPECT_TRUE(source.have_job);
  EXPECT_EQ(source.refresh_counter, 0);
  EXPECT_EQ(submitter.snapshot().active_job_id, "job1");

  // job2 reaches the client during a submission; below 3 attempts nobody asks.
  session.client.submit(source.current_job, "AAAA");
  for (const int32_t counter : {0, 1, 2}) {
    source.refresh_counter = counter;
    EXPECT_EQ(refresh_job(source).job_id, "job1");
    EXPECT_EQ(source.refresh_counter, counter);
  }
  source.refresh_counter = 3;
  EXPECT_EQ(refresh_job(source).job_id, "job2");
  EXPECT_EQ(source.refresh_counter, 0);
  EXPECT_EQ(source.current_job.job_id, "job2");
  EXPECT_EQ(submitter.snapshot().active_generation, 2u);

  // A submission holds the client (parked in the challenge solver) after it
  // read job3: the poll does not wait for it and still hands out job3.
  {
    Background submitting([&] { session.client.submit(source.current_job, "BBBB"); });
    ASSERT_TRUE(solver.wait_reached());
    source.refresh_counter = 5;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(refresh_job(source).job_id, "job3");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(source.refresh_counter, 0);
    EXPECT_EQ(submitter.snapshot().active_job_id, "job3");
    EXPECT_FALSE(submitting.done());
    solver.release();
    ASSERT_TRUE(submitting.finish());
    EXPECT_EQ(submitting.error(), "");
  }

  // A new profile withdraws the client's job: the poll finds none and the call
  // returns the cached job at once instead of waiting for another.
  session.client.submit(source.current_job, "CCCC");
  source.refresh_counter = 3;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_job(source).job_id, "job3");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(source.refresh_counter, 3);
  EXPECT_EQ(submitter.snapshot().active_generation, 3u);
  submitter.stop();
}

TEST(JobSource, OfflineJobWithoutPoolOrGateway) {
  Config config;
  config.dry_run = true;
  JobSource source;
  source.config = &config;
  source.offline = true;
  source.offline_job.m = 256;
  source.offline_job.job_id = "offline";
  for (int i = 0; i < 3; ++i) {
    const MiningJob job = refresh_job(source);
    EXPECT_EQ(job.m, 256);
    EXPECT_EQ(job.job_id, "offline");
  }
  EXPECT_FALSE(source.have_job);
}

}  // namespace
}  // namespace korvane
