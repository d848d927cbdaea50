#include "app/run_modes.h"

#include "app/device_list.h"
#include "app/device_password.h"
#include "app/log.h"
#include "app/signal_stop.h"
#include "driver/device_workers.h"
#include "driver/diagnostics/gpu_proof_bench.h"
#include "driver/primary_contexts.h"
#include "driver/run_miner.h"
#include "pool/tls_ca_file.h"
#include "proof/gemm_replay_check.h"
#include "proof/proof_tools.h"
#include "xk/xk_native_tools.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// Every device of the machine, when --devices names none.
void fill_all_devices(Config& config) {
  int count = 0;
  const cudaError_t rc = cudaGetDeviceCount(&count);
  if (rc == cudaErrorNoDevice) count = 0;  // no device is a count of zero, not a failure
  else if (rc != cudaSuccess) throw std::runtime_error(std::string("cudaGetDeviceCount failed: ") + cudaGetErrorString(rc));
  if (count < 1) throw std::runtime_error("no CUDA devices found");
  for (int32_t i = 0; i < count; ++i) config.devices.push_back(i);
}

std::string device_ordinals(const std::vector<int32_t>& devices) {
  std::string out;
  for (size_t i = 0; i < devices.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(devices[i]);
  return out;
}

// Every selected device mines: in this thread for one, one thread each for several.
int mine_on_devices(Config& config) {
  if (config.devices.empty()) fill_all_devices(config);
  const size_t count = config.devices.size();
  // A per-device difficulty list of the wrong length is a usage error before anything starts.
  (void)device_password(config.password, 0, count, config.password_source);
  configure_primary_contexts(config);
  if (count == 1) return run_miner(config, config.devices[0], 0, 1);
  if (config.debug_dump || config.dump_coords || config.debug_gemm_tile) {
    throw std::runtime_error("--devices with multiple GPUs is not supported for debug modes");
  }
  if (config.pool.empty()) throw std::runtime_error("--devices with multiple GPUs currently requires Stratum mode");
  log_info("miner", "starting_multi_gpu devices=" + device_ordinals(config.devices), "system");
  return run_device_workers(config, run_miner);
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

int run_gemm_replay_tool(const Config& config) { return run_gemm_replay_check(config.gemm_replay_check, config.rank); }
int run_proof_self_test(const Config&) { return run_proof_self_test(); }
int run_proof_bench(const Config& config) {
  return run_proof_bench(static_cast<uint64_t>(config.m), static_cast<uint64_t>(config.n),
                         static_cast<uint64_t>(config.k), static_cast<uint32_t>(config.rank));
}
int run_device_list(const Config&) { return list_devices(); }
int run_xk_native_bench_tool(const Config& config) {
  return xk_native_bench(config.xk_bench_iters, config.xk_bench_batch);
}
int run_xk_native_selftest_tool(const Config& config) { return xk_native_selftest(config.xk_bench_batch); }
int run_gpu_proof_bench(Config& config) { return gpu_proof_bench(config); }
int run_mining(Config& config) {
  check_tls_ca_file(config);  // before any device or connection: a bad file is refused, not retried
  const SignalStop signals;   // before any thread starts: every thread inherits the blocked signals
  const int result = mine_on_devices(config);
  if (!signals.stop_signal().empty()) {
    log_info("miner", "stopped signal=" + signals.stop_signal() + " result=" + std::to_string(result), "system");
  }
  return result;
}

}  // namespace korvane
