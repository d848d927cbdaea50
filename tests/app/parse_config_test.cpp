/*
 * Checks how read_config turns the argument list and the HEADLESS_MINER_ environment variables
 * into a ParsedConfig, whose outcome is Run, Help or Version and whose config holds the settings.
 * Refused input comes back as thrown errors, which expect_usage_error and a catch of
 * std::runtime_error check by their exact text. The fixture hides every HEADLESS_MINER_ variable,
 * so a test sees only what it sets itself. read puts the program name in front of the test's
 * arguments, and run also expects the Run outcome.
 */
#include "app/parse_config.h"

#include "app/expect_usage_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

// Declared here so the fixture can walk the whole process environment, not just look up names it
// already knows.
extern char** environ;

namespace korvane {
namespace {

// Passed as --address wherever a test gives a pool, so the pool settings come with an address.
constexpr const char kAddress[] = "tvn1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0ssgsemq";

// Each test starts with no HEADLESS_MINER_ variable and gets the old ones back after.
class ParseConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are collected first and removed in a second loop, because unsetenv during this walk
    // would change the array being walked.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HEADLESS_MINER_", 0) == 0) {
        const size_t eq = entry.find('=');
        saved_[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
  }
  void TearDown() override {
    // The slot is not advanced after a removal, since unsetenv can move a later entry into it;
    // this loop clears what the test itself set.
    for (char** e = environ; *e != nullptr;) {
      const std::string entry = *e;
      if (entry.rfind("HEADLESS_MINER_", 0) == 0) {
        unsetenv(entry.substr(0, entry.find('=')).c_str());
      } else {
        ++e;
      }
    }
    // The saved values go back only after the test's own variables are gone, so a name both saved
    // and set ends with its saved value.
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // argv[0] is "korvane", so args start at index 1 just as they would on a real command line.
  static ParsedConfig read(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"korvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    return read_config(static_cast<int>(argv.size()), argv.data());
  }
  // A wrong outcome is recorded as a failure, but the config is still returned so the checks that
  // follow can run.
  static Config run(std::initializer_list<const char*> args) {
    ParsedConfig parsed = read(args);
    EXPECT_EQ(parsed.outcome, ConfigOutcome::Run);
    return parsed.config;
  }

  std::map<std::string, std::string> saved_;
};

TEST_F(ParseConfig, Defaults) {
  // --dry-run alone counts as something to do, so every field keeps its default.
  const Config c = run({"--dry-run"});
  EXPECT_TRUE(c.pool.empty());
  EXPECT_TRUE(c.login.empty());
  EXPECT_TRUE(c.devices.empty());
  EXPECT_EQ(c.password, "x");
  EXPECT_EQ(c.stratum_port, 3333);
  EXPECT_EQ(c.status_interval, 10);
  EXPECT_EQ(c.stratum_job_refresh_attempts, 1);
  EXPECT_EQ(c.m, 131072);
  EXPECT_EQ(c.n, 131072);
  EXPECT_EQ(c.k, 4096);
  EXPECT_EQ(c.rank, 128);
  EXPECT_EQ(c.xk_bench_iters, 40);
  EXPECT_EQ(c.xk_bench_batch, 64);
  EXPECT_EQ(c.transport, "uds");
  EXPECT_EQ(c.socket_path, "/tmp/tovingw.sock");
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 8337);
  EXPECT_EQ(c.color_mode, ColorMode::Auto);
}

TEST_F(ParseConfig, FailoverMergeOrderAndInheritance) {
  // Blank parts of the variable are dropped, so "a, ,b" gives two backups. The variable's entries
  // come first, then each --failover-pools in order, appended rather than replaced.
  setenv("HEADLESS_MINER_FAILOVER_POOLS", "a, ,b", 1);
  Config c = run({"--pool", "stratum+tls://p:4444", "--address", kAddress, "--failover-pools", "c,d",
                  "--failover-pools", " stratum+tcp://e:7000 ,,"});
  ASSERT_EQ(c.failover_pools.size(), 5u);
  const char* hosts[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(c.failover_pools[i].host, hosts[i]);
  // Without their own port or scheme, backups take the primary's.
  EXPECT_EQ(c.failover_pools[0].port, 4444);
  EXPECT_TRUE(c.failover_pools[0].tls);
  EXPECT_EQ(c.failover_pools[4].port, 7000);
  EXPECT_FALSE(c.failover_pools[4].tls);
  EXPECT_EQ(c.pool, "p");
  EXPECT_EQ(c.stratum_port, 4444);
  EXPECT_TRUE(c.tls);

  unsetenv("HEADLESS_MINER_FAILOVER_POOLS");
  // Without --pool, the backup takes the default stratum_port 3333 and no TLS.
  c = run({"--dry-run", "--failover-pools", "b"});  // no primary: the configured port and TLS flag
  ASSERT_EQ(c.failover_pools.size(), 1u);
  EXPECT_EQ(c.failover_pools[0].port, 3333);
  EXPECT_FALSE(c.failover_pools[0].tls);
}

TEST_F(ParseConfig, PortOverrides) {
  // --stratum-port beats the 5555 written in the pool text and also sets the port of f:6666 to
  // 4444.
  Config c = run({"--pool", "stratum+tcp://h:5555", "--address", kAddress, "--stratum-port", "4444",
                  "--failover-pools", "f:6666"});
  EXPECT_EQ(c.stratum_port, 4444);
  EXPECT_EQ(c.failover_pools.at(0).port, 4444);
  setenv("HEADLESS_MINER_STRATUM_PORT", "4000", 1);
  c = run({"--pool", "h:5555", "--address", kAddress});
  EXPECT_EQ(c.stratum_port, 4000);
  // A written port is read before the override replaces it.
  expect_usage_error([] { read({"--pool", "user:pw%2540127.0.0.1", "--address", kAddress}); },
                     "--pool has a non-numeric port");
  // The variable is held to the option's rules, and the option wins over it unread.
  setenv("HEADLESS_MINER_STRATUM_PORT", "70000", 1);
  // 70000 is refused even though the command only asks for a dry run, because the variable is
  // checked whenever it is read.
  expect_usage_error([] { read({"--dry-run"}); }, "HEADLESS_MINER_STRATUM_PORT port must be between 1 and 65535");
  c = run({"--pool", "h:5555", "--address", kAddress, "--stratum-port", "4444"});
  EXPECT_EQ(c.stratum_port, 4444);
}

TEST_F(ParseConfig, EnvironmentReaders) {
  setenv("HEADLESS_MINER_PROFILE", "YES", 1);
  setenv("HEADLESS_MINER_DEBUG_LOGS", "2", 1);          // only 1/true/yes/on are true
  setenv("HEADLESS_MINER_STATUS_INTERVAL", " 25", 1);   // strtol: leading blanks are read
  setenv("HEADLESS_MINER_TLS_CA_FILE", "/ca.pem", 1);   // does not switch TLS on
  setenv("HEADLESS_MINER_TLS_INSECURE", "on", 1);       // nor does this
  setenv("HEADLESS_MINER_PASSWORD", "", 1);
  setenv("HEADLESS_MINER_POOL", "", 1);                 // present: something to do, pool stays empty
  setenv("HEADLESS_MINER_COLOR", "", 1);
  setenv("HEADLESS_MINER_CUDA_DEVICES", "ALL", 1);
  // No arguments at all still give Run, since the empty HEADLESS_MINER_POOL counts as given.
  const Config c = run({});
  EXPECT_TRUE(c.profile);
  EXPECT_FALSE(c.debug_logs);
  EXPECT_EQ(c.status_interval, 25);
  EXPECT_EQ(c.tls_ca_file, "/ca.pem");
  EXPECT_TRUE(c.tls_insecure);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.password, "");
  EXPECT_TRUE(c.pool_given);
  EXPECT_TRUE(c.pool.empty());
  EXPECT_EQ(c.color_mode, ColorMode::Auto);
  EXPECT_TRUE(c.devices.empty());
  // A number must be the whole value: anything after it reads as no number (0).
  for (const char* text : {"25x", "0x10", "25 ", "1e3"}) {
    setenv("HEADLESS_MINER_STATUS_INTERVAL", text, 1);
    // For example, "0x10" reads as 0, not 16, and "1e3" reads as 0, not 1000.
    EXPECT_EQ(run({}).status_interval, 0) << text;
  }
  // The options switch TLS on.
  EXPECT_TRUE(run({"--dry-run", "--tls-ca-file", "/x"}).tls);
  EXPECT_TRUE(run({"--dry-run", "--tls-insecure"}).tls);
}

TEST_F(ParseConfig, OptionsAndForms) {
  // The form is iters[,batch]. Batch keeps its default of 64 when left out, and an empty part
  // reads as 0.
  Config c = run({"--xk-native-bench=100"});
  EXPECT_EQ(c.xk_bench_iters, 100);
  EXPECT_EQ(c.xk_bench_batch, 64);
  c = run({"--xk-native-bench=100,8"});
  EXPECT_EQ(c.xk_bench_batch, 8);
  c = run({"--xk-native-bench="});
  EXPECT_EQ(c.xk_bench_iters, 0);
  c = run({"--xk-native-bench=,8"});
  EXPECT_EQ(c.xk_bench_iters, 0);
  EXPECT_EQ(c.xk_bench_batch, 8);
  c = run({"--xk-native-bench=100x,8x"});  // a part with text after its digits reads as 0
  EXPECT_EQ(c.xk_bench_iters, 0);
  EXPECT_EQ(c.xk_bench_batch, 0);
  // " +12" reads as 12 because the leading blank and the sign are accepted. A negative
  // --max-attempts is kept as it is, and only the options given set their *_given flags.
  c = run({"--dry-run", "--m", " +12", "--max-attempts", "-5", "--rank", "64", "--k", "1024"});
  EXPECT_EQ(c.m, 12);
  EXPECT_EQ(c.max_attempts, -5);
  EXPECT_TRUE(c.rank_given && c.k_given);
  EXPECT_FALSE(c.n_given);
  // --xk-selftest also sets dry_run and benchmark_headless_only, and --debug-dump also sets
  // dry_run and debug_transcript.
  c = run({"--xk-selftest"});
  EXPECT_TRUE(c.dry_run && c.benchmark_headless_only && c.xk_selftest);
  c = run({"--debug-dump"});
  EXPECT_TRUE(c.dry_run && c.debug_dump && c.debug_transcript);
  c = run({"--list-devices", "--gemm-replay-check"});  // as the last argument it does nothing
  EXPECT_TRUE(c.gemm_replay_check.empty());
  // The option takes the next argument as it stands, even one that starts with "--".
  c = run({"--gemm-replay-check", "--dir"});
  EXPECT_EQ(c.gemm_replay_check, "--dir");
  // A later --devices replaces an earlier one and keeps its own order, so the result is {3,2}, not
  // {1,3,2}.
  c = run({"--dry-run", "--devices", "1", "--devices", "3,2"});
  EXPECT_EQ(c.devices, (std::vector<int32_t>{3, 2}));
}

TEST_F(ParseConfig, LoginFromAddressAndWorker) {
  const std::string with_suffix = std::string(kAddress) + ".rig";
  // Each case shows how the worker joins the address: it is added after one dot, a leading dot in
  // the worker is not doubled, and an address that already has a suffix still gets ".w1".
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--address", kAddress}, kAddress},
      {{"--address", kAddress, "--worker", "w1"}, std::string(kAddress) + ".w1"},
      {{"--address", kAddress, "--worker", ".w1"}, std::string(kAddress) + ".w1"},
      {{"--address", with_suffix.c_str(), "--worker", "w1"}, with_suffix + ".w1"},
  };
  for (const auto& [args, login] : cases) {
    // The argument list is built by hand here because the case's arguments come as a vector, not
    // as an initializer list.
    std::vector<const char*> argv{"korvane", "--pool", "p"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ParsedConfig parsed = read_config(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.config.login, login);
  }
}

TEST_F(ParseConfig, HelpAndVersionStopReading) {
  // Reached, they answer whatever the variables hold: none is read.
  setenv("HEADLESS_MINER_COLOR", "Loud", 1);
  setenv("HEADLESS_MINER_CUDA_DEVICES", "x", 1);
  setenv("HEADLESS_MINER_STRATUM_PORT", "abc", 1);
  // Reading stops at --help, so the --bogus after it is never looked at and none of the bad
  // variables is checked.
  EXPECT_EQ(read({"--dry-run", "--help", "--bogus"}).outcome, ConfigOutcome::Help);
  EXPECT_EQ(read({"--m", "12", "--xk-native-bench=1", "--version"}).outcome, ConfigOutcome::Version);
  // An option's value is not the word; nor is one after an argument the reading refuses.
  expect_usage_error([] { read({"--password", "--help"}); },
                     "HEADLESS_MINER_COLOR: invalid color mode: Loud (expected auto, always, or never)");
  expect_usage_error([] { read({"--transport", "--version"}); },
                     "HEADLESS_MINER_COLOR: invalid color mode: Loud (expected auto, always, or never)");
  unsetenv("HEADLESS_MINER_COLOR");
  unsetenv("HEADLESS_MINER_CUDA_DEVICES");
  unsetenv("HEADLESS_MINER_STRATUM_PORT");

  EXPECT_EQ(read({"--help", "--bogus"}).outcome, ConfigOutcome::Help);
  EXPECT_EQ(read({"-h"}).outcome, ConfigOutcome::Help);
  EXPECT_EQ(read({"help"}).outcome, ConfigOutcome::Help);
  // Whichever of --version and --help comes first decides the outcome.
  EXPECT_EQ(read({"--version", "--help"}).outcome, ConfigOutcome::Version);
  const ParsedConfig taken = read({"--pool", "--help", "--address", kAddress});  // "--help" is the pool text
  EXPECT_EQ(taken.outcome, ConfigOutcome::Run);
  EXPECT_EQ(taken.config.pool, "--help");
  try {
    // Here the unknown argument comes before --help, so it is refused before the word is reached.
    read({"--bogus", "--help"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown argument: --bogus");
  }
}

}  // namespace
}  // namespace korvane
