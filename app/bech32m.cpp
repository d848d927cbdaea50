#include "app/bech32m.h"

#include "app/text_split.h"

#include <cstdint>
#include <vector>

namespace korvane {

namespace {

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view kTovinPrefix = "tvn";
constexpr uint32_t kBech32mConstant = 0x2bc830a3;
constexpr size_t kChecksumValues = 6;
constexpr size_t kMaxLength = 90;
constexpr uint8_t kWitnessVersion = 1;
constexpr size_t kProgramBytes = 32;

// The BCH checksum over 5-bit values (generator of the bech32 standard).
uint32_t polymod(const std::vector<uint8_t>& values) {
  constexpr uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    const uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

bool checksum_valid(std::string_view hrp, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> values;
  values.reserve(hrp.size() * 2 + 1 + data.size());
  for (char c : hrp) values.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  values.insert(values.end(), data.begin(), data.end());
  return polymod(values) == kBech32mConstant;
}

// 5-bit groups to bytes without fill: at most 4 zero bits may be left over.
std::optional<std::vector<uint8_t>> regroup_to_bytes(const uint8_t* values, size_t count) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < count; ++i) {
    acc = ((acc << 5) | values[i]) & 0xfff;  // never more than 12 bits are held
    bits += 5;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (bits >= 5 || acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> check_payout_address(std::string_view address) {
  const std::string_view candidate = address.substr(0, address.find('.'));
  if (candidate.empty()) return "address is empty";
  if (candidate.size() > kMaxLength) return "address is longer than 90 characters";

  bool has_lower = false;
  bool has_upper = false;
  for (unsigned char c : candidate) {
    if (c < 33 || c > 126) return "address contains a non-printable character";
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return "bech32 address mixes uppercase and lowercase characters";

  const std::string text = ascii_lower(candidate);

  const size_t separator = text.rfind('1');
  if (separator == std::string::npos) return "bech32 separator '1' is missing";
  if (separator == 0) return "bech32 human-readable prefix is empty";
  const std::string_view hrp = std::string_view(text).substr(0, separator);
  const std::string_view data_text = std::string_view(text).substr(separator + 1);
  if (data_text.size() < kChecksumValues) return "bech32 data/checksum is too short";
  if (hrp != kTovinPrefix) return "Tovin addresses must start with 'tvn'";

  std::vector<uint8_t> data;
  data.reserve(data_text.size());
  for (char c : data_text) {
    const size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return "address contains a character outside the bech32 alphabet";
    data.push_back(static_cast<uint8_t>(value));
  }
  if (!checksum_valid(hrp, data)) return "bech32m checksum is invalid";

  const size_t payload = data.size() - kChecksumValues;
  if (payload == 0) return "witness data is empty";
  if (data[0] != kWitnessVersion) return "Tovin address must be witness version 1";
  const auto program = regroup_to_bytes(data.data() + 1, payload - 1);
  if (!program) return "witness program has invalid padding";
  if (program->size() != kProgramBytes) return "Tovin witness program must be 32 bytes";
  return std::nullopt;
}

}  // namespace korvane
