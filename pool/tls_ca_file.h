#pragma once

// The CA file of verified TLS connections, checked once at start-up: a file
// that cannot serve would otherwise fail every connection attempt, retried
// with back-off for ever.

#include "app/config.h"

namespace korvane {

// When a TLS endpoint (the pool or a failover) will verify its peer against
// Config::tls_ca_file, that file must be a readable, non-empty regular file
// holding PEM certificates the TLS library loads. Throws std::runtime_error
// "<source> '<path>' <reason>" otherwise, the source being --tls-ca-file or its
// variable (Config::tls_ca_file_source). Nothing is checked without a
// TLS endpoint, without a CA file, or with --tls-insecure (no verification).
void check_tls_ca_file(const Config& config);

}  // namespace korvane
