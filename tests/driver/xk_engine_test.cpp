// The xk engine in the mining driver on the CPU device: the xk self-test of
// --xk-selftest after the benchmark's preparation, and the native loop's job
// set-up checked as its verification would: the GPU's own commitment chain
// and noise of a lane's A equal what the seed and plane kernels made of it.
//
// No table of this build is split (apply_sparse_noise with headless_mine_raw),
// which --benchmark-headless-only needs; the session here uses the ampere
// backend's own operations, apply_sparse_noise included.

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backends/tensor_core_shared_ops.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/diagnostics/headless_benchmark.h"
#include "driver/mining_session.h"
#include "driver/workspace_preparation.h"
#include "driver/xk_native_setup.h"
#include "driver/xk_loop_support.h"
#include "driver/diagnostics/xk_selftest.h"
#include "korvane_sim/control.h"
#include "xk/xk_context.h"
#include "xk/xk_layout.h"
#include "xk/xk_native.h"

namespace korvane {
namespace {

constexpr int kSize = 256;

// A session of the xk profile at 256 x 256 on the thread's device, workspace built.
void start_session(MiningSession& s) {
  s.config.m = kSize;
  s.config.n = kSize;
  s.config.k = 4096;
  s.config.rank = 256;
  s.config.matrix_seed = 0x5eed0001;
  s.config.xk_selftest = true;
  s.config.benchmark_headless_only = true;
  s.config.dry_run = true;
  s.link.offline = true;
  s.gpu.backend = &testing::kXkLoopBackend;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&s.gpu.properties, 0), cudaSuccess);
  create_stream(s.gpu.mining_stream.slot(), "create mining stream");
  create_stream(s.gpu.aux_stream.slot(), "create aux stream");
  create_blocking_event(s.gpu.hash_b_event, "create hash B event");
  create_blocking_event(s.gpu.noise_event, "create noise event");
  create_blocking_event(s.gpu.sparse_b_event, "create sparse B event");
  for (uint32_t i = 0; i < 32; ++i) s.link.job_key[i] = static_cast<uint8_t>(0x40 + 3 * i);
  prepare_workspace(s, s.config, "startup");
}

std::string without_time(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\S+ level=(\w+) ver=\S+ gpu=\S+ )"), "$1 ");
}

class XkEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::set_devices({sim::device_spec(8, 6)});
    setenv("TOVIN_XK_M", "256", 1);
  }
  void TearDown() override { unsetenv("TOVIN_XK_M"); }
  sim::ScopedState saved_;
};

// A target that every sub-tile meets: the generated operands are searched,
// the first eight candidates replay on the CPU from the workspace's noised rows.
TEST_F(XkEngineTest, SelftestReplaysItsCandidates) {
  std::thread([] {
    MiningSession s;
    start_session(s);
    check_cuda(cudaMemcpy(s.buffers.workspace->job_key.data(), s.link.job_key.data(), 32, cudaMemcpyHostToDevice), "key");
    prepare_benchmark_operands(s);
    std::array<uint32_t, 8> everything;
    everything.fill(0xFFFFFFFFu);
    ::testing::internal::CaptureStdout();
    const int32_t result = run_xk_selftest(s, everything, 3);
    const std::string out = without_time(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(result, 0) << out;
    EXPECT_NE(out.find("INFO component=xk xk_selftest candidates=256 profile m=256 n=256 k=4096 rank=256\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(xk_selftest cand=7 a_row=\d+ b_col=\d+ replay_hash=[0-9a-f]{64} )"
                                                  R"(leq_target=1\n)")))
        << out;
    EXPECT_NE(out.find("INFO component=xk xk_selftest RESULT verified=8/8 PASS\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(xk_selftest GEN throughput \(pipelined\): 3 iters \S+s  \S+ TMAC/s  \(\S+ ms/iter\)\n$)")))
        << out;
  }).join();
}

// The self-test's own target needs a hash whose top 16 bits are zero; the 256
// sub-tiles of this seed have none.
TEST_F(XkEngineTest, SelftestWithoutCandidatesFails) {
  std::thread([] {
    MiningSession s;
    start_session(s);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_headless_benchmark(s), 1);
    const std::string out = without_time(::testing::internal::GetCapturedStdout());
    const std::string err = without_time(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(out, "INFO component=xk xk_selftest candidates=0 profile m=256 n=256 k=4096 rank=256\n");
    EXPECT_EQ(err, "[xk] initialized (builtin)\nERROR component=xk no candidates (unexpected at top-16-zero)\n");
  }).join();
}

