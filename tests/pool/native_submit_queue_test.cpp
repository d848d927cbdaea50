// The xk native loop's submit queue and thread: the capacity rule, the bounded
// queue, the reply classification, one share at a time in order, a failing
// share that does not stop the next, a device it cannot select, the drain at
// stop, and at the loopback pool: accepted shares reach the meter, and a stop
// with the pool gone ends.
#include "driver/share_rate_meter.h"
#include "pool/native_submit_queue.h"
#include "pool/submitter_support.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace korvane {
namespace {

using namespace korvane::testing;

constexpr double kTwo32 = 4294967296.0;
const std::string kAccepted = R"({"id":7,"result":true,"error":null})";

TEST(NativeSubmitQueue, CapacityRule) {
  const struct {
    const char* text;  // null: unset
    int32_t capacity;
  } cases[] = {{nullptr, 16}, {"0", 16},   {"1025", 16}, {"-5", 16},    {"abc", 16},
               {"1", 1},      {"1024", 1024}, {"12abc", 16}, {"4294967297", 1}, {"", 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(native_submit_capacity(c.text), c.capacity) << (c.text ? c.text : "(unset)");
  }
  ::setenv("TOVIN_XK_SUBMIT_QUEUE", " 3", 1);
  EXPECT_EQ(native_submit_capacity_from_env(), 3);
  ::unsetenv("TOVIN_XK_SUBMIT_QUEUE");
  EXPECT_EQ(native_submit_capacity_from_env(), 16);
}

TEST(NativeSubmitQueue, ReplyClassification) {
  const struct {
    const char* reply;
    NativeReplyVerdict verdict;
  } cases[] = {
      {R"({"id":3,"result":true,"error":null})", NativeReplyVerdict::Accepted},
      {R"({"id":3,"result":true,"error":[23,"late",null]})", NativeReplyVerdict::Accepted},
      {R"({"id":3,"result":null,"error":[23,"refused",null]})", NativeReplyVerdict::Rejected},
      {R"({"id":3,"result":null,"error":null,"dropped":true})", NativeReplyVerdict::Ignored},
      {R"({"id":3,"result":null,"error":null,"dropped":true,"refused":true})", NativeReplyVerdict::Rejected},
      {R"({"id":3,"result":false,"error": null})", NativeReplyVerdict::Rejected},
      {R"({"id":3,"result": true,"error":null})", NativeReplyVerdict::Ignored},
      {R"({"id":3,"result":false})", NativeReplyVerdict::Ignored},
      {"", NativeReplyVerdict::Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_native_reply(c.reply), c.verdict) << c.reply;
}

// A submit function that records the shares and answers from a script.
struct FakePool {
  std::mutex mutex;
  std::vector<std::string> sent;  // "<job id>:<proof>"
  std::function<std::string(const std::string& proof)> answer = [](const std::string&) { return kAccepted; };

  NativeSubmitTarget target(std::function<void(const MiningJob&)> on_accepted = {}) {
    NativeSubmitTarget t;
    t.gpu_label = "0:fake";
    t.submit = [this](const MiningJob& job, const std::string& proof) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(job.job_id + ":" + proof);
      }
      return answer(proof);
    };
    t.on_accepted = std::move(on_accepted);
    return t;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
};

TEST(NativeSubmitQueue, FullQueueRefusesWhileTheThreadWaitsForTheFirstShare) {
  Gate slow_pool;
  GateOpener opener{{&slow_pool}};
  FakePool pool;
  pool.answer = [&](const std::string&) {
    slow_pool.wait();
    return kAccepted;
  };
  NativeSubmitQueue queue(2);
  NativeSubmitWorker worker(queue, pool.target());
  const MiningJob job = make_job("job1", 1);
  ASSERT_TRUE(queue.try_push("p0", job));
  ASSERT_TRUE(slow_pool.wait_reached());  // the thread holds p0 in its submission
  EXPECT_TRUE(queue.try_push("p1", job));
  EXPECT_TRUE(queue.try_push("p2", job));
  EXPECT_FALSE(queue.try_push("p3", job));
  EXPECT_EQ(queue.waiting(), 2u);
  slow_pool.release();
  worker.stop();
  EXPECT_EQ(pool.sent, (std::vector<std::string>{"job1:p0", "job1:p1", "job1:p2"}));
  EXPECT_EQ(queue.accepted(), 3);
  EXPECT_EQ(queue.rejected(), 0);
}

TEST(NativeSubmitQueue, StopSubmitsEveryQueuedShareBeforeTheJoin) {
  Gate first_share;
  GateOpener opener{{&first_share}};
  FakePool pool;
  pool.answer = [&](const std::string& proof) {
    if (proof == "a") first_share.wait();
    return kAccepted;
  };
  NativeSubmitQueue queue(16);
  const MiningJob job = make_job("job1", 1);
  CapturedLogs logs;
  NativeSubmitWorker worker(queue, pool.target());
  ASSERT_TRUE(queue.try_push("a", job));
  ASSERT_TRUE(first_share.wait_reached());
  ASSERT_TRUE(queue.try_push("b", job));
  ASSERT_TRUE(queue.try_push("c", job));
  {
    Background stopping([&] { worker.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopping.done());  // the join waits for the shares
    first_share.release();
    ASSERT_TRUE(stopping.finish());
  }
  EXPECT_EQ(pool.sent, (std::vector<std::string>{"job1:a", "job1:b", "job1:c"}));
  EXPECT_EQ(queue.accepted(), 3);
  // An empty queue: the stop ends the thread at once.
  NativeSubmitQueue empty(16);
  NativeSubmitWorker idle(empty, pool.target());
  idle.stop();
  logs.finish();
  EXPECT_EQ(log_messages(logs.out(), "INFO", "share"),
            (std::vector<std::string>{"accepted job=job1", "accepted job=job1", "accepted job=job1"}));
}

TEST(NativeSubmitQueue, AFailingShareIsLoggedAndTheNextIsSent) {
  FakePool pool;
  pool.answer = [](const std::string& proof) -> std::string {
    // The error text may carry a pool's job id: quoted, it adds no key.
    if (proof == "bad") throw std::runtime_error("pool exploded job=\"j1 accepted=forged\"");
    if (proof == "refused") return R"({"id":2,"result":null,"error":[23,"no",null]})";
    if (proof == "lost") return R"({"id":3,"result":null,"error":null,"dropped":true})";
    return kAccepted;
  };
  std::vector<std::string> metered;
  NativeSubmitQueue queue(16);
  MiningJob free_job = make_job("free", 1);
  free_job.difficulty = 0.0;
  MiningJob paid = make_job("paid", 1);
  paid.difficulty = 2.0;
  for (const char* proof : {"bad", "good", "refused", "lost"}) ASSERT_TRUE(queue.try_push(proof, paid));
  ASSERT_TRUE(queue.try_push("zero", free_job));
  CapturedLogs logs;
  {
    NativeSubmitWorker worker(queue, pool.target([&](const MiningJob& j) { metered.push_back(j.job_id); }));
  }
  logs.finish();
  EXPECT_EQ(pool.count(), 5u);
  EXPECT_EQ(log_messages(logs.err(), "ERROR", "share"),
            (std::vector<std::string>{R"(native submit thread: error="pool exploded job=\x22j1 accepted=forged\x22")"}));
  EXPECT_EQ(log_messages(logs.out(), "INFO", "share"),
            (std::vector<std::string>{"accepted job=paid", "accepted job=free"}));
  // A difficulty of 0 is accepted but adds nothing to the share rate.
  EXPECT_EQ(metered, (std::vector<std::string>{"paid"}));
  EXPECT_EQ(queue.accepted(), 2);
  EXPECT_EQ(queue.rejected(), 1);
}

// The thread selects the run's device first; one it cannot select is logged
// once, and the shares still go out.
TEST(NativeSubmitQueue, AnUnselectableDeviceIsLoggedAndSharesStillGoOut) {
  constexpr int32_t kNoSuchDevice = 99;
  const std::string refusal = cudaGetErrorString(cudaSetDevice(kNoSuchDevice));
  FakePool pool;
  NativeSubmitTarget target = pool.target();
  target.device = kNoSuchDevice;
  NativeSubmitQueue queue(4);
  ASSERT_TRUE(queue.try_push("p0", make_job("job1", 1)));
  ASSERT_TRUE(queue.try_push("p1", make_job("job1", 1)));
  CapturedLogs logs;
  { NativeSubmitWorker worker(queue, target); }
  logs.finish();
  EXPECT_EQ(log_messages(logs.err(), "ERROR", "share"),
            std::vector<std::string>{"native submit thread: error=\"native submit cudaSetDevice: " + refusal + "\""});
  EXPECT_EQ(pool.sent, (std::vector<std::string>{"job1:p0", "job1:p1"}));
  EXPECT_EQ(queue.accepted(), 2);
}

TEST(NativeSubmitQueue, ReplyLineIsEscaped) {
  FakePool pool;
  pool.answer = [](const std::string&) { return std::string("{\"result\":true,\"x\":\"\x1b[2J\"}"); };
  NativeSubmitQueue queue(4);
  ASSERT_TRUE(queue.try_push("p", make_job("job1", 1)));
  ::setenv("TOVIN_XK_RESP", "", 1);
  CapturedLogs logs;
  { NativeSubmitWorker worker(queue, pool.target()); }
  logs.finish();
  ::unsetenv("TOVIN_XK_RESP");
  EXPECT_NE(logs.err().find("[xk-submit] resp={\"result\":true,\"x\":\"\\x1b[2J\"}\n"), std::string::npos) << logs.err();
  EXPECT_EQ(logs.err().find('\x1b'), std::string::npos);
}

// The run's target: the session's client.
NativeSubmitTarget client_target(PoolSession& session) {
  NativeSubmitTarget target;
  target.gpu_label = "0:test";
  target.client = &session.client;
  return target;
}

TEST(NativeSubmitQueue, AcceptedSharesAtThePoolReachTheMeter) {
  PoolSession session(scenario({}, R"([{"op":"params"},{"op":"handshake"},{"op":"difficulty","value":3},)"
                                   R"({"op":"notify"},{"op":"serve"}])"));
  const MiningJob job = session.client.wait_job();
  ShareRateMeter meter;
  NativeSubmitQueue queue(4);
  NativeSubmitTarget target = client_target(session);
  target.on_accepted = [&](const MiningJob& j) { record_submitted_share(meter, j); };
  CapturedLogs logs;
  {
    NativeSubmitWorker worker(queue, target);
    ASSERT_TRUE(queue.try_push("AAAA", job));
    ASSERT_TRUE(queue.try_push("BBBB", job));
  }
  logs.finish();
  EXPECT_EQ(session.submits().size(), 2u);
  EXPECT_EQ(queue.accepted(), 2);
  EXPECT_EQ(meter.total_work(), 2 * job.difficulty * kTwo32);
  EXPECT_GT(job.difficulty, 2.9);
}

// Against the pool: a share of a job the pool has replaced is dropped with its
// line and never sent; the pool's refusal of a share counts as rejected.
TEST(NativeSubmitQueue, ReplacedJobsAreNotSentAndRefusalsAreCounted) {
  PoolSession session(scenario({}, R"([{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job1"},)"
                                   R"({"op":"notify","job_id":"job2"},{"op":"serve","submit":"error"}])"));
  MiningJob newest;
  ASSERT_TRUE(wait_until([&] { return session.client.poll(newest) && newest.job_id == "job2"; }));
  MiningJob replaced = newest;
  replaced.job_id = "job1";
  replaced.generation = newest.generation - 1;
  NativeSubmitQueue queue(4);
  CapturedLogs logs;
  debug_logs_enabled = true;
  {
    NativeSubmitWorker worker(queue, client_target(session));
    ASSERT_TRUE(queue.try_push("AAAA", replaced));
    ASSERT_TRUE(queue.try_push("BBBB", newest));
  }
  debug_logs_enabled = false;
  logs.finish();
  ASSERT_EQ(session.submits().size(), 1u);
  EXPECT_NE(session.submits()[0].find("\"job2\",\"BBBB\""), std::string::npos) << session.submits()[0];
  EXPECT_EQ(log_messages(logs.out(), "DEBUG", "share"),
            std::vector<std::string>{"dropped reason=obsolete_job stage=submit job=job1 generation=1 active_generation=2"});
  EXPECT_EQ(queue.accepted(), 0);
  EXPECT_EQ(queue.rejected(), 1);
}

TEST(NativeSubmitQueue, StopWithThePoolGoneIsBounded) {
  // The pool takes the first share, holds it unanswered for a moment, then
  // closes; every later connection is closed at once.
  PoolSession session(scenario({R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},)"
                                R"({"op":"expect","method":"mining.submit","reply":"none"},)"
                                R"({"op":"sleep","ms":400},{"op":"close"}])"},
                               R"([{"op":"close"}])"));
  const MiningJob job = session.client.wait_job();
  NativeSubmitQueue queue(4);
  NativeSubmitTarget target = client_target(session);
  CapturedLogs logs;
  NativeSubmitWorker worker(queue, target);
  for (const char* proof : {"AAAA", "BBBB", "CCCC"}) ASSERT_TRUE(queue.try_push(proof, job));
  ASSERT_TRUE(wait_until([&] { return session.submits().size() == 1; }));
  bool ended = false;
  {
    Background stopping([&] { worker.stop(); });
    ended = stopping.finish(std::chrono::milliseconds(8000));
  }
  logs.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(log_messages(logs.err(), "WARN", "share"),
            (std::vector<std::string>{"dropped reason=pool_unavailable_at_stop job=job1 generation=1",
                                      "dropped reason=pool_unavailable_at_stop job=job1 generation=1",
                                      "dropped reason=pool_unavailable_at_stop job=job1 generation=1"}));
  // One line per share: the client adds none of its own for the share it lost.
  EXPECT_EQ(log_messages(logs.err(), "WARN", "pool"), std::vector<std::string>{}) << logs.err();
  EXPECT_EQ(session.submits().size(), 1u);
  EXPECT_EQ(queue.accepted(), 0);
  EXPECT_TRUE(session.client.reconnecting_stopped());
}

