#include "app/endpoints.h"

#include "app/expect_usage_error.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct EndpointCase {
  const char* text;
  bool port_overridden;
  bool default_tls;
  const char* host;
  int32_t port;
  bool tls;
};

TEST(PoolEndpoint, AcceptedTexts) {
  // Default port 3333 throughout.
  const EndpointCase cases[] = {
      {"pool.example", false, false, "pool.example", 3333, false},
      {"pool.example", false, true, "pool.example", 3333, true},
      {"  pool.example:4444 \t", false, false, "pool.example", 4444, false},
      {"h:", false, false, "h", 3333, false},
      {"stratum+tls://h:4444/", false, false, "h", 4444, true},
      {"stratum+tls://h:4444/", true, false, "h", 3333, true},
      {"tls://h", false, false, "h", 3333, true},
      {"stratum+tcp://h:5555", false, true, "h", 5555, false},
      {"tcp://h:1//", false, true, "h", 1, false},
      {"h:65535", false, false, "h", 65535, false},
      {"h:00080", false, false, "h", 80, false},
      {"10.0.0.7:3334", false, false, "10.0.0.7", 3334, false},
      {"[::1]:4444", false, false, "::1", 4444, false},
      {"[::1]", false, false, "::1", 3333, false},
      {"[::1]:", false, false, "::1", 3333, false},
      {"[2001:DB8::10.0.0.7]:5", false, false, "2001:DB8::10.0.0.7", 5, false},
      {"stratum+tls://[fe80::1%eth0]:9", false, false, "fe80::1%eth0", 9, true},
      {"Pool-1_b.example:7", false, false, "Pool-1_b.example", 7, false},
      {"[::1]:4444", true, false, "::1", 3333, false},
      {"h:", true, false, "h", 3333, false},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.text);
    const PoolEndpoint e = parse_pool_endpoint(c.text, 3333, c.port_overridden, c.default_tls, "--pool");
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.tls, c.tls);
  }
}

TEST(PoolEndpoint, DefaultPortIsTakenAsItComes) {
  EXPECT_EQ(parse_pool_endpoint("h", 0, true, false, "--pool").port, 0);
}

TEST(PoolEndpoint, RefusedTexts) {
  const std::string login = std::string("--failover-pools") + std::string(kPoolLoginRefusal);
  const char* const kLogin = login.c_str();
  const std::string host = std::string("--failover-pools") + std::string(kPoolHostRefusal);
  const char* const kHost = host.c_str();
  const std::string bracket = std::string("--failover-pools") + std::string(kPoolBracketRefusal);
  const char* const kBracket = bracket.c_str();
  const char* const kScheme =
      "--failover-pools has an unsupported Stratum scheme; expected stratum+tcp://host:port or stratum+tls://host:port";
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://h:1", kScheme},
      {"STRATUM+TCP://h", kScheme},
      {"://h", kScheme},
      {"user:s3cret%2540stratum+tcp://h", kScheme},  // not repeated: the scheme would be "user:s3cret%2540stratum+tcp"
      {"tcp://", "--failover-pools did not include a host"},
      {"///", "--failover-pools did not include a host"},
      {"", "--failover-pools did not include a host"},
      {"   ", "--failover-pools did not include a host"},
      {"h:1/x", "--failover-pools must not include a URL path"},
      {"stratum+tcp://h/x/", "--failover-pools must not include a URL path"},
      {"[::1", "--failover-pools has an unterminated IPv6 bracket"},
      {"[::1]x", "--failover-pools has invalid IPv6 host syntax"},
      {"[]:4444", "--failover-pools did not include a host"},
      {":4444", "--failover-pools did not include a host"},
      {"h:abc", "--failover-pools has a non-numeric port"},
      {"h:-1", "--failover-pools has a non-numeric port"},
      {"h: 1", "--failover-pools has a non-numeric port"},
      {"user:s3cret%2540h", "--failover-pools has a non-numeric port"},  // not repeated: the port text is the secret
      {"h:0", "--failover-pools port must be between 1 and 65535"},
      {"h:65536", "--failover-pools port must be between 1 and 65535"},
      {"h:18446744073709551617", "--failover-pools port must be between 1 and 65535"},
      {"[::1]:99999999999999999999", "--failover-pools port must be between 1 and 65535"},
      // A login part, wherever the '@' stands, is refused before any step
      // that would echo a piece of the text.
      {"stratum+tcp://user:s3cret@h:3333", kLogin},
      {"user:s3cret@h", kLogin},  // else the port text "s3cret@h"
      {"user:s3cret@stratum+tcp://h", kLogin},  // else the scheme "user:s3cret@stratum+tcp"
      {"[user:s3cret@::1]:4444", kLogin},
      {"h:1/x@y", kLogin},
      // The '@' escaped as URL tools write it.
      {"user:s3cret%40h:3333", kLogin},  // else the host "user:s3cret%40h:3333"
      {"h%40", kLogin},
      // A host is a DNS name or an IPv4 address; any other character in it is
      // refused, whatever escape of an '@' it is part of.
      {"user:s3cret%2540h:3333", kHost},    // two ':', so the whole text would be the host
      {"user:s3cret%252540h:3333", kHost},
      {"s3cret%2540h", kHost},
      {"s3cret%h:3333", kHost},
      {"user:s3cret\xef\xbc\xa0h:3333", kHost},  // U+FF20, the full-width '@'
      {"s3cret\xef\xbc\xa0h", kHost},
      {"s3cret h:3333", kHost},
      {"user:s3cret:3333", kHost},
      {"stratum+tls://h\tx:1", kHost},
      {"fe80::1", kHost},  // IPv6 goes in brackets
      // Brackets hold an IPv6 address and its zone, nothing else.
      {"[user:s3cret%2540h]:3333", kBracket},
      {"[s3cret.example]:3333", kBracket},
      {"[12345]:3333", kBracket},         // no ':'
      {"[::1%]:3333", kBracket},          // an empty zone
      {"[::1%eth 0]:3333", kBracket},
      {"[::1\xef\xbc\xa0]:3333", kBracket},
  };
  // A port override replaces the written port only once it is read: each text
  // is refused alike with one.
  for (const bool overridden : {false, true}) {
    for (const auto& [text, message] : cases) {
      SCOPED_TRACE(std::string(text) + (overridden ? " (port overridden)" : ""));
      expect_usage_error([&] { parse_pool_endpoint(text, 3333, overridden, false, "--failover-pools"); }, message);
    }
  }
}

TEST(PoolEndpoint, PortTexts) {
  EXPECT_EQ(parse_port("1", "--stratum-port"), 1);
  EXPECT_EQ(parse_port("65535", "--stratum-port"), 65535);
  const std::pair<const char*, const char*> refused[] = {
      {"", "--stratum-port has an empty port"},
      {"+5", "--stratum-port has a non-numeric port"},
      {"5 ", "--stratum-port has a non-numeric port"},
      {"0", "--stratum-port port must be between 1 and 65535"},
      {"00000000000000000000", "--stratum-port port must be between 1 and 65535"},
      {"65536", "--stratum-port port must be between 1 and 65535"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    expect_usage_error([&] { parse_port(text, "--stratum-port"); }, message);
  }
}

}  // namespace
}  // namespace korvane
