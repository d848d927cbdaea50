// The submitter's limits and life cycle: one proof holds the GPU proof buffer,
// reservations wait at 256 queued shares, wait_idle, the order of stop, and
// worker failures (the first one wins and every later call rethrows it).
#include "pool/submitter_support.h"

#include "app/log.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <chrono>

namespace korvane {
namespace {

using namespace korvane::testing;

constexpr auto kStillBlocked = std::chrono::milliseconds(150);
const std::string kStopped = "encoded proof submitter has stopped";

TEST(SubmitterLimits, OneProofHoldsTheBufferUntilItsCopyWasAwaited) {
  PoolSession session(scenario({}, kServeScript));
  Gate taken;
  auto observer = [&](SubmitterPoint point, const MiningJob&) {
    if (point == SubmitterPoint::ProofTaken) taken.wait();
  };
  AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {}, observer);
  const GateOpener opener{{&taken}};
  submitter.reserve_proof_buffer();
  {
    // Neither a second reservation nor wait_idle returns while the first proof
    // holds the buffer, even after it was handed over.
    Background second([&] { submitter.reserve_proof_buffer(); });
    Background idle([&] { submitter.wait_idle(); });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(second.done());
    submitter.enqueue(host_task(make_job("a", 1)));
    ASSERT_TRUE(taken.wait_reached());
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(second.done());
    EXPECT_FALSE(idle.done());
    EXPECT_TRUE(submitter.snapshot().proof_buffer_busy);
    taken.release();
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.error(), "");
    // That wait may end in the moment between the two proofs, when nothing
    // held the buffer. Once the first share is through, the second reservation
    // is all that is left: a wait_idle begun now waits for it.
    ASSERT_TRUE(wait_until([&] {
      const SubmitterSnapshot now = submitter.snapshot();
      return session.submits().size() == 1 && now.submits_in_flight == 0 && now.queued_submits == 0;
    }));
    Background idle_again([&] { submitter.wait_idle(); });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(idle_again.done());
    submitter.enqueue(host_task(make_job("b", 1)));
    ASSERT_TRUE(idle_again.finish());
    ASSERT_TRUE(idle.finish());
    EXPECT_EQ(idle.error(), "");
    EXPECT_EQ(idle_again.error(), "");
  }
  EXPECT_EQ(session.submits().size(), 2u);
  submitter.stop();
}

// A submitter whose submit worker is held with a share of job "first" until
// the gate opens, and the queue behind it.
struct HeldSubmitter {
  HeldSubmitter()
      : submitter(&session.client, -1, "test", {}, [this](SubmitterPoint point, const MiningJob& job) {
          if (point == SubmitterPoint::SubmitTaken && job.job_id == "first") first_submit.wait();
        }) {}

  // Hands over the held share, then `queued` more of the same job; true once
  // the worker holds the first and the rest are queued.
  bool hold_and_queue(size_t queued) {
    submitter.set_active_job(make_job("first", 1));
    for (size_t i = 0; i <= queued; ++i) {
      submitter.reserve_proof_buffer();
      submitter.enqueue(host_task(make_job("first", 1)));
      if (i == 0 && !first_submit.wait_reached()) return false;
    }
    return wait_until([&] { return submitter.snapshot().queued_submits == queued; });
  }

  PoolSession session{scenario({}, kServeScript)};
  Gate first_submit;
  AsyncEncodedPlainProofSubmitter submitter;
  const GateOpener opener{{&first_submit}};  // released before the submitter stops
};

TEST(SubmitterLimits, ReservationWaitsAt256QueuedSharesAndIsGrantedAt255) {
  HeldSubmitter held;
  AsyncEncodedPlainProofSubmitter& submitter = held.submitter;
  Gate& first_submit = held.first_submit;
  ASSERT_TRUE(held.hold_and_queue(255));
  // 255 queued: granted.
  {
    Background at_255([&] { submitter.reserve_proof_buffer(); });
    const bool granted = at_255.finish();
    if (!granted) first_submit.release();  // so that the thread can end
    ASSERT_TRUE(granted);
    EXPECT_EQ(at_255.error(), "");
  }
  submitter.enqueue(host_task(make_job("first", 1)));
  ASSERT_TRUE(wait_until([&] { return submitter.snapshot().queued_submits == 256; }));
  // 256 queued: waits until the submit worker takes the next share.
  Background at_256([&] { submitter.reserve_proof_buffer(); });
  std::this_thread::sleep_for(kStillBlocked);
  EXPECT_FALSE(at_256.done());
  EXPECT_FALSE(submitter.snapshot().proof_buffer_busy);
  first_submit.release();
  ASSERT_TRUE(at_256.finish());
  EXPECT_EQ(at_256.error(), "");
  // Let what is still queued go as obsolete rather than through the pool.
  submitter.set_active_job(make_job("second", 2));
  submitter.enqueue(host_task(make_job("second", 2)));
  submitter.wait_idle();
  submitter.stop();
}

