// Log colours through a real pseudo-terminal: the automatic mode looks at the stream
// each line goes to and at NO_COLOR.
#include "app/log.h"
#include "app/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cstdlib>
#include <optional>
#include <regex>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_child;
using testing_support::run_korvane;
using testing_support::Streams;

// Any escape byte counts as colour, so this tells coloured from plain but not which colour was
// used.
bool coloured(const std::string& text) { return text.find('\x1b') != std::string::npos; }

// Timestamps differ; replace them so whole lines can be compared.
std::string without_stamps(const std::string& text) {
  // Matches a UTC stamp with milliseconds, such as 2023-11-14T22:13:20.005Z, and replaces it with
  // "T". That is why the expected lines start "T level=".
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_replace(text, stamp, "T");
}

// One row of the table: std::nullopt means NO_COLOR is unset, which is not the same as set to "".
// The two flags give the expected colour of the INFO line on stdout and the WARN line on stderr.
struct WriterCase {
  ColorMode mode;
  std::optional<std::string> no_color;
  Streams streams;
  bool info_coloured;
  bool warn_coloured;
};

TEST(LogTerminal, ColourDecisionPerStream) {
  const WriterCase cases[] = {
      {ColorMode::Auto, std::nullopt, {true, true}, true, true},
      {ColorMode::Auto, std::nullopt, {false, false}, false, false},
      {ColorMode::Auto, std::nullopt, {false, true}, false, true},   // stdout to a file, stderr on a terminal
      {ColorMode::Auto, std::nullopt, {true, false}, true, false},
      {ColorMode::Auto, "", {true, true}, false, false},               // NO_COLOR set, even empty
      {ColorMode::Auto, "1", {true, true}, false, false},
      {ColorMode::Never, std::nullopt, {true, true}, false, false},
      {ColorMode::Always, std::nullopt, {false, false}, true, true},
      {ColorMode::Always, "", {false, false}, true, true},
  };
  for (const WriterCase& c : cases) {
    // The loop runs every row in one test, so the trace names the failing row. tty prints the
    // stdout flag and then the stderr flag, for example "tty=01".
    SCOPED_TRACE(testing::Message() << "mode=" << static_cast<int>(c.mode) << " no_color="
                                    << c.no_color.value_or("(unset)") << " tty=" << c.streams.stdout_terminal
                                    << c.streams.stderr_terminal);
    // The environment and the global colour mode are changed inside the lambda passed to
    // run_child, together with the row's terminal setup.
    const ChildResult r = run_child(
        [&] {
          if (c.no_color) {
            setenv("NO_COLOR", c.no_color->c_str(), 1);
          } else {
            unsetenv("NO_COLOR");
          }
          log_color_mode = c.mode;
          log_info("miner", "status hashrate_th_s=1.5");
          // When both streams share one terminal, this flush puts the INFO line first, which the
          // line cuts below rely on.
          std::cout.flush();
          log_event(LogLevel::Warn, "pool", "connection_lost endpoint=a:1");
        },
        c.streams);
    ASSERT_EQ(r.exit_code, 0);
    // A stream set up as a terminal shows up in r.terminal, so with both set to terminals one
    // buffer holds both lines.
    const std::string& info = c.streams.stdout_terminal ? r.terminal : r.out;
    const std::string& warn = c.streams.stderr_terminal ? r.terminal : r.err;
    const size_t info_at = info.find("miner");
    const size_t warn_at = warn.find("pool");
    ASSERT_NE(info_at, std::string::npos) << info;
    ASSERT_NE(warn_at, std::string::npos) << warn;
    // The INFO line is cut from the start of the text through the newline after "miner".
    const std::string info_line = info.substr(0, info.find('\n', info_at) + 1);
    // The WARN line is cut from just after the newline before "pool". When stderr holds only that
    // line, rfind returns npos and npos + 1 wraps to 0, so the whole text is taken.
    const std::string warn_line = warn.substr(warn.rfind('\n', warn_at) + 1);
    EXPECT_EQ(coloured(info_line), c.info_coloured) << info_line;
    EXPECT_EQ(coloured(warn_line), c.warn_coloured) << warn_line;
  }
}

