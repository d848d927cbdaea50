#pragma once

#include <iosfwd>
#include <string>

namespace korvane {

// The 54-line usage text; writes it whole and does not flush.
void print_usage(std::ostream& out);

// "korvane 1.8.3", without the line feed.
std::string version_text();

}  // namespace korvane
