// The legacy gateway's getMiningInfo reply, read as the gateway client reads it.
//
// Input: one byte choosing the run's k (kShapes), then the reply line as the
// gateway connection hands it over.
//
// Invariants: a reply is refused exactly when it reports an error, lacks a
// member, has a character outside base64 (white space aside) before the first
// '=' or a target beyond 256 bits; an accepted reply keeps both texts as sent,
// its header re-encodes to the base64 text read (but for the bits a lenient
// decode drops) and its target to the decimal text, scaled as the byte-wise
// reference scales it (saturated when the pattern sizes and k carry it beyond
// 256 bits).
#include "fuzz_check.h"
#include "pool/gateway_decode.h"
#include "pool/gateway_requests.h"
#include "pool/json_fields.h"
#include "pool/reply_id.h"
#include "proof/base64.h"
#include "target_reference.h"
#include "u256_reference.h"

#include <optional>

namespace korvane::fuzz {
namespace {

constexpr int32_t kShapes[] = {4096, 1, 3, 65535, 2147483647};

int base64_value(char c) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The base64 characters a lenient decode reads: up to the first '=', white space
// skipped; nothing when another character comes first.
std::optional<std::string> base64_characters(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '=') break;
    if (is_blank(c)) continue;
    if (base64_value(c) < 0) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<U256> decimal_value(const std::string& digits) {
  U256 value{};
  for (const char c : digits) {
    const std::optional<U256> times_ten = multiply(value, 10);
    if (!times_ten) return std::nullopt;
    value = *times_ten;
    uint32_t carry = static_cast<uint32_t>(c - '0');
    for (size_t i = 0; i < value.size() && carry != 0; ++i) {
      const uint32_t sum = value[i] + carry;
      value[i] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    if (carry != 0) return std::nullopt;
  }
  return value;
}

// The header's own base64 (no padding) against the characters read: equal but
// for the low bits of the last character that no whole byte holds, and a lone
// last character (no whole byte at all) is not re-encoded.
void check_header_text(const std::vector<uint8_t>& header, const std::string& read) {
  std::string encoded = base64_encode(header);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  FUZZ_CHECK(encoded.size() == read.size() - (read.size() % 4 == 1 ? 1 : 0));
  if (encoded.empty()) return;
  const size_t last = encoded.size() - 1;
  FUZZ_CHECK(encoded.compare(0, last, read, 0, last) == 0);
  const int dropped_bits = static_cast<int>(6 * encoded.size() - 8 * header.size());
  const int kept = base64_value(read[last]) & ~((1 << dropped_bits) - 1);
  FUZZ_CHECK(base64_value(encoded[last]) == kept);
}

void check_reply(const std::string& reply, int32_t k) {
  Config config;
  config.k = k;
  // What the reply holds, read with the same member readers.
  std::optional<std::string> header_text;
  std::optional<std::string> target_text;
  try {
    header_text = json_string_text(reply, "incomplete_header_bytes");
    target_text = json_number_text(reply, "target");
  } catch (const std::exception&) {
  }
  std::optional<std::string> characters;
  std::optional<U256> target;
  if (header_text) characters = base64_characters(*header_text);
  if (target_text) target = decimal_value(*target_text);
  MiningJob shape;
  shape.k = k;
  const int64_t factor = target_factor(shape);
  std::optional<std::array<uint32_t, 8>> scaled;
  if (target && factor >= 1 && factor <= 0xffffffffll) scaled = scaled_target(*target, factor);
  const bool acceptable = !reply_reports_error(reply) && characters && scaled;

  MiningJob job;
  try {
    job = mining_job_from_reply(reply, config);
  } catch (const std::exception&) {
    FUZZ_CHECK(!acceptable);
    return;
  }
  FUZZ_CHECK(acceptable);
  FUZZ_CHECK(job.incomplete_header_bytes == *header_text && job.target_text == *target_text);
  check_header_text(job.header, *characters);
  FUZZ_CHECK(decimal_text(*target) == canonical_digits(*target_text));
  FUZZ_CHECK(job.target == *scaled);
  FUZZ_CHECK(job.generation == 0 && job.job_id.empty() && job.share_nbits.empty());
  FUZZ_CHECK(job.m == config.m && job.n == config.n && job.k == k && job.rank == config.rank);
  FUZZ_CHECK(job.rows_pattern == default_rows_pattern() && job.cols_pattern == default_cols_pattern());
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::fuzz;
  if (size == 0) return 0;
  const int32_t k = kShapes[data[0] % (sizeof kShapes / sizeof kShapes[0])];
  check_reply(std::string(as_text(data + 1, size - 1)), k);
  return 0;
}
