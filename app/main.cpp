#include "app/config.h"
#include "app/log.h"
#include "app/parse_config.h"
#include "app/run_modes.h"
#include "app/usage.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

std::string error_message(const std::exception& e) { return "error=" + korvane::quote_log_value(e.what()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  // Every log line reaches stdout whole when it ends, also into a file or a
  // pipe, so a process killed or crashing loses no line it wrote.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A pool that hangs up must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Config config = parse_config(argc, argv);
    // No other thread exists yet; the writer only reads these from now on.
    debug_logs_enabled = config.debug_logs;
    log_color_mode = config.color_mode;
    return run_selected_mode(config);
  } catch (const CliUsageError& e) {
    log_event(LogLevel::Error, "cli", error_message(e), "system");
    print_usage(std::cerr);
    return 2;
  } catch (const std::exception& e) {
    log_event(LogLevel::Error, "miner", error_message(e), "system");
    return 1;
  }
}
