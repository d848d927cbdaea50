#include "app/option_values.h"

#include "app/config.h"
#include "app/text_split.h"

#include <string>

namespace korvane {

std::vector<int32_t> parse_devices(std::string_view text, std::string_view label) {
  std::vector<int32_t> devices;
  if (text.empty() || ascii_lower(text) == "all") return devices;
  for (const std::string& piece : split_all(text, ',')) {
    if (piece.empty()) continue;
    // Leading blanks and a sign are read; anything left over (a trailing blank too) is not.
    size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(piece, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != piece.size()) {
      throw CliUsageError(std::string(label) + ": '" + piece +
                          "' is not a GPU index (use a comma-separated list like 0,1,2 or 'all')");
    }
    devices.push_back(value);
  }
  return devices;
}

ColorMode parse_color_mode(std::string_view text) {
  const std::string mode = ascii_lower(text);
  if (mode.empty() || mode == "auto") return ColorMode::Auto;
  for (const char* word : {"always", "1", "true", "yes", "on"}) {
    if (mode == word) return ColorMode::Always;
  }
  for (const char* word : {"never", "0", "false", "no", "off"}) {
    if (mode == word) return ColorMode::Never;
  }
  throw CliUsageError("invalid color mode: " + std::string(text) + " (expected auto, always, or never)");
}

}  // namespace korvane
