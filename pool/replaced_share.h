#pragma once

// The last look before a share is sent by a path that submits outside the
// asynchronous submitter (the xk native submit thread, the xk pipeline loop):
// a share whose job the pool has replaced would only come back stale.

#include "pool/mining_job.h"

namespace korvane {

class StratumClient;

// True when the client holds a job of a newer generation than the share's
// (StratumClient::poll: what the pool has sent is read first when the
// connection is free, at a run's stop too); the share is then dropped with
// the DEBUG "share" line
// "dropped reason=obsolete_job stage=submit job=<id> generation=<g>
// active_generation=<newest>". A job of generation 0 is never replaced here.
bool drop_if_job_replaced(StratumClient& client, const MiningJob& job);

}  // namespace korvane
