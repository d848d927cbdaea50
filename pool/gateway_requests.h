#pragma once

// The two JSON-RPC requests of the legacy gateway. The lines are written and
// read by exact text, like the pool's: compact JSON, members in a fixed order.

#include "app/config.h"
#include "pool/gateway_connection.h"
#include "pool/mining_job.h"

#include <cstdint>
#include <string>

namespace korvane {

std::string get_mining_info_line(int32_t id);
std::string submit_plain_proof_line(int32_t id, const std::string& proof_b64, const MiningJob& job);

// The job of one getMiningInfo reply line: the configuration's shape and default
// patterns, generation 0, the gateway's header and its decimal target scaled by
// the pattern sizes and k. A reply with an error member that is not exactly
// "error":null fails with "gateway returned error: " and the reply.
MiningJob mining_job_from_reply(const std::string& reply, const Config& config);

// One getMiningInfo: the request, then its reply read by mining_job_from_reply.
MiningJob get_mining_info(GatewayConnection& gateway, const Config& config);

// One submitPlainProof; returns the gateway's reply line unexamined.
std::string gateway_submit_plain_proof(GatewayConnection& gateway, const std::string& proof_b64,
                                       const MiningJob& job);

}  // namespace korvane