// A pool that takes a share and never answers: the stop waits the grace for
// the reply (not the far longer reply timeout), then shuts the connection;
// that share and the one behind it are dropped with their lines.
TEST(NativeSubmitQueue, StopShutsAStalledSubmissionAfterTheGrace) {
  StratumTimeouts slow = test_timeouts();
  slow.stop_submit_grace_ms = 1000;
  PoolSession session(scenario({R"([{"op":"params"},{"op":"handshake"},{"op":"notify"},{"op":"hold"}])"}), {}, slow);
  const MiningJob job = session.client.wait_job();
  NativeSubmitQueue queue(4);
  NativeSubmitTarget target = client_target(session);
  CapturedLogs logs;
  NativeSubmitWorker worker(queue, target);
  ASSERT_TRUE(queue.try_push("AAAA", job));
  ASSERT_TRUE(queue.try_push("BBBB", job));
  ASSERT_TRUE(wait_until([&] { return session.submits().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  worker.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  logs.finish();
  EXPECT_LT(took, std::chrono::milliseconds(slow.submit_reply_ms));
  const std::vector<std::string> warn = log_messages(logs.err(), "WARN", "share");
  ASSERT_EQ(warn.size(), 3u) << logs.err();
  ASSERT_TRUE(glob_match(warn[0], "submission_stalled_at_stop waited_ms=* action=close_pool_connection")) << warn[0];
  // The submission's own clock, not this thread's: the share waited out the grace.
  EXPECT_GT(std::stoll(warn[0].substr(warn[0].find('=') + 1)), slow.stop_submit_grace_ms) << warn[0];
  EXPECT_EQ(warn[1], "dropped reason=pool_unavailable_at_stop job=job1 generation=1");
  EXPECT_EQ(warn[2], "dropped reason=pool_unavailable_at_stop job=job1 generation=1");
  EXPECT_EQ(session.submits().size(), 1u);
}

}  // namespace
}  // namespace korvane
