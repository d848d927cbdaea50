#include "driver/device_settings.h"

#include "app/device_password.h"
#include "app/log.h"

#include <stdexcept>

namespace korvane {

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return;
  size_t at = 0;
  while ((at = text.find(pattern, at)) != std::string::npos) {
    text.replace(at, pattern.size(), replacement);
    at += replacement.size();
  }
}

std::string device_login(std::string login, int32_t device, int32_t index) {
  const bool marked = login.find("{device}") != std::string::npos || login.find("{index}") != std::string::npos;
  replace_all(login, "{device}", std::to_string(device));
  replace_all(login, "{index}", std::to_string(index));
  if (!marked) login += ".gpu" + std::to_string(device);
  return login;
}

std::string redacted_password(std::string_view password) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = password.find(';', start);
    const std::string_view field = password.substr(start, end == std::string_view::npos ? end : end - start);
    if (field.starts_with("d=")) {
      const std::string_view value = field.substr(2);
      out += value.empty() || is_whole_difficulty(value) ? field : std::string_view("d=***");
    } else if (!field.empty()) {
      out += "***";
    }
    if (end == std::string_view::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

std::string per_device_password_line(std::string_view password) {
  return "per_device_pool_password=" + quote_log_value(redacted_password(password));
}

void check_hopper_difficulty(int32_t cc_major, std::string_view password, std::string_view password_source) {
  if (cc_major != 9) return;
  for (const double difficulty : parse_password_difficulties(password, password_source)) {
    if (difficulty < kHopperMinimumDifficulty) {
      throw std::runtime_error("Hopper requires a minimum static difficulty of 1000000; got d=" +
                               format_fixed(0, difficulty) +
                               ". Raise the d= value in --stratum-password (e.g. ...;d=1000000) or omit d= to use "
                               "pool vardiff.");
    }
  }
}

}  // namespace korvane