// The job set-up, then one batch: for a lane, the GPU commitment chain over A
// (zero but for the lane's tail) and the backend's noise of A give the seed and
// the plane that kernels 0 and 1 made.
TEST_F(XkEngineTest, NativeJobSetUpAndALaneRebuiltByTheNoiseOperations) {
  std::thread([] {
    MiningSession s;
    start_session(s);
    GpuWorkspace& w = *s.buffers.workspace;
    MiningJob job;
    job.target.fill(0xFFFFFFFFu);
    ASSERT_EQ(xk_native_init(3), 1);
    const cudaStream_t stream = s.gpu.mining_stream.get();
    xk_native_setup_job(s, s.link.job_key, job, stream);

    const XkContext& c = xk_context();
    std::array<uint8_t, 32> b_seed{}, lane_b_seed{};
    ASSERT_EQ(cudaMemcpy(b_seed.data(), w.b_noise_seed.data(), 32, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(lane_b_seed.data(), reinterpret_cast<const void*>(c.g_nb18 + 64), 32, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(lane_b_seed, b_seed);

    ASSERT_EQ(xk_native_launch(0, 900), 1);
    std::vector<XkCandidate> out(4);
    std::vector<uint8_t> tails(3 * 16);
    EXPECT_EQ(xk_native_collect(0, out.data(), tails.data(), 4), 3 * 16 * 16);

    // Lane 2 as the loop's verification rebuilds it.
    const uint64_t bytes = w.a.size();
    check_cuda(cudaMemcpy(w.a.as<uint8_t>() + bytes - 16, tails.data() + 32, 16, cudaMemcpyHostToDevice), "tail");
    merkle_root(w.a.as<const uint8_t>(), bytes, w.root_a.as<uint8_t>(), w.job_key.as<const uint8_t>(), s.buffers.groups_a,
                s.gpu.hash_tuning, w.subroots_a.as<uint8_t>(), &s.gpu.properties, stream);
    commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), w.job_key.as<const uint8_t>(),
                    w.a_noise_seed.as<uint8_t>(), w.b_noise_seed.as<uint8_t>(), stream);
    ASSERT_EQ(tovin_ampere_noise_gen(256, kSize, kSize, 4096, w.a_left.as<int8_t>(), w.a_right.as<int8_t>(),
                                     w.b_right.as<int8_t>(), w.b_left.as<int8_t>(), w.a_noise_seed.as<uint8_t>(),
                                     w.b_noise_seed.as<uint8_t>(), stream),
              0);
    ASSERT_EQ(tovin_ampere_apply_sparse_noise(w.a.as<int8_t>(), w.a_left.as<int8_t>(), w.a_right.as<int8_t>(),
                                              w.a_noised.as<int8_t>(), w.a_sparse_index0.as<int16_t>(),
                                              w.a_sparse_index1.as<int16_t>(), kSize, 4096, 256, stream),
              0);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::array<uint8_t, 32> seed{}, gpu_seed{};
    ASSERT_EQ(cudaMemcpy(seed.data(), w.a_noise_seed.data(), 32, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(xk_native_lane_seed(0, 2, gpu_seed.data()), 1);
    EXPECT_EQ(gpu_seed, seed);

    std::vector<uint8_t> noised(bytes);
    ASSERT_EQ(cudaMemcpy(noised.data(), w.a_noised.data(), bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> expected;
    for (uint64_t row : {0ull, 77ull, 255ull}) {
      for (uint64_t col : {0ull, 31ull, 2048ull, 4095ull}) {
        offsets.push_back(xk_layout::element_offset(row, col, 4096));
        expected.push_back(noised[row * 4096 + col]);
      }
    }
    std::vector<uint8_t> gathered(offsets.size());
    ASSERT_EQ(xk_dump_plane(0, 2, offsets.data(), static_cast<int>(offsets.size()), 1, gathered.data()), 1);
    EXPECT_EQ(gathered, expected);
  }).join();
}

}  // namespace
}  // namespace korvane
