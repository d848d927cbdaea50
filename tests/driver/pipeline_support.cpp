#include "driver/pipeline_support.h"

#include "backends/backend_tables.h"
#include "backends/xk_gates.h"
#include "driver/session_streams.h"
#include "driver/workspace_preparation.h"
#include "pool/pool_test_support.h"
#include "app/log.h"
#include "pool/steady_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace korvane::testing {

std::string pipeline_script(const PipelineShape& shape, const std::string& nbits, const std::string& rest) {
  return R"([{"op":"params","m":)" + std::to_string(shape.m) + R"(,"n":)" + std::to_string(shape.n) + R"(,"k":)" +
         std::to_string(shape.k) + R"(,"rank":)" + std::to_string(shape.rank) +
         R"(},{"op":"handshake"},{"op":"notify","job_id":"job1","nbits":")" + nbits + R"("},)" + rest + "]";
}

PipelineRun::PipelineRun(const PipelineShape& shape, int64_t max_attempts) : debug_logs_before_(debug_logs_enabled) {
  debug_logs_enabled = true;
  sim::set_devices({sim::device_spec(8, 6, "NVIDIA GeForce RTX 3080")});
  MiningSession& s = session;
  Config& c = s.config;
  c.m = shape.m;
  c.n = shape.n;
  c.k = shape.k;
  c.rank = shape.rank;
  c.matrix_seed = kPipelineSeed;
  c.max_attempts = max_attempts;
  c.status_interval = 1;
  c.stratum_job_refresh_attempts = 1;
  check_cuda(cudaSetDevice(0), "test cudaSetDevice");
  check_cuda(cudaGetDeviceProperties(&s.gpu.properties, 0), "test properties");
  s.gpu.gpu_label = "0:test";
  s.gpu.backend = &ampere_sm8x_backend;
  s.gpu.split_capable = is_split_sparse_headless(ampere_sm8x_backend);
  create_streams_and_events(s);
  s.link.jobs.config = &s.config;
  s.start_ns = steady_now_ns();
}

PipelineRun::~PipelineRun() {
  // The submitter's workers end before the client they use.
  session.link.submitter.reset();
  debug_logs_enabled = debug_logs_before_;
}

void PipelineRun::make_offline(const std::array<uint32_t, 8>& target) {
  MiningSession& s = session;
  s.config.dry_run = true;
  s.link.offline = true;
  s.link.jobs.offline = true;
  MiningJob& job = s.link.jobs.offline_job;
  job.m = s.config.m;
  job.n = s.config.n;
  job.k = s.config.k;
  job.rank = s.config.rank;
  job.target = target;
  s.link.job_key = derive_job_key(job.header, static_cast<uint32_t>(s.config.k), static_cast<uint32_t>(s.config.rank),
                                  false, xk_enabled(), s.gpu.properties.major);
  prepare_workspace(s, s.config, "startup");
}

void PipelineRun::connect(const PoolPeer& peer, bool async, bool first_job_taken) {
  MiningSession& s = session;
  const Config pool = pool_config(peer.port());
  s.config.pool = pool.pool;
  s.config.stratum_port = pool.stratum_port;
  s.config.pool_given = pool.pool_given;
  s.config.login = pool.login;
  s.config.password = pool.password;
  s.link.use_stratum = true;
  s.link.client = std::make_unique<StratumClient>(s.config, StratumHooks{}, test_timeouts());
  s.link.client->connect();
  if (async) {
    ShareRateMeter& meter = s.link.share_rate;
    s.link.submitter = std::make_unique<AsyncEncodedPlainProofSubmitter>(
        s.link.client.get(), 0, s.gpu.gpu_label, [&meter](const MiningJob& job) { record_submitted_share(meter, job); });
  }
  JobSource& jobs = s.link.jobs;
  jobs.client = s.link.client.get();
  jobs.submitter = s.link.submitter.get();
  if (first_job_taken) {
    if (!s.link.client->published_job(jobs.current_job)) throw std::runtime_error("test pool sent no job");
    jobs.have_job = true;
    if (s.link.submitter) s.link.submitter->set_active_job(jobs.current_job);
  }
}

LoopOutcome run_captured(const std::function<void()>& loop) {
  LoopOutcome o;
  CapturedLogs logs;
  try {
    loop();
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  logs.finish();
  o.out = logs.out();
  o.err = logs.err();
  return o;
}

std::vector<std::string> describe_trace(const std::vector<sim::Issued>& issued, const MiningSession& s,
                                        const PipelineHandles& h) {
  std::map<cudaStream_t, std::string> streams = {
      {h.prep, "prep"}, {h.prep_aux, "aux"}, {h.mine, "mine"}, {s.gpu.proof_stream.get(), "proof"}, {nullptr, "host"}};
  std::map<cudaEvent_t, std::string> events = {{h.setup, "setup"},
                                               {h.hash_b, "hash_b"},
                                               {h.noise, "noise"},
                                               {h.sparse_b, "sparse_b"}};
  for (int i = 0; i < 2; ++i) {
    if (h.prep_done[i] != nullptr) events[h.prep_done[i]] = "prep_done" + std::to_string(i);
    if (h.slot_reusable[i] != nullptr) events[h.slot_reusable[i]] = "slot_reusable" + std::to_string(i);
  }
  auto stream = [&](cudaStream_t st) {
    auto it = streams.find(st);
    return it == streams.end() ? std::string("stream?") : it->second;
  };
  auto event = [&](cudaEvent_t e) {
    auto it = events.find(e);
    return it == events.end() ? std::string("event?") : it->second;
  };
  std::vector<std::string> out;
  const std::thread::id me = std::this_thread::get_id();
  for (const sim::Issued& i : issued) {
    if (i.thread != me) continue;
    switch (i.kind) {
      case sim::IssuedKind::Launch: out.push_back(stream(i.stream) + " launch " + i.kernel); break;
      case sim::IssuedKind::Copy: out.push_back(stream(i.stream) + " copy"); break;
      case sim::IssuedKind::Set: out.push_back(stream(i.stream) + " set"); break;
      case sim::IssuedKind::EventRecord: out.push_back(stream(i.stream) + " record " + event(i.event)); break;
      case sim::IssuedKind::StreamWait: out.push_back(stream(i.stream) + " wait " + event(i.event)); break;
      case sim::IssuedKind::StreamSynchronize: out.push_back("host sync " + stream(i.stream)); break;
      case sim::IssuedKind::EventSynchronize: out.push_back("host sync " + event(i.event)); break;
      case sim::IssuedKind::DeviceSynchronize: out.push_back("host sync device"); break;
    }
  }
  return out;
}

int find_entry(const std::vector<std::string>& trace, const std::string& prefix, int from) {
  for (int i = from; i < static_cast<int>(trace.size()); ++i) {
    if (trace[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

void expect_steps_around_synchronize(const std::vector<std::string>& e, const std::string& search, int32_t overlap) {
  // The issue-trace entry that closes each PrepStep of a preparation.
  static const char* const kStepMarks[kAllPrepSteps] = {
      "prep record setup",                                   // setup
      "prep launch tovin_headless_common::fill_int8_kernel",  // fill (A on prep)
      "aux record hash_b",                                   // hash
      "prep record noise",                                   // noise
      "prep record prep_done",                               // sparse
  };
  const int first = find_entry(e, search);
  ASSERT_GT(first, 0) << ::testing::PrintToString(e);
  const int sync = find_entry(e, "host sync mine", first);
  ASSERT_GT(sync, first) << ::testing::PrintToString(e);
  const int next_search = find_entry(e, "mine wait prep_done1", sync);
  ASSERT_GT(next_search, sync) << ::testing::PrintToString(e);
  for (int step = 0; step < kAllPrepSteps; ++step) {
    SCOPED_TRACE(kStepMarks[step]);
    EXPECT_EQ(count_entries(e, kStepMarks[step], first, sync), step < overlap ? 1 : 0);
    EXPECT_EQ(count_entries(e, kStepMarks[step], sync, next_search), step < overlap ? 0 : 1);
  }
}

std::vector<std::string> trace_slice(const std::vector<std::string>& trace, int from, int to) {
  const int size = static_cast<int>(trace.size());
  from = std::clamp(from, 0, size);
  return std::vector<std::string>(trace.begin() + from, trace.begin() + std::clamp(to, from, size));
}

int count_entries(const std::vector<std::string>& trace, const std::string& prefix, int from, int to) {
  int n = 0;
  for (int i = from; i < to && i < static_cast<int>(trace.size()); ++i) n += trace[i].rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace korvane::testing
