#include "app/environment.h"

#include "app/text_split.h"
#include "app/whole_number.h"

#include <cstdlib>

namespace korvane {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

int32_t env_int(const char* name, int32_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  // The whole value must be the number: "10s" or "0x10" read as no number.
  const std::optional<long long> number = whole_strtoll(value);
  return number ? static_cast<int32_t>(*number) : 0;
}

std::string env_string(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

bool env_bool(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string word = ascii_lower(value);
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

}  // namespace korvane
