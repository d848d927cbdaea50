// The real binary run as a user would: exit codes, error lines and the usage text.
#include "app/spawn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_korvane;

constexpr const char kAddress[] = "tvn1pqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0ssgsemq";

std::string usage_golden() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/app/usage_golden.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ERROR line main writes, without its timestamp.
std::string error_line(const char* component, const std::string& message) {
  return std::string(" level=ERROR ver=1.8.3 gpu=system component=") + component + " error=\"" + message + "\"\n";
}

struct ErrorCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int exit_code;  // 2: usage error (component cli, usage follows); 1: other (component miner)
  std::string message;
};

const std::string kGatewayRefused =
    "gateway/solo mining flags are temporarily disabled. Use --pool and --address for pool mining.";
const std::string kNoEndpoint = "missing required pool endpoint. Supply --pool and --address. Run `korvane help`.";
const std::string kNoPool =
    "missing required flag --pool for Stratum pool mode (an address/worker/port/password was supplied). Run "
    "`korvane help`.";
const std::string kNoAddress =
    "missing required flag --address for Stratum pool mode (--pool was supplied). Run `korvane help`.";
const std::string kDevices = "' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')";
const std::string kSchemes = "; expected stratum+tcp://host:port or stratum+tls://host:port";

const ErrorCase kCases[] = {
    // Usage errors: exit 2 with the usage text.
    {{}, {}, 2, kNoEndpoint},
    {{"--tls-insecure", "--profile"}, {}, 2, kNoEndpoint},
    {{}, {{"HEADLESS_MINER_PASSWORD", "p"}}, 2, kNoEndpoint},  // a password variable needs no pool
    {{"--transport", "tcp"}, {}, 2, kGatewayRefused},
    {{"--socket-path"}, {}, 2, kGatewayRefused},
    {{"--host"}, {}, 2, kGatewayRefused},
    {{"--port", "1"}, {}, 2, kGatewayRefused},
    {{"--color", "purple"}, {}, 2, "invalid color mode: purple (expected auto, always, or never)"},
    {{"--dry-run", "--devices", "0,1x"}, {}, 2, "--devices: '1x" + kDevices},
    {{"--stratum-port", ""}, {}, 2, "--stratum-port has an empty port"},
    {{"--stratum-port", "44a"}, {}, 2, "--stratum-port has a non-numeric port"},
    {{"--stratum-port", "0"}, {}, 2, "--stratum-port port must be between 1 and 65535"},
    {{"--stratum-port", "65536"}, {}, 2, "--stratum-port port must be between 1 and 65535"},
    {{"--pool", "ftp://h:1", "--address", kAddress}, {}, 2, "--pool has an unsupported Stratum scheme" + kSchemes},
    {{"--pool", "h:1/x"}, {}, 2, "--pool must not include a URL path"},
    {{"--pool", "   "}, {}, 2, "--pool did not include a host"},
    {{"--pool", "h:99999999999999999999"}, {}, 2, "--pool port must be between 1 and 65535"},
    {{"--pool", "[::1]x"}, {}, 2, "--pool has invalid IPv6 host syntax"},
    {{"--dry-run", "--failover-pools", "a,[::1"}, {}, 2, "--failover-pools has an unterminated IPv6 bracket"},
    {{"--pool", "h"}, {}, 2, kNoAddress},
    {{"--pool", "h", "--address", "tvn1x"}, {}, 2, "invalid Tovin address 'tvn1x': bech32 data/checksum is too short"},
    {{"--address", std::string(kAddress).substr(0, 40) + ".w"}, {}, 2,
     "invalid Tovin address '" + std::string(kAddress).substr(0, 40) + ".w': bech32m checksum is invalid"},
    {{"--address", kAddress}, {}, 2, kNoPool},
    {{"--worker", "w"}, {}, 2, kNoPool},
    {{"--password", "x;d=1"}, {}, 2, kNoPool},
    {{"--stratum-port", "4444"}, {}, 2, kNoPool},
    {{"--dry-run"}, {{"HEADLESS_MINER_WORKER", "w"}}, 2, kNoPool},
    {{"--dry-run", "--stratum-job-refresh-attempts", "0"}, {}, 2, "--stratum-job-refresh-attempts must be >= 1"},
    {{"--dry-run", "--m", "0"}, {}, 2, "--m must be >= 1"},
    {{"--dry-run", "--n", "-4"}, {}, 2, "--n must be >= 1"},
    {{"--dry-run", "--k", "0"}, {}, 2, "--k must be >= 1"},
    {{"--proof-self-test", "--rank", "0"}, {}, 2, "--rank must be >= 1"},
    // Other errors: exit 1, no usage.
    {{"--bogus", "--help"}, {}, 1, "unknown argument: --bogus"},
    {{"--dry-run", ""}, {}, 1, "unknown argument: "},
    {{"--Dry-run"}, {}, 1, "unknown argument: --Dry-run"},
    {{"--pool"}, {}, 1, "missing value for --pool"},
    {{"--dry-run", "--max-attempts"}, {}, 1, "missing value for --max-attempts"},
    {{"--dry-run", "--m", "x12"}, {}, 1, "stoi"},
    {{"--dry-run", "--status-interval", "99999999999"}, {}, 1, "stoi"},
    {{"--dry-run", "--max-attempts", "many"}, {}, 1, "stoll"},
    // A number is the whole value: text after it is refused, never cut off.
    {{"--dry-run", "--max-attempts", "0x10"}, {}, 1, "stoll"},
    {{"--dry-run", "--m", "12x"}, {}, 1, "stoi"},
    {{"--dry-run", "--status-interval", "5 "}, {}, 1, "stoi"},
    // A tool's own refusal.
    {{"--gpu-proof-bench", "--dry-run", "--m", "32"}, {}, 1,
     "gpu_proof_bench needs m >= 33, n >= 64 and k >= 1 for its opened rows (A rows 0 and 32, B rows 0..63); "
     "got m=32 n=131072 k=4096"},
};

