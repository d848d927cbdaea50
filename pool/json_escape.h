#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Text as the inside of a JSON string: quote and backslash escaped, control bytes
// as \n, \r, \t or \u00XX; other bytes (UTF-8 included) copied.
std::string json_escape(std::string_view text);

}  // namespace korvane
