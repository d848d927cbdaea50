#include "app/usage.h"

#include "app/config.h"
#include "app/version.h"

#include <ostream>

namespace korvane {

namespace {

// Option descriptions start in column 37 (36 for --dry-run and --profile);
// continuation lines are indented by 36 blanks.
constexpr const char kContinuation[] = "                                    ";

constexpr const char* kHead[] = {
    "usage: korvane [help] [OPTIONS]",
    "",
    "Mode:",
    "  Stratum pool mining requires --pool and --address.",
    "",
    "Common options:",
    "  --dry-run                         Run attempts without submitting proofs",
    "  --profile                         Print per-attempt timing profile",
    "  --debug-log, --debug-logs          Show verbose diagnostic logs",
    "  --color auto|always|never          Color terminal logs, default auto",
    "  --version                          Print miner version and exit",
    "  --max-attempts N                   Stop after N attempts",
    "  --status-interval N                Print status every N attempts",
    "  --devices 0,1,2                    Mine on selected CUDA devices; default all",
    "  --cuda-schedule-spin               Busy-wait on CUDA syncs for lower latency",
    "  --list-devices                     Show available CUDA devices and IDs",
    "  --force-backend volta|turing|ampere|cmp170hx|cmp170hx-dp2a|cmp170hx-scalar|ada|hopper|blackwell|"
    "blackwell-native|blackwell-b200|blackwell-b300",
    "                                    Override automatic GPU backend selection",
    "",
    "Pool options:",
    "  --pool HOST                        Pool host, host:port, stratum+tcp://host:port, or stratum+tls://host:port",
    "  --failover-pools LIST              Comma-separated backup pools parsed like --pool",
    "  --stratum-port PORT                Pool port, default 3333; overrides host port",
    "  --tls                              Use TLS for Stratum pool connections",
    "  --tls-ca-file FILE                 Trust this CA/cert PEM for TLS, including self-signed relay certs",
    "  --tls-insecure                     Disable TLS certificate verification for testing only",
    "  --address ADDRESS[.WORKER]         Wallet address; required with --pool",
    "  --worker WORKER                    Worker suffix, appended as ADDRESS.WORKER",
};

constexpr const char* kTail[] = {
    "  --stratum-job-refresh-attempts N   Attempts per cached Stratum job, default 1",
    "  --disable-b-reuse                  Rebuild raw B and B root every pool attempt",
    "  --sync-proof-submit                Submit shares synchronously",
    "",
    "Debug and validation:",
    "  --proof-self-test                  Print a tiny PlainProof self-test",
    "  --proof-bench                      CPU proof construction benchmark",
    "  --gpu-proof-bench                  GPU proof construction parity benchmark",
    "  --benchmark-headless-only          Benchmark pre-noised headless mining only",
    "  --dump-coords                      Dump backend MMA coordinate mapping",
    "  --debug-gemm-tile                  Validate backend GEMM tile output",
    "  --debug-dump                       Dump jackpot transcript debug data",
    "  --m M --n N --k K --rank R         Override mining shape for tests",
    "",
    "Environment equivalents include HEADLESS_MINER_POOL,",
    "HEADLESS_MINER_FAILOVER_POOLS,",
    "HEADLESS_MINER_ADDRESS, HEADLESS_MINER_WORKER,",
    "HEADLESS_MINER_CUDA_DEVICES,",
    "HEADLESS_MINER_DEBUG_LOGS, HEADLESS_MINER_COLOR, and",
    "HEADLESS_MINER_STATUS_INTERVAL, HEADLESS_MINER_TLS,",
    "HEADLESS_MINER_TLS_CA_FILE, and HEADLESS_MINER_TLS_INSECURE.",
};

}  // namespace

void print_usage(std::ostream& out) {
  for (const char* line : kHead) out << line << '\n';
  // The password lines name the default password, so they follow it if it changes.
  const std::string pass = kDefaultPoolPassword;
  out << "  --password PASS                    Pool password, default " << pass << '\n'
      << kContinuation << "Difficulty via a d= field, e.g. \"" << pass << ";d=131072\".\n"
      << kContinuation << "For mixed-GPU rigs, d= may be a comma-separated\n"
      << kContinuation << "list mapping 1:1 to --devices order, e.g.\n"
      << kContinuation << "--password \"" << pass << ";d=262144,131072,4096\".\n";
  for (const char* line : kTail) out << line << '\n';
}

std::string version_text() { return std::string("korvane ") + kVersion; }

}  // namespace korvane
