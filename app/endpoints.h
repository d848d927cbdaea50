#pragma once

#include "app/config.h"

#include <string>
#include <string_view>

namespace korvane {

// A TCP port written as decimal digits only, 1..65535. label is the option or
// variable the messages name ("--stratum-port", "--pool", "HEADLESS_MINER_POOL",
// ...). The messages never repeat the text: in a pool text the part after the
// ':' may be a password. Throws CliUsageError.
int32_t parse_port(std::string_view text, std::string_view label);

// The refusal of a pool text with a login part (user:password@host), after the
// option's name. It never repeats the text: what stands before the '@' may be
// a password.
inline constexpr std::string_view kPoolLoginRefusal =
    " must not hold a login or password (user:password@host); give the login with --address and --worker and the "
    "password with --password";

// The refusal of a host outside brackets that is no DNS name or IPv4 address.
// A login written in some other way ("%2540", a full-width at sign, a second
// ':') lands in the host; taken as one it would be named in every connection
// line, so the message repeats none of it either.
inline constexpr std::string_view kPoolHostRefusal =
    " has a host that is not a DNS name or IPv4 address (letters, digits, '-', '_' and '.'); write an IPv6 "
    "address in brackets";

// The refusal of a bracketed host that is no IPv6 address (hexadecimal digits,
// ':' and '.', at least one ':', then an optional "%zone"): brackets would
// otherwise carry any text, a login among them, into the connection lines.
inline constexpr std::string_view kPoolBracketRefusal = " has a bracketed host that is not an IPv6 address";

// Refuses (CliUsageError, label + kPoolLoginRefusal) a pool text or list of
// pool texts that holds an '@' or its URL escape "%40" anywhere.
void refuse_pool_login(std::string_view text, std::string_view label);

// A pool text: [scheme://]host[:port][/], scheme stratum+tcp, tcp, stratum+tls or tls,
// the host a DNS name or IPv4 address (ASCII letters, digits, '-', '_', '.') or an IPv6 address
// (with an optional zone) in brackets. Without a scheme the TLS flag is default_tls. A written port is
// read as parse_port reads it (refused alike) even when port_overridden; without one, or whenever
// port_overridden, the port is default_port (taken as it comes). A
// text with an '@' or "%40" is refused first (refuse_pool_login). Throws
// CliUsageError naming label, the option or variable that held the text, and
// never repeating any part of the text.
PoolEndpoint parse_pool_endpoint(std::string_view text, int32_t default_port, bool port_overridden,
                                 bool default_tls, std::string_view label);

}  // namespace korvane
