#pragma once

#include "app/color_mode.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Sent to the pool when no password is configured; a "d=" difficulty field may follow it.
inline constexpr const char kDefaultPoolPassword[] = "x";

// One parsed pool address. host is never empty; an IPv6 address is held without brackets.
struct PoolEndpoint {
  std::string host;
  int32_t port = 0;
  bool tls = false;
};

// A usage error in the configuration: main reports it with the usage text and exit status 2.
class CliUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole run configuration: defaults, then the HEADLESS_MINER_ environment, then the
// command line (parse_config). A plain value: every mining run and every pool connection
// works on its own copy. Fields are in a fixed order; keep them so.
struct Config {
  bool dry_run = false;                   // attempts run, nothing is submitted
  bool profile = false;                   // per-attempt timing lines
  bool debug_transcript = false;          // transcript fields replayed on the CPU
  bool debug_logs = false;                // copied into the log writer by main
  bool sync_proof_submit = false;         // submit in the mining thread
  bool proof_self_test = false;           // tool
  bool proof_bench = false;               // tool
  bool gpu_proof_bench = false;           // tool
  bool benchmark_headless_only = false;   // benchmark of pre-noised mining
  bool xk_selftest = false;
  bool xk_native_bench = false;           // tool
  int32_t xk_bench_iters = 40;
  int32_t xk_bench_batch = 64;
  bool xk_native_selftest = false;        // tool
  bool list_devices = false;              // tool
  ColorMode color_mode = ColorMode::Auto;  // copied into the log writer by main
  bool dump_coords = false;               // debug one-shot
  bool debug_dump = false;                // jackpot debug dump
  bool debug_gemm_tile = false;           // debug one-shot
  bool debug_native_exact_rank_tile = false;  // debug one-shot
  bool cuda_schedule_spin = false;        // primary contexts spin instead of blocking-sync
  bool disable_b_reuse = false;           // rebuild raw B and its root every pool attempt
  int64_t max_attempts = 0;               // below 1: no limit
  int32_t status_interval = 10;           // below 1: no status lines
  int32_t stratum_job_refresh_attempts = 1;  // attempts per cached pool job, at least 1

  // Legacy gateway connection; no option sets these any more.
  std::string transport = "uds";          // "tcp" selects TCP, anything else a Unix socket
  std::string socket_path = "/tmp/tovingw.sock";
  std::string host = "127.0.0.1";
  int32_t port = 8337;

  // Mining shape: A is m x k, B is n x k (int8), noise rank.
  int32_t m = 131072;
  int32_t n = 131072;
  int32_t k = 4096;
  int32_t rank = 128;
  uint64_t matrix_seed = 0;               // written by each mining run on its own copy

  // After parse_config: the primary endpoint (host, port, TLS) and the backups in order.
  std::string pool;
  int32_t stratum_port = 3333;
  bool tls = false;
  bool tls_insecure = false;              // no certificate or host-name verification
  std::string tls_ca_file;                // empty: the system trust store
  std::vector<PoolEndpoint> failover_pools;

  std::string address;                    // ADDRESS[.WORKER], checked as bech32m "tvn"
  std::string worker;
  std::string login;                      // derived from address and worker
  std::string password = kDefaultPoolPassword;  // ";"-separated fields, may hold "d="
  std::string gemm_replay_check;          // fixture directory; non-empty selects the tool
  std::string force_backend;              // empty: chosen by compute capability
  std::vector<int32_t> devices;           // GPU ordinals in order; empty: every device

  bool pool_given = false;                // also set by an empty HEADLESS_MINER_POOL
  bool k_given = false;
  bool rank_given = false;
  bool n_given = false;
  int32_t rank_override = 0;              // written by a mining run; read by its pool client

  // The option or variable that gave password and tls_ca_file: the checks made
  // after the parse name it in their errors.
  std::string_view password_source = "--password";
  std::string_view tls_ca_file_source = "--tls-ca-file";
};

}  // namespace korvane
