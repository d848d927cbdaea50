#pragma once

// Pool endpoints written back as the command line takes them.

#include "app/config.h"

#include <string>

namespace korvane::fuzz {

// A host that reads back only in brackets: anything but a DNS name or an IPv4
// address, which hold ASCII letters, digits, '-', '_' and '.' alone.
inline bool needs_brackets(const std::string& host) {
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return true;
  }
  return false;
}

// scheme://host:port with the host in brackets where it needs them.
inline std::string endpoint_text(const PoolEndpoint& endpoint) {
  const std::string host = needs_brackets(endpoint.host) ? "[" + endpoint.host + "]" : endpoint.host;
  return std::string(endpoint.tls ? "stratum+tls://" : "stratum+tcp://") + host + ":" + std::to_string(endpoint.port);
}

// Whether endpoint_text reads back as this endpoint: not for a port outside
// 1..65535 (a default taken as it came) nor for a host in brackets that holds a
// closing bracket (a bare address taken whole).
inline bool has_endpoint_text(const PoolEndpoint& endpoint) {
  return endpoint.port >= 1 && endpoint.port <= 65535 &&
         !(needs_brackets(endpoint.host) && endpoint.host.find(']') != std::string::npos);
}

}  // namespace korvane::fuzz
