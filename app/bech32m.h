#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Checks a payout address ADDRESS[.WORKER]: the part before the first "." must be a
// bech32m string with human-readable part "tvn", witness version 1 and a 32-byte
// program. Returns nothing when it passes, else the reason it fails.
std::optional<std::string> check_payout_address(std::string_view address);

}  // namespace korvane
