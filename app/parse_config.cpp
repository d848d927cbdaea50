#include "app/parse_config.h"

#include "app/bech32m.h"
#include "app/endpoints.h"
#include "app/config_variables.h"
#include "app/option_values.h"
#include "app/text_split.h"
#include "app/usage.h"
#include "app/whole_number.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// Switches without a value and the fields each sets to true.
struct SwitchOption {
  std::string_view name;
  bool Config::* fields[3];
};

constexpr SwitchOption kSwitches[] = {
    {"--dry-run", {&Config::dry_run}},
    {"--profile", {&Config::profile}},
    {"--sync-proof-submit", {&Config::sync_proof_submit}},
    {"--debug-log", {&Config::debug_logs}},
    {"--debug-logs", {&Config::debug_logs}},
    {"--cuda-schedule-spin", {&Config::cuda_schedule_spin}},
    {"--disable-b-reuse", {&Config::disable_b_reuse}},
    {"--proof-self-test", {&Config::proof_self_test}},
    {"--proof-bench", {&Config::proof_bench}},
    {"--gpu-proof-bench", {&Config::gpu_proof_bench}},
    {"--benchmark-headless-only", {&Config::benchmark_headless_only, &Config::dry_run}},
    {"--xk-selftest", {&Config::benchmark_headless_only, &Config::xk_selftest, &Config::dry_run}},
    {"--xk-native-bench", {&Config::xk_native_bench}},
    {"--xk-native-selftest", {&Config::xk_native_selftest}},
    {"--list-devices", {&Config::list_devices}},
    {"--dump-coords", {&Config::dump_coords}},
    {"--debug-gemm-tile", {&Config::debug_gemm_tile}},
    {"--debug-native-exact-rank-tile", {&Config::debug_native_exact_rank_tile}},
    {"--debug-dump", {&Config::debug_dump, &Config::debug_transcript, &Config::dry_run}},
    {"--tls", {&Config::tls}},
    {"--tls-insecure", {&Config::tls_insecure, &Config::tls}},
};

// 32-bit integer options. Shape values size buffers and divide tile counts later, so
// they must be positive; given points at the flag the option also sets, if any.
struct IntOption {
  std::string_view name;
  int32_t Config::* field;
  bool Config::* given;
  bool positive;
};

constexpr IntOption kIntOptions[] = {
    {"--m", &Config::m, nullptr, true},
    {"--n", &Config::n, &Config::n_given, true},
    {"--k", &Config::k, &Config::k_given, true},
    {"--rank", &Config::rank, &Config::rank_given, true},
    {"--status-interval", &Config::status_interval, nullptr, false},
    {"--stratum-job-refresh-attempts", &Config::stratum_job_refresh_attempts, nullptr, false},
};

constexpr std::string_view kBenchPrefix = "--xk-native-bench=";