TEST(LogTerminal, ColouredLineBytes) {
  const ChildResult r = run_child(
      [] {
        unsetenv("NO_COLOR");
        log_color_mode = ColorMode::Auto;
        log_info("miner", "status hashrate_th_s=1.5 share_equiv_th_s=0.2");
        log_event(LogLevel::Error, "Share", "dropped", "0:GPU");
        debug_logs_enabled = true;
        // Debug lines appear only because debug_logs_enabled was set on the line above.
        log_event(LogLevel::Debug, "proof", "");
        log_event(LogLevel::Warn, "cuda", "w", "");
      },
      {true, true});
  // The empty debug message still leaves the space after the component. An empty gpu argument
  // prints gpu=system, as a missing one does, and "0:GPU" shows up as gpu=0:GPU.
  EXPECT_EQ(without_stamps(r.terminal),
            "T level=\x1b[32mINFO\x1b[0m ver=1.8.3 gpu=system component=\x1b[35;1mminer\x1b[0m status "
            "\x1b[32;1mhashrate_th_s=\x1b[0m1.5 \x1b[36;1mshare_equiv_th_s=\x1b[0m0.2\n"
            "T level=\x1b[31;1mERROR\x1b[0m ver=1.8.3 gpu=0:GPU component=\x1b[37mShare\x1b[0m dropped\n"
            "T level=\x1b[2;37mDEBUG\x1b[0m ver=1.8.3 gpu=system component=\x1b[36mproof\x1b[0m \n"
            "T level=\x1b[33mWARN\x1b[0m ver=1.8.3 gpu=system component=\x1b[35mcuda\x1b[0m w\n");
}

TEST(LogTerminal, BinaryErrorLines) {
  const std::string plain_line_start = "T level=ERROR ver=1.8.3 gpu=system component=";
  const std::string coloured_cli = "T level=\x1b[31;1mERROR\x1b[0m ver=1.8.3 gpu=system component=\x1b[37mcli\x1b[0m ";
  const std::string coloured_miner =
      "T level=\x1b[31;1mERROR\x1b[0m ver=1.8.3 gpu=system component=\x1b[35;1mminer\x1b[0m ";

  // Usage error on a terminal: coloured line, then the plain usage text.
  ChildResult r = run_korvane({}, {}, {false, true});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(without_stamps(r.terminal).rfind(coloured_cli + "error=\"missing required pool endpoint.", 0), 0u)
      << r.terminal;
  EXPECT_NE(r.terminal.find("\nusage: korvane [help] [OPTIONS]\n"), std::string::npos);

  // NO_COLOR set to "" still turns colour off in the automatic mode.
  r = run_korvane({}, {{"NO_COLOR", ""}}, {false, true});
  EXPECT_EQ(without_stamps(r.terminal).rfind(plain_line_start + "cli ", 0), 0u) << r.terminal;

  // A parse error comes before the settings are copied: "--color never" does not apply yet.
  r = run_korvane({"--color", "never", "--bogus"}, {}, {false, true});
  // An unknown argument exits with 1, not with the usage code 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(without_stamps(r.terminal), coloured_miner + "error=\"unknown argument: --bogus\"\n");

  // After parsing the settings hold: always colours a pipe, never leaves a terminal plain.
  // A mining start without any device fails with one ERROR line after parsing.
  const std::map<std::string, std::string> no_device = {{"KORVANE_SIM_DEVICES", "none"}};
  // No stream setup is given, and the coloured line is checked on r.err. Exactly one newline there
  // proves there is exactly one line.
  r = run_korvane({"--color", "always", "--dry-run"}, no_device);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(without_stamps(r.err).rfind(coloured_miner + "error=\"", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  std::map<std::string, std::string> never = no_device;
  // Set through the variable instead of --color, "never" still keeps a stderr terminal plain once
  // parsing is done.
  never["HEADLESS_MINER_COLOR"] = "never";
  r = run_korvane({"--dry-run"}, never, {false, true});
  EXPECT_EQ(without_stamps(r.terminal).rfind(plain_line_start + "miner error=\"", 0), 0u) << r.terminal;
}

}  // namespace
}  // namespace korvane
