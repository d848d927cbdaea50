#pragma once

#include "app/config.h"

namespace korvane {

// What main runs after the configuration: at most one offline tool, first match in this
// order, else mining. Returns the process exit code.
int run_selected_mode(Config& config);

// One entry per mode; each returns the exit code or throws.
int run_gemm_replay_tool(const Config& config);
int run_proof_self_test(const Config& config);
int run_proof_bench(const Config& config);
int run_device_list(const Config& config);
int run_xk_native_bench_tool(const Config& config);
int run_xk_native_selftest_tool(const Config& config);
int run_gpu_proof_bench(Config& config);
int run_mining(Config& config);

}  // namespace korvane