// std::stoi / std::stoll of the whole text: their own errors ("stoi", "stoll") for
// no number or one out of range, and the same invalid-argument error when anything
// follows the number, so "0x10" or "12x" is refused instead of read as 0 or 12.
int32_t whole_stoi(const std::string& text) {
  size_t used = 0;
  const int value = std::stoi(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("stoi");
  return value;
}

int64_t whole_stoll(const std::string& text) {
  size_t used = 0;
  const long long value = std::stoll(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("stoll");
  return value;
}

// strtol base 10 of the whole part; an empty or non-numeric part (text after the
// digits included) reads as 0, the tool's default.
int32_t bench_number(std::string_view part) {
  const std::optional<long long> value = whole_strtoll(std::string(part).c_str());
  return value ? static_cast<int32_t>(*value) : 0;
}

// Options with a text value (taken with option_value) and what each does with it.
struct ValueOption {
  std::string_view name;
  void (*apply)(ParseState& s, std::string value);
};

constexpr ValueOption kValueOptions[] = {
    {"--color", [](ParseState& s, std::string v) { s.config.color_mode = parse_color_mode(v); }},
    {"--max-attempts", [](ParseState& s, std::string v) { s.config.max_attempts = whole_stoll(v); }},
    {"--pool",
     [](ParseState& s, std::string v) {
       s.config.pool = std::move(v);
       s.config.pool_given = true;
       s.pool_label = "--pool";
     }},
    {"--failover-pools",
     [](ParseState& s, std::string v) { s.failover_texts.push_back({"--failover-pools", std::move(v)}); }},
    {"--stratum-port",
     [](ParseState& s, std::string v) {
       s.config.stratum_port = parse_port(v, "--stratum-port");
       s.port_overridden = true;
       s.port_given = true;
     }},
    {"--tls-ca-file",
     [](ParseState& s, std::string v) {
       s.config.tls_ca_file = std::move(v);
       s.config.tls_ca_file_source = "--tls-ca-file";
       s.config.tls = true;
     }},
    {"--address",
     [](ParseState& s, std::string v) {
       s.config.address = std::move(v);
       s.address_label = "--address";
       s.address_given = true;
     }},
    {"--worker",
     [](ParseState& s, std::string v) {
       s.config.worker = std::move(v);
       s.worker_given = true;
     }},
    {"--password",
     [](ParseState& s, std::string v) {
       s.config.password = std::move(v);
       s.config.password_source = "--password";
       s.password_given = true;
     }},
    {"--force-backend", [](ParseState& s, std::string v) { s.config.force_backend = std::move(v); }},
    {"--devices", [](ParseState& s, std::string v) { s.config.devices = parse_devices(v, "--devices"); }},
};

// Takes the next argument too, but as the last argument does nothing.
constexpr std::string_view kReplayCheck = "--gemm-replay-check";

void read_bench_form(Config& c, std::string_view rest) {
  c.xk_native_bench = true;
  const size_t comma = rest.find(',');
  c.xk_bench_iters = bench_number(rest.substr(0, comma));
  if (comma != std::string_view::npos) c.xk_bench_batch = bench_number(rest.substr(comma + 1));
}

// One argument that is neither help nor version. Returns false when it is not an option.
bool read_option(ParseState& s, int& i, int argc, const char* const* argv) {
  Config& c = s.config;
  const std::string_view arg = argv[i];
  auto value = [&] { return option_value(i, argc, argv, arg); };

  for (const SwitchOption& sw : kSwitches) {
    if (arg != sw.name) continue;
    for (bool Config::* field : sw.fields) {
      if (field != nullptr) c.*field = true;
    }
    return true;
  }
  for (const IntOption& opt : kIntOptions) {
    if (arg != opt.name) continue;
    const int32_t v = whole_stoi(value());
    if (opt.positive && v < 1) throw CliUsageError(std::string(opt.name) + " must be >= 1");
    c.*opt.field = v;
    if (opt.given != nullptr) c.*opt.given = true;
    return true;
  }
  for (const ValueOption& opt : kValueOptions) {
    if (arg != opt.name) continue;
    opt.apply(s, value());
    return true;
  }
  if (arg == kReplayCheck) {
    if (i + 1 < argc) c.gemm_replay_check = argv[++i];  // as the last argument it does nothing
  } else if (arg.size() >= kBenchPrefix.size() && arg.substr(0, kBenchPrefix.size()) == kBenchPrefix) {
    read_bench_form(c, arg.substr(kBenchPrefix.size()));
  } else if (arg == "--transport" || arg == "--socket-path" || arg == "--host" || arg == "--port") {
    throw CliUsageError(
        "gateway/solo mining flags are temporarily disabled. Use --pool and --address for pool mining.");
  } else {
    return false;
  }
  return true;
}

bool takes_value(std::string_view name) {
  for (const IntOption& opt : kIntOptions) {
    if (name == opt.name) return true;
  }
  for (const ValueOption& opt : kValueOptions) {
    if (name == opt.name) return true;
  }
  return name == kReplayCheck;
}

bool is_switch(std::string_view name) {
  for (const SwitchOption& sw : kSwitches) {
    if (name == sw.name) return true;
  }
  return false;
}

// The error of an argument that is no option. One written "--name=value" is
// named without its value, which may be a password or a pool login; a known
// name says how it is written instead.
std::runtime_error unknown_argument(std::string_view arg) {
  const size_t equals = arg.find('=');
  if (equals == std::string_view::npos) return std::runtime_error("unknown argument: " + std::string(arg));
  const std::string name(arg.substr(0, equals));
  std::string message = "unknown argument: " + name + "=...";
  if (takes_value(name)) {
    message += " (" + name + " takes its value as the next argument)";
  } else if (is_switch(name)) {
    message += " (" + name + " takes no value)";
  }
  return std::runtime_error(message);
}

bool is_help(std::string_view arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

// What the arguments hold before anything is read: whether a help or version
// word is reached, and the options before it. The walk is the reading's own:
// an option's value is skipped whatever it reads like (in "--password --help"
// the password is "--help"), and it ends at the first argument the reading
// would refuse, since the run ends there.
struct ArgumentScan {
  ConfigOutcome outcome = ConfigOutcome::Run;
  std::vector<std::string_view> options;
};

ArgumentScan scan_arguments(int argc, const char* const* argv) {
  ArgumentScan scan;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (is_help(arg)) {
      scan.outcome = ConfigOutcome::Help;
      break;
    }
    if (arg == "--version") {
      scan.outcome = ConfigOutcome::Version;
      break;
    }
    if (takes_value(arg)) {
      ++i;
    } else if (!is_switch(arg) && !arg.starts_with(kBenchPrefix)) {
      break;
    }
    scan.options.push_back(arg);
  }
  return scan;
}

ConfigOutcome read_arguments(ParseState& s, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (is_help(arg)) return ConfigOutcome::Help;
    if (arg == "--version") return ConfigOutcome::Version;
    if (!read_option(s, i, argc, argv)) throw unknown_argument(arg);
  }
  return ConfigOutcome::Run;
}

bool has_something_to_do(const Config& c) {
  return c.proof_self_test || c.proof_bench || c.gpu_proof_bench || c.benchmark_headless_only ||
         c.list_devices || c.dump_coords || c.debug_gemm_tile || c.debug_native_exact_rank_tile ||
         c.xk_native_bench || c.xk_native_selftest || c.dry_run || c.pool_given || !c.gemm_replay_check.empty();
}

void finish(ParseState& s) {
  Config& c = s.config;
  if (!c.pool.empty()) {
    const PoolEndpoint primary = parse_pool_endpoint(c.pool, c.stratum_port, s.port_overridden, c.tls, s.pool_label);
    c.pool = primary.host;
    c.stratum_port = primary.port;
    c.tls = primary.tls;
  }
  // Failover pieces without a port or scheme take the primary's (already stored above).
  c.failover_pools.clear();
  for (const PoolText& list : s.failover_texts) {
    // Before the split: a list with a login gets the login message, not the
    // port or host error of one of its pieces.
    refuse_pool_login(list.text, list.label);
    for (const std::string& raw : split_all(list.text, ',')) {
      const std::string piece = trim(raw);
      if (piece.empty()) continue;
      c.failover_pools.push_back(parse_pool_endpoint(piece, c.stratum_port, s.port_overridden, c.tls, list.label));
    }
  }
  if (!c.pool.empty() && c.address.empty()) {
    throw CliUsageError(
        "missing required flag --address for Stratum pool mode (--pool was supplied). Run `korvane help`.");
  }
  if (!c.address.empty()) {
    if (const auto reason = check_payout_address(c.address)) {
      const std::string variable = s.address_label == "--address" ? "" : std::string(s.address_label) + ": ";
      throw CliUsageError(variable + "invalid Tovin address '" + c.address + "': " + *reason);
    }
  }
  if (c.address.empty()) {
    c.login.clear();
  } else if (c.worker.empty()) {
    c.login = c.address;
  } else if (c.worker.front() == '.') {
    c.login = c.address + c.worker;
  } else {
    c.login = c.address + "." + c.worker;
  }
  if (c.pool.empty() && (!c.address.empty() || !c.worker.empty() || s.address_given || s.worker_given ||
                         s.port_given || s.password_given)) {
    throw CliUsageError(
        "missing required flag --pool for Stratum pool mode (an address/worker/port/password was supplied). "
        "Run `korvane help`.");
  }
  if (!has_something_to_do(c)) {
    throw CliUsageError("missing required pool endpoint. Supply --pool and --address. Run `korvane help`.");
  }
  if (c.stratum_job_refresh_attempts < 1) throw CliUsageError(std::string(s.refresh_label) + " must be >= 1");
}

}  // namespace

std::string option_value(int& index, int argc, const char* const* argv, std::string_view name) {
  if (index + 1 >= argc) throw std::runtime_error("missing value for " + std::string(name));
  return argv[++index];
}

ParsedConfig read_config(int argc, const char* const* argv) {
  ParseState state;
  // Help and version answer whatever the variables hold: none is read then.
  const ArgumentScan scan = scan_arguments(argc, argv);
  if (scan.outcome == ConfigOutcome::Run) read_config_variables(state, scan.options);
  const ConfigOutcome outcome = read_arguments(state, argc, argv);
  if (outcome == ConfigOutcome::Run) finish(state);
  return ParsedConfig{std::move(state.config), outcome};
}

Config parse_config(int argc, const char* const* argv) {
  ParsedConfig parsed = read_config(argc, argv);
  switch (parsed.outcome) {
    case ConfigOutcome::Help:
      print_usage(std::cout);
      std::cout.flush();
      std::exit(0);
    case ConfigOutcome::Version:
      std::cout << version_text() << '\n';
      std::cout.flush();
      std::exit(0);
    case ConfigOutcome::Run:
      break;
  }
  return std::move(parsed.config);
}

}  // namespace korvane