// Once the run is stopping, the mining thread waits no longer for the pool: a
// reservation at 256 queued shares is granted as soon as the proof buffer is
// free, and wait_idle returns once no proof reads the GPU buffers.
TEST(SubmitterLimits, AStopEndsTheWaitsForRoomAndForIdleness) {
  HeldSubmitter held;
  AsyncEncodedPlainProofSubmitter& submitter = held.submitter;
  ASSERT_TRUE(held.hold_and_queue(256));
  {
    Background full([&] { submitter.reserve_proof_buffer(); });
    Background idle([&] { submitter.wait_idle(); });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(full.done());
    EXPECT_FALSE(idle.done());
    submitter.stop_waiting();
    ASSERT_TRUE(full.finish());
    EXPECT_EQ(full.error(), "");
    submitter.enqueue(host_task(make_job("first", 1)));
    ASSERT_TRUE(idle.finish());
    EXPECT_EQ(idle.error(), "");
  }
  // The granted share goes beyond the limit once it is encoded (wait_idle).
  submitter.wait_idle();
  EXPECT_EQ(submitter.snapshot().queued_submits, 257u);
  // Let what is still queued go as obsolete rather than through the pool.
  submitter.set_active_job(make_job("second", 2));
  held.first_submit.release();
  submitter.stop();
}

TEST(SubmitterLimits, StopDrainsTheProofWorkerBeforeTheSubmitWorker) {
  PoolSession session(scenario({}, kServeScript));
  Gate last_encoded;
  auto observer = [&](SubmitterPoint point, const MiningJob& job) {
    if (point == SubmitterPoint::ProofEncoded && job.job_id == "c") last_encoded.wait();
  };
  AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {}, observer);
  const GateOpener opener{{&last_encoded}};
  for (const char* id : {"a", "b", "c"}) {
    submitter.reserve_proof_buffer();
    submitter.enqueue(host_task(make_job(id, 1)));
  }
  ASSERT_TRUE(last_encoded.wait_reached());
  ASSERT_TRUE(wait_until([&] { return session.submits().size() == 2; }));
  {
    // The submit worker has nothing queued while c is still being encoded; it
    // must outlive the proof worker to send c.
    Background stopping([&] { submitter.stop(); });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(stopping.done());
    last_encoded.release();
    ASSERT_TRUE(stopping.finish());
  }
  EXPECT_EQ(session.submits().size(), 3u);
  const SubmitterSnapshot after = submitter.snapshot();
  EXPECT_TRUE(after.closed);
  EXPECT_EQ(after.queued_proofs + after.queued_submits + after.proofs_in_flight + after.submits_in_flight, 0u);

  EXPECT_EQ(thrown_text([&] { submitter.reserve_proof_buffer(); }), kStopped);
  EXPECT_EQ(thrown_text([&] { submitter.enqueue(host_task(make_job("d", 1))); }), kStopped);
  EXPECT_EQ(thrown_text([&] { submitter.wait_idle(); }), kStopped);
  EXPECT_EQ(thrown_text([&] { submitter.set_active_job(make_job("e", 2)); }), "");
  EXPECT_EQ(thrown_text([&] { submitter.rethrow_if_failed(); }), "");
  submitter.stop();  // again: nothing left to join
}

// The callback of an accepted share throws: the submit worker fails.
const std::string kCallbackText = "share meter unavailable";
void failing_callback(const MiningJob&) { throw std::runtime_error(kCallbackText); }

// A submitter whose failing submit worker parks when it takes share "a", until
// the gate opens, against a pool that accepts every share.
struct ParkedAtShareA {
  PoolSession session{scenario({}, kServeScript)};
  Gate submit_a;
  AsyncEncodedPlainProofSubmitter submitter{&session.client, -1, "test", failing_callback,
                                            [this](SubmitterPoint point, const MiningJob& job) {
                                              if (point == SubmitterPoint::SubmitTaken && job.job_id == "a") {
                                                submit_a.wait();
                                              }
                                            }};
  const GateOpener opener{{&submit_a}};
};

TEST(SubmitterFailures, TheFirstFailureWinsAndEveryLaterCallRethrowsIt) {
  ParkedAtShareA parked;
  PoolSession& session = parked.session;
  Gate& submit_a = parked.submit_a;
  AsyncEncodedPlainProofSubmitter& submitter = parked.submitter;
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("a", 1)));
  ASSERT_TRUE(submit_a.wait_reached());

  const std::string proof_failure = "async encoded proof proof worker failed: async proof missing host buffer";
  {
    Background idle([&] { submitter.wait_idle(); });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(idle.done());
    submitter.reserve_proof_buffer();
    submitter.enqueue(host_task(make_job("b", 1), /*no_buffer=*/true));
    // The failure ends the wait and is what it throws.
    ASSERT_TRUE(idle.finish());
    EXPECT_EQ(idle.error(), proof_failure);
  }
  // Now the submit worker fails too; its text does not replace the first.
  submit_a.release();
  ASSERT_TRUE(wait_until([&] { return submitter.snapshot().submits_in_flight == 0; }));
  EXPECT_EQ(session.submits().size(), 1u);
  EXPECT_EQ(thrown_text([&] { submitter.rethrow_if_failed(); }), proof_failure);
  EXPECT_EQ(thrown_text([&] { submitter.reserve_proof_buffer(); }), proof_failure);
  EXPECT_EQ(thrown_text([&] { submitter.enqueue(host_task(make_job("c", 1))); }), proof_failure);
  EXPECT_EQ(thrown_text([&] { submitter.set_active_job(make_job("d", 2)); }), proof_failure);
  EXPECT_EQ(thrown_text([&] { submitter.wait_idle(); }), proof_failure);
  EXPECT_EQ(thrown_text([&] { submitter.stop(); }), "");
  EXPECT_EQ(thrown_text([&] { submitter.rethrow_if_failed(); }), proof_failure);
  const SubmitterSnapshot after = submitter.snapshot();
  EXPECT_FALSE(after.proof_buffer_busy);
  EXPECT_EQ(after.proofs_in_flight + after.submits_in_flight, 0u);
}

