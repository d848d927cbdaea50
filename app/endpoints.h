#pragma once

#include "app/config.h"

#include <string>
#include <string_view>

namespace korvane {

// A TCP port written as decimal digits only, 1..65535. label is the option the
// messages name ("--stratum-port", "--pool", "--failover-pools"). Throws CliUsageError.
int32_t parse_port(std::string_view text, std::string_view label);

// The refusal of a pool text with a login part (user:password@host), after the
// option's name. It never repeats the text: what stands before the '@' may be
// a password.
inline constexpr std::string_view kPoolLoginRefusal =
    " must not hold a login or password (user:password@host); give the login with --address and --worker and the "
    "password with --password";

// Refuses (CliUsageError, label + kPoolLoginRefusal) a pool text or list of
// pool texts that holds an '@' or its URL escape "%40" anywhere.
void refuse_pool_login(std::string_view text, std::string_view label);

// A pool text: [scheme://]host[:port][/], scheme stratum+tcp, tcp, stratum+tls or tls,
// an IPv6 host in brackets when it carries a port. Without a scheme the TLS flag is
// default_tls; without a written port, or whenever port_overridden, the port is
// default_port (taken as it comes). A text with an '@' or "%40" is refused
// first (refuse_pool_login). Throws CliUsageError naming label.
PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_overridden,
                                 bool default_tls, std::string_view label);

}  // namespace korvane
