#pragma once

// The last look before a share is sent: a share whose job the pool has
// replaced would only come back stale.

#include "pool/mining_job.h"

#include <optional>
#include <string>

namespace korvane {

class StratumClient;

// Sends the share through the client unless the pool has replaced its job
// (StratumClient::submit_unless_replaced: what the pool has sent is read under
// the same hold of the connection as the send, at a run's stop too) and
// returns the reply. A replaced share is dropped unsent with the DEBUG "share"
// line "dropped reason=obsolete_job stage=submit job=<id> generation=<g>
// active_generation=<newest>": nullopt. A job of generation 0 is never
// replaced here.
std::optional<std::string> submit_unless_replaced(StratumClient& client, const MiningJob& job,
                                                  const std::string& proof_b64);

}  // namespace korvane