TEST(SubmitterFailures, EachWorkerReportsItsOwnFailure) {
  {
    PoolSession session(scenario({}, kServeScript));
    AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", failing_callback);
    submitter.reserve_proof_buffer();
    submitter.enqueue(host_task(make_job("a", 1)));
    EXPECT_EQ(thrown_text([&] { submitter.wait_idle(); }), "async encoded proof submit worker failed: " + kCallbackText);
  }
  int devices = 0;
  if (cudaGetDeviceCount(&devices) == cudaSuccess && devices > 0) return;  // cudaSetDevice(0) would succeed
  // Without a device both workers fail to select it; whichever fails first is reported.
  PoolSession session(scenario({}, kServeScript));
  AsyncEncodedPlainProofSubmitter submitter(&session.client, 0, "test", {});
  ASSERT_TRUE(wait_until([&] { return !thrown_text([&] { submitter.rethrow_if_failed(); }).empty(); }));
  const std::string text = thrown_text([&] { submitter.rethrow_if_failed(); });
  EXPECT_TRUE(glob_match(text, "async encoded proof proof worker failed: async proof cudaSetDevice: *") ||
              glob_match(text, "async encoded proof submit worker failed: async submit cudaSetDevice: *"))
      << text;
  EXPECT_EQ(thrown_text([&] { submitter.reserve_proof_buffer(); }), text);
}

// Shares queued behind a submit worker that failed are not lost silently:
// stop drops each with its line.
TEST(SubmitterFailures, SharesLeftByAFailedWorkerGetTheirLines) {
  ParkedAtShareA parked;
  PoolSession& session = parked.session;
  Gate& submit_a = parked.submit_a;
  AsyncEncodedPlainProofSubmitter& submitter = parked.submitter;
  for (const char* id : {"a", "b", "c"}) {
    submitter.reserve_proof_buffer();
    submitter.enqueue(host_task(make_job(id, 1)));
  }
  ASSERT_TRUE(wait_until([&] { return submitter.snapshot().queued_submits == 2; }));
  CapturedLogs logs;
  submit_a.release();
  ASSERT_TRUE(wait_until([&] { return !thrown_text([&] { submitter.rethrow_if_failed(); }).empty(); }));
  submitter.stop();
  logs.finish();
  EXPECT_EQ(log_messages(logs.err(), "WARN", "share"),
            (std::vector<std::string>{"dropped reason=submitter_failed job=b generation=1",
                                      "dropped reason=submitter_failed job=c generation=1"}));
  EXPECT_EQ(session.submits().size(), 1u);
}

// The pool answers the first share with a challenge the client cannot solve
// (it has no solver): like a broken connection, that costs the share alone,
// with its lines, and the submitter goes on over the new connection.
TEST(SubmitterFailures, ALineTheClientCannotTakeDuringASubmitCostsThatShareOnly) {
  PoolSession session(scenario(
      {R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"expect","method":"mining.submit","reply":"none"},)"
       R"({"op":"challenge","answer":false},{"op":"hold"}])"},
      kServeScript));
  AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {});
  CapturedLogs logs;
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("job1", 1)));
  EXPECT_EQ(thrown_text([&] { submitter.wait_idle(); }), "");
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("job1", 2)));  // the new connection's first job
  EXPECT_EQ(thrown_text([&] { submitter.wait_idle(); }), "");
  submitter.stop();
  logs.finish();
  const auto warn = pool_messages(logs.err(), "WARN");
  ASSERT_EQ(warn.size(), 1u) << logs.err();
  EXPECT_EQ(warn[0].rfind("connection_lost phase=submit job=job1 error=\"tovin.challenge received but no challenge "
                          "solver is available\" action=reconnect_drop_ambiguous_share", 0),
            0u)
      << warn[0];
  EXPECT_EQ(log_messages(logs.err(), "WARN", "share"), std::vector<std::string>{"dropped reason=stratum_reconnect"});
  EXPECT_EQ(log_messages(logs.out(), "INFO", "share"), std::vector<std::string>{"submitted job=job1"});
  EXPECT_EQ(session.pool.events("accept").size(), 2u);
}

}  // namespace
}  // namespace korvane
