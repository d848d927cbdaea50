#pragma once

// The test gateway (tests/peers/test_gateway.py) on a Unix socket in the peer's
// temporary directory, scripted like the test pool.

#include "pool/peer_process.h"

#include <string>

namespace korvane::testing {

struct GatewayPeerOptions {
  std::string socket_name = "gw.sock";  // file name inside the peer's directory
  size_t socket_path_length = 0;        // > 0: the name is padded to make the whole path this long
  int backlog = 16;
  bool accept = true;                   // false: listen, never accept
  int listen_as_uid = -1;               // >= 0 (root only): listen as that user
};

class GatewayPeer : public PeerProcess {
 public:
  explicit GatewayPeer(const std::string& scenario_json, GatewayPeerOptions options = {});
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string socket_path_;
};

}  // namespace korvane::testing
