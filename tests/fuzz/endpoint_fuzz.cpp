// Pool endpoint and port texts from the command line and the environment.
//
// Input: one flags byte (bit 0: a port option overrides written ports, bit 1:
// TLS without a scheme, bit 2: the text is a port alone), two bytes of default
// port (little endian), then the text.
//
// Invariants: a port is accepted exactly when it is decimal digits of a value
// from 1 to 65535, and re-encodes to them; a text is refused alike with and
// without the port override, which changes only the port; every refusal is the label and one
// of a few fixed texts, so no part of the text (which may hold a password) is
// repeated; a text holding an '@' or its URL escape "%40" (a login part) is
// refused with the login message; an accepted endpoint has a host without '/',
// one of letters, digits, '-', '_' and '.' unless it was written in brackets,
// the written port or the default one, and written back as scheme://host:port
// (endpoint_text.h) it reads as the same endpoint whatever the defaults.
#include "app/endpoints.h"
#include "endpoint_text.h"
#include "fuzz_check.h"

namespace korvane::fuzz {
namespace {

void check_port(const std::string& text) {
  bool digits = !text.empty();
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  const std::string value = digits ? canonical_digits(text) : "";
  const bool acceptable = digits && value != "0" && (value.size() < 5 || (value.size() == 5 && value <= "65535"));
  int32_t port = 0;
  try {
    port = parse_port(text, "--stratum-port");
  } catch (const CliUsageError&) {
    FUZZ_CHECK(!acceptable);
    return;
  }
  FUZZ_CHECK(acceptable && std::to_string(port) == value);
}

// Every refusal of a pool text, after its label.
bool fixed_refusal(const std::string& message) {
  const std::string suffixes[] = {
      std::string(kPoolLoginRefusal),
      std::string(kPoolHostRefusal),
      std::string(kPoolBracketRefusal),
      " has an unsupported Stratum scheme; expected stratum+tcp://host:port or stratum+tls://host:port",
      " did not include a host",
      " must not include a URL path",
      " has an unterminated IPv6 bracket",
      " has invalid IPv6 host syntax",
      " has an empty port",
      " has a non-numeric port",
      " port must be between 1 and 65535",
  };
  for (const std::string& suffix : suffixes) {
    if (message == "--pool" + suffix) return true;
  }
  return false;
}

// The endpoint a text reads as, or the message of its refusal.
struct Reading {
  PoolEndpoint endpoint;
  std::string refusal;
};

Reading read_endpoint(const std::string& text, int32_t default_port, bool overridden, bool default_tls) {
  Reading r;
  try {
    r.endpoint = parse_pool_endpoint(text, default_port, overridden, default_tls, "--pool");
  } catch (const CliUsageError& e) {
    r.refusal = e.what();
  }
  return r;
}

void check_endpoint(const std::string& text, int32_t default_port, bool overridden, bool default_tls) {
  const bool login = text.find('@') != std::string::npos || text.find("%40") != std::string::npos;
  const Reading reading = read_endpoint(text, default_port, overridden, default_tls);
  if (overridden) {
    // An override replaces a port that is read first: the text is refused
    // alike, or read alike but for its port.
    const Reading plain = read_endpoint(text, default_port, false, default_tls);
    FUZZ_CHECK(reading.refusal == plain.refusal);
    FUZZ_CHECK(reading.endpoint.host == plain.endpoint.host && reading.endpoint.tls == plain.endpoint.tls);
  }
  if (!reading.refusal.empty()) {
    FUZZ_CHECK(fixed_refusal(reading.refusal));
    if (login) FUZZ_CHECK(reading.refusal == "--pool" + std::string(kPoolLoginRefusal));
    return;
  }
  const PoolEndpoint& endpoint = reading.endpoint;
  FUZZ_CHECK(!login);
  FUZZ_CHECK(!endpoint.host.empty() && endpoint.host.find('/') == std::string::npos);
  FUZZ_CHECK(!needs_brackets(endpoint.host) || text.find('[') != std::string::npos);
  if (overridden) FUZZ_CHECK(endpoint.port == default_port);
  if (endpoint.port != default_port) FUZZ_CHECK(endpoint.port >= 1 && endpoint.port <= 65535);
  if (!has_endpoint_text(endpoint)) return;
  const std::string written = endpoint_text(endpoint);
  PoolEndpoint again;
  try {
    again = parse_pool_endpoint(written, 1, false, !endpoint.tls, "--pool");
  } catch (const CliUsageError&) {
    FUZZ_CHECK(!"an accepted endpoint, written back, is refused");
  }
  FUZZ_CHECK(again.host == endpoint.host && again.port == endpoint.port && again.tls == endpoint.tls);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::fuzz;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const int32_t default_port = data[1] | (data[2] << 8);
  const std::string text(as_text(data + 3, size - 3));
  if ((flags & 4) != 0) {
    check_port(text);
  } else {
    check_endpoint(text, default_port, (flags & 1) != 0, (flags & 2) != 0);
  }
  return 0;
}
