#pragma once

#include "app/color_mode.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

// A GPU list "0,1,2" (empty pieces skipped) in the order given; "" or "all" in any case
// mean every device (an empty list). Throws CliUsageError naming label (the option
// or variable that held the text) and the bad piece.
std::vector<int32_t> parse_devices(std::string_view text, std::string_view label);

// auto|always|never and their yes/no spellings, in any case. Throws CliUsageError.
ColorMode parse_color_mode(std::string_view text);

}  // namespace korvane
