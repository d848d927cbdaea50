// The xk native benchmark and self-test as a user runs them (the real binary),
// and the self-test's verdict on a deliberately broken seed kernel.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <regex>
#include <string>
#include <thread>

#include "app/spawn.h"
#include "support/device.h"
#include "xk/xk_native.h"
#include "xk/xk_native_tools.h"
#include "xk/xk_runtime_search.h"
#include "xk_lines.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/device_runtime.h"
#include "korvane_sim/kernel_launch.h"
#include "proof/oracle.h"
#include "xk_sim_support.h"
#endif

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_korvane;
using test::device_usable;
using xk_test::without_line_numbers;

const std::string kSelftestTail =
    " lanes emit CONSENSUS a_noise_seed (buf11=blake3(zeros[m*k-16],job_key) [==ground truth], buf18=b_noise_seed)\n";


// Without a driver both tools fail at the driver's start, exit 1.
TEST(XkTools, WithoutADriverTheFirstDriverCallFails) {
#if !defined(KORVANE_CPU_DEVICE)
  if (device_usable()) GTEST_SKIP() << "a device is usable here";
#endif
  for (const char* tool : {"--xk-native-bench", "--xk-native-selftest"}) {
    const ChildResult r = run_korvane({tool}, {{"KORVANE_SIM_DEVICES", "none"}});
    EXPECT_EQ(r.exit_code, 1) << tool;
    EXPECT_EQ(r.out, "") << tool;
    EXPECT_EQ(without_line_numbers(r.err).rfind("[xk] DRV cuInit(0) @ N: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

#if !defined(KORVANE_CPU_DEVICE)
// The runtime path on the real runtime without a driver: xk_init fails at the
// module with the driver table's reason, once, and stays failed.
TEST(XkInitWithoutADriver, FailsAtTheModuleOnce) {
  if (device_usable()) GTEST_SKIP() << "a device is usable here";
  std::thread([] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(xk_init(), 0);
    EXPECT_EQ(xk_native_init(64), 0);
    EXPECT_EQ(xk_mine_raw(nullptr, nullptr, 15104, 15104, 4096, nullptr, nullptr, nullptr, 8, nullptr), -1);
    const std::string err = without_line_numbers(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err.rfind("[xk] DRV xk_load_module(&g_mod) @ N: CUDA driver API unavailable: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(xk_ok());
  }).join();
}
#endif

#if defined(KORVANE_CPU_DEVICE)

TEST(XkTools, SelftestOnASimulatedAmpereCard) {
  const ChildResult r = run_korvane({"--xk-native-selftest"}, {{"KORVANE_SIM_DEVICES", "8.6"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[xk] native-selftest NVIDIA GeForce RTX 3080: 64/64" + kSelftestTail);
  EXPECT_EQ(r.err, "");
}

// One warm-up batch and one timed batch of two lanes at 256 x 256.
TEST(XkTools, BenchmarkOnASimulatedAdaCard) {
  const ChildResult r =
      run_korvane({"--xk-native-bench=1,2"}, {{"KORVANE_SIM_DEVICES", "8.9"}, {"TOVIN_XK_M", "256"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[xk\] native-bench NVIDIA GeForce RTX 4090: k0->k1->k2 batch=2 )"
                                                 R"(iters=1  \d+\.\d{3}s  \d+\.\d TMAC/s  \(\d+\.\d{3} ms/nonce\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(XkTools, FailureLines) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"--xk-native-selftest"},
       {{"KORVANE_SIM_DEVICES", "9.0"}},
       "[xk] DRV xk_load_module(&mod) @ N: no kernel image is available for execution on the device\n"},
      {{"--xk-native-bench"},
       {{"KORVANE_SIM_DEVICES", "7.5"}},
       "[xk] DRV xk_load_module(&mod) @ N: no kernel image is available for execution on the device\n"},
      {{"--xk-native-selftest"},
       {{"KORVANE_SIM_DEVICES", "8.9"}, {"KORVANE_SIM_FAULTS", "alloc=3"}},
       "[xk] DRV cuMemAlloc(&b11, SCR) @ N: out of memory\n"},
      {{"--xk-native-bench=1,2"},
       {{"KORVANE_SIM_DEVICES", "8.6"}, {"KORVANE_SIM_FAULTS", "alloc=1"}, {"TOVIN_XK_M", "256"}},
       "[xk] DRV cuMemAlloc(&A, (size_t)batch * PLANE) @ N: out of memory\n"},
      {{"--xk-native-selftest"},
       {{"KORVANE_SIM_DEVICES", "12.0"}, {"TOVIN_XK_CUBIN", "/nonexistent/xk.cubin"}},
       "[xk] DRV xk_load_module(&mod) @ N: file not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ChildResult r = run_korvane(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "") << "no tool line after a failure";
    EXPECT_EQ(without_line_numbers(r.err), c.line);
  }
}

// The program runs the first tool in its order: the benchmark, then the
// self-test, then the GPU proof benchmark. A failing first allocation shows
// which one ran.
TEST(XkTools, ToolOrder) {
  const std::map<std::string, std::string> env = {
      {"KORVANE_SIM_DEVICES", "8.6"}, {"KORVANE_SIM_FAULTS", "alloc=1"}, {"TOVIN_XK_M", "256"}};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--xk-native-selftest", "--xk-native-bench=1,1"}, "cuMemAlloc(&A, (size_t)batch * PLANE)"},
      {{"--gpu-proof-bench", "--xk-native-selftest"}, "cuMemAlloc(&b6, 0x400)"},
  };
  for (const auto& [args, label] : cases) {
    const ChildResult r = run_korvane(args, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(without_line_numbers(r.err), "[xk] DRV " + label + " @ N: out of memory\n");
  }
}

// The benchmark fills B with the runtime fill kernel unless TOVIN_XK_ZEROB is
// set: with the first launch failing, that launch is the fill (whose result the
// benchmark does not read) or, without the fill, kernel 0.
TEST(XkTools, BenchmarkFillsBUnlessZeroB) {
  const std::map<std::string, std::string> env = {
      {"KORVANE_SIM_DEVICES", "8.6"}, {"KORVANE_SIM_FAULTS", "launch=1"}, {"TOVIN_XK_M", "256"}};
  auto zero_b = env;
  zero_b["TOVIN_XK_ZEROB"] = "";
  const ChildResult without_fill = run_korvane({"--xk-native-bench=1,2"}, zero_b);
  EXPECT_EQ(without_fill.exit_code, 1);
  EXPECT_EQ(without_line_numbers(without_fill.err),
            "[xk] DRV cuLaunchKernel(q0, 1, 1, 1, 128, 1, 1, 0, 0, a0, 0) @ N: unspecified launch failure\n");
  const ChildResult with_fill = run_korvane({"--xk-native-bench=1,2"}, env);
  EXPECT_EQ(with_fill.err.find("cuLaunchKernel(q0"), std::string::npos) << with_fill.err;
}

// A seed kernel that gets one lane wrong: the image's kernel 0, with lane 5's
// first seed byte flipped afterwards, registered as a CPU-device module that
// TOVIN_XK_CUBIN names.
extern "C" void procstage0(uint8_t*, const uint8_t*, const uint8_t*, uint64_t, uint64_t, uint64_t, const uint8_t*,
                           uint8_t*, uint8_t*);

void broken_seed_kernel(uint8_t* lane_scratch, const uint8_t* input, const uint8_t* lane_states, uint64_t nonce_step,
                        uint64_t lanes, uint64_t nonce_base, const uint8_t* b_seeds, uint8_t* a_seeds,
                        uint8_t* tails) {
  procstage0(lane_scratch, input, lane_states, nonce_step, lanes, nonce_base, b_seeds, a_seeds, tails);
  if (threadIdx.x == 5) a_seeds[32 * 5] ^= 1;
}

TEST(XkTools, SelftestCountsALaneThatDisagrees) {
  sim::register_kernel("xk_broken_lane", "procstage0", broken_seed_kernel);
  const auto* image = static_cast<const char*>(sim::module_image("xk_broken_lane"));
  test::TempDir dir;
  const std::string file = dir.write_file(
      "broken.cubin", std::vector<uint8_t>(image, image + std::char_traits<char>::length(image + 8) + 9));
  test::ScopedEnv cubin("TOVIN_XK_CUBIN", file);
  xk_test::XkDevice device(sim::device_spec(8, 6), std::nullopt, std::nullopt);
  int result = -1;
  testing::internal::CaptureStdout();
  xk_test::on_fresh_thread([&] { result = xk_native_selftest(64); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[xk] native-selftest NVIDIA GeForce RTX 3080: 63/64" + kSelftestTail);
  EXPECT_EQ(result, 2);
}

#endif

}  // namespace
}  // namespace korvane
