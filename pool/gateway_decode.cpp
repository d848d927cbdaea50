#include "pool/gateway_decode.h"

#include <stdexcept>

namespace korvane {

namespace {

int32_t base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<uint8_t> decode_gateway_base64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int32_t bit_count = 0;
  for (const char c : text) {
    if (is_space(c)) continue;
    if (c == '=') break;
    const int32_t value = base64_value(c);
    if (value < 0) throw std::runtime_error("invalid base64 data");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  return out;
}

std::array<uint32_t, 8> parse_decimal_u256(std::string_view text) {
  std::array<uint32_t, 8> words{};
  for (const char c : text) {
    if (c < '0' || c > '9') throw std::runtime_error("invalid decimal target");
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint32_t& word : words) {
      const uint64_t v = static_cast<uint64_t>(word) * 10 + carry;
      word = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) throw std::runtime_error("target exceeds uint256");
  }
  return words;
}

}  // namespace korvane
