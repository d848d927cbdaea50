// The payout address check (bech32m, "tvn", witness version 1, 32-byte program).
//
// Input: the address text, ADDRESS[.WORKER], as given on the command line.
//
// Invariants: every refusal has a reason; an accepted address is accepted in
// upper case too and with any worker after it, and the checksum catches every
// change of one character of its data part to another of the alphabet.
#include "app/bech32m.h"
#include "fuzz_check.h"

#include <cctype>

namespace korvane::fuzz {
namespace {

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

void check_address(const std::string& text) {
  const std::optional<std::string> reason = check_payout_address(text);
  if (reason) {
    FUZZ_CHECK(!reason->empty());
    return;
  }
  const std::string address = text.substr(0, text.find('.'));
  FUZZ_CHECK(address.size() >= 3 + 1 + 6 + 1 && address.size() <= 90);
  std::string upper = address;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(!check_payout_address(upper));
  FUZZ_CHECK(!check_payout_address(address + ".rig-1"));
  const std::string low = lower(address);
  FUZZ_CHECK(low.rfind("tvn1", 0) == 0);
  for (size_t at = 4; at < low.size(); ++at) {
    for (const char replacement : kAlphabet) {
      if (replacement == low[at]) continue;
      std::string changed = low;
      changed[at] = replacement;
      FUZZ_CHECK(check_payout_address(changed).has_value());
    }
  }
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::check_address(std::string(korvane::fuzz::as_text(data, size)));
  return 0;
}
