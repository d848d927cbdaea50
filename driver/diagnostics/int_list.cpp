/*
 * Formats integer lists as " name=v0,v1,..." for the debug replays. int8 lists are first widened
 * to int32 and then go through the same template.
 */
#include "driver/diagnostics/int_list.h"

#include <vector>

namespace korvane {
namespace {

template <typename T>
std::string format_values(const char* name, std::span<const T> values) {
  std::string out = std::string(" ") + name + "=";
  for (size_t i = 0; i < values.size(); ++i) {
    // A comma goes before every value but the first, so an empty span yields just " name=".
    if (i != 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

std::string format_int_list(const char* name, std::span<const int32_t> values) { return format_values(name, values); }
std::string format_int_list(const char* name, std::span<const uint32_t> values) { return format_values(name, values); }
std::string format_int_list(const char* name, std::span<const int8_t> values) {
  std::vector<int32_t> wide(values.begin(), values.end());
  return format_values(name, std::span<const int32_t>(wide));
}

}  // namespace korvane
