#pragma once

// The private line handling of StratumClient for tests and fuzz targets: the
// connection's established flag (which makes the profile check guard every
// parameters message) and the routing of one line read during a reply wait.

#include "pool/stratum_client.h"

#include <cstdint>
#include <string>

namespace korvane {

class StratumClientTestAccess {
 public:
  static void set_established(StratumClient& client, bool established) { client.established_ = established; }

  // As wait_response routes a line while it waits for the reply to `id`.
  static bool route_reply_line(StratumClient& client, std::string& line, int32_t id, std::string& reply) {
    return client.route_reply_line(line, id, client.timeouts_.reply_ms, reply);
  }

  // The parked reply to `id`, or nullptr.
  static const std::string* parked_reply(const StratumClient& client, int32_t id) {
    const auto it = client.pending_responses_.find(id);
    return it == client.pending_responses_.end() ? nullptr : &it->second;
  }
};

}  // namespace korvane
