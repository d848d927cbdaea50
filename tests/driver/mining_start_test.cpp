// The mining start through the real binary: device enumeration, the per-device
// difficulty check, the multi-device refusals, the set-up refusals of a run and
// its set-up lines. On the CPU device the devices come from KORVANE_SIM_DEVICES;
// with the real runtime and no driver, mining ends with one clear error.

#include "app/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_korvane;

constexpr const char kAddress[] = "tvn1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0ssgsemq";
constexpr const char kCmp[] = "8.0:NVIDIA CMP 170HX:70";

// The text of the only ERROR line, or "" when there is not exactly one.
std::string only_error(const ChildResult& r) {
  const std::regex line(R"re(^\S+ level=ERROR ver=1\.8\.3 gpu=(.*?) component=miner error="(.*)"$)re");
  std::vector<std::string> errors;
  size_t start = 0;
  while (start < r.err.size()) {
    const size_t end = r.err.find('\n', start);
    const std::string text = r.err.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(text, m, line)) errors.push_back(m[1].str() + " " + m[2].str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return errors.size() == 1 ? errors[0] : "";
}

#if KORVANE_CPU_DEVICE

std::map<std::string, std::string> devices(const std::string& list) {
  return {{"KORVANE_SIM_DEVICES", list}, {"TOVIN_XK_OFF", "1"}};
}

TEST(MiningStart, Refusals) {
  struct Row {
    std::vector<std::string> args;
    std::string devices;
    int exit_code;
    std::string error;  // label and text of the one ERROR line
  };
  const std::string two = std::string(kCmp) + ";" + kCmp;
  const std::vector<std::string> pool = {"--pool", "127.0.0.1:9", "--address", kAddress};
  auto with_pool = [&](std::vector<std::string> args) {
    args.insert(args.end(), pool.begin(), pool.end());
    return args;
  };
  const Row rows[] = {
      {{"--dry-run"}, "none", 1, "system no CUDA devices found"},
      {{"--dry-run", "--devices", "0,1", "--dump-coords"}, two, 1,
       "system --devices with multiple GPUs is not supported for debug modes"},
      {{"--dry-run", "--devices", "0,1", "--debug-dump"}, two, 1,
       "system --devices with multiple GPUs is not supported for debug modes"},
      {{"--dry-run", "--devices", "0,1"}, two, 1, "system --devices with multiple GPUs currently requires Stratum mode"},
      {{"--devices", "0,1"}, two + "|gateway", 1,
       "system --devices with multiple GPUs currently requires Stratum mode"},
      // The Hopper gate looks at the compute capability, before any connection.
      {with_pool({"--password", "x;d=500000"}), "9.0", 1,
       "0:NVIDIA H100 80GB HBM3 Hopper requires a minimum static difficulty of 1000000; got d=500000. Raise the d= "
       "value in --stratum-password (e.g. ...;d=1000000) or omit d= to use pool vardiff."},
      {with_pool({"--benchmark-headless-only"}), kCmp, 1,
       "0:NVIDIA CMP 170HX --benchmark-headless-only (and --xk-selftest) runs without a pool; remove --pool and "
       "HEADLESS_MINER_POOL"},
      // The headless benchmark runs only where the sparse noise and the search are separate operations.
      {{"--dry-run", "--benchmark-headless-only", "--force-backend", "cmp170hx-scalar", "--m", "128", "--n", "128",
        "--k", "1024", "--rank", "128"},
       kCmp, 1, "0:NVIDIA CMP 170HX --benchmark-headless-only requires split sparse/headless backend"},
      {{"--dry-run", "--k", "4096", "--rank", "96", "--m", "64", "--n", "64"}, kCmp, 1,
       "0:NVIDIA CMP 170HX unsupported mining k/rank shape"},
      {{"--dry-run", "--debug-dump", "--m", "2048", "--n", "2048", "--k", "1024", "--rank", "128"}, kCmp, 1,
       "0:NVIDIA CMP 170HX --debug-dump buffer would exceed 1.5 GiB; use a smaller fixture such as --m 2048 --n 2048 "
       "--k 1024 --rank 128"},
      {{"--dry-run", "--debug-dump", "--m", "1000", "--n", "1024", "--k", "1024", "--rank", "128"}, kCmp, 1,
       "0:NVIDIA CMP 170HX --debug-dump requires m,n multiples of 128, k multiple of rank, and rank multiple of 64"},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& a : row.args) trace += a + " ";
    SCOPED_TRACE(trace + "devices=" + row.devices);
    std::map<std::string, std::string> env = devices(row.devices.substr(0, row.devices.find('|')));
    if (row.devices.find("|gateway") != std::string::npos) env["HEADLESS_MINER_POOL"] = "";
    const ChildResult r = run_korvane(row.args, env);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_EQ(only_error(r), row.error) << r.err;
  }
}

TEST(MiningStart, DifficultyListOfTheWrongLengthIsAUsageErrorBeforeAnyContext) {
  const ChildResult r = run_korvane({"--pool", "127.0.0.1:9", "--address", kAddress, "--devices", "0,1", "--password",
                                     "x;d=1,2,3"},
                                    devices(std::string(kCmp) + ";" + kCmp));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");  // no "scheduling=" line: no context was configured
  EXPECT_NE(r.err.find("component=cli error=\"--password d= lists 3 comma-separated difficulties but --devices has 2 "
                       "GPU(s)"),
            std::string::npos)
      << r.err;
}

// An offline dry run logs its set-up in order, each line with the device label.
TEST(MiningStart, SetUpLines) {
  const ChildResult r = run_korvane({"--dry-run", "--force-backend", "cmp170hx-scalar", "--m", "256", "--n", "256",
                                     "--k", "1024", "--rank", "128", "--max-attempts", "1", "--debug-log"},
                                    devices(kCmp));
  const std::regex expected(
      R"re(\S+ level=INFO ver=1\.8\.3 gpu=system component=cuda scheduling=blocking-sync
\S+ level=INFO ver=1\.8\.3 gpu=0:NVIDIA CMP 170HX component=miner matrix_seed=0x[0-9a-f]{1,16} source=random
\S+ level=INFO ver=1\.8\.3 gpu=0:NVIDIA CMP 170HX component=miner backend=cmp170hx_scalar_int
\S+ level=INFO ver=1\.8\.3 gpu=0:NVIDIA CMP 170HX component=miner starting profile_m=256 profile_n=256 profile_k=1024 rank=128 estimated_vram_bytes=2855403520 worker="-"
\S+ level=INFO ver=1\.8\.3 gpu=0:NVIDIA CMP 170HX component=miner workspace_ready reason=startup profile_m=256 profile_n=256 profile_k=1024 rank=128 estimated_vram_bytes=2855403520
\S+ level=DEBUG ver=1\.8\.3 gpu=0:NVIDIA CMP 170HX component=xk xk_pipeline_gate xk_on=0 use_stratum=0 dry_run=1 env=0
)re");
  EXPECT_TRUE(std::regex_search(r.out, expected)) << r.out;
}

#else

TEST(MiningStart, RealRuntimeWithoutADriverEndsWithOneError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--dry-run", "--devices", "0"}}) {
    const ChildResult r = run_korvane(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(only_error(r), "") << r.err;
  }
}

#endif

}  // namespace
}  // namespace korvane
