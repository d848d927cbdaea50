#pragma once

// The per-device pool identity of one mining run: its login (with several
// devices), its password (one entry of a "d=" difficulty list) and the
// minimum static difficulty of Hopper devices.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Replaces every occurrence of a non-empty pattern, left to right, resuming
// after each inserted replacement (so a replacement holding the pattern is not
// expanded again). An empty pattern changes nothing.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);

// The login of one device when two or more mine: "{device}" becomes the CUDA
// ordinal and "{index}" the position in the device list; a login with neither
// gets ".gpu" and the ordinal appended.
std::string device_login(std::string login, int32_t device, int32_t index);

// The password as it may be logged: a ";"-field "d=" followed by one number
// (is_whole_difficulty) or by nothing is kept, since the difficulty is what the
// line is for; any other "d=" field becomes "d=***" and every other non-empty
// field "***", since pool passwords can carry credentials, next to a
// difficulty or in its place.
std::string redacted_password(std::string_view password);

// The INFO line of a per-device password that differs from the configured one.
std::string per_device_password_line(std::string_view password);

inline constexpr double kHopperMinimumDifficulty = 1000000.0;

// On a compute-capability-9 device every "d=" difficulty of the password must
// be at least 1000000; the first smaller one throws std::runtime_error with the
// Hopper text. Other devices and passwords without "d=" pass. A "d=" piece that
// is no number is refused as parse_password_difficulties refuses it, naming
// password_source.
void check_hopper_difficulty(int32_t cc_major, std::string_view password, std::string_view password_source);

}  // namespace korvane
