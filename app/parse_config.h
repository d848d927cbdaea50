#pragma once

#include "app/config.h"

#include <string>
#include <string_view>

namespace korvane {

enum class ConfigOutcome {
  Run,      // the Config is complete
  Help,     // "help", "-h" or "--help" was reached
  Version,  // "--version" was reached
};

struct ParsedConfig {
  Config config;
  ConfigOutcome outcome = ConfigOutcome::Run;
};

// Defaults, then the HEADLESS_MINER_ environment, then the arguments left to right,
// then the endpoint, address and consistency steps. Stops at the first help or version
// argument (the rest is not read and the later steps do not run); when one is reached
// no variable is read at all. A variable whose option is on the command line is not
// read either. Writes nothing.
// Throws CliUsageError for usage errors, std::runtime_error for an unknown argument or a
// missing value, and std::invalid_argument / std::out_of_range ("stoi", "stoll") for
// unreadable numbers.
ParsedConfig read_config(int argc, const char* const* argv);

// read_config for the process: prints the usage or the version line on stdout and ends
// the process with status 0 for help and version.
Config parse_config(int argc, const char* const* argv);

// The argument after index (index advances to it), whatever it looks like; throws
// std::runtime_error("missing value for <name>") when there is none.
std::string option_value(int& index, int argc, const char* const* argv, std::string_view name);

}  // namespace korvane
