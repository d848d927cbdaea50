/*
 * Provides the xk loop tests' fixtures: a backend table, a pool script builder and a run whose
 * stratum client is connected to a loopback pool. The constructor points the config at the pool's
 * port and installs hooks that answer challenges on the CPU while recording each solving thread's
 * current device. prepare_serial is then called to add streams, events and the job source. The
 * fake engines record their calls and return hits scripted by call number. run_captured and its
 * fresh-thread form capture what a loop logs.
 */
#include "driver/xk_loop_support.h"

#include "backends/constant_slots.h"
#include "backends/tensor_core_shared_ops.h"
#include "driver/session_streams.h"
#include "pool/pool_test_support.h"
#include "pool/steady_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace korvane::testing {

// Only the fill, noise, sparse-noise and signal-byte entries are set; every headless and debug
// entry is null.
const MiningBackend kXkLoopBackend = {
    .name = "ampere_sm8x",
    .fill_int8 = tovin_ampere_fill_int8,
    .noise_gen = tovin_ampere_noise_gen,
    .apply_sparse_noise = tovin_ampere_apply_sparse_noise,
    .headless_mine_raw = nullptr,
    .sparse_headless_mine_raw = nullptr,
    .sparse_headless_mine_debug = nullptr,
    .dump_headless_coords = nullptr,
    .debug_gemm_tile = nullptr,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,
    .debug_tile_n = nullptr,
    .debug_tile_k = nullptr,
    .debug_col_group = nullptr,
};

// For example, xk_script("1d7fffff") gives
// [{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job1","nbits":"1d7fffff"},{"op":"serve"}],
// with `rest` spliced after the comma.
std::string xk_script(const std::string& nbits, const std::string& rest) {
  return R"([{"op":"params"},{"op":"handshake"},{"op":"notify","job_id":"job1","nbits":")" + nbits + R"("},)" + rest +
         "]";
}

// pool is built first from the scenario, so its port is known when the config is filled.
XkLoopRun::XkLoopRun(const std::string& scenario_json, int64_t max_attempts, int32_t device) : pool(scenario_json) {
  MiningSession& s = session;
  Config& c = s.config;
  c = pool_config(pool.port());
  c.m = kXkLoopSize;
  c.n = kXkLoopSize;
  c.k = 4096;
  c.rank = 256;
  c.matrix_seed = kXkLoopSeed;
  c.max_attempts = max_attempts;
  // A status line and a job refresh after every attempt let tests count attempts from the last
  // status line.
  c.status_interval = 1;
  c.stratum_job_refresh_attempts = 1;
  s.link.use_stratum = true;
  s.gpu.backend = &kXkLoopBackend;
  s.gpu.device = device;
  s.gpu.gpu_label = std::to_string(device) + ":test";
  // The device is made current before its properties are read and before the client connects.
  check_cuda(cudaSetDevice(device), "test cudaSetDevice");
  check_cuda(cudaGetDeviceProperties(&s.gpu.properties, device), "test properties");
  StratumHooks hooks;
  // The hook runs on whichever thread reads the challenge, so the device list is guarded by the
  // mutex that challenge_devices() also takes.
  hooks.solve_challenge = [this](const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                                 std::chrono::steady_clock::time_point deadline) {
    int current = -1;
    check_cuda(cudaGetDevice(&current), "test cudaGetDevice");
    {
      std::lock_guard<std::mutex> lock(challenge_mutex_);
      challenge_devices_.push_back(current);
    }
    return cpu_solve_challenge(seed, difficulty, deadline);
  };
  hooks.xk_enabled = [] { return true; };
  hooks.xk_m = [] { return int64_t{kXkLoopSize}; };
  hooks.xk_n = [] { return int64_t{kXkLoopSize}; };
  s.link.client = std::make_unique<StratumClient>(c, hooks, test_timeouts());
  s.link.client->connect();
  s.link.jobs.config = &s.config;
  s.link.jobs.client = s.link.client.get();
}

void XkLoopRun::prepare_serial() {
  MiningSession& s = session;
  // The xk search stands in for the split backend's own search, which the loop never calls here.
  s.gpu.split_capable = true;
  create_streams_and_events(s);
  s.link.jobs.config = &s.config;
  s.link.jobs.client = s.link.client.get();
  s.link.jobs.submitter = s.link.submitter.get();
  s.start_ns = steady_now_ns();
}

