// Value texts of the command line and the environment: device lists, colour
// modes and pool passwords with "d=" difficulty fields.
//
// Input: one byte choosing the parser (mod 3: devices, colour, password) and,
// for the password, the device position; then the text.
//
// Invariants: a device list re-encodes (indices joined by commas) to a text
// that reads as the same list, and a list of plain indices is never refused; a
// colour word reads the same in any case; a device's password holds no "d="
// list any more, is its own password when read again for one device, keeps
// every other field in its place, and its difficulties read wherever the
// password's do.
#include "app/config.h"
#include "app/device_password.h"
#include "app/option_values.h"
#include "fuzz_check.h"

#include <cctype>

namespace korvane::fuzz {
namespace {

bool is_list_field(const std::string& field) {
  return field.rfind("d=", 0) == 0 && field.find(',') != std::string::npos;
}

// The entries of a "d=" list (a trailing comma opens no entry).
std::vector<std::string> list_entries(const std::string& field) {
  std::vector<std::string> entries = split(field.substr(2), ',');
  if (entries.back().empty()) entries.pop_back();
  return entries;
}

void check_devices(const std::string& text) {
  std::vector<int32_t> devices;
  try {
    devices = parse_devices(text, "--devices");
  } catch (const CliUsageError&) {
    // Digits with commas only, each piece a value that fits, are always a list.
    bool plain = true;
    for (const std::string& piece : split(text, ',')) {
      plain = plain && piece.size() <= 9;
      for (const char c : piece) plain = plain && c >= '0' && c <= '9';
    }
    FUZZ_CHECK(!plain);
    return;
  }
  std::string written;
  for (size_t i = 0; i < devices.size(); ++i) written += (i != 0 ? "," : "") + std::to_string(devices[i]);
  FUZZ_CHECK(parse_devices(written.empty() ? "all" : written, "--devices") == devices);
  if (devices.empty()) FUZZ_CHECK(text.empty() || lower(text) == "all" || text.find_first_not_of(',') == std::string::npos);
}

void check_colour(const std::string& text) {
  ColorMode mode{};
  try {
    mode = parse_color_mode(text);
  } catch (const CliUsageError&) {
    return;
  }
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(parse_color_mode(upper) == mode && parse_color_mode(lower(text)) == mode);
}

// The ';'-fields a password is made of (a trailing separator opens no field).
std::vector<std::string> fields_of(const std::string& password) {
  std::vector<std::string> fields = split(password, ';');
  if (fields.back().empty()) fields.pop_back();
  return fields;
}

void check_password(const std::string& password, uint8_t choice) {
  // The device count is the length of the first list, as --devices must match it.
  const std::vector<std::string> fields = fields_of(password);
  size_t count = 1;
  for (const std::string& field : fields) {
    if (!is_list_field(field)) continue;
    count = list_entries(field).size();
    break;
  }
  if (count == 0) return;
  const size_t position = choice % count;
  std::string own;
  try {
    own = device_password(password, position, count, "--password");
  } catch (const CliUsageError&) {
    return;  // lists of different lengths
  }
  FUZZ_CHECK(device_password(own, 0, 1, "--password") == own);
  if (own == password) return;
  // Field by field the password, each list replaced by its entry at the position.
  std::string expected;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string field = is_list_field(fields[i]) ? "d=" + list_entries(fields[i]).at(position) : fields[i];
    expected += (i != 0 ? ";" : "") + field;
  }
  FUZZ_CHECK(own == expected);
  // A password whose difficulties all read gives a device password whose do.
  std::vector<double> all;
  try {
    all = parse_password_difficulties(password, "--password");
  } catch (const CliUsageError&) {
    return;
  }
  FUZZ_CHECK(parse_password_difficulties(own, "--password").size() <= all.size());
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::fuzz;
  if (size == 0) return 0;
  const std::string text(as_text(data + 1, size - 1));
  switch (data[0] % 3) {
    case 0: check_devices(text); break;
    case 1: check_colour(text); break;
    default: check_password(text, static_cast<uint8_t>(data[0] / 3)); break;
  }
  return 0;
}
