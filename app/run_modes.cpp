#include "app/run_modes.h"

#include "app/device_list.h"
#include "driver/gpu_proof_bench.h"
#include "proof/proof_tools.h"

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// Modes whose subsystems this build does not contain yet say so and fail (exit 1).
[[noreturn]] void not_available(const char* mode) {
  throw std::runtime_error(std::string(mode) + " is not available in this build yet");
}

}  // namespace

int run_selected_mode(Config& config) {
  if (!config.gemm_replay_check.empty()) return run_gemm_replay_tool(config);
  if (config.proof_self_test) return run_proof_self_test(config);
  if (config.proof_bench) return run_proof_bench(config);
  if (config.list_devices) return run_device_list(config);
  if (config.xk_native_bench) return run_xk_native_bench_tool(config);
  if (config.xk_native_selftest) return run_xk_native_selftest_tool(config);
  if (config.gpu_proof_bench) return run_gpu_proof_bench(config);
  return run_mining(config);
}

int run_gemm_replay_tool(const Config&) { not_available("the GEMM replay check (--gemm-replay-check)"); }
int run_proof_self_test(const Config&) { return run_proof_self_test(); }
int run_proof_bench(const Config& config) {
  return run_proof_bench(static_cast<uint64_t>(config.m), static_cast<uint64_t>(config.n),
                         static_cast<uint64_t>(config.k), static_cast<uint32_t>(config.rank));
}
int run_device_list(const Config&) { return list_devices(); }
int run_xk_native_bench_tool(const Config&) { not_available("the xk native benchmark (--xk-native-bench)"); }
int run_xk_native_selftest_tool(const Config&) { not_available("the xk native self-test (--xk-native-selftest)"); }
int run_gpu_proof_bench(Config& config) { return gpu_proof_bench(config); }
int run_mining(Config&) { not_available("mining"); }

}  // namespace korvane
