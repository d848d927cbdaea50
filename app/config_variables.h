#pragma once

// The working state of one configuration read and its HEADLESS_MINER_
// variables: parse_config's parts, not used elsewhere.

#include "app/config.h"

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A pool text and the option or variable it came from, which its errors name.
struct PoolText {
  std::string_view label;
  std::string text;
};

// Working state of one parse besides the Config itself.
struct ParseState {
  Config config;
  bool port_overridden = false;              // a port from the variable or the option beats written ports
  std::string_view pool_label = "--pool";    // the option or variable that held Config::pool
  std::vector<PoolText> failover_texts;      // the variable's list first, then each option in order
  bool address_given = false;                // these four: seen on the command line only
  bool worker_given = false;
  bool port_given = false;
  bool password_given = false;
  // The option or variable that gave these values, which the checks after the
  // arguments name.
  std::string_view refresh_label = "--stratum-job-refresh-attempts";
  std::string_view address_label = "--address";
};

// Reads every HEADLESS_MINER_ variable that is set, in a fixed order (the order
// their errors come in), except one whose option is among given_options (the
// options on the command line): the command line wins, so its value is never
// judged. An error about a value names the variable.
void read_config_variables(ParseState& s, const std::vector<std::string_view>& given_options);

}  // namespace korvane
