// The obsolete-work rules of the asynchronous submitter at every stage, each
// with its exact DEBUG line, driven through the real workers against the
// loopback pool. A worker is parked at an observer point while the test makes
// a newer job active, which is how a job change meets work at that stage.
// A drop line that waits on a stalled log reader holds no lock the stop needs.
#include "pool/submitter_support.h"

#include "app/log.h"
#include "support/stalled_stdout.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

namespace korvane {
namespace {

using namespace korvane::testing;

struct JobRef {
  const char* id;
  uint64_t generation;
};

enum class Flow {
  Single,  // one task; the active job may change at one observer point
  Purge,   // a job change while one task waits in each queue
};

struct DropCase {
  const char* name;
  Flow flow;
  std::optional<JobRef> active_before;     // set before the task is handed over
  JobRef task;                             // Purge: the generation of all four tasks a, b, c, d
  std::optional<SubmitterPoint> point;     // Single: where the job changes
  std::optional<JobRef> active_after;      // the job made active there (Purge: at the purge)
  std::vector<std::string> drop_lines;     // DEBUG share lines, in order
  std::vector<std::string> submitted;      // job ids the pool received, in order
};

const std::string kDrop = "dropped reason=obsolete_job ";

std::vector<DropCase> drop_cases() {
  using P = SubmitterPoint;
  return {
      {"enqueue drops a lower generation", Flow::Single, JobRef{"j5", 5}, {"j4", 4}, {}, {},
       {kDrop + "stage=enqueue job=j4 generation=4 active_generation=5"}, {}},
      {"enqueue drops generation 0", Flow::Single, JobRef{"j5", 5}, {"gw", 0}, {}, {},
       {kDrop + "stage=enqueue job=gw generation=0 active_generation=5"}, {}},
      {"nothing is dropped without an active job", Flow::Single, {}, {"j3", 3}, {}, {}, {}, {"j3"}},
      {"generation 0 without an active job", Flow::Single, {}, {"gw", 0}, {}, {}, {}, {"gw"}},
      {"the current generation passes", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, {}, {}, {}, {"j5"}},
      {"proof: job changed before the copy was awaited", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, P::ProofTaken,
       JobRef{"j6", 6}, {kDrop + "stage=proof job=j5 generation=5 active_generation=6"}, {}},
      {"proof_encoded: job changed while encoding", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, P::ProofEncoded,
       JobRef{"j6", 6}, {kDrop + "stage=proof_encoded job=j5 generation=5 active_generation=6"}, {}},
      {"submit: job changed before submission", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, P::SubmitTaken,
       JobRef{"j6", 6}, {kDrop + "stage=submit job=j5 generation=5 active_generation=6"}, {}},
      {"submit: same generation, other job id", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, P::SubmitTaken,
       JobRef{"k5", 5}, {kDrop + "stage=submit job=j5 generation=5 active_generation=5"}, {}},
      {"submit: the same job made active again", Flow::Single, JobRef{"j5", 5}, {"j5", 5}, P::SubmitTaken,
       JobRef{"j5", 5}, {}, {"j5"}},
      {"submit: a newer generation with another job id", Flow::Single, JobRef{"j5", 5}, {"k6", 6}, {}, {},
       {kDrop + "stage=submit job=k6 generation=6 active_generation=5"}, {}},
      {"submit: an empty active job id", Flow::Single, JobRef{"", 5}, {"j5", 5}, {}, {}, {}, {"j5"}},
      {"generation 0 passes proof and proof_encoded, dropped at submit by job id", Flow::Single, {}, {"gw", 0},
       P::ProofTaken, JobRef{"j6", 6}, {kDrop + "stage=submit job=gw generation=0 active_generation=6"}, {}},
      {"generation 0 with the active job's id is submitted", Flow::Single, {}, {"j6", 0}, P::ProofTaken,
       JobRef{"j6", 6}, {}, {"j6"}},
      // a is taken by the submit worker, b waits for it, c is being encoded and
      // d waits for the proof worker when the job changes.
      {"purge of both queues", Flow::Purge, {}, {"", 1}, {}, JobRef{"j2", 2},
       {kDrop + "active_job=j2 active_generation=2 queued_proofs=1 queued_submits=1",
        kDrop + "stage=proof_encoded job=c generation=1 active_generation=2",
        kDrop + "stage=submit job=a generation=1 active_generation=2"},
       {"j2"}},
      {"purge takes generation 0, later stages drop it by job id", Flow::Purge, {}, {"", 0}, {}, JobRef{"j2", 2},
       {kDrop + "active_job=j2 active_generation=2 queued_proofs=1 queued_submits=1",
        kDrop + "stage=submit job=a generation=0 active_generation=2",
        kDrop + "stage=submit job=c generation=0 active_generation=2"},
       {"j2"}},
  };
}

MiningJob job_of(const JobRef& ref) { return make_job(ref.id, ref.generation); }

// The job ids of the pool's mining.submit lines, in arrival order.
std::vector<std::string> submitted_ids(const PoolSession& session) {
  std::vector<std::string> ids;
  for (const std::string& line : session.submits()) {
    const size_t at = line.find("\"tvn1test.rig\",\"");
    const size_t start = at + 16;
    ids.push_back(line.substr(start, line.find('"', start) - start));
  }
  return ids;
}

class SubmitterDropTable : public ::testing::Test {
 protected:
  void SetUp() override { debug_logs_enabled = true; }
  void TearDown() override { debug_logs_enabled = false; }
};

void run_single(const DropCase& c, AsyncEncodedPlainProofSubmitter& submitter) {
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(job_of(c.task)));
  submitter.wait_idle();
}

// Parks a at SubmitTaken and c at ProofEncoded, so that b waits in the submit
// queue and d in the proof queue when the job changes; then a task of the new
// job follows and everything is released.
void run_purge(const DropCase& c, AsyncEncodedPlainProofSubmitter& submitter, Gate& submit_gate, Gate& proof_gate) {
  const uint64_t g = c.task.generation;
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("a", g)));
  ASSERT_TRUE(submit_gate.wait_reached());
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("b", g)));
  ASSERT_TRUE(wait_until([&] { return submitter.snapshot().queued_submits == 1; }));
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("c", g)));
  ASSERT_TRUE(proof_gate.wait_reached());
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(make_job("d", g)));
  SubmitterSnapshot before = submitter.snapshot();
  EXPECT_EQ(before.queued_proofs, 1u);
  EXPECT_EQ(before.queued_submits, 1u);
  EXPECT_TRUE(before.proof_buffer_busy);

  submitter.set_active_job(job_of(*c.active_after));
  const SubmitterSnapshot after = submitter.snapshot();
  EXPECT_EQ(after.queued_proofs, 0u);
  EXPECT_EQ(after.queued_submits, 0u);
  // The purged task held the reservation: the next one is granted at once.
  EXPECT_FALSE(after.proof_buffer_busy);
  submitter.reserve_proof_buffer();
  submitter.enqueue(host_task(job_of(*c.active_after)));
  // c's verdict first, then a's, so that the lines come in a fixed order.
  proof_gate.release();
  ASSERT_TRUE(wait_until([&] {
    const SubmitterSnapshot s = submitter.snapshot();
    return s.queued_proofs == 0 && s.proofs_in_flight == 0;
  }));
  submit_gate.release();
  submitter.wait_idle();
}

