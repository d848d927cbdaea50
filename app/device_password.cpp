#include "app/device_password.h"

#include "app/config.h"
#include "app/text_split.h"

namespace korvane {

namespace {

constexpr std::string_view kDifficultyPrefix = "d=";

bool is_difficulty_field(std::string_view field) {
  return field.size() >= kDifficultyPrefix.size() && field.substr(0, kDifficultyPrefix.size()) == kDifficultyPrefix;
}

}  // namespace

std::vector<double> parse_password_difficulties(std::string_view password, std::string_view label) {
  std::vector<double> values;
  for (const std::string& field : split_fields(password, ';')) {
    if (!is_difficulty_field(field)) continue;
    for (const std::string& piece : split_all(std::string_view(field).substr(kDifficultyPrefix.size()), ',')) {
      if (piece.empty()) continue;
      try {
        values.push_back(std::stod(piece));  // trailing text after the number is ignored
      } catch (const std::exception&) {
        // The password may carry a secret next to its difficulties: the
        // value is named by its place in the list, never repeated.
        throw CliUsageError(std::string(label) + " d=: value " + std::to_string(values.size() + 1) +
                            " is not a numeric difficulty");
      }
    }
  }
  return values;
}

bool is_whole_difficulty(std::string_view text) {
  if (text.empty() || text.find('(') != std::string_view::npos) return false;
  try {
    size_t used = 0;
    (void)std::stod(std::string(text), &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

std::string device_password(std::string_view password, size_t position, size_t count, std::string_view label) {
  std::vector<std::string> fields = split_fields(password, ';');
  bool replaced = false;
  for (std::string& field : fields) {
    if (!is_difficulty_field(field)) continue;
    const std::string_view list = std::string_view(field).substr(kDifficultyPrefix.size());
    if (list.empty() || list.find(',') == std::string_view::npos) continue;
    const std::vector<std::string> pieces = split_fields(list, ',');
    if (pieces.size() != count) {
      throw CliUsageError(std::string(label) + " d= lists " + std::to_string(pieces.size()) +
                          " comma-separated difficulties but --devices has " + std::to_string(count) +
                          " GPU(s); provide exactly one difficulty per device in --devices order, or a single "
                          "d= value to share across all");
    }
    field = std::string(kDifficultyPrefix) + pieces.at(position);
    replaced = true;
  }
  if (!replaced) return std::string(password);
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) joined += ';';
    joined += fields[i];
  }
  return joined;
}

}  // namespace korvane
