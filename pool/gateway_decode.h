#pragma once

// The two value formats of a gateway getMiningInfo reply: the header as base64
// text and the target as an unsigned 256-bit decimal number.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

// Lenient base64: whitespace is skipped, decoding stops at the first '=',
// leftover bits at the end are dropped and no length or padding is checked.
// Any other character outside the standard alphabet throws "invalid base64 data".
std::vector<uint8_t> decode_gateway_base64(std::string_view text);

// Decimal digits to 256 bits, least significant word first. Throws "invalid
// decimal target" for a non-digit and "target exceeds uint256" on overflow.
std::array<uint32_t, 8> parse_decimal_u256(std::string_view text);

}  // namespace korvane