TEST_F(SubmitterDropTable, EveryStageDropsObsoleteWorkWithItsLine) {
  for (const DropCase& c : drop_cases()) {
    SCOPED_TRACE(c.name);
    PoolSession session(scenario({}, kServeScript));
    Gate proof_gate;
    Gate submit_gate;
    std::atomic<AsyncEncodedPlainProofSubmitter*> self{nullptr};
    auto observer = [&](SubmitterPoint point, const MiningJob& job) {
      if (c.flow == Flow::Purge) {
        if (point == SubmitterPoint::SubmitTaken && job.job_id == "a") submit_gate.wait();
        if (point == SubmitterPoint::ProofEncoded && job.job_id == "c") proof_gate.wait();
      } else if (c.point && point == *c.point && job.job_id == c.task.id) {
        self.load()->set_active_job(job_of(*c.active_after));
      }
    };
    CapturedLogs logs;
    {
      AsyncEncodedPlainProofSubmitter submitter(&session.client, -1, "test", {}, observer);
      const GateOpener open_gates_on_exit{{&proof_gate, &submit_gate}};  // before the submitter joins
      self = &submitter;
      if (c.active_before) submitter.set_active_job(job_of(*c.active_before));
      if (c.flow == Flow::Single) {
        run_single(c, submitter);
      } else {
        run_purge(c, submitter, submit_gate, proof_gate);
      }
      const SubmitterSnapshot idle = submitter.snapshot();
      EXPECT_EQ(idle.proofs_in_flight + idle.submits_in_flight, 0u);
      EXPECT_FALSE(idle.proof_buffer_busy);
      submitter.stop();
    }
    logs.finish();
    EXPECT_EQ(log_messages(logs.out(), "DEBUG", "share"), c.drop_lines);
    EXPECT_EQ(submitted_ids(session), c.submitted);
    std::vector<std::string> submitted_lines;
    for (const std::string& id : c.submitted) submitted_lines.push_back("submitted job=" + id);
    EXPECT_EQ(log_messages(logs.out(), "INFO", "share"), submitted_lines);
  }
}

class SubmitterStalledLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mode_ = log_color_mode;
    log_color_mode = ColorMode::Never;
  }
  void TearDown() override {
    log_color_mode = saved_mode_;
    debug_logs_enabled = false;
  }
  ColorMode saved_mode_{};
};

// An obsolete share's drop line is written once the submitter's lock is
// released, at every stage: the hand-over (on the mining thread), the proof
// worker's take and its encoding, the submit worker's take. While the log's
// reader does not read and that thread waits in the line's write, the stop's
// wake of the submitter (what the signal watcher runs) still returns at once.
TEST_F(SubmitterStalledLog, TheStopsWakeReturnsWhileAnObsoleteSharesLineWaitsOnTheLog) {
  struct Case {
    const char* name;
    std::optional<SubmitterPoint> held;  // where a worker waits while the job changes; none: at the hand-over
    std::string line;
  };
  using P = SubmitterPoint;
  const Case cases[] = {
      {"enqueue", std::nullopt, "stage=enqueue job=j4 generation=4 active_generation=5"},
      {"proof", P::ProofTaken, "stage=proof job=j5 generation=5 active_generation=6"},
      {"proof_encoded", P::ProofEncoded, "stage=proof_encoded job=j5 generation=5 active_generation=6"},
      {"submit", P::SubmitTaken, "stage=submit job=j5 generation=5 active_generation=6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    debug_logs_enabled = false;  // the encoding's DEBUG line stays out of the output
    const std::string drop = " component=share " + kDrop + c.line + "\n";
    StratumClient client(pool_config(1));  // never connected: no share gets that far
    Gate held;
    std::atomic<pid_t> worker_tid{0};
    AsyncEncodedPlainProofSubmitter submitter(&client, -1, "test", {}, [&](SubmitterPoint point, const MiningJob&) {
      if (point != c.held) return;
      worker_tid = static_cast<pid_t>(::gettid());
      held.wait();
    });
    const GateOpener opener{{&held}};
    submitter.set_active_job(make_job("j5", 5));
    submitter.reserve_proof_buffer();
    if (c.held) {
      submitter.enqueue(host_task(make_job("j5", 5)));
      ASSERT_TRUE(held.wait_reached());
      submitter.set_active_job(make_job("j6", 6));
    }
    debug_logs_enabled = true;  // from here on: the drop line is the only one
    std::atomic<pid_t> writer_tid{0};
    std::optional<Background> enqueue;
    std::optional<Background> wake;
    bool blocked = false;
    bool woke = false;
    std::string pipe_error;
    std::string written;
    {
      // No assertion until it ends: gtest's own text would wait on the pipe too.
      test::StdoutOnFullPipe out;
      pipe_error = out.error();
      if (pipe_error.empty()) {
        if (!c.held) {
          enqueue.emplace([&] {
            writer_tid = static_cast<pid_t>(::gettid());
            submitter.enqueue(host_task(make_job("j4", 4)));
          });
        } else {
          writer_tid = worker_tid.load();
          held.release();
        }
        blocked = wait_until([&] { return writer_tid != 0; }) &&
                  test::wait_in_syscall(writer_tid, SYS_write, 1, std::chrono::seconds(60));
        if (blocked) {
          wake.emplace([&] { submitter.stop_waiting(); });
          woke = wake->finish(std::chrono::seconds(5));
        }
        written = out.read_until({drop}, std::chrono::seconds(60));
      }
    }
    ASSERT_EQ(pipe_error, "");
    ASSERT_TRUE(blocked) << "the drop line was never begun";
    EXPECT_TRUE(woke) << "the stop's wake waited for the log's reader";
    EXPECT_NE(written.find(drop), std::string::npos) << written;
    if (enqueue) {
      ASSERT_TRUE(enqueue->finish());
      EXPECT_EQ(enqueue->error(), "");
    }
    submitter.wait_idle();
    submitter.stop();
  }
}

}  // namespace
}  // namespace korvane
