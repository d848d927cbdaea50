// The native search's switches that are read once per process, each checked
// in a fresh process (xk_native_probe): TOVIN_XK_PROFILE with
// TOVIN_XK_PROFILE_N, TOVIN_XK_DBG, TOVIN_XK_DECODE.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "proof/oracle.h"

namespace korvane {
namespace {

struct ProbeRun {
  std::string out;
  std::string err;
};

// Runs the probe for `batches` batches at 256 x 256 with the given variables.
ProbeRun probe(const std::string& env, int batches) {
  test::TempDir dir;
  const std::string err_file = dir.path() + "/stderr";
  const std::string command = "env -u TOVIN_XK_PROFILE -u TOVIN_XK_PROFILE_N -u TOVIN_XK_DBG -u TOVIN_XK_DECODE "
                              "KORVANE_SIM_DEVICES=8.6 TOVIN_XK_M=256 " +
                              env + " '" + KORVANE_XK_NATIVE_PROBE + "' " + std::to_string(batches) + " 2>'" +
                              err_file + "'";
  ProbeRun run;
  run.out = test::run_command(command);
  FILE* f = std::fopen(err_file.c_str(), "r");
  char buffer[4096];
  size_t got = 0;
  while (f != nullptr && (got = std::fread(buffer, 1, sizeof buffer, f)) > 0) run.err.append(buffer, got);
  if (f != nullptr) std::fclose(f);
  return run;
}

int count_matches(const std::string& text, const std::regex& line) {
  return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

const std::regex kProfileLine(R"(\[xk-prof\] q01=\d+\.\d{3}ms q3=\d+\.\d{3}ms batch_gpu=\d+\.\d{3}ms )"
                              R"(busy=\d+\.\d% \(n=(\d+) wall=\d+\.\dms\)\n)");

TEST(XkSwitches, ProfileLinesEveryNBatches) {
  struct Case {
    std::string env;
    int batches;
    int lines;
    std::string n;
  };
  const Case cases[] = {
      {"TOVIN_XK_PROFILE=1 TOVIN_XK_PROFILE_N=1", 3, 3, "1"},
      {"TOVIN_XK_PROFILE=1 TOVIN_XK_PROFILE_N=0", 2, 2, "1"},  // 0 or less: every batch
      {"TOVIN_XK_PROFILE=1 TOVIN_XK_PROFILE_N=2", 4, 2, "2"},
      {"TOVIN_XK_PROFILE_N=1", 3, 0, ""},  // no TOVIN_XK_PROFILE: no timing at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const ProbeRun run = probe(c.env, c.batches);
    EXPECT_EQ(count_matches(run.out, std::regex("collect 512 ")), c.batches) << run.out;
    EXPECT_EQ(count_matches(run.err, kProfileLine), c.lines) << run.err;
    EXPECT_EQ(count_matches(run.err, std::regex(R"(\[xk-prof\])")), c.lines) << run.err;
    std::smatch m;
    if (c.lines > 0 && std::regex_search(run.err, m, kProfileLine)) {
      EXPECT_EQ(m[1].str(), c.n);
    }
  }
}

// With TOVIN_XK_DBG every kernel is waited for; without a fault nothing changes.
TEST(XkSwitches, DebugSynchronisationWithoutAFault) {
  const ProbeRun run = probe("TOVIN_XK_DBG=", 2);
  EXPECT_EQ(run.out.find("launch 1\nlaunch 1\ncollect 512 "), 0u) << run.out;
  EXPECT_EQ(run.err.find("DBG"), std::string::npos) << run.err;
}

// The first hit's code and its decoding: mode 5 reads 8-row units, 4 and
// anything that is no number are mode 0 (q = kWrN / 16 = 16).
TEST(XkSwitches, DecodeMode) {
  const std::regex collect_line(R"(collect 512 row (\d+) col (\d+) code (\d+)\n)");
  for (const char* mode : {"5", "4", "abc", "0"}) {
    SCOPED_TRACE(mode);
    const ProbeRun run = probe(std::string("TOVIN_XK_DECODE=") + mode, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.out, m, collect_line)) << run.out;
    const int code = std::stoi(m[3].str());
    EXPECT_EQ(std::stoi(m[1].str()), (code / 16) * (std::string(mode) == "5" ? 8 : 16));
    EXPECT_EQ(std::stoi(m[2].str()), (code % 16) * 16);
  }
}

}  // namespace
}  // namespace korvane