// Lines are moved out of the vector returned by pool.lines(), keeping those that contain the
// submit method.
std::vector<std::string> XkLoopRun::submits() const {
  std::vector<std::string> out;
  for (std::string& line : pool.lines()) {
    if (line.find("\"method\":\"mining.submit\"") != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<int> XkLoopRun::challenge_devices() const {
  std::lock_guard<std::mutex> lock(challenge_mutex_);
  return challenge_devices_;
}

std::vector<std::string> XkLoopRun::bad_shares() const {
  std::vector<std::string> out;
  for (const PoolRecord& record : pool.events("share_bad")) out.push_back(record.text);
  return out;
}

bool FakeNativeEngine::init(int32_t b) {
  init_batch_ = b;
  calls.push_back("init " + std::to_string(b));
  return true;
}

void FakeNativeEngine::setup_job(MiningSession&, const JobKey&, const MiningJob& job, cudaStream_t) {
  calls.push_back("setup " + job.job_id);
}

int32_t FakeNativeEngine::set_target(const uint32_t*, cudaStream_t) {
  calls.push_back("target");
  return set_target_result;
}

int32_t FakeNativeEngine::query(int32_t slot) {
  const int32_t state = query_result(slot);
  // A result of 0 (running) is not recorded; 1 logs "done", any other value "query failed".
  if (state != 0) calls.push_back((state == 1 ? "done " : "query failed ") + std::to_string(slot));
  return state;
}

int32_t FakeNativeEngine::launch(int32_t slot, uint64_t nonce_base) {
  calls.push_back("launch " + std::to_string(slot) + " " + std::to_string(nonce_base));
  // The launch index counts launches across both slots, so launch_result(2) is the third launch
  // whatever its slot.
  return launch_result(launches_++);
}

// The collect counter advances even on the scripted failure, which returns -1 without calling
// hits. Otherwise up to cap hits are copied, but the full count is returned. With batch 8, a
// non-empty collect fills 128 tail bytes with 0..127.
int32_t FakeNativeEngine::collect(int32_t slot, XkCandidate* out, uint8_t* tails, int32_t cap) {
  calls.push_back("collect " + std::to_string(slot));
  const int32_t index = collects_++;
  if (index == collect_failure_at) return -1;
  const std::vector<XkCandidate> found = hits(index);
  std::copy_n(found.begin(), std::min<size_t>(found.size(), static_cast<size_t>(cap)), out);
  if (!found.empty()) {
    for (int32_t i = 0; i < init_batch_ * 16; ++i) tails[i] = static_cast<uint8_t>(i);
  }
  return static_cast<int32_t>(found.size());
}

bool FakeNativeEngine::lane_seed(int32_t, int32_t, uint8_t* out32) {
  // The 32 bytes are zeroed whether or not the read reports success.
  std::fill_n(out32, 32, uint8_t{0});
  return lane_seed_ok;
}

int32_t FakePipelineSearch::launch(const GpuWorkspace&, int32_t, int32_t, int32_t, cudaStream_t) {
  // Each launch replaces the hits that read_hits returns, so only the latest launch's hits can be
  // read.
  last_ = hits(launches++);
  return 1;
}

int32_t FakePipelineSearch::read_hits(XkCandidate* out, int32_t cap) {
  std::copy_n(last_.begin(), std::min<size_t>(last_.size(), static_cast<size_t>(cap)), out);
  return static_cast<int32_t>(last_.size());
}

XkCandidate xk_hit(int32_t row, int32_t col, uint32_t lane) { return XkCandidate{row, col, lane, 0}; }

LoopOutcome run_captured(const std::function<int32_t()>& loop) {
  LoopOutcome o;
  // The logs are captured from construction, so everything the loop writes is kept. An exception
  // from the loop passes straight through.
  CapturedLogs logs;
  o.result = loop();
  logs.finish();
  o.out = logs.out();
  o.err = logs.err();
  return o;
}

LoopOutcome run_captured_on_fresh_thread(const std::function<int32_t()>& loop) {
  LoopOutcome o;
  std::string error;
  // The thread is joined before `o` and `error` are read, so the references it captured stay
  // valid. A caught exception yields result 1, with its text appended to err.
  std::thread([&] {
    o = run_captured([&] {
      try {
        return loop();
      } catch (const std::exception& e) {
        error = e.what();
        return 1;
      }
    });
  }).join();
  o.err += error;
  return o;
}

}  // namespace korvane::testing
