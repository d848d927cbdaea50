#pragma once

// The loopback test pool (tests/peers/test_pool.py) run as a child process for one
// test: started on an ephemeral port (or a chosen one), scripted by a scenario in
// JSON, stopped by closing its standard input. What it received is read back from
// its record file.

#include "pool/peer_process.h"

#include <string>

namespace korvane::testing {

struct PoolPeerOptions {
  int port = 0;              // 0: ephemeral
  std::string tls;           // "", "ca", "selfsigned" or "wronghost"
};

class PoolPeer : public PeerProcess {
 public:
  explicit PoolPeer(const std::string& scenario_json, PoolPeerOptions options = {});

  int port() const { return port_; }
  // The test CA's certificate (TLS modes only).
  std::string ca_file() const { return dir() + "/certs/ca.pem"; }

 private:
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int unused_local_port();

}  // namespace korvane::testing
