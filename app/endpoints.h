#pragma once

#include "app/config.h"

#include <string>
#include <string_view>

namespace korvane {

// A TCP port written as decimal digits only, 1..65535. label is the option the
// messages name ("--stratum-port", "--pool", "--failover-pools"). Throws CliUsageError.
int32_t parse_port(std::string_view text, std::string_view label);

// A pool text: [scheme://]host[:port][/], scheme stratum+tcp, tcp, stratum+tls or tls,
// an IPv6 host in brackets when it carries a port. Without a scheme the TLS flag is
// default_tls; without a written port, or whenever port_overridden, the port is
// default_port (taken as it comes). Throws CliUsageError naming label.
PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_overridden,
                                 bool default_tls, std::string_view label);

}  // namespace korvane
