// What becomes of a share at the loopback pool: accepted shares are logged and
// feed the share-rate meter, refused and lost ones are dropped (a lost one is
// never sent again), stop ends even when the pool is down, and a proof copied
// on a stream is awaited through its event.
#include "driver/share_rate_meter.h"
#include "pool/submitter_support.h"

#include "app/cuda_owners.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane {
namespace {

using namespace korvane::testing;

constexpr double kTwo32 = 4294967296.0;
const std::string kJobThenSubmit = R"({"op":"params"},{"op":"handshake"},{"op":"difficulty","value":3},)"
                                   R"({"op":"notify"},{"op":"expect","method":"mining.submit","reply":)";

struct Outcome {
  const char* name;
  std::vector<std::string> connections;  // scripts; later connections serve
  int shares;
  std::vector<std::string> share_info;   // INFO share messages
  std::vector<std::string> share_warn;   // WARN share messages
  std::vector<std::string> pool_warn;    // WARN pool message patterns
  int accepted;                          // shares that reach the meter
  size_t connections_used;
  size_t submits_received;
};

TEST(SubmitterAtThePool, EachReplyHasItsOutcome) {
  const std::string refused_pattern =
      "submit_error job=job1 error=\"Stratum error response: *share refused by test pool*\" "
      "action=drop_share_keep_conn";
  const std::string lost_pattern = "connection_lost phase=submit job=job1 error=* action=reconnect_drop_ambiguous_share";
  const Outcome outcomes[] = {
      {"accepted", {"[" + kJobThenSubmit + R"("ok"},{"op":"serve"}])"}, 1, {"submitted job=job1"}, {}, {}, 1, 1, 1},
      {"result false without an error counts as submitted",
       {"[" + kJobThenSubmit + R"({"line":"{\"id\":{id},\"result\":false,\"error\":null}"}},{"op":"serve"}])"},
       1, {"submitted job=job1"}, {}, {}, 1, 1, 1},
      {"refused: dropped, the connection is kept",
       {"[" + kJobThenSubmit + R"("error"},{"op":"serve"}])"}, 2, {"submitted job=job1"},
       {"dropped reason=stratum_reconnect"}, {refused_pattern}, 1, 1, 2},
      {"lost to a reconnect: dropped and never sent again",
       {"[" + kJobThenSubmit + R"("close"}])"}, 1, {}, {"dropped reason=stratum_reconnect"}, {lost_pattern}, 0, 2, 1},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    PoolSession session(scenario(o.connections));
    const MiningJob job = session.client.wait_job();
    ASSERT_GT(job.difficulty, 2.9);
    ShareRateMeter meter;
    CapturedLogs logs;
    {
      AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test",
                                                [&](const MiningJob& j) { record_submitted_share(meter, j); });
      submitter.set_active_job(job);
      for (int i = 0; i < o.shares; ++i) {
        submitter.reserve_proof_buffer();
        submitter.enqueue(host_task(job));
        submitter.wait_idle();
      }
      submitter.stop();
      submitter.rethrow_if_failed();
    }
    logs.finish();
    EXPECT_EQ(log_messages(logs.out(), "INFO", "share"), o.share_info);
    EXPECT_EQ(log_messages(logs.err(), "WARN", "share"), o.share_warn);
    const std::vector<std::string> pool_warn = pool_messages(logs.err(), "WARN");
    ASSERT_EQ(pool_warn.size(), o.pool_warn.size()) << logs.err();
    for (size_t i = 0; i < pool_warn.size(); ++i) EXPECT_TRUE(glob_match(pool_warn[i], o.pool_warn[i])) << pool_warn[i];
    EXPECT_EQ(meter.total_work(), o.accepted * job.difficulty * kTwo32);
    EXPECT_EQ(session.pool.events("accept").size(), o.connections_used);
    EXPECT_EQ(session.submits().size(), o.submits_received);
  }
}

TEST(SubmitterAtThePool, StopEndsWhenThePoolIsDown) {
  // The pool drops the connection at the first share and refuses every later
  // one. The client backs off on the real clock: 250, 500, 1000, 2000 ms.
  PoolSession session(
      scenario({"[" + kJobThenSubmit + R"("close"}])"}, R"([{"op":"close"}])"));
  CapturedLogs logs;
  AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {});
  for (const char* id : {"a", "b", "c"}) {
    submitter.reserve_proof_buffer();
    submitter.enqueue(host_task(make_job(id, 1)));
  }
  // Four failed reconnects: the client now sleeps 2000 ms before the fifth.
  ASSERT_TRUE(wait_until([&] { return session.pool.events("accept").size() >= 5; }));
  bool ended = false;
  {
    Background stopping([&] { submitter.stop(); });
    ended = stopping.finish(std::chrono::milliseconds(1000));
    // Were stop waiting for the pool, this lets it end so that the test fails instead of hanging.
    if (!ended) session.client.stop_reconnecting();
  }
  logs.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(log_messages(logs.err(), "WARN", "share"),
            (std::vector<std::string>{"dropped reason=pool_unavailable_at_stop job=a generation=1",
                                      "dropped reason=pool_unavailable_at_stop job=b generation=1",
                                      "dropped reason=pool_unavailable_at_stop job=c generation=1"}));
  EXPECT_EQ(session.submits().size(), 1u);
  EXPECT_EQ(thrown_text([&] { submitter.rethrow_if_failed(); }), "");
  EXPECT_TRUE(session.client.reconnecting_stopped());
}

// On a device (the CPU device in the cpu tree): the proof bytes come by an
// asynchronous copy on a stream, and the task carries the event recorded after
// it; both workers select device 0 first.
TEST(SubmitterAtThePool, AwaitsTheProofCopyThroughItsEvent) {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices < 1) GTEST_SKIP() << "no CUDA device";
  check_cuda(cudaSetDevice(0), "test cudaSetDevice");
  PoolSession session(scenario({}, kServeScript));
  CudaStream stream;
  create_stream(stream.slot(), "test stream");
  std::vector<uint8_t> source(64);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);

  ProofTask task = host_task(make_job("a", 1));
  task.host_proof->assign(64, 0);
  check_cuda(cudaMemcpyAsync(task.host_proof->data(), source.data(), source.size(), cudaMemcpyHostToHost,
                             stream.get()),
             "test copy");
  create_blocking_event(task.proof_event, "test event");
  check_cuda(cudaEventRecord(task.proof_event.get(), stream.get()), "test event record");

  AsyncEncodedPlainProofSubmitter submitter(&session.client, 0, "test", {});
  submitter.reserve_proof_buffer();
  submitter.enqueue(std::move(task));
  submitter.wait_idle();
  submitter.stop();
  submitter.rethrow_if_failed();
  ASSERT_EQ(session.submits().size(), 1u);
  EXPECT_NE(session.submits()[0].find(
                "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==\""),
            std::string::npos);
  check_cuda(cudaStreamSynchronize(stream.get()), "test stream drain");
}

}  // namespace
}  // namespace korvane
