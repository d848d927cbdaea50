// The whole configuration read: HEADLESS_MINER_ variables, then the arguments.
//
// Input: lines separated by '\n'; a line "HEADLESS_MINER_NAME=VALUE" sets that
// variable (every other HEADLESS_MINER_ variable is unset), any other line is
// the next argument after the program name.
//
// Invariants: arguments that reach help or version get it whatever the
// variables hold; a refusal is one of the parser's own errors; an accepted
// configuration has a positive shape and refresh count, endpoints with a host
// and a port from 1 to 65535, a payout address that passes its check and the
// login made from it; written back as arguments alone it reads as the same
// configuration.
#include "app/bech32m.h"
#include "app/parse_config.h"
#include "endpoint_text.h"
#include "fuzz_check.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace korvane::fuzz {
namespace {

constexpr std::string_view kPrefix = "HEADLESS_MINER_";

// The variables of the current input, owned here (putenv keeps the pointer), so
// that no run leaves memory behind in the C library's environment.
std::vector<std::unique_ptr<char[]>>& owned_variables() {
  static std::vector<std::unique_ptr<char[]>> variables;
  return variables;
}

void clear_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.substr(0, kPrefix.size()) == kPrefix) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  owned_variables().clear();
}

void set_variable(const std::string& entry) {
  auto text = std::make_unique<char[]>(entry.size() + 1);
  std::memcpy(text.get(), entry.c_str(), entry.size() + 1);
  ::putenv(text.get());
  owned_variables().push_back(std::move(text));
}

ParsedConfig read(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"korvane"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return read_config(static_cast<int>(argv.size()), argv.data());
}

bool writable(const PoolEndpoint& endpoint) {
  // Besides what endpoint_text cannot write: a host with blanks at its ends
  // (trimmed) or a comma (splits failover lists).
  const std::string& host = endpoint.host;
  return has_endpoint_text(endpoint) && std::isspace(static_cast<unsigned char>(host.front())) == 0 &&
         std::isspace(static_cast<unsigned char>(host.back())) == 0 && host.find(',') == std::string::npos;
}

bool same_endpoint(const PoolEndpoint& a, const PoolEndpoint& b) {
  return a.host == b.host && a.port == b.port && a.tls == b.tls;
}

void check_endpoint(const PoolEndpoint& endpoint) {
  FUZZ_CHECK(!endpoint.host.empty() && endpoint.port >= 1 && endpoint.port <= 65535);
}

// The arguments that give the configuration's values on their own.
std::vector<std::string> written_back(const Config& c) {
  std::vector<std::string> args = {"--m", std::to_string(c.m), "--n", std::to_string(c.n), "--k", std::to_string(c.k),
                                   "--rank", std::to_string(c.rank), "--max-attempts", std::to_string(c.max_attempts),
                                   "--status-interval", std::to_string(c.status_interval),
                                   "--stratum-job-refresh-attempts", std::to_string(c.stratum_job_refresh_attempts),
                                   "--color", c.color_mode == ColorMode::Always ? "always"
                                              : c.color_mode == ColorMode::Never ? "never"
                                                                                 : "auto",
                                   "--dry-run"};
  if (!c.pool.empty()) {
    args.insert(args.end(), {"--pool", endpoint_text(PoolEndpoint{c.pool, c.stratum_port, c.tls}), "--address",
                             c.address, "--password", c.password});
    if (!c.worker.empty()) args.insert(args.end(), {"--worker", c.worker});
  }
  std::string failover;
  for (const PoolEndpoint& endpoint : c.failover_pools) failover += (failover.empty() ? "" : ",") + endpoint_text(endpoint);
  if (!failover.empty()) args.insert(args.end(), {"--failover-pools", failover});
  std::string devices;
  for (const int32_t device : c.devices) devices += (devices.empty() ? "" : ",") + std::to_string(device);
  if (!devices.empty()) args.insert(args.end(), {"--devices", devices});
  return args;
}

void check_config(const Config& c) {
  FUZZ_CHECK(c.m >= 1 && c.n >= 1 && c.k >= 1 && c.rank >= 1 && c.stratum_job_refresh_attempts >= 1);
  if (!c.pool.empty()) {
    check_endpoint(PoolEndpoint{c.pool, c.stratum_port, c.tls});
    FUZZ_CHECK(!c.address.empty());
  }
  for (const PoolEndpoint& endpoint : c.failover_pools) check_endpoint(endpoint);
  if (!c.address.empty()) {
    FUZZ_CHECK(!check_payout_address(c.address).has_value());
    const std::string expected = c.worker.empty()          ? c.address
                                 : c.worker.front() == '.' ? c.address + c.worker
                                                           : c.address + "." + c.worker;
    FUZZ_CHECK(c.login == expected);
  } else {
    FUZZ_CHECK(c.login.empty());
  }

  // Written back as arguments alone, the values read the same.
  bool all_writable = c.pool.empty() || writable(PoolEndpoint{c.pool, c.stratum_port, c.tls});
  for (const PoolEndpoint& endpoint : c.failover_pools) all_writable = all_writable && writable(endpoint);
  if (!all_writable || (c.pool.empty() && !c.failover_pools.empty())) return;
  clear_environment();
  const ParsedConfig again = read(written_back(c));
  const Config& a = again.config;
  FUZZ_CHECK(again.outcome == ConfigOutcome::Run);
  FUZZ_CHECK(a.m == c.m && a.n == c.n && a.k == c.k && a.rank == c.rank && a.max_attempts == c.max_attempts);
  FUZZ_CHECK(a.status_interval == c.status_interval && a.color_mode == c.color_mode);
  FUZZ_CHECK(a.stratum_job_refresh_attempts == c.stratum_job_refresh_attempts);
  FUZZ_CHECK(a.pool == c.pool && (c.pool.empty() || (a.stratum_port == c.stratum_port && a.tls == c.tls)));
  FUZZ_CHECK(a.address == c.address && a.worker == c.worker && a.login == c.login);
  FUZZ_CHECK(c.pool.empty() || a.password == c.password);
  FUZZ_CHECK(a.failover_pools.size() == c.failover_pools.size());
  for (size_t i = 0; i < c.failover_pools.size(); ++i) {
    FUZZ_CHECK(same_endpoint(a.failover_pools[i], c.failover_pools[i]));
  }
  FUZZ_CHECK(a.devices == c.devices);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  clear_environment();
  std::vector<std::string> args;
  for (const std::string& line : split(as_text(data, size), '\n')) {
    if (line.rfind(kPrefix, 0) == 0 && line.find('=') != std::string::npos) {
      set_variable(line);
    } else {
      args.push_back(line);
    }
  }
  std::optional<ParsedConfig> parsed;  // none: refused
  try {
    parsed = read(args);
  } catch (const std::exception&) {
    // CliUsageError, unknown arguments, missing values and unreadable numbers
  }
  if (parsed && parsed->outcome == ConfigOutcome::Run) check_config(parsed->config);
  // Arguments that reach help or version get it whatever the variables hold.
  clear_environment();
  try {
    const ConfigOutcome plain = read(args).outcome;
    if (plain != ConfigOutcome::Run) FUZZ_CHECK(parsed && parsed->outcome == plain);
  } catch (const std::exception&) {
    // refused without variables too: nothing to compare
  }
  return 0;
}
