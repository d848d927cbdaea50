#include "app/endpoints.h"

#include "app/text_split.h"

namespace korvane {

namespace {

[[noreturn]] void refuse(std::string_view label, std::string_view what) {
  throw CliUsageError(std::string(label) + std::string(what));
}

// A DNS name or an IPv4 address: ASCII letters, digits, '-', '_' and '.' only.
// Checked by what a host may hold, not by the escapes a login may take.
bool is_plain_host(std::string_view host) {
  for (const char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// An IPv6 address as brackets hold it: hexadecimal digits, ':' and '.' (an
// embedded IPv4 address), with at least one ':', then an optional zone
// ("%eth0") made like a DNS name. getaddrinfo judges the address itself.
bool is_ipv6_text(std::string_view host) {
  const size_t percent = host.find('%');
  const std::string_view address = host.substr(0, percent);
  if (address.find(':') == std::string_view::npos) return false;
  for (const char c : address) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = host.substr(percent + 1);
  return !zone.empty() && is_plain_host(zone);
}

}  // namespace

int32_t parse_port(std::string_view text, std::string_view label) {
  if (text.empty()) refuse(label, " has an empty port");
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') refuse(label, " has a non-numeric port");
    // Saturate: twenty digits must still read as out of range, not wrap into it.
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) refuse(label, " port must be between 1 and 65535");
  return static_cast<int32_t>(value);
}

void refuse_pool_login(std::string_view text, std::string_view label) {
  // Any '@', wherever it stands, and "%40", the '@' as URL tools escape it:
  // the host rule would refuse most such texts too, but this message tells
  // where the login and password go instead.
  if (text.find('@') != std::string_view::npos || text.find("%40") != std::string_view::npos) {
    refuse(label, kPoolLoginRefusal);
  }
}

PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_overridden,
                                 bool default_tls, std::string_view label) {
  refuse_pool_login(text, label);
  std::string rest = trim(text);
  PoolEndpoint endpoint;
  endpoint.tls = default_tls;

  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    const std::string scheme = rest.substr(0, scheme_end);
    if (scheme == "stratum+tls" || scheme == "tls") {
      endpoint.tls = true;
    } else if (scheme == "stratum+tcp" || scheme == "tcp") {
      endpoint.tls = false;
    } else {
      // Not repeated: a login written before the scheme would stand in it.
      refuse(label, " has an unsupported Stratum scheme; expected stratum+tcp://host:port or stratum+tls://host:port");
    }
    rest.erase(0, scheme_end + 3);
  }

  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) refuse(label, " did not include a host");
  if (rest.find('/') != std::string::npos) refuse(label, " must not include a URL path");

  std::string port_text;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) refuse(label, " has an unterminated IPv6 bracket");
    endpoint.host = rest.substr(1, close - 1);
    if (!endpoint.host.empty() && !is_ipv6_text(endpoint.host)) refuse(label, kPoolBracketRefusal);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') refuse(label, " has invalid IPv6 host syntax");
      port_text = rest.substr(close + 2);
    }
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
      endpoint.host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
    } else {
      endpoint.host = rest;  // no port, or two ':' (refused below)
    }
    if (!endpoint.host.empty() && !is_plain_host(endpoint.host)) refuse(label, kPoolHostRefusal);
  }
  if (endpoint.host.empty()) refuse(label, " did not include a host");

  // A written port is read even when an override replaces it: skipped unread,
  // "user:pw%2540h" would pass as host "user" and the password in its port
  // text would vanish unnoticed, the login then named in every connection line.
  const int32_t written = port_text.empty() ? default_port : parse_port(port_text, label);
  endpoint.port = port_overridden ? default_port : written;
  return endpoint;
}

}  // namespace korvane
