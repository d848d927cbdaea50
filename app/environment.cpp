#include "app/environment.h"

#include "app/text_split.h"

#include <cstdlib>

namespace korvane {

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

int32_t env_int(const char* name, int32_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  // The whole value must be the number: "10s" or "0x10" read as no number.
  if (end == value || *end != '\0') return 0;
  return static_cast<int32_t>(number);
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
