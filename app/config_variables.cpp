#include "app/config_variables.h"

#include "app/endpoints.h"
#include "app/environment.h"
#include "app/option_values.h"

#include <algorithm>
#include <string>
#include <utility>

namespace korvane {

namespace {

// A HEADLESS_MINER_ variable, the options that override it and what its value
// sets. A variable is read only when it is set and none of its options is on
// the command line: the command line wins, so a value it overrides is never
// judged. Errors about a value name the variable.
struct Variable {
  const char* name;
  std::string_view options[2];  // none: read whatever the command line holds
  void (*apply)(ParseState& s, const char* name);
};

// "NAME: " before the refusal of a value whose option form names nothing.
template <typename Read>
auto named(const char* name, Read read) {
  try {
    return read();
  } catch (const CliUsageError& e) {
    throw CliUsageError(std::string(name) + ": " + e.what());
  }
}

// In the order they are read, which is the order their errors come in.
constexpr Variable kVariables[] = {
    {"HEADLESS_MINER_PROFILE", {"--profile"}, [](ParseState& s, const char* n) { s.config.profile = env_bool(n); }},
    {"HEADLESS_MINER_DEBUG_TRANSCRIPT", {},
     [](ParseState& s, const char* n) { s.config.debug_transcript = env_bool(n); }},
    {"HEADLESS_MINER_DEBUG_LOGS", {"--debug-log", "--debug-logs"},
     [](ParseState& s, const char* n) { s.config.debug_logs = env_bool(n); }},
    {"HEADLESS_MINER_CUDA_SCHEDULE_SPIN", {"--cuda-schedule-spin"},
     [](ParseState& s, const char* n) { s.config.cuda_schedule_spin = env_bool(n); }},
    {"HEADLESS_MINER_DISABLE_B_REUSE", {"--disable-b-reuse"},
     [](ParseState& s, const char* n) { s.config.disable_b_reuse = env_bool(n); }},
    {"HEADLESS_MINER_COLOR", {"--color"},
     [](ParseState& s, const char* n) {
       s.config.color_mode = named(n, [&] { return parse_color_mode(env_string(n, "")); });
     }},
    {"HEADLESS_MINER_SYNC_PROOF_SUBMIT", {"--sync-proof-submit"},
     [](ParseState& s, const char* n) { s.config.sync_proof_submit = env_bool(n); }},
    {"HEADLESS_MINER_STATUS_INTERVAL", {"--status-interval"},
     [](ParseState& s, const char* n) { s.config.status_interval = env_int(n, 0); }},
    {"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", {"--stratum-job-refresh-attempts"},
     [](ParseState& s, const char* n) {
       s.config.stratum_job_refresh_attempts = env_int(n, 0);  // judged after the arguments
       s.refresh_label = n;
     }},
    {"HEADLESS_MINER_POOL", {"--pool"},
     [](ParseState& s, const char* n) {
       s.config.pool = env_string(n, "");
       s.config.pool_given = true;  // even when empty
       s.pool_label = n;
     }},
    // Held to the option's rules: a port of 0, 70000 or text is refused.
    {"HEADLESS_MINER_STRATUM_PORT", {"--stratum-port"},
     [](ParseState& s, const char* n) {
       s.config.stratum_port = parse_port(env_string(n, ""), n);
       s.port_overridden = true;
     }},
    {"HEADLESS_MINER_TLS", {"--tls"}, [](ParseState& s, const char* n) { s.config.tls = env_bool(n); }},
    {"HEADLESS_MINER_TLS_CA_FILE", {"--tls-ca-file"},
     [](ParseState& s, const char* n) {
       s.config.tls_ca_file = env_string(n, "");  // unlike the option, TLS stays as it is
       s.config.tls_ca_file_source = n;
     }},
    {"HEADLESS_MINER_TLS_INSECURE", {"--tls-insecure"},
     [](ParseState& s, const char* n) { s.config.tls_insecure = env_bool(n); }},
    {"HEADLESS_MINER_FAILOVER_POOLS", {},  // first, then every option's list
     [](ParseState& s, const char* n) {
       std::string list = env_string(n, "");
       if (!list.empty()) s.failover_texts.push_back({n, std::move(list)});
     }},
    {"HEADLESS_MINER_ADDRESS", {"--address"},
     [](ParseState& s, const char* n) {
       s.config.address = env_string(n, "");
       s.address_label = n;
     }},
    {"HEADLESS_MINER_WORKER", {"--worker"}, [](ParseState& s, const char* n) { s.config.worker = env_string(n, ""); }},
    {"HEADLESS_MINER_PASSWORD", {"--password"},
     [](ParseState& s, const char* n) {
       s.config.password = env_string(n, "");  // an empty value is an empty password
       s.config.password_source = n;
     }},
    {"HEADLESS_MINER_FORCE_BACKEND", {"--force-backend"},
     [](ParseState& s, const char* n) { s.config.force_backend = env_string(n, ""); }},
    {"HEADLESS_MINER_CUDA_DEVICES", {"--devices"},
     [](ParseState& s, const char* n) { s.config.devices = parse_devices(env_string(n, ""), n); }},
};

}  // namespace

void read_config_variables(ParseState& s, const std::vector<std::string_view>& given) {
  for (const Variable& v : kVariables) {
    bool overridden = false;
    for (const std::string_view option : v.options) {
      overridden = overridden || (!option.empty() && std::find(given.begin(), given.end(), option) != given.end());
    }
    if (!overridden && env_present(v.name)) v.apply(s, v.name);
  }
}

}  // namespace korvane
