#pragma once

#include <regex>
#include <string>

namespace korvane::xk_test {

// The "[xk] RT/DRV <label> @ <line>: <text>" lines with every line number as N.
inline std::string without_line_numbers(const std::string& text) {
  return std::regex_replace(text, std::regex(" @ [0-9]+: "), " @ N: ");
}

}  // namespace korvane::xk_test