// Runs one case through the binary: nothing on stdout, and on stderr the
// stamped ERROR line, then the usage text after a usage error.
ChildResult expect_error_run(const ErrorCase& c, int timeout_ms = 600000) {
  static const std::string usage = usage_golden();
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const ChildResult r = run_korvane(c.args, c.env, {}, timeout_ms);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.err.size(), 24u) << r.err;
  if (r.err.size() >= 24) {
    EXPECT_TRUE(std::regex_match(r.err.substr(0, 24), stamp)) << r.err;
    const std::string expected =
        error_line(c.exit_code == 2 ? "cli" : "miner", c.message) + (c.exit_code == 2 ? usage : "");
    EXPECT_EQ(r.err.substr(24), expected);
  }
  return r;
}

std::string case_trace(const ErrorCase& c) {
  std::string trace;
  for (const std::string& a : c.args) trace += "'" + a + "' ";
  for (const auto& [k, v] : c.env) trace += k + "='" + v + "' ";
  return trace;
}

TEST(Cli, ErrorTable) {
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(case_trace(c));
    expect_error_run(c);
  }
}

// A HEADLESS_MINER_ variable's value: refused naming the variable (the
// option's own refusal names the option), not read at all when its option is
// on the command line, and never read for help or version.
TEST(Cli, VariableValues) {
  struct Case {
    std::string variable;
    std::string value;
    std::vector<std::string> args;      // what the value needs around it to be judged
    int exit_code;
    std::string message;
    std::vector<std::string> override;  // the option that wins over the variable; none for a list that adds up
  };
  const std::vector<std::string> pool = {"--pool", "127.0.0.1:9", "--address", kAddress};
  const std::string range = " port must be between 1 and 65535";
  const Case cases[] = {
      {"HEADLESS_MINER_COLOR", "Loud", {}, 2,
       "HEADLESS_MINER_COLOR: invalid color mode: Loud (expected auto, always, or never)", {"--color", "never"}},
      {"HEADLESS_MINER_CUDA_DEVICES", "0, 1 ", {}, 2, "HEADLESS_MINER_CUDA_DEVICES: ' 1 " + kDevices,
       {"--devices", "0"}},
      {"HEADLESS_MINER_STRATUM_PORT", "70000", pool, 2, "HEADLESS_MINER_STRATUM_PORT" + range,
       {"--stratum-port", "3333"}},
      {"HEADLESS_MINER_STRATUM_PORT", "0", pool, 2, "HEADLESS_MINER_STRATUM_PORT" + range, {"--stratum-port", "1"}},
      {"HEADLESS_MINER_STRATUM_PORT", "abc", pool, 2, "HEADLESS_MINER_STRATUM_PORT has a non-numeric port",
       {"--stratum-port", "3333"}},
      {"HEADLESS_MINER_STRATUM_PORT", "", pool, 2, "HEADLESS_MINER_STRATUM_PORT has an empty port",
       {"--stratum-port", "3333"}},
      {"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "", {"--dry-run"}, 2,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS must be >= 1", {"--stratum-job-refresh-attempts", "2"}},
      {"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS", "1x", {"--dry-run"}, 2,
       "HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS must be >= 1", {"--stratum-job-refresh-attempts", "1"}},
      {"HEADLESS_MINER_POOL", "h:1/x", {"--address", kAddress}, 2, "HEADLESS_MINER_POOL must not include a URL path",
       {"--pool", "h"}},
      {"HEADLESS_MINER_ADDRESS", "tvn1x", {"--pool", "h"}, 2,
       "HEADLESS_MINER_ADDRESS: invalid Tovin address 'tvn1x': bech32 data/checksum is too short",
       {"--address", kAddress}},
      {"HEADLESS_MINER_FAILOVER_POOLS", "a,tcp://", {}, 2, "HEADLESS_MINER_FAILOVER_POOLS did not include a host", {}},
      // Judged when the run starts, for the devices it mines on.
      {"HEADLESS_MINER_PASSWORD", "x;d=1,2", {"--pool", "127.0.0.1:9", "--address", kAddress, "--devices", "0"}, 2,
       "HEADLESS_MINER_PASSWORD d= lists 2 comma-separated difficulties but --devices has 1 GPU(s); provide exactly "
       "one difficulty per device in --devices order, or a single d= value to share across all",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "='" + c.value + "'");
    const std::map<std::string, std::string> env = {{c.variable, c.value}};
    expect_error_run({c.args, env, c.exit_code, c.message}, 60000);
    if (!c.override.empty()) {
      // The same run with the option (and a tool that ends at once) is not refused.
      std::vector<std::string> args = c.args;
      args.insert(args.end(), c.override.begin(), c.override.end());
      args.push_back("--proof-self-test");
      const ChildResult r = run_korvane(args, env);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    for (const char* word : {"--help", "--version"}) {
      std::vector<std::string> args = c.args;
      args.push_back(word);
      const ChildResult r = run_korvane(args, env);
      EXPECT_EQ(r.exit_code, 0) << word << ": " << r.err;
      EXPECT_EQ(r.out, std::string(word) == "--help" ? usage_golden() : "korvane 1.8.3\n") << word;
      EXPECT_EQ(r.err, "") << word;
    }
  }
}

// Secrets written where the command line has no place for them: a login in a
// pool text ('@' or its URL escape "%40"), from the options and their variables
// alike, and a value glued to its option with '='. Each is refused at start and
// no part of the secret reaches stdout or stderr.
TEST(Cli, SecretsRefusedWithoutEchoingThem) {
  const std::string login = " must not hold a login or password (user:password@host); give the login with "
                            "--address and --worker and the password with --password";
  const std::string next = " takes its value as the next argument)";
  const ErrorCase cases[] = {
      {{"--pool", "stratum+tcp://alice:s3cret@h:3333", "--address", kAddress}, {}, 2, "--pool" + login},
      {{"--pool", "alice:s3cret@h", "--address", kAddress}, {}, 2, "--pool" + login},
      {{"--address", kAddress}, {{"HEADLESS_MINER_POOL", "tls://alice:s3cret@h"}}, 2, "HEADLESS_MINER_POOL" + login},
      // A ',' in the password must not split it into pieces parsed (and echoed) alone.
      {{"--dry-run", "--failover-pools", "a,stratum+tcp://alice:s3,cret@h:1"}, {}, 2, "--failover-pools" + login},
      {{"--dry-run"}, {{"HEADLESS_MINER_FAILOVER_POOLS", "alice:s3cret@h:3333"}}, 2,
       "HEADLESS_MINER_FAILOVER_POOLS" + login},
      // "%40" gets the login message too, not the host or port error.
      {{"--pool", "alice:s3cret%40h:3333", "--address", kAddress}, {}, 2, "--pool" + login},
      {{"--pool", "stratum+tcp://alice:s3cret%40h", "--address", kAddress}, {}, 2, "--pool" + login},
      {{"--address", kAddress}, {{"HEADLESS_MINER_POOL", "alice:s3cret%40h:3333"}}, 2, "HEADLESS_MINER_POOL" + login},
      {{"--dry-run", "--failover-pools", "a, alice:s3cret%40h"}, {}, 2, "--failover-pools" + login},
      {{"--dry-run"}, {{"HEADLESS_MINER_FAILOVER_POOLS", "alice:s3cret%40h"}}, 2,
       "HEADLESS_MINER_FAILOVER_POOLS" + login},
      // A port override replaces a written port only once it is read: a
      // password where the port stands is refused, not dropped unseen.
      {{"--pool", "alice:s3cret%2540127.0.0.1", "--address", kAddress, "--stratum-port", "3333"}, {}, 2,
       "--pool has a non-numeric port"},
      {{"--pool", "127.0.0.1:garbage", "--address", kAddress}, {{"HEADLESS_MINER_STRATUM_PORT", "3333"}}, 2,
       "--pool has a non-numeric port"},
      {{"--pool", "h", "--address", kAddress, "--failover-pools", "b:0", "--stratum-port", "3333"}, {}, 2,
       "--failover-pools port must be between 1 and 65535"},
      // "--name=value" is no option: only the name is written.
      {{"--password=alice:s3cret"}, {}, 1, "unknown argument: --password=... (--password" + next},
      {{"--pool=stratum+tcp://alice:s3cret@h:3333", "--help"}, {}, 1, "unknown argument: --pool=... (--pool" + next},
      {{"--dry-run", "--failover-pools=alice:s3cret@h"}, {}, 1,
       "unknown argument: --failover-pools=... (--failover-pools" + next},
      {{"--m=alice:s3cret"}, {}, 1, "unknown argument: --m=... (--m" + next},
      {{"--tls=alice:s3cret"}, {}, 1, "unknown argument: --tls=... (--tls takes no value)"},
      {{"--foo=alice:s3cret"}, {}, 1, "unknown argument: --foo=..."},
      {{"password=alice:s3cret"}, {}, 1, "unknown argument: password=..."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(case_trace(c));
    // A refusal comes at once; the bound only stops a run that mines instead.
    const ChildResult r = expect_error_run(c, 60000);
    for (const char* part : {"alice", "s3", "cret"}) {
      EXPECT_EQ(r.out.find(part), std::string::npos) << part;
      EXPECT_EQ(r.err.find(part), std::string::npos) << part;
    }
  }
}

// Tools that run: the first match in the fixed order wins, and the rest are ignored.
TEST(Cli, ToolOrder) {
  const ChildResult self_test = run_korvane({"--proof-self-test"});
  ASSERT_EQ(self_test.exit_code, 0) << self_test.err;
  const ChildResult first = run_korvane({"--gpu-proof-bench", "--proof-bench", "--proof-self-test", "--m", "7"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, self_test.out);
  const ChildResult bench =
      run_korvane({"--list-devices", "--proof-bench", "--m", "64", "--n", "64", "--k", "1024"});
  EXPECT_EQ(bench.exit_code, 0) << bench.err;
  EXPECT_NE(bench.out.find("\nproof_bench raw_bytes=69664 "), std::string::npos) << bench.out;

  // The device list wins over the xk tools: it lists devices, or (no driver) fails on the count.
  const ChildResult list = run_korvane({"--xk-native-bench=5", "--list-devices"});
  if (list.exit_code == 0) {
    EXPECT_TRUE(list.out.rfind("CUDA devices available for --devices:\n", 0) == 0 ||
                list.out == "No CUDA devices found.\n")
        << list.out;
  } else {
    EXPECT_EQ(list.exit_code, 1);
    EXPECT_NE(list.err.find("component=miner error=\"cudaGetDeviceCount failed: "), std::string::npos) << list.err;
  }
}

TEST(Cli, HelpVersionAndUsage) {
  const std::string usage = usage_golden();
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 54);
  for (const char* help : {"--help", "-h", "help"}) {
    const ChildResult r = run_korvane({help, "--bogus"});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_EQ(r.out, usage) << help;
    EXPECT_EQ(r.err, "") << help;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version", "--help"}, {"--dry-run", "--version", "--bogus"}}) {
    const ChildResult r = run_korvane(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvane 1.8.3\n");
    EXPECT_EQ(r.err, "");
  }
}

// A CA file that cannot serve a verified TLS connection is refused before any
// device or connection, instead of failing every connection attempt for ever.
TEST(Cli, CaFileRefusedAtStartUp) {
  char dir_template[] = "/tmp/korvane_ca_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string empty = dir + "/empty.pem";
  const std::string text = dir + "/notes.pem";
  std::ofstream(empty).close();
  std::ofstream(text) << "not a certificate\n";
  struct Case {
    std::string path;
    std::string reason;  // the start of it
  };
  const Case cases[] = {
      {dir + "/missing.pem", "does not exist"},
      {dir, "is not a file"},
      {"/dev/null", "is not a file"},
      {empty, "is empty"},
      {text, "holds no PEM certificate the TLS library can load: "},
  };
  const std::vector<std::string> pool = {"--pool", "stratum+tls://127.0.0.1:9", "--address", kAddress};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = pool;
    args.insert(args.end(), {"--tls-ca-file", c.path});
    const ChildResult r = run_korvane(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(" component=miner error=\"--tls-ca-file '" + c.path + "' " + c.reason), std::string::npos)
        << r.err;
    // The variable's file is refused the same way once TLS is on, naming the variable.
    const ChildResult env = run_korvane({"--pool", "stratum+tls://127.0.0.1:9", "--address", kAddress},
                                        {{"HEADLESS_MINER_TLS_CA_FILE", c.path}});
    EXPECT_EQ(env.exit_code, 1);
    EXPECT_NE(env.err.find("error=\"HEADLESS_MINER_TLS_CA_FILE '" + c.path + "' " + c.reason), std::string::npos)
        << env.err;
  }
  std::remove(empty.c_str());
  std::remove(text.c_str());
  rmdir(dir.c_str());
}

#if defined(KORVANE_CPU_DEVICE)
// A CPU-device setting it cannot take is refused: the run fails with a plain
// error instead of running otherwise than asked (a fiber stack size that would
// wrap to a few bytes, a thread order read by its prefix).
TEST(Cli, CpuDeviceRefusesAMalformedSetting) {
  struct Case {
    const char* variable;
    const char* value;
    const char* reason;
  };
  const Case cases[] = {
      {"KORVANE_SIM_STACK_KIB", "18014398509481984", "is not a stack size in KiB from 1 to 1048576"},
      {"KORVANE_SIM_THREAD_ORDER", "shuffle:7x",
       "is not forward, reverse or shuffle:SEED (SEED a decimal number below 2^64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const ChildResult r = run_korvane({"--dry-run", "--max-attempts", "1", "--m", "128", "--n", "128", "--k", "1024"},
                                      {{c.variable, c.value}, {"TOVIN_XK_OFF", "1"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("korvane sim: " + std::string(c.variable) + ": '" + c.value + "' " + c.reason + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" component=miner error=\"cudaGetDeviceCount failed: initialization error\"\n"),
              std::string::npos)
        << r.err;
  }
}
#endif

TEST(Cli, StartsWithoutTheDriverLibrary) {
  // The driver is looked up at run time; the binary must not depend on libcuda.
  const ChildResult r = testing_support::run_child(
      [] { execlp("ldd", "ldd", KORVANE_BINARY_PATH, static_cast<char*>(nullptr)); }, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("libcuda"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvane
