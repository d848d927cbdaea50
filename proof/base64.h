#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace korvane
