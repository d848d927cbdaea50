#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// label, in both: the option or variable that gave the password
// (Config::password_source), which the errors name.

// Every difficulty of every "d=" field of a ";"-separated pool password, in order.
// Throws CliUsageError for a piece that does not begin with a number.
std::vector<double> parse_password_difficulties(std::string_view password, std::string_view label);

// Whether the whole text is one difficulty as parse_password_difficulties reads
// a piece, with nothing after the number. A NaN with a payload ("nan(...)")
// is not: its payload is free text, and the text may be shown in a log line.
bool is_whole_difficulty(std::string_view text);

// The password one device sends: every "d=" field holding a ","-list is replaced by
// "d=" and the list's entry at position; such a list must have exactly count entries
// (else CliUsageError). Without a list the password comes back unchanged.
// position < count is the caller's promise.
std::string device_password(std::string_view password, size_t position, size_t count, std::string_view label);

}  // namespace korvane
