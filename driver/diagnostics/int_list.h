#pragma once

// The lists of the debug replays: " name=v0,v1,..." (a blank, the name, "=",
// the values in decimal separated by ","), no newline. Signed values print
// signed, unsigned values unsigned; an empty list is " name=" alone.

#include <cstdint>
#include <span>
#include <string>

namespace korvane {

std::string format_int_list(const char* name, std::span<const int32_t> values);
std::string format_int_list(const char* name, std::span<const uint32_t> values);
std::string format_int_list(const char* name, std::span<const int8_t> values);

}  // namespace korvane
